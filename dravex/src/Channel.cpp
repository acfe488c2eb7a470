#include "Channel.h"

#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "Backend.h"
#include "Node.h"

namespace kinetra::dravex {
namespace {

std::mutex& StarterLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

ThreadStarter& Starter() {
    static ThreadStarter* starter = new ThreadStarter;
    return *starter;
}

std::thread StartChannelThread(std::string name, std::function<void()> body) {
    ThreadStarter starter;
    {
        std::lock_guard guard(StarterLock());
        starter = Starter();
    }
    if (starter) {
        return starter(std::move(name), platform::ThreadPriority::Highest, std::move(body));
    }
    return platform::StartThread(std::move(name), platform::ThreadPriority::Highest, std::move(body));
}

bool IsNothingArrived(int result, int libraryType) {
    return result == backend::BACKEND_ERR_NO_MESSAGE ||
           (libraryType == DRX_LIBRARY_TEXT_LINES && result == backend::BACKEND_TEXT_LINE_IDLE);
}

}  // namespace

void SetThreadStarter(ThreadStarter starter) {
    std::lock_guard guard(StarterLock());
    Starter() = std::move(starter);
}

int CommStatusOf(int flags) {
    if (flags == CHANNEL_STOP_REQUESTED) {
        return DRX_COMM_STOPPED;
    }
    if ((flags & CHANNEL_STOP_REQUESTED) != 0) {
        return DRX_COMM_STOPPING;
    }
    if (flags == CHANNEL_ERROR) {
        return DRX_COMM_ERROR;
    }
    if ((flags & CHANNEL_ERROR) != 0) {
        return DRX_COMM_ERROR_ALIVE;
    }
    if (flags == kChannelThreadBits) {
        return DRX_COMM_RUNNING;
    }
    return DRX_COMM_IDLE;
}

ChannelRecord::ChannelRecord(int handle, std::shared_ptr<DeviceRecord> device, int backendChannel,
                             int libraryType)
    : handle_(handle),
      device_(std::move(device)),
      backendChannel_(backendChannel),
      libraryType_(libraryType) {}

ChannelRecord::~ChannelRecord() {
    // Records are deleted only after their threads were joined; this covers a record that was made
    // but never entered.
    if (receiveThread_.joinable() || dispatchThread_.joinable()) {
        JoinThreads();
    }
}

void ChannelRecord::SetNode(int nodeId, std::shared_ptr<NodeRecord> node) {
    nodes_[static_cast<std::size_t>(nodeId - kDrxMinNodeId)] = std::move(node);
}

std::shared_ptr<NodeRecord> ChannelRecord::Node(int nodeId) const {
    if (nodeId < kDrxMinNodeId || nodeId > kDrxMaxNodeId) {
        return nullptr;
    }
    return nodes_[static_cast<std::size_t>(nodeId - kDrxMinNodeId)];
}

bool ChannelRecord::IsChannelThread() const {
    const std::thread::id self = std::this_thread::get_id();
    return self == receiveId_.load() || self == dispatchId_.load();
}

bool ChannelRecord::IsDispatchThread() const {
    return std::this_thread::get_id() == dispatchId_.load();
}

int ChannelRecord::Flags() const {
    std::lock_guard guard(status_);
    return flags_;
}

void ChannelRecord::ChangeFlags(int set, int clear) {
    int before = 0;
    int after = 0;
    {
        std::lock_guard guard(status_);
        before = CommStatusOf(flags_);
        flags_ = (flags_ | set) & ~clear;
        after = CommStatusOf(flags_);
        if ((set & (CHANNEL_ERROR | CHANNEL_STOP_REQUESTED)) != 0) {
            endThreads_.store(true);
            wakeEvent_.Set();
        }
    }
    if (before != after) {
        RaiseCallback(DRX_CALLBACK_COMM_STATUS, after);
    }
}

void ChannelRecord::RaiseCallback(int kind, int value) {
    const DrxChannelCallback callback = callback_.load();
    if (callback != nullptr) {
        callback(kind, value);
    }
}

int ChannelRecord::StartComm(DrxChannelCallback callback) {
    if (IsChannelThread()) {
        return DRX_ERR_CHANNEL_STATE;
    }
    std::lock_guard control(control_);
    if (closed_) {
        return DRX_ERR_UNKNOWN_CHANNEL;  // closed by another thread since it was looked up
    }
    callback_.store(callback);
    const int flags = Flags();
    if ((flags & (CHANNEL_STOP_REQUESTED | CHANNEL_ERROR)) != 0 || flags == kChannelThreadBits ||
        receiveThread_.joinable() || dispatchThread_.joinable()) {
        return DRX_ERR_CHANNEL_STATE;
    }
    const std::shared_ptr<BackendLibrary> library = FindBackendLibrary(device_->libraryHandle);
    if (library == nullptr) {
        return DRX_ERR_BACKEND_FUNCTION;
    }
    const auto start = library->Resolve<backend::ChannelStartFn>(backend::BACKEND_FN_CHANNEL_START);
    if (start == nullptr) {
        return DRX_ERR_BACKEND_FUNCTION;
    }
    const int result = start(backendChannel_);
    if (result != 0) {
        return DrxBackendError(result);
    }
    return StartThreads(library);
}

int ChannelRecord::StartThreads(const std::shared_ptr<BackendLibrary>& library) {
    ClearQueue();
    // The back-end's start discarded the line's input: no answer sent before is coming.
    for (const std::shared_ptr<NodeRecord>& node : nodes_) {
        if (node != nullptr) {
            node->ForgetOutstandingReads();
        }
    }
    endThreads_.store(false);
    wakeEvent_.Reset();

    ChangeFlags(CHANNEL_RECEIVE_STARTING, 0);
    try {
        receiveThread_ = StartChannelThread("drx-rx-" + std::to_string(handle_),
                                            [this, library] { ReceiveLoop(library); });
    } catch (...) {
        ChangeFlags(0, CHANNEL_RECEIVE_STARTING);
        return DRX_ERR_FAILED;
    }

    ChangeFlags(CHANNEL_DISPATCH_STARTING, 0);
    {
        std::lock_guard guard(queueLock_);
        dispatchAlive_ = true;
    }
    try {
        dispatchThread_ =
            StartChannelThread("drx-dsp-" + std::to_string(handle_), [this] { DispatchLoop(); });
    } catch (...) {
        {
            std::lock_guard guard(queueLock_);
            dispatchAlive_ = false;
        }
        // Back to idle so that the channel can be started again.
        endThreads_.store(true);
        wakeEvent_.Set();
        if (receiveThread_.joinable()) {
            receiveThread_.join();
        }
        ChangeFlags(0, kChannelThreadBits);
        return DRX_ERR_FAILED;
    }
    return DRX_OK;
}

void ChannelRecord::JoinThreads() {
    endThreads_.store(true);
    wakeEvent_.Set();
    if (receiveThread_.joinable()) {
        receiveThread_.join();
    }
    if (dispatchThread_.joinable()) {
        dispatchThread_.join();
    }
}

int ChannelRecord::StopComm() {
    if (IsChannelThread()) {
        return DRX_ERR_CHANNEL_STATE;
    }
    std::lock_guard control(control_);
    if (Flags() != kChannelThreadBits) {
        return DRX_ERR_CHANNEL_STATE;
    }
    ChangeFlags(CHANNEL_STOP_REQUESTED, 0);
    JoinThreads();
    ChangeFlags(0, kChannelThreadBits | CHANNEL_STOP_REQUESTED);
    ClearQueue();

    const std::shared_ptr<BackendLibrary> library = FindBackendLibrary(device_->libraryHandle);
    if (library == nullptr) {
        return DRX_ERR_BACKEND_FUNCTION;
    }
    const auto stop = library->Resolve<backend::ChannelStopFn>(backend::BACKEND_FN_CHANNEL_STOP);
    if (stop == nullptr) {
        return DRX_ERR_BACKEND_FUNCTION;
    }
    const int result = stop(backendChannel_);
    return result == 0 ? DRX_OK : DrxBackendError(result);
}

int ChannelRecord::StopThreadsAndClose(const std::function<int()>& close) {
    if (IsChannelThread()) {
        return DRX_ERR_CHANNEL_STATE;
    }
    std::lock_guard control(control_);
    if (receiveThread_.joinable() || dispatchThread_.joinable()) {
        JoinThreads();
        ChangeFlags(0, kChannelThreadBits | CHANNEL_STOP_REQUESTED);
    }
    ClearQueue();
    const int result = close();
    closed_ = result == DRX_OK;
    return result;
}

void ChannelRecord::ClearQueue() {
    std::lock_guard guard(queueLock_);
    queue_.clear();
    applying_ = 0;
    queueDrained_.notify_all();
}

bool ChannelRecord::Enqueue(const MCMessage& message) {
    {
        std::lock_guard guard(queueLock_);
        if (queue_.size() < static_cast<std::size_t>(kDrxReceiveQueueLimit)) {
            queue_.push_back(message);
            queueEvent_.Set();
            return true;
        }
    }
    RaiseCallback(DRX_CALLBACK_FAULT, DRX_WARN_QUEUE_FULL);
    return false;
}

void ChannelRecord::Deliver(const MCMessage& message) {
    {
        std::lock_guard guard(queueLock_);
        if (queue_.empty() && applying_ == 0 && dispatchAlive_ && ApplyUnhandledValue(*this, message)) {
            return;
        }
    }
    Enqueue(message);
}

bool ChannelRecord::WaitQueueDrained(int timeoutMs) {
    if (IsDispatchThread()) {
        return true;  // its own batch cannot finish while it waits
    }
    std::unique_lock lock(queueLock_);
    return queueDrained_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                  [this] { return (queue_.empty() && applying_ == 0) || !dispatchAlive_; });
}

void ChannelRecord::ReceiveLoop(std::shared_ptr<BackendLibrary> library) {
    receiveId_.store(std::this_thread::get_id());
    ChangeFlags(CHANNEL_RECEIVE_RUNNING, 0);

    const int type = library->Type();
    backend::TextLineChannelReceiveMessageFn receiveLine = nullptr;
    backend::ChannelReceiveMessageFn receiveFrame = nullptr;
    if (type == DRX_LIBRARY_TEXT_LINES) {
        receiveLine = library->Resolve<backend::TextLineChannelReceiveMessageFn>(
            backend::BACKEND_FN_CHANNEL_RECEIVE_MESSAGE);
    } else if (type == DRX_LIBRARY_CAN_11BIT || type == DRX_LIBRARY_CAN_29BIT) {
        receiveFrame =
            library->Resolve<backend::ChannelReceiveMessageFn>(backend::BACKEND_FN_CHANNEL_RECEIVE_MESSAGE);
    }
    if (receiveLine == nullptr && receiveFrame == nullptr) {
        ChangeFlags(CHANNEL_ERROR, 0);
    }

    try {
        ReceiveMessages(type, receiveLine, receiveFrame);
    } catch (...) {
        ChangeFlags(CHANNEL_ERROR, 0);  // out of memory: the channel ends as on a receive error
    }

    ChangeFlags(0, CHANNEL_RECEIVE_STARTING | CHANNEL_RECEIVE_RUNNING);
    receiveId_.store(std::thread::id{});
}

void ChannelRecord::ReceiveMessages(int type, backend::TextLineChannelReceiveMessageFn receiveLine,
                                    backend::ChannelReceiveMessageFn receiveFrame) {
    char line[backend::kTextLineBufferSize];
    backend::ChannelMessage frame;
    while (!endThreads_.load() && (receiveLine != nullptr || receiveFrame != nullptr)) {
        int result = 0;
        if (receiveLine != nullptr) {
            std::memset(line, 0, sizeof line);
            result = receiveLine(backendChannel_, kDrxReceiveSliceMs, line);
        } else {
            std::memset(&frame, 0, sizeof frame);
            result = receiveFrame(backendChannel_, kDrxReceiveSliceMs, &frame);
        }
        if (IsNothingArrived(result, type)) {
            continue;
        }
        if (result != 0) {
            RaiseCallback(DRX_CALLBACK_FAULT, result);
            ChangeFlags(CHANNEL_ERROR, 0);
            break;
        }
        MCMessage message;
        if (receiveLine != nullptr) {
            const std::optional<MCMessage> decoded = DecodeTextLine(line, sizeof line);
            if (!decoded) {
                continue;  // not a register line: dropped
            }
            message = *decoded;
        } else {
            const FrameKind kind = DecodeFrame(frame, &message);
            if (kind == FrameKind::StatusEvent) {
                RaiseCallback(DRX_CALLBACK_BUS_EVENT, static_cast<int>(frame.identifier));
                continue;
            }
            if (kind == FrameKind::ErrorEvent) {
                RaiseCallback(DRX_CALLBACK_BUS_EVENT, static_cast<int>(frame.identifier));
                ChangeFlags(CHANNEL_ERROR, 0);
                break;
            }
        }
        Deliver(message);
    }
}

void ChannelRecord::DispatchLoop() {
    dispatchId_.store(std::this_thread::get_id());
    ChangeFlags(CHANNEL_DISPATCH_RUNNING, 0);

    try {
        DispatchMessages();
    } catch (...) {
        ChangeFlags(CHANNEL_ERROR, 0);  // the wait was abandoned, or out of memory
    }

    {
        std::lock_guard guard(queueLock_);
        dispatchAlive_ = false;
        applying_ = 0;
        queueDrained_.notify_all();
    }
    ChangeFlags(0, CHANNEL_DISPATCH_STARTING | CHANNEL_DISPATCH_RUNNING);
    dispatchId_.store(std::thread::id{});
}

void ChannelRecord::DispatchMessages() {
    std::vector<MCMessage> batch;
    platform::Waitable* const handles[] = {&wakeEvent_, &queueEvent_};
    while (!endThreads_.load()) {
        platform::WaitForAny(handles, kDispatchWaitMs);
        if (endThreads_.load()) {
            break;
        }
        {
            std::lock_guard guard(queueLock_);
            batch.assign(queue_.begin(), queue_.end());
            queue_.clear();
            applying_ = batch.size();
        }
        for (const MCMessage& message : batch) {
            if (endThreads_.load()) {
                break;
            }
            const int result = ApplyMessage(*this, message);
            if (result != DRX_OK && result != DRX_WARN_NO_VALUE && result != DRX_ERR_UNKNOWN_NODE) {
                RaiseCallback(DRX_CALLBACK_FAULT, DRX_WARN_DISPATCH_FAILED);
            }
        }
        batch.clear();
        {
            std::lock_guard guard(queueLock_);
            applying_ = 0;
            queueDrained_.notify_all();
        }
    }
}

int ChannelRecord::Send(const MCMessage& message, int timeoutMs, const std::function<void()>& inLineOrder) {
    if (CommStatus() != DRX_COMM_RUNNING) {
        return DRX_ERR_CHANNEL_STATE;
    }
    const std::shared_ptr<BackendLibrary> library = FindBackendLibrary(device_->libraryHandle);
    if (library == nullptr) {
        return DRX_ERR_BACKEND_FUNCTION;
    }
    int result = 0;
    if (library->Type() == DRX_LIBRARY_TEXT_LINES) {
        TextLine line;
        if (EncodeTextLine(message, &line) != DRX_OK) {
            return DRX_ERR_FAILED;
        }
        const auto send =
            library->Resolve<backend::TextLineChannelSendMessageFn>(backend::BACKEND_FN_CHANNEL_SEND_MESSAGE);
        if (send == nullptr) {
            return DRX_ERR_BACKEND_FUNCTION;
        }
        std::lock_guard guard(sendLock_);
        if (inLineOrder) {
            inLineOrder();
        }
        result = send(backendChannel_, timeoutMs, line.text, line.length);
    } else {
        backend::ChannelMessage frame;
        if (EncodeFrame(message, library->Type(), &frame) != DRX_OK) {
            return DRX_ERR_FAILED;
        }
        const auto send =
            library->Resolve<backend::ChannelSendMessageFn>(backend::BACKEND_FN_CHANNEL_SEND_MESSAGE);
        if (send == nullptr) {
            return DRX_ERR_BACKEND_FUNCTION;
        }
        std::lock_guard guard(sendLock_);
        if (inLineOrder) {
            inLineOrder();
        }
        result = send(backendChannel_, timeoutMs, &frame);
    }
    return result == 0 ? DRX_OK : DrxBackendError(result);
}

}  // namespace kinetra::dravex
