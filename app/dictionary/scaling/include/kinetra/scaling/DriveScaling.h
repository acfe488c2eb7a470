// Drive scaling: hardware facts of the connected drive that are not dictionary registers, needed
// by the tuning pages, the loop-test dialogs and the motor phase test.
//
// A current-measurement count c is c x adcReference / 2^adcBits / (senseResistance x senseGain)
// amperes; one voltage-command step is the supply voltage / 2^voltageBits. ReadDriveScaling fills
// the values when a drive connects: partly from three registers of the drive, partly from
// constants of the drive's family and firmware.
//
// Threads: ReadDriveScaling runs on the GUI thread while the connect result is handled; it blocks
// for its register reads (200 ms time-out each). The values are read on the GUI thread and, while
// their modal dialog is open, by the loop-test workers. No lock.
#pragma once

#include <array>
#include <cstdint>

// Members all zero until a drive of a known family has connected; nothing else resets them.
struct DriveScaling {
    double senseResistance = 0.0;               // current-sense resistance in ohm
    double senseGain = 0.0;                     // current-sense amplifier gain
    std::int32_t adcBits = 0;                   // resolution of the current measurement in bits
    double adcReference = 0.0;                  // reference voltage of the current measurement in V
    std::int32_t voltageBits = 0;               // resolution of the voltage command in bits
    std::array<double, 5> positionGainScale{};  // fixed-point scales of the position-loop gains
    std::array<double, 4> velocityGainScale{};  // fixed-point scales of the velocity-loop gains
    std::array<double, 2> currentGainScale{};   // scales of the current-loop gains
    double positionLoopPeriod = 0.0;            // sample periods in seconds
    double velocityLoopPeriod = 0.0;
    double currentLoopPeriod = 0.0;
};

inline constexpr std::int32_t kScalingOk = 0;
inline constexpr std::int32_t kScalingNoDrive = -1;     // ConnectedDriveInfo is null
inline constexpr std::int32_t kScalingReadFailed = -2;  // a register read failed (and was logged)

// Sets scaling for the connected drive (ConnectedDriveInfo) by its family and firmware:
// - family k204 and k388 with current firmware: reads 0x2FF0:1 (u16, resistance in 10 uOhm),
//   0x2FF0:2 (u16, gain in hundredths) and, family k204 only, 0x2FFD:0 (u8 maximum current range
//   v; the gain is multiplied by 1 for v = 0, else by 2 x v), then sets the family's constants;
// - old k388 firmware (0.0 to 0.6): constants only, no register is read;
// - a product code of no family: nothing changes.
// A failed read logs "Upload from drive failed - Register 0x%02X,0x%02X." as an error and ends
// with kScalingReadFailed; values set by earlier steps keep their new values, the others their old
// ones. kScalingOk, or kScalingNoDrive with nothing changed.
std::int32_t ReadDriveScaling(DriveScaling& scaling);
