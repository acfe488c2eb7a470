// The simulated drive's SDO server frame by frame: expedited and segmented transfers both ways,
// the objects the program's scan reads, every abort code, and the transfer time-out.
#include <gtest/gtest.h>

#include "CanDriveHarness.h"
#include "kinetra/sim/SimConstants.h"

namespace kinetra::simcan::testing {
namespace {

class CanSdo : public ::testing::Test {
  protected:
    void SetUp() override { bench.StartQuietly(); }
    CanBench bench;
};

TEST_F(CanSdo, ExpeditedUploadsOfTheObjectsAScanReads) {
    bench.Run({
        {"605#4000100000000000", {"585#4300100092010200"}},  // device type 0x00020192
        {"605#4018100000000000", {"585#4F18100004000000"}},  // identity: highest subindex 4
        {"605#4018100100000000", {"585#431810017A050000"}},  // vendor id
        {"605#4018100200000000", {"585#4318100200010402"}},  // product code of family k204
        {"605#4018100300000000", {"585#4318100300000100"}},  // revision
        {"605#4018100400000000", {"585#4318100405000402"}},  // serial number
        {"605#4008100000000000", {"585#430810004B323034"}},  // device name "K204": 4 characters
        {"605#4009100000000000", {"585#47091000312E3000"}},  // hardware version "1.0"
        {"605#400A100000000000", {"585#470A1000322E3500"}},  // software version "2.5"
        {"605#4041600000000000", {"585#4B41600050020000"}},  // statusword: switch on disabled
        {"605#4060600000000000", {"585#4F60600000000000"}},  // one byte
        {"605#4002270000000000", {"585#4F02270002000000"}},  // sub 0 of a record: highest subindex
        {"605#4000120000000000", {"585#4F00120002000000"}},  // SDO server parameter
        {"605#4000120100000000", {"585#4300120105060000"}},
        {"605#4000120200000000", {"585#4300120285050000"}},
    });
}

TEST_F(CanSdo, ExpeditedDownloadsRunTheDriveModel) {
    bench.Run({
        {"605#2B40600006000000", {"585#6040600000000000"}},  // shutdown
        {"605#4041600000000000", {"585#4B41600031020000"}},  // ready to switch on
        {"605#2240600007000000", {"585#6040600000000000"}},  // size not indicated: the object's
        {"605#4041600000000000", {"585#4B41600033020000"}},  // switched on
        {"605#2F606000FF000000", {"585#6060600000000000"}},  // mode of operation -1
        {"605#4061600000000000", {"585#4F616000FF000000"}},
        {"605#237A600078563412", {"585#607A600000000000"}},
        {"605#407A600000000000", {"585#437A600078563412"}},
    });
    EXPECT_EQ(bench.drive->Peek(sim::kModesOfOperationIndex, 0)->value, -1);
    EXPECT_EQ(bench.drive->Peek(sim::kTargetPositionIndex, 0)->value, 0x12345678);
}

TEST_F(CanSdo, SegmentedUploadOfALongText) {
    CanBench drive(Drive(DriveFamily::kK388, 5, "1.2.3-rc"));
    drive.StartQuietly();
    drive.Run({
        {"605#400A100000000000", {"585#410A100008000000"}},  // 8 bytes follow in segments
        {"605#6000000000000000", {"585#00312E322E332D72"}},  // "1.2.3-r", toggle 0
        {"605#7000000000000000", {"585#1D63000000000000"}},  // "c", toggle 1, 6 empty, last
        {"605#4000100000000000", {"585#4300100092010200"}},  // idle again
    });
}

TEST_F(CanSdo, SegmentedDownloadWithAndWithoutIndicatedSize) {
    bench.Run({
        {"605#217A600004000000", {"585#607A600000000000"}},
        {"605#0778563412000000", {"585#2000000000000000"}},  // 4 bytes, last segment
        {"605#407A600000000000", {"585#437A600078563412"}},
        {"605#207A600000000000", {"585#607A600000000000"}},  // size not indicated
        {"605#0AEFCD0000000000", {"585#2000000000000000"}},  // 2 bytes, toggle 0
        {"605#1BAB890000000000", {"585#3000000000000000"}},  // 2 bytes, toggle 1, last
        {"605#407A600000000000", {"585#437A6000EFCDAB89"}},
    });
}

TEST_F(CanSdo, AbortsWithTheCodesOfCiA301) {
    bench.Run({
        {"605#2300100001000000", {"585#8000100002000106"}},  // write to read-only 0x1000
        {"605#2B41600000000000", {"585#8041600002000106"}},  // write to the statusword
        {"605#40FF2F0000000000", {"585#80FF2F0001000106"}},  // read of write-only reset command
        {"605#40FF5F0000000000", {"585#80FF5F0000000206"}},  // no object
        {"605#4018100900000000", {"585#8018100911000906"}},  // no subindex
        {"605#4000180400000000", {"585#8000180411000906"}},  // reserved PDO subindex
        {"605#2340600006000000", {"585#8040600010000706"}},  // 4 bytes to a 16-bit object
        {"605#2F40600006000000", {"585#8040600010000706"}},  // 1 byte to a 16-bit object
        {"605#2B80600001000000", {"585#8080600010000706"}},  // 2 bytes to a 32-bit object
        {"605#217A600005000000", {"585#807A600010000706"}},  // segmented, 5 bytes announced
        {"605#2F00200100000000", {"585#8000200130000906"}},  // node id 0 refused by the model
        {"605#23FF2F0001020304", {"585#80FF2F0030000906"}},  // wrong reset command word
        {"605#2310100101020304", {"585#8010100120000008"}},  // store with a wrong signature
        {"605#2311100101020304", {"585#8011100120000008"}},  // restore with a wrong signature
        {"605#E000000000000000", {"585#8000000001000405"}},  // no such command specifier
        {"605#A040600000000000", {"585#8040600001000405"}},  // block upload is not offered
        {"605#C040600000000000", {"585#8040600001000405"}},  // block download neither
        {"605#6000000000000000", {"585#8000000001000405"}},  // upload segment outside a transfer
        {"605#0000000000000000", {"585#8000000001000405"}},  // download segment outside one
        {"605#8000100000000000", {}},                        // an abort while idle: nothing
    });
}

TEST_F(CanSdo, ToggleAndLengthErrorsEndSegmentedTransfers) {
    CanBench drive(Drive(DriveFamily::kK388, 5, "1.2.3-rc"));
    drive.StartQuietly();
    drive.Run({
        {"605#400A100000000000", {"585#410A100008000000"}},
        {"605#7000000000000000", {"585#800A100000000305"}},  // first segment must carry toggle 0
        {"605#6000000000000000", {"585#8000000001000405"}},  // the transfer is over
        {"605#217A600004000000", {"585#607A600000000000"}},
        {"605#1778563412000000", {"585#807A600000000305"}},  // download toggle wrong
        {"605#217A600004000000", {"585#607A600000000000"}},
        {"605#0011223344556677", {"585#807A600010000706"}},  // 7 bytes where 4 were announced
        {"605#217A600004000000", {"585#607A600000000000"}},
        {"605#0B11220000000000", {"585#807A600010000706"}},  // last segment short of 4 bytes
        {"605#207A600000000000", {"585#607A600000000000"}},
        {"605#0011223344556677", {"585#807A600010000706"}},  // more than the object holds
        {"605#400A100000000000", {"585#410A100008000000"}},
        {"605#4000100000000000", {"585#800A100001000405"}},  // an initiate during a transfer
    });
    EXPECT_EQ(drive.drive->Peek(sim::kTargetPositionIndex, 0)->value, 0);
}

TEST_F(CanSdo, AccessFaultsOfTheDriveModelPerObjectAndDirection) {
    bench.drive->SetAccessFault(0x6041, 0, sim::AccessDirection::kRead, sim::AccessFault::kSilence);
    bench.drive->SetAccessFault(0x607A, 0, sim::AccessDirection::kWrite, sim::AccessFault::kAbort);
    bench.Run({
        {"605#4041600000000000", {}},                        // silence: no answer at all
        {"605#4000100000000000", {"585#4300100092010200"}},  // others answer
        {"605#237A600078563412", {"585#807A600000000008"}},  // the write aborts
        {"605#407A600000000000", {"585#437A600000000000"}},  // the read answers; nothing was written
    });
    bench.drive->ClearAccessFaults();
    bench.Run({{"605#4041600000000000", {"585#4B41600050020000"}}});
}

TEST_F(CanSdo, ClientAbortEndsATransferSilently) {
    CanBench drive(Drive(DriveFamily::kK388, 5, "1.2.3-rc"));
    drive.StartQuietly();
    drive.Run({
        {"605#400A100000000000", {"585#410A100008000000"}},
        {"605#800A100000000405", {}},
        {"605#6000000000000000", {"585#8000000001000405"}},
    });
}

TEST_F(CanSdo, SegmentedTransferTimesOut) {
    CanDriveOptions options;
    options.sdoTimeout = 500ms;
    CanBench drive(Drive(DriveFamily::kK388, 5, "1.2.3-rc"), options);
    drive.StartQuietly();
    drive.Run({{"605#400A100000000000", {"585#410A100008000000"}}});
    drive.Advance(499ms);
    EXPECT_EQ(drive.Take(), Frames{});
    drive.Run({{"605#6000000000000000", {"585#00312E322E332D72"}}});  // a segment restarts the wait
    drive.Advance(499ms);
    EXPECT_EQ(drive.Take(), Frames{});
    drive.Advance(1ms);
    EXPECT_EQ(drive.Take(), Frames{"585#800A100000000405"});
    drive.Run({{"605#7000000000000000", {"585#8000000001000405"}}});
    drive.Advance(2s);
    EXPECT_EQ(drive.Take(), Frames{});
}

TEST_F(CanSdo, IgnoresShortFramesRemoteFramesAndOtherNodes) {
    bench.Run({
        {"605#40001000", {}},
        {"605#R8", {}},
        {"606#4000100000000000", {}},
        {"585#4000100000000000", {}},
    });
}

TEST_F(CanSdo, StoreAndRestoreReachTheDrive) {
    bench.Run({
        {"605#2B02270164000000", {"585#6002270100000000"}},  // a stored parameter: 100
        {"605#2310100173617665", {"585#6010100100000000"}},  // store ("save")
    });
    EXPECT_EQ(bench.drive->StoredValue(0x2702, 1), 100);
    bench.Run({{"605#231110016C6F6164", {"585#6011100100000000"}}});  // restore ("load")
    bench.drive->PowerCycle();
    bench.can.Poll();
    EXPECT_EQ(bench.Take(), Frames{"705#00"});
    bench.Run({{"605#4002270100000000", {"585#4B022701E8030000"}}});  // factory 1000 again
}

}  // namespace
}  // namespace kinetra::simcan::testing
