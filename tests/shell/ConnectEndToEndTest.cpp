// The program end to end over a pseudo-terminal: the real main frame with the serial transport,
// Dravex2 and the serial back-end against simulated drives of both families. Scan and connect,
// the family chosen by the drive, upload, the register grid showing the drive's values, an edit
// typed into the grid, download of the modified register only, the store in non-volatile memory
// that survives a power cycle, a drive of unknown product, a drive that stops answering during an
// upload, and downloads confirmed register by register: a drive that stops answering during a
// download, and a drive process that is frozen or ends before a download and store. A drive of the
// other family connected after a save makes the document new, so Save does not overwrite the file.
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../support/StatuswordDrive.h"
#include "DrivesimProcess.h"
#include "PatientSerialTransport.h"
#include "ShellTestSupport.h"
#include "SimPort.h"
#include "kinetra/dictionary/ConfigurationFile.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/link/ConnectSetup.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/ParameterTransfer.h"
#include "kinetra/link/SerialTransport.h"
#include "kinetra/scaling/RegisterIdMap.h"
#include "kinetra/sim/Sim.h"
#include "messagelog/MessageLog.h"
#include "network/NetworkSettings.h"
#include "panes/DockingPanes.h"
#include "registers/KinetraView.h"
#include "registers/RegisterGroups.h"
#include "shell/CommandIds.h"
#include "shell/KinetraApp.h"
#include "shell/KinetraDoc.h"
#include "shell/MainFrame.h"
#include "shell/ProgramSettings.h"
#include "ui/MessageBox.h"
#include "ui/ReportModel.h"

namespace {

using kinetra::serialpath::test::PortListOverride;
using kinetra::sim::DriveConfig;
using kinetra::sim::SerialLine;
using kinetra::sim::SimDrive;
using kinetra::sim::testing::DrivesimProcess;
namespace sim = kinetra::sim;

// Bound of every wait for the scan worker, the drive and the frame's handlers.
constexpr int kBoundMs = 20000;

constexpr std::uint8_t kK204Node = 1;
constexpr std::uint8_t kK388Node = 2;
constexpr std::uint8_t kUnknownNode = 3;
constexpr std::uint32_t kUnknownProductCode = 0x0BAD0001;

// The register the tests edit in the grid ("Max motor speed", u32, on the grid's motor page).
constexpr std::uint16_t kEditedIndex = 0x6080;

// Registers of each width and signedness that both families have on the grid's motor and homing
// pages, with a value the drive holds before the upload that the factory default is not.
struct ShownRegister {
    std::uint16_t index;
    std::uint8_t subindex;
    std::int64_t driveValue;
    const char* name;
};
constexpr ShownRegister kShownRegisters[] = {
    {0x2301, 0, 200, "u8 Motor pair poles"},
    {0x2702, 1, 54321, "u16 Peak current"},
    {0x6075, 0, 4000000000, "u32 Motor rated current"},
    {0x6098, 0, -3, "s8 Homing method"},
    {0x607C, 0, -123456, "s32 Home offset"},
};

const QString kUploadQuestion = QStringLiteral("Upload actual values from drive?");

DriveConfig Drive(DriveFamily family, std::uint8_t nodeId, std::uint32_t productCode = 0) {
    DriveConfig config = kinetra::test::StatuswordOnChangeDrive(family, nodeId);
    config.productCode = productCode;
    return config;
}

class ConnectEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        // Reads wait for a late answer on a busy machine, except in the tests that silence a drive.
        ASSERT_TRUE(kinetra::test::InstallPatientSerialTransport());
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

    // The k388 answers nothing once the line has taken `lines` request lines; the reads from now on
    // keep the program's own time-out.
    void SilenceAfter(std::uint64_t lines) {
        kinetra::test::SerialReadFloorMs() = 0;
        line_.SetFault(*k388_, sim::LineFault{.kind = sim::LineFault::Kind::kNoAnswer, .afterLines = lines});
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
    // The entries whose download failed, as the error rows name them (a mirror row names its
    // 0x2503 entry), in the order of the rows.
    std::vector<std::pair<std::uint16_t, std::uint8_t>> FailedDownloads() const {
        std::vector<std::pair<std::uint16_t, std::uint8_t>> failed;
        for (const MessageLogModel::Row& row : Rows()) {
            unsigned index = 0;
            unsigned subindex = 0;
            if (row.type == kMessageError &&
                std::sscanf(row.message.toLatin1().constData(),
                            "Download to drive failed - Register 0x%X,0x%X.", &index, &subindex) == 2) {
                failed.emplace_back(index == kMirrorRegisterIndex ? kMirroredRegisterIndex : index, subindex);
            }
        }
        return failed;
    }
    // The listed entries that keep their modified mark.
    static std::vector<std::pair<std::uint16_t, std::uint8_t>> ModifiedEntries() {
        std::vector<std::pair<std::uint16_t, std::uint8_t>> modified;
        ForEachRegisterEntry([&](std::uint16_t i, std::uint8_t s, RegisterEntry& e) {
            if (e.listed != 0 && e.modified != 0) {
                modified.emplace_back(i, s);
            }
        });
        return modified;
    }
    // The frame's download command, as the menu gives it.
    void TriggerDownload(int command) {
        frame_->UpdateCommandUi();
        ASSERT_TRUE(frame_->Action(command)->isEnabled());
        frame_->Action(command)->trigger();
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

    // The grid shows item's page, each row with the value the drive holds, in black. Waits
    // until the rows are those of the page and their values the drive's.
    void ExpectGridShowsItemAsTheDriveHoldsIt(int item, const SimDrive& drive) {
        const ReportModel& rows = *FrameView(*frame_).Rows();
        const auto groups = RegisterGroupIds(item);
        std::size_t listed = 0;
        ForEachRegisterEntry([&](std::uint16_t, std::uint8_t, RegisterEntry& e) {
            listed += e.listed != 0 && std::find(groups.begin(), groups.end(), e.groupId) != groups.end();
        });
        ASSERT_GT(listed, 0u);
        const auto shown = [&] {
            if (static_cast<std::size_t>(rows.RecordCount()) != listed) {
                return false;
            }
            for (int record = 0; record < rows.RecordCount(); ++record) {
                const RegisterEntry* entry = FindRegisterEntry(CKinetraView::RowIndex(rows, record),
                                                               CKinetraView::RowSubindex(rows, record));
                const auto value =
                    drive.Peek(CKinetraView::RowIndex(rows, record), CKinetraView::RowSubindex(rows, record));
                if (entry == nullptr || !value ||
                    std::find(groups.begin(), groups.end(), entry->groupId) == groups.end() ||
                    GridValueText(rows, record) != QString::number(value->value)) {
                    return false;
                }
            }
            return true;
        };
        ASSERT_TRUE(WaitFor(shown, kBoundMs))
            << "the grid does not show item " << item << " as the drive holds it";
        for (int record = 0; record < rows.RecordCount(); ++record) {
            EXPECT_EQ(GridValueColour(rows, record), kBlack) << record;
        }
    }

    // How many of kShownRegisters the grid shows with their value before the upload.
    int ShownWithTheirDriveValue() const {
        const ReportModel& rows = *FrameView(*frame_).Rows();
        int shown = 0;
        for (const ShownRegister& r : kShownRegisters) {
            if (const int record = GridRecordOf(rows, r.index, r.subindex); record >= 0) {
                EXPECT_EQ(GridValueText(rows, record), QString::number(r.driveValue)) << r.name;
                ++shown;
            }
        }
        return shown;
    }

    // The drive's writable registers and their values.
    using RegisterValues = std::map<std::pair<std::uint16_t, std::uint8_t>, std::int64_t>;
    static RegisterValues WritableValues(const SimDrive& drive) {
        RegisterValues values;
        for (const sim::RegisterInfo& info : drive.Registers()) {
            if (info.writable) {
                values[{info.index, info.subindex}] = drive.Peek(info.index, info.subindex)->value;
            }
        }
        return values;
    }
    // The registers whose value differs between two looks, as "0x6080:0".
    static std::vector<std::string> Changed(const RegisterValues& before, const RegisterValues& after) {
        std::vector<std::string> changed;
        for (const auto& [address, value] : after) {
            const auto old = before.find(address);
            if (old == before.end() || old->second != value) {
                changed.push_back(
                    QString::asprintf("0x%04X:%u", address.first, address.second).toStdString());
            }
        }
        return changed;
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

// The whole round trip with each family: scan and connect, the family chosen by the drive, the
// upload shown in the grid, an edit typed into the grid, download of that register only with the
// store that follows, a power cycle, and a new upload that shows the drive's values again.
struct FamilyCase {
    const char* name;
    DriveFamily family;
    std::uint8_t node;
    std::uint32_t productCode;
    std::size_t entries;
};

void PrintTo(const FamilyCase& c, std::ostream* out) {
    *out << c.name;
}

class ConnectEndToEndFamilyTest : public ConnectEndToEndTest,
                                  public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(ConnectEndToEndFamilyTest, ScanConnectUploadEditInTheGridDownloadModifiedStoreAndPowerCycle) {
    const FamilyCase& c = GetParam();
    SimDrive& drive = c.node == kK204Node ? *k204_ : *k388_;
    ASSERT_EQ(drive.Family(), c.family);
    // Values the drive holds before the upload, other than the factory's.
    for (const ShownRegister& r : kShownRegisters) {
        ASSERT_TRUE(drive.SetValue(r.index, r.subindex, r.driveValue)) << r.name;
    }

    MessageSpy spy(frame_);
    ScanAndConnect(c.node, MessageBoxResult::kYes);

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
    EXPECT_EQ(drive.State(), sim::Cia402State::kSwitchedOn);

    // The family chosen by the drive's product code; the dictionary holds the drive's values.
    EXPECT_EQ(app_->LoadedProductCode, c.productCode);
    EXPECT_EQ(EntryCount(), c.entries);
    EXPECT_EQ(BoxCount(kUploadQuestion), 1);
    ExpectDictionaryHoldsTheDrive(drive);
    EXPECT_EQ(CountRows(kMessageError, QString()), 0);
    EXPECT_EQ(app_->DriveReady, 1);
    EXPECT_EQ(ProgramSettings(app_->Settings()).DriveMap(), c.productCode);
    EXPECT_EQ(ProgramSettings(app_->Settings()).SerialNodeId(0), c.node);
    EXPECT_EQ(frame_->StatusPane(0)->text(), QStringLiteral("Connected"));

    // The grid, enabled, shows the page chosen at start-up with the drive's values; the pane's
    // links switch to the other page and back.
    CKinetraView& view = FrameView(*frame_);
    ASSERT_NO_FATAL_FAILURE(ExpectGridShowsItemAsTheDriveHoldsIt(kGroupItemMotorParameters, drive));
    EXPECT_TRUE(view.isEnabled());
    int shownRegisters = ShownWithTheirDriveValue();
    ClickGroupLink(FramePane(*frame_), kGroupItemHoming);
    ASSERT_NO_FATAL_FAILURE(ExpectGridShowsItemAsTheDriveHoldsIt(kGroupItemHoming, drive));
    shownRegisters += ShownWithTheirDriveValue();
    EXPECT_EQ(shownRegisters, static_cast<int>(std::size(kShownRegisters)));
    ClickGroupLink(FramePane(*frame_), kGroupItemMotorParameters);
    ASSERT_NO_FATAL_FAILURE(ExpectGridShowsItemAsTheDriveHoldsIt(kGroupItemMotorParameters, drive));

    // A value typed into the grid's editor is stored in the dictionary only, and shown red.
    const ReportModel& rows = *view.Rows();
    const int edited = GridRecordOf(rows, kEditedIndex, 0);
    const std::int64_t before = drive.Peek(kEditedIndex, 0)->value;
    const std::int64_t typed = before + 1234;
    frame_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame_));
    ASSERT_NO_FATAL_FAILURE(TypeGridValue(view, edited, QString::number(typed)));
    EXPECT_EQ(GridValueText(rows, edited), QString::number(typed));
    EXPECT_EQ(GridValueColour(rows, edited), kRed);
    EXPECT_EQ(DictionaryValue(kEditedIndex, 0), typed);
    EXPECT_EQ(FindRegisterEntry(kEditedIndex, 0)->modified, 1);
    EXPECT_EQ(drive.Peek(kEditedIndex, 0)->value, before);
    int red = 0;
    for (int record = 0; record < rows.RecordCount(); ++record) {
        red += GridValueColour(rows, record) == kRed ? 1 : 0;
    }
    EXPECT_EQ(red, 1);

    // The drive changes the shown registers by itself: a download of more than the edited
    // register would put the dictionary's old values back.
    for (const ShownRegister& r : kShownRegisters) {
        ASSERT_TRUE(drive.SetValue(r.index, r.subindex, r.driveValue + 1)) << r.name;
    }
    const RegisterValues writableBefore = WritableValues(drive);

    // Download modified writes only the edited register, then stores (the setting's default).
    const std::uint64_t linesBefore = line_.LinesReceived();
    frame_->UpdateCommandUi();
    ASSERT_TRUE(frame_->Action(kCmdDownloadModifiedToDrive)->isEnabled());
    frame_->Action(kCmdDownloadModifiedToDrive)->trigger();
    ASSERT_TRUE(WaitFor([&] { return drive.StoredValue(kEditedIndex, 0) == typed; }, kBoundMs));
    EXPECT_EQ(drive.Peek(kEditedIndex, 0)->value, typed);
    EXPECT_EQ(Changed(writableBefore, WritableValues(drive)),
              std::vector<std::string>{QString::asprintf("0x%04X:0", kEditedIndex).toStdString()});
    EXPECT_EQ(FindRegisterEntry(kEditedIndex, 0)->modified, 0);
    EXPECT_TRUE(HasRow(kMessageInformation, QStringLiteral("Download to drive finished.")));
    EXPECT_TRUE(
        HasRow(kMessageInformation, QStringLiteral("Save to non-volatile memory completed successfully.")));
    EXPECT_FALSE(frame_->DockingPanes().IsShown(kPaneOutput)) << "nothing failed: the log stays at its edge";
    // The register's write and the read that confirms it, the store and the read the drive answers
    // after it; nothing for any other register.
    EXPECT_GE(line_.LinesReceived(), linesBefore + 4);
    EXPECT_LE(line_.LinesReceived(), linesBefore + 5);
    // The refresh after the download shows the written value black.
    EXPECT_TRUE(WaitFor([&] { return GridValueColour(rows, edited) == kBlack; }, kBoundMs));
    EXPECT_EQ(GridValueText(rows, edited), QString::number(typed));

    // The value survives a power cycle. A later edit, never downloaded, is red until the next
    // upload reads the drive's value back and shows it black.
    drive.PowerCycle();
    ASSERT_TRUE(drive.Powered());
    EXPECT_EQ(drive.Peek(kEditedIndex, 0)->value, typed);
    ASSERT_NO_FATAL_FAILURE(TypeGridValue(view, edited, QStringLiteral("1")));
    ASSERT_EQ(GridValueColour(rows, edited), kRed);
    frame_->UpdateCommandUi();
    ASSERT_TRUE(frame_->Action(kCmdUploadFromDrive)->isEnabled());
    frame_->Action(kCmdUploadFromDrive)->trigger();
    EXPECT_EQ(DictionaryValue(kEditedIndex, 0), typed);
    ASSERT_NO_FATAL_FAILURE(ExpectGridShowsItemAsTheDriveHoldsIt(kGroupItemMotorParameters, drive));
    EXPECT_EQ(GridValueText(rows, edited), QString::number(typed));
    EXPECT_EQ(GridValueColour(rows, edited), kBlack);
    EXPECT_EQ(CountRows(kMessageError, QString()), 0);
}

TEST_P(ConnectEndToEndFamilyTest, DownloadToDriveConfirmsEveryListedRegisterAndStores) {
    const FamilyCase& c = GetParam();
    SimDrive& drive = c.node == kK204Node ? *k204_ : *k388_;
    ScanAndConnect(c.node, MessageBoxResult::kYes);
    // New values of each width and signedness, the mirrored torque parameter set among them.
    const struct {
        std::uint16_t index;
        std::uint8_t subindex;
        std::int64_t value;
    } edits[] = {{0x2301, 0, 7}, {0x2503, 1, 1700}, {0x2503, 2, 301}, {0x607C, 0, -654321}, {0x6098, 0, -2}};
    for (const auto& e : edits) {
        ASSERT_EQ(SetRegisterValue(e.index, e.subindex, e.value), 0) << std::hex << e.index;
    }

    TriggerDownload(kCmdDownloadToDrive);
    // Every listed register was read back with the value written: nothing failed, nothing keeps
    // its mark, and the drive holds the dictionary.
    EXPECT_EQ(CountRows(kMessageError, QString()), 0);
    EXPECT_TRUE(ModifiedEntries().empty());
    ExpectDictionaryHoldsTheDrive(drive);
    EXPECT_TRUE(HasRow(kMessageInformation, QStringLiteral("Download to drive finished.")));
    EXPECT_TRUE(
        HasRow(kMessageInformation, QStringLiteral("Save to non-volatile memory completed successfully.")));
    for (const auto& e : edits) {
        EXPECT_EQ(drive.StoredValue(e.index, e.subindex), e.value) << std::hex << e.index;
    }
    for (std::uint8_t sub : {1, 2}) {
        EXPECT_EQ(drive.Peek(kMirrorRegisterIndex, sub)->value,
                  drive.Peek(kMirroredRegisterIndex, sub)->value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Families, ConnectEndToEndFamilyTest,
    ::testing::Values(FamilyCase{"k204", DriveFamily::kK204, kK204Node, kProductCodeK204First, 130},
                      FamilyCase{"k388", DriveFamily::kK388, kK388Node, kProductCodeK388, 72}),
    [](const ::testing::TestParamInfo<FamilyCase>& param) { return std::string(param.param.name); });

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

// A configuration saved from a drive of one family names the document; a drive of the other family
// connected afterwards rebuilds the dictionary, and the document is new again: Save asks for a file
// instead of writing the other family's registers over the saved one.
TEST_F(ConnectEndToEndTest, SaveAfterADriveOfTheOtherFamilyConnectedAsksInsteadOfOverwriting) {
    std::vector<FileDialogRequest> asked;
    QString answer = folder_.filePath(QStringLiteral("k204 drive.kcf"));
    SetFileDialogHandler([&](const FileDialogRequest& request) {
        asked.push_back(request);
        return answer;
    });
    ScanAndConnect(kK204Node, MessageBoxResult::kYes);
    frame_->Action(kCmdSaveConfigurationAs)->trigger();
    ASSERT_EQ(asked.size(), 1u);
    const QString saved = answer;
    ASSERT_EQ(app_->Document()->Title(), saved);
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray k204File = file.readAll();
    file.close();
    ASSERT_EQ(LinkDisconnect(), kLinkOk);

    ScanAndConnect(kK388Node, MessageBoxResult::kYes);
    ASSERT_EQ(app_->LoadedProductCode, kProductCodeK388);
    EXPECT_EQ(app_->Document()->Title(), QStringLiteral("Default"));
    answer.clear();  // the user cancels the file dialog
    frame_->Action(kCmdSaveConfiguration)->trigger();
    EXPECT_EQ(asked.size(), 2u) << "Save asked where to write";
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), k204File) << "the k204 drive's file is untouched";
    SetFileDialogHandler(nullptr);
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
    // Greeted like any drive. Nothing is read after the greeting's unconfirmed writes, so the
    // drive may take them after the connect has ended.
    EXPECT_TRUE(WaitFor([&] { return unknown_->State() == sim::Cia402State::kSwitchedOn; }, kBoundMs))
        << "state " << static_cast<int>(unknown_->State());
    EXPECT_EQ(CountRows(kMessageError, QString()), 0);
}

TEST_F(ConnectEndToEndTest, DriveThatStopsAnsweringDuringAnUploadIsLoggedAndTheUploadEnds) {
    ScanAndConnect(kK388Node, MessageBoxResult::kNo);
    const std::size_t entries = EntryCount();
    ASSERT_EQ(entries, 72u);
    // The drive goes silent some registers before the end of the walk: the line itself counts
    // the requests, so the point does not depend on how fast a loaded machine runs the walk.
    constexpr std::size_t kSilentRegisters = 10;
    SilenceAfter(line_.LinesReceived() + entries - kSilentRegisters);

    frame_->OnUploadFromDrive();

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

TEST_F(ConnectEndToEndTest, DriveThatStopsAnsweringDuringADownloadKeepsTheMarksOfWhatWasNotConfirmed) {
    ScanAndConnect(kK388Node, MessageBoxResult::kYes);
    MarkEveryEntryModified();
    // Request lines of the whole walk: each listed register's write and read-back, the mirror's too.
    std::uint64_t walkLines = 0;
    std::pair<std::uint16_t, std::uint8_t> last{};
    ForEachRegisterEntry([&](std::uint16_t i, std::uint8_t s, RegisterEntry& e) {
        if (e.listed != 0) {
            walkLines += i == kMirroredRegisterIndex ? 4 : 2;
            last = {i, s};
        }
    });
    // The drive goes silent some registers before the end of the walk (it still takes the
    // writes, but answers nothing), at a point the line itself counts.
    constexpr std::uint64_t kSilentRegisters = 5;
    SilenceAfter(line_.LinesReceived() + walkLines - 2 * kSilentRegisters);

    TriggerDownload(kCmdDownloadToDrive);

    // Exactly the registers whose read-back went unanswered failed and keep their marks; those
    // before them were confirmed.
    const auto failed = FailedDownloads();
    ASSERT_GE(failed.size(), 1u);
    EXPECT_LE(failed.size(), kSilentRegisters + 1);
    EXPECT_EQ(ModifiedEntries(), failed);
    EXPECT_EQ(failed.back(), last);
    EXPECT_TRUE(HasRow(kMessageInformation, QStringLiteral("Download to drive finished.")));
    // The store is not reported done by a drive that does not answer.
    EXPECT_TRUE(HasRow(kMessageError, QStringLiteral("Save to non-volatile memory process failed.")));
    EXPECT_FALSE(
        HasRow(kMessageInformation, QStringLiteral("Save to non-volatile memory completed successfully.")));
    EXPECT_EQ(SerialConnected.load(), 1);
}

// A drive process frozen (stopped by a signal) or ended while the program is connected to it.
enum class DriveProcessFault { kFrozen, kEnded };

class DriveProcessTest : public ConnectEndToEndTest,
                         public ::testing::WithParamInterface<DriveProcessFault> {};

TEST_P(DriveProcessTest, DownloadAndStoreReportFailuresAndKeepTheModifiedMarks) {
    DrivesimProcess drivesim(KINETRA_DRIVESIM_PATH, {"--drive", "k388:2,0x2000:5=1", "--no-announce"},
                             std::nullopt, {}, kinetra::sim::testing::DrivesimGroup::kOwnGroup);
    ASSERT_GT(drivesim.Pid(), 0);
    const auto path = drivesim.FirstLine(std::chrono::milliseconds(kBoundMs));
    ASSERT_TRUE(path.has_value());
    ports_.reset();
    ports_ = std::make_unique<PortListOverride>(*path);
    ScanAndConnect(kK388Node, MessageBoxResult::kYes);
    ASSERT_EQ(CountRows(kMessageError, QString()), 0);

    const std::vector<std::pair<std::uint16_t, std::uint8_t>> edited{{0x2301, 0}, {0x2503, 1}, {0x6080, 0}};
    for (const auto& [index, subindex] : edited) {
        ASSERT_EQ(SetRegisterValue(index, subindex, DictionaryValue(index, subindex) + 1), 0)
            << std::hex << index;
    }
    kinetra::test::SerialReadFloorMs() = 0;  // the drive answers nothing from here on
    if (GetParam() == DriveProcessFault::kFrozen) {
        ASSERT_TRUE(drivesim.Freeze(std::chrono::milliseconds(kBoundMs)));
    } else {
        ASSERT_EQ(kill(drivesim.Pid(), SIGTERM), 0);
        ASSERT_TRUE(drivesim.Wait(std::chrono::milliseconds(kBoundMs)).has_value());
    }

    // Download modified, then the store (the setting's default). The failures are in view: the
    // message log is shown, not left behind its edge tab.
    DockingPaneManager& panes = frame_->DockingPanes();
    ASSERT_FALSE(panes.IsShown(kPaneOutput));
    TriggerDownload(kCmdDownloadModifiedToDrive);
    EXPECT_EQ(FailedDownloads(), edited);
    EXPECT_EQ(ModifiedEntries(), edited);
    EXPECT_TRUE(HasRow(kMessageInformation, QStringLiteral("Download to drive finished.")));
    EXPECT_TRUE(HasRow(kMessageError, QStringLiteral("Save to non-volatile memory process failed.")));
    EXPECT_FALSE(
        HasRow(kMessageInformation, QStringLiteral("Save to non-volatile memory completed successfully.")));
    EXPECT_TRUE(panes.IsShown(kPaneOutput));

    // The node menu's store alone fails the same way, and shows the log again once it was put away;
    // so does an upload from the drive that is gone.
    const std::pair<const char*, std::function<void()>> commands[] = {
        {"store", [&] { frame_->OnSaveToNvm(); }},
        {"upload", [&] { frame_->Action(kCmdUploadFromDrive)->trigger(); }},
    };
    for (const auto& [name, run] : commands) {
        SCOPED_TRACE(name);
        panes.SlideIn(false);
        ASSERT_FALSE(panes.IsShown(kPaneOutput));
        run();
        EXPECT_TRUE(panes.IsShown(kPaneOutput));
    }
    EXPECT_EQ(CountRows(kMessageError, QStringLiteral("Save to non-volatile memory process failed.")), 2);
    EXPECT_EQ(CountRows(kMessageInformation, QStringLiteral("Save to non-volatile memory completed")), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, DriveProcessTest,
                         ::testing::Values(DriveProcessFault::kFrozen, DriveProcessFault::kEnded),
                         [](const ::testing::TestParamInfo<DriveProcessFault>& param) {
                             return std::string(param.param == DriveProcessFault::kFrozen ? "frozen"
                                                                                          : "ended");
                         });

}  // namespace
