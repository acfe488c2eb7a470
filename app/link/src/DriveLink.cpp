// The drive link: state, transport dispatch, connect, disconnect, scan and the drive commands.
#include "kinetra/link/DriveLink.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "kinetra/dictionary/NodeRecords.h"

namespace {

// --- state ---------------------------------------------------------------------------------------

std::atomic<Transport> currentTransport{kTransportNone};
std::atomic<std::uint8_t> canConnected{0};
std::atomic<std::uint8_t> serialConnected{0};
std::atomic<std::uint8_t> currentNodeId{0};

constexpr std::uint8_t kFlagSet = 1;
constexpr std::uint8_t kFlagClear = 0;

// Claims of connect, disconnect and scan, and the publication of a connection's state, are made
// under this lock; it is never held across a transport call or a message.
std::mutex claimMutex;
bool transportClaimed[2] = {false, false};  // by kTransportCan and kTransportSerial
bool connectRunning = false;                // a connect of either transport

// Serialise the transfers and node commands of each transport.
std::mutex canMutex;
std::mutex serialMutex;

std::mutex notifyMutex;
WindowHandle notifyWindow;  // guarded by notifyMutex

bool IsLinkTransport(Transport transport) {
    return transport == kTransportCan || transport == kTransportSerial;
}

std::mutex& TransferMutex(Transport transport) {
    return transport == kTransportCan ? canMutex : serialMutex;
}

std::atomic<std::uint8_t>& ConnectedFlag(Transport transport) {
    return transport == kTransportCan ? canConnected : serialConnected;
}

bool ValidNodeId(std::uint8_t nodeId) {
    return nodeId >= kMinNodeId && nodeId <= kMaxNodeId;
}

// --- the tables of transports that are not built ---------------------------------------------

// Every entry fails, as a transport that does not open would.
constexpr std::int32_t kNotBuilt = -1;

const CanTransport kCanNotBuilt = {
    .getStackVersion = [] { return kNotBuilt; },
    .open = [](std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return kNotBuilt; },
    .close = [] { return kNotBuilt; },
    .connectNode = [](std::uint8_t, std::int32_t) { return kNotBuilt; },
    .disconnectNode = [] { return kNotBuilt; },
    .readRegister = [](std::uint16_t, std::uint8_t, void*, std::int32_t, std::uint32_t) { return kNotBuilt; },
    .writeRegister = [](std::uint16_t, std::uint8_t, const void*, std::int32_t,
                        std::uint32_t) { return kNotBuilt; },
    .sdoScan = [](std::uint8_t) { return kNotBuilt; },
    .lssScan = [] { return kNotBuilt; },
    .changeNodeId = [](std::uint8_t) { return kNotBuilt; },
    .changeBitRate = [](std::int32_t) { return kNotBuilt; },
    .lssStore = [] { return kNotBuilt; },
    .storeParameters = [] { return kNotBuilt; },
    .restoreDefaults = [] { return kNotBuilt; },
    .resetNode = [] { return kNotBuilt; },
};

const SerialTransport kSerialNotBuilt = {
    .initLibrary = [] { return kInitBackendFailed; },
    .closeLibrary = [] { return kNotBuilt; },
    .open = [](std::uint8_t, std::uint8_t, std::int32_t) { return kNotBuilt; },
    .close = [] { return kNotBuilt; },
    .connectNode = [](std::uint8_t, std::int32_t) { return kNotBuilt; },
    .disconnectNode = [] { return kNotBuilt; },
    .readRegister = [](std::uint16_t, std::uint8_t, void*, std::int32_t, std::int32_t) { return kNotBuilt; },
    .writeRegister = [](std::uint16_t, std::uint8_t, const void*, std::int32_t) { return kNotBuilt; },
    .enumerate = [](std::uint8_t) { return kNotBuilt; },
    .setNodeId = [](std::uint8_t) { return kNotBuilt; },
    .setBaudRate = [](std::int32_t) { return kNotBuilt; },
    .storeParameters = [] { return kNotBuilt; },
    .restoreDefaults = [] { return kNotBuilt; },
    .resetNode = [] { return kNotBuilt; },
};

std::atomic<const CanTransport*> canTransport{&kCanNotBuilt};
std::atomic<const SerialTransport*> serialTransport{&kSerialNotBuilt};

const CanTransport& Can() {
    return *canTransport.load(std::memory_order_acquire);
}

const SerialTransport& Serial() {
    return *serialTransport.load(std::memory_order_acquire);
}

bool IsComplete(const CanTransport& t) {
    return t.getStackVersion && t.open && t.close && t.connectNode && t.disconnectNode && t.readRegister &&
           t.writeRegister && t.sdoScan && t.lssScan && t.changeNodeId && t.changeBitRate && t.lssStore &&
           t.storeParameters && t.restoreDefaults && t.resetNode;
}

bool IsComplete(const SerialTransport& t) {
    return t.initLibrary && t.closeLibrary && t.open && t.close && t.connectNode && t.disconnectNode &&
           t.readRegister && t.writeRegister && t.enumerate && t.setNodeId && t.setBaudRate &&
           t.storeParameters && t.restoreDefaults && t.resetNode;
}

// Installs transport (notBuilt for null) in slot; a table with a missing entry is refused and
// leaves the slot as it was.
template <typename Table>
bool InstallTransport(std::atomic<const Table*>& slot, const Table* transport, const Table& notBuilt) {
    if (transport == nullptr) {
        transport = &notBuilt;
    }
    if (!IsComplete(*transport)) {
        return false;
    }
    slot.store(transport, std::memory_order_release);
    return true;
}

// --- helpers -------------------------------------------------------------------------------------

void RealSleep(std::int32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::atomic<LinkSleepFunction> linkSleep{&RealSleep};

// A millisecond time-out in the CAN transport's 0.1 ms units; negative counts as 0, and the
// product saturates instead of overflowing.
std::uint32_t CanTimeout(std::int32_t milliseconds) {
    if (milliseconds <= 0) {
        return 0;
    }
    constexpr std::uint32_t kLargest = std::numeric_limits<std::uint32_t>::max();
    const auto ms = static_cast<std::uint32_t>(milliseconds);
    return ms > kLargest / kCanTimeUnitsPerMillisecond ? kLargest : ms * kCanTimeUnitsPerMillisecond;
}

std::int32_t SerialTimeout(std::int32_t milliseconds) {
    return milliseconds < 0 ? 0 : milliseconds;
}

// Whether an int fits the serial transport's byte-sized port and channel numbers.
bool FitsByte(std::int32_t value) {
    return value >= 0 && value <= std::numeric_limits<std::uint8_t>::max();
}

// Releases a transport claim (and the connect mark) when a connect, disconnect or scan ends.
class TransportClaim {
  public:
    TransportClaim(Transport transport, bool connect) : transport_(transport), connect_(connect) {}
    ~TransportClaim() {
        std::lock_guard lock(claimMutex);
        transportClaimed[transport_] = false;
        if (connect_) {
            connectRunning = false;
        }
    }
    TransportClaim(const TransportClaim&) = delete;
    TransportClaim& operator=(const TransportClaim&) = delete;

  private:
    Transport transport_;
    bool connect_;
};

// Register transfers of a transport whose mutex the caller holds.
// A transport's transfer result as the link's: the CAN transport's bus-off report passes, any
// other failure is kTransferFailed.
std::int32_t TransferResult(Transport transport, std::int32_t result) {
    if (transport == kTransportCan && result == kTransferBusOff) {
        return kTransferBusOff;
    }
    return result < 0 ? kTransferFailed : kLinkOk;
}

std::int32_t ReadLocked(Transport transport, std::uint16_t index, std::uint8_t subindex, void* buffer,
                        std::int32_t size, std::int32_t timeoutMs) {
    const std::int32_t result =
        transport == kTransportCan
            ? Can().readRegister(index, subindex, buffer, size, CanTimeout(timeoutMs))
            : Serial().readRegister(index, subindex, buffer, size, SerialTimeout(timeoutMs));
    return TransferResult(transport, result);
}

std::int32_t WriteLocked(Transport transport, std::uint16_t index, std::uint8_t subindex, const void* buffer,
                         std::int32_t size, std::int32_t timeoutMs) {
    const std::int32_t result =
        transport == kTransportCan ? Can().writeRegister(index, subindex, buffer, size, CanTimeout(timeoutMs))
                                   : Serial().writeRegister(index, subindex, buffer, size);
    return TransferResult(transport, result);
}

// Runs one node command on the connected node under its transport's mutex: the CAN or the serial
// step by CurrentTransport, each answering its transport's result.
template <class CanStep, class SerialStep>
std::int32_t RunNodeCommand(CanStep canStep, SerialStep serialStep) {
    const Transport transport = currentTransport.load();
    if (!IsLinkTransport(transport) || ConnectedFlag(transport).load() == kFlagClear) {
        return kNodeCommandNotConnected;
    }
    std::lock_guard lock(TransferMutex(transport));
    if (currentTransport.load() != transport || ConnectedFlag(transport).load() == kFlagClear) {
        return kNodeCommandNotConnected;  // the connection ended while we waited
    }
    const std::int32_t result = transport == kTransportCan ? canStep() : serialStep();
    return result < 0 ? kNodeCommandFailed : kLinkOk;
}

}  // namespace

const std::atomic<Transport>& CurrentTransport = currentTransport;
const std::atomic<std::uint8_t>& CanConnected = canConnected;
const std::atomic<std::uint8_t>& SerialConnected = serialConnected;
const std::atomic<std::uint8_t>& CurrentNodeId = currentNodeId;

// --- installation and notify window ----------------------------------------------------------

bool LinkInstallCanTransport(const CanTransport* transport) {
    return InstallTransport(canTransport, transport, kCanNotBuilt);
}

bool LinkInstallSerialTransport(const SerialTransport* transport) {
    return InstallTransport(serialTransport, transport, kSerialNotBuilt);
}

void LinkInstallSleep(LinkSleepFunction sleep) {
    linkSleep.store(sleep != nullptr ? sleep : &RealSleep);
}

std::int32_t LinkSetNotifyWindow(WindowHandle window) {
    if (!window.IsNull()) {
        std::lock_guard lock(notifyMutex);
        notifyWindow = window;
    }
    return kLinkOk;
}

WindowHandle LinkNotifyWindow() {
    std::lock_guard lock(notifyMutex);
    return notifyWindow;
}

bool LinkPostToNotifyWindow(std::uint32_t id, WParam wParam, LParam lParam) {
    return PostWindowMessage(LinkNotifyWindow(), id, wParam, lParam);
}

// --- libraries -------------------------------------------------------------------------------

std::int32_t LinkInit(Transport transport) {
    if (transport == kTransportCan) {
        std::lock_guard lock(canMutex);
        Can().getStackVersion();  // asked for the record only; any answer will do
        return kLinkOk;
    }
    if (transport == kTransportSerial) {
        std::lock_guard lock(serialMutex);
        const std::int32_t result = Serial().initLibrary();
        if (result >= 0) {
            return kLinkOk;
        }
        return result == kInitLibraryFailed ? kInitLibraryFailed : kInitBackendFailed;
    }
    return kLinkOk;
}

std::int32_t LinkClose(Transport transport) {
    if (transport == kTransportSerial) {
        std::lock_guard lock(serialMutex);
        Serial().closeLibrary();
    }
    return kLinkOk;
}

// --- connect, disconnect, scan ---------------------------------------------------------------

std::int32_t LinkConnect(Transport transport, std::int32_t boardType, std::int32_t device,
                         std::int32_t channel, std::int32_t baudCode, std::uint8_t nodeId) {
    if (!IsLinkTransport(transport) || !ValidNodeId(nodeId)) {
        return kConnectBadArgument;
    }
    if (transport == kTransportSerial && (!FitsByte(device) || !FitsByte(channel))) {
        return kConnectOpenFailed;  // no such port or channel
    }
    {
        std::lock_guard lock(claimMutex);
        if (canConnected.load() != kFlagClear || serialConnected.load() != kFlagClear || connectRunning ||
            transportClaimed[transport]) {
            return kConnectOpenFailed;
        }
        transportClaimed[transport] = true;
        connectRunning = true;
    }
    TransportClaim claim(transport, true);

    if (transport == kTransportCan) {
        const CanTransport& can = Can();
        if (can.open(boardType, device, channel, baudCode) < 0) {
            return kConnectOpenFailed;
        }
        linkSleep.load()(kCanSettleMilliseconds);
        if (can.connectNode(nodeId, 0) < 0) {
            can.close();
            return kConnectNodeFailed;
        }
    } else {
        const SerialTransport& serial = Serial();
        if (serial.open(static_cast<std::uint8_t>(device), static_cast<std::uint8_t>(channel), baudCode) <
            0) {
            return kConnectOpenFailed;
        }
        if (serial.connectNode(nodeId, 0) < 0) {
            serial.close();
            return kConnectNodeFailed;
        }
    }

    std::lock_guard lock(claimMutex);
    currentNodeId.store(nodeId);
    ConnectedFlag(transport).store(kFlagSet);
    currentTransport.store(transport);  // last: transfers start once they see it
    return kLinkOk;
}

std::int32_t LinkDisconnect() {
    Transport transport = kTransportNone;
    {
        std::lock_guard lock(claimMutex);
        transport = currentTransport.load();
        if (IsLinkTransport(transport)) {
            if (transportClaimed[transport]) {
                return kDisconnectNodeFailed;  // another disconnect of this connection runs
            }
            transportClaimed[transport] = true;
        }
    }
    std::optional<TransportClaim> claim;
    if (IsLinkTransport(transport)) {
        claim.emplace(transport, false);
    }

    std::int32_t result = kLinkOk;
    if (transport == kTransportCan) {
        std::lock_guard lock(canMutex);  // lets a running transfer finish first
        const CanTransport& can = Can();
        if (can.disconnectNode() < 0) {
            result = kDisconnectNodeFailed;
        }
        if (can.close() < 0) {
            result = kDisconnectCloseFailed;
        }
    } else if (transport == kTransportSerial) {
        std::lock_guard lock(serialMutex);
        const SerialTransport& serial = Serial();
        if (serial.disconnectNode() < 0) {
            result = kDisconnectNodeFailed;
        }
        if (serial.close() < 0) {
            result = kDisconnectCloseFailed;
        }
    } else {
        result = kDisconnectNodeFailed;
    }

    // The handler runs while the state still names the connection that ended.
    SendWindowMessage(LinkNotifyWindow(), WM_LINK_CONNECTION, static_cast<WParam>(transport),
                      static_cast<LParam>(currentNodeId.load()));

    if (IsLinkTransport(transport)) {
        std::lock_guard lock(claimMutex);
        currentTransport.store(kTransportNone);  // first: no new transfer starts
        ConnectedFlag(transport).store(kFlagClear);
        currentNodeId.store(0);
    }
    return result;
}

std::int32_t LinkScanNetwork(Transport transport, std::int32_t boardType, std::int32_t device,
                             std::int32_t channel, std::int32_t baudCode, std::uint8_t nodeId,
                             std::int32_t lss) {
    if (!IsLinkTransport(transport)) {
        return kLinkOk;
    }
    const bool lssScan = transport == kTransportCan && lss != 0;
    if (!lssScan && nodeId > kMaxNodeId) {
        return kScanFailed;
    }
    if (transport == kTransportSerial && (!FitsByte(device) || !FitsByte(channel))) {
        return kScanOpenFailed;
    }
    {
        std::lock_guard lock(claimMutex);
        if (ConnectedFlag(transport).load() != kFlagClear || transportClaimed[transport]) {
            return kScanOpenFailed;  // would tear down the connection or the running claim
        }
        transportClaimed[transport] = true;
    }
    TransportClaim claim(transport, false);

    if (transport == kTransportCan) {
        const CanTransport& can = Can();
        CanNodeMap.Clear();
        if (can.open(boardType, device, channel, baudCode) < 0) {
            return kScanOpenFailed;
        }
        std::int32_t result = kLinkOk;
        if (lssScan) {
            const std::int32_t scan = can.lssScan();
            if (scan < 0) {
                result = scan == kScanDuplicateNodeIds ? kScanDuplicateNodeIds : kScanFailed;
            }
        } else if (can.sdoScan(nodeId) < 0) {
            result = kScanFailed;
        }
        if (can.close() < 0) {
            return kScanCloseFailed;
        }
        return result;
    }

    const SerialTransport& serial = Serial();
    SerialNodeMap.Clear();
    if (serial.open(static_cast<std::uint8_t>(device), static_cast<std::uint8_t>(channel), baudCode) < 0) {
        return kScanOpenFailed;
    }
    LinkPostToNotifyWindow(WM_LINK_SCANSTEP, 0, 0);
    const std::int32_t result = serial.enumerate(nodeId) < 0 ? kScanFailed : kLinkOk;
    LinkPostToNotifyWindow(WM_LINK_SCANSTEP, 0, 0);
    if (serial.close() < 0) {
        return kScanCloseFailed;
    }
    LinkPostToNotifyWindow(WM_LINK_SCANSTEP, 0, 0);
    return result;
}

// --- register access -------------------------------------------------------------------------

namespace {

// Runs transfer with the current transport while holding its transfer lock: kTransferNoTransport
// without a transport or when the connection ended while the lock was awaited, kTransferFailed
// for no buffer or no bytes.
template <typename Transfer>
std::int32_t TransferLocked(const void* buffer, std::int32_t size, Transfer transfer) {
    const Transport transport = currentTransport.load();
    if (!IsLinkTransport(transport)) {
        return kTransferNoTransport;
    }
    if (buffer == nullptr || size < 1) {
        return kTransferFailed;
    }
    std::lock_guard lock(TransferMutex(transport));
    if (currentTransport.load() != transport) {
        return kTransferNoTransport;  // the connection ended while we waited
    }
    return transfer(transport);
}

}  // namespace

std::int32_t LinkReadRegister(std::uint16_t index, std::uint8_t subindex, void* buffer, std::int32_t size,
                              std::int32_t timeoutMs) {
    return TransferLocked(buffer, size, [&](Transport transport) {
        return ReadLocked(transport, index, subindex, buffer, size, timeoutMs);
    });
}

std::int32_t LinkWriteRegister(std::uint16_t index, std::uint8_t subindex, const void* buffer,
                               std::int32_t size, std::int32_t timeoutMs) {
    return TransferLocked(buffer, size, [&](Transport transport) {
        return WriteLocked(transport, index, subindex, buffer, size, timeoutMs);
    });
}

// --- drive commands and states ---------------------------------------------------------------

std::uint16_t DriveCommandControlword(DriveCommand command, std::int32_t controlword) {
    const auto cw = static_cast<std::uint16_t>(controlword);
    switch (command) {
        case kDriveCommandShutdown:
            return (cw & kShutdownKeep) | kShutdownSet;
        case kDriveCommandSwitchOn:
        case kDriveCommandDisableOperation:
            return (cw & kSwitchOnKeep) | kSwitchOnSet;
        case kDriveCommandSwitchOnEnableOperation:
        case kDriveCommandEnableOperation:
            return (cw & kEnableOperationKeep) | kEnableOperationSet;
        case kDriveCommandDisableVoltage:
            return cw & kDisableVoltageKeep;
        case kDriveCommandQuickStop:
            return (cw & kQuickStopKeep) | kQuickStopSet;
        case kDriveCommandFaultReset:
            return cw | kControlwordFaultReset;
        default:
            return cw;
    }
}

std::int32_t LinkSendDriveCommand(DriveCommand command, std::int32_t controlword, std::uint16_t* out,
                                  std::int32_t timeoutMs) {
    const Transport transport = currentTransport.load();
    if (!IsLinkTransport(transport)) {
        return kTransferFailed;
    }
    const auto given = static_cast<std::uint16_t>(controlword);
    const std::uint16_t next = DriveCommandControlword(command, controlword);

    std::lock_guard lock(TransferMutex(transport));
    if (currentTransport.load() != transport) {
        return kTransferFailed;
    }
    if (command == kDriveCommandFaultReset && (given & kControlwordFaultReset) != 0) {
        // Bit 7 is already set: clear it first so that the drive sees a rising edge.
        const std::uint16_t cleared = given & static_cast<std::uint16_t>(~kControlwordFaultReset);
        if (const std::int32_t written = WriteLocked(transport, kControlwordIndex, kControlwordSubindex,
                                                     &cleared, kControlwordSize, timeoutMs);
            written != kLinkOk) {
            return written;
        }
    }
    if (const std::int32_t written = WriteLocked(transport, kControlwordIndex, kControlwordSubindex, &next,
                                                 kControlwordSize, timeoutMs);
        written != kLinkOk) {
        return written;
    }
    if (out != nullptr) {
        *out = next;
    }
    return kLinkOk;
}

std::int32_t LinkDecodeStatusword(std::uint16_t statusword, std::int32_t* state) {
    if (state == nullptr) {
        return kDecodeNullState;
    }
    const std::uint16_t quickStopBits = statusword & kStatuswordQuickStopAndDisabled;
    const bool switchOnDisabled = (statusword & kStatuswordSwitchOnDisabled) != 0;
    DriveState decoded = kDriveStateUnrecognised;
    switch (statusword & kStatuswordStateBits) {
        case kStatuswordPatternNone:
            // Bit 5 does not take part here.
            decoded = switchOnDisabled ? kDriveStateSwitchOnDisabled : kDriveStateNotReadyToSwitchOn;
            break;
        case kStatuswordPatternReady:
            if (quickStopBits == kStatuswordQuickStop) {
                decoded = kDriveStateReadyToSwitchOn;
            }
            break;
        case kStatuswordPatternSwitchedOn:
            if (quickStopBits == kStatuswordQuickStop) {
                decoded = kDriveStateSwitchedOn;
            }
            break;
        case kStatuswordPatternOperation:
            if (quickStopBits == kStatuswordQuickStop) {
                decoded = kDriveStateOperationEnabled;
            } else if (quickStopBits == 0) {
                decoded = kDriveStateQuickStopActive;
            }
            break;
        case kStatuswordPatternFault:
            if (!switchOnDisabled) {
                decoded = kDriveStateFault;
            }
            break;
        case kStatuswordPatternFaultReaction:
            if (!switchOnDisabled) {
                decoded = kDriveStateFaultReactionActive;
            }
            break;
        default:
            break;
    }
    *state = decoded;
    return kLinkOk;
}

std::int32_t LinkReadStatusword(std::uint16_t* statusword, std::int32_t timeoutMs) {
    constexpr std::uint16_t kStatuswordObject = 0x6041;
    const Transport transport = currentTransport.load();
    const std::uint8_t node = currentNodeId.load();
    std::uint16_t word = 0;
    const std::int32_t result = LinkReadRegister(kStatuswordObject, 0, &word, sizeof word, timeoutMs);
    if (result != kLinkOk) {
        return result;
    }
    if (statusword != nullptr) {
        *statusword = word;
    }
    // Over the serial line the answer has passed the statusword handler, which reports it; the
    // answer of an SDO upload does not pass the statusword PDO, so the link reports it itself.
    if (transport == kTransportCan) {
        LinkPostToNotifyWindow(WM_LINK_STATUSWORD, static_cast<WParam>(kTransportCan),
                               LinkStatuswordParam(word, node));
    }
    return kLinkOk;
}

// --- node commands ---------------------------------------------------------------------------

std::int32_t LinkSetNodeId(std::uint8_t newNodeId) {
    if (!ValidNodeId(newNodeId)) {
        return kNodeCommandNotConnected;
    }
    // CurrentNodeId follows inside the command's turn of the mutex.
    const auto followOnSuccess = [newNodeId](std::int32_t result) {
        if (result >= 0) {
            currentNodeId.store(newNodeId);
        }
        return result;
    };
    return RunNodeCommand([&] { return followOnSuccess(Can().changeNodeId(newNodeId)); },
                          [&] { return followOnSuccess(Serial().setNodeId(newNodeId)); });
}

std::int32_t LinkSetBaudRate(std::int32_t baudCode) {
    return RunNodeCommand([&] { return Can().changeBitRate(baudCode); },
                          [&] { return Serial().setBaudRate(baudCode); });
}

std::int32_t LinkStoreParameters() {
    return RunNodeCommand(
        [] {
            const CanTransport& can = Can();
            const std::int32_t lss = can.lssStore();
            return lss < 0 ? lss : can.storeParameters();
        },
        [] { return Serial().storeParameters(); });
}

std::int32_t LinkRestoreDefaults() {
    return RunNodeCommand([] { return Can().restoreDefaults(); }, [] { return Serial().restoreDefaults(); });
}

std::int32_t LinkResetNode() {
    return RunNodeCommand([] { return Can().resetNode(); }, [] { return Serial().resetNode(); });
}
