// Drive scaling and the register-id map per family and firmware, read through the drive link from
// a fake transport that fails chosen reads; failed reads are checked in the message log.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "FakeTransport.h"
#include "LoggedLinkFixture.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/scaling/DriveScaling.h"
#include "kinetra/scaling/RegisterIdMap.h"
#include "messagelog/MessageLog.h"

namespace {

// Registers the QtCoreEnvironment with googletest during static initialisation, before any test
// runs; googletest takes ownership of the object, and the constant only forces the call to happen.
const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

// Register index read for the sense values: subindex 1 holds the resistance and subindex 2 the
// gain, as SetSenseRegisters writes them.
constexpr std::uint16_t kSense = 0x2FF0;
// Register index whose subindex 0 holds the range that scales the sense gain on family k204.
constexpr std::uint16_t kRange = 0x2FFD;
// A product code that the tests below treat as belonging to no family, so no scaling is read and
// no ids are mapped for it.
constexpr std::uint32_t kUnknownProductCode = 0x00000042;

// Compares every scaling field exactly, arrays element by element, so a test can tell that a read
// left each field untouched or set it to an exact constant.
bool SameScaling(const DriveScaling& a, const DriveScaling& b) {
    return a.senseResistance == b.senseResistance && a.senseGain == b.senseGain && a.adcBits == b.adcBits &&
           a.adcReference == b.adcReference && a.voltageBits == b.voltageBits &&
           a.positionGainScale == b.positionGainScale && a.velocityGainScale == b.velocityGainScale &&
           a.currentGainScale == b.currentGainScale && a.positionLoopPeriod == b.positionLoopPeriod &&
           a.velocityLoopPeriod == b.velocityLoopPeriod && a.currentLoopPeriod == b.currentLoopPeriod;
}

// Values no family sets, standing for what the previous drive left.
DriveScaling PreviousDrive() {
    // Every field is set to 7 so that any field a read overwrites shows up as a difference from
    // this value.
    DriveScaling s;
    s.senseResistance = 7.0;
    s.senseGain = 7.0;
    s.adcBits = 7;
    s.adcReference = 7.0;
    s.voltageBits = 7;
    s.positionGainScale.fill(7.0);
    s.velocityGainScale.fill(7.0);
    s.currentGainScale.fill(7.0);
    s.positionLoopPeriod = 7.0;
    s.velocityLoopPeriod = 7.0;
    s.currentLoopPeriod = 7.0;
    return s;
}

// Fixture adding helpers that connect a drive of a chosen family and firmware, load the fake's
// registers and collect the message log.
class ScalingTest : public LoggedLinkFixture {
  protected:
    // Connects a drive with the product code and firmware text over CAN (node 5) or the serial
    // line (node 3) and makes it the connected drive.
    void ConnectDrive(std::uint32_t productCode, const char* firmware, FakeSide side = FakeSide::kCan) {
        // CAN drives sit at node 5 and serial drives at node 3; the failed-read test checks node
        // "5" in the log.
        NodeMap& nodes = side == FakeSide::kCan ? CanNodeMap : SerialNodeMap;
        const std::uint8_t node = side == FakeSide::kCan ? 5 : 3;
        // The product code and firmware are stored on the node before connecting, and the
        // connected drive then points at this entry in the node map.
        NodeInfo& drive = nodes.FindOrAddNode(node);
        drive.productCode = productCode;
        drive.firmwareVersion.Set(firmware);
        // Connects through the transport matching the chosen side, at the same node number as the
        // entry filled in above.
        side == FakeSide::kCan ? ConnectCan(node) : ConnectSerial(node);
        // Points at the map entry itself, so tests that connect twice disconnect and clear
        // CanNodeMap first to start the second drive from a fresh node.
        ConnectedDriveInfo = &drive;
    }

    // Loads the three raw register values into the fake transport, where a later ReadDriveScaling
    // finds them.
    static void SetSenseRegisters(std::uint16_t resistance, std::uint16_t gain, std::uint8_t range) {
        Fake().SetRegister(kSense, 1, resistance);
        Fake().SetRegister(kSense, 2, gain);
        Fake().SetRegister(kRange, 0, range);
    }

    // Copies each message log row in order, so a test can check both how many errors were logged
    // and their fields.
    std::vector<MessageLogModel::Row> LogRows() const {
        std::vector<MessageLogModel::Row> rows;
        for (int i = 0; i < log_.rowCount(); ++i) {
            rows.push_back(log_.RowAt(i));
        }
        return rows;
    }
};

// --- family k204 -----------------------------------------------------------------------------

struct K204Case {
    // Raw register value read from the sense subindex 1; 1000 becomes a resistance of 0.01.
    std::uint16_t resistance;
    std::uint16_t gain;
    // Raw range register value; it multiplies the gain by twice its value, except that 0 gives a
    // factor of 1.
    std::uint8_t range;
    // Expected results after the read, compared with EXPECT_DOUBLE_EQ.
    double senseResistance;
    double senseGain;
};

// Short test names in the test listing.
void PrintTo(const K204Case& c, std::ostream* out) {
    std::ostream& os = *out;
    // The range alone names each case in the listing, so every case below needs a distinct range.
    os << "range " << int{c.range};
}

class K204ScalingTest : public ScalingTest, public ::testing::WithParamInterface<K204Case> {};

TEST_P(K204ScalingTest, ReadsTheSenseRegistersAndTheRangeFactor) {
    const K204Case& c = GetParam();
    // Both k204 product codes must give the same scaling and read the same registers.
    for (const std::uint32_t productCode : {kProductCodeK204First, kProductCodeK204Second}) {
        ConnectDrive(productCode, "1.2");
        SetSenseRegisters(c.resistance, c.gain, c.range);
        // Starts from the sentinel values so the test shows that the read overwrote both sense
        // fields.
        DriveScaling scaling = PreviousDrive();
        ASSERT_EQ(ReadDriveScaling(scaling), kScalingOk);
        EXPECT_DOUBLE_EQ(scaling.senseResistance, c.senseResistance);
        EXPECT_DOUBLE_EQ(scaling.senseGain, c.senseGain);
        // Each read row lists index, subindex, width and timeout: width 2 for the 16-bit sense
        // values and 1 for the 8-bit range, with a 2000 timeout over CAN, read in this order.
        EXPECT_EQ(Reads(), (std::vector<std::vector<std::int64_t>>{
                               {kSense, 1, 2, 2000}, {kSense, 2, 2, 2000}, {kRange, 0, 1, 2000}}));
        // A successful read must log nothing.
        EXPECT_EQ(log_.rowCount(), 0);
        // Disconnects and clears the node map so the next product code connects to a fresh node 5.
        LinkDisconnect();
        CanNodeMap.Clear();
    }
}

// Worked example: gain 2000 reads as 20.0, and range 3 multiplies it by 6 to give 120.0. Range 128
// gives 5120, which shows the byte is used unsigned. The last case, 65535 for both values, gives
// 0.65535 and 655.35 × 2 = 1310.7.
INSTANTIATE_TEST_SUITE_P(Ranges, K204ScalingTest,
                         ::testing::Values(K204Case{1000, 2000, 0, 0.01, 20.0},  // factor 1
                                           K204Case{1000, 2000, 3, 0.01, 120.0},
                                           K204Case{1000, 2000, 127, 0.01, 5080.0},
                                           K204Case{1000, 2000, 128, 0.01, 5120.0},  // not 0
                                           K204Case{1000, 2000, 255, 0.01, 10200.0},
                                           K204Case{65535, 65535, 1, 0.65535, 1310.7}));

// Checks the fields that k204 sets to fixed values rather than reading them from the drive.
TEST_F(ScalingTest, K204FixedValues) {
    ConnectDrive(kProductCodeK204First, "1.2");
    SetSenseRegisters(1000, 2000, 0);
    DriveScaling scaling;
    ASSERT_EQ(ReadDriveScaling(scaling), kScalingOk);
    EXPECT_EQ(scaling.adcBits, 10);
    EXPECT_DOUBLE_EQ(scaling.adcReference, 3.0);
    EXPECT_EQ(scaling.voltageBits, 15);
    EXPECT_EQ(scaling.positionGainScale, (std::array<double, 5>{65536, 65536, 65536, 65536, 65536}));
    EXPECT_EQ(scaling.velocityGainScale, (std::array<double, 4>{65536, 65536, 65536, 65536}));
    EXPECT_EQ(scaling.currentGainScale, (std::array<double, 2>{16, 16}));
    EXPECT_DOUBLE_EQ(scaling.positionLoopPeriod, 0.001);
    EXPECT_DOUBLE_EQ(scaling.velocityLoopPeriod, 0.001);
    EXPECT_DOUBLE_EQ(scaling.currentLoopPeriod, 0.0001);
}

// The same three registers read over the serial line must carry a timeout of 200 instead of the
// 2000 used over CAN; range 3 still gives a gain of 120.0.
TEST_F(ScalingTest, SerialDriveIsReadWithMillisecondTimeOuts) {
    ConnectDrive(kProductCodeK204Second, "1.0", FakeSide::kSerial);
    SetSenseRegisters(1000, 2000, 3);
    DriveScaling scaling;
    ASSERT_EQ(ReadDriveScaling(scaling), kScalingOk);
    EXPECT_DOUBLE_EQ(scaling.senseGain, 120.0);
    for (const auto& read : Reads()) {
        EXPECT_EQ(read.back(), 200);
    }
}

// --- family k388 -----------------------------------------------------------------------------

TEST_F(ScalingTest, K388CurrentFirmwareReadsTwoRegisters) {
    ConnectDrive(kProductCodeK388, "0.7");
    // Firmware 0.7 counts as current for k388, so both sense registers are read; the gain stays at
    // 20.0 because no range factor applies.
    SetSenseRegisters(1000, 2000, 9);  // the range register is not read on this family
    DriveScaling scaling;
    ASSERT_EQ(ReadDriveScaling(scaling), kScalingOk);
    EXPECT_EQ(Reads(), (std::vector<std::vector<std::int64_t>>{{kSense, 1, 2, 2000}, {kSense, 2, 2, 2000}}));
    EXPECT_DOUBLE_EQ(scaling.senseResistance, 0.01);
    EXPECT_DOUBLE_EQ(scaling.senseGain, 20.0);
    EXPECT_DOUBLE_EQ(scaling.adcReference, 3.3);
    EXPECT_EQ(scaling.positionGainScale[0], 65536.0);
    EXPECT_EQ(scaling.currentGainScale, (std::array<double, 2>{16, 16}));
    EXPECT_DOUBLE_EQ(scaling.positionLoopPeriod, 0.001);
}

// Firmware 0.6 and below, including "0.0" and a bare "0", read no registers and fill every field
// from a fixed table, with a gain of 34.84.
TEST_F(ScalingTest, OldK388FirmwareReadsNothing) {
    for (const char* firmware : {"0.6", "0.0", "0"}) {
        ConnectDrive(kProductCodeK388, firmware);
        DriveScaling scaling = PreviousDrive();
        ASSERT_EQ(ReadDriveScaling(scaling), kScalingOk) << firmware;
        EXPECT_TRUE(Reads().empty());
        EXPECT_DOUBLE_EQ(scaling.senseResistance, 0.01);
        EXPECT_DOUBLE_EQ(scaling.senseGain, 34.84);
        EXPECT_EQ(scaling.adcBits, 10);
        EXPECT_DOUBLE_EQ(scaling.adcReference, 3.3);
        EXPECT_EQ(scaling.voltageBits, 15);
        EXPECT_EQ(scaling.positionGainScale, (std::array<double, 5>{10000, 10000, 10000, 10000, 10000}));
        EXPECT_EQ(scaling.velocityGainScale, (std::array<double, 4>{10000, 10000, 10000, 10000}));
        EXPECT_EQ(scaling.currentGainScale, (std::array<double, 2>{16, 10000}));
        EXPECT_DOUBLE_EQ(scaling.positionLoopPeriod, 0.0002);
        EXPECT_DOUBLE_EQ(scaling.velocityLoopPeriod, 0.0002);
        EXPECT_DOUBLE_EQ(scaling.currentLoopPeriod, 0.0001);
        LinkDisconnect();
        // Cleared so the next firmware string is set on a fresh node entry.
        CanNodeMap.Clear();
    }
}

// --- other drives and failures ---------------------------------------------------------------

TEST_F(ScalingTest, NoConnectedDriveChangesNothing) {
    DriveScaling scaling = PreviousDrive();
    EXPECT_EQ(ReadDriveScaling(scaling), kScalingNoDrive);
    EXPECT_TRUE(SameScaling(scaling, PreviousDrive()));
}

// An unknown product code still returns kScalingOk, but it performs no reads and keeps every
// previous value.
TEST_F(ScalingTest, DriveOfNoFamilyLeavesThePreviousValues) {
    ConnectDrive(kUnknownProductCode, "1.0");
    SetSenseRegisters(1000, 2000, 3);
    DriveScaling scaling = PreviousDrive();
    EXPECT_EQ(ReadDriveScaling(scaling), kScalingOk);
    EXPECT_TRUE(SameScaling(scaling, PreviousDrive()));
    EXPECT_TRUE(Reads().empty());
}

struct FailedReadCase {
    const char* name;
    std::uint32_t productCode;
    std::uint16_t failIndex;
    std::uint8_t failSubindex;
    const char* logText;
    // True when the sense resistance is written before the failing read stops the sequence.
    bool resistanceUpdated;
    bool gainUpdated;  // to the register's value, without the range factor
};

// Short test names in the test listing.
void PrintTo(const FailedReadCase& c, std::ostream* out) {
    std::ostream& os = *out;
    os << c.name;
}

class FailedScalingReadTest : public ScalingTest, public ::testing::WithParamInterface<FailedReadCase> {};

// The reads stop at the first failure, and the fields set before it keep their new values. When
// the range read fails, the gain has already been set to 20.0 without the range factor of 6.
// Fields that the family sets to fixed values keep their sentinel 7, and exactly one error row is
// logged.
TEST_P(FailedScalingReadTest, LogsOneErrorAndKeepsWhatWasNotYetSet) {
    const FailedReadCase& c = GetParam();
    // On k388, firmware 0.9 is above 0.6, so it reads the sense registers like current firmware
    // does.
    ConnectDrive(c.productCode, "0.9");
    SetSenseRegisters(1000, 2000, 3);
    Fake().FailRead(c.failIndex, c.failSubindex);
    DriveScaling scaling = PreviousDrive();
    EXPECT_EQ(ReadDriveScaling(scaling), kScalingReadFailed);

    DriveScaling expected = PreviousDrive();
    if (c.resistanceUpdated) {
        expected.senseResistance = 0.01;
    }
    if (c.gainUpdated) {
        expected.senseGain = 20.0;
    }
    EXPECT_TRUE(SameScaling(scaling, expected));
    const auto rows = LogRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].type, kMessageError);
    EXPECT_EQ(rows[0].message, QString::fromLatin1(c.logText));
    EXPECT_EQ(rows[0].transport, QStringLiteral("CANopen"));
    EXPECT_EQ(rows[0].node, QStringLiteral("5"));
}

// Each case fails one register; the k388 case has no range register, so a gain failure there
// matches the k204 gain case.
INSTANTIATE_TEST_SUITE_P(
    Reads, FailedScalingReadTest,
    ::testing::Values(FailedReadCase{"Resistance", kProductCodeK204First, kSense, 1,
                                     "Upload from drive failed - Register 0x2FF0,0x01.", false, false},
                      FailedReadCase{"Gain", kProductCodeK204First, kSense, 2,
                                     "Upload from drive failed - Register 0x2FF0,0x02.", true, false},
                      FailedReadCase{"Range", kProductCodeK204First, kRange, 0,
                                     "Upload from drive failed - Register 0x2FFD,0x00.", true, true},
                      FailedReadCase{"K388Gain", kProductCodeK388, kSense, 2,
                                     "Upload from drive failed - Register 0x2FF0,0x02.", true, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// --- register-id map -------------------------------------------------------------------------

struct IdMapCase {
    const char* name;
    std::uint32_t productCode;
    const char* firmware;
    // One expected register id per key, in key order; the last entry is the command-source key and
    // the sixth the test-voltage key.
    std::array<RegisterId, kRegisterKeyCount> expected;
};

// Short test names in the test listing.
void PrintTo(const IdMapCase& c, std::ostream* out) {
    std::ostream& os = *out;
    os << c.name;
}

class RegisterIdMapTest : public ScalingTest, public ::testing::WithParamInterface<IdMapCase> {};

// After the map is built, FindRegisterId and RegisterIdMap.at must agree for every key, which
// shows that each key was inserted.
TEST_P(RegisterIdMapTest, MapsEveryKeyForTheFamilyAndFirmware) {
    const IdMapCase& c = GetParam();
    ConnectDrive(c.productCode, c.firmware);
    ASSERT_EQ(BuildRegisterIdMap(), kRegisterIdMapOk);
    for (RegisterKey key = 0; key < kRegisterKeyCount; ++key) {
        const RegisterId id = FindRegisterId(key);
        EXPECT_EQ(id, c.expected[static_cast<std::size_t>(key)]) << "key " << key;
        EXPECT_EQ(RegisterIdMap.at(key), id);
    }
    // The dictionary registers among them exist in the family's tables for this firmware.
    const DriveFamily family = FamilyOfProductCode(c.productCode);
    // These three keys must name rows that exist in the family's tables and belong to the
    // firmware's variant.
    const bool oldFirmware = IsOldK388Firmware();
    for (const RegisterKey key :
         {kRegisterKeyPhasingTime, kRegisterKeyPhasingType, kRegisterKeyCommandSource}) {
        const RegisterId id = FindRegisterId(key);
        const FamilyRow* row = FindFamilyRow(family, id.index, id.subindex);
        ASSERT_NE(row, nullptr) << "key " << key;
        EXPECT_TRUE(IsRowInVariant(*row, oldFirmware)) << "key " << key;
    }
}

// The two k204 product codes map identically whatever their firmware. On k388 only the
// command-source key depends on firmware: 0x2430 on 0.7 and 0x2330 on 0.6.
INSTANTIATE_TEST_SUITE_P(
    Families, RegisterIdMapTest,
    ::testing::Values(
        IdMapCase{
            "K204First",
            kProductCodeK204First,
            "1.0",
            {{{0x2306, 1}, {0x2305, 2}, {0x2600, 1}, {0x2600, 2}, {0x2600, 3}, {0x2D00, 1}, {0x2430, 0}}}},
        IdMapCase{
            "K204Second",
            kProductCodeK204Second,
            "0.1",
            {{{0x2306, 1}, {0x2305, 2}, {0x2600, 1}, {0x2600, 2}, {0x2600, 3}, {0x2D00, 1}, {0x2430, 0}}}},
        IdMapCase{
            "K388Current",
            kProductCodeK388,
            "0.7",
            {{{0x2100, 2}, {0x2100, 1}, {0x2601, 0}, {0x2602, 0}, {0x2603, 0}, {0x2F01, 0}, {0x2430, 0}}}},
        IdMapCase{
            "K388Old",
            kProductCodeK388,
            "0.6",
            {{{0x2100, 2}, {0x2100, 1}, {0x2601, 0}, {0x2602, 0}, {0x2603, 0}, {0x2F01, 0}, {0x2330, 0}}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Building for a drive of no family returns kRegisterIdMapOk but keeps the ids of the old-firmware
// k388 map built before it.
TEST_F(ScalingTest, RegisterIdMapKeepsThePreviousDrivesEntriesForADriveOfNoFamily) {
    ConnectDrive(kProductCodeK388, "0.6");
    ASSERT_EQ(BuildRegisterIdMap(), kRegisterIdMapOk);
    LinkDisconnect();
    CanNodeMap.Clear();
    ConnectDrive(kUnknownProductCode, "2.0");
    EXPECT_EQ(BuildRegisterIdMap(), kRegisterIdMapOk);
    EXPECT_EQ(FindRegisterId(kRegisterKeyCommandSource), (RegisterId{0x2330, 0}));
    EXPECT_EQ(FindRegisterId(kRegisterKeyTestVoltage), (RegisterId{0x2F01, 0}));
}

// Without a connected drive the build reports kRegisterIdMapNoDrive and the map keeps its size.
TEST_F(ScalingTest, RegisterIdMapNeedsAConnectedDrive) {
    const RegisterIdMapType before = RegisterIdMap;
    EXPECT_EQ(BuildRegisterIdMap(), kRegisterIdMapNoDrive);
    EXPECT_EQ(RegisterIdMap.size(), before.size());
}

// Keys outside the known range, such as 99 and -1, read as register 0,0, and the lookup adds no
// entry to the map.
TEST_F(ScalingTest, KeyNeverSetReadsAsRegisterZeroWithoutInserting) {
    const std::size_t size = RegisterIdMap.size();
    EXPECT_EQ(FindRegisterId(99), (RegisterId{0, 0}));
    EXPECT_EQ(FindRegisterId(-1), (RegisterId{0, 0}));
    EXPECT_EQ(RegisterIdMap.size(), size);
}

}  // namespace
