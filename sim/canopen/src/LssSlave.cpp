/*
 * Implements the LSS slave of the simulated drive. Receive keeps only frames on the LSS master COB
 * and reads the identity object before taking the lock. Handle then changes the LSS state under
 * mutex_ and only records in an Effects value what must follow. Apply runs that record after the
 * lock is released: it stores settings on the drive, sends answer frames and calls the bit-timing
 * and reset-communication hooks. Node id and bit timing each have an active and a pending copy;
 * configuration commands change only the pending copy. PowerOn reloads both copies from the
 * drive's stored settings.
 */
#include "kinetra/simcan/LssSlave.h"

#include <utility>

namespace kinetra::simcan {

using namespace sim;

namespace {

// Frames of the two sequences: switch state selective has four, identify remote slave six.
constexpr int kSelectiveSteps = 4;
constexpr int kIdentifySteps = 6;

// Little-endian 32-bit value in bytes 1 to 4, after the command byte; bytes 0x78 0x56 0x34 0x12
// give 0x12345678.
std::uint32_t U32At(const std::uint8_t* data) {
    return static_cast<std::uint32_t>(data[1]) | (static_cast<std::uint32_t>(data[2]) << 8) |
           (static_cast<std::uint32_t>(data[3]) << 16) | (static_cast<std::uint32_t>(data[4]) << 24);
}

// The command goes in byte 0 and up to two argument bytes follow it, such as a status code.
hub::CanFrame Answer(std::uint8_t command, std::uint8_t first = 0, std::uint8_t second = 0) {
    hub::CanFrame frame;
    frame.id = kLssSlaveCobId;
    frame.len = kLssFrameLength;
    frame.data[0] = command;
    frame.data[1] = first;
    frame.data[2] = second;
    return frame;
}

// Puts the value little-endian in bytes 1 to 4, the same layout U32At reads.
hub::CanFrame ValueAnswer(std::uint8_t command, std::uint32_t value) {
    hub::CanFrame frame = Answer(command);
    for (int i = 0; i < 4; ++i) {
        frame.data[1 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return frame;
}

}  // namespace

LssSlave::LssSlave(SimDrive& drive, FrameSender send, Hooks hooks)
    : drive_(drive), send_(std::move(send)), hooks_(std::move(hooks)) {
    // Both copies start from the stored settings, so pending and active agree until a
    // configuration command changes the pending one.
    activeNodeId_ = pendingNodeId_ = drive_.StoredCanNodeId();
    activeBitTiming_ = pendingBitTiming_ = drive_.StoredCanBitTiming();
}

// Returns false only for frames outside the LSS master COB, so the caller can offer them
// elsewhere. Remote frames, frames of the wrong length and frames arriving while the drive is
// unpowered are taken (true) and get no answer.
bool LssSlave::Receive(const hub::CanFrame& frame) {
    if (frame.extended || frame.id != kLssMasterCobId) {
        return false;
    }
    if (frame.remote || frame.len != kLssFrameLength || !drive_.Powered()) {
        return true;
    }
    // The identity is peeked before mutex_ is taken, so the drive is not called while the lock is
    // held.
    const Address address = ReadAddress();
    Effects effects;
    {
        std::lock_guard lock(mutex_);
        Handle(frame.data, address, effects);
    }
    // Runs after the lock is released, so the sender and the hooks never run under mutex_.
    Apply(effects);
    return true;
}

// Indexed by subindex. A missing identity sub-entry reads as 0 and is matched and reported as 0.
LssSlave::Address LssSlave::ReadAddress() const {
    Address address;
    for (std::uint8_t sub :
         {kIdentityVendorSub, kIdentityProductSub, kIdentityRevisionSub, kIdentitySerialSub}) {
        const auto value = drive_.Peek(kIdentityIndex, sub);
        address.value[sub] = value ? static_cast<std::uint32_t>(value->Bits()) : 0;
    }
    return address;
}

void LssSlave::Handle(const std::uint8_t* data, const Address& address, Effects& effects) {
    const std::uint8_t command = data[0];
    // Captured before the switch, so the global switch to waiting decides on resetCommunication
    // from the state it is leaving.
    const bool configuration = state_ == LssState::kConfiguration;
    switch (command) {
        case kLssSwitchStateGlobal:
            if (data[1] == kLssModeWaiting) {
                // A drive without node id that got one goes on to its NMT initialisation.
                effects.resetCommunication = configuration && activeNodeId_ == kCanNodeIdUnconfigured &&
                                             pendingNodeId_ != kCanNodeIdUnconfigured;
                state_ = LssState::kWaiting;
            } else if (data[1] == kLssModeConfiguration) {
                state_ = LssState::kConfiguration;
            }
            // Any global switch abandons a partly matched selective sequence, even one with an
            // unknown mode byte that leaves the state unchanged.
            selectiveStep_ = 0;
            return;
        case kLssSwitchSelectiveVendor:
        case kLssSwitchSelectiveProduct:
        case kLssSwitchSelectiveRevision:
        case kLssSwitchSelectiveSerial:
            HandleSelective(command, U32At(data), address, effects);
            return;
        case kLssIdentifyVendor:
        case kLssIdentifyProduct:
        case kLssIdentifyRevisionLow:
        case kLssIdentifyRevisionHigh:
        case kLssIdentifySerialLow:
        case kLssIdentifySerialHigh:
            HandleIdentify(command, U32At(data), address, effects);
            return;
        // Answered in either LSS state, but only while both the active and the pending node id are
        // unconfigured.
        case kLssIdentifyNonConfigured:
            if (activeNodeId_ == kCanNodeIdUnconfigured && pendingNodeId_ == kCanNodeIdUnconfigured) {
                effects.frames.push_back(Answer(kLssIdentifyNonConfiguredAnswer));
            }
            return;
        default:
            break;
    }
    // The commands below act only in configuration state; in waiting they are dropped without an
    // answer.
    if (!configuration) {
        return;
    }
    switch (command) {
        case kLssConfigureNodeId:
            // An id out of range leaves the pending node id as it was.
            if (IsCanNodeIdSetting(data[1])) {
                pendingNodeId_ = data[1];
                effects.frames.push_back(Answer(command, kLssSuccess));
            } else {
                effects.frames.push_back(Answer(command, kLssNodeIdOutOfRange));
            }
            return;
        case kLssConfigureBitTiming:
            // Accepts only the table selector, and only an index the table maps to a nonzero kbit
            // rate.
            if (data[1] == kCanBitTimingTable && KbitOfCanBitTiming(data[2]) != 0) {
                pendingBitTiming_ = data[2];
                effects.frames.push_back(Answer(command, kLssSuccess));
            } else {
                effects.frames.push_back(Answer(command, kLssBitTimingNotSupported));
            }
            return;
        case kLssActivateBitTiming:
            activeBitTiming_ = pendingBitTiming_;
            // The delay in ms is byte 1 low and byte 2 high; 0xE8 0x03 gives 1000 ms. The active
            // timing changes at once, but the hook is called later from Apply, and no answer frame
            // is sent.
            effects.activation.emplace(KbitOfCanBitTiming(activeBitTiming_),
                                       std::chrono::milliseconds(data[1] | (data[2] << 8)));
            return;
        case kLssStoreConfiguration:
            // Stored (and answered) outside the lock.
            if (refuseStore_) {
                // While refuseStore_ is set, the drive is not written and the error is answered at
                // once.
                effects.frames.push_back(Answer(command, kLssStorageMediaError));
            } else {
                effects.store.emplace(pendingNodeId_, pendingBitTiming_);
            }
            return;
        case kLssInquireVendor:
            effects.frames.push_back(ValueAnswer(command, address.value[kIdentityVendorSub]));
            return;
        case kLssInquireProduct:
            effects.frames.push_back(ValueAnswer(command, address.value[kIdentityProductSub]));
            return;
        case kLssInquireRevision:
            effects.frames.push_back(ValueAnswer(command, address.value[kIdentityRevisionSub]));
            return;
        case kLssInquireSerial:
            effects.frames.push_back(ValueAnswer(command, address.value[kIdentitySerialSub]));
            return;
        case kLssInquireNodeId:
            // Answers the active node id, not a pending one.
            effects.frames.push_back(Answer(command, activeNodeId_));
            return;
        // Unknown commands get no answer.
        default:
            return;
    }
}

// Acts only in waiting state; in any other state it discards partial progress. step is the offset
// from the vendor command, so the four command codes must be consecutive for subindices[step] to
// stay in range.
void LssSlave::HandleSelective(std::uint8_t command, std::uint32_t value, const Address& address,
                               Effects& effects) {
    if (state_ != LssState::kWaiting) {
        selectiveStep_ = 0;
        return;
    }
    const int step = command - kLssSwitchSelectiveVendor;
    const std::uint8_t subindices[kSelectiveSteps] = {kIdentityVendorSub, kIdentityProductSub,
                                                      kIdentityRevisionSub, kIdentitySerialSub};
    // Each frame continues the sequence only after its predecessor matched; a vendor frame
    // always starts it afresh.
    const bool continues = step == 0 || selectiveStep_ == step;
    // Example: vendor and product matched (selectiveStep_ 2); a matching revision frame gives 3
    // and a matching serial frame gives 4, which switches the slave. A mismatch, or a product
    // frame while selectiveStep_ is not 1, drops it back to 0.
    selectiveStep_ = continues && address.value[subindices[step]] == value ? step + 1 : 0;
    if (selectiveStep_ == kSelectiveSteps) {
        selectiveStep_ = 0;
        state_ = LssState::kConfiguration;
        effects.frames.push_back(Answer(kLssSwitchSelectiveAnswer));
    }
}

// Works in any LSS state. Vendor and product must be equal; revision and serial must lie within
// inclusive bounds, so revision 5 passes both low 3 and high 5.
void LssSlave::HandleIdentify(std::uint8_t command, std::uint32_t value, const Address& address,
                              Effects& effects) {
    const int step = command - kLssIdentifyVendor;
    const std::uint32_t revision = address.value[kIdentityRevisionSub];
    const std::uint32_t serial = address.value[kIdentitySerialSub];
    bool match = false;
    switch (command) {
        case kLssIdentifyVendor:
            match = address.value[kIdentityVendorSub] == value;
            break;
        case kLssIdentifyProduct:
            match = address.value[kIdentityProductSub] == value;
            break;
        case kLssIdentifyRevisionLow:
            match = revision >= value;
            break;
        case kLssIdentifyRevisionHigh:
            match = revision <= value;
            break;
        case kLssIdentifySerialLow:
            match = serial >= value;
            break;
        // Handle calls this only with the six identify commands, so default is reached only by the
        // serial-high command.
        default:  // serial high
            match = serial <= value;
            break;
    }
    const bool continues = step == 0 || identifyStep_ == step;
    identifyStep_ = continues && match ? step + 1 : 0;
    // A full match answers but leaves the LSS state unchanged.
    if (identifyStep_ == kIdentifySteps) {
        identifyStep_ = 0;
        effects.frames.push_back(Answer(kLssIdentifyAnswer));
    }
}

// The store result is turned into an answer first, so it goes out with the other frames. Without
// send_ all frames are dropped; a missing hook is skipped.
void LssSlave::Apply(Effects& effects) {
    if (effects.store) {
        const bool stored = drive_.StoreCanSettings(effects.store->first, effects.store->second);
        effects.frames.push_back(
            Answer(kLssStoreConfiguration, stored ? kLssSuccess : kLssStorageMediaError));
    }
    if (send_) {
        for (const hub::CanFrame& frame : effects.frames) {
            send_(frame);
        }
    }
    if (effects.activation && hooks_.activateBitTiming) {
        hooks_.activateBitTiming(effects.activation->first, effects.activation->second);
    }
    if (effects.resetCommunication && hooks_.resetCommunication) {
        hooks_.resetCommunication();
    }
}

// Stored settings are read before locking. Sequence progress is cleared and the state returns to
// waiting; refuseStore_ keeps its value.
void LssSlave::PowerOn() {
    const std::uint8_t storedNodeId = drive_.StoredCanNodeId();
    const std::uint8_t storedBitTiming = drive_.StoredCanBitTiming();
    std::lock_guard lock(mutex_);
    state_ = LssState::kWaiting;
    selectiveStep_ = 0;
    identifyStep_ = 0;
    activeNodeId_ = pendingNodeId_ = storedNodeId;
    activeBitTiming_ = pendingBitTiming_ = storedBitTiming;
}

// Promotes the pending node id to active and returns it; if none was configured, the unconfigured
// value stays.
std::uint8_t LssSlave::ResetCommunication() {
    std::lock_guard lock(mutex_);
    activeNodeId_ = pendingNodeId_;
    return activeNodeId_;
}

LssState LssSlave::State() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::uint8_t LssSlave::ActiveNodeId() const {
    std::lock_guard lock(mutex_);
    return activeNodeId_;
}

std::uint8_t LssSlave::PendingNodeId() const {
    std::lock_guard lock(mutex_);
    return pendingNodeId_;
}

std::uint8_t LssSlave::ActiveBitTiming() const {
    std::lock_guard lock(mutex_);
    return activeBitTiming_;
}

std::uint8_t LssSlave::PendingBitTiming() const {
    std::lock_guard lock(mutex_);
    return pendingBitTiming_;
}

// Converted from the active timing, so a configured but not yet activated timing does not count.
unsigned LssSlave::BitRateKbit() const {
    std::lock_guard lock(mutex_);
    return KbitOfCanBitTiming(activeBitTiming_);
}

void LssSlave::RefuseStore(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseStore_ = refuse;
}

}  // namespace kinetra::simcan
