// Named codes of the simulated drives: register addresses, command words, statuswords,
// controlword bits, bit-rate codes, error-register bits and the text-line protocol limits.
//
// Threads: constants and pure functions only; usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace kinetra::sim {

// A register address as the text-line protocol carries it: index in bits 0 to 15, subindex in
// bits 16 to 23.
constexpr std::uint32_t RegisterAddress(std::uint16_t index, std::uint8_t subindex) {
    return static_cast<std::uint32_t>(index) | (static_cast<std::uint32_t>(subindex) << 16);
}
inline constexpr std::uint32_t kRegisterAddressMask = 0x00FFFFFF;

// CiA 301 communication objects.
inline constexpr std::uint16_t kDeviceTypeIndex = 0x1000;
inline constexpr std::uint16_t kErrorRegisterIndex = 0x1001;
inline constexpr std::uint16_t kErrorHistoryIndex = 0x1003;  // sub 0 count, subs 1.. newest first
inline constexpr std::uint16_t kDeviceNameIndex = 0x1008;
inline constexpr std::uint16_t kHardwareVersionIndex = 0x1009;
inline constexpr std::uint16_t kSoftwareVersionIndex = 0x100A;
inline constexpr std::uint16_t kStoreParametersIndex = 0x1010;  // sub 1: store all
inline constexpr std::uint16_t kRestoreDefaultsIndex = 0x1011;  // sub 1: restore all
inline constexpr std::uint16_t kIdentityIndex = 0x1018;
inline constexpr std::uint8_t kHighestSubindexSub = 0;
inline constexpr std::uint8_t kStoreAllSub = 1;
inline constexpr std::uint8_t kIdentityVendorSub = 1;
inline constexpr std::uint8_t kIdentityProductSub = 2;
inline constexpr std::uint8_t kIdentityRevisionSub = 3;
inline constexpr std::uint8_t kIdentitySerialSub = 4;
inline constexpr std::uint8_t kErrorHistoryDepth = 8;

// Manufacturer objects the program and the library use.
inline constexpr std::uint16_t kSerialSettingsIndex = 0x2000;  // "UART configuration"
inline constexpr std::uint8_t kSerialNodeIdSub = 1;
inline constexpr std::uint8_t kSerialBaudCodeSub = 2;
inline constexpr std::uint8_t kSerialDaisyChainSub = 3;
inline constexpr std::uint8_t kSerialBaseFormatSub = 4;
inline constexpr std::uint8_t kSerialStatuswordModeSub = 5;
inline constexpr std::uint16_t kLoadParametersIndex = 0x2008;  // reload from non-volatile memory
// The torque control parameter set (family rows) and the parameter set the program mirrors it to.
inline constexpr std::uint16_t kTorqueParameterMirrorIndex = 0x2502;
inline constexpr std::uint16_t kTorqueParameterSetIndex = 0x2503;
inline constexpr std::uint16_t kCurrentSenseIndex = 0x2FF0;
inline constexpr std::uint8_t kSenseResistanceSub = 1;  // ohm * 100000
inline constexpr std::uint8_t kSenseGainSub = 2;        // gain * 100
inline constexpr std::uint16_t kResetCommandIndex = 0x2FFF;

// CiA 402 objects.
inline constexpr std::uint16_t kErrorCodeIndex = 0x603F;
inline constexpr std::uint16_t kControlwordIndex = 0x6040;
inline constexpr std::uint16_t kStatuswordIndex = 0x6041;
inline constexpr std::uint16_t kModesOfOperationIndex = 0x6060;
inline constexpr std::uint16_t kModesOfOperationDisplayIndex = 0x6061;
inline constexpr std::uint16_t kPositionDemandIndex = 0x6062;
inline constexpr std::uint16_t kPositionActualIndex = 0x6064;
inline constexpr std::uint16_t kVelocityDemandIndex = 0x606B;
inline constexpr std::uint16_t kVelocityActualIndex = 0x606C;
inline constexpr std::uint16_t kCurrentActualIndex = 0x6078;
inline constexpr std::uint16_t kDcLinkVoltageIndex = 0x6079;
inline constexpr std::uint16_t kTargetPositionIndex = 0x607A;
inline constexpr std::uint16_t kTargetVelocityIndex = 0x60FF;
inline constexpr std::uint16_t kSupportedDriveModesIndex = 0x6502;

// Four-character command words, first character in the lowest byte.
constexpr std::uint32_t CommandWord(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24);
}
inline constexpr std::uint32_t kStoreSignature = CommandWord('s', 'a', 'v', 'e');    // 0x65766173
inline constexpr std::uint32_t kRestoreSignature = CommandWord('l', 'o', 'a', 'd');  // 0x64616F6C
// The word 0x2008:0 accepts before it reloads the parameters from non-volatile memory.
inline constexpr std::uint32_t kLoadCommandWord = CommandWord('l', 'o', 'a', 'd');
// The word 0x2FFF:0 accepts before the drive resets.
inline constexpr std::uint32_t kResetCommandWord = CommandWord('r', 's', 'e', 't');
// What 0x1010:1 and 0x1011:1 read: the drive stores and restores on command.
inline constexpr std::uint32_t kStoreOnCommand = 1;

// Serial bit-rate codes of 0x2000:2.
inline constexpr std::uint8_t kBaudCode115200 = 0;
inline constexpr std::uint8_t kBaudCode9600 = 1;
inline constexpr int kNoBaudCode = -1;
constexpr int BaudCodeOfRate(unsigned bitsPerSecond) {
    return bitsPerSecond == 115200 ? kBaudCode115200 : bitsPerSecond == 9600 ? kBaudCode9600 : kNoBaudCode;
}
constexpr unsigned RateOfBaudCode(int code) {
    return code == kBaudCode115200 ? 115200u : code == kBaudCode9600 ? 9600u : 0u;
}
// Bits one character takes on the line: start, eight data bits, stop.
inline constexpr unsigned kBitsPerCharacter = 10;

// CAN bit timings: indexes of the CiA 305 bit-timing table (table selector 0), as the program's
// bit-timing index numbers them: 0 1000, 1 800, 2 500, 3 250, 4 125, 5 100, 6 50, 7 20 and
// 8 10 kbit/s. Index 9 (automatic bit-rate detection) and above name no rate.
inline constexpr std::uint8_t kCanBitTimingTable = 0;  // the table selector of the CiA 305 table
inline constexpr std::uint8_t kCanBitTiming1000 = 0;
inline constexpr unsigned kCanBitTimingKbit[] = {1000, 800, 500, 250, 125, 100, 50, 20, 10};
// The rate of a bit-timing index in kbit/s; 0 when the index names none.
constexpr unsigned KbitOfCanBitTiming(int index) {
    return index >= 0 && index < static_cast<int>(std::size(kCanBitTimingKbit)) ? kCanBitTimingKbit[index]
                                                                                : 0u;
}
// The bit-timing index of a rate in kbit/s; -1 when the table has no such rate.
constexpr int CanBitTimingOfKbit(unsigned kbit) {
    for (std::size_t i = 0; i < std::size(kCanBitTimingKbit); ++i) {
        if (kCanBitTimingKbit[i] == kbit) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// 0x2000:4 base format of the value field, 0x2000:5 statusword notification mode.
inline constexpr std::uint8_t kBaseFormatHexadecimal = 0;
inline constexpr std::uint8_t kStatuswordOnRequest = 0;
inline constexpr std::uint8_t kStatuswordOnChange = 1;

// Node ids: 0 addresses every drive of the line.
inline constexpr std::uint8_t kBroadcastNodeId = 0;
inline constexpr std::uint8_t kMinNodeId = 1;
inline constexpr std::uint8_t kMaxNodeId = 127;
// A CAN node id of 0xFF: the drive has none (LSS reaches it, CANopen services wait for an id).
inline constexpr std::uint8_t kCanNodeIdUnconfigured = 0xFF;
// Whether a CAN node id may be configured: 1..127 or 0xFF.
constexpr bool IsCanNodeIdSetting(int id) {
    return (id >= kMinNodeId && id <= kMaxNodeId) || id == kCanNodeIdUnconfigured;
}

// Statusword: bits 9 (remote) and 4 (voltage enabled) stay set while the drive is powered; bits
// 0-3, 5 and 6 carry the CiA 402 state.
inline constexpr std::uint16_t kStatuswordRemote = 0x0200;
inline constexpr std::uint16_t kStatuswordVoltageEnabled = 0x0010;
inline constexpr std::uint16_t kStatuswordNotReadyToSwitchOn = 0x0210;
inline constexpr std::uint16_t kStatuswordSwitchOnDisabled = 0x0250;
inline constexpr std::uint16_t kStatuswordReadyToSwitchOn = 0x0231;
inline constexpr std::uint16_t kStatuswordSwitchedOn = 0x0233;
inline constexpr std::uint16_t kStatuswordOperationEnabled = 0x0237;
inline constexpr std::uint16_t kStatuswordQuickStopActive = 0x0217;
inline constexpr std::uint16_t kStatuswordFaultReactionActive = 0x021F;
inline constexpr std::uint16_t kStatuswordFault = 0x0218;

// Controlword bits and the command patterns of CiA 402.
inline constexpr std::uint16_t kControlSwitchOn = 0x0001;
inline constexpr std::uint16_t kControlEnableVoltage = 0x0002;
inline constexpr std::uint16_t kControlQuickStop = 0x0004;  // active low
inline constexpr std::uint16_t kControlEnableOperation = 0x0008;
inline constexpr std::uint16_t kControlFaultReset = 0x0080;
inline constexpr std::uint16_t kControlShutdownMask = 0x0087;
inline constexpr std::uint16_t kControlShutdown = 0x0006;
inline constexpr std::uint16_t kControlSwitchOnMask = 0x008F;
inline constexpr std::uint16_t kControlSwitchOnCommand = 0x0007;
inline constexpr std::uint16_t kControlEnableOperationCommand = 0x000F;
inline constexpr std::uint16_t kControlDisableVoltageMask = 0x0082;
inline constexpr std::uint16_t kControlDisableVoltage = 0x0000;
inline constexpr std::uint16_t kControlQuickStopMask = 0x0086;
inline constexpr std::uint16_t kControlQuickStopCommand = 0x0002;

// CiA 301 error register bits (0x1001), chosen from the error code's class.
inline constexpr std::uint8_t kErrorRegisterGeneric = 0x01;
inline constexpr std::uint8_t kErrorRegisterCurrent = 0x02;
inline constexpr std::uint8_t kErrorRegisterVoltage = 0x04;
inline constexpr std::uint8_t kErrorRegisterTemperature = 0x08;
inline constexpr std::uint8_t kErrorRegisterCommunication = 0x10;
inline constexpr std::uint8_t kErrorRegisterManufacturer = 0x80;
inline constexpr std::uint16_t kErrorClassMask = 0xF000;
inline constexpr std::uint16_t kErrorClassCurrent = 0x2000;
inline constexpr std::uint16_t kErrorClassVoltage = 0x3000;
inline constexpr std::uint16_t kErrorClassTemperature = 0x4000;
inline constexpr std::uint16_t kErrorClassCommunication = 0x8000;
inline constexpr std::uint16_t kErrorClassManufacturer = 0xF000;
inline constexpr std::uint16_t kNoError = 0x0000;

// CiA 301 device type of a CiA 402 servo drive: profile 402 in the low word, servo in bits 16-23.
inline constexpr std::uint32_t kDeviceTypeServoDrive = 0x00020192;
// Supported drive modes (0x6502): profile position, profile velocity, profile torque, homing.
inline constexpr std::uint32_t kSupportedDriveModes = 0x0000002D;

// Identity (0x1018) of the simulated drives besides the families' product codes.
inline constexpr std::uint32_t kSimVendorId = 0x0000057A;
inline constexpr std::uint32_t kSimRevision = 0x00010000;
inline constexpr std::uint32_t kSimSerialBaseK204 = 0x02040000;
inline constexpr std::uint32_t kSimSerialBaseK388 = 0x03880000;

// Current-sense calibration (0x2FF0:1 in ohm * 100000, 0x2FF0:2 gain * 100): 0.01 ohm and gains
// of 20.0 (family k204) and 34.84 (family k388).
inline constexpr std::uint16_t kSenseResistanceDefault = 1000;
inline constexpr std::uint16_t kSenseGainK204 = 2000;
inline constexpr std::uint16_t kSenseGainK388 = 3484;

// Text-line protocol limits of the drive: a request line longer than this is dropped whole;
// texts travel as eight characters packed into one value.
inline constexpr std::size_t kMaxRequestLineLength = 128;
inline constexpr std::size_t kTextRegisterWidth = 8;
// An injected over-long line is longer than any receiver's line buffer.
inline constexpr std::size_t kOverLongLineLength = 300;

}  // namespace kinetra::sim
