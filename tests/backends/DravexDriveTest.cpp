// End to end: Dravex2 over each CAN back-end (library types 1 and 2, where the adapter carries
// register frames) against simulated drives of both families on the virtual CAN bus: listing them,
// connecting, reading their identity and statusword, writing the controlword and a mode the drive
// keeps, and the statusword the drive sends by itself when it changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DravexTestSupport.h"
#include "StatuswordDrive.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/sim/SimConstants.h"
#include "kinetra/sim/SimDrive.h"
#include "kinetra/simcan/HubDrive.h"

namespace kinetra::backend::testing {
namespace {

// Answer time-out of a read the drive answers: generous, so that a loaded machine still meets it.
constexpr int kReadMs = 5000;
constexpr std::uint16_t kShutdown = 0x0006;

// Statuswords the drive sent by itself, as Dravex2's handler got them.
struct Statuswords {
    std::mutex lock;
    std::vector<std::pair<int, std::uint32_t>> seen;
};
Statuswords& Seen() {
    static Statuswords seen;
    return seen;
}
int RecordStatusword(int nodeId, std::uint32_t low, std::uint32_t /*high*/) {
    std::lock_guard guard(Seen().lock);
    Seen().seen.emplace_back(nodeId, low);
    return 0;
}
int IgnoreChannelCall(int, int) {
    return 0;
}

class DravexWithDrives : public BackendHubFixture, public ::testing::WithParamInterface<DravexCase> {
  protected:
    void SetUp() override {
        BackendHubFixture::SetUp();
        std::lock_guard guard(Seen().lock);
        Seen().seen.clear();
    }

    void TearDown() override {
        dravex_.Close();
        drives_.clear();
        BackendHubFixture::TearDown();
    }

    // A drive on can0 at 1000 kbit/s; with statuswordOnChange it sends its statusword when it changes.
    std::shared_ptr<sim::SimDrive> AddDrive(DriveFamily family, std::uint8_t nodeId,
                                            bool statuswordOnChange) {
        sim::DriveConfig config;
        config.family = family;
        config.nodeId = nodeId;
        if (statuswordOnChange) {
            kinetra::test::SendStatuswordOnChange(config);
        }
        auto model = std::make_shared<sim::SimDrive>(config);
        simcan::HubDriveOptions options;
        options.bus = "can0";
        options.hubAddress = Address();
        options.connectTimeoutMs = kReadMs;  // a busy machine may take longer than the drive's second
        drives_.push_back(std::make_unique<simcan::HubDrive>(model, options));
        EXPECT_EQ(drives_.back()->Start(), 0);
        return model;
    }

    void Start() { dravex_.Open(GetParam(), BACKEND_BITRATE_1M, IgnoreChannelCall); }

    std::vector<std::unique_ptr<simcan::HubDrive>> drives_;
    DravexCanChannel dravex_;
};

TEST_P(DravexWithDrives, ListConnectReadWriteAndFollowTheStatusword) {
    const auto k204 = AddDrive(DriveFamily::kK204, 3, false);
    const auto k388 = AddDrive(DriveFamily::kK388, 9, true);
    Start();

    std::uint8_t ids[kDrxNodesPerChannel] = {};
    int count = -1;
    ASSERT_EQ(drxCIChannelEnumMC(dravex_.channel, ids, &count, 500), DRX_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(ids[0], 3);
    EXPECT_EQ(ids[1], 9);

    const struct {
        int nodeId;
        std::uint32_t productCode;
        const sim::SimDrive& drive;
    } expected[] = {{3, kProductCodeK204First, *k204}, {9, kProductCodeK388, *k388}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.nodeId);
        int node = 0;
        ASSERT_EQ(drxMCConnect(dravex_.channel, e.nodeId, kReadMs, &node), DRX_OK);
        std::uint32_t product = 0;
        ASSERT_EQ(DravexMCGetRegister(node, 0x1018, 2, &product, 4, kReadMs), DRX_OK);
        EXPECT_EQ(product, e.productCode);
        std::uint16_t statusword = 0;
        ASSERT_EQ(DravexMCGetRegister(node, 0x6041, 0, &statusword, 2, kReadMs), DRX_OK);
        EXPECT_EQ(statusword, e.drive.Peek(0x6041, 0)->Bits());
        ASSERT_EQ(drxMCDisconnect(node), DRX_OK);
    }

    // The k388 drive goes from switch on disabled to ready to switch on and says so by itself.
    int node = 0;
    ASSERT_EQ(drxMCConnect(dravex_.channel, 9, kReadMs, &node), DRX_OK);
    ASSERT_EQ(drxMCCEDCSetStatusWordEventHandler(node, RecordStatusword), DRX_OK);
    const std::uint64_t before = k388->Peek(0x6041, 0)->Bits();
    ASSERT_EQ(DravexMCSetRegister(node, 0x6040, 0, &kShutdown, 2), DRX_OK);
    ASSERT_TRUE(WaitUntil([&] { return k388->Peek(0x6041, 0)->Bits() != before; }));
    const std::uint32_t after = static_cast<std::uint32_t>(k388->Peek(0x6041, 0)->Bits());
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard guard(Seen().lock);
        return std::find(Seen().seen.begin(), Seen().seen.end(), std::make_pair(9, after)) !=
               Seen().seen.end();
    })) << std::hex
        << after;

    // A mode the drive keeps, read back through the drive.
    const std::int8_t mode = 3;  // profile velocity
    ASSERT_EQ(DravexMCSetRegister(node, 0x6060, 0, &mode, 1), DRX_OK);
    ASSERT_TRUE(WaitUntil([&] { return k388->Peek(0x6060, 0)->Bits() == 3; }));
    std::int8_t readBack = 0;
    ASSERT_EQ(DravexMCGetRegister(node, 0x6060, 0, &readBack, 1, kReadMs), DRX_OK);
    EXPECT_EQ(readBack, mode);
}

INSTANTIATE_TEST_SUITE_P(Backends, DravexWithDrives, ::testing::ValuesIn(kRegisterFrameCases),
                         DravexCaseName);

}  // namespace
}  // namespace kinetra::backend::testing
