/*
 * Joins one hub bus, named by the controller's index, through a client and delivers each hub
 * message to every registered Port's receive queue. The controller's mutex_ guards both its own
 * state and every port's queues and flags, and changed_ wakes Receive and Send waiters whenever
 * either changes. Join and Leave are counted: the first Join connects and starts a keeper thread
 * that reconnects after the hub ends the session, and the last Leave stops it. lifecycle_ is taken
 * before mutex_ and serialises Join, Leave, SetBitRate and the keeper's reconnects. Frames go
 * straight to the hub when possible, otherwise they queue per port until a bus-on event or a
 * reconnect flushes them.
 */
#include "kinetra/adapters/Controller.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "kinetra/hub/HubProtocol.h"

namespace kinetra::adapters {

namespace {

// Realtime clock in microseconds; event stamps and frame stamps are reported relative to
// joinWallUs_, taken from this clock at Join.
std::uint64_t WallClockUs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// BusLoadPercent reports the last finished window until the current one is this old, and reports 0
// once two windows pass without a frame to roll the window over.
constexpr auto kLoadWindow = std::chrono::seconds(1);

// The item that stands for frames a full FIFO dropped.
RxItem LostItem(std::uint64_t timeUs) {
    RxItem lost;
    lost.message.kind = hub::HubMessage::Kind::kEvent;
    lost.message.event = hub::BusEvent::kLost;
    lost.timeUs = timeUs;
    return lost;
}

}  // namespace

// Example: btr0 = 0x03 and btr1 = 0x1C give prescaler 4, tseg1 13 and tseg2 2, so 16 quanta and a
// divisor of 64, and 8000000 / 64 = 125000. A rate outside the hub's limits gives 0, which callers
// treat as an invalid timing word.
std::uint32_t BitRateFromBtr(std::uint8_t btr0, std::uint8_t btr1) {
    const std::uint32_t prescaler = (btr0 & 0x3FU) + 1U;
    const std::uint32_t tseg1 = (btr1 & 0x0FU) + 1U;
    const std::uint32_t tseg2 = ((btr1 >> 4) & 0x07U) + 1U;
    const std::uint32_t quanta = 1U + tseg1 + tseg2;
    const std::uint32_t divisor = prescaler * quanta;
    // Adding half the divisor rounds instead of truncating, so a remainder of at least divisor/2
    // rounds up.
    const std::uint32_t rate = (8000000U + divisor / 2) / divisor;  // to the nearest bit/s
    if (rate < hub::kMinBitRateBps || rate > hub::kMaxBitRateBps) {
        return 0;
    }
    return rate;
}

// ---------------------------------------------------------------------------------------------
// Port

Port::Port(std::shared_ptr<Controller> controller, std::size_t rxCapacity, std::size_t txCapacity)
    : controller_(std::move(controller)), rxCapacity_(rxCapacity), txCapacity_(txCapacity) {
    // Registration happens under mutex_ because Deliver, ReportLocked and FlushLocked walk ports_
    // under it; the port receives from this point on.
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    controller_->ports_.push_back(this);
}

Port::~Port() {
    // Closing first wakes every Receive or Send waiting on this port. Removal under the mutex then
    // guarantees that no later PushLocked or FlushLocked reaches the destroyed object.
    Close();
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    auto& ports = controller_->ports_;
    ports.erase(std::remove(ports.begin(), ports.end(), this), ports.end());
}

void Port::SetCapacities(std::size_t rxCapacity, std::size_t txCapacity) {
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    rxCapacity_ = rxCapacity;
    txCapacity_ = txCapacity;
    // Wakes Send calls blocked on a full queue so they re-check the new transmit capacity.
    controller_->changed_.notify_all();
}

std::size_t Port::RxCapacity() const {
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    return rxCapacity_;
}

std::size_t Port::TxCapacity() const {
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    return txCapacity_;
}

void Port::SetReceiving(bool receiving) {
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    receiving_ = receiving;
}

bool Port::Receiving() const {
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    return receiving_;
}

void Port::SetFormats(bool standard, bool extended) {
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    standard_ = standard;
    extended_ = extended;
}

// Caller holds mutex_. Items with a nonzero adapterInfo skip the format filter. On overflow the
// item is dropped, overrun_ is set for TakeOverrun, and lostPending_ makes the next push or take
// that finds room insert a kLost item first.
void Port::PushLocked(const RxItem& item) {
    if (closed_ || !receiving_) {
        return;
    }
    if (item.adapterInfo == 0 && item.message.kind == hub::HubMessage::Kind::kFrame &&
        !(item.message.frame.extended ? extended_ : standard_)) {
        return;  // the controller's acceptance drops the other format before any FIFO
    }
    // The marker takes a slot of its own. Example with capacity 2 and one item queued: the marker
    // fills the queue, so the new item is dropped and lostPending_ is set again.
    if (lostPending_ && rx_.size() < rxCapacity_) {
        rx_.push_back(LostItem(item.timeUs));
        lostPending_ = false;
    }
    if (rx_.size() >= rxCapacity_) {
        overrun_ = true;
        lostPending_ = true;
        return;
    }
    rx_.push_back(item);
}

// A negative timeoutMs waits without limit, 0 only polls, and a positive value waits at most that
// long. Even with items queued, order_.MayTake can refuse the take, and the call then returns
// false.
bool Port::Receive(RxItem& out, int timeoutMs, bool waits) {
    std::unique_lock<std::mutex> lock(controller_->mutex_);
    order_.Begin();
    auto ready = [this] { return closed_ || !rx_.empty(); };
    if (timeoutMs < 0) {
        controller_->changed_.wait(lock, ready);
    } else if (timeoutMs > 0) {
        controller_->changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    if (closed_ || rx_.empty() || !order_.MayTake(waits)) {
        return false;
    }
    out = rx_.front();
    rx_.pop_front();
    order_.Took(waits);
    // The take freed a slot, so the pending loss marker goes in at once, stamped with the time of
    // the item just taken.
    if (lostPending_) {
        // Room again: the loss is reported where it happened.
        rx_.push_back(LostItem(out.timeUs));
        lostPending_ = false;
    }
    return true;
}

// overrun_ is left as it is, so TakeOverrun still reports an overflow that happened before the
// clear.
void Port::ClearReceive() {
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    rx_.clear();
    lostPending_ = false;
    order_.Clear();
}

void Port::Push(const RxItem& item) {
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    PushLocked(item);
    controller_->changed_.notify_all();
}

void Port::ClearOverrun() {
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    overrun_ = false;
}

std::size_t Port::RxPending() const {
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    return rx_.size();
}

// The direct path is taken only when this port has nothing queued, so frames leave in the order
// they were sent. If the client's send fails, LostHubLocked sets busGone_, and the code below
// returns kDone with the frame dropped.
Port::SendResult Port::Send(const hub::CanFrame& frame, int timeoutMs) {
    Controller& controller = *controller_;
    std::unique_lock<std::mutex> lock(controller.mutex_);
    if (closed_) {
        return SendResult::kClosed;
    }
    if (!controller.busGone_ && tx_.empty() && controller.CanSendLocked()) {
        if (controller.client_.Send(frame)) {
            return SendResult::kDone;
        }
        // The hub went away: the controller is without a bus, and the frame is lost with it.
        controller.LostHubLocked();
    }
    // The predicate is also true when the port is closed or the bus is gone, so those events end a
    // wait as well as free room does.
    auto room = [this, &controller] { return closed_ || controller.busGone_ || tx_.size() < txCapacity_; };
    if (!room()) {
        if (timeoutMs == 0) {
            return SendResult::kFull;
        }
        if (timeoutMs < 0) {
            controller.changed_.wait(lock, room);
        } else if (!controller.changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), room)) {
            return SendResult::kTimeout;
        }
        if (closed_) {
            return SendResult::kClosed;
        }
    }
    if (controller.busGone_) {
        // No bus to reach: the frame is lost, as on an unplugged adapter, and never goes out late.
        return SendResult::kDone;
    }
    // Flushed at once if the bus can take it; otherwise the frame waits for a bus-on event or a
    // reconnect by the keeper.
    tx_.push_back(frame);
    controller.FlushLocked();
    return SendResult::kDone;
}

std::size_t Port::TxPending() const {
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    return tx_.size();
}

void Port::ClearTransmit() {
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    tx_.clear();
    controller_->changed_.notify_all();
}

bool Port::TakeOverrun() {
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    const bool overrun = overrun_;
    overrun_ = false;
    return overrun;
}

bool Port::Overrun() const {
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    return overrun_;
}

void Port::Close() {
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    closed_ = true;
    controller_->changed_.notify_all();
}

bool Port::Closed() const {
    std::lock_guard<std::mutex> lock(controller_->mutex_);
    return closed_;
}

// ---------------------------------------------------------------------------------------------
// Controller

Controller::Controller(unsigned index) : index_(index) {
    // The hub's messages go to the ports on the client's reader thread, as they arrive.
    client_.SetListener(
        {[this](const hub::HubMessage& message) { Deliver(message); }, [this] { ConnectionEnded(); }});
}

Controller::~Controller() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        joins_ = 0;
    }
    StopKeeper();
    client_.Close();
}

std::string Controller::Bus() const {
    return "can" + std::to_string(index_);
}

// The load window is reset because load is measured against bitRate_. bitRate_ is stored even when
// the hub then refuses the new rate and false is returned.
bool Controller::SetBitRate(std::uint32_t bitRate) {
    if (bitRate < hub::kMinBitRateBps || bitRate > hub::kMaxBitRateBps) {
        return false;
    }
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bitRate_ = bitRate;
        loadBits_ = 0;
        loadWindowStart_ = Clock::now();
    }
    if (client_.IsOpen()) {
        return client_.SetBitRateBps(bitRate);
    }
    return true;
}

std::uint32_t Controller::BitRate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bitRate_;
}

// Example: 83333 bit/s is not a whole kbit, so the session opens at hub::kDefaultBitRateKbit and
// the exact rate follows with SetBitRateBps. A refused rate closes the session and returns
// -EPROTO.
int Controller::Connect(std::uint32_t bitRate) {
    const bool wholeKbit = bitRate % 1000 == 0;
    int result = client_.Open(Bus(), wholeKbit ? bitRate / 1000 : hub::kDefaultBitRateKbit);
    // The bit rate is set (again) with a command that waits for its answer: the hub tells a
    // participant that joins a bus that is not error-active the bus's state right after the join,
    // before that answer, so once this returns the state reached the controller. A status read
    // right after the join (a restart) then finds a bus that is off as off.
    if (result == 0 && !client_.SetBitRateBps(bitRate)) {
        client_.Close();
        result = -EPROTO;
    }
    return result;
}

// Only the first Join connects; later ones just count. After a failed connect joins_ stays 0, so
// the error reaches the caller and the next Join tries again.
int Controller::Join() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    std::uint32_t bitRate = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (joins_ > 0) {
            ++joins_;
            return 0;
        }
        bitRate = bitRate_;
    }
    // A connection the hub ended while the controller was on bus is stale now.
    client_.Close();
    {
        // Messages reach the ports from the moment the connection is open: stamps and load count
        // from here.
        std::lock_guard<std::mutex> lock(mutex_);
        // Reset to bus-on because the hub announces a bus state only when the bus is not
        // error-active.
        state_ = hub::BusEvent::kBusOn;
        joinWallUs_ = WallClockUs();
        loadBits_ = 0;
        loadWindowStart_ = Clock::now();
    }
    if (const int result = Connect(bitRate); result != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        GoneLocked();  // no hub to join: what waits would go out whenever one is joined
        return result;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // joins_ becomes 1 only after a successful connect; KeepOnBus and LostHubLocked rely on
        // this.
        joins_ = 1;
        keeperStop_ = false;
        connected_ = true;
        busGone_ = false;
        if (!client_.IsOpen()) {
            LostHubLocked();  // it ended already, with nobody joined to see it
        }
        FlushLocked();
    }
    try {
        // The keeper sleeps while connected and reconnects after LostHubLocked clears connected_.
        keeper_ = std::thread([this] { KeepOnBus(); });
    } catch (const std::system_error&) {
        // Without a keeper the controller stays on bus; only a lost hub is not joined again.
    }
    return 0;
}

// Only the last Leave disconnects. connected_ is cleared and joins_ reaches 0 before the client
// closes, so the resulting connection end reports no bus-off.
void Controller::Leave() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (joins_ == 0) {
            return;
        }
        if (--joins_ > 0) {
            return;
        }
        connected_ = false;
        state_ = hub::BusEvent::kBusOn;
    }
    StopKeeper();
    client_.Close();
    changed_.notify_all();
}

// The flag is set under mutex_ so the keeper's wait predicate sees it. The join happens outside
// mutex_ because the keeper needs that mutex to finish. Leave calls this while holding lifecycle_,
// which is why the keeper only tries that lock.
void Controller::StopKeeper() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        keeperStop_ = true;
    }
    keeperWake_.notify_all();
    if (keeper_.joinable()) {
        keeper_.join();
    }
}

// Runs on its own thread. While connected it sleeps until stopped or disconnected. It then retries
// Connect every kRejoinInterval until it succeeds or is stopped, and on success it marks the bus
// usable again and flushes queued frames.
void Controller::KeepOnBus() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!keeperStop_) {
        if (connected_) {
            keeperWake_.wait(lock, [this] { return keeperStop_ || !connected_; });
            continue;
        }
        lock.unlock();
        bool rejoined = false;
        {
            // Join, Leave and SetBitRate go first: Leave waits for this thread to end.
            std::unique_lock<std::mutex> lifecycle(lifecycle_, std::try_to_lock);
            if (lifecycle.owns_lock()) {
                client_.Close();  // the session the hub ended
                std::uint32_t bitRate = 0;
                {
                    std::lock_guard<std::mutex> state(mutex_);
                    bitRate = bitRate_;
                    state_ = hub::BusEvent::kBusOn;  // a new hub reports its bus when it is not so
                }
                rejoined = Connect(bitRate) == 0;
            }
        }
        lock.lock();
        // The new session may already have ended between Connect and the relock, and a stop may
        // have arrived in that gap.
        if (rejoined && !keeperStop_ && client_.IsOpen()) {
            connected_ = true;
            busGone_ = false;
            // Deliver may have set another state during Connect; bus-on is reported only when the
            // new hub announced nothing else.
            if (state_ == hub::BusEvent::kBusOn) {
                ReportLocked(hub::BusEvent::kBusOn);
            }
            FlushLocked();
            continue;
        }
        keeperWake_.wait_for(lock, kRejoinInterval, [this] { return keeperStop_; });
    }
}

bool Controller::OnBus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return joins_ > 0;
}

// A joined controller without a hub connection reports bus-off, whatever state_ holds.
hub::BusEvent Controller::State() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return joins_ > 0 && !connected_ ? hub::BusEvent::kBusOff : state_;
}

// Example: at 500000 bit/s, 1.5 s into a window with 300000 bits counted, the result is 100 *
// 300000 / 750000 = 40. Inside the first second of a window, the percentage computed at the last
// rollover is returned instead.
unsigned Controller::BusLoadPercent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto elapsed = Clock::now() - loadWindowStart_;
    if (joins_ == 0 || elapsed > 2 * kLoadWindow) {
        return 0;
    }
    if (elapsed < kLoadWindow) {
        return lastLoadPercent_;
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return static_cast<unsigned>(
        std::min(100.0, 100.0 * static_cast<double>(loadBits_) / (bitRate_ * seconds)));
}

bool Controller::TransmitPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(ports_.begin(), ports_.end(), [](const Port* port) { return !port->tx_.empty(); });
}

// Joined, connected to the hub, and the last announced state is not bus-off.
bool Controller::CanSendLocked() const {
    return joins_ > 0 && connected_ && state_ != hub::BusEvent::kBusOff;
}

// Ports are drained in registration order. A failed send ends the port's loop; LostHubLocked
// clears every queue and connected_, so the following ports send nothing.
void Controller::FlushLocked() {
    for (Port* port : ports_) {
        while (!port->tx_.empty() && CanSendLocked()) {
            if (!client_.Send(port->tx_.front())) {
                LostHubLocked();
                break;
            }
            port->tx_.pop_front();
        }
    }
    changed_.notify_all();
}

void Controller::ReportLocked(hub::BusEvent event) {
    RxItem item;
    item.message.kind = hub::HubMessage::Kind::kEvent;
    item.message.event = event;
    const std::uint64_t now = WallClockUs();
    // The difference is clamped to 0 if the realtime clock stepped back before the join stamp.
    item.timeUs = now > joinWallUs_ ? now - joinWallUs_ : 0;
    for (Port* port : ports_) {
        port->PushLocked(item);
    }
    changed_.notify_all();
}

// The connected_ guard makes this run once per session. Queues are cleared before bus-off is
// reported, and the keeper is woken last so it starts reconnecting.
void Controller::LostHubLocked() {
    if (joins_ == 0 || !connected_) {
        return;
    }
    connected_ = false;
    GoneLocked();
    ReportLocked(hub::BusEvent::kBusOff);
    keeperWake_.notify_all();
}

// While busGone_ is set, Send drops frames with kDone instead of queuing them; a successful Join
// or reconnect clears it.
void Controller::GoneLocked() {
    busGone_ = true;
    for (Port* port : ports_) {
        port->tx_.clear();
    }
    changed_.notify_all();
}

void Controller::ConnectionEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Still on bus, but the hub is gone: no bus to talk to.
    LostHubLocked();
}

void Controller::Deliver(const hub::HubMessage& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    RxItem item;
    item.message = message;
    const std::uint64_t stamp =
        message.kind == hub::HubMessage::Kind::kFrame ? message.frame.timestampUs : WallClockUs();
    item.timeUs = stamp > joinWallUs_ ? stamp - joinWallUs_ : 0;
    if (message.kind == hub::HubMessage::Kind::kEvent) {
        switch (message.event) {
            case hub::BusEvent::kErrorWarning:
            case hub::BusEvent::kErrorPassive:
            case hub::BusEvent::kBusOff:
                state_ = message.event;
                break;
            case hub::BusEvent::kBusOn:
                state_ = hub::BusEvent::kBusOn;
                // Frames that waited while the bus was off or in error go out as soon as the bus
                // is back on.
                FlushLocked();
                break;
            case hub::BusEvent::kErrorFrame:
            case hub::BusEvent::kLost:
                break;
        }
    } else {
        const auto now = Clock::now();
        // The window rolls over only when a frame arrives. A frame arriving 1.2 s into a window
        // stores that window's percentage, and its own bits start the next window.
        if (now - loadWindowStart_ >= kLoadWindow) {
            const double seconds = std::chrono::duration<double>(now - loadWindowStart_).count();
            lastLoadPercent_ = static_cast<unsigned>(
                std::min(100.0, 100.0 * static_cast<double>(loadBits_) / (bitRate_ * seconds)));
            loadBits_ = 0;
            loadWindowStart_ = now;
        }
        loadBits_ += hub::FrameBitCount(message.frame);
    }
    for (Port* port : ports_) {
        port->PushLocked(item);
    }
    changed_.notify_all();
}

// Every adapter asking for the same index shares one controller while any of them holds it; once
// all release it, the next call builds a new one. The map keeps expired entries.
std::shared_ptr<Controller> Controller::ForIndex(unsigned index) {
    static std::mutex mutex;
    static std::map<unsigned, std::weak_ptr<Controller>> controllers;
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<Controller> controller = controllers[index].lock();
    if (!controller) {
        controller = std::make_shared<Controller>(index);
        controllers[index] = controller;
    }
    return controller;
}

}  // namespace kinetra::adapters
