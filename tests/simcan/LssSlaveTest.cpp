// The LSS slave answered frame by frame: tables of requests on 0x7E5 and the exact answers on
// 0x7E4 of every drive on a small bus, and the bisection a master runs to find drives.
#include "kinetra/simcan/LssSlave.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CanFrameText.h"
#include "kinetra/families/ProductCodes.h"

namespace kinetra::simcan {
namespace {

using namespace sim;
using namespace std::chrono_literals;
using hub::CanFrame;

// "43 05 00 88 03" -> that many bytes, the rest of eight 0.
std::vector<std::uint8_t> ParseBytes(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    std::istringstream in(text);
    unsigned value = 0;
    // Reads whitespace-separated hex tokens until the first one that does not parse, and each
    // value keeps only its low byte, so "1FF" would yield 0xFF. The result holds only as many
    // bytes as the text names; padding is left to the caller.
    while (in >> std::hex >> value) {
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// Builds a request on the master COB id. The length defaults to kLssFrameLength whatever the text
// holds, so "5E" still makes a full-length frame, and a caller passes another length to send a
// short frame. Bytes past the eighth are dropped, and data bytes the text does not name keep the
// CanFrame's initial values.
CanFrame LssRequest(const std::string& text, std::uint8_t len = kLssFrameLength) {
    CanFrame frame;
    frame.id = kLssMasterCobId;
    frame.len = len;
    const auto bytes = ParseBytes(text);
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) {
        frame.data[i] = bytes[i];
    }
    return frame;
}

// An answer on 0x7E4 as the table writes it: the given bytes, the rest of eight 0.
std::string Answer(const std::string& text) {
    // Reuses the request builder and only moves the frame to the slave COB id, so an expected
    // answer gets the same length and padding a request would. Comparing the formatted text then
    // checks the id, the length and every data byte at once.
    CanFrame frame = LssRequest(text);
    frame.id = kLssSlaveCobId;
    return testing::FormatFrame(frame);
}

// Writes the value lowest byte first, as an LSS frame carries it: 0x00030002 gives "02 00 03 00",
// the revision bytes the inquiry test expects after 5C. Eleven characters and the terminator fit
// the 16-byte buffer.
std::string Hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X", value & 0xFF, (value >> 8) & 0xFF,
                  (value >> 16) & 0xFF, value >> 24);
    return text;
}

// The four 32-bit fields of an LSS address. The defaulted equality lets EXPECT_EQ compare vectors
// of found identities, and the stream operator below lets gtest print them in hex when they
// differ.
struct Identity {
    std::uint32_t vendor = kSimVendorId;
    std::uint32_t product = kProductCodeK388;
    std::uint32_t revision = kSimRevision;
    std::uint32_t serial = 0;
    bool operator==(const Identity&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Identity& id) {
    return out << std::hex << "{" << id.vendor << " " << id.product << " " << id.revision << " " << id.serial
               << "}";
}

// One drive on the test bus: its model, its LSS slave and what the slave did.
struct Node {
    // Each Node is held by unique_ptr, so the raw pointer captured by its hooks and its send
    // callback stays valid when nodes_ grows.
    std::unique_ptr<SimDrive> drive;
    std::unique_ptr<LssSlave> lss;
    // Frames the slave passed to its send callback. Send clears it before each request, so it
    // holds only the answers to that request.
    std::vector<CanFrame> sent;
    std::vector<std::pair<unsigned, std::chrono::milliseconds>> activations;  // kbit/s, switch delay
    int resets = 0;                                                           // reset communication requests
};

// Every drive sees every request; the answers of all drives come back in drive order.
class LssBus : public ::testing::Test {
  protected:
    // Wires the slave's hooks and send callback to records on the node instead of a real front
    // end, so tests can check which bit-timing switches and reset-communication requests a drive
    // asked for. The raw pointer is taken before the node is moved into nodes_.
    Node& Add(DriveConfig config) {
        auto node = std::make_unique<Node>();
        Node* raw = node.get();
        node->drive = std::make_unique<SimDrive>(config);
        LssSlave::Hooks hooks;
        hooks.activateBitTiming = [raw](unsigned kbit, std::chrono::milliseconds delay) {
            raw->activations.emplace_back(kbit, delay);
        };
        hooks.resetCommunication = [raw] { ++raw->resets; };
        node->lss = std::make_unique<LssSlave>(
            *node->drive, [raw](const CanFrame& frame) { raw->sent.push_back(frame); }, hooks);
        nodes_.push_back(std::move(node));
        return *raw;
    }

    // Zero serial and revision are passed through unchanged. The selective-switch test asserts
    // that a K388 with node 5 and no serial given reports kSimSerialBaseK388 + 5.
    Node& AddK388(std::uint8_t nodeId, std::uint32_t serial = 0, std::uint32_t revision = 0) {
        DriveConfig config;
        config.family = DriveFamily::kK388;
        config.nodeId = nodeId;
        config.serialNumber = serial;
        config.revision = revision;
        return Add(config);
    }

    // Delivers the frame to every slave in the order they were added and joins their answers in
    // that order, so a table can list one answer per drive. Every slave must report the frame as
    // taken even when it answers nothing, as in the malformed and switched-off cases.
    std::vector<std::string> Send(const CanFrame& frame) {
        std::vector<std::string> answers;
        for (auto& node : nodes_) {
            node->sent.clear();
            EXPECT_TRUE(node->lss->Receive(frame));
            for (const CanFrame& answer : node->sent) {
                answers.push_back(testing::FormatFrame(answer));
            }
        }
        return answers;
    }
    std::vector<std::string> Send(const std::string& request) { return Send(LssRequest(request)); }

    struct Step {
        std::string request;
        std::vector<std::string> answers;  // bytes of each answer, in drive order
    };
    // Compares the whole list of answers, so a missing, extra or reordered answer fails the step;
    // the request text labels the failure.
    void Run(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            std::vector<std::string> expected;
            for (const std::string& answer : step.answers) {
                expected.push_back(Answer(answer));
            }
            EXPECT_EQ(Send(step.request), expected) << "request " << step.request;
        }
    }

    // The four frames of switch state selective for an identity.
    std::vector<std::string> Selective(const Identity& id) {
        // Each of the frames 40 to 43 carries one field. A slave answers 44 only after the fourth
        // frame, and only when all four matched in order.
        return {"40 " + Hex32(id.vendor), "41 " + Hex32(id.product), "42 " + Hex32(id.revision),
                "43 " + Hex32(id.serial)};
    }
    // Identify remote slave over a range; true when some drive answered 0x4F.
    bool Probe(std::uint32_t vendor, std::uint32_t product, std::uint32_t revisionLow,
               std::uint32_t revisionHigh, std::uint32_t serialLow, std::uint32_t serialHigh) {
        // probes_ is counted so that the search test can bound how many probes a search took.
        ++probes_;
        const std::string frames[] = {"46 " + Hex32(vendor),      "47 " + Hex32(product),
                                      "48 " + Hex32(revisionLow), "49 " + Hex32(revisionHigh),
                                      "4A " + Hex32(serialLow),   "4B " + Hex32(serialHigh)};
        std::vector<std::string> answers;
        // The answers to all six frames are collected, not only those to the last, so an answer
        // sent too early would still be counted and checked.
        for (const std::string& frame : frames) {
            for (const std::string& answer : Send(frame)) {
                answers.push_back(answer);
            }
        }
        for (const std::string& answer : answers) {
            // Every answer, from any drive, must be exactly the identify response. The return
            // value only says whether some drive answered, not which one.
            EXPECT_EQ(answer, Answer("4F"));
        }
        return !answers.empty();
    }

    static Identity IdentityOf(const Node& node) {
        // Reads the identity object straight from the drive model rather than over LSS, so that
        // requests are built from what the drive really holds; the value is cut to its low 32
        // bits.
        auto sub = [&](std::uint8_t s) {
            return static_cast<std::uint32_t>(node.drive->Peek(kIdentityIndex, s)->Bits());
        };
        return {sub(kIdentityVendorSub), sub(kIdentityProductSub), sub(kIdentityRevisionSub),
                sub(kIdentitySerialSub)};
    }

    std::vector<std::unique_ptr<Node>> nodes_;
    int probes_ = 0;
};

TEST_F(LssBus, TakesOnlyStandardFramesOfItsCob) {
    // A frame on the slave's own answer id, an extended frame with the master id and a frame on id
    // 0 are all refused. Each carries a switch to configuration, so the unchanged waiting state
    // shows that none of them got through.
    Node& node = AddK388(5);
    CanFrame other = LssRequest("04 01");
    other.id = kLssSlaveCobId;
    EXPECT_FALSE(node.lss->Receive(other));
    other.id = kLssMasterCobId;
    other.extended = true;
    EXPECT_FALSE(node.lss->Receive(other));
    other.id = 0x000;
    other.extended = false;
    EXPECT_FALSE(node.lss->Receive(other));
    EXPECT_EQ(node.lss->State(), LssState::kWaiting);
}

TEST_F(LssBus, SelectiveSwitchConfiguresStoresAndInquiresTheNodeId) {
    Node& node = AddK388(5);
    const Identity id = IdentityOf(node);
    ASSERT_EQ(id.serial, kSimSerialBaseK388 + 5);
    const auto select = Selective(id);
    // The four selective frames switch only this drive into configuration, answered by 44 after
    // the serial. Configuring node id 10 leaves the inquiry at 5 until reset communication, and
    // store then writes 10 as the drive's stored id.
    Run({{"04 00", {}},
         {select[0], {}},
         {select[1], {}},
         {select[2], {}},
         {select[3], {"44"}},
         {"5E", {"5E 05"}},
         {"11 0A", {"11 00 00"}},
         {"5E", {"5E 05"}},  // the new id waits for reset communication
         {"17", {"17 00 00"}},
         {"04 00", {}}});
    EXPECT_EQ(node.drive->StoredCanNodeId(), 10);
    EXPECT_EQ(node.lss->ActiveNodeId(), 5);
    EXPECT_EQ(node.lss->PendingNodeId(), 10);
    EXPECT_EQ(node.resets, 0) << "a configured drive waits for the master's reset communication";
    // Reset communication adopts the pending id and returns it. After a fresh switch to
    // configuration, the inquiry then reports 0A, which is 10.
    EXPECT_EQ(node.lss->ResetCommunication(), 10);
    Run({{"04 01", {}}, {"5E", {"5E 0A"}}});
}

TEST_F(LssBus, InquiresTheLssAddress) {
    // The inquiries answer each field lowest byte first: serial 0x12345678 comes back as 78 56 34
    // 12 after 5D, and revision 0x00030002 as 02 00 03 00 after 5C.
    Node& node = AddK388(5, 0x12345678, 0x00030002);
    (void)node;
    Run({{"04 01", {}},
         {"5A", {"5A 7A 05 00 00"}},
         {"5B", {"5B 00 01 88 03"}},
         {"5C", {"5C 02 00 03 00"}},
         {"5D", {"5D 78 56 34 12"}},
         {"5E", {"5E 05"}},
         {"51", {}},  // specifiers the drive does not serve
         {"FF", {}},
         {"00", {}}});
}

TEST_F(LssBus, RefusedAndIgnoredConfigurations) {
    Node& node = AddK388(5);
    // Node ids 0 and 0x80 to 0xFE are refused with 11 01, while 0x7F and 0xFF are taken. For bit
    // timing only table 0 is accepted, and within it entries 9 and 10 are refused.
    Run({{"04 01", {}},
         {"11 00", {"11 01"}},
         {"11 80", {"11 01"}},
         {"11 FE", {"11 01"}},
         {"11 7F", {"11 00"}},
         {"11 FF", {"11 00"}},     // no node id is a setting of its own
         {"13 00 09", {"13 01"}},  // automatic bit-rate detection
         {"13 00 0A", {"13 01"}},
         {"13 01 00", {"13 01"}},  // a table other than the standard one
         {"13 80 02", {"13 01"}},
         {"13 00 05", {"13 00"}},  // 100 kbit/s
         {"04 02", {}},            // no such mode: still configuration
         {"5E", {"5E 05"}},
         {"04 00", {}},
         // LSS waiting: configuration, activation, store and inquiries go unanswered.
         {"11 05", {}},
         {"13 00 02", {}},
         {"15 00 00", {}},
         {"17", {}},
         {"5A", {}},
         {"5E", {}}});
    // The last accepted node id was 0xFF, so the pending id reads as unconfigured. Entry 5 stays
    // pending while the active timing keeps kCanBitTiming1000, because no activation frame was
    // handled in configuration.
    EXPECT_EQ(node.lss->PendingNodeId(), kCanNodeIdUnconfigured);
    EXPECT_EQ(node.lss->PendingBitTiming(), 5);
    EXPECT_EQ(node.lss->ActiveBitTiming(), kCanBitTiming1000);
    EXPECT_TRUE(node.activations.empty());
    EXPECT_EQ(node.drive->StoredCanNodeId(), 5) << "nothing was stored";
}

TEST_F(LssBus, MalformedRequestsGoUnanswered) {
    AddK388(5);
    Run({{"04 01", {}}});
    // A seven-byte inquiry, an empty one and a remote frame are each taken by the slave but not
    // answered. The closing full-length inquiry shows that they left the configuration state
    // alone.
    EXPECT_TRUE(Send(LssRequest("5E", 7)).empty());
    EXPECT_TRUE(Send(LssRequest("5E", 0)).empty());
    CanFrame remote = LssRequest("5E");
    remote.remote = true;
    EXPECT_TRUE(Send(remote).empty());
    Run({{"5E", {"5E 05"}}});
}

TEST_F(LssBus, SelectiveSwitchNeedsTheWholeAddressInOrder) {
    Node& five = AddK388(5);
    Node& six = AddK388(6);
    const auto select = Selective(IdentityOf(six));
    Identity nobody = IdentityOf(six);
    nobody.serial = 0x0BADBEEF;
    const auto wrong = Selective(nobody);
    // The slave tracks its place in the selective sequence. A frame out of order or a wrong field
    // ends the match, and a vendor frame starts a new one, so only the last run of four in order
    // switches drive six.
    Run({{wrong[0], {}},
         {wrong[1], {}},
         {wrong[2], {}},
         {wrong[3], {}},  // no such serial number
         {select[0], {}},
         {select[2], {}},
         {select[3], {}},  // product skipped
         {select[1], {}},
         {select[2], {}},
         {select[3], {}},  // vendor missing
         {select[0], {}},
         {select[1], {}},
         {select[0], {}},  // a vendor frame restarts
         {select[1], {}},
         {select[2], {}},
         {select[3], {"44"}},
         {"5E", {"5E 06"}}});
    EXPECT_EQ(five.lss->State(), LssState::kWaiting);
    EXPECT_EQ(six.lss->State(), LssState::kConfiguration);
    // Configuration ignores a selective switch; a global one reaches both.
    const auto selectFive = Selective(IdentityOf(five));
    Run({{"04 01", {}},
         {selectFive[0], {}},
         {selectFive[1], {}},
         {selectFive[2], {}},
         {selectFive[3], {}},
         {"5E", {"5E 05", "5E 06"}}});
}

TEST_F(LssBus, IdentifyRemoteSlaveFramesAndAnswer) {
    // Only the serial-high frame, sent last after the other five in order, draws the 4F. Skipping
    // the serial-low frame, or starting at the product frame, leaves the probe unanswered.
    AddK388(5, 0x00000010);
    // A probe over the whole LSS address space of the family, byte by byte.
    Run({{"46 7A 05 00 00", {}},
         {"47 00 01 88 03", {}},
         {"48 00 00 00 00", {}},
         {"49 FF FF FF FF", {}},
         {"4A 00 00 00 00", {}},
         {"4B FF FF FF FF", {"4F"}},
         // Out of order or cut short: no answer.
         {"46 7A 05 00 00", {}},
         {"47 00 01 88 03", {}},
         {"48 00 00 00 00", {}},
         {"49 FF FF FF FF", {}},
         {"4B FF FF FF FF", {}},
         {"47 00 01 88 03", {}},
         {"48 00 00 00 00", {}},
         {"49 FF FF FF FF", {}},
         {"4A 00 00 00 00", {}},
         {"4B FF FF FF FF", {}}});
}

TEST_F(LssBus, IdentifyRemoteSlaveRangesAreClosed) {
    Node& node = AddK388(5, 0x00001000, 0x00020000);
    const Identity id = IdentityOf(node);
    struct Case {
        const char* name;
        Identity low;
        Identity high;  // vendor and product of `low` count
        bool answered;
    };
    // Copies the drive's identity and applies one change, so each case differs from the real
    // address only in the field it tests.
    auto with = [&](auto change) {
        Identity changed = id;
        change(changed);
        return changed;
    };
    // Both ends of each range count. A range ending exactly at the drive's serial, or starting at
    // its revision, is answered, while one just past either side is not. The serial 0x1000 and the
    // revision 0x00020000 are non-zero, so the decrements do not wrap. A low end above the high
    // end matches nothing.
    const Case cases[] = {
        {"exact", id, id, true},
        {"everything", with([](Identity& i) { i.revision = 0, i.serial = 0; }),
         with([](Identity& i) { i.revision = 0xFFFFFFFF, i.serial = 0xFFFFFFFF; }), true},
        {"serial above", with([](Identity& i) { ++i.serial; }),
         with([](Identity& i) { i.serial = 0xFFFFFFFF; }), false},
        {"serial below", with([](Identity& i) { i.serial = 0; }), with([](Identity& i) { --i.serial; }),
         false},
        {"serial top edge", with([](Identity& i) { i.serial = 0; }), id, true},
        {"revision above", with([](Identity& i) { ++i.revision; }),
         with([](Identity& i) { i.revision = ~0u; }), false},
        {"revision below", with([](Identity& i) { i.revision = 0; }), with([](Identity& i) { --i.revision; }),
         false},
        {"revision bottom edge", id, with([](Identity& i) { i.revision = ~0u; }), true},
        {"other vendor", with([](Identity& i) { ++i.vendor; }), id, false},
        {"other product", with([](Identity& i) { i.product = kProductCodeK204First; }), id, false},
        {"empty range", with([](Identity& i) { i.serial = 0xFFFFFFFF; }),
         with([](Identity& i) { i.serial = 0; }), false},
    };
    // Each case runs once with the drive waiting and once in configuration, since identification
    // is answered in both states.
    for (bool configuration : {false, true}) {
        Run({{configuration ? "04 01" : "04 00", {}}});
        for (const Case& c : cases) {
            EXPECT_EQ(Probe(c.low.vendor, c.low.product, c.low.revision, c.high.revision, c.low.serial,
                            c.high.serial),
                      c.answered)
                << c.name << (configuration ? " in configuration" : " in waiting");
        }
    }
}

// A master's search for the drives of a product: bisect the serial-number range with identify
// remote slave down to single serial numbers, then bisect each one's revision range.
class LssSearch : public LssBus {
  protected:
    // Probes the serial range with every revision allowed; no answer prunes the whole range. For a
    // single serial, the revision is then bisected. Otherwise the range splits at its middle and
    // the lower half is searched first, so the results come in ascending serial order.
    std::vector<Identity> Find(std::uint32_t serialLow, std::uint32_t serialHigh) {
        if (!Probe(kSimVendorId, kProductCodeK388, 0, 0xFFFFFFFF, serialLow, serialHigh)) {
            return {};
        }
        if (serialLow == serialHigh) {
            std::uint32_t low = 0;
            std::uint32_t high = 0xFFFFFFFF;
            // The answering revision stays within [low, high], and each probe halves that span, so
            // 32 probes narrow the full range to one value.
            while (low != high) {
                // Written this way because low + high would overflow for the full range; for low 0
                // and high 0xFFFFFFFF it gives 0x7FFFFFFF.
                const std::uint32_t middle = low + (high - low) / 2;
                if (Probe(kSimVendorId, kProductCodeK388, low, middle, serialLow, serialLow)) {
                    high = middle;
                } else {
                    low = middle + 1;
                }
            }
            // If two drives shared this serial, only the lower revision would be returned.
            return {Identity{kSimVendorId, kProductCodeK388, low, serialLow}};
        }
        // middle is below serialHigh here, so middle + 1 cannot wrap.
        const std::uint32_t middle = serialLow + (serialHigh - serialLow) / 2;
        std::vector<Identity> found = Find(serialLow, middle);
        for (const Identity& id : Find(middle + 1, serialHigh)) {
            found.push_back(id);
        }
        return found;
    }
};

TEST_F(LssSearch, BisectionFindsTwoDrivesWithTheirRevisions) {
    // The pairs include both ends of the serial space, plus 0x7FFFFFFF with 0x80000000, which the
    // first split at 0x7FFFFFFF separates at once. Each first serial is below the second, which
    // the expected order relies on.
    const std::uint32_t pairs[][2] = {
        {10, 11}, {0, 0xFFFFFFFF}, {0x7FFFFFFF, 0x80000000}, {0x1234, 0x00ABCDEF}};
    for (const auto& serials : pairs) {
        nodes_.clear();
        probes_ = 0;
        Node& first = AddK388(5, serials[0], 0x00010000);
        Node& second = AddK388(6, serials[1], 0x00020007);
        // A drive of the other family is never found by a search for this product code.
        DriveConfig k204;
        k204.family = DriveFamily::kK204;
        k204.nodeId = 7;
        // The K204 drive shares the first serial, so only the product code keeps it out of the
        // results.
        k204.serialNumber = serials[0];
        Add(k204);
        Run({{"04 00", {}}});
        const std::vector<Identity> found = Find(0, 0xFFFFFFFF);
        const std::vector<Identity> expected = {IdentityOf(first), IdentityOf(second)};
        EXPECT_EQ(found, expected) << serials[0] << " and " << serials[1];
        // Two 32-bit bisections per drive and the probes between them: about 2 * 32 each.
        EXPECT_LE(probes_, 4 * 2 * 33) << serials[0] << " and " << serials[1];
        for (const auto& node : nodes_) {
            EXPECT_EQ(node->lss->State(), LssState::kWaiting) << "identification switches nothing";
        }
    }
}

TEST_F(LssBus, NonConfiguredDriveAnswersUntilItHasANodeId) {
    DriveConfig config;
    config.family = DriveFamily::kK388;
    config.nodeId = 1;
    config.canNodeId = kCanNodeIdUnconfigured;
    config.serialNumber = 0x77;
    Node& fresh = Add(config);
    Node& configured = AddK388(6);
    const auto select = Selective(IdentityOf(fresh));
    // A drive without a node id answers 4C with 50 both waiting and in configuration, while the
    // configured drive stays silent. Leaving configuration with no id does not call the reset
    // hook.
    Run({{"4C", {"50"}},
         {"04 01", {}},
         {"4C", {"50"}},  // in either state
         {"04 00", {}}});
    EXPECT_EQ(fresh.resets, 0) << "no node id yet";
    Run({{select[0], {}},
         {select[1], {}},
         {select[2], {}},
         {select[3], {"44"}},
         {"5E", {"5E FF"}},
         {"11 0C", {"11 00"}},
         {"4C", {}},  // a pending node id counts as configured
         {"04 00", {}}});
    EXPECT_EQ(fresh.resets, 1) << "leaving configuration with a node id starts its NMT initialisation";
    EXPECT_EQ(configured.resets, 0);
    EXPECT_EQ(fresh.lss->ResetCommunication(), 12);
    Run({{"4C", {}}, {"04 00", {}}});
    EXPECT_EQ(fresh.resets, 1) << "only once";
}

using Activations = std::vector<std::pair<unsigned, std::chrono::milliseconds>>;

TEST_F(LssBus, ActivateBitTimingHandsTheSwitchToTheFrontEnd) {
    Node& node = AddK388(5);
    Node& other = AddK388(6);
    // Both drives are in configuration, so each answers the bit-timing frame and each gets the
    // activation call. The delay is two bytes lowest first: 64 00 is 100 ms and E8 03 is 1000 ms.
    // The activation frame itself gets no answer.
    Run({{"04 01", {}},
         {"13 00 02", {"13 00", "13 00"}},
         {"15 64 00", {}},  // 100 ms
         {"5E", {"5E 05", "5E 06"}}});
    EXPECT_EQ(node.activations, (Activations{{500, 100ms}}));
    EXPECT_EQ(other.activations, (Activations{{500, 100ms}})) << "every drive in configuration";
    EXPECT_EQ(node.lss->BitRateKbit(), 500u);
    EXPECT_EQ(node.lss->ActiveBitTiming(), 2);

    // Table entries 4 and 0 show up as 125 and 1000 kbit/s, and entry 2 above as 500.
    Run({{"13 00 04", {"13 00", "13 00"}},
         {"15 E8 03", {}},
         {"13 00 00", {"13 00", "13 00"}},
         {"15 00 00", {}}});
    EXPECT_EQ(node.activations, (Activations{{500, 100ms}, {125, 1000ms}, {1000, 0ms}}));

    // Not stored: a power-on returns to the stored rate.
    Run({{"13 00 03", {"13 00", "13 00"}}, {"15 0A 00", {}}});
    EXPECT_EQ(node.lss->BitRateKbit(), 250u);
    // The drive is power cycled before the slave's PowerOn, which reloads the stored rate and
    // drops the pending timing.
    node.drive->PowerCycle();
    node.lss->PowerOn();
    EXPECT_EQ(node.lss->BitRateKbit(), 1000u);
    EXPECT_EQ(node.lss->PendingBitTiming(), kCanBitTiming1000);
    EXPECT_EQ(node.lss->State(), LssState::kWaiting);
}

TEST_F(LssBus, StoredConfigurationHoldsAcrossPowerCycles) {
    Node& node = AddK388(5);
    // The configuration is stored but never activated. The active timing keeps kCanBitTiming1000
    // until the power cycle, which applies stored id 10 and 250 kbit/s without calling the
    // activation hook.
    Run({{"04 01", {}}, {"11 0A", {"11 00"}}, {"13 00 03", {"13 00"}}, {"17", {"17 00"}}, {"04 00", {}}});
    EXPECT_EQ(node.lss->ActiveBitTiming(), kCanBitTiming1000) << "stored, not activated";
    node.drive->PowerCycle();
    node.lss->PowerOn();
    EXPECT_EQ(node.lss->ActiveNodeId(), 10);
    EXPECT_EQ(node.lss->PendingNodeId(), 10);
    EXPECT_EQ(node.lss->BitRateKbit(), 250u);
    EXPECT_TRUE(node.activations.empty()) << "a power-on is no activation";

    // A refused store keeps the old settings.
    node.lss->RefuseStore(true);
    Run({{"04 01", {}}, {"11 0B", {"11 00"}}, {"13 00 00", {"13 00"}}, {"17", {"17 02"}}});
    node.lss->RefuseStore(false);
    node.drive->PowerCycle();
    node.lss->PowerOn();
    EXPECT_EQ(node.lss->ActiveNodeId(), 10);
    EXPECT_EQ(node.lss->BitRateKbit(), 250u);
}

TEST_F(LssBus, DriveThatIsOffAnswersNothing) {
    Node& node = AddK388(5);
    // A drive that is off still takes every frame, as Send checks, but answers nothing and does
    // not leave waiting. It answers again only after both the drive and its slave are powered on.
    node.drive->PowerOff();
    Run({{"04 01", {}}, {"5E", {}}, {"4C", {}}, {"46 7A 05 00 00", {}}});
    EXPECT_EQ(node.lss->State(), LssState::kWaiting);
    node.drive->PowerOn();
    node.lss->PowerOn();
    Run({{"04 01", {}}, {"5E", {"5E 05"}}});
}

}  // namespace
}  // namespace kinetra::simcan
