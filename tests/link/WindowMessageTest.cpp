// Window messages: posting, sending inline and across threads, and receivers that are gone.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "FakeTransport.h"
#include "TestWindow.h"
#include "kinetra/link/WindowMessage.h"

namespace {

constexpr std::uint32_t kTestMessage = 0x7F0;
// Upper bound on how long the deleted-window send test waits for the sender thread before failing
// instead of hanging the whole run.
constexpr auto kBound = std::chrono::seconds(10);

// A QThread running its event loop for the test's life.
class EventThread {
  public:
    // Starting the thread here and stopping it in the destructor keeps its event loop running for
    // exactly the object's lifetime, so a window moved onto it has its events handled until the
    // test ends.
    EventThread() { thread_.start(); }
    ~EventThread() {
        // quit comes before wait because the event loop runs until told to stop, so wait alone
        // would block forever.
        thread_.quit();
        thread_.wait();
    }
    QThread* get() { return &thread_; }

  private:
    QThread thread_;
};

TEST(WindowMessage, PostReachesTheHandlerOnTheWindowsThreadWithItsArguments) {
    TestWindow window;
    // 0xFFFFFFFF and -7 check that the full unsigned width of wParam and a negative lParam both
    // arrive unchanged.
    ASSERT_TRUE(PostWindowMessage(WindowHandle(&window), kTestMessage, 0xFFFFFFFFu, -7));
    // The post already returned true, yet nothing is recorded, so delivery must go through the
    // event queue rather than calling event() directly.
    EXPECT_TRUE(window.Messages().empty());  // queued, not handled inline
    ASSERT_TRUE(ProcessEventsUntil([&] { return window.Messages().size() == 1; }));
    const TestWindow::Message message = window.Messages()[0];
    EXPECT_EQ(message.id, kTestMessage);
    EXPECT_EQ(message.wParam, 0xFFFFFFFFu);
    EXPECT_EQ(message.lParam, -7);
    EXPECT_FALSE(message.sent);
}

TEST(WindowMessage, PostsArriveInOrder) {
    TestWindow window;
    const WindowHandle handle(&window);
    // lParam carries the index 0..49, so the recorded order can be compared with the posting
    // order.
    for (LParam i = 0; i < 50; ++i) {
        ASSERT_TRUE(PostWindowMessage(handle, kTestMessage, 0, i));
    }
    ASSERT_TRUE(ProcessEventsUntil([&] { return window.Messages().size() == 50; }));
    const auto messages = window.Messages();
    for (LParam i = 0; i < 50; ++i) {
        EXPECT_EQ(messages[static_cast<std::size_t>(i)].lParam, i);
    }
}

TEST(WindowMessage, NullHandleDropsEverything) {
    // The result starts at 99, so the check below shows the failed send wrote 0 rather than
    // leaving the value untouched.
    LResult result = 99;
    EXPECT_FALSE(PostWindowMessage(WindowHandle(), kTestMessage, 0, 0));
    EXPECT_FALSE(SendWindowMessage(WindowHandle(), kTestMessage, 0, 0, &result));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(WindowHandle(nullptr).IsNull());
}

TEST(WindowMessage, PostToADeletedWindowIsDropped) {
    auto window = std::make_unique<TestWindow>();
    const WindowHandle handle(window.get());
    // The handle outlives the window it was made from.
    window.reset();
    EXPECT_FALSE(PostWindowMessage(handle, kTestMessage, 1, 2));
    // Starts nonzero for the same reason as in the null-handle test: a refused send must still
    // zero the result.
    LResult result = 5;
    EXPECT_FALSE(SendWindowMessage(handle, kTestMessage, 1, 2, &result));
    EXPECT_EQ(result, 0);
    // A new window, possibly at the same address, is not reached through the old handle.
    TestWindow next;
    // nextHandle comes from the new window, so the last check compares old and new handles even
    // when the new window reuses the old address.
    const WindowHandle nextHandle(&next);
    EXPECT_FALSE(PostWindowMessage(handle, kTestMessage, 1, 2));
    // Runs any queued event, so an empty list means nothing was delivered to next, not merely that
    // delivery has not happened yet.
    QCoreApplication::processEvents();
    EXPECT_TRUE(next.Messages().empty());
    EXPECT_NE(handle, nextHandle);
}

TEST(WindowMessage, QueuedPostIsDiscardedWithItsWindow) {
    std::atomic<int> handled{0};
    auto window = std::make_unique<TestWindow>();
    window->onMessage = [&](const WindowMessageEvent&) {
        ++handled;
        return LResult{0};
    };
    ASSERT_TRUE(PostWindowMessage(WindowHandle(window.get()), kTestMessage, 0, 0));
    // The post succeeded, then the window is destroyed before any event is processed; the handler
    // must never run for it, so handled stays 0.
    window.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(handled.load(), 0);
}

TEST(WindowMessage, HandleOfARegisteredWindowIsTheSameEachTime) {
    TestWindow window;
    // Two handles built from the same object compare equal, and Address returns that object's
    // pointer.
    EXPECT_EQ(WindowHandle(&window), WindowHandle(&window));
    EXPECT_EQ(WindowHandle(&window).Address(), &window);
}

TEST(WindowMessage, SendOnTheWindowsThreadRunsInlineAndReturnsTheResult) {
    TestWindow window;
    // Doubling lParam makes 21 give 42 while wParam 3 is ignored, so the result can only have come
    // from this handler.
    window.onMessage = [](const WindowMessageEvent& message) {
        return static_cast<LResult>(message.lParam() * 2);
    };
    LResult result = 0;
    ASSERT_TRUE(SendWindowMessage(WindowHandle(&window), kTestMessage, 3, 21, &result));
    EXPECT_EQ(result, 42);
    const auto messages = window.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].sent);
    // Being recorded on the calling thread shows the send ran inline instead of being queued.
    EXPECT_EQ(messages[0].thread, QThread::currentThread());
}

TEST(WindowMessage, SendToAnotherThreadWaitsForItsHandler) {
    EventThread thread;
    TestWindow window;
    // The handle, made before the move, still reaches the window on the worker thread after it.
    const WindowHandle handle(&window);  // registered on its own thread, then moved
    window.moveToThread(thread.get());
    std::atomic<bool> handlerDone{false};
    window.onMessage = [&](const WindowMessageEvent& message) {
        // The 20 ms sleep delays the handler's finish, so a send that returned early would very
        // likely see handlerDone still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        handlerDone = true;
        // wParam 41 plus 1 gives the expected 42.
        return static_cast<LResult>(message.wParam() + 1);
    };
    LResult result = 0;
    ASSERT_TRUE(SendWindowMessage(handle, kTestMessage, 41, 0, &result));
    EXPECT_TRUE(handlerDone.load());  // the send returned only after the handler
    EXPECT_EQ(result, 42);
    const auto messages = window.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].thread, thread.get());
    EXPECT_TRUE(messages[0].sent);
    // Leave the window on a thread that still runs when it is destroyed here.
    QMetaObject::invokeMethod(
        &window, [&window] { window.moveToThread(QCoreApplication::instance()->thread()); },
        Qt::BlockingQueuedConnection);
}

TEST(WindowMessage, SendWhoseWindowIsDeletedBeforeHandlingReturns) {
    auto window = std::make_unique<TestWindow>();  // on the main thread, whose events stay unprocessed
    const WindowHandle handle(window.get());
    // The main thread spins on this flag until the sender has started, so the 20 ms sleep and the
    // delete happen while the send is in progress.
    std::atomic<bool> sending{false};
    // The promise carries the send's return value out of the thread and lets the main thread wait
    // on it with a timeout.
    std::promise<bool> sent;
    std::future<bool> outcome = sent.get_future();
    std::thread sender([&] {
        sending = true;
        sent.set_value(SendWindowMessage(handle, kTestMessage, 0, 0));
    });
    while (!sending.load()) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the send queue, most runs
    // The main thread never processes events here, so the queued send is still pending when its
    // window is destroyed; it must then return rather than wait forever.
    window.reset();
    const bool finished = outcome.wait_for(kBound) == std::future_status::ready;
    if (!finished) {
        // FAIL returns from the test, and destroying a joinable std::thread calls std::terminate,
        // so a stuck sender is detached to let the failure be reported instead of aborting the
        // program.
        sender.detach();
        FAIL() << "the send did not return after its window was deleted";
    }
    sender.join();
    // A send whose window vanished before handling reports false.
    EXPECT_FALSE(outcome.get());
}

TEST(WindowMessage, PostsFromManyThreadsWhileTheWindowHandles) {
    TestWindow window;
    const WindowHandle handle(&window);
    constexpr int kThreads = 4;
    // Four threads of 200 posts give 800 messages to wait for.
    constexpr int kPosts = 200;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                // wParam identifies the poster and lParam is its sequence number; the return value
                // is not checked here, only the total that arrives.
                PostWindowMessage(handle, kTestMessage, static_cast<WParam>(t), i);
            }
        });
    }
    // Events are processed while the posters still run, so handling overlaps posting.
    const bool all = ProcessEventsUntil([&] { return window.Messages().size() == kThreads * kPosts; });
    // The threads are joined before the ASSERT, so an early return never destroys a joinable
    // thread.
    for (std::thread& poster : posters) {
        poster.join();
    }
    ASSERT_TRUE(all);
    // Each thread's posts keep their order.
    std::vector<LParam> last(kThreads, -1);
    for (const TestWindow::Message& message : window.Messages()) {
        // Values only need to rise within each poster; posts from different threads may interleave
        // in any way.
        EXPECT_GT(message.lParam, last[message.wParam]);
        last[message.wParam] = message.lParam;
    }
}

}  // namespace
