// The SDO client through the whole CAN path: libnodestack.so, libcanbridge.so, the Vcigate
// back-end over its adapter stand-in, the virtual CAN bus and a simulated k204 drive on it (or a
// scripted server), with the master's own object dictionary.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HubFixture.h"
#include "ThreadCount.h"
#include "WaitUntil.h"

namespace kinetra::nodestack::test {
namespace {

constexpr std::uint8_t kNode = 1;
constexpr std::uint8_t kAbsentNode = 3;

// The program's client for node n, with its answer time-out (0.1 ms): the program's 100 ms for the
// absent node, whose silence the tests wait out; a patient one for the drive, whose answers come
// late on a loaded machine under a sanitizer.
constexpr std::uint32_t kProgramTimeout = 1000;
constexpr std::uint32_t kPatientTimeout = 50000;
SdocClientEntry Client(std::uint8_t n, std::uint32_t timeout) {
    return {0x0F, timeout, static_cast<std::uint16_t>(0x1280 + n), 0x580u + n, 0x600u + n, n};
}

struct Result {
    std::uint32_t state;
    std::uint32_t abortCode;
};

// One transfer, polled to its end as the main program does. Every transfer ends within its client's
// time-out (twice with a probe); the bound only keeps a broken stack from hanging the test.
Result RunTransfer(std::uint8_t node, std::uint32_t direction, std::uint16_t index, std::uint8_t subindex,
                   void* buffer, std::uint32_t length) {
    const SdoTransfer t{node, index, subindex, buffer, length, 0, direction, nullptr};
    EXPECT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
    Result result{SDO_BUSY, 0};
    EXPECT_TRUE(kinetra::test::WaitUntil(
        [&] {
            EXPECT_EQ(CcmSdocGetState(node, &result.state, &result.abortCode), CCM_OK);
            return result.state != SDO_BUSY;
        },
        2 * kPatientTimeout / 10 + 10000));
    return result;
}

class SdocDrive : public HubFixture {
  protected:
    SdocDrive() : HubFixture({{kNode, {}}}) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartHubAndDrives());
        threadsWithoutMaster = ThreadCount();
        ASSERT_NO_FATAL_FAILURE(StartMasterWithClients());
    }

    void StartMasterWithClients() {
        ASSERT_NO_FATAL_FAILURE(StartMaster());
        const SdocClientEntry clients[] = {Client(kNode, kPatientTimeout),
                                           Client(kAbsentNode, kProgramTimeout)};
        ASSERT_EQ(CcmSdocDefineClientTab(clients, 2), CCM_OK);
    }

    Result Transfer(std::uint8_t node, std::uint32_t direction, std::uint16_t index, std::uint8_t subindex,
                    void* buffer, std::uint32_t length) {
        return RunTransfer(node, direction, index, subindex, buffer, length);
    }

    int threadsWithoutMaster = 0;
};

TEST_F(SdocDrive, ReadsAndWritesTheDrivesObjects) {
    std::uint32_t deviceType = 0;
    Result r = Transfer(kNode, SDO_UPLOAD, 0x1000, 0, &deviceType, 4);
    EXPECT_EQ(r.state, SDO_DONE);
    EXPECT_EQ(r.abortCode, 0u);
    EXPECT_EQ(deviceType, 0x00020192u);

    char name[32] = {};
    r = Transfer(kNode, SDO_UPLOAD, 0x1008, 0, name, sizeof name - 1);
    EXPECT_EQ(r.state, SDO_DONE);
    EXPECT_EQ(std::string(name).rfind("K204", 0), 0u) << name;

    const std::uint16_t period = 250;
    r = Transfer(kNode, SDO_DOWNLOAD, 0x1017, 0, const_cast<std::uint16_t*>(&period), 2);
    EXPECT_EQ(r.state, SDO_DONE);
    std::uint16_t back = 0;
    r = Transfer(kNode, SDO_UPLOAD, 0x1017, 0, &back, 2);
    EXPECT_EQ(r.state, SDO_DONE);
    EXPECT_EQ(back, period);
    const std::uint16_t off = 0;
    EXPECT_EQ(Transfer(kNode, SDO_DOWNLOAD, 0x1017, 0, const_cast<std::uint16_t*>(&off), 2).state, SDO_DONE);
}

TEST_F(SdocDrive, DriveAbortsAndSilenceEndTransfers) {
    std::uint32_t value = 0;
    Result r = Transfer(kNode, SDO_UPLOAD, 0x1234, 0, &value, 4);
    EXPECT_EQ(r.state, SDO_ABORTED_BY_SERVER);
    EXPECT_EQ(r.abortCode, 0x06020000u);
    const std::uint32_t deviceType = 1;
    r = Transfer(kNode, SDO_DOWNLOAD, 0x1000, 0, const_cast<std::uint32_t*>(&deviceType), 4);
    EXPECT_EQ(r.state, SDO_ABORTED_BY_SERVER);
    EXPECT_EQ(r.abortCode, 0x06010002u);
    r = Transfer(kAbsentNode, SDO_UPLOAD, 0x1000, 0, &value, 4);
    EXPECT_EQ(r.state, SDO_ABORTED_BY_CLIENT);
    EXPECT_EQ(r.abortCode, SDO_ABORT_TIMEOUT);
}

// The stack's threads and the bridge's receive thread end with the shut-down, and a new start reads
// again.
TEST_F(SdocDrive, AShutDownLeavesNoThreadAndANewStartReadsAgain) {
    std::uint32_t deviceType = 0;
    EXPECT_EQ(Transfer(kNode, SDO_UPLOAD, 0x1000, 0, &deviceType, 4).state, SDO_DONE);
    ASSERT_EQ(CcmShutDownCANopen(), CCM_OK);
    running = false;
    EXPECT_TRUE(ThreadsBackTo(threadsWithoutMaster));

    ASSERT_NO_FATAL_FAILURE(StartMasterWithClients());
    deviceType = 0;
    EXPECT_EQ(Transfer(kNode, SDO_UPLOAD, 0x1000, 0, &deviceType, 4).state, SDO_DONE);
    EXPECT_EQ(deviceType, 0x00020192u);
}

// A scripted SDO server on the bus: node 6 with one object, 0x607A:0 (4 bytes). On a thread of its
// own it answers the requests of its channel one after the other, in the order they came: a write
// of one of the `late` values kLateWrite after it came, any other write at once, every read kRead
// after it came; an object it does not have is refused ("object does not exist"). With
// `silentOnOthers` it answers nothing about an object it does not have, and any other write kRead
// after it came. A client's abort ends nothing and is not answered. It notes each
// value whose write it confirmed before it sends the confirmation.
class LateSdoServer {
  public:
    static constexpr std::uint8_t kNode = 6;
    static constexpr auto kLateWrite = std::chrono::milliseconds(150);
    static constexpr auto kRead = std::chrono::milliseconds(5);

    LateSdoServer(const std::string& hubAddress, std::set<std::int32_t> late, bool silentOnOthers = false)
        : late_(std::move(late)),
          silentOnOthers_(silentOnOthers),
          joined_(client_.Open("can0", 1000, hubAddress) == 0) {
        if (joined_) {
            thread_ = std::thread([this] { Serve(); });
        }
    }
    ~LateSdoServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    LateSdoServer(const LateSdoServer&) = delete;
    LateSdoServer& operator=(const LateSdoServer&) = delete;

    bool Joined() const { return joined_; }

    bool Confirmed(std::int32_t value) const {
        std::lock_guard lock(mutex_);
        return confirmed_.count(value) != 0;
    }

  private:
    void Serve() {
        while (!stop_.load()) {
            hub::HubMessage message;
            if (client_.Receive(message, 50) != hub::ReceiveResult::kMessage ||
                message.kind != hub::HubMessage::Kind::kFrame || message.frame.id != 0x600u + kNode ||
                message.frame.len != 8 || message.frame.data[0] == 0x80) {
                continue;
            }
            const std::uint8_t* request = message.frame.data;
            hub::CanFrame answer;
            answer.id = 0x580u + kNode;
            answer.len = 8;
            std::copy(request + 1, request + 4, answer.data + 1);
            const bool object = request[1] == 0x7A && request[2] == 0x60 && request[3] == 0;
            std::int32_t value = 0;
            std::memcpy(&value, request + 4, sizeof value);
            const std::uint8_t command = request[0] & 0xE0;
            if (command == 0x40) {
                std::this_thread::sleep_for(kRead);
            }
            if (!object && silentOnOthers_) {
                continue;
            }
            if (!object) {
                Refuse(answer, command == 0x40 || command == 0x20 ? 0x06020000u : 0x05040001u);
            } else if (command == 0x40) {
                answer.data[0] = 0x43;
                std::memcpy(answer.data + 4, &value_, sizeof value_);
            } else if (command == 0x20 && (request[0] & 0x02) != 0) {
                if (late_.count(value) != 0) {
                    std::this_thread::sleep_for(kLateWrite);
                } else if (silentOnOthers_) {
                    std::this_thread::sleep_for(kRead);
                }
                value_ = value;
                answer.data[0] = 0x60;
                std::lock_guard lock(mutex_);
                confirmed_.insert(value);
            } else {
                Refuse(answer, 0x05040001u);
            }
            client_.Send(answer);
        }
    }

    static void Refuse(hub::CanFrame& answer, std::uint32_t code) {
        answer.data[0] = 0x80;
        std::memcpy(answer.data + 4, &code, sizeof code);
    }

    const std::set<std::int32_t> late_;
    const bool silentOnOthers_;
    hub::HubClient client_;
    bool joined_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::int32_t value_ = 0;
    mutable std::mutex mutex_;
    std::set<std::int32_t> confirmed_;
};

class SdocLateServer : public HubFixture {
  protected:
    // The master's client for the server: the program's 100 ms time-out.
    static constexpr SdocClientEntry kClient = {0x0F,
                                                kProgramTimeout,
                                                0x1280 + LateSdoServer::kNode,
                                                0x580u + LateSdoServer::kNode,
                                                0x600u + LateSdoServer::kNode,
                                                LateSdoServer::kNode};

    SdocLateServer() : HubFixture({}, 1) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartHubAndDrives());
        server = std::make_unique<LateSdoServer>(hub->Address(), std::set<std::int32_t>{4, 5, 9, 10});
        ASSERT_TRUE(server->Joined());
        ASSERT_NO_FATAL_FAILURE(StartMaster());
        ASSERT_EQ(CcmSdocDefineClientTab(&kClient, 1), CCM_OK);
    }
    void TearDown() override {
        HubFixture::TearDown();
        server.reset();
    }

    std::unique_ptr<LateSdoServer> server;
};

// The master writes 1, 2, ... to the server's object and reads each back, as an outside program
// does. Some writes the server confirms later than the client waits: the write is reported failed,
// its confirmation comes while the next transfer runs. A write is reported done only once the server
// confirmed that very value, and a read-back after a write reported done gives that value.
TEST_F(SdocLateServer, NoLateAnswerIsTakenForTheNextWriteOrReadBack) {
    constexpr std::uint8_t kNode = LateSdoServer::kNode;
    int bothDone = 0;
    for (std::int32_t value = 1; value <= 14; ++value) {
        SCOPED_TRACE(value);
        std::int32_t written = value;
        const Result write = RunTransfer(kNode, SDO_DOWNLOAD, 0x607A, 0, &written, 4);
        if (write.state == SDO_DONE) {
            EXPECT_TRUE(server->Confirmed(value)) << "reported done before the server confirmed it";
        }
        std::int32_t read = 0;
        const Result back = RunTransfer(kNode, SDO_UPLOAD, 0x607A, 0, &read, 4);
        if (write.state == SDO_DONE && back.state == SDO_DONE) {
            EXPECT_EQ(read, value) << "read back another value";
            ++bothDone;
        }
    }
    EXPECT_GT(bothDone, 0);
}

// A server silent on the objects it lacks, the probes among them, that confirms two writes in a
// row late: each late confirmation comes while the next write's probe waits and settles what that
// write waited for, so the write goes out then; the writes after them are done and read back.
TEST_F(SdocLateServer, AServerSilentOnTheProbesGetsBackInStep) {
    constexpr std::uint8_t kNode = LateSdoServer::kNode;
    server.reset();
    server = std::make_unique<LateSdoServer>(hub->Address(), std::set<std::int32_t>{4, 5}, true);
    ASSERT_TRUE(server->Joined());
    int doneAfterTheLateOnes = 0;
    std::int32_t lastDone = 0;
    for (std::int32_t value = 1; value <= 10; ++value) {
        SCOPED_TRACE(value);
        std::int32_t written = value;
        const Result write = RunTransfer(kNode, SDO_DOWNLOAD, 0x607A, 0, &written, 4);
        if (write.state == SDO_DONE) {
            EXPECT_TRUE(server->Confirmed(value)) << "reported done before the server confirmed it";
            lastDone = value;
            doneAfterTheLateOnes += value > 5 ? 1 : 0;
        }
    }
    EXPECT_GT(doneAfterTheLateOnes, 0);
    std::int32_t read = 0;
    const Result back = RunTransfer(kNode, SDO_UPLOAD, 0x607A, 0, &read, 4);
    if (lastDone == 10 && back.state == SDO_DONE) {
        EXPECT_EQ(read, 10) << "read back another value";
    }
}

}  // namespace
}  // namespace kinetra::nodestack::test
