/*
 * Runs a CANopen slave on top of a simulated drive model. Bus frames come in through Receive,
 * timers run through Poll, and model events arrive through a listener that only queues them.
 * Receive and Poll take the recursive `mutex` and work off that queue, then dispatch NMT, SYNC,
 * SDO, node guarding and PDO remote requests. LSS and extended frames go to hooks instead. Every
 * outgoing frame passes through Emit, which drops frames while the drive is silent and holds
 * faulted answers back in `late`. NextDue tells the owner's loop when Poll is next needed, and
 * nothing happens before Start.
 */
#include "kinetra/simcan/CanDrive.h"

#include <algorithm>
#include <stdexcept>

#include "CanDriveImpl.h"
#include "kinetra/sim/SimConstants.h"

namespace kinetra::simcan {

namespace {

// Builds a data frame whose length is the number of bytes listed; callers list at most eight.
CanFrame MakeFrame(std::uint32_t id, std::initializer_list<std::uint8_t> data) {
    CanFrame frame;
    frame.id = id;
    frame.len = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), frame.data);
    return frame;
}

}  // namespace

// An option node id of 0 takes the model's configured node id. `stored` starts as the factory
// parameters under that id, so the first reset communication loads factory values.
CanDrive::Impl::Impl(CanDrive& ownerDrive, FrameSender sendFunction, const CanDriveOptions& options)
    : owner(ownerDrive),
      send(std::move(sendFunction)),
      factoryNodeId(options.nodeId != 0 ? options.nodeId : ownerDrive.drive_->Config().nodeId),
      clock(options.clock),
      nodeId(factoryNodeId),
      comm(detail::FactoryCommParams(factoryNodeId)),
      stored(comm),
      storedNodeId(factoryNodeId),
      sdo(*this, options.sdoTimeout) {
    // Without an injected clock the drive reads Clock::now directly.
    if (!clock) {
        clock = [] { return Clock::now(); };
    }
    // Records, for each index, the largest subindex the model has; operator[] starts a new index
    // at 0, so registers 0x1018:1..4 leave 4 there.
    for (const sim::RegisterInfo& info : owner.drive_->Registers()) {
        std::uint8_t& highest = highestSubindex[info.index];
        highest = std::max(highest, info.subindex);
    }
}

CanDrive::CanDrive(std::shared_ptr<sim::SimDrive> drive, FrameSender send, CanDriveOptions options)
    : drive_(std::move(drive)) {
    if (!drive_ || !send) {
        throw std::invalid_argument("CAN drive: a drive and a send function are needed");
    }
    // Node id 0 is allowed here and means "take it from the model".
    if (options.nodeId > kLastNodeId) {
        throw std::invalid_argument("CAN drive: node id must be 1 to 127");
    }
    impl_ = std::make_unique<Impl>(*this, std::move(send), options);
    Impl* impl = impl_.get();
    // The listener may run under the model's lock, so it only queues the event under `eventMutex`
    // and wakes the owner; the real work happens in WorkOffEvents under `mutex`. The raw `impl`
    // capture is valid because the destructor removes the listener before `impl_` is destroyed.
    impl_->listenerId = drive_->AddListener([impl](const sim::DriveEvent& event) {
        std::lock_guard lock(impl->eventMutex);
        impl->events.push_back(event);
        if (impl->wakeHook) {
            impl->wakeHook();
        }
    });
}

CanDrive::~CanDrive() {
    drive_->RemoveListener(impl_->listenerId);
}

// The wake hook is copied under `eventMutex` because the listener reads `wakeHook` under that lock
// alone, without `mutex`.
void CanDrive::SetHooks(CanDriveHooks hooks) {
    std::lock_guard lock(impl_->mutex);
    {
        std::lock_guard eventLock(impl_->eventMutex);
        impl_->wakeHook = hooks.wake;
    }
    impl_->hooks = std::move(hooks);
}

// A second Start does nothing. Events queued before Start are discarded, and an already powered
// model gets PowerOn here directly.
void CanDrive::Start() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started) {
        return;
    }
    {
        std::lock_guard eventLock(impl_->eventMutex);
        impl_->events.clear();
    }
    impl_->started = true;
    if (drive_->Powered()) {
        impl_->PowerOn();
    }
}

void CanDrive::Receive(const CanFrame& frame) {
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    if (!d.started) {
        return;
    }
    // Events are worked off before dispatch so the frame meets the current power state, and again
    // afterwards so events the frame itself caused (an SDO write, say) are handled in the same
    // call.
    d.WorkOffEvents();
    if (!d.present || !d.powered) {
        return;
    }
    // Extended and LSS frames reach their hooks whatever the node id or NMT state. Everything else
    // needs a node id and a state past initialisation.
    if (frame.extended) {
        if (d.hooks.extended) {
            d.hooks.extended(frame);
        }
    } else if (frame.id == kLssMasterCobId && !frame.remote) {
        if (d.hooks.lss) {
            d.hooks.lss(frame);
        }
    } else if (d.nodeId != kUnconfiguredNodeId && d.state != NmtState::kInitialising) {
        if (frame.id == kNmtCobId && !frame.remote) {
            d.OnNmt(frame);
        } else if (frame.id == (d.comm.syncCobId & kStandardIdMask) && !frame.remote) {
            if (d.state == NmtState::kOperational) {
                d.PdosOnSync();
            }
        } else if (frame.id == kSdoRequestCobBase + d.nodeId && !frame.remote) {
            if (d.state != NmtState::kStopped) {
                d.OnSdo(frame);
            }
        } else if (frame.id == kErrorControlCobBase + d.nodeId && frame.remote) {
            d.OnGuard();
        } else if (frame.remote && d.state == NmtState::kOperational) {
            d.PdoOnRemote(frame);
        }
    }
    d.WorkOffEvents();
}

void CanDrive::Poll() {
    impl_->Poll();
}

std::optional<CanDrive::Clock::time_point> CanDrive::NextDue() const {
    return impl_->NextDue();
}

// Frames sent as answers are subject to the no-answer and late faults; own frames are not.
void CanDrive::Send(const CanFrame& frame, bool answer) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started) {
        impl_->Emit(frame, answer ? Impl::FrameKind::kAnswer : Impl::FrameKind::kOwn);
    }
}

std::uint8_t CanDrive::NodeId() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->nodeId;
}

NmtState CanDrive::State() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

void CanDrive::ResetCommunication() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started && impl_->powered) {
        impl_->ResetCommunicationLocked(ResetKind::kCommunication);
        // The new node id may come with a heartbeat to schedule, so the owner's loop has to look
        // at NextDue again.
        impl_->WakeOwner();  // the heartbeat may run again
    }
}

void CanDrive::ActivateBitTiming(unsigned kbit, std::chrono::milliseconds switchDelay) {
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    // A zero or negative delay switches the rate at once, with no silence. Otherwise, with 100 ms
    // at time t, the rate changes at t+100 and the drive stays silent until t+200.
    if (switchDelay.count() <= 0) {
        if (d.hooks.bitRateChanged) {
            d.hooks.bitRateChanged(kbit);
        }
        return;
    }
    const auto now = d.Now();
    d.bitRateSwitch = std::make_pair(now + switchDelay, kbit);
    d.muteUntil = now + 2 * switchDelay;
    d.WakeOwner();
}

void CanDrive::SetFault(const CanFault& fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->fault = fault;
}

void CanDrive::SetSdoAbort(std::uint16_t index, std::uint8_t subindex, std::uint32_t abortCode) {
    std::lock_guard lock(impl_->mutex);
    // The key is index << 8 | subindex, so 0x6040:0 becomes 0x604000. kAbortNone removes the
    // entry.
    const std::uint32_t key = (static_cast<std::uint32_t>(index) << 8) | subindex;
    if (abortCode == kAbortNone) {
        impl_->sdoAborts.erase(key);
    } else {
        impl_->sdoAborts[key] = abortCode;
    }
}

void CanDrive::ClearSdoAborts() {
    std::lock_guard lock(impl_->mutex);
    impl_->sdoAborts.clear();
}

void CanDrive::SetPresent(bool present) {
    std::lock_guard lock(impl_->mutex);
    impl_->present = present;
    // A drive that is taken away drops the answers it was holding back instead of sending them
    // later.
    if (!present) {
        impl_->late.clear();
    }
}

bool CanDrive::Present() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->present;
}

// --- Impl ---------------------------------------------------------------------------------------

CanDrive::Impl::TimePoint CanDrive::Impl::Now() const {
    return clock();
}

void CanDrive::Impl::WakeOwner() const {
    if (hooks.wake) {
        hooks.wake();
    }
}

bool CanDrive::Impl::Silent(TimePoint now) const {
    return !present || !powered || fault.kind == CanFault::Kind::kMute || (muteUntil && now < *muteUntil);
}

// Frames emitted while silent are dropped, not deferred.
void CanDrive::Impl::Emit(const CanFrame& frame, FrameKind kind) {
    const TimePoint now = Now();
    if (Silent(now)) {
        return;
    }
    if (kind == FrameKind::kAnswer) {
        // A fault count of 0 hits nothing, a positive count hits that many answers, and a negative
        // count never runs down and hits every answer.
        const bool hit = (fault.kind == CanFault::Kind::kNoAnswer || fault.kind == CanFault::Kind::kLate) &&
                         fault.count != 0;
        if (hit && fault.count > 0) {
            --fault.count;
        }
        if (hit && fault.kind == CanFault::Kind::kNoAnswer) {
            return;
        }
        // Once any answer is held back, later answers queue behind it, even unfaulted ones, so
        // answers keep their order. Each due time is at least the previous one's.
        if (hit || !late.empty()) {
            TimePoint due = hit ? now + fault.delay : now;
            if (!late.empty()) {
                due = std::max(due, late.back().first);
            }
            late.emplace_back(due, frame);
            return;
        }
    }
    send(frame);
}

// Sends every held answer whose time has come, in order. One that falls due while the drive is
// silent is discarded.
void CanDrive::Impl::FlushLate(TimePoint now) {
    while (!late.empty() && late.front().first <= now) {
        const CanFrame frame = late.front().second;
        late.pop_front();
        if (!Silent(now)) {
            send(frame);
        }
    }
}

// One event is taken at a time, and `eventMutex` is released before handling it. Handling may
// write to the model, whose listener then pushes under `eventMutex`; the loop picks those new
// events up too.
void CanDrive::Impl::WorkOffEvents() {
    while (true) {
        sim::DriveEvent event;
        {
            std::lock_guard lock(eventMutex);
            if (events.empty()) {
                return;
            }
            event = events.front();
            events.pop_front();
        }
        OnDriveEvent(event);
    }
}

void CanDrive::Impl::OnDriveEvent(const sim::DriveEvent& event) {
    switch (event.kind) {
        // Power off drops all communication timers, held answers and the pending bit-rate switch.
        // The node id stays until the next power-on.
        case sim::DriveEvent::Kind::kPoweredOff:
            powered = false;
            state = NmtState::kInitialising;
            sdo.Reset();
            late.clear();
            nextHeartbeat.reset();
            muteUntil.reset();
            bitRateSwitch.reset();
            ResetPdos();
            return;
        case sim::DriveEvent::Kind::kPoweredOn:
            PowerOn();
            return;
        case sim::DriveEvent::Kind::kValueChanged:
            break;
    }
    if (!powered) {
        return;
    }
    // A new nonzero entry in error history subindex 1 becomes an emergency carrying its low 16
    // bits and the error register, or 0 if that cannot be read. `errorSignalled` is set only if
    // SendEmergency accepted it.
    if (event.index == sim::kErrorHistoryIndex && event.subindex == 1 && event.value.value != 0) {
        const auto errorRegister = owner.drive_->Peek(sim::kErrorRegisterIndex, 0);
        if (SendEmergency(static_cast<std::uint16_t>(event.value.value),
                          static_cast<std::uint8_t>(errorRegister ? errorRegister->value : 0))) {
            errorSignalled = true;
        }
    } else if (event.index == sim::kStatuswordIndex) {
        CheckErrorReset();
    }
    PdosOnChange(Now());
    if (hooks.valueChanged) {
        hooks.valueChanged(event);
    }
}

void CanDrive::Impl::PowerOn() {
    powered = true;
    errorSignalled = false;
    muteUntil.reset();
    bitRateSwitch.reset();
    // The node id is chosen before the bit-rate hook runs, and the boot-up frame goes out only
    // after the connection has moved to the power-on rate. A rate of 0 keeps the current one.
    const std::uint8_t next = NodeIdAtReset(ResetKind::kApplication);
    if (hooks.bitRateAtPowerOn && hooks.bitRateChanged) {
        if (const unsigned kbit = hooks.bitRateAtPowerOn(); kbit != 0) {
            hooks.bitRateChanged(kbit);
        }
    }
    ResetCommunicationTo(next);
}

// A hook answer that IsCanNodeIdSetting rejects, or a missing hook, falls back to the factory node
// id.
std::uint8_t CanDrive::Impl::NodeIdAtReset(ResetKind kind) {
    if (hooks.nodeIdAtReset) {
        const std::uint8_t asked = hooks.nodeIdAtReset(kind);
        if (sim::IsCanNodeIdSetting(asked)) {
            return asked;
        }
    }
    return factoryNodeId;
}

void CanDrive::Impl::ResetCommunicationLocked(ResetKind kind) {
    ResetCommunicationTo(NodeIdAtReset(kind));
}

void CanDrive::Impl::ResetCommunicationTo(std::uint8_t next) {
    sdo.Reset();
    late.clear();
    // The stored parameters are rebased from the node id they were kept under to the new one.
    // Without a node id they are loaded unchanged.
    comm = next == kUnconfiguredNodeId ? stored : detail::RebaseCommParams(stored, storedNodeId, next);
    nodeId = next;
    guardToggle = 0;
    ResetPdos();
    nextHeartbeat.reset();
    state = NmtState::kInitialising;
    if (nodeId == kUnconfiguredNodeId) {
        // Without a node id the drive stays in initialisation; only LSS reaches it.
        return;
    }
    // The boot-up frame carries the initialising state byte and is emitted before the state moves
    // on. The first heartbeat follows one full period later.
    Emit(MakeFrame(kErrorControlCobBase + nodeId, {static_cast<std::uint8_t>(NmtState::kInitialising)}),
         FrameKind::kOwn);
    state = NmtState::kPreOperational;
    if (comm.heartbeatMs != 0) {
        nextHeartbeat = Now() + std::chrono::milliseconds(comm.heartbeatMs);
    }
}

// Entering the current state again does nothing. Stopped resets the SDO server; Operational starts
// the PDOs.
void CanDrive::Impl::SetState(NmtState next) {
    if (next == state) {
        return;
    }
    state = next;
    if (next == NmtState::kStopped) {
        sdo.Reset();
    } else if (next == NmtState::kOperational) {
        PdosOnOperational();
    }
}

void CanDrive::Impl::OnNmt(const CanFrame& frame) {
    if (frame.len != kNmtFrameLength) {
        return;
    }
    const std::uint8_t target = frame.data[1];
    // The target byte must be either the all-nodes value or this node's id.
    if (target != kAllNodes && target != nodeId) {
        return;
    }
    switch (frame.data[0]) {
        case kNmtStart:
            SetState(NmtState::kOperational);
            break;
        case kNmtStop:
            SetState(NmtState::kStopped);
            break;
        case kNmtEnterPreOperational:
            SetState(NmtState::kPreOperational);
            break;
        case kNmtResetNode:
            // The model resets as on its reset command; its power-on event resets the communication.
            if (owner.drive_->Write(sim::kResetCommandIndex, 0, sim::kResetCommandWord) !=
                sim::WriteResult::kOk) {
                owner.drive_->PowerCycle();
            }
            break;
        case kNmtResetCommunication:
            ResetCommunicationLocked(ResetKind::kCommunication);
            break;
        default:
            break;
    }
}

void CanDrive::Impl::OnSdo(const CanFrame& frame) {
    if (frame.len != kSdoFrameLength) {
        return;
    }
    detail::SdoFrame request{};
    std::copy_n(frame.data, kSdoFrameLength, request.begin());
    // An access fault of the drive model on the object and direction a new transfer asks for: no
    // answer at all, or an abort.
    const std::uint8_t command = request[0] & kSdoCommandMask;
    // The model's access faults are checked only for a new transfer (server idle, initiate upload
    // or download). Segments of a running transfer go straight to the SDO server.
    if (!sdo.Busy() && (command == kSdoClientInitiateDownload || command == kSdoClientInitiateUpload)) {
        const auto index = static_cast<std::uint16_t>(request[1] | (request[2] << 8));
        const std::uint8_t subindex = request[3];
        const auto direction =
            command == kSdoClientInitiateUpload ? sim::AccessDirection::kRead : sim::AccessDirection::kWrite;
        switch (owner.drive_->AccessFaultOf(index, subindex, direction)) {
            case sim::AccessFault::kSilence:
                return;
            case sim::AccessFault::kAbort: {
                const auto abort = detail::SdoServer::AbortFrame(index, subindex, kAbortGeneral);
                CanFrame out;
                out.id = kSdoResponseCobBase + nodeId;
                out.len = kSdoFrameLength;
                std::copy(abort.begin(), abort.end(), out.data);
                Emit(out, FrameKind::kAnswer);
                return;
            }
            case sim::AccessFault::kNone:
                break;
        }
    }
    if (const auto answer = sdo.OnRequest(request, Now())) {
        CanFrame out;
        out.id = kSdoResponseCobBase + nodeId;
        out.len = kSdoFrameLength;
        std::copy(answer->begin(), answer->end(), out.data);
        Emit(out, FrameKind::kAnswer);
    }
}

void CanDrive::Impl::OnGuard() {
    if (comm.heartbeatMs != 0) {
        return;  // the heartbeat replaces node guarding
    }
    // The answer byte is the toggle bit OR'd with the NMT state. The toggle flips after each
    // answer and starts at 0 after a reset communication.
    Emit(MakeFrame(kErrorControlCobBase + nodeId,
                   {static_cast<std::uint8_t>(guardToggle | static_cast<std::uint8_t>(state))}),
         FrameKind::kAnswer);
    guardToggle ^= kGuardToggle;
}

void CanDrive::Impl::SendHeartbeat(TimePoint /*now*/) {
    Emit(MakeFrame(kErrorControlCobBase + nodeId, {static_cast<std::uint8_t>(state)}), FrameKind::kOwn);
}

// Emergencies go out only in pre-operational or operational and only while the COB-ID's invalid
// bit is clear. The eight bytes are the code least significant first, the error register, then
// five zeros. True means the frame was handed to Emit, which still drops it while silent.
bool CanDrive::Impl::SendEmergency(std::uint16_t code, std::uint8_t errorRegister) {
    if ((state != NmtState::kPreOperational && state != NmtState::kOperational) ||
        (comm.emergencyCobId & kCobIdInvalid) != 0) {
        return false;
    }
    Emit(MakeFrame(comm.emergencyCobId & kStandardIdMask,
                   {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8), errorRegister, 0,
                    0, 0, 0, 0}),
         FrameKind::kOwn);
    return true;
}

// After an error emergency, the first time the error register reads 0 sends a single error-reset
// emergency.
void CanDrive::Impl::CheckErrorReset() {
    if (!errorSignalled) {
        return;
    }
    const auto errorRegister = owner.drive_->Peek(sim::kErrorRegisterIndex, 0);
    if (errorRegister && errorRegister->value == 0) {
        errorSignalled = false;
        SendEmergency(kErrorResetCode, 0);
    }
}

void CanDrive::Impl::Poll() {
    std::lock_guard lock(mutex);
    if (!started) {
        return;
    }
    WorkOffEvents();
    const TimePoint now = Now();
    // The bit-rate switch and the end of the mute run even while unpowered; power off clears both
    // anyway.
    if (bitRateSwitch && now >= bitRateSwitch->first) {
        const unsigned kbit = bitRateSwitch->second;
        bitRateSwitch.reset();
        if (hooks.bitRateChanged) {
            hooks.bitRateChanged(kbit);
        }
    }
    if (muteUntil && now >= *muteUntil) {
        muteUntil.reset();
    }
    FlushLate(now);
    if (!powered) {
        return;
    }
    if (const auto abort = sdo.OnTime(now)) {
        CanFrame out;
        out.id = kSdoResponseCobBase + nodeId;
        out.len = kSdoFrameLength;
        std::copy(abort->begin(), abort->end(), out.data);
        Emit(out, FrameKind::kAnswer);
    }
    // The heartbeat keeps its phase by adding the period. With period 100 and due 1000, a poll at
    // 1050 sends and sets 1100. A poll at 1350 would give 1100, still behind, so the next one is
    // set to 1450.
    if (nextHeartbeat && now >= *nextHeartbeat) {
        SendHeartbeat(now);
        const auto period = std::chrono::milliseconds(comm.heartbeatMs);
        *nextHeartbeat += period;
        if (*nextHeartbeat <= now) {
            *nextHeartbeat = now + period;
        }
    }
    PdosOnTime(now);
}

// Queued model events make the drive due at once, so the owner polls and works them off. Otherwise
// the earliest of the held answers, the bit-rate switch and the mute end applies, plus the SDO
// timeout, heartbeat and PDO timers while powered. Nullopt means nothing is pending.
std::optional<CanDrive::Impl::TimePoint> CanDrive::Impl::NextDue() const {
    std::lock_guard lock(mutex);
    if (!started) {
        return std::nullopt;
    }
    const TimePoint now = Now();
    {
        std::lock_guard eventLock(eventMutex);
        if (!events.empty()) {
            return now;
        }
    }
    std::optional<TimePoint> due;
    auto consider = [&due](std::optional<TimePoint> at) {
        if (at && (!due || *at < *due)) {
            due = at;
        }
    };
    if (!late.empty()) {
        consider(late.front().first);
    }
    if (bitRateSwitch) {
        consider(bitRateSwitch->first);
    }
    consider(muteUntil);
    if (powered) {
        consider(sdo.Deadline());
        consider(nextHeartbeat);
        consider(PdoDue(now));
    }
    return due;
}

}  // namespace kinetra::simcan
