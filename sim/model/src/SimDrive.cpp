/*
 * Simulates one servo drive as a register map held in memory. It covers reads and writes over a
 * bus, non-volatile storage, power cycles, the CiA 402 state machine and fault injection. The
 * constructor checks the config, builds every register from the family table and fixed
 * communication objects, then powers on. Reads and writes check power, access flags, width and
 * injected access faults, then hand special addresses to command handlers and everything else to
 * DriveMotion. All state sits behind mutex_; methods ending in Locked expect it to be held
 * already. Changes reach listeners as DriveEvents through Emit.
 */
#include "kinetra/sim/SimDrive.h"

#include <algorithm>
#include <stdexcept>

#include "DriveMotion.h"
#include "kinetra/families/RegisterTypes.h"

namespace kinetra::sim {

namespace {

// What the drives of a family say about themselves.
struct FamilyIdentity {
    const char* deviceName;
    const char* hardwareVersion;
    const char* currentFirmware;
    std::uint32_t firstProductCode;
    std::uint32_t serialBase;
    std::uint16_t senseGain;
};

constexpr FamilyIdentity kK204Identity{"K204",        "1.0", "2.5", kProductCodeK204First, kSimSerialBaseK204,
                                       kSenseGainK204};
constexpr FamilyIdentity kK388Identity{"K388",        "2.1", "1.2", kProductCodeK388, kSimSerialBaseK388,
                                       kSenseGainK388};

// Returns null for kNone and for any value not listed, which the constructor treats as an unknown
// family.
const FamilyIdentity* IdentityOf(DriveFamily family) {
    switch (family) {
        case DriveFamily::kK204:
            return &kK204Identity;
        case DriveFamily::kK388:
            return &kK388Identity;
        case DriveFamily::kNone:
            break;
    }
    return nullptr;
}

// Firmware generation of family k388: the first and third characters of the version text are
// the major and minor digits (a character that is no digit counts as 0); 0.0 to 0.6 is old.
bool IsOldFirmwareText(const std::string& text) {
    // A position past the end or a non-digit yields 0, so "0.5" gives major 0 and minor 5 and is
    // old, while "1.2" gives major 1 and is not.
    auto digit = [&text](std::size_t at) {
        return at < text.size() && text[at] >= '0' && text[at] <= '9' ? text[at] - '0' : 0;
    };
    constexpr int kLastOldMinor = 6;
    return digit(0) == 0 && digit(2) <= kLastOldMinor;
}

// Eight characters packed into one value, first character in the lowest byte.
std::int64_t PackText(const std::string& text) {
    std::uint64_t bits = 0;
    // Characters past kTextRegisterWidth are dropped, and unused high bytes stay zero, so "1.0"
    // fills only the three lowest bytes.
    for (std::size_t i = 0; i < text.size() && i < kTextRegisterWidth; ++i) {
        bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[i])) << (8 * i);
    }
    return static_cast<std::int64_t>(bits);
}

// The generic bit is always set. The class of the code, taken through kErrorClassMask, adds at
// most one more bit, and a class outside the listed ones adds none.
std::uint8_t ErrorRegisterBits(std::uint16_t errorCode) {
    std::uint8_t bits = kErrorRegisterGeneric;
    switch (errorCode & kErrorClassMask) {
        case kErrorClassCurrent:
            bits |= kErrorRegisterCurrent;
            break;
        case kErrorClassVoltage:
            bits |= kErrorRegisterVoltage;
            break;
        case kErrorClassTemperature:
            bits |= kErrorRegisterTemperature;
            break;
        case kErrorClassCommunication:
            bits |= kErrorRegisterCommunication;
            break;
        case kErrorClassManufacturer:
            bits |= kErrorRegisterManufacturer;
            break;
        default:
            break;
    }
    return bits;
}

// Whether value fits a register of `width` bytes as a signed or an unsigned number.
bool FitsWidth(std::int64_t value, std::uint8_t width) {
    // The range spans the signed minimum to the unsigned maximum, so one check serves both kinds:
    // width 1 accepts -128 to 255 and width 2 accepts -32768 to 65535.
    const int bits = 8 * width;
    const std::int64_t lowest = -(std::int64_t{1} << (bits - 1));
    const std::int64_t highest = (std::int64_t{1} << bits) - 1;
    return value >= lowest && value <= highest;
}

// Every register built here is readable, and its default is wrapped to the register type so it
// matches what a write of the same number would store.
RegisterInfo Numeric(std::uint16_t index, std::uint8_t subindex, std::int32_t type, std::int64_t def,
                     bool writable = false, bool stored = false) {
    RegisterInfo info;
    info.index = index;
    info.subindex = subindex;
    info.dataType = type;
    info.width = RegisterTypeWidth(type);
    info.defaultValue = WrapToRegisterType(type, def);
    info.readable = true;
    info.writable = writable;
    info.stored = stored;
    return info;
}

constexpr bool kWritable = true;
constexpr bool kStored = true;

}  // namespace

// Masks value to width bytes, so a width-2 register holding -1 gives 0xFFFF; widths of eight or
// more return all bits unmasked.
std::uint64_t RegisterValue::Bits() const {
    if (width >= sizeof(std::uint64_t)) {
        return static_cast<std::uint64_t>(value);
    }
    const std::uint64_t mask = (std::uint64_t{1} << (8 * width)) - 1;
    return static_cast<std::uint64_t>(value) & mask;
}

// Checks run before any state is built, so a bad config throws before the registers exist.
SimDrive::SimDrive(const DriveConfig& config) : config_(config) {
    if (IdentityOf(config_.family) == nullptr || FamilyRows(config_.family).empty()) {
        throw std::invalid_argument("simulated drive: unknown drive family");
    }
    if (config_.nodeId < kMinNodeId || config_.nodeId > kMaxNodeId) {
        throw std::invalid_argument("simulated drive: node id must be 1 to 127");
    }
    if (RateOfBaudCode(config_.baudCode) == 0) {
        throw std::invalid_argument("simulated drive: bit-rate code must be 0 (115200) or 1 (9600)");
    }
    if (config_.canNodeId && !IsCanNodeIdSetting(*config_.canNodeId)) {
        throw std::invalid_argument("simulated drive: CAN node id must be 1 to 127 or 255");
    }
    if (KbitOfCanBitTiming(config_.canBitTiming) == 0) {
        throw std::invalid_argument("simulated drive: CAN bit timing must be 0 to 8");
    }
    if (config_.firmwareVersion.size() > kTextRegisterWidth) {
        throw std::invalid_argument("simulated drive: firmware text longer than 8 characters");
    }
    const FamilyIdentity& identity = *IdentityOf(config_.family);
    // An empty firmware text selects the family's current firmware, and only family k388 looks at
    // the text for the old generation.
    const std::string firmware =
        config_.firmwareVersion.empty() ? std::string(identity.currentFirmware) : config_.firmwareVersion;
    oldFirmware_ = config_.family == DriveFamily::kK388 && IsOldFirmwareText(firmware);

    // The Locked helpers called below expect mutex_ held, so the constructor takes it as well.
    std::lock_guard lock(mutex_);
    // With no CAN node id configured, the CAN setting copies the serial node id.
    canNodeIdNvm_ = config_.canNodeId.value_or(config_.nodeId);
    canBitTimingNvm_ = config_.canBitTiming;
    BuildRegisters();
    // motion_ reads, stores and raises faults through these callbacks, which work on registers_
    // without locking; they are called while SimDrive already holds mutex_.
    motion_ = std::make_unique<DriveMotion>(
        config_.family, oldFirmware_,
        [this](std::uint16_t index, std::uint8_t subindex) { return ValueOf(index, subindex); },
        [this](std::uint16_t index, std::uint8_t subindex, std::int64_t value) {
            Store(index, subindex, value);
        },
        [this](std::uint16_t errorCode) { RaiseFaultLocked(errorCode); });
    // Text registers are built with no default, so their packed text is set here, after
    // BuildRegisters has created them.
    SetTextDefault(kDeviceNameIndex, identity.deviceName);
    SetTextDefault(kHardwareVersionIndex, identity.hardwareVersion);
    SetTextDefault(kSoftwareVersionIndex, firmware);
    // factory_ takes the defaults of stored registers only, and restore-defaults copies it back
    // into nvm_.
    for (auto& [key, reg] : registers_) {
        if (reg.info.stored) {
            factory_[key] = reg.info.defaultValue;
        }
    }
    nvm_ = factory_;
    for (const auto& [address, value] : config_.storedValues) {
        // An address holds the index in its low 16 bits and the subindex in the next 8, so index
        // 0x1234 with subindex 5 is 0x051234.
        const auto index = static_cast<std::uint16_t>(address & 0xFFFF);
        const auto subindex = static_cast<std::uint8_t>((address >> 16) & 0xFF);
        const Register* reg = Find(index, subindex);
        if (reg == nullptr || !reg->info.stored) {
            throw std::invalid_argument("simulated drive: stored value for a register that is not stored");
        }
        // As a write would: a value the register cannot hold is refused, not cut.
        if (!FitsWidth(value, reg->info.width)) {
            throw std::invalid_argument("simulated drive: stored value does not fit its register");
        }
        nvm_[KeyOf(index, subindex)] = WrapToRegisterType(reg->info.dataType, value);
    }
    // Loads defaults and then nvm_ into the registers, so configured stored values are in place at
    // the first read.
    PowerOnLocked();
}

SimDrive::~SimDrive() = default;

void SimDrive::AddRegister(const RegisterInfo& info) {
    // try_emplace keeps the first register added at a key and ignores later ones, and a new
    // register starts at its default value.
    registers_.try_emplace(KeyOf(info.index, info.subindex), Register{info, info.defaultValue});
}

void SimDrive::SetTextDefault(std::uint16_t index, const std::string& text) {
    // The register must already exist at subindex 0, because Find's result is dereferenced
    // unchecked.
    Register* reg = Find(index, 0);
    reg->info.defaultValue = PackText(text);
    reg->value = reg->info.defaultValue;
}

void SimDrive::BuildRegisters() {
    const FamilyIdentity& identity = *IdentityOf(config_.family);

    // The family table: parameters (listed rows) are writable and stored; the rows the program
    // only reads (measured values, statusword) are read-only.
    for (const FamilyRow& row : FamilyRows(config_.family)) {
        // Rows that do not belong to the current firmware generation are skipped, and each later
        // lookup of such a row finds nothing.
        if (!IsRowInVariant(row, oldFirmware_)) {
            continue;
        }
        RegisterInfo info =
            Numeric(row.index, row.subindex, row.dataType, row.defaultValue, row.listed, row.listed);
        info.familyRow = true;
        // The statusword row is forced read-only and not stored; its value comes only from the
        // state machine.
        if (row.index == kStatuswordIndex) {
            info.writable = false;
            info.stored = false;
        }
        AddRegister(info);
    }

    // The current loop's second parameter set, which the program keeps equal to the torque control
    // parameter set: a stored parameter beside each of its rows, with the same type and default.
    for (const FamilyRow& row : FamilyRows(config_.family)) {
        // A mirror row is added only where the torque set's own row passed the variant check
        // above, so the two sets have the same subindices.
        if (row.index == kTorqueParameterSetIndex && IsRowInVariant(row, oldFirmware_)) {
            AddRegister(Numeric(kTorqueParameterMirrorIndex, row.subindex, row.dataType, row.defaultValue,
                                kWritable, kStored));
        }
    }

    // CiA 301 communication objects. AddRegister keeps a family row of the same address.
    AddRegister(Numeric(kDeviceTypeIndex, 0, kRegisterTypeUint32, kDeviceTypeServoDrive));
    AddRegister(Numeric(kErrorRegisterIndex, 0, kRegisterTypeUint8, 0));
    // The count at the history's highest-subindex entry can be written, but only with 0 as
    // WriteLocked allows; entries 1 to kErrorHistoryDepth are read-only.
    AddRegister(Numeric(kErrorHistoryIndex, kHighestSubindexSub, kRegisterTypeUint8, 0, kWritable));
    for (std::uint8_t sub = 1; sub <= kErrorHistoryDepth; ++sub) {
        AddRegister(Numeric(kErrorHistoryIndex, sub, kRegisterTypeUint32, 0));
    }
    // These registers are left at the RegisterInfo defaults apart from type and width;
    // SetTextDefault fills in their values later.
    for (std::uint16_t index : {kDeviceNameIndex, kHardwareVersionIndex, kSoftwareVersionIndex}) {
        RegisterInfo text;
        text.index = index;
        text.dataType = kRegisterTypeText8;
        text.width = kTextRegisterWidth;
        AddRegister(text);
    }
    for (std::uint16_t index : {kStoreParametersIndex, kRestoreDefaultsIndex}) {
        AddRegister(Numeric(index, kHighestSubindexSub, kRegisterTypeUint8, kStoreAllSub));
        AddRegister(Numeric(index, kStoreAllSub, kRegisterTypeUint32, kStoreOnCommand, kWritable));
    }
    // Zero in the config means unset. For example, node 5 with no serial configured gets
    // serialBase + 5 as its serial number.
    const std::uint32_t productCode =
        config_.productCode != 0 ? config_.productCode : identity.firstProductCode;
    const std::uint32_t serial =
        config_.serialNumber != 0 ? config_.serialNumber : identity.serialBase + config_.nodeId;
    AddRegister(Numeric(kIdentityIndex, kHighestSubindexSub, kRegisterTypeUint8, kIdentitySerialSub));
    AddRegister(Numeric(kIdentityIndex, kIdentityVendorSub, kRegisterTypeUint32, kSimVendorId));
    AddRegister(Numeric(kIdentityIndex, kIdentityProductSub, kRegisterTypeUint32, productCode));
    AddRegister(Numeric(kIdentityIndex, kIdentityRevisionSub, kRegisterTypeUint32,
                        config_.revision != 0 ? config_.revision : kSimRevision));
    AddRegister(Numeric(kIdentityIndex, kIdentitySerialSub, kRegisterTypeUint32, serial));

    // Serial settings, reload and reset command words, current-sense calibration.
    AddRegister(
        Numeric(kSerialSettingsIndex, kHighestSubindexSub, kRegisterTypeUint8, kSerialStatuswordModeSub));
    // Node id and bit-rate code are stored, so a saved change survives a power cycle.
    AddRegister(Numeric(kSerialSettingsIndex, kSerialNodeIdSub, kRegisterTypeUint8, config_.nodeId, kWritable,
                        kStored));
    AddRegister(Numeric(kSerialSettingsIndex, kSerialBaudCodeSub, kRegisterTypeUint8, config_.baudCode,
                        kWritable, kStored));
    for (std::uint8_t sub : {kSerialDaisyChainSub, kSerialBaseFormatSub, kSerialStatuswordModeSub}) {
        AddRegister(Numeric(kSerialSettingsIndex, sub, kRegisterTypeUint8, 0, kWritable, kStored));
    }
    AddRegister(Numeric(kLoadParametersIndex, 0, kRegisterTypeUint32, 0, kWritable));
    AddRegister(
        Numeric(kCurrentSenseIndex, kSenseResistanceSub, kRegisterTypeUint16, kSenseResistanceDefault));
    AddRegister(Numeric(kCurrentSenseIndex, kSenseGainSub, kRegisterTypeUint16, identity.senseGain));
    // The reset command can be written but not read, so Read returns nothing for it.
    RegisterInfo reset = Numeric(kResetCommandIndex, 0, kRegisterTypeUint32, 0, kWritable);
    reset.readable = false;
    AddRegister(reset);

    // CiA 402 objects of the device control and the drive-profile functions.
    AddRegister(Numeric(kErrorCodeIndex, 0, kRegisterTypeUint16, kNoError));
    AddRegister(Numeric(kControlwordIndex, 0, kRegisterTypeUint16, 0, kWritable));
    AddRegister(Numeric(kStatuswordIndex, 0, kRegisterTypeUint16, kStatuswordNotReadyToSwitchOn));
    AddRegister(Numeric(kModesOfOperationIndex, 0, kRegisterTypeInt8, 0, kWritable));
    AddRegister(Numeric(kModesOfOperationDisplayIndex, 0, kRegisterTypeInt8, 0));
    for (std::uint16_t index :
         {kPositionDemandIndex, kPositionActualIndex, kVelocityDemandIndex, kVelocityActualIndex}) {
        AddRegister(Numeric(index, 0, kRegisterTypeInt32, 0));
    }
    AddRegister(Numeric(kCurrentActualIndex, 0, kRegisterTypeInt16, 0));
    AddRegister(Numeric(kDcLinkVoltageIndex, 0, kRegisterTypeUint32, 0));
    AddRegister(Numeric(kTargetPositionIndex, 0, kRegisterTypeInt32, 0, kWritable));
    AddRegister(Numeric(kTargetVelocityIndex, 0, kRegisterTypeInt32, 0, kWritable));
    AddRegister(Numeric(kSupportedDriveModesIndex, 0, kRegisterTypeUint32, kSupportedDriveModes));

    // The motion's registers.
    for (const RegisterInfo& info : DriveMotion::Registers(config_.family, oldFirmware_)) {
        AddRegister(info);
    }
}

SimDrive::Register* SimDrive::Find(std::uint16_t index, std::uint8_t subindex) {
    auto it = registers_.find(KeyOf(index, subindex));
    return it == registers_.end() ? nullptr : &it->second;
}

const SimDrive::Register* SimDrive::Find(std::uint16_t index, std::uint8_t subindex) const {
    auto it = registers_.find(KeyOf(index, subindex));
    return it == registers_.end() ? nullptr : &it->second;
}

// A missing register reads as 0, which the callbacks and RaiseFaultLocked rely on.
std::int64_t SimDrive::ValueOf(std::uint16_t index, std::uint8_t subindex) const {
    const Register* reg = Find(index, subindex);
    return reg == nullptr ? 0 : reg->value;
}

void SimDrive::Store(std::uint16_t index, std::uint8_t subindex, std::int64_t value) {
    if (Register* reg = Find(index, subindex)) {
        // Text registers keep the raw packed bits; every other type is wrapped to its width and
        // sign.
        reg->value =
            reg->info.dataType == kRegisterTypeText8 ? value : WrapToRegisterType(reg->info.dataType, value);
    }
}

RegisterValue SimDrive::ValueOfRegister(const Register& reg) const {
    return RegisterValue{reg.value, reg.info.dataType, reg.info.width};
}

std::uint8_t SimDrive::NodeId() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint8_t>(ValueOf(kSerialSettingsIndex, kSerialNodeIdSub));
}

std::uint8_t SimDrive::ActiveBaudCode() const {
    std::lock_guard lock(mutex_);
    return activeBaudCode_;
}

bool SimDrive::HexadecimalValues() const {
    std::lock_guard lock(mutex_);
    return ValueOf(kSerialSettingsIndex, kSerialBaseFormatSub) == kBaseFormatHexadecimal;
}

bool SimDrive::StatuswordOnChange() const {
    std::lock_guard lock(mutex_);
    return ValueOf(kSerialSettingsIndex, kSerialStatuswordModeSub) == kStatuswordOnChange;
}

// Any read fault on the address hides the register, whatever its fault kind, just as when the
// drive is unpowered.
std::optional<RegisterValue> SimDrive::Read(std::uint16_t index, std::uint8_t subindex) const {
    std::lock_guard lock(mutex_);
    const Register* reg = Find(index, subindex);
    if (!powered_ || reg == nullptr || !reg->info.readable ||
        accessFaults_.contains({KeyOf(index, subindex), AccessDirection::kRead})) {
        return std::nullopt;
    }
    return ValueOfRegister(*reg);
}

// Checks run in a fixed order (power, existence, writability, range, injected fault), so an
// out-of-range value reports kOutOfRange even when a write fault is set.
WriteResult SimDrive::Write(std::uint16_t index, std::uint8_t subindex, std::int64_t value) {
    std::lock_guard lock(mutex_);
    if (!powered_) {
        return WriteResult::kNotPowered;
    }
    Register* reg = Find(index, subindex);
    if (reg == nullptr) {
        return WriteResult::kNoSuchRegister;
    }
    if (!reg->info.writable) {
        return WriteResult::kReadOnly;
    }
    // The range check uses the raw value; WriteLocked only wraps a value that has already passed.
    if (!FitsWidth(value, reg->info.width)) {
        return WriteResult::kOutOfRange;
    }
    if (accessFaults_.contains({KeyOf(index, subindex), AccessDirection::kWrite})) {
        return WriteResult::kRefused;
    }
    return WriteLocked(*reg, value);
}

// Handles a write that has passed Write's checks, or a forced one from SetValue. Command registers
// act on their value, and any other register is offered to motion_ before it is stored.
WriteResult SimDrive::WriteLocked(Register& reg, std::int64_t value) {
    const std::int64_t wrapped = WrapToRegisterType(reg.info.dataType, value);
    const std::uint32_t address = RegisterAddress(reg.info.index, reg.info.subindex);
    const auto command = static_cast<std::uint32_t>(wrapped);
    // Runs before the switch, so motion_ is told even of writes that are later refused.
    motion_->ParametersChanged();
    switch (address) {
        case RegisterAddress(kControlwordIndex, 0): {
            const auto oldControlword = static_cast<std::uint16_t>(reg.value);
            reg.value = wrapped;
            // Uses the previous controlword, so transitions can depend on which bits changed.
            auto transitions = ControlwordTransitions(state_, oldControlword,
                                                      static_cast<std::uint16_t>(wrapped), faultPersistent_);
            if (motion_->RefusesOperation()) {
                // find returns end when operation-enabled is absent, so erase removes nothing;
                // otherwise that state and everything after it is cut.
                transitions.erase(
                    std::find(transitions.begin(), transitions.end(), Cia402State::kOperationEnabled),
                    transitions.end());
            }
            // Any transition out of fault clears the error code and error register, but not the
            // history.
            if (state_ == Cia402State::kFault && !transitions.empty()) {
                ClearErrorLocked();
            }
            EnterStates(transitions);
            motion_->ControlwordChanged(oldControlword, static_cast<std::uint16_t>(wrapped));
            RefreshStatuswordLocked();
            return WriteResult::kOk;
        }
        case RegisterAddress(kStoreParametersIndex, kStoreAllSub):
            if (command != kStoreSignature) {
                return WriteResult::kRefused;
            }
            // Copies the live value of every stored register into nvm_, because nvm_ has exactly
            // the stored keys.
            for (auto& [key, stored] : nvm_) {
                stored = registers_.at(key).value;
            }
            return WriteResult::kOk;
        case RegisterAddress(kRestoreDefaultsIndex, kStoreAllSub):
            // The defaults take effect with the next reset or power-on.
            if (command != kRestoreSignature) {
                return WriteResult::kRefused;
            }
            // Current values are not touched.
            nvm_ = factory_;
            return WriteResult::kOk;
        case RegisterAddress(kLoadParametersIndex, 0):
            if (command != kLoadCommandWord) {
                return WriteResult::kRefused;
            }
            // Unlike a power-on, this loads nvm_ into the live values at once and leaves other
            // registers as they are.
            for (const auto& [key, stored] : nvm_) {
                registers_.at(key).value = stored;
            }
            return WriteResult::kOk;
        case RegisterAddress(kResetCommandIndex, 0):
            if (command != kResetCommandWord) {
                return WriteResult::kRefused;
            }
            // Reloads defaults and nvm_ while staying powered, so no kPoweredOff event is emitted.
            PowerOnLocked();
            return WriteResult::kOk;
        case RegisterAddress(kSerialSettingsIndex, kSerialNodeIdSub):
            if (wrapped < kMinNodeId || wrapped > kMaxNodeId) {
                return WriteResult::kRefused;
            }
            reg.value = wrapped;
            return WriteResult::kOk;
        case RegisterAddress(kSerialSettingsIndex, kSerialBaudCodeSub):
            // Taken into use at the next power-on, from the non-volatile memory.
            if (RateOfBaudCode(static_cast<int>(wrapped)) == 0) {
                return WriteResult::kRefused;
            }
            reg.value = wrapped;
            return WriteResult::kOk;
        case RegisterAddress(kErrorHistoryIndex, kHighestSubindexSub):
            // Writing 0 empties the history; other values are refused.
            if (wrapped != 0) {
                return WriteResult::kRefused;
            }
            // Clears the count and every entry, then reports the change on entry 1.
            for (std::uint8_t sub = kHighestSubindexSub; sub <= kErrorHistoryDepth; ++sub) {
                Store(kErrorHistoryIndex, sub, 0);
            }
            Emit(DriveEvent::Kind::kValueChanged, kErrorHistoryIndex, 1);
            return WriteResult::kOk;
        case RegisterAddress(kModesOfOperationIndex, 0):
            reg.value = wrapped;
            // The display copy follows the requested mode at once.
            Store(kModesOfOperationDisplayIndex, 0, wrapped);
            motion_->ModeChanged(static_cast<std::int8_t>(wrapped));
            RefreshStatuswordLocked();
            return WriteResult::kOk;
        default:
            // motion_ may claim the write. A result other than kOk refuses it with that result,
            // while no result or kOk stores the value here.
            if (const auto result = motion_->Write(reg.info.index, reg.info.subindex, wrapped)) {
                if (*result != WriteResult::kOk) {
                    return *result;
                }
            }
            reg.value = wrapped;
            RefreshStatuswordLocked();
            return WriteResult::kOk;
    }
}

// Skips the writability, range and access-fault checks. Every existing register returns true, even
// when WriteLocked would refuse the value.
bool SimDrive::SetValue(std::uint16_t index, std::uint8_t subindex, std::int64_t value) {
    std::lock_guard lock(mutex_);
    Register* reg = Find(index, subindex);
    if (reg == nullptr) {
        return false;
    }
    // When powered, the controlword and mode pass through WriteLocked so the state machine and
    // motion react as to a bus write.
    if ((index == kControlwordIndex || index == kModesOfOperationIndex) && powered_) {
        WriteLocked(*reg, value);
        return true;
    }
    Store(index, subindex, value);
    motion_->ParametersChanged();
    // A forced statusword is reported to listeners but not composed from the state.
    if (index == kStatuswordIndex && powered_) {
        Emit(DriveEvent::Kind::kValueChanged, kStatuswordIndex, 0);
    }
    return true;
}

// Unlike Read, this ignores power, the readable flag and access faults.
std::optional<RegisterValue> SimDrive::Peek(std::uint16_t index, std::uint8_t subindex) const {
    std::lock_guard lock(mutex_);
    const Register* reg = Find(index, subindex);
    if (reg == nullptr) {
        return std::nullopt;
    }
    return ValueOfRegister(*reg);
}

bool SimDrive::HasRegister(std::uint16_t index, std::uint8_t subindex) const {
    std::lock_guard lock(mutex_);
    return Find(index, subindex) != nullptr;
}

std::optional<RegisterInfo> SimDrive::Info(std::uint16_t index, std::uint8_t subindex) const {
    std::lock_guard lock(mutex_);
    const Register* reg = Find(index, subindex);
    if (reg == nullptr) {
        return std::nullopt;
    }
    return reg->info;
}

std::vector<RegisterInfo> SimDrive::Registers() const {
    std::lock_guard lock(mutex_);
    std::vector<RegisterInfo> out;
    out.reserve(registers_.size());
    for (const auto& [key, reg] : registers_) {
        out.push_back(reg.info);
    }
    return out;
}

// Only stored registers have an nvm_ entry; every other register returns nothing.
std::optional<std::int64_t> SimDrive::StoredValue(std::uint16_t index, std::uint8_t subindex) const {
    std::lock_guard lock(mutex_);
    auto it = nvm_.find(KeyOf(index, subindex));
    if (it == nvm_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::uint8_t SimDrive::StoredCanNodeId() const {
    std::lock_guard lock(mutex_);
    return canNodeIdNvm_;
}

std::uint8_t SimDrive::StoredCanBitTiming() const {
    std::lock_guard lock(mutex_);
    return canBitTimingNvm_;
}

// The CAN settings live outside nvm_, so neither restore-defaults nor power-on resets them.
// Out-of-range values return false and leave the settings unchanged.
bool SimDrive::StoreCanSettings(std::uint8_t nodeId, std::uint8_t bitTiming) {
    std::lock_guard lock(mutex_);
    if (!powered_ || !IsCanNodeIdSetting(nodeId) || KbitOfCanBitTiming(bitTiming) == 0) {
        return false;
    }
    canNodeIdNvm_ = nodeId;
    canBitTimingNvm_ = bitTiming;
    return true;
}

void SimDrive::PowerOff() {
    std::lock_guard lock(mutex_);
    PowerOffLocked();
}

// Does nothing when already powered, so live values survive, unlike PowerCycle.
void SimDrive::PowerOn() {
    std::lock_guard lock(mutex_);
    if (!powered_) {
        PowerOnLocked();
    }
}

// Always reloads. The kPoweredOff event appears only if the drive was on.
void SimDrive::PowerCycle() {
    std::lock_guard lock(mutex_);
    PowerOffLocked();
    PowerOnLocked();
}

bool SimDrive::Powered() const {
    std::lock_guard lock(mutex_);
    return powered_;
}

// Only the flag changes. Register values stay as they were until the next PowerOnLocked overwrites
// them.
void SimDrive::PowerOffLocked() {
    if (!powered_) {
        return;
    }
    powered_ = false;
    Emit(DriveEvent::Kind::kPoweredOff, 0, 0);
}

void SimDrive::PowerOnLocked() {
    // Defaults first and then nvm_, so any write that was not stored is lost on power-on.
    for (auto& [key, reg] : registers_) {
        reg.value = reg.info.defaultValue;
    }
    for (const auto& [key, stored] : nvm_) {
        registers_.at(key).value = stored;
    }
    // The bit rate comes from the value just loaded, so a stored new code takes effect here.
    activeBaudCode_ = static_cast<std::uint8_t>(ValueOf(kSerialSettingsIndex, kSerialBaudCodeSub));
    // A persistent fault is cleared by power-on, and the state restarts at not-ready-to-switch-on.
    faultPersistent_ = false;
    powered_ = true;
    state_ = Cia402State::kNotReadyToSwitchOn;
    motion_->PowerOn();
    // The statusword is set before kPoweredOn, so listeners see a composed word; EnterStates then
    // reports the move to switch-on-disabled.
    Store(kStatuswordIndex, 0, ComposeStatusword(state_));
    Emit(DriveEvent::Kind::kPoweredOn, 0, 0);
    // Initialisation ends at once: on to "switch on disabled".
    EnterStates({Cia402State::kSwitchOnDisabled});
}

void SimDrive::EnterStates(const std::vector<Cia402State>& states) {
    // Each state in the list is entered in turn, with motion_ notified, the statusword stored and
    // an event emitted, so listeners see every intermediate step.
    for (Cia402State next : states) {
        state_ = next;
        motion_->StateEntered(next);
        Store(kStatuswordIndex, 0, ComposeStatusword(next));
        Emit(DriveEvent::Kind::kValueChanged, kStatuswordIndex, 0);
    }
}

std::uint16_t SimDrive::ComposeStatusword(Cia402State state) const {
    // The state bits are ORed with motion_'s status bits, so motion changes can alter the word
    // without a state change.
    return static_cast<std::uint16_t>(StatuswordOf(state) | motion_->StatusBits());
}

void SimDrive::RefreshStatuswordLocked() {
    if (!powered_) {
        return;
    }
    const std::uint16_t word = ComposeStatusword(state_);
    // Emits only when the word really changed, so repeated refreshes during Advance stay quiet.
    if (word != static_cast<std::uint16_t>(ValueOf(kStatuswordIndex, 0))) {
        Store(kStatuswordIndex, 0, word);
        Emit(DriveEvent::Kind::kValueChanged, kStatuswordIndex, 0);
    }
}

void SimDrive::InjectFault(std::uint16_t errorCode, bool persistent) {
    std::lock_guard lock(mutex_);
    if (!powered_) {
        return;
    }
    // Persistence is sticky: a later non-persistent fault does not clear it; only
    // ClearFaultCondition or power-on does.
    faultPersistent_ = faultPersistent_ || persistent;
    RaiseFaultLocked(errorCode);
}

void SimDrive::RaiseFaultLocked(std::uint16_t errorCode) {
    Store(kErrorCodeIndex, 0, errorCode);
    // Error register bits are ORed in and pile up across faults until ClearErrorLocked.
    Store(kErrorRegisterIndex, 0, ValueOf(kErrorRegisterIndex, 0) | ErrorRegisterBits(errorCode));
    // The history shifts down one place, dropping the oldest entry, and the newest goes to entry
    // 1.
    for (std::uint8_t sub = kErrorHistoryDepth; sub > 1; --sub) {
        Store(kErrorHistoryIndex, sub, ValueOf(kErrorHistoryIndex, static_cast<std::uint8_t>(sub - 1)));
    }
    Store(kErrorHistoryIndex, 1, errorCode);
    const std::int64_t count = ValueOf(kErrorHistoryIndex, kHighestSubindexSub);
    // The count saturates at kErrorHistoryDepth. For example, a count of 3 becomes 4, but at full
    // depth it stays.
    Store(kErrorHistoryIndex, kHighestSubindexSub, count < kErrorHistoryDepth ? count + 1 : count);
    Emit(DriveEvent::Kind::kValueChanged, kErrorHistoryIndex, 1);
    // FaultTransitions gives the steps from the current state, which EnterStates reports one by
    // one.
    EnterStates(FaultTransitions(state_));
}

void SimDrive::ClearErrorLocked() {
    Store(kErrorCodeIndex, 0, kNoError);
    Store(kErrorRegisterIndex, 0, 0);
}

// The state machine is unchanged; this only allows a later controlword to leave the fault.
void SimDrive::ClearFaultCondition() {
    std::lock_guard lock(mutex_);
    faultPersistent_ = false;
}

Cia402State SimDrive::State() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::uint16_t SimDrive::Statusword() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint16_t>(ValueOf(kStatuswordIndex, 0));
}

int SimDrive::AddListener(DriveListener listener) {
    std::lock_guard lock(mutex_);
    // Ids grow and are never reused, so a stale id passed to RemoveListener erases nothing.
    const int id = nextListenerId_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void SimDrive::RemoveListener(int id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

// Runs with mutex_ held. Listeners are called in listeners_ order, and empty ones are skipped.
void SimDrive::Emit(DriveEvent::Kind kind, std::uint16_t index, std::uint8_t subindex) {
    DriveEvent event;
    event.kind = kind;
    // The node id is the current register value, so it reflects unsaved node-id writes.
    event.nodeId = static_cast<std::uint8_t>(ValueOf(kSerialSettingsIndex, kSerialNodeIdSub));
    event.index = index;
    event.subindex = subindex;
    if (kind == DriveEvent::Kind::kValueChanged) {
        // A value is attached only to kValueChanged events on existing registers.
        if (const Register* reg = Find(index, subindex)) {
            event.value = ValueOfRegister(*reg);
        }
    }
    for (const auto& [id, listener] : listeners_) {
        if (listener) {
            listener(event);
        }
    }
}

void SimDrive::Advance(std::chrono::nanoseconds span) {
    std::lock_guard lock(mutex_);
    // A zero or negative span changes nothing.
    if (span <= std::chrono::nanoseconds::zero()) {
        return;
    }
    // Time advances even while unpowered, but motion_ only runs while powered.
    simulatedTime_ += span;
    if (!powered_) {
        return;
    }
    // motion_ uses the callback to refresh the statusword during the step, which emits an event
    // only when bits change.
    motion_->Advance(span, [this] { RefreshStatuswordLocked(); });
}

std::chrono::nanoseconds SimDrive::SimulatedTime() const {
    std::lock_guard lock(mutex_);
    return simulatedTime_;
}

void SimDrive::SetMotionFault(MotionFault fault, bool active) {
    std::lock_guard lock(mutex_);
    motion_->SetFault(fault, active);
}

void SimDrive::ClearMotionFaults() {
    std::lock_guard lock(mutex_);
    motion_->ClearFaults();
}

void SimDrive::SetAccessFault(std::uint16_t index, std::uint8_t subindex, AccessDirection direction,
                              AccessFault fault) {
    std::lock_guard lock(mutex_);
    const auto key = std::make_pair(KeyOf(index, subindex), direction);
    // kNone removes the entry, so Read and Write treat the address as free of faults.
    if (fault == AccessFault::kNone) {
        accessFaults_.erase(key);
    } else {
        accessFaults_[key] = fault;
    }
}

AccessFault SimDrive::AccessFaultOf(std::uint16_t index, std::uint8_t subindex,
                                    AccessDirection direction) const {
    std::lock_guard lock(mutex_);
    const auto it = accessFaults_.find({KeyOf(index, subindex), direction});
    return it == accessFaults_.end() ? AccessFault::kNone : it->second;
}

void SimDrive::ClearAccessFaults() {
    std::lock_guard lock(mutex_);
    accessFaults_.clear();
}

void SimDrive::SetMotorHardware(const simmodel::MotorParameters& motor) {
    std::lock_guard lock(mutex_);
    motion_->SetMotorHardware(motor);
}

void SimDrive::SetAxisLayout(const simmodel::AxisLayout& layout) {
    std::lock_guard lock(mutex_);
    motion_->SetAxisLayout(layout);
}

const simmodel::ServoAxis& SimDrive::MotionAxis() const {
    // Returns a reference to motion_'s axis without taking mutex_; it lasts as long as this drive.
    return motion_->Axis();
}

}  // namespace kinetra::sim
