// The CAN network scans: the LSS walk over model populations, and both scans through the link
// against simulated drives on the virtual CAN bus.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CanBus.h"
#include "FakeTransport.h"
#include "PatientCanTransport.h"
#include "TestWindow.h"
#include "WaitUntil.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/link/MasterDictionary.h"
#include "messagelog/MessageLog.h"

namespace {

namespace sim = kinetra::sim;
using kinetra::hub::BusEvent;
using kinetra::test::CanBus;
using kinetra::test::CanDriveConfig;
using kinetra::test::kCanBitTiming;
using kinetra::test::kCanBoard;
using kinetra::test::kCanChannel;
using kinetra::test::kCanDevice;

constexpr std::uint32_t kVendor = kinetra::link::kMasterVendorId;
constexpr std::uint32_t kTop = 0xFFFFFFFF;

// --- the walk over model populations ---------------------------------------------------------

// Slaves that answer an identify probe as CiA 305 says; counts the probes.
struct Population {
    std::vector<LssIdentity> slaves;
    // A faulty slave: answers only probes whose revision range is the whole range.
    std::vector<std::uint32_t> wholeRangeOnly;
    int probes = 0;

    bool Probe(const LssIdentifyRange& r) {
        ++probes;
        const auto inRange = [&r](std::uint32_t revision, std::uint32_t serial) {
            return revision >= r.revisionLow && revision <= r.revisionHigh && serial >= r.serialLow &&
                   serial <= r.serialHigh;
        };
        for (const LssIdentity& s : slaves) {
            if (s.vendorId == r.vendorId && s.productCode == r.productCode &&
                inRange(s.revisionNumber, s.serialNumber)) {
                return true;
            }
        }
        for (const std::uint32_t serial : wholeRangeOnly) {
            if (r.revisionLow == 0 && r.revisionHigh == kTop && serial >= r.serialLow &&
                serial <= r.serialHigh) {
                return true;
            }
        }
        return false;
    }
};

LssIdentity Slave(std::uint32_t serial, std::uint32_t revision = 0x00010002) {
    return {kVendor, kProductCodeK388, revision, serial};
}

LssIdentifyRange Search(std::uint32_t serialLow = 0, std::uint32_t serialHigh = kTop) {
    return {kVendor, kProductCodeK388, 0, kTop, serialLow, serialHigh};
}

std::vector<LssIdentity> Walk(Population& population, const LssIdentifyRange& search = Search(),
                              int capacity = kLssMaxSlaves) {
    std::vector<LssIdentity> out(static_cast<std::size_t>(capacity));
    const int count = LssFindSlaves(search, out.data(), 0, capacity,
                                    [&population](const LssIdentifyRange& r) { return population.Probe(r); });
    out.resize(static_cast<std::size_t>(count));
    return out;
}

std::vector<std::uint32_t> Serials(const std::vector<LssIdentity>& found) {
    std::vector<std::uint32_t> serials;
    for (const LssIdentity& identity : found) {
        serials.push_back(identity.serialNumber);
    }
    return serials;
}

TEST(LssWalk, FindsEveryPopulationOnce) {
    const struct {
        const char* name;
        std::vector<std::uint32_t> serials;
    } cases[] = {
        {"neighbours 10 and 11", {10, 11}},
        {"serial 0", {0}},
        {"next to the top", {0xFFFFFFFE}},
        {"the top", {0xFFFFFFFF}},
        {"both ends", {0, 0xFFFFFFFE, 0xFFFFFFFF}},
        {"scattered", {3, 4, 5, 1000, 0x12345678, 0x80000000, 0xFFFFFF00}},
    };
    for (const auto& c : cases) {
        Population population;
        for (const std::uint32_t serial : c.serials) {
            population.slaves.push_back(Slave(serial, serial % 7));
        }
        const std::vector<LssIdentity> found = Walk(population);
        std::vector<std::uint32_t> serials = Serials(found);
        std::sort(serials.begin(), serials.end());
        EXPECT_EQ(serials, c.serials) << c.name;
        for (const LssIdentity& identity : found) {
            EXPECT_EQ(identity.revisionNumber, identity.serialNumber % 7) << c.name;
            EXPECT_EQ(identity.vendorId, kVendor);
            EXPECT_EQ(identity.productCode, kProductCodeK388);
        }
        EXPECT_LT(population.probes, 200 * static_cast<int>(c.serials.size()) + 200) << c.name;
    }
}

TEST(LssWalk, SilenceOnTheFirstProbeEndsTheWalk) {
    Population population;
    EXPECT_TRUE(Walk(population).empty());
    EXPECT_EQ(population.probes, 1);
}

TEST(LssWalk, PairThatAnswersTogetherIsRecordedHighFirst) {
    Population population;
    population.slaves = {Slave(10, 4), Slave(11, 9)};
    const std::vector<LssIdentity> found = Walk(population, Search(10, 11));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].serialNumber, 11u);
    EXPECT_EQ(found[0].revisionNumber, 9u);
    EXPECT_EQ(found[1].serialNumber, 10u);
    EXPECT_EQ(found[1].revisionNumber, 4u);
}

TEST(LssWalk, LowestAnsweringRevisionIsIsolated) {
    Population population;
    population.slaves = {Slave(77, 0x00050000), Slave(77, 0x00030001)};
    const std::vector<LssIdentity> found = Walk(population);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].revisionNumber, 0x00030001u);

    LssIdentifyRange top = Search(77, 77);
    top.revisionLow = 0;
    Population last;
    last.slaves = {Slave(77, kTop)};
    EXPECT_TRUE(LssFindRevision(top, [&last](const LssIdentifyRange& r) { return last.Probe(r); }));
    EXPECT_EQ(top.revisionLow, kTop);
    EXPECT_EQ(top.revisionHigh, kTop);
}

TEST(LssWalk, SlaveWithoutAnsweringRevisionIsNotRecorded) {
    Population population;
    population.wholeRangeOnly = {500};
    population.slaves = {Slave(600)};
    EXPECT_EQ(Serials(Walk(population)), std::vector<std::uint32_t>{600});
}

TEST(LssWalk, StopsAtTheCapacity) {
    Population population;
    for (std::uint32_t serial = 1000; serial < 1200; ++serial) {
        population.slaves.push_back(Slave(serial));
    }
    const std::vector<LssIdentity> found = Walk(population);
    EXPECT_EQ(found.size(), static_cast<std::size_t>(kLssMaxSlaves));
    // Appending after earlier results stops at the same bound.
    std::vector<LssIdentity> out(kLssMaxSlaves);
    EXPECT_EQ(LssFindSlaves(Search(), out.data(), kLssMaxSlaves - 2, kLssMaxSlaves,
                            [&population](const LssIdentifyRange& r) { return population.Probe(r); }),
              kLssMaxSlaves);
}

// Answers later than the answer time-out over a population: the answers of the listed answered
// probes (counted from 0) come late, and are either lost (they came while the master awaited
// nothing) or taken for the next probe's. The sure probe lets late answers drain first and then
// hears every slave.
struct LateAnswers {
    Population population;
    std::set<int> late;
    bool taken = false;  // a late answer is taken for the next probe's
    int answered = 0;
    bool pending = false;  // a late answer that the next probe takes

    bool Probe(const LssIdentifyRange& r) {
        const bool stray = std::exchange(pending, false);
        if (!population.Probe(r)) {
            return stray;
        }
        if (late.count(answered++) == 0) {
            return true;
        }
        pending = taken;
        return stray;
    }
    bool Sure(const LssIdentifyRange& r) {
        pending = false;
        return population.Probe(r);
    }
};

// The walk and, with `check`, its check over the whole range.
std::vector<LssIdentity> Walk(LateAnswers& answers, bool check) {
    std::vector<LssIdentity> out(kLssMaxSlaves);
    const LssProbe probe = [&answers](const LssIdentifyRange& r) { return answers.Probe(r); };
    int count = LssFindSlaves(Search(), out.data(), 0, kLssMaxSlaves, probe);
    if (check) {
        count = LssCheckWalk(Search(), out.data(), 0, count, kLssMaxSlaves, probe,
                             [&answers](const LssIdentifyRange& r) { return answers.Sure(r); });
    }
    out.resize(static_cast<std::size_t>(count));
    return out;
}

bool SameIdentities(const std::vector<LssIdentity>& a, const std::vector<LssIdentity>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const LssIdentity& x, const LssIdentity& y) {
        return x.serialNumber == y.serialNumber && x.revisionNumber == y.revisionNumber;
    });
}

// Every answered probe of the walk in turn comes late, alone (lost or taken for the next probe's)
// or with the answer after it: the walk alone then misses drives or records revisions no drive has;
// with its check it finds what a walk without late answers finds, in the same order.
TEST(LssWalk, CheckFindsWhatLateAnswersHid) {
    Population population;
    population.slaves = {Slave(3, 0x00010002), Slave(1000, 7), Slave(0x80000000, 0x00030001),
                         Slave(0xFFFFFFFE, kTop)};
    LateAnswers clean;
    clean.population = population;
    const std::vector<LssIdentity> expected = Walk(clean, false);
    ASSERT_EQ(expected.size(), population.slaves.size());
    int missed = 0;
    int misrecorded = 0;
    for (const bool taken : {false, true}) {
        for (const int together : {1, 2}) {
            for (int first = 0; first < clean.answered; ++first) {
                SCOPED_TRACE(testing::Message() << "late from answer " << first << ", " << together
                                                << (taken ? " taken" : " lost"));
                LateAnswers late;
                late.population = population;
                late.taken = taken;
                for (int i = 0; i < together; ++i) {
                    late.late.insert(first + i);
                }
                LateAnswers unchecked = late;
                const std::vector<LssIdentity> walked = Walk(unchecked, false);
                missed += walked.size() < expected.size() ? 1 : 0;
                misrecorded += std::any_of(walked.begin(), walked.end(),
                                           [&](const LssIdentity& w) {
                                               return std::none_of(expected.begin(), expected.end(),
                                                                   [&w](const LssIdentity& e) {
                                                                       return SameIdentities({w}, {e});
                                                                   });
                                           })
                                   ? 1
                                   : 0;
                EXPECT_TRUE(SameIdentities(Walk(late, true), expected));
            }
        }
    }
    EXPECT_GT(missed, 0) << "late answers made the walk miss drives";
    EXPECT_GT(misrecorded, 0) << "late answers gave the walk revisions no drive has";
}

// A drive found in a gap goes where the walk would have met it, between the drives around the gap.
TEST(LssWalk, CheckPutsAGapsDrivesInTheirPlace) {
    Population population;
    population.slaves = {Slave(0, 4), Slave(1, 9), Slave(500, 1), Slave(70000, 2)};
    const std::vector<LssIdentity> expected = Walk(population);
    ASSERT_EQ(Serials(expected), (std::vector<std::uint32_t>{1, 0, 500, 70000})) << "a pair, high first";
    // Walk results that missed the drive at 500.
    std::vector<LssIdentity> out = {expected[0], expected[1], expected[3]};
    out.resize(kLssMaxSlaves);
    const LssProbe probe = [&population](const LssIdentifyRange& r) { return population.Probe(r); };
    const int count = LssCheckWalk(Search(), out.data(), 0, 3, kLssMaxSlaves, probe, probe);
    out.resize(static_cast<std::size_t>(count));
    EXPECT_TRUE(SameIdentities(out, expected)) << testing::PrintToString(Serials(out));
    // Without a miss, the check asks each identity and each gap (none below serial 0) once.
    population.probes = 0;
    out = expected;
    out.resize(kLssMaxSlaves);
    EXPECT_EQ(LssCheckWalk(Search(), out.data(), 0, 4, kLssMaxSlaves, probe, probe), 4);
    EXPECT_EQ(population.probes, 4 + 3);
}

// Answers that come late in bursts (a loaded machine holds the master off): every other answer
// of the walk's probes is lost. A gap that answers the sure probe is then walked with each silent
// window asked again, so the walk over it does not miss the drive a second time.
TEST(LssWalk, CheckWalksAGapThatAnswersWithSilentWindowsAskedAgain) {
    Population population;
    population.slaves = {Slave(3, 0x00010002), Slave(1000, 7), Slave(0x80000000, 0x00030001)};
    const std::vector<LssIdentity> expected = Walk(population);
    int answered = 0;
    const LssProbe probe = [&](const LssIdentifyRange& r) {
        return population.Probe(r) && answered++ % 2 == 1;
    };
    const LssProbe sure = [&population](const LssIdentifyRange& r) { return population.Probe(r); };
    std::vector<LssIdentity> out(kLssMaxSlaves);
    int count = LssFindSlaves(Search(), out.data(), 0, kLssMaxSlaves, probe);
    EXPECT_LT(count, static_cast<int>(expected.size())) << "lost answers made the walk miss drives";
    count = LssCheckWalk(Search(), out.data(), 0, count, kLssMaxSlaves, probe, sure);
    out.resize(static_cast<std::size_t>(count));
    EXPECT_TRUE(SameIdentities(out, expected)) << testing::PrintToString(Serials(out));
}

// The sure probe believes silence only after a window of some hundreds of milliseconds: an answer
// that comes a tenth of a second after the first ask (later than a few asks of the stack's time-out
// take) is heard; a range that never answers is silent in the end.
TEST(LssWalk, SureProbeHearsAnAnswerATenthOfASecondLate) {
    using namespace std::chrono;
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "late answer" : "no answer");
        int asks = 0;
        steady_clock::time_point first;
        const LssProbe ask = [&](const LssIdentifyRange&) {
            if (asks++ == 0) {
                first = steady_clock::now();
            }
            // Each ask ends with the stack's answer time-out when nothing answers.
            std::this_thread::sleep_for(milliseconds(10));
            return answers && steady_clock::now() - first >= milliseconds(100);
        };
        EXPECT_EQ(LssAskSurely(Search(), ask), answers);
        EXPECT_GE(asks, 3);
    }
}

TEST(LssWalk, DuplicateNodeIds) {
    const struct {
        std::vector<std::uint8_t> ids;
        int count;
        bool duplicate;
    } cases[] = {
        {{}, 0, false},
        {{5}, 1, false},
        {{5, 5}, 2, true},
        {{5, 5}, 1, false},
        {{1, 2, 3, 127, 3}, 5, true},
        {{1, 2, 3, 127, 3}, 4, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HasDuplicateNodeIds(c.ids.data(), c.count), c.duplicate) << c.count;
    }
}

// --- scans against simulated drives ----------------------------------------------------------

const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

class CanScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus.Start());
        CanNodeMap.Clear();
        LinkSetNotifyWindow(WindowHandle(&window));
        InstallMessageLog(&log);
    }
    void TearDown() override {
        if (HasFailure()) {
            // The scan's log rows tell a failure apart (a bus-off, an inquiry, a connect).
            QCoreApplication::processEvents();
            for (int row = 0; row < log.rowCount(); ++row) {
                std::fprintf(stderr, "log: %s\n",
                             log.index(row, kMessageColumnMessage).data().toString().toStdString().c_str());
            }
        }
        InstallMessageLog(nullptr);
        bus.Stop();
        CanNodeMap.Clear();
    }

    std::int32_t Scan(std::uint8_t node, std::int32_t lss = 0) {
        return LinkScanNetwork(kTransportCan, kCanBoard, kCanDevice, kCanChannel, kCanBitTiming, node, lss);
    }

    void AddDrives(const std::vector<sim::DriveConfig>& configs) {
        for (const sim::DriveConfig& config : configs) {
            ASSERT_NE(bus.AddDrive(config), nullptr);
        }
    }

    std::size_t Steps() {
        QCoreApplication::processEvents();
        return window.Count(WM_LINK_SCANSTEP);
    }

    std::vector<std::uint8_t> Nodes() const {
        std::vector<std::uint8_t> nodes;
        for (const auto& [id, info] : CanNodeMap) {
            nodes.push_back(id);
        }
        return nodes;
    }

    CanBus bus;
    TestWindow window;
    MessageLogModel log;
};

// Whether a request to the node goes on the bus within 20 s: its identity read, or the probe ahead
// of it when an earlier scan's stack left that node's answers owed.
bool SeeRequestTo(kinetra::hub::HubClient& listener, std::uint8_t nodeId) {
    char cob[8];
    std::snprintf(cob, sizeof cob, "%03X#", 0x600u + nodeId);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto frame = kinetra::simcan::testing::NextFrame(listener, 1000);
        if (frame && frame->starts_with(cob)) {
            return true;
        }
    }
    return false;
}

TEST_F(CanScanTest, SdoScanOfSilentNodeFailsAfterOneStep) {
    AddDrives({CanDriveConfig(DriveFamily::kK204, 3)});
    EXPECT_EQ(Scan(5), kScanFailed);
    EXPECT_EQ(Steps(), 1u);
    EXPECT_TRUE(CanNodeMap.empty());
}

TEST_F(CanScanTest, SdoScanOfEmptyBusAsksEveryNodeId) {
    EXPECT_EQ(Scan(kScanAllNodes), kLinkOk);
    EXPECT_EQ(Steps(), 127u);
    EXPECT_TRUE(CanNodeMap.empty());
}

TEST_F(CanScanTest, SdoScanReadsTheIdentityOfEveryDrive) {
    // The scan of the one node is asked again when a busy machine's late answer failed it.
    ASSERT_TRUE(kinetra::test::InstallPatientCanTransport());
    AddDrives({CanDriveConfig(DriveFamily::kK204, 3, 0x1234),
               CanDriveConfig(DriveFamily::kK388, 5, 0xFFFFFFFE), CanDriveConfig(DriveFamily::kK388, 100)});
    ASSERT_EQ(Scan(kScanAllNodes), kLinkOk);
    ASSERT_EQ(Nodes(), (std::vector<std::uint8_t>{3, 5, 100}));
    const NodeInfo& k204 = *CanNodeMap.FindNode(3);
    EXPECT_EQ(k204.vendorId, kVendor);
    EXPECT_EQ(k204.productCode, kProductCodeK204First);
    EXPECT_EQ(k204.serialNumber, 0x1234u);
    EXPECT_EQ(k204.deviceName.view(), "K204");
    EXPECT_FALSE(k204.hardwareVersion.empty());
    EXPECT_FALSE(k204.firmwareVersion.empty());
    EXPECT_NE(k204.deviceType, 0u);
    EXPECT_EQ(CanNodeMap.FindNode(5)->serialNumber, 0xFFFFFFFEu);
    EXPECT_EQ(CanNodeMap.FindNode(5)->deviceName.view(), "K388");

    // One given node.
    CanNodeMap.Clear();
    ASSERT_EQ(Scan(100), kLinkOk);
    EXPECT_EQ(Nodes(), std::vector<std::uint8_t>{100});
}

// While the bus is off no frame reaches a drive: each scan fails instead of reporting an empty bus,
// and says why in the log. Error passive still carries frames: the scan finds the drives.
TEST_F(CanScanTest, BusOffFailsTheScanAndErrorPassiveDoesNot) {
    AddDrives({CanDriveConfig(DriveFamily::kK388, 3, 10), CanDriveConfig(DriveFamily::kK388, 5, 11)});
    const struct {
        const char* name;
        BusEvent state;
        std::int32_t lss;
        std::int32_t result;
    } cases[] = {
        {"SDO scan, bus off", BusEvent::kBusOff, 0, kScanFailed},
        {"LSS scan, bus off", BusEvent::kBusOff, 1, kScanFailed},
        {"SDO scan, error passive", BusEvent::kErrorPassive, 0, kLinkOk},
    };
    // The last case also shows that a scan after a bus-off starts afresh.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QCoreApplication::processEvents();
        const int rowsBefore = log.rowCount();
        ASSERT_TRUE(bus.Hub().InjectBusState("can0", c.state));
        EXPECT_EQ(Scan(kScanAllNodes, c.lss), c.result);
        QCoreApplication::processEvents();
        const bool logged =
            log.rowCount() == rowsBefore + 1 &&
            log.index(rowsBefore, kMessageColumnMessage).data().toString().contains("went bus-off");
        if (c.result == kLinkOk) {
            EXPECT_EQ(Nodes(), (std::vector<std::uint8_t>{3, 5}));
            EXPECT_FALSE(logged);
        } else {
            EXPECT_TRUE(Nodes().empty());
            EXPECT_TRUE(logged);
        }
        ASSERT_TRUE(bus.Hub().InjectBusState("can0", BusEvent::kBusOn));
    }
}

// A bus-off in the middle of an SDO scan that the bus recovers from still fails the scan: the ids
// asked while it was off went unheard. The drive found before it stays in the node map.
TEST_F(CanScanTest, SdoScanFailsAfterABusOffItRecoveredFrom) {
    AddDrives({CanDriveConfig(DriveFamily::kK204, 3), CanDriveConfig(DriveFamily::kK388, 40)});
    ASSERT_TRUE(bus.Listen());
    auto scan = std::async(std::launch::async, [this] { return Scan(kScanAllNodes); });
    // Node 3 has been read once the scan asks node 6.
    EXPECT_TRUE(SeeRequestTo(bus.Listener(), 6));
    ASSERT_TRUE(bus.Hub().InjectBusState("can0", BusEvent::kBusOff));
    EXPECT_TRUE(kinetra::test::WaitUntil(CanBusFailed, 5000));
    ASSERT_TRUE(bus.Hub().InjectBusState("can0", BusEvent::kBusOn));
    EXPECT_EQ(scan.get(), kScanFailed);
    EXPECT_EQ(Nodes(), std::vector<std::uint8_t>{3});
}

// A node of the test's own: an SDO server (expedited and segmented upload, CiA 301) of fixed
// objects, with no checks beyond what a scan asks of it.
class ScriptedSdoNode {
  public:
    using Objects = std::map<std::pair<std::uint16_t, std::uint8_t>, std::vector<std::uint8_t>>;

    ScriptedSdoNode(std::uint8_t nodeId, Objects objects) : nodeId_(nodeId), objects_(std::move(objects)) {}
    ~ScriptedSdoNode() {
        client_.Close();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    bool Start(const std::string& hubAddress) {
        if (client_.Open("can0", 1000, hubAddress) != 0) {
            return false;
        }
        thread_ = std::thread([this] {
            kinetra::hub::HubMessage message;
            while (client_.Receive(message, -1) == kinetra::hub::ReceiveResult::kMessage) {
                if (message.kind == kinetra::hub::HubMessage::Kind::kFrame &&
                    message.frame.id == 0x600u + nodeId_ && message.frame.len == 8) {
                    Answer(message.frame.data);
                }
            }
        });
        return true;
    }

  private:
    void Answer(const std::uint8_t* request) {
        kinetra::hub::CanFrame answer;
        answer.id = 0x580u + nodeId_;
        answer.len = 8;
        std::uint8_t* d = answer.data;
        if (request[0] == 0x40) {
            const auto found =
                objects_.find({static_cast<std::uint16_t>(request[1] | request[2] << 8), request[3]});
            std::copy(request + 1, request + 4, d + 1);
            if (found == objects_.end()) {
                d[0] = 0x80;
                d[7] = 0x06;
                d[6] = 0x02;  // object does not exist
            } else if (found->second.size() <= 4) {
                d[0] = static_cast<std::uint8_t>(0x43 | ((4 - found->second.size()) << 2));
                std::copy(found->second.begin(), found->second.end(), d + 4);
            } else {
                d[0] = 0x41;
                d[4] = static_cast<std::uint8_t>(found->second.size());
                pending_ = found->second;
                sent_ = 0;
            }
        } else if ((request[0] & 0xEF) == 0x60) {
            const std::size_t n = std::min<std::size_t>(7, pending_.size() - sent_);
            const bool last = sent_ + n == pending_.size();
            d[0] = static_cast<std::uint8_t>((request[0] & 0x10) | ((7 - n) << 1) | (last ? 1 : 0));
            std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(sent_), n, d + 1);
            sent_ += n;
        } else {
            return;
        }
        client_.Send(answer);
    }

    const std::uint8_t nodeId_;
    const Objects objects_;
    std::vector<std::uint8_t> pending_;
    std::size_t sent_ = 0;
    kinetra::hub::HubClient client_;
    std::thread thread_;
};

std::vector<std::uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> Number(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// The bus goes away in the middle of an SDO scan (the hub ends; the adapter's controller is
// bus-off then), through each CAN back-end: the scan fails with the drive read before it kept. A
// scan with no bus to join does not start: the stack does not open.
TEST_F(CanScanTest, ScanFailsWhenTheBusGoesAwayAndDoesNotOpenWithoutIt) {
    for (const std::int32_t board : {kCanBoard, 11, 17}) {
        SCOPED_TRACE(board);
        AddDrives({CanDriveConfig(DriveFamily::kK204, 3)});
        ASSERT_TRUE(bus.Listen());
        auto scan = std::async(std::launch::async, [board] {
            return LinkScanNetwork(kTransportCan, board, kCanDevice, kCanChannel, kCanBitTiming,
                                   kScanAllNodes, 0);
        });
        EXPECT_TRUE(SeeRequestTo(bus.Listener(), 6));
        bus.Hub().Stop();
        EXPECT_EQ(scan.get(), kScanFailed);
        EXPECT_EQ(Nodes(), std::vector<std::uint8_t>{3});

        EXPECT_EQ(Scan(kScanAllNodes), kScanOpenFailed);
        bus.Stop();
        ASSERT_TRUE(bus.Start());
    }
}

// A visible string's size is its characters, but some nodes send the terminating zero too (the
// master's own SDO server among them): the scan reads either, short or segmented, as the text.
TEST_F(CanScanTest, SdoScanReadsTextsWithOrWithoutTheirTerminatingZero) {
    using namespace std::string_view_literals;
    ScriptedSdoNode node(9, {{{0x1018, 1}, Number(kVendor)},
                             {{0x1018, 2}, Number(kProductCodeK388)},
                             {{0x1018, 3}, Number(0x00010002)},
                             {{0x1018, 4}, Number(77)},
                             {{0x1000, 0}, Number(0x00020192)},
                             {{0x1008, 0}, Bytes("K388 axis\0"sv)},
                             {{0x1009, 0}, Bytes("B\0"sv)},
                             {{0x100A, 0}, Bytes("V2.05"sv)}});
    ASSERT_TRUE(node.Start(bus.Hub().Address()));
    ASSERT_EQ(Scan(9), kLinkOk);
    const NodeInfo* info = CanNodeMap.FindNode(9);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->serialNumber, 77u);
    EXPECT_EQ(info->deviceName.view(), "K388 axis");
    EXPECT_EQ(info->hardwareVersion.view(), "B");
    EXPECT_EQ(info->firmwareVersion.view(), "V2.05");
}

TEST_F(CanScanTest, LssScanOfEmptyBusFindsNothing) {
    EXPECT_EQ(Scan(0, 1), kLinkOk);
    EXPECT_EQ(LssScanCount(), 0);
    EXPECT_TRUE(CanNodeMap.empty());
    EXPECT_EQ(Steps(), 4u);
}

TEST_F(CanScanTest, LssScanFindsNeighbouringSerialNumbers) {
    AddDrives({CanDriveConfig(DriveFamily::kK388, 3, 10), CanDriveConfig(DriveFamily::kK388, 4, 11)});
    ASSERT_EQ(Scan(0, 1), kLinkOk);
    EXPECT_EQ(Steps(), 4u);
    ASSERT_EQ(Nodes(), (std::vector<std::uint8_t>{3, 4}));
    EXPECT_EQ(CanNodeMap.FindNode(3)->serialNumber, 10u);
    EXPECT_EQ(CanNodeMap.FindNode(4)->serialNumber, 11u);
    EXPECT_EQ(CanNodeMap.FindNode(4)->productCode, kProductCodeK388);
    EXPECT_EQ(CanNodeMap.FindNode(4)->revision, sim::kSimRevision);
    EXPECT_EQ(CanNodeMap.FindNode(4)->deviceName.view(), "K388");
    EXPECT_NE(CanNodeMap.FindNode(4)->deviceType, 0u);
}

TEST_F(CanScanTest, LssScanFindsFiveDrivesOfBothFamiliesUpToTheTop) {
    AddDrives({CanDriveConfig(DriveFamily::kK388, 1, 0xFFFFFFFE), CanDriveConfig(DriveFamily::kK388, 2, 7),
               CanDriveConfig(DriveFamily::kK204, 3, 0x00020001),
               CanDriveConfig(DriveFamily::kK204, 9, 0x00020002),
               CanDriveConfig(DriveFamily::kK388, 126, 0x40000000)});
    ASSERT_EQ(Scan(0, 1), kLinkOk) << LssScanCount() << " found, " << CanNodeMap.size() << " read";
    ASSERT_EQ(Nodes(), (std::vector<std::uint8_t>{1, 2, 3, 9, 126}));
    EXPECT_EQ(CanNodeMap.FindNode(1)->serialNumber, 0xFFFFFFFEu);
    EXPECT_EQ(CanNodeMap.FindNode(9)->productCode, kProductCodeK204First);
}

// On a loaded machine an LSS answer can come later than the stack's answer time-out. The first two
// answers of the only drive of its product code are lost: the walk over that product code hears
// silence at once, and so does the first ask of its check; the check's next ask finds the drive.
TEST_F(CanScanTest, LssScanFindsADriveWhoseFirstAnswersWereLost) {
    AddDrives({CanDriveConfig(DriveFamily::kK388, 3, 10)});
    kinetra::simcan::HubDrive* late = bus.AddDrive(CanDriveConfig(DriveFamily::kK204, 4, 0x00020001));
    ASSERT_NE(late, nullptr);
    late->Can().SetFault({kinetra::simcan::CanFault::Kind::kNoAnswer, {}, 2});
    ASSERT_EQ(Scan(0, 1), kLinkOk);
    ASSERT_EQ(Nodes(), (std::vector<std::uint8_t>{3, 4}));
    EXPECT_EQ(CanNodeMap.FindNode(4)->serialNumber, 0x00020001u);
    EXPECT_EQ(CanNodeMap.FindNode(4)->revision, sim::kSimRevision);
}

// A drive held off longer than a few asks of the stack's answer time-out take: its first LSS answer
// comes 120 ms late, and the answers after it wait behind it. The walk over its product code
// hears silence, and so do the first asks of its check; the check waits long enough to hear it.
TEST_F(CanScanTest, LssScanFindsADriveWhoseFirstAnswerCameATenthOfASecondLate) {
    // A low serial number keeps the second walk short.
    kinetra::simcan::HubDrive* late = bus.AddDrive(CanDriveConfig(DriveFamily::kK204, 4, 5));
    ASSERT_NE(late, nullptr);
    late->Can().SetFault({kinetra::simcan::CanFault::Kind::kLate, std::chrono::milliseconds(120), 1});
    ASSERT_EQ(Scan(0, 1), kLinkOk);
    ASSERT_EQ(Nodes(), (std::vector<std::uint8_t>{4}));
    EXPECT_EQ(CanNodeMap.FindNode(4)->serialNumber, 5u);
    EXPECT_EQ(CanNodeMap.FindNode(4)->revision, sim::kSimRevision);
}

TEST_F(CanScanTest, LssScanRefusesDuplicateNodeIds) {
    AddDrives({CanDriveConfig(DriveFamily::kK388, 6, 20), CanDriveConfig(DriveFamily::kK388, 6, 30)});
    EXPECT_EQ(Scan(0, 1), kScanDuplicateNodeIds);
    EXPECT_TRUE(CanNodeMap.empty());
}

TEST_F(CanScanTest, LssScanSkipsAnUnconfiguredDriveAndLogsIt) {
    AddDrives({CanDriveConfig(DriveFamily::kK388, sim::kCanNodeIdUnconfigured, 40),
               CanDriveConfig(DriveFamily::kK388, 8, 41)});
    ASSERT_EQ(Scan(0, 1), kLinkOk);
    EXPECT_EQ(LssScanCount(), 2);
    EXPECT_EQ(Nodes(), std::vector<std::uint8_t>{8});
    QCoreApplication::processEvents();
    ASSERT_EQ(log.rowCount(), 1);
    EXPECT_TRUE(log.index(0, kMessageColumnMessage).data().toString().contains("no valid node ID"));
}

}  // namespace
