// The transmit PDOs of the drive and the SYNC they follow.
#include "CanDriveImpl.h"

namespace kinetra::simcan {

namespace {

// How often the drive looks for changed data of its event-driven PDOs besides its own events.
constexpr auto kPdoSamplePeriod = std::chrono::milliseconds(10);
// The low byte of a mapping entry is the mapped length in bits.
constexpr std::uint32_t kMappingBitsMask = 0xFF;
// Inhibit times count in steps of 100 µs, so an inhibit of 25 is 2.5 ms.
constexpr unsigned kInhibitUnitUs = 100;

struct Mapped {
    std::uint16_t index;
    std::uint8_t subindex;
    unsigned bits;
};

// Splits a mapping entry into its fields. For example, 0x20000310 gives index 0x2000, subindex
// 0x03 and 16 bits.
Mapped Decode(std::uint32_t mapping) {
    return Mapped{static_cast<std::uint16_t>(mapping >> 16), static_cast<std::uint8_t>(mapping >> 8),
                  mapping & kMappingBitsMask};
}

// Types from kPdoEventManufacturer upward are driven by events and timers here; lower types are
// handled by PdosOnSync and PdoOnRemote.
bool EventDriven(const detail::TpdoParams& pdo) {
    return pdo.type >= kPdoEventManufacturer;
}

}  // namespace

// Serves as WriteCommObject's MappingCheck. It rejects communication objects, unreadable or text
// registers, and any bit length other than exactly the register's width, so a 4-byte register must
// be mapped with 32 bits.
std::uint32_t CanDrive::Impl::CheckMapping(std::uint32_t mapping) const {
    const Mapped m = Decode(mapping);
    if (detail::IsCommObject(m.index)) {
        return kAbortNotMappable;
    }
    const auto info = owner.drive_->Info(m.index, m.subindex);
    if (!info) {
        // Tells a missing subindex of a known record apart from an object that does not exist at
        // all.
        return highestSubindex.contains(m.index) ? kAbortNoSubindex : kAbortNoObject;
    }
    if (!info->readable || info->dataType == sim::kRegisterTypeText8 || m.bits != 8u * info->width) {
        return kAbortNotMappable;
    }
    return kAbortNone;
}

// Packs the mapped values in order using Peek; a value Peek does not return packs as zeros. Each
// entry contributes its bit count / 8 bytes, and packing stops once 8 bytes are filled. `length`
// comes out as the number of bytes written.
std::array<std::uint8_t, 8> CanDrive::Impl::PackPdo(const detail::TpdoParams& pdo,
                                                    std::uint8_t& length) const {
    std::array<std::uint8_t, 8> data{};
    length = 0;
    for (std::size_t i = 0; i < pdo.mappedCount; ++i) {
        const Mapped m = Decode(pdo.mapping[i]);
        const auto value = owner.drive_->Peek(m.index, m.subindex);
        const std::uint64_t bits = value ? value->Bits() : 0;
        for (unsigned b = 0; b < m.bits / 8 && length < data.size(); ++b) {
            data[length++] = static_cast<std::uint8_t>(bits >> (8 * b));
        }
    }
    return data;
}

// Sending restarts the inhibit time (lastTime) and the event timer (timerFrom) and clears any
// pending send. It also keeps the packed bytes as lastSent, which is what change detection
// compares against.
void CanDrive::Impl::SendPdo(std::size_t n, TimePoint now) {
    const detail::TpdoParams& pdo = comm.tpdo[n];
    CanFrame frame;
    frame.id = pdo.cobId & kStandardIdMask;
    const auto data = PackPdo(pdo, frame.len);
    std::copy(data.begin(), data.end(), frame.data);
    Emit(frame, FrameKind::kOwn);
    PdoRuntime& rt = pdos[n];
    rt.lastSent = data;
    rt.lastTime = now;
    rt.timerFrom = now;
    rt.pending = false;
}

void CanDrive::Impl::ResetPdos() {
    // Clears the runtime of every PDO and drops the sampling schedule.
    pdos = {};
    nextSample.reset();
}

// On entering operational, each valid event-driven PDO is sent once. This also gives change
// detection its first lastSent.
void CanDrive::Impl::PdosOnOperational() {
    const TimePoint now = Now();
    ResetPdos();
    for (std::size_t n = 0; n < kTpdoCount; ++n) {
        if (comm.tpdo[n].Valid() && EventDriven(comm.tpdo[n])) {
            SendPdo(n, now);
        }
    }
}

// Sends a PDO only when its packed data differs from the last data sent. Inside the inhibit time
// it only marks the PDO pending, and PdosOnTime sends it later. For example, with inhibit 50 (5
// ms), a change 2 ms after a send is sent at the 5 ms mark.
void CanDrive::Impl::PdosOnChange(TimePoint now) {
    if (state != NmtState::kOperational) {
        return;
    }
    for (std::size_t n = 0; n < kTpdoCount; ++n) {
        const detail::TpdoParams& pdo = comm.tpdo[n];
        PdoRuntime& rt = pdos[n];
        if (!pdo.Valid() || !EventDriven(pdo)) {
            continue;
        }
        std::uint8_t length = 0;
        // A PDO that has never been sent has no lastSent, so it always counts as changed.
        if (rt.lastSent && PackPdo(pdo, length) == *rt.lastSent) {
            continue;
        }
        const auto inhibit = std::chrono::microseconds(pdo.inhibit * kInhibitUnitUs);
        if (!rt.lastTime || now >= *rt.lastTime + inhibit) {
            SendPdo(n, now);
        } else {
            rt.pending = true;
        }
    }
}

// For each PDO, a pending send whose inhibit time has passed takes precedence over the event
// timer; either send restarts both times. Afterwards, while any valid event-driven PDO exists,
// changed data is looked for once every kPdoSamplePeriod.
void CanDrive::Impl::PdosOnTime(TimePoint now) {
    if (state != NmtState::kOperational) {
        return;
    }
    bool sampled = false;
    for (std::size_t n = 0; n < kTpdoCount; ++n) {
        const detail::TpdoParams& pdo = comm.tpdo[n];
        const PdoRuntime& rt = pdos[n];
        if (!pdo.Valid() || !EventDriven(pdo)) {
            continue;
        }
        sampled = true;
        const auto inhibit = std::chrono::microseconds(pdo.inhibit * kInhibitUnitUs);
        const auto timer = std::chrono::milliseconds(pdo.eventTimer);
        if (rt.pending && (!rt.lastTime || now >= *rt.lastTime + inhibit)) {
            SendPdo(n, now);
        } else if (pdo.eventTimer != 0 && (!rt.timerFrom || now >= *rt.timerFrom + timer)) {
            SendPdo(n, now);
        }
    }
    // With no event-driven PDO left, the sampling schedule is dropped, so the next such PDO
    // samples at once.
    if (!sampled) {
        nextSample.reset();
    } else if (!nextSample || now >= *nextSample) {
        PdosOnChange(now);
        nextSample = now + kPdoSamplePeriod;
    }
}

// Returns the earliest time at which PdosOnTime has work to do, or nothing when the drive is not
// operational or no valid event-driven PDO exists. A missing nextSample, lastTime or timerFrom
// counts as now, which makes that item due at once.
std::optional<CanDrive::Impl::TimePoint> CanDrive::Impl::PdoDue(TimePoint now) const {
    if (state != NmtState::kOperational) {
        return std::nullopt;
    }
    std::optional<TimePoint> due;
    auto consider = [&due](TimePoint at) {
        if (!due || at < *due) {
            due = at;
        }
    };
    for (std::size_t n = 0; n < kTpdoCount; ++n) {
        const detail::TpdoParams& pdo = comm.tpdo[n];
        const PdoRuntime& rt = pdos[n];
        if (!pdo.Valid() || !EventDriven(pdo)) {
            continue;
        }
        consider(nextSample.value_or(now));
        if (rt.pending) {
            consider(rt.lastTime.value_or(now) + std::chrono::microseconds(pdo.inhibit * kInhibitUnitUs));
        }
        if (pdo.eventTimer != 0) {
            consider(rt.timerFrom.value_or(now) + std::chrono::milliseconds(pdo.eventTimer));
        }
    }
    return due;
}

// Handles one SYNC for every valid PDO. An acyclic PDO is sent when its data changed or it was
// never sent. Cyclic types send on every type-th SYNC: type 3 sends on the 3rd, 6th and so on
// after a reset. RTR-only-sync PDOs just keep a sample for a later remote request. Event-driven
// types do nothing here.
void CanDrive::Impl::PdosOnSync() {
    const TimePoint now = Now();
    for (std::size_t n = 0; n < kTpdoCount; ++n) {
        const detail::TpdoParams& pdo = comm.tpdo[n];
        PdoRuntime& rt = pdos[n];
        if (!pdo.Valid()) {
            continue;
        }
        std::uint8_t length = 0;
        if (pdo.type == kPdoSyncAcyclic) {
            if (!rt.lastSent || PackPdo(pdo, length) != *rt.lastSent) {
                SendPdo(n, now);
            }
        } else if (pdo.type <= kPdoSyncCyclicLast) {
            if (++rt.syncCount >= pdo.type) {
                rt.syncCount = 0;
                SendPdo(n, now);
            }
        } else if (pdo.type == kPdoSyncRtr) {
            rt.syncSample = PackPdo(pdo, length);
        }
    }
}

// Answers a remote frame with the first valid PDO whose identifier matches and whose COB-ID allows
// remote requests. An RTR-only-sync PDO that holds a SYNC sample answers with that sample; PackPdo
// is called there only to get the length under the current mapping. Any other PDO is packed and
// sent from the current values. Returns false when no PDO claims the frame.
bool CanDrive::Impl::PdoOnRemote(const CanFrame& frame) {
    for (std::size_t n = 0; n < kTpdoCount; ++n) {
        const detail::TpdoParams& pdo = comm.tpdo[n];
        if (!pdo.Valid() || (pdo.cobId & kCobIdNoRtr) != 0 || (pdo.cobId & kStandardIdMask) != frame.id) {
            continue;
        }
        if (pdo.type == kPdoSyncRtr && pdos[n].syncSample) {
            CanFrame out;
            out.id = frame.id;
            std::uint8_t length = 0;
            PackPdo(pdo, length);
            out.len = length;
            std::copy(pdos[n].syncSample->begin(), pdos[n].syncSample->end(), out.data);
            Emit(out, FrameKind::kOwn);
        } else {
            SendPdo(n, Now());
        }
        return true;
    }
    return false;
}

}  // namespace kinetra::simcan
