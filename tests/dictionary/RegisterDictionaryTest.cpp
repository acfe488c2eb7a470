// The dictionary's look-ups, walk and accessors, on the registers of family k204.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "DictionaryInternal.h"
#include "DictionaryTestSupport.h"

namespace {

// Every accessor test starts from a fresh k204 build, made after the base fixture has detached any
// connected drive.
class AccessorTest : public DictionaryTest {
  protected:
    void SetUp() override {
        DictionaryTest::SetUp();
        BuildDictionaryK204();
    }

    // The failed look-up is only recorded by the EXPECT, and the reference is returned either way.
    static RegisterEntry& Entry(std::uint16_t index, std::uint8_t subindex) {
        RegisterEntry* entry = FindRegisterEntry(index, subindex);
        EXPECT_NE(entry, nullptr);
        return *entry;
    }
};

// Registers of family k204 of each data type.
constexpr std::uint16_t kInt8Index = 0x6098;    // homing method
constexpr std::uint16_t kInt16Index = 0x6088;   // torque profile type
constexpr std::uint16_t kInt32Index = 0x607C;   // home offset
constexpr std::uint16_t kUint8Index = 0x2301;   // motor pair poles
constexpr std::uint16_t kUint16Index = 0x6402;  // motor type
constexpr std::uint16_t kUint32Index = 0x6080;  // max motor speed

struct StoreCase {
    std::uint16_t index;
    std::int64_t value;
    const char* text;
};

// Stored values wrap to the register's width: 300 becomes 300 - 256 = 44 in uint8, 128 becomes
// -128 in int8, 70000 becomes 70000 - 65536 = 4464 in uint16, and -2147483649 becomes 2147483647
// in int32.
TEST_F(AccessorTest, StoredValuesWrapAndFormat) {
    const StoreCase cases[] = {
        {kUint8Index, 300, "44"},
        {kUint8Index, 256, "0"},
        {kUint8Index, -1, "255"},
        {kUint8Index, 255, "255"},
        {kInt8Index, 128, "-128"},
        {kInt8Index, -129, "127"},
        {kInt8Index, 255, "-1"},
        {kUint16Index, 65536, "0"},
        {kUint16Index, -1, "65535"},
        {kUint16Index, 70000, "4464"},
        {kInt16Index, 0x8000, "-32768"},
        {kInt16Index, 65535, "-1"},
        {kInt16Index, -32767, "-32767"},
        {kUint32Index, -1, "4294967295"},
        {kUint32Index, 4294967296, "0"},
        {kUint32Index, 4294967295, "4294967295"},
        {kInt32Index, 2147483648, "-2147483648"},
        {kInt32Index, -2147483649, "2147483647"},
        {kInt32Index, 4294967296, "0"},
        {kInt32Index, -5, "-5"},
    };
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.index << std::dec << " <- " << c.value);
        RegisterEntry& entry = Entry(c.index, 0);
        // `sameBits` is taken before the store and compares wrapped bits, since `modified` must
        // rise only when the cell's bits actually change.
        const bool sameBits = ReadEntryValue(entry) == WrapToRegisterType(entry.dataType, c.value);
        entry.modified = 0;
        EXPECT_EQ(SetRegisterValue(c.index, 0, c.value), 0);
        EXPECT_EQ(ValueText(c.index, 0), QString::fromLatin1(c.text));
        EXPECT_EQ(entry.modified, sameBits ? 0 : 1);
    }
}

// SetRegisterValue only ever raises `modified` and never clears it. Equality is judged on the
// wrapped bits, so 7 + 256 = 263 counts as the same value as 7 in uint8.
TEST_F(AccessorTest, ModifiedIsSetOnlyWhenTheStoredBitsChange) {
    RegisterEntry& entry = Entry(kUint8Index, 0);
    ASSERT_EQ(SetRegisterValue(kUint8Index, 0, 7), 0);
    entry.modified = 0;

    EXPECT_EQ(SetRegisterValue(kUint8Index, 0, 7), 0);
    EXPECT_EQ(entry.modified, 0) << "same value";
    EXPECT_EQ(SetRegisterValue(kUint8Index, 0, 7 + 256), 0);
    EXPECT_EQ(entry.modified, 0) << "different number, same low bits";
    EXPECT_EQ(SetRegisterValue(kUint8Index, 0, 8), 0);
    EXPECT_EQ(entry.modified, 1);

    // A set flag stays set when the same value comes again.
    EXPECT_EQ(SetRegisterValue(kUint8Index, 0, 8), 0);
    EXPECT_EQ(entry.modified, 1);

    // -1 and 255 are the same bits of an unsigned 8-bit register.
    ASSERT_EQ(SetRegisterValue(kUint8Index, 0, 255), 0);
    entry.modified = 0;
    EXPECT_EQ(SetRegisterValue(kUint8Index, 0, -1), 0);
    EXPECT_EQ(entry.modified, 0);
}

// Signed minimums are the negated maximum, so int8 gives -127 and not -128, while unsigned
// minimums are 0.
TEST_F(AccessorTest, MinimumAndMaximumCellsHoldTheSymmetricTypeRange) {
    const struct {
        std::uint16_t index;
        const char* minimum;
        const char* maximum;
    } cases[] = {
        {kInt8Index, "-127", "127"},
        {kInt16Index, "-32767", "32767"},
        {kInt32Index, "-2147483647", "2147483647"},
        {kUint8Index, "0", "255"},
        {kUint16Index, "0", "65535"},
        {kUint32Index, "0", "4294967295"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.index);
        QString minimum, maximum;
        EXPECT_TRUE(FormatRegisterMinimum(c.index, 0, minimum));
        EXPECT_TRUE(FormatRegisterMaximum(c.index, 0, maximum));
        EXPECT_EQ(minimum, QString::fromLatin1(c.minimum));
        EXPECT_EQ(maximum, QString::fromLatin1(c.maximum));
    }
    // The value may lie outside them: nothing checks values against the range.
    ASSERT_EQ(SetRegisterValue(kInt16Index, 0, 0x8000), 0);
    QString minimum;
    ASSERT_TRUE(FormatRegisterMinimum(kInt16Index, 0, minimum));
    EXPECT_EQ(minimum, "-32767");
    EXPECT_EQ(ValueText(kInt16Index, 0), "-32768");
}

// `available` is checked before the type, so an unavailable entry formats as "N/A" with success
// even when its dataType is 0. Its minimum and maximum still format from the type.
TEST_F(AccessorTest, UnavailableEntryFormatsAsNotAvailableBeforeItsTypeIsLookedAt) {
    RegisterEntry& entry = Entry(kUint16Index, 0);
    entry.available = 0;
    EXPECT_EQ(ValueText(kUint16Index, 0), "N/A");
    QString minimum, maximum;
    EXPECT_TRUE(FormatRegisterMinimum(kUint16Index, 0, minimum));
    EXPECT_TRUE(FormatRegisterMaximum(kUint16Index, 0, maximum));
    EXPECT_EQ(minimum, "0");
    EXPECT_EQ(maximum, "65535");

    // Storing a value changes neither `available` nor the "N/A".
    entry.modified = 0;
    EXPECT_EQ(SetRegisterValue(kUint16Index, 0, 1234), 0);
    EXPECT_EQ(entry.available, 0);
    EXPECT_EQ(entry.modified, 1);
    EXPECT_EQ(ValueText(kUint16Index, 0), "N/A");

    entry.dataType = 0;
    EXPECT_EQ(ValueText(kUint16Index, 0), "N/A");
}

// Each of the types 0, 7 and -1 makes every accessor refuse. The format calls return false and
// leave the text as it was, a store returns -1 without raising `modified`, Read gives no value,
// Write gives false, and the walk skips the entry, so the count drops by one.
TEST_F(AccessorTest, EntryWithInvalidTypeIsRefusedAndSkipped) {
    const std::size_t entriesBefore = EntryCount();
    RegisterEntry& entry = Entry(kUint16Index, 0);
    const std::int64_t before = *ReadEntryValue(entry);
    for (const std::int32_t invalid : {0, 7, -1}) {
        SCOPED_TRACE(invalid);
        entry.dataType = invalid;
        entry.modified = 0;
        QString text = "untouched";
        EXPECT_FALSE(FormatRegisterValue(kUint16Index, 0, text));
        EXPECT_FALSE(FormatRegisterMinimum(kUint16Index, 0, text));
        EXPECT_FALSE(FormatRegisterMaximum(kUint16Index, 0, text));
        EXPECT_EQ(text, "untouched");
        EXPECT_EQ(SetRegisterValue(kUint16Index, 0, before + 1), -1);
        EXPECT_EQ(entry.modified, 0);
        EXPECT_FALSE(ReadEntryValue(entry).has_value());
        EXPECT_FALSE(WriteEntryValue(entry, 1));
        EXPECT_EQ(EntryCount(), entriesBefore - 1);
        bool visited = false;
        ForEachRegisterEntry([&](std::uint16_t index, std::uint8_t, const RegisterEntry&) {
            visited = visited || index == kUint16Index;
        });
        EXPECT_FALSE(visited);
    }
    // Once the valid type is restored, the cell reads as it did before the loop, because no
    // refused store reached the cell.
    entry.dataType = kRegisterTypeUint16;
    EXPECT_EQ(ReadEntryValue(entry), before) << "refused stores left the cell alone";
}

// 0x2100:1 belongs only to k388. Neither these calls nor a missing subindex of the existing object
// 0x2702 inserts anything: that object keeps its two entries.
TEST_F(AccessorTest, RegisterOfAnotherFamilyIsAbsentAndNeverCreated) {
    const std::size_t objectsBefore = GetRegisterDictionary().size();
    const std::size_t entriesBefore = EntryCount();
    QString text = "untouched";

    EXPECT_EQ(SetRegisterValue(0x2100, 1, 5), -1);
    EXPECT_FALSE(GetRegisterText(0x2100, 1, text));
    EXPECT_FALSE(FormatRegisterValue(0x2100, 1, text));
    EXPECT_FALSE(FormatRegisterMinimum(0x2100, 1, text));
    EXPECT_FALSE(FormatRegisterMaximum(0x2100, 1, text));
    // An object that exists, with a subindex that does not.
    EXPECT_EQ(SetRegisterValue(0x2702, 9, 5), -1);
    EXPECT_FALSE(FormatRegisterValue(0x2702, 9, text));

    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(FindRegisterEntry(0x2100, 1), nullptr);
    EXPECT_EQ(FindRegisterEntry(0x2702, 9), nullptr);
    EXPECT_EQ(GetRegisterDictionary().size(), objectsBefore);
    EXPECT_EQ(EntryCount(), entriesBefore);
    EXPECT_EQ(GetRegisterDictionary().at(0x2702).size(), 2u);
}

// GetRegisterText returns `entryName`, which differs from `objectName` for an entry of a
// multi-entry object such as 0x2702:1.
TEST_F(AccessorTest, GetRegisterTextGivesTheEntryName) {
    QString text;
    ASSERT_TRUE(GetRegisterText(0x2702, 1, text));
    EXPECT_EQ(text, "Peak current");
    EXPECT_EQ(Entry(0x2702, 1).objectName, "I2T parameters");

    // A single-entry object carries its name in both texts.
    ASSERT_TRUE(GetRegisterText(0x6402, 0, text));
    EXPECT_EQ(text, "Motor type");
    EXPECT_EQ(Entry(0x6402, 0).objectName, "Motor type");
}

// As a worked example, the bytes 78 56 34 12 read as 0x12345678 = 305419896, and 00 80 in an int16
// cell read as -32768. The cell's address is a multiple of its width.
TEST_F(AccessorTest, ValueCellIsTheTransferBufferAtTheEntrysSize) {
    // A transfer reads `size` little-endian bytes straight into the value cell.
    const struct {
        std::uint16_t index;
        std::vector<unsigned char> bytes;
        const char* text;
    } cases[] = {
        {kUint32Index, {0x78, 0x56, 0x34, 0x12}, "305419896"},
        {kInt16Index, {0x00, 0x80}, "-32768"},
        {kUint8Index, {0xFE}, "254"},
        {kInt8Index, {0xFF}, "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.index);
        RegisterEntry& entry = Entry(c.index, 0);
        ASSERT_EQ(entry.size, c.bytes.size());
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(entry.valueCell) % entry.size, 0u)
            << "aligned to its width";
        std::memcpy(entry.valueCell, c.bytes.data(), entry.size);
        EXPECT_EQ(ValueText(c.index, 0), QString::fromLatin1(c.text));
    }
}

// WriteEntryValue wraps like a store (200 becomes -56 in int8, -1 becomes 4294967295 in uint32)
// but changes neither `modified` nor `available`.
TEST_F(AccessorTest, ReadAndWriteEntryValueLeaveTheFlagsAlone) {
    RegisterEntry& entry = Entry(kInt8Index, 0);
    entry.modified = 0;
    EXPECT_TRUE(WriteEntryValue(entry, 200));
    EXPECT_EQ(ReadEntryValue(entry), -56);
    EXPECT_EQ(entry.modified, 0);
    EXPECT_EQ(entry.available, 1);
    EXPECT_EQ(ValueText(kInt8Index, 0), "-56");

    RegisterEntry& wide = Entry(kUint32Index, 0);
    EXPECT_TRUE(WriteEntryValue(wide, -1));
    EXPECT_EQ(ReadEntryValue(wide), 4294967295);
}

TEST_F(AccessorTest, WalkVisitsValidEntriesInAscendingOrderAndCanStop) {
    std::vector<std::uint32_t> keys;
    ForEachRegisterEntry([&](std::uint16_t index, std::uint8_t subindex, RegisterEntry&) {
        // The key is index << 8 | subindex, so 0x2000:3 becomes 0x200003 and sorted keys mean
        // ascending index, then subindex.
        keys.push_back(std::uint32_t{index} << 8 | subindex);
    });
    ASSERT_EQ(keys.size(), 130u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.front(), 0x200003u);  // 0x2000:3, the lowest register of the family
    EXPECT_EQ(keys.back(), 0x640200u);   // 0x6402:0

    int visits = 0;
    // A callback that returns bool stops the walk at the first false: the third call returns 3 <
    // 3, which is false, so the count stays at 3.
    ForEachRegisterEntry([&](std::uint16_t, std::uint8_t, const RegisterEntry&) { return ++visits < 3; });
    EXPECT_EQ(visits, 3);
}

// ClearDictionary empties the map but keeps the cells, so the next build exposes the 9 stored
// before the clear.
TEST_F(AccessorTest, ClearDictionaryKeepsTheCells) {
    ASSERT_EQ(SetRegisterValue(kUint8Index, 0, 9), 0);
    ClearDictionary();
    EXPECT_TRUE(GetRegisterDictionary().empty());
    EXPECT_EQ(FindRegisterEntry(kUint8Index, 0), nullptr);
    EXPECT_EQ(SetRegisterValue(kUint8Index, 0, 1), -1);
    BuildDictionaryK204();
    EXPECT_EQ(ValueText(kUint8Index, 0), "9");
}

// The inserting look-ups are the builders' own; what they create is inert until a builder fills it.
TEST_F(DictionaryTest, InsertedEntryIsInertUntilFilled) {
    // FindOrAddObject and FindOrAddEntry return the existing slot when there is one, otherwise a
    // zeroed one. With type 0 the new entry is invisible to the walk and refused by stores.
    RegisterEntry& entry = FindOrAddEntry(FindOrAddObject(0x3000), 1);
    EXPECT_EQ(&FindOrAddEntry(FindOrAddObject(0x3000), 1), &entry) << "no second insert";
    EXPECT_EQ(entry.dataType, 0);
    EXPECT_EQ(entry.size, 0);
    EXPECT_EQ(entry.valueCell, nullptr);
    EXPECT_TRUE(entry.description.isEmpty());
    EXPECT_TRUE(entry.units.isEmpty());
    EXPECT_EQ(entry.listed | entry.modified | entry.hasAssistant | entry.available, 0);

    EXPECT_EQ(FindRegisterEntry(0x3000, 1), &entry);
    EXPECT_EQ(EntryCount(), 0u);
    EXPECT_EQ(SetRegisterValue(0x3000, 1, 1), -1);
    QString text;
    // The zeroed `available` makes the value format as "N/A" with success, while the minimum,
    // which depends on the type, fails.
    EXPECT_TRUE(FormatRegisterValue(0x3000, 1, text)) << "not available comes first";
    EXPECT_EQ(text, "N/A");
    EXPECT_FALSE(FormatRegisterMinimum(0x3000, 1, text));
}

// TruncateRegisterName cuts to 259 UTF-16 code units. With 258 'a's, U+1F600 would take units 258
// and 259, so the cut falls at 258. With 257 'a's the pair fits exactly in units 257 and 258,
// which gives a length of 259.
TEST(RegisterNames, AreCutTo259CodeUnitsWithoutSplittingACharacter) {
    EXPECT_EQ(TruncateRegisterName(QString(259, 'a')), QString(259, 'a'));
    EXPECT_EQ(TruncateRegisterName(QString(300, 'a')), QString(259, 'a'));

    // U+1F600 takes two code units; it would straddle the cut.
    const QString straddling = QString(258, 'a') + QString::fromUtf8("\xF0\x9F\x98\x80") + "tail";
    EXPECT_EQ(TruncateRegisterName(straddling), QString(258, 'a'));
    const QString fitting = QString(257, 'a') + QString::fromUtf8("\xF0\x9F\x98\x80") + "tail";
    EXPECT_EQ(TruncateRegisterName(fitting).size(), 259);
}

}  // namespace
