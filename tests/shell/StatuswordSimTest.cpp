// The status bar follows a simulated drive end to end: the program's main frame with the real
// serial transport (Dravex2 and the serial back-end) on a pseudo-terminal where a simulated drive
// sends its statusword whenever it changes. State changes made in the simulator, an injected fault
// with its text, and a fault reset sent through the link.
#include <QLabel>

#include <memory>

#include "../support/StatuswordDrive.h"
#include "ShellTestSupport.h"
#include "SimPort.h"
#include "kinetra/dictionary/FaultTexts.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/SerialTransport.h"
#include "kinetra/sim/Sim.h"

namespace {

using kinetra::serialpath::test::PortListOverride;
using kinetra::sim::SerialLine;
using kinetra::sim::SimDrive;
using kinetra::test::StatuswordOnChangeDrive;
namespace sim = kinetra::sim;

// The port list holds only the simulator's terminal: COM index 0, at 115200 bit/s.
constexpr std::int32_t kComIndex = 0;
constexpr std::int32_t kChannel = 0;
constexpr std::int32_t kBaud115200 = 0;
constexpr std::int32_t kBoardTypeUnused = 0;
constexpr std::uint8_t kNode = 3;
constexpr std::int32_t kTransferMs = 200;
// Bound of every wait for the drive's words to reach the status bar.
constexpr int kBoundMs = 10000;

class StatuswordSimTest : public ShellTest {
  protected:
    void SetUp() override {
        ShellTest::SetUp();
        ASSERT_TRUE(InstallSerialTransport());
        ports_ = std::make_unique<PortListOverride>(line_.SlavePath());
    }

    void TearDown() override {
        ShellTest::TearDown();  // disconnects and closes the serial library
        ports_.reset();
    }

    std::shared_ptr<SimDrive> AddDrive() {
        return line_.AddDrive(StatuswordOnChangeDrive(DriveFamily::kK204, kNode));
    }

    // Connects the started program to the drive over the serial line and shows it connected.
    static void Connect(CMainFrame& frame) {
        ProcessEvents();
        ASSERT_EQ(LinkConnect(kTransportSerial, kBoardTypeUnused, kComIndex, kChannel, kBaud115200, kNode),
                  kLinkOk);
        frame.ConnectionState = CMainFrame::kStateConnected;
        frame.UpdateConnectionStatus();
    }

    // Waits until the status bar shows the drive state and the fault pane's text.
    static bool Shows(const CMainFrame& frame, const char* state, const QString& fault) {
        return WaitFor(
            [&] {
                return frame.StatusPane(1)->text() == QLatin1String(state) &&
                       frame.StatusPane(2)->text() == fault;
            },
            kBoundMs);
    }

    SerialLine line_;
    std::unique_ptr<PortListOverride> ports_;
};

TEST_F(StatuswordSimTest, StatusBarFollowsTheDriveThroughAFaultAndItsReset) {
    const auto drive = AddDrive();
    CMainFrame& frame = Start();
    ASSERT_NO_FATAL_FAILURE(Connect(frame));

    // A read of the statusword, as the connect handling makes, brings the first word.
    std::uint16_t statusword = 0;
    ASSERT_EQ(
        LinkReadRegister(kStatuswordIndex, kStatuswordSubindex, &statusword, sizeof statusword, kTransferMs),
        kLinkOk);
    EXPECT_TRUE(Shows(frame, "SWITCHON_DISABLED", QString()));

    // The simulator moves the drive through its states.
    ASSERT_TRUE(drive->SetValue(sim::kControlwordIndex, 0, sim::kControlShutdown));
    EXPECT_TRUE(Shows(frame, "READYTOSWITCHON", QString()));
    ASSERT_TRUE(drive->SetValue(sim::kControlwordIndex, 0, sim::kControlSwitchOnCommand));
    EXPECT_TRUE(Shows(frame, "SWITCHEDON", QString()));
    ASSERT_TRUE(drive->SetValue(sim::kControlwordIndex, 0, sim::kControlEnableOperationCommand));
    EXPECT_TRUE(Shows(frame, "OPERATIONENABLED", QString()));
    EXPECT_EQ(frame.StatusPane(1)->palette().color(QPalette::Window), QColor(0, 130, 0));

    // An injected fault shows with the text of its code, black on yellow.
    drive->InjectFault(0x2200);
    EXPECT_TRUE(
        Shows(frame, "FAULT",
              QStringLiteral("Error 0x2200: Phases or bus peak over-current detected (system protection).")));
    EXPECT_EQ(frame.StatusPane(1)->palette().color(QPalette::Window), QColor(255, 0, 0));
    EXPECT_EQ(frame.StatusPane(2)->palette().color(QPalette::Window), QColor(255, 255, 0));
    const RegisterEntry* entry = FindRegisterEntry(kStatuswordIndex, kStatuswordSubindex);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(ReadEntryValue(*entry), drive->Statusword());

    // A fault reset through the link clears it.
    std::uint16_t controlword = 0;
    ASSERT_EQ(LinkReadRegister(sim::kControlwordIndex, 0, &controlword, sizeof controlword, kTransferMs),
              kLinkOk);
    ASSERT_EQ(LinkSendDriveCommand(kDriveCommandFaultReset, controlword, &controlword, kTransferMs), kLinkOk);
    EXPECT_TRUE(Shows(frame, "SWITCHON_DISABLED", QString()));
    EXPECT_EQ(frame.StatusPane(2)->palette().color(QPalette::Window), QColor(134, 153, 183));
    EXPECT_EQ(ReadEntryValue(*entry), drive->Statusword());
}

TEST_F(StatuswordSimTest, AFaultThatOutlivesItsResetStaysShown) {
    const auto drive = AddDrive();
    CMainFrame& frame = Start();
    ASSERT_NO_FATAL_FAILURE(Connect(frame));

    drive->InjectFault(0x3210, true);
    const QString text = QStringLiteral("Error 0x3210: System over voltage detected (system protection).");
    EXPECT_TRUE(Shows(frame, "FAULT", text));

    // The drive refuses the reset while the cause persists; once it is gone the reset clears.
    std::uint16_t controlword = 0;
    ASSERT_EQ(LinkSendDriveCommand(kDriveCommandFaultReset, controlword, &controlword, kTransferMs), kLinkOk);
    std::uint16_t statusword = 0;
    ASSERT_EQ(
        LinkReadRegister(kStatuswordIndex, kStatuswordSubindex, &statusword, sizeof statusword, kTransferMs),
        kLinkOk);
    EXPECT_EQ(statusword, sim::kStatuswordFault);
    EXPECT_TRUE(Shows(frame, "FAULT", text));

    drive->ClearFaultCondition();
    ASSERT_EQ(LinkSendDriveCommand(kDriveCommandFaultReset, controlword, &controlword, kTransferMs), kLinkOk);
    EXPECT_TRUE(Shows(frame, "SWITCHON_DISABLED", QString()));
}

}  // namespace
