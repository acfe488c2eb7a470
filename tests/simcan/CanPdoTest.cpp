// The simulated drive's transmit PDOs frame by frame: the master's connect sequence, the CiA 301
// rules for changing a PDO, and the transmission types with SYNC, remote requests, inhibit time
// and event timer.
#include <gtest/gtest.h>

#include "CanDriveHarness.h"
#include "kinetra/sim/SimConstants.h"

namespace kinetra::simcan::testing {
namespace {

class CanPdo : public ::testing::Test {
  protected:
    void SetUp() override { bench.StartQuietly(); }

    // TPDO 1 off, then its transmission type, then on again.
    void SetTpdo1Type(const char* typeWrite) {
        bench.Run({
            {"605#2300180185010080", {"585#6000180100000000"}},
            {typeWrite, {"585#6000180200000000"}},
            {"605#2300180185010000", {"585#6000180100000000"}},
        });
    }
    // Writes the controlword and takes the SDO answer.
    void Control(const char* write) { bench.Run({{write, {"585#6040600000000000"}}}); }

    CanBench bench;
};

// What the program does when it connects node 5: reset communication, TPDOs 2-4 off (read, set
// bit 31, write back), TPDO 1 configured for the statusword, start all nodes.
TEST_F(CanPdo, TheMastersConnectSequence) {
    bench.Run({
        {"000#8205", {"705#00"}},
        {"605#4001180100000000", {"585#4301180185020080"}},
        {"605#2301180185020080", {"585#6001180100000000"}},
        {"605#4002180100000000", {"585#4302180185030080"}},
        {"605#2302180185030080", {"585#6002180100000000"}},
        {"605#4003180100000000", {"585#4303180185040080"}},
        {"605#2303180185040080", {"585#6003180100000000"}},
        {"605#2300180185010080", {"585#6000180100000000"}},  // COB-ID with bit 31: off
        {"605#2F001802FF000000", {"585#6000180200000000"}},  // type 255
        {"605#2B00180300000000", {"585#6000180300000000"}},  // inhibit 0
        {"605#2B00180500000000", {"585#6000180500000000"}},  // event timer 0
        {"605#2F001A0000000000", {"585#60001A0000000000"}},  // mapping count 0
        {"605#23001A0110004160", {"585#60001A0100000000"}},  // 0x6041 sub 0, 16 bits
        {"605#2F001A0001000000", {"585#60001A0000000000"}},  // mapping count 1
        {"605#2300180185010000", {"585#6000180100000000"}},  // on
        {"000#0100", {"185#5002"}},
    });
    bench.Run({
        {"605#2B40600006000000", {"585#6040600000000000", "185#3102"}},
        {"605#2B40600007000000", {"585#6040600000000000", "185#3302"}},
        {"605#2B40600007000000", {"585#6040600000000000"}},  // no change: no PDO
        {"605#2B4060000F000000", {"585#6040600000000000", "185#3702"}},
        {"000#0205", {}},
        {"000#0105", {"185#3702"}},  // once again on entering operational
    });
}

TEST_F(CanPdo, ChangesRefusedAsCiA301Says) {
    bench.Run({
        {"605#2F001A0000000000", {"585#80001A0000000106"}},  // mapping of a valid PDO
        {"605#23001A0110004160", {"585#80001A0100000106"}},
        {"605#2300180186010000", {"585#8000180130000906"}},  // another identifier while valid
        {"605#2300180185010040", {"585#6000180100000000"}},  // same identifier, no RTR: allowed
        {"605#2B0018030A000000", {"585#8000180330000906"}},  // inhibit time while valid
        {"605#2F001802F5000000", {"585#8000180230000906"}},  // reserved transmission type 245
        {"605#2F00180005000000", {"585#8000180002000106"}},  // sub 0 is read-only
        {"605#2300180185010020", {"585#8000180130000906"}},  // 29-bit identifier
        {"605#2300180185010080", {"585#6000180100000000"}},  // off
        {"605#2300180105000000", {"585#8000180130000906"}},  // restricted identifier 0x005
        {"605#2300180181050000", {"585#8000180130000906"}},  // an SDO identifier
        {"605#23001A0110004160", {"585#80001A0100000106"}},  // an entry while the count is 1
        {"605#2F001A0000000000", {"585#60001A0000000000"}},
        {"605#23001A0100000000", {"585#60001A0100000000"}},  // entry 1 cleared
        {"605#23001A0140000A10", {"585#80001A0141000406"}},  // a text cannot be mapped
        {"605#23001A0120004160", {"585#80001A0141000406"}},  // 32 bits of a 16-bit object
        {"605#23001A011000FF5F", {"585#80001A0100000206"}},  // no object
        {"605#23001A0110014160", {"585#80001A0111000906"}},  // no subindex
        {"605#23001A0120000018", {"585#80001A0141000406"}},  // a communication object
        {"605#23001A0920006460", {"585#80001A0911000906"}},  // no mapping sub 9
        {"605#2F001A0001000000", {"585#80001A0041000406"}},  // count 1 without an entry
        {"605#2F001A0009000000", {"585#80001A0042000406"}},  // more than 8 entries
        {"605#23001A0120006460", {"585#60001A0100000000"}},
        {"605#23001A0220006C60", {"585#60001A0200000000"}},
        {"605#23001A0310004160", {"585#60001A0300000000"}},
        {"605#2F001A0003000000", {"585#80001A0042000406"}},  // 80 bits
        {"605#2F001A0002000000", {"585#60001A0000000000"}},  // 64 bits
        {"605#2B00180364000000", {"585#6000180300000000"}},  // inhibit while off: allowed
        {"605#2300180185010000", {"585#6000180100000000"}},
        {"605#40001A0000000000", {"585#4F001A0002000000"}},
        {"605#40001A0200000000", {"585#43001A0220006C60"}},
        {"605#4000180000000000", {"585#4F00180005000000"}},
    });
    bench.drive->SetValue(sim::kPositionActualIndex, 0, 0x01020304);
    bench.drive->SetValue(sim::kVelocityActualIndex, 0, -2);
    bench.Run({{"000#0105", {"185#04030201FEFFFFFF"}}});
}

TEST_F(CanPdo, SynchronousTypesFollowSync) {
    SetTpdo1Type("605#2F00180203000000");  // every third SYNC
    bench.Run({
        {"000#0105", {}},
        {"080#", {}},
        {"080#", {}},
        {"080#", {"185#5002"}},
        {"080#01", {}},
        {"080#", {}},
        {"080#", {"185#5002"}},
    });
    SetTpdo1Type("605#2F00180200000000");  // acyclic: at a SYNC after a change
    bench.Run({{"080#", {"185#5002"}}, {"080#", {}}});
    Control("605#2B40600006000000");
    bench.Run({{"080#", {"185#3102"}}, {"080#", {}}});
    bench.Run({{"000#0205", {}}, {"080#", {}}});  // stopped: no PDOs
}

TEST_F(CanPdo, SyncCobIdCanMoveButTheDriveProducesNone) {
    bench.Run({
        {"605#2305100081000000", {"585#6005100000000000"}},
        {"605#2305100081000040", {"585#8005100030000906"}},  // producer bit
        {"605#2305100005000000", {"585#8005100030000906"}},  // restricted
    });
    SetTpdo1Type("605#2F00180201000000");
    bench.Run({{"000#0105", {}}, {"080#", {}}, {"081#", {"185#5002"}}});
}

TEST_F(CanPdo, RemoteRequests) {
    SetTpdo1Type("605#2F001802FD000000");  // 253: on remote request only
    bench.Run({{"185#R2", {}}, {"000#0105", {}}, {"185#R2", {"185#5002"}}});
    Control("605#2B40600006000000");
    bench.Run({{"185#R2", {"185#3102"}}});
    SetTpdo1Type("605#2F001802FC000000");  // 252: the data of the last SYNC
    bench.Run({{"080#", {}}});
    Control("605#2B40600000000000");
    bench.Run({{"185#R2", {"185#3102"}}, {"080#", {}}, {"185#R2", {"185#5002"}}});
    bench.Run({
        {"605#2300180185010080", {"585#6000180100000000"}},
        {"605#2300180185010040", {"585#6000180100000000"}},  // no remote request allowed
        {"185#R2", {}},
    });
}

TEST_F(CanPdo, InhibitTimeAndEventTimer) {
    bench.Run({
        {"605#2300180185010080", {"585#6000180100000000"}},
        {"605#2B00180364000000", {"585#6000180300000000"}},  // inhibit 10 ms
        {"605#2300180185010000", {"585#6000180100000000"}},
        {"000#0105", {"185#5002"}},
    });
    Control("605#2B40600006000000");  // changed within the inhibit time: held back
    bench.Advance(9ms);
    EXPECT_EQ(bench.Take(), Frames{});
    bench.Advance(1ms);
    EXPECT_EQ(bench.Take(), Frames{"185#3102"});
    bench.Advance(100ms);
    EXPECT_EQ(bench.Take(), Frames{});
    bench.Run({{"605#2B00180532000000", {"585#6000180500000000"}}});  // event timer 50 ms
    bench.Advance(49ms);
    EXPECT_EQ(bench.Take(), Frames{});
    bench.Advance(1ms);
    EXPECT_EQ(bench.Take(), Frames{"185#3102"});
    bench.Advance(100ms);
    EXPECT_EQ(bench.Take(), (Frames{"185#3102", "185#3102"}));
}

TEST_F(CanPdo, ChangesTheModelDoesNotReportAreSampled) {
    bench.Run({
        {"605#2300180185010080", {"585#6000180100000000"}},
        {"605#2F001A0000000000", {"585#60001A0000000000"}},
        {"605#23001A0120006460", {"585#60001A0100000000"}},
        {"605#2F001A0001000000", {"585#60001A0000000000"}},
        {"605#2300180185010000", {"585#6000180100000000"}},
        {"000#0105", {"185#00000000"}},
    });
    bench.drive->SetValue(sim::kPositionActualIndex, 0, 1000);
    bench.Advance(10ms);
    EXPECT_EQ(bench.Take(), Frames{"185#E8030000"});
    bench.Advance(100ms);
    EXPECT_EQ(bench.Take(), Frames{});
}

}  // namespace
}  // namespace kinetra::simcan::testing
