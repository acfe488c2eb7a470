// End to end over the pseudo-terminal: a raw client writes request lines and reads what the
// simulated drives send back.
#include "kinetra/sim/SerialLine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../support/Gate.h"
#include "../support/Threads.h"
#include "../support/WaitUntil.h"
#include "RawClient.h"

namespace kinetra::sim {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

// How long a test waits to be sure that nothing arrives.
constexpr auto kQuiet = 150ms;
// How long a test waits for an answer that comes (as RawClient::ReadLine).
constexpr auto kAnswerWait = 2000ms;

DriveConfig Drive(DriveFamily family, std::uint8_t node, std::uint8_t baudCode = kBaudCode115200) {
    DriveConfig config;
    config.family = family;
    config.nodeId = node;
    config.baudCode = baudCode;
    return config;
}

class SerialLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        k204_ = line_.AddDrive(Drive(DriveFamily::kK204, 1));
        client_ = std::make_unique<RawClient>(line_.SlavePath());
        ASSERT_TRUE(client_->IsOpen());
    }

    // Sends a request and returns the next line.
    std::optional<std::string> Ask(const std::string& request) {
        EXPECT_TRUE(client_->Send(request));
        return client_->ReadLine();
    }

    // The bytes of one answer: the first to arrive, waited for as long as a line's, and whatever
    // follows them within kQuiet.
    std::string ReadAnswerBytes() {
        const std::string first = client_->ReadArrived(kAnswerWait);
        return first + client_->ReadAvailable(kQuiet);
    }

    // Sends lines that must stay unanswered, then a sentinel read of node 1's identity entry
    // count: the first line to arrive must be the sentinel's answer, since the line works
    // requests in order.
    void ExpectSilence(const std::string& requests) {
        ASSERT_TRUE(client_->Send(requests));
        const auto first = Ask("0x01 R 0x1018\r");
        ASSERT_TRUE(first.has_value()) << "after " << requests;
        EXPECT_EQ(first->rfind("0x01 W 0x1018 ", 0), 0u) << *first << " after " << requests;
    }

    SerialLine line_;
    std::shared_ptr<SimDrive> k204_;
    std::unique_ptr<RawClient> client_;
};

TEST_F(SerialLineTest, SlaveIsACharacterDeviceAtTheDefaultRate) {
    struct stat info {};
    ASSERT_EQ(stat(line_.SlavePath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    EXPECT_EQ(line_.LineRate(), 115200u);
}

TEST_F(SerialLineTest, AnswersReadsAndTakesWritesSilently) {
    EXPECT_EQ(Ask("0x01 R 0x6041\r"), "0x01 W 0x6041 0x250");
    ExpectSilence("0x01 W 0x6040 6\r");
    EXPECT_EQ(k204_->State(), Cia402State::kReadyToSwitchOn);
    EXPECT_EQ(Ask("0x01 R 0x6040\r"), "0x01 W 0x6040 0x6");
    EXPECT_EQ(Ask("0x01 R 0x21018\r"), "0x01 W 0x21018 0x2040100");
}

TEST_F(SerialLineTest, ValuesOfEveryWidthInBothFormats) {
    ExpectSilence("0x01 W 0x607C -5\r0x01 W 0x6060 -1\r0x01 W 0x6075 4294967295\r");
    EXPECT_EQ(Ask("0x01 R 0x607C\r"), "0x01 W 0x607C 0xFFFFFFFB");
    EXPECT_EQ(Ask("0x01 R 0x6060\r"), "0x01 W 0x6060 0xFF");
    EXPECT_EQ(Ask("0x01 R 0x6075\r"), "0x01 W 0x6075 0xFFFFFFFF");
    EXPECT_EQ(Ask("0x01 R 0x1008\r"), "0x01 W 0x1008 0x3430324B");  // "K204"
    ExpectSilence("0x01 W 0x42000 1\r");                            // decimal value field
    EXPECT_EQ(Ask("0x01 R 0x607C\r"), "0x01 W 0x607C -5");
    EXPECT_EQ(Ask("0x01 R 0x6060\r"), "0x01 W 0x6060 -1");
    EXPECT_EQ(Ask("0x01 R 0x6075\r"), "0x01 W 0x6075 4294967295");
    EXPECT_EQ(Ask("0x01 R 0x1008\r"), "0x01 W 0x1008 875573835");
}

TEST_F(SerialLineTest, AcceptsCrLfAndCrLfEndsAndSplitRequests) {
    EXPECT_EQ(Ask("0x01 R 0x6041\n"), "0x01 W 0x6041 0x250");
    EXPECT_EQ(Ask("0x01 R 0x6041\r\n"), "0x01 W 0x6041 0x250");
    ASSERT_TRUE(client_->Send("0x01 R 0x"));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client_->Send("1018\r"));
    EXPECT_EQ(client_->ReadLine(), "0x01 W 0x1018 0x4");
    // The CR LF pair asks once only.
    ExpectSilence("");
}

TEST_F(SerialLineTest, IgnoresGarbageOverLongLinesAndUnknownRegisters) {
    // Appended piece by piece: GCC 12 takes a chain of string temporaries for an overrun.
    std::string garbage("\x15\xFE#?!\0 zz\r", 11);
    garbage.append(500, '7').append("\r0x01 R 0x6041 ").append(200, ' ');
    garbage.append("\r0x01 R 0x5FFF\r0x01 R 0x2FFF\r0x02 R 0x6041\r0x01 W 0x6041 0\r0x01 W 0x12000 200\r");
    ExpectSilence(garbage);
    // A request cut off by an over-long run does not leak into the next line.
    std::string cut(300, 'x');
    cut.append("0x01 R 0x6041\r");
    ExpectSilence(cut);
    EXPECT_EQ(k204_->NodeId(), 1);
}

TEST_F(SerialLineTest, EnumerationAnswersInAscendingNodeOrder) {
    line_.AddDrive(Drive(DriveFamily::kK388, 5));
    line_.AddDrive(Drive(DriveFamily::kK388, 2));
    ASSERT_TRUE(client_->Send("0x00 R 0x12000\r"));
    EXPECT_EQ(client_->ReadLine(), "0x01 W 0x12000 0x1");
    EXPECT_EQ(client_->ReadLine(), "0x02 W 0x12000 0x2");
    EXPECT_EQ(client_->ReadLine(), "0x05 W 0x12000 0x5");
    EXPECT_EQ(Ask("0x05 R 0x21018\r"), "0x05 W 0x21018 0x3880100");
    // A write to node 0 reaches every drive.
    ExpectSilence("0x00 W 0x6040 6\r");
    for (const auto& drive : line_.Drives()) {
        EXPECT_EQ(drive->State(), Cia402State::kReadyToSwitchOn);
    }
}

TEST_F(SerialLineTest, NodeIdChangeMovesTheDrive) {
    ASSERT_TRUE(client_->Send("0x01 W 0x12000 7\r"));
    EXPECT_EQ(Ask("0x07 R 0x12000\r"), "0x07 W 0x12000 0x7");
    ASSERT_TRUE(client_->Send("0x01 R 0x6041\r"));
    EXPECT_EQ(Ask("0x07 R 0x6041\r"), "0x07 W 0x6041 0x250") << "node 1 must be silent";
}

TEST_F(SerialLineTest, DrivesAtAnotherBitRateAreSilent) {
    line_.AddDrive(Drive(DriveFamily::kK388, 2, kBaudCode9600));
    ExpectSilence("0x02 R 0x6041\r");

    client_->SetSpeed(B9600);
    EXPECT_EQ(line_.LineRate(), 9600u);
    EXPECT_EQ(Ask("0x02 R 0x6041\r"), "0x02 W 0x6041 0x250");
    ASSERT_TRUE(client_->Send("0x01 R 0x6041\r0x01 W 0x6040 6\r"));
    EXPECT_EQ(Ask("0x02 R 0x12000\r"), "0x02 W 0x12000 0x2") << "node 1 must be silent at 9600";
    EXPECT_EQ(k204_->State(), Cia402State::kSwitchOnDisabled) << "a garbled write must not act";

    client_->SetSpeed(B57600);
    ASSERT_TRUE(client_->Send("0x00 R 0x12000\r"));
    EXPECT_FALSE(client_->ReadLine(kQuiet).has_value());
}

TEST_F(SerialLineTest, NewBitRateAfterStoreAndReset) {
    ExpectSilence("0x01 W 0x22000 1\r");
    EXPECT_EQ(Ask("0x01 R 0x22000\r"), "0x01 W 0x22000 0x1") << "still talking at the old rate";
    ExpectSilence("0x01 W 0x11010 1702257011\r");
    ASSERT_TRUE(client_->Send("0x01 W 0x2FFF 1952805746\r"));  // "rset"
    ASSERT_TRUE(client_->Send("0x01 R 0x6041\r"));
    EXPECT_FALSE(client_->ReadLine(kQuiet).has_value());
    client_->SetSpeed(B9600);
    EXPECT_EQ(Ask("0x01 R 0x22000\r"), "0x01 W 0x22000 0x1");
}

TEST_F(SerialLineTest, StoreRestoreAndPowerCycleOverTheLine) {
    ExpectSilence("0x01 W 0x6075 1234\r0x01 W 0x11010 1702257011\r");  // "save"
    k204_->PowerCycle();
    EXPECT_EQ(Ask("0x01 R 0x6075\r"), "0x01 W 0x6075 0x4D2");
    ExpectSilence("0x01 W 0x11011 1684107116\r");  // "load"
    EXPECT_EQ(Ask("0x01 R 0x6075\r"), "0x01 W 0x6075 0x4D2");
    k204_->PowerCycle();
    EXPECT_EQ(Ask("0x01 R 0x6075\r"), "0x01 W 0x6075 0xDC0");
}

TEST_F(SerialLineTest, StatuswordAndErrorSentOnChangeWhenEnabled) {
    ExpectSilence("0x01 W 0x6040 6\r");  // notification off: nothing by itself
    ASSERT_TRUE(client_->Send("0x01 W 0x52000 1\r0x01 W 0x6040 15\r"));
    EXPECT_EQ(client_->ReadLine(), "0x01 W 0x6041 0x233");
    EXPECT_EQ(client_->ReadLine(), "0x01 W 0x6041 0x237");
    k204_->InjectFault(0x2200);
    EXPECT_EQ(client_->ReadLine(), "0x01 W 0x11003 0x2200");
    EXPECT_EQ(client_->ReadLine(), "0x01 W 0x6041 0x21F");
    EXPECT_EQ(client_->ReadLine(), "0x01 W 0x6041 0x218");
    EXPECT_EQ(Ask("0x01 R 0x603F\r"), "0x01 W 0x603F 0x2200");
    ASSERT_TRUE(client_->Send("0x01 W 0x6040 128\r"));
    EXPECT_EQ(client_->ReadLine(), "0x01 W 0x6041 0x250");
}

TEST_F(SerialLineTest, NoAnswerFaultSwallowsCountedLines) {
    line_.SetFault(*k204_, LineFault{LineFault::Kind::kNoAnswer, 0ms, false, 2});
    ASSERT_TRUE(client_->Send("0x01 R 0x1000\r0x01 R 0x1018\r"));
    EXPECT_EQ(Ask("0x01 R 0x6041\r"), "0x01 W 0x6041 0x250");
    line_.SetFault(*k204_, LineFault{LineFault::Kind::kNoAnswer});
    ASSERT_TRUE(client_->Send("0x01 R 0x6041\r"));
    EXPECT_FALSE(client_->ReadLine(kQuiet).has_value());
    line_.SetFault(*k204_, LineFault{});
    EXPECT_EQ(Ask("0x01 R 0x6041\r"), "0x01 W 0x6041 0x250");
}

// A fault that waits for a number of request lines hits only the answers to the later ones.
TEST_F(SerialLineTest, NoAnswerFaultAfterAGivenLineLeavesTheEarlierOnesAnswered) {
    const std::uint64_t taken = line_.LinesReceived();
    line_.SetFault(*k204_, LineFault{.kind = LineFault::Kind::kNoAnswer, .afterLines = taken + 2});
    EXPECT_EQ(Ask("0x01 R 0x6041\r"), "0x01 W 0x6041 0x250");
    EXPECT_EQ(Ask("0x01 R 0x1018\r"), "0x01 W 0x1018 0x4");
    ASSERT_TRUE(client_->Send("0x01 R 0x6041\r"));
    EXPECT_FALSE(client_->ReadLine(kQuiet).has_value());
    EXPECT_EQ(line_.LinesReceived(), taken + 3);
}

// A delay of a second, so that a reader that a busy machine lets run late still looks before it.
TEST_F(SerialLineTest, LateAnswerComesAfterItsDelay) {
    line_.SetFault(*k204_, LineFault{LineFault::Kind::kLate, 1000ms, false, 1});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client_->Send("0x01 R 0x6041\r"));
    EXPECT_FALSE(client_->ReadLine(100ms).has_value());
    EXPECT_EQ(client_->ReadLine(), "0x01 W 0x6041 0x250");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_EQ(Ask("0x01 R 0x1018\r"), "0x01 W 0x1018 0x4");
}

TEST_F(SerialLineTest, GarbageReplacesOrPrecedesTheAnswer) {
    line_.SetFault(*k204_, LineFault{LineFault::Kind::kGarbage, 0ms, false, 1});
    ASSERT_TRUE(client_->Send("0x01 R 0x6041\r"));
    const std::string garbage = ReadAnswerBytes();
    EXPECT_NE(garbage.find('\0'), std::string::npos);
    EXPECT_EQ(garbage.find("0x6041"), std::string::npos);

    line_.SetFault(*k204_, LineFault{LineFault::Kind::kGarbage, 0ms, true, 1});
    ASSERT_TRUE(client_->Send("0x01 R 0x6041\r"));
    const auto first = client_->ReadLine();
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(*first, "0x01 W 0x6041 0x250");
    EXPECT_EQ(client_->ReadLine(), "0x01 W 0x6041 0x250");
}

TEST_F(SerialLineTest, OverLongAnswerRunsOnPastAnyBuffer) {
    line_.SetFault(*k204_, LineFault{LineFault::Kind::kOverLong, 0ms, false, 1});
    const auto line = Ask("0x01 R 0x6041\r");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->size(), kOverLongLineLength);
    EXPECT_EQ(line->rfind("0x01 W 0x6041 0x250", 0), 0u);
    EXPECT_EQ(Ask("0x01 R 0x6041\r"), "0x01 W 0x6041 0x250");
}

// The second part a second after the first, so that a reader that a busy machine lets run late
// still finds the first part alone.
TEST_F(SerialLineTest, SplitAnswerArrivesInTwoParts) {
    line_.SetFault(*k204_, LineFault{LineFault::Kind::kSplit, 1000ms, false, 1});
    ASSERT_TRUE(client_->Send("0x01 R 0x6041\r"));
    const std::string part = client_->ReadArrived(5000ms);
    EXPECT_FALSE(part.empty());
    EXPECT_EQ(part.find('\r'), std::string::npos);
    const auto rest = client_->ReadLine();
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(part + *rest, "0x01 W 0x6041 0x250");
}

TEST_F(SerialLineTest, AnswerLineEndsAsChosen) {
    line_.SetLineEnding(LineEnding::kCrLf);
    ASSERT_TRUE(client_->Send("0x01 R 0x6041\r"));
    EXPECT_EQ(ReadAnswerBytes(), "0x01 W 0x6041 0x250\r\n");
    line_.SetLineEnding(LineEnding::kLf);
    ASSERT_TRUE(client_->Send("0x01 R 0x6041\r"));
    EXPECT_EQ(ReadAnswerBytes(), "0x01 W 0x6041 0x250\n");
    line_.InjectBytes("0x01 W 0x6041 0x");
    line_.InjectBytes("237\r");
    EXPECT_EQ(client_->ReadLine(), "0x01 W 0x6041 0x237");
}

// Bytes injected before a request was sent reach the far end ahead of its answer, also when the
// line takes them and the request in one round.
TEST_F(SerialLineTest, InjectedBytesGoAheadOfTheAnswerToALaterRequest) {
    const pid_t lineThread = kinetra::test::ThreadNamed("drivesim-line");
    ASSERT_NE(lineThread, 0);
    // A drive event whose listener holds the drive's lock stops the line where it works off the
    // event: after it took what was queued, before it reads the terminal again.
    kinetra::test::Gate atListener;
    const int listener = k204_->AddListener([&atListener](const DriveEvent&) { atListener.Wait(); });
    std::thread change([this] { k204_->SetValue(kControlwordIndex, 0, 6); });
    struct Release {
        ~Release() {
            gate.Open();
            thread.join();
            drive.RemoveListener(id);
        }
        kinetra::test::Gate& gate;
        std::thread& thread;
        SimDrive& drive;
        int id;
    } release{atListener, change, *k204_, listener};
    ASSERT_TRUE(atListener.WaitReached());
    ASSERT_TRUE(kinetra::test::WaitUntil([&] { return kinetra::test::ThreadSleeps(lineThread); }));

    line_.InjectBytes("0x05 W 0x6041 0x1\r");
    const std::string request = "0x01 R 0x1018\r";
    ASSERT_TRUE(client_->Send(request));
    ASSERT_TRUE(kinetra::test::WaitUntil([&] { return line_.InputWaiting() >= request.size(); }));
    atListener.Open();

    EXPECT_EQ(client_->ReadLine(), "0x05 W 0x6041 0x1");
    EXPECT_EQ(client_->ReadLine(), "0x01 W 0x1018 0x4");
}

TEST_F(SerialLineTest, EchoSendsTheRequestBackBeforeTheAnswer) {
    line_.SetEcho(true);
    ASSERT_TRUE(client_->Send("0x01 R 0x6041\r"));
    EXPECT_EQ(client_->ReadLine(), "0x01 R 0x6041");
    EXPECT_EQ(client_->ReadLine(), "0x01 W 0x6041 0x250");
    line_.SetEcho(false);
    EXPECT_EQ(Ask("0x01 R 0x6041\r"), "0x01 W 0x6041 0x250");
}

TEST_F(SerialLineTest, DriveThatDisappearsFallsSilent) {
    k204_->PowerOff();
    ASSERT_TRUE(client_->Send("0x01 R 0x6041\r"));
    EXPECT_FALSE(client_->ReadLine(kQuiet).has_value());
    k204_->PowerOn();
    EXPECT_EQ(Ask("0x01 R 0x6041\r"), "0x01 W 0x6041 0x250");
    line_.Detach(*k204_);
    ASSERT_TRUE(client_->Send("0x01 R 0x6041\r"));
    EXPECT_FALSE(client_->ReadLine(kQuiet).has_value());
}

TEST_F(SerialLineTest, HangUpEndsTheLine) {
    line_.HangUp();
    EXPECT_TRUE(client_->WaitForHangUp(2000ms));
    EXPECT_EQ(line_.LineRate(), 0u);
}

TEST_F(SerialLineTest, FarEndMayCloseAndReopen) {
    client_.reset();
    client_ = std::make_unique<RawClient>(line_.SlavePath());
    EXPECT_EQ(Ask("0x01 R 0x6041\r"), "0x01 W 0x6041 0x250");
}

TEST(SerialLineTime, DeliversAnswersAtTheLineRate) {
    SerialLine line(SerialLineOptions{true, LineEnding::kCr});
    line.AddDrive(Drive(DriveFamily::kK204, 1, kBaudCode9600));
    RawClient client(line.SlavePath(), B9600);
    ASSERT_TRUE(client.IsOpen());
    // 14 characters out and 20 back at 1.04 ms each: no sooner than 35 ms.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send("0x01 R 0x6041\r"));
    EXPECT_EQ(client.ReadLine(), "0x01 W 0x6041 0x250");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 35ms);
}

TEST(SerialLineTime, ConcurrentFaultsAndRequestsStaySound) {
    SerialLine line;
    auto drive = line.AddDrive(Drive(DriveFamily::kK388, 3, kBaudCode115200));
    DriveConfig notifying = Drive(DriveFamily::kK204, 4);
    notifying.storedValues.emplace_back(RegisterAddress(kSerialSettingsIndex, kSerialStatuswordModeSub), 1);
    auto other = line.AddDrive(notifying);
    RawClient client(line.SlavePath());
    ASSERT_TRUE(client.IsOpen());
    std::thread injector([&] {
        for (int i = 0; i < 50; ++i) {
            other->InjectFault(0x3210);
            other->SetValue(kControlwordIndex, 0, 0);
            other->SetValue(kControlwordIndex, 0, kControlFaultReset);
            drive->SetValue(kPositionActualIndex, 0, i);
        }
    });
    int answers = 0;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(client.Send("0x03 R 0x6064\r"));
    }
    injector.join();
    ASSERT_TRUE(client.Send("0x03 R 0x1018\r"));
    while (const auto got = client.ReadLine(1000ms)) {
        if (got->rfind("0x03 W 0x6064 ", 0) == 0) {
            ++answers;
        }
        if (*got == "0x03 W 0x1018 0x4") {
            break;
        }
    }
    EXPECT_EQ(answers, 50);
}

}  // namespace
}  // namespace kinetra::sim
