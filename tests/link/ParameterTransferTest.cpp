// Parameter transfer and the window-free connect steps over the link's fake transports: upload and
// download walks with their flags, the 0x2503 mirror, failed registers in the message log, the
// store in non-volatile memory, the greeting of a connected drive and the scan reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "FakeTransport.h"
#include "LoggedLinkFixture.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/link/ConnectSetup.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/ParameterTransfer.h"
#include "messagelog/MessageLog.h"

namespace {

const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

using Register = std::pair<std::uint16_t, std::uint8_t>;

// The transfer time-out as each fake side sees it: CAN in 0.1 ms units; serial writes take none.
constexpr std::int64_t kCanTimeout = 2000;
constexpr std::int64_t kSerialReadTimeout = 200;
constexpr std::int64_t kSerialWriteTimeout = -1;

class TransferTest : public LoggedLinkFixture {
  protected:
    void SetUp() override {
        LoggedLinkFixture::SetUp();
        BuildDictionaryK204();
    }
    void TearDown() override {
        ClearDictionary();
        LoggedLinkFixture::TearDown();
    }

    struct Row {
        MessageType type;
        QString text;
        friend bool operator==(const Row&, const Row&) = default;
    };
    std::vector<Row> Rows() const {
        std::vector<Row> rows;
        for (int i = 0; i < log_.rowCount(); ++i) {
            rows.push_back({log_.RowAt(i).type, log_.RowAt(i).message});
        }
        return rows;
    }

    // Every entry of the dictionary in walk order.
    static std::vector<Register> Entries() {
        std::vector<Register> entries;
        ForEachRegisterEntry([&](std::uint16_t i, std::uint8_t s, RegisterEntry&) {
            entries.push_back({i, s});
        });
        return entries;
    }
    static std::vector<Register> ListedEntries() {
        std::vector<Register> entries;
        ForEachRegisterEntry([&](std::uint16_t i, std::uint8_t s, RegisterEntry& e) {
            if (e.listed != 0) {
                entries.push_back({i, s});
            }
        });
        return entries;
    }
    static RegisterEntry& Entry(std::uint16_t index, std::uint8_t subindex) {
        RegisterEntry* entry = FindRegisterEntry(index, subindex);
        if (entry == nullptr) {
            throw std::runtime_error("no such entry");
        }
        return *entry;
    }
    static void SetFlags(std::uint8_t modified, std::uint8_t available) {
        ForEachRegisterEntry([&](std::uint16_t, std::uint8_t, RegisterEntry& e) {
            e.modified = modified;
            e.available = available;
        });
    }
    // The drive side: a distinct value for every entry, fitting its width.
    static std::int64_t DriveValue(std::uint16_t index, std::uint8_t subindex) {
        return (index + subindex) % 100 + 1;
    }
    static void FillDrive() {
        ForEachRegisterEntry([](std::uint16_t i, std::uint8_t s, RegisterEntry& e) {
            const auto value = static_cast<std::uint32_t>(DriveValue(i, s));
            switch (e.size) {
                case 1:
                    Fake().SetRegister(i, s, static_cast<std::uint8_t>(value));
                    break;
                case 2:
                    Fake().SetRegister(i, s, static_cast<std::uint16_t>(value));
                    break;
                default:
                    Fake().SetRegister(i, s, value);
                    break;
            }
        });
    }
    static std::vector<Register> Written(FakeSide side = FakeSide::kCan) {
        std::vector<Register> written;
        for (const FakeWrite& w : Fake().Writes()) {
            if (w.side == side) {
                written.push_back({w.index, w.subindex});
            }
        }
        return written;
    }
    // The registers of the walk with their mirror writes after each 0x2503 entry.
    static std::vector<Register> WithMirror(const std::vector<Register>& entries) {
        std::vector<Register> writes;
        for (const Register& r : entries) {
            writes.push_back(r);
            if (r.first == kMirroredRegisterIndex) {
                writes.push_back({kMirrorRegisterIndex, r.second});
            }
        }
        return writes;
    }
};

// --- upload ----------------------------------------------------------------------------------------

TEST_F(TransferTest, UploadReadsEveryEntryAndMarksItAvailableAndNotModified) {
    ConnectCan(5);
    FillDrive();
    SetFlags(1, 0);
    const TransferSummary summary = UploadDictionary();

    std::vector<Register> reads;
    ForEachRegisterEntry([&](std::uint16_t i, std::uint8_t s, RegisterEntry& e) {
        EXPECT_EQ(e.available, 1) << std::hex << i << ":" << int{s};
        EXPECT_EQ(e.modified, 0);
        EXPECT_EQ(ReadEntryValue(e), DriveValue(i, s));
    });
    for (const FakeCall& call : Fake().Calls()) {
        ASSERT_EQ(call.name, "readRegister");
        reads.push_back({static_cast<std::uint16_t>(call.args[0]), static_cast<std::uint8_t>(call.args[1])});
        EXPECT_EQ(call.args[2], Entry(reads.back().first, reads.back().second).size);
        EXPECT_EQ(call.args[3], kCanTimeout);
    }
    // Listed or not (the statusword is not listed), in ascending index and subindex.
    EXPECT_EQ(reads, Entries());
    EXPECT_EQ(Entry(0x6041, 0).listed, 0);
    EXPECT_EQ(summary.transferred, static_cast<int>(Entries().size()));
    EXPECT_EQ(summary.failed, 0);
    EXPECT_EQ(Rows(),
              (std::vector<Row>{{kMessageInformation, QStringLiteral("Upload from drive finished.")}}));
}

TEST_F(TransferTest, FailedUploadReadKeepsTheValueAndTheModifiedMarkAndIsLogged) {
    ConnectSerial(3);
    FillDrive();
    Fake().FailRead(0x6402, 0);
    Fake().FailRead(0x2503, 2);
    RegisterEntry& motor = Entry(0x6402, 0);
    ASSERT_TRUE(WriteEntryValue(motor, 77));
    SetFlags(1, 1);
    Entry(0x2503, 2).modified = 0;

    const TransferSummary summary = UploadDictionary();
    EXPECT_EQ(summary.failed, 2);
    EXPECT_EQ(ReadEntryValue(motor), 77);
    EXPECT_EQ(motor.available, 0);
    EXPECT_EQ(motor.modified, 1);
    EXPECT_EQ(Entry(0x2503, 2).available, 0);
    EXPECT_EQ(Entry(0x2503, 2).modified, 0);
    EXPECT_EQ(Entry(0x2503, 1).available, 1);
    EXPECT_EQ(Entry(0x2503, 1).modified, 0);
    for (const FakeCall& call : Fake().Calls()) {
        EXPECT_EQ(call.args[3], kSerialReadTimeout);
    }
    EXPECT_EQ(Rows(), (std::vector<Row>{
                          {kMessageError, QStringLiteral("Upload from drive failed - Register 0x2503,0x02.")},
                          {kMessageError, QStringLiteral("Upload from drive failed - Register 0x6402,0x00.")},
                          {kMessageInformation, QStringLiteral("Upload from drive finished.")}}));
}

TEST_F(TransferTest, UploadWithoutConnectionFailsEveryRegisterAndStillFinishes) {
    SetFlags(0, 1);
    const TransferSummary summary = UploadDictionary();
    EXPECT_EQ(summary.failed, static_cast<int>(Entries().size()));
    EXPECT_TRUE(Fake().Calls().empty());
    const std::vector<Row> rows = Rows();
    ASSERT_EQ(rows.size(), Entries().size() + 1);
    EXPECT_EQ(rows.back().text, QStringLiteral("Upload from drive finished."));
    ForEachRegisterEntry([](std::uint16_t, std::uint8_t, RegisterEntry& e) { EXPECT_EQ(e.available, 0); });
}

// --- download --------------------------------------------------------------------------------------

TEST_F(TransferTest, DownloadWritesEveryListedEntryWithTheMirrorAndClearsModified) {
    ConnectCan(5);
    SetFlags(1, 1);
    RegisterEntry& statusword = Entry(0x6041, 0);  // modified, but not listed
    ASSERT_EQ(statusword.listed, 0);
    ASSERT_TRUE(WriteEntryValue(Entry(0x2503, 1), 1234));

    const TransferSummary summary = DownloadDictionary(false);
    EXPECT_EQ(Written(), WithMirror(ListedEntries()));
    const std::vector<std::string> calls = Fake().CallNames(FakeSide::kCan);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "readRegister"), 0)
        << "an SDO download is confirmed by the drive: nothing is read back";
    EXPECT_EQ(summary.failed, 0);
    EXPECT_EQ(summary.transferred, static_cast<int>(WithMirror(ListedEntries()).size()));
    for (const FakeWrite& w : Fake().Writes()) {
        EXPECT_EQ(w.timeout, kCanTimeout);
        const std::uint16_t entryIndex = w.index == kMirrorRegisterIndex ? kMirroredRegisterIndex : w.index;
        EXPECT_EQ(static_cast<int>(w.bytes.size()), Entry(entryIndex, w.subindex).size);
    }
    // The mirror gets the same bytes as its register.
    std::map<Register, std::vector<std::uint8_t>> bytes;
    for (const FakeWrite& w : Fake().Writes()) {
        bytes[{w.index, w.subindex}] = w.bytes;
    }
    EXPECT_EQ(bytes.at({0x2502, 1}), bytes.at({0x2503, 1}));
    EXPECT_EQ(bytes.at({0x2503, 1}), (std::vector<std::uint8_t>{0xD2, 0x04}));

    ForEachRegisterEntry([](std::uint16_t i, std::uint8_t s, RegisterEntry& e) {
        EXPECT_EQ(e.modified, e.listed != 0 ? 0 : 1) << std::hex << i << ":" << int{s};
    });
    EXPECT_EQ(Rows(),
              (std::vector<Row>{{kMessageInformation, QStringLiteral("Download to drive finished.")}}));
}

TEST_F(TransferTest, DownloadModifiedWritesOnlyListedModifiedEntries) {
    ConnectSerial(3);
    SetFlags(0, 1);
    Entry(0x6402, 0).modified = 1;
    Entry(0x2503, 2).modified = 1;
    Entry(0x6041, 0).modified = 1;  // not listed: never written

    DownloadDictionary(true);
    EXPECT_EQ(Written(FakeSide::kSerial), (std::vector<Register>{{0x2503, 2}, {0x2502, 2}, {0x6402, 0}}));
    for (const FakeWrite& w : Fake().Writes()) {
        EXPECT_EQ(w.timeout, kSerialWriteTimeout);
    }
    EXPECT_EQ(Entry(0x6402, 0).modified, 0);
    EXPECT_EQ(Entry(0x2503, 2).modified, 0);
    EXPECT_EQ(Entry(0x6041, 0).modified, 1);
}

// --- download over the serial line: every write read back ----------------------------------------

TEST_F(TransferTest, SerialDownloadReadsEveryWrittenRegisterBackRightAfterItsWrite) {
    ConnectSerial(3);
    SetFlags(0, 1);
    Entry(0x2503, 1).modified = 1;
    Entry(0x6402, 0).modified = 1;

    const TransferSummary summary = DownloadDictionary(true);
    std::vector<std::pair<std::string, Register>> calls;
    for (const FakeCall& call : Fake().Calls()) {
        const Register r{static_cast<std::uint16_t>(call.args[0]), static_cast<std::uint8_t>(call.args[1])};
        calls.emplace_back(call.name, r);
        const std::uint16_t entryIndex = r.first == kMirrorRegisterIndex ? kMirroredRegisterIndex : r.first;
        EXPECT_EQ(call.args[2], Entry(entryIndex, r.second).size) << call.name;
        EXPECT_EQ(call.args[3], call.name == "readRegister" ? kSerialReadTimeout : kSerialWriteTimeout);
    }
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, Register>>{{"writeRegister", {0x2503, 1}},
                                                                    {"readRegister", {0x2503, 1}},
                                                                    {"writeRegister", {0x2502, 1}},
                                                                    {"readRegister", {0x2502, 1}},
                                                                    {"writeRegister", {0x6402, 0}},
                                                                    {"readRegister", {0x6402, 0}}}));
    EXPECT_EQ(summary.transferred, 3);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_EQ(Entry(0x2503, 1).modified, 0);
    EXPECT_EQ(Entry(0x6402, 0).modified, 0);
    EXPECT_EQ(Rows(),
              (std::vector<Row>{{kMessageInformation, QStringLiteral("Download to drive finished.")}}));
}

// What the drive answers to the read after a write over the serial line.
enum class ReadBack { kNoAnswer, kOtherValue };

struct ReadBackCase {
    const char* name;
    Register answered;  // the register whose read-back goes wrong
    ReadBack answer;
    const char* row;  // the failure row
};

void PrintTo(const ReadBackCase& c, std::ostream* out) {
    *out << c.name;
}

class ReadBackTest : public TransferTest, public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(ReadBackTest, AWriteTheDriveDoesNotConfirmIsAFailureAndKeepsModified) {
    const ReadBackCase& c = GetParam();
    ConnectSerial(3);
    SetFlags(0, 1);
    Entry(0x2503, 1).modified = 1;
    Entry(0x2503, 2).modified = 1;
    Entry(0x6402, 0).modified = 1;
    if (c.answer == ReadBack::kNoAnswer) {
        Fake().FailRead(c.answered.first, c.answered.second);
    } else {
        // The drive keeps a value of its own whatever it is sent, as one that drops a write does.
        Fake().SetAction(FakeSide::kSerial, "readRegister",
                         [r = c.answered] { Fake().SetRegister<std::uint16_t>(r.first, r.second, 0x5A5A); });
    }

    const TransferSummary summary = DownloadDictionary(true);
    EXPECT_EQ(summary.failed, 1);
    const Register failedEntry{
        c.answered.first == kMirrorRegisterIndex ? kMirroredRegisterIndex : c.answered.first,
        c.answered.second};
    for (const Register& r : std::vector<Register>{{0x2503, 1}, {0x2503, 2}, {0x6402, 0}}) {
        EXPECT_EQ(Entry(r.first, r.second).modified, r == failedEntry ? 1 : 0)
            << std::hex << r.first << ":" << int{r.second};
    }
    // The walk goes on after the failure: every entry was written.
    EXPECT_EQ(Written(FakeSide::kSerial).back(), Register(0x6402, 0));
    EXPECT_EQ(Rows(),
              (std::vector<Row>{{kMessageError, QLatin1String(c.row)},
                                {kMessageInformation, QStringLiteral("Download to drive finished.")}}));
}

INSTANTIATE_TEST_SUITE_P(Answers, ReadBackTest,
                         ::testing::Values(ReadBackCase{"register_not_answered",
                                                        {0x6402, 0},
                                                        ReadBack::kNoAnswer,
                                                        "Download to drive failed - Register 0x6402,0x00."},
                                           ReadBackCase{"register_answers_another_value",
                                                        {0x2503, 2},
                                                        ReadBack::kOtherValue,
                                                        "Download to drive failed - Register 0x2503,0x02."},
                                           ReadBackCase{"mirror_not_answered",
                                                        {0x2502, 1},
                                                        ReadBack::kNoAnswer,
                                                        "Download to drive failed - Register 0x2502,0x01."},
                                           ReadBackCase{"mirror_answers_another_value",
                                                        {0x2502, 2},
                                                        ReadBack::kOtherValue,
                                                        "Download to drive failed - Register 0x2502,0x02."}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(TransferTest, DownloadModifiedWithNothingModifiedWritesNothingAndFinishes) {
    ConnectCan(5);
    SetFlags(0, 1);
    const TransferSummary summary = DownloadDictionary(true);
    EXPECT_TRUE(Fake().Writes().empty());
    EXPECT_EQ(summary.transferred, 0);
    EXPECT_EQ(Rows(),
              (std::vector<Row>{{kMessageInformation, QStringLiteral("Download to drive finished.")}}));
}

TEST_F(TransferTest, FailedWriteKeepsModifiedAndTheWalkGoesOn) {
    ConnectCan(5);
    SetFlags(1, 1);
    Fake().FailWrite(0x2503, 1);
    Fake().FailWrite(0x6402, 0);

    const TransferSummary summary = DownloadDictionary(false);
    // No mirror write for the failed 0x2503:1; 0x2503:2 and everything after are still written.
    std::vector<Register> expected;
    for (const Register& r : WithMirror(ListedEntries())) {
        if (r != Register{0x2502, 1}) {
            expected.push_back(r);
        }
    }
    EXPECT_EQ(Written(), expected);
    EXPECT_EQ(summary.failed, 2);
    EXPECT_EQ(Entry(0x2503, 1).modified, 1);
    EXPECT_EQ(Entry(0x6402, 0).modified, 1);
    EXPECT_EQ(Entry(0x2503, 2).modified, 0);
    EXPECT_EQ(Rows(), (std::vector<Row>{
                          {kMessageError, QStringLiteral("Download to drive failed - Register 0x2503,0x01.")},
                          {kMessageError, QStringLiteral("Download to drive failed - Register 0x6402,0x00.")},
                          {kMessageInformation, QStringLiteral("Download to drive finished.")}}));
}

TEST_F(TransferTest, FailedMirrorWriteKeepsModifiedAndTheNextSubindexIsStillWritten) {
    ConnectCan(5);
    SetFlags(0, 1);
    Entry(0x2503, 1).modified = 1;
    Entry(0x2503, 2).modified = 1;
    Entry(0x6402, 0).modified = 1;
    Fake().FailWrite(0x2502, 1);

    DownloadDictionary(true);
    EXPECT_EQ(Written(),
              (std::vector<Register>{{0x2503, 1}, {0x2502, 1}, {0x2503, 2}, {0x2502, 2}, {0x6402, 0}}));
    EXPECT_EQ(Entry(0x2503, 1).modified, 1);
    EXPECT_EQ(Entry(0x2503, 2).modified, 0);
    EXPECT_EQ(Entry(0x6402, 0).modified, 0);
    EXPECT_EQ(Rows(), (std::vector<Row>{
                          {kMessageError, QStringLiteral("Download to drive failed - Register 0x2502,0x01.")},
                          {kMessageInformation, QStringLiteral("Download to drive finished.")}}));
}

TEST_F(TransferTest, DownloadWithoutConnectionLogsEveryListedRegister) {
    SetFlags(1, 1);
    DownloadDictionary(false);
    // A failed 0x2503 write is not mirrored, so each listed entry fails once.
    EXPECT_EQ(Rows().size(), ListedEntries().size() + 1);
    ForEachRegisterEntry([](std::uint16_t, std::uint8_t, RegisterEntry& e) { EXPECT_EQ(e.modified, 1); });
}

// --- store ------------------------------------------------------------------------------------------

TEST_F(TransferTest, StoreReportsSuccessAndFailure) {
    ConnectCan(5);
    EXPECT_TRUE(StoreParametersInDrive());
    EXPECT_EQ(Fake().CallNames(FakeSide::kCan), (std::vector<std::string>{"lssStore", "storeParameters"}));
    Fake().SetResult(FakeSide::kCan, "storeParameters", -1);
    EXPECT_FALSE(StoreParametersInDrive());
    EXPECT_EQ(
        Rows(),
        (std::vector<Row>{
            {kMessageInformation, QStringLiteral("Save to non-volatile memory completed successfully.")},
            {kMessageError, QStringLiteral("Save to non-volatile memory process failed.")}}));
}

TEST_F(TransferTest, SerialStoreSucceedsOnlyWhenTheDriveAnswersAfterIt) {
    ConnectSerial(3);
    // The drive does not answer the read that follows the store command.
    EXPECT_FALSE(StoreParametersInDrive());
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> calls;
    for (const FakeCall& call : Fake().Calls()) {
        calls.emplace_back(call.name, call.args);
    }
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> storeThenRead{
        {"storeParameters", {}},
        {"readRegister", {kStoreRegisterIndex, kStoreRegisterSubindex, 4, kStoreAnswerTimeoutMs}}};
    EXPECT_EQ(calls, storeThenRead);

    Fake().SetRegister<std::uint32_t>(kStoreRegisterIndex, kStoreRegisterSubindex, 1);
    EXPECT_TRUE(StoreParametersInDrive());

    // A store command the back-end refused is not followed by the read.
    Fake().SetResult(FakeSide::kSerial, "storeParameters", -1);
    const std::size_t before = Fake().Calls().size();
    EXPECT_FALSE(StoreParametersInDrive());
    EXPECT_EQ(Fake().Calls().size(), before + 1);
    EXPECT_EQ(
        Rows(),
        (std::vector<Row>{
            {kMessageError, QStringLiteral("Save to non-volatile memory process failed.")},
            {kMessageInformation, QStringLiteral("Save to non-volatile memory completed successfully.")},
            {kMessageError, QStringLiteral("Save to non-volatile memory process failed.")}}));
}

TEST_F(TransferTest, StoreWithoutConnectionFails) {
    EXPECT_FALSE(StoreParametersInDrive());
    EXPECT_EQ(
        Rows(),
        (std::vector<Row>{{kMessageError, QStringLiteral("Save to non-volatile memory process failed.")}}));
}

// --- greeting and statusword ---------------------------------------------------------------------

TEST_F(TransferTest, GreetingSendsShutdownAndSwitchOnFromTheControlword) {
    ConnectSerial(3);
    Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x0087);
    EXPECT_TRUE(GreetConnectedDrive());
    std::vector<std::uint16_t> controlwords;
    for (const FakeWrite& w : Fake().Writes()) {
        EXPECT_EQ(Register(w.index, w.subindex), Register(0x6040, 0));
        ASSERT_EQ(w.bytes.size(), 2u);
        controlwords.push_back(static_cast<std::uint16_t>(w.bytes[0] | (w.bytes[1] << 8)));
    }
    // Shutdown from 0x0087, then switch on from what shutdown wrote.
    EXPECT_EQ(controlwords, (std::vector<std::uint16_t>{0x0006, 0x0007}));
    ASSERT_FALSE(Fake().Calls().empty());
    EXPECT_EQ(Fake().Calls()[0].args, (std::vector<std::int64_t>{0x6040, 0, 2, kSerialReadTimeout}));
    EXPECT_TRUE(Rows().empty());
}

TEST_F(TransferTest, GreetingStopsAtTheFirstFailure) {
    ConnectCan(5);
    EXPECT_FALSE(GreetConnectedDrive());  // the controlword cannot be read
    EXPECT_TRUE(Fake().Writes().empty());

    Fake().SetRegister<std::uint16_t>(0x6040, 0, 0);
    Fake().FailWriteAt(0);
    EXPECT_FALSE(GreetConnectedDrive());  // shutdown is not written: switch on is not tried
    EXPECT_EQ(Fake().Writes().size(), 1u);
    EXPECT_EQ(Rows(),
              (std::vector<Row>{
                  {kMessageError, QStringLiteral("Upload from drive failed - Register 0x6040,0x00.")},
                  {kMessageError, QStringLiteral("Download to drive failed - Register 0x6040,0x00.")}}));
}

TEST_F(TransferTest, StatuswordReadFailureIsLogged) {
    ConnectCan(5);
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0250);
    EXPECT_TRUE(ReadConnectedStatusword());
    Fake().FailRead(0x6041, 0);
    EXPECT_FALSE(ReadConnectedStatusword());
    EXPECT_EQ(Rows(),
              (std::vector<Row>{
                  {kMessageError, QStringLiteral("Upload from drive failed - Register 0x6041,0x00.")}}));
}

TEST_F(TransferTest, DictionaryOfAFamilyAndEveryEntryMarkedModified) {
    EXPECT_TRUE(BuildDictionaryOfFamily(DriveFamily::kK388));
    EXPECT_EQ(FindRegisterEntry(0x2305, 1), nullptr);  // a k204 register
    const std::size_t k388 = Entries().size();
    EXPECT_FALSE(BuildDictionaryOfFamily(DriveFamily::kNone));
    EXPECT_EQ(Entries().size(), k388);
    SetFlags(0, 1);
    MarkEveryEntryModified();
    ForEachRegisterEntry([](std::uint16_t, std::uint8_t, RegisterEntry& e) { EXPECT_EQ(e.modified, 1); });
}

// --- scan reports ----------------------------------------------------------------------------------

TEST(ScanReport, TextAndTypeByResult) {
    const QString settings = QStringLiteral("Usbgate, 1 Mbps, 0, 0");
    struct Case {
        std::int32_t result;
        std::size_t nodes;
        MessageType type;
        const char* text;
    };
    const Case cases[] = {
        {0, 2, kMessageInformation,
         "[Usbgate, 1 Mbps, 0, 0] Scanning finished successfully - 2 device(s) found."},
        {0, 0, kMessageInformation,
         "[Usbgate, 1 Mbps, 0, 0] Scanning finished successfully - 0 device(s) found."},
        {-1, 0, kMessageError,
         "[Usbgate, 1 Mbps, 0, 0] Scanning finished with error: Unable to open communication port (code "
         "-1)."},
        {-2, 1, kMessageError,
         "[Usbgate, 1 Mbps, 0, 0] Scanning finished with error: Failed scanning network (code -2)."},
        {-3, 1, kMessageError,
         "[Usbgate, 1 Mbps, 0, 0] Scanning finished with error: Failed closing port (code -3)."},
        {-5, 3, kMessageError, "[Usbgate, 1 Mbps, 0, 0] Scanning finished with error code: -5."},
        {-9, 0, kMessageError, "[Usbgate, 1 Mbps, 0, 0] Scanning finished with error code: -9."},
    };
    for (const Case& c : cases) {
        const ScanFinishedReport report = MakeScanFinishedReport(settings, c.result, c.nodes);
        EXPECT_EQ(report.type, c.type) << c.result;
        EXPECT_EQ(report.text, QLatin1String(c.text));
    }
}

TEST(ScanReport, NodeMapOfEachTransport) {
    EXPECT_EQ(NodeMapOfTransport(kTransportCan), &CanNodeMap);
    EXPECT_EQ(NodeMapOfTransport(kTransportSerial), &SerialNodeMap);
    EXPECT_EQ(NodeMapOfTransport(kTransportNone), nullptr);
    EXPECT_EQ(NodeMapOfTransport(7), nullptr);
}

}  // namespace
