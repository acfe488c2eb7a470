// The serial transport over Dravex2 and the serial back-end.
#include "kinetra/link/SerialTransport.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/dravex/dravex2.h"
#include "kinetra/platform/platform.h"

namespace {

const char kAnchor = 0;

std::atomic<int> libraryHandle{0};
std::atomic<int> deviceHandle{0};
std::atomic<int> channelHandle{0};
std::atomic<int> nodeHandle{0};
// The node id of the connected node (0 when none); follows node-id changes.
std::atomic<std::uint8_t> connectedNodeId{0};

constexpr std::uint8_t kNoNode = 0;
constexpr std::uint8_t kConnectedMark = 1;
constexpr std::int32_t kNoWatchdog = 0;
constexpr int kDeviceTypeBytes = 4;
constexpr int kIdentityBytes = 4;
constexpr int kNodeIdBytes = 1;
constexpr int kBaudCodeBytes = 1;
constexpr int kResetCommandBytes = 4;

int IgnoreChannelEvent(int /*kind*/, int /*value*/) {
    return 0;
}

int IgnoreErrorField(int /*nodeId*/, std::uint32_t /*valueLow*/, std::uint32_t /*valueHigh*/) {
    return 0;
}

// The back-end's absolute path beside the program, as UTF-16; empty when the folder is unknown.
std::u16string BackendPath() {
    const std::string folder = kinetra::platform::ModuleFolder(&kAnchor);
    if (folder.empty()) {
        return {};
    }
    const std::string path = folder + "/" + kinetra::platform::MapLibraryFileName(kSerialBackendName);
    return QString::fromStdString(path).toStdU16String();
}

// --- watchdog --------------------------------------------------------------------------------

// Reads the node id of the connected node every period; on the first failure it disconnects the
// link and posts the end of the connection. Started only by a connect that asks for it.
class Watchdog {
  public:
    bool Start() {
        Stop();
        stop_ = false;
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // Ends the thread and waits for it; on the watchdog's own thread (its disconnect) it lets the
    // thread finish by itself.
    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (!thread_.joinable()) {
            return;
        }
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

  private:
    void Run() {
        std::uint8_t lastId = kNoNode;
        for (;;) {
            std::uint8_t id = kNoNode;
            const int read = DravexMCGetRegister(nodeHandle.load(), kSerialSettingsIndex, kSerialNodeIdSub,
                                                 &id, kNodeIdBytes, kSerialWatchdogReadTimeoutMs);
            if (stop_) {
                return;
            }
            if (read != DRX_OK) {
                LinkDisconnect();
                LinkPostToNotifyWindow(WM_LINK_CONNECTION, static_cast<WParam>(kTransportSerial),
                                       static_cast<LParam>(lastId));
                return;
            }
            lastId = id;
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, std::chrono::milliseconds(kSerialWatchdogPeriodMs),
                               [this] { return stop_.load(); })) {
                return;
            }
        }
    }

    std::mutex mutex_;  // pairs with wake_
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};
    std::thread thread_;  // started and stopped on the link caller's thread
};

Watchdog& TheWatchdog() {
    static Watchdog* const watchdog = new Watchdog;  // outlives static destruction
    return *watchdog;
}

// --- helpers ---------------------------------------------------------------------------------

// Reads the identity of the node behind handle into info, stopping at the first failure.
std::int32_t ReadIdentityInto(int handle, NodeInfo& info) {
    if (DravexMCGetRegister(handle, kDeviceTypeIndex, kDeviceTypeSubindex, &info.deviceType, kDeviceTypeBytes,
                            kSerialIdentityTimeoutMs) != DRX_OK) {
        return kSerialFailed;
    }
    const struct {
        int (*read)(int, char*, int);
        NodeText* text;
    } texts[] = {{drxMCCEDDGetDeviceName, &info.deviceName},
                 {drxMCCEDDGetHardwareVersion, &info.hardwareVersion},
                 {drxMCCEDDGetSoftwareVersion, &info.firmwareVersion}};
    for (const auto& t : texts) {
        char text[kDrxTextBufferSize] = {};
        if (t.read(handle, text, kSerialIdentityTimeoutMs) != DRX_OK) {
            return kSerialFailed;
        }
        t.text->Set(std::string_view(text, sizeof text - 1));
    }
    const struct {
        std::uint8_t subindex;
        std::uint32_t* field;
    } identity[] = {{kSerialIdentityVendorSub, &info.vendorId},
                    {kSerialIdentityProductSub, &info.productCode},
                    {kSerialIdentityRevisionSub, &info.revision},
                    {kSerialIdentitySerialSub, &info.serialNumber}};
    for (const auto& field : identity) {
        if (DravexMCGetRegister(handle, kSerialIdentityIndex, field.subindex, field.field, kIdentityBytes,
                                kSerialIdentityTimeoutMs) != DRX_OK) {
            return kSerialFailed;
        }
    }
    return kSerialOk;
}

// The error field and statusword handlers on a node handle.
bool InstallHandlers(int handle) {
    return drxMCCEDCSetErrorEventHandler(handle, IgnoreErrorField) == DRX_OK &&
           drxMCCEDCSetStatusWordEventHandler(handle, SerialStatuswordCallback) == DRX_OK;
}

void RemoveHandlers(int handle) {
    drxMCCEDCSetStatusWordEventHandler(handle, nullptr);
    drxMCCEDCSetErrorEventHandler(handle, nullptr);
}

// Whether a drive answers at nodeId on the open channel (within the enumeration's wait); the probe
// leaves no node connected.
bool NodeAnswers(std::uint8_t nodeId) {
    constexpr int kNoHandle = -1;
    int handle = kNoHandle;
    const bool answers =
        drxMCConnect(channelHandle.load(), nodeId, kSerialEnumerateWaitMs, &handle) == DRX_OK;
    if (handle != kNoHandle) {
        drxMCDisconnect(handle);
    }
    return answers;
}

// Closes the open channel and device whatever the results (the undo of a failed open).
void CloseQuietly() {
    SerialClose();
    channelHandle = 0;
    deviceHandle = 0;
}

std::int32_t Result(int status) {
    return status == DRX_OK ? kSerialOk : kSerialFailed;
}

// Whether the node behind handle answers a read of a register (kSerialCommandAnswerTimeoutMs) with
// value, which is size bytes wide (1..4).
bool AnswersWith(int handle, std::uint16_t index, std::uint8_t subindex, std::uint32_t value, int size) {
    std::uint32_t answer = 0;
    return DravexMCGetRegister(handle, index, subindex, &answer, size, kSerialCommandAnswerTimeoutMs) ==
               DRX_OK &&
           answer == value;
}

const SerialTransport kSerialTransport = {
    .initLibrary = SerialInitLibrary,
    .closeLibrary = SerialLibClose,
    .open = SerialOpen,
    .close = SerialClose,
    .connectNode = SerialConnectNode,
    .disconnectNode = SerialDisconnectNode,
    .readRegister = SerialReadRegister,
    .writeRegister = SerialWriteRegister,
    .enumerate = SerialEnumerate,
    .setNodeId = SerialSetNodeId,
    .setBaudRate = SerialSetBaudRate,
    .storeParameters = SerialStoreParameters,
    .restoreDefaults = SerialRestoreDefaults,
    .resetNode = SerialResetNode,
};

}  // namespace

bool InstallSerialTransport() {
    return LinkInstallSerialTransport(&kSerialTransport);
}

SerialHandles SerialCurrentHandles() {
    return {libraryHandle.load(), deviceHandle.load(), channelHandle.load(), nodeHandle.load()};
}

// --- library ---------------------------------------------------------------------------------

std::int32_t SerialInitLibrary() {
    if (libraryHandle.load() != 0) {
        return kSerialOk;
    }
    int major = 0;
    int minor = 0;
    if (drxInit() != DRX_OK || drxGetVersion(&major, &minor) != DRX_OK) {
        return kSerialInitLibraryFailed;
    }
    const std::u16string path = BackendPath();
    if (path.empty()) {
        return kSerialInitBackendFailed;
    }
    const int library = drxCILibLoad(path.c_str(), kSerialLibraryType);
    if (library == 0) {
        return kSerialInitBackendFailed;
    }
    if (drxCILibInit(library) != DRX_OK) {
        drxCILibFree(library);
        return kSerialInitBackendFailed;
    }
    libraryHandle = library;
    return kSerialOk;
}

std::int32_t SerialLibClose() {
    const int library = libraryHandle.load();
    if (library == 0) {
        return kSerialOk;
    }
    // A channel still open at exit is stopped and closed before its back-end goes away.
    TheWatchdog().Stop();
    if (channelHandle.load() != 0 || deviceHandle.load() != 0) {
        CloseQuietly();
    }
    nodeHandle = 0;
    connectedNodeId = kNoNode;
    std::int32_t result = kSerialOk;
    if (drxCILibClose(library) != DRX_OK) {
        result = kSerialLibCloseFailed;
    } else if (drxCILibFree(library) != DRX_OK) {
        result = kSerialLibFreeFailed;
    }
    libraryHandle = 0;
    return result;
}

// --- channel ---------------------------------------------------------------------------------

std::int32_t SerialOpen(std::uint8_t comIndex, std::uint8_t channel, std::int32_t baudCode) {
    const int library = libraryHandle.load();
    if (library == 0) {
        return kSerialOpenNoLibrary;
    }
    int device = 0;
    if (drxCIDeviceOpen(library, comIndex, &device) != DRX_OK) {
        return kSerialOpenFailed;
    }
    deviceHandle = device;
    int opened = 0;
    if (drxCIChannelOpen(device, channel, &opened) != DRX_OK) {
        drxCIDeviceClose(device);
        deviceHandle = 0;
        return kSerialOpenFailed;
    }
    channelHandle = opened;
    int code = baudCode;
    if (drxCIChannelSetParams(opened, kSerialBaudParam, &code) != DRX_OK ||
        drxCIChannelStartComm(opened, IgnoreChannelEvent) != DRX_OK) {
        CloseQuietly();
        return kSerialOpenFailed;
    }
    // Bounded: a channel that does not run in time, or ends in an error, counts as not opened.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSerialCommStatusBoundMs);
    for (;;) {
        int status = kSerialCommUnknown;
        drxCIChannelGetCommStatus(opened, &status);
        if (status == kSerialCommRunning) {
            return kSerialOk;
        }
        if (status == DRX_COMM_ERROR_ALIVE || status == DRX_COMM_ERROR ||
            std::chrono::steady_clock::now() >= deadline) {
            CloseQuietly();
            return kSerialOpenFailed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kSerialCommStatusPollMs));
    }
}

std::int32_t SerialClose() {
    TheWatchdog().Stop();
    const int channel = channelHandle.load();
    drxCIChannelStopComm(channel);  // a channel that ended in an error refuses; the close goes on
    if (drxCIChannelClose(channel) != DRX_OK) {
        return kSerialCloseChannelFailed;
    }
    channelHandle = 0;
    nodeHandle = 0;  // the channel's node records are gone
    if (drxCIDeviceClose(deviceHandle.load()) != DRX_OK) {
        return kSerialCloseDeviceFailed;
    }
    deviceHandle = 0;
    return kSerialOk;
}

// --- node ------------------------------------------------------------------------------------

std::int32_t SerialConnectNode(std::uint8_t nodeId, std::int32_t watchdog) {
    int handle = 0;
    if (drxMCConnect(channelHandle.load(), nodeId, kSerialConnectTimeoutMs, &handle) != DRX_OK) {
        return kSerialFailed;
    }
    nodeHandle = handle;
    connectedNodeId = nodeId;
    if (watchdog != kNoWatchdog && !TheWatchdog().Start()) {
        return kSerialWatchdogFailed;
    }
    if (!InstallHandlers(handle)) {
        return kSerialFailed;
    }
    NodeInfo* record = SerialNodeMap.FindNode(nodeId);
    if (record == nullptr) {
        return kSerialOk;
    }
    const std::int32_t identity = ReadIdentityInto(handle, *record);
    if (identity == kSerialOk) {
        record->connected = kConnectedMark;  // only a connect that succeeds marks the record
    }
    return identity;
}

std::int32_t SerialDisconnectNode() {
    TheWatchdog().Stop();
    if (drxMCDisconnect(nodeHandle.load()) != DRX_OK) {
        return kSerialFailed;
    }
    if (NodeInfo* record = SerialNodeMap.FindNode(connectedNodeId.load())) {
        record->connected = 0;
    }
    connectedNodeId = kNoNode;
    return kSerialOk;
}

std::int32_t SerialReadRegister(std::uint16_t index, std::uint8_t subindex, void* buffer, std::int32_t size,
                                std::int32_t timeoutMs) {
    return Result(DravexMCGetRegister(nodeHandle.load(), index, subindex, buffer, size, timeoutMs));
}

std::int32_t SerialWriteRegister(std::uint16_t index, std::uint8_t subindex, const void* buffer,
                                 std::int32_t size) {
    return Result(DravexMCSetRegister(nodeHandle.load(), index, subindex, buffer, size));
}

std::int32_t SerialReadIdentity(std::uint8_t nodeId) {
    return ReadIdentityInto(nodeHandle.load(), SerialNodeMap.FindOrAddNode(nodeId));
}

std::int32_t SerialEnumerate(std::uint8_t nodeId) {
    std::uint8_t ids[kSerialMaxListedNodes] = {};
    int count = 0;
    if (nodeId == kScanAllNodes) {
        if (drxCIChannelEnumMC(channelHandle.load(), ids, &count, kSerialEnumerateWaitMs) != DRX_OK) {
            return kSerialFailed;
        }
    } else {
        ids[0] = nodeId;
        count = 1;
    }
    std::int32_t result = kSerialOk;
    for (int i = 0; i < count && i < kSerialMaxListedNodes; ++i) {
        int handle = 0;
        if (drxMCConnect(channelHandle.load(), ids[i], kSerialConnectTimeoutMs, &handle) != DRX_OK) {
            return kSerialFailed;
        }
        result = ReadIdentityInto(handle, SerialNodeMap.FindOrAddNode(ids[i]));
        if (drxMCDisconnect(handle) != DRX_OK) {
            return kSerialFailed;
        }
    }
    return result;
}

std::int32_t SerialSetNodeId(std::uint8_t newNodeId) {
    const std::uint8_t oldNodeId = connectedNodeId.load();
    if (SerialNodeMap.FindNode(oldNodeId) == nullptr) {
        return kSerialFailed;
    }
    // Two drives at one id answer each other's reads and can no longer be told apart: an id that
    // another drive on the line answers at is refused before the drive is told.
    if (newNodeId != oldNodeId && NodeAnswers(newNodeId)) {
        return kSerialFailed;
    }
    // The handlers belong to a node record: the old record loses them (it may one day answer for
    // another drive), the new one gets them once Dravex2 has moved the connection.
    const int oldHandle = nodeHandle.load();
    RemoveHandlers(oldHandle);
    int handle = oldHandle;
    if (drxMCCEDDSetNodeID(&handle, newNodeId) != DRX_OK) {
        InstallHandlers(oldHandle);
        return kSerialFailed;
    }
    // The write is not answered: the change counts once the drive answers at the new id with it,
    // and once the statusword reaches the link from there.
    if (!AnswersWith(handle, kSerialSettingsIndex, kSerialNodeIdSub, newNodeId, kNodeIdBytes) ||
        !InstallHandlers(handle)) {
        // Moves the connection back, telling the drive the old id in case only its answer was lost,
        // so that the link, the transport and the record all stay at the old id.
        RemoveHandlers(handle);
        int back = handle;
        if (drxMCCEDDSetNodeID(&back, oldNodeId) == DRX_OK) {
            handle = back;
        }
        nodeHandle = handle;
        InstallHandlers(handle);
        return kSerialFailed;
    }
    nodeHandle = handle;
    connectedNodeId = newNodeId;
    // The record moves whole and keeps its address, so ConnectedDriveInfo follows it.
    SerialNodeMap.MoveNode(oldNodeId, newNodeId);
    SerialNodeMap.FindOrAddNode(newNodeId).connected = kConnectedMark;
    return kSerialOk;
}

std::int32_t SerialSetBaudRate(std::int32_t baudCode) {
    if (SerialNodeMap.FindNode(connectedNodeId.load()) == nullptr) {
        return kSerialFailed;
    }
    const auto code = static_cast<std::uint8_t>(baudCode);
    if (code != baudCode ||
        SerialWriteRegister(kSerialSettingsIndex, kSerialBaudCodeSub, &code, kBaudCodeBytes) != kSerialOk) {
        return kSerialFailed;
    }
    // A code the drive refuses is not taken: it answers with the one it keeps.
    return AnswersWith(nodeHandle.load(), kSerialSettingsIndex, kSerialBaudCodeSub, code, kBaudCodeBytes)
               ? kSerialOk
               : kSerialFailed;
}

std::int32_t SerialStoreParameters() {
    return Result(drxMCCESCSaveParamsToNVM(nodeHandle.load()));
}

std::int32_t SerialRestoreDefaults() {
    const int handle = nodeHandle.load();
    if (drxMCCESCRestoreDefaultParams(handle) != DRX_OK) {
        return kSerialFailed;
    }
    // The drive answers in the order it was asked: an answer to a read sent after the restore
    // command shows that the drive is there and has taken the command.
    std::uint32_t answer = 0;
    return Result(DravexMCGetRegister(handle, kSerialRestoreIndex, kSerialRestoreSub, &answer, sizeof answer,
                                      kSerialCommandAnswerTimeoutMs));
}

std::int32_t SerialResetNode() {
    // A reset leaves the drive at the node id and bit rate it has stored, where the link may not
    // reach it any more: the drive must answer just before the command instead.
    const int handle = nodeHandle.load();
    std::uint8_t id = 0;
    if (DravexMCGetRegister(handle, kSerialSettingsIndex, kSerialNodeIdSub, &id, kNodeIdBytes,
                            kSerialCommandAnswerTimeoutMs) != DRX_OK) {
        return kSerialFailed;
    }
    std::uint32_t word = 0;
    for (int i = 0; i < kResetCommandBytes; ++i) {
        word |= static_cast<std::uint32_t>(static_cast<unsigned char>(kSerialResetCommand[i])) << (8 * i);
    }
    return SerialWriteRegister(kSerialResetIndex, kSerialResetSub, &word, kResetCommandBytes);
}

int SerialStatuswordCallback(int nodeId, std::uint32_t valueLow, std::uint32_t /*valueHigh*/) {
    // A node id outside 1..127 is not passed on as one.
    const std::uint8_t node =
        nodeId >= kMinNodeId && nodeId <= kMaxNodeId ? static_cast<std::uint8_t>(nodeId) : 0;
    LinkPostToNotifyWindow(WM_LINK_STATUSWORD, static_cast<WParam>(kTransportSerial),
                           LinkStatuswordParam(static_cast<std::uint16_t>(valueLow), node));
    return 0;
}
