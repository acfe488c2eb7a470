// The participant client against a hub in the same process: open and its failures, frames and
// remote frames both ways, bit-rate and bus separation, time-outs, close while receiving, a hub
// that goes away, the bounded receive queue, concurrent senders, and a listener that takes the
// frames on the reader thread.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "HubTestSupport.h"
#include "PlainClient.h"
#include "kinetra/hub/HubProtocol.h"

namespace kinetra::hub {
namespace {

using testing::HubFixture;
using testing::MakeFrame;
using testing::MakeRemote;
using testing::NextEvent;
using testing::NextFrame;
using testing::SameFrame;

using HubClientTest = HubFixture;

TEST_F(HubClientTest, FramesReachEveryOtherParticipantInSendOrder) {
    HubClient a;
    HubClient b;
    HubClient c;
    Join(a, "can0");
    Join(b, "can0");
    Join(c, "can0");
    const std::vector<CanFrame> frames = {
        MakeFrame(0x000, {}),
        MakeFrame(0x7FF, {0x01, 0x0A, 0xFF}),
        MakeFrame(0x123, {1, 2, 3, 4, 5, 6, 7, 8}),
        MakeFrame(0x00000123, {0xAB}, true),
        MakeFrame(0x1FFFFFFF, {}, true),
        MakeRemote(0x601, 8),
        MakeRemote(0x18FF0001, 0, true),
    };
    const std::uint64_t before = hub_->NowUs();
    for (const CanFrame& frame : frames) {
        ASSERT_TRUE(a.Send(frame));
    }
    for (HubClient* receiver : {&b, &c}) {
        for (const CanFrame& sent : frames) {
            const CanFrame got = NextFrame(*receiver);
            EXPECT_TRUE(SameFrame(got, sent)) << std::hex << got.id << " for " << sent.id;
            EXPECT_GE(got.timestampUs, before);
            EXPECT_LE(got.timestampUs, hub_->NowUs());
        }
    }
    // The sender does not hear itself.
    EXPECT_EQ(a.Pending(), 0U);
    HubMessage message;
    EXPECT_EQ(a.Receive(message, 0), ReceiveResult::kTimeout);
}

TEST_F(HubClientTest, FramesReachOnlyTheSameBusAtTheSameBitRate) {
    HubClient sender;
    HubClient sameRate;
    HubClient otherRate;
    HubClient otherBus;
    Join(sender, "can0", 500);
    Join(sameRate, "can0", 500);
    Join(otherRate, "can0", 250);
    Join(otherBus, "can1", 500);
    ASSERT_TRUE(sender.Send(MakeFrame(0x181, {1})));
    EXPECT_EQ(NextFrame(sameRate).id, 0x181U);

    // The participant that switches to 500 kbit/s hears the next frame; the one that left does not.
    ASSERT_TRUE(otherRate.SetBitRate(500));
    ASSERT_TRUE(sameRate.SetBitRate(125));
    ASSERT_TRUE(sender.Send(MakeFrame(0x182, {2})));
    EXPECT_EQ(NextFrame(otherRate).id, 0x182U);

    // A marker on every bus and rate shows that nothing else was queued for the others.
    HubClient probe125;
    HubClient probeCan1;
    Join(probe125, "can0", 125);
    Join(probeCan1, "can1", 500);
    ASSERT_TRUE(probe125.Send(MakeFrame(0x7FE, {})));
    ASSERT_TRUE(probeCan1.Send(MakeFrame(0x7FD, {})));
    EXPECT_EQ(NextFrame(sameRate).id, 0x7FEU);
    EXPECT_EQ(NextFrame(otherBus).id, 0x7FDU);
    EXPECT_EQ(sameRate.Pending(), 0U);
    EXPECT_EQ(otherBus.Pending(), 0U);
}

TEST_F(HubClientTest, BitRatesThatAreNoWholeKbitAndRefusedRates) {
    HubClient a;
    HubClient b;
    Join(a, "can0");
    Join(b, "can0");
    ASSERT_TRUE(a.SetBitRateBps(62500));
    ASSERT_TRUE(b.SetBitRateBps(62500));
    ASSERT_TRUE(a.Send(MakeFrame(0x100, {})));
    EXPECT_EQ(NextFrame(b).id, 0x100U);
    for (const std::uint32_t refused : {0U, 999U, 1000001U}) {
        EXPECT_FALSE(a.SetBitRateBps(refused)) << refused;
    }
    EXPECT_FALSE(a.SetBitRate(1001));
    EXPECT_FALSE(a.SetBitRate(0));
    // A refused rate leaves the old one.
    ASSERT_TRUE(a.Send(MakeFrame(0x101, {})));
    EXPECT_EQ(NextFrame(b).id, 0x101U);
}

TEST_F(HubClientTest, InvalidFramesAreRefusedBeforeTheyTravel) {
    HubClient a;
    HubClient b;
    Join(a, "can0");
    Join(b, "can0");
    CanFrame tooLong = MakeFrame(0x100, {});
    tooLong.len = 9;
    EXPECT_FALSE(a.Send(tooLong));
    EXPECT_FALSE(a.Send(MakeFrame(0x800, {})));
    EXPECT_FALSE(a.Send(MakeFrame(0x20000000, {}, true)));
    ASSERT_TRUE(a.Send(MakeFrame(0x7FF, {})));
    EXPECT_EQ(NextFrame(b).id, 0x7FFU);
    EXPECT_EQ(b.Pending(), 0U);
}

TEST_F(HubClientTest, OpenReportsEachFailure) {
    HubClient client;
    // Nobody listens on a port that was just free.
    Hub probe(HubOptions{0});
    ASSERT_EQ(probe.Start(), 0);
    const std::string deadAddress = probe.Address();
    probe.Stop();
    EXPECT_EQ(client.Open("can0", 1000, deadAddress, 1000), -ECONNREFUSED);

    EXPECT_EQ(client.Open("", 1000, Address()), -EINVAL);
    EXPECT_EQ(client.Open("a name with spaces", 1000, Address()), -EINVAL);
    EXPECT_EQ(client.Open("can0", 0, Address()), -EINVAL);
    EXPECT_EQ(client.Open("can0", 1000, "no-port"), -EINVAL);
    EXPECT_FALSE(client.IsOpen());

    ASSERT_EQ(client.Open("can0", 1000, Address()), 0);
    EXPECT_EQ(client.Open("can0", 1000, Address()), -EISCONN);
    EXPECT_TRUE(client.IsOpen());
}

// A listening socket on a free loopback port, for the tests' own servers.
int ListenOnLoopback(std::uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    listen(fd, 4);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// A server that is not a hub: it greets with something else, or never says anything.
class FakeServer {
  public:
    explicit FakeServer(std::string greeting) : greeting_(std::move(greeting)) {
        fd_ = ListenOnLoopback(&port_);
        thread_ = std::thread([this] {
            const int peer = accept(fd_, nullptr, nullptr);
            if (peer >= 0) {
                if (!greeting_.empty()) {
                    [[maybe_unused]] const ssize_t sent =
                        send(peer, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
                }
                char byte;
                while (recv(peer, &byte, 1, 0) > 0) {
                }
                close(peer);
            }
        });
    }
    ~FakeServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    std::string greeting_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST(HubClientOpenTest, AServerThatIsNoHubIsAProtocolErrorOrATimeOut) {
    {
        FakeServer server("SSH-2.0-something\r\n<html>");
        HubClient client;
        EXPECT_EQ(client.Open("can0", 1000, server.Address(), 2000), -EPROTO);
    }
    {
        FakeServer server("");
        HubClient client;
        EXPECT_EQ(client.Open("can0", 1000, server.Address(), 200), -ETIMEDOUT);
    }
}

// A hub that answers the handshake only when told to, so that the client waits for its greeting.
class HeldHub {
  public:
    HeldHub() {
        fd_ = ListenOnLoopback(&port_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~HeldHub() {
        Release();
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    bool WaitForConnection() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(testing::kWaitMs),
                                 [this] { return accepted_; });
    }
    // The greeting and an ok for each of the client's three commands.
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    void Serve() {
        const int peer = accept(fd_, nullptr, nullptr);
        if (peer < 0) {
            return;
        }
        std::unique_lock lock(mutex_);
        accepted_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        lock.unlock();
        Say(peer, "< hi >");
        int commands = 0;
        char byte;
        while (recv(peer, &byte, 1, 0) > 0) {
            if (byte == '>' && ++commands <= 3) {
                Say(peer, "< ok >");
            }
        }
        close(peer);
    }
    static void Say(int peer, std::string_view text) {
        [[maybe_unused]] const ssize_t sent = send(peer, text.data(), text.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool accepted_ = false;
    bool released_ = false;
    std::thread thread_;
};

void IgnoreSignal(int) {}

// A signal that interrupts the client's waits (a profiler's or a fuzzer's timer) is no time-out.
TEST(HubClientOpenTest, SignalsDuringTheHandshakeDoNotEndIt) {
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;  // no SA_RESTART: a wait that the signal meets ends with EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    HeldHub hub;
    HubClient client;
    std::atomic<int> opened{1};
    std::thread opener([&] { opened = client.Open("can0", 1000, hub.Address(), testing::kWaitMs); });
    ASSERT_TRUE(hub.WaitForConnection());
    for (int i = 0; i < 20; ++i) {
        pthread_kill(opener.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    hub.Release();
    opener.join();
    EXPECT_EQ(opened.load(), 0);
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(HubClientTest, ReceiveTimesOutAndCloseWakesAWaitingReceive) {
    HubClient client;
    Join(client, "can0");
    HubMessage message;
    EXPECT_EQ(client.Receive(message, 0), ReceiveResult::kTimeout);
    EXPECT_EQ(client.Receive(message, 20), ReceiveResult::kTimeout);

    std::atomic<int> result{-1};
    std::thread waiter([&] {
        HubMessage got;
        result = static_cast<int>(client.Receive(got, -1));
    });
    ASSERT_TRUE(hub_->WaitForParticipants("can0", 1, testing::kWaitMs));
    client.Close();
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<int>(ReceiveResult::kClosed));
    EXPECT_FALSE(client.IsOpen());
    EXPECT_EQ(client.Receive(message, 0), ReceiveResult::kClosed);
    EXPECT_FALSE(client.Send(MakeFrame(0x100, {})));
    EXPECT_FALSE(client.SetBitRate(500));

    // Open again after Close: a full participant again.
    Join(client, "can0");
    HubClient other;
    Join(other, "can0");
    ASSERT_TRUE(other.Send(MakeFrame(0x321, {9})));
    EXPECT_EQ(NextFrame(client).id, 0x321U);
}

TEST_F(HubClientTest, AHubThatGoesAwayEndsTheParticipantAfterWhatItQueued) {
    HubClient a;
    HubClient b;
    Join(a, "can0");
    Join(b, "can0");
    ASSERT_TRUE(a.Send(MakeFrame(0x111, {1})));
    // The frame is with b before the hub goes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (b.Pending() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    hub_->Stop();
    EXPECT_EQ(NextFrame(b).id, 0x111U);
    HubMessage message;
    EXPECT_EQ(b.Receive(message, testing::kWaitMs), ReceiveResult::kClosed);
    EXPECT_FALSE(b.IsOpen());
    EXPECT_FALSE(b.SetBitRate(500));
    EXPECT_EQ(a.Receive(message, testing::kWaitMs), ReceiveResult::kClosed);
    // A new hub: open again without a Close first, as after any session the hub ended.
    StartHub(HubOptions{});
    Join(b, "can0");
    Join(a, "can0");
    ASSERT_TRUE(a.Send(MakeFrame(0x112, {})));
    EXPECT_EQ(NextFrame(b).id, 0x112U);
}

TEST_F(HubClientTest, AFullQueueDropsTheNewestAndReportsOneLossWhenThereIsRoom) {
    HubClient sender;
    HubClient slow;
    Join(sender, "can0");
    Join(slow, "can0");
    const std::uint32_t total = kClientQueueCapacity + 1000;
    for (std::uint32_t i = 0; i < total; ++i) {
        CanFrame frame = MakeFrame(0x100, {});
        frame.len = 4;
        std::memcpy(frame.data, &i, 4);
        ASSERT_TRUE(sender.Send(frame));
    }
    // Once a second receiver saw a marker sent after the flood, the hub has queued the whole flood
    // for the slow one; the answer to a command then comes after all of it, so when SetBitRate
    // returns the slow participant has handled every frame.
    HubClient witness;
    Join(witness, "can0");
    ASSERT_TRUE(sender.Send(MakeFrame(0x7FF, {})));
    bool sawMarker = false;
    while (auto message = testing::Next(witness)) {
        if (message->frame.id == 0x7FF) {
            sawMarker = true;
            break;
        }
    }
    ASSERT_TRUE(sawMarker);
    ASSERT_TRUE(slow.SetBitRate(kDefaultBitRateKbit));
    ASSERT_EQ(slow.Pending(), kClientQueueCapacity);

    // The kept frames come in order, then one kLost where the gap is.
    for (std::uint32_t i = 0; i < kClientQueueCapacity; ++i) {
        const CanFrame frame = NextFrame(slow);
        std::uint32_t sequence = 0;
        std::memcpy(&sequence, frame.data, 4);
        ASSERT_EQ(sequence, i);
    }
    EXPECT_EQ(NextEvent(slow), BusEvent::kLost);
    // Frames flow again afterwards.
    ASSERT_TRUE(sender.Send(MakeFrame(0x222, {})));
    EXPECT_EQ(NextFrame(slow).id, 0x222U);
}

TEST_F(HubClientTest, SendersOnSeveralThreadsKeepTheirOwnOrder) {
    HubClient sender;
    HubClient receiver;
    Join(sender, "can0");
    Join(receiver, "can0");
    constexpr int kThreads = 4;
    constexpr std::uint32_t kPerThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&sender, t] {
            for (std::uint32_t i = 0; i < kPerThread; ++i) {
                CanFrame frame = MakeFrame(0x200 + static_cast<std::uint32_t>(t), {});
                frame.len = 4;
                std::memcpy(frame.data, &i, 4);
                EXPECT_TRUE(sender.Send(frame));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::uint32_t expected[kThreads] = {};
    for (std::uint32_t n = 0; n < kThreads * kPerThread; ++n) {
        const CanFrame frame = NextFrame(receiver);
        ASSERT_GE(frame.id, 0x200U);
        ASSERT_LT(frame.id, 0x200U + kThreads);
        std::uint32_t sequence = 0;
        std::memcpy(&sequence, frame.data, 4);
        ASSERT_EQ(sequence, expected[frame.id - 0x200]++);
    }
}

// What a listener was handed, filled on the client's reader thread.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<HubMessage> messages;
    std::vector<std::thread::id> threads;
    int ended = 0;

    HubListener Listener(std::function<void(const HubMessage&)> also = nullptr) {
        return {[this, also](const HubMessage& message) {
                    if (also) {
                        also(message);
                    }
                    std::lock_guard lock(mutex);
                    messages.push_back(message);
                    threads.push_back(std::this_thread::get_id());
                    changed.notify_all();
                },
                [this] {
                    std::lock_guard lock(mutex);
                    ++ended;
                    changed.notify_all();
                }};
    }
    bool WaitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(testing::kWaitMs), done);
    }
};

// A listener takes every frame as it arrives, in order, on the reader thread; nothing waits for
// Receive; the end of the connection is reported once when the hub goes away, and again for the
// next connection's end at Close.
TEST_F(HubClientTest, AListenerTakesTheFramesAsTheyArriveAndHearsTheEnd) {
    Heard heard;
    HubClient listening;
    listening.SetListener(heard.Listener());
    HubClient sender;
    Join(listening, "can0");
    Join(sender, "can0");
    const std::vector<CanFrame> frames = {MakeFrame(0x181, {1}), MakeRemote(0x701, 1),
                                          MakeFrame(0x581, {3, 4})};
    for (const CanFrame& frame : frames) {
        ASSERT_TRUE(sender.Send(frame));
    }
    ASSERT_TRUE(heard.WaitFor([&] { return heard.messages.size() == frames.size(); }));
    {
        std::lock_guard lock(heard.mutex);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(heard.messages[i].kind, HubMessage::Kind::kFrame);
            EXPECT_TRUE(SameFrame(heard.messages[i].frame, frames[i])) << i;
            EXPECT_NE(heard.threads[i], std::this_thread::get_id());
        }
        EXPECT_EQ(heard.ended, 0);
    }
    EXPECT_EQ(listening.Pending(), 0U);
    HubMessage message;
    EXPECT_EQ(listening.Receive(message, 0), ReceiveResult::kTimeout);

    hub_->Stop();
    ASSERT_TRUE(heard.WaitFor([&] { return heard.ended == 1; }));
    EXPECT_FALSE(listening.IsOpen());
    StartHub(HubOptions{});
    Join(listening, "can0");
    listening.Close();
    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.ended, 2);
}

// A listener moves its client to another rate and answers at once, on the reader thread, without
// waiting for the hub's confirmation (which that thread reads): the answer goes at the new rate,
// and a waiting command that follows gets its own confirmation.
TEST_F(HubClientTest, ABitRateRequestedFromTheListenerAppliesToWhatIsSentNext) {
    HubClient mover;
    Heard heard;
    mover.SetListener(heard.Listener([&mover](const HubMessage& message) {
        if (message.kind == HubMessage::Kind::kFrame && message.frame.id == 0x7E5) {
            EXPECT_TRUE(mover.RequestBitRate(500));
            EXPECT_TRUE(mover.Send(MakeFrame(0x7E4, {0x15})));
        }
    }));
    HubClient at1000;
    HubClient at500;
    Join(mover, "can0");
    Join(at1000, "can0");
    Join(at500, "can0", 500);
    ASSERT_TRUE(at1000.Send(MakeFrame(0x7E5, {0x15})));
    EXPECT_EQ(NextFrame(at500).id, 0x7E4U);
    ASSERT_TRUE(mover.SetBitRate(1000));
    ASSERT_TRUE(mover.Send(MakeFrame(0x182, {})));
    EXPECT_EQ(NextFrame(at1000).id, 0x182U);  // the answer at 500 kbit/s did not reach it
    EXPECT_EQ(at500.Pending(), 0U);
    EXPECT_FALSE(mover.RequestBitRate(0));
    EXPECT_FALSE(mover.RequestBitRate(1001));
    HubClient closed;
    EXPECT_FALSE(closed.RequestBitRate(500));
}

TEST(HubAddressTest, DefaultAddressComesFromTheEnvironment) {
    const char* saved = std::getenv("KINETRA_CAN_HUB");
    const std::string restore = saved != nullptr ? saved : "";
    unsetenv("KINETRA_CAN_HUB");
    EXPECT_EQ(DefaultHubAddress(), "127.0.0.1:29536");
    setenv("KINETRA_CAN_HUB", "127.0.0.1:4711", 1);
    EXPECT_EQ(DefaultHubAddress(), "127.0.0.1:4711");
    setenv("KINETRA_CAN_HUB", "", 1);
    EXPECT_EQ(DefaultHubAddress(), "127.0.0.1:29536");
    if (saved != nullptr) {
        setenv("KINETRA_CAN_HUB", restore.c_str(), 1);
    } else {
        unsetenv("KINETRA_CAN_HUB");
    }
}

}  // namespace
}  // namespace kinetra::hub
