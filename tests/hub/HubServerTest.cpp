// The hub as plain socketcand clients see it (greeting, answers, frame format, errors, any bytes,
// bounded output) and its extension side (remote frames, injected faults, bus-time emulation).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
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
using testing::PlainClient;

using HubServerTest = HubFixture;

// Whether text is SECONDS.MICROS as socketcand writes it.
bool IsTimeStamp(std::string_view text) {
    const std::size_t dot = text.find('.');
    return dot != std::string_view::npos && dot > 0 && text.size() - dot - 1 == 6 &&
           ParseDecimal(text.substr(0, dot)).has_value() && ParseDecimal(text.substr(dot + 1)).has_value();
}

// The line with its time stamp replaced by T, after checking the stamp's SECONDS.MICROS form.
std::string WithoutTime(const std::optional<std::string>& line) {
    if (!line) {
        return "(nothing)";
    }
    const std::string& text = *line;
    if (text.rfind("< frame ", 0) != 0 && text.rfind("< rtr ", 0) != 0) {
        return text;
    }
    const std::size_t idStart = text.find(' ', 2) + 1;
    const std::size_t stampStart = text.find(' ', idStart) + 1;
    const std::size_t stampEnd = text.find(' ', stampStart);
    if (stampStart == 0 || stampEnd == std::string::npos ||
        !IsTimeStamp(std::string_view(text).substr(stampStart, stampEnd - stampStart))) {
        return text;
    }
    return text.substr(0, stampStart) + "T" + text.substr(stampEnd);
}

TEST_F(HubServerTest, GreetingAndEachOkGoOutAlone) {
    PlainClient client(Port());
    EXPECT_EQ(client.ReadOnce(), "< hi >");
    ASSERT_TRUE(client.Write("< open can0 >"));
    EXPECT_EQ(client.ReadOnce(), "< ok >");
    ASSERT_TRUE(client.Write("< rawmode >"));
    EXPECT_EQ(client.ReadOnce(), "< ok >");
    EXPECT_TRUE(hub_->WaitForParticipants("can0", 1, testing::kWaitMs));
}

TEST_F(HubServerTest, APlainClientGetsNoFrameBeforeTheOkOfItsRawMode) {
    HubClient sender;
    Join(sender, "can0");
    PlainClient client(Port());
    ASSERT_EQ(client.Next(), "< hi >");
    ASSERT_TRUE(client.Write("< open can0 >"));
    ASSERT_EQ(client.Next(), "< ok >");
    ASSERT_TRUE(sender.Send(MakeFrame(0x100, {1})));  // before rawmode: not for this client
    ASSERT_TRUE(client.Write("< echo >"));
    ASSERT_EQ(client.Next(), "< echo >");
    ASSERT_TRUE(client.Write("< rawmode >"));
    // Frames sent right after the answer wait behind it.
    ASSERT_TRUE(hub_->WaitForParticipants("can0", 2, testing::kWaitMs));
    ASSERT_TRUE(sender.Send(MakeFrame(0x101, {2})));
    EXPECT_EQ(client.ReadOnce(), "< ok >");
    EXPECT_EQ(WithoutTime(client.Next()), "< frame 101 T 02 >");
    // bcmmode: no more frames.
    ASSERT_TRUE(client.Write("< bcmmode >"));
    EXPECT_EQ(client.Next(), "< ok >");
    ASSERT_TRUE(sender.Send(MakeFrame(0x102, {3})));
    ASSERT_TRUE(client.Write("< echo >"));
    EXPECT_EQ(client.Next(), "< echo >");
}

struct FormatCase {
    const char* send;
    const char* frame;
};

TEST_F(HubServerTest, FramesAreRelayedInSocketcandsFormat) {
    PlainClient sender;
    PlainClient receiver;
    ASSERT_TRUE(sender.Join(Port(), "can0"));
    ASSERT_TRUE(receiver.Join(Port(), "can0"));
    const FormatCase cases[] = {
        {"< send 123 3 1 a ff >", "< frame 123 T 010AFF >"},
        {"< send 1a 0 >", "< frame 01A T  >"},
        {"< send 7FF 8 0 1 2 3 4 5 6 7 >", "< frame 7FF T 0001020304050607 >"},
        {"< send 800 1 5 >", "< frame 00000800 T 05 >"},
        {"< send 00000123 0 >", "< frame 00000123 T  >"},
        {"< send 1abcdef0 2 DE ad >", "< frame 1ABCDEF0 T DEAD >"},
        {"<send 5 1 1>", "< frame 005 T 01 >"},
        {"<\tsend\t6 0\r\n>", "< frame 006 T  >"},
        {"< sendrtr 601 8 >", "< frame 601 T  >"},
    };
    for (const FormatCase& c : cases) {
        ASSERT_TRUE(sender.Write(c.send));
        EXPECT_EQ(WithoutTime(receiver.Next()), c.frame) << c.send;
    }
    // The sender hears none of its own frames.
    ASSERT_TRUE(sender.Write("< echo >"));
    EXPECT_EQ(sender.Next(), "< echo >");
}

TEST_F(HubServerTest, BadCommandsGetSocketcandsErrorAndTheConnectionStaysUsable) {
    PlainClient client(Port());
    ASSERT_EQ(client.Next(), "< hi >");
    // Before a bus is open.
    for (const char* command : {"< send 123 0 >", "< rawmode >", "< xbitrate 500000 >"}) {
        ASSERT_TRUE(client.Write(command));
        EXPECT_EQ(client.Next(), "< error no bus open >") << command;
    }
    ASSERT_TRUE(client.Write("< open can0 >"));
    ASSERT_EQ(client.Next(), "< ok >");
    const std::pair<const char*, const char*> cases[] = {
        {"< bogus >", "< error unknown command >"},
        {"< >", "< error unknown command >"},
        {"stray bytes", "< error unknown command >"},
        {"< open can1 >", "< error unknown command >"},
        {"< add 1 0 123 0 >", "< error unknown command >"},
        {"< send >", "< error syntax error >"},
        {"< send 123 >", "< error syntax error >"},
        {"< send 123 9 0 0 0 0 0 0 0 0 0 >", "< error syntax error >"},
        {"< send 123 2 1 >", "< error syntax error >"},
        {"< send 20000000 0 >", "< error syntax error >"},
        {"< send 123 1 1FF >", "< error syntax error >"},
        {"< send -1 0 >", "< error syntax error >"},
        {"< sendrtr 123 2 1 2 >", "< error syntax error >"},
        {"< rawmode now >", "< error syntax error >"},
        {"< xbitrate >", "< error syntax error >"},
        {"< xbitrate 2000000 >", "< error syntax error >"},
        {"< xbitrate 999 >", "< error syntax error >"},
        {"< xbitrate 5OO >", "< error syntax error >"},
        {"< xinject >", "< error syntax error >"},
        {"< xinject lost >", "< error syntax error >"},
        {"< xinject lose many >", "< error syntax error >"},
        {"< xinject flood 10 800 9 >", "< error syntax error >"},
    };
    for (const auto& [command, answer] : cases) {
        ASSERT_TRUE(client.Write(command));
        EXPECT_EQ(client.Next(), answer) << command;
    }
    ASSERT_TRUE(client.Write("< echo >"));
    EXPECT_EQ(client.Next(), "< echo >");
}

TEST_F(HubServerTest, ABadBusNameIsRefusedAndTheConnectionClosedAsSocketcandDoes) {
    for (const char* command : {"< open >", "< open 12345678901234567 >", "< open can0 can1 >"}) {
        PlainClient client(Port());
        ASSERT_EQ(client.Next(), "< hi >");
        ASSERT_TRUE(client.Write(command));
        EXPECT_EQ(client.Next(), "< error could not open bus >") << command;
        EXPECT_TRUE(client.WaitForHangUp(std::chrono::milliseconds(testing::kWaitMs))) << command;
    }
    // Sixteen characters are fine.
    PlainClient client;
    EXPECT_TRUE(client.Join(Port(), "abcdefghijklmnop"));
}

// Connections that do not join a bus (open one and enter raw mode) within the open time-out are
// dropped, so that as many of them as the hub has places cannot keep a participant out; a
// participant in raw mode stays however quiet.
TEST_F(HubServerTest, ConnectionsWithoutABusAreDroppedAndFreeTheirPlaces) {
    HubOptions options;
    // Long enough for a handshake on a loaded machine; the idle connections need it once in all.
    options.openTimeout = std::chrono::milliseconds(1000);
    StartHub(options);
    PlainClient quiet(Port());
    ASSERT_EQ(quiet.Next(), "< hi >");
    ASSERT_TRUE(quiet.Write("< open can0 >< rawmode >"));
    ASSERT_EQ(quiet.Next(), "< ok >");
    ASSERT_EQ(quiet.Next(), "< ok >");
    // Every other place taken by a connection that stops short of raw mode, in turn: one that says
    // nothing after the greeting, and one that opens a bus but never enters raw mode (as 600
    // connections that send only `< open can0 >` would). Each gets its answers before the next
    // connects, so that the listen queue never overflows.
    const std::pair<const char*, const char*> idleKinds[] = {{"", nullptr}, {"< open can0 >", "< ok >"}};
    std::vector<std::unique_ptr<PlainClient>> idle;
    for (std::size_t i = 1; i < kHubMaxConnections; ++i) {
        const auto& [command, answer] = idleKinds[i % std::size(idleKinds)];
        idle.push_back(std::make_unique<PlainClient>(Port()));
        ASSERT_EQ(idle.back()->Next(), "< hi >") << i;
        if (answer != nullptr) {
            ASSERT_TRUE(idle.back()->Write(command));
            ASSERT_EQ(idle.back()->Next(), answer) << i;
        }
    }

    HubClient participant;
    ASSERT_EQ(participant.Open("can0", kDefaultBitRateKbit, Address(), testing::kWaitMs), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testing::kWaitMs);
    for (std::size_t i = 0; i < idle.size(); ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        ASSERT_TRUE(idle[i]->WaitForHangUp(std::max(left, std::chrono::milliseconds(0))))
            << idleKinds[(i + 1) % std::size(idleKinds)].first;
    }
    ASSERT_TRUE(quiet.Write("< echo >"));
    EXPECT_EQ(quiet.Next(), "< echo >");
    EXPECT_EQ(hub_->Participants("can0"), 2U);
}

TEST_F(HubServerTest, TheHubSurvivesAnyBytes) {
    std::mt19937 random(1234);
    const std::string alphabet = "<> sendrtrawmopebcxi0123456789abcdefABCDEF\r\n\t\x01\xff";
    for (int round = 0; round < 40; ++round) {
        PlainClient fuzzer(Port());
        ASSERT_EQ(fuzzer.Next(), "< hi >");
        if (round % 2 == 0) {
            ASSERT_TRUE(fuzzer.Write("< open fuzz >< rawmode >"));
        }
        std::string bytes(4096, '\0');
        for (char& c : bytes) {
            c = (round % 3 == 0) ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
        }
        fuzzer.Write(bytes);
        // Whatever the hub answered, it answered in whole messages, and it still answers.
        fuzzer.Write("< echo >");
        fuzzer.Disconnect();
    }
    // Every bus still works for new participants.
    HubClient a;
    HubClient b;
    Join(a, "fuzz");
    Join(b, "fuzz");
    ASSERT_TRUE(a.Send(MakeFrame(0x55, {0x55})));
    EXPECT_EQ(NextFrame(b).id, 0x55U);
    PlainClient plain;
    EXPECT_TRUE(plain.Join(Port(), "can0"));
}

TEST_F(HubServerTest, APlainClientNeverSeesExtensionTraffic) {
    HubClient ours;
    HubClient sender;
    PlainClient plain;
    Join(ours, "can0");
    Join(sender, "can0");
    ASSERT_TRUE(plain.Join(Port(), "can0"));
    ASSERT_TRUE(hub_->InjectErrorFrame("can0"));
    ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kErrorWarning));
    ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kBusOn));
    ASSERT_TRUE(hub_->InjectLoss("can0", 1));
    ASSERT_TRUE(sender.Send(MakeFrame(0x100, {})));  // lost
    ASSERT_TRUE(sender.Send(MakeRemote(0x601, 4)));
    ASSERT_TRUE(sender.Send(MakeFrame(0x7FF, {})));
    // The plain client: the remote frame as a frame without data, then the marker, nothing else.
    EXPECT_EQ(WithoutTime(plain.Next()), "< frame 601 T  >");
    EXPECT_EQ(WithoutTime(plain.Next()), "< frame 7FF T  >");
    // Ours: every event in order, the remote frame as one.
    EXPECT_EQ(NextEvent(ours), BusEvent::kErrorFrame);
    EXPECT_EQ(NextEvent(ours), BusEvent::kErrorWarning);
    EXPECT_EQ(NextEvent(ours), BusEvent::kBusOn);
    EXPECT_EQ(NextEvent(ours), BusEvent::kLost);
    const CanFrame remote = NextFrame(ours);
    EXPECT_TRUE(remote.remote);
    EXPECT_EQ(remote.len, 4);
    EXPECT_EQ(NextFrame(ours).id, 0x7FFU);
    ASSERT_TRUE(plain.Write("< echo >"));
    EXPECT_EQ(plain.Next(), "< echo >");
}

TEST_F(HubServerTest, BusOffSilencesTheBusAndLaterParticipantsLearnTheState) {
    HubClient a;
    HubClient b;
    Join(a, "can0");
    Join(b, "can0");
    ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kBusOff));
    EXPECT_EQ(NextEvent(a), BusEvent::kBusOff);
    EXPECT_EQ(NextEvent(b), BusEvent::kBusOff);
    ASSERT_TRUE(a.Send(MakeFrame(0x100, {})));
    HubClient late;
    Join(late, "can0");
    EXPECT_EQ(NextEvent(late), BusEvent::kBusOff);
    // Other buses are untouched.
    HubClient c;
    HubClient d;
    Join(c, "can1");
    Join(d, "can1");
    ASSERT_TRUE(c.Send(MakeFrame(0x200, {})));
    EXPECT_EQ(NextFrame(d).id, 0x200U);

    ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kBusOn));
    EXPECT_EQ(NextEvent(b), BusEvent::kBusOn);
    ASSERT_TRUE(a.Send(MakeFrame(0x101, {})));
    EXPECT_EQ(NextFrame(b).id, 0x101U);  // 0x100 never arrived
    EXPECT_FALSE(hub_->InjectBusState("can0", BusEvent::kLost));
    EXPECT_FALSE(hub_->InjectBusState("can0", BusEvent::kErrorFrame));
}

TEST_F(HubServerTest, InjectedLossDropsExactlyThatManyFrames) {
    HubClient a;
    HubClient b;
    Join(a, "can0");
    Join(b, "can0");
    ASSERT_TRUE(hub_->InjectLoss("can0", 3));
    for (std::uint32_t id = 1; id <= 5; ++id) {
        ASSERT_TRUE(a.Send(MakeFrame(id, {})));
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(NextEvent(b), BusEvent::kLost);
    }
    EXPECT_EQ(NextFrame(b).id, 4U);
    EXPECT_EQ(NextFrame(b).id, 5U);
}

TEST_F(HubServerTest, AFloodReachesEveryParticipantAtItsRateWhileOthersGoOn) {
    HubClient a;
    HubClient b;
    HubClient slowRate;
    Join(a, "can0");
    Join(b, "can0");
    Join(slowRate, "can0", 125);
    constexpr unsigned kFlood = 5000;
    ASSERT_TRUE(hub_->InjectFlood("can0", MakeFrame(0x000, {0xFF}), kFlood));
    ASSERT_TRUE(a.Send(MakeFrame(0x7FF, {})));
    unsigned flood = 0;
    bool sawA = false;
    while (flood < kFlood || !sawA) {
        const auto message = testing::Next(b);
        ASSERT_TRUE(message.has_value()) << flood;
        if (message->frame.id == 0x7FF) {
            sawA = true;
        } else {
            ASSERT_EQ(message->frame.id, 0U);
            ++flood;
        }
    }
    EXPECT_EQ(NextFrame(a).id, 0U);  // the sender of the flood is nobody: a hears it too
    EXPECT_EQ(slowRate.Pending(), 0U);
    EXPECT_FALSE(hub_->InjectFlood("can0", MakeFrame(0x800, {}), 1));
    EXPECT_FALSE(hub_->InjectFlood("can0", MakeFrame(0x100, {}), 1, 10));
}

TEST_F(HubServerTest, OutOfProcessParticipantsInjectFaultsWithExtensionCommands) {
    HubClient ours;
    Join(ours, "can0");
    PlainClient tool;
    ASSERT_TRUE(tool.Join(Port(), "can0"));
    const std::pair<const char*, std::optional<BusEvent>> cases[] = {
        {"< xinject errorframe >", BusEvent::kErrorFrame}, {"< xinject warning >", BusEvent::kErrorWarning},
        {"< xinject passive >", BusEvent::kErrorPassive},  {"< xinject busoff >", BusEvent::kBusOff},
        {"< xinject buson >", BusEvent::kBusOn},
    };
    for (const auto& [command, event] : cases) {
        ASSERT_TRUE(tool.Write(command));
        ASSERT_EQ(tool.Next(), "< ok >") << command;
        EXPECT_EQ(NextEvent(ours), event) << command;
    }
    ASSERT_TRUE(tool.Write("< xinject lose 1 >< send 100 0 >< send 101 0 >"));
    ASSERT_EQ(tool.Next(), "< ok >");
    EXPECT_EQ(NextEvent(ours), BusEvent::kLost);
    EXPECT_EQ(NextFrame(ours).id, 0x101U);
    ASSERT_TRUE(tool.Write("< xinject flood 3 1a 2 de ad >"));
    ASSERT_EQ(tool.Next(), "< ok >");
    for (int i = 0; i < 3; ++i) {
        const CanFrame frame = NextFrame(ours);
        EXPECT_EQ(frame.id, 0x1AU);
        EXPECT_EQ(frame.len, 2);
        EXPECT_EQ(frame.data[0], 0xDE);
    }
}

TEST_F(HubServerTest, ParticipantsAreCountedPerBusInRawMode) {
    EXPECT_EQ(hub_->Participants("can0"), 0U);
    PlainClient notRaw;
    ASSERT_TRUE(notRaw.Join(Port(), "can0", false));
    {
        HubClient a;
        Join(a, "can0");
        EXPECT_EQ(hub_->Participants("can0"), 1U);
        EXPECT_EQ(hub_->Participants("can1"), 0U);
        ASSERT_TRUE(notRaw.Write("< rawmode >"));
        EXPECT_TRUE(hub_->WaitForParticipants("can0", 2, testing::kWaitMs));
    }
    notRaw.Disconnect();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (hub_->Participants("can0") != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(hub_->Participants("can0"), 0U);
    EXPECT_FALSE(hub_->WaitForParticipants("can0", 1, 10));
}

TEST_F(HubServerTest, ASecondHubOnTheSamePortIsRefused) {
    HubOptions options;
    options.port = Port();
    Hub second(options);
    EXPECT_EQ(second.Start(), -EADDRINUSE);
    EXPECT_FALSE(second.IsRunning());
    EXPECT_EQ(hub_->Start(), -EALREADY);
    EXPECT_FALSE(second.InjectErrorFrame("can0"));
}

TEST_F(HubServerTest, ASlowReaderLosesFramesAloneAndTheHubStaysBounded) {
    HubOptions options;
    options.clientOutputLimit = 64 * 1024;
    StartHub(options);
    HubClient sender;
    HubClient fast;
    Join(sender, "can0");
    Join(fast, "can0");
    // One plain and one extension client that never read.
    PlainClient stalledPlain;
    stalledPlain.SetReceiveBuffer(16 * 1024);
    ASSERT_TRUE(stalledPlain.Join(Port(), "can0"));
    PlainClient stalledOurs;
    stalledOurs.SetReceiveBuffer(16 * 1024);
    ASSERT_TRUE(stalledOurs.Connect(Port()));
    ASSERT_EQ(stalledOurs.Next(), "< hi >");
    ASSERT_TRUE(stalledOurs.Write("< open can0 >< xbitrate 1000000 >< rawmode >"));
    ASSERT_TRUE(hub_->WaitForParticipants("can0", 4, testing::kWaitMs));

    // The reading participant keeps up with a sender that goes at its pace, and gets every frame
    // in order.
    constexpr std::uint32_t kFrames = 60000;  // about 2.2 MB of lines per receiver
    constexpr std::uint32_t kBlock = 1000;
    for (std::uint32_t block = 0; block < kFrames; block += kBlock) {
        for (std::uint32_t i = block; i < block + kBlock; ++i) {
            CanFrame frame = MakeFrame(0x100, {});
            frame.len = 4;
            std::memcpy(frame.data, &i, 4);
            ASSERT_TRUE(sender.Send(frame));
        }
        for (std::uint32_t i = block; i < block + kBlock; ++i) {
            const CanFrame frame = NextFrame(fast);
            std::uint32_t sequence = 0;
            std::memcpy(&sequence, frame.data, 4);
            ASSERT_EQ(sequence, i);
        }
    }
    // The stalled ones get whole lines of strictly rising frames, not all of them; ours learns of
    // the loss. An echo is answered after every frame the hub kept for the client; the loss is reported
    // once its backlog has shrunk, so before the answer to a second echo.
    for (PlainClient* stalled : {&stalledPlain, &stalledOurs}) {
        std::int64_t last = -1;
        std::uint32_t received = 0;
        bool lost = false;
        int echoes = 0;
        ASSERT_TRUE(stalled->Write("< echo >"));
        while (echoes < 2) {
            const auto next = stalled->Next();
            ASSERT_TRUE(next.has_value());
            const std::string& line = *next;
            if (line == "< ok >") {
                continue;
            }
            if (line == "< echo >") {
                ++echoes;
                ASSERT_TRUE(stalled->Write("< echo >"));
                continue;
            }
            if (line == "< xevent lost >") {
                lost = true;
                continue;
            }
            const std::string shape = WithoutTime(line);
            ASSERT_EQ(shape.size(), std::string("< frame 100 T 00000000 >").size()) << line;
            ASSERT_EQ(shape.substr(0, 14), "< frame 100 T ") << line;
            const auto bytes = ParseHex(std::string_view(shape).substr(14, 8));
            ASSERT_TRUE(bytes.has_value()) << line;
            const std::int64_t sequence = static_cast<std::int64_t>(__builtin_bswap32(*bytes));
            ASSERT_GT(sequence, last);
            ++received;
            last = sequence;
        }
        EXPECT_GT(received, 0U);
        EXPECT_LT(received, kFrames);
        EXPECT_EQ(lost, stalled == &stalledOurs);
    }
}

TEST_F(HubServerTest, AClientThatSendsButNeverReadsIsDisconnected) {
    HubOptions options;
    options.clientOutputLimit = 16 * 1024;
    StartHub(options);
    PlainClient spammer;
    spammer.SetReceiveBuffer(16 * 1024);
    ASSERT_TRUE(spammer.Connect(Port()));
    ASSERT_EQ(spammer.Next(), "< hi >");
    const std::string echoes = [] {
        std::string text;
        for (int i = 0; i < 1000; ++i) {
            text += "< echo >";
        }
        return text;
    }();
    // The hub answers into its bounded buffer and hangs up once that is far beyond its limit.
    bool hungUp = false;
    for (int i = 0; i < 2000 && !hungUp; ++i) {
        hungUp = !spammer.Write(echoes);
    }
    EXPECT_TRUE(hungUp || spammer.WaitForHangUp(std::chrono::milliseconds(testing::kWaitMs)));
    HubClient a;
    Join(a, "can0");
}

// Bus-time emulation: each frame ends its own bit time after the previous one ended, stuff bits
// included; the hub's time stamps show it exactly, whatever the load of the machine.
TEST_F(HubServerTest, BusTimeSpacesFramesByTheirBitTime) {
    HubOptions options;
    options.busTime = true;
    StartHub(options);
    HubClient sender;
    HubClient receiver;
    Join(sender, "can0", 125);
    Join(receiver, "can0", 125);
    std::vector<CanFrame> frames;
    std::mt19937 random(99);
    for (int i = 0; i < 50; ++i) {
        CanFrame frame = MakeFrame(random() & 0x7FF, {});
        frame.len = static_cast<std::uint8_t>(random() % 9);
        for (auto& byte : frame.data) {
            byte = static_cast<std::uint8_t>(random());
        }
        frames.push_back(frame);
    }
    // Send them in one burst so the bus is busy from the first to the last.
    for (const CanFrame& frame : frames) {
        ASSERT_TRUE(sender.Send(frame));
    }
    std::vector<std::uint64_t> stamps;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        stamps.push_back(NextFrame(receiver).timestampUs);
    }
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const double bitTimeUs = FrameBitCount(frames[i]) * 8.0;  // 8 µs per bit at 125 kbit/s
        const double spacing = static_cast<double>(stamps[i] - stamps[i - 1]);
        // Frames the hub read in separate turns may start after an idle bus; never before its end.
        EXPECT_GE(spacing, bitTimeUs - 1.0) << i;
    }
    // The whole burst took at least its bus time.
    double total = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        total += FrameBitCount(frames[i]) * 8.0;
    }
    EXPECT_GE(static_cast<double>(stamps.back() - stamps.front()), total - frames.size());
}

// Frames one at a time on an idle bus, as an SDO exchange sends them: each reaches the others
// only once its bus time has passed since it was sent (the hub wakes ahead of the end of frame,
// never delivers before it), and its stamp is that end of frame.
TEST_F(HubServerTest, BusTimeNeverDeliversBeforeTheEndOfFrame) {
    HubOptions options;
    options.busTime = true;
    StartHub(options);
    struct Arrival {
        std::uint64_t stampUs;
        std::uint64_t seenUs;
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Arrival> arrivals;
    HubClient receiver;
    receiver.SetListener({[&](const HubMessage& message) {
                              const std::uint64_t seen = hub_->NowUs();
                              if (message.kind == HubMessage::Kind::kFrame) {
                                  std::lock_guard lock(mutex);
                                  arrivals.push_back({message.frame.timestampUs, seen});
                              }
                              arrived.notify_all();
                          },
                          {}});
    HubClient sender;
    Join(sender, "can0");
    Join(receiver, "can0");
    std::mt19937 random(7);
    for (std::size_t i = 0; i < 40; ++i) {
        CanFrame frame = MakeFrame(0x600 + (random() & 0x7F), {});
        frame.len = static_cast<std::uint8_t>(random() % 9);
        const std::uint64_t sentUs = hub_->NowUs();
        ASSERT_TRUE(sender.Send(frame));
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::milliseconds(testing::kWaitMs),
                                     [&] { return arrivals.size() > i; }));
        const Arrival a = arrivals[i];
        EXPECT_GE(a.stampUs + 1, sentUs + FrameBitCount(frame)) << i;  // 1 µs per bit at 1 Mbit/s
        EXPECT_GE(a.seenUs, a.stampUs) << i;
    }
    receiver.Close();
}

}  // namespace
}  // namespace kinetra::hub
