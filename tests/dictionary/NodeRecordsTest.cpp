// Node records: look-ups, ordering, and ConnectedDriveInfo staying valid through erase, clear,
// moves to another node id and destruction of a map.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kinetra/dictionary/NodeRecords.h"

namespace {

// An arbitrary nonzero code, used only to show that a record's data moves with it.
constexpr std::uint32_t kTestProductCode = 0x12345678;

class NodeRecordsTest : public ::testing::Test {
  protected:
    void SetUp() override { ConnectedDriveInfo = nullptr; }
    // Both global maps are cleared so that no records carry over into the next test. The pointer
    // is reset last in case it referred to a record outside them.
    void TearDown() override {
        CanNodeMap.Clear();
        SerialNodeMap.Clear();
        ConnectedDriveInfo = nullptr;
    }
};

// FindOrAddNode inserts a zero-filled record only when the id is missing. A second call returns
// the same address and keeps the changes made to the record.
TEST_F(NodeRecordsTest, CreatingLookUpGivesAZeroFilledRecordOnce) {
    NodeMap nodes;
    NodeInfo& record = nodes.FindOrAddNode(5);
    EXPECT_EQ(nodes.size(), 1u);
    EXPECT_EQ(record.deviceType, 0u);
    EXPECT_TRUE(record.deviceName.empty());
    EXPECT_TRUE(record.hardwareVersion.empty());
    EXPECT_TRUE(record.firmwareVersion.empty());
    EXPECT_EQ(record.vendorId | record.productCode | record.revision | record.serialNumber, 0u);
    EXPECT_EQ(record.connected, 0);

    record.productCode = 42;
    EXPECT_EQ(&nodes.FindOrAddNode(5), &record);
    EXPECT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes.FindNode(5)->productCode, 42u);
}

// FindNode returns null for a missing id and never inserts, in both its const and non-const forms.
TEST_F(NodeRecordsTest, NonCreatingLookUpNeverChangesTheMap) {
    NodeMap nodes;
    EXPECT_EQ(nodes.FindNode(1), nullptr);
    nodes.FindOrAddNode(2);
    EXPECT_EQ(nodes.FindNode(1), nullptr);
    EXPECT_EQ(static_cast<const NodeMap&>(nodes).FindNode(3), nullptr);
    EXPECT_NE(static_cast<const NodeMap&>(nodes).FindNode(2), nullptr);
    EXPECT_EQ(nodes.size(), 1u);
}

// The ids are inserted as 127, 5, 1, 64, 3 and must come back as 1, 3, 5, 64, 127. Each
// serialNumber is set to its id to show that each record stays under its own key.
TEST_F(NodeRecordsTest, IterationIsInAscendingNodeId) {
    NodeMap nodes;
    for (const std::uint8_t id : {127, 5, 1, 64, 3}) {
        nodes.FindOrAddNode(id).serialNumber = id;
    }
    std::vector<std::uint8_t> ids;
    for (const auto& [id, record] : nodes) {
        EXPECT_EQ(record.serialNumber, id);
        ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<std::uint8_t>{1, 3, 5, 64, 127}));
}

// CanNodeMap and SerialNodeMap are separate containers: clearing one leaves the other, including a
// record with the same id 1.
TEST_F(NodeRecordsTest, ClearingOneNetworkLeavesTheOther) {
    CanNodeMap.FindOrAddNode(1);
    CanNodeMap.FindOrAddNode(2);
    SerialNodeMap.FindOrAddNode(1);
    CanNodeMap.Clear();  // a CAN scan that found nothing
    EXPECT_TRUE(CanNodeMap.empty());
    EXPECT_EQ(SerialNodeMap.size(), 1u);
}

// EraseNode returns false for an absent id. Erase, and Clear of either map, null
// ConnectedDriveInfo only when it points at a record actually removed.
TEST_F(NodeRecordsTest, EraseAndClearDropTheConnectedPointerOnlyForItsRecord) {
    CanNodeMap.FindOrAddNode(1);
    NodeInfo& connected = CanNodeMap.FindOrAddNode(2);
    SerialNodeMap.FindOrAddNode(2);
    ConnectedDriveInfo = &connected;

    EXPECT_FALSE(CanNodeMap.EraseNode(9));
    EXPECT_TRUE(CanNodeMap.EraseNode(1));
    EXPECT_EQ(ConnectedDriveInfo, &connected);
    SerialNodeMap.Clear();
    EXPECT_EQ(ConnectedDriveInfo, &connected);

    EXPECT_TRUE(CanNodeMap.EraseNode(2));
    EXPECT_EQ(ConnectedDriveInfo, nullptr);

    ConnectedDriveInfo = &CanNodeMap.FindOrAddNode(4);
    CanNodeMap.Clear();
    EXPECT_EQ(ConnectedDriveInfo, nullptr);
}

// The destructor of a map also nulls the pointer. The fixture helpers rely on this when they build
// from a record held in a local NodeMap.
TEST_F(NodeRecordsTest, DestroyingAMapDropsTheConnectedPointer) {
    {
        NodeMap nodes;
        ConnectedDriveInfo = &nodes.FindOrAddNode(1);
    }
    EXPECT_EQ(ConnectedDriveInfo, nullptr);
}

// MoveNode re-keys the record from 5 to 9 with its data unchanged, and ConnectedDriveInfo then
// equals the record found under the new id.
TEST_F(NodeRecordsTest, MovedRecordKeepsItsDataAndTheConnectedPointer) {
    NodeInfo& drive = SerialNodeMap.FindOrAddNode(5);
    drive.productCode = kTestProductCode;
    drive.firmwareVersion.Set("1.2");
    drive.connected = 1;
    ConnectedDriveInfo = &drive;

    ASSERT_TRUE(SerialNodeMap.MoveNode(5, 9));
    EXPECT_EQ(SerialNodeMap.FindNode(5), nullptr);
    ASSERT_NE(SerialNodeMap.FindNode(9), nullptr);
    EXPECT_EQ(ConnectedDriveInfo, SerialNodeMap.FindNode(9));
    EXPECT_EQ(ConnectedDriveInfo->productCode, kTestProductCode);
    EXPECT_STREQ(ConnectedDriveInfo->firmwareVersion.c_str(), "1.2");
    EXPECT_EQ(ConnectedDriveInfo->connected, 1);
    EXPECT_EQ(SerialNodeMap.size(), 1u);

    // The pointer keeps following it, also when it is erased under its new id.
    ASSERT_TRUE(SerialNodeMap.MoveNode(9, 3));
    EXPECT_EQ(ConnectedDriveInfo, SerialNodeMap.FindNode(3));
    SerialNodeMap.EraseNode(3);
    EXPECT_EQ(ConnectedDriveInfo, nullptr);
}

// A move onto an occupied id replaces the occupant, so the map shrinks from 2 to 1 and id 2 holds
// serial 111.
TEST_F(NodeRecordsTest, MoveOntoAnOccupiedIdReplacesThatRecord) {
    NodeInfo& moving = CanNodeMap.FindOrAddNode(1);
    moving.serialNumber = 111;
    NodeInfo& occupant = CanNodeMap.FindOrAddNode(2);
    occupant.serialNumber = 222;

    // The connected drive is the one being replaced: the pointer must not be left on it.
    ConnectedDriveInfo = &occupant;
    ASSERT_TRUE(CanNodeMap.MoveNode(1, 2));
    EXPECT_EQ(CanNodeMap.size(), 1u);
    EXPECT_EQ(CanNodeMap.FindNode(2)->serialNumber, 111u);
    EXPECT_EQ(ConnectedDriveInfo, nullptr);

    // The connected drive is the one moving onto an occupied id.
    CanNodeMap.FindOrAddNode(7).serialNumber = 777;
    ConnectedDriveInfo = CanNodeMap.FindNode(2);
    // The connected record moves onto 7, so the pointer follows it and the occupant with serial
    // 777 is the record dropped.
    ASSERT_TRUE(CanNodeMap.MoveNode(2, 7));
    EXPECT_EQ(ConnectedDriveInfo, CanNodeMap.FindNode(7));
    EXPECT_EQ(ConnectedDriveInfo->serialNumber, 111u);
}

// A move from an absent id fails with false. A move onto the record's own id succeeds and leaves
// the record and the pointer unchanged.
TEST_F(NodeRecordsTest, MoveOfAnAbsentOrUnchangedId) {
    CanNodeMap.FindOrAddNode(4).serialNumber = 4;
    ConnectedDriveInfo = CanNodeMap.FindNode(4);
    EXPECT_FALSE(CanNodeMap.MoveNode(8, 4));
    EXPECT_TRUE(CanNodeMap.MoveNode(4, 4));
    EXPECT_EQ(CanNodeMap.size(), 1u);
    EXPECT_EQ(ConnectedDriveInfo, CanNodeMap.FindNode(4));
    EXPECT_EQ(ConnectedDriveInfo->serialNumber, 4u);
}

// NodeText keeps at most 254 characters plus a terminator and cuts anything longer: for example,
// input of 255 or 1000 characters is stored as 254.
TEST(NodeText, IsAlwaysTerminatedAndFitsItsField) {
    static_assert(sizeof(NodeText) == kNodeTextSize);
    NodeText text;
    EXPECT_TRUE(text.empty());
    EXPECT_STREQ(text.c_str(), "");

    const struct {
        std::string input;
        std::string stored;
    } cases[] = {
        {"Kinetra drive", "Kinetra drive"},
        {std::string(254, 'x'), std::string(254, 'x')},
        {std::string(255, 'y'), std::string(254, 'y')},
        {std::string(1000, 'z'), std::string(254, 'z')},
        {std::string("1.2\0garbage", 11), "1.2"},  // a read that returned the padding too
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.size());
        // Set stops at an embedded NUL, so "1.2\0garbage" is stored as "1.2" and strlen agrees
        // with view().
        text.Set(c.input);
        EXPECT_EQ(text.view(), c.stored);
        EXPECT_EQ(std::strlen(text.c_str()), c.stored.size());
    }

    // A shorter text leaves nothing of the longer one behind.
    text.Set("0.6.2");
    text.Set("1");
    EXPECT_EQ(text.view(), "1");
    // "0.6.2" had '6' at index 2. Finding '\0' there shows that Set clears the rest of the field
    // and does not just write a new terminator.
    EXPECT_EQ(text.c_str()[2], '\0');
}

}  // namespace
