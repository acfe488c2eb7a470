// The object dictionary the SDO server sees: the front-end's communication objects, every register
// of the drive model, and sub 0 of the model's records that lack it.
#include <algorithm>

#include "CanDriveImpl.h"
#include "kinetra/families/RegisterTypes.h"
#include "kinetra/sim/SimConstants.h"

namespace kinetra::simcan {

namespace {

// Sub 0 of a record that the drive model lacks is read as one byte holding that record's highest
// subindex.
constexpr std::uint8_t kHighestSubindexWidth = 1;

// Maps the drive model's write outcome to an SDO abort code. kNotPowered and any value the switch
// does not name fall through to the general abort. The index is used only to tell a refused store
// or restore apart from any other refusal.
std::uint32_t AbortOfWrite(sim::WriteResult result, std::uint16_t index) {
    switch (result) {
        case sim::WriteResult::kOk:
            return kAbortNone;
        case sim::WriteResult::kNoSuchRegister:
            return kAbortNoObject;
        case sim::WriteResult::kReadOnly:
            return kAbortReadOnly;
        case sim::WriteResult::kOutOfRange:
            return kAbortValueRange;
        case sim::WriteResult::kRefused:
            // CiA 301: a store or restore with a wrong signature is refused as not stored.
            return index == sim::kStoreParametersIndex || index == sim::kRestoreDefaultsIndex
                       ? kAbortNotStored
                       : kAbortValueRange;
        case sim::WriteResult::kNotPowered:
            break;
    }
    return kAbortGeneral;
}

// Replaces the contents of `data` with the low `width` bytes of `bits`, least significant byte
// first. For example, bits 0x1234 with width 2 gives {0x34, 0x12}.
void PutLittleEndian(std::uint64_t bits, std::size_t width, std::vector<std::uint8_t>& data) {
    data.clear();
    for (std::size_t i = 0; i < width; ++i) {
        data.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
}

// Assembles at most the first 8 bytes, least significant first. Any further bytes are ignored, and
// an empty span gives 0.
std::uint64_t GetLittleEndian(std::span<const std::uint8_t> data) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < data.size() && i < sizeof bits; ++i) {
        bits |= static_cast<std::uint64_t>(data[i]) << (8 * i);
    }
    return bits;
}

}  // namespace

// Resolves an entry in a fixed order. A code stored in sdoAborts for this exact index and subindex
// wins over everything, then come the front-end's communication objects, then the drive model, and
// last the sub 0 supplied for records in highestSubindex. The key packs the pair as index << 8 |
// subindex, so index 0x2000 sub 3 gives 0x200003.
std::uint32_t CanDrive::Impl::Find(std::uint16_t index, std::uint8_t subindex, Entry& entry) {
    if (const auto abort = sdoAborts.find((static_cast<std::uint32_t>(index) << 8) | subindex);
        abort != sdoAborts.end()) {
        return abort->second;
    }
    if (detail::IsCommObject(index)) {
        detail::CommEntry comm;
        if (const std::uint32_t code = detail::FindCommObject(index, subindex, comm)) {
            return code;
        }
        // Communication objects are always readable and keep the last flag set; among model
        // registers only text registers clear it.
        entry = Entry{true, comm.writable, comm.width, true};
        return kAbortNone;
    }
    if (const auto info = owner.drive_->Info(index, subindex)) {
        const bool text = info->dataType == sim::kRegisterTypeText8;
        entry = Entry{info->readable, info->writable, info->width, !text};
        return kAbortNone;
    }
    // This point is reached only when neither the front-end nor the model knows the entry.
    const auto record = highestSubindex.find(index);
    if (record == highestSubindex.end()) {
        return kAbortNoObject;
    }
    if (subindex != 0) {
        return kAbortNoSubindex;
    }
    entry = Entry{true, false, kHighestSubindexWidth, true};
    return kAbortNone;
}

// Expects an entry that Find has already accepted. The communication-object lookup's result is not
// checked here, and highestSubindex.at throws for an index it does not hold.
std::uint32_t CanDrive::Impl::Read(std::uint16_t index, std::uint8_t subindex,
                                   std::vector<std::uint8_t>& data) {
    if (detail::IsCommObject(index)) {
        detail::CommEntry comm;
        detail::FindCommObject(index, subindex, comm);
        PutLittleEndian(detail::ReadCommObject(this->comm, nodeId, index, subindex), comm.width, data);
        return kAbortNone;
    }
    if (!owner.drive_->HasRegister(index, subindex)) {
        PutLittleEndian(highestSubindex.at(index), kHighestSubindexWidth, data);
        return kAbortNone;
    }
    const auto value = owner.drive_->Read(index, subindex);
    if (!value) {
        return kAbortGeneral;
    }
    // The register's full width is written first; for text it is then cut at the zero byte.
    PutLittleEndian(value->Bits(), value->width, data);
    if (value->dataType == sim::kRegisterTypeText8) {
        // A visible string: the characters up to the first zero byte.
        data.erase(std::find(data.begin(), data.end(), 0), data.end());
    }
    return kAbortNone;
}

std::uint32_t CanDrive::Impl::Write(std::uint16_t index, std::uint8_t subindex,
                                    std::span<const std::uint8_t> data) {
    // The payload is decoded before the target is known, so both branches see the same
    // little-endian value; communication objects take only its low 32 bits.
    const std::uint64_t bits = GetLittleEndian(data);
    if (detail::IsCommObject(index)) {
        // A copy taken before the write, so that only a real change of the heartbeat time restarts
        // its schedule.
        const detail::CommParams before = comm;
        const std::uint32_t code =
            detail::WriteCommObject(comm, index, subindex, static_cast<std::uint32_t>(bits),
                                    [this](std::uint32_t m) { return CheckMapping(m); });
        if (code != kAbortNone) {
            return code;
        }
        // Writing the same heartbeat time again leaves the next heartbeat where it was. Writing 0
        // stops heartbeats, because nextHeartbeat is left empty.
        if (index == kProducerHeartbeatIndex && comm.heartbeatMs != before.heartbeatMs) {
            nextHeartbeat.reset();
            if (comm.heartbeatMs != 0) {
                nextHeartbeat = Now() + std::chrono::milliseconds(comm.heartbeatMs);
            }
        }
        // A successful write to a PDO's mapping, COB-ID or type gives it a fresh runtime: last
        // data, times, pending flag and SYNC count are all cleared. A write to its event timer
        // only restarts that timer from now. Failed writes have already returned above, so they
        // reset nothing.
        for (std::size_t n = 0; n < kTpdoCount; ++n) {
            if (index == kTpdoMappingIndex + n || (index == kTpdoCommunicationIndex + n &&
                                                   (subindex == kPdoCobIdSub || subindex == kPdoTypeSub))) {
                pdos[n] = PdoRuntime{};  // a PDO made anew
            } else if (index == kTpdoCommunicationIndex + n && subindex == kPdoEventTimerSub) {
                pdos[n].timerFrom = Now();
            }
        }
        return kAbortNone;
    }
    const auto info = owner.drive_->Info(index, subindex);
    if (!info) {
        return kAbortNoObject;
    }
    // A signed register narrower than 8 bytes is sign-extended from its width. For example, width
    // 2 with bits 0xFFFE gives a shift of 48 and a value of -2.
    std::int64_t value = static_cast<std::int64_t>(bits);
    if (IsSignedRegisterType(info->dataType) && info->width < sizeof bits) {
        const unsigned shift = 64 - 8 * info->width;
        value = static_cast<std::int64_t>(bits << shift) >> shift;
    }
    const std::uint32_t code = AbortOfWrite(owner.drive_->Write(index, subindex, value), index);
    // Communication parameters are saved or reset only after the model has accepted a write to the
    // store-all subindex.
    if (code == kAbortNone && subindex == sim::kStoreAllSub) {
        // The communication objects are stored and restored with the drive's parameters.
        if (index == sim::kStoreParametersIndex) {
            stored = comm;
            storedNodeId = nodeId;
        } else if (index == sim::kRestoreDefaultsIndex) {
            stored = detail::FactoryCommParams(factoryNodeId);
            storedNodeId = factoryNodeId;
        }
    }
    return code;
}

}  // namespace kinetra::simcan
