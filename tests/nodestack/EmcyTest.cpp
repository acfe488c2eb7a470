// The emergency producer and consumer through the whole stack with a fake bridge: the frames the
// master sends, its error register and error history, the emergency COB-ID object, the frame's own
// emergencies, and the consumer's producer list and received emergencies.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "Ccm.h"
#include "DriverSetup.h"
#include "EmcyObjects.h"
#include "FakeBridge.h"
#include "FakeStack.h"
#include "StackMemory.h"

namespace kinetra::nodestack::test {
namespace {

constexpr std::uint8_t kMaster = 127;
constexpr std::uint8_t kDepth = 4;
constexpr std::uint8_t kProducers = 10;

class EmcyDictionary : public EmcyObjects<kDepth> {
  public:
    EmcyDictionary() {
        int i = 0;
        communication_[i++] = {0x1000, 1, deviceType_, nullptr};
        ObdIndexRecord* next = &communication_[i];
        AddTo(next);
        i = static_cast<int>(next - communication_.data());
        communication_[i++] = {0x1017, 1, producerTime_, &HbpCbConfigHeartbeat};
        communication_[i] = {OBD_END_INDEX, 0, reinterpret_cast<const ObdSubEntry*>(&kEndMarker), nullptr};
    }
    EmcyDictionary(const EmcyDictionary&) = delete;
    EmcyDictionary& operator=(const EmcyDictionary&) = delete;

    void Configure(CcmModuleParams* params) {
        params->obdCommunication = communication_.data();
        EmcyObjects::Configure(params);
        params->emccTable = producers.data();
        params->emccCount = kProducers;
    }

    std::array<EmccRecord, kProducers> producers{};

  private:
    static constexpr std::uint32_t kDeviceType = 0x00020192;
    static constexpr std::uint32_t kEndMarker = OBD_END_MARKER;

    std::uint32_t deviceTypeValue_ = 0;
    const ObdSubEntry deviceType_[1] = {{0, OBD_UNSIGNED32, OBD_READ, &kDeviceType, &deviceTypeValue_}};
    static constexpr std::uint16_t kZero16 = 0;
    std::uint16_t producerTimeValue_ = 0;
    const ObdSubEntry producerTime_[1] = {{0, OBD_UNSIGNED16, OBD_READ | OBD_WRITE, &kZero16, &producerTimeValue_}};
    std::array<ObdIndexRecord, 6> communication_{};
};

EmcyDictionary& dictionary = *new EmcyDictionary;  // outlives the stack's shut-down at exit
StackMemory& memory = *new StackMemory(20, 20);

struct AppEvents {
    std::mutex lock;
    std::vector<std::pair<int, Bytes>> emergencies;  // node id, bytes
};
AppEvents& appEvents = *new AppEvents;

int ModuleConfig(CcmModuleParams* params) {
    memory.Fill(params);
    dictionary.Configure(params);
    return 0;
}

int AppEvent(int source, int event, std::uintptr_t info, int, int) {
    CountStart(source);
    if (source == CCM_SOURCE_EMCC) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(info);
        std::lock_guard guard(appEvents.lock);
        appEvents.emergencies.emplace_back(event, Bytes(bytes, bytes + 10));
    }
    return 0;
}

class Emcy : public ::testing::Test {
  protected:
    void SetUp() override {
        record = StackRecord(kMaster, &ModuleConfig, &AppEvent);
        ASSERT_EQ(StartOnFakeBridge(bridge, record), CCM_OK);
        std::lock_guard lock(CcmProcessLock());
        ASSERT_EQ(EmcpNmtEvent(4), CCM_OK);
        std::lock_guard guard(appEvents.lock);
        appEvents.emergencies.clear();
    }
    void TearDown() override {
        ObdSetNodeState(0);
        EmccSetEventCallback(nullptr);
        EXPECT_EQ(CcmShutDownCANopen(), CCM_OK);
    }

    std::vector<Bytes> Sent(std::uint32_t id) const { return SentFrames(bridge, id); }

    static int Send(std::uint16_t code, std::uint8_t errorRegister, std::uint16_t info = 0,
                    std::array<std::uint8_t, 5> manufacturer = {}) {
        EmcyRecord r{code, errorRegister, {}, info};
        std::copy(manufacturer.begin(), manufacturer.end(), r.manufacturer);
        return EmcpSendEmergency(&r);
    }

    static std::vector<std::uint32_t> History() {
        return {dictionary.history, dictionary.history + dictionary.historyCount};
    }

    FakeBridge bridge;
    CcmInitRecord record{};
};

TEST_F(Emcy, WithoutACobIdNothingIsSentButTheHistoryAndRegisterAreKept) {
    EXPECT_EQ(dictionary.emergencyId, 0x80000000u);
    ASSERT_EQ(Send(0x8110, 0x11), CCM_OK);
    EXPECT_EQ(History(), std::vector<std::uint32_t>{0x00008110});
    EXPECT_EQ(dictionary.errorRegister, 0x11);
    EXPECT_EQ(bridge.Count("write"), 0);
}

TEST_F(Emcy, FullHistoryDropsTheOldestEntry) {
    for (std::uint16_t n = 1; n <= 5; ++n) {
        ASSERT_EQ(Send(static_cast<std::uint16_t>(0x1000 + n), 0x01, n), CCM_OK);
    }
    EXPECT_EQ(History(), (std::vector<std::uint32_t>{0x00051005, 0x00041004, 0x00031003, 0x00021002}));
}

TEST_F(Emcy, EmergencyIdObjectSendsFramesAndErrorResetLeavesTheHistory) {
    const std::uint32_t id = 0x81;
    ASSERT_EQ(CcmWriteObject(0x1014, 0, &id, 4), CCM_OK);
    ASSERT_EQ(Send(0x8120, 0x11, 7, {1, 2, 3, 4, 5}), CCM_OK);
    ASSERT_EQ(Send(0, 0x00), CCM_OK);
    ASSERT_TRUE(bridge.WaitUntil([&] { return Sent(id).size() == 2; }));
    EXPECT_EQ(Hex(Sent(id)[0]), Hex({0x20, 0x81, 0x11, 1, 2, 3, 4, 5}));
    EXPECT_EQ(Hex(Sent(id)[1]), Hex({0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(History(), std::vector<std::uint32_t>{0x00078120});
    EXPECT_EQ(dictionary.errorRegister, 0);

    const std::uint32_t off = 0x80000081u;
    ASSERT_EQ(CcmWriteObject(0x1014, 0, &off, 4), CCM_OK);
    ASSERT_EQ(Send(0x8110, 0x11), CCM_OK);
    EXPECT_EQ(Sent(id).size(), 2u) << "no COB after bit 31 is set";
}

// The stack's own start-up sets up the emergency producer: a restarted stack sends without any
// further call once 0x1014 holds a COB-ID.
TEST_F(Emcy, StartUpSetsUpTheProducer) {
    ASSERT_EQ(CcmShutDownCANopen(), CCM_OK);
    ASSERT_EQ(StartOnFakeBridge(bridge, record), CCM_OK);
    const std::uint32_t id = 0x81;
    ASSERT_EQ(CcmWriteObject(0x1014, 0, &id, 4), CCM_OK);
    ASSERT_EQ(Send(0x8110, 0x11), CCM_OK);
    ASSERT_TRUE(bridge.WaitUntil([&] { return Sent(id).size() == 1; }));
    EXPECT_EQ(Hex(Sent(id)[0]), Hex({0x10, 0x81, 0x11, 0, 0, 0, 0, 0}));
}

TEST_F(Emcy, StoppedMasterSendsNothingButKeepsTheHistory) {
    const std::uint32_t id = 0x81;
    ASSERT_EQ(CcmWriteObject(0x1014, 0, &id, 4), CCM_OK);
    ObdSetNodeState(4);
    ASSERT_EQ(Send(0x8110, 0x11), CCM_OK);
    EXPECT_EQ(Sent(id).size(), 0u);
    EXPECT_EQ(History(), std::vector<std::uint32_t>{0x00008110});
    EXPECT_EQ(dictionary.errorRegister, 0x11);
}

TEST_F(Emcy, NmtResetFreesTheCobAndRebuildDefinesIt) {
    const std::uint32_t id = 0x85;
    ASSERT_EQ(CcmWriteObject(0x1014, 0, &id, 4), CCM_OK);
    {
        std::lock_guard lock(CcmProcessLock());
        ASSERT_EQ(EmcpNmtEvent(3), CCM_OK);
    }
    ASSERT_EQ(Send(0x8110, 0x11), CCM_OK);
    EXPECT_EQ(Sent(id).size(), 0u);
    {
        std::lock_guard lock(CcmProcessLock());
        ASSERT_EQ(EmcpNmtEvent(4), CCM_OK);
    }
    ASSERT_EQ(Send(0x8110, 0x11), CCM_OK);
    ASSERT_TRUE(bridge.WaitUntil([&] { return Sent(id).size() == 1; }));
}

TEST_F(Emcy, ErrorFieldWrites) {
    ASSERT_EQ(Send(0x8110, 0x11), CCM_OK);
    const std::uint8_t one = 1;
    const std::uint8_t zero = 0;
    const std::uint32_t zero32 = 0;
    EXPECT_EQ(CcmWriteObject(0x1003, 0, &one, 1), OBD_ERR_NO_WRITE);
    EXPECT_EQ(CcmWriteObject(0x1003, 1, &zero32, 4), OBD_ERR_READ_ONLY);
    EXPECT_EQ(History(), std::vector<std::uint32_t>{0x00008110});
    ASSERT_EQ(CcmWriteObject(0x1003, 0, &zero, 1), CCM_OK);
    EXPECT_EQ(dictionary.historyCount, 0);
    EXPECT_EQ(dictionary.history[0], 0u);

    ObdCallbackParam param{0x1003, 0, OBD_EVENT_CHECK_WRITE, const_cast<std::uint8_t*>(&one), 0};
    EXPECT_EQ(EmcpCbPreDefinedErrorField(&param), OBD_ERR_NO_WRITE);
    EXPECT_EQ(param.abortCode, 0x06090030u);
    param = {0x1003, 2, OBD_EVENT_CHECK_WRITE, const_cast<std::uint32_t*>(&zero32), 0};
    EXPECT_EQ(EmcpCbPreDefinedErrorField(&param), OBD_ERR_READ_ONLY);
    EXPECT_EQ(param.abortCode, 0x06010002u);
}

TEST_F(Emcy, EmergencyIdThatCannotBeUsedIsRefused) {
    for (const std::uint32_t id : {0x0u, 0x800u, 0x1FFFFFFFu}) {
        SCOPED_TRACE(id);
        ObdCallbackParam param{0x1014, 0, OBD_EVENT_CHECK_WRITE, const_cast<std::uint32_t*>(&id), 0};
        EXPECT_EQ(EmcpCbConfigEmergencyId(&param), COB_ERR_ID_NOT_USABLE);
        EXPECT_EQ(param.abortCode, 0x06040043u);
        EXPECT_EQ(CcmWriteObject(0x1014, 0, &id, 4), COB_ERR_ID_NOT_USABLE);
        EXPECT_EQ(dictionary.emergencyId, 0x80000000u);
    }
}

// The frame's own emergency for a CAN warning goes out through the producer.
TEST_F(Emcy, FrameEmergencyOnCanWarning) {
    const std::uint32_t id = 0x81;
    ASSERT_EQ(CcmWriteObject(0x1014, 0, &id, 4), CCM_OK);
    std::uint16_t status = CAN_STATUS_WARNING;
    {
        std::lock_guard lock(CcmProcessLock());
        CcmCanEvent(&status, CCM_EVENT_CAN_STATUS);
    }
    ASSERT_TRUE(bridge.WaitUntil([&] { return Sent(id).size() == 1; }));
    EXPECT_EQ(Hex(Sent(id)[0]), Hex({0x20, 0x81, 0x11, 0, 0, 0, 0, 0}));
    EXPECT_EQ(History(), std::vector<std::uint32_t>{0x00008120});
}

TEST_F(Emcy, ProducerListOfTheConsumer) {
    EXPECT_EQ(EmccAddProducerNode(0), CCM_OK);
    EXPECT_EQ(EmccAddProducerNode(128), EMCC_ERR_NODE_ID);
    EXPECT_EQ(EmccDeleteProducerNode(0), CCM_OK);
    EXPECT_EQ(EmccDeleteProducerNode(128), EMCC_ERR_NODE_ID);
    EXPECT_EQ(EmccDeleteProducerNode(5), EMCC_ERR_NOT_LISTED);
    const std::uint8_t nodes[kProducers] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(CcmEmccDefineProducerTab(nodes, kProducers), CCM_OK);
    EXPECT_EQ(EmccAddProducerNode(11), EMCC_ERR_TABLE_FULL);
    EXPECT_EQ(EmccAddProducerNode(5), EMCC_ERR_LISTED);
    ASSERT_EQ(EmccDeleteProducerNode(5), CCM_OK);
    EXPECT_EQ(EmccAddProducerNode(11), CCM_OK);
    const std::uint8_t more[] = {12, 13};
    EXPECT_EQ(CcmEmccDefineProducerTab(more, 2), EMCC_ERR_TABLE_FULL);
    EXPECT_EQ(CcmEmccDefineProducerTab(nullptr, 0), CCM_OK);
}

TEST_F(Emcy, ReceivedEmergenciesReachTheApplication) {
    ASSERT_EQ(CcmInitEmcc(), CCM_OK);
    ASSERT_EQ(EmccAddProducerNode(5), CCM_OK);
    bridge.Deliver({FakeBridge::Data(0x85, {0x10, 0x23, 0x05, 1, 2, 3, 4, 5}), FakeBridge::Data(0x86, {1, 2}),
                    FakeBridge::Data(0x85, {0x00, 0x00, 0x00})});
    ASSERT_TRUE(bridge.WaitUntil([&] {
        std::lock_guard guard(appEvents.lock);
        return appEvents.emergencies.size() >= 2;
    }));
    std::lock_guard guard(appEvents.lock);
    ASSERT_EQ(appEvents.emergencies.size(), 2u) << "node 6 is not listed";
    EXPECT_EQ(appEvents.emergencies[0].first, 5);
    EXPECT_EQ(Hex(appEvents.emergencies[0].second), Hex({0x10, 0x23, 0x05, 1, 2, 3, 4, 5, 0, 0}));
    EXPECT_EQ(Hex(appEvents.emergencies[1].second), Hex({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
        << "a short frame leaves nothing of the one before";
}

}  // namespace
}  // namespace kinetra::nodestack::test
