// The SDO client through the whole stack with a fake bridge: exchanges as frame tables (expedited
// and segmented, both directions, every abort, time-outs), the state query, the completion
// callback, aborts, the NMT reactions, the client objects of the dictionary, and the answers that
// come after their transfer ended.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeStack.h"

namespace kinetra::nodestack::test {
namespace {

constexpr std::uint16_t kClient = 0x1281;
constexpr std::uint8_t kNode = 1;
constexpr std::uint32_t kRequestId = 0x601;
constexpr std::uint32_t kAnswerId = 0x581;

// One request the client must send and the server's answer to it (none: the server stays silent).
struct Step {
    Bytes request;
    Bytes answer;
};

struct Exchange {
    const char* name;
    std::uint32_t direction;
    Bytes data;            // download: the bytes to write
    std::uint32_t length;  // upload: the buffer's size
    std::vector<Step> steps;
    std::uint32_t state;
    std::uint32_t abortCode;
    Bytes uploaded;
    std::uint32_t timeout = 0;
    // The answer to the last request may still come: the next transfer probes first.
    bool owes = false;
};

const Bytes kTen = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// The rows keep their hand layout: the request and answer of each step side by side.
// clang-format off
const std::vector<Exchange> kExchanges = {
    {"download 4 bytes expedited", SDO_DOWNLOAD, {0x11, 0x22, 0x33, 0x44}, 0,
     {{{0x23, 0x00, 0x20, 0x01, 0x11, 0x22, 0x33, 0x44}, {0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0}}},
     SDO_DONE, 0, {}},
    {"download 1 byte expedited", SDO_DOWNLOAD, {0x7F}, 0,
     {{{0x2F, 0x00, 0x20, 0x01, 0x7F, 0, 0, 0}, {0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0}}},
     SDO_DONE, 0, {}},
    {"download 5 bytes in one segment", SDO_DOWNLOAD, {1, 2, 3, 4, 5}, 0,
     {{{0x21, 0x00, 0x20, 0x01, 5, 0, 0, 0}, {0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0}},
      {{0x05, 1, 2, 3, 4, 5, 0, 0}, {0x20, 0, 0, 0, 0, 0, 0, 0}}},
     SDO_DONE, 0, {}},
    {"download 10 bytes in two segments", SDO_DOWNLOAD, kTen, 0,
     {{{0x21, 0x00, 0x20, 0x01, 10, 0, 0, 0}, {0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0}},
      {{0x00, 1, 2, 3, 4, 5, 6, 7}, {0x20, 0, 0, 0, 0, 0, 0, 0}},
      {{0x19, 8, 9, 10, 0, 0, 0, 0}, {0x30, 0, 0, 0, 0, 0, 0, 0}}},
     SDO_DONE, 0, {}},
    {"download segment answer with the old toggle", SDO_DOWNLOAD, kTen, 0,
     {{{0x21, 0x00, 0x20, 0x01, 10, 0, 0, 0}, {0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0}},
      {{0x00, 1, 2, 3, 4, 5, 6, 7}, {0x20, 0, 0, 0, 0, 0, 0, 0}},
      {{0x19, 8, 9, 10, 0, 0, 0, 0}, {0x20, 0, 0, 0, 0, 0, 0, 0}},
      {{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x03, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TOGGLE, {}, 0, true},
    {"download answer for another object", SDO_DOWNLOAD, {1, 2}, 0,
     {{{0x2B, 0x00, 0x20, 0x01, 1, 2, 0, 0}, {0x60, 0x01, 0x20, 0x01, 0, 0, 0, 0}},
      {{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x08}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_GENERAL, {}, 0, true},
    {"download answered with an upload specifier", SDO_DOWNLOAD, {1, 2}, 0,
     {{{0x2B, 0x00, 0x20, 0x01, 1, 2, 0, 0}, {0x43, 0x00, 0x20, 0x01, 0, 0, 0, 0}},
      {{0x80, 0x00, 0x20, 0x01, 0x01, 0x00, 0x04, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_COMMAND, {}, 0, true},
    {"download aborted by the server", SDO_DOWNLOAD, {1, 2}, 0,
     {{{0x2B, 0x00, 0x20, 0x01, 1, 2, 0, 0}, {0x80, 0x00, 0x20, 0x01, 0x02, 0x00, 0x01, 0x06}}},
     SDO_ABORTED_BY_SERVER, 0x06010002, {}},
    {"download without an answer", SDO_DOWNLOAD, {1, 2}, 0,
     {{{0x2B, 0x00, 0x20, 0x01, 1, 2, 0, 0}, {}}, {{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x04, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}, 2000, true},
    {"segmented download without a segment answer", SDO_DOWNLOAD, kTen, 0,
     {{{0x21, 0x00, 0x20, 0x01, 10, 0, 0, 0}, {0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0}},
      {{0x00, 1, 2, 3, 4, 5, 6, 7}, {}},
      {{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x04, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}, 2000, true},
    {"upload 4 bytes expedited", SDO_UPLOAD, {}, 4,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x43, 0x00, 0x20, 0x01, 0xAA, 0xBB, 0xCC, 0xDD}}},
     SDO_DONE, 0, {0xAA, 0xBB, 0xCC, 0xDD}},
    {"upload of 2 indicated bytes", SDO_UPLOAD, {}, 4,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x4B, 0x00, 0x20, 0x01, 0x12, 0x34, 0, 0}}},
     SDO_DONE, 0, {0x12, 0x34}},
    {"upload expedited without a size fills the buffer", SDO_UPLOAD, {}, 3,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x42, 0x00, 0x20, 0x01, 7, 8, 9, 10}}},
     SDO_DONE, 0, {7, 8, 9}},
    {"upload into 4 bytes answered segmented", SDO_UPLOAD, {}, 4,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x41, 0x00, 0x20, 0x01, 10, 0, 0, 0}},
      {{0x80, 0x00, 0x20, 0x01, 0x01, 0x00, 0x04, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_COMMAND, {}},
    {"upload of more indicated bytes than the buffer holds", SDO_UPLOAD, {}, 2,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x43, 0x00, 0x20, 0x01, 1, 2, 3, 4}},
      {{0x80, 0x00, 0x20, 0x01, 0x05, 0x00, 0x04, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TOO_MUCH, {}},
    {"upload answer for another object", SDO_UPLOAD, {}, 4,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x43, 0x00, 0x20, 0x02, 1, 2, 3, 4}},
      {{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x08}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_GENERAL, {}, 0, true},
    {"upload 10 bytes segmented", SDO_UPLOAD, {}, 16,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x41, 0x00, 0x20, 0x01, 10, 0, 0, 0}},
      {{0x60, 0, 0, 0, 0, 0, 0, 0}, {0x00, 1, 2, 3, 4, 5, 6, 7}},
      {{0x70, 0, 0, 0, 0, 0, 0, 0}, {0x19, 8, 9, 10, 0, 0, 0, 0}}},
     SDO_DONE, 0, kTen},
    {"segmented upload without a size", SDO_UPLOAD, {}, 16,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}},
      {{0x60, 0, 0, 0, 0, 0, 0, 0}, {0x07, 1, 2, 3, 0, 0, 0, 0}}},
     SDO_DONE, 0, {1, 2, 3}},
    {"segmented upload larger than the buffer", SDO_UPLOAD, {}, 8,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x41, 0x00, 0x20, 0x01, 10, 0, 0, 0}},
      {{0x80, 0x00, 0x20, 0x01, 0x05, 0x00, 0x04, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TOO_MUCH, {}},
    {"upload segment with the wrong toggle", SDO_UPLOAD, {}, 16,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x41, 0x00, 0x20, 0x01, 10, 0, 0, 0}},
      {{0x60, 0, 0, 0, 0, 0, 0, 0}, {0x10, 1, 2, 3, 4, 5, 6, 7}},
      {{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x03, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TOGGLE, {}, 0, true},
    {"upload segment with more than was indicated", SDO_UPLOAD, {}, 16,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x41, 0x00, 0x20, 0x01, 8, 0, 0, 0}},
      {{0x60, 0, 0, 0, 0, 0, 0, 0}, {0x00, 1, 2, 3, 4, 5, 6, 7}},
      {{0x70, 0, 0, 0, 0, 0, 0, 0}, {0x11, 8, 9, 10, 11, 12, 13, 14}},
      {{0x80, 0x00, 0x20, 0x01, 0x05, 0x00, 0x04, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TOO_MUCH, {}},
    // A last segment before the announced size: the upload is incomplete, not done.
    {"segmented upload that ends short of its announced size", SDO_UPLOAD, {}, 32,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x41, 0x00, 0x20, 0x01, 0x14, 0, 0, 0}},
      {{0x60, 0, 0, 0, 0, 0, 0, 0}, {0x01, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47}},
      {{0x80, 0x00, 0x20, 0x01, 0x10, 0x00, 0x07, 0x06}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_LENGTH, {}},
    {"segmented upload whose second segment ends short", SDO_UPLOAD, {}, 16,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x41, 0x00, 0x20, 0x01, 16, 0, 0, 0}},
      {{0x60, 0, 0, 0, 0, 0, 0, 0}, {0x00, 1, 2, 3, 4, 5, 6, 7}},
      {{0x70, 0, 0, 0, 0, 0, 0, 0}, {0x11, 8, 9, 10, 11, 12, 13, 14}},
      {{0x80, 0x00, 0x20, 0x01, 0x10, 0x00, 0x07, 0x06}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_LENGTH, {}},
    {"upload segment answered with another specifier", SDO_UPLOAD, {}, 16,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x41, 0x00, 0x20, 0x01, 10, 0, 0, 0}},
      {{0x60, 0, 0, 0, 0, 0, 0, 0}, {0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0}},
      {{0x80, 0x00, 0x20, 0x01, 0x01, 0x00, 0x04, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_COMMAND, {}, 0, true},
    {"segmented upload aborted by the server", SDO_UPLOAD, {}, 16,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x41, 0x00, 0x20, 0x01, 10, 0, 0, 0}},
      {{0x60, 0, 0, 0, 0, 0, 0, 0}, {0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x02, 0x06}}},
     SDO_ABORTED_BY_SERVER, 0x06020000, {}},
    {"upload answered by a short frame", SDO_UPLOAD, {}, 4,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x4F, 0x00, 0x20, 0x01, 0x12}},
      {{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x04, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}, 2000, true},
    {"upload without an answer", SDO_UPLOAD, {}, 4,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {}}, {{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x04, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}, 2000, true},
    {"segmented upload without a segment", SDO_UPLOAD, {}, 16,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x41, 0x00, 0x20, 0x01, 10, 0, 0, 0}},
      {{0x60, 0, 0, 0, 0, 0, 0, 0}, {}},
      {{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x04, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}, 2000, true},
};
// clang-format on

class Sdoc : public FakeStack {
  protected:
    // A client of another server whose transfer marks that the frames delivered before its answer
    // were handed on: the stack hands the received frames on in their order.
    static constexpr std::uint16_t kFence = 0x1283;
    static constexpr std::uint32_t kFenceRequest = 0x604;
    static constexpr std::uint32_t kFenceAnswer = 0x584;

    Sdoc() : FakeStack(kRequestId, kAnswerId) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FakeStack::SetUp());
        ASSERT_NO_FATAL_FAILURE(DefineClients());
        // What the server owed the client in an earlier test stays with its COB-IDs from one stack
        // to the next: a read of an object no test asks about, refused, settles it.
        std::uint8_t buffer[4] = {};
        const SdoTransfer t{kClient, 0x2FFF, 0, buffer, 4, 0, SDO_UPLOAD, nullptr};
        ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
        ASSERT_TRUE(WaitForRequests(1));
        Answer({0x80, 0xFF, 0x2F, 0x00, 0x00, 0x00, 0x02, 0x06});
        ASSERT_EQ(WaitForResult(), std::make_pair(SDO_ABORTED_BY_SERVER, 0x06020000u));
        bridge.ClearSent();
    }

    void DefineClients() {
        const SdocClientEntry entry{0x0F, 0, kClient, kAnswerId, kRequestId, kNode};
        ASSERT_EQ(CcmSdocDefineClientTab(&entry, 1), CCM_OK);
        const SdocClientEntry fence{0x0F, 0, kFence, kFenceAnswer, kFenceRequest, 3};
        ASSERT_EQ(CcmSdocDefineClientTab(&fence, 1), CCM_OK);
    }

    // Delivers `frames` to the idle client and returns once the stack has handed them on.
    void DeliverWhileIdle(const std::vector<Bytes>& frames) {
        std::vector<CdrvMessage> batch;
        for (const Bytes& frame : frames) {
            batch.push_back(FakeBridge::Data(kAnswerId, frame));
        }
        ASSERT_TRUE(DeliverBehindFence(bridge, kFence, kFenceRequest, kFenceAnswer, batch));
    }

    // Polls the state as the main program does, until the transfer is no longer busy.
    std::pair<std::uint32_t, std::uint32_t> WaitForResult(std::uint16_t client = kClient) {
        std::uint32_t state = SDO_BUSY;
        std::uint32_t abortCode = 0;
        bridge.WaitUntil([&] {
            EXPECT_EQ(CcmSdocGetState(client, &state, &abortCode), CCM_OK);
            return state != SDO_BUSY;
        });
        return {state, abortCode};
    }

    SdoTransfer Transfer(std::uint32_t direction, void* buffer, std::uint32_t length,
                         std::uint32_t timeout = 0) const {
        return SdoTransfer{kClient, 0x2000, 1, buffer, length, timeout, direction, nullptr};
    }
};

// A row's transfer follows the one of the row before on the same client: after a row whose last
// answer may still come, it first reads the device type as a probe, and its own frames follow the
// probe's answer.
TEST_F(Sdoc, ExchangesFrameByFrame) {
    bool owed = false;
    for (const Exchange& e : kExchanges) {
        SCOPED_TRACE(e.name);
        bridge.ClearLog();
        Bytes buffer = e.direction == SDO_DOWNLOAD ? e.data : Bytes(e.length, 0xEE);
        const SdoTransfer t =
            Transfer(e.direction, buffer.data(), static_cast<std::uint32_t>(buffer.size()), e.timeout);
        const std::size_t first = Requests().size();
        ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
        if (owed) {
            ASSERT_TRUE(WaitForRequests(first + 1));
            EXPECT_EQ(Hex(Requests()[first]), Hex({0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0})) << "the probe";
            Answer({0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00});
        }
        const std::size_t base = first + (owed ? 1 : 0);
        owed = e.owes;
        for (std::size_t i = 0; i < e.steps.size(); ++i) {
            ASSERT_TRUE(WaitForRequests(base + i + 1)) << "request " << i;
            EXPECT_EQ(Hex(Requests()[base + i]), Hex(e.steps[i].request)) << "request " << i;
            if (!e.steps[i].answer.empty()) {
                Answer(e.steps[i].answer);
            }
        }
        const auto [state, abortCode] = WaitForResult();
        EXPECT_EQ(state, e.state);
        EXPECT_EQ(abortCode, e.abortCode);
        EXPECT_EQ(Requests().size(), base + e.steps.size()) << "no request beyond the table";
        if (e.state == SDO_DONE && e.direction == SDO_UPLOAD) {
            EXPECT_EQ(Hex(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(e.uploaded.size()))),
                      Hex(e.uploaded));
        }
        std::uint32_t again = 99;
        std::uint32_t code = 99;
        ASSERT_EQ(CcmSdocGetState(kClient, &again, &code), CCM_OK);
        EXPECT_EQ(again, SDO_IDLE) << "the result is read once";
        EXPECT_EQ(code, 0u);
    }
}

TEST_F(Sdoc, StartRequestsAreChecked) {
    std::uint8_t buffer[4] = {};
    SdoTransfer t = Transfer(SDO_UPLOAD, buffer, 4);
    EXPECT_EQ(CcmSdocStartTransfer(nullptr), SDOC_ERR_ARGUMENT);
    for (const auto& [change, expected] : std::vector<std::pair<void (*)(SdoTransfer&), int>>{
             {[](SdoTransfer& r) { r.length = 0; }, SDOC_ERR_ARGUMENT},
             {[](SdoTransfer& r) { r.buffer = nullptr; }, SDOC_ERR_ARGUMENT},
             {[](SdoTransfer& r) { r.index = 0; }, SDOC_ERR_ARGUMENT},
             {[](SdoTransfer& r) { r.direction = 2; }, SDOC_ERR_ARGUMENT},
             {[](SdoTransfer& r) { r.client = 0x1300; }, SDOC_ERR_NOT_FOUND},
             {[](SdoTransfer& r) { r.client = 5; }, SDOC_ERR_NOT_FOUND},
             {[](SdoTransfer& r) { r.client = 0x1282; }, COB_ERR_NOT_DEFINED},
         }) {
        SdoTransfer bad = t;
        change(bad);
        EXPECT_EQ(CcmSdocStartTransfer(&bad), expected);
    }
    EXPECT_TRUE(Requests().empty());
    t.client = kNode;  // by the server's node id
    ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
    EXPECT_EQ(CcmSdocStartTransfer(&t), SDOC_ERR_BUSY);
    ASSERT_TRUE(WaitForRequests(1));
    Answer({0x43, 0x00, 0x20, 0x01, 1, 2, 3, 4});
    EXPECT_EQ(WaitForResult(), std::make_pair(SDO_DONE, 0u));
    std::uint32_t state = 0;
    std::uint32_t code = 0;
    EXPECT_EQ(CcmSdocGetState(0x1282, &state, &code), COB_ERR_NOT_DEFINED);
    EXPECT_EQ(CcmSdocGetState(0x1300, &state, &code), SDOC_ERR_NOT_FOUND);
    EXPECT_EQ(CcmSdocGetState(kClient, nullptr, &code), SDOC_ERR_ARGUMENT);
}

TEST_F(Sdoc, ServerAbortForAnotherObjectIsKeptApartFromTheTransfer) {
    std::uint8_t buffer[4] = {};
    const SdoTransfer t = Transfer(SDO_UPLOAD, buffer, 4);
    ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
    ASSERT_TRUE(WaitForRequests(1));
    Answer({0x80, 0x00, 0x30, 0x00, 0, 0, 2, 6});
    std::uint32_t state = 0;
    std::uint32_t code = 0;
    ASSERT_TRUE(bridge.WaitUntil([&] {
        EXPECT_EQ(CcmSdocGetState(kClient, &state, &code), CCM_OK);
        return code != 0;
    }));
    EXPECT_EQ(state, SDO_BUSY);
    EXPECT_EQ(code, SDO_ABORT_GENERAL);
    ASSERT_EQ(CcmSdocGetState(kClient, &state, &code), CCM_OK);
    EXPECT_EQ(state, SDO_BUSY) << "a state read never clears a running transfer";
    EXPECT_EQ(code, 0u);
    Answer({0x43, 0x00, 0x20, 0x01, 9, 8, 7, 6});
    EXPECT_EQ(WaitForResult(), std::make_pair(SDO_DONE, 0u));
    EXPECT_EQ(buffer[0], 9);
    EXPECT_EQ(Requests().size(), 1u) << "no abort frame was sent";
}

std::atomic<int> completions{0};
SdocCompletion lastCompletion{};

void Completed(const SdocCompletion* completion) {
    lastCompletion = *completion;
    completions.fetch_add(1);
}

TEST_F(Sdoc, CompletionCallbackGetsTheResultOnce) {
    std::uint8_t data[2] = {1, 2};
    SdoTransfer t = Transfer(SDO_DOWNLOAD, data, 2);
    t.callback = &Completed;
    const int before = completions.load();
    ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
    ASSERT_TRUE(WaitForRequests(1));
    Answer({0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x01, 0x06});
    ASSERT_TRUE(bridge.WaitUntil([&] { return completions.load() == before + 1; }));
    EXPECT_EQ(lastCompletion.client, kClient);
    EXPECT_EQ(lastCompletion.state, SDO_ABORTED_BY_SERVER);
    EXPECT_EQ(lastCompletion.abortCode, 0x06010000u);
    EXPECT_EQ(WaitForResult(), std::make_pair(SDO_ABORTED_BY_SERVER, 0x06010000u));
    t.callback = nullptr;
    ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
    ASSERT_TRUE(WaitForRequests(2));
    Answer({0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0});
    EXPECT_EQ(WaitForResult(), std::make_pair(SDO_DONE, 0u));
    EXPECT_EQ(completions.load(), before + 1);
}

// A process thread that runs late (a loaded machine) judges the time-out after an answer that is
// already here, wherever it waits: queued by the receive thread (which may not have woken the
// process thread yet) or still unread in the bridge. The stack's clock passes the time-out only
// once the answer waits, and the client's own wake has the process thread judge it at once.
TEST_F(Sdoc, AnAnswerReceivedBeforeTheTimeOutIsJudgedIsTaken) {
    constexpr std::uint32_t kTimeout = 1000;  // 100 ms of the stack's clock
    HeldStackClock clock;
    std::uint8_t data[2] = {1, 2};
    std::uint8_t subindex = 0;
    for (const AnswerWaits where : kEveryPlace) {
        SCOPED_TRACE(Name(where));
        // An object of its own for each case: an answer left over from another is no answer here.
        SdoTransfer t = Transfer(SDO_DOWNLOAD, data, 2, kTimeout);
        t.subindex = ++subindex;
        const std::size_t seen = Requests().size();
        ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
        ASSERT_TRUE(WaitForRequests(seen + 1));
        ASSERT_TRUE(AnswerWaiting({0x60, 0x00, 0x20, subindex, 0, 0, 0, 0}, where));
        clock.Advance(kTimeout + 1);
        ASSERT_EQ(CcmSendThreadEvent(CCM_FLAG_SDOC_EVENT), CCM_OK);
        EXPECT_EQ(WaitForResult(), std::make_pair(SDO_DONE, 0u));
        bridge.LetStatusPollsGo();
        EXPECT_EQ(Requests().size(), seen + 1) << "no abort frame";
    }
}

TEST_F(Sdoc, ApplicationAbortSendsItsCode) {
    std::uint8_t buffer[4] = {};
    const SdoTransfer t = Transfer(SDO_UPLOAD, buffer, 4);
    EXPECT_EQ(CcmSdocAbort(kClient, 0x06010000), CCM_OK) << "an idle client is not touched";
    EXPECT_EQ(CcmSdocAbort(0x1300, 0x06010000), SDOC_ERR_NOT_FOUND);
    ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
    ASSERT_TRUE(WaitForRequests(1));
    ASSERT_EQ(CcmSdocAbort(0, 0x06010000), CCM_OK);
    ASSERT_TRUE(WaitForRequests(2));
    EXPECT_EQ(Hex(Requests()[1]), Hex({0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x01, 0x06}));
    EXPECT_EQ(WaitForResult(), std::make_pair(SDO_ABORTED_BY_CLIENT, 0x06010000u));
    // The client is usable again. The aborted upload's answer may still come: the next transfer
    // reads a probe first, and the late answer that comes meanwhile is not taken.
    ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
    ASSERT_TRUE(WaitForRequests(3));
    EXPECT_EQ(Hex(Requests()[2]), Hex({0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}));
    Answer({0x43, 0x00, 0x20, 0x01, 1, 2, 3, 4});
    Answer({0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00});
    ASSERT_TRUE(WaitForRequests(4));
    EXPECT_EQ(Hex(Requests()[3]), Hex({0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}));
    Answer({0x43, 0x00, 0x20, 0x01, 5, 6, 7, 8});
    EXPECT_EQ(WaitForResult(), std::make_pair(SDO_DONE, 0u));
    EXPECT_EQ(buffer[0], 5) << "the answer to this transfer";
}

// A busy bridge refuses the frame (a failed bridge would latch the driver for the process).
TEST_F(Sdoc, RefusedSendEndsTheTransfer) {
    bridge.SetWriteResult(CDRV_BRIDGE_BUSY);
    std::uint8_t buffer[4] = {};
    const SdoTransfer t = Transfer(SDO_UPLOAD, buffer, 4);
    ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
    EXPECT_EQ(WaitForResult(), std::make_pair(SDO_ABORTED_BY_CLIENT, SDO_ABORT_SEND));
}

// Stop and reset end a running transfer with an abort code instead of leaving it idle.
// A client whose request COB-ID is not valid has no transmit COB: a transfer ends as a refused send.
TEST_F(Sdoc, ClientWithoutRequestCobRefusesTransfers) {
    const SdocClientEntry entry{0x0F, 0, 0x1282, 0x582, 0x80000602, 2};
    ASSERT_EQ(CcmSdocDefineClientTab(&entry, 1), CCM_OK);
    std::uint8_t buffer[4] = {};
    for (const std::uint32_t direction : {SDO_UPLOAD, SDO_DOWNLOAD}) {
        SCOPED_TRACE(direction);
        const SdoTransfer t{0x1282, 0x2000, 1, buffer, 4, 0, direction, nullptr};
        ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
        EXPECT_EQ(WaitForResult(0x1282), std::make_pair(SDO_ABORTED_BY_CLIENT, SDO_ABORT_SEND));
    }
}

TEST_F(Sdoc, NmtStopAndResetEndRunningTransfers) {
    struct Case {
        int event;
        std::uint32_t abortCode;
        bool abortFrame;
    };
    for (const Case& c : {Case{48, SDO_ABORT_STOPPED, false}, Case{3, SDO_ABORT_GENERAL, true}}) {
        SCOPED_TRACE(c.event);
        const SdocClientEntry entry{0x0F, 0, kClient, kAnswerId, kRequestId, kNode};
        ASSERT_EQ(CcmSdocDefineClientTab(&entry, 1), CCM_OK);
        std::uint8_t buffer[4] = {};
        const SdoTransfer t = Transfer(SDO_UPLOAD, buffer, 4);
        const std::size_t base = Requests().size();
        ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
        ASSERT_TRUE(WaitForRequests(base + 1));
        {
            std::lock_guard lock(CcmProcessLock());
            EXPECT_EQ(SdocNmtEvent(c.event), CCM_OK);
        }
        EXPECT_EQ(WaitForResult(), std::make_pair(SDO_ABORTED_BY_CLIENT, c.abortCode));
        EXPECT_EQ(Requests().size(), base + 1 + (c.abortFrame ? 1 : 0));
    }
}

TEST_F(Sdoc, TransferStartedWhileStoppedEndsWithoutAFrame) {
    std::uint8_t buffer[4] = {};
    const SdoTransfer t = Transfer(SDO_UPLOAD, buffer, 4);
    ObdSetNodeState(4);
    ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
    EXPECT_EQ(WaitForResult(), std::make_pair(SDO_ABORTED_BY_CLIENT, SDO_ABORT_STOPPED));
    ObdSetNodeState(0);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(Sdoc, ClientObjectsRedefineTheClient) {
    const std::uint32_t request = 0x602;
    const std::uint32_t answer = 0x582;
    const std::uint8_t node = 2;
    ASSERT_EQ(CcmWriteObject(0x1282, 1, &request, 4), CCM_OK);
    ASSERT_EQ(CcmWriteObject(0x1282, 2, &answer, 4), CCM_OK);
    ASSERT_EQ(CcmWriteObject(0x1282, 3, &node, 1), CCM_OK);
    std::uint32_t value = 0;
    std::uint32_t size = 4;
    ASSERT_EQ(CcmReadObject(0x1282, 1, &value, &size), CCM_OK);
    EXPECT_EQ(value, request);
    // Refused values leave the client as it was.
    const std::uint32_t unusable = 0x1000;
    const std::uint32_t taken = kRequestId;
    const std::uint8_t badNode = 0;
    EXPECT_EQ(CcmWriteObject(0x1282, 1, &unusable, 4), COB_ERR_ID_NOT_USABLE);
    EXPECT_EQ(CcmWriteObject(0x1282, 1, &taken, 4), COB_ERR_ID_USED);
    EXPECT_EQ(CcmWriteObject(0x1282, 3, &badNode, 1), SDOC_ERR_ARGUMENT);
    ASSERT_EQ(CcmReadObject(0x1282, 1, &value, &size), CCM_OK);
    EXPECT_EQ(value, request);

    std::uint8_t buffer[4] = {};
    SdoTransfer t = Transfer(SDO_UPLOAD, buffer, 4);
    t.client = node;
    ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
    ASSERT_TRUE(bridge.WaitUntil([&] {
        for (const CdrvMessage& m : bridge.Sent()) {
            if (m.identifier == request) {
                return true;
            }
        }
        return false;
    }));
    bridge.Deliver({FakeBridge::Data(answer, {0x4F, 0x00, 0x20, 0x01, 0x5A, 0, 0, 0})});
    EXPECT_EQ(WaitForResult(0x1282), std::make_pair(SDO_DONE, 0u));
    EXPECT_EQ(buffer[0], 0x5A);
}

// Where each transfer's completion callback ran, and what a shut-down asked from it answered.
std::atomic<int> threadCompletions{0};
std::thread::id completionThread;
std::atomic<bool> shutDownFromCompletion{false};
std::atomic<int> shutDownResult{-1};

void CompletedOnThread(const SdocCompletion* completion) {
    lastCompletion = *completion;
    completionThread = std::this_thread::get_id();
    if (shutDownFromCompletion.load()) {
        shutDownResult.store(CcmShutDownCANopen());
    }
    threadCompletions.fetch_add(1);
}

// A 4-byte upload whose completion callback notes where it ran.
SdoTransfer WatchedUpload(std::uint8_t (&buffer)[4]) {
    return SdoTransfer{kClient, 0x2000, 1, buffer, 4, 0, SDO_UPLOAD, &CompletedOnThread};
}

// The caller sends the first frame itself: it is out when the start returns.
TEST_F(Sdoc, FirstFrameIsSentBeforeTheStartReturns) {
    for (const std::uint32_t direction : {SDO_UPLOAD, SDO_DOWNLOAD}) {
        SCOPED_TRACE(direction);
        std::uint8_t buffer[4] = {1, 2, 3, 4};
        const SdoTransfer t = Transfer(direction, buffer, 4);
        const std::size_t base = Requests().size();
        ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
        ASSERT_EQ(Requests().size(), base + 1);
        EXPECT_EQ(Requests().back()[0], direction == SDO_UPLOAD ? 0x40 : 0x23);
        Answer(direction == SDO_UPLOAD ? Bytes{0x43, 0x00, 0x20, 0x01, 1, 2, 3, 4}
                                       : Bytes{0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0});
        EXPECT_EQ(WaitForResult(), std::make_pair(SDO_DONE, 0u));
    }
}

// A first frame the bridge refuses ends the transfer on the process thread, as ever: the
// completion callback never runs inside the caller's start.
TEST_F(Sdoc, RefusedFirstFrameEndsTheTransferOnTheProcessThread) {
    bridge.SetWriteResult(CDRV_BRIDGE_BUSY);
    std::uint8_t buffer[4] = {};
    const SdoTransfer t = WatchedUpload(buffer);
    const int before = threadCompletions.load();
    ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
    ASSERT_TRUE(bridge.WaitUntil([&] { return threadCompletions.load() == before + 1; }));
    EXPECT_NE(completionThread, std::this_thread::get_id()) << "not inside the caller's start";
    EXPECT_EQ(WaitForResult(), std::make_pair(SDO_ABORTED_BY_CLIENT, SDO_ABORT_SEND));
}

class SdocOnBridgeThread : public Sdoc {
  protected:
    void TearDown() override {
        shutDownFromCompletion.store(false);
        Sdoc::TearDown();
    }

    // Runs upload transfers whose answer the bridge announces from a thread of its own, until one
    // completed on that thread before its driver event returned (the process lock may be busy
    // with the process thread's own work at that moment: a few tries). Every transfer must end.
    bool CompletedOnTheBridgeThread() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::uint8_t buffer[4] = {};
            const SdoTransfer t = WatchedUpload(buffer);
            const int before = threadCompletions.load();
            EXPECT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
            Answer({0x43, 0x00, 0x20, 0x01, 1, 2, 3, 4});
            std::thread::id announcer;
            bool endedInside = false;
            std::thread bridgeThread([&] {
                announcer = std::this_thread::get_id();
                bridge.RaiseDriverEvent(CDRV_EVENT_RECEIVED);
                endedInside = threadCompletions.load() == before + 1;
            });
            bridgeThread.join();
            EXPECT_TRUE(bridge.WaitUntil([&] { return threadCompletions.load() == before + 1; }));
            EXPECT_EQ(WaitForResult(), std::make_pair(SDO_DONE, 0u));
            if (endedInside && completionThread == announcer) {
                return true;
            }
        }
        return false;
    }
};

// A bridge with a receive thread of its own has the answer handled there: the transfer ends and
// its completion callback runs before the driver event returns.
TEST_F(SdocOnBridgeThread, AnswerEndsTheTransferInTheDriverEvent) {
    bridge.RaiseDriverEvent(CDRV_EVENT_CONDITION);  // the stack's receive thread now only polls the status
    EXPECT_TRUE(CompletedOnTheBridgeThread());
}

// A shut-down asked from a callback on the bridge's thread would wait for that thread itself: it
// returns at once, as on the process thread, and the stack runs on.
TEST_F(SdocOnBridgeThread, ShutDownFromACallbackThereReturnsAtOnce) {
    bridge.RaiseDriverEvent(CDRV_EVENT_CONDITION);
    shutDownFromCompletion.store(true);
    ASSERT_TRUE(CompletedOnTheBridgeThread());
    EXPECT_EQ(shutDownResult.load(), CCM_OK);
    shutDownFromCompletion.store(false);
    std::uint8_t buffer[4] = {};
    const SdoTransfer t = Transfer(SDO_UPLOAD, buffer, 4);
    ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
    Answer({0x43, 0x00, 0x20, 0x01, 5, 6, 7, 8});
    EXPECT_EQ(WaitForResult(), std::make_pair(SDO_DONE, 0u));
    EXPECT_EQ(buffer[0], 5);
}

// While another thread holds the process lock (it may be closing the bridge, which waits for the
// bridge's thread), the driver event does not wait for it: the process thread takes the answer.
TEST_F(SdocOnBridgeThread, HeldProcessLockLeavesTheAnswerToTheProcessThread) {
    bridge.RaiseDriverEvent(CDRV_EVENT_CONDITION);
    std::uint8_t buffer[4] = {};
    const SdoTransfer t = WatchedUpload(buffer);
    const int before = threadCompletions.load();
    std::thread::id announcer;
    CcmEnterCriticalSectionCcmProcess();
    ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
    Answer({0x43, 0x00, 0x20, 0x01, 1, 2, 3, 4});
    std::thread bridgeThread([&] {
        announcer = std::this_thread::get_id();
        bridge.RaiseDriverEvent(CDRV_EVENT_RECEIVED);
    });
    bridgeThread.join();
    std::uint32_t state = 0;
    std::uint32_t abortCode = 0;
    EXPECT_EQ(CcmSdocGetState(kClient, &state, &abortCode), CCM_OK);
    EXPECT_EQ(state, SDO_BUSY);
    CcmLeaveCriticalSectionCcmProcess();
    ASSERT_TRUE(bridge.WaitUntil([&] { return threadCompletions.load() == before + 1; }));
    EXPECT_NE(completionThread, announcer);
    EXPECT_NE(completionThread, std::this_thread::get_id());
    EXPECT_EQ(WaitForResult(), std::make_pair(SDO_DONE, 0u));
}

TEST_F(Sdoc, ConfigCallbackAnswersWithAbortCodes) {
    std::uint32_t value = 0x1000;
    ObdCallbackParam param{0x1281, 1, OBD_EVENT_CHECK_WRITE, &value, 0};
    EXPECT_EQ(SdocCbConfigClient(&param), COB_ERR_ID_NOT_USABLE);
    EXPECT_EQ(param.abortCode, 0x06090030u);
    value = 0x603;
    param = {0x1281, 1, OBD_EVENT_CHECK_WRITE, &value, 0};
    EXPECT_EQ(SdocCbConfigClient(&param), CCM_OK);
    param = {0x1281, 4, OBD_EVENT_CHECK_WRITE, &value, 0};
    EXPECT_EQ(SdocCbConfigClient(&param), SDOC_ERR_SUBINDEX);
    EXPECT_EQ(param.abortCode, 0x06090011u);
    param = {0x1300, 1, OBD_EVENT_CHECK_WRITE, &value, 0};
    EXPECT_EQ(SdocCbConfigClient(&param), SDOC_ERR_NOT_FOUND);
    EXPECT_EQ(param.abortCode, 0x06040043u);
    param = {0x1281, 9, OBD_EVENT_BEFORE_READ, &value, 7};
    EXPECT_EQ(SdocCbConfigClient(&param), CCM_OK);
    EXPECT_EQ(param.abortCode, 0u);
}

// A write that brings no data reads as 0, as it does for the servers: no server node id.
TEST_F(Sdoc, ConfigCallbackWithoutDataTakesZero) {
    ObdCallbackParam param{0x1281, 3, OBD_EVENT_CHECK_WRITE, nullptr, 0};
    EXPECT_EQ(SdocCbConfigClient(&param), SDOC_ERR_ARGUMENT);
    EXPECT_EQ(param.abortCode, 0x06040043u);
}

// --- answers that come after their transfer ended -------------------------------------------

// The probes' reads and their answers: the device type, the vendor id, the error register.
const Bytes kProbe0 = {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0};
const Bytes kProbe0Answer = {0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00};
const Bytes kProbe0TimeOut = {0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x05};
const Bytes kProbe1 = {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0};
const Bytes kProbe1Answer = {0x43, 0x18, 0x10, 0x01, 0x9A, 0x02, 0x00, 0x00};
const Bytes kProbe1TimeOut = {0x80, 0x18, 0x10, 0x01, 0x00, 0x00, 0x04, 0x05};
const Bytes kProbe2 = {0x40, 0x01, 0x10, 0x00, 0, 0, 0, 0};
const Bytes kProbe2Answer = {0x4F, 0x01, 0x10, 0x00, 0x00, 0, 0, 0};
// The transfers' object 0x2000:1.
const Bytes kWrite12 = {0x2B, 0x00, 0x20, 0x01, 1, 2, 0, 0};
const Bytes kWrite34 = {0x2B, 0x00, 0x20, 0x01, 3, 4, 0, 0};
const Bytes kWritten = {0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0};
const Bytes kRead = {0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0};
const Bytes kTimeOut = {0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x04, 0x05};

Bytes ReadAnswer(std::uint8_t value) {
    return {0x43, 0x00, 0x20, 0x01, value, value, value, value};
}

// One request a transfer must send and what comes back on the answer identifier: the frames in
// order, then with `silence` nothing more until the stack's clock passes the time-out.
struct Turn {
    Bytes request;
    std::vector<Bytes> answers;
    bool silence = false;
};

// What happens to the client before a transfer.
enum class Before {
    kNothing,
    kRestart,  // the stack is shut down and started again, the clients defined alike
    kAway,     // the client is defined to another server and back
};

struct LateTransfer {
    std::uint32_t direction;
    Bytes data;               // a download's bytes
    std::uint32_t length;     // an upload's buffer
    std::vector<Bytes> idle;  // answers that come while the client is idle, before the transfer starts
    std::vector<Turn> turns;
    std::uint32_t state;
    std::uint32_t abortCode;
    Bytes uploaded;
    std::uint16_t index = 0x2000;
    std::uint8_t subindex = 1;
    Before before = Before::kNothing;
    std::uint16_t client = kClient;
};

struct LateScenario {
    const char* name;
    std::vector<LateTransfer> transfers;
};

void PrintTo(const LateScenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

// clang-format off
// The transfers that end without their answer.
const LateTransfer kWriteTimedOut = {SDO_DOWNLOAD, {1, 2}, 0, {},
                                     {{kWrite12, {}, true}, {kTimeOut, {}}},
                                     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}};
const LateTransfer kReadTimedOut = {SDO_UPLOAD, {}, 4, {},
                                    {{kRead, {}, true}, {kTimeOut, {}}},
                                    SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}};
// A read whose probe, the first one, goes unanswered.
const LateTransfer kProbe0Lost = {SDO_UPLOAD, {}, 4, {},
                                  {{kProbe0, {}, true}, {kProbe0TimeOut, {}}},
                                  SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}};

const LateScenario kLateScenarios[] = {
    {"a write confirmed late is not taken for the next write",
     {kWriteTimedOut,
      {SDO_DOWNLOAD, {3, 4}, 0, {},
       {{kProbe0, {kWritten, kProbe0Answer}}, {kWrite34, {kWritten}}},
       SDO_DONE, 0, {}}}},
    {"a read answered late is not taken for the next read",
     {kReadTimedOut,
      {SDO_UPLOAD, {}, 4, {},
       {{kProbe0, {ReadAnswer(0x11), kProbe0Answer}}, {kRead, {ReadAnswer(0x22)}}},
       SDO_DONE, 0, {0x22, 0x22, 0x22, 0x22}}}},
    {"a late abort of the object is not taken for the next write to it",
     {kWriteTimedOut,
      {SDO_DOWNLOAD, {3, 4}, 0, {},
       {{kProbe0, {{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x02, 0x06}, kProbe0Answer}}, {kWrite34, {kWritten}}},
       SDO_DONE, 0, {}}}},
    {"a probe left unanswered fails its transfer and the next probe reads another object",
     {kWriteTimedOut, kProbe0Lost,
      {SDO_DOWNLOAD, {3, 4}, 0, {},
       {{kProbe1, {kWritten, kProbe0Answer, kProbe1Answer}}, {kWrite34, {kWritten}}},
       SDO_DONE, 0, {}}}},
    {"late answers to earlier probes settle them, only the probe's own answer starts the transfer",
     {kReadTimedOut, kProbe0Lost,
      {SDO_UPLOAD, {}, 4, {},
       {{kProbe1, {}, true}, {kProbe1TimeOut, {}}},
       SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}},
      {SDO_UPLOAD, {}, 4, {},
       {{kProbe2, {kProbe0Answer, kProbe1Answer, kProbe2Answer}}, {kRead, {ReadAnswer(0x33)}}},
       SDO_DONE, 0, {0x33, 0x33, 0x33, 0x33}}}},
    {"a transfer of another object goes out at once, and its answer settles the owed one before it",
     {kWriteTimedOut,
      {SDO_UPLOAD, {}, 4, {},
       {{{0x40, 0x00, 0x20, 0x02, 0, 0, 0, 0}, {kWritten, {0x43, 0x00, 0x20, 0x02, 0x21, 0x21, 0x21, 0x21}}}},
       SDO_DONE, 0, {0x21, 0x21, 0x21, 0x21}, 0x2000, 2},
      {SDO_DOWNLOAD, {3, 4}, 0, {},
       {{kWrite34, {kWritten}}},
       SDO_DONE, 0, {}}}},
    {"the probe reads an object no owed request named",
     {{SDO_UPLOAD, {}, 4, {},
       {{kProbe0, {}, true}, {kProbe0TimeOut, {}}},
       SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}, 0x1000, 0},
      {SDO_UPLOAD, {}, 4, {},
       {{kProbe1, {kProbe0Answer, kProbe1Answer}}, {kProbe0, {kProbe0Answer}}},
       SDO_DONE, 0, {0x92, 0x01, 0x02, 0x00}, 0x1000, 0}}},
    {"a write whose probe goes unanswered still goes out, and fails",
     {kWriteTimedOut,
      {SDO_DOWNLOAD, {3, 4}, 0, {},
       {{kProbe0, {}, true}, {kProbe0TimeOut, {}}, {kWrite34, {}}},
       SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}},
      {SDO_DOWNLOAD, {1, 2}, 0, {},
       {{kProbe1, {kWritten, kProbe0Answer, kWritten, kProbe1Answer}}, {kWrite12, {kWritten}}},
       SDO_DONE, 0, {}}}},
    {"a segmented read cut mid-way: its late segment is no answer to the probe",
     {{SDO_UPLOAD, {}, 16, {},
       {{kRead, {{0x41, 0x00, 0x20, 0x01, 10, 0, 0, 0}}}, {{0x60, 0, 0, 0, 0, 0, 0, 0}, {}, true}, {kTimeOut, {}}},
       SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}},
      {SDO_UPLOAD, {}, 4, {},
       {{kProbe0, {{0x00, 1, 2, 3, 4, 5, 6, 7}, kProbe0Answer}}, {kRead, {ReadAnswer(0x55)}}},
       SDO_DONE, 0, {0x55, 0x55, 0x55, 0x55}}}},
    {"a segmented write cut mid-way: its late segment confirmation is no answer to the probe",
     {{SDO_DOWNLOAD, kTen, 0, {},
       {{{0x21, 0x00, 0x20, 0x01, 10, 0, 0, 0}, {kWritten}}, {{0x00, 1, 2, 3, 4, 5, 6, 7}, {}, true}, {kTimeOut, {}}},
       SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}},
      {SDO_DOWNLOAD, {3, 4}, 0, {},
       {{kProbe0, {{0x20, 0, 0, 0, 0, 0, 0, 0}, kProbe0Answer}}, {kWrite34, {kWritten}}},
       SDO_DONE, 0, {}}}},
    {"a probe answered with the start of a segmented upload: the client ends that upload",
     {kWriteTimedOut,
      {SDO_DOWNLOAD, {3, 4}, 0, {},
       {{kProbe0, {{0x41, 0x00, 0x10, 0x00, 4, 0, 0, 0}}},
        {{0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x08}, {}},
        {kWrite34, {kWritten}}},
       SDO_DONE, 0, {}}}},
    {"a late answer to the last probe while the client is idle settles everything before it",
     {kReadTimedOut, kProbe0Lost,
      {SDO_UPLOAD, {}, 4, {kProbe0Answer},
       {{kRead, {ReadAnswer(0x66)}}},
       SDO_DONE, 0, {0x66, 0x66, 0x66, 0x66}}}},
    {"a late answer to an earlier request while the client is idle leaves the later ones owed",
     {kReadTimedOut, kProbe0Lost,
      {SDO_UPLOAD, {}, 4, {ReadAnswer(0x11)},
       {{kProbe1, {kProbe1Answer}}, {kProbe0, {kProbe0Answer}}},
       SDO_DONE, 0, {0x92, 0x01, 0x02, 0x00}, 0x1000, 0}}},
    {"a write confirmed late before a restart is not taken for a refused write after it",
     {kWriteTimedOut,
      {SDO_DOWNLOAD, {3, 4}, 0, {},
       {{kProbe0, {kWritten, kProbe0Answer}}, {kWrite34, {{0x80, 0x00, 0x20, 0x01, 0x30, 0x00, 0x09, 0x06}}}},
       SDO_ABORTED_BY_SERVER, 0x06090030, {}, 0x2000, 1, Before::kRestart}}},
    {"a read answered late is not taken for a read after the client was defined away and back",
     {kReadTimedOut,
      {SDO_UPLOAD, {}, 4, {},
       {{kProbe0, {ReadAnswer(0x11), kProbe0Answer}}, {kRead, {ReadAnswer(0x22)}}},
       SDO_DONE, 0, {0x22, 0x22, 0x22, 0x22}, 0x2000, 1, Before::kAway}}},
    // A server silent on the probe objects: the late answer settles the transfer's object while the
    // probe waits, so the transfer goes out at once and the probe's answer is owed.
    {"a transfer whose object late answers settle while its probe waits goes out at once",
     {kWriteTimedOut,
      {SDO_DOWNLOAD, {3, 4}, 0, {},
       {{kProbe0, {kWritten}}, {kWrite34, {kProbe0Answer, kWritten}}},
       SDO_DONE, 0, {}}}},
};
// clang-format on

class SdocLate : public Sdoc, public ::testing::WithParamInterface<LateScenario> {
  protected:
    static constexpr std::uint32_t kTimeout = 1000;  // 100 ms of the stack's clock

    void Run(const LateTransfer& l, HeldStackClock& clock) {
        if (l.before == Before::kRestart) {
            bridge.LetStatusPollsGo();
            ASSERT_EQ(CcmShutDownCANopen(), CCM_OK);
            ASSERT_EQ(StartOnFakeBridge(bridge, record), CCM_OK);
            ASSERT_NO_FATAL_FAILURE(DefineClients());
        } else if (l.before == Before::kAway) {
            const SdocClientEntry other{0x0F, 0, kClient, 0x582, 0x602, 2};
            const SdocClientEntry same{0x0F, 0, kClient, kAnswerId, kRequestId, kNode};
            ASSERT_EQ(CcmSdocDefineClientTab(&other, 1), CCM_OK);
            ASSERT_EQ(CcmSdocDefineClientTab(&same, 1), CCM_OK);
        }
        if (!l.idle.empty()) {
            ASSERT_NO_FATAL_FAILURE(DeliverWhileIdle(l.idle));
        }
        Bytes buffer = l.direction == SDO_DOWNLOAD ? l.data : Bytes(l.length, 0xEE);
        const SdoTransfer t{
            l.client, l.index,     l.subindex, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
            kTimeout, l.direction, nullptr};
        const std::size_t base = Requests().size();
        ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
        for (std::size_t i = 0; i < l.turns.size(); ++i) {
            const Turn& turn = l.turns[i];
            ASSERT_TRUE(WaitForRequests(base + i + 1)) << "request " << i;
            EXPECT_EQ(Hex(Requests()[base + i]), Hex(turn.request)) << "request " << i;
            for (std::size_t a = 0; a < turn.answers.size(); ++a) {
                if (turn.silence && a + 1 == turn.answers.size()) {
                    // Handed on before the time-out is judged.
                    ASSERT_TRUE(AnswerWaiting(turn.answers[a], AnswerWaits::kQueuedAndSignalled));
                } else {
                    Answer(turn.answers[a]);
                }
            }
            if (turn.silence) {
                clock.Advance(kTimeout + 1);
                ASSERT_EQ(CcmSendThreadEvent(CCM_FLAG_SDOC_EVENT), CCM_OK);
            }
        }
        EXPECT_EQ(WaitForResult(l.client), std::make_pair(l.state, l.abortCode));
        EXPECT_EQ(Requests().size(), base + l.turns.size()) << "no request beyond the turns";
        if (l.state == SDO_DONE && l.direction == SDO_UPLOAD) {
            EXPECT_EQ(Hex(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(l.uploaded.size()))),
                      Hex(l.uploaded));
        }
    }

    // Reads 0x2000:1 of the silent server until the client stands behind a barrier (a probe read
    // again): gives that probe.
    void RaiseBarrier(HeldStackClock& clock, Bytes* barrierProbe) {
        ASSERT_NO_FATAL_FAILURE(Run(kReadTimedOut, clock));
        std::uint8_t buffer[4] = {};
        const SdoTransfer t{kClient, 0x2000, 1, buffer, 4, kTimeout, SDO_UPLOAD, nullptr};
        std::set<Bytes> probes;
        barrierProbe->clear();
        while (barrierProbe->empty() && probes.size() < 300) {
            const std::size_t base = Requests().size();
            ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
            ASSERT_TRUE(bridge.WaitUntil([&] { return Requests().size() > base; }));
            if (!probes.insert(Requests()[base]).second) {
                *barrierProbe = Requests()[base];
            }
            clock.Advance(kTimeout + 1);
            ASSERT_EQ(CcmSendThreadEvent(CCM_FLAG_SDOC_EVENT), CCM_OK);
            ASSERT_EQ(WaitForResult(), std::make_pair(SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT));
        }
        ASSERT_FALSE(barrierProbe->empty()) << "no barrier";
    }
};

TEST_P(SdocLate, NoLateAnswerIsTakenForALaterTransfer) {
    HeldStackClock clock;
    const LateScenario& scenario = GetParam();
    for (std::size_t i = 0; i < scenario.transfers.size(); ++i) {
        SCOPED_TRACE("transfer " + std::to_string(i));
        ASSERT_NO_FATAL_FAILURE(Run(scenario.transfers[i], clock));
    }
}

// A scenario's name as a test name: its words joined by underscores.
std::string ScenarioName(const ::testing::TestParamInfo<LateScenario>& param) {
    std::string name;
    for (const char* c = param.param.name; *c != 0; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c)) != 0) {
            name += *c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SdocLate, ::testing::ValuesIn(kLateScenarios), ScenarioName);

// A server that answers nothing: each read of one object reads a probe first, an object no owed
// request named, until the client owes as many answers as it notes. Then it forgets them behind a
// barrier: transfers read the barrier's probe, one object, however long the server stays silent,
// and the one after each unanswered probe tries its own request without it (a transfer never fails
// without a frame, so the client cannot wedge). A late answer to one of those reads settles what the
// barrier forgot: the next read gets its own answer.
TEST_F(SdocLate, AClientThatOwesTheMostAnswersGetsBackInStepBehindABarrier) {
    HeldStackClock clock;
    ASSERT_NO_FATAL_FAILURE(Run(kReadTimedOut, clock));
    std::vector<Bytes> probes;
    std::set<std::pair<std::uint8_t, std::uint16_t>> objects;
    std::uint8_t buffer[4] = {};
    const SdoTransfer t{kClient, 0x2000, 1, buffer, 4, kTimeout, SDO_UPLOAD, nullptr};
    std::optional<Bytes> barrier;
    int behindTheBarrier = 0;
    int tries = 0;
    bool lastTried = false;
    for (int transfer = 0; transfer < 1000 && behindTheBarrier < 10; ++transfer) {
        const std::size_t base = Requests().size();
        ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
        ASSERT_TRUE(bridge.WaitUntil([&] { return Requests().size() > base; })) << "no frame: " << transfer;
        const Bytes probe = Requests()[base];
        ASSERT_EQ(probe[0], 0x40);
        const bool tried = probe == kRead;
        EXPECT_FALSE(tried && lastTried) << "an unanswered probe between tries";
        lastTried = tried;
        if (tried) {
            ++tries;
        } else if (!objects.insert({probe[3], static_cast<std::uint16_t>(probe[1] | probe[2] << 8)}).second) {
            if (!barrier) {
                barrier = probe;
            }
            EXPECT_EQ(Hex(probe), Hex(*barrier)) << "behind the barrier every transfer reads its probe";
            ++behindTheBarrier;
        } else {
            EXPECT_FALSE(barrier) << Hex(probe) << " read after the barrier stood";
        }
        probes.push_back(probe);
        clock.Advance(kTimeout + 1);
        ASSERT_EQ(CcmSendThreadEvent(CCM_FLAG_SDOC_EVENT), CCM_OK);
        EXPECT_EQ(WaitForResult(), std::make_pair(SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT));
        EXPECT_EQ(Requests().size(), base + 2) << "the probe and its abort";
    }
    ASSERT_TRUE(barrier) << "no barrier";
    EXPECT_GT(tries, 0);
    ASSERT_GE(probes.size(), 4u);
    EXPECT_EQ(Hex(probes[0]), Hex(kProbe0));
    EXPECT_EQ(Hex(probes[1]), Hex(kProbe1));
    EXPECT_EQ(Hex(probes[2]), Hex(kProbe2));
    // Behind the barrier too, a short write goes out once its probe went unanswered (a drive that
    // hears but does not answer still takes a stop), and fails; the write after it tries without
    // the probe.
    Bytes barrierTimeOut = *barrier;
    barrierTimeOut[0] = 0x80;
    barrierTimeOut[6] = 0x04;
    barrierTimeOut[7] = 0x05;
    Bytes writeTimeOut = {0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x04, 0x05};
    ASSERT_NO_FATAL_FAILURE(Run({SDO_DOWNLOAD,
                                 {1, 2},
                                 0,
                                 {},
                                 {{kWrite12, {}, true}, {writeTimeOut, {}}},
                                 SDO_ABORTED_BY_CLIENT,
                                 SDO_ABORT_TIMEOUT,
                                 {}},
                                clock));
    ASSERT_NO_FATAL_FAILURE(Run({SDO_DOWNLOAD,
                                 {1, 2},
                                 0,
                                 {},
                                 {{*barrier, {}, true}, {barrierTimeOut, {}}, {kWrite12, {}}},
                                 SDO_ABORTED_BY_CLIENT,
                                 SDO_ABORT_TIMEOUT,
                                 {}},
                                clock));

    // An answer to a read of the barrier's probe, come while the client is idle, settles what the
    // barrier forgot. The write behind it is still owed: the next read of its object reads a probe
    // first, and the write's late confirmation is not taken for it.
    Bytes answer = *barrier;
    answer[0] = 0x80;  // "object does not exist"
    answer[6] = 0x02;
    answer[7] = 0x06;
    ASSERT_NO_FATAL_FAILURE(DeliverWhileIdle({answer}));
    ASSERT_NO_FATAL_FAILURE(Run({SDO_UPLOAD,
                                 {},
                                 4,
                                 {},
                                 {{kProbe0, {kWritten, kProbe0Answer}}, {kRead, {ReadAnswer(0x88)}}},
                                 SDO_DONE,
                                 0,
                                 {0x88, 0x88, 0x88, 0x88}},
                                clock));
}

// A server silent on the barrier's probe (a subindex it lacks) once it answers again: the answer to
// a transfer of an object none of the forgotten requests named can only be that transfer's, so it
// settles the barrier, and the transfers after it are back in step.
TEST_F(SdocLate, AnAnswerNamingAnObjectTheBarrierDidNotForgetSettlesIt) {
    HeldStackClock clock;
    Bytes barrierProbe;
    ASSERT_NO_FATAL_FAILURE(RaiseBarrier(clock, &barrierProbe));
    const Bytes readOther = {0x40, 0x00, 0x20, 0x02, 0, 0, 0, 0};
    ASSERT_NO_FATAL_FAILURE(Run({SDO_UPLOAD,
                                 {},
                                 4,
                                 {},
                                 {{readOther, {{0x43, 0x00, 0x20, 0x02, 0x44, 0x44, 0x44, 0x44}}}},
                                 SDO_DONE,
                                 0,
                                 {0x44, 0x44, 0x44, 0x44},
                                 0x2000,
                                 2},
                                clock));
    ASSERT_NO_FATAL_FAILURE(
        Run({SDO_UPLOAD, {}, 4, {}, {{kRead, {ReadAnswer(0x45)}}}, SDO_DONE, 0, {0x45, 0x45, 0x45, 0x45}},
            clock));
}

// A server silent on the barrier's probe that answers again, and an application that reads only the
// object the forgotten requests named: once the server answered something else, most reads go out at
// once (the probe is read again now and then), and once the forgotten requests have brought as many
// frames as they may, the next answer settles the barrier. The reads are back in step (a probe of a
// known object first), each taking its own answer.
TEST_F(SdocLate, AServerSilentOnTheBarriersProbeGetsBackInStepOnTheForgottenObjectAlone) {
    HeldStackClock clock;
    Bytes barrierProbe;
    ASSERT_NO_FATAL_FAILURE(RaiseBarrier(clock, &barrierProbe));
    std::uint8_t buffer[4] = {};
    const SdoTransfer t{kClient, 0x2000, 1, buffer, 4, kTimeout, SDO_UPLOAD, nullptr};
    // The server: silent on the barrier's probe, it answers the device type and every read of
    // 0x2000:1, each with a value of its own. A read done takes the value answered to its request.
    std::uint8_t value = 0;
    int failed = 0;
    std::optional<std::uint8_t> taken;
    for (int round = 0; round < 1000 && !taken; ++round) {
        const std::size_t base = Requests().size();
        ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
        std::optional<std::uint8_t> asked;
        for (std::size_t sent = base;; ++sent) {
            ASSERT_TRUE(bridge.WaitUntil([&] { return Requests().size() > sent; }));
            const Bytes request = Requests()[sent];
            if (request == kRead) {
                asked = ++value;
                ASSERT_NO_FATAL_FAILURE(DeliverWhileIdle({ReadAnswer(*asked)}));  // handled, then on
                break;
            }
            if (request == barrierProbe) {
                clock.Advance(kTimeout + 1);
                ASSERT_EQ(CcmSendThreadEvent(CCM_FLAG_SDOC_EVENT), CCM_OK);
                break;
            }
            ASSERT_EQ(Hex(request), Hex(kProbe0)) << "only a known object is probed";
            Answer(kProbe0Answer);
        }
        std::pair<std::uint32_t, std::uint32_t> result{SDO_BUSY, 0};
        ASSERT_EQ(CcmSdocGetState(kClient, &result.first, &result.second), CCM_OK);
        if (result.first == SDO_BUSY) {
            // Its answer passed over (the forgotten requests may still bring one): it times out.
            clock.Advance(kTimeout + 1);
            ASSERT_EQ(CcmSendThreadEvent(CCM_FLAG_SDOC_EVENT), CCM_OK);
            result = WaitForResult();
        }
        if (result.first == SDO_DONE) {
            ASSERT_TRUE(asked);
            EXPECT_EQ(buffer[0], *asked) << "a read takes the answer to its own request";
            taken = buffer[0];
        } else {
            ++failed;
        }
    }
    ASSERT_TRUE(taken) << "the barrier never settled";
    EXPECT_GT(failed, 0);
    ASSERT_NO_FATAL_FAILURE(
        Run({SDO_UPLOAD, {}, 4, {}, {{kRead, {ReadAnswer(0xA5)}}}, SDO_DONE, 0, {0xA5, 0xA5, 0xA5, 0xA5}},
            clock));
}

// Owed answers come from the server they were asked of and stay with it: a client defined again to
// the same server still probes before its next transfer; one defined to another server owes nothing
// there, and probes once it is back; so does one the application undefined and defined again.
TEST_F(SdocLate, RedefinitionKeepsTheOwedAnswersOfTheSameServerOnly) {
    HeldStackClock clock;
    const SdocClientEntry same{0x0F, 0, kClient, kAnswerId, kRequestId, kNode};
    const SdocClientEntry other{0x0F, 0, kClient, 0x582, 0x602, 2};
    struct Case {
        const char* name;
        std::function<void()> between;
        bool probes;
    };
    const Case cases[] = {
        {"defined again alike", [&] { EXPECT_EQ(CcmSdocDefineClientTab(&same, 1), CCM_OK); }, true},
        {"its answer COB-ID written again through its object",
         [] {
             const std::uint32_t answer = kAnswerId;
             EXPECT_EQ(CcmWriteObject(kClient, 2, &answer, 4), CCM_OK);
         },
         true},
        {"defined to another server, read there, and back",
         [&] {
             EXPECT_EQ(CcmSdocDefineClientTab(&other, 1), CCM_OK);
             std::uint8_t buffer[4] = {};
             const SdoTransfer t{kClient, 0x2000, 1, buffer, 4, kTimeout, SDO_UPLOAD, nullptr};
             const std::size_t sent = SentFrames(bridge, 0x602).size();
             ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
             ASSERT_TRUE(bridge.WaitUntil([&] { return SentFrames(bridge, 0x602).size() > sent; }));
             EXPECT_EQ(Hex(SentFrames(bridge, 0x602).back()), Hex(kRead)) << "no probe there";
             bridge.Deliver({FakeBridge::Data(0x582, ReadAnswer(2))});
             EXPECT_EQ(WaitForResult(), std::make_pair(SDO_DONE, 0u));
             EXPECT_EQ(CcmSdocDefineClientTab(&same, 1), CCM_OK);
         },
         true},
        {"undefined by the application and defined again",
         [&] {
             EXPECT_EQ(SdocUndefineClient(kClient), CCM_OK);
             EXPECT_EQ(CcmSdocDefineClientTab(&same, 1), CCM_OK);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Run(kReadTimedOut, clock));
        c.between();
        std::vector<Turn> turns;
        if (c.probes) {
            turns.push_back({kProbe0, {kProbe0Answer}});
        }
        turns.push_back({kRead, {ReadAnswer(9)}});
        ASSERT_NO_FATAL_FAILURE(Run({SDO_UPLOAD, {}, 4, {}, turns, SDO_DONE, 0, {9, 9, 9, 9}}, clock));
    }
}

// A client disabled by an invalid COB-ID leaves what it is owed with its server, as one undefined
// does: another client defined to that server meanwhile reads a probe first and takes no late answer.
TEST_F(SdocLate, AClientDisabledByAnInvalidCobIdLeavesItsOwedAnswersWithItsServer) {
    HeldStackClock clock;
    constexpr std::uint16_t kOther = 0x1282;
    const auto writeInvalid = [](std::uint8_t subindex) {
        const std::uint32_t cob = 0x80000000u | (subindex == 1 ? kRequestId : kAnswerId);
        EXPECT_EQ(CcmWriteObject(kClient, subindex, &cob, 4), CCM_OK);
    };
    struct Case {
        const char* name;
        std::function<void()> disable;
    };
    const Case cases[] = {
        {"its request COB-ID written invalid through its object, then its answer COB-ID",
         [&] {
             writeInvalid(1);
             writeInvalid(2);
         }},
        {"its answer COB-ID written invalid through its object, then its request COB-ID",
         [&] {
             writeInvalid(2);
             writeInvalid(1);
         }},
        {"both COB-IDs invalid in a definition",
         [] {
             const SdocClientEntry e{SDOC_SET_RECEIVE_ID | SDOC_SET_TRANSMIT_ID,
                                     0,
                                     kClient,
                                     0x80000000u | kAnswerId,
                                     0x80000000u | kRequestId,
                                     0};
             EXPECT_EQ(SdocDefineClient(&e), CCM_OK);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Run(kReadTimedOut, clock));
        c.disable();
        const SdocClientEntry other{0x0F, 0, kOther, kAnswerId, kRequestId, kNode};
        ASSERT_EQ(CcmSdocDefineClientTab(&other, 1), CCM_OK);
        LateTransfer read{SDO_UPLOAD,
                          {},
                          4,
                          {},
                          {{kProbe0, {ReadAnswer(0x11), kProbe0Answer}}, {kRead, {ReadAnswer(0x22)}}},
                          SDO_DONE,
                          0,
                          {0x22, 0x22, 0x22, 0x22}};
        read.client = kOther;
        ASSERT_NO_FATAL_FAILURE(Run(read, clock));
        // The server back to the first client.
        EXPECT_EQ(SdocUndefineClient(kOther), CCM_OK);
        ASSERT_NO_FATAL_FAILURE(DefineClients());
    }
}

}  // namespace
}  // namespace kinetra::nodestack::test
