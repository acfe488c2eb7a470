// The register protocol's CAN frames answered by a simulated drive: requests built by Dravex2's
// own encoder, answers read back by its decoder.
#include "kinetra/simcan/RegisterFrames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "DravexFrames.h"
#include "kinetra/sim/TextLine.h"

namespace kinetra::simcan {
namespace {

using namespace sim;
using dravex::MCMessage;
using hub::CanFrame;
using testing::DecodeFromBus;
using testing::EncodeForBus;

DriveConfig Config(DriveFamily family, std::uint8_t node) {
    // Only the family and the node id are set; everything else keeps DriveConfig's defaults.
    DriveConfig config;
    config.family = family;
    config.nodeId = node;
    return config;
}

// Drives on a bus: every frame reaches each drive's register frames; answers are collected.
class RegisterFramesTest : public ::testing::Test {
  protected:
    SimDrive& Add(DriveConfig config) {
        // drives_ and frames_ grow together, one RegisterFrames per drive, and every instance
        // sends into the shared sent_. unique_ptr keeps the returned reference valid as the
        // vectors grow.
        drives_.push_back(std::make_unique<SimDrive>(config));
        frames_.push_back(std::make_unique<RegisterFrames>(
            *drives_.back(), [this](const CanFrame& frame) { sent_.push_back(frame); }));
        return *drives_.back();
    }

    std::vector<CanFrame> Send(const CanFrame& frame) {
        // sent_ is cleared once, before any drive sees the frame, so the result holds every
        // drive's answers to this frame in drive order. Every RegisterFrames must take the frame,
        // whether or not it answers.
        sent_.clear();
        for (auto& frames : frames_) {
            EXPECT_TRUE(frames->Receive(frame));
        }
        return sent_;
    }
    std::vector<CanFrame> Send(const MCMessage& message) { return Send(EncodeForBus(message)); }

    // Reads a register through the frames: the one answer, decoded.
    MCMessage Read(std::uint8_t node, std::uint32_t address) {
        // Exactly one answer is expected. With none, a default MCMessage is returned, so the later
        // checks fail instead of reading from an empty list.
        const auto answers = Send(dravex::ReadRequest(node, address));
        EXPECT_EQ(answers.size(), 1u) << std::hex << address;
        return answers.empty() ? MCMessage{} : DecodeFromBus(answers.front());
    }

    std::vector<std::unique_ptr<SimDrive>> drives_;
    std::vector<std::unique_ptr<RegisterFrames>> frames_;
    std::vector<CanFrame> sent_;
};

TEST_F(RegisterFramesTest, ReadRequestOfTheEncoderIsARemoteExtendedFrame) {
    // Node 5 in bits 22-28, 0x1003 subindex 1 in bits 0-21, no data.
    const CanFrame request = EncodeForBus(dravex::ReadRequest(5, RegisterAddress(kErrorHistoryIndex, 1)));
    // The subindex sits above the 16-bit index, so 0x1003 subindex 1 is 0x11003, and the node
    // shifted by 22 lands above that.
    EXPECT_EQ(request.id, (5u << 22) | 0x11003u);
    EXPECT_EQ(request.id, RegisterFrameId(5, 0x11003));
    EXPECT_TRUE(request.extended);
    EXPECT_TRUE(request.remote);
    EXPECT_EQ(request.len, 0);

    SimDrive& drive = Add(Config(DriveFamily::kK388, 5));
    // The fault fills error-history entry 1. The answer repeats the request's id as a data frame
    // and carries the code lowest byte first, so 0x2310 reads 10 23 00 00.
    drive.InjectFault(0x2310);
    const auto answers = Send(request);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].id, request.id);
    EXPECT_TRUE(answers[0].extended);
    EXPECT_FALSE(answers[0].remote);
    EXPECT_EQ(answers[0].len, 4);
    const std::uint8_t bytes[] = {0x10, 0x23, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(answers[0].data, bytes, sizeof bytes), 0);
}

TEST_F(RegisterFramesTest, ReadsAnswerWithTheRegisterAtItsWidth) {
    Add(Config(DriveFamily::kK204, 1));
    struct Case {
        std::uint16_t index;
        std::uint8_t subindex;
        std::uint8_t length;
        std::uint64_t value;
    };
    const Case cases[] = {
        {kStatuswordIndex, 0, 2, kStatuswordSwitchOnDisabled},
        {kModesOfOperationIndex, 0, 1, 0},
        {kIdentityIndex, kIdentitySerialSub, 4, kSimSerialBaseK204 + 1},
        {kIdentityIndex, kHighestSubindexSub, 1, kIdentitySerialSub},
        {kSerialSettingsIndex, kSerialNodeIdSub, 1, 1},
    };
    // Each answer repeats the node and address asked for and is as long as the register's width,
    // from one byte for the mode to four for the serial.
    for (const Case& c : cases) {
        const std::uint32_t address = RegisterAddress(c.index, c.subindex);
        const MCMessage answer = Read(1, address);
        EXPECT_EQ(answer.nodeId, 1);
        EXPECT_EQ(answer.address, address);
        EXPECT_EQ(answer.carriesValue, 1);
        EXPECT_EQ(answer.length, c.length) << std::hex << address;
        EXPECT_EQ(dravex::MessageValue(answer), c.value) << std::hex << address;
    }
    // The device name answers at kTextRegisterWidth, and its data is read as a NUL-terminated
    // string.
    const MCMessage name = Read(1, kDeviceNameIndex);
    EXPECT_EQ(name.length, kTextRegisterWidth);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data)), "K204");
}

TEST_F(RegisterFramesTest, WritesLeaveWhatTheSameTextLineWriteLeaves) {
    SimDrive& byFrame = Add(Config(DriveFamily::kK204, 1));
    SimDrive byLine(Config(DriveFamily::kK204, 1));
    struct Case {
        std::uint16_t index;
        std::uint64_t value;
        std::uint8_t length;
        std::int64_t expected;
    };
    // Each write starts from 7.
    const Case cases[] = {
        {kTargetPositionIndex, 0xFFFFFFFB, 4, -5},
        {kModesOfOperationIndex, 0xFF, 1, -1},
        {kModesOfOperationIndex, 3, 1, 3},
        {0x6075, 0xFFFFFFFF, 4, 0xFFFFFFFF},
        {0x6075, 0xFF, 1, 0xFFFFFFFF},  // one byte, sign-extended as the text line sends it
        {0x6075, 0x1234, 8, 0x1234},
        {0x6075, 0xFFFFFFFFFF, 5, 7},  // does not fit the register: refused
        {kTargetVelocityIndex, 0x8000, 2, -32768},
    };
    for (const Case& c : cases) {
        // Both twins are reset to 7 before each case, so a refused write shows as 7 remaining, as
        // with five bytes of 0xFFFFFFFFFF for 0x6075.
        ASSERT_EQ(byFrame.Write(c.index, 0, 7), WriteResult::kOk);
        ASSERT_EQ(byLine.Write(c.index, 0, 7), WriteResult::kOk);
        // The same message goes as a CAN frame to one twin and as its text line, minus the last
        // character, to the other; ServeRequest returning nullopt means the line write gets no
        // reply either. Values are read back as the register's type sees them: two bytes of 0x8000
        // become -32768.
        const MCMessage write = dravex::WriteMessage(1, c.index, c.value, c.length);
        EXPECT_TRUE(Send(write).empty()) << "a write is not answered";
        dravex::TextLine line;
        ASSERT_EQ(dravex::EncodeTextLine(write, &line), DRX_OK);
        const auto request = ParseRequestLine(std::string_view(line.text, line.length - 1u));
        ASSERT_TRUE(request.has_value()) << line.text;
        EXPECT_EQ(ServeRequest(byLine, *request), std::nullopt);
        EXPECT_EQ(byFrame.Peek(c.index, 0)->value, c.expected) << std::hex << c.index << " " << c.value;
        EXPECT_EQ(byFrame.Peek(c.index, 0)->value, byLine.Peek(c.index, 0)->value) << line.text;
    }
    // A controlword write through a frame drives the state machine just as any other write does.
    EXPECT_TRUE(Send(dravex::WriteMessage(1, kControlwordIndex, kControlShutdown, 2)).empty());
    EXPECT_EQ(byFrame.State(), Cia402State::kReadyToSwitchOn);
}

TEST_F(RegisterFramesTest, UnservedRequestsStayUnanswered) {
    SimDrive& drive = Add(Config(DriveFamily::kK204, 1));
    // An unknown register, a write-only one and a request for another node are each taken but
    // unanswered, and a write to the read-only statusword changes nothing.
    EXPECT_TRUE(Send(dravex::ReadRequest(1, 0x5FFF)).empty()) << "no such register";
    EXPECT_TRUE(Send(dravex::ReadRequest(1, kResetCommandIndex)).empty()) << "write-only";
    EXPECT_TRUE(Send(dravex::ReadRequest(2, kStatuswordIndex)).empty()) << "another node";
    EXPECT_TRUE(Send(dravex::WriteMessage(1, kStatuswordIndex, 0x237, 2)).empty());
    EXPECT_EQ(drive.Statusword(), kStatuswordSwitchOnDisabled) << "read-only";
    CanFrame empty = EncodeForBus(dravex::WriteMessage(1, kModesOfOperationIndex, 0, 1));
    // The mode is set to 3 first, so a zero-length write frame that did write 0 would show.
    ASSERT_EQ(drive.Write(kModesOfOperationIndex, 0, 3), WriteResult::kOk);
    empty.len = 0;
    EXPECT_TRUE(Send(empty).empty());
    EXPECT_EQ(drive.Peek(kModesOfOperationIndex, 0)->value, 3) << "a data frame without bytes writes nothing";

    CanFrame standard;
    standard.id = 0x601;
    standard.len = 8;
    // A standard-id frame is not a register frame. Receive returns false, which is why this call
    // goes around Send and its check.
    EXPECT_FALSE(frames_.front()->Receive(standard));

    drive.PowerOff();
    EXPECT_TRUE(Send(dravex::ReadRequest(1, kStatuswordIndex)).empty()) << "off";
}

TEST_F(RegisterFramesTest, NodeZeroReachesEveryDriveAndEachAnswersAsItself) {
    Add(Config(DriveFamily::kK204, 1));
    Add(Config(DriveFamily::kK388, 2));
    // Each drive answers node 0 with its own node id, in drive order, so answer i comes from node
    // i + 1. A node-0 write likewise reaches every drive.
    const auto answers =
        Send(dravex::ReadRequest(0, RegisterAddress(kSerialSettingsIndex, kSerialNodeIdSub)));
    ASSERT_EQ(answers.size(), 2u);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const MCMessage answer = DecodeFromBus(answers[i]);
        EXPECT_EQ(answer.nodeId, i + 1);
        EXPECT_EQ(dravex::MessageValue(answer), i + 1);
    }
    EXPECT_TRUE(Send(dravex::WriteMessage(0, kModesOfOperationIndex, 1, 1)).empty());
    for (const auto& drive : drives_) {
        EXPECT_EQ(drive->Peek(kModesOfOperationIndex, 0)->value, 1);
    }
}

TEST_F(RegisterFramesTest, ChangesGoOutByThemselvesInStatuswordOnChangeMode) {
    SimDrive& drive = Add(Config(DriveFamily::kK388, 3));
    std::vector<DriveEvent> events;
    drive.AddListener([&events](const DriveEvent& event) { events.push_back(event); });
    // Turns the drive's recorded events into the frames RegisterFrames sends unasked, skipping
    // events that yield none, and clears the record.
    auto notify = [&] {
        std::vector<CanFrame> sent;
        for (const DriveEvent& event : events) {
            if (const auto frame = frames_.front()->ValueFrame(event)) {
                sent.push_back(*frame);
            }
        }
        events.clear();
        return sent;
    };

    drive.SetValue(kControlwordIndex, 0, kControlShutdown);
    EXPECT_TRUE(notify().empty()) << "statusword on request";

    // Switches this drive's statusword mode to on-change. The events of that write are then
    // cleared, so only the controlword write's frames are counted.
    EXPECT_TRUE(Send(dravex::WriteMessage(3, RegisterAddress(kSerialSettingsIndex, kSerialStatuswordModeSub),
                                          kStatuswordOnChange, 1))
                    .empty());
    events.clear();
    EXPECT_TRUE(Send(dravex::WriteMessage(3, kControlwordIndex, kControlSwitchOnCommand, 2)).empty());
    auto sent = notify();
    ASSERT_EQ(sent.size(), 1u);
    MCMessage message = DecodeFromBus(sent[0]);
    EXPECT_EQ(message.nodeId, 3);
    EXPECT_EQ(message.address, kStatuswordIndex);
    EXPECT_EQ(message.length, 2);
    EXPECT_EQ(dravex::MessageValue(message), kStatuswordSwitchedOn);

    drive.InjectFault(0x4310);
    sent = notify();
    // A fault sends the error-history entry first and the new statusword last; other frames may
    // come between them, hence ASSERT_GE.
    ASSERT_GE(sent.size(), 2u);
    message = DecodeFromBus(sent[0]);
    EXPECT_EQ(message.address, RegisterAddress(kErrorHistoryIndex, 1));
    EXPECT_EQ(dravex::MessageValue(message), 0x4310u);
    EXPECT_EQ(DecodeFromBus(sent.back()).address, kStatuswordIndex);
    EXPECT_EQ(dravex::MessageValue(DecodeFromBus(sent.back())), kStatuswordFault);

    drive.PowerCycle();
    EXPECT_TRUE(notify().empty()) << "the mode was not stored: on request again";
}

}  // namespace
}  // namespace kinetra::simcan
