// The motion of a simulated drive seen through its registers: which registers the motion adds,
// how the drive's parameters become the settings of its simmodel::ServoAxis, what the controlword,
// the mode, the phasing command, the data logger and the macro instructions do, and which values
// and statusword bits the motion reports.
//
// Registers the motion adds (both families unless said):
// - 0x6063 position actual value (counts; 0x6064 shows the same), 0x6071 target torque, 0x6074
//   torque demand, 0x6077 torque actual (thousandths of rated torque), 0x6078 current actual
//   (thousandths of rated current);
// - 0x2220:0 phasing command word (write-only);
// - phase current monitors (signed ADC counts): family k204 0x2600:1-3, family k388 0x2601:0,
//   0x2602:0, 0x2603:0; test excitation: family k204 0x2D00:1 test voltage and 0x2D00:2 frequency
//   (Hz, 10), family k388 0x2F01:0 test voltage (10 Hz);
// - data logger 0x2C50:1-2 and 0x2C51:2-6; general-purpose registers 0x2C00:1-100; macro
//   instructions 0x2C01:1-11, 0x2C02:1-18, 0x2C04:1-6 (write-only; they keep the last operand).
// Parameters the motion reads from the family's registers: motor type 0x6402 (10 and 11 three
// phases, 9 two phases, else DC), pole pairs 0x2301, rated current and torque 0x6075/0x6076,
// encoder resolution 0x608F (0: 2000 counts per turn), encoder swap 0x2311, the gains
// 0x2500/0x2501/0x2503, the current-sense calibration 0x2FF0 (and 0x2FFD on family k204), torque
// and current limits 0x6072/0x6073/0x60E0/0x60E1, profile 0x6081/0x6083/0x6084/0x6085/0x6087
// with the limits 0x607F/0x6080/0x60C5/0x60C6 (a profile acceleration or deceleration of 0 takes
// the maximum; 0 for the maximum too: no ramp), windows 0x6065-0x6070, targets 0x607A/0x60FF/0x6071,
// homing 0x6098/0x6099/0x609A/0x607C/0x2102 (a torque limit of 0 takes 0x6072), phasing (family
// k204 0x2305:2 and 0x2306:1-2, family k388 0x2100:1-3), and the command source (0x2430, old
// k388 firmware 0x2330; other than 0: the network's targets do not count).
// Statusword bits: 7, 8, 10, 12, 13 and 14 as MotionConstants.h names them. Data logger: 0x2C50:2
// = 1 clears the record and records every 0x2C50:1 periods of the loop the mode controls (current
// loop in profile torque, else the position and velocity loops), keeping the newest 250 samples;
// 0 stops; a sample index of 250 or more is refused, one beyond the record shows zeros.
//
// Threads: owned by SimDrive and called only under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kinetra/families/FamilyTables.h"
#include "kinetra/sim/Cia402.h"
#include "kinetra/sim/SimDrive.h"
#include "kinetra/simmodel/ServoAxis.h"

namespace kinetra::sim {

class DriveMotion {
  public:
    using Getter = std::function<std::int64_t(std::uint16_t, std::uint8_t)>;
    using Setter = std::function<void(std::uint16_t, std::uint8_t, std::int64_t)>;
    using FaultRaiser = std::function<void(std::uint16_t errorCode)>;

    // get: a register's value (0 when absent); set: stores a value; raise: a drive fault.
    DriveMotion(DriveFamily family, bool oldFirmware, Getter get, Setter set, FaultRaiser raise);

    // The registers the motion adds to the drive.
    static std::vector<RegisterInfo> Registers(DriveFamily family, bool oldFirmware);

    // The drive powered on (its registers hold their power-on values).
    void PowerOn();
    // A register's value may have changed: the settings are read again before they are next used.
    void ParametersChanged() { stale_ = true; }
    // A master's write that the motion acts on, after the value was accepted by the register's
    // width; nullopt when the register is not one the motion handles (store it as usual).
    std::optional<WriteResult> Write(std::uint16_t index, std::uint8_t subindex, std::int64_t value);
    void ModeChanged(std::int8_t mode);
    void ControlwordChanged(std::uint16_t before, std::uint16_t after);
    void StateEntered(Cia402State state);
    // Runs the motion for `span` in outer-loop periods; statusword() after each one.
    void Advance(std::chrono::nanoseconds span, const std::function<void()>& statusword);

    std::uint16_t StatusBits() const { return axis_.StatusBits(); }
    bool RefusesOperation() const { return neverEnables_; }
    void SetFault(MotionFault fault, bool active);
    void ClearFaults();
    void SetMotorHardware(const simmodel::MotorParameters& motor);
    void SetAxisLayout(const simmodel::AxisLayout& layout);
    const simmodel::ServoAxis& Axis() const { return axis_; }

    // The subindexes of a loop's gains in its object; 0 where the loop has no such gain.
    struct PidGainSubs {
        std::uint8_t proportional;
        std::uint8_t integral;
        std::uint8_t derivative;
        std::uint8_t antiWindup;
        std::uint8_t velocityFeedForward;
        std::uint8_t accelerationFeedForward;
        std::uint8_t integralLimit;
    };

  private:
    void Refresh();
    simmodel::PidGains PidGainsOf(std::uint16_t index, const PidGainSubs& subs, double scale) const;
    simmodel::MotorParameters MotorFromRegisters() const;
    void Publish();
    void PublishLoggerSample();
    std::optional<WriteResult> MacroInstruction(std::uint16_t index, std::uint8_t subindex,
                                                std::int64_t value);
    std::int64_t Get(std::uint16_t index, std::uint8_t subindex) const { return get_(index, subindex); }

    const DriveFamily family_;
    const bool oldFirmware_;
    Getter get_;
    Setter set_;
    FaultRaiser raise_;
    simmodel::MotorParameters hardware_;  // what no register describes
    simmodel::ServoAxis axis_;
    bool stale_ = true;
    bool neverEnables_ = false;
    std::int32_t accumulator_ = 0;
};

}  // namespace kinetra::sim
