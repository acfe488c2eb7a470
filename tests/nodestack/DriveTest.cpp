// The master's NMT, node guarding and the statusword RPDO against a simulated k204 drive's
// CANopen front-end, frame for frame through the fake bridge, both clocks driven by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "DriverSetup.h"
#include "FakeBridge.h"
#include "PdoLayers.h"
#include "Nmt.h"
#include "StandInDictionary.h"
#include "kinetra/simcan/CanDrive.h"

namespace kinetra::nodestack::test {
namespace {

using namespace std::chrono_literals;

std::uint32_t stackNow = 1000;
std::uint32_t StackClock() {
    return stackNow;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> masterEvents;
int MasterEvent(std::uint32_t node, std::uint32_t event) {
    masterEvents.emplace_back(node, event);
    return 0;
}
std::vector<std::uint16_t> pdoCallbacks;
int PdoCalled(std::uint16_t index) {
    pdoCallbacks.push_back(index);
    return 0;
}
std::vector<std::uint32_t> statuswordCallbacks;
int StatuswordCalled(std::uint32_t node) {
    statuswordCallbacks.push_back(node);
    return 0;
}

constexpr std::uint8_t kNode = 5;

sim::DriveConfig K204() {
    sim::DriveConfig config;
    config.family = DriveFamily::kK204;
    config.nodeId = kNode;
    return config;
}

class AgainstDrive : public PdoLayers {
  protected:
    void SetUp() override {
        masterEvents.clear();
        pdoCallbacks.clear();
        statuswordCallbacks.clear();
        stackNow = 1000;
        CcmUseClock(&StackClock);
        CcmUseModules(&od.modules);
        ASSERT_NO_FATAL_FAILURE(StartLayers());
        const NmtmParams master{&MasterEvent, slaves.data(), static_cast<std::uint8_t>(slaves.size())};
        ASSERT_EQ(NmtmAddInstance(&master), CCM_OK);
        const PdoParams pdo{od.rpdo, 2, od.tpdo, 2, nullptr, 8};
        ASSERT_EQ(PdoAddInstance(&pdo), CCM_OK);
    }
    void TearDown() override {
        PdoDeleteInstance();
        NmtmDeleteInstance();
        StopLayers();
        CcmUseModules(nullptr);
        CcmUseClock(nullptr);
    }

    // Carries frames both ways until neither side has anything more to say.
    void Pump() {
        for (int round = 0; round < 20; ++round) {
            bool moved = false;
            const std::vector<CdrvMessage> sent = bridge.Sent();
            for (; forwarded_ < sent.size(); ++forwarded_) {
                const CdrvMessage& m = sent[forwarded_];
                simcan::CanFrame frame;
                frame.id = m.identifier;
                frame.remote = (m.flags & CDRV_MESSAGE_REMOTE) != 0;
                frame.len = m.length;
                std::copy(m.data, m.data + 8, frame.data);
                can.Receive(frame);
                moved = true;
            }
            can.Poll();
            std::vector<simcan::CanFrame> frames;
            {
                std::lock_guard lock(mutex_);
                frames.swap(fromDrive_);
            }
            for (const simcan::CanFrame& f : frames) {
                bridge.Deliver({FakeBridge::Data(f.id, std::vector<std::uint8_t>(f.data, f.data + f.len))});
                EXPECT_EQ(CobProcessRecvQueue(2), CCM_OK);
                moved = true;
            }
            if (!moved) {
                return;
            }
        }
    }

    // Moves both clocks on in 1 ms steps, running the master's guarding at each.
    void Advance(std::chrono::milliseconds by) {
        for (auto ms = 0ms; ms < by; ms += 1ms) {
            driveNow_ += 1ms;
            stackNow += 10;
            std::uint32_t next = kCcmNotDue;
            NmtmProcess(&next);
            Pump();
        }
    }

    std::mutex mutex_;
    std::vector<simcan::CanFrame> fromDrive_;
    std::chrono::steady_clock::time_point driveNow_ = std::chrono::steady_clock::time_point{} + 1h;
    std::size_t forwarded_ = 0;

    std::vector<NmtmSlave> slaves = std::vector<NmtmSlave>(4);
    StandInDictionary od;
    std::shared_ptr<sim::SimDrive> drive = std::make_shared<sim::SimDrive>(K204());
    simcan::CanDrive can{drive,
                         [this](const simcan::CanFrame& f) {
                             std::lock_guard lock(mutex_);
                             fromDrive_.push_back(f);
                         },
                         [this] {
                             simcan::CanDriveOptions options;
                             options.clock = [this] { return driveNow_; };
                             return options;
                         }()};
};

TEST_F(AgainstDrive, BootupThenTheStatuswordPdoAfterStart) {
    ASSERT_EQ(NmtmAddSlaveNode(kNode), CCM_OK);
    od.statuswords[kNode].callback = &StatuswordCalled;
    od.statuswords[kNode].argument = kNode;
    PdoTabEntry entry{};
    entry.flags = PDO_TAB_COB_ID | PDO_TAB_TRANSMISSION_TYPE | PDO_TAB_MAPPING | PDO_TAB_CALLBACK;
    entry.communicationIndex = 0x1400;
    entry.cobId = 0x180 + kNode;
    entry.transmissionType = 255;
    entry.mappingCount = 1;
    entry.mapping[0] = 0x50410010 | (kNode << 8);
    entry.callback = &PdoCalled;
    ASSERT_EQ(CcmDefinePdoTab(&entry, 1), CCM_OK);

    can.Start();
    Pump();
    EXPECT_EQ(masterEvents, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{kNode, NMTM_EVENT_BOOTUP}}));

    ASSERT_EQ(CcmSendNmtCommand(0, NMT_CMD_START), CCM_OK);
    EXPECT_EQ(NmtState(), NMT_STATE_OPERATIONAL);
    Pump();
    EXPECT_EQ(can.State(), simcan::NmtState::kOperational);
    EXPECT_EQ(od.scratch16[kNode], 0x0250) << "switch on disabled";
    EXPECT_EQ(statuswordCallbacks, (std::vector<std::uint32_t>{kNode}));
    EXPECT_EQ(pdoCallbacks, (std::vector<std::uint16_t>{0x1400}));
}

TEST_F(AgainstDrive, GuardingAnsweredThenLost) {
    ASSERT_EQ(NmtmAddSlaveNode(kNode), CCM_OK);
    can.Start();
    Pump();
    masterEvents.clear();
    const NmtmLgm lgm{100, 3};
    ASSERT_EQ(NmtmConfigLgm(kNode, &lgm), CCM_OK);
    Advance(1000ms);
    EXPECT_EQ(masterEvents, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{kNode, NMTM_EVENT_STATE_CHANGED}}))
        << "pre-operational once, answers with the right toggle";
    NmtmSlaveInfo info{};
    ASSERT_EQ(NmtmGetSlaveInfo(kNode, &info), CCM_OK);
    EXPECT_EQ(info.lastState, NMT_STATE_PRE_OPERATIONAL);

    masterEvents.clear();
    simcan::CanFault mute;
    mute.kind = simcan::CanFault::Kind::kMute;
    can.SetFault(mute);
    Advance(600ms);
    EXPECT_EQ(masterEvents, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                {kNode, NMTM_EVENT_GUARD_TIME}, {kNode, NMTM_EVENT_GUARD_TIME},
                                {kNode, NMTM_EVENT_LIFE_TIME}}));
}

}  // namespace
}  // namespace kinetra::nodestack::test
