// The state of a CanDrive, shared by its sources: CanDrive.cpp (dispatch, NMT, error control,
// emergency, faults), CanDriveObjects.cpp (the object dictionary the SDO server sees) and
// CanDrivePdo.cpp (the transmit PDOs and SYNC).
//
// Threads: every member below `mutex` is guarded by it; `events` by `eventMutex` (taken under the
// drive model's lock by the listener, and under `mutex` by the work-off, never the other way).
#pragma once

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "CommObjects.h"
#include "SdoServer.h"
#include "kinetra/simcan/CanDrive.h"

namespace kinetra::simcan {

struct CanDrive::Impl final : detail::SdoObjects {
    using TimePoint = Clock::time_point;

    // What kind of frame the drive sends: answers are subject to the answer faults.
    enum class FrameKind : std::uint8_t { kAnswer, kOwn };

    // Transmission state of one TPDO.
    struct PdoRuntime {
        std::optional<std::array<std::uint8_t, 8>> lastSent;  // data of the last transmission
        std::optional<TimePoint> lastTime;                    // of the last transmission (inhibit time)
        std::optional<TimePoint> timerFrom;                   // the event timer runs from here
        bool pending = false;                                 // changed while the inhibit time ran
        unsigned syncCount = 0;
        std::optional<std::array<std::uint8_t, 8>> syncSample;  // type 252: data at the last SYNC
    };

    Impl(CanDrive& owner, FrameSender sendFunction, const CanDriveOptions& options);

    // detail::SdoObjects
    std::uint32_t Find(std::uint16_t index, std::uint8_t subindex, Entry& entry) override;
    std::uint32_t Read(std::uint16_t index, std::uint8_t subindex, std::vector<std::uint8_t>& data) override;
    std::uint32_t Write(std::uint16_t index, std::uint8_t subindex,
                        std::span<const std::uint8_t> data) override;

    TimePoint Now() const;
    // A public call set a timer: the owner's Poll loop looks at NextDue again.
    void WakeOwner() const;
    void Emit(const CanFrame& frame, FrameKind kind);
    bool Silent(TimePoint now) const;
    void FlushLate(TimePoint now);

    void WorkOffEvents();
    void OnDriveEvent(const sim::DriveEvent& event);
    void PowerOn();
    std::uint8_t NodeIdAtReset(ResetKind kind);
    void ResetCommunicationLocked(ResetKind kind);
    void ResetCommunicationTo(std::uint8_t next);
    void SetState(NmtState next);

    void OnNmt(const CanFrame& frame);
    void OnSdo(const CanFrame& frame);
    void OnGuard();
    void SendHeartbeat(TimePoint now);
    bool SendEmergency(std::uint16_t code, std::uint8_t errorRegister);
    void CheckErrorReset();

    // Transmit PDOs (CanDrivePdo.cpp).
    std::uint32_t CheckMapping(std::uint32_t mapping) const;
    std::array<std::uint8_t, 8> PackPdo(const detail::TpdoParams& pdo, std::uint8_t& length) const;
    void SendPdo(std::size_t n, TimePoint now);
    void ResetPdos();
    void PdosOnOperational();
    void PdosOnChange(TimePoint now);
    void PdosOnTime(TimePoint now);
    void PdosOnSync();
    bool PdoOnRemote(const CanFrame& frame);
    std::optional<TimePoint> PdoDue(TimePoint now) const;

    void Poll();
    std::optional<TimePoint> NextDue() const;

    CanDrive& owner;
    const FrameSender send;
    const std::uint8_t factoryNodeId;
    std::function<TimePoint()> clock;

    mutable std::recursive_mutex mutex;
    CanDriveHooks hooks;
    int listenerId = 0;
    bool started = false;
    bool powered = false;
    bool present = true;
    NmtState state = NmtState::kInitialising;
    std::uint8_t nodeId;
    detail::CommParams comm;
    detail::CommParams stored;                              // what reset communication loads
    std::uint8_t storedNodeId;                              // the node id `stored` was kept under
    std::map<std::uint16_t, std::uint8_t> highestSubindex;  // of every index of the drive model
    detail::SdoServer sdo;
    std::optional<TimePoint> nextHeartbeat;
    std::uint8_t guardToggle = 0;
    bool errorSignalled = false;  // an emergency with an error code went out, no reset yet
    std::array<PdoRuntime, kTpdoCount> pdos{};
    std::optional<TimePoint> nextSample;  // change check of event-driven PDOs

    CanFault fault;
    std::map<std::uint32_t, std::uint32_t> sdoAborts;  // index << 8 | subindex -> abort code
    std::deque<std::pair<TimePoint, CanFrame>> late;   // answers held back, in due order
    std::optional<TimePoint> muteUntil;                // LSS switch delays
    std::optional<std::pair<TimePoint, unsigned>> bitRateSwitch;

    mutable std::mutex eventMutex;
    std::deque<sim::DriveEvent> events;
    std::function<void()> wakeHook;  // the `wake` hook, for the listener
};

}  // namespace kinetra::simcan
