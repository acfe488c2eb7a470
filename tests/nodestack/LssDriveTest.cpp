// The LSS master through the whole CAN path: libnodestack.so, libcanbridge.so, the Vcigate
// back-end over its adapter stand-in and the virtual CAN bus, against the LSS slaves of two
// simulated k204 drives.
#include <gtest/gtest.h>

#include <functional>

#include "HubFixture.h"
#include "kinetra/families/ProductCodes.h"

namespace kinetra::nodestack::test {
namespace {

constexpr std::uint8_t kFirstNode = 1;
constexpr std::uint8_t kSecondNode = 2;
constexpr std::uint32_t kFirstSerial = 0x00A00010;
constexpr std::uint32_t kSecondSerial = 0x00A00011;

// A service the drives answer. The fixture gives the master a 100 ms answer time-out (the stack's
// default of 10 ms leaves an answer through the hub no room on a loaded machine: sanitizer builds,
// parallel tests); an answer that still comes later is asked for again (at most three times).
int Answered(const std::function<int()>& service) {
    int result = LSS_ERR_NO_ANSWER;
    for (int attempt = 0; attempt < 3 && result == LSS_ERR_NO_ANSWER; ++attempt) {
        result = service();
    }
    return result;
}

class LssDrive : public HubFixture {
  protected:
    LssDrive() : HubFixture({{kFirstNode, kFirstSerial}, {kSecondNode, kSecondSerial}}) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartHubAndDrives());
        ASSERT_NO_FATAL_FAILURE(StartMaster(1000));  // 100 ms
        first = drives[0].get();
        second = drives[1].get();
    }

    LssIdentifyRange Range(std::uint32_t serialLow, std::uint32_t serialHigh) const {
        return {sim::kSimVendorId, kProductCodeK204First, sim::kSimRevision, sim::kSimRevision, serialLow,
                serialHigh};
    }

    simcan::HubDrive* first = nullptr;
    simcan::HubDrive* second = nullptr;
};

// Services nobody answers come first: LSS answers carry nothing that ties them to a request, so a
// second drive's late answer to an earlier identification would be taken for the next one's.
TEST_F(LssDrive, FindsSelectsAndConfiguresOneDrive) {
    EXPECT_EQ(CcmLssmSwitchMode(LSS_MODE_WAITING, nullptr), LSS_ERR_WRONG_MODE);
    LssIdentifyRange range = Range(kSecondSerial + 1, kSecondSerial + 100);
    EXPECT_EQ(CcmLssmIdentifySlave(&range), LSS_ERR_NO_ANSWER);
    EXPECT_EQ(CcmLssmIdentifySlave(nullptr), LSS_ERR_NO_ANSWER) << "both drives have a node id";
    const LssIdentity absent{sim::kSimVendorId, kProductCodeK204First, sim::kSimRevision, kSecondSerial + 1};
    EXPECT_EQ(CcmLssmSwitchMode(LSS_MODE_SELECTIVE, &absent), LSS_ERR_NO_ANSWER);

    // Both drives in the range answer, the first answer ends the wait.
    range = Range(kFirstSerial, kSecondSerial);
    EXPECT_EQ(Answered([&] { return CcmLssmIdentifySlave(&range); }), CCM_OK);

    const LssIdentity identity{sim::kSimVendorId, kProductCodeK204First, sim::kSimRevision, kSecondSerial};
    ASSERT_EQ(Answered([&] { return CcmLssmSwitchMode(LSS_MODE_SELECTIVE, &identity); }), CCM_OK);
    LssIdentity inquired{};
    std::uint8_t node = 0;
    ASSERT_EQ(Answered([&] { return CcmLssmInquireIdentity(0x1F, &inquired, &node); }), CCM_OK);
    EXPECT_EQ(inquired.vendorId, sim::kSimVendorId);
    EXPECT_EQ(inquired.productCode, kProductCodeK204First);
    EXPECT_EQ(inquired.revisionNumber, sim::kSimRevision);
    EXPECT_EQ(inquired.serialNumber, kSecondSerial) << "only the selected drive answered";
    EXPECT_EQ(node, kSecondNode);

    EXPECT_EQ(Answered([&] { return CcmLssmConfigureNodeId(0x80); }), LSS_ERR_SLAVE_ERROR);
    EXPECT_EQ(Answered([&] { return CcmLssmConfigureNodeId(9); }), CCM_OK);
    const LssBitTiming outside{0, CDRV_BTR_TABLE_SIZE};
    EXPECT_EQ(CcmLssmConfigureBitTiming(&outside), CCM_ERR_NO_BTR);
    const LssBitTiming otherTable{1, 2};
    EXPECT_EQ(Answered([&] { return CcmLssmConfigureBitTiming(&otherTable); }), LSS_ERR_SLAVE_ERROR);
    EXPECT_EQ(Answered([&] { return CcmLssmStore(); }), CCM_OK);
    EXPECT_EQ(second->Can().Drive()->StoredCanNodeId(), 9);
    EXPECT_EQ(first->Can().Drive()->StoredCanNodeId(), kFirstNode) << "the other drive was not selected";
    EXPECT_EQ(CcmLssmSwitchMode(LSS_MODE_WAITING, nullptr), CCM_OK);
}

// Both drives and the master move to 500 kbit/s: the drives after the first delay, the master
// with them; the bus works at the new rate.
TEST_F(LssDrive, BitRateSwitchOfTheWholeBus) {
    ASSERT_EQ(CcmLssmSwitchMode(LSS_MODE_CONFIGURATION, nullptr), CCM_OK);
    const LssBitTiming to500{0, 2};
    ASSERT_EQ(Answered([&] { return CcmLssmConfigureBitTiming(&to500); }), CCM_OK);
    ASSERT_EQ(CcmLssmActivateBitTiming(100), CCM_OK);
    EXPECT_EQ(first->BitRateKbit(), 500u);
    EXPECT_EQ(second->BitRateKbit(), 500u);
    LssIdentity inquired{};
    EXPECT_EQ(Answered([&] { return CcmLssmInquireIdentity(LSS_FLAG_VENDOR, &inquired, nullptr); }), CCM_OK)
        << "heard at 500 kbit/s";
    EXPECT_EQ(inquired.vendorId, sim::kSimVendorId);
    ASSERT_EQ(CcmLssmSwitchMode(LSS_MODE_WAITING, nullptr), CCM_OK);
    const LssIdentifyRange range = Range(kFirstSerial, kFirstSerial);
    EXPECT_EQ(Answered([&] { return CcmLssmIdentifySlave(&range); }), CCM_OK);
}

}  // namespace
}  // namespace kinetra::nodestack::test
