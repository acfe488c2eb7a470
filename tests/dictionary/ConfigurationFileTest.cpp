// Configuration files: the exact format, round trips of both families, what the reader does with
// malformed lines, saves that fail, the command flows and the shipped defaults files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DictionaryTestSupport.h"
#include "kinetra/dictionary/ConfigurationFile.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The header line the writer puts first, ended by CR LF like every line it writes.
constexpr char kHeader[] = "[Kinetra;1.8.1.0R]\r\n";

// Registers of both families.
constexpr std::uint16_t kPairPoles = 0x2301;     // unsigned 8-bit
constexpr std::uint16_t kMotorType = 0x6402;     // unsigned 16-bit
constexpr std::uint16_t kMaxSpeed = 0x6080;      // unsigned 32-bit
constexpr std::uint16_t kHomingMethod = 0x6098;  // signed 8-bit
constexpr std::uint16_t kStatusword = 0x6041;    // unlisted

// Reads one cell as a number; a missing entry fails the test and gives 0, so the caller's own
// check still runs without using a null pointer, and a cell ReadEntryValue cannot read also gives
// 0.
std::int64_t Value(std::uint16_t index, std::uint8_t subindex = 0) {
    const RegisterEntry* entry = FindRegisterEntry(index, subindex);
    EXPECT_NE(entry, nullptr);
    return entry == nullptr ? 0 : ReadEntryValue(*entry).value_or(0);
}

std::vector<RejectedConfigurationLine> ReadText(const QByteArray& text) {
    // QBuffer needs a non-const array to point at, so the text is copied first; the copy lives
    // until the read is done.
    QByteArray data = text;
    QBuffer buffer(&data);
    EXPECT_TRUE(buffer.open(QIODevice::ReadOnly));
    // Returns only the rejected lines; the accepted ones have already changed the dictionary.
    return ReadConfiguration(buffer);
}

QByteArray FileBytes(const QString& path) {
    QFile file(path);
    // A failed open is reported with the path; readAll then gives an empty array, so the caller's
    // comparison fails as well.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

void WriteBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // Truncate lets shorter bytes fully replace what the file held; an ASSERT here ends only this
    // helper, not the test that called it.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Catches a short write, which would leave the file different from the bytes the test expects.
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Every value cell of the listed entries, in dictionary order.
std::vector<std::int64_t> ListedValues() {
    std::vector<std::int64_t> values;
    ForEachRegisterEntry([&](std::uint16_t, std::uint8_t, const RegisterEntry& entry) {
        if (entry.listed) {
            // A cell that cannot be read counts as 0, as in Value.
            values.push_back(ReadEntryValue(entry).value_or(0));
        }
    });
    return values;
}

// Each test gets a new temporary folder, removed with the fixture, so files never carry over
// between tests.
class ConfigurationFileTest : public DictionaryTest {
  protected:
    void SetUp() override {
        DictionaryTest::SetUp();
        // isValid is false when the temporary folder could not be made, and every path the tests
        // use lies inside it.
        ASSERT_TRUE(folder_.isValid());
    }

    QString PathOf(const char* name) const { return folder_.filePath(QString::fromLatin1(name)); }

    QTemporaryDir folder_;
};

// --- writer ----------------------------------------------------------------------------------

TEST_F(ConfigurationFileTest, DictionaryWithoutListedEntriesWritesOnlyTheHeader) {
    // With nothing listed the writer has no line to write after the header.
    ClearDictionary();
    EXPECT_EQ(FormatConfiguration(), QByteArray(kHeader));
}

TEST_F(ConfigurationFileTest, WriterFormatsEveryListedEntryInDictionaryOrder) {
    BuildDictionaryK204();
    // The largest unsigned 32-bit value; the writer prints every 4-byte cell as a signed 32-bit
    // number, so 4294967295, all bits set, comes out as -1.
    ASSERT_EQ(SetRegisterValue(kMaxSpeed, 0, 4294967295LL), 0);
    // The 8- and 16-bit cells are printed as stored: -5 in the signed 8-bit register, 251 and
    // 65535 in the unsigned ones.
    ASSERT_EQ(SetRegisterValue(kHomingMethod, 0, -5), 0);
    ASSERT_EQ(SetRegisterValue(kPairPoles, 0, 251), 0);
    ASSERT_EQ(SetRegisterValue(kMotorType, 0, 65535), 0);

    const QByteArray text = FormatConfiguration();
    ASSERT_TRUE(text.startsWith(kHeader));
    ASSERT_TRUE(text.endsWith("\r\n"));
    // Splitting on LF leaves each line with its CR and one empty piece after the final CR LF,
    // which is taken off.
    QList<QByteArray> lines = text.split('\n');
    ASSERT_TRUE(lines.takeLast().isEmpty());

    std::vector<QByteArray> expected;
    ForEachRegisterEntry([&](std::uint16_t index, std::uint8_t subindex, const RegisterEntry& entry) {
        if (entry.listed) {
            std::int64_t value = ReadEntryValue(entry).value_or(0);
            // The same signed 32-bit view the writer uses for 4-byte cells.
            if (entry.size == 4) {
                value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
            }
            // Index and subindex in upper-case hex padded to at least two digits, so subindex 0
            // becomes 0x00 and index 0x6080 keeps its four digits.
            expected.push_back(
                QStringLiteral("0x%1;0x%2;%3\r")
                    .arg(QString::number(index, 16).toUpper().rightJustified(2, QLatin1Char('0')),
                         QString::number(subindex, 16).toUpper().rightJustified(2, QLatin1Char('0')))
                    .arg(value)
                    .toLatin1());
        }
    });
    // One more line than expected entries: the header.
    ASSERT_EQ(static_cast<std::size_t>(lines.size()), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[static_cast<qsizetype>(i + 1)], expected[i]) << "line " << i + 2;
    }
    // These literal lines pin the exact text for the four registers set above, apart from the
    // expected list built from the same dictionary.
    EXPECT_TRUE(text.contains("\r\n0x6080;0x00;-1\r\n"));
    EXPECT_TRUE(text.contains("\r\n0x6098;0x00;-5\r\n"));
    EXPECT_TRUE(text.contains("\r\n0x2301;0x00;251\r\n"));
    EXPECT_TRUE(text.contains("\r\n0x6402;0x00;65535\r\n"));
    // An unlisted register never gets a line.
    EXPECT_FALSE(text.contains("\r\n0x6041;"));
    // Every byte written must be plain ASCII.
    for (const char c : text) {
        EXPECT_GE(c, 0) << "non-ASCII character written";
    }
}

// --- round trips ------------------------------------------------------------------------------

struct RoundTripCase {
    const char* name;
    // Builds the dictionary of one family; the round trip itself is the same for each.
    std::function<void()> build;
};

// Gives gtest the case name to print instead of the bytes of the struct, which holds a
// std::function.
void PrintTo(const RoundTripCase& value, std::ostream* out) {
    *out << value.name;
}

class ConfigurationRoundTripTest : public ConfigurationFileTest,
                                   public ::testing::WithParamInterface<RoundTripCase> {};

// Sets every listed entry to a value near the top, the bottom and the middle of its type's bit
// patterns, writes the file, spoils every cell, reads the file back and expects the same cells.
TEST_P(ConfigurationRoundTripTest, EveryWrittenFileReadsBackToTheSameCells) {
    GetParam().build();
    // Counts over every entry, listed or not, so neighbouring entries get different patterns.
    int position = 0;
    ForEachRegisterEntry([&](std::uint16_t, std::uint8_t, RegisterEntry& entry) {
        // The third pattern lies one below the type's minimum; the value kept is whatever
        // WriteEntryValue leaves in the cell.
        const std::int64_t patterns[] = {RegisterTypeMaximum(entry.dataType), -1,
                                         RegisterTypeMinimum(entry.dataType) - 1, 0x5A5A5A5A};
        WriteEntryValue(entry, patterns[position++ % 4]);
    });
    // Taken after the writes, so the file must bring back what the cells hold, not the raw
    // patterns.
    const std::vector<std::int64_t> written = ListedValues();
    const QString path = PathOf("round.kcf");
    ASSERT_TRUE(WriteConfigurationFile(path));

    // Every cell is spoiled to 3 and its modified flag cleared, so after the read the flags show
    // only what the read changed.
    ForEachRegisterEntry([](std::uint16_t, std::uint8_t, RegisterEntry& entry) {
        WriteEntryValue(entry, 3);
        entry.modified = 0;
    });
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // A file the writer made has no line the reader rejects.
    EXPECT_THAT(ReadConfiguration(file), IsEmpty());
    EXPECT_EQ(ListedValues(), written);

    // Stored values that changed a cell mark it modified; unlisted entries are neither read nor marked.
    ForEachRegisterEntry([](std::uint16_t index, std::uint8_t subindex, const RegisterEntry& entry) {
        if (!entry.listed) {
            EXPECT_EQ(entry.modified, 0) << std::hex << index << ":" << int(subindex);
        }
    });
    // Writing the read-back dictionary gives the same bytes as the file, so reading and writing
    // lose nothing.
    EXPECT_EQ(FormatConfiguration(), FileBytes(path));
}

INSTANTIATE_TEST_SUITE_P(Families, ConfigurationRoundTripTest,
                         ::testing::Values(RoundTripCase{"k204", [] { BuildDictionaryK204(); }},
                                           RoundTripCase{"k388", [] { BuildDictionaryK388(); }},
                                           RoundTripCase{"k388_old_firmware",
                                                         [] {
                                                             NodeMap nodes;
                                                             // Node 1 with firmware version "0.3" is made the
                                                             // connected drive while the k388 dictionary is
                                                             // built.
                                                             NodeInfo& drive = nodes.FindOrAddNode(1);
                                                             drive.firmwareVersion.Set("0.3");
                                                             ConnectedDriveInfo = &drive;
                                                             BuildDictionaryK388();
                                                             // Cleared before the lambda returns, because the
                                                             // node belongs to the local map and goes away with
                                                             // it.
                                                             ConnectedDriveInfo = nullptr;
                                                         }}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(ConfigurationFileTest, FileOfOneFamilyReadWhileTheOtherIsBuiltWarnsAndAppliesSharedRegisters) {
    BuildDictionaryK204();
    // 9 goes into the k204 file's line for this register, which both families have.
    ASSERT_EQ(SetRegisterValue(kPairPoles, 0, 9), 0);
    const QByteArray k204File = FormatConfiguration();

    BuildDictionaryK388();
    // Set to 2 in the k388 dictionary so that reading 9 afterwards proves the file's line was
    // applied.
    ASSERT_EQ(SetRegisterValue(kPairPoles, 0, 2), 0);
    const std::vector<RejectedConfigurationLine> rejected = ReadText(k204File);
    EXPECT_EQ(Value(kPairPoles), 9);
    bool warnedCommutationSensor = false;
    for (const RejectedConfigurationLine& line : rejected) {
        // A well-formed file of the other family gives only unknown-register rejections, for
        // registers the built family lacks.
        EXPECT_EQ(line.fault, ConfigurationLineFault::kUnknownRegister);
        // 0x2305:1 is a register of the k204 file that the k388 dictionary lacks.
        if (line.indexText == QLatin1String("0x2305") && line.subindexText == QLatin1String("0x01")) {
            warnedCommutationSensor = true;
            // The warning names the file and the register as the report spells them.
            EXPECT_EQ(RejectedLineWarning(QStringLiteral("a.kcf"), line),
                      QStringLiteral("'a.kcf' contains invalid register: 0x2305,0x01."));
        }
    }
    EXPECT_TRUE(warnedCommutationSensor);
}

// --- reader: malformed and unusual lines ----------------------------------------------------------

struct Expected {
    // One-based position in the file, counting a header line like any other.
    int lineNumber;
    ConfigurationLineFault fault;
    // Index and subindex as the report spells them: a field that converts to a usable number comes
    // out with 0x, in upper case and padded, as 6402 to 0x6402 and 0x0 to 0x00; any other comes
    // out as written, cut to 16 characters followed by ...
    const char* index;
    const char* subindex;
};

struct MalformedCase {
    const char* name;
    QByteArray text;
    std::int64_t pairPoles;  // 0x2301:0 afterwards (4 before)
    std::int64_t motorType;  // 0x6402:0 afterwards (13 before)
    // The rejections in the order the reader returns them, which is file order.
    std::vector<Expected> rejected;
};

void PrintTo(const MalformedCase& value, std::ostream* out) {
    *out << value.name;
}

class MalformedFileTest : public ConfigurationFileTest,
                          public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedFileTest, ReaderAppliesGoodLinesAndReportsBadOnes) {
    BuildDictionaryK204();
    // Known values before the read, 4 and 13, so each case's expected values show whether its
    // lines were applied.
    ASSERT_EQ(SetRegisterValue(kPairPoles, 0, 4), 0);
    ASSERT_EQ(SetRegisterValue(kMotorType, 0, 13), 0);
    const std::vector<RejectedConfigurationLine> rejected = ReadText(GetParam().text);
    EXPECT_EQ(Value(kPairPoles), GetParam().pairPoles);
    EXPECT_EQ(Value(kMotorType), GetParam().motorType);
    // Sizes first, so the loop below never reads past either list.
    ASSERT_EQ(rejected.size(), GetParam().rejected.size());
    for (std::size_t i = 0; i < rejected.size(); ++i) {
        const Expected& want = GetParam().rejected[i];
        EXPECT_EQ(rejected[i].lineNumber, want.lineNumber) << i;
        EXPECT_EQ(rejected[i].fault, want.fault) << i;
        EXPECT_EQ(rejected[i].indexText, QLatin1String(want.index)) << i;
        EXPECT_EQ(rejected[i].subindexText, QLatin1String(want.subindex)) << i;
    }
}

// Builds long lines: "0x2301;0x00;" is 12 characters, so 12 + (254 - 13) zeros + "7" makes 254
// characters without the line end, exactly the limit, while 255 - 13 zeros make 255 and the line
// is refused as too long.
QByteArray Repeated(char c, int count) {
    return QByteArray(count, c);
}

// Short names for the table below.
const ConfigurationLineFault kUnknown = ConfigurationLineFault::kUnknownRegister;
const ConfigurationLineFault kTooLong = ConfigurationLineFault::kTooLong;
const ConfigurationLineFault kBadIndex = ConfigurationLineFault::kBadIndex;
const ConfigurationLineFault kIndexTooLarge = ConfigurationLineFault::kIndexTooLarge;
const ConfigurationLineFault kBadSubindex = ConfigurationLineFault::kBadSubindex;
const ConfigurationLineFault kSubindexTooLarge = ConfigurationLineFault::kSubindexTooLarge;
const ConfigurationLineFault kBadValue = ConfigurationLineFault::kBadValue;
const ConfigurationLineFault kValueTooWide = ConfigurationLineFault::kValueTooWide;

// Among the cases: a line's number counts every line before it, a bracketed line is skipped
// wherever it stands, a line of fewer than three fields is skipped without a report, and a lone CR
// does not end a line, so "7\r0x6402;0x00;3" is one bad value; the unsigned 8-bit register takes
// -128 as its bit pattern, 128, and refuses 256 and -129 whole.
INSTANTIATE_TEST_SUITE_P(
    Lines, MalformedFileTest,
    ::testing::Values(
        MalformedCase{"crlf", "[Kinetra;1.8.1.0R]\r\n0x2301;0x00;7\r\n0x6402;0x00;3\r\n", 7, 3, {}},
        MalformedCase{"lf", "[Kinetra;1.8.1.0R]\n0x2301;0x00;7\n0x6402;0x00;3\n", 7, 3, {}},
        MalformedCase{"no_line_end_at_the_end", "0x2301;0x00;7\r\n0x6402;0x00;3", 7, 3, {}},
        MalformedCase{"no_header", "0x2301;0x00;7\r\n", 7, 13, {}},
        MalformedCase{"empty_file", "", 4, 13, {}},
        MalformedCase{"leading_separators", ";0x2301;0x00;7\r\n;;;0x6402;0x00;3\r\n", 7, 3, {}},
        MalformedCase{"runs_of_separators", "0x2301;;;0x00;;7;;\r\n0x2430;;0x00;3\r\n", 7, 13, {}},
        MalformedCase{"subindex_with_one_digit", "0x2301;0x0;7\r\n", 7, 13, {}},
        MalformedCase{"without_prefix_and_lower_case",
                      "2301;0;7\r\n6402;0x0;0x\r\n64ff;00;1\r\n",
                      7,
                      13,
                      {{2, kBadValue, "0x6402", "0x00"}, {3, kUnknown, "0x64FF", "0x00"}}},
        MalformedCase{"fields_after_the_third_are_ignored", "0x2301;0x00;7;name;99\r\n", 7, 13, {}},
        MalformedCase{"blanks_around_fields_and_plus_sign", " 0x2301 ;\t0x00 ; +7 \r\n", 7, 13, {}},
        MalformedCase{
            "two_fields_skipped_silently", "0x2301;0x00\r\n0x6402;3\r\n;\r\n\r\n   \r\n", 4, 13, {}},
        MalformedCase{"header_lines_anywhere",
                      "0x2301;0x00;7\r\n[Other;9.9.9.9X]\r\n[;;;]\r\n0x6402;0x00;3\r\n[0x2301;0x00;1\r\n",
                      7,
                      3,
                      {}},
        MalformedCase{"unknown_register",
                      "0x2FFF;0x05;1\r\n0x2301;0x00;7\r\n",
                      7,
                      13,
                      {{1, kUnknown, "0x2FFF", "0x05"}}},
        MalformedCase{"unconvertible_index",
                      "0x23G1;0x00;7\r\n0x6402;0x00;3\r\n",
                      4,
                      3,
                      {{1, kBadIndex, "0x23G1", "0x00"}}},
        MalformedCase{
            "unconvertible_subindex", "0x2301;zero;7\r\n", 4, 13, {{1, kBadSubindex, "0x2301", "zero"}}},
        MalformedCase{"unconvertible_value",
                      "0x2301;0x00;7x\r\n0x2301;0x00;abc\r\n0x2301;0x00;--7\r\n",
                      4,
                      13,
                      {{1, kBadValue, "0x2301", "0x00"},
                       {2, kBadValue, "0x2301", "0x00"},
                       {3, kBadValue, "0x2301", "0x00"}}},
        MalformedCase{"prefix_without_digits", "0x;0x00;7\r\n", 4, 13, {{1, kBadIndex, "0x", "0x00"}}},
        MalformedCase{"signed_index", "-0x2301;0x00;7\r\n", 4, 13, {{1, kBadIndex, "-0x2301", "0x00"}}},
        // 0x2301:0 is an unsigned 8-bit register: what fits in its 8 bits, signed or unsigned, is
        // stored as those bits; a wider number is refused whole, never cut to its low bits.
        MalformedCase{"value_wider_than_the_register",
                      "0x2301;0x00;300\r\n0x2301;0x00;-129\r\n0x2301;0x00;256\r\n0x6402;0x00;3\r\n",
                      4,
                      3,
                      {{1, kValueTooWide, "0x2301", "0x00"},
                       {2, kValueTooWide, "0x2301", "0x00"},
                       {3, kValueTooWide, "0x2301", "0x00"}}},
        MalformedCase{"values_at_the_edges_of_the_register_width", "0x2301;0x00;255\r\n", 255, 13, {}},
        MalformedCase{"negative_value_in_the_register_width", "0x2301;0x00;-128\r\n", 128, 13, {}},
        MalformedCase{"value_beyond_64_bits",
                      "0x2301;0x00;99999999999999999999\r\n",
                      4,
                      13,
                      {{1, kBadValue, "0x2301", "0x00"}}},
        MalformedCase{"index_beyond_32_bits",
                      "0x123456789;0x00;7\r\n",
                      4,
                      13,
                      {{1, kIndexTooLarge, "0x123456789", "0x00"}}},
        // Wide numbers are refused whole, never cut to the low bits of an index or subindex.
        MalformedCase{"index_above_16_bits",
                      "0x16402;0x00;1234\r\n0x2301;0x00;7\r\n",
                      7,
                      13,
                      {{1, kIndexTooLarge, "0x16402", "0x00"}}},
        MalformedCase{"index_and_subindex_above_their_widths",
                      "0xFFFF2301;0xFF00;7\r\n",
                      4,
                      13,
                      {{1, kIndexTooLarge, "0xFFFF2301", "0xFF00"}}},
        MalformedCase{
            "subindex_above_8_bits",
            "0x2301;0x100;7\r\n0x6402;0x0100;3\r\n",
            4,
            13,
            {{1, kSubindexTooLarge, "0x2301", "0x100"}, {2, kSubindexTooLarge, "0x6402", "0x0100"}}},
        MalformedCase{"index_beyond_64_bits",
                      "0x123456789ABCDEF0123;0x00;7\r\n",
                      4,
                      13,
                      {{1, kIndexTooLarge, "0x123456789ABCDE...", "0x00"}}},
        MalformedCase{"widest_index_and_subindex_are_registers_the_family_lacks",
                      "0xFFFF;0xFF;1\r\n",
                      4,
                      13,
                      {{1, kUnknown, "0xFFFF", "0xFF"}}},
        MalformedCase{"leading_zeros_are_no_width", "0x00002301;0x0000;7\r\n000006402;00;3\r\n", 7, 3, {}},
        MalformedCase{"long_unconvertible_field_is_cut_in_the_report",
                      "0x2301;0xZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ;7\r\n",
                      4,
                      13,
                      {{1, kBadSubindex, "0x2301", "0xZZZZZZZZZZZZZZ..."}}},
        MalformedCase{"carriage_return_inside_a_line",
                      "0x2301;0x00;7\r0x6402;0x00;3\r\n",
                      4,
                      13,
                      {{1, kBadValue, "0x2301", "0x00"}}},
        MalformedCase{
            "line_of_exactly_the_limit", "0x2301;0x00;" + Repeated('0', 254 - 13) + "7\r\n", 7, 13, {}},
        MalformedCase{"line_of_exactly_the_limit_with_lf",
                      "0x2301;0x00;" + Repeated('0', 254 - 13) + "7\n0x6402;0x00;3",
                      7,
                      3,
                      {}},
        MalformedCase{"line_one_over_the_limit",
                      "0x2301;0x00;" + Repeated('0', 255 - 13) + "7\r\n0x6402;0x00;3\r\n",
                      4,
                      3,
                      {{1, kTooLong, "0x2301", "0x00"}}},
        MalformedCase{"long_line_is_skipped_whole_not_read_in_pieces",
                      Repeated('x', 254) + "0x2301;0x00;9\r\n0x6402;0x00;3\r\n",
                      4,
                      3,
                      {}},
        MalformedCase{"very_long_line_at_the_end_without_line_end",
                      "0x6402;0x00;3\r\n0x2301;0x00;1" + Repeated('1', 100000),
                      4,
                      3,
                      {{2, kTooLong, "0x2301", "0x00"}}},
        MalformedCase{"long_line_with_a_carriage_return_at_the_cut",
                      "0x2301;0x00;" + Repeated('0', 254 - 12) + "\r" + Repeated('7', 10) + "\r\n",
                      4,
                      13,
                      {{1, kTooLong, "0x2301", "0x00"}}}),
    [](const auto& param) { return std::string(param.param.name); });

// --- files ----------------------------------------------------------------------------------

TEST_F(ConfigurationFileTest, SaveReplacesAnExistingFile) {
    BuildDictionaryK204();
    const QString path = PathOf("config.kcf");
    // 100000 bytes, far more than the writer produces, so comparing the whole file shows the old
    // content was cut away and not just overwritten at the start.
    WriteBytes(path, QByteArray(100000, 'z'));
    ASSERT_TRUE(WriteConfigurationFile(path));
    EXPECT_EQ(FileBytes(path), FormatConfiguration());
}

TEST_F(ConfigurationFileTest, SaveIntoAMissingFolderFails) {
    BuildDictionaryK204();
    // The save does not create a missing folder.
    EXPECT_FALSE(WriteConfigurationFile(PathOf("missing/config.kcf")));
    EXPECT_FALSE(QFileInfo::exists(PathOf("missing")));
}

TEST_F(ConfigurationFileTest, SaveOverAFolderFailsAndLeavesItAlone) {
    BuildDictionaryK204();
    // A folder already has the target's name.
    ASSERT_TRUE(QDir(folder_.path()).mkdir(QStringLiteral("taken.kcf")));
    EXPECT_FALSE(WriteConfigurationFile(PathOf("taken.kcf")));
    // It is still a folder after the failed save.
    EXPECT_TRUE(QFileInfo(PathOf("taken.kcf")).isDir());
}

// Limits the size of the files this process may write, so that a write fails half-way.
class FileSizeLimit {
  public:
    // SIGXFSZ is ignored first, so a write over the limit fails with an error instead of ending
    // the process.
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        // The old limit is kept to be restored; only the soft limit is lowered.
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        // active_ stays false when the limit could not be set, and the test checks it before
        // relying on the limit.
        active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Restores the limit first and the signal handler after it, the reverse of the constructor.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    // A copy would restore the old limit a second time.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool active() const { return active_; }

  private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
    bool active_ = false;
};

TEST_F(ConfigurationFileTest, SaveThatFailsHalfWayLeavesTheOldFileWhole) {
    BuildDictionaryK204();
    const QString path = PathOf("config.kcf");
    // The old file is well under 200 bytes, so it is written before the limit is set and its bytes
    // can be compared afterwards.
    const QByteArray old = "[Kinetra;1.8.1.0R]\r\n0x2301;0x00;4\r\n";
    WriteBytes(path, old);
    // The new text must be over the limit, so the save is sure to fail part-way.
    ASSERT_GT(FormatConfiguration().size(), 200);
    {
        // Applies to every file this process writes while the object lives; the block ends it
        // before the checks below.
        FileSizeLimit limit(200);
        ASSERT_TRUE(limit.active());
        EXPECT_FALSE(WriteConfigurationFile(path));
    }
    // The failed save left the old bytes unchanged.
    EXPECT_EQ(FileBytes(path), old);
    // No other file is left in the folder, hidden ones included.
    EXPECT_EQ(QDir(folder_.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("config.kcf")});
}

// --- command flows --------------------------------------------------------------------------

// Records what the flows ask of the program around them.
class FakeHost : public ConfigurationHost {
  public:
    // Each method only records the call, for the tests to check afterwards.
    void ShowError(const QString& text) override { errors.push_back(text); }
    void AddMessage(int type, const QString& text) override { log.push_back({type, text}); }
    QString DocumentTitle() const override { return title; }
    void SetDocumentTitle(const QString& value) override { title = value; }
    QString FilesPath() const override { return filesPath; }
    void SetFilesPath(const QString& path) override { filesPath = path; }
    void RefreshView() override { ++refreshes; }
    // waitDepth rises on BeginWait and falls on EndWait, so a nonzero depth at tear-down means a
    // wait was left open; waits counts the waits that ended.
    void BeginWait() override { ++waitDepth; }
    void EndWait() override {
        --waitDepth;
        ++waits;
    }
    // Records the folder the dialog was offered and returns dialogAnswer; an empty answer stands
    // for a cancelled dialog.
    QString AskSaveFileName(const QString& folder) override {
        saveDialogFolders.push_back(folder);
        return dialogAnswer;
    }
    QString AskOpenFileName(const QString& folder) override {
        openDialogFolders.push_back(folder);
        return dialogAnswer;
    }

    struct Row {
        int type;
        QString text;
        // A defaulted comparison, so ElementsAre and EXPECT_EQ can compare rows.
        bool operator==(const Row&) const = default;
    };

    // Starts like an untitled document, with the default title.
    QString title = QString::fromLatin1(kDefaultDocumentTitle);
    QString filesPath;
    QString dialogAnswer;
    std::vector<QString> errors;
    std::vector<Row> log;
    std::vector<QString> saveDialogFolders;
    std::vector<QString> openDialogFolders;
    int refreshes = 0;
    int waitDepth = 0;
    int waits = 0;
};

// Prints a row readably in failure messages instead of as bytes.
void PrintTo(const FakeHost::Row& row, std::ostream* os) {
    *os << row.type << " \"" << row.text.toStdString() << "\"";
}

class ConfigurationCommandTest : public ConfigurationFileTest {
  protected:
    void SetUp() override {
        ConfigurationFileTest::SetUp();
        // Each command test runs on the k204 dictionary.
        BuildDictionaryK204();
    }
    void TearDown() override {
        // Every BeginWait a flow made must have been matched by an EndWait.
        EXPECT_EQ(host_.waitDepth, 0);
        ConfigurationFileTest::TearDown();
    }
    FakeHost host_;
};

TEST_F(ConfigurationCommandTest, SaveLogsAndSetsTitleAndFilesPath) {
    const QString path = PathOf("drive.kcf");
    SaveConfiguration(host_, path);
    EXPECT_THAT(host_.errors, IsEmpty());
    // Type 0 is a success row; a save logs exactly one.
    EXPECT_THAT(host_.log,
                ElementsAre(FakeHost::Row{
                    0, QStringLiteral("Configuration successfully saved to file '%1'.").arg(path)}));
    // After a save both the document title and the stored files path are the saved path.
    EXPECT_EQ(host_.title, path);
    EXPECT_EQ(host_.filesPath, path);
    // The save ran inside one wait.
    EXPECT_EQ(host_.waits, 1);
    EXPECT_EQ(FileBytes(path), FormatConfiguration());
}

TEST_F(ConfigurationCommandTest, FailedSaveShowsTheBoxAndChangesNothingElse) {
    host_.title = QStringLiteral("/old/file.kcf");
    host_.filesPath = QStringLiteral("/old/file.kcf");
    SaveConfiguration(host_, PathOf("missing/drive.kcf"));
    // Only the error box; the title and files path keep their old values.
    EXPECT_THAT(host_.errors, ElementsAre(QStringLiteral("Unable to save drive configuration.")));
    EXPECT_THAT(host_.log, IsEmpty());
    EXPECT_EQ(host_.title, QStringLiteral("/old/file.kcf"));
    EXPECT_EQ(host_.filesPath, QStringLiteral("/old/file.kcf"));
}

TEST_F(ConfigurationCommandTest, LoadWarnsPerRejectedLineThenReportsAndRefreshes) {
    const QString path = PathOf("drive.kcf");
    WriteBytes(path, "[Kinetra;1.8.1.0R]\r\n0x2301;0x00;7\r\n0x2FFF;0x05;1\r\n0x6402;x;1\r\n");
    LoadConfiguration(host_, path);
    EXPECT_THAT(host_.errors, IsEmpty());
    // One type 1 warning per rejected line in file order, then the type 0 success row.
    EXPECT_THAT(
        host_.log,
        ElementsAre(
            FakeHost::Row{1, QStringLiteral("'%1' contains invalid register: 0x2FFF,0x05.").arg(path)},
            FakeHost::Row{1, QStringLiteral("'%1' line 4 skipped: subindex \"x\" of index 0x6402 is not a "
                                            "hexadecimal number.")
                                 .arg(path)},
            FakeHost::Row{0, QStringLiteral("Configuration '%1' loaded sucessfully.").arg(path)}));
    // The good line is applied although other lines were rejected.
    EXPECT_EQ(Value(kPairPoles), 7);
    EXPECT_EQ(host_.title, path);
    // The view is refreshed once after the load.
    EXPECT_EQ(host_.refreshes, 1);
    EXPECT_EQ(host_.waits, 1);
    EXPECT_TRUE(host_.filesPath.isEmpty()) << "a load by path does not store DEFFILESPATH";
}

// Every rejected line is reported with what is wrong with it; only a register the family lacks
// gets the invalid-register text.
TEST_F(ConfigurationCommandTest, EachRejectedLineSaysWhatIsWrongWithIt) {
    ASSERT_EQ(SetRegisterValue(kPairPoles, 0, 4), 0);
    ASSERT_EQ(SetRegisterValue(kMotorType, 0, 13), 0);
    struct Line {
        QByteArray text;
        const char* warning;  // %1 is the path; null for a line that is applied or skipped silently
    };
    const std::vector<Line> lines = {
        {"[Kinetra;1.8.1.0R]", nullptr},
        {"0x2FFF;0x05;1", "'%1' contains invalid register: 0x2FFF,0x05."},
        {"0x23G1;0x00;7", "'%1' line 3 skipped: index \"0x23G1\" is not a hexadecimal number."},
        {"0x16402;0x00;1234", "'%1' line 4 skipped: index \"0x16402\" is above 0xFFFF."},
        {"0xFFFF2301;0xFF00;7", "'%1' line 5 skipped: index \"0xFFFF2301\" is above 0xFFFF."},
        {"0x2301;zero;7",
         "'%1' line 6 skipped: subindex \"zero\" of index 0x2301 is not a hexadecimal number."},
        {"0x2301;0x100;7", "'%1' line 7 skipped: subindex \"0x100\" of index 0x2301 is above 0xFF."},
        {"0x2301;0x00;7x",
         "'%1' line 8 skipped: value \"7x\" of register 0x2301,0x00 is not a signed 64-bit decimal number."},
        {"0x2301;0x00;99999999999999999999",
         "'%1' line 9 skipped: value \"9999999999999999...\" of register 0x2301,0x00 is not a signed 64-bit "
         "decimal number."},
        {"0x2301;0x00;7\r0x6402;0x00;3",
         "'%1' line 10 skipped: value \"7?0x6402\" of register 0x2301,0x00 is not a signed 64-bit decimal "
         "number."},
        {"0x2301;0x00;" + Repeated('7', 250), "'%1' line 11 skipped: longer than 254 characters."},
        {"0x2301;0x00;300",
         "'%1' line 12 skipped: value \"300\" of register 0x2301,0x00 does not fit in the register."},
        {"0x2301", nullptr},
    };
    QByteArray text;
    std::vector<FakeHost::Row> expected;
    const QString path = PathOf("drive.kcf");
    for (const Line& line : lines) {
        // Text and expected rows are built together so the line numbers in the warnings follow
        // this list.
        text += line.text + "\r\n";
        if (line.warning != nullptr) {
            expected.push_back({1, QString::fromLatin1(line.warning).arg(path)});
        }
    }
    expected.push_back({0, QStringLiteral("Configuration '%1' loaded sucessfully.").arg(path)});
    WriteBytes(path, text);
    LoadConfiguration(host_, path);
    EXPECT_EQ(host_.log, expected);
    // No line sets either register: each one that names them is rejected, and the last has only
    // one field.
    EXPECT_EQ(Value(kPairPoles), 4);
    EXPECT_EQ(Value(kMotorType), 13);
}

// A file of many bad lines reports the first ones one by one and counts the rest in one row, so
// the log stays readable and the program does not spend its time filling it.
TEST_F(ConfigurationCommandTest, ManyRejectedLinesAreReportedUpToALimitAndCounted) {
    const QString path = PathOf("many.kcf");
    // Exactly the limit, one over it, and 250, so the boundary and a large count are both covered.
    for (const int count : {kReportedRejectedLines, kReportedRejectedLines + 1, 250}) {
        SCOPED_TRACE(count);
        QByteArray text = "0x2301;0x00;9\r\n";
        for (int i = 0; i < count; ++i) {
            text += "0x2FFF;0x05;1\r\n";
        }
        WriteBytes(path, text);
        // host_ is shared by the rounds, so each round starts with an empty log.
        host_.log.clear();
        LoadConfiguration(host_, path);

        // With count = limit + 1, for example, the limit's number of rows is listed, one row
        // counts the 1 extra line, and the success row comes last.
        const int listed = std::min(count, kReportedRejectedLines);
        const bool counted = count > kReportedRejectedLines;
        ASSERT_EQ(host_.log.size(), static_cast<std::size_t>(listed + (counted ? 1 : 0) + 1));
        for (int i = 0; i < listed; ++i) {
            EXPECT_EQ(
                host_.log[static_cast<std::size_t>(i)],
                (FakeHost::Row{1, QStringLiteral("'%1' contains invalid register: 0x2FFF,0x05.").arg(path)}));
        }
        if (counted) {
            EXPECT_EQ(host_.log[static_cast<std::size_t>(listed)],
                      (FakeHost::Row{
                          1, QStringLiteral("'%1' contains %2 more rejected lines, not listed one by one.")
                                 .arg(path)
                                 .arg(count - kReportedRejectedLines)}));
        }
        EXPECT_EQ(host_.log.back(),
                  (FakeHost::Row{0, QStringLiteral("Configuration '%1' loaded sucessfully.").arg(path)}));
        // The good first line is applied however many lines are rejected.
        EXPECT_EQ(Value(kPairPoles), 9);
    }
}

// Loading a defaults file this way keeps the title, while the values are still applied, logged and
// shown.
TEST_F(ConfigurationCommandTest, LoadOfTheDefaultsFileAfterAConnectKeepsTheTitle) {
    const QString path = PathOf("k204Defaults.kcf");
    WriteBytes(path, "0x2301;0x00;7\r\n");
    host_.title = QStringLiteral("/some/other.kcf");
    LoadDefaultsConfiguration(host_, path);
    EXPECT_EQ(host_.title, QStringLiteral("/some/other.kcf"));
    EXPECT_EQ(Value(kPairPoles), 7);
    EXPECT_THAT(host_.log, ElementsAre(FakeHost::Row{
                               0, QStringLiteral("Configuration '%1' loaded sucessfully.").arg(path)}));
    EXPECT_EQ(host_.refreshes, 1);
}

// The same file picked for a load, by its real path or any other spelling of it, names the
// document.
TEST_F(ConfigurationCommandTest, LoadOfTheDefaultsFileByAnyPathNamesTheDocument) {
    const QString path = PathOf("k204Defaults.kcf");
    WriteBytes(path, "0x2301;0x00;7\r\n");
    // The canonical path is empty when the file is missing, which the assert rules out.
    const QString realPath = QFileInfo(path).canonicalFilePath();
    ASSERT_FALSE(realPath.isEmpty());
    // The canonical path and one with /./ in it; the title is the path as picked, not rewritten.
    for (const QString& picked : {realPath, folder_.path() + QStringLiteral("/./k204Defaults.kcf")}) {
        // Reset each round so the title must come from this load.
        host_.title = QString::fromLatin1(kDefaultDocumentTitle);
        LoadConfiguration(host_, picked);
        EXPECT_EQ(host_.title, picked);
    }
}

TEST_F(ConfigurationCommandTest, LoadOfAMissingFileShowsTheBoxAndChangesNothing) {
    host_.title = QStringLiteral("/old/file.kcf");
    // A missing file shows the box, logs nothing and keeps the title and view.
    LoadConfiguration(host_, PathOf("missing.kcf"));
    EXPECT_THAT(host_.errors, ElementsAre(QStringLiteral("Unable to load drive configuration.")));
    EXPECT_THAT(host_.log, IsEmpty());
    EXPECT_EQ(host_.title, QStringLiteral("/old/file.kcf"));
    EXPECT_EQ(host_.refreshes, 0);
}

// Load reads only regular files of a sane size: a device never ends (/dev/zero), a named pipe
// blocks (the program's Load command shows that one), a folder is no file. Each is refused at
// once with the reason under the box's text, and nothing else changes.
struct RefusedCase {
    const char* name;
    std::function<QString(const QTemporaryDir&)> make;  // the path to load
    const char* reason;                                 // %1 is the path
};

void PrintTo(const RefusedCase& value, std::ostream* out) {
    *out << value.name;
}

class RefusedFileTest : public ConfigurationCommandTest, public ::testing::WithParamInterface<RefusedCase> {};

// Ends the test program with a failure when a step does not return in time, so that a load
// reading a device that never ends fails the run instead of hanging it.
class HangGuard {
  public:
    // The thread waits up to 20 seconds for done_; the predicate also covers a destructor that ran
    // before the wait began and wakeups with nothing set.
    explicit HangGuard(const char* step)
        : thread_([this, step] {
              std::unique_lock lock(mutex_);
              if (!ended_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) {
                  // Written to stderr, which is unbuffered, because _Exit ends the process without
                  // flushing streams or running destructors.
                  std::fprintf(stderr, "%s did not return\n", step);
                  std::_Exit(EXIT_FAILURE);
              }
          }) {}
    // done_ is set under the lock so the waiting thread cannot miss it between checking and
    // sleeping.
    ~HangGuard() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        thread_.join();
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    // Declared last, so the mutex, condition and flag exist before the thread starts using them.
    std::thread thread_;
};

TEST_P(RefusedFileTest, LoadRefusesWithTheReasonAndChangesNothing) {
    // The case makes its path inside the test's folder; an empty path means it could not be made.
    const QString path = GetParam().make(folder_);
    ASSERT_FALSE(path.isEmpty());
    // Set to 4 first, so an unchanged 4 afterwards shows that nothing was read.
    ASSERT_EQ(SetRegisterValue(kPairPoles, 0, 4), 0);
    host_.title = QStringLiteral("/old/file.kcf");
    {
        // Guards only the load, the step that could hang on a device.
        const HangGuard guard("the load");
        LoadConfiguration(host_, path);
    }
    // The reason follows the box's usual text after a line break.
    EXPECT_THAT(host_.errors, ElementsAre(QStringLiteral("Unable to load drive configuration.\n") +
                                          QString::fromLatin1(GetParam().reason).arg(path)));
    EXPECT_THAT(host_.log, IsEmpty());
    EXPECT_EQ(host_.title, QStringLiteral("/old/file.kcf"));
    EXPECT_EQ(host_.refreshes, 0);
    // Refused before any wait begins.
    EXPECT_EQ(host_.waits, 0);
    EXPECT_EQ(Value(kPairPoles), 4);
}

// A sparse file of the given size whose first line sets 0x2301:0 to 7.
QString SparseFile(const QTemporaryDir& folder, qint64 size) {
    const QString path = folder.filePath(QStringLiteral("sparse.kcf"));
    QFile file(path);
    // resize grows the file past the one written line without writing the rest; any failed step
    // gives an empty path.
    if (!file.open(QIODevice::WriteOnly) || file.write("0x2301;0x00;7\r\n") < 0 || !file.resize(size)) {
        return {};
    }
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedFileTest,
    ::testing::Values(RefusedCase{"device_that_never_ends",
                                  [](const QTemporaryDir&) { return QStringLiteral("/dev/zero"); },
                                  "'%1' is a device, not a configuration file."},
                      RefusedCase{"link_to_a_device",
                                  [](const QTemporaryDir& folder) {
                                      // A link to /dev/zero is also refused as a device, so the
                                      // check looks at what the link points to.
                                      const QString link = folder.filePath(QStringLiteral("zero.kcf"));
                                      return QFile::link(QStringLiteral("/dev/zero"), link) ? link
                                                                                            : QString();
                                  },
                                  "'%1' is a device, not a configuration file."},
                      RefusedCase{"folder",
                                  [](const QTemporaryDir& folder) {
                                      return QDir(folder.path()).mkdir(QStringLiteral("set.kcf"))
                                                 ? folder.filePath(QStringLiteral("set.kcf"))
                                                 : QString();
                                  },
                                  "'%1' is a folder, not a configuration file."},
                      RefusedCase{
                          "file_one_byte_over_the_size_limit",
                          [](const QTemporaryDir& folder) {
                              // One byte over: 4194305 against the limit of 4194304, as the reason
                              // says.
                              return SparseFile(folder, kConfigurationFileSizeLimit + 1);
                          },
                          "'%1' is too large for a configuration file: 4194305 bytes (at most 4194304)."}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ConfigurationCommandTest, FileOfExactlyTheSizeLimitIsLoaded) {
    // A file of exactly the limit is accepted and its first line applied.
    const QString path = SparseFile(folder_, kConfigurationFileSizeLimit);
    ASSERT_FALSE(path.isEmpty());
    LoadConfiguration(host_, path);
    EXPECT_THAT(host_.errors, IsEmpty());
    EXPECT_EQ(Value(kPairPoles), 7);
    EXPECT_EQ(host_.title, path);
}

TEST_F(ConfigurationCommandTest, SaveWithTheDefaultTitleAsksForAName) {
    host_.filesPath = PathOf("earlier.kcf");
    // The title is still the default, so the command opens the save dialog at the stored files
    // path; the empty answer cancels it.
    OnSaveConfiguration(host_);  // cancelled
    EXPECT_THAT(host_.saveDialogFolders, ElementsAre(PathOf("earlier.kcf")));
    EXPECT_THAT(host_.log, IsEmpty());
    // A cancelled save writes nothing and keeps the title.
    EXPECT_EQ(host_.title, QLatin1String(kDefaultDocumentTitle));

    host_.dialogAnswer = PathOf("chosen.kcf");
    OnSaveConfiguration(host_);
    EXPECT_EQ(host_.title, PathOf("chosen.kcf"));
    EXPECT_TRUE(QFileInfo::exists(PathOf("chosen.kcf")));

    // Now Save writes to the same path without asking.
    ASSERT_EQ(SetRegisterValue(kPairPoles, 0, 11), 0);
    host_.dialogAnswer.clear();
    // The title is now a path, so Save writes there and the dialog count stays at 2.
    OnSaveConfiguration(host_);
    EXPECT_EQ(host_.saveDialogFolders.size(), 2u);
    EXPECT_EQ(FileBytes(PathOf("chosen.kcf")), FormatConfiguration());
}

TEST_F(ConfigurationCommandTest, SaveAsAlwaysAsks) {
    host_.title = PathOf("current.kcf");
    host_.dialogAnswer = PathOf("other.kcf");
    OnSaveConfigurationAs(host_);
    // Save As opens the dialog even with a title set, here at the empty files path.
    EXPECT_THAT(host_.saveDialogFolders, ElementsAre(QString()));
    EXPECT_EQ(host_.title, PathOf("other.kcf"));
    // Nothing is written to the title's path.
    EXPECT_FALSE(QFileInfo::exists(PathOf("current.kcf")));
}

TEST_F(ConfigurationCommandTest, LoadCommandStoresTheChosenPathEvenWhenTheLoadFails) {
    host_.dialogAnswer = PathOf("missing.kcf");
    // The chosen path is stored as the files path, and it stays even though the file is missing.
    OnLoadConfiguration(host_);
    EXPECT_THAT(host_.errors, ElementsAre(QStringLiteral("Unable to load drive configuration.")));
    EXPECT_EQ(host_.filesPath, PathOf("missing.kcf"));
    EXPECT_EQ(host_.title, QLatin1String(kDefaultDocumentTitle));

    host_.dialogAnswer.clear();
    // A cancelled dialog does nothing more: no second error, and the stored path stays.
    OnLoadConfiguration(host_);
    // The second dialog opens at the path the first load stored.
    EXPECT_THAT(host_.openDialogFolders, ElementsAre(QString(), PathOf("missing.kcf")));
    EXPECT_EQ(host_.filesPath, PathOf("missing.kcf"));
    EXPECT_EQ(host_.errors.size(), 1u);
}

// --- defaults files -----------------------------------------------------------------------------

struct DefaultsCase {
    const char* name;
    DriveFamily family;
    const char* fileName;
    std::function<void()> build;
};

void PrintTo(const DefaultsCase& value, std::ostream* out) {
    *out << value.name;
}

class DefaultsFileTest : public ConfigurationFileTest, public ::testing::WithParamInterface<DefaultsCase> {};

// The shipped file holds the family's defaults of every listed register, in the writer's format,
// and is found beside the program whatever the current folder.
TEST_P(DefaultsFileTest, ShippedFileHoldsTheFamilyDefaults) {
    const DefaultsCase& param = GetParam();
    // The current folder is moved to the empty temporary one, so a path found only relative to it
    // would fail; it is restored before the assert so a failure cannot leave it moved.
    const QString current = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(folder_.path()));
    const QString path = DefaultsFilePath(param.family);
    const bool found = QFileInfo::exists(path);
    QDir::setCurrent(current);
    ASSERT_TRUE(found) << path.toStdString();
    EXPECT_EQ(QFileInfo(path).fileName(), QLatin1String(param.fileName));
    EXPECT_EQ(DefaultsFileNameOf(param.family), QLatin1String(param.fileName));

    param.build();
    // Every cell is spoiled to 1 so the checks below see only what the file set.
    ForEachRegisterEntry(
        [](std::uint16_t, std::uint8_t, RegisterEntry& entry) { WriteEntryValue(entry, 1); });
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_THAT(ReadConfiguration(file), IsEmpty());

    std::size_t listed = 0;
    ForEachRegisterEntry([&](std::uint16_t index, std::uint8_t subindex, const RegisterEntry& entry) {
        if (!entry.listed) {
            return;
        }
        ++listed;
        // The family's table row gives the default the cell must hold.
        const FamilyRow* row = FindFamilyRow(param.family, index, subindex);
        ASSERT_NE(row, nullptr);
        // The table's default, wrapped into the register's data type, must equal the cell read
        // back from the file.
        EXPECT_EQ(ReadEntryValue(entry), WrapToRegisterType(row->dataType, row->defaultValue))
            << std::hex << index << ":" << int(subindex);
    });
    // The shipped file is byte for byte what the writer makes of the defaults.
    EXPECT_EQ(FileBytes(path), FormatConfiguration());
    // Guards against a family with no listed registers passing the loop above without checking
    // anything.
    EXPECT_GT(listed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, DefaultsFileTest,
                         ::testing::Values(DefaultsCase{"k204", DriveFamily::kK204, "k204Defaults.kcf",
                                                        [] { BuildDictionaryK204(); }},
                                           DefaultsCase{"k388", DriveFamily::kK388, "k388Defaults.kcf",
                                                        [] { BuildDictionaryK388(); }}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(DefaultsFileName, NoFamilyHasNoDefaultsFile) {
    // No family means no file name and no path.
    EXPECT_TRUE(DefaultsFileNameOf(DriveFamily::kNone).isEmpty());
    EXPECT_TRUE(DefaultsFilePath(DriveFamily::kNone).isEmpty());
}

}  // namespace
