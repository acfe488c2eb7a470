// The family register tables and product codes, as the simulated drives see them (no Qt).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "kinetra/families/FamilyTables.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/families/RegisterTypes.h"

namespace {

TEST(ProductCodes, MapToTheirFamilies) {
    EXPECT_EQ(FamilyOfProductCode(kProductCodeK204First), DriveFamily::kK204);
    EXPECT_EQ(FamilyOfProductCode(kProductCodeK204Second), DriveFamily::kK204);
    EXPECT_EQ(FamilyOfProductCode(kProductCodeK388), DriveFamily::kK388);
    EXPECT_EQ(FamilyOfProductCode(0), DriveFamily::kNone);
    EXPECT_EQ(FamilyOfProductCode(0xFFFFFFFFu), DriveFamily::kNone);
    EXPECT_EQ(FamilyOfProductCode(kProductCodeK388 + 1), DriveFamily::kNone);

    const std::set<std::uint32_t> codes{kProductCodeK204First, kProductCodeK204Second, kProductCodeK388};
    EXPECT_EQ(codes.size(), 3u);
}

struct TypeCase {
    std::int32_t code;
    std::uint8_t width;
    bool isSigned;
    std::int64_t minimum;
    std::int64_t maximum;
};

TEST(RegisterTypes, WidthsAndSymmetricRanges) {
    const TypeCase cases[] = {
        {kRegisterTypeInt8, 1, true, -127, 127},
        {kRegisterTypeInt16, 2, true, -32767, 32767},
        {kRegisterTypeInt32, 4, true, -2147483647, 2147483647},
        {kRegisterTypeUint8, 1, false, 0, 255},
        {kRegisterTypeUint16, 2, false, 0, 65535},
        {kRegisterTypeUint32, 4, false, 0, 4294967295},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_TRUE(IsValidRegisterType(c.code));
        EXPECT_EQ(RegisterTypeWidth(c.code), c.width);
        EXPECT_EQ(IsSignedRegisterType(c.code), c.isSigned);
        EXPECT_EQ(RegisterTypeMinimum(c.code), c.minimum);
        EXPECT_EQ(RegisterTypeMaximum(c.code), c.maximum);
    }
    for (const std::int32_t invalid : {0, 7, -1, 100}) {
        SCOPED_TRACE(invalid);
        EXPECT_FALSE(IsValidRegisterType(invalid));
        EXPECT_EQ(RegisterTypeWidth(invalid), 0);
        EXPECT_EQ(WrapToRegisterType(invalid, 5), 0);
    }
}

TEST(RegisterTypes, ValuesWrapToTheLowBits) {
    const struct {
        std::int32_t code;
        std::int64_t value;
        std::int64_t stored;
    } cases[] = {
        {kRegisterTypeUint8, 300, 44},
        {kRegisterTypeUint8, 256, 0},
        {kRegisterTypeUint8, -1, 255},
        {kRegisterTypeInt8, 128, -128},
        {kRegisterTypeInt8, -129, 127},
        {kRegisterTypeInt16, 0x8000, -32768},
        {kRegisterTypeUint16, -1, 65535},
        {kRegisterTypeInt32, 4294967296, 0},
        {kRegisterTypeUint32, 4294967296, 0},
        {kRegisterTypeUint32, -1, 4294967295},
        {kRegisterTypeInt32, 2147483648, -2147483647 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.code << " value " << c.value);
        EXPECT_EQ(WrapToRegisterType(c.code, c.value), c.stored);
    }
}

// Every row must be one the dictionary can hold: a valid type, a default that fits its width,
// names within the name field, a known group, and no register twice.
TEST(FamilyTables, EveryRowIsWellFormed) {
    for (const DriveFamily family : {DriveFamily::kK204, DriveFamily::kK388}) {
        std::set<std::pair<std::uint16_t, std::uint8_t>> registers;
        for (const FamilyRow& row : FamilyRows(family)) {
            SCOPED_TRACE(testing::Message() << std::hex << row.index << ":" << int{row.subindex});
            EXPECT_TRUE(IsValidRegisterType(row.dataType));
            EXPECT_EQ(WrapToRegisterType(row.dataType, row.defaultValue), row.defaultValue);
            EXPECT_GE(row.groupId, 0);
            EXPECT_LE(row.groupId, 43);
            ASSERT_NE(row.objectName, nullptr);
            ASSERT_NE(row.entryName, nullptr);
            ASSERT_NE(row.units, nullptr);
            ASSERT_NE(row.help, nullptr);
            EXPECT_GT(std::strlen(row.objectName), 0u);
            EXPECT_GT(std::strlen(row.entryName), 0u);
            EXPECT_LE(std::strlen(row.objectName), 259u);
            EXPECT_LE(std::strlen(row.entryName), 259u);
            EXPECT_TRUE(registers.insert({row.index, row.subindex}).second) << "register listed twice";
            if (family == DriveFamily::kK204) {
                EXPECT_EQ(row.firmware, FirmwareVariant::kAll);
            }
        }
    }
}

struct VariantCounts {
    const char* name;
    DriveFamily family;
    bool oldFirmware;
    std::size_t entries;
    std::size_t objects;
    std::size_t listed;
    std::size_t assistants;
};

TEST(FamilyTables, RowCountsPerFamilyAndFirmware) {
    const VariantCounts variants[] = {
        {"k204", DriveFamily::kK204, false, 130, 72, 119, 34},
        {"k388 current firmware", DriveFamily::kK388, false, 72, 51, 70, 20},
        {"k388 old firmware", DriveFamily::kK388, true, 68, 49, 66, 20},
    };
    for (const VariantCounts& v : variants) {
        SCOPED_TRACE(v.name);
        std::size_t entries = 0, listed = 0, assistants = 0;
        std::set<std::uint16_t> objects;
        for (const FamilyRow& row : FamilyRows(v.family)) {
            if (!IsRowInVariant(row, v.oldFirmware)) {
                continue;
            }
            ++entries;
            objects.insert(row.index);
            listed += row.listed ? 1 : 0;
            assistants += row.hasAssistant ? 1 : 0;
        }
        EXPECT_EQ(entries, v.entries);
        EXPECT_EQ(objects.size(), v.objects);
        EXPECT_EQ(listed, v.listed);
        EXPECT_EQ(assistants, v.assistants);
    }
}

TEST(FamilyTables, FindFamilyRow) {
    const FamilyRow* row = FindFamilyRow(DriveFamily::kK204, 0x2702, 1);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->objectName, "I2T parameters");
    EXPECT_STREQ(row->entryName, "Peak current");
    EXPECT_EQ(row->dataType, kRegisterTypeUint16);
    EXPECT_EQ(row->defaultValue, 1000);

    // Rows of either k388 firmware generation are found.
    ASSERT_NE(FindFamilyRow(DriveFamily::kK388, 0x2330, 0), nullptr);
    EXPECT_EQ(FindFamilyRow(DriveFamily::kK388, 0x2330, 0)->firmware, FirmwareVariant::kOld);
    ASSERT_NE(FindFamilyRow(DriveFamily::kK388, 0x2430, 0), nullptr);
    EXPECT_EQ(FindFamilyRow(DriveFamily::kK388, 0x2430, 0)->firmware, FirmwareVariant::kCurrent);

    EXPECT_EQ(FindFamilyRow(DriveFamily::kK388, 0x2FFD, 0), nullptr);
    EXPECT_EQ(FindFamilyRow(DriveFamily::kK204, 0x2702, 3), nullptr);
    EXPECT_EQ(FindFamilyRow(DriveFamily::kNone, 0x6041, 0), nullptr);
    EXPECT_TRUE(FamilyRows(DriveFamily::kNone).empty());
}

// The loop gains, the motor data, the phasing parameters and the drive-profile limits and windows
// explain themselves in a few sentences.
TEST(FamilyTables, RegistersWithExplanatoryHelp) {
    const struct {
        DriveFamily family;
        std::uint16_t index;
        std::uint8_t subindex;
    } registers[] = {
        {DriveFamily::kK204, 0x6080, 0}, {DriveFamily::kK204, 0x6075, 0}, {DriveFamily::kK204, 0x6076, 0},
        {DriveFamily::kK204, 0x2503, 1}, {DriveFamily::kK204, 0x2503, 2}, {DriveFamily::kK204, 0x2501, 1},
        {DriveFamily::kK204, 0x2501, 2}, {DriveFamily::kK204, 0x2501, 3}, {DriveFamily::kK204, 0x2501, 4},
        {DriveFamily::kK204, 0x2500, 1}, {DriveFamily::kK204, 0x2500, 2}, {DriveFamily::kK204, 0x2500, 3},
        {DriveFamily::kK204, 0x2500, 4}, {DriveFamily::kK204, 0x2500, 5}, {DriveFamily::kK204, 0x607B, 1},
        {DriveFamily::kK204, 0x607B, 2}, {DriveFamily::kK204, 0x6065, 0}, {DriveFamily::kK204, 0x6066, 0},
        {DriveFamily::kK204, 0x6067, 0}, {DriveFamily::kK204, 0x6068, 0}, {DriveFamily::kK204, 0x606D, 0},
        {DriveFamily::kK204, 0x606E, 0}, {DriveFamily::kK204, 0x606F, 0}, {DriveFamily::kK204, 0x6070, 0},
        {DriveFamily::kK204, 0x6085, 0}, {DriveFamily::kK204, 0x2102, 1}, {DriveFamily::kK204, 0x2102, 2},
        {DriveFamily::kK388, 0x2100, 3}, {DriveFamily::kK388, 0x2100, 4}, {DriveFamily::kK388, 0x2100, 5},
        {DriveFamily::kK388, 0x2503, 1}, {DriveFamily::kK388, 0x6073, 0}, {DriveFamily::kK388, 0x2400, 0},
    };
    for (const auto& r : registers) {
        SCOPED_TRACE(testing::Message() << std::hex << r.index << ":" << int{r.subindex});
        const FamilyRow* row = FindFamilyRow(r.family, r.index, r.subindex);
        ASSERT_NE(row, nullptr);
        const std::string help = row->help;
        EXPECT_NE(help.find(". "), std::string::npos) << "at least two sentences: " << help;
        EXPECT_EQ(help.back(), '.');
    }
}

bool FamilyHasObject(DriveFamily family, std::uint16_t index) {
    for (const FamilyRow& row : FamilyRows(family)) {
        if (row.index == index) {
            return true;
        }
    }
    return false;
}

// Other parts of the program pick registers by family; these differences must hold.
TEST(FamilyTables, RegistersThatOnlyOneFamilyHas) {
    for (const std::uint16_t index :
         {0x2305, 0x2306, 0x2307, 0x2310, 0x2321, 0x2341, 0x2342, 0x23D0, 0x23F0, 0x2431, 0x2432, 0x2435,
          0x2501, 0x607B, 0x60FE, 0x2FFD, 0x2A05, 0x2A06, 0x2A07, 0x20C2, 0x2101, 0x2103, 0x2700}) {
        SCOPED_TRACE(testing::Message() << std::hex << index);
        EXPECT_TRUE(FamilyHasObject(DriveFamily::kK204, index));
        EXPECT_FALSE(FamilyHasObject(DriveFamily::kK388, index));
    }
    for (const std::uint16_t index : {0x2100, 0x2A02, 0x2330}) {
        SCOPED_TRACE(testing::Message() << std::hex << index);
        EXPECT_FALSE(FamilyHasObject(DriveFamily::kK204, index));
        EXPECT_TRUE(FamilyHasObject(DriveFamily::kK388, index));
    }
    EXPECT_NE(FindFamilyRow(DriveFamily::kK204, 0x2500, 4), nullptr);
    EXPECT_EQ(FindFamilyRow(DriveFamily::kK388, 0x2500, 4), nullptr);
    EXPECT_EQ(FindFamilyRow(DriveFamily::kK204, 0x2A04, 2), nullptr);
    EXPECT_NE(FindFamilyRow(DriveFamily::kK388, 0x2A04, 2), nullptr);
    for (std::uint8_t subindex = 2; subindex <= 8; ++subindex) {
        EXPECT_NE(FindFamilyRow(DriveFamily::kK204, 0x2A03, subindex), nullptr);
        EXPECT_EQ(FindFamilyRow(DriveFamily::kK388, 0x2A03, subindex), nullptr);
    }
}

}  // namespace
