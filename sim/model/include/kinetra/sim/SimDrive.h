// The drive model of a simulated drive: its registers (every register of its family table plus the
// CiA 301 and CiA 402 objects the program and the library use), the simulated non-volatile memory
// behind store (0x1010), restore (0x1011), reload (0x2008) and reset (0x2FFF), power cycles, the
// CiA 402 state machine on 0x6040/0x6041 and injectable drive faults. It knows no transport: the
// serial front-end (SerialLine.h) and any other front-end read and write it through Read/Write and
// learn of changes the drive reports by itself through listeners.
//
// Registers: every row of the family table (of the firmware generation the drive has), at the
// row's width and default; listed rows are writable parameters kept by store, unlisted ones
// (measured values, statusword) read-only. Besides them, unless the table has them:
// - 0x1000 device type, 0x1001 error register, 0x1003:0 error count (writing 0 empties the
//   history) and 0x1003:1-8 error history (newest first), 0x1008/0x1009/0x100A device name,
//   hardware and software version (eight characters packed into one value, read-only),
//   0x1010:1/0x1011:1 store/restore ("save"/"load" signatures; read 1), 0x1018:0-4 identity with
//   the family's product code;
// - 0x2000:1 node id (takes effect at once), 0x2000:2 bit-rate code (takes effect at the next
//   power-on or reset, from the non-volatile memory), 0x2000:3-5 serial settings, 0x2008:0
//   reload command word, 0x2FF0:1-2 current-sense calibration (read-only), 0x2FFF:0 reset command
//   word (write-only), 0x2502:1-2 the parameter set the program mirrors 0x2503 to (stored, with
//   the 0x2503 rows' type and default);
// - 0x603F error code, 0x6040 controlword, 0x6041 statusword, 0x6060/0x6061 mode of operation and
//   its display, 0x6062/0x6064/0x606B/0x606C/0x6078/0x6079 demands and actual values
//   (read-only, settable through SetValue), 0x607A/0x60FF targets, 0x6502 supported modes.
// Stored (non-volatile) are the family parameters and 0x2000:1-5; a power-on or reset starts
// every register from its default and the stored ones from the non-volatile memory.
//
// Motion: the drive carries a motor on an axis (simmodel::ServoAxis) that moves only as simulated
// time passes: Advance runs it (tests call it by hand; MotionTicker.h runs it in real time).
// DriveMotion.h in the sources lists the registers the motion reads and adds (modes, targets,
// actual and demand values, gains, homing, phasing, test mode, phase currents, data logger,
// macro instructions) and the statusword bits it sets. Measured values follow the motion at every
// Advance; between them, SetValue may set them for a test.
//
// Threads: every member may be called from any thread; one mutex per drive guards all of its
// state, and no call blocks beyond that lock. Listeners run on the thread whose call caused the
// event, while the drive's lock is held: they must return quickly and must not call back into
// the drive (queue the event and act on it later).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kinetra/families/FamilyTables.h"
#include "kinetra/sim/Cia402.h"
#include "kinetra/sim/SimConstants.h"
#include "kinetra/simmodel/ServoAxis.h"

namespace kinetra::sim {

// Data-type code of the eight-character texts (0x1008, 0x1009, 0x100A); the numeric registers use
// the RegisterDataType codes 1..6.
inline constexpr std::int32_t kRegisterTypeText8 = 0x100;

// What a drive is when it leaves the factory and what its non-volatile memory holds at the first
// power-on.
struct DriveConfig {
    DriveFamily family = DriveFamily::kK204;
    std::uint8_t nodeId = 1;                  // factory node id, 1..127
    std::uint8_t baudCode = kBaudCode115200;  // factory bit-rate code of 0x2000:2
    // Firmware version text (0x100A); empty: the family's current firmware. Family k388 firmware
    // 0.0 to 0.6 has the register set of the old firmware.
    std::string firmwareVersion;
    // Product code (0x1018:2); 0: the family's first product code.
    std::uint32_t productCode = 0;
    // Revision number (0x1018:3); 0: kSimRevision.
    std::uint32_t revision = 0;
    // Serial number (0x1018:4); 0: one derived from family and node id.
    std::uint32_t serialNumber = 0;
    // Factory CAN node id (1..127, or kCanNodeIdUnconfigured for a drive without one); nullopt:
    // the same as nodeId.
    std::optional<std::uint8_t> canNodeId;
    // Factory CAN bit timing, an index of the CiA 305 bit-timing table (0: 1000 kbit/s).
    std::uint8_t canBitTiming = kCanBitTiming1000;
    // Values the non-volatile memory holds at the first power-on, on top of the factory defaults
    // (register address as RegisterAddress gives it, value). Only stored parameters take part.
    std::vector<std::pair<std::uint32_t, std::int64_t>> storedValues;
};

// One register of a drive.
struct RegisterInfo {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    std::int32_t dataType = 0;  // RegisterDataType 1..6 or kRegisterTypeText8
    std::uint8_t width = 0;     // bytes: 1, 2, 4, or 8 for texts
    std::int64_t defaultValue = 0;
    bool readable = true;
    bool writable = false;
    bool stored = false;     // kept by store (0x1010) and restored by restore (0x1011)
    bool familyRow = false;  // comes from the family's register table
};

// A value read from a drive: the number at the register's width, sign-extended for signed types
// and zero-extended otherwise; texts are their eight bytes, first character in the lowest byte.
struct RegisterValue {
    std::int64_t value = 0;
    std::int32_t dataType = 0;
    std::uint8_t width = 0;
    // The value's bits at the register's width (what a hexadecimal answer shows).
    std::uint64_t Bits() const;
};

enum class WriteResult {
    kOk,
    kNotPowered,
    kNoSuchRegister,
    kReadOnly,
    kOutOfRange,  // the value fits the register's width neither signed nor unsigned
    kRefused,     // a command register got a wrong signature, or a setting an invalid value
};

// Something the drive reports by itself.
struct DriveEvent {
    enum class Kind {
        kValueChanged,  // statusword (0x6041) or newest error (0x1003:1) changed
        kPoweredOn,     // power-on or reset finished (boot-up)
        kPoweredOff,
    };
    Kind kind = Kind::kValueChanged;
    std::uint8_t nodeId = 0;  // the drive's node id when the event happened
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    RegisterValue value;
};

using DriveListener = std::function<void(const DriveEvent&)>;

// Faults of the motion (SetMotionFault).
enum class MotionFault : std::uint8_t {
    kNeverEnables,   // "enable operation" never reaches operation enabled: the drive stays switched on
    kHomingTimeout,  // homing senses no switch, index pulse or end stop, so only its time-out ends it
    kBlockedRotor,   // the rotor cannot turn
    kOpenPhaseA,     // one motor phase carries no current
    kOpenPhaseB,
    kOpenPhaseC,
};

// A fault of one register's access in one direction (SetAccessFault). Both kinds refuse the
// request: Read gives nullopt and Write kRefused without storing anything. A front-end tells them
// apart with AccessFaultOf: an abort gets the front-end's refusal (an SDO abort on CAN), silence
// gets no answer at all. The serial line answers neither.
enum class AccessDirection : std::uint8_t { kRead, kWrite };
enum class AccessFault : std::uint8_t { kNone, kAbort, kSilence };

class DriveMotion;

class SimDrive {
  public:
    // Builds the drive and powers it on. Throws std::invalid_argument for a family without table,
    // a node id outside 1..127, a bit-rate code other than 0 and 1, a CAN node id outside 1..127
    // and 0xFF or a CAN bit timing the table does not have.
    explicit SimDrive(const DriveConfig& config);
    ~SimDrive();
    SimDrive(const SimDrive&) = delete;
    SimDrive& operator=(const SimDrive&) = delete;

    DriveFamily Family() const { return config_.family; }
    const DriveConfig& Config() const { return config_; }

    // Node id in effect (0x2000:1; a written id takes effect at once).
    std::uint8_t NodeId() const;
    // Bit-rate code in effect: taken from the non-volatile memory at power-on, so a new code
    // written to 0x2000:2 takes effect only once stored and power-cycled (or reset).
    std::uint8_t ActiveBaudCode() const;
    // Value-field format (0x2000:4) and statusword notification mode (0x2000:5) in effect.
    bool HexadecimalValues() const;
    bool StatuswordOnChange() const;

    // Register access as a master does it. Read: nullopt when the drive is off, the register does
    // not exist or cannot be read. Write: the value is stored at the register's width (a 1-byte
    // register takes -128..255); command registers act on their signature.
    std::optional<RegisterValue> Read(std::uint16_t index, std::uint8_t subindex) const;
    WriteResult Write(std::uint16_t index, std::uint8_t subindex, std::int64_t value);

    // Test and tool access, past the access rules: sets any register (measured values too) at its
    // width; false when it does not exist. Setting 0x6040 runs the state machine, and 0x6060 the
    // mode, like a write.
    bool SetValue(std::uint16_t index, std::uint8_t subindex, std::int64_t value);
    // The register's current value whatever its access and the power, or nullopt.
    std::optional<RegisterValue> Peek(std::uint16_t index, std::uint8_t subindex) const;
    bool HasRegister(std::uint16_t index, std::uint8_t subindex) const;
    std::optional<RegisterInfo> Info(std::uint16_t index, std::uint8_t subindex) const;
    // Every register in ascending index and subindex.
    std::vector<RegisterInfo> Registers() const;
    // The value the non-volatile memory holds for a stored register, or nullopt.
    std::optional<std::int64_t> StoredValue(std::uint16_t index, std::uint8_t subindex) const;

    // The CAN node id and bit timing (CiA 305 table index) that the non-volatile memory holds: a
    // CAN front-end takes them into use at every power-on. LSS store configuration writes them
    // with StoreCanSettings, which is false (and keeps nothing) while the drive is off or for a
    // node id outside 1..127 and 0xFF or a bit timing the table does not have. Restore (0x1011)
    // leaves them.
    std::uint8_t StoredCanNodeId() const;
    std::uint8_t StoredCanBitTiming() const;
    bool StoreCanSettings(std::uint8_t nodeId, std::uint8_t bitTiming);

    // Power. Off: the drive answers nothing and forgets every value not stored. On: every
    // register from its factory default, stored ones from the non-volatile memory, the state
    // machine through "not ready to switch on" to "switch on disabled", error history empty.
    void PowerOff();
    void PowerOn();
    void PowerCycle();
    bool Powered() const;

    // Drive faults: the error code goes to 0x603F and the error history, the error register gets
    // its class bits, and the state machine passes fault reaction active to fault. A latched
    // fault clears with the next fault reset; a persistent one refuses fault resets until
    // ClearFaultCondition (or a power cycle) removes its cause. Ignored while the drive is off.
    void InjectFault(std::uint16_t errorCode, bool persistent = false);
    void ClearFaultCondition();

    Cia402State State() const;
    std::uint16_t Statusword() const;

    // Simulated time: runs the motion for the span (nothing moves while the drive is off), then
    // updates the measured values; statusword changes on the way are reported as they happen.
    void Advance(std::chrono::nanoseconds span);
    // The time the drive has been advanced in all.
    std::chrono::nanoseconds SimulatedTime() const;

    void SetMotionFault(MotionFault fault, bool active);
    void ClearMotionFaults();
    void SetAccessFault(std::uint16_t index, std::uint8_t subindex, AccessDirection direction,
                        AccessFault fault);
    AccessFault AccessFaultOf(std::uint16_t index, std::uint8_t subindex, AccessDirection direction) const;
    void ClearAccessFaults();

    // The hardware: motor (resistance, inductance, inertia, friction, rotor angle at power-on; the
    // winding, pole pairs, torque constant and encoder resolution always follow the registers
    // 0x6402, 0x2301, 0x6076 / 0x6075 and 0x608F) and the axis (end stops, switches, index pulse,
    // encoder wiring). The rotor stays where it is.
    void SetMotorHardware(const simmodel::MotorParameters& motor);
    void SetAxisLayout(const simmodel::AxisLayout& layout);
    // Runs f(const simmodel::ServoAxis&) under the drive's lock, for tests that look past the
    // registers (the motor's own position, the phase currents, the homing state).
    template <typename F>
    auto InspectMotion(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(MotionAxis());
    }

    // Listeners (see the thread note at the top). Remove returns once no call to the listener is
    // running any more.
    int AddListener(DriveListener listener);
    void RemoveListener(int id);

  private:
    struct Register {
        RegisterInfo info;
        std::int64_t value = 0;
    };
    using Key = std::uint32_t;  // index << 8 | subindex: ascending register order
    static Key KeyOf(std::uint16_t index, std::uint8_t subindex) {
        return (static_cast<Key>(index) << 8) | subindex;
    }

    void BuildRegisters();
    void AddRegister(const RegisterInfo& info);
    void SetTextDefault(std::uint16_t index, const std::string& text);
    Register* Find(std::uint16_t index, std::uint8_t subindex);
    const Register* Find(std::uint16_t index, std::uint8_t subindex) const;
    std::int64_t ValueOf(std::uint16_t index, std::uint8_t subindex) const;
    void Store(std::uint16_t index, std::uint8_t subindex, std::int64_t value);
    RegisterValue ValueOfRegister(const Register& reg) const;

    WriteResult WriteLocked(Register& reg, std::int64_t value);
    void PowerOnLocked();
    void PowerOffLocked();
    void EnterStates(const std::vector<Cia402State>& states);
    std::uint16_t ComposeStatusword(Cia402State state) const;
    void RefreshStatuswordLocked();
    const simmodel::ServoAxis& MotionAxis() const;
    void RaiseFaultLocked(std::uint16_t errorCode);
    void ClearErrorLocked();
    void Emit(DriveEvent::Kind kind, std::uint16_t index, std::uint8_t subindex);

    const DriveConfig config_;
    bool oldFirmware_ = false;

    mutable std::mutex mutex_;  // guards everything below
    std::map<Key, Register> registers_;
    std::map<Key, std::int64_t> factory_;  // stored registers' factory values
    std::map<Key, std::int64_t> nvm_;      // stored registers' non-volatile values
    std::uint8_t canNodeIdNvm_ = kCanNodeIdUnconfigured;
    std::uint8_t canBitTimingNvm_ = kCanBitTiming1000;
    bool powered_ = false;
    std::uint8_t activeBaudCode_ = kBaudCode115200;
    Cia402State state_ = Cia402State::kNotReadyToSwitchOn;
    bool faultPersistent_ = false;  // the condition stays until ClearFaultCondition
    std::map<int, DriveListener> listeners_;
    int nextListenerId_ = 1;
    std::unique_ptr<DriveMotion> motion_;
    std::chrono::nanoseconds simulatedTime_{0};
    std::map<std::pair<Key, AccessDirection>, AccessFault> accessFaults_;
};

}  // namespace kinetra::sim
