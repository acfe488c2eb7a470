// The scan-and-connect worker over the link's fake transports: what it posts and in which order
// for each scan and connect result, its own copy of the request, one scan at a time, and the
// join that outlives no scan.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../support/Gate.h"
#include "FakeTransport.h"
#include "TestWindow.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/ScanWorker.h"

namespace {

using kinetra::test::Gate;

// Registered at static initialisation, before any test runs; Google Test owns and deletes the
// environment object, and the pointer is kept only so that the registration happens.
const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

// Bound of every wait in these tests.
constexpr int kBoundMs = 10000;

// Every test's worker posts reach window_ through the notify window set here, unless a request
// names another window.
class ScanWorkerTest : public LinkFixture {
  protected:
    void SetUp() override {
        LinkFixture::SetUp();
        LinkSetNotifyWindow(WindowHandle(&window_));
    }

    // The CAN fields 11, 1, 2, 3 reach the transport's open in that order, as
    // ScanRequestPassesItsFieldsToTheLink checks; a nonzero lss picks the LSS scan over the SDO
    // scan.
    ScanRequest SerialRequest(std::int32_t nodeId) {
        return ScanRequest{WindowHandle(&window_), kTransportSerial, 0, 4, 0, 1, nodeId, 0};
    }
    ScanRequest CanRequest(std::int32_t nodeId, std::int32_t lss) {
        return ScanRequest{WindowHandle(&window_), kTransportCan, 11, 1, 2, 3, nodeId, lss};
    }

    // The scan's done message and the connect result the window got, in order of arrival.
    std::vector<TestWindow::Message> Results() const {
        // Scan-step messages are left out, so the tests see only the done message and the connect
        // result, in the order they arrived.
        std::vector<TestWindow::Message> results;
        for (const TestWindow::Message& m : window_.Messages()) {
            if (m.id == WM_LINK_SCANDONE || m.id == WM_LINK_CONNECTRESULT) {
                results.push_back(m);
            }
        }
        return results;
    }

    bool WaitForResults(std::size_t count) {
        // Processes events until count results are in or kBoundMs passes; a false return lets an
        // ASSERT fail the test instead of hanging it.
        return ProcessEventsUntil([&] { return Results().size() >= count; }, kBoundMs);
    }

    TestWindow window_;
};

// --- what the worker posts -------------------------------------------------------------------------

struct ResultCase {
    const char* name;
    Transport transport;
    // A node id of 0 scans all nodes and is never followed by a connect in these cases; only the
    // low byte reaches the connect, so 0x105 connects node 5.
    std::int32_t nodeId;
    std::int32_t lss;
    // Fake results: the scan entry, the open and the node connect.
    std::int32_t scanEntry;
    std::int32_t open;
    std::int32_t connectNode;
    // What the window gets: the scan result and, when expectConnect, the connect result.
    std::int32_t scanResult;
    bool expectConnect;
    std::int32_t connectResult;
};

// Each ResultCase runs once as its own test, named after the case's name field.
class ScanWorkerResultTest : public ScanWorkerTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ScanWorkerResultTest, PostsTheScanResultAndThenTheConnectResult) {
    const ResultCase& c = GetParam();
    const FakeSide side = c.transport == kTransportCan ? FakeSide::kCan : FakeSide::kSerial;
    // Serial scans go through enumerate; CAN scans go through lssScan when lss is nonzero and
    // through sdoScan otherwise.
    const std::string scanEntry = c.transport == kTransportSerial ? "enumerate"
                                  : c.lss                         ? "lssScan"
                                                                  : "sdoScan";
    Fake().SetResult(side, scanEntry, c.scanEntry);
    Fake().SetResult(side, "connectNode", c.connectNode);
    // The open fails only for the connect after the scan, when the case asks for it.
    int opens = 0;
    // The first open is the scan's and the second the connect's (open, enumerate, close, open,
    // connectNode), so only the second switches open's result to c.open. The lambda holds opens
    // and c by reference; the worker is joined before either goes out of scope.
    Fake().SetAction(side, "open", [&opens, &c, side] {
        if (++opens == 2) {
            FakeTransport::Instance().SetResult(side, "open", c.open);
        }
    });

    ScanWorker worker;
    ASSERT_TRUE(
        worker.Start(c.transport == kTransportCan ? CanRequest(c.nodeId, c.lss) : SerialRequest(c.nodeId)));
    // Waits for two results when a connect follows the scan and for one otherwise.
    ASSERT_TRUE(WaitForResults(c.expectConnect ? 2 : 1));
    worker.Join();
    // A predicate that is never true pumps events for 20 ms, so a stray extra result would fail
    // the size check below.
    ProcessEventsUntil([] { return false; }, 20);  // nothing more arrives

    const std::vector<TestWindow::Message> results = Results();
    ASSERT_EQ(results.size(), c.expectConnect ? 2u : 1u);
    EXPECT_EQ(results[0].id, WM_LINK_SCANDONE);
    // The done message carries the transport in wParam and the scan result in lParam; sent false
    // means it was posted, not sent.
    EXPECT_EQ(results[0].wParam, static_cast<WParam>(c.transport));
    EXPECT_EQ(results[0].lParam, c.scanResult);
    EXPECT_FALSE(results[0].sent);
    if (c.expectConnect) {
        EXPECT_EQ(results[1].id, WM_LINK_CONNECTRESULT);
        // The connect result carries its status in wParam and the node id's low byte in lParam.
        EXPECT_EQ(static_cast<LParam>(results[1].wParam), c.connectResult);
        EXPECT_EQ(results[1].lParam, c.nodeId & 0xFF);
        EXPECT_FALSE(results[1].sent);
    }
    // The link's current node and transport change only on a successful connect; otherwise they
    // stay 0 and kTransportNone.
    const bool connected = c.expectConnect && c.connectResult == kLinkOk;
    EXPECT_EQ(CurrentNodeId.load(), connected ? (c.nodeId & 0xFF) : 0);
    EXPECT_EQ(CurrentTransport.load(), connected ? c.transport : kTransportNone);
    // When no connect is expected, connectNode must not appear among the fake's calls at all.
    if (!c.expectConnect) {
        for (const std::string& name : Fake().CallNames(side)) {
            EXPECT_NE(name, "connectNode");
        }
    }
    EXPECT_FALSE(worker.Running());
}

// Field order: name, transport, nodeId, lss, the fake's scan, open and connectNode results, then
// the expected scan result, whether a connect follows, and its result. For example, connectNode
// returning -1 gives kConnectNodeFailed, and a scan entry returning kScanDuplicateNodeIds is
// posted unchanged.
INSTANTIATE_TEST_SUITE_P(
    Results, ScanWorkerResultTest,
    ::testing::Values(
        ResultCase{"serial_all_nodes", kTransportSerial, 0, 0, 0, 0, 0, kLinkOk, false, 0},
        ResultCase{"serial_node_connects", kTransportSerial, 3, 0, 0, 0, 0, kLinkOk, true, kLinkOk},
        ResultCase{"serial_node_id_low_byte", kTransportSerial, 0x105, 0, 0, 0, 0, kLinkOk, true, kLinkOk},
        ResultCase{"serial_node_does_not_connect", kTransportSerial, 3, 0, 0, 0, -1, kLinkOk, true,
                   kConnectNodeFailed},
        ResultCase{"serial_port_does_not_open_for_connect", kTransportSerial, 3, 0, 0, -3, 0, kLinkOk, true,
                   kConnectOpenFailed},
        ResultCase{"serial_scan_fails", kTransportSerial, 3, 0, -1, 0, 0, kScanFailed, false, 0},
        ResultCase{"can_sdo_node_connects", kTransportCan, 7, 0, 0, 0, 0, kLinkOk, true, kLinkOk},
        ResultCase{"can_lss_all_nodes", kTransportCan, 0, 1, 0, 0, 0, kLinkOk, false, 0},
        ResultCase{"can_lss_duplicate_ids", kTransportCan, 0, 1, kScanDuplicateNodeIds, 0, 0,
                   kScanDuplicateNodeIds, false, 0}),
    [](const auto& param) { return std::string(param.param.name); });

// Runs the thread procedure directly on the test thread. Every open returns -3, so the scan posts
// kScanOpenFailed and no connect result follows.
TEST_F(ScanWorkerTest, ScanThatDoesNotOpenPostsOnlyItsResult) {
    Fake().SetResult(FakeSide::kSerial, "open", -3);
    ScanThreadProc(SerialRequest(3));
    ASSERT_TRUE(WaitForResults(1));
    ASSERT_EQ(Results().size(), 1u);
    EXPECT_EQ(Results()[0].lParam, kScanOpenFailed);
}

TEST_F(ScanWorkerTest, ScanStepsComeBeforeTheResults) {
    ScanWorker worker;
    ASSERT_TRUE(worker.Start(SerialRequest(3)));
    ASSERT_TRUE(WaitForResults(2));
    worker.Join();
    std::vector<std::uint32_t> ids;
    for (const TestWindow::Message& m : window_.Messages()) {
        ids.push_back(m.id);
    }
    // Three scan steps come before the done message, and the connect result comes last.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{WM_LINK_SCANSTEP, WM_LINK_SCANSTEP, WM_LINK_SCANSTEP,
                                               WM_LINK_SCANDONE, WM_LINK_CONNECTRESULT}));
}

TEST_F(ScanWorkerTest, ScanRequestPassesItsFieldsToTheLink) {
    ScanWorker worker;
    ASSERT_TRUE(worker.Start(CanRequest(9, 0)));
    ASSERT_TRUE(WaitForResults(2));
    worker.Join();
    const std::vector<FakeCall> calls = Fake().Calls();
    // The open comes first with the request's four CAN fields, then sdoScan with node 9, since lss
    // is 0.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "open");
    EXPECT_EQ(calls[0].args, (std::vector<std::int64_t>{11, 1, 2, 3}));
    EXPECT_EQ(calls[1].name, "sdoScan");
    EXPECT_EQ(calls[1].args, (std::vector<std::int64_t>{9}));
}

// --- one scan at a time, on its own request, joined ------------------------------------------------

TEST_F(ScanWorkerTest, SecondStartIsRefusedWhileAScanRuns) {
    Gate gate;
    // The gate holds the worker inside enumerate; WaitReached confirms the worker is there before
    // Start is tried again.
    Fake().SetAction(FakeSide::kSerial, "enumerate", [&gate] { gate.Wait(); });
    ScanWorker worker;
    ASSERT_TRUE(worker.Start(SerialRequest(0)));
    ASSERT_TRUE(gate.WaitReached());
    EXPECT_TRUE(worker.Running());
    // A second start is refused while a scan runs, whichever transport it asks for.
    EXPECT_FALSE(worker.Start(SerialRequest(0)));
    EXPECT_FALSE(worker.Start(CanRequest(0, 0)));
    gate.Open();
    ASSERT_TRUE(WaitForResults(1));
    // Running turns false only once the thread has ended, so it is polled while events are
    // processed.
    ASSERT_TRUE(ProcessEventsUntil([&] { return !worker.Running(); }, kBoundMs));

    // Once it ended, the next scan starts (and the ended thread is reaped).
    Fake().SetAction(FakeSide::kSerial, "enumerate", nullptr);
    ASSERT_TRUE(worker.Start(SerialRequest(0)));
    // Two results in all: each all-node scan posts only its done message.
    ASSERT_TRUE(WaitForResults(2));
    worker.Join();
    EXPECT_EQ(Fake().CallNames(FakeSide::kCan), std::vector<std::string>{});
}

TEST_F(ScanWorkerTest, WorkerScansAndConnectsWhatItWasGivenWhateverTheRequestBecomes) {
    Gate gate;
    Fake().SetAction(FakeSide::kSerial, "enumerate", [&gate] { gate.Wait(); });
    ScanRequest request = SerialRequest(3);
    ScanWorker worker;
    ASSERT_TRUE(worker.Start(request));
    ASSERT_TRUE(gate.WaitReached());
    // The owner's record is rewritten while the worker runs.
    request = CanRequest(5, 1);
    gate.Open();
    ASSERT_TRUE(WaitForResults(2));
    worker.Join();

    EXPECT_EQ(Fake().CallNames(FakeSide::kCan), std::vector<std::string>{});
    bool connected = false;
    for (const FakeCall& call : Fake().Calls()) {
        if (call.name == "connectNode") {
            EXPECT_EQ(call.side, FakeSide::kSerial);
            EXPECT_EQ(call.args[0], 3);
            connected = true;
        }
    }
    EXPECT_TRUE(connected);
    EXPECT_EQ(Results()[1].lParam, 3);
}

TEST_F(ScanWorkerTest, DestroyingTheWorkerWaitsUntilTheScanHasEnded) {
    Gate gate;
    Fake().SetAction(FakeSide::kSerial, "enumerate", [&gate] { gate.Wait(); });
    auto worker = std::make_unique<ScanWorker>();
    ASSERT_TRUE(worker->Start(SerialRequest(3)));
    ASSERT_TRUE(gate.WaitReached());
    // Opens the gate 50 ms later, so the destructor is entered while the scan is still blocked in
    // enumerate.
    std::thread opener([&gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.Open();
    });
    // reset() returns only after the worker thread has finished the scan and the connect.
    worker.reset();
    opener.join();
    // The whole scan and the connect ran before the destructor returned.
    const std::vector<std::string> names = Fake().CallNames(FakeSide::kSerial);
    EXPECT_EQ(names, (std::vector<std::string>{"open", "enumerate", "close", "open", "connectNode"}));
    EXPECT_EQ(CurrentNodeId.load(), 3);
}

TEST_F(ScanWorkerTest, ResultsToAWindowThatIsGoneAreDropped) {
    Gate gate;
    Fake().SetAction(FakeSide::kSerial, "enumerate", [&gate] { gate.Wait(); });
    auto window = std::make_unique<TestWindow>();
    ScanWorker worker;
    // The request names a window of its own that is destroyed mid-scan, so window_ receives
    // nothing and WaitForResults is not used here.
    ASSERT_TRUE(worker.Start(ScanRequest{WindowHandle(window.get()), kTransportSerial, 0, 0, 0, 0, 3, 0}));
    ASSERT_TRUE(gate.WaitReached());
    window.reset();
    gate.Open();
    worker.Join();
    // Any post addressed to the destroyed window is handled during these 20 ms of event
    // processing.
    ProcessEventsUntil([] { return false; }, 20);
    EXPECT_EQ(CurrentNodeId.load(), 3);  // the connect itself happened
}

}  // namespace
