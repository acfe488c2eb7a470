#include "FakeBridge.h"

#include <algorithm>
#include <cstring>

namespace kinetra::nodestack::test {

namespace {
constexpr int kNoFrame = 0x20;
}  // namespace

FakeBridge::FakeBridge() {
    Instance() = this;
    CdrvUseBridge(&Table());
}

FakeBridge::~FakeBridge() {
    Instance() = nullptr;
}

FakeBridge*& FakeBridge::Instance() {
    static FakeBridge* instance = nullptr;
    return instance;
}

const CdrvBridge& FakeBridge::Table() {
    static const CdrvBridge table{&GetVersion, &InitializeEx, &ShutDownEx, &ReinitCANControllerEx,
                                  &WriteEx,    &ReadEx,       &StatusEx};
    return table;
}

void FakeBridge::SetVersion(int version) {
    std::lock_guard guard(lock_);
    version_ = version;
}
void FakeBridge::SetInitializeResult(int result) {
    std::lock_guard guard(lock_);
    initializeResult_ = result;
}
void FakeBridge::SetShutDownResult(int result) {
    std::lock_guard guard(lock_);
    shutDownResult_ = result;
}
void FakeBridge::SetReinitResult(int result) {
    std::lock_guard guard(lock_);
    reinitResult_ = result;
}
void FakeBridge::SetWriteResult(int result) {
    std::lock_guard guard(lock_);
    writeResult_ = result;
}
void FakeBridge::SetStatus(int status) {
    std::lock_guard guard(lock_);
    status_ = status;
}

void FakeBridge::HoldStatusPolls() {
    std::lock_guard guard(lock_);
    holdPolls_ = Hold::kNow;
}
void FakeBridge::HoldStatusPollsAfterNextRead() {
    std::lock_guard guard(lock_);
    holdPolls_ = Hold::kAfterNextRead;
}
void FakeBridge::LetStatusPollsGo() {
    {
        std::lock_guard guard(lock_);
        holdPolls_ = Hold::kNone;
    }
    changed_.notify_all();
}
std::size_t FakeBridge::HeldStatusPolls() const {
    std::lock_guard guard(lock_);
    return heldPolls_;
}

void FakeBridge::Deliver(const std::vector<CdrvMessage>& frames) {
    std::lock_guard guard(lock_);
    incoming_.insert(incoming_.end(), frames.begin(), frames.end());
}

void FakeBridge::RaiseDriverEvent(int event, int device) {
    CdrvDriverEventFn callback = nullptr;
    {
        std::lock_guard guard(lock_);
        callback = record_.driverEvent;
    }
    if (callback != nullptr) {
        callback(device, event, 0, 0);
    }
}

CdrvMessage FakeBridge::Data(std::uint32_t id, std::vector<std::uint8_t> bytes, std::uint8_t flags) {
    CdrvMessage message{};
    message.identifier = id;
    message.flags = flags;
    message.length = static_cast<std::uint8_t>(bytes.size());
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 8), message.data);
    return message;
}

std::vector<CdrvMessage> FakeBridge::Sent() const {
    std::lock_guard guard(lock_);
    return sent_;
}
CdrvInitRecord FakeBridge::LastInitRecord() const {
    std::lock_guard guard(lock_);
    return record_;
}
int FakeBridge::Count(const std::string& call) const {
    std::lock_guard guard(lock_);
    return static_cast<int>(std::count(log_.begin(), log_.end(), call));
}
std::size_t FakeBridge::Pending() const {
    std::lock_guard guard(lock_);
    return incoming_.size();
}
bool FakeBridge::Settled() const {
    std::lock_guard guard(lock_);
    return incoming_.empty() && !log_.empty() && log_.back() == "status";
}

std::size_t FakeBridge::StatusPolls() const {
    std::lock_guard guard(lock_);
    return statusPolls_;
}

std::vector<std::string> FakeBridge::Log() const {
    std::lock_guard guard(lock_);
    return log_;
}
void FakeBridge::ClearLog() {
    std::lock_guard guard(lock_);
    log_.clear();
}
void FakeBridge::ClearSent() {
    std::lock_guard guard(lock_);
    sent_.clear();
}

bool FakeBridge::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, std::chrono::milliseconds(2));
    }
    return true;
}

void FakeBridge::Note(const std::string& entry) {
    log_.push_back(entry);
    changed_.notify_all();
}

int FakeBridge::GetVersion() {
    std::lock_guard guard(Instance()->lock_);
    return Instance()->version_;
}

int FakeBridge::InitializeEx(int* handle, CdrvInitRecord* record) {
    FakeBridge& self = *Instance();
    std::lock_guard guard(self.lock_);
    self.record_ = *record;
    self.Note("init");
    if (self.initializeResult_ == 0) {
        *handle = kHandle;
    }
    return self.initializeResult_;
}

void FakeBridge::SetShutDownHook(std::function<void()> hook) {
    std::lock_guard guard(lock_);
    shutDownHook_ = std::move(hook);
}

int FakeBridge::ShutDownEx(int) {
    FakeBridge& self = *Instance();
    std::function<void()> hook;
    {
        std::lock_guard guard(self.lock_);
        hook = self.shutDownHook_;
    }
    if (hook) {
        hook();
    }
    std::lock_guard guard(self.lock_);
    self.Note("shutdown");
    return self.shutDownResult_;
}

int FakeBridge::ReinitCANControllerEx(int) {
    FakeBridge& self = *Instance();
    std::lock_guard guard(self.lock_);
    self.Note("reinit");
    return self.reinitResult_;
}

int FakeBridge::WriteEx(int, const CdrvMessage* message) {
    FakeBridge& self = *Instance();
    std::lock_guard guard(self.lock_);
    self.sent_.push_back(*message);
    self.Note("write");
    return self.writeResult_;
}

int FakeBridge::ReadEx(int, CdrvMessage* message) {
    FakeBridge& self = *Instance();
    std::lock_guard guard(self.lock_);
    if (self.incoming_.empty()) {
        return kNoFrame;
    }
    // Like a bridge, only the fields of the frame are written; a remote frame leaves the data alone.
    const CdrvMessage& next = self.incoming_.front();
    message->identifier = next.identifier;
    message->flags = next.flags;
    message->length = next.length;
    if ((next.flags & CDRV_MESSAGE_REMOTE) == 0) {
        std::memcpy(message->data, next.data, sizeof message->data);
    }
    self.incoming_.pop_front();
    self.Note("read " + std::to_string(message->identifier));
    if (self.holdPolls_ == Hold::kAfterNextRead) {
        self.holdPolls_ = Hold::kNow;
    }
    return 0;
}

int FakeBridge::StatusEx(int) {
    FakeBridge& self = *Instance();
    std::unique_lock guard(self.lock_);
    ++self.statusPolls_;
    if (self.log_.empty() || self.log_.back() != "status") {
        self.Note("status");
    }
    if (self.holdPolls_ == Hold::kNow) {
        ++self.heldPolls_;
        self.changed_.notify_all();
        self.changed_.wait(guard, [&self] { return self.holdPolls_ != Hold::kNow; });
        --self.heldPolls_;
    }
    return self.status_;
}

}  // namespace kinetra::nodestack::test
