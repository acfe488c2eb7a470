// The stack over the bridge and a scripted back-end whose frames the bridge's receive thread does
// not get to take (a loaded machine): an SDO answer the back-end already holds when the client
// judges its time-out is taken, and the transfer ends with it.
#include <gtest/gtest.h>

#include "BridgeFixture.h"
#include "Cdrv.h"
#include "FakeStack.h"
#include "WaitUntil.h"

namespace kinetra::canbridge::test {
namespace {

namespace ns = kinetra::nodestack::test;

constexpr std::uint16_t kClient = 0x1281;
constexpr std::uint8_t kNode = 1;
constexpr std::uint32_t kRequestId = 0x601;
constexpr std::uint32_t kAnswerId = 0x581;
constexpr std::uint32_t kTimeout = 1000;  // 100 ms of the stack's clock

// The bridge's exports as the stack's driver layer binds them from libcanbridge.so.
const kinetra::nodestack::CdrvBridge kBridge{
    &CDrv_GetVersion, &CDrv_InitializeEx, &CDrv_ShutDownEx, &CDrv_ReinitCANControllerEx,
    &CDrv_WriteEx,    &CDrv_ReadEx,       &CDrv_StatusEx};

int ModuleConfig(CcmModuleParams* params) {
    // Both outlive the stack's shut-down at exit.
    static ns::SdoDictionary& dictionary = *new ns::SdoDictionary;
    static ns::StackMemory& memory = *new ns::StackMemory(20, 20);
    memory.Fill(params);
    dictionary.Configure(params);
    return 0;
}

int AppEvent(int source, int, std::uintptr_t, int, int) {
    ns::CountStart(source);
    return 0;
}

class StackTakeIn : public CanbridgeTest {
  protected:
    void SetUp() override {
        CanbridgeTest::SetUp();
        kinetra::nodestack::CdrvUseBridge(&kBridge);
        kinetra::nodestack::CcmUseModules(nullptr);
        CcmInitRecord record = ns::StackRecord(127, &ModuleConfig, &AppEvent);
        record.boardType = CDRV_BOARD_VCIGATE;
        ASSERT_EQ(
            ns::StartStack(record, [](const auto& started) { return kinetra::test::WaitUntil(started); }),
            CCM_OK);
        running_ = true;
        const SdocClientEntry entry{0x0F, 0, kClient, kAnswerId, kRequestId, kNode};
        ASSERT_EQ(CcmSdocDefineClientTab(&entry, 1), CCM_OK);
    }
    void TearDown() override {
        Fake(CDRV_BOARD_VCIGATE).holdWaitingReceives(0);
        if (running_) {
            EXPECT_EQ(CcmShutDownCANopen(), CCM_OK);
        }
        kinetra::nodestack::CdrvUseBridge(nullptr);
        CanbridgeTest::TearDown();
    }

    bool running_ = false;
};

TEST_F(StackTakeIn, AnAnswerTheBackEndHoldsWhenTheTimeOutIsJudgedIsTaken) {
    const FakeBackendControl& fake = Fake(CDRV_BOARD_VCIGATE);
    const int channel = fake.lastChannel();
    fake.holdWaitingReceives(1);
    ns::HeldStackClock clock;
    std::uint8_t value[4] = {};
    const SdoTransfer t{kClient, 0x2000, 1, value, 4, kTimeout, SDO_UPLOAD, nullptr};
    const int sent = fake.sentCount(channel);
    ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
    ASSERT_EQ(fake.waitSent(channel, sent + 1, 10000), 1);
    be::ChannelMessage request{};
    ASSERT_EQ(fake.sentFrame(channel, sent, &request), 0);
    ASSERT_EQ(request.identifier, kRequestId);

    const be::ChannelMessage answer{kAnswerId, 0, 8, {0x43, 0x00, 0x20, 0x01, 0x11, 0x22, 0x33, 0x44}, {}};
    fake.pushFrame(channel, &answer);
    clock.Advance(kTimeout + 1);
    ASSERT_EQ(CcmSendThreadEvent(CCM_FLAG_SDOC_EVENT), CCM_OK);
    std::uint32_t state = SDO_BUSY;
    std::uint32_t abortCode = 0;
    ASSERT_TRUE(kinetra::test::WaitUntil(
        [&] {
            EXPECT_EQ(CcmSdocGetState(kClient, &state, &abortCode), CCM_OK);
            return state != SDO_BUSY;
        },
        10000));
    EXPECT_EQ(state, SDO_DONE) << std::hex << abortCode;
    EXPECT_EQ(value[0], 0x11);
    EXPECT_EQ(value[3], 0x44);
    EXPECT_EQ(fake.sentCount(channel), sent + 1) << "no abort frame";
}

}  // namespace
}  // namespace kinetra::canbridge::test
