// The family builders: what each family and firmware generation puts into the dictionary, and
// how the register cells keep values across rebuilds.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "DictionaryTestSupport.h"

namespace {

// One dictionary build with its expected results: `entries` is the count of valid entries reached
// by the walk, `objects` the number of indices in the dictionary map, `listed` and `assistants`
// the sums of those flags, and `present` and `absent` are index:subindex pairs looked up with
// FindRegisterEntry. `build` is a callable so that the firmware variants can attach a temporary
// connected drive around the builder.
struct Variant {
    const char* name;
    DriveFamily family;
    std::function<void()> build;
    std::size_t entries;
    std::size_t objects;
    std::size_t listed;
    std::size_t assistants;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> present;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> absent;
};

class FamilyBuildTest : public DictionaryTest {
  protected:
    // The k388 build with no drive and the one with firmware 0.7 expect the same counts (72
    // entries, 51 objects), because no connected drive counts as current firmware. Firmware 0.6
    // loses four entries and two objects (68, 49) and carries 0x2330:0 in place of 0x2430:0,
    // 0x2433:1 and 0x2434:1..3.
    static std::vector<Variant> Variants() {
        return {
            {"k204",
             DriveFamily::kK204,
             [] { BuildDictionaryK204(); },
             130,
             72,
             119,
             34,
             {{0x2FFD, 0}, {0x2430, 0}, {0x2305, 1}, {0x2500, 4}, {0x2A03, 8}},
             {{0x2100, 1}, {0x2330, 0}, {0x2A02, 1}, {0x2A04, 2}}},
            {"k388, no drive connected",
             DriveFamily::kK388,
             [] { BuildDictionaryK388(); },
             72,
             51,
             70,
             20,
             {{0x2430, 0}, {0x2433, 1}, {0x2434, 1}, {0x2434, 2}, {0x2434, 3}, {0x2100, 5}, {0x2A04, 2}},
             {{0x2330, 0}, {0x2FFD, 0}, {0x2500, 4}, {0x2A03, 2}, {0x2305, 1}}},
            {"k388, firmware 0.7",
             DriveFamily::kK388,
             [] { BuildK388ForFirmware("0.7"); },
             72,
             51,
             70,
             20,
             {{0x2430, 0}, {0x2433, 1}, {0x2434, 3}},
             {{0x2330, 0}}},
            {"k388, firmware 0.6",
             DriveFamily::kK388,
             [] { BuildK388ForFirmware("0.6"); },
             68,
             49,
             66,
             20,
             {{0x2330, 0}, {0x2100, 1}},
             {{0x2430, 0}, {0x2433, 1}, {0x2434, 1}, {0x2434, 2}, {0x2434, 3}}},
        };
    }
};

TEST_F(FamilyBuildTest, EntryAndObjectCountsAndMembers) {
    for (const Variant& v : Variants()) {
        SCOPED_TRACE(v.name);
        // The variants are built one after another without ClearDictionary in between, so the
        // exact counts hold only if each builder leaves nothing of the previous family or
        // generation behind.
        v.build();
        std::size_t listed = 0, assistants = 0;
        ForEachRegisterEntry([&](std::uint16_t, std::uint8_t, const RegisterEntry& e) {
            // The flags are summed as integers, so the sums equal the expected counts only while
            // every flag is 0 or 1, which the next test checks row by row.
            listed += e.listed;
            assistants += e.hasAssistant;
        });
        // EntryCount goes through the walk, which skips entries of invalid type, while the map
        // size counts objects: for example, k204 has 130 entries spread over 72 indices.
        EXPECT_EQ(EntryCount(), v.entries);
        EXPECT_EQ(GetRegisterDictionary().size(), v.objects);
        EXPECT_EQ(listed, v.listed);
        EXPECT_EQ(assistants, v.assistants);
        for (const auto& [index, subindex] : v.present) {
            EXPECT_NE(FindRegisterEntry(index, subindex), nullptr)
                << std::hex << index << ":" << int{subindex};
        }
        for (const auto& [index, subindex] : v.absent) {
            EXPECT_EQ(FindRegisterEntry(index, subindex), nullptr)
                << std::hex << index << ":" << int{subindex};
        }
    }
}

// Every entry matches its table row, has its own three cells with the type's range, and comes out
// available and modified.
TEST_F(FamilyBuildTest, EntriesMatchTheirRowsAndOwnTheirCells) {
    for (const Variant& v : Variants()) {
        SCOPED_TRACE(v.name);
        v.build();
        // Every entry inserts its three cell addresses. If any two entries shared a cell, the set
        // would end up smaller than three times the entry count.
        std::set<const void*> cells;
        std::size_t entries = 0;
        ForEachRegisterEntry([&](std::uint16_t index, std::uint8_t subindex, const RegisterEntry& e) {
            SCOPED_TRACE(testing::Message() << std::hex << index << ":" << int{subindex});
            ++entries;
            // The row is looked up by family rather than in the current dictionary, so the 0.6
            // variant is checked against the k388 table's own 0x2330:0 row.
            const FamilyRow* row = FindFamilyRow(v.family, index, subindex);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(e.dataType, row->dataType);
            // `size` is the byte width of the row's type, the same width that a transfer copies
            // into the value cell.
            EXPECT_EQ(e.size, RegisterTypeWidth(row->dataType));
            EXPECT_EQ(e.objectName, QString::fromUtf8(row->objectName));
            EXPECT_EQ(e.entryName, QString::fromUtf8(row->entryName));
            EXPECT_EQ(e.units, QString::fromUtf8(row->units));
            EXPECT_EQ(e.description, QString::fromUtf8(row->help));
            EXPECT_EQ(e.groupId, row->groupId);
            EXPECT_EQ(e.listed, row->listed ? 1 : 0);
            EXPECT_EQ(e.hasAssistant, row->hasAssistant ? 1 : 0);
            // Every builder marks each entry it fills as available and modified, whatever the
            // flags were before.
            EXPECT_EQ(e.available, 1);
            EXPECT_EQ(e.modified, 1);
            ASSERT_NE(e.valueCell, nullptr);
            ASSERT_NE(e.minimumCell, nullptr);
            ASSERT_NE(e.maximumCell, nullptr);
            cells.insert({e.valueCell, e.minimumCell, e.maximumCell});
            QString minimum, maximum;
            ASSERT_TRUE(FormatRegisterMinimum(index, subindex, minimum));
            ASSERT_TRUE(FormatRegisterMaximum(index, subindex, maximum));
            // The minimum and maximum cells hold the type's range and not a per-register range, so
            // two registers of the same type format identical limits.
            EXPECT_EQ(minimum, QString::number(RegisterTypeMinimum(e.dataType)));
            EXPECT_EQ(maximum, QString::number(RegisterTypeMaximum(e.dataType)));
            // This can hold only because the fixture's CellSnapshot writes back, after each test,
            // any value that a test stored.
            EXPECT_EQ(ReadEntryValue(e), row->defaultValue) << "fresh cells hold the family default";
        });
        EXPECT_EQ(cells.size(), 3 * entries) << "no two entries share a cell";
    }
}

// The same index:subindex in two families has two separate value cells, so switching family never
// exposes the other family's value.
TEST_F(FamilyBuildTest, FamiliesHaveSeparateCells) {
    BuildDictionaryK204();
    const void* k204Cell = FindRegisterEntry(0x2500, 1)->valueCell;
    BuildDictionaryK388();
    EXPECT_NE(FindRegisterEntry(0x2500, 1)->valueCell, k204Cell);
}

// Each case rebuilds its family. A rebuild keeps the stored values, so these cases see the
// defaults only because no case writes a value. For example, 0x608F:1 reads 0 in k204 and 2000 in
// k388.
TEST_F(FamilyBuildTest, DefaultsThatDifferBetweenFamilies) {
    const struct {
        const char* family;
        std::uint16_t index;
        std::uint8_t subindex;
        const char* value;
    } cases[] = {
        {"k204", 0x2501, 1, "4000"},        {"k204", 0x2500, 1, "4000"},        {"k204", 0x2503, 1, "1638"},
        {"k204", 0x607B, 1, "-2147483648"}, {"k204", 0x607D, 1, "-2147483648"}, {"k204", 0x608F, 1, "0"},
        {"k204", 0x608F, 2, "0"},           {"k204", 0x60E1, 0, "-1000"},       {"k388", 0x608F, 1, "2000"},
        {"k388", 0x608F, 2, "1"},           {"k388", 0x607D, 1, "-2147483648"}, {"k388", 0x2A02, 1, "65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.family << " " << std::hex << c.index << ":" << int{c.subindex});
        if (std::string(c.family) == "k204") {
            BuildDictionaryK204();
        } else {
            BuildDictionaryK388();
        }
        EXPECT_EQ(ValueText(c.index, c.subindex), QString::fromLatin1(c.value));
    }
    // The minimum position limit lies one below its minimum cell.
    BuildDictionaryK204();
    QString minimum;
    ASSERT_TRUE(FormatRegisterMinimum(0x607D, 1, minimum));
    EXPECT_EQ(minimum, "-2147483647");
}

// Row texts are decoded as UTF-8 into QString, so characters such as ‰, º, π and the en dash
// arrive whole. An empty units or help text gives an empty string.
TEST_F(FamilyBuildTest, TextsKeepTheirNonAsciiCharacters) {
    BuildDictionaryK204();
    EXPECT_EQ(FindRegisterEntry(0x2702, 1)->units, QStringLiteral(u"‰ rated torque"));
    EXPECT_EQ(FindRegisterEntry(0x20C2, 2)->units, QStringLiteral(u"mCº"));
    EXPECT_EQ(FindRegisterEntry(0x2307, 1)->units, QStringLiteral(u"2π / 65536"));
    EXPECT_TRUE(FindRegisterEntry(0x607E, 0)->description.endsWith(QStringLiteral(u"of by –1.")));
    EXPECT_TRUE(FindRegisterEntry(0x2434, 1)->units.isEmpty());
    EXPECT_TRUE(FindRegisterEntry(0x2702, 1)->description.isEmpty());
}

// In k204, 0x2A03:1 is an entry of the object "Analog inputs". In k388 its object and entry names
// are the same text. It is unlisted in both families.
TEST_F(FamilyBuildTest, AnalogInputOfK388IsAnObjectOfItsOwn) {
    BuildDictionaryK204();
    EXPECT_EQ(FindRegisterEntry(0x2A03, 1)->objectName, "Analog inputs");
    EXPECT_EQ(FindRegisterEntry(0x2A03, 1)->listed, 0);
    BuildDictionaryK388();
    EXPECT_EQ(FindRegisterEntry(0x2A03, 1)->objectName, "Analog input 1 value");
    EXPECT_EQ(FindRegisterEntry(0x2A03, 1)->entryName, "Analog input 1 value");
    EXPECT_EQ(FindRegisterEntry(0x2A03, 1)->listed, 0);
}

// SetRegisterValue returns 0 on success. Both flags are then cleared by hand, so the rebuild has
// to be the step that sets them back to 1.
TEST_F(FamilyBuildTest, ValuesSurviveARebuild) {
    BuildDictionaryK204();
    ASSERT_EQ(SetRegisterValue(0x2501, 1, 1234), 0);
    RegisterEntry* entry = FindRegisterEntry(0x2501, 1);
    entry->modified = 0;
    entry->available = 0;

    // The rebuild sets the flags again but leaves the existing cell at 1234: the builder does not
    // write the default into a cell that already exists.
    BuildDictionaryK204();
    EXPECT_EQ(ValueText(0x2501, 1), "1234") << "a rebuild does not restore the default";
    EXPECT_EQ(FindRegisterEntry(0x2501, 1)->modified, 1);
    EXPECT_EQ(FindRegisterEntry(0x2501, 1)->available, 1);
}

// In this trace, k204 0x2500:1 is set to 5555, k388 shows its own default 4000 and is then set to
// 777, k204 shows 5555 again along with 1234 at 0x2501:1, and k388 shows 777.
TEST_F(FamilyBuildTest, ValuesSurviveAFamilySwitch) {
    BuildDictionaryK204();
    ASSERT_EQ(SetRegisterValue(0x2501, 1, 1234), 0);
    ASSERT_EQ(SetRegisterValue(0x2500, 1, 5555), 0);

    BuildDictionaryK388();
    EXPECT_EQ(ValueText(0x2500, 1), "4000") << "k388 has its own cell";
    ASSERT_EQ(SetRegisterValue(0x2500, 1, 777), 0);

    BuildDictionaryK204();
    EXPECT_EQ(ValueText(0x2501, 1), "1234");
    EXPECT_EQ(ValueText(0x2500, 1), "5555");

    BuildDictionaryK388();
    EXPECT_EQ(ValueText(0x2500, 1), "777");
}

// The current k388 firmware has 0x2430:0, while old firmware has 0x2330:0 with a cell of its own.
// A value stored under one generation waits in its cell until a build of that generation exposes
// it again.
TEST_F(FamilyBuildTest, CommandSourceCellsSurviveAFirmwareSwitch) {
    BuildDictionaryK388();
    ASSERT_EQ(SetRegisterValue(0x2430, 0, 3), 0);

    BuildK388ForFirmware("0.6");
    EXPECT_EQ(ValueText(0x2330, 0), "0") << "0x2330:0 has a cell of its own";
    ASSERT_EQ(SetRegisterValue(0x2330, 0, 5), 0);
    // Under the 0.6 layout 0x2430:0 is absent from the dictionary, so a store to it is refused
    // with -1 and its cell keeps the 3.
    EXPECT_EQ(SetRegisterValue(0x2430, 0, 9), -1);

    // "1.0" counts as current firmware, so 0x2430:0 returns with the 3 stored before the switch,
    // and "0.0" counts as old, which brings back the 5.
    BuildK388ForFirmware("1.0");
    EXPECT_EQ(ValueText(0x2430, 0), "3");

    BuildK388ForFirmware("0.0");
    EXPECT_EQ(ValueText(0x2330, 0), "5");
}

class FirmwareTest : public DictionaryTest {};

// With no drive, IsOldK388Firmware reports current firmware, which is why the k388 build with no
// drive has the 72-entry layout.
TEST_F(FirmwareTest, NoConnectedDriveCountsAsCurrentFirmware) {
    ConnectedDriveInfo = nullptr;
    EXPECT_FALSE(IsOldK388Firmware());
}

// The cases fit this rule: the first character is the major digit and the third is the minor
// digit, a missing or non-digit character counts as 0, and a version is old when it is 0.x with x
// below 7. So "0-8" is current and "07" is old.
TEST_F(FirmwareTest, VersionTexts) {
    const struct {
        const char* version;
        bool old;
    } cases[] = {
        {"0.0", true},  {"0.6", true},  {"0.60", true},  {"0.6.2", true}, {"0.7", false}, {"0.9", false},
        {"1.0", false}, {"1.6", false}, {"10.1", false}, {"9.9", false},  {"", true},  // no digits: 0.0
        {"x.y", true},                                                                 // not digits: 0.0
        {"0", true},     // the minor digit is past the end of the text
        {"1", false},    // likewise, but major 1
        {"0.a", true},   // a minor that is not a digit counts as 0
        {"07", true},    // the third character is the minor digit: none here
        {"0-8", false},  // any separator: the third character counts
    };
    // The global CanNodeMap is used so that its Clear at the end can be seen to null
    // ConnectedDriveInfo, after which the firmware counts as current again.
    CanNodeMap.Clear();
    NodeInfo& drive = CanNodeMap.FindOrAddNode(3);
    drive.productCode = kProductCodeK388;
    ConnectedDriveInfo = &drive;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // The version text is changed in place on the connected record, so IsOldK388Firmware has
        // to read the record again on every call for each case to pass.
        drive.firmwareVersion.Set(c.version);
        EXPECT_EQ(IsOldK388Firmware(), c.old);
    }
    CanNodeMap.Clear();
    EXPECT_EQ(ConnectedDriveInfo, nullptr);
    EXPECT_FALSE(IsOldK388Firmware());
}

// No product code is set here, yet the builder still picks the old layout from firmware 0.6 (68
// entries).
TEST_F(FirmwareTest, BuilderFollowsTheConnectedDrive) {
    NodeMap nodes;
    NodeInfo& drive = nodes.FindOrAddNode(7);
    drive.firmwareVersion.Set("0.6");
    ConnectedDriveInfo = &drive;
    BuildDictionaryK388();
    EXPECT_EQ(EntryCount(), 68u);

    // After a node-id change the pointer still designates the drive's record.
    ASSERT_TRUE(nodes.MoveNode(7, 9));
    drive.firmwareVersion.Set("0.7");
    BuildDictionaryK388();
    EXPECT_EQ(EntryCount(), 72u);

    // Erasing the connected record nulls ConnectedDriveInfo, and with no drive the builder falls
    // back to the current 72-entry layout.
    nodes.EraseNode(9);
    ASSERT_EQ(ConnectedDriveInfo, nullptr);
    BuildDictionaryK388();
    EXPECT_EQ(EntryCount(), 72u);
}

}  // namespace
