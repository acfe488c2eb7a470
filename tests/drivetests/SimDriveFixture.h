// The fixture of the end-to-end tests of the drive-test and loop-tuning dialogs: the real serial
// transport (Dravex2 and the serial back-end) on a pseudo-terminal with a simulated k204 drive as
// node 3 that moves in real time, connected and greeted as the program's connect does; the message
// log and message boxes that record their texts and answer at once (OK, or No to a question). The
// drive sends its statusword only when asked, as the README's first example runs it. Reads wait
// for a drive that answers late on a busy machine (PatientSerialTransport.h), except while a test
// has silenced or frozen it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "DriveTestSupport.h"
#include "PatientSerialTransport.h"
#include "SimPort.h"
#include "TestWindow.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/link/ConnectSetup.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/SerialTransport.h"
#include "kinetra/scaling/RegisterIdMap.h"
#include "kinetra/sim/MotionTicker.h"
#include "kinetra/sim/SerialLine.h"

class SimDriveFixture : public ::testing::Test {
  protected:
    static constexpr std::uint8_t kNode = 3;
    static constexpr std::uint16_t kFaultCode = 0x2310;  // continuous over-current
    static constexpr int kRecoverBoundMs = 60000;

    void SetUp() override {
        ASSERT_TRUE(kinetra::test::InstallPatientSerialTransport());
        SerialNodeMap.Clear();
        ConnectedDriveInfo = nullptr;
        LinkSetNotifyWindow(WindowHandle(&window_));
        ports_ = std::make_unique<kinetra::serialpath::test::PortListOverride>(line_.SlavePath());
        ASSERT_EQ(LinkInit(kTransportSerial), kLinkOk);
        InstallMessageLog(&log_);
        SetMessageBoxHandler([this](const QString& text, MessageBoxIcon, MessageBoxButtons buttons) {
            boxes_.push_back(text);
            return buttons == MessageBoxButtons::kOk ? MessageBoxResult::kOk : MessageBoxResult::kNo;
        });
        kinetra::sim::DriveConfig config;
        config.family = DriveFamily::kK204;
        config.nodeId = kNode;
        drive_ = line_.AddDrive(config);
        ticker_.Add(drive_);
        ASSERT_EQ(LinkConnect(kTransportSerial, 0, 0, 0, 0, kNode), kLinkOk);
        NodeInfo& info = SerialNodeMap.FindOrAddNode(kNode);
        info.productCode = kProductCodeK204First;
        info.firmwareVersion.Set("1.0");
        ConnectedDriveInfo = &info;
        ASSERT_EQ(BuildRegisterIdMap(), kRegisterIdMapOk);
        BuildDictionaryK204();
        ASSERT_TRUE(GreetConnectedDrive());  // as the program's connect does: switched on
    }

    void TearDown() override {
        ticker_.Remove(*drive_);
        SetMessageBoxHandler(nullptr);
        InstallMessageLog(nullptr);
        if (CurrentTransport.load() != kTransportNone) {
            LinkDisconnect();
        }
        LinkClose(kTransportSerial);
        ConnectedDriveInfo = nullptr;
        SerialNodeMap.Clear();
        LinkInstallSerialTransport(nullptr);
    }

    // A register's value in the simulated drive (0 when it has none).
    std::int64_t DriveValue(std::uint16_t index, std::uint8_t subindex) const {
        const auto value = drive_->Peek(index, subindex);
        return value ? value->value : 0;
    }

    std::vector<QString> LogTexts() const { return LogTextsOf(log_); }

    // Trouble a drive runs into during a test: a drive fault; silence (it hears and acts but
    // answers nothing); frozen (off the line: it neither hears nor answers). A silent or frozen
    // drive's reads time out at the program's own time-outs.
    enum class DriveTrouble { kFault, kSilence, kFreeze };
    void Inject(DriveTrouble trouble) {
        if (trouble != DriveTrouble::kFault) {
            kinetra::test::SerialReadFloorMs() = 0;
        }
        switch (trouble) {
            case DriveTrouble::kFault:
                drive_->InjectFault(kFaultCode);
                break;
            case DriveTrouble::kSilence:
                line_.SetFault(*drive_, kinetra::sim::LineFault{kinetra::sim::LineFault::Kind::kNoAnswer});
                break;
            case DriveTrouble::kFreeze:
                line_.Detach(*drive_);
                break;
        }
    }
    // Ends the trouble: the drive back on the line, its fault reset, switched on with no velocity
    // commanded and at rest; returns once the program hears it again (the library pairs the
    // answers with the reads it still owes the drive by a read of another register).
    void Recover(DriveTrouble trouble) {
        line_.SetFault(*drive_, kinetra::sim::LineFault{});
        kinetra::test::SerialReadFloorMs() = kinetra::test::kPatientReadFloorMs;
        if (trouble == DriveTrouble::kFreeze) {
            line_.Attach(drive_);
        }
        drive_->ClearFaultCondition();
        for (const std::int64_t controlword : {0x80, 0x06, 0x07}) {  // fault reset, shutdown, switch on
            EXPECT_TRUE(drive_->SetValue(0x6040, 0, controlword));
        }
        EXPECT_TRUE(drive_->SetValue(0x60FF, 0, 0));
        EXPECT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x606C, 0) == 0; }, kRecoverBoundMs));
        EXPECT_TRUE(ProcessEventsUntil(
            [] {
                std::uint32_t deviceType = 0;
                std::uint16_t statusword = 0;
                return LinkReadRegister(0x1000, 0, &deviceType, sizeof deviceType, 200) == kLinkOk &&
                       LinkReadRegister(0x6041, 0, &statusword, sizeof statusword, 200) == kLinkOk;
            },
            kRecoverBoundMs));
    }

    // What a later "enable operation" does with the drive a test left: off the real-time ticker,
    // the motor is let come to rest, the drive enabled and run for half a second of its time; the
    // largest speed seen then (inc/s).
    std::int64_t SpeedAfterEnable() {
        ticker_.Remove(*drive_);
        for (int i = 0; i < 200 && DriveValue(0x606C, 0) != 0; ++i) {
            drive_->Advance(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(DriveValue(0x606C, 0), 0) << "at rest before the enable";
        EXPECT_TRUE(drive_->SetValue(0x6040, 0, 15));
        EXPECT_EQ(DriveValue(0x6041, 0) & 0x6F, 0x27) << "operation enabled";
        std::int64_t peak = 0;
        for (int i = 0; i < 10; ++i) {
            drive_->Advance(std::chrono::milliseconds(50));
            peak = std::max(peak, std::abs(DriveValue(0x606C, 0)));
        }
        EXPECT_TRUE(drive_->SetValue(0x6040, 0, 7));
        ticker_.Add(drive_);
        return peak;
    }

    // The state of the statusword last reported to the notify window (what the main frame would
    // show); nullopt before the first.
    std::optional<DriveState> ReportedState() const {
        const std::vector<TestWindow::Message> messages = window_.Messages();
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (it->id == WM_LINK_STATUSWORD) {
                DriveState state = kDriveStateUnrecognised;
                LinkDecodeStatusword(LinkStatuswordOf(it->lParam), &state);
                return state;
            }
        }
        return std::nullopt;
    }

    TestWindow window_;
    kinetra::sim::SerialLine line_;
    kinetra::sim::MotionTicker ticker_;
    std::shared_ptr<kinetra::sim::SimDrive> drive_;
    std::unique_ptr<kinetra::serialpath::test::PortListOverride> ports_;
    MessageLogModel log_;
    std::vector<QString> boxes_;
};
