// The fixture of the end-to-end tests of the drive-test and loop-tuning dialogs: the real serial
// transport (Dravex2 and the serial back-end) on a pseudo-terminal with a simulated k204 drive as
// node 3 that moves in real time, connected and greeted as the program's connect does; the message
// log and message boxes that record their texts and answer at once (OK, or No to a question). The
// drive sends its statusword only when asked, as the README's first example runs it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "DriveTestSupport.h"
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

    void SetUp() override {
        ASSERT_TRUE(InstallSerialTransport());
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
