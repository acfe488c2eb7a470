// Node records: the identity of every drive a network scan found, per network, and the record of
// the connected drive.
//
// CanNodeMap and SerialNodeMap map node ids to NodeInfo records, in ascending node-id order.
// ConnectedDriveInfo designates the connected drive's record inside one of them, or is null. The
// maps keep it valid: erasing or clearing the designated record clears it, and moving a record to
// another node id (MoveNode) keeps the record itself, so the pointer follows it.
//
// Threads: there is no lock. A scan worker thread clears and fills its network's map while the
// scan runs; the GUI thread reads the map only after the scan's done message, and sets and reads
// ConnectedDriveInfo. EraseNode, Clear and MoveNode may clear ConnectedDriveInfo on the thread
// that calls them, so a map that holds the connected drive's record is changed only while no other
// thread reads the pointer. No call here blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

// Size of a node text field, terminator included.
inline constexpr std::size_t kNodeTextSize = 255;

// An 8-bit identity text of a node (a CiA 301 visible string), held in kNodeTextSize bytes and
// always NUL-terminated: Set keeps at most kNodeTextSize - 1 characters.
class NodeText {
  public:
    static constexpr std::size_t kMaxLength = kNodeTextSize - 1;

    NodeText() = default;

    // Replaces the text with text up to its first NUL, cut to kMaxLength characters.
    void Set(std::string_view text);
    void Clear() { Set({}); }

    const char* c_str() const { return text_; }
    std::string_view view() const { return text_; }
    bool empty() const { return text_[0] == '\0'; }

  private:
    char text_[kNodeTextSize] = {};
};

// Identity record of one scanned drive. A record is zero-filled when first created; texts that a
// read does not fill stay empty.
struct NodeInfo {
    std::uint32_t deviceType = 0;    // 0x1000:0
    NodeText deviceName;             // 0x1008:0
    NodeText hardwareVersion;        // 0x1009:0
    NodeText firmwareVersion;        // 0x100A:0
    std::uint32_t vendorId = 0;      // 0x1018:1
    std::uint32_t productCode = 0;   // 0x1018:2
    std::uint32_t revision = 0;      // 0x1018:3
    std::uint32_t serialNumber = 0;  // 0x1018:4
    std::uint8_t connected = 0;      // this record's node is the connected drive
};

// The records of one network by node id. Records stay at the same address until they are erased.
class NodeMap {
  public:
    using Records = std::map<std::uint8_t, NodeInfo>;
    using iterator = Records::iterator;
    using const_iterator = Records::const_iterator;

    NodeMap() = default;
    ~NodeMap();
    NodeMap(const NodeMap&) = delete;
    NodeMap& operator=(const NodeMap&) = delete;

    // The record of nodeId, created zero-filled when absent (scans, node-id changes).
    NodeInfo& FindOrAddNode(std::uint8_t nodeId);

    // The record of nodeId, or null; never creates.
    NodeInfo* FindNode(std::uint8_t nodeId);
    const NodeInfo* FindNode(std::uint8_t nodeId) const;

    // Removes the record of nodeId; clears ConnectedDriveInfo when it designated it. False when
    // there was no such record.
    bool EraseNode(std::uint8_t nodeId);

    // Removes every record; clears ConnectedDriveInfo when it designated one of them.
    void Clear();

    // Moves the record of oldId, unchanged and at the same address, to newId, replacing a record
    // already there (as EraseNode would). ConnectedDriveInfo keeps designating the moved record.
    // False when there is no record at oldId; true without change when the ids are equal.
    bool MoveNode(std::uint8_t oldId, std::uint8_t newId);

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }

    // Iteration in ascending node id; the records may be changed, the set of ids may not.
    iterator begin() { return records_.begin(); }
    iterator end() { return records_.end(); }
    const_iterator begin() const { return records_.begin(); }
    const_iterator end() const { return records_.end(); }

  private:
    Records records_;
};

// Drives found on the CAN bus and on the serial line.
extern NodeMap CanNodeMap;
extern NodeMap SerialNodeMap;

// The record of the connected drive inside CanNodeMap or SerialNodeMap; null when none.
extern NodeInfo* ConnectedDriveInfo;
