// The network wizard's decisions without windows: the tables the pages choose from, the settings
// texts, the "changed" test, the question "Go" asks, and what the frame does with a page's result.
#include <gtest/gtest.h>

#include <string>

#include "network/NetworkPages.h"
#include "network/NetworkSettings.h"

namespace {

// Each lookup turns a stored code into a row of the page's choice table and returns std::nullopt
// when no row holds that code; the numbers here are row positions, so CAN bit-rate code 4 sits in
// row 3 while code 1 has no row at all.
TEST(NetworkTablesTest, InterfacesAndBitRatesAreLookedUpByTheirCodes) {
    EXPECT_EQ(CanInterfaceEntryOf(kBoardTypeUsbgate), 1u);
    EXPECT_EQ(CanInterfaceEntryOf(kBoardTypeVcigate), 2u);
    EXPECT_EQ(CanInterfaceEntryOf(kBoardTypeCanlibgate), 3u);
    EXPECT_EQ(CanInterfaceEntryOf(kBoardTypeRs232), std::nullopt) << "the serial library is no CAN adapter";
    EXPECT_EQ(CanBaudEntryOf(0), 0u);
    EXPECT_EQ(CanBaudEntryOf(4), 3u);
    EXPECT_EQ(CanBaudEntryOf(1), std::nullopt) << "800 kbit/s is not offered";
    EXPECT_EQ(SerialBaudEntryOf(1), 1u);
    EXPECT_EQ(SerialBaudEntryOf(2), std::nullopt);
}

// A settings text is its parts joined with ", " in the order given, with the two CAN numbers
// written as plain decimals, so "Vcigate", "250 Kbps", 2 and 10 become "Vcigate, 250 Kbps, 2, 10".
TEST(NetworkTablesTest, SettingsTextsJoinTheirPartsVerbatim) {
    EXPECT_EQ(CanSettingsTextOf(QStringLiteral("Vcigate"), QStringLiteral("250 Kbps"), 2, 10),
              QStringLiteral("Vcigate, 250 Kbps, 2, 10"));
    EXPECT_EQ(SerialSettingsTextOf(QStringLiteral("/dev/ttyUSB0"), QStringLiteral("9600 bps")),
              QStringLiteral("/dev/ttyUSB0, 9600 bps"));
    // A port name with a '%' is no format.
    EXPECT_EQ(CanSettingsTextOf(QStringLiteral("a%1b"), QStringLiteral("%2"), 0, 1),
              QStringLiteral("a%1b, %2, 0, 1"));
}

// Settings of a network configured once: the fields the pages start from.
NetworkSettingsRecord Configured() {
    // Both settings texts are non-empty, which is what makes this record count as configured in
    // the changed test; each other field holds a value that the edits below move away from.
    NetworkSettingsRecord settings;
    settings.canBoardType = kBoardTypeVcigate;
    settings.canBaudCode = 3;
    settings.canDevice = 1;
    settings.canChannel = 2;
    settings.canNodeId = 9;
    settings.canMode = kCanModeScanLss;
    settings.canSettingsText = QStringLiteral("Vcigate, 250 Kbps, 1, 2");
    settings.serialComIndex = 1;
    settings.serialBaudCode = 1;
    settings.serialNodeId = 4;
    settings.serialMode = kSerialModeConnect;
    settings.serialSettingsText = QStringLiteral("/dev/ttyUSB1, 9600 bps");
    return settings;
}

// Page fields read from a record compare as unchanged against that same record, so a page that is
// opened and left alone reports no change.
TEST(NetworkPagesTest, ChangedMeansNeverConfiguredOrAFieldOtherThanTheMode) {
    const NetworkSettingsRecord settings = Configured();
    const CanPageFields can = CanPageFieldsOf(settings);
    const SerialPageFields serial = SerialPageFieldsOf(settings);
    EXPECT_FALSE(CanSettingsChanged(can, settings));
    EXPECT_FALSE(SerialSettingsChanged(serial, settings));

    // Each case names one edit to a copy of the page fields and says whether that edit alone must
    // count as a change; the mode is the one field the test expects to be ignored.
    struct CanCase {
        const char* name;
        void (*edit)(CanPageFields&);
        bool changed;
    };
    // Every edit moves a field away from its value in Configured(), for example channel 2 to 3 or
    // node id 9 to 10, so a comparison that is left out fails under that case's name.
    const CanCase canCases[] = {
        {"board type", [](CanPageFields& f) { f.boardType = kBoardTypeUsbgate; }, true},
        {"bit rate", [](CanPageFields& f) { f.baudCode = 0; }, true},
        {"device", [](CanPageFields& f) { f.device = 0; }, true},
        {"channel", [](CanPageFields& f) { f.channel = 3; }, true},
        {"node id", [](CanPageFields& f) { f.nodeId = 10; }, true},
        {"mode", [](CanPageFields& f) { f.mode = kCanModeNothing; }, false},
    };
    for (const CanCase& c : canCases) {
        // Copying the fields for each case keeps the cases independent: an edit made in one case
        // never reaches the fields the next case starts from.
        CanPageFields fields = can;
        c.edit(fields);
        EXPECT_EQ(CanSettingsChanged(fields, settings), c.changed) << c.name;
    }
    struct SerialCase {
        const char* name;
        void (*edit)(SerialPageFields&);
        bool changed;
    };
    const SerialCase serialCases[] = {
        {"COM index", [](SerialPageFields& f) { f.comIndex = 0; }, true},
        {"baud", [](SerialPageFields& f) { f.baudCode = 0; }, true},
        {"node id", [](SerialPageFields& f) { f.nodeId = 5; }, true},
        {"mode", [](SerialPageFields& f) { f.mode = kSerialModeScan; }, false},
    };
    for (const SerialCase& c : serialCases) {
        SerialPageFields fields = serial;
        c.edit(fields);
        EXPECT_EQ(SerialSettingsChanged(fields, settings), c.changed) << c.name;
    }

    // The same fields on a network never configured count as changed.
    NetworkSettingsRecord fresh = settings;
    // Clearing the texts is all it takes to mark the record as never configured: the fields still
    // match the page's fields, yet both tests now report a change.
    fresh.canSettingsText.clear();
    fresh.serialSettingsText.clear();
    EXPECT_TRUE(CanSettingsChanged(can, fresh));
    EXPECT_TRUE(SerialSettingsChanged(serial, fresh));
}

// Storing copies the page structs' fields into the record and leaves both texts empty here. The
// braces follow the struct order: board type, bit-rate code, device, channel, node id and mode for
// CAN; COM index, baud code, node id and mode for serial.
TEST(NetworkPagesTest, StoringThePagesFieldsLeavesTheSettingsTextsToThePages) {
    NetworkSettingsRecord settings;
    StoreCanPageFields({kBoardTypeCanlibgate, 4, 3, 5, 17, kCanModeConnect}, settings);
    StoreSerialPageFields({2, 1, 33, kSerialModeNothing}, settings);
    const NetworkSettingsRecord stored = settings;
    EXPECT_EQ(stored.canBoardType, kBoardTypeCanlibgate);
    EXPECT_EQ(stored.canBaudCode, 4);
    EXPECT_EQ(stored.canDevice, 3);
    EXPECT_EQ(stored.canChannel, 5);
    EXPECT_EQ(stored.canNodeId, 17);
    EXPECT_EQ(stored.canMode, kCanModeConnect);
    EXPECT_EQ(stored.serialComIndex, 2);
    EXPECT_EQ(stored.serialBaudCode, 1);
    EXPECT_EQ(stored.serialNodeId, 33);
    EXPECT_EQ(stored.serialMode, kSerialModeNothing);
    EXPECT_TRUE(stored.canSettingsText.isEmpty());
    EXPECT_TRUE(stored.serialSettingsText.isEmpty());
}

// --- the question of "Go" ---------------------------------------------------------------------------

enum class Link { kNone, kCan, kSerial };

// Builds the connection state that a Go step sees from a single link: the first flag is true only
// for CAN, the second only for serial, and the third for either one.
PageConnections ConnectionsOf(Link link) {
    return {link == Link::kCan, link == Link::kSerial, link != Link::kNone};
}

// One row of the Go table: the page, its chosen mode, whether the fields changed, which link is
// up, and the closeUnchanged flag and question that are expected.
struct GoCase {
    const char* name;
    bool can;  // the CAN page, else the serial page
    int mode;
    bool changed;
    Link link;
    bool closeUnchanged;
    PageQuestion question;
};

// Printing only the name keeps gtest's failure messages short; without this overload gtest would
// dump the struct's bytes.
void PrintTo(const GoCase& value, std::ostream* out) {
    *out << value.name;
}

class GoStepTest : public ::testing::TestWithParam<GoCase> {};

// The page flag chooses CanGoStep or SerialGoStep. Both get the same mode, changed flag and
// connection state, and only the step's two outputs are checked.
TEST_P(GoStepTest, AsksBeforeTouchingAConnectionItWouldEnd) {
    const GoCase& c = GetParam();
    const GoStep step = c.can ? CanGoStep(c.mode, c.changed, ConnectionsOf(c.link))
                              : SerialGoStep(c.mode, c.changed, ConnectionsOf(c.link));
    EXPECT_EQ(step.closeUnchanged, c.closeUnchanged);
    EXPECT_EQ(step.question, c.question);
}

constexpr PageQuestion kNoQuestion = PageQuestion::kNone;
constexpr PageQuestion kDisconnect = PageQuestion::kDisconnect;
constexpr PageQuestion kChanged = PageQuestion::kConfigurationChanged;

// Read together, the rows form a rule. A scan asks kDisconnect only when a link of its own page's
// kind is up, whatever the changed flag says. A connect asks kDisconnect when any link is up.
// "Nothing" with unchanged fields sets closeUnchanged and asks nothing. "Nothing" with changed
// fields asks kConfigurationChanged only when a link of its own kind is up. The last argument
// names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Pages, GoStepTest,
    ::testing::Values(
        // CAN page: scans ask only for a CAN node.
        GoCase{"can_sdo_scan_idle", true, kCanModeScanSdo, true, Link::kNone, false, kNoQuestion},
        GoCase{"can_sdo_scan_can_connected", true, kCanModeScanSdo, false, Link::kCan, false, kDisconnect},
        GoCase{"can_lss_scan_can_connected", true, kCanModeScanLss, true, Link::kCan, false, kDisconnect},
        GoCase{"can_lss_scan_serial_connected", true, kCanModeScanLss, true, Link::kSerial, false,
               kNoQuestion},
        // A connect asks for any node.
        GoCase{"can_connect_idle", true, kCanModeConnect, true, Link::kNone, false, kNoQuestion},
        GoCase{"can_connect_serial_connected", true, kCanModeConnect, false, Link::kSerial, false,
               kDisconnect},
        GoCase{"can_connect_can_connected", true, kCanModeConnect, false, Link::kCan, false, kDisconnect},
        // "Nothing": unchanged ends at once, changed asks only for a CAN node.
        GoCase{"can_nothing_unchanged_can_connected", true, kCanModeNothing, false, Link::kCan, true,
               kNoQuestion},
        GoCase{"can_nothing_changed_can_connected", true, kCanModeNothing, true, Link::kCan, false, kChanged},
        GoCase{"can_nothing_changed_serial_connected", true, kCanModeNothing, true, Link::kSerial, false,
               kNoQuestion},
        GoCase{"can_nothing_changed_idle", true, kCanModeNothing, true, Link::kNone, false, kNoQuestion},
        // Serial page.
        GoCase{"serial_scan_idle", false, kSerialModeScan, true, Link::kNone, false, kNoQuestion},
        GoCase{"serial_scan_serial_connected", false, kSerialModeScan, false, Link::kSerial, false,
               kDisconnect},
        GoCase{"serial_scan_can_connected", false, kSerialModeScan, false, Link::kCan, false, kNoQuestion},
        GoCase{"serial_connect_can_connected", false, kSerialModeConnect, false, Link::kCan, false,
               kDisconnect},
        GoCase{"serial_connect_idle", false, kSerialModeConnect, true, Link::kNone, false, kNoQuestion},
        GoCase{"serial_nothing_unchanged_serial_connected", false, kSerialModeNothing, false, Link::kSerial,
               true, kNoQuestion},
        GoCase{"serial_nothing_changed_serial_connected", false, kSerialModeNothing, true, Link::kSerial,
               false, kChanged},
        GoCase{"serial_nothing_changed_can_connected", false, kSerialModeNothing, true, Link::kCan, false,
               kNoQuestion}),
    [](const ::testing::TestParamInfo<GoCase>& param) { return std::string(param.param.name); });

// --- the frame's action on a page's result ----------------------------------------------------------

struct ActionCase {
    // One row of the result table: the network the page served, the result code the page returned,
    // and the whole action expected for it.
    const char* name;
    Transport network;
    int result;
    PageAction expected;
};

// As with GoCase, only the name is printed, so failures read as the case name.
void PrintTo(const ActionCase& value, std::ostream* out) {
    *out << value.name;
}

class PageActionTest : public ::testing::TestWithParam<ActionCase> {};

// The node ids 12 and 21 differ, so a connect row shows which network's stored id the action took.
TEST_P(PageActionTest, ResultSelectsDisconnectAndScan) {
    NetworkSettingsRecord settings;
    settings.canNodeId = 12;
    settings.serialNodeId = 21;
    const ActionCase& c = GetParam();
    const PageAction action = PageActionOf(c.network, c.result, settings);
    EXPECT_EQ(action.act, c.expected.act);
    EXPECT_EQ(action.disconnect, c.expected.disconnect);
    EXPECT_EQ(action.scan, c.expected.scan);
    EXPECT_EQ(action.scanNodeId, c.expected.scanNodeId);
    EXPECT_EQ(action.lss, c.expected.lss);
}

// A value-initialised action stands for "do nothing"; the back, closed, unknown-value and
// no-network rows all expect it field for field.
constexpr PageAction kNoAction{};
// Scans and "keep changed" results use kSame and connects use kAny, which matches the Go table,
// where only a connect asks about a link of either kind.
constexpr auto kSame = DisconnectScope::kSameNetwork;
constexpr auto kAny = DisconnectScope::kAnyNetwork;

// In these rows, CAN results 1 to 4 are SDO scan, LSS scan, connect and keep changed, and serial
// results 1 to 3 are scan, connect and keep changed. Scans target kScanAllNodes, and a connect
// targets the stored node id of its own network, so CAN connect scans node 12. The last field is 1
// only for the LSS scan, and "keep changed" acts without scanning. Serial 9 and any result under
// kTransportNone give no action.
INSTANTIATE_TEST_SUITE_P(
    Results, PageActionTest,
    ::testing::Values(
        ActionCase{"can_back", kTransportCan, kPageBack, kNoAction},
        ActionCase{"can_sdo_scan", kTransportCan, 1, {true, kSame, true, kScanAllNodes, 0}},
        ActionCase{"can_lss_scan", kTransportCan, 2, {true, kSame, true, kScanAllNodes, 1}},
        ActionCase{"can_connect", kTransportCan, 3, {true, kAny, true, 12, 0}},
        ActionCase{"can_keep_changed", kTransportCan, 4, {true, kSame, false, kScanAllNodes, 0}},
        ActionCase{"can_closed", kTransportCan, kCanPageClosed, kNoAction},
        ActionCase{"serial_back", kTransportSerial, kPageBack, kNoAction},
        ActionCase{"serial_scan", kTransportSerial, 1, {true, kSame, true, kScanAllNodes, 0}},
        ActionCase{"serial_connect", kTransportSerial, 2, {true, kAny, true, 21, 0}},
        ActionCase{"serial_keep_changed", kTransportSerial, 3, {true, kSame, false, kScanAllNodes, 0}},
        ActionCase{"serial_closed", kTransportSerial, kSerialPageClosed, kNoAction},
        ActionCase{"serial_unknown_value", kTransportSerial, 9, kNoAction},
        ActionCase{"no_network", kTransportNone, 1, kNoAction}),
    [](const ::testing::TestParamInfo<ActionCase>& param) { return std::string(param.param.name); });

}  // namespace
