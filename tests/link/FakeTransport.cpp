#include "FakeTransport.h"

#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "kinetra/dictionary/NodeRecords.h"

namespace {

constexpr std::int32_t kTransferFailure = -1;
constexpr std::int64_t kNoTimeout = -1;

FakeTransport& F() {
    return FakeTransport::Instance();
}

const CanTransport kFakeCan = {
    .getStackVersion = [] { return F().Call(FakeSide::kCan, "getStackVersion", {}); },
    .open =
        [](std::int32_t board, std::int32_t device, std::int32_t channel, std::int32_t bitTiming) {
            return F().Call(FakeSide::kCan, "open", {board, device, channel, bitTiming});
        },
    .close = [] { return F().Call(FakeSide::kCan, "close", {}); },
    .connectNode =
        [](std::uint8_t node, std::int32_t heartbeat) {
            return F().Call(FakeSide::kCan, "connectNode", {node, heartbeat});
        },
    .disconnectNode = [] { return F().Call(FakeSide::kCan, "disconnectNode", {}); },
    .readRegister =
        [](std::uint16_t index, std::uint8_t subindex, void* buffer, std::int32_t size,
           std::uint32_t timeout) {
            return F().Read(FakeSide::kCan, index, subindex, buffer, size, timeout);
        },
    .writeRegister =
        [](std::uint16_t index, std::uint8_t subindex, const void* buffer, std::int32_t size,
           std::uint32_t timeout) {
            return F().Write(FakeSide::kCan, index, subindex, buffer, size, timeout);
        },
    .sdoScan = [](std::uint8_t node) { return F().Call(FakeSide::kCan, "sdoScan", {node}); },
    .lssScan = [] { return F().Call(FakeSide::kCan, "lssScan", {}); },
    .changeNodeId = [](std::uint8_t node) { return F().Call(FakeSide::kCan, "changeNodeId", {node}); },
    .changeBitRate = [](std::int32_t code) { return F().Call(FakeSide::kCan, "changeBitRate", {code}); },
    .lssStore = [] { return F().Call(FakeSide::kCan, "lssStore", {}); },
    .storeParameters = [] { return F().Call(FakeSide::kCan, "storeParameters", {}); },
    .restoreDefaults = [] { return F().Call(FakeSide::kCan, "restoreDefaults", {}); },
    .resetNode = [] { return F().Call(FakeSide::kCan, "resetNode", {}); },
};

const SerialTransport kFakeSerial = {
    .initLibrary = [] { return F().Call(FakeSide::kSerial, "initLibrary", {}); },
    .closeLibrary = [] { return F().Call(FakeSide::kSerial, "closeLibrary", {}); },
    .open =
        [](std::uint8_t com, std::uint8_t channel, std::int32_t baud) {
            return F().Call(FakeSide::kSerial, "open", {com, channel, baud});
        },
    .close = [] { return F().Call(FakeSide::kSerial, "close", {}); },
    .connectNode =
        [](std::uint8_t node, std::int32_t watchdog) {
            return F().Call(FakeSide::kSerial, "connectNode", {node, watchdog});
        },
    .disconnectNode = [] { return F().Call(FakeSide::kSerial, "disconnectNode", {}); },
    .readRegister =
        [](std::uint16_t index, std::uint8_t subindex, void* buffer, std::int32_t size,
           std::int32_t timeout) {
            return F().Read(FakeSide::kSerial, index, subindex, buffer, size, timeout);
        },
    .writeRegister =
        [](std::uint16_t index, std::uint8_t subindex, const void* buffer, std::int32_t size) {
            return F().Write(FakeSide::kSerial, index, subindex, buffer, size, kNoTimeout);
        },
    .enumerate = [](std::uint8_t node) { return F().Call(FakeSide::kSerial, "enumerate", {node}); },
    .setNodeId = [](std::uint8_t node) { return F().Call(FakeSide::kSerial, "setNodeId", {node}); },
    .setBaudRate = [](std::int32_t code) { return F().Call(FakeSide::kSerial, "setBaudRate", {code}); },
    .storeParameters = [] { return F().Call(FakeSide::kSerial, "storeParameters", {}); },
    .restoreDefaults = [] { return F().Call(FakeSide::kSerial, "restoreDefaults", {}); },
    .resetNode = [] { return F().Call(FakeSide::kSerial, "resetNode", {}); },
};

}  // namespace

FakeTransport& FakeTransport::Instance() {
    static FakeTransport fake;
    return fake;
}

void FakeTransport::Reset() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    results_.clear();
    actions_.clear();
    registers_.clear();
    failedReads_.clear();
    scripts_.clear();
    failedWrites_.clear();
    failedWriteRegisters_.clear();
    failureResult_ = kTransferFailure;
    writeCount_ = 0;
    writes_.clear();
    sleeps_.clear();
    transferDelayUs_ = 0;
    transfersRunning_ = 0;
    maxTransfersRunning_ = 0;
}

void FakeTransport::Install() {
    ASSERT_TRUE(LinkInstallCanTransport(&kFakeCan));
    ASSERT_TRUE(LinkInstallSerialTransport(&kFakeSerial));
    LinkInstallSleep([](std::int32_t ms) { F().Sleep(ms); });
}

void FakeTransport::Uninstall() {
    LinkInstallCanTransport(nullptr);
    LinkInstallSerialTransport(nullptr);
    LinkInstallSleep(nullptr);
}

void FakeTransport::SetResult(FakeSide side, const std::string& name, std::int32_t result) {
    std::lock_guard lock(mutex_);
    results_[{side, name}] = result;
}

void FakeTransport::SetAction(FakeSide side, const std::string& name, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    actions_[{side, name}] = std::move(action);
}

void FakeTransport::SetWriteHook(std::function<void(const FakeWrite&)> hook) {
    std::lock_guard lock(mutex_);
    writeHook_ = std::move(hook);
}

void FakeTransport::FailRead(std::uint16_t index, std::uint8_t subindex) {
    std::lock_guard lock(mutex_);
    failedReads_.insert({index, subindex});
}

void FakeTransport::ClearFailures(std::uint16_t index, std::uint8_t subindex) {
    std::lock_guard lock(mutex_);
    failedReads_.erase({index, subindex});
    failedWriteRegisters_.erase({index, subindex});
}

std::int64_t FakeTransport::SignedValue(const FakeWrite& write) {
    switch (write.bytes.size()) {
        case 1:
            return static_cast<std::int8_t>(write.bytes[0]);
        case 2: {
            std::int16_t value = 0;
            std::memcpy(&value, write.bytes.data(), sizeof value);
            return value;
        }
        case 4: {
            std::int32_t value = 0;
            std::memcpy(&value, write.bytes.data(), sizeof value);
            return value;
        }
        default:
            return 0;
    }
}

void FakeTransport::FailWriteAt(int ordinal) {
    std::lock_guard lock(mutex_);
    failedWrites_.insert(ordinal);
}

void FakeTransport::FailWrite(std::uint16_t index, std::uint8_t subindex) {
    std::lock_guard lock(mutex_);
    failedWriteRegisters_.insert({index, subindex});
}

void FakeTransport::SetTransferDelayUs(int microseconds) {
    std::lock_guard lock(mutex_);
    transferDelayUs_ = microseconds;
}

std::vector<FakeCall> FakeTransport::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeTransport::CallNames(FakeSide side) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const FakeCall& call : calls_) {
        if (call.side == side) {
            names.push_back(call.name);
        }
    }
    return names;
}

std::vector<FakeWrite> FakeTransport::Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::vector<std::int32_t> FakeTransport::Sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

int FakeTransport::MaxConcurrentTransfers() const {
    std::lock_guard lock(mutex_);
    return maxTransfersRunning_;
}

std::int32_t FakeTransport::ResultOf(FakeSide side, const std::string& name) const {
    const auto found = results_.find({side, name});
    return found == results_.end() ? 0 : found->second;
}

void FakeTransport::RunAction(FakeSide side, const std::string& name) {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        const auto found = actions_.find({side, name});
        if (found != actions_.end()) {
            action = found->second;
        }
    }
    if (action) {
        action();
    }
}

std::int32_t FakeTransport::Call(FakeSide side, const char* name, std::vector<std::int64_t> args) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({side, name, std::move(args)});
    }
    RunAction(side, name);
    std::lock_guard lock(mutex_);
    return ResultOf(side, name);
}

void FakeTransport::EnterTransfer() {
    int delayUs = 0;
    {
        std::lock_guard lock(mutex_);
        ++transfersRunning_;
        maxTransfersRunning_ = std::max(maxTransfersRunning_, transfersRunning_);
        delayUs = transferDelayUs_;
    }
    if (delayUs > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    }
}

void FakeTransport::LeaveTransfer() {
    std::lock_guard lock(mutex_);
    --transfersRunning_;
}

std::int32_t FakeTransport::Read(FakeSide side, std::uint16_t index, std::uint8_t subindex, void* buffer,
                                 std::int32_t size, std::int64_t timeout) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({side, "readRegister", {index, subindex, size, timeout}});
    }
    RunAction(side, "readRegister");
    EnterTransfer();
    std::int32_t result = 0;
    {
        std::lock_guard lock(mutex_);
        result = failureResult_;
        const auto script = scripts_.find({index, subindex});
        if (script != scripts_.end() && !script->second.empty()) {
            registers_[{index, subindex}] = script->second.front();
            if (script->second.size() > 1) {
                script->second.pop_front();
            }
        }
        const auto found = registers_.find({index, subindex});
        if (failedReads_.count({index, subindex}) == 0 && found != registers_.end() && size > 0) {
            std::memset(buffer, 0, static_cast<std::size_t>(size));
            std::memcpy(buffer, found->second.data(),
                        std::min(found->second.size(), static_cast<std::size_t>(size)));
            result = 0;
        }
    }
    LeaveTransfer();
    return result;
}

std::int32_t FakeTransport::Write(FakeSide side, std::uint16_t index, std::uint8_t subindex,
                                  const void* buffer, std::int32_t size, std::int64_t timeout) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({side, "writeRegister", {index, subindex, size, timeout}});
    }
    RunAction(side, "writeRegister");
    EnterTransfer();
    std::int32_t result = 0;
    std::function<void(const FakeWrite&)> hook;
    FakeWrite stored;
    {
        std::lock_guard lock(mutex_);
        std::vector<std::uint8_t> value(bytes, bytes + size);
        writes_.push_back({side, index, subindex, value, timeout});
        if (failedWrites_.count(writeCount_++) != 0 || failedWriteRegisters_.count({index, subindex}) != 0) {
            result = failureResult_;
        } else {
            scripts_.erase({index, subindex});
            registers_[{index, subindex}] = std::move(value);
            hook = writeHook_;
            stored = writes_.back();
        }
    }
    LeaveTransfer();
    if (hook) {
        hook(stored);
    }
    return result;
}

void FakeTransport::SetFailureResult(std::int32_t result) {
    std::lock_guard lock(mutex_);
    failureResult_ = result;
}

void FakeTransport::Sleep(std::int32_t milliseconds) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(milliseconds);
}

// --- Qt environment and fixture --------------------------------------------------------------

void QtCoreEnvironment::SetUp() {
    static int argc = 1;
    static char name[] = "kinetra-link-test";
    static char* argv[] = {name, nullptr};
    app_ = new QCoreApplication(argc, argv);
}

void QtCoreEnvironment::TearDown() {
    delete app_;
    app_ = nullptr;
}

bool ProcessEventsUntil(const std::function<bool()>& done, int boundMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void LinkFixture::SetUp() {
    Fake().Reset();
    Fake().Install();
    if (CurrentTransport.load() != kTransportNone) {
        LinkDisconnect();  // a test that failed halfway left a connection
    }
    CanNodeMap.Clear();
    SerialNodeMap.Clear();
    ConnectedDriveInfo = nullptr;
    Fake().Reset();
}

void LinkFixture::TearDown() {
    Fake().Reset();  // disconnect succeeds
    if (CurrentTransport.load() != kTransportNone) {
        LinkDisconnect();
    }
    ConnectedDriveInfo = nullptr;
    CanNodeMap.Clear();
    SerialNodeMap.Clear();
    FakeTransport::Uninstall();
    Fake().Reset();
}

void LinkFixture::ConnectCan(std::uint8_t node) {
    ASSERT_EQ(LinkConnect(kTransportCan, 0, 0, 0, 2, node), kLinkOk);
    Fake().Reset();
}

void LinkFixture::ConnectSerial(std::uint8_t node) {
    ASSERT_EQ(LinkConnect(kTransportSerial, 0, 0, 0, 0, node), kLinkOk);
    Fake().Reset();
}

std::vector<std::vector<std::int64_t>> LinkFixture::Reads() {
    std::vector<std::vector<std::int64_t>> reads;
    for (const FakeCall& call : Fake().Calls()) {
        if (call.name == "readRegister") {
            reads.push_back(call.args);
        }
    }
    return reads;
}
