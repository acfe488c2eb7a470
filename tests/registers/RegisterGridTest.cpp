// The register grid view on its own, driven through its real widgets: the rows of a group item,
// colours, enabling on refresh, in-place edits with the value parser, the "..." button, the help
// request of a focused row, and refreshes after the dictionary changed under the grid.
#include <QAccessible>
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QTest>

#include <map>
#include <optional>

#include "DictionaryTestSupport.h"
#include "LoggedLinkFixture.h"
#include "ShellTestSupport.h"
#include "registers/KinetraView.h"
#include "registers/RegisterAssistants.h"
#include "registers/RegisterGroups.h"
#include "shell/ShellMessages.h"
#include "ui/ReportGrid.h"
#include "ui/ReportModel.h"

namespace {

// Background of the first four cells of an available row (white) and of an unavailable row (light
// grey).
const QColor kWhite(255, 255, 255);
const QColor kLightGrey(0xDC, 0xDC, 0xDC);

// Registers of family k204 used below.
constexpr std::uint16_t kMotorPairPoles = 0x2301;  // u8, item 400
// Present in k204 and absent in k388, which makes it the register that the tests swapping
// dictionaries lose.
constexpr std::uint16_t kStepper = 0x2700;         // subindexes 1..5, item 400; not in family k388
constexpr std::uint16_t kI2t = 0x2702;             // u16 subindexes 1 and 2, item 400
constexpr std::uint16_t kMotorType = 0x6402;       // u16 with an assistant, item 400
constexpr std::uint16_t kHomeOffset = 0x607C;      // s32, item 432

// Each test starts from a logged link, a built k204 dictionary and a shown view with no group
// chosen; the view stays disabled until a refresh finds a connected drive.
class RegisterGridTest : public LoggedLinkFixture {
  protected:
    void SetUp() override {
        LoggedLinkFixture::SetUp();
        // Boxes are recorded with whether an editor of the grid was still open when they showed.
        SetMessageBoxHandler([this](const QString& text, MessageBoxIcon icon, MessageBoxButtons) {
            // The focus widget tells whether an in-place line edit was still open when the box
            // came up; the refused-value test needs it closed.
            const bool editing = qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr;
            boxes_.push_back({text, icon, editing});
            // Every box is answered OK at once, so no test waits on a modal.
            return MessageBoxResult::kOk;
        });
        BuildDictionaryK204();
        // frame_ is the view's parent; the help test spies on it for the messages the view sends
        // to its frame.
        view_ = std::make_unique<CKinetraView>(&frame_);
        view_->resize(800, 600);
        view_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    }

    void TearDown() override {
        view_.reset();
        SetMessageBoxHandler(nullptr);
        ClearDictionary();
        LoggedLinkFixture::TearDown();
    }

    ReportModel& Rows() const { return *view_->Rows(); }
    ReportGrid& Grid() const { return *view_->Grid(); }

    // Posts a window message to the view and lets it run.
    void Post(std::uint32_t id, WParam wParam = 0) {
        // The message is posted, not sent, so ProcessEvents is needed for the view to handle it
        // before the test goes on.
        ASSERT_TRUE(PostWindowMessage(WindowHandle(view_.get()), id, wParam, 0));
        ProcessEvents();
    }
    // wParam carries the group item id; an id that is no item empties the grid.
    void ShowItem(int item) { Post(WM_SHOW_REGISTER_GROUPS, static_cast<WParam>(item)); }
    void Refresh() { Post(WM_VIEW_REFRESH); }
    // Connecting alone does not enable the view; the refresh that follows does, and the assert
    // stops a test that would otherwise edit a disabled grid.
    void ConnectAndRefresh() {
        ConnectCan(5);
        Refresh();
        ASSERT_TRUE(view_->isEnabled());
    }

    // The record of a register, or -1.
    int RecordOf(std::uint16_t index, std::uint8_t subindex) const {
        return GridRecordOf(Rows(), index, subindex);
    }
    const ReportItem& Item(int record, int column) const {
        return Rows().Record(record).items.at(static_cast<std::size_t>(column));
    }
    QString ValueText(int record) const { return GridValueText(Rows(), record); }
    QColor ValueColour(int record) const { return GridValueColour(Rows(), record); }
    // Read through BackgroundRole; a cell with no shading gives an invalid variant, which turns
    // into an invalid colour here.
    QColor Background(int record, int column) const {
        return Rows().data(Rows().IndexOf(record, column), Qt::BackgroundRole).value<QColor>();
    }

    void TypeValue(int record, const QString& text) { TypeGridValue(*view_, record, text); }

    struct Box {
        QString text;
        MessageBoxIcon icon;
        bool editorOpen;
    };
    // Filled by the box handler in the order the boxes came up.
    std::vector<Box> boxes_;

    std::vector<MessageLogModel::Row> Warnings() {
        // Queued log rows are taken into the model first, so warnings logged during the last edit
        // are counted; only rows of warning type are returned.
        log_.TakeQueuedRows();
        std::vector<MessageLogModel::Row> rows;
        for (int row = 0; row < log_.rowCount(); ++row) {
            if (log_.RowAt(row).type == kMessageWarning) {
                rows.push_back(log_.RowAt(row));
            }
        }
        return rows;
    }

    static RegisterEntry& Entry(std::uint16_t index, std::uint8_t subindex) {
        RegisterEntry* entry = FindRegisterEntry(index, subindex);
        if (entry == nullptr) {
            // A missing register throws instead of handing back a bad reference.
            throw std::runtime_error("register missing from the dictionary");
        }
        return *entry;
    }

    CellSnapshot cells_;  // every value the test changes is put back
    QObject frame_;
    std::unique_ptr<CKinetraView> view_;
};

// --- rows ------------------------------------------------------------------------------------------

TEST_F(RegisterGridTest, ColumnsOfTheGrid) {
    // The grid and its model are checked as built, before any group is shown.
    EXPECT_EQ(Grid().objectName(), QStringLiteral("100"));
    struct Column {
        const char* header;
        bool visible;
        Qt::Alignment alignment;
    };
    // Only Subindex, Description and Value are visible; Index, Units and Object are hidden, and
    // only Units is right aligned.
    const Qt::Alignment left = Qt::AlignLeft | Qt::AlignVCenter;
    const Qt::Alignment right = Qt::AlignRight | Qt::AlignVCenter;
    const Column columns[] = {{"Index", false, left}, {"Subindex", true, left}, {"Description", true, left},
                              {"Value", true, left},  {"Units", false, right},  {"Object", false, left}};
    ASSERT_EQ(Rows().columnCount(), 6);
    for (int column = 0; column < 6; ++column) {
        const Column& expected = columns[column];
        EXPECT_EQ(Rows().headerData(column, Qt::Horizontal).toString(), QLatin1String(expected.header));
        EXPECT_EQ(Grid().isColumnHidden(column), !expected.visible) << expected.header;
        EXPECT_EQ(Rows().headerData(column, Qt::Horizontal, Qt::TextAlignmentRole).value<Qt::Alignment>(),
                  expected.alignment)
            << expected.header;
    }
    // Subindex and Value have fixed widths and Description stretches over the rest; with sorting
    // off the rows keep the order they were added in.
    EXPECT_EQ(Grid().header()->sectionSize(CKinetraView::kColumnSubindex), 80);
    EXPECT_EQ(Grid().header()->sectionSize(CKinetraView::kColumnValue), 100);
    EXPECT_EQ(Grid().header()->sectionResizeMode(CKinetraView::kColumnDescription), QHeaderView::Stretch);
    EXPECT_FALSE(Grid().isSortingEnabled());
}

TEST_F(RegisterGridTest, ShowsTheListedRegistersOfTheItemGroupedByObject) {
    // Choosing Motor parameters fills the grid with every listed register of group 0, one group
    // heading per object.
    EXPECT_EQ(Rows().RecordCount(), 0) << "the grid starts empty";
    ShowItem(kGroupItemMotorParameters);

    // Every listed register of group 0, in ascending index and subindex, with its texts.
    int record = 0;
    // ForEachRegisterEntry walks the dictionary in ascending index and subindex, so the n-th
    // listed group-0 entry it meets must be record n.
    ForEachRegisterEntry([&](std::uint16_t index, std::uint8_t subindex, RegisterEntry& entry) {
        if (entry.groupId != 0 || !entry.listed) {
            return;
        }
        ASSERT_LT(record, Rows().RecordCount());
        QString value;
        ASSERT_TRUE(FormatRegisterValue(index, subindex, value));
        // Index and subindex are hex with at least two digits, subindex 1 showing as 0x01; the
        // Object column puts the index before the object name, as in "0x2702; I2T parameters".
        EXPECT_EQ(Item(record, 0).text, QString::asprintf("0x%02X", index));
        EXPECT_EQ(Item(record, 1).text, QString::asprintf("0x%02X", subindex));
        EXPECT_EQ(Item(record, 2).text, entry.entryName);
        EXPECT_EQ(Item(record, 3).text, value);
        EXPECT_EQ(Item(record, 4).text, entry.units);
        EXPECT_EQ(Item(record, 5).text, QString::asprintf("0x%02X; ", index) + entry.objectName);
        // The description is the Description cell's tooltip; an empty description gives no tooltip
        // at all, not an empty one.
        const QVariant tip = Rows().data(Rows().IndexOf(record, 2), Qt::ToolTipRole);
        EXPECT_EQ(tip.toString(), entry.description);
        EXPECT_EQ(tip.isValid(), !entry.description.isEmpty());
        // Only the Value cell of a record is editable.
        for (int column = 0; column < 3; ++column) {
            EXPECT_FALSE(Rows().flags(Rows().IndexOf(record, column)) & Qt::ItemIsEditable);
        }
        EXPECT_TRUE(Rows().flags(Rows().IndexOf(record, 3)) & Qt::ItemIsEditable);
        ++record;
    });
    EXPECT_EQ(record, Rows().RecordCount());
    // With k204, Motor parameters hold 12 registers spread over 7 objects.
    EXPECT_EQ(Rows().RecordCount(), 12);

    // One group per object, headed by its object text, holding its registers.
    ASSERT_EQ(Rows().GroupCount(), 7);
    EXPECT_EQ(Rows().GroupCaption(0), QStringLiteral("0x2301; Motor pair poles"));
    EXPECT_EQ(Rows().GroupCaption(2), QStringLiteral("0x2702; I2T parameters"));
    // Group 2 holds both I2T subindexes, 1 then 2, in that order.
    EXPECT_EQ(Rows().GroupRecords(2), (std::vector<int>{RecordOf(kI2t, 1), RecordOf(kI2t, 2)}));
    // Group headings are top-level model rows, each expanded, with the caption shown in the
    // Subindex column since Index is hidden.
    const QModelIndex heading = Rows().index(2, 0);
    EXPECT_TRUE(Grid().isExpanded(heading));
    EXPECT_EQ(Rows().data(heading.siblingAtColumn(CKinetraView::kColumnSubindex)).toString(),
              QStringLiteral("0x2702; I2T parameters"));

    // Registers of a family without the page's registers are not shown; a new choice replaces the rows.
    ShowItem(kGroupItemHoming);
    // Pair poles is no longer in the grid, while the home offset of the Homing item is.
    EXPECT_EQ(RecordOf(kMotorPairPoles, 0), -1);
    EXPECT_GE(RecordOf(kHomeOffset, 0), 0);
}

TEST_F(RegisterGridTest, ServoLoopsFillCurrentVelocityAndPositionLoopsInThisOrder) {
    // The records come in runs of group ids 17, 16 and 15, in that order, and the first object
    // heading is 0x2503.
    ShowItem(kGroupItemServoLoops);
    std::vector<std::int32_t> groups;
    for (int record = 0; record < Rows().RecordCount(); ++record) {
        const std::int32_t group =
            Entry(CKinetraView::RowIndex(Rows(), record), CKinetraView::RowSubindex(Rows(), record)).groupId;
        // Only a change of group id is recorded, so each run adds one entry.
        if (groups.empty() || groups.back() != group) {
            groups.push_back(group);
        }
    }
    EXPECT_EQ(groups, (std::vector<std::int32_t>{17, 16, 15}));
    ASSERT_GE(Rows().GroupCount(), 3);
    EXPECT_TRUE(Rows().GroupCaption(0).startsWith(QStringLiteral("0x2503; ")));
}

TEST_F(RegisterGridTest, AnIdThatIsNoItemEmptiesTheGrid) {
    ShowItem(kGroupItemMotorParameters);
    ASSERT_GT(Rows().RecordCount(), 0);
    // 0, 403, 300 and the all-ones value are no group items; each one, posted after the grid was
    // filled, leaves no records and no groups.
    for (const WParam item : {WParam{0}, WParam{403}, WParam{300}, ~WParam{0}}) {
        ShowItem(kGroupItemMotorParameters);
        ASSERT_GT(Rows().RecordCount(), 0);
        Post(WM_SHOW_REGISTER_GROUPS, item);
        EXPECT_EQ(Rows().RecordCount(), 0) << item;
        EXPECT_EQ(Rows().GroupCount(), 0) << item;
    }
}

TEST_F(RegisterGridTest, ModifiedValuesRedAndUnavailableRowsGrey) {
    // Modified values are painted red and unmodified ones black; unavailable registers show N/A
    // with their first four cells light grey, while available rows are white.
    Entry(kMotorPairPoles, 0).modified = 0;
    Entry(kI2t, 1).available = 0;
    ShowItem(kGroupItemMotorParameters);

    const int poles = RecordOf(kMotorPairPoles, 0);
    const int peak = RecordOf(kI2t, 1);
    const int time = RecordOf(kI2t, 2);
    EXPECT_EQ(ValueColour(poles), kBlack);
    EXPECT_EQ(ValueColour(time), kRed) << "a built dictionary marks every value modified";
    EXPECT_EQ(ValueText(peak), QStringLiteral("N/A"));
    for (int column = 0; column < 4; ++column) {
        EXPECT_EQ(Background(peak, column), kLightGrey) << column;
        EXPECT_EQ(Background(time, column), kWhite) << column;
    }
    // Units and Object are not shaded.
    EXPECT_FALSE(Rows().data(Rows().IndexOf(peak, 4), Qt::BackgroundRole).isValid());

    // A refresh follows the flags both ways.
    Entry(kI2t, 1).available = 1;
    Entry(kI2t, 2).available = 0;
    Entry(kI2t, 2).modified = 0;
    Entry(kMotorPairPoles, 0).modified = 1;
    // After the refresh 0x2702:1 shows its value 1000 on white, 0x2702:2 shows N/A on grey in
    // black, and pair poles turns red.
    Refresh();
    EXPECT_EQ(ValueText(peak), QStringLiteral("1000"));
    EXPECT_EQ(Background(peak, 0), kWhite);
    EXPECT_EQ(ValueText(time), QStringLiteral("N/A"));
    EXPECT_EQ(Background(time, 3), kLightGrey);
    EXPECT_EQ(ValueColour(time), kBlack);
    EXPECT_EQ(ValueColour(poles), kRed);
}

TEST_F(RegisterGridTest, RefreshEnablesTheGridOnlyWhileADriveIsConnected) {
    // Refreshes update the values whether or not the view is enabled; enabling follows the link
    // state seen at the last refresh, over CAN or serial, so a disconnect shows only at the next
    // refresh.
    EXPECT_FALSE(view_->isEnabled()) << "disabled until a refresh finds a drive";
    ShowItem(kGroupItemMotorParameters);
    EXPECT_FALSE(view_->isEnabled());
    EXPECT_GT(Rows().RecordCount(), 0) << "filled while disabled";

    // Refreshed while disabled.
    ASSERT_EQ(SetRegisterValue(kMotorPairPoles, 0, 9), 0);
    Refresh();
    EXPECT_FALSE(view_->isEnabled());
    EXPECT_EQ(ValueText(RecordOf(kMotorPairPoles, 0)), QStringLiteral("9"));

    ConnectCan(5);
    Refresh();
    EXPECT_TRUE(view_->isEnabled());
    ASSERT_EQ(LinkDisconnect(), kLinkOk);
    Refresh();
    EXPECT_FALSE(view_->isEnabled());

    ConnectSerial(1);
    Refresh();
    EXPECT_TRUE(view_->isEnabled());
    // The message's arguments mean nothing.
    ASSERT_EQ(LinkDisconnect(), kLinkOk);
    Post(WM_VIEW_REFRESH, 1);
    EXPECT_FALSE(view_->isEnabled());
}

TEST_F(RegisterGridTest, DisabledGridTakesNoEdit) {
    // With no drive connected the view stays disabled, so F2 on a value cell opens no line edit.
    ShowItem(kGroupItemMotorParameters);
    const int poles = RecordOf(kMotorPairPoles, 0);
    Grid().setCurrentIndex(Rows().IndexOf(poles, CKinetraView::kColumnValue));
    QTest::keyClick(&Grid(), Qt::Key_F2);
    EXPECT_EQ(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr);
}

// --- edits -----------------------------------------------------------------------------------------

TEST_F(RegisterGridTest, AValidValueIsStoredAndShownRed) {
    // After a refresh with the modified flag cleared, typing 7 stores it, sets modified and paints
    // the cell red without logging a warning.
    ShowItem(kGroupItemMotorParameters);
    ConnectAndRefresh();
    Entry(kMotorPairPoles, 0).modified = 0;
    Refresh();
    const int poles = RecordOf(kMotorPairPoles, 0);
    ASSERT_EQ(ValueColour(poles), kBlack);

    TypeValue(poles, QStringLiteral("7"));
    EXPECT_EQ(ReadEntryValue(Entry(kMotorPairPoles, 0)), 7);
    EXPECT_EQ(Entry(kMotorPairPoles, 0).modified, 1);
    EXPECT_EQ(ValueText(poles), QStringLiteral("7"));
    EXPECT_EQ(ValueColour(poles), kRed);
    EXPECT_TRUE(Warnings().empty());

    // The limits of the type are taken, with blanks and a sign.
    ShowItem(kGroupItemHoming);
    const int homeOffset = RecordOf(kHomeOffset, 0);
    // Blanks around the text and a leading plus sign are accepted; -2147483647 and 2147483647 are
    // both within the s32 range.
    TypeValue(homeOffset, QStringLiteral(" -2147483647 "));
    EXPECT_EQ(ReadEntryValue(Entry(kHomeOffset, 0)), -2147483647);
    TypeValue(homeOffset, QStringLiteral("+2147483647"));
    EXPECT_EQ(ReadEntryValue(Entry(kHomeOffset, 0)), 2147483647);
    EXPECT_TRUE(Warnings().empty());
    EXPECT_TRUE(boxes_.empty()) << "values taken raise no box";
    // The typed text stays until the next refresh, which shows the stored value.
    EXPECT_EQ(ValueText(homeOffset), QStringLiteral("+2147483647"));
    Refresh();
    EXPECT_EQ(ValueText(homeOffset), QStringLiteral("2147483647"));
}

// Typing the value already held paints the cell red although modified stays 0; the next refresh
// reads modified from the entry and paints it black again.
TEST_F(RegisterGridTest, TypingTheHeldValuePaintsRedUntilTheNextRefresh) {
    ShowItem(kGroupItemMotorParameters);
    ConnectAndRefresh();
    RegisterEntry& poles = Entry(kMotorPairPoles, 0);
    poles.modified = 0;
    Refresh();
    const int record = RecordOf(kMotorPairPoles, 0);
    const QString held = ValueText(record);

    TypeValue(record, held);
    EXPECT_EQ(ValueColour(record), kRed);
    EXPECT_EQ(poles.modified, 0) << "the value did not change";
    Refresh();
    EXPECT_EQ(ValueColour(record), kBlack);
}

// One refused text: the register, the group item that shows it, the typed text and the reason
// expected in the warning.
struct RefusedCase {
    std::uint16_t index;
    std::uint8_t subindex;
    int item;
    const char* text;
    const char* reason;
};

// gtest names a failing case with this, for example "abc" into 0x2301:0.
void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << '"' << c.text << "\" into " << QString::asprintf("0x%04X:%u", c.index, c.subindex).toStdString();
}

// Each RefusedCase below runs the whole refusal check once.
class RefusedValueTest : public RegisterGridTest, public ::testing::WithParamInterface<RefusedCase> {};

// A refused text leaves the stored value, the modified flag, the cell text and its black colour as
// they were, and gives exactly one warning and one box with the same message.
TEST_P(RefusedValueTest, KeepsTheOldValueAndLogsAWarning) {
    const RefusedCase& c = GetParam();
    ShowItem(c.item);
    ConnectAndRefresh();
    RegisterEntry& entry = Entry(c.index, c.subindex);
    entry.modified = 0;
    Refresh();
    const int record = RecordOf(c.index, c.subindex);
    const std::optional<std::int64_t> before = ReadEntryValue(entry);
    const QString shown = ValueText(record);

    TypeValue(record, QString::fromLatin1(c.text));
    EXPECT_EQ(ReadEntryValue(entry), before);
    EXPECT_EQ(entry.modified, 0);
    EXPECT_EQ(ValueText(record), shown);
    EXPECT_EQ(ValueColour(record), kBlack);
    const auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    // Here the register is written as 0x%02X,0x%02X, giving 0x2301,0x00 for pair poles, not the
    // four-digit form PrintTo uses.
    const QString refusal =
        QStringLiteral("Value \"%1\" not stored - Register %2: %3.")
            .arg(QLatin1String(c.text), QString::asprintf("0x%02X,0x%02X", c.index, c.subindex),
                 QLatin1String(c.reason));
    EXPECT_EQ(warnings[0].message, refusal);
    // The cell shows the old value again: the refusal is also said in a box, once the editor closed.
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, refusal);
    EXPECT_EQ(boxes_[0].icon, MessageBoxIcon::kWarning);
    EXPECT_FALSE(boxes_[0].editorOpen);
}

// Non-decimal text, hex included, and the empty text are refused for their form; 300 and -1 for
// the u8, 65536 for the u16 and one past each end of the s32 range are refused for their range.
INSTANTIATE_TEST_SUITE_P(
    Texts, RefusedValueTest,
    ::testing::Values(
        RefusedCase{kMotorPairPoles, 0, kGroupItemMotorParameters, "abc", "not a whole decimal number"},
        RefusedCase{kMotorPairPoles, 0, kGroupItemMotorParameters, "12x", "not a whole decimal number"},
        RefusedCase{kMotorPairPoles, 0, kGroupItemMotorParameters, "12abc", "not a whole decimal number"},
        RefusedCase{kMotorPairPoles, 0, kGroupItemMotorParameters, "0x10", "not a whole decimal number"},
        RefusedCase{kMotorPairPoles, 0, kGroupItemMotorParameters, "", "no value was entered"},
        RefusedCase{kMotorPairPoles, 0, kGroupItemMotorParameters, "300", "outside the range 0 to 255"},
        RefusedCase{kMotorPairPoles, 0, kGroupItemMotorParameters, "-1", "outside the range 0 to 255"},
        RefusedCase{kI2t, 1, kGroupItemMotorParameters, "65536", "outside the range 0 to 65535"},
        RefusedCase{kHomeOffset, 0, kGroupItemHoming, "2147483648",
                    "outside the range -2147483648 to 2147483647"},
        RefusedCase{kHomeOffset, 0, kGroupItemHoming, "-2147483649",
                    "outside the range -2147483648 to 2147483647"}));

TEST_F(RegisterGridTest, LeavingTheEditorWithoutTypingChangesAndLogsNothing) {
    // The editor starts with the shown N/A; committing it untouched counts as no edit, so nothing
    // is logged although N/A is no number.
    Entry(kI2t, 1).available = 0;  // shows "N/A", which is no number
    ShowItem(kGroupItemMotorParameters);
    ConnectAndRefresh();
    const int peak = RecordOf(kI2t, 1);
    Grid().setFocus();
    Grid().setCurrentIndex(Rows().IndexOf(peak, CKinetraView::kColumnValue));
    QTest::keyClick(&Grid(), Qt::Key_F2);
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), QStringLiteral("N/A"));
    QTest::keyClick(editor, Qt::Key_Return);
    ProcessEvents();
    EXPECT_TRUE(Warnings().empty());
    EXPECT_EQ(ValueText(peak), QStringLiteral("N/A"));
}

TEST_F(RegisterGridTest, TypingOnAReadOnlyItemEditsTheValue) {
    // Typing a digit while a cell other than Value has the focus opens the row's value editor with
    // that digit as its text, and Return stores 6.
    ShowItem(kGroupItemMotorParameters);
    ConnectAndRefresh();
    const int poles = RecordOf(kMotorPairPoles, 0);
    Grid().setFocus();
    Grid().setCurrentIndex(Rows().IndexOf(poles, CKinetraView::kColumnSubindex));
    QTest::keyClicks(&Grid(), QStringLiteral("6"));
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), QStringLiteral("6"));
    QTest::keyClick(editor, Qt::Key_Return);
    ProcessEvents();
    EXPECT_EQ(ReadEntryValue(Entry(kMotorPairPoles, 0)), 6);
}

TEST_F(RegisterGridTest, AnEditOfARegisterTheDictionaryLostIsRefused) {
    // The row survives a dictionary rebuilt for k388; an edit of its now missing register is
    // refused with a warning and does not bring the entry back.
    ShowItem(kGroupItemMotorParameters);
    ConnectAndRefresh();
    const int stepper = RecordOf(kStepper, 2);
    ASSERT_GE(stepper, 0);
    BuildDictionaryK388();  // has no stepper parameters
    TypeValue(stepper, QStringLiteral("10"));
    const auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(
        warnings[0].message,
        QStringLiteral(
            "Value \"10\" not stored - Register 0x2700,0x02: the loaded drive family has no such register."));
    EXPECT_EQ(FindRegisterEntry(kStepper, 2), nullptr) << "no entry was created";
}

// --- refresh ---------------------------------------------------------------------------------------

TEST_F(RegisterGridTest, RefreshSkipsARegisterTheDictionaryLacksAndGoesOn) {
    // A refresh skips the record whose register k388 lacks and still updates the records after it;
    // records are updated in place, so their count stays 12.
    ShowItem(kGroupItemMotorParameters);
    const int stepper = RecordOf(kStepper, 1);
    const int peak = RecordOf(kI2t, 1);
    const int motorType = RecordOf(kMotorType, 0);
    ASSERT_LT(stepper, peak) << "the lost register comes before the others";
    const QString stepperText = ValueText(stepper);

    // Family k388 has the I2T parameters and the motor type, but no stepper parameters.
    BuildDictionaryK388();
    ASSERT_EQ(FindRegisterEntry(kStepper, 1), nullptr);
    ASSERT_EQ(SetRegisterValue(kI2t, 1, 777), 0);
    ASSERT_EQ(SetRegisterValue(kMotorType, 0, 2), 0);
    // With modified cleared, the black colour shows the refresh read the flag from the new
    // dictionary's entry.
    Entry(kMotorType, 0).modified = 0;
    Refresh();
    EXPECT_EQ(ValueText(peak), QStringLiteral("777"));
    EXPECT_EQ(ValueText(motorType), QStringLiteral("2"));
    EXPECT_EQ(ValueColour(motorType), kBlack);
    EXPECT_EQ(ValueText(stepper), stepperText) << "left as it was";
    EXPECT_EQ(Rows().RecordCount(), 12) << "rows are only refreshed";
}

// --- the "..." button and the help request -----------------------------------------------------------

TEST_F(RegisterGridTest, AssistantButtonOnRowsWithAnAssistantRefreshesTheValues) {
    // Only rows with an assistant carry a 22-pixel "..." button at the right end of the Value
    // cell; pair poles has none and so no button rect.
    ShowItem(kGroupItemMotorParameters);
    ConnectAndRefresh();
    const int motorType = RecordOf(kMotorType, 0);
    const int poles = RecordOf(kMotorPairPoles, 0);
    EXPECT_EQ(Item(motorType, CKinetraView::kColumnValue).buttonCaption, QStringLiteral("..."));
    EXPECT_EQ(Item(motorType, CKinetraView::kColumnValue).buttonWidth, 22);
    EXPECT_TRUE(Item(poles, CKinetraView::kColumnValue).buttonCaption.isEmpty());
    EXPECT_TRUE(Grid().ItemButtonRect(poles, CKinetraView::kColumnValue).isEmpty());

    // The row is scrolled into view so the button has an on-screen rect to click.
    Grid().scrollTo(Rows().IndexOf(motorType, CKinetraView::kColumnValue));
    const QRect button = Grid().ItemButtonRect(motorType, CKinetraView::kColumnValue);
    ASSERT_FALSE(button.isEmpty());
    EXPECT_EQ(button.width(), 22);
    EXPECT_EQ(button.right(),
              Grid().visualRect(Rows().IndexOf(motorType, CKinetraView::kColumnValue)).right());

    // The click runs the row's assistant (cancelled at once by the tests' dialog handler) and then
    // refreshes the values.
    ASSERT_EQ(SetRegisterValue(kMotorPairPoles, 0, 11), 0);
    // The assistant is cancelled, and the refresh after it shows the 11 stored just before; the
    // focus moves to the row and no editor opens.
    QTest::mouseClick(Grid().viewport(), Qt::LeftButton, {}, button.center());
    ProcessEvents();
    EXPECT_EQ(ValueText(poles), QStringLiteral("11"));
    EXPECT_EQ(Grid().FocusedRecord(), motorType);
    EXPECT_EQ(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr)
        << "a button click starts no edit";

    // A press on the button released elsewhere is no click.
    ASSERT_EQ(SetRegisterValue(kMotorPairPoles, 0, 12), 0);
    // Pressed on the button and released 60 pixels to its left: no assistant and no refresh, so 12
    // is not shown.
    QTest::mousePress(Grid().viewport(), Qt::LeftButton, {}, button.center());
    QTest::mouseRelease(Grid().viewport(), Qt::LeftButton, {}, button.center() - QPoint(60, 0));
    ProcessEvents();
    EXPECT_EQ(ValueText(poles), QStringLiteral("11"));
}

// The keyboard reaches the "..." button: F4 on the focused row opens its assistant (the motor-type
// assistant of 0x6402) whichever item of the row has the focus; on a row without a button F4 opens
// nothing.
TEST_F(RegisterGridTest, F4OpensTheAssistantOfTheFocusedRow) {
    // F4 is tried from the Description and the Value column of the motor-type row, then on pair
    // poles, which has no button.
    ShowItem(kGroupItemMotorParameters);
    ConnectAndRefresh();
    std::vector<QString> opened;
    // Each modal dialog is recorded by object name and rejected at once.
    SetModalDialogHandler([&](QDialog& dialog) {
        opened.push_back(dialog.objectName());
        return int{QDialog::Rejected};
    });
    Grid().setFocus();
    for (const int column : {CKinetraView::kColumnDescription, CKinetraView::kColumnValue}) {
        Grid().setCurrentIndex(Rows().IndexOf(RecordOf(kMotorType, 0), column));
        QTest::keyClick(&Grid(), Qt::Key_F4);
    }
    Grid().setCurrentIndex(Rows().IndexOf(RecordOf(kMotorPairPoles, 0), CKinetraView::kColumnValue));
    QTest::keyClick(&Grid(), Qt::Key_F4);
    RestoreDialogs();
    // Two opens, both of the dialog whose object name is 247, one per column; F4 on pair poles
    // opened nothing.
    EXPECT_EQ(opened, (std::vector<QString>{QStringLiteral("247"), QStringLiteral("247")}));
    EXPECT_EQ(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr) << "F4 starts no edit";

    // A screen reader reads the button and its key on the cells that have one, and only there.
    QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(&Grid());
    ASSERT_NE(grid, nullptr);
    int described = 0;
    // Each cell whose accessible Description is not empty must read as the button with its key,
    // and the number of such cells must equal the number of Value cells that have a button.
    for (int child = 0; child < grid->childCount(); ++child) {
        const QString description = grid->child(child)->text(QAccessible::Description);
        if (!description.isEmpty()) {
            EXPECT_EQ(description, QStringLiteral("Button ... (F4)"));
            ++described;
        }
    }
    int buttons = 0;
    for (int record = 0; record < Rows().RecordCount(); ++record) {
        buttons += Item(record, CKinetraView::kColumnValue).buttonCaption.isEmpty() ? 0 : 1;
    }
    EXPECT_GE(buttons, 1);
    EXPECT_EQ(described, buttons);
}

TEST_F(RegisterGridTest, FocusedRowAsksTheFrameForTheRegistersHelp) {
    // Focusing a register row posts WM_SHOW_REGISTER_HELP to the frame with the index in wParam
    // and the subindex in lParam; only a change of focused record sends it again.
    MessageSpy frame(&frame_);
    ShowItem(kGroupItemMotorParameters);
    ConnectAndRefresh();
    const int peakTime = RecordOf(kI2t, 2);
    const QRect cell = Grid().visualRect(Rows().IndexOf(peakTime, CKinetraView::kColumnDescription));
    QTest::mouseClick(Grid().viewport(), Qt::LeftButton, {}, cell.center());
    // The help request reaches the frame through the event loop, so the test waits for it rather
    // than checking at once.
    ASSERT_TRUE(WaitFor([&] { return !frame.WithId(WM_SHOW_REGISTER_HELP).empty(); }));
    auto help = frame.WithId(WM_SHOW_REGISTER_HELP);
    ASSERT_EQ(help.size(), 1u);
    EXPECT_EQ(help[0].wParam, WParam{kI2t});
    EXPECT_EQ(help[0].lParam, 2);

    // Another item of the same row asks nothing more; a group heading asks nothing.
    QTest::mouseClick(Grid().viewport(), Qt::LeftButton, {},
                      Grid().visualRect(Rows().IndexOf(peakTime, CKinetraView::kColumnSubindex)).center());
    // Top-level model row 0 is the first group heading, which asks for no help.
    Grid().setCurrentIndex(Rows().index(0, 0));
    ProcessEvents();
    EXPECT_EQ(frame.WithId(WM_SHOW_REGISTER_HELP).size(), 1u);

    // Keyboard moves count too.
    Grid().setCurrentIndex(Rows().IndexOf(RecordOf(kMotorPairPoles, 0), CKinetraView::kColumnDescription));
    ProcessEvents();
    help = frame.WithId(WM_SHOW_REGISTER_HELP);
    ASSERT_EQ(help.size(), 2u);
    EXPECT_EQ(help[1].wParam, WParam{kMotorPairPoles});
    EXPECT_EQ(help[1].lParam, 0);
}

// --- the assistants' table ---------------------------------------------------------------------------

TEST(RegisterAssistantTableTest, ChoosesByIndexAndSubindex) {
    using enum RegisterAssistant;
    struct Case {
        std::uint16_t index;
        std::uint8_t subindex;
        RegisterAssistant assistant;
    };
    // The choice goes by index and subindex together: 0x2100 gives the phasing-type assistant for
    // subindex 0 and 7 alike, 0x2305:2 gives it too, and a subindex the table does not name, such
    // as 0x2000:2 or 0x2310:4, gives kNone.
    const Case cases[] = {
        {0x2000, 3, kDaisyChainModeCalculator},
        {0x2000, 4, kBaseFormatCalculator},
        {0x2000, 5, kStatusWordModeCalculator},
        {0x2000, 2, kNone},
        {0x2000, 0, kNone},
        {0x2100, 0, kPhasingTypeCalculator},
        {0x2100, 7, kPhasingTypeCalculator},
        {0x2103, 1, kShuntCalculator},
        {0x2305, 1, kCommutationSensorCalculator},
        {0x2305, 2, kPhasingTypeCalculator},
        {0x2305, 3, kNone},
        {0x2310, 1, kTorqueSensorCalculator},
        {0x2310, 2, kVelocitySensorCalculator},
        {0x2310, 3, kPositionSensorCalculator},
        {0x2310, 4, kNone},
        {0x2311, 0, kSwapModeCalculator},
        {0x2312, 0, kPositionEncTypeCalculator},
        {0x2330, 0, kCommandSourceCalculator},
        {0x2400, 0, kSysPolarityCalculator},
        {0x2430, 1, kCommandSourceCalculator},
        {0x2500, 4, kDlgPLoop},
        {0x2501, 1, kDlgVLoop},
        {0x2503, 2, kDlgILoop},
        {0x2502, 1, kNone},
        {0x2700, 1, kMicroStepsCalculator},
        {0x2700, 2, kNone},
        {0x2A05, 1, kBrakeCalculator},
        {0x2A05, 2, kNone},
        {0x607E, 0, kPolarityCalculator},
        {0x6086, 0, kMotionProfileTypeCalculator},
        {0x6088, 0, kTorqueProfileTypeCalculator},
        {0x6402, 0, kMotorTypeCalculator},
        {0x6401, 0, kNone},
        {0x2301, 0, kNone},
    };
    // The failure message shows the index in hex and the subindex as a number, not as a character.
    for (const Case& c : cases) {
        EXPECT_EQ(FindRegisterAssistant(c.index, c.subindex), c.assistant)
            << std::hex << c.index << ":" << int{c.subindex};
    }
}

}  // namespace
