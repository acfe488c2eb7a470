// The SDO client through the whole stack with a fake bridge: exchanges as frame tables (expedited
// and segmented, both directions, every abort, time-outs), the state query, the completion
// callback, aborts, the NMT reactions and the client objects of the dictionary.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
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
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TOGGLE, {}},
    {"download answer for another object", SDO_DOWNLOAD, {1, 2}, 0,
     {{{0x2B, 0x00, 0x20, 0x01, 1, 2, 0, 0}, {0x60, 0x01, 0x20, 0x01, 0, 0, 0, 0}},
      {{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x08}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_GENERAL, {}},
    {"download answered with an upload specifier", SDO_DOWNLOAD, {1, 2}, 0,
     {{{0x2B, 0x00, 0x20, 0x01, 1, 2, 0, 0}, {0x43, 0x00, 0x20, 0x01, 0, 0, 0, 0}},
      {{0x80, 0x00, 0x20, 0x01, 0x01, 0x00, 0x04, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_COMMAND, {}},
    {"download aborted by the server", SDO_DOWNLOAD, {1, 2}, 0,
     {{{0x2B, 0x00, 0x20, 0x01, 1, 2, 0, 0}, {0x80, 0x00, 0x20, 0x01, 0x02, 0x00, 0x01, 0x06}}},
     SDO_ABORTED_BY_SERVER, 0x06010002, {}},
    {"download without an answer", SDO_DOWNLOAD, {1, 2}, 0,
     {{{0x2B, 0x00, 0x20, 0x01, 1, 2, 0, 0}, {}}, {{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x04, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}, 2000},
    {"segmented download without a segment answer", SDO_DOWNLOAD, kTen, 0,
     {{{0x21, 0x00, 0x20, 0x01, 10, 0, 0, 0}, {0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0}},
      {{0x00, 1, 2, 3, 4, 5, 6, 7}, {}},
      {{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x04, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}, 2000},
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
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_GENERAL, {}},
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
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TOGGLE, {}},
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
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_COMMAND, {}},
    {"segmented upload aborted by the server", SDO_UPLOAD, {}, 16,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x41, 0x00, 0x20, 0x01, 10, 0, 0, 0}},
      {{0x60, 0, 0, 0, 0, 0, 0, 0}, {0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x02, 0x06}}},
     SDO_ABORTED_BY_SERVER, 0x06020000, {}},
    {"upload answered by a short frame", SDO_UPLOAD, {}, 4,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x4F, 0x00, 0x20, 0x01, 0x12}},
      {{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x04, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}, 2000},
    {"upload without an answer", SDO_UPLOAD, {}, 4,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {}}, {{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x04, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}, 2000},
    {"segmented upload without a segment", SDO_UPLOAD, {}, 16,
     {{{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0}, {0x41, 0x00, 0x20, 0x01, 10, 0, 0, 0}},
      {{0x60, 0, 0, 0, 0, 0, 0, 0}, {}},
      {{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x04, 0x05}, {}}},
     SDO_ABORTED_BY_CLIENT, SDO_ABORT_TIMEOUT, {}, 2000},
};
// clang-format on

class Sdoc : public FakeStack {
  protected:
    Sdoc() : FakeStack(kRequestId, kAnswerId) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FakeStack::SetUp());
        const SdocClientEntry entry{0x0F, 0, kClient, kAnswerId, kRequestId, kNode};
        ASSERT_EQ(CcmSdocDefineClientTab(&entry, 1), CCM_OK);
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

TEST_F(Sdoc, ExchangesFrameByFrame) {
    for (const Exchange& e : kExchanges) {
        SCOPED_TRACE(e.name);
        bridge.ClearLog();
        const std::size_t base = Requests().size();
        Bytes buffer = e.direction == SDO_DOWNLOAD ? e.data : Bytes(e.length, 0xEE);
        const SdoTransfer t = Transfer(e.direction, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                       e.timeout);
        ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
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
    // The client is usable again.
    ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
    ASSERT_TRUE(WaitForRequests(3));
    Answer({0x43, 0x00, 0x20, 0x01, 1, 2, 3, 4});
    EXPECT_EQ(WaitForResult(), std::make_pair(SDO_DONE, 0u));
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

}  // namespace
}  // namespace kinetra::nodestack::test
