// The LSS master through the whole stack with a fake bridge: the frames of every service and the
// results of the blocking calls as tables, the refusals, the activation with the master following
// (and failing to), and the bound on every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "FakeStack.h"
#include "Lss.h"

namespace kinetra::nodestack::test {
namespace {

constexpr std::uint32_t kRequestId = 0x7E5;
constexpr std::uint32_t kAnswerId = 0x7E4;
constexpr std::uint32_t kAnswerTimeout = 5000;  // 0.5 s

Bytes Frame(std::initializer_list<std::uint8_t> head) {
    Bytes bytes(head);
    bytes.resize(8, 0);
    return bytes;
}

// A u32 request: specifier and the value, little-endian.
Bytes U32Frame(std::uint8_t specifier, std::uint32_t value) {
    return Frame({specifier, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                  static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

// The frames the master must send before the next answer, and that answer (none: silence).
struct Step {
    std::vector<Bytes> requests;
    Bytes answer;
};

const LssIdentity kIdentity{0x0000057A, 0x00002040, 0x00010000, 0x02040001};
const LssIdentifyRange kRange{0x0000057A, 0x00002040, 0x00010000, 0x00010000, 0x02040000, 0x02040007};
const LssBitTiming kTo250{0, 3};  // the stack starts at 500 kbit/s
LssIdentity inquired{};
std::uint8_t inquiredNode = 0;

struct Service {
    const char* name;
    bool configuring;  // the master is put into configuration mode first
    std::function<int()> call;
    std::vector<Step> steps;
    int result;
};

const std::vector<Service> kServices = {
    {"switch mode selective answered",
     false,
     [] { return CcmLssmSwitchMode(LSS_MODE_SELECTIVE, &kIdentity); },
     {{{U32Frame(0x40, kIdentity.vendorId), U32Frame(0x41, kIdentity.productCode),
        U32Frame(0x42, kIdentity.revisionNumber), U32Frame(0x43, kIdentity.serialNumber)},
       Frame({0x44})}},
     CCM_OK},
    {"switch mode selective without an answer",
     false,
     [] { return CcmLssmSwitchMode(LSS_MODE_SELECTIVE, &kIdentity); },
     {{{U32Frame(0x40, kIdentity.vendorId), U32Frame(0x41, kIdentity.productCode),
        U32Frame(0x42, kIdentity.revisionNumber), U32Frame(0x43, kIdentity.serialNumber)},
       {}}},
     LSS_ERR_NO_ANSWER},
    {"switch mode global to configuration",
     false,
     [] { return CcmLssmSwitchMode(1, nullptr); },
     {{{Frame({0x04, 0x01})}, {}}},
     CCM_OK},
    {"switch mode global to waiting",
     true,
     [] { return CcmLssmSwitchMode(0, nullptr); },
     {{{Frame({0x04, 0x00})}, {}}},
     CCM_OK},
    {"configure node id",
     true,
     [] { return CcmLssmConfigureNodeId(5); },
     {{{Frame({0x11, 5})}, Frame({0x11, 0, 0})}},
     CCM_OK},
    {"configure node id refused",
     true,
     [] { return CcmLssmConfigureNodeId(0x80); },
     {{{Frame({0x11, 0x80})}, Frame({0x11, 1, 0})}},
     LSS_ERR_SLAVE_ERROR},
    {"configure node id without an answer",
     true,
     [] { return CcmLssmConfigureNodeId(5); },
     {{{Frame({0x11, 5})}, {}}},
     LSS_ERR_NO_ANSWER},
    {"configure node id answered by a short frame",
     true,
     [] { return CcmLssmConfigureNodeId(5); },
     {{{Frame({0x11, 5})}, {0x11, 0, 0}}},
     LSS_ERR_NO_ANSWER},
    {"configure node id answered by another specifier first",
     true,
     [] { return CcmLssmConfigureNodeId(5); },
     {{{Frame({0x11, 5})}, Frame({0x10, 1, 0})}, {{}, Frame({0x11, 0, 0})}},
     CCM_OK},
    {"configure node id answered late by an inquiry first",
     true,
     [] { return CcmLssmConfigureNodeId(5); },
     {{{Frame({0x11, 5})}, Frame({0x5E, 3})}, {{}, Frame({0x11, 0, 0})}},
     CCM_OK},
    {"configure bit timing",
     true,
     [] { return CcmLssmConfigureBitTiming(&kTo250); },
     {{{Frame({0x13, 0, 3})}, Frame({0x13, 0, 0})}},
     CCM_OK},
    {"configure bit timing refused",
     true,
     [] { return CcmLssmConfigureBitTiming(&kTo250); },
     {{{Frame({0x13, 0, 3})}, Frame({0x13, 1, 0})}},
     LSS_ERR_SLAVE_ERROR},
    {"store configuration",
     true,
     [] { return CcmLssmStore(); },
     {{{Frame({0x17})}, Frame({0x17, 0, 0})}},
     CCM_OK},
    {"store configuration failed in the slave",
     true,
     [] { return CcmLssmStore(); },
     {{{Frame({0x17})}, Frame({0x17, 2, 0})}},
     LSS_ERR_SLAVE_ERROR},
    {"inquire everything",
     true,
     [] { return CcmLssmInquireIdentity(0x1F, &inquired, &inquiredNode); },
     {{{Frame({0x5A})}, U32Frame(0x5A, 0x11223344)},
      {{Frame({0x5B})}, U32Frame(0x5B, 0x55667788)},
      {{Frame({0x5C})}, U32Frame(0x5C, 0x00010002)},
      {{Frame({0x5D})}, U32Frame(0x5D, 0xCAFEF00D)},
      {{Frame({0x5E})}, Frame({0x5E, 9})}},
     CCM_OK},
    {"inquire stops at the first missing answer",
     true,
     [] { return CcmLssmInquireIdentity(0x03, &inquired, &inquiredNode); },
     {{{Frame({0x5A})}, {}}},
     LSS_ERR_NO_ANSWER},
    {"identify remote slave",
     false,
     [] { return CcmLssmIdentifySlave(&kRange); },
     {{{U32Frame(0x46, kRange.vendorId), U32Frame(0x47, kRange.productCode),
        U32Frame(0x48, kRange.revisionLow), U32Frame(0x49, kRange.revisionHigh),
        U32Frame(0x4A, kRange.serialLow), U32Frame(0x4B, kRange.serialHigh)},
       Frame({0x4F})}},
     CCM_OK},
    {"identify remote slave answered by two",
     true,
     [] { return CcmLssmIdentifySlave(&kRange); },
     {{{U32Frame(0x46, kRange.vendorId), U32Frame(0x47, kRange.productCode),
        U32Frame(0x48, kRange.revisionLow), U32Frame(0x49, kRange.revisionHigh),
        U32Frame(0x4A, kRange.serialLow), U32Frame(0x4B, kRange.serialHigh)},
       Frame({0x4F})},
      {{}, Frame({0x4F})}},
     CCM_OK},
    {"identify remote slave without an answer",
     false,
     [] { return CcmLssmIdentifySlave(&kRange); },
     {{{U32Frame(0x46, kRange.vendorId), U32Frame(0x47, kRange.productCode),
        U32Frame(0x48, kRange.revisionLow), U32Frame(0x49, kRange.revisionHigh),
        U32Frame(0x4A, kRange.serialLow), U32Frame(0x4B, kRange.serialHigh)},
       {}}},
     LSS_ERR_NO_ANSWER},
    {"identify non-configured slave",
     false,
     [] { return CcmLssmIdentifySlave(nullptr); },
     {{{Frame({0x4C})}, Frame({0x50})}},
     CCM_OK},
    {"identify non-configured slave without an answer",
     true,
     [] { return CcmLssmIdentifySlave(nullptr); },
     {{{Frame({0x4C})}, {}}},
     LSS_ERR_NO_ANSWER},
    {"configure slave: node id, bit timing and its activation, store",
     true,
     [] { return CcmLssmConfigureSlave(7, &kTo250, 0, 1); },
     {{{Frame({0x11, 7})}, Frame({0x11, 0, 0})},
      {{Frame({0x13, 0, 3})}, Frame({0x13, 0, 0})},
      {{Frame({0x15, 0, 0}), Frame({0x17})}, Frame({0x17, 0, 0})}},
     CCM_OK},
    {"configure slave stops at the first error",
     true,
     [] { return CcmLssmConfigureSlave(7, &kTo250, 0, 1); },
     {{{Frame({0x11, 7})}, Frame({0x11, 1, 0})}},
     LSS_ERR_SLAVE_ERROR},
};

class Lss : public FakeStack {
  protected:
    Lss() : FakeStack(kRequestId, kAnswerId) {}

    // The module again with a generous answer time-out, so that a test that answers at once is not
    // overtaken by a loaded machine; the stack's own 10 ms meet the simulated drives.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FakeStack::SetUp());
        ASSERT_EQ(LssmDeleteInstance(), CCM_OK);
        const LssmParams params{kAnswerTimeout, 10, &CcmLssmEvent};
        ASSERT_EQ(LssmAddInstance(&params), CCM_OK);
    }

    // Runs `call` on a thread of its own, checks each step's requests and gives its answer.
    void Run(const Service& s) {
        SCOPED_TRACE(s.name);
        std::size_t seen = Requests().size();
        auto result = std::async(std::launch::async, s.call);
        for (const Step& step : s.steps) {
            const std::size_t expected = seen + step.requests.size();
            ASSERT_TRUE(WaitForRequests(expected));
            const std::vector<Bytes> sent = Requests();
            for (std::size_t i = 0; i < step.requests.size(); ++i) {
                EXPECT_EQ(Hex(sent[seen + i]), Hex(step.requests[i])) << "request " << i;
            }
            seen = expected;
            if (!step.answer.empty()) {
                Answer(step.answer);
            }
        }
        EXPECT_EQ(result.get(), s.result);
        EXPECT_EQ(Requests().size(), seen) << "no further frame";
    }
};

TEST_F(Lss, ServicesFrameByFrame) {
    for (const Service& s : kServices) {
        if (s.configuring) {
            ASSERT_EQ(CcmLssmSwitchMode(1, nullptr), CCM_OK) << s.name;
        }
        Run(s);
        // Back to waiting for the next case (209 when the case left the master there).
        const int back = CcmLssmSwitchMode(0, nullptr);
        EXPECT_TRUE(back == CCM_OK || back == LSS_ERR_WRONG_MODE) << s.name << ": " << back;
    }
    EXPECT_EQ(inquired.vendorId, 0x11223344u);
    EXPECT_EQ(inquired.productCode, 0x55667788u);
    EXPECT_EQ(inquired.revisionNumber, 0x00010002u);
    EXPECT_EQ(inquired.serialNumber, 0xCAFEF00Du);
    EXPECT_EQ(inquiredNode, 9);
}

TEST_F(Lss, RequestsAreRefusedWithoutAFrame) {
    struct Refusal {
        const char* name;
        bool configuring;
        std::function<int()> call;
        int result;
    };
    const LssBitTiming outside{0, CDRV_BTR_TABLE_SIZE};
    const std::vector<Refusal> refusals = {
        {"switch to waiting while waiting", false, [] { return CcmLssmSwitchMode(0, nullptr); },
         LSS_ERR_WRONG_MODE},
        {"switch to configuration while configuring", true, [] { return CcmLssmSwitchMode(1, nullptr); },
         LSS_ERR_WRONG_MODE},
        {"switch to mode 3", false, [] { return CcmLssmSwitchMode(3, nullptr); }, LSS_ERR_BAD_MODE},
        {"selective switch while configuring", true, [] { return CcmLssmSwitchMode(2, &kIdentity); },
         LSS_ERR_WRONG_MODE},
        {"configure node id while waiting", false, [] { return CcmLssmConfigureNodeId(5); },
         LSS_ERR_WRONG_MODE},
        {"configure bit timing while waiting", false, [] { return CcmLssmConfigureBitTiming(&kTo250); },
         LSS_ERR_WRONG_MODE},
        {"bit timing outside the table", true, [&] { return CcmLssmConfigureBitTiming(&outside); },
         CCM_ERR_NO_BTR},
        {"activate while waiting", false, [] { return CcmLssmActivateBitTiming(10); }, LSS_ERR_WRONG_MODE},
        {"store while waiting", false, [] { return CcmLssmStore(); }, LSS_ERR_WRONG_MODE},
        {"inquire while waiting", false, [] { return CcmLssmInquireIdentity(0x01, &inquired, nullptr); },
         LSS_ERR_WRONG_MODE},
        {"inquire selector 5", true, [] { return LssmInquireIdentity(5); }, LSS_ERR_SELECTOR},
        {"node id 0xFF is left alone", true, [] { return CcmLssmConfigureNodeId(LSS_NODE_UNCHANGED); },
         CCM_OK},
        {"no bit timing is left alone", true, [] { return CcmLssmConfigureBitTiming(nullptr); }, CCM_OK},
        {"nothing to configure", true,
         [] { return CcmLssmConfigureSlave(LSS_NODE_UNCHANGED, nullptr, 0, 0); }, CCM_OK},
    };
    for (const Refusal& r : refusals) {
        if (r.configuring) {
            ASSERT_EQ(CcmLssmSwitchMode(1, nullptr), CCM_OK) << r.name;
        }
        const std::size_t before = Requests().size();
        EXPECT_EQ(r.call(), r.result) << r.name;
        EXPECT_EQ(Requests().size(), before) << r.name;
        if (r.configuring) {
            ASSERT_EQ(CcmLssmSwitchMode(0, nullptr), CCM_OK) << r.name;
        }
    }
}

TEST_F(Lss, ASecondRequestWhileOneIsPendingIsRefused) {
    ASSERT_EQ(CcmLssmSwitchMode(1, nullptr), CCM_OK);
    ASSERT_EQ(LssmConfigureNodeId(5), CCM_OK);
    ASSERT_TRUE(WaitForRequests(2));
    for (const auto& [name, call] : std::vector<std::pair<const char*, std::function<int()>>>{
             {"configure node id", [] { return LssmConfigureNodeId(6); }},
             {"store", [] { return LssmStoreConfiguration(); }},
             {"identify", [] { return LssmIdentifyNonCfgSlave(); }},
             {"switch global", [] { return LssmSwitchModeGlobal(0); }},
         }) {
        EXPECT_EQ(call(), LSS_ERR_PENDING) << name;
    }
    EXPECT_EQ(Requests().size(), 2u);
    Answer(Frame({0x11, 0, 0}));
    // The answer ends the service: a new one is taken.
    ASSERT_TRUE(bridge.WaitUntil([] { return LssmStoreConfiguration() == CCM_OK; }));
}

TEST_F(Lss, ActivationSwitchesTheMasterAfterTheFirstDelay) {
    ASSERT_EQ(CcmLssmSwitchMode(1, nullptr), CCM_OK);
    auto configure = std::async(std::launch::async, [] { return CcmLssmConfigureBitTiming(&kTo250); });
    ASSERT_TRUE(WaitForRequests(2));
    Answer(Frame({0x13, 0, 0}));
    ASSERT_EQ(configure.get(), CCM_OK);
    const int inits = bridge.Count("init");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CcmLssmActivateBitTiming(100), CCM_OK);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(200)) << "the call waits for both delays";
    EXPECT_EQ(Hex(Requests().back()), Hex(Frame({0x15, 100, 0})));
    EXPECT_EQ(bridge.Count("init"), inits + 1) << "the master reopened its driver once";
    EXPECT_EQ(bridge.LastInitRecord().bitTimingIndex, 3);
    EXPECT_EQ(bridge.LastInitRecord().btr0, kBtrTable[3] & 0xFF);
    EXPECT_EQ(bridge.LastInitRecord().btr1, kBtrTable[3] >> 8);
    // Back in configuration mode.
    auto store = std::async(std::launch::async, [] { return CcmLssmStore(); });
    ASSERT_TRUE(WaitForRequests(4));
    Answer(Frame({0x17, 0, 0}));
    EXPECT_EQ(store.get(), CCM_OK);
}

// Index 1 is a rate the board cannot do (0xFFFF in its table): the slaves switch, the master
// cannot follow, and the call says so.
TEST_F(Lss, FailedSwitchOfTheMasterIsReported) {
    ASSERT_EQ(CcmLssmSwitchMode(1, nullptr), CCM_OK);
    const LssBitTiming to800{0, 1};
    auto configure = std::async(std::launch::async, [&] { return CcmLssmConfigureBitTiming(&to800); });
    ASSERT_TRUE(WaitForRequests(2));
    Answer(Frame({0x13, 0, 0}));
    ASSERT_EQ(configure.get(), CCM_OK);
    EXPECT_EQ(CcmLssmActivateBitTiming(0), CCM_ERR_NO_BTR);
    // A later activation that works is reported as such.
    configure = std::async(std::launch::async, [] { return CcmLssmConfigureBitTiming(&kTo250); });
    ASSERT_TRUE(WaitForRequests(4));
    Answer(Frame({0x13, 0, 0}));
    ASSERT_EQ(configure.get(), CCM_OK);
    EXPECT_EQ(CcmLssmActivateBitTiming(0), CCM_OK);
}

// A process thread that runs late (a loaded machine) judges the answer time-out after an answer
// that is already here, wherever it waits: queued by the receive thread (which may not have woken
// the process thread yet) or still unread in the bridge. The stack's clock passes the time-out
// only once the answer waits, and the module's own wake has the process thread judge it at once.
TEST_F(Lss, AnAnswerReceivedBeforeTheTimeOutIsJudgedIsTaken) {
    // Long enough that the blocking call's own bound (the time-out and a second, on the steady
    // clock) outlasts a loaded machine's setting up.
    constexpr std::uint32_t kTimeout = 100000;  // 10 s
    ASSERT_EQ(LssmDeleteInstance(), CCM_OK);
    const LssmParams params{kTimeout, 10, &CcmLssmEvent};
    ASSERT_EQ(LssmAddInstance(&params), CCM_OK);
    ASSERT_EQ(CcmLssmSwitchMode(1, nullptr), CCM_OK);
    HeldStackClock clock;
    std::uint8_t selector = LSS_INQUIRE_VENDOR;
    for (const AnswerWaits where : kEveryPlace) {
        SCOPED_TRACE(Name(where));
        // An inquiry of its own for each case: an answer left over from another is no answer here.
        const auto specifier = static_cast<std::uint8_t>(0x5A + selector);
        const std::uint32_t value = 0x12345600u + selector;
        const std::size_t seen = Requests().size();
        LssIdentity identity{};
        auto inquire = std::async(std::launch::async, [&identity, selector] {
            return CcmLssmInquireIdentity(static_cast<std::uint8_t>(1u << selector), &identity, nullptr);
        });
        ASSERT_TRUE(WaitForRequests(seen + 1));
        EXPECT_EQ(Hex(Requests()[seen]), Hex(Frame({specifier})));
        ASSERT_TRUE(AnswerWaiting(U32Frame(specifier, value), where));
        clock.Advance(kTimeout);
        ASSERT_EQ(CcmSendThreadEvent(CCM_FLAG_LSS_EVENT), CCM_OK);
        EXPECT_EQ(inquire.get(), CCM_OK);
        bridge.LetStatusPollsGo();
        const std::uint32_t inquired[] = {identity.vendorId, identity.productCode, identity.revisionNumber};
        EXPECT_EQ(inquired[selector], value);
        ++selector;
    }
}

std::vector<std::uint32_t> events;
std::mutex eventsLock;

int RecordEvent(std::uint32_t event, void*) {
    std::lock_guard lock(eventsLock);
    events.push_back(event);
    return 0;
}

// The module layer on its own: events in order, and the answer time-out as event 255.
TEST_F(Lss, ModuleRaisesItsEvents) {
    ASSERT_EQ(LssmDeleteInstance(), CCM_OK);
    const LssmParams params{kAnswerTimeout, 10, &RecordEvent};
    ASSERT_EQ(LssmAddInstance(&params), CCM_OK);
    {
        std::lock_guard lock(eventsLock);
        events.clear();
    }
    auto seen = [](std::size_t n) {
        std::lock_guard lock(eventsLock);
        return events.size() >= n;
    };
    ASSERT_EQ(LssmSwitchModeSelective(&kIdentity), CCM_OK);
    ASSERT_TRUE(WaitForRequests(4));
    Answer(Frame({0x44}));
    ASSERT_TRUE(bridge.WaitUntil([&] { return seen(1); }));
    ASSERT_EQ(LssmInquireIdentity(LSS_INQUIRE_NODE_ID), CCM_OK);
    ASSERT_TRUE(bridge.WaitUntil([&] { return seen(2); }));
    ASSERT_EQ(LssmActivateBitTiming(1), CCM_OK);
    ASSERT_TRUE(bridge.WaitUntil([&] { return seen(5); }));
    std::lock_guard lock(eventsLock);
    EXPECT_EQ(events,
              (std::vector<std::uint32_t>{LSS_EVENT_SELECTED, LSS_EVENT_NO_ANSWER, LSS_EVENT_ACTIVATE_SENT,
                                          LSS_EVENT_FIRST_DELAY, LSS_EVENT_SECOND_DELAY}));
}

// With no process thread to report, the blocking call still ends, as a missing answer.
TEST_F(Lss, WaitWithoutProcessThreadEnds) {
    ASSERT_EQ(CcmShutDownCANopen(), CCM_OK);
    EXPECT_EQ(CcmLssmSwitchMode(LSS_MODE_SELECTIVE, &kIdentity), LSS_ERR_NO_ANSWER);
    EXPECT_EQ(CcmLssmIdentifySlave(nullptr), LSS_ERR_PENDING) << "the queued switch waits for the next start";
}

}  // namespace
}  // namespace kinetra::nodestack::test
