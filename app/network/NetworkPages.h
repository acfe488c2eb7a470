// The decisions of the network wizard that need no window: the values its pages end with, the
// working fields of the two configuration pages and their "changed" test, the question a page asks
// before it ends on "Go", and what the main frame does with a page's result (which connection it
// ends, which network's explorer items it clears, which scan it starts).
//
// Threads: pure functions and constants; any thread (the pages and the frame call them on the GUI
// thread).
#pragma once

#include <QString>

#include <cstdint>

#include "kinetra/link/LinkConstants.h"
#include "network/NetworkSettings.h"

// --- page results -------------------------------------------------------------------------------

// The first page: "Next >" and "Cancel".
inline constexpr int kWizardNext = 1;
inline constexpr int kWizardCancel = 2;

// Both configuration pages end with 0 on "< Back".
inline constexpr int kPageBack = 0;
// The CAN page ends with its mode (1..4) after "Go", or with 5 on "Cancel" and on "Go" in mode 4
// with nothing changed.
inline constexpr int kCanPageClosed = 5;
// The serial page ends with its mode (1..3) after "Go", or with 4 on "Cancel" and on "Go" in mode 3
// with nothing changed.
inline constexpr int kSerialPageClosed = 4;

// --- choices and modes --------------------------------------------------------------------------

// The first page's choice (NetworkSettings.wizardChoice).
inline constexpr int kWizardChoiceSerial = 0;
inline constexpr int kWizardChoiceCan = 1;

// The CAN page's actions (NetworkSettings.canMode).
inline constexpr int kCanModeScanSdo = 1;
inline constexpr int kCanModeScanLss = 2;
inline constexpr int kCanModeConnect = 3;
inline constexpr int kCanModeNothing = 4;

// The serial page's actions (NetworkSettings.serialMode).
inline constexpr int kSerialModeScan = 1;
inline constexpr int kSerialModeConnect = 2;
inline constexpr int kSerialModeNothing = 3;

// The ranges of the pages' number fields.
inline constexpr int kPageMinNodeId = kMinNodeId;
inline constexpr int kPageMaxNodeId = kMaxNodeId;
inline constexpr int kCanMinDevice = 0;
inline constexpr int kCanMaxDevice = 10;
inline constexpr int kCanMinChannel = 0;
inline constexpr int kCanMaxChannel = 10;

// The question a page asks when "Go" would change the configuration of a network whose node is
// connected (the text is the program's own, spelling included).
inline constexpr char kConfigurationChangedQuestionText[] =
    "The network configuration has been changed.\nCurrent connected node will be disconnected before "
    "apply new confiugration.\n\nContinue anyway?";

// --- working fields -------------------------------------------------------------------------------

// What the CAN page edits.
struct CanPageFields {
    int boardType = 0;
    std::uint8_t baudCode = 0;
    int device = 0;
    int channel = 0;
    int nodeId = 0;
    int mode = 0;
};

// What the serial page edits.
struct SerialPageFields {
    int comIndex = 0;
    std::uint8_t baudCode = 0;
    int nodeId = 0;
    int mode = 0;
};

// The page's fields as the settings hold them.
CanPageFields CanPageFieldsOf(const NetworkSettingsRecord& settings);
SerialPageFields SerialPageFieldsOf(const NetworkSettingsRecord& settings);

// Whether "Go" changes the network's configuration: the network was never configured (its settings
// text is empty) or a field differs (CAN: board type, bit rate, device, channel, node id; serial:
// COM index, baud code, node id). The mode does not count.
bool CanSettingsChanged(const CanPageFields& fields, const NetworkSettingsRecord& settings);
bool SerialSettingsChanged(const SerialPageFields& fields, const NetworkSettingsRecord& settings);

// Copies the page's fields into the settings (the settings text is the page's to form).
void StoreCanPageFields(const CanPageFields& fields, NetworkSettingsRecord& settings);
void StoreSerialPageFields(const SerialPageFields& fields, NetworkSettingsRecord& settings);

// --- "Go" -----------------------------------------------------------------------------------------

// The connections a page's "Go" looks at.
struct PageConnections {
    bool canConnected = false;     // a CAN node is connected
    bool serialConnected = false;  // a serial node is connected
    bool anyConnected = false;     // any node is connected (CurrentNodeId is not 0)
};

// The question "Go" asks before the page ends; a No keeps the page open.
enum class PageQuestion {
    kNone,
    kDisconnect,            // kDisconnectQuestionText (ConnectSetup.h)
    kConfigurationChanged,  // kConfigurationChangedQuestionText
};

struct GoStep {
    // The page ends at once with its closed value (kCanPageClosed, kSerialPageClosed), keeping
    // the settings as they are: "Nothing" with nothing changed.
    bool closeUnchanged = false;
    PageQuestion question = PageQuestion::kNone;
};

// The CAN page: a connect asks when any node is connected; "Nothing" ends unchanged, or asks when
// the configuration changed while a CAN node is connected; a scan asks when a CAN node is
// connected.
GoStep CanGoStep(int mode, bool changed, const PageConnections& connections);
// The serial page: a scan asks when a serial node is connected; a connect when any node is;
// "Nothing" as on the CAN page, with the serial node.
GoStep SerialGoStep(int mode, bool changed, const PageConnections& connections);

// --- the frame's action on a page's result ---------------------------------------------------------

// Which connection the frame ends before it acts.
enum class DisconnectScope {
    kNone,
    kSameNetwork,  // a node of the page's network (scans, kept settings)
    kAnyNetwork,   // whichever node is connected (a connect: one drive at a time)
};

struct PageAction {
    // False: the frame does nothing (Cancel, "Nothing" unchanged, "< Back", an unknown value).
    bool act = false;
    DisconnectScope disconnect = DisconnectScope::kNone;
    // The network's explorer items are cleared whenever the frame acts; then a scan may start.
    bool scan = false;
    int scanNodeId = kScanAllNodes;  // the node scanned and then connected, or every node
    int lss = 0;                     // CAN: 1 scans by LSS
};

// What the frame does after the page of network (kTransportCan or kTransportSerial) ended with
// result: CAN 3 connects canNodeId, 1 and 2 scan by SDO or LSS, 4 keeps changed settings; serial 2
// connects serialNodeId, 1 scans, 3 keeps changed settings. Node ids come from settings.
PageAction PageActionOf(Transport network, int result, const NetworkSettingsRecord& settings);
