// The master's own SDO server through the whole CAN path (libnodestack.so, libcanbridge.so, the
// Vcigate back-end over its adapter stand-in, the virtual CAN bus) with the program's master
// dictionary, against a scripted SDO client on the bus: expedited and segmented transfers both
// ways, and the aborts a client meets. The master is node 127: requests on 0x67F, answers on 0x5FF.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "HubFixture.h"
#include "HubPeer.h"
#include "kinetra/hub/Hub.h"
#include "kinetra/hub/HubClient.h"

namespace kinetra::nodestack::test {
namespace {

using simcan::testing::NextFrame;
using simcan::testing::ParseFrame;

// One request of the client and the server's answer, as frame text.
struct Step {
    const char* request;
    const char* answer;
};

class SdosHub : public HubFixture {
  protected:
    SdosHub() : HubFixture({}, 1) {}

    // The scripted client joins the bus before the master.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartHubAndDrives());
        ASSERT_EQ(client.Open("can0", hub::kDefaultBitRateKbit, hub->Address()), 0);
        ASSERT_NO_FATAL_FAILURE(StartMaster());
    }

    // Sends the request and returns the server's next answer (other frames on the bus pass by).
    std::string AnswerTo(const std::string& request) {
        EXPECT_TRUE(client.Send(ParseFrame(request)));
        for (;;) {
            const std::optional<std::string> frame = NextFrame(client);
            if (!frame) {
                return "no answer";
            }
            if (frame->rfind("5FF#", 0) == 0) {
                return *frame;
            }
        }
    }

    void Run(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            EXPECT_EQ(AnswerTo(step.request), step.answer) << step.request;
        }
    }

    hub::HubClient client;
};

TEST_F(SdosHub, ExpeditedUploadsAndDownloads) {
    Run({
        {"67F#4000100000000000", "5FF#4300100092010200"},  // device type
        {"67F#4018100100000000", "5FF#431810017A050000"},  // vendor id
        {"67F#4000120100000000", "5FF#430012017F060000"},  // the default server: 0x600 + 127
        {"67F#4000120200000000", "5FF#43001202FF050000"},  // and 0x580 + 127
        {"67F#4000120000000000", "5FF#4F00120002000000"},  // its subindex count
        {"67F#2316100164000500", "5FF#6016100100000000"},  // watch node 5 at 100 ms
        {"67F#4016100100000000", "5FF#4316100164000500"},
        {"67F#2316100100000000", "5FF#6016100100000000"},  // and stop again
    });
}

TEST_F(SdosHub, AbortsAClientMeets) {
    Run({
        {"67F#4000130000000000", "5FF#8000130000000206"},  // no such object
        {"67F#4018100900000000", "5FF#8018100911000906"},  // no such subindex
        {"67F#2300100001000000", "5FF#8000100002000106"},  // device type is read-only
        {"67F#2300120101060000", "5FF#8000120102000106"},  // so are the default server's COB-IDs
        {"67F#2316100164000500", "5FF#6016100100000000"},
        {"67F#2316100264000500", "5FF#8016100243000406"},  // node 5 is watched by sub 1 already
        {"67F#2316100164008000", "5FF#8016100143000406"},  // node id 128 is not valid
        {"67F#2316100100000000", "5FF#6016100100000000"},
        {"67F#E000000000000000", "5FF#8000000001000405"},  // a command the server does not know
    });
}

TEST_F(SdosHub, SegmentedUploadOfTheDeviceName) {
    // "Kinetra CANopen Master" with its terminating zero, 23 bytes: three full segments and a last
    // one of two bytes, the toggle bit alternating.
    Run({
        {"67F#4008100000000000", "5FF#4108100017000000"},
        {"67F#6000000000000000", "5FF#004B696E65747261"},
        {"67F#7000000000000000", "5FF#102043414E6F7065"},
        {"67F#6000000000000000", "5FF#006E204D61737465"},
        {"67F#7000000000000000", "5FF#1B72000000000000"},
        {"67F#6000000000000000", "5FF#8000000001000405"},  // the upload is over: out of place
    });
}

// A segmented download of 500 ms into 0x1017 switches the master's heartbeat on; 0 switches it off.
TEST_F(SdosHub, SegmentedDownloadStartsTheHeartbeat) {
    Run({
        {"67F#2117100002000000", "5FF#6017100000000000"},
        {"67F#0BF4010000000000", "5FF#2000000000000000"},
        {"67F#4017100000000000", "5FF#4B171000F4010000"},
    });
    EXPECT_TRUE(simcan::testing::SeeFrame(client, "77F#7F"));
    Run({{"67F#2B17100000000000", "5FF#6017100000000000"}});
    EXPECT_EQ(NmtGetActiveErrorProtocoll(), NMT_PROTOCOL_GUARDING);
}

// While node guarding excludes heartbeat, a producer time other than 0 is refused with the CiA 301
// abort for an unsupported access.
TEST_F(SdosHub, HeartbeatRefusedWhileNodeGuardingExcludesIt) {
    ASSERT_EQ(NmtSetActiveErrorProtocoll(NMT_PROTOCOL_GUARDING_ONLY), CCM_OK);
    Run({
        {"67F#2B171000E8030000", "5FF#8017100000000106"},
        {"67F#4017100000000000", "5FF#4B17100000000000"},
        {"67F#2B17100000000000", "5FF#6017100000000000"},
    });
}

}  // namespace
}  // namespace kinetra::nodestack::test
