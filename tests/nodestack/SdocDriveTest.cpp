// The SDO client through the whole CAN path: libnodestack.so, libcanbridge.so, the Vcigate
// back-end over its adapter stand-in, the virtual CAN bus and a simulated k204 drive on it, with
// the master's own object dictionary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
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

    // One transfer, polled to its end as the main program does.
    Result Transfer(std::uint8_t node, std::uint32_t direction, std::uint16_t index, std::uint8_t subindex,
                    void* buffer, std::uint32_t length) {
        const SdoTransfer t{node, index, subindex, buffer, length, 0, direction, nullptr};
        EXPECT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
        Result result{SDO_BUSY, 0};
        // Every transfer ends within its client's time-out; the bound only keeps a broken stack from
        // hanging the test.
        EXPECT_TRUE(kinetra::test::WaitUntil(
            [&] {
                EXPECT_EQ(CcmSdocGetState(node, &result.state, &result.abortCode), CCM_OK);
                return result.state != SDO_BUSY;
            },
            kPatientTimeout / 10 + 10000));
        return result;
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

}  // namespace
}  // namespace kinetra::nodestack::test
