// The LSS slave and the register frames plugged into the simulated drive's CANopen front-end,
// frame by frame on a bench clock: node id and bit rate changes as the NMT slave sees them, the
// drive's silence and answer faults over their answers, and the register protocol in every state.
#include "kinetra/simcan/CanDriveServices.h"

#include <gtest/gtest.h>

#include <vector>

#include "CanDriveHarness.h"
#include "kinetra/sim/SimConstants.h"

namespace kinetra::simcan::testing {
namespace {

// The LSS address of the bench's drive (family k204, node 5) in request frames.
constexpr const char* kSelectVendor = "7E5#407A050000000000";
constexpr const char* kSelectProduct = "7E5#4100010402000000";
constexpr const char* kSelectRevision = "7E5#4200000100000000";
constexpr const char* kSelectSerial = "7E5#4305000402000000";
constexpr const char* kAllWaiting = "7E5#0400000000000000";
constexpr const char* kAllConfiguration = "7E5#0401000000000000";
constexpr const char* kSelected = "7E4#4400000000000000";
constexpr const char* kConfigured = "7E4#1100000000000000";
constexpr const char* kTimingConfigured = "7E4#1300000000000000";
constexpr const char* kStored = "7E4#1700000000000000";
constexpr const char* kReadDeviceType5 = "605#4000100000000000";
constexpr const char* kDeviceType5 = "585#4300100092010200";

// A bench whose drive has its LSS slave and register frames, recording the bit rates it moves to.
class ServicesBench : public CanBench {
  public:
    explicit ServicesBench(sim::DriveConfig config = Drive()) : CanBench(config), services(can) {
        CanDriveHooks hooks;
        hooks.bitRateChanged = [this](unsigned kbit) { rates.push_back(kbit); };
        can.SetHooks(services.Plug(hooks));
    }

    // Power off and on as the drive's events reach the front-end.
    void PowerCycle() {
        drive->PowerCycle();
        Advance(1ms);
    }

    CanDriveServices services;
    std::vector<unsigned> rates;
};

TEST(CanDriveServices, NewNodeIdTakesEffectAtResetCommunicationAndLastsOnceStored) {
    ServicesBench bench;
    bench.StartQuietly();
    EXPECT_EQ(bench.rates, std::vector<unsigned>{1000}) << "the stored rate at power-on";
    bench.Run({
        {kAllWaiting, {}},
        {kSelectVendor, {}},
        {kSelectProduct, {}},
        {kSelectRevision, {}},
        {kSelectSerial, {kSelected}},
        {"7E5#110A000000000000", {kConfigured}},
        {"7E5#5E00000000000000", {"7E4#5E05000000000000"}},
        {kAllWaiting, {}},
        {kReadDeviceType5, {kDeviceType5}},  // still node 5
        {"000#820A", {}},                    // not yet node 10
        {"000#8205", {"70A#00"}},            // reset communication: node 10
        {kReadDeviceType5, {}},
        {"60A#4000100000000000", {"58A#4300100092010200"}},
        {"70A#R1", {"70A#7F"}},
    });
    EXPECT_EQ(bench.can.NodeId(), 10);

    bench.PowerCycle();
    EXPECT_EQ(bench.Take(), Frames{"705#00"}) << "not stored: node 5 again";
    bench.Run({{kAllConfiguration, {}},
               {"7E5#110A000000000000", {kConfigured}},
               {"7E5#1700000000000000", {kStored}}});
    bench.PowerCycle();
    EXPECT_EQ(bench.Take(), Frames{"70A#00"});
    bench.Run({{"000#810A", {"70A#00"}}});  // reset node: the stored id
}

TEST(CanDriveServices, ResetNodeForgetsAPendingNodeId) {
    ServicesBench bench;
    bench.StartQuietly();
    bench.Run({{kAllConfiguration, {}},
               {"7E5#110A000000000000", {kConfigured}},
               {"000#8105", {"705#00"}},
               {"000#8205", {"705#00"}}});
    EXPECT_EQ(bench.services.Lss().State(), LssState::kWaiting);
}

TEST(CanDriveServices, DriveWithoutNodeIdBootsOnceLssGivesItOne) {
    sim::DriveConfig config = Drive();
    config.canNodeId = kUnconfiguredNodeId;
    ServicesBench bench(config);
    bench.can.Start();
    EXPECT_EQ(bench.Take(), Frames{}) << "no boot-up without a node id";
    EXPECT_EQ(bench.can.NodeId(), kUnconfiguredNodeId);
    bench.Run({
        {kReadDeviceType5, {}},
        {"000#8200", {}},
        {"7E5#4C00000000000000", {"7E4#5000000000000000"}},
        {kAllConfiguration, {}},
        {"7E5#5E00000000000000", {"7E4#5EFF000000000000"}},
        {"7E5#110C000000000000", {kConfigured}},
        {"7E5#4C00000000000000", {}},
        {kAllWaiting, {"70C#00"}},  // on to its NMT initialisation with node 12
        {"60C#4000100000000000", {"58C#4300100092010200"}},
    });
    EXPECT_EQ(bench.can.NodeId(), 12);
}

TEST(CanDriveServices, ActivateBitTimingFallsSilentSwitchesAndSpeaksAgain) {
    ServicesBench bench;
    bench.StartQuietly();
    bench.rates.clear();
    bench.Run({
        {kAllConfiguration, {}},
        {"7E5#1300020000000000", {kTimingConfigured}},  // 500 kbit/s
        {"7E5#1564000000000000", {}},                   // after 100 ms
        {kReadDeviceType5, {}},                         // silent at the old rate
        {"7E5#5E00000000000000", {}},
    });
    bench.Advance(99ms);
    EXPECT_TRUE(bench.rates.empty());
    bench.Advance(1ms);
    EXPECT_EQ(bench.rates, std::vector<unsigned>{500});
    bench.Run({{kReadDeviceType5, {}}});  // silent at the new rate
    bench.Advance(100ms);
    bench.Run({{kReadDeviceType5, {kDeviceType5}}, {"7E5#5E00000000000000", {"7E4#5E05000000000000"}}});

    bench.PowerCycle();
    EXPECT_EQ(bench.rates, (std::vector<unsigned>{500, 1000})) << "not stored: the old rate at power-on";
    EXPECT_EQ(bench.Take(), Frames{"705#00"});
}

TEST(CanDriveServices, StoredBitTimingHoldsFromTheNextPowerOn) {
    ServicesBench bench;
    bench.StartQuietly();
    bench.Run({{kAllConfiguration, {}},
               {"7E5#1300030000000000", {kTimingConfigured}},  // 250 kbit/s, not activated
               {"7E5#1700000000000000", {kStored}},
               {kAllWaiting, {}},
               {kReadDeviceType5, {kDeviceType5}}});
    bench.rates.clear();
    bench.PowerCycle();
    EXPECT_EQ(bench.rates, std::vector<unsigned>{250});
    EXPECT_EQ(bench.Take(), Frames{"705#00"});
    EXPECT_EQ(bench.services.Lss().BitRateKbit(), 250u);
}

TEST(CanDriveServices, TheDrivesSilenceAndAnswerFaultsHoldForLssAndRegisterAnswers) {
    ServicesBench bench;
    bench.StartQuietly();
    bench.Run({{kAllConfiguration, {}}});
    bench.can.SetFault(Fault(CanFault::Kind::kMute));
    bench.Run({{"7E5#5E00000000000000", {}}, {"01406041#R", {}}});
    bench.can.SetFault(Fault(CanFault::Kind::kNoAnswer, 0ms, 2));
    bench.Run({{"7E5#5E00000000000000", {}},
               {"01406041#R", {}},
               {"7E5#5E00000000000000", {"7E4#5E05000000000000"}},
               {"01406041#R", {"01406041#5002"}}});
    bench.can.SetFault(Fault(CanFault::Kind::kLate, 20ms, 1));
    bench.Run({{"7E5#5E00000000000000", {}}});
    bench.Advance(20ms);
    EXPECT_EQ(bench.Take(), Frames{"7E4#5E05000000000000"});
    bench.can.SetFault({});
    bench.can.SetPresent(false);
    bench.Run({{"7E5#5E00000000000000", {}}, {"01406041#R", {}}});
    bench.can.SetPresent(true);
    bench.Run({{"7E5#5E00000000000000", {"7E4#5E05000000000000"}}});
}

TEST(CanDriveServices, RegisterFramesInEveryNmtStateWithChangesSentByThemselves) {
    ServicesBench bench;
    bench.StartQuietly();
    bench.Run({
        {"01406041#R", {"01406041#5002"}},
        {"00006041#R", {"01406041#5002"}},  // node 0: every drive
        {"01806041#R", {}},                 // node 6
        {"000#0205", {}},                   // stopped: the register protocol still answers
        {"01406041#R", {"01406041#5002"}},
        {"01452000#01", {}},                   // statusword on change (0x2000:5 = 1)
        {"01406040#0600", {"01406041#3102"}},  // shutdown: the new statusword comes by itself
    });
    EXPECT_EQ(bench.drive->State(), sim::Cia402State::kReadyToSwitchOn);
    // Sent by itself, not an answer: the answer faults leave it.
    bench.can.SetFault(Fault(CanFault::Kind::kNoAnswer));
    bench.Run({{"01406040#0700", {"01406041#3302"}}, {"01406041#R", {}}});
}

}  // namespace
}  // namespace kinetra::simcan::testing
