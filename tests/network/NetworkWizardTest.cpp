// The network wizard through its widgets, with the link's fake transports: the pages as they open
// from the settings, a serial page without ports, "Go" storing the configuration and asking before
// it would end a connection, the Enter key, the first page's choice; and the main frame's wizard
// loop as a table of choice x page result x connection, "< Back" with fresh pages, the stand-alone
// "Configure..." commands and the wizard opened by the start-up timer.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <algorithm>
#include <deque>
#include <string>

#include "ShellTestSupport.h"
#include "kinetra/link/ConnectSetup.h"
#include "kinetra/link/DriveLink.h"
#include "network/NetworkPages.h"
#include "network/NetworkWizard.h"
#include "panes/NetExplorerPane.h"
#include "shell/CommandIds.h"
#include "shell/ProgramSettings.h"

namespace {

// Bound of every wait for a scan of the fake transports.
constexpr int kBoundMs = 10000;

// The two ports the serial pages list, in this order; index 1 is "/dev/ttyUSB1", which is why a
// stored com index of 1 shows up as that port in the stored settings text.
const QStringList kPorts = {QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/ttyUSB1")};

// Reads a combo's entries in display order, so a test can compare the whole list in one EXPECT_EQ;
// an empty combo gives an empty list.
QStringList Items(const QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) {
        items.push_back(combo->itemText(i));
    }
    return items;
}

// Looks through every QLabel below the page (findChildren searches recursively) for an exact text
// match; this is how texts without a control number, such as the caption bar, are found. Returns
// false when no label matches.
bool HasLabel(QWidget& page, const QString& text) {
    for (const QLabel* label : page.findChildren<QLabel*>()) {
        if (label->text() == text) {
            return true;
        }
    }
    return false;
}

// Fixture for every test here. TearDown runs the shell's own teardown and then empties both node
// maps, so drives added by one test (the loop cases add CAN node 4 and serial node 3) do not show
// up in the next.
class NetworkWizardTest : public ShellTest {
  protected:
    void TearDown() override {
        ShellTest::TearDown();
        CanNodeMap.Clear();
        SerialNodeMap.Clear();
    }

    // Questions are answered with answer_, and counted.
    void AnswerQuestionsWith(MessageBoxResult answer) { boxAnswer_ = answer; }
    // Texts of the recorded message boxes, in the order of boxes_.
    QStringList BoxTexts() const {
        QStringList texts;
        for (const Box& box : boxes_) {
            texts.push_back(box.text);
        }
        return texts;
    }
};

// --- the pages ------------------------------------------------------------------------------------

TEST_F(NetworkWizardTest, SerialPageOpensWithTheSettingsAndTheSharedPortList) {
    // The page reads NetworkSettings when it is built, so these values set before construction are
    // what it must show: com index 1 selects "/dev/ttyUSB1", baud code 1 selects "9600 bps", node
    // 5 fills the spin box, and the connect mode checks radio 1138.
    NetworkSettings.serialComIndex = 1;
    NetworkSettings.serialBaudCode = 1;
    NetworkSettings.serialNodeId = 5;
    NetworkSettings.serialMode = kSerialModeConnect;
    auto store = OpenSettings();
    // The third argument says the page is opened inside the wizard; with true, "< Back" is
    // visible. Compare the page built with false below.
    CDlgRS232Configuration page(kPorts, *store, true);

    // The object name is the page's dialog number; ScriptedPages and the frame tests tell pages
    // apart by it.
    EXPECT_EQ(page.objectName(), QStringLiteral("199"));
    EXPECT_EQ(page.windowTitle(), QStringLiteral("Network wizard"));
    EXPECT_EQ(Items(Control<QComboBox>(page, 1026)), QStringList{QStringLiteral("Kinetra RS232")});
    EXPECT_EQ(Items(Control<QComboBox>(page, 1037)), kPorts);
    EXPECT_EQ(Control<QComboBox>(page, 1037)->currentIndex(), 1);
    // The baud code is the position in this list: code 0 is 115200 bps and code 1 is 9600 bps, as
    // the current index 1 for code 1 shows.
    EXPECT_EQ(Items(Control<QComboBox>(page, 1025)),
              (QStringList{QStringLiteral("115200 bps"), QStringLiteral("9600 bps")}));
    EXPECT_EQ(Control<QComboBox>(page, 1025)->currentIndex(), 1);
    QSpinBox* node = Control<QSpinBox>(page, 1036);
    EXPECT_EQ(node->value(), 5);
    EXPECT_EQ(node->minimum(), 1);
    // Node ids run from 1 to 127 on both pages.
    EXPECT_EQ(node->maximum(), 127);
    EXPECT_EQ(Control<QRadioButton>(page, 1137)->text(), QStringLiteral("Scan network"));
    EXPECT_EQ(Control<QRadioButton>(page, 1138)->text(), QStringLiteral("Connect to drive with node ID:"));
    EXPECT_EQ(Control<QRadioButton>(page, 1139)->text(), QStringLiteral("Nothing (finish configuration)"));
    EXPECT_TRUE(Control<QRadioButton>(page, 1138)->isChecked());
    EXPECT_TRUE(HasLabel(page, QStringLiteral("Configure your RS232 communication interface:")));
    EXPECT_TRUE(HasLabel(page, QStringLiteral("After interface configuration do:")));
    EXPECT_TRUE(HasLabel(page, QStringLiteral("RS232 network"))) << "the caption bar";
    // Controls 1041 and 1052 are only checked for presence.
    EXPECT_NE(Control<QWidget>(page, 1041), nullptr);
    EXPECT_NE(Control<QLabel>(page, 1052), nullptr);
    // ASSERT rather than EXPECT, so front() on the next line never runs on an empty list.
    ASSERT_EQ(page.findChildren<QGroupBox*>().size(), 1);
    EXPECT_EQ(page.findChildren<QGroupBox*>().front()->title(), QStringLiteral("Configuration"));
    // Buttons 1, 2 and 3 are Go, Cancel and "< Back"; the scripted dialog handlers below click
    // them by these numbers.
    EXPECT_EQ(Control<QPushButton>(page, 1)->text(), QStringLiteral("Go"));
    EXPECT_EQ(Control<QPushButton>(page, 2)->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(Control<QPushButton>(page, 3)->text(), QStringLiteral("< Back"));
    // isHidden and not isVisible, because the page is never shown and isVisible would be false for
    // every child of an unshown dialog.
    EXPECT_FALSE(Control<QPushButton>(page, 3)->isHidden());

    // The node field is open only in the connect mode; the radios switch it.
    EXPECT_TRUE(node->isEnabled());
    // Scan (1137) and Nothing (1139) both lock the node field, and only connect (1138) opens it
    // again.
    Control<QRadioButton>(page, 1137)->click();
    EXPECT_FALSE(node->isEnabled());
    Control<QRadioButton>(page, 1139)->click();
    EXPECT_FALSE(node->isEnabled());
    Control<QRadioButton>(page, 1138)->click();
    EXPECT_TRUE(node->isEnabled());

    // Opened alone ("Configure..."), the page has no "< Back".
    CDlgRS232Configuration alone(kPorts, *store, false);
    // Built with false, the same page keeps "< Back" hidden; the "Configure..." commands open it
    // this way.
    EXPECT_TRUE(Control<QPushButton>(alone, 3)->isHidden());
}

// Unlike the serial page, the CAN page takes only the wizard flag and reads everything else from
// NetworkSettings.
TEST_F(NetworkWizardTest, CanPageOpensWithTheSettings) {
    NetworkSettings.canBoardType = kBoardTypeCanlibgate;
    // The CAN baud code is the list position plus one: code 4 selects "125 Kbps" at index 3, and
    // the Go test below turns index 2 ("250 Kbps") into code 3.
    NetworkSettings.canBaudCode = 4;
    NetworkSettings.canDevice = 3;
    NetworkSettings.canChannel = 7;
    NetworkSettings.canNodeId = 42;
    NetworkSettings.canMode = kCanModeScanLss;
    CDlgCANConfiguration page(true);

    EXPECT_EQ(page.objectName(), QStringLiteral("201"));
    EXPECT_EQ(page.windowTitle(), QStringLiteral("Network wizard"));
    QComboBox* adapter = Control<QComboBox>(page, 1024);
    EXPECT_EQ(Items(adapter), (QStringList{QStringLiteral("Usbgate"), QStringLiteral("Vcigate"),
                                           QStringLiteral("Canlibgate")}));
    EXPECT_EQ(adapter->currentText(), QStringLiteral("Canlibgate"));
    QComboBox* rate = Control<QComboBox>(page, 1023);
    EXPECT_EQ(Items(rate), (QStringList{QStringLiteral("1 Mbps"), QStringLiteral("500 Kbps"),
                                        QStringLiteral("250 Kbps"), QStringLiteral("125 Kbps")}));
    EXPECT_EQ(rate->currentText(), QStringLiteral("125 Kbps"));
    // One row per spin box: its number, the value it must take from the settings, and its range.
    // 1020 is the device (canDevice 3) and 1022 the channel (canChannel 7), both 0..10; 1036 is
    // the node (42), 1..127.
    struct Field {
        int id;
        int value;
        int minimum;
        int maximum;
    };
    for (const Field& field : {Field{1020, 3, 0, 10}, Field{1022, 7, 0, 10}, Field{1036, 42, 1, 127}}) {
        QSpinBox* spin = Control<QSpinBox>(page, field.id);
        // Streaming the number into each EXPECT tells which spin box failed.
        EXPECT_EQ(spin->value(), field.value) << field.id;
        EXPECT_EQ(spin->minimum(), field.minimum) << field.id;
        EXPECT_EQ(spin->maximum(), field.maximum) << field.id;
    }
    EXPECT_EQ(Control<QRadioButton>(page, 1142)->text(), QStringLiteral("Scan network (via SDO)"));
    EXPECT_EQ(Control<QRadioButton>(page, 1140)->text(), QStringLiteral("Scan network (via LSS)"));
    // The LSS scan mode from the settings checks radio 1140 and locks the node field; connect
    // (1138, the same number as on the serial page) opens it.
    EXPECT_TRUE(Control<QRadioButton>(page, 1140)->isChecked());
    EXPECT_FALSE(Control<QSpinBox>(page, 1036)->isEnabled());
    Control<QRadioButton>(page, 1138)->click();
    EXPECT_TRUE(Control<QSpinBox>(page, 1036)->isEnabled());
    EXPECT_TRUE(HasLabel(page, QStringLiteral("Configure your CAN communication interface:")));
    EXPECT_TRUE(HasLabel(page, QStringLiteral("CAN-CANopen network"))) << "the caption bar";
    EXPECT_NE(Control<QLabel>(page, 1053), nullptr);
}

// With an empty port list, every input, the mode radios and Go are disabled; Cancel and "< Back"
// stay usable, so the page can still be left.
TEST_F(NetworkWizardTest, WithoutASerialPortEveryInputAndGoStayDisabled) {
    NetworkSettings.serialMode = kSerialModeConnect;
    auto store = OpenSettings();
    CDlgRS232Configuration page({}, *store, true);
    for (const int id : {1026, 1037, 1025, 1036, 1137, 1138, 1139, 1}) {
        EXPECT_FALSE(Control<QWidget>(page, id)->isEnabled()) << id;
    }
    EXPECT_TRUE(Control<QPushButton>(page, 2)->isEnabled());
    EXPECT_TRUE(Control<QPushButton>(page, 3)->isEnabled());

    QSignalSpy finished(&page, &QDialog::finished);
    // Clicking a disabled button does nothing, so the page neither finishes nor stores a settings
    // text.
    Control<QPushButton>(page, 1)->click();
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(NetworkSettings.serialSettingsText.isEmpty());
    Control<QPushButton>(page, 2)->click();
    ASSERT_EQ(finished.count(), 1);
    // Cancel ends the page with kSerialPageClosed and not with one of the mode values.
    EXPECT_EQ(page.result(), kSerialPageClosed);
}

// The stored index 5 points past the two-entry list, so the page falls back to index 0,
// "/dev/ttyUSB0".
TEST_F(NetworkWizardTest, SavedPortIndexBeyondTheListGivesWayToTheFirstPort) {
    NetworkSettings.serialComIndex = 5;
    auto store = OpenSettings();
    CDlgRS232Configuration page(kPorts, *store, true);
    EXPECT_EQ(Control<QComboBox>(page, 1037)->currentIndex(), 0);
}

// The port list changed since a port was chosen (an adapter plugged in before it): the page opens
// on the chosen port where the list has it now, and the port now at the old place is another
// choice, which Go keeps even in the mode that keeps unchanged settings.
TEST_F(NetworkWizardTest, SerialPageFollowsTheChosenPortToItsNewPlaceInTheList) {
    // The stored choice is "/dev/ttyUSB0" at index 0, but in the new list "/dev/ttyACM0" takes
    // index 0 and the chosen port moves to index 1.
    NetworkSettings.serialComIndex = 0;
    NetworkSettings.serialPortName = kPorts.at(0);
    NetworkSettings.serialSettingsText = kPorts.at(0) + QStringLiteral(", 115200 bps");
    NetworkSettings.serialMode = kSerialModeNothing;
    const QStringList moved{QStringLiteral("/dev/ttyACM0"), kPorts.at(0)};
    auto store = OpenSettings();
    {
        CDlgRS232Configuration page(moved, *store, true);
        // The page goes by the stored port name, not the stored index 0, so it opens on
        // "/dev/ttyUSB0" at its new place.
        EXPECT_EQ(Control<QComboBox>(page, 1037)->currentText(), kPorts.at(0));
    }

    CDlgRS232Configuration page(moved, *store, true);
    // Choosing index 0 now picks "/dev/ttyACM0", a real change, so Go in the Nothing mode ends
    // with kSerialModeNothing instead of the closed value and writes the new port into both the
    // name and the "<port>, <rate>" text.
    Control<QComboBox>(page, 1037)->setCurrentIndex(0);
    Control<QRadioButton>(page, 1139)->click();
    Control<QPushButton>(page, 1)->click();
    EXPECT_EQ(page.result(), kSerialModeNothing);
    EXPECT_EQ(NetworkSettings.serialPortName, QStringLiteral("/dev/ttyACM0"));
    EXPECT_EQ(NetworkSettings.serialSettingsText, QStringLiteral("/dev/ttyACM0, 115200 bps"));
    // SerialDeviceIndex finds the stored name in a list: index 0 in the moved list, and 1 (the
    // list size, one past the end) when the port is missing from a one-entry list.
    EXPECT_EQ(SerialDeviceIndex(NetworkSettings, moved), 0);
    EXPECT_EQ(SerialDeviceIndex(NetworkSettings, {kPorts.at(0)}), 1) << "gone: past the list";
}

TEST_F(NetworkWizardTest, GoOnTheSerialPageStoresTheConfigurationAndTheComIndex) {
    auto store = OpenSettings();
    CDlgRS232Configuration page(kPorts, *store, true);
    Control<QComboBox>(page, 1037)->setCurrentIndex(1);
    Control<QComboBox>(page, 1025)->setCurrentIndex(1);
    Control<QRadioButton>(page, 1138)->click();
    Control<QSpinBox>(page, 1036)->setValue(7);
    // No node is connected, so Go asks nothing and stores every field, including the com index in
    // the settings store the page was given.
    Control<QPushButton>(page, 1)->click();

    EXPECT_EQ(page.result(), kSerialModeConnect);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(NetworkSettings.serialComIndex, 1);
    EXPECT_EQ(NetworkSettings.serialBaudCode, 1);
    EXPECT_EQ(NetworkSettings.serialNodeId, 7);
    EXPECT_EQ(NetworkSettings.serialMode, kSerialModeConnect);
    EXPECT_EQ(NetworkSettings.serialSettingsText, QStringLiteral("/dev/ttyUSB1, 9600 bps"));
    // Reads the index back through the store, so the check proves Go persisted it and did not only
    // update NetworkSettings.
    EXPECT_EQ(ProgramSettings(*store).SerialComIndex(-1), 1);
}

TEST_F(NetworkWizardTest, GoOnTheCanPageStoresTheConfiguration) {
    CDlgCANConfiguration page(true);
    Control<QComboBox>(page, 1024)->setCurrentIndex(1);
    Control<QComboBox>(page, 1023)->setCurrentIndex(2);
    Control<QSpinBox>(page, 1020)->setValue(2);
    Control<QSpinBox>(page, 1022)->setValue(3);
    Control<QRadioButton>(page, 1138)->click();
    Control<QSpinBox>(page, 1036)->setValue(8);
    // Traced through the lists: adapter index 1 is Vcigate, rate index 2 is "250 Kbps" and becomes
    // baud code 3, and the settings text joins adapter, rate, device and channel; the node id is
    // stored but is not part of the text.
    Control<QPushButton>(page, 1)->click();

    EXPECT_EQ(page.result(), kCanModeConnect);
    EXPECT_EQ(NetworkSettings.canBoardType, kBoardTypeVcigate);
    EXPECT_EQ(NetworkSettings.canBaudCode, 3);
    EXPECT_EQ(NetworkSettings.canDevice, 2);
    EXPECT_EQ(NetworkSettings.canChannel, 3);
    EXPECT_EQ(NetworkSettings.canNodeId, 8);
    EXPECT_EQ(NetworkSettings.canMode, kCanModeConnect);
    EXPECT_EQ(NetworkSettings.canSettingsText, QStringLiteral("Vcigate, 250 Kbps, 2, 3"));
}

// "Go" with a connection: the question, the answer, and what the page ends with.
struct GoCase {
    // Test name suffix, also printed by PrintTo.
    const char* name;
    bool can;         // the CAN page, else the serial page
    bool configured;  // the network's settings were set once and the page changes nothing
    char connected;   // 'c' CAN node, 's' serial node, '-' none
    int radio;        // the mode radio clicked
    // The reply the fixture gives to any question box the page raises.
    MessageBoxResult answer;
    const char* question;  // the box expected, or null for none
    int result;            // the value the page ends with, or -1 when it stays open
};

// gtest finds this overload through argument-dependent lookup and prints only the case name in
// failure messages, instead of the struct's raw bytes.
void PrintTo(const GoCase& value, std::ostream* out) {
    *out << value.name;
}

class PageGoTest : public NetworkWizardTest, public ::testing::WithParamInterface<GoCase> {};

TEST_P(PageGoTest, AsksBeforeItsActionWouldEndAConnection) {
    const GoCase& c = GetParam();
    // These texts name the first port and rate, and the first adapter and rate with device and
    // channel 0, so a page opened with default fields changes nothing. Without them, Go in the
    // Nothing mode counts as a change and may ask the configuration question.
    if (c.configured) {
        NetworkSettings.canSettingsText = QStringLiteral("Usbgate, 1 Mbps, 0, 0");
        NetworkSettings.serialSettingsText = QStringLiteral("/dev/ttyUSB0, 115200 bps");
    }
    // Node 4 on either fake transport; the last check reads it back from CurrentNodeId.
    if (c.connected == 'c') {
        ConnectCan(4);
    } else if (c.connected == 's') {
        ConnectSerial(4);
    }
    // Copy of the settings, to show that an answer of No leaves the page's settings text as it
    // was.
    const NetworkSettingsRecord before = NetworkSettings;
    AnswerQuestionsWith(c.answer);

    auto store = OpenSettings();
    // A QDialog pointer lets one path build and drive either page type.
    std::unique_ptr<QDialog> page;
    if (c.can) {
        page = std::make_unique<CDlgCANConfiguration>(true);
    } else {
        page = std::make_unique<CDlgRS232Configuration>(kPorts, *store, true);
    }
    QSignalSpy finished(page.get(), &QDialog::finished);
    Control<QRadioButton>(*page, c.radio)->click();
    // The radio is clicked before Go, so Go acts on the mode the case names.
    Control<QPushButton>(*page, 1)->click();

    if (c.question == nullptr) {
        EXPECT_TRUE(boxes_.empty());
    } else {
        // ASSERT, so boxes_[0] below is never read from an empty vector; exactly one question is
        // allowed.
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].text, QString::fromLatin1(c.question));
        EXPECT_EQ(boxes_[0].buttons, MessageBoxButtons::kYesNo);
        EXPECT_EQ(boxes_[0].icon, MessageBoxIcon::kWarning);
    }
    // A negative result means the page stays open: No both keeps the dialog running and leaves its
    // settings text as it was before.
    if (c.result < 0) {
        EXPECT_EQ(finished.count(), 0) << "the page stays open";
        EXPECT_EQ(c.can ? NetworkSettings.canSettingsText : NetworkSettings.serialSettingsText,
                  c.can ? before.canSettingsText : before.serialSettingsText);
    } else {
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(page->result(), c.result);
    }
    // The page asks; ending a connection is the frame's business.
    EXPECT_EQ(CurrentNodeId.load(), c.connected == '-' ? 0 : 4);
}

// The table, traced case by case: a scan asks only when a node of its own network is connected (a
// serial scan with a CAN node does not ask); a connect asks when any node is connected; Nothing
// asks only when settings changed and a node is connected, and with unchanged settings it ends
// with the closed value instead of a mode. Yes ends the page with the mode; No keeps it open.
INSTANTIATE_TEST_SUITE_P(
    Questions, PageGoTest,
    ::testing::Values(GoCase{"serial_scan_serial_connected_no", false, true, 's', 1137, MessageBoxResult::kNo,
                             kDisconnectQuestionText, -1},
                      GoCase{"serial_scan_serial_connected_yes", false, true, 's', 1137,
                             MessageBoxResult::kYes, kDisconnectQuestionText, kSerialModeScan},
                      GoCase{"serial_scan_can_connected", false, true, 'c', 1137, MessageBoxResult::kNo,
                             nullptr, kSerialModeScan},
                      GoCase{"serial_connect_can_connected_no", false, true, 'c', 1138, MessageBoxResult::kNo,
                             kDisconnectQuestionText, -1},
                      GoCase{"serial_nothing_unchanged_serial_connected", false, true, 's', 1139,
                             MessageBoxResult::kNo, nullptr, kSerialPageClosed},
                      GoCase{"serial_nothing_changed_serial_connected_no", false, false, 's', 1139,
                             MessageBoxResult::kNo, kConfigurationChangedQuestionText, -1},
                      GoCase{"serial_nothing_changed_idle", false, false, '-', 1139, MessageBoxResult::kNo,
                             nullptr, kSerialModeNothing},
                      GoCase{"can_connect_serial_connected_yes", true, true, 's', 1138,
                             MessageBoxResult::kYes, kDisconnectQuestionText, kCanModeConnect},
                      GoCase{"can_sdo_scan_can_connected_no", true, true, 'c', 1142, MessageBoxResult::kNo,
                             kDisconnectQuestionText, -1},
                      GoCase{"can_lss_scan_serial_connected", true, true, 's', 1140, MessageBoxResult::kNo,
                             nullptr, kCanModeScanLss},
                      GoCase{"can_nothing_unchanged_can_connected", true, true, 'c', 1139,
                             MessageBoxResult::kNo, nullptr, kCanPageClosed},
                      GoCase{"can_nothing_changed_can_connected_yes", true, false, 'c', 1139,
                             MessageBoxResult::kYes, kConfigurationChangedQuestionText, kCanModeNothing}),
    [](const ::testing::TestParamInfo<GoCase>& param) { return std::string(param.param.name); });

// The page must be shown so the spin box can take focus. Return on the serial page and keypad
// Enter on the CAN page both move the focus to Go and end neither dialog.
TEST_F(NetworkWizardTest, EnterInANumberFieldMovesTheFocusToGo) {
    NetworkSettings.serialMode = kSerialModeConnect;
    auto store = OpenSettings();
    CDlgRS232Configuration page(kPorts, *store, true);
    page.show();
    QSpinBox* node = Control<QSpinBox>(page, 1036);
    node->setFocus();
    QSignalSpy finished(&page, &QDialog::finished);
    QTest::keyClick(node, Qt::Key_Return);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(page.focusWidget(), Control<QPushButton>(page, 1));

    CDlgCANConfiguration can(true);
    can.show();
    QSpinBox* device = Control<QSpinBox>(can, 1020);
    device->setFocus();
    QSignalSpy canFinished(&can, &QDialog::finished);
    QTest::keyClick(device, Qt::Key_Enter);
    EXPECT_EQ(canFinished.count(), 0);
    EXPECT_EQ(can.focusWidget(), Control<QPushButton>(can, 1));
}

// The choice CAN checks radio 1019. Here 1140 is the RS232 radio, a different control from the LSS
// radio with the same number on the CAN page, since the numbers are unique only within one page.
TEST_F(NetworkWizardTest, FirstPageRadiosSetTheChoiceAndTheVirtualNetworkKeepsIt) {
    NetworkSettings.wizardChoice = kWizardChoiceCan;
    CDlgNetworkWizard page;
    EXPECT_EQ(page.objectName(), QStringLiteral("200"));
    EXPECT_EQ(page.windowTitle(), QStringLiteral("Network wizard"));
    EXPECT_TRUE(Control<QRadioButton>(page, 1019)->isChecked());
    EXPECT_EQ(Control<QRadioButton>(page, 1140)->text(), QStringLiteral("RS232 network"));
    EXPECT_EQ(Control<QRadioButton>(page, 1019)->text(), QStringLiteral("CAN-CANopen network"));
    EXPECT_EQ(Control<QRadioButton>(page, 1021)->text(), QStringLiteral("Virtual network"));
    EXPECT_TRUE(HasLabel(page, QStringLiteral("Select communication interface:")));
    EXPECT_TRUE(HasLabel(page, QStringLiteral("Network configuration"))) << "the caption bar";
    EXPECT_TRUE(HasLabel(
        page, QStringLiteral(
                  "Designed for short distances, about 15m or less, and for low communication speeds.")));
    EXPECT_TRUE(
        HasLabel(page, QStringLiteral("Designed for medium distances, and for high communication speeds.")));
    EXPECT_NE(Control<QLabel>(page, 1141), nullptr);

    Control<QRadioButton>(page, 1140)->click();
    EXPECT_EQ(NetworkSettings.wizardChoice, kWizardChoiceSerial);
    // Clicking "Virtual network" leaves the stored choice as it was, Serial from the click before.
    Control<QRadioButton>(page, 1021)->click();
    EXPECT_EQ(NetworkSettings.wizardChoice, kWizardChoiceSerial);
    Control<QRadioButton>(page, 1019)->click();
    EXPECT_EQ(NetworkSettings.wizardChoice, kWizardChoiceCan);

    EXPECT_EQ(Control<QPushButton>(page, 1)->text(), QStringLiteral("Next >"));
    Control<QPushButton>(page, 1)->click();
    EXPECT_EQ(page.result(), kWizardNext);
    // Escape rejects the dialog, and a rejected first page ends with kWizardCancel.
    CDlgNetworkWizard cancelled;
    QTest::keyClick(&cancelled, Qt::Key_Escape);
    EXPECT_EQ(cancelled.result(), kWizardCancel);
}

// --- the wizard loop in the main frame ----------------------------------------------------------------

// One page the wizard shows and how the test ends it: the first page with a radio clicked and
// "Next >" (or "Cancel" when radio is 0), or a configuration page ended with a value.
struct Step {
    const char* page;  // "200", "199" or "201"
    int radio = 0;     // first page: the radio clicked before "Next >"; 0 cancels
    int result = 0;    // configuration pages: the value they end with
};

// Runs the wizard's pages by a script; records the pages as they open and whether "< Back" shows.
class ScriptedPages {
  public:
    // Copies the script into a deque, so Run can take steps from the front, and routes every modal
    // dialog to Run for as long as this object lives.
    explicit ScriptedPages(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {
        SetModalDialogHandler([this](QDialog& dialog) { return Run(dialog); });
    }
    // Removes the handler again; tying it to the destructor limits the scripting to the object's
    // scope, which lets one test run two scripts in turn.
    ~ScriptedPages() { RestoreDialogs(); }
    // Copying is deleted because the installed handler captures this; a copy would leave the
    // handler pointing at the original.
    ScriptedPages(const ScriptedPages&) = delete;
    ScriptedPages& operator=(const ScriptedPages&) = delete;

    // Dialog numbers of the pages in opening order, including one opened after the script ended.
    std::vector<std::string> shown;
    // One entry per configuration page: whether its "< Back" was visible. The first page adds
    // nothing here.
    std::vector<bool> backShown;
    bool Done() const { return steps_.empty(); }

  private:
    // Plays one step per modal dialog and returns the result the frame would get from running it.
    int Run(QDialog& dialog) {
        shown.push_back(dialog.objectName().toStdString());
        // An extra page fails the test and is rejected, so the frame gets a cancel result instead
        // of running on.
        if (steps_.empty()) {
            ADD_FAILURE() << "page " << shown.back() << " opened after the script ended";
            dialog.reject();
            return dialog.result();
        }
        // Taken by value before pop_front, which destroys the front element.
        const Step step = steps_.front();
        steps_.pop_front();
        EXPECT_EQ(shown.back(), step.page);
        // First page: radio 0 means Cancel (button 2); otherwise click the radio and then "Next >"
        // (button 1).
        if (dialog.objectName() == QStringLiteral("200")) {
            if (step.radio == 0) {
                Control<QPushButton>(dialog, 2)->click();
            } else {
                Control<QRadioButton>(dialog, step.radio)->click();
                Control<QPushButton>(dialog, 1)->click();
            }
        } else {
            backShown.push_back(!Control<QPushButton>(dialog, 3)->isHidden());
            // Configuration pages end with the scripted value directly, so their own Go logic
            // (questions, storing) is skipped and only the frame's handling of that value is
            // tested.
            dialog.done(step.result);
        }
        return dialog.result();
    }

    std::deque<Step> steps_;
};

struct LoopCase {
    const char* name;
    int choice;      // NetworkSettings.wizardChoice before the wizard
    char connected;  // 'c' CAN node 4, 's' serial node 3, '-' none
    // Pages in the order they must open, with how each one ends.
    std::vector<Step> steps;
    Transport disconnected;  // the transport whose node was disconnected, or kTransportNone
    Transport cleared;       // the network whose explorer items were cleared, or kTransportNone
    Transport scanned;       // the network scanned, or kTransportNone
    // Node id the scan request must carry: 0 for plain scans, and for a connect the node id of the
    // page's network from the settings (6 serial, 9 CAN).
    int scanNode;
    // Expected lss field of the scan request: 1 only for the CAN LSS scan.
    int lss;
};

void PrintTo(const LoopCase& value, std::ostream* out) {
    *out << value.name;
}

class WizardLoopTest : public NetworkWizardTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(WizardLoopTest, PageResultDecidesDisconnectClearAndScan) {
    const LoopCase& c = GetParam();
    // The start-up timer opens the wizard by itself, so the test waits for it before running its
    // own scripted wizard.
    CMainFrame& frame = Start();
    ASSERT_TRUE(WaitFor([&] { return !frame.StartupTimerPending(); }));
    ProcessEvents();
    NetworkSettings.wizardChoice = c.choice;
    // Different node ids for each network show which one a connect's scan request uses.
    NetworkSettings.serialNodeId = 6;
    NetworkSettings.canNodeId = 9;
    NetworkSettings.serialSettingsText = QStringLiteral("/dev/ttyUSB0, 115200 bps");
    NetworkSettings.canSettingsText = QStringLiteral("Usbgate, 1 Mbps, 0, 0");

    // Each network shows a drive that a scan found before.
    CNetExplorerPane* explorer = frame.NetworkExplorer();
    ASSERT_NE(explorer, nullptr);
    // A drive found earlier on each network, put into the explorer, so clearing one network's
    // items can be told apart from keeping the other's.
    CanNodeMap.FindOrAddNode(4);
    SerialNodeMap.FindOrAddNode(3);
    explorer->FillNetworkTree(kTransportCan);
    explorer->FillNetworkTree(kTransportSerial);
    // The connected nodes match the explorer's drives: CAN 4 and serial 3.
    if (c.connected == 'c') {
        ConnectCan(4);
    } else if (c.connected == 's') {
        ConnectSerial(3);
    }
    // The transport before the wizard, to show later that a result with no disconnect and no scan
    // keeps the connection.
    const Transport before = CurrentTransport.load();

    ScriptedPages pages(c.steps);
    // Runs the whole wizard loop synchronously through the scripted handler; Done then proves that
    // every step was used.
    frame.OnNetworkWizard();
    EXPECT_TRUE(pages.Done());
    for (const bool back : pages.backShown) {
        EXPECT_TRUE(back) << "the wizard's pages show \"< Back\"";
    }

    // The connection the result ends, right away (a scan's connect may follow on the worker).
    const auto disconnects = [](FakeSide side) {
        const std::vector<std::string> names = Fake().CallNames(side);
        return std::count(names.begin(), names.end(), "disconnectNode");
    };
    EXPECT_EQ(disconnects(FakeSide::kCan), c.disconnected == kTransportCan ? 1 : 0);
    EXPECT_EQ(disconnects(FakeSide::kSerial), c.disconnected == kTransportSerial ? 1 : 0);
    // Only when nothing ends and no scan runs is the transport checked, since a scan's own connect
    // may change it.
    if (c.disconnected != kTransportNone) {
        EXPECT_EQ(LogRows().back().text, QStringLiteral("Node has been disconnected."));
    } else if (c.scanned == kTransportNone) {
        EXPECT_EQ(CurrentTransport.load(), before) << "the connection stays";
    }
    // The items of the page's network, right away; the other network keeps its items.
    for (const Transport network : {kTransportCan, kTransportSerial}) {
        EXPECT_EQ(explorer->NodeItems(network).empty(), network == c.cleared) << "network " << network;
    }
    // The scan, and nothing after it but its own connect.
    if (c.scanned == kTransportNone) {
        EXPECT_FALSE(frame.ScanRunning());
        if (c.disconnected != kTransportNone) {
            EXPECT_EQ(frame.ConnectionState, CMainFrame::kStateNotConnected);
        }
    } else {
        // ASSERT, so the request is only read from a scan that is running.
        ASSERT_TRUE(frame.ScanRunning());
        const ScanRequest request = frame.LastScanRequest();
        EXPECT_EQ(request.transport, c.scanned);
        EXPECT_EQ(ScanRequestNodeId(request), c.scanNode);
        EXPECT_EQ(request.lss, c.lss);
        // Waits, within kBoundMs, for the scan to finish on the worker before the test ends.
        ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));
    }
}

constexpr Transport kCan = kTransportCan;
constexpr Transport kSerial = kTransportSerial;
constexpr Transport kNone = kTransportNone;
// Radio numbers on the first page.
constexpr int kRs232Radio = 1140;
constexpr int kCanRadio = 1019;
constexpr int kVirtualRadio = 1021;

// Traced through the table by case name: a scan or keep-settings result ends a node only on its
// own network; a connect ends the other network's node and scans with the settings' node id; every
// one of these clears its network's items, and keep-settings starts no scan. A closed page does
// nothing. The virtual choice opens the page of the stored choice (0 serial, 1 CAN), and the
// values 4 and 5 there end, clear and scan nothing. "< Back" returns to the first page.
INSTANTIATE_TEST_SUITE_P(
    ChoiceResultConnection, WizardLoopTest,
    ::testing::Values(
        LoopCase{"serial_scan_with_serial_node",
                 0,
                 's',
                 {{"200", kRs232Radio}, {"199", 0, 1}},
                 kSerial,
                 kSerial,
                 kSerial,
                 0,
                 0},
        LoopCase{"serial_scan_keeps_can_node",
                 0,
                 'c',
                 {{"200", kRs232Radio}, {"199", 0, 1}},
                 kNone,
                 kSerial,
                 kSerial,
                 0,
                 0},
        LoopCase{"serial_connect_ends_can_node",
                 0,
                 'c',
                 {{"200", kRs232Radio}, {"199", 0, 2}},
                 kCan,
                 kSerial,
                 kSerial,
                 6,
                 0},
        LoopCase{"serial_keep_settings_with_serial_node",
                 0,
                 's',
                 {{"200", kRs232Radio}, {"199", 0, 3}},
                 kSerial,
                 kSerial,
                 kNone,
                 0,
                 0},
        LoopCase{"serial_keep_settings_idle",
                 0,
                 '-',
                 {{"200", kRs232Radio}, {"199", 0, 3}},
                 kNone,
                 kSerial,
                 kNone,
                 0,
                 0},
        LoopCase{"serial_closed",
                 0,
                 's',
                 {{"200", kRs232Radio}, {"199", 0, kSerialPageClosed}},
                 kNone,
                 kNone,
                 kNone,
                 0,
                 0},
        LoopCase{"can_sdo_scan_idle", 0, '-', {{"200", kCanRadio}, {"201", 0, 1}}, kNone, kCan, kCan, 0, 0},
        LoopCase{"can_lss_scan_with_can_node",
                 0,
                 'c',
                 {{"200", kCanRadio}, {"201", 0, 2}},
                 kCan,
                 kCan,
                 kCan,
                 0,
                 1},
        LoopCase{"can_connect_ends_serial_node",
                 0,
                 's',
                 {{"200", kCanRadio}, {"201", 0, 3}},
                 kSerial,
                 kCan,
                 kCan,
                 9,
                 0},
        LoopCase{"can_keep_settings_keeps_serial_node",
                 0,
                 's',
                 {{"200", kCanRadio}, {"201", 0, 4}},
                 kNone,
                 kCan,
                 kNone,
                 0,
                 0},
        LoopCase{"can_closed",
                 1,
                 'c',
                 {{"200", kCanRadio}, {"201", 0, kCanPageClosed}},
                 kNone,
                 kNone,
                 kNone,
                 0,
                 0},
        LoopCase{"first_page_cancelled", 0, 's', {{"200", 0}}, kNone, kNone, kNone, 0, 0},
        LoopCase{"virtual_network_opens_serial_at_first",
                 0,
                 '-',
                 {{"200", kVirtualRadio}, {"199", 0, 4}},
                 kNone,
                 kNone,
                 kNone,
                 0,
                 0},
        LoopCase{"virtual_network_opens_previous_choice",
                 1,
                 '-',
                 {{"200", kVirtualRadio}, {"201", 0, 5}},
                 kNone,
                 kNone,
                 kNone,
                 0,
                 0},
        LoopCase{"back_then_the_other_network",
                 0,
                 '-',
                 {{"200", kRs232Radio}, {"199", 0, kPageBack}, {"200", kCanRadio}, {"201", 0, 1}},
                 kNone,
                 kCan,
                 kCan,
                 0,
                 0},
        LoopCase{"back_then_cancel",
                 0,
                 's',
                 {{"200", kRs232Radio}, {"199", 0, kPageBack}, {"200", 0}},
                 kNone,
                 kNone,
                 kNone,
                 0,
                 0}),
    [](const ::testing::TestParamInfo<LoopCase>& param) { return std::string(param.param.name); });

// After "< Back", the serial page is built anew: the first copy's edits (connect, node 99) are
// neither kept nor stored, and the second copy shows node 12 and the scan mode from the settings
// again.
TEST_F(NetworkWizardTest, BackShowsFreshPagesThatStartFromTheSettings) {
    CMainFrame& frame = Start();
    ASSERT_TRUE(WaitFor([&] { return !frame.StartupTimerPending(); }));
    NetworkSettings.serialNodeId = 12;
    NetworkSettings.serialMode = kSerialModeScan;
    int serialPages = 0;
    // Every page other than "200" here is a serial page, because the first page always picks
    // RS232; serialPages counts them.
    SetModalDialogHandler([&](QDialog& dialog) {
        if (dialog.objectName() == QStringLiteral("200")) {
            Control<QRadioButton>(dialog, kRs232Radio)->click();
            Control<QPushButton>(dialog, 1)->click();
        } else if (++serialPages == 1) {
            // The user edits the page and goes back.
            Control<QRadioButton>(dialog, 1138)->click();
            Control<QSpinBox>(dialog, 1036)->setValue(99);
            Control<QPushButton>(dialog, 3)->click();
        } else {
            EXPECT_EQ(Control<QSpinBox>(dialog, 1036)->value(), 12);
            EXPECT_TRUE(Control<QRadioButton>(dialog, 1137)->isChecked());
            Control<QPushButton>(dialog, 2)->click();
        }
        return dialog.result();
    });
    frame.OnNetworkWizard();
    // The handler captures locals by reference, so it is removed before they go out of scope.
    RestoreDialogs();
    EXPECT_EQ(serialPages, 2);
    EXPECT_EQ(NetworkSettings.serialNodeId, 12);
    EXPECT_FALSE(frame.ScanRunning());
}

// Each "Configure..." command opens its page alone, so "< Back" stays hidden, and the frame acts
// on the page's result: closed starts nothing, while the LSS scan value starts a CAN scan with lss
// 1.
TEST_F(NetworkWizardTest, ConfigureCommandsShowTheirPageAloneAndActOnIt) {
    CMainFrame& frame = Start();
    ASSERT_TRUE(WaitFor([&] { return !frame.StartupTimerPending(); }));
    ProcessEvents();
    {
        ScriptedPages pages({{"199", 0, kSerialPageClosed}});
        frame.Action(kCmdConfigureSerialNetwork)->trigger();
        EXPECT_TRUE(pages.Done());
        EXPECT_EQ(pages.backShown, std::vector<bool>{false});
        EXPECT_FALSE(frame.ScanRunning());
    }
    {
        ScriptedPages pages({{"201", 0, kCanModeScanLss}});
        frame.Action(kCmdConfigureCanNetwork)->trigger();
        EXPECT_TRUE(pages.Done());
        EXPECT_EQ(pages.backShown, std::vector<bool>{false});
        ASSERT_TRUE(frame.ScanRunning());
        EXPECT_EQ(frame.LastScanRequest().transport, kTransportCan);
        EXPECT_EQ(frame.LastScanRequest().lss, 1);
        // Neither the wizard nor the pages open while the scan is on its way.
        frame.UpdateCommandUi();
        EXPECT_FALSE(frame.Action(kCmdNetworkWizard)->isEnabled());
        EXPECT_FALSE(frame.Action(kCmdConfigureSerialNetwork)->isEnabled());
        frame.OnNetworkWizard();
        frame.OnConfigureSerialNetwork();
        // The wait stays inside the block, so the scripted handler stays installed until the scan
        // has finished.
        ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));
    }
}

TEST_F(NetworkWizardTest, StartupTimerOpensTheWizard) {
    std::vector<std::string> shown;
    // Installed before Start so it catches the page the start-up timer opens; each page is
    // cancelled.
    SetModalDialogHandler([&](QDialog& dialog) {
        shown.push_back(dialog.objectName().toStdString());
        return CancelDialog(dialog);
    });
    CMainFrame& frame = Start();
    // Nothing opens during Start itself; only the timer opens the first page, and cancelling it
    // ends the wizard after exactly that one page.
    EXPECT_TRUE(shown.empty());
    ASSERT_TRUE(WaitFor([&] { return !frame.StartupTimerPending(); }));
    RestoreDialogs();
    EXPECT_EQ(shown, std::vector<std::string>{"200"});
}

}  // namespace
