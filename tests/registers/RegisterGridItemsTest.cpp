// Register rows on the property grid: which registers get a row, the value text by data type, the
// row map that traces an edited row back to its register, number rows bound to a value, slider
// ranges, and the walk that expands every row holding rows.
#include <QLineEdit>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ShellTestSupport.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "registers/RegisterGridItems.h"

namespace {

// Registers of family k204 used below.
constexpr RegisterId kPeakCurrent = {0x2702, 1};    // u16, listed
// Signed 16-bit, so the all-ones pattern 0xFFFF reads back as -1 here, while the same bits in the
// unsigned kPeakCurrent read as 65535.
constexpr RegisterId kMotionProfile = {0x6086, 0};  // s16, listed
constexpr RegisterId kHomeOffset = {0x607C, 0};     // s32, listed
constexpr RegisterId kHomingMethod = {0x6098, 0};   // s8, listed
constexpr RegisterId kPairPoles = {0x2301, 0};      // u8, listed
// The only register here marked not listed: it still gets a row, but never an entry in rows_.
constexpr RegisterId kAnalogInput = {0x2A03, 1};    // u32, not listed

// Each test gets a freshly built k204 dictionary and a shown grid with one category named
// Registers; every row a test adds goes under that category, and rows of listed registers are also
// recorded in rows_.
class RegisterGridItemsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        BuildDictionaryK204();
        grid_ = std::make_unique<PropertyGrid>();
        grid_->resize(500, 400);
        grid_->show();
        // The grid is on screen before any test opens an in-place editor in its viewport and looks
        // for that editor there.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(grid_.get()));
        category_ = grid_->AddCategory(QStringLiteral("Registers"));
    }
    // The grid is destroyed before the dictionary is cleared, so no row outlives the registers it
    // was built from.
    void TearDown() override {
        grid_.reset();
        ClearDictionary();
    }

    static RegisterEntry& Entry(RegisterId id) {
        RegisterEntry* entry = FindRegisterEntry(id.index, id.subindex);
        EXPECT_NE(entry, nullptr);
        return *entry;
    }
    // The register is also marked available, because AddRegisterGridItem returns null for an
    // unavailable register.
    static void Set(RegisterId id, std::int64_t value) {
        RegisterEntry& entry = Entry(id);
        ASSERT_TRUE(WriteEntryValue(entry, value));
        entry.available = 1;
    }
    // Caption and help are fixed texts, so the tests compare only the value, the kind and the map
    // entry a row gets.
    PropertyGridItem* Add(RegisterId id, bool readOnly = false) {
        return AddRegisterGridItem(category_, QStringLiteral("Caption"), QStringLiteral("Help"), readOnly,
                                   id.index, id.subindex, rows_);
    }

    std::unique_ptr<PropertyGrid> grid_;
    PropertyGridItem* category_ = nullptr;
    // Filled by AddRegisterGridItem with one entry per row of a listed register; the change
    // handler in the edit test reads it back to find the register of an edited row.
    RegisterRowMap rows_;
};

// The same raw bits give different text by data type: 0xFFFF is 65535 for the u16 but -1 for the
// s16, 0x80 is -128 for the s8, and 0xFFFFFFFF is 4294967295 for the unlisted u32 but -1 for the
// s32.
TEST_F(RegisterGridItemsTest, ValueTextFollowsTheDataType) {
    struct Case {
        RegisterId id;
        std::int64_t bits;
        const char* text;
    };
    const Case cases[] = {
        {kPeakCurrent, 0xFFFF, "65535"},
        {kMotionProfile, 0xFFFF, "-1"},
        {kHomeOffset, 0xFFFFFFFF, "-1"},
        {kHomeOffset, -2147483648LL, "-2147483648"},
        {kAnalogInput, 0xFFFFFFFF, "4294967295"},
        {kHomingMethod, 0x80, "-128"},
        {kPairPoles, 0xFF, "255"},
    };
    for (const Case& c : cases) {
        Set(c.id, c.bits);
        PropertyGridItem* row = Add(c.id);
        ASSERT_NE(row, nullptr);
        // The index is streamed in hex so a failing case names its register.
        EXPECT_EQ(row->Value(), QString::fromLatin1(c.text)) << std::hex << c.id.index;
        // Register rows are text rows whatever their data type; number rows come only from
        // AddNumberGridItem.
        EXPECT_EQ(row->GetKind(), PropertyGridItem::Kind::kText);
    }

    // A data type outside 1..6 shows no value.
    RegisterEntry& entry = Entry(kPairPoles);
    // std::exchange puts in data type 9 and keeps the real type, which is written back at the end
    // so TearDown sees the dictionary as it was built.
    const std::int32_t type = std::exchange(entry.dataType, 9);
    // The formatter and a new row both give an empty string for the out-of-range type.
    EXPECT_EQ(RegisterGridValueText(entry), QString());
    PropertyGridItem* row = Add(kPairPoles);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Value(), QString());
    entry.dataType = type;
}

// A read-only row of a listed register sits under the category with the caption and help it was
// given, and it is the single entry of rows_, mapped back to 0x2702:1.
TEST_F(RegisterGridItemsTest, ListedRegisterRowTracesBackToItsRegister) {
    Set(kPeakCurrent, 1500);
    PropertyGridItem* row = Add(kPeakCurrent, true);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->ParentRow(), category_);
    EXPECT_EQ(row->Caption(), QStringLiteral("Caption"));
    EXPECT_EQ(row->Description(), QStringLiteral("Help"));
    EXPECT_TRUE(row->IsReadOnly());
    ASSERT_EQ(rows_.size(), 1u);
    EXPECT_EQ(rows_.at(row), kPeakCurrent);
}

// Editing a row only reports the new text through ItemValueChanged; storing it is left to the
// handler, which finds the register through rows_.
TEST_F(RegisterGridItemsTest, EditedRowNamesItsRegisterToTheChangeHandler) {
    Set(kPeakCurrent, 1500);
    PropertyGridItem* row = Add(kPeakCurrent);
    ASSERT_NE(row, nullptr);
    // What a loop dialog does with the row's new text: store it in the register the map names.
    std::vector<std::pair<RegisterId, QString>> stored;
    // grid_ is the context object, so the lambda is disconnected when the grid is destroyed and
    // cannot outlive the locals it captures.
    QObject::connect(grid_.get(), &PropertyGrid::ItemValueChanged, grid_.get(), [&](PropertyGridItem* item) {
        const auto found = rows_.find(item);
        ASSERT_NE(found, rows_.end());
        stored.emplace_back(found->second, item->Value());
    });
    ASSERT_TRUE(grid_->EditItem(row));
    // EditItem puts a line edit into the tree's viewport; selecting its text first makes the typed
    // 1800 replace the shown 1500 instead of being added to it.
    auto* field = grid_->Tree()->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("1800"));
    // Return commits the edit, and ProcessEvents lets the signal reach the handler before the
    // checks run.
    QTest::keyClick(field, Qt::Key_Return);
    ProcessEvents();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].first, kPeakCurrent);
    EXPECT_EQ(stored[0].second, QStringLiteral("1800"));
    EXPECT_EQ(ReadEntryValue(Entry(kPeakCurrent)), 1500) << "the row changes nothing in the dictionary";
}

// An unlisted register still gets a row showing its value, 12, but rows_ stays empty, so an edit
// of that row cannot be traced to a register.
TEST_F(RegisterGridItemsTest, UnlistedRegisterGetsARowTheMapCannotTrace) {
    Set(kAnalogInput, 12);
    PropertyGridItem* row = Add(kAnalogInput);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Value(), QStringLiteral("12"));
    EXPECT_TRUE(rows_.empty());
    EXPECT_EQ(category_->ChildRowCount(), 1);
}

// Null comes back for an unavailable register, for a subindex or index the dictionary lacks, and
// for a null parent; none of these adds a row or an entry in rows_.
TEST_F(RegisterGridItemsTest, UnavailableOrAbsentRegistersAddNothingAnywhere) {
    Entry(kPeakCurrent).available = 0;
    EXPECT_EQ(Add(kPeakCurrent), nullptr);

    // Both counts are taken before the absent lookups to show that looking up a missing register
    // creates no object and no entry.
    const std::size_t objects = GetRegisterDictionary().size();
    const std::size_t entries = DictionaryEntryCount();
    EXPECT_EQ(Add({0x2702, 9}), nullptr) << "an absent subindex";
    EXPECT_EQ(Add({0x5FFF, 0}), nullptr) << "an absent index";
    EXPECT_EQ(GetRegisterDictionary().size(), objects);
    EXPECT_EQ(DictionaryEntryCount(), entries);
    EXPECT_EQ(FindRegisterEntry(0x5FFF, 0), nullptr);

    // The register is made available first, so the null parent is the only reason for the null
    // result.
    Set(kPairPoles, 4);
    EXPECT_EQ(AddRegisterGridItem(nullptr, QStringLiteral("Caption"), QString(), false, kPairPoles.index,
                                  kPairPoles.subindex, rows_),
              nullptr);
    EXPECT_EQ(category_->ChildRowCount(), 0);
    EXPECT_TRUE(rows_.empty());
}

// A number row shows and edits the int32 it is bound to: the spin box edit writes 400 straight
// into moveTime, with no handler connected.
TEST_F(RegisterGridItemsTest, NumberRowsBindToTheirValue) {
    std::int32_t moveTime = 250;
    PropertyGridItem* bound = AddNumberGridItem(category_, QStringLiteral("Move time (ms)"),
                                                QStringLiteral("Move time."), &moveTime, false);
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->GetKind(), PropertyGridItem::Kind::kNumber);
    EXPECT_EQ(bound->Number(), 250);
    EXPECT_EQ(bound->BoundNumber(), &moveTime);
    EXPECT_EQ(bound->Description(), QStringLiteral("Move time."));

    ASSERT_TRUE(grid_->EditItem(bound));
    auto* spin = grid_->Tree()->viewport()->findChild<QSpinBox*>();
    ASSERT_NE(spin, nullptr);
    spin->selectAll();
    QTest::keyClicks(spin, QStringLiteral("400"));
    QTest::keyClick(spin, Qt::Key_Return);
    ProcessEvents();
    EXPECT_EQ(moveTime, 400);

    // Without a bound value the row starts at 0 and reports a null binding.
    PropertyGridItem* loose = AddNumberGridItem(category_, QStringLiteral("Loose"), QString(), nullptr, true);
    ASSERT_NE(loose, nullptr);
    EXPECT_EQ(loose->Number(), 0);
    EXPECT_EQ(loose->BoundNumber(), nullptr);
    EXPECT_TRUE(loose->IsReadOnly());
    EXPECT_EQ(AddNumberGridItem(nullptr, QStringLiteral("None"), QString(), &moveTime, false), nullptr);
}

TEST_F(RegisterGridItemsTest, RangeAddsASlider) {
    Set(kPeakCurrent, 100);
    PropertyGridItem* row = Add(kPeakCurrent);
    // The full positive int32 range is used, to show that 0x7FFFFFFF is kept as the maximum
    // without being clipped.
    PropertyGridSlider* slider = SetGridItemRange(row, 0, 0x7FFFFFFF);
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(row->Slider(), slider);
    EXPECT_EQ(slider->Minimum(), 0);
    EXPECT_EQ(slider->Maximum(), 0x7FFFFFFF);
    // Null is returned both for a null row and for the category row, and no slider is made.
    EXPECT_EQ(SetGridItemRange(nullptr, 0, 1), nullptr);
    EXPECT_EQ(SetGridItemRange(category_, 0, 1), nullptr);
    ASSERT_TRUE(grid_->EditItem(row));
    // The slider shown while the row is edited carries the same maximum as the range given.
    auto* bar = grid_->Tree()->viewport()->findChild<QSlider*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->maximum(), 0x7FFFFFFF);
}

// The walk calls the callback, with the argument given, on each row that holds rows, parents
// before children and categories in order; the rows a1x, leaf and b, and the empty category, are
// not visited.
TEST_F(RegisterGridItemsTest, WalkVisitsEveryRowHoldingRowsInOrder) {
    PropertyGridItem* a = category_->AddTextRow(QStringLiteral("a"));
    PropertyGridItem* a1 = a->AddTextRow(QStringLiteral("a1"));
    a1->AddTextRow(QStringLiteral("a1x"));
    category_->AddTextRow(QStringLiteral("leaf"));
    PropertyGridItem* second = grid_->AddCategory(QStringLiteral("Second"));
    PropertyGridItem* empty = grid_->AddCategory(QStringLiteral("Empty"));
    second->AddNumberRow(QStringLiteral("b"));
    // Everything is collapsed first, so any row found expanded afterwards was expanded by the
    // walk.
    for (PropertyGridItem* row : {category_, a, a1, second, empty}) {
        row->Collapse();
    }

    std::vector<std::string> visited;
    ExpandAllGridItems(
        grid_->Categories(),
        [&](PropertyGridItem& row, std::int32_t argument) {
            visited.push_back(row.Caption().toStdString() + "/" + std::to_string(argument));
        },
        7);
    // Traced: Registers holds a and leaf; a holds a1; a1 holds a1x; leaf holds nothing; then
    // Second holds b, and Empty holds nothing, so four rows are visited.
    EXPECT_EQ(visited, (std::vector<std::string>{"Registers/7", "a/7", "a1/7", "Second/7"}));

    // With ExpandGridItem as the callback the walk expands the same four rows, with 0 handed to it
    // as the argument.
    ExpandAllGridItems(grid_->Categories(), ExpandGridItem, 0);
    for (PropertyGridItem* row : {category_, a, a1, second}) {
        EXPECT_TRUE(row->IsExpanded()) << row->Caption().toStdString();
    }
    EXPECT_FALSE(empty->IsExpanded()) << "a row without rows is left alone";
}

}  // namespace
