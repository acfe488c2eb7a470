// The option pickers through their dialogs, as a user drives them: the option that opens checked
// for a register value, the options that cannot be chosen, what "Ok", Enter, "Cancel", Escape and
// the close box leave in the dictionary, the pickers that find their register by role, and the
// register grid's "..." button refreshing the row afterwards.
#include <QApplication>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ShellTestSupport.h"
#include "assistants/OptionPickerDlg.h"
#include "assistants/OptionPickers.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/scaling/RegisterIdMap.h"
#include "registers/KinetraView.h"
#include "registers/RegisterAssistants.h"
#include "registers/RegisterGroups.h"
#include "shell/ShellMessages.h"
#include "ui/ReportGrid.h"
#include "ui/ReportModel.h"

namespace {

using enum RegisterAssistant;

// How a test closes a picker.
enum class Close { kOk, kEnter, kCancel, kEscape, kCloseBox };

// What a picker showed when it opened.
struct Opened {
    // The class name from the dialog's meta-object, which tells a test which picker class was
    // opened.
    std::string className;
    std::set<int> checked;   // ids of the checked radio buttons
    std::set<int> disabled;  // ids of the disabled radio buttons
    // The result after closing, QDialog::Accepted or Rejected; it stays -1 until a picker has been
    // driven.
    int result = -1;
};

// Finds an option by its object name, which is its id in decimal; returns nullptr when the dialog
// has no such radio button.
QRadioButton* Radio(QDialog& dialog, int id) {
    return dialog.findChild<QRadioButton*>(QString::number(id));
}

// Shows the picker, records what it shows, clicks the radio buttons of clicks in order and closes
// it the given way; a picker that stays open is rejected and reported.
Opened DrivePicker(QDialog& dialog, const std::vector<int>& clicks, Close close) {
    Opened opened;
    opened.className = dialog.metaObject()->className();
    dialog.show();
    // Waits until the dialog is on screen, so the mouse and key clicks below reach it.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // The checked and disabled sets are taken before any click, so they show the state the picker
    // opened in.
    for (QRadioButton* radio : dialog.findChildren<QRadioButton*>()) {
        const int id = radio->objectName().toInt();
        if (radio->isChecked()) {
            opened.checked.insert(id);
        }
        if (!radio->isEnabled()) {
            opened.disabled.insert(id);
        }
    }
    // Enter and Escape go to the last radio button clicked, or to the dialog itself when there
    // were no clicks.
    QWidget* last = &dialog;
    for (int id : clicks) {
        QRadioButton* radio = Radio(dialog, id);
        // A missing id fails the test, but the remaining clicks and the close still run.
        if (radio == nullptr) {
            ADD_FAILURE() << "no radio button " << id;
            continue;
        }
        // On the indicator: a radio button takes clicks on its indicator and label only.
        QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(6, radio->height() / 2));
        last = radio;
    }
    switch (close) {
        case Close::kOk:
            // "Ok" and "Cancel" are found by the object names "1" and "2";
            // EveryPickerIsItsOwnClassOverItsTableRow checks that these names carry those
            // accessible names.
            QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("1")), Qt::LeftButton);
            break;
        case Close::kEnter:
            QTest::keyClick(last, Qt::Key_Return);
            break;
        case Close::kCancel:
            QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("2")), Qt::LeftButton);
            break;
        case Close::kEscape:
            QTest::keyClick(last, Qt::Key_Escape);
            break;
        case Close::kCloseBox:
            // Closes the dialog as the window's close box does; QDialog rejects on close.
            dialog.close();
            break;
    }
    if (dialog.isVisible()) {
        ADD_FAILURE() << "the picker stayed open";
        // Rejecting hides the dialog and sets its result to Rejected, so the result read below is
        // defined.
        dialog.reject();
    }
    opened.result = dialog.result();
    return opened;
}

// A k204 drive with the first product code is connected, so the register-id map is filled.
class OptionPickerTest : public LinkFixture {
  protected:
    // The register-id map is copied before Connect rebuilds it, and TearDown puts the copy back,
    // so no test leaves its drive's map to the next.
    void SetUp() override {
        LinkFixture::SetUp();
        savedIdMap_ = RegisterIdMap;
        Connect(kProductCodeK204First, "1.0");
    }

    void TearDown() override {
        RestoreDialogs();
        // The connected-drive pointer is cleared before SerialNodeMap, because Connect points it
        // at a node inside that map.
        ConnectedDriveInfo = nullptr;
        SerialNodeMap.Clear();
        ClearDictionary();
        RegisterIdMap = savedIdMap_;
        LinkFixture::TearDown();
    }

    // Adds or reuses node 3, makes it the connected drive, builds the register-id map from its
    // product code and firmware, and fills the dictionary for its family. Calling it again
    // switches the drive in place.
    static void Connect(std::uint32_t productCode, const char* firmware) {
        NodeInfo& drive = SerialNodeMap.FindOrAddNode(3);
        drive.productCode = productCode;
        drive.firmwareVersion.Set(firmware);
        ConnectedDriveInfo = &drive;
        ASSERT_EQ(BuildRegisterIdMap(), kRegisterIdMapOk);
        // Every family other than k388 gets the k204 dictionary.
        if (FamilyOfProductCode(productCode) == DriveFamily::kK388) {
            BuildDictionaryK388();
        } else {
            BuildDictionaryK204();
        }
    }

    // Sets a register's value with its modified flag clear.
    static void Prepare(RegisterId id, std::int64_t value) {
        RegisterEntry* entry = FindRegisterEntry(id.index, id.subindex);
        ASSERT_NE(entry, nullptr) << std::hex << id.index << ":" << unsigned{id.subindex};
        ASSERT_TRUE(WriteEntryValue(*entry, value));
        // The flag is cleared after the write, so a later Modified reports only writes made by the
        // picker.
        entry->modified = 0;
    }

    static std::int64_t ValueOf(RegisterId id) {
        const RegisterEntry* entry = FindRegisterEntry(id.index, id.subindex);
        // Returns -1 when the entry is missing or its value cannot be read.
        return entry != nullptr ? ReadEntryValue(*entry).value_or(-1) : -1;
    }
    // Returns false for a missing entry as well as for an unmodified one.
    static bool Modified(RegisterId id) {
        const RegisterEntry* entry = FindRegisterEntry(id.index, id.subindex);
        return entry != nullptr && entry->modified != 0;
    }

    // Runs the assistant through the grid's entry point with the dialog driven by clicks and close.
    Opened Run(RegisterAssistant assistant, const std::vector<int>& clicks, Close close) {
        Opened opened;
        int runs = 0;
        // The handler replaces the modal run of each dialog: it counts dialogs, drives this one,
        // and hands back the result the picker closed with.
        SetModalDialogHandler([&](QDialog& dialog) {
            ++runs;
            opened = DrivePicker(dialog, clicks, close);
            return opened.result;
        });
        // RunRegisterAssistant returns true for each assistant that opens a dialog, whether or not
        // it is a picker, as OtherAssistantsAreNoPicker also shows.
        EXPECT_TRUE(RunRegisterAssistant(assistant));
        // Restored at once, so a later Run in the same test, as in the loops below, installs its
        // handler without this one in place.
        RestoreDialogs();
        // Exactly one dialog must open per assistant run.
        EXPECT_EQ(runs, 1);
        return opened;
    }

  private:
    // The map as it was before SetUp's Connect, put back in TearDown.
    RegisterIdMapType savedIdMap_;
};

// --- one table over the pickers ----------------------------------------------------------------------

struct PickerCase {
    const char* name;
    RegisterAssistant assistant;
    RegisterId reg;  // the register the picker edits on a k204 drive
    // The value Prepare writes before the picker opens, with the modified flag clear.
    std::int64_t initial;
    std::set<int> checked;  // at opening
    std::set<int> disabled;
    // Radio ids clicked in order before closing.
    std::vector<int> clicks;
    Close close;
    std::int64_t stored;  // the register's value afterwards
    // Whether the modified flag is set afterwards. It is false when the picker wrote nothing or,
    // as in BaseFormatUnchanged, the chosen value was the one already stored.
    bool modified;
};

// Gives gtest the case name to print for a failing parameter, instead of the struct's raw bytes.
void PrintTo(const PickerCase& c, std::ostream* out) {
    *out << c.name;
}

class PickerTableTest : public OptionPickerTest, public ::testing::WithParamInterface<PickerCase> {};

TEST_P(PickerTableTest, OpensOnTheValueAndStoresTheChoice) {
    const PickerCase& c = GetParam();
    Prepare(c.reg, c.initial);
    // The entry count is taken before the run, so the test can show that no picker adds dictionary
    // entries.
    const std::size_t entries = DictionaryEntryCount();
    const Opened opened = Run(c.assistant, c.clicks, c.close);
    EXPECT_EQ(opened.checked, c.checked);
    EXPECT_EQ(opened.disabled, c.disabled);
    // Ok and Enter must accept; Cancel, Escape and the close box must reject.
    const bool accepted = c.close == Close::kOk || c.close == Close::kEnter;
    EXPECT_EQ(opened.result, accepted ? QDialog::Accepted : QDialog::Rejected);
    EXPECT_EQ(ValueOf(c.reg), c.stored);
    EXPECT_EQ(Modified(c.reg), c.modified);
    EXPECT_EQ(DictionaryEntryCount(), entries);
}

// The options shown disabled by the sensor pickers whose rows below use this set.
const std::set<int> kSensorDisabled = {1222, 1174, 1175, 1177};

// The lambda at the end turns each row's name into its test name. For example,
// BaseFormatFiveBecomesOne prepares 0x2000:4 as 5; the picker opens with 1279 checked, and Ok with
// no click stores 1 and sets the flag. BaseFormatUnchanged starts at 1 and leaves the flag clear.
// PolarityBothNegative starts at 0xC3 and stores 0xC0. TorqueProfileHighBits starts at 0x100,
// opens with nothing checked, and stores 0 once 1283 is clicked.
INSTANTIATE_TEST_SUITE_P(
    Pickers, PickerTableTest,
    ::testing::Values(
        // two-way: any non-zero value opens on the second option, which stores its own value
        PickerCase{"BaseFormatFiveBecomesOne",
                   kBaseFormatCalculator,
                   {0x2000, 4},
                   5,
                   {1279},
                   {},
                   {},
                   Close::kOk,
                   1,
                   true},
        PickerCase{"BaseFormatPickDecimal",
                   kBaseFormatCalculator,
                   {0x2000, 4},
                   0,
                   {1278},
                   {},
                   {1279},
                   Close::kOk,
                   1,
                   true},
        PickerCase{"BaseFormatUnchanged",
                   kBaseFormatCalculator,
                   {0x2000, 4},
                   1,
                   {1279},
                   {},
                   {},
                   Close::kOk,
                   1,
                   false},
        PickerCase{"DaisyChainTwoBecomesOne",
                   kDaisyChainModeCalculator,
                   {0x2000, 3},
                   2,
                   {1277},
                   {},
                   {},
                   Close::kOk,
                   1,
                   true},
        PickerCase{"StatusWordModeByEnter",
                   kStatusWordModeCalculator,
                   {0x2000, 5},
                   0,
                   {1280},
                   {},
                   {1281},
                   Close::kEnter,
                   1,
                   true},
        PickerCase{"SysPolarityOneBecomes255",
                   kSysPolarityCalculator,
                   {0x2400, 0},
                   1,
                   {1179},
                   {},
                   {},
                   Close::kOk,
                   255,
                   true},
        PickerCase{"SysPolarityBackToNormal",
                   kSysPolarityCalculator,
                   {0x2400, 0},
                   255,
                   {1179},
                   {},
                   {1178},
                   Close::kOk,
                   0,
                   true},
        PickerCase{"BrakeEscapeStoresNothing",
                   kBrakeCalculator,
                   {0x2A05, 1},
                   1,
                   {1236},
                   {},
                   {1235},
                   Close::kEscape,
                   1,
                   false},
        PickerCase{"ShuntCloseBoxStoresNothing",
                   kShuntCalculator,
                   {0x2103, 1},
                   0,
                   {1235},
                   {},
                   {1236},
                   Close::kCloseBox,
                   0,
                   false},
        PickerCase{
            "ShuntAvailable", kShuntCalculator, {0x2103, 1}, 0, {1235}, {}, {1236}, Close::kOk, 1, true},
        // bits: the low bits are dropped
        PickerCase{"PolarityBothNegative",
                   kPolarityCalculator,
                   {0x607E, 0},
                   0xC3,
                   {1177, 1162},
                   {},
                   {},
                   Close::kOk,
                   0xC0,
                   true},
        PickerCase{"PolarityVelocityNegative",
                   kPolarityCalculator,
                   {0x607E, 0},
                   0,
                   {1176, 1160},
                   {},
                   {1162},
                   Close::kOk,
                   0x40,
                   true},
        PickerCase{"PolarityPositionNegative",
                   kPolarityCalculator,
                   {0x607E, 0},
                   0x40,
                   {1176, 1162},
                   {},
                   {1177, 1160},
                   Close::kOk,
                   0x80,
                   true},
        // index: disabled options, values without an option, nothing selected stores nothing
        PickerCase{"CommutationOnDisabled",
                   kCommutationSensorCalculator,
                   {0x2305, 1},
                   5,
                   {},
                   kSensorDisabled,
                   {},
                   Close::kOk,
                   5,
                   false},
        PickerCase{"CommutationPickPwm",
                   kCommutationSensorCalculator,
                   {0x2305, 1},
                   4,
                   {1173},
                   kSensorDisabled,
                   {1176},
                   Close::kOk,
                   7,
                   true},
        PickerCase{"PositionSensorNone",
                   kPositionSensorCalculator,
                   {0x2310, 3},
                   9,
                   {1178},
                   kSensorDisabled,
                   {},
                   Close::kOk,
                   9,
                   false},
        PickerCase{"PositionSensorOutside",
                   kPositionSensorCalculator,
                   {0x2310, 3},
                   10,
                   {},
                   kSensorDisabled,
                   {1219},
                   Close::kOk,
                   0,
                   true},
        PickerCase{
            "PhasingTypeOutside", kPhasingTypeCalculator, {0x2305, 2}, 7, {}, {}, {}, Close::kOk, 7, false},
        PickerCase{"PhasingTypeKnown",
                   kPhasingTypeCalculator,
                   {0x2305, 2},
                   0,
                   {1169},
                   {},
                   {1171},
                   Close::kOk,
                   2,
                   true},
        PickerCase{"PositionEncOutside",
                   kPositionEncTypeCalculator,
                   {0x2312, 0},
                   9,
                   {},
                   {},
                   {},
                   Close::kOk,
                   9,
                   false},
        PickerCase{"PositionEncDifferential",
                   kPositionEncTypeCalculator,
                   {0x2312, 0},
                   1,
                   {1167},
                   {},
                   {1164},
                   Close::kOk,
                   4,
                   true},
        PickerCase{"TorqueSensorExternalHeld",
                   kTorqueSensorCalculator,
                   {0x2310, 1},
                   1,
                   {},
                   {1225},
                   {1225},
                   Close::kOk,
                   1,
                   false},
        PickerCase{"TorqueSensorOnboard",
                   kTorqueSensorCalculator,
                   {0x2310, 1},
                   0,
                   {1226},
                   {1225},
                   {},
                   Close::kOk,
                   0,
                   false},
        PickerCase{"VelocitySensorNoneByEnter",
                   kVelocitySensorCalculator,
                   {0x2310, 2},
                   1,
                   {1223},
                   {},
                   {1178},
                   Close::kEnter,
                   2,
                   true},
        PickerCase{"CommandSourceGearing",
                   kCommandSourceCalculator,
                   {0x2430, 0},
                   3,
                   {1230},
                   {},
                   {1232},
                   Close::kOk,
                   5,
                   true},
        PickerCase{"MicroStepsCancel",
                   kMicroStepsCalculator,
                   {0x2700, 1},
                   8,
                   {1270},
                   {},
                   {1262},
                   Close::kCancel,
                   8,
                   false},
        PickerCase{
            "MicroStepsHalf", kMicroStepsCalculator, {0x2700, 1}, 8, {1270}, {}, {1263}, Close::kOk, 1, true},
        // constant: stores 0 whatever is shown
        PickerCase{"MotionProfileThreeBecomesZero",
                   kMotionProfileTypeCalculator,
                   {0x6086, 0},
                   3,
                   {},
                   {},
                   {},
                   Close::kOk,
                   0,
                   true},
        PickerCase{"MotionProfileCancel",
                   kMotionProfileTypeCalculator,
                   {0x6086, 0},
                   3,
                   {},
                   {},
                   {},
                   Close::kCancel,
                   3,
                   false},
        PickerCase{"TorqueProfileZero",
                   kTorqueProfileTypeCalculator,
                   {0x6088, 0},
                   0,
                   {1283},
                   {},
                   {},
                   Close::kOk,
                   0,
                   false},
        PickerCase{"TorqueProfileHighBits",
                   kTorqueProfileTypeCalculator,
                   {0x6088, 0},
                   0x100,
                   {},
                   {},
                   {1283},
                   Close::kOk,
                   0,
                   true}),
    [](const ::testing::TestParamInfo<PickerCase>& param) { return std::string(param.param.name); });

// --- the pickers as classes ----------------------------------------------------------------------------

TEST_F(OptionPickerTest, EveryPickerIsItsOwnClassOverItsTableRow) {
    // Collects class names, so the count at the end counts distinct classes rather than table
    // rows.
    std::set<std::string> classes;
    for (const OptionPicker& picker : OptionPickers()) {
        // Each picker is created without a parent and owned by the unique_ptr. Its Picker() must
        // return the very table row it was made from.
        const std::unique_ptr<OptionPickerDlg> dialog = CreateOptionPicker(picker.assistant);
        ASSERT_NE(dialog, nullptr) << picker.className;
        EXPECT_EQ(std::string(dialog->metaObject()->className()), picker.className);
        EXPECT_EQ(&dialog->Picker(), &picker);
        // The dialog's object name is its resource id in decimal.
        EXPECT_EQ(dialog->objectName(), QString::number(picker.resourceId));
        EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(picker.title));
        EXPECT_EQ(dialog->parent(), nullptr);
        classes.insert(picker.className);

        // Every option is a radio button named by its id and labelled for assistive technology;
        // "Ok" is the default button.
        std::size_t options = 0;
        // The options of all groups together must equal the radio buttons in number.
        for (const PickerGroup& group : picker.groups) {
            options += group.options.size();
        }
        const auto radios = dialog->findChildren<QRadioButton*>();
        EXPECT_EQ(radios.size(), static_cast<qsizetype>(options)) << picker.className;
        for (const QRadioButton* radio : radios) {
            EXPECT_FALSE(radio->accessibleName().isEmpty());
            // "&&" is how a Qt label writes a literal ampersand; the accessible name must carry
            // the plain text.
            EXPECT_FALSE(radio->accessibleName().contains(QStringLiteral("&&")));
        }
        auto* ok = dialog->findChild<QPushButton*>(QStringLiteral("1"));
        auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("2"));
        ASSERT_NE(ok, nullptr);
        ASSERT_NE(cancel, nullptr);
        EXPECT_TRUE(ok->isDefault());
        EXPECT_EQ(ok->accessibleName(), QStringLiteral("Ok"));
        EXPECT_EQ(cancel->accessibleName(), QStringLiteral("Cancel"));

        // With a k204 drive connected every picker finds its register.
        EXPECT_TRUE(PickerCurrentValue(picker).has_value()) << picker.className;
    }
    // Seventeen distinct picker classes across the table.
    EXPECT_EQ(classes.size(), 17u);
}

TEST_F(OptionPickerTest, OtherAssistantsAreNoPicker) {
    int runs = 0;
    // Any dialog that opens here must not be an OptionPickerDlg; it is rejected at once.
    SetModalDialogHandler([&](QDialog& dialog) {
        ++runs;
        EXPECT_EQ(qobject_cast<OptionPickerDlg*>(&dialog), nullptr);
        return int{QDialog::Rejected};
    });
    for (RegisterAssistant assistant :
         {kNone, kMotorTypeCalculator, kSwapModeCalculator, kDlgPLoop, kDlgVLoop, kDlgILoop}) {
        // CreateOptionPicker returns null for each of these assistants.
        EXPECT_EQ(CreateOptionPicker(assistant), nullptr);
    }
    // The motor-type and encoder-swap assistants are dialogs of their own.
    EXPECT_TRUE(RunRegisterAssistant(kMotorTypeCalculator));
    EXPECT_TRUE(RunRegisterAssistant(kSwapModeCalculator));
    // kNone opens no dialog and returns false, so runs counts only the two dialogs above.
    EXPECT_FALSE(RunRegisterAssistant(kNone));
    EXPECT_EQ(runs, 2);
}

// --- pickers that find their register by role ----------------------------------------------------------

TEST_F(OptionPickerTest, RolePickersFollowTheConnectedFamilyAndFirmware) {
    struct Case {
        std::uint32_t productCode;
        const char* firmware;
        RegisterAssistant assistant;
        RegisterId reg;
    };
    // The k204 second product code and k388 with firmware 1.0 keep the command source at 0x2430.
    // K388 with firmware 0.5 finds it at 0x2330, and k388's phasing type is 0x2100:1 rather than
    // the k204 table's 0x2305:2.
    const Case cases[] = {
        {kProductCodeK204Second, "1.0", kCommandSourceCalculator, {0x2430, 0}},
        {kProductCodeK388, "1.0", kCommandSourceCalculator, {0x2430, 0}},
        {kProductCodeK388, "0.5", kCommandSourceCalculator, {0x2330, 0}},
        {kProductCodeK388, "1.0", kPhasingTypeCalculator, {0x2100, 1}},
    };
    for (const Case& c : cases) {
        // The trace names the firmware and assistant of a failing case.
        SCOPED_TRACE(std::string(c.firmware) + " " + std::to_string(static_cast<int>(c.assistant)));
        // Each case reconnects node 3, rebuilding the map and dictionary for that product code and
        // firmware.
        Connect(c.productCode, c.firmware);
        Prepare(c.reg, 1);
        const Opened opened =
            Run(c.assistant, {c.assistant == kCommandSourceCalculator ? 1229 : 1172}, Close::kOk);
        // A value of 1 must open with exactly one option checked.
        EXPECT_EQ(opened.checked.size(), 1u);
        EXPECT_EQ(ValueOf(c.reg), c.assistant == kCommandSourceCalculator ? 2 : 3);
        EXPECT_TRUE(Modified(c.reg));
    }
}

TEST_F(OptionPickerTest, RolePickersWithoutAConnectedDriveShowNothingAndStoreNothing) {
    // Before any drive connected the register-id map is empty.
    RegisterIdMap.clear();
    ConnectedDriveInfo = nullptr;
    // Values are written straight into the dictionary, which still holds the k204 entries from
    // SetUp.
    Prepare({0x2430, 0}, 2);
    Prepare({0x2305, 2}, 1);
    const std::size_t entries = DictionaryEntryCount();
    for (RegisterAssistant assistant : {kCommandSourceCalculator, kPhasingTypeCalculator}) {
        // With no register found, the picker opens with nothing checked, and Ok still accepts, yet
        // nothing is written.
        const Opened opened = Run(assistant, {}, Close::kOk);
        EXPECT_TRUE(opened.checked.empty());
        EXPECT_EQ(opened.result, QDialog::Accepted);
    }
    EXPECT_TRUE(RegisterIdMap.empty()) << "look-ups never insert";
    EXPECT_EQ(DictionaryEntryCount(), entries) << "nor do they add dictionary entries";
    EXPECT_EQ(ValueOf({0x2430, 0}), 2);
    EXPECT_EQ(ValueOf({0x2305, 2}), 1);
    EXPECT_FALSE(Modified({0x2430, 0}));
    EXPECT_FALSE(Modified({0x2305, 2}));
}

TEST_F(OptionPickerTest, RegisterMissingFromTheFamilyIsNeitherReadNorCreated) {
    // Family k388 has no stepper or brake registers; their pickers open on nothing and leave the
    // dictionary as it is.
    Connect(kProductCodeK388, "1.0");
    const std::size_t entries = DictionaryEntryCount();
    // The torque-sensor picker also opens with nothing checked on k388.
    for (RegisterAssistant assistant : {kMicroStepsCalculator, kBrakeCalculator, kTorqueSensorCalculator}) {
        const Opened opened = Run(assistant, {}, Close::kOk);
        EXPECT_TRUE(opened.checked.empty());
    }
    // Even an accepted click on 1236 does not create the brake register 0x2A05:1.
    const Opened brake = Run(kBrakeCalculator, {1236}, Close::kOk);
    EXPECT_EQ(brake.result, QDialog::Accepted);
    EXPECT_EQ(FindRegisterEntry(0x2A05, 1), nullptr);
    EXPECT_EQ(DictionaryEntryCount(), entries);
}

// --- from the register grid ----------------------------------------------------------------------------

class PickerFromGridTest : public OptionPickerTest {
  protected:
    // The message log goes in before the view is built. The view then shows the UART configuration
    // group, node 5 connects over CAN, and a refresh fills the rows.
    void SetUp() override {
        OptionPickerTest::SetUp();
        InstallMessageLog(&log_);
        view_ = std::make_unique<CKinetraView>(&frame_);
        view_->resize(800, 600);
        view_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
        ASSERT_TRUE(PostWindowMessage(WindowHandle(view_.get()), WM_SHOW_REGISTER_GROUPS,
                                      WParam{kGroupItemUartConfiguration}, 0));
        ConnectCan(5);
        ASSERT_TRUE(PostWindowMessage(WindowHandle(view_.get()), WM_VIEW_REFRESH, 0, 0));
        // Processing events delivers the posted messages before any test looks at the grid.
        ProcessEvents();
    }
    void TearDown() override {
        // The view goes first, while the message log and the dictionary it shows still exist.
        view_.reset();
        InstallMessageLog(nullptr);
        OptionPickerTest::TearDown();
    }

    // Clicks the "..." button of a register's row.
    void ClickAssistantButton(std::uint16_t index, std::uint8_t subindex) {
        ReportModel& rows = *view_->Rows();
        // A negative record means the register has no row in the shown group.
        const int record = GridRecordOf(rows, index, subindex);
        ASSERT_GE(record, 0);
        // Scrolls the row into view so its button has a rectangle on screen; an empty rectangle
        // fails the test.
        view_->Grid()->scrollTo(rows.IndexOf(record, CKinetraView::kColumnValue));
        const QRect button = view_->Grid()->ItemButtonRect(record, CKinetraView::kColumnValue);
        ASSERT_FALSE(button.isEmpty());
        // The click is placed in viewport coordinates at the button's centre. Event processing
        // follows, so the assistant and the grid refresh run before the test checks the row.
        QTest::mouseClick(view_->Grid()->viewport(), Qt::LeftButton, {}, button.center());
        ProcessEvents();
    }

    MessageLogModel log_;
    // The object passed to the view's constructor. Declared before view_, so it is destroyed after
    // it.
    QObject frame_;
    std::unique_ptr<CKinetraView> view_;
};

TEST_F(PickerFromGridTest, GridRowShowsTheStoredValueAsModified) {
    // Value 0 with the flag clear, refreshed so the row shows "0" before the picker runs.
    Prepare({0x2000, 4}, 0);
    ASSERT_TRUE(PostWindowMessage(WindowHandle(view_.get()), WM_VIEW_REFRESH, 0, 0));
    ProcessEvents();
    const int record = GridRecordOf(*view_->Rows(), 0x2000, 4);
    ASSERT_EQ(GridValueText(*view_->Rows(), record), QStringLiteral("0"));

    Opened opened;
    SetModalDialogHandler([&](QDialog& dialog) {
        // Picking 1279 and pressing Ok stores 1, as in BaseFormatPickDecimal.
        opened = DrivePicker(dialog, {1279}, Close::kOk);
        return opened.result;
    });
    ClickAssistantButton(0x2000, 4);
    RestoreDialogs();
    EXPECT_EQ(opened.className, "CBaseFormatCalculator");
    EXPECT_EQ(GridValueText(*view_->Rows(), record), QStringLiteral("1"));
    // The row shows the new value in red now that its modified flag is set.
    EXPECT_EQ(GridValueColour(*view_->Rows(), record), kRed);
}

TEST_F(PickerFromGridTest, CancelledPickerStillRefreshesTheGrid) {
    const int record = GridRecordOf(*view_->Rows(), 0x2000, 3);
    ASSERT_GE(record, 0);
    // A value that changed under the grid shows once the picker closes, whatever its result.
    Prepare({0x2000, 3}, 1);
    SetModalDialogHandler(
        [&](QDialog& dialog) { return DrivePicker(dialog, {1276}, Close::kCancel).result; });
    ClickAssistantButton(0x2000, 3);
    RestoreDialogs();
    EXPECT_EQ(GridValueText(*view_->Rows(), record), QStringLiteral("1"));
    // Black because Prepare left the flag clear and the cancelled picker wrote nothing.
    EXPECT_EQ(GridValueColour(*view_->Rows(), record), kBlack);
}

}  // namespace
