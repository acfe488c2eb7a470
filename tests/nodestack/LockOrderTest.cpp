// The lock exports against the running process thread: an application that brackets its work with
// CcmEnterCriticalSection{Pdo,Sdoc}Process ... Leave and calls the stack inside the bracket (a TPDO
// sent, an SDO transfer started) while the process thread runs a TPDO with a 1 ms event timer and
// the SDO client's timer. Both sides take the locks in one order, so neither waits for the other
// for ever.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "FakeStack.h"

namespace kinetra::nodestack::test {
namespace {

constexpr std::uint8_t kMaster = 127;
constexpr std::uint16_t kClient = 0x1280;
constexpr std::uint8_t kServer = 5;
constexpr std::uint16_t kTpdo = 0x1800;
constexpr std::uint32_t kTpdoCobId = 0x1FF;
constexpr std::uint32_t kVariableMapping = 0x20000020;  // 0x2000:0, 32 bits
constexpr std::uint16_t kEventTimerMs = 1;
constexpr SdocClientEntry kClientEntry{0x0F, 0, kClient, 0x580 + kServer, 0x600 + kServer, kServer};
constexpr int kRounds = 20000;
// A bracketed run that has finished no round for that long is taken for a deadlock: the threads
// stay stuck, so the test reports and ends the process instead of waiting at its tear-down. (Only
// a stall counts: a slowed-down machine may take minutes for all rounds.)
constexpr auto kDeadlockBound = std::chrono::seconds(60);

// Device type, error register, producer heartbeat time, one SDO client, TPDO 0x1800 / 0x1A00 and
// the application's variable 0x2000, mappable.
class LockDictionary {
  public:
    LockDictionary() {
        tpdoCommunication_ = {{{0, OBD_UNSIGNED8, OBD_READ | OBD_CONST, &kFive, nullptr},
                               {1, OBD_UNSIGNED32, kRw, &kNotValid, &tpdo[0].cobId},
                               {2, OBD_UNSIGNED8, kRw, &kAsync, &tpdo[0].transmissionType},
                               {3, OBD_UNSIGNED16, kRw, &kZero16, &tpdo[0].inhibitTime},
                               {5, OBD_UNSIGNED16, kRw, &kZero16, &tpdo[0].eventTimer}}};
        tpdoMapping_[0] = {0, OBD_UNSIGNED8, kRw, &kZero8, &tpdo[0].mappingCount};
        for (std::uint8_t sub = 1; sub <= 8; ++sub) {
            tpdoMapping_[sub] = {sub, OBD_UNSIGNED32, kRw, &kZero32, &tpdo[0].mapping[sub - 1].value};
        }
        SdocClient& c = clients[0];
        client_ = {{{0, OBD_UNSIGNED8, OBD_READ | OBD_CONST, &kThree, nullptr},
                    {1, OBD_UNSIGNED32, kRw, &kNotValid, &c.cobIdClientToServer},
                    {2, OBD_UNSIGNED32, kRw, &kNotValid, &c.cobIdServerToClient},
                    {3, OBD_UNSIGNED8, kRw, &kOne, &c.serverNodeId}}};
        int i = 0;
        communication_[i++] = {0x1000, 1, deviceType_, nullptr};
        communication_[i++] = {0x1001, 1, errorRegister_, nullptr};
        communication_[i++] = {0x1017, 1, producerTime_, &HbpCbConfigHeartbeat};
        communication_[i++] = {kClient, 4, client_.data(), &SdocCbConfigClient};
        communication_[i++] = {kTpdo, 5, tpdoCommunication_.data(), &PdoCbConfigCommu};
        communication_[i++] = {kTpdo | 0x200, 9, tpdoMapping_.data(), &PdoCbConfigMapp};
        communication_[i] = {OBD_END_INDEX, 0, reinterpret_cast<const ObdSubEntry*>(&kEndMarker), nullptr};
        manufacturer_[0] = {0x2000, 1, variable_, nullptr};
        manufacturer_[1] = {OBD_END_INDEX, 0, nullptr, nullptr};
    }
    LockDictionary(const LockDictionary&) = delete;
    LockDictionary& operator=(const LockDictionary&) = delete;

    void Configure(CcmModuleParams* params) {
        params->obdCommunication = communication_.data();
        params->obdManufacturer = manufacturer_.data();
        params->sdocTable = clients.data();
        params->sdocCount = static_cast<std::uint8_t>(clients.size());
        params->tpdoTable = tpdo.data();
        params->tpdoCount = static_cast<std::uint16_t>(tpdo.size());
    }

    std::array<SdocClient, 1> clients{};
    std::array<PdoRecord, 1> tpdo{};

  private:
    static constexpr std::uint8_t kRw = OBD_READ | OBD_WRITE;
    static constexpr std::uint8_t kZero8 = 0;
    static constexpr std::uint8_t kOne = 1;
    static constexpr std::uint8_t kThree = 3;
    static constexpr std::uint8_t kFive = 5;
    static constexpr std::uint8_t kAsync = 255;
    static constexpr std::uint16_t kZero16 = 0;
    static constexpr std::uint32_t kZero32 = 0;
    static constexpr std::uint32_t kNotValid = 0x80000000u;
    static constexpr std::uint32_t kDeviceType = 0x00020192;
    static constexpr std::uint32_t kEndMarker = OBD_END_MARKER;

    std::uint32_t deviceTypeValue_ = 0;
    std::uint8_t errorRegisterValue_ = 0;
    std::uint16_t producerTimeValue_ = 0;
    ObdVarRecord variableRecord_{};
    const ObdSubEntry deviceType_[1] = {{0, OBD_UNSIGNED32, OBD_READ, &kDeviceType, &deviceTypeValue_}};
    const ObdSubEntry errorRegister_[1] = {{0, OBD_UNSIGNED8, OBD_READ, &kZero8, &errorRegisterValue_}};
    const ObdSubEntry producerTime_[1] = {{0, OBD_UNSIGNED16, kRw, &kZero16, &producerTimeValue_}};
    const ObdSubEntry variable_[1] = {
        {0, OBD_UNSIGNED32, kRw | OBD_MAPPABLE | OBD_VAR, nullptr, &variableRecord_}};
    std::array<ObdSubEntry, 4> client_{};
    std::array<ObdSubEntry, 5> tpdoCommunication_{};
    std::array<ObdSubEntry, 9> tpdoMapping_{};
    std::array<ObdIndexRecord, 7> communication_{};
    std::array<ObdIndexRecord, 2> manufacturer_{};
};

std::uint32_t variable = 0;  // the application's value that the TPDO carries

class LockOrder : public FakeStackWith<LockDictionary> {
  protected:
    LockOrder() : FakeStackWith(0x600 + kServer, 0x580 + kServer) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FakeStackWith::SetUp());
        ASSERT_EQ(CcmSdocDefineClientTab(&kClientEntry, 1), CCM_OK);
        const VarTabEntry bind{
            VAR_TAKE_SIZE | VAR_TAKE_DATA, 0x2000, 0, sizeof variable, &variable, nullptr, 0};
        ASSERT_EQ(CcmDefineVarTab(&bind, 1), CCM_OK);
        PdoTabEntry pdo{};
        pdo.flags = PDO_TAB_COB_ID | PDO_TAB_TRANSMISSION_TYPE | PDO_TAB_EVENT_TIMER | PDO_TAB_MAPPING;
        pdo.communicationIndex = kTpdo;
        pdo.cobId = kTpdoCobId;
        pdo.transmissionType = 255;
        pdo.eventTimer = kEventTimerMs;
        pdo.mappingCount = 1;
        pdo.mapping[0] = kVariableMapping;
        ASSERT_EQ(CcmDefinePdoTab(&pdo, 1), CCM_OK);
        ASSERT_EQ(CcmSendNmtCommand(kMaster, NMT_CMD_START), CCM_OK);
        ASSERT_EQ(ObdGetNodeState(), NMT_STATE_OPERATIONAL);
        // The process thread sends the TPDO on its own by now, every millisecond.
        ASSERT_TRUE(bridge.WaitUntil([this] { return SentFrames(bridge, kTpdoCobId).size() >= 3; }));
    }

    // Runs `round` kRounds times on a thread of its own; fails, and ends the process, when no round
    // has finished within the bound.
    static void RunRounds(const std::function<void(int)>& round) {
        std::atomic<int> finished{0};
        std::packaged_task<void()> task([&round, &finished] {
            for (int i = 0; i < kRounds; ++i) {
                round(i);
                finished.store(i + 1, std::memory_order_relaxed);
            }
        });
        std::future<void> done = task.get_future();
        std::thread worker(std::move(task));
        int seen = 0;
        while (done.wait_for(kDeadlockBound) != std::future_status::ready) {
            const int now = finished.load(std::memory_order_relaxed);
            if (now == seen) {
                std::fprintf(stderr,
                             "The bracketed calls and the process thread wait for each other: deadlock.\n");
                std::fflush(stderr);
                std::_Exit(EXIT_FAILURE);
            }
            seen = now;
        }
        worker.join();
    }
};

TEST_F(LockOrder, TpdoSentInsideThePdoBracket) {
    const std::size_t before = SentFrames(bridge, kTpdoCobId).size();
    RunRounds([](int i) {
        CcmEnterCriticalSectionPdoProcess();
        variable = static_cast<std::uint32_t>(i);
        std::this_thread::yield();  // the application's own work in the bracket
        EXPECT_EQ(CcmSendPdo(kTpdo), CCM_OK);
        CcmLeaveCriticalSectionPdoProcess();
    });
    const std::vector<Bytes> sent = SentFrames(bridge, kTpdoCobId);
    ASSERT_GE(sent.size(), before + kRounds);
    // Each value written inside a bracket went out, in order (the event timer's sends between).
    std::uint32_t next = 0;
    for (const Bytes& frame : sent) {
        ASSERT_EQ(frame.size(), 4u);
        const std::uint32_t value =
            frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<std::uint32_t>(frame[3]) << 24;
        next += value == next ? 1 : 0;
    }
    EXPECT_EQ(next, static_cast<std::uint32_t>(kRounds));
}

TEST_F(LockOrder, TransferStartedInsideTheSdoClientBracket) {
    // Frames keep arriving for the client, so the process thread runs the SDO client's step (under
    // its lock) on every receive wake while the application works in its bracket.
    std::atomic<bool> feeding{true};
    std::thread feeder([this, &feeding] {
        while (feeding.load()) {
            if (bridge.Pending() == 0) {
                bridge.Deliver({FakeBridge::Data(0x580 + kServer, {0x80, 0x00, 0x30, 0x00, 0, 0, 0, 8})});
            }
            std::this_thread::yield();
        }
    });
    RunRounds([](int) {
        std::uint32_t value = 0;
        const SdoTransfer t{kClient, 0x1000, 0, &value, sizeof value, 0, SDO_UPLOAD, nullptr};
        CcmEnterCriticalSectionSdocProcess();
        std::this_thread::yield();  // the application's own work in the bracket
        EXPECT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
        CcmLeaveCriticalSectionSdocProcess();
        // No server answers: the transfer is ended here, its result read, before the next one. The
        // client then owes the answer to its request, also taken down and defined again: every
        // round after the first reads a probe first, and sends one request.
        EXPECT_EQ(CcmSdocAbort(kClient, SDO_ABORT_GENERAL), CCM_OK);
        std::uint32_t state = 0;
        std::uint32_t code = 0;
        EXPECT_EQ(CcmSdocGetState(kClient, &state, &code), CCM_OK);
        EXPECT_EQ(SdocUndefineClient(kClient), CCM_OK);
        EXPECT_EQ(CcmSdocDefineClientTab(&kClientEntry, 1), CCM_OK);
    });
    feeding.store(false);
    feeder.join();
    // Every transfer sent one request.
    std::size_t requests = 0;
    for (const Bytes& frame : Requests()) {
        requests += frame[0] == 0x40 ? 1 : 0;
    }
    EXPECT_EQ(requests, static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace kinetra::nodestack::test
