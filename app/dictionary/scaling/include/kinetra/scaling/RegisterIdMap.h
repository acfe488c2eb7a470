// The register-id map: the registers that the assistants, drive tests and loop dialogs use by role
// (RegisterKey), at the address valid for the connected drive's family and firmware.
//
// Keys 0, 1 and 6 name dictionary registers of the family; keys 2 to 5 name registers that the
// tests read and write directly on the drive and that the dictionary does not hold.
//
// Threads: BuildRegisterIdMap runs on the GUI thread while the connect result is handled; the map
// is read on the GUI thread and, while their modal dialog is open, by the loop-test workers. No
// lock; nothing here blocks.
#pragma once

#include <cstdint>
#include <map>

using RegisterKey = std::int32_t;
inline constexpr RegisterKey kRegisterKeyPhasingTime = 0;
inline constexpr RegisterKey kRegisterKeyPhasingType = 1;
inline constexpr RegisterKey kRegisterKeyPhaseACurrent = 2;
inline constexpr RegisterKey kRegisterKeyPhaseBCurrent = 3;
inline constexpr RegisterKey kRegisterKeyPhaseCCurrent = 4;
inline constexpr RegisterKey kRegisterKeyTestVoltage = 5;
inline constexpr RegisterKey kRegisterKeyCommandSource = 6;
inline constexpr int kRegisterKeyCount = 7;

// A register address; value-initialised it is 0:0, a register no family defines.
struct RegisterId {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;

    friend bool operator==(const RegisterId&, const RegisterId&) = default;
};

using RegisterIdMapType = std::map<RegisterKey, RegisterId>;

// The program-wide map: empty at start, never cleared; BuildRegisterIdMap overwrites the seven
// keys. Reading it through FindRegisterId never inserts.
extern RegisterIdMapType RegisterIdMap;

// The register of key; 0:0 for a key that was never set.
RegisterId FindRegisterId(RegisterKey key);

inline constexpr std::int32_t kRegisterIdMapOk = 0;
inline constexpr std::int32_t kRegisterIdMapNoDrive = -1;  // ConnectedDriveInfo is null

// Sets the seven keys for the connected drive's family (ConnectedDriveInfo); for family k388 the
// command source follows the firmware (0x2330:0 on old firmware). A product code of no family
// leaves the map as it was. kRegisterIdMapOk or kRegisterIdMapNoDrive.
std::int32_t BuildRegisterIdMap();
