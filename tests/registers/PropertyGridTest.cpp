// The property grid widget through its real widgets: categories and rows, in-place editors for
// text and number rows (typed entries, Enter, Escape, leaving the row), bound numbers, slider
// ranges, read-only rows, the help pane and the value-changed signal.
#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>

#include <limits>
#include <memory>

#include "ShellTestSupport.h"
#include "ui/PropertyGrid.h"

namespace {

// Each test gets a fresh grid, shown and exposed, with one category, Gains. The window must be
// exposed because editors, clicks and focus changes act on real widgets, and Loop gains is the
// category's help text.
class PropertyGridTest : public ::testing::Test {
  protected:
    void SetUp() override {
        grid_ = std::make_unique<PropertyGrid>();
        grid_->resize(500, 400);
        grid_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(grid_.get()));
        category_ = grid_->AddCategory(QStringLiteral("Gains"), QStringLiteral("Loop gains"));
    }

    void TearDown() override { grid_.reset(); }

    // The open editor's field of the given type, or null.
    template <class Field>
    Field* OpenField() const {
        // An editor that was closed may linger hidden until its deletion runs.
        for (QWidget* editor :
             grid_->Tree()->viewport()->findChildren<QWidget*>(QStringLiteral("PropertyGridEditor"))) {
            // The first visible editor decides the result. If it holds no field of type Field, for
            // example a spin box looked up as QLineEdit, the result is null.
            if (editor->isVisible()) {
                return editor->findChild<Field*>();
            }
        }
        return nullptr;
    }

    // Opens row's editor, replaces its text and presses key in it.
    template <class Field>
    void Type(PropertyGridItem* row, const QString& text, Qt::Key key = Qt::Key_Return) {
        // Type checks that the open editor has focus and carries the row's caption as its
        // accessible name. Select-all then Delete makes the typed text replace the old value
        // rather than extend it. ProcessEvents lets the commit or the close triggered by key
        // finish.
        ASSERT_TRUE(grid_->EditItem(row));
        Field* field = OpenField<Field>();
        ASSERT_NE(field, nullptr) << "no editor opened";
        EXPECT_EQ(QApplication::focusWidget(), field);
        EXPECT_EQ(field->accessibleName(), row->Caption());
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, text);
        QTest::keyClick(field, key);
        ProcessEvents();
    }

    std::unique_ptr<PropertyGrid> grid_;
    PropertyGridItem* category_ = nullptr;
};

// A nested number row with no initial value reads 0. ChildRow past the end gives null. A category
// is read-only, has an empty value, and refuses both SetValue and AddSlider. ResetContent empties
// the category list and the tree.
TEST_F(PropertyGridTest, RowsSitUnderTheirCategoriesInOrder) {
    PropertyGridItem* kp = category_->AddTextRow(QStringLiteral("Kp"), QStringLiteral("100"));
    PropertyGridItem* time = category_->AddNumberRow(QStringLiteral("Time"), -7);
    PropertyGridItem* nested = kp->AddNumberRow(QStringLiteral("Part"));
    PropertyGridItem* second = grid_->AddCategory(QStringLiteral("Test"));

    EXPECT_EQ(grid_->Categories(), (std::vector<PropertyGridItem*>{category_, second}));
    EXPECT_EQ(category_->ChildRows(), (std::vector<PropertyGridItem*>{kp, time}));
    EXPECT_EQ(kp->ChildRow(0), nested);
    EXPECT_EQ(kp->ChildRow(1), nullptr);
    EXPECT_EQ(nested->ParentRow(), kp);
    EXPECT_EQ(category_->ParentRow(), nullptr);
    EXPECT_EQ(category_->GetKind(), PropertyGridItem::Kind::kCategory);
    EXPECT_TRUE(category_->IsReadOnly());
    EXPECT_TRUE(category_->IsExpanded()) << "categories open expanded";
    EXPECT_EQ(category_->Value(), QString());
    EXPECT_FALSE(category_->SetValue(QStringLiteral("1")));
    EXPECT_EQ(category_->AddSlider(0, 1), nullptr);
    EXPECT_EQ(kp->Value(), QStringLiteral("100"));
    EXPECT_EQ(time->Value(), QStringLiteral("-7"));
    EXPECT_EQ(nested->Number(), 0);
    EXPECT_EQ(nested->Value(), QStringLiteral("0"));
    EXPECT_EQ(grid_->Tree()->accessibleName(), QStringLiteral("Properties"));

    grid_->ResetContent();
    EXPECT_TRUE(grid_->Categories().empty());
    EXPECT_EQ(grid_->Tree()->topLevelItemCount(), 0);
}

// changed counts ItemValueChanged emissions. The first entry of 250 emits once, entering 250 again
// emits nothing, Escape keeps 250 without emitting, and abc is stored on a text row as the second
// emission.
TEST_F(PropertyGridTest, TypedTextIsStoredOnEnterAndSignalledOnlyWhenItChanged) {
    PropertyGridItem* kp = category_->AddTextRow(QStringLiteral("Kp"), QStringLiteral("100"));
    QSignalSpy changed(grid_.get(), &PropertyGrid::ItemValueChanged);

    Type<QLineEdit>(kp, QStringLiteral("250"));
    EXPECT_EQ(kp->Value(), QStringLiteral("250"));
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].value<PropertyGridItem*>(), kp);
    EXPECT_EQ(OpenField<QLineEdit>(), nullptr) << "Enter closes the editor";

    Type<QLineEdit>(kp, QStringLiteral("250"));
    EXPECT_EQ(changed.size(), 1) << "the same text again changes nothing";

    Type<QLineEdit>(kp, QStringLiteral("999"), Qt::Key_Escape);
    EXPECT_EQ(kp->Value(), QStringLiteral("250")) << "Escape drops the entry";
    EXPECT_EQ(changed.size(), 1);

    // Text rows take any text; the owner decides what it means.
    Type<QLineEdit>(kp, QStringLiteral("abc"));
    EXPECT_EQ(kp->Value(), QStringLiteral("abc"));
    EXPECT_EQ(changed.size(), 2);
}

TEST_F(PropertyGridTest, LeavingTheRowStoresTheEntry) {
    PropertyGridItem* kp = category_->AddTextRow(QStringLiteral("Kp"), QStringLiteral("1"));
    PropertyGridItem* ki = category_->AddTextRow(QStringLiteral("Ki"), QStringLiteral("2"));
    QSignalSpy changed(grid_.get(), &PropertyGrid::ItemValueChanged);
    ASSERT_TRUE(grid_->EditItem(kp));
    auto* field = OpenField<QLineEdit>();
    ASSERT_NE(field, nullptr);
    field->selectAll();
    // The entry replaces 1 with 17 without Enter being pressed. The click 30 px into ki's row
    // lands on its name, and that click must both commit kp's entry and select ki.
    QTest::keyClicks(field, QStringLiteral("17"));
    // A click on another row's name.
    const QRect other = grid_->Tree()->visualItemRect(ki);
    QTest::mouseClick(grid_->Tree()->viewport(), Qt::LeftButton, {},
                      QPoint(other.left() + 30, other.center().y()));
    ProcessEvents();
    EXPECT_EQ(kp->Value(), QStringLiteral("17"));
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(grid_->SelectedItem(), ki);
}

// elsewhere is a child of the grid but outside the tree. Moving focus to it, with no key pressed,
// commits 33 and closes the editor.
TEST_F(PropertyGridTest, FocusLeavingTheGridStoresTheEntry) {
    PropertyGridItem* kp = category_->AddTextRow(QStringLiteral("Kp"), QStringLiteral("1"));
    QLineEdit elsewhere(grid_.get());
    elsewhere.setAccessibleName(QStringLiteral("Elsewhere"));
    elsewhere.show();
    ASSERT_TRUE(grid_->EditItem(kp));
    auto* field = OpenField<QLineEdit>();
    ASSERT_NE(field, nullptr);
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("33"));
    elsewhere.setFocus(Qt::MouseFocusReason);
    ProcessEvents();
    EXPECT_EQ(kp->Value(), QStringLiteral("33"));
    EXPECT_EQ(OpenField<QLineEdit>(), nullptr);
}

// The handler copies restTime into seen, so seen being -42 proves the bound variable was written
// before ItemValueChanged was emitted. The variable's 5 shows as the row's value before any edit.
TEST_F(PropertyGridTest, BoundNumberRowWritesItsVariableBeforeSignalling) {
    std::int32_t restTime = 5;
    PropertyGridItem* rest = category_->AddNumberRow(QStringLiteral("Rest time"));
    rest->BindNumber(&restTime);
    EXPECT_EQ(rest->Value(), QStringLiteral("5")) << "a bound row shows its variable";
    std::int32_t seen = 0;
    int emitted = 0;
    QObject::connect(grid_.get(), &PropertyGrid::ItemValueChanged, grid_.get(), [&](PropertyGridItem* row) {
        EXPECT_EQ(row, rest);
        seen = restTime;
        ++emitted;
    });

    Type<QSpinBox>(rest, QStringLiteral("-42"));
    EXPECT_EQ(restTime, -42);
    EXPECT_EQ(seen, -42);
    EXPECT_EQ(rest->Number(), -42);
    EXPECT_EQ(rest->Value(), QStringLiteral("-42"));
    EXPECT_EQ(emitted, 1);

    // Code sets the number and the variable, and emitted nothing.
    rest->SetNumber(7);
    EXPECT_EQ(restTime, 7);
    // SetValue accepts digits with surrounding spaces. 8x and a number outside int32 are refused,
    // and the number stays 8.
    EXPECT_TRUE(rest->SetValue(QStringLiteral(" 8 ")));
    EXPECT_EQ(restTime, 8);
    EXPECT_FALSE(rest->SetValue(QStringLiteral("8x")));
    EXPECT_FALSE(rest->SetValue(QStringLiteral("99999999999")));
    EXPECT_EQ(rest->Number(), 8);
    EXPECT_EQ(emitted, 1);

    // Unbound, the variable stays as it was.
    rest->BindNumber(nullptr);
    Type<QSpinBox>(rest, QStringLiteral("3"));
    EXPECT_EQ(rest->Number(), 3);
    EXPECT_EQ(restTime, 8);
    EXPECT_EQ(emitted, 2);
}

// Without a slider range, the spin box spans all of int32 and no QSlider exists. Escape closes the
// editor and keeps the value.
TEST_F(PropertyGridTest, NumberRowWithoutRangeTakesTheWholeInt32Range) {
    PropertyGridItem* row = category_->AddNumberRow(QStringLiteral("Displacement"));
    ASSERT_TRUE(grid_->EditItem(row));
    auto* spin = OpenField<QSpinBox>();
    ASSERT_NE(spin, nullptr);
    EXPECT_EQ(spin->minimum(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(spin->maximum(), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(grid_->Tree()->viewport()->findChild<QSlider*>(), nullptr) << "no range, no slider";
    QTest::keyClick(spin, Qt::Key_Escape);
}

// AddSlider(1000, 1) is put in order as 1..1000, and the stored 5000 is clamped to 1000. SetValue
// of 0 fails because 0 is out of range, while SetNumber(-3) clamps to 1 instead.
TEST_F(PropertyGridTest, SliderRangeHoldsNumbersAndMovesTheField) {
    PropertyGridItem* time = category_->AddNumberRow(QStringLiteral("Acquisition time"), 5000);
    PropertyGridSlider* slider = time->AddSlider(1000, 1);
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(time->Slider(), slider);
    EXPECT_EQ(slider->Minimum(), 1) << "a reversed range is put in order";
    EXPECT_EQ(slider->Maximum(), 1000);
    EXPECT_EQ(time->Number(), 1000) << "the number is held inside the new range";
    EXPECT_FALSE(time->SetValue(QStringLiteral("0")));
    time->SetNumber(-3);
    EXPECT_EQ(time->Number(), 1);

    QSignalSpy changed(grid_.get(), &PropertyGrid::ItemValueChanged);
    Type<QSpinBox>(time, QStringLiteral("4000"));
    // Keystroke by keystroke the field holds 4, 40, then 400. The final 0 would make 4000, which
    // is above 1000, so the field refuses it and Enter stores 400 as the first emission.
    EXPECT_EQ(time->Number(), 400) << "the field refuses the digit that leaves the range";
    ASSERT_TRUE(grid_->EditItem(time));
    auto* bar = grid_->Tree()->viewport()->findChild<QSlider*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->minimum(), 1);
    EXPECT_EQ(bar->maximum(), 1000);
    EXPECT_EQ(bar->value(), 400);
    EXPECT_EQ(bar->accessibleName(), QStringLiteral("Acquisition time"));
    // Moving the slider to 250 updates the open spin box at once. Return then commits it as the
    // second emission.
    bar->setValue(250);
    EXPECT_EQ(OpenField<QSpinBox>()->value(), 250);
    QTest::keyClick(OpenField<QSpinBox>(), Qt::Key_Return);
    ProcessEvents();
    EXPECT_EQ(time->Number(), 250);
    EXPECT_EQ(changed.size(), 2);

    // On a text row the slider writes the field's text.
    PropertyGridItem* gain = category_->AddTextRow(QStringLiteral("Gain"), QStringLiteral("10"));
    // 0x7FFFFFFF is the int32 maximum. The slider starts from the text 10 read as a number, and
    // moving it to 1234 writes that text into the line edit, which Return stores.
    gain->AddSlider(0, 0x7FFFFFFF);
    ASSERT_TRUE(grid_->EditItem(gain));
    bar = grid_->Tree()->viewport()->findChild<QSlider*>(QString(), Qt::FindChildrenRecursively);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->value(), 10);
    bar->setValue(1234);
    QTest::keyClick(OpenField<QLineEdit>(), Qt::Key_Return);
    ProcessEvents();
    EXPECT_EQ(gain->Value(), QStringLiteral("1234"));
}

// On a read-only row, neither EditItem, nor F2 on the selected row, nor a double-click on its
// second column opens an editor, and the value stays 1.
TEST_F(PropertyGridTest, ReadOnlyRowsAndCategoriesOpenNoEditor) {
    PropertyGridItem* fixed = category_->AddTextRow(QStringLiteral("Fixed"), QStringLiteral("1"));
    fixed->SetReadOnly(true);
    EXPECT_FALSE(grid_->EditItem(fixed));
    EXPECT_FALSE(grid_->EditItem(category_));
    grid_->SelectItem(fixed);
    grid_->Tree()->setFocus();
    QTest::keyClick(grid_->Tree(), Qt::Key_F2);
    // siblingAtColumn(1) gives the current row's cell in the second column, which is where the
    // double-click lands.
    const QRect cell = grid_->Tree()->visualRect(grid_->Tree()->currentIndex().siblingAtColumn(1));
    QTest::mouseDClick(grid_->Tree()->viewport(), Qt::LeftButton, {}, cell.center());
    ProcessEvents();
    EXPECT_EQ(OpenField<QLineEdit>(), nullptr);
    EXPECT_EQ(fixed->Value(), QStringLiteral("1"));

    fixed->SetReadOnly(false);
    EXPECT_TRUE(grid_->EditItem(fixed));
    QTest::keyClick(OpenField<QLineEdit>(), Qt::Key_Escape);

    // A row of another grid is not this grid's to edit.
    PropertyGrid other;
    PropertyGridItem* foreign = other.AddCategory(QStringLiteral("Other"))->AddTextRow(QStringLiteral("Row"));
    EXPECT_FALSE(grid_->EditItem(foreign));
    // A null row is refused just like a row owned by another grid.
    EXPECT_FALSE(grid_->EditItem(nullptr));
}

// Before anything is selected, the help pane is visible and its caption is empty.
TEST_F(PropertyGridTest, HelpPaneFollowsTheSelection) {
    PropertyGridItem* kp = category_->AddTextRow(QStringLiteral("Kp"));
    kp->SetDescription(QStringLiteral("Proportional constant."));
    PropertyGridItem* ki = category_->AddNumberRow(QStringLiteral("Ki"));
    EXPECT_TRUE(grid_->IsHelpVisible());
    EXPECT_EQ(grid_->HelpCaption(), QString());

    // A click on a row's name selects it.
    const QRect rect = grid_->Tree()->visualItemRect(kp);
    QTest::mouseClick(grid_->Tree()->viewport(), Qt::LeftButton, {},
                      QPoint(rect.left() + 30, rect.center().y()));
    EXPECT_EQ(grid_->SelectedItem(), kp);
    EXPECT_EQ(grid_->HelpCaption(), QStringLiteral("Kp"));
    EXPECT_EQ(grid_->HelpText(), QStringLiteral("Proportional constant."));

    kp->SetDescription(QStringLiteral("Changed."));
    EXPECT_EQ(grid_->HelpText(), QStringLiteral("Changed."));
    grid_->SelectItem(ki);
    EXPECT_EQ(grid_->HelpCaption(), QStringLiteral("Ki"));
    EXPECT_EQ(grid_->HelpText(), QString());
    grid_->SelectItem(category_);
    EXPECT_EQ(grid_->HelpText(), QStringLiteral("Loop gains"));
    grid_->SelectItem(nullptr);
    EXPECT_EQ(grid_->SelectedItem(), nullptr);
    EXPECT_EQ(grid_->HelpCaption(), QString());

    // ResetContent clears both the selection and the help caption.
    grid_->SelectItem(kp);
    grid_->ResetContent();
    EXPECT_EQ(grid_->HelpCaption(), QString());
    EXPECT_EQ(grid_->SelectedItem(), nullptr);

    // The layout setters for the help pane's height and visibility and the name column's width;
    // the width reads back as set.
    grid_->SetHelpHeight(110);
    grid_->SetHelpVisible(false);
    EXPECT_FALSE(grid_->IsHelpVisible());
    grid_->SetNameColumnWidth(230);
    EXPECT_EQ(grid_->NameColumnWidth(), 230);
}

// Collapsing the category gives its rows an empty visual rect. Expanding it shows parent, which
// itself starts collapsed, so child stays hidden until EditItem expands the rows above it.
TEST_F(PropertyGridTest, CollapsedRowsHideTheirRowsUntilExpanded) {
    PropertyGridItem* parent = category_->AddTextRow(QStringLiteral("Parent"));
    PropertyGridItem* child = parent->AddTextRow(QStringLiteral("Child"));
    category_->Collapse();
    EXPECT_FALSE(category_->IsExpanded());
    EXPECT_TRUE(grid_->Tree()->visualItemRect(parent).isEmpty());
    category_->Expand();
    EXPECT_FALSE(grid_->Tree()->visualItemRect(parent).isEmpty());
    EXPECT_FALSE(parent->IsExpanded());
    // Editing a hidden row opens the rows above it.
    EXPECT_TRUE(grid_->EditItem(child));
    EXPECT_TRUE(parent->IsExpanded());
    QTest::keyClick(OpenField<QLineEdit>(), Qt::Key_Escape);
}

}  // namespace
