// The program end to end over a pseudo-terminal: the real main frame with the serial transport,
// Dravex2 and the serial back-end against simulated drives of both families. Scan and connect,
// the family chosen by the drive, upload, an edit, download of the modified register only, the
// store in non-volatile memory that survives a power cycle, a drive of unknown product, and a
// drive that stops answering during an upload.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "CommandIds.h"
#include "KinetraApp.h"
#include "KinetraDoc.h"
#include "MainFrame.h"
#include "MessageLog.h"
#include "NetworkSettings.h"
#include "ProgramSettings.h"
#include "ShellTestSupport.h"
#include "SimPort.h"
#include "kinetra/dictionary/ConfigurationFile.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/SerialTransport.h"
#include "kinetra/scaling/RegisterIdMap.h"
#include "kinetra/sim/Sim.h"
#include "ui/MessageBox.h"

namespace {

using kinetra::serialpath::test::PortListOverride;
using kinetra::sim::DriveConfig;
using kinetra::sim::SerialLine;
using kinetra::sim::SimDrive;
namespace sim = kinetra::sim;

// Bound of every wait for the scan worker, the drive and the frame's handlers.
constexpr int kBoundMs = 20000;

constexpr std::uint8_t kK204Node = 1;
constexpr std::uint8_t kK388Node = 2;
constexpr std::uint8_t kUnknownNode = 3;
constexpr std::uint32_t kUnknownProductCode = 0x0BAD0001;

// The register the tests edit ("Max motor speed", u32) and one the drive changes by itself
// ("Motor rated current", u32), both listed parameters of each family.
constexpr std::uint16_t kEditedIndex = 0x6080;
constexpr std::uint16_t kOtherIndex = 0x6075;

const QString kUploadQuestion = QStringLiteral("Upload actual values from drive?");

DriveConfig Drive(DriveFamily family, std::uint8_t nodeId, std::uint32_t productCode = 0) {
    DriveConfig config;
    config.family = family;
    config.nodeId = nodeId;
    config.productCode = productCode;
    // The drive sends its statusword by itself whenever it changes, as the program's drives do.
    config.storedValues.emplace_back(
        sim::RegisterAddress(sim::kSerialSettingsIndex, sim::kSerialStatuswordModeSub),
        sim::kStatuswordOnChange);
    return config;
}

class ConnectEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        ASSERT_TRUE(InstallSerialTransport());
        CanNodeMap.Clear();
        SerialNodeMap.Clear();
        ConnectedDriveInfo = nullptr;
        ClearDictionary();
        ports_ = std::make_unique<PortListOverride>(line_.SlavePath());
        k204_ = line_.AddDrive(Drive(DriveFamily::kK204, kK204Node));
        k388_ = line_.AddDrive(Drive(DriveFamily::kK388, kK388Node));
        unknown_ = line_.AddDrive(Drive(DriveFamily::kK204, kUnknownNode, kUnknownProductCode));

        // Questions are answered by their text, other boxes with OK; nothing ever blocks.
        SetMessageBoxHandler([this](const QString& text, MessageBoxIcon, MessageBoxButtons) {
            std::lock_guard lock(boxMutex_);
            boxes_.push_back(text);
            const auto found = answers_.find(text);
            return found != answers_.end() ? found->second : MessageBoxResult::kOk;
        });

        NetworkSettings = {};
        app_ = std::make_unique<CKinetraApp>(std::make_unique<QSettings>(
            folder_.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat));
        ASSERT_TRUE(app_->InitInstance()) << app_->StartupError().toStdString();
        frame_ = app_->MainFrame();
        ASSERT_TRUE(WaitFor([&] { return !frame_->StartupTimerPending(); }, kBoundMs));
        // The serial page would have set these: the simulator's terminal is port 0 at 115200 bit/s.
        NetworkSettings.serialComIndex = 0;
        NetworkSettings.serialBaudCode = 0;
        NetworkSettings.serialSettingsText =
            QString::fromStdString(line_.SlavePath()) + QStringLiteral(", 115200 bps");
    }

    void TearDown() override {
        if (app_) {
            if (CMainFrame* frame = app_->MainFrame()) {
                frame->close();
            }
            app_->ExitInstance(0);
            app_.reset();
        }
        SetMessageBoxHandler(nullptr);
        LinkInstallSerialTransport(nullptr);
        ClearDictionary();
        NetworkSettings = {};
        ConnectedDriveInfo = nullptr;
        CanNodeMap.Clear();
        SerialNodeMap.Clear();
    }

    // Scans the serial line for node and connects it through the frame, answering the upload
    // offer; waits until the frame has handled the scan and the connect.
    void ScanAndConnect(std::uint8_t node, MessageBoxResult upload) {
        answers_[kUploadQuestion] = upload;
        ASSERT_TRUE(frame_->StartSerialScan(node));
        ASSERT_TRUE(WaitFor([&] { return !frame_->ScanRunning(); }, kBoundMs));
        ASSERT_EQ(CurrentNodeId.load(), node);
    }

    std::vector<MessageLogModel::Row> Rows() const {
        MessageLogModel& log = app_->MessageLogRows();
        log.TakeQueuedRows();
        std::vector<MessageLogModel::Row> rows;
        for (int i = 0; i < log.rowCount(); ++i) {
            rows.push_back(log.RowAt(i));
        }
        return rows;
    }
    int CountRows(MessageType type, const QString& prefix) const {
        int count = 0;
        for (const MessageLogModel::Row& row : Rows()) {
            count += row.type == type && row.message.startsWith(prefix) ? 1 : 0;
        }
        return count;
    }
    bool HasRow(MessageType type, const QString& text) const {
        for (const MessageLogModel::Row& row : Rows()) {
            if (row.type == type && row.message == text) {
                return true;
            }
        }
        return false;
    }
    int BoxCount(const QString& text) {
        std::lock_guard lock(boxMutex_);
        return static_cast<int>(std::count(boxes_.begin(), boxes_.end(), text));
    }
    static std::size_t EntryCount() {
        std::size_t count = 0;
        ForEachRegisterEntry([&](std::uint16_t, std::uint8_t, RegisterEntry&) { ++count; });
        return count;
    }
    static std::int64_t DictionaryValue(std::uint16_t index, std::uint8_t subindex) {
        const RegisterEntry* entry = FindRegisterEntry(index, subindex);
        return entry != nullptr ? ReadEntryValue(*entry).value_or(-1) : -1;
    }
    // Every listed entry holds what the drive holds.
    static void ExpectDictionaryHoldsTheDrive(const SimDrive& drive) {
        ForEachRegisterEntry([&](std::uint16_t i, std::uint8_t s, RegisterEntry& e) {
            if (e.listed == 0) {
                return;
            }
            const auto value = drive.Peek(i, s);
            ASSERT_TRUE(value.has_value()) << std::hex << i << ":" << int{s};
            EXPECT_EQ(ReadEntryValue(e), value->value) << std::hex << i << ":" << int{s};
            EXPECT_EQ(e.available, 1);
            EXPECT_EQ(e.modified, 0);
        });
    }

    QTemporaryDir folder_;
    SerialLine line_;
    std::unique_ptr<PortListOverride> ports_;
    std::shared_ptr<SimDrive> k204_;
    std::shared_ptr<SimDrive> k388_;
    std::shared_ptr<SimDrive> unknown_;
    std::unique_ptr<CKinetraApp> app_;
    CMainFrame* frame_ = nullptr;
    std::mutex boxMutex_;
    std::vector<QString> boxes_;
    std::map<QString, MessageBoxResult> answers_;
};

TEST_F(ConnectEndToEndTest, ScanConnectUploadEditDownloadModifiedStoreAndPowerCycle) {
    MessageSpy spy(frame_);
    ScanAndConnect(kK204Node, MessageBoxResult::kYes);

    // The scan's report came before the connect's result, and the drive was greeted.
    std::vector<std::uint32_t> order;
    for (const MessageSpy::Message& m : spy.messages) {
        if (m.id == WM_LINK_SCANDONE || m.id == WM_LINK_CONNECTRESULT) {
            order.push_back(m.id);
        }
    }
    EXPECT_EQ(order, (std::vector<std::uint32_t>{WM_LINK_SCANDONE, WM_LINK_CONNECTRESULT}));
    const QString scanRow = QStringLiteral("[") + NetworkSettings.serialSettingsText +
                            QStringLiteral("] Scanning finished successfully - 1 device(s) found.");
    EXPECT_TRUE(HasRow(kMessageInformation, scanRow));
    EXPECT_TRUE(HasRow(kMessageInformation, QStringLiteral("Connection established.")));
    EXPECT_EQ(k204_->State(), sim::Cia402State::kSwitchedOn);

    // Family k204 chosen by the drive's product code; the dictionary holds the drive's values.
    EXPECT_EQ(app_->LoadedProductCode, kProductCodeK204First);
    EXPECT_EQ(EntryCount(), 130u);
    EXPECT_EQ(BoxCount(kUploadQuestion), 1);
    ExpectDictionaryHoldsTheDrive(*k204_);
    EXPECT_EQ(CountRows(kMessageError, QString()), 0);
    EXPECT_EQ(app_->DriveReady, 1);
    EXPECT_EQ(ProgramSettings(app_->Settings()).DriveMap(), kProductCodeK204First);
    EXPECT_EQ(ProgramSettings(app_->Settings()).SerialNodeId(0), kK204Node);
    EXPECT_EQ(frame_->StatusPane(0)->text(), QStringLiteral("Connected"));

    // An edit marks the register modified; the drive changes another register by itself.
    const std::int64_t edited = DictionaryValue(kEditedIndex, 0) + 1234;
    ASSERT_EQ(SetRegisterValue(kEditedIndex, 0, edited), 0);
    EXPECT_EQ(FindRegisterEntry(kEditedIndex, 0)->modified, 1);
    const std::int64_t dictionaryOther = DictionaryValue(kOtherIndex, 0);
    ASSERT_TRUE(k204_->SetValue(kOtherIndex, 0, dictionaryOther + 7));

    // Download modified writes only the edited register, then stores (the setting's default).
    const std::uint64_t linesBefore = line_.LinesReceived();
    frame_->UpdateCommandUi();
    ASSERT_TRUE(frame_->Action(kCmdDownloadModifiedToDrive)->isEnabled());
    frame_->Action(kCmdDownloadModifiedToDrive)->trigger();
    ASSERT_TRUE(WaitFor([&] { return k204_->StoredValue(kEditedIndex, 0) == edited; }, kBoundMs));
    EXPECT_EQ(k204_->Peek(kEditedIndex, 0)->value, edited);
    EXPECT_EQ(k204_->Peek(kOtherIndex, 0)->value, dictionaryOther + 7);
    EXPECT_EQ(FindRegisterEntry(kEditedIndex, 0)->modified, 0);
    EXPECT_TRUE(HasRow(kMessageInformation, QStringLiteral("Download to drive finished.")));
    EXPECT_TRUE(
        HasRow(kMessageInformation, QStringLiteral("Save to non-volatile memory completed successfully.")));
    // One request line for the register and what the store takes; nothing for any other register.
    EXPECT_GE(line_.LinesReceived(), linesBefore + 2);
    EXPECT_LE(line_.LinesReceived(), linesBefore + 3);

    // The value survives a power cycle, and a new upload reads it back.
    k204_->PowerCycle();
    ASSERT_TRUE(k204_->Powered());
    EXPECT_EQ(k204_->Peek(kEditedIndex, 0)->value, edited);
    ASSERT_TRUE(SetRegisterValue(kEditedIndex, 0, 0) == 0);
    frame_->Action(kCmdUploadFromDrive)->trigger();
    EXPECT_EQ(DictionaryValue(kEditedIndex, 0), edited);
    EXPECT_EQ(DictionaryValue(kOtherIndex, 0), dictionaryOther + 7);
    EXPECT_EQ(CountRows(kMessageError, QString()), 0);
}

TEST_F(ConnectEndToEndTest, EachFamilyIsChosenByTheConnectedDrive) {
    ScanAndConnect(kK204Node, MessageBoxResult::kYes);
    ASSERT_EQ(app_->LoadedProductCode, kProductCodeK204First);
    ASSERT_EQ(EntryCount(), 130u);
    EXPECT_EQ(FindRegisterId(kRegisterKeyPhasingTime), (RegisterId{0x2306, 1}));
    EXPECT_EQ(LinkDisconnect(), kLinkOk);
    EXPECT_TRUE(HasRow(kMessageWarning, QStringLiteral("Node has been disconnected.")));
    EXPECT_EQ(app_->DriveReady, 0);

    // The other family: dictionary rebuilt, its defaults file loaded on No.
    ScanAndConnect(kK388Node, MessageBoxResult::kNo);
    EXPECT_EQ(app_->LoadedProductCode, kProductCodeK388);
    EXPECT_EQ(EntryCount(), 72u);
    EXPECT_EQ(FindRegisterEntry(0x2305, 1), nullptr);
    const QString defaults = DefaultsFilePath(DriveFamily::kK388);
    EXPECT_EQ(app_->DefaultsFileName, defaults);
    EXPECT_TRUE(
        HasRow(kMessageInformation, QStringLiteral("Configuration '%1' loaded sucessfully.").arg(defaults)));
    EXPECT_EQ(app_->Document()->Title(), QStringLiteral("Default"));
    EXPECT_EQ(FindRegisterId(kRegisterKeyPhasingTime), (RegisterId{0x2100, 2}));
    EXPECT_GT(app_->DriveScaling.senseResistance, 0.0);
    EXPECT_DOUBLE_EQ(app_->DriveScaling.adcReference, 3.3);
    EXPECT_EQ(ProgramSettings(app_->Settings()).DriveMap(), kProductCodeK388);
    EXPECT_EQ(ProgramSettings(app_->Settings()).SerialNodeId(0), kK388Node);
    EXPECT_EQ(app_->DriveReady, 1);
    EXPECT_EQ(CountRows(kMessageError, QString()), 0);
    EXPECT_EQ(k388_->State(), sim::Cia402State::kSwitchedOn);
}

TEST_F(ConnectEndToEndTest, DriveOfUnknownProductStaysConnectedWithTheDictionaryAsItWas) {
    ScanAndConnect(kK204Node, MessageBoxResult::kYes);
    ASSERT_EQ(LinkDisconnect(), kLinkOk);
    const int questions = BoxCount(kUploadQuestion);

    ScanAndConnect(kUnknownNode, MessageBoxResult::kYes);
    EXPECT_EQ(SerialConnected.load(), 1);
    EXPECT_EQ(frame_->StatusPane(0)->text(), QStringLiteral("Connected"));
    EXPECT_EQ(BoxCount(kUploadQuestion), questions);
    EXPECT_EQ(app_->LoadedProductCode, kProductCodeK204First);
    EXPECT_EQ(EntryCount(), 130u);
    EXPECT_EQ(app_->DriveReady, 0);
    EXPECT_EQ(ProgramSettings(app_->Settings()).SerialNodeId(0), kK204Node);
    ASSERT_NE(ConnectedDriveInfo, nullptr);
    EXPECT_EQ(ConnectedDriveInfo->productCode, kUnknownProductCode);
    // Greeted like any drive.
    EXPECT_EQ(unknown_->State(), sim::Cia402State::kSwitchedOn);
    EXPECT_EQ(CountRows(kMessageError, QString()), 0);
}

TEST_F(ConnectEndToEndTest, DriveThatStopsAnsweringDuringAnUploadIsLoggedAndTheUploadEnds) {
    ScanAndConnect(kK388Node, MessageBoxResult::kNo);
    const std::size_t entries = EntryCount();
    ASSERT_EQ(entries, 72u);
    // The drive goes silent some registers before the end of the walk. With the line's time
    // emulated each read takes milliseconds, far longer than the silencer's look at the line.
    line_.SetLineTimeEmulation(true);
    constexpr std::size_t kSilentRegisters = 10;
    const std::uint64_t stopAt = line_.LinesReceived() + entries - kSilentRegisters;
    std::atomic<bool> stopped{false};
    std::thread silencer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        while (line_.LinesReceived() < stopAt && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        line_.SetFault(*k388_, sim::LineFault{sim::LineFault::Kind::kNoAnswer});
        stopped = true;
    });

    frame_->OnUploadFromDrive();
    silencer.join();
    ASSERT_TRUE(stopped);

    const int failed = CountRows(kMessageError, QStringLiteral("Upload from drive failed - Register "));
    EXPECT_GE(failed, 1);
    EXPECT_LE(failed, static_cast<int>(kSilentRegisters) + 1);
    EXPECT_TRUE(HasRow(kMessageInformation, QStringLiteral("Upload from drive finished.")));
    int unavailable = 0;
    ForEachRegisterEntry(
        [&](std::uint16_t, std::uint8_t, RegisterEntry& e) { unavailable += e.available == 0; });
    EXPECT_EQ(unavailable, failed);
    // The last register of the walk is among those not read.
    std::uint16_t lastIndex = 0;
    std::uint8_t lastSubindex = 0;
    ForEachRegisterEntry([&](std::uint16_t i, std::uint8_t s, RegisterEntry&) {
        lastIndex = i;
        lastSubindex = s;
    });
    EXPECT_EQ(FindRegisterEntry(lastIndex, lastSubindex)->available, 0);
    // The program still runs and the drive is still connected as far as the link knows.
    EXPECT_EQ(SerialConnected.load(), 1);
}

}  // namespace
