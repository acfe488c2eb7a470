/*
 * Exercises the simulated drive through its public calls: construction from a DriveConfig,
 * register Read, Peek, Info and Write, power control, and listener events. Each test builds its
 * own SimDrive, so no state passes between tests except inside the SimDriveEventsTest fixture,
 * whose listener records the events of the drive it owns. Persistence is always checked in the
 * order the drive requires: write a value, commit it by writing the store signature, then
 * PowerCycle. Restore defaults likewise acts only after a reset. Parameterised suites repeat the
 * identity and family-table checks for each family and firmware variant.
 */
#include "kinetra/sim/SimDrive.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kinetra/families/FamilyTables.h"
#include "kinetra/families/RegisterTypes.h"

namespace kinetra::sim {
namespace {

// Builds a minimal configuration with node 1 and an empty firmware string by default. The identity
// cases show that an empty string makes the drive report its family's own software version.
DriveConfig Config(DriveFamily family, std::uint8_t node = 1, std::string firmware = {}) {
    DriveConfig config;
    config.family = family;
    config.nodeId = node;
    config.firmwareVersion = std::move(firmware);
    return config;
}

// Reads a register that must exist. An absent one records a test failure carrying its index and
// subindex in hex, and yields -1 so that the caller's comparison fails too.
std::int64_t ReadValue(const SimDrive& drive, std::uint16_t index, std::uint8_t sub) {
    const auto value = drive.Read(index, sub);
    EXPECT_TRUE(value.has_value()) << std::hex << index << ":" << int(sub);
    return value ? value->value : -1;
}

// Decodes a text register low byte first: byte i comes from bits 8*i to 8*i+7. Decoding stops at
// the first zero byte or after kTextRegisterWidth bytes. An absent register records a failure and
// gives an empty string.
std::string Text(const SimDrive& drive, std::uint16_t index) {
    const auto value = drive.Read(index, 0);
    EXPECT_TRUE(value.has_value());
    std::string text;
    for (std::size_t i = 0; value && i < kTextRegisterWidth; ++i) {
        const char c = static_cast<char>((value->Bits() >> (8 * i)) & 0xFF);
        if (c == '\0') {
            break;
        }
        text.push_back(c);
    }
    return text;
}

// A parameter every family has: the motor rated current, unsigned 32-bit.
constexpr std::uint16_t kParameter = 0x6075;

// One expected identity per family and firmware: the device name, the software version text, and a
// product code that must map back to the family.
struct IdentityCase {
    DriveFamily family;
    std::string firmware;
    const char* deviceName;
    const char* expectedFirmware;
    std::uint32_t productCode;
};

class SimDriveIdentityTest : public ::testing::TestWithParam<IdentityCase> {};

// Node 3 lets the serial node id register be told apart from the default node 1. Sub 0 of the
// identity register must read 4, and the serial number must be non-zero even though Config sets
// none.
TEST_P(SimDriveIdentityTest, TellsItsFamilyIdentity) {
    const IdentityCase& c = GetParam();
    SimDrive drive(Config(c.family, 3, c.firmware));
    EXPECT_EQ(ReadValue(drive, kDeviceTypeIndex, 0), kDeviceTypeServoDrive);
    EXPECT_EQ(Text(drive, kDeviceNameIndex), c.deviceName);
    EXPECT_FALSE(Text(drive, kHardwareVersionIndex).empty());
    EXPECT_EQ(Text(drive, kSoftwareVersionIndex), c.expectedFirmware);
    // The software version register is 8 bytes wide in every case, even for the three-character
    // version texts.
    EXPECT_EQ(drive.Read(kSoftwareVersionIndex, 0)->width, 8);
    EXPECT_EQ(ReadValue(drive, kIdentityIndex, 0), 4);
    EXPECT_EQ(ReadValue(drive, kIdentityIndex, kIdentityVendorSub), kSimVendorId);
    EXPECT_EQ(ReadValue(drive, kIdentityIndex, kIdentityProductSub), c.productCode);
    // Round trip: the product code read from the drive must decode to the family the drive was
    // built as.
    EXPECT_EQ(FamilyOfProductCode(
                  static_cast<std::uint32_t>(ReadValue(drive, kIdentityIndex, kIdentityProductSub))),
              c.family);
    EXPECT_EQ(ReadValue(drive, kIdentityIndex, kIdentityRevisionSub), kSimRevision);
    EXPECT_NE(ReadValue(drive, kIdentityIndex, kIdentitySerialSub), 0);
    EXPECT_EQ(ReadValue(drive, kSerialSettingsIndex, kSerialNodeIdSub), 3);
    EXPECT_EQ(ReadValue(drive, kCurrentSenseIndex, kSenseResistanceSub), kSenseResistanceDefault);
    EXPECT_GT(ReadValue(drive, kCurrentSenseIndex, kSenseGainSub), 0);
    EXPECT_EQ(ReadValue(drive, kStoreParametersIndex, kStoreAllSub), kStoreOnCommand);
    EXPECT_EQ(ReadValue(drive, kRestoreDefaultsIndex, kStoreAllSub), kStoreOnCommand);
}

// The third case sets firmware 0.6 explicitly, and K388 then reports that text instead of its
// default 1.2.
INSTANTIATE_TEST_SUITE_P(
    Families, SimDriveIdentityTest,
    ::testing::Values(IdentityCase{DriveFamily::kK204, "", "K204", "2.5", kProductCodeK204First},
                      IdentityCase{DriveFamily::kK388, "", "K388", "1.2", kProductCodeK388},
                      IdentityCase{DriveFamily::kK388, "0.6", "K388", "0.6", kProductCodeK388}));

// A configured product code and serial number override the family's first product code and the
// drive's default non-zero serial.
TEST(SimDrive, SecondK204ProductCodeAndOwnSerialNumber) {
    DriveConfig config = Config(DriveFamily::kK204);
    config.productCode = kProductCodeK204Second;
    config.serialNumber = 4711;
    SimDrive drive(config);
    EXPECT_EQ(ReadValue(drive, kIdentityIndex, kIdentityProductSub), kProductCodeK204Second);
    EXPECT_EQ(ReadValue(drive, kIdentityIndex, kIdentitySerialSub), 4711);
}

// A firmware text and whether the family table's old-firmware rows apply to it. The instantiation
// marks K388 0.6 as old and 0.7 as new.
struct VariantCase {
    DriveFamily family;
    std::string firmware;
    bool oldFirmware;
};

class SimDriveFamilyTableTest : public ::testing::TestWithParam<VariantCase> {};

// Walks the whole family table. Each row of the drive's variant must exist as a family row with
// the table's type, width and wrapped default, and must be writable exactly when the row is
// listed. Rows of the other variant must not appear as family rows.
TEST_P(SimDriveFamilyTableTest, HasEveryRowOfItsVariantAtWidthAndDefault) {
    const VariantCase& c = GetParam();
    SimDrive drive(Config(c.family, 1, c.firmware));
    std::size_t present = 0;
    for (const FamilyRow& row : FamilyRows(c.family)) {
        const auto info = drive.Info(row.index, row.subindex);
        if (!IsRowInVariant(row, c.oldFirmware)) {
            // Rows only the other firmware generation has stay absent unless the drive needs them.
            if (info && info->familyRow) {
                ADD_FAILURE() << "row of the other firmware present: " << std::hex << row.index;
            }
            continue;
        }
        // Counted so that the final check fails if no row at all belongs to this variant.
        ++present;
        ASSERT_TRUE(info.has_value()) << std::hex << row.index << ":" << int(row.subindex);
        EXPECT_TRUE(info->familyRow);
        EXPECT_EQ(info->dataType, row.dataType) << std::hex << row.index;
        EXPECT_EQ(info->width, RegisterTypeWidth(row.dataType)) << std::hex << row.index;
        const auto value = drive.Peek(row.index, row.subindex);
        ASSERT_TRUE(value.has_value());
        // The statusword takes its value from the state machine. Because of the continue, its
        // width and writability are not checked here.
        if (row.index == kStatuswordIndex) {
            EXPECT_EQ(value->value, kStatuswordSwitchOnDisabled);  // live, not the table's 0
            continue;
        }
        // The default goes through WrapToRegisterType, so a table default outside the type's range
        // is expected in wrapped form, in the same way that a write of -1 to an unsigned 8-bit
        // register reads 255.
        EXPECT_EQ(value->value, WrapToRegisterType(row.dataType, row.defaultValue)) << std::hex << row.index;
        EXPECT_EQ(value->width, RegisterTypeWidth(row.dataType));
        EXPECT_EQ(info->writable, row.listed) << std::hex << row.index;
    }
    EXPECT_GT(present, 0u);
}

INSTANTIATE_TEST_SUITE_P(Variants, SimDriveFamilyTableTest,
                         ::testing::Values(VariantCase{DriveFamily::kK204, "", false},
                                           VariantCase{DriveFamily::kK388, "", false},
                                           VariantCase{DriveFamily::kK388, "0.6", true},
                                           VariantCase{DriveFamily::kK388, "0.7", false}));

// Subs 1 and 2 of the mirror index come from the drive, not the family table, yet must match the
// torque set's type and default and be writable and stored. Each sub is written with 1000 plus its
// number, committed with the store signature and checked after a power cycle, so sub 2 must read
// 1002.
TEST_P(SimDriveFamilyTableTest, HasTheParameterSetThatMirrorsTheTorqueControlSet) {
    const VariantCase& c = GetParam();
    SimDrive drive(Config(c.family, 1, c.firmware));
    for (std::uint8_t sub : {1, 2}) {
        const auto torque = drive.Info(kTorqueParameterSetIndex, sub);
        const auto mirror = drive.Info(kTorqueParameterMirrorIndex, sub);
        ASSERT_TRUE(torque.has_value());
        ASSERT_TRUE(mirror.has_value());
        EXPECT_FALSE(mirror->familyRow);
        EXPECT_EQ(mirror->dataType, torque->dataType);
        EXPECT_EQ(mirror->defaultValue, torque->defaultValue);
        EXPECT_TRUE(mirror->writable);
        EXPECT_TRUE(mirror->stored);
        ASSERT_EQ(drive.Write(kTorqueParameterMirrorIndex, sub, 1000 + sub), WriteResult::kOk);
        ASSERT_EQ(drive.Write(kStoreParametersIndex, kStoreAllSub, kStoreSignature), WriteResult::kOk);
        drive.PowerCycle();
        EXPECT_EQ(ReadValue(drive, kTorqueParameterMirrorIndex, sub), 1000 + sub);
    }
}

// The constructor rejects each of these with std::invalid_argument: family kNone, serial node ids
// 0 and 128, baud code 2, and the firmware text 0.6.12345.
TEST(SimDrive, RejectsImpossibleConfigurations) {
    EXPECT_THROW(SimDrive(Config(DriveFamily::kNone)), std::invalid_argument);
    EXPECT_THROW(SimDrive(Config(DriveFamily::kK204, 0)), std::invalid_argument);
    EXPECT_THROW(SimDrive(Config(DriveFamily::kK204, 128)), std::invalid_argument);
    DriveConfig badBaud = Config(DriveFamily::kK204);
    badBaud.baudCode = 2;
    EXPECT_THROW(SimDrive{badBaud}, std::invalid_argument);
    EXPECT_THROW(SimDrive(Config(DriveFamily::kK388, 1, "0.6.12345")), std::invalid_argument);
    // A stored value for the statusword is refused, matching the kReadOnly answer a write to it
    // gets.
    DriveConfig storedStatusword = Config(DriveFamily::kK204);
    storedStatusword.storedValues.emplace_back(RegisterAddress(kStatuswordIndex, 0), 1);
    EXPECT_THROW(SimDrive{storedStatusword}, std::invalid_argument);
    // Stored values the register cannot hold are refused as a write would refuse them.
    for (const std::int64_t value :
         {std::int64_t{256}, std::int64_t{-129}, std::numeric_limits<std::int64_t>::min()}) {
        // The serial statusword-mode sub is tried with 256, -129 and the lowest int64. None of
        // these fits the register, so each must make construction throw.
        DriveConfig wide = Config(DriveFamily::kK204);
        wide.storedValues.emplace_back(RegisterAddress(kSerialSettingsIndex, kSerialStatuswordModeSub),
                                       value);
        EXPECT_THROW(SimDrive{wide}, std::invalid_argument) << value;
    }
    // CAN node ids 0, 128 and 254 are refused, while kCanNodeIdUnconfigured is accepted in the CAN
    // settings tests below.
    for (std::uint8_t canNodeId : {0, 128, 254}) {
        DriveConfig badCanNode = Config(DriveFamily::kK204);
        badCanNode.canNodeId = canNodeId;
        EXPECT_THROW(SimDrive{badCanNode}, std::invalid_argument) << int(canNodeId);
    }
    // Bit timing 9 is refused. In the table test only codes 0 to 8 map to a rate.
    DriveConfig badBitTiming = Config(DriveFamily::kK204);
    badBitTiming.canBitTiming = 9;
    EXPECT_THROW(SimDrive{badBitTiming}, std::invalid_argument);
}

// With no CAN settings in the configuration, the CAN node id follows the serial node id and the
// timing is the 1000 kbit one. When set explicitly they stay independent of the serial node. 250
// kbit maps to timing 3, its position in the table.
TEST(SimDrive, CanSettingsComeFromTheConfigurationAndTheNodeId) {
    SimDrive plain(Config(DriveFamily::kK204, 7));
    EXPECT_EQ(plain.StoredCanNodeId(), 7);
    EXPECT_EQ(plain.StoredCanBitTiming(), kCanBitTiming1000);

    DriveConfig config = Config(DriveFamily::kK388, 7);
    config.canNodeId = kCanNodeIdUnconfigured;
    config.canBitTiming = static_cast<std::uint8_t>(CanBitTimingOfKbit(250));
    config.revision = 0x00020003;
    SimDrive drive(config);
    EXPECT_EQ(drive.StoredCanNodeId(), kCanNodeIdUnconfigured);
    EXPECT_EQ(drive.StoredCanBitTiming(), 3);
    EXPECT_EQ(drive.NodeId(), 7) << "the serial node id stays its own";
    EXPECT_EQ(ReadValue(drive, kIdentityIndex, kIdentityRevisionSub), 0x00020003);
}

// StoreCanSettings checks before it stores. Node 0, node 128 and timing 9 are each refused, and
// the stored node stays at the configured 4.
TEST(SimDrive, StoredCanSettingsOutlivePowerCyclesAndRestore) {
    SimDrive drive(Config(DriveFamily::kK388, 4));
    EXPECT_FALSE(drive.StoreCanSettings(0, kCanBitTiming1000));
    EXPECT_FALSE(drive.StoreCanSettings(128, kCanBitTiming1000));
    EXPECT_FALSE(drive.StoreCanSettings(9, 9));
    EXPECT_EQ(drive.StoredCanNodeId(), 4) << "a refused store keeps nothing";

    // Accepted settings read back after a power cycle. A restore-defaults command followed by a
    // reset leaves them unchanged, so they are not among the values restore resets. A new store
    // reads back at once.
    ASSERT_TRUE(drive.StoreCanSettings(9, 2));
    drive.PowerCycle();
    EXPECT_EQ(drive.StoredCanNodeId(), 9);
    EXPECT_EQ(drive.StoredCanBitTiming(), 2);
    ASSERT_EQ(drive.Write(kRestoreDefaultsIndex, kStoreAllSub, kRestoreSignature), WriteResult::kOk);
    drive.PowerCycle();
    EXPECT_EQ(drive.StoredCanNodeId(), 9) << "restore leaves the LSS settings";
    ASSERT_TRUE(drive.StoreCanSettings(kCanNodeIdUnconfigured, 8));
    EXPECT_EQ(drive.StoredCanNodeId(), kCanNodeIdUnconfigured);

    // While unpowered, StoreCanSettings returns false. After PowerOn the drive still holds the
    // node and timing stored before.
    drive.PowerOff();
    EXPECT_FALSE(drive.StoreCanSettings(5, 0)) << "an unpowered drive stores nothing";
    drive.PowerOn();
    EXPECT_EQ(drive.StoredCanNodeId(), kCanNodeIdUnconfigured);
    EXPECT_EQ(drive.StoredCanBitTiming(), 8);
}

// The timing code is the table position: index 0 is 1000 kbit, index 8 is 10 kbit, and both
// conversions must agree. Codes outside 0 to 8 give 0 kbit, and rates absent from the table, such
// as 83 or 0, give -1.
TEST(SimConstants, CanBitTimingTableBothWays) {
    const unsigned kbit[] = {1000, 800, 500, 250, 125, 100, 50, 20, 10};
    for (int index = 0; index < 9; ++index) {
        EXPECT_EQ(KbitOfCanBitTiming(index), kbit[index]) << index;
        EXPECT_EQ(CanBitTimingOfKbit(kbit[index]), index);
    }
    EXPECT_EQ(KbitOfCanBitTiming(9), 0u) << "automatic bit-rate detection is no rate";
    EXPECT_EQ(KbitOfCanBitTiming(-1), 0u);
    EXPECT_EQ(CanBitTimingOfKbit(83), -1);
    EXPECT_EQ(CanBitTimingOfKbit(0), -1);
}

TEST(SimDrive, WritesTakeTheRegisterWidthAndRefuseWhatDoesNotFit) {
    SimDrive drive(Config(DriveFamily::kK204));
    // 0x2000:3 is an unsigned 8-bit setting.
    EXPECT_EQ(drive.Write(kSerialSettingsIndex, kSerialDaisyChainSub, -1), WriteResult::kOk);
    // -1 was taken as its low eight bits. 256 and -129 lie outside both the signed and the
    // unsigned 8-bit range, so they are refused and the 255 stays.
    EXPECT_EQ(ReadValue(drive, kSerialSettingsIndex, kSerialDaisyChainSub), 255);
    EXPECT_EQ(drive.Write(kSerialSettingsIndex, kSerialDaisyChainSub, 256), WriteResult::kOutOfRange);
    EXPECT_EQ(drive.Write(kSerialSettingsIndex, kSerialDaisyChainSub, -129), WriteResult::kOutOfRange);
    EXPECT_EQ(ReadValue(drive, kSerialSettingsIndex, kSerialDaisyChainSub), 255);
    // The 32-bit parameter takes 0xFFFFFFFF, its largest unsigned value, but refuses 0x100000000,
    // one above it.
    EXPECT_EQ(drive.Write(kParameter, 0, 0xFFFFFFFF), WriteResult::kOk);
    EXPECT_EQ(ReadValue(drive, kParameter, 0), 0xFFFFFFFF);
    EXPECT_EQ(drive.Write(kParameter, 0, 0x100000000), WriteResult::kOutOfRange);
    // Each kind of read-only register answers kReadOnly: the live statusword, a text register and
    // an identity entry. An unknown address answers kNoSuchRegister on write and nothing on read.
    // The write-only reset command also reads as absent.
    EXPECT_EQ(drive.Write(kStatuswordIndex, 0, 0), WriteResult::kReadOnly);
    EXPECT_EQ(drive.Write(kDeviceNameIndex, 0, 0), WriteResult::kReadOnly);
    EXPECT_EQ(drive.Write(kIdentityIndex, kIdentityProductSub, 1), WriteResult::kReadOnly);
    EXPECT_EQ(drive.Write(0x5FFF, 9, 1), WriteResult::kNoSuchRegister);
    EXPECT_FALSE(drive.Read(0x5FFF, 9).has_value());
    EXPECT_FALSE(drive.Read(kResetCommandIndex, 0).has_value());  // write-only
}

// A write of 255 to the mode register is accepted. Reading it back sign-extends the value to -1
// while Bits keeps the raw 0xFF, and the display register follows the new mode.
TEST(SimDrive, SignedRegistersReadSignExtended) {
    SimDrive drive(Config(DriveFamily::kK204));
    ASSERT_EQ(drive.Write(kModesOfOperationIndex, 0, 255), WriteResult::kOk);
    const auto mode = drive.Read(kModesOfOperationIndex, 0);
    EXPECT_EQ(mode->value, -1);
    EXPECT_EQ(mode->Bits(), 0xFFu);
    EXPECT_EQ(ReadValue(drive, kModesOfOperationDisplayIndex, 0), -1);
}

// Runs the full persistence sequence on one drive. An uncommitted write is lost at a power cycle.
// A wrong signature is refused without touching the stored copy, and the store signature commits
// the live value. Restore defaults is accepted only with its own signature and takes effect at the
// next reset.
TEST(SimDrive, StoreKeepsValuesAcrossPowerCycleAndRestoreBringsDefaultsAfterIt) {
    SimDrive drive(Config(DriveFamily::kK388));
    const std::int64_t factory = ReadValue(drive, kParameter, 0);

    ASSERT_EQ(drive.Write(kParameter, 0, factory + 100), WriteResult::kOk);
    drive.PowerCycle();
    EXPECT_EQ(ReadValue(drive, kParameter, 0), factory) << "unstored change survives a power cycle";

    ASSERT_EQ(drive.Write(kParameter, 0, factory + 200), WriteResult::kOk);
    // The restore signature written to the store command is refused, so the two signatures are not
    // interchangeable.
    EXPECT_EQ(drive.Write(kStoreParametersIndex, kStoreAllSub, kRestoreSignature), WriteResult::kRefused);
    EXPECT_EQ(drive.StoredValue(kParameter, 0), factory);
    EXPECT_EQ(drive.Write(kStoreParametersIndex, kStoreAllSub, kStoreSignature), WriteResult::kOk);
    EXPECT_EQ(drive.StoredValue(kParameter, 0), factory + 200);
    drive.PowerCycle();
    EXPECT_EQ(ReadValue(drive, kParameter, 0), factory + 200);

    EXPECT_EQ(drive.Write(kRestoreDefaultsIndex, kStoreAllSub, kStoreSignature), WriteResult::kRefused);
    EXPECT_EQ(drive.Write(kRestoreDefaultsIndex, kStoreAllSub, kRestoreSignature), WriteResult::kOk);
    EXPECT_EQ(ReadValue(drive, kParameter, 0), factory + 200) << "restore acts only after a reset";
    drive.PowerCycle();
    EXPECT_EQ(ReadValue(drive, kParameter, 0), factory);
}

// Shutdown first moves the drive out of its initial state, so the reset can be seen to bring it
// back. A wrong command word is refused and leaves the state alone. The reset word keeps the drive
// powered but drops the unstored 1234 and clears the controlword.
TEST(SimDrive, ResetCommandWordResetsLikeAPowerCycle) {
    SimDrive drive(Config(DriveFamily::kK204));
    ASSERT_EQ(drive.Write(kControlwordIndex, 0, kControlShutdown), WriteResult::kOk);
    ASSERT_EQ(drive.Write(kParameter, 0, 1234), WriteResult::kOk);
    EXPECT_EQ(drive.Write(kResetCommandIndex, 0, kStoreSignature), WriteResult::kRefused);
    EXPECT_EQ(drive.State(), Cia402State::kReadyToSwitchOn);
    EXPECT_EQ(drive.Write(kResetCommandIndex, 0, kResetCommandWord), WriteResult::kOk);
    EXPECT_EQ(drive.State(), Cia402State::kSwitchOnDisabled);
    EXPECT_TRUE(drive.Powered());
    EXPECT_NE(ReadValue(drive, kParameter, 0), 1234);
    EXPECT_EQ(ReadValue(drive, kControlwordIndex, 0), 0);
}

// Load brings back the stored 500 over the live 900 at once, with no power cycle. A wrong command
// word is refused and leaves the live value.
TEST(SimDrive, LoadCommandReloadsStoredValues) {
    SimDrive drive(Config(DriveFamily::kK204));
    ASSERT_EQ(drive.Write(kParameter, 0, 500), WriteResult::kOk);
    ASSERT_EQ(drive.Write(kStoreParametersIndex, kStoreAllSub, kStoreSignature), WriteResult::kOk);
    ASSERT_EQ(drive.Write(kParameter, 0, 900), WriteResult::kOk);
    EXPECT_EQ(drive.Write(kLoadParametersIndex, 0, kResetCommandWord), WriteResult::kRefused);
    EXPECT_EQ(ReadValue(drive, kParameter, 0), 900);
    EXPECT_EQ(drive.Write(kLoadParametersIndex, 0, kLoadCommandWord), WriteResult::kOk);
    EXPECT_EQ(ReadValue(drive, kParameter, 0), 500);
}

// Serial node ids 0 and 128 are refused. Node 5 applies immediately, is replaced by the configured
// 3 after a power cycle, and survives a power cycle only once stored.
TEST(SimDrive, NodeIdTakesEffectAtOnceAndLastsOnlyWhenStored) {
    SimDrive drive(Config(DriveFamily::kK204, 3));
    EXPECT_EQ(drive.Write(kSerialSettingsIndex, kSerialNodeIdSub, 0), WriteResult::kRefused);
    EXPECT_EQ(drive.Write(kSerialSettingsIndex, kSerialNodeIdSub, 128), WriteResult::kRefused);
    ASSERT_EQ(drive.Write(kSerialSettingsIndex, kSerialNodeIdSub, 5), WriteResult::kOk);
    EXPECT_EQ(drive.NodeId(), 5);
    drive.PowerCycle();
    EXPECT_EQ(drive.NodeId(), 3);
    ASSERT_EQ(drive.Write(kSerialSettingsIndex, kSerialNodeIdSub, 5), WriteResult::kOk);
    ASSERT_EQ(drive.Write(kStoreParametersIndex, kStoreAllSub, kStoreSignature), WriteResult::kOk);
    drive.PowerCycle();
    EXPECT_EQ(drive.NodeId(), 5);
}

// Baud code 2 is refused. A new code reads back at once, but ActiveBaudCode keeps 115200 until the
// code is both stored and the drive is power cycled. Storing alone changes nothing live.
TEST(SimDrive, BitRateChangesAfterStoreAndPowerCycle) {
    SimDrive drive(Config(DriveFamily::kK388));
    EXPECT_EQ(drive.Write(kSerialSettingsIndex, kSerialBaudCodeSub, 2), WriteResult::kRefused);
    ASSERT_EQ(drive.Write(kSerialSettingsIndex, kSerialBaudCodeSub, kBaudCode9600), WriteResult::kOk);
    EXPECT_EQ(ReadValue(drive, kSerialSettingsIndex, kSerialBaudCodeSub), kBaudCode9600);
    EXPECT_EQ(drive.ActiveBaudCode(), kBaudCode115200);
    drive.PowerCycle();
    EXPECT_EQ(drive.ActiveBaudCode(), kBaudCode115200) << "not stored";
    ASSERT_EQ(drive.Write(kSerialSettingsIndex, kSerialBaudCodeSub, kBaudCode9600), WriteResult::kOk);
    ASSERT_EQ(drive.Write(kStoreParametersIndex, kStoreAllSub, kStoreSignature), WriteResult::kOk);
    EXPECT_EQ(drive.ActiveBaudCode(), kBaudCode115200);
    drive.PowerCycle();
    EXPECT_EQ(drive.ActiveBaudCode(), kBaudCode9600);
}

// Configured stored values act as the memory contents at first power-on, so the statusword mode
// and the parameter start at 1 and 777 without any write. The configured baudCode also becomes
// this drive's factory bit rate, which is why 9600 survives the restore below.
TEST(SimDrive, StoredValuesOfTheConfigurationHoldAtFirstPowerOn) {
    DriveConfig config = Config(DriveFamily::kK204);
    config.baudCode = kBaudCode9600;
    config.storedValues.emplace_back(RegisterAddress(kSerialSettingsIndex, kSerialStatuswordModeSub), 1);
    config.storedValues.emplace_back(RegisterAddress(kParameter, 0), 777);
    SimDrive drive(config);
    EXPECT_TRUE(drive.StatuswordOnChange());
    EXPECT_EQ(ReadValue(drive, kParameter, 0), 777);
    EXPECT_EQ(drive.ActiveBaudCode(), kBaudCode9600);
    // The factory defaults stay those of the table: restore brings them back.
    ASSERT_EQ(drive.Write(kRestoreDefaultsIndex, kStoreAllSub, kRestoreSignature), WriteResult::kOk);
    drive.PowerCycle();
    EXPECT_FALSE(drive.StatuswordOnChange());
    EXPECT_NE(ReadValue(drive, kParameter, 0), 777);
    EXPECT_EQ(drive.ActiveBaudCode(), kBaudCode9600) << "factory bit rate of this drive";
}

// A powered-off drive answers no read and refuses writes with kNotPowered. A fault injected
// meanwhile is not kept, so PowerOn starts in switch-on disabled with an empty error history.
TEST(SimDrive, PoweredOffDriveNeitherAnswersNorTakesWrites) {
    SimDrive drive(Config(DriveFamily::kK204));
    drive.PowerOff();
    EXPECT_FALSE(drive.Powered());
    EXPECT_FALSE(drive.Read(kStatuswordIndex, 0).has_value());
    EXPECT_EQ(drive.Write(kControlwordIndex, 0, kControlShutdown), WriteResult::kNotPowered);
    drive.InjectFault(0x2200);
    drive.PowerOn();
    EXPECT_EQ(drive.State(), Cia402State::kSwitchOnDisabled);
    EXPECT_EQ(ReadValue(drive, kErrorHistoryIndex, 0), 0);
}

// Records every event of one drive through a listener added in SetUp, and TearDown removes it by
// the id AddListener returned. Node 9 lets each event's nodeId be checked against a value other
// than the default.
class SimDriveEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        listener_ = drive_.AddListener([this](const DriveEvent& event) { events_.push_back(event); });
    }
    void TearDown() override { drive_.RemoveListener(listener_); }

    // Keeps only the statusword value changes among the recorded events, in the order they
    // arrived.
    std::vector<std::int64_t> StatuswordsSeen() const {
        std::vector<std::int64_t> words;
        for (const DriveEvent& event : events_) {
            if (event.kind == DriveEvent::Kind::kValueChanged && event.index == kStatuswordIndex) {
                words.push_back(event.value.value);
            }
        }
        return words;
    }

    SimDrive drive_{Config(DriveFamily::kK204, 9)};
    std::vector<DriveEvent> events_;
    int listener_ = 0;
};

// Two state-changing controlword writes produce three statusword events, so the enable-operation
// command passes through an intermediate state that is reported on its own. Repeating the same
// command adds none. The live statusword and a register read must agree with the last event.
TEST_F(SimDriveEventsTest, EveryStateChangeReportsItsStatusword) {
    ASSERT_EQ(drive_.Write(kControlwordIndex, 0, kControlShutdown), WriteResult::kOk);
    ASSERT_EQ(drive_.Write(kControlwordIndex, 0, kControlEnableOperationCommand), WriteResult::kOk);
    ASSERT_EQ(drive_.Write(kControlwordIndex, 0, kControlEnableOperationCommand),
              WriteResult::kOk);  // no change
    EXPECT_EQ(StatuswordsSeen(), (std::vector<std::int64_t>{0x0231, 0x0233, 0x0237}));
    EXPECT_EQ(drive_.Statusword(), 0x0237);
    EXPECT_EQ(ReadValue(drive_, kStatuswordIndex, 0), 0x0237);
    for (const DriveEvent& event : events_) {
        EXPECT_EQ(event.nodeId, 9);
    }
}

// Events are cleared after shutdown so that only the fault's own events remain. The error history
// entry comes first, then two statusword changes.
TEST_F(SimDriveEventsTest, FaultSetsErrorCodeHistoryAndFaultStateUntilReset) {
    ASSERT_EQ(drive_.Write(kControlwordIndex, 0, kControlShutdown), WriteResult::kOk);
    events_.clear();
    drive_.InjectFault(0x2200);
    EXPECT_EQ(drive_.State(), Cia402State::kFault);
    EXPECT_EQ(StatuswordsSeen(), (std::vector<std::int64_t>{0x021F, 0x0218}));
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.front().index, kErrorHistoryIndex);
    EXPECT_EQ(events_.front().subindex, 1);
    EXPECT_EQ(events_.front().value.value, 0x2200);
    EXPECT_EQ(ReadValue(drive_, kErrorCodeIndex, 0), 0x2200);
    EXPECT_EQ(ReadValue(drive_, kErrorRegisterIndex, 0), kErrorRegisterGeneric | kErrorRegisterCurrent);

    // A second fault puts the newer code at sub 1 and the older one at sub 2, and sub 0 counts the
    // entries.
    drive_.InjectFault(0x4310);
    EXPECT_EQ(ReadValue(drive_, kErrorHistoryIndex, 0), 2);
    EXPECT_EQ(ReadValue(drive_, kErrorHistoryIndex, 1), 0x4310);
    EXPECT_EQ(ReadValue(drive_, kErrorHistoryIndex, 2), 0x2200);

    // Device commands do nothing in the fault state; the rising edge of bit 7 resets.
    ASSERT_EQ(drive_.Write(kControlwordIndex, 0, kControlEnableOperationCommand), WriteResult::kOk);
    EXPECT_EQ(drive_.State(), Cia402State::kFault);
    // Fault reset clears the error code and the error register but keeps the history. The drive
    // then moves on through a normal shutdown command.
    ASSERT_EQ(drive_.Write(kControlwordIndex, 0, kControlFaultReset), WriteResult::kOk);
    EXPECT_EQ(drive_.State(), Cia402State::kSwitchOnDisabled);
    EXPECT_EQ(ReadValue(drive_, kErrorCodeIndex, 0), 0);
    EXPECT_EQ(ReadValue(drive_, kErrorRegisterIndex, 0), 0);
    EXPECT_EQ(ReadValue(drive_, kErrorHistoryIndex, 1), 0x4310) << "the history stays";
    ASSERT_EQ(drive_.Write(kControlwordIndex, 0, kControlShutdown), WriteResult::kOk);
    EXPECT_EQ(drive_.State(), Cia402State::kReadyToSwitchOn);
}

// A persistent fault keeps the drive in fault through a reset. Once the condition is cleared, a
// reset still needs a new rising edge of bit 7, obtained here by writing 0 first.
TEST_F(SimDriveEventsTest, PersistentFaultRefusesResetUntilItsCauseIsGone) {
    drive_.InjectFault(0x3210, true);
    ASSERT_EQ(drive_.Write(kControlwordIndex, 0, kControlFaultReset), WriteResult::kOk);
    EXPECT_EQ(drive_.State(), Cia402State::kFault);
    drive_.ClearFaultCondition();
    ASSERT_EQ(drive_.Write(kControlwordIndex, 0, kControlFaultReset), WriteResult::kOk);
    EXPECT_EQ(drive_.State(), Cia402State::kFault) << "bit 7 stayed set: no rising edge";
    ASSERT_EQ(drive_.Write(kControlwordIndex, 0, 0), WriteResult::kOk);
    ASSERT_EQ(drive_.Write(kControlwordIndex, 0, kControlFaultReset), WriteResult::kOk);
    EXPECT_EQ(drive_.State(), Cia402State::kSwitchOnDisabled);
}

// Injecting depth plus 2 codes overflows the history. The count stays at the depth, sub 1 holds
// the newest code and the last sub holds 0xFF03, so the two oldest codes were dropped. Sub 0
// accepts only zero, which empties the list.
TEST_F(SimDriveEventsTest, ErrorHistoryKeepsTheNewestAndEmptiesOnZero) {
    for (std::uint16_t code = 1; code <= kErrorHistoryDepth + 2; ++code) {
        drive_.InjectFault(static_cast<std::uint16_t>(0xFF00 + code));
    }
    EXPECT_EQ(ReadValue(drive_, kErrorHistoryIndex, 0), kErrorHistoryDepth);
    EXPECT_EQ(ReadValue(drive_, kErrorHistoryIndex, 1), 0xFF00 + kErrorHistoryDepth + 2);
    EXPECT_EQ(ReadValue(drive_, kErrorHistoryIndex, kErrorHistoryDepth), 0xFF03);
    EXPECT_EQ(drive_.Write(kErrorHistoryIndex, 0, 1), WriteResult::kRefused);
    EXPECT_EQ(drive_.Write(kErrorHistoryIndex, 0, 0), WriteResult::kOk);
    EXPECT_EQ(ReadValue(drive_, kErrorHistoryIndex, 0), 0);
    EXPECT_EQ(ReadValue(drive_, kErrorHistoryIndex, 1), 0);
}

// A power cycle reports power-off, then power-on, then exactly one statusword change.
TEST_F(SimDriveEventsTest, PowerOnReportsBootAndSwitchOnDisabled) {
    drive_.PowerCycle();
    ASSERT_GE(events_.size(), 3u);
    EXPECT_EQ(events_[0].kind, DriveEvent::Kind::kPoweredOff);
    EXPECT_EQ(events_[1].kind, DriveEvent::Kind::kPoweredOn);
    EXPECT_EQ(StatuswordsSeen(), (std::vector<std::int64_t>{0x0250}));
}

// Once removed, the listener hears nothing, even from a fault that would otherwise produce several
// events.
TEST_F(SimDriveEventsTest, RemovedListenerHearsNothing) {
    drive_.RemoveListener(listener_);
    drive_.InjectFault(0x2200);
    EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace kinetra::sim
