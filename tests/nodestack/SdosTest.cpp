// The SDO server through the whole stack with a fake bridge, against a scripted SDO client:
// expedited and segmented exchanges in both directions as frame tables, every abort the server
// gives, time-outs, aborts from the client, the server objects and the NMT reactions.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Ccm.h"
#include "DriverSetup.h"
#include "FakeBridge.h"
#include "FakeStack.h"
#include "StackMemory.h"

namespace kinetra::nodestack::test {
namespace {

// The master's node-ID. The default server listens on 0x600 + 127 = 0x67F and answers on 0x580 +
// 127 = 0x5FF; an upload of 0x1200 subindexes 1 and 2 reads these back as the bytes 7F 06 and FF
// 05.
constexpr std::uint8_t kMaster = 127;
constexpr std::uint32_t kRequestId = 0x600 + kMaster;
constexpr std::uint32_t kAnswerId = 0x580 + kMaster;

// Counts the object callback's events of 0x2003 (the text) and may refuse its writes.
struct TextEvents {
    // One counter per event number the callback receives. Events 7 and above fall outside the
    // array, and TextCallback does not count them.
    std::array<std::atomic<int>, 7> count{};
    // When set, every check-write of 0x2003 is refused. TearDown clears it, so one test's refusal
    // does not carry into the next.
    std::atomic<bool> refuseWrite{false};
};
// Allocated and never freed, like the dictionary, so the callback still has its counters while the
// stack shuts down at exit.
TextEvents& textEvents = *new TextEvents;

// Counts the event, then refuses a check-write while refuseWrite is set. It puts 0x06090030 into
// the parameter's abortCode, and ObjectCallbackRefusalCarriesItsCode expects exactly that code in
// the server's abort frame. Every other event passes with CCM_OK.
int TextCallback(ObdCallbackParam* param) {
    if (param->event < textEvents.count.size()) {
        textEvents.count[param->event].fetch_add(1);
    }
    if (param->event == OBD_EVENT_CHECK_WRITE && textEvents.refuseWrite.load()) {
        param->abortCode = 0x06090030;
        return OBD_ERR_NO_WRITE;
    }
    return CCM_OK;
}

// The master's dictionary for the server tests: device type, error register, device name, the
// store object, the heartbeat time, two server objects over their records, and manufacturer
// objects of every access and kind.
class ServerDictionary {
  public:
    // Fills both index tables in ascending index order, and closes each with an OBD_END_INDEX
    // record. Each sub-entry gives its subindex, type, access, default value and current storage.
    // Objects with CONST access and no current storage are read straight from their default.
    ServerDictionary() {
        int i = 0;
        communication_[i++] = {0x1000, 1, deviceType_, nullptr};
        communication_[i++] = {0x1001, 1, errorRegister_, nullptr};
        communication_[i++] = {0x1008, 1, deviceName_, nullptr};
        // With CcmCbStore as the callback, the expedited download of 's','a','v','e' to subindex 1
        // is refused with 0x08000020 in the exchange table.
        communication_[i++] = {0x1010, 4, store_, &CcmCbStore};
        communication_[i++] = {0x1017, 1, heartbeat_, nullptr};
        // Both server records share SdosCbConfigServer. In the tests it refuses a COB-ID that is
        // already used, and the client node-ID 0x80, both with 0x06040043.
        communication_[i++] = {0x1200, 3, server0_, &SdosCbConfigServer};
        communication_[i++] = {0x1201, 4, server1_, &SdosCbConfigServer};
        // The communication table's end record points at kEndMarker, while the manufacturer
        // table's end record points at nothing.
        communication_[i] = {OBD_END_INDEX, 0, reinterpret_cast<const ObdSubEntry*>(&kEndMarker), nullptr};
        int j = 0;
        manufacturer_[j++] = {0x2001, 1, u32_, nullptr};
        manufacturer_[j++] = {0x2002, 1, u16_, nullptr};
        manufacturer_[j++] = {0x2003, 1, text_, &TextCallback};
        manufacturer_[j++] = {0x2004, 1, domain_, nullptr};
        manufacturer_[j++] = {0x2005, 1, writeOnly_, nullptr};
        manufacturer_[j++] = {0x2006, 1, noAccess_, nullptr};
        manufacturer_[j] = {OBD_END_INDEX, 0, nullptr, nullptr};
    }
    ServerDictionary(const ServerDictionary&) = delete;
    ServerDictionary& operator=(const ServerDictionary&) = delete;

    // ModuleConfig calls this after memory.Fill, inside the stack's start-up. It hands over both
    // tables and the two server records; sdosCount is 2.
    void Configure(CcmModuleParams* params) {
        params->obdCommunication = communication_.data();
        params->obdManufacturer = manufacturer_.data();
        params->sdosTable = servers.data();
        params->sdosCount = static_cast<std::uint8_t>(servers.size());
    }

    // Binds the text and the domain to their storage (the dictionary's start resets the bindings).
    int BindVariables() {
        // Each entry gives the storage and its size: 12 bytes for the text and 20 for the domain.
        // These are the limits that the exchanges with announced sizes of 12 (text) and 21
        // (domain) run into.
        const VarTabEntry entries[] = {
            {VAR_TAKE_SIZE | VAR_TAKE_DATA, 0x2003, 0, sizeof text, text, nullptr, 0},
            {VAR_TAKE_SIZE | VAR_TAKE_DATA, 0x2004, 0, sizeof domain, domain, nullptr, 0},
        };
        return CcmDefineVarTab(entries, 2);
    }

    // servers[0] backs 0x1200 and servers[1] backs 0x1201. The server objects' subindexes use
    // these fields as current storage, so SDO writes land here and the tests read them back
    // directly.
    std::array<SdosServer, 2> servers{};
    std::uint32_t u32 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t writeOnly = 0x11223344;
    // SdosTest's SetUp copies "old" back before each test, because downloads in earlier tests
    // change the text.
    char text[12] = "old";
    std::uint8_t domain[20] = {};
    // Element 0 is never bound. Subindexes 1 to 3 use elements 1 to 3, so the array index equals
    // the subindex.
    std::uint32_t storeValues[4]{};

  private:
    static constexpr std::uint8_t kTwo = 2;
    static constexpr std::uint8_t kThree = 3;
    static constexpr std::uint8_t kZero8 = 0;
    static constexpr std::uint16_t kZero16 = 0;
    static constexpr std::uint32_t kZero = 0;
    // The default of every server COB-ID, with bit 31 set. After SdosUndefineServer, both COB-IDs
    // of server 0 hold this value again.
    static constexpr std::uint32_t kNoCob = 0x80000000u;
    // Uploaded little-endian: 0x00020192 goes out as 92 01 02 00, in the answer 43 00 10 00 92 01
    // 02 00.
    static constexpr std::uint32_t kDeviceType = 0x00020192;
    static constexpr std::uint32_t kEndMarker = OBD_END_MARKER;
    // 25 counts the 24 characters plus the terminating zero. The segmented upload announces 25 and
    // sends 7 + 7 + 7 + 4 bytes; the last segment, 0x17, carries '0', '0', '1' and the zero.
    static constexpr ObdStringDescriptor kName{25, "Kinetra master node 0001"};

    std::uint32_t deviceTypeValue_ = 0;
    std::uint8_t errorRegisterValue_ = 0;
    std::uint16_t heartbeatValue_ = 0;
    std::uint32_t noAccessValue_ = 0;
    // The text and the domain are OBD_VAR objects: their current pointer is one of these records,
    // which BindVariables fills.
    ObdVarRecord textVar_{};
    ObdVarRecord domainVar_{};
    const ObdSubEntry deviceType_[1] = {{0, OBD_UNSIGNED32, OBD_READ, &kDeviceType, &deviceTypeValue_}};
    const ObdSubEntry errorRegister_[1] = {{0, OBD_UNSIGNED8, OBD_READ, &kZero8, &errorRegisterValue_}};
    const ObdSubEntry deviceName_[1] = {{0, OBD_VISIBLE_STRING, OBD_READ | OBD_CONST, &kName, nullptr}};
    const ObdSubEntry store_[4] = {{0, OBD_UNSIGNED8, OBD_READ | OBD_CONST, &kThree, nullptr},
                                   {1, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &kZero, &storeValues[1]},
                                   {2, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &kZero, &storeValues[2]},
                                   {3, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &kZero, &storeValues[3]}};
    const ObdSubEntry heartbeat_[1] = {{0, OBD_UNSIGNED16, OBD_READ | OBD_WRITE, &kZero16, &heartbeatValue_}};
    // Subindex 0 holds the count of subindexes: 2 for the default server, 3 for the second, which
    // adds the client node-ID. Server 0's COB-IDs are read-only, which the exchange "the default
    // server's objects are not written" relies on.
    const ObdSubEntry server0_[3] = {{0, OBD_UNSIGNED8, OBD_READ | OBD_CONST, &kTwo, nullptr},
                                     {1, OBD_UNSIGNED32, OBD_READ, &kNoCob, &servers[0].cobIdClientToServer},
                                     {2, OBD_UNSIGNED32, OBD_READ, &kNoCob, &servers[0].cobIdServerToClient}};
    const ObdSubEntry server1_[4] = {
        {0, OBD_UNSIGNED8, OBD_READ | OBD_CONST, &kThree, nullptr},
        {1, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &kNoCob, &servers[1].cobIdClientToServer},
        {2, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &kNoCob, &servers[1].cobIdServerToClient},
        {3, OBD_UNSIGNED8, OBD_READ | OBD_WRITE, &kZero8, &servers[1].clientNodeId}};
    const ObdSubEntry u32_[1] = {{0, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &kZero, &u32}};
    const ObdSubEntry u16_[1] = {{0, OBD_UNSIGNED16, OBD_READ | OBD_WRITE, &kZero16, &u16}};
    const ObdSubEntry text_[1] = {
        {0, OBD_VISIBLE_STRING, OBD_READ | OBD_WRITE | OBD_VAR, nullptr, &textVar_}};
    const ObdSubEntry domain_[1] = {{0, OBD_DOMAIN, OBD_READ | OBD_WRITE | OBD_VAR, nullptr, &domainVar_}};
    // Write-only: an upload aborts with 0x06010001, while an expedited download is acknowledged.
    const ObdSubEntry writeOnly_[1] = {{0, OBD_UNSIGNED32, OBD_WRITE, &kZero, &writeOnly}};
    // Access 0: both upload and download are refused with 0x06010000.
    const ObdSubEntry noAccess_[1] = {{0, OBD_UNSIGNED32, 0, &kZero, &noAccessValue_}};
    // Seven communication objects plus the end record.
    std::array<ObdIndexRecord, 8> communication_{};
    // Six manufacturer objects plus the end record.
    std::array<ObdIndexRecord, 7> manufacturer_{};
};

ServerDictionary& dictionary = *new ServerDictionary;  // outlives the stack's shut-down at exit
// 20 slots in each frame queue and ring, and 20 COB entries each way.
StackMemory& memory = *new StackMemory(20, 20);

// The module configuration callback: fills the driver queues and COB tables, then the dictionary
// tables and server records, and returns 0.
int ModuleConfig(CcmModuleParams* params) {
    memory.Fill(params);
    dictionary.Configure(params);
    return 0;
}

// Passes every source on to CountStart, so that a start waiting for the stack's started event sees
// it.
int AppEvent(int source, int, std::uintptr_t, int, int) {
    CountStart(source);
    return 0;
}

// One request of the client and the server's answer to it (none: the server must stay silent).
struct Step {
    Bytes request;
    // Empty when the server must stay silent. Run then proves the silence by the exact count at
    // the next answered step.
    Bytes answer;
};

struct Exchange {
    const char* name;
    std::vector<Step> steps;
};

// Builds an abort frame: command 0x80, index low byte first, subindex, then the code low byte
// first. For example, Abort(0x2001, 0, 0x05040001) gives 80 01 20 00 01 00 04 05.
Bytes Abort(std::uint16_t index, std::uint8_t subindex, std::uint32_t code) {
    return {0x80,
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(index >> 8),
            subindex,
            static_cast<std::uint8_t>(code),
            static_cast<std::uint8_t>(code >> 8),
            static_cast<std::uint8_t>(code >> 16),
            static_cast<std::uint8_t>(code >> 24)};
}

// Upload segment requests alternate between toggle 0 (0x60) and toggle 1 (0x70), starting with 0.
// The server's download segment answers mirror them as 0x20 and 0x30.
const Bytes kReadSegment0 = {0x60, 0, 0, 0, 0, 0, 0, 0};
const Bytes kReadSegment1 = {0x70, 0, 0, 0, 0, 0, 0, 0};
const Bytes kSegmentAnswer0 = {0x20, 0, 0, 0, 0, 0, 0, 0};
const Bytes kSegmentAnswer1 = {0x30, 0, 0, 0, 0, 0, 0, 0};

// ExchangesFrameByFrame runs these in order on one stack, so a value written by one exchange stays
// for the next (0x2001 holds 0x12345678, then 0xDEADBEEF). Each exchange leaves the server idle,
// by completing or by an abort. The command bytes follow CANopen: 0x43 answers four bytes
// expedited, 0x4B two, 0x4F one.
const std::vector<Exchange> kExchanges = {
    {"upload of the device type",
     {{{0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}, {0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00}}}},
    {"upload of the error register",
     {{{0x40, 0x01, 0x10, 0x00, 0, 0, 0, 0}, {0x4F, 0x01, 0x10, 0x00, 0, 0, 0, 0}}}},
    {"segmented upload of the device name",
     {{{0x40, 0x08, 0x10, 0x00, 0, 0, 0, 0}, {0x41, 0x08, 0x10, 0x00, 25, 0, 0, 0}},
      {kReadSegment0, {0x00, 'K', 'i', 'n', 'e', 't', 'r', 'a'}},
      {kReadSegment1, {0x10, ' ', 'm', 'a', 's', 't', 'e', 'r'}},
      {kReadSegment0, {0x00, ' ', 'n', 'o', 'd', 'e', ' ', '0'}},
      {kReadSegment1, {0x17, '0', '0', '1', 0, 0, 0, 0}}}},
    {"expedited download and upload of an UNSIGNED32",
     {{{0x23, 0x01, 0x20, 0x00, 0x78, 0x56, 0x34, 0x12}, {0x60, 0x01, 0x20, 0x00, 0, 0, 0, 0}},
      {{0x40, 0x01, 0x20, 0x00, 0, 0, 0, 0}, {0x43, 0x01, 0x20, 0x00, 0x78, 0x56, 0x34, 0x12}}}},
    {"expedited download without a size takes the object's size",
     {{{0x22, 0x02, 0x20, 0x00, 0x34, 0x12, 0xFF, 0xFF}, {0x60, 0x02, 0x20, 0x00, 0, 0, 0, 0}},
      {{0x40, 0x02, 0x20, 0x00, 0, 0, 0, 0}, {0x4B, 0x02, 0x20, 0x00, 0x34, 0x12, 0, 0}}}},
    {"segmented download of a numeric object",
     {{{0x21, 0x01, 0x20, 0x00, 4, 0, 0, 0}, {0x60, 0x01, 0x20, 0x00, 0, 0, 0, 0}},
      {{0x07, 0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0}, kSegmentAnswer0},
      {{0x40, 0x01, 0x20, 0x00, 0, 0, 0, 0}, {0x43, 0x01, 0x20, 0x00, 0xEF, 0xBE, 0xAD, 0xDE}}}},
    {"segmented download and upload of a text",
     {{{0x21, 0x03, 0x20, 0x00, 10, 0, 0, 0}, {0x60, 0x03, 0x20, 0x00, 0, 0, 0, 0}},
      {{0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}, kSegmentAnswer0},
      {{0x19, 'h', 'i', 'j', 0, 0, 0, 0}, kSegmentAnswer1},
      {{0x40, 0x03, 0x20, 0x00, 0, 0, 0, 0}, {0x41, 0x03, 0x20, 0x00, 11, 0, 0, 0}},
      {kReadSegment0, {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}},
      {kReadSegment1, {0x17, 'h', 'i', 'j', 0, 0, 0, 0}}}},
    {"expedited download of a short text ends it",
     {{{0x2B, 0x03, 0x20, 0x00, 'o', 'k', 0, 0}, {0x60, 0x03, 0x20, 0x00, 0, 0, 0, 0}},
      {{0x40, 0x03, 0x20, 0x00, 0, 0, 0, 0}, {0x47, 0x03, 0x20, 0x00, 'o', 'k', 0, 0}}}},
    {"a command specifier the server does not know",
     {{{0xA0, 0x01, 0x20, 0x00, 0, 0, 0, 0}, Abort(0x2001, 0, 0x05040001)}}},
    {"download of 2 bytes into an UNSIGNED32",
     {{{0x2B, 0x01, 0x20, 0x00, 1, 2, 0, 0}, Abort(0x2001, 0, 0x08000000)}}},
    {"download into a read-only object",
     {{{0x23, 0x00, 0x10, 0x00, 1, 2, 3, 4}, Abort(0x1000, 0, 0x06010002)}}},
    {"download of save to the store object",
     {{{0x23, 0x10, 0x10, 0x01, 's', 'a', 'v', 'e'}, Abort(0x1010, 1, 0x08000020)}}},
    {"upload of a missing subindex", {{{0x40, 0x17, 0x10, 0x01, 0, 0, 0, 0}, Abort(0x1017, 1, 0x06090011)}}},
    {"upload of a missing object", {{{0x40, 0x00, 0x20, 0x00, 0, 0, 0, 0}, Abort(0x2000, 0, 0x06020000)}}},
    {"upload of an index outside the dictionary",
     {{{0x40, 0x00, 0xA0, 0x00, 0, 0, 0, 0}, Abort(0xA000, 0, 0x06020000)}}},
    {"upload of a write-only object", {{{0x40, 0x05, 0x20, 0x00, 0, 0, 0, 0}, Abort(0x2005, 0, 0x06010001)}}},
    {"upload of an object without access",
     {{{0x40, 0x06, 0x20, 0x00, 0, 0, 0, 0}, Abort(0x2006, 0, 0x06010000)}}},
    {"download into an object without access",
     {{{0x23, 0x06, 0x20, 0x00, 1, 2, 3, 4}, Abort(0x2006, 0, 0x06010000)}}},
    {"download into a write-only object",
     {{{0x23, 0x05, 0x20, 0x00, 4, 3, 2, 1}, {0x60, 0x05, 0x20, 0x00, 0, 0, 0, 0}}}},
    {"segmented download without a size",
     {{{0x20, 0x03, 0x20, 0x00, 0, 0, 0, 0}, Abort(0x2003, 0, 0x06040043)}}},
    {"text as long as its storage leaves no room for its end",
     {{{0x21, 0x03, 0x20, 0x00, 12, 0, 0, 0}, Abort(0x2003, 0, 0x08000000)}}},
    {"domain longer than its storage",
     {{{0x21, 0x04, 0x20, 0x00, 21, 0, 0, 0}, Abort(0x2004, 0, 0x08000000)}}},
    {"download segment with the old toggle",
     {{{0x21, 0x03, 0x20, 0x00, 10, 0, 0, 0}, {0x60, 0x03, 0x20, 0x00, 0, 0, 0, 0}},
      {{0x00, 'x', 'x', 'x', 'x', 'x', 'x', 'x'}, kSegmentAnswer0},
      {{0x09, 'y', 'y', 'y', 0, 0, 0, 0}, Abort(0x2003, 0, 0x05030000)}}},
    {"first download segment with toggle 1",
     {{{0x21, 0x03, 0x20, 0x00, 3, 0, 0, 0}, {0x60, 0x03, 0x20, 0x00, 0, 0, 0, 0}},
      {{0x19, 'y', 'y', 'y', 0, 0, 0, 0}, Abort(0x2003, 0, 0x05030000)}}},
    {"last download segment with more bytes than announced",
     {{{0x21, 0x03, 0x20, 0x00, 5, 0, 0, 0}, {0x60, 0x03, 0x20, 0x00, 0, 0, 0, 0}},
      {{0x01, 'x', 'x', 'x', 'x', 'x', 'x', 'x'}, Abort(0x2003, 0, 0x06070010)}}},
    {"last download segment with fewer bytes than announced",
     {{{0x21, 0x03, 0x20, 0x00, 5, 0, 0, 0}, {0x60, 0x03, 0x20, 0x00, 0, 0, 0, 0}},
      {{0x0B, 'x', 'x', 0, 0, 0, 0, 0}, Abort(0x2003, 0, 0x06070010)}}},
    {"download segment beyond the announced size",
     {{{0x21, 0x03, 0x20, 0x00, 5, 0, 0, 0}, {0x60, 0x03, 0x20, 0x00, 0, 0, 0, 0}},
      {{0x00, 'x', 'x', 'x', 'x', 'x', 'x', 'x'}, Abort(0x2003, 0, 0x06070010)}}},
    {"download segment with an initiate specifier",
     {{{0x21, 0x03, 0x20, 0x00, 5, 0, 0, 0}, {0x60, 0x03, 0x20, 0x00, 0, 0, 0, 0}},
      {{0x23, 0x03, 0x20, 0x00, 1, 2, 3, 4}, Abort(0x2003, 0, 0x05040001)}}},
    {"upload segment request with the old toggle",
     {{{0x40, 0x08, 0x10, 0x00, 0, 0, 0, 0}, {0x41, 0x08, 0x10, 0x00, 25, 0, 0, 0}},
      {kReadSegment1, Abort(0x1008, 0, 0x05030000)}}},
    {"upload segment request with a download specifier",
     {{{0x40, 0x08, 0x10, 0x00, 0, 0, 0, 0}, {0x41, 0x08, 0x10, 0x00, 25, 0, 0, 0}},
      {kSegmentAnswer0, Abort(0x1008, 0, 0x05040001)}}},
    {"client abort ends a download; the server is free again",
     {{{0x21, 0x03, 0x20, 0x00, 10, 0, 0, 0}, {0x60, 0x03, 0x20, 0x00, 0, 0, 0, 0}},
      {Abort(0x2003, 0, 0x05040000), {}},
      {{0x40, 0x01, 0x10, 0x00, 0, 0, 0, 0}, {0x4F, 0x01, 0x10, 0x00, 0, 0, 0, 0}}}},
    {"an abort frame to an idle server is ignored",
     {{Abort(0x2001, 0, 0x08000000), {}},
      {{0x40, 0x01, 0x10, 0x00, 0, 0, 0, 0}, {0x4F, 0x01, 0x10, 0x00, 0, 0, 0, 0}}}},
    {"the default server's objects are not written",
     {{{0x23, 0x00, 0x12, 0x01, 0x01, 0x06, 0, 0}, Abort(0x1200, 1, 0x06010002)},
      {{0x40, 0x00, 0x12, 0x01, 0, 0, 0, 0}, {0x43, 0x00, 0x12, 0x01, 0x7F, 0x06, 0, 0}},
      {{0x40, 0x00, 0x12, 0x02, 0, 0, 0, 0}, {0x43, 0x00, 0x12, 0x02, 0xFF, 0x05, 0, 0}}}},
    {"a second server's COB-ID already used",
     {{{0x23, 0x01, 0x12, 0x01, 0x7F, 0x06, 0, 0}, Abort(0x1201, 1, 0x06040043)}}},
};

// Each test gets a new FakeBridge, so Answers() sees only that test's frames. The stack, the
// dictionary and the memory are the file's globals.
class Sdos : public ::testing::Test {
  protected:
    void SetUp() override {
        record = StackRecord(kMaster, &ModuleConfig, &AppEvent);
        ASSERT_EQ(StartOnFakeBridge(bridge, record), CCM_OK);
        ASSERT_EQ(dictionary.BindVariables(), CCM_OK);
        // Restores the text after an earlier test's download, since several tests compare it
        // against "old".
        std::strcpy(dictionary.text, "old");
        ASSERT_EQ(ObdSetNodeId(kMaster), CCM_OK);
        // Every direct call into SdosNmtEvent, SdosProcess or CobProcessRecvQueue in this file is
        // made while holding this lock.
        std::lock_guard lock(CcmProcessLock());
        ASSERT_EQ(SdosNmtEvent(4), CCM_OK);  // reset communication done: the default server exists
    }
    void TearDown() override {
        textEvents.refuseWrite.store(false);
        // Node state 0 is set before the shut-down, and the refusal flag is cleared first, so
        // neither reaches the next test.
        ObdSetNodeState(0);
        EXPECT_EQ(CcmShutDownCANopen(), CCM_OK);
    }

    std::vector<Bytes> Answers(std::uint32_t id = kAnswerId) const { return SentFrames(bridge, id); }

    // Returns true once at least count frames have been sent on id. Because it tests with >=, a
    // frame that arrives early does not make the wait fail.
    bool WaitForAnswers(std::size_t count, std::uint32_t id = kAnswerId) {
        return bridge.WaitUntil([&] { return Answers(id).size() >= count; });
    }

    void Request(const Bytes& bytes, std::uint32_t id = kRequestId) {
        bridge.Deliver({FakeBridge::Data(id, bytes)});
    }

    // Sends each request and compares the answers in order; a step without an answer is proven
    // silent by the next step's answer.
    void Run(const std::vector<Step>& steps, std::uint32_t requestId = kRequestId,
             std::uint32_t answerId = kAnswerId) {
        // Starts from the frames already sent, so earlier answers in the same test are not counted
        // again.
        std::size_t expected = Answers(answerId).size();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            Request(steps[i].request, requestId);
            // A silent step is not waited for. If it did answer, the next answered step's exact
            // count check shows one frame too many.
            if (steps[i].answer.empty()) {
                continue;
            }
            ++expected;
            ASSERT_TRUE(WaitForAnswers(expected, answerId)) << "step " << i;
            const std::vector<Bytes> answers = Answers(answerId);
            ASSERT_EQ(answers.size(), expected) << "step " << i << ": no answer beyond one per request";
            EXPECT_EQ(Hex(answers.back()), Hex(steps[i].answer)) << "step " << i;
        }
    }

    // Runs steps that leave a transfer open, then waits for the server's time-out abort. The
    // abort may come as soon as 0.5 s after the last answer, which a loaded machine can let pass
    // before a step's count is read: the answers are compared in full once it is there.
    void RunToTimeOut(const std::vector<Step>& steps, const Bytes& abort) {
        const std::size_t before = Answers().size();
        std::vector<Bytes> expected;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            Request(steps[i].request);
            if (!steps[i].answer.empty()) {
                expected.push_back(steps[i].answer);
                // Only counts are checked here. An early time-out abort makes the count reach its
                // target sooner, but it cannot fail this wait.
                ASSERT_TRUE(WaitForAnswers(before + expected.size())) << "step " << i;
            }
        }
        expected.push_back(abort);
        // The abort follows the last answered step, after the server's time-out.
        ASSERT_TRUE(WaitForAnswers(before + expected.size())) << "the time-out's abort";
        const std::vector<Bytes> answers = Answers();
        ASSERT_EQ(answers.size(), before + expected.size()) << "no answer beyond one per request";
        // Contents are compared only once every expected frame, the abort included, is there.
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(Hex(answers[before + i]), Hex(expected[i])) << "answer " << i;
        }
    }

    // Gives the default server a time-out far beyond any step of a test, so that a transfer the
    // test leaves open is still open when the test acts on it, however late a loaded machine lets
    // it act.
    static void KeepTransfersOpen() {
        // The time-out is given in 100 µs units: 600000 is 60 s, against the 5000 (0.5 s) the
        // default server otherwise has.
        const SdosServerEntry entry{SDOS_SET_TIMEOUT, 0, 0x1200, 0, 0, 600000};  // 60 s
        ASSERT_EQ(SdosDefineServer(&entry), CCM_OK);
    }

    FakeBridge bridge;
    CcmInitRecord record{};
};

TEST_F(Sdos, ExchangesFrameByFrame) {
    for (const Exchange& e : kExchanges) {
        // Names the exchange in any failure. A failing ASSERT inside Run leaves only Run, so the
        // loop goes on with the next exchange.
        SCOPED_TRACE(e.name);
        Run(e.steps);
    }
}

// The stack's own start-up (NMT initialisation through reset communication) sets up the default
// server: a restarted stack answers without any further call.
TEST_F(Sdos, StartUpSetsUpTheDefaultServer) {
    // Shuts down the stack that SetUp started and starts it again, without ObdSetNodeId or
    // SdosNmtEvent(4). Subindex 1 of 0x1200 still answers 0x067F.
    ASSERT_EQ(CcmShutDownCANopen(), CCM_OK);
    ASSERT_EQ(StartOnFakeBridge(bridge, record), CCM_OK);
    Run({{{0x40, 0x00, 0x12, 0x01, 0, 0, 0, 0}, {0x43, 0x00, 0x12, 0x01, 0x7F, 0x06, 0, 0}}});
}

TEST_F(Sdos, DomainDownloadTakesAtMostItsSize) {
    // 9 bytes are announced: the first segment carries 7. The last segment, 0x1B (toggle 1, 5
    // bytes unused, last), carries 8 and 9.
    Run({{{0x21, 0x04, 0x20, 0x00, 9, 0, 0, 0}, {0x60, 0x04, 0x20, 0x00, 0, 0, 0, 0}},
         {{0x00, 1, 2, 3, 4, 5, 6, 7}, kSegmentAnswer0},
         {{0x1B, 8, 9, 0, 0, 0, 0, 0}, kSegmentAnswer1}});
    // The tenth byte stays 0: the domain gets no terminating zero added, unlike the text.
    EXPECT_EQ(Hex(Bytes(dictionary.domain, dictionary.domain + 10)), Hex({1, 2, 3, 4, 5, 6, 7, 8, 9, 0}));
}

// An aborted or timed-out download leaves the text as it was; a completed one is always ended.
TEST_F(Sdos, TextKeepsItsOldValueUntilTheDownloadCompletes) {
    const std::vector<Step> begin = {
        {{0x21, 0x03, 0x20, 0x00, 10, 0, 0, 0}, {0x60, 0x03, 0x20, 0x00, 0, 0, 0, 0}},
        {{0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}, kSegmentAnswer0}};
    // After begin, 7 of the 10 announced bytes are in and the transfer is open.
    Run(begin);
    // The client's abort gets no answer. The answered error-register upload shows that the server
    // is idle again.
    Run({{Abort(0x2003, 0, 0x08000000), {}},
         {{0x40, 0x01, 0x10, 0x00, 0, 0, 0, 0}, {0x4F, 0x01, 0x10, 0x00, 0, 0, 0, 0}}});
    EXPECT_STREQ(dictionary.text, "old");
    // The object callback of 0x2003 was told that the download was aborted.
    EXPECT_EQ(textEvents.count[OBD_EVENT_SDO_ABORTED].load() > 0, true);

    // The same begin again, now left to the default time-out. The server aborts 0x2003 with
    // 0x05040000.
    RunToTimeOut(begin, Abort(0x2003, 0, 0x05040000));
    EXPECT_STREQ(dictionary.text, "old");

    // Fills all 12 bytes, so "xyz" can only come out if the download adds a terminating zero.
    std::memcpy(dictionary.text, "0123456789A", 12);
    // 0x27 is expedited with its size given and 1 of 4 bytes unused, so 3 bytes are written.
    Run({{{0x27, 0x03, 0x20, 0x00, 'x', 'y', 'z', 0}, {0x60, 0x03, 0x20, 0x00, 0, 0, 0, 0}}});
    EXPECT_STREQ(dictionary.text, "xyz");
}

TEST_F(Sdos, ObjectCallbackRefusalCarriesItsCode) {
    textEvents.refuseWrite.store(true);
    // The expedited download is refused at once. The segmented one is acknowledged at initiate and
    // refused only at its last segment, 0x09 (toggle 0, 4 unused, last, 3 bytes), where the
    // callback sees the whole value.
    Run({{{0x2B, 0x03, 0x20, 0x00, 'n', 'o', 0, 0}, Abort(0x2003, 0, 0x06090030)},
         {{0x21, 0x03, 0x20, 0x00, 3, 0, 0, 0}, {0x60, 0x03, 0x20, 0x00, 0, 0, 0, 0}},
         {{0x09, 'n', 'o', '!', 0, 0, 0, 0}, Abort(0x2003, 0, 0x06090030)}});
    EXPECT_STREQ(dictionary.text, "old");
}

TEST_F(Sdos, SegmentedUploadTimesOut) {
    // Only the initiate of the name upload is sent. No segment is requested, so the server's
    // time-out ends the transfer.
    RunToTimeOut({{{0x40, 0x08, 0x10, 0x00, 0, 0, 0, 0}, {0x41, 0x08, 0x10, 0x00, 25, 0, 0, 0}}},
                 Abort(0x1008, 0, 0x05040000));
    // The server is idle again.
    Run({{{0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}, {0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00}}});
}

// The stack clock, frozen where a test sets it.
std::atomic<std::uint32_t> frozenNow{0};
// Installed through CcmUseClock: every reading of the stack clock returns frozenNow.
std::uint32_t FrozenClock() {
    return frozenNow.load();
}

// A transfer whose time-out is reached is aborted then, not asked to run again at once until the
// clock moves on (which a frozen clock never does, and the steady clock does only a tick later).
TEST_F(Sdos, TransferIsAbortedWhenItsTimeOutIsReached) {
    frozenNow = 1000;
    CcmUseClock(&FrozenClock);
    Run({{{0x40, 0x08, 0x10, 0x00, 0, 0, 0, 0}, {0x41, 0x08, 0x10, 0x00, 25, 0, 0, 0}}});
    const std::size_t before = Answers().size();
    frozenNow = 1000 + 5000;  // the default server's 0.5 s time-out, exactly
    std::uint32_t next = kCcmNotDue;
    {
        std::lock_guard lock(CcmProcessLock());
        // Called directly under the lock, so the abort is sent within this call and is read below
        // without waiting.
        ASSERT_EQ(SdosProcess(&next), CCM_OK);
    }
    const std::vector<Bytes> answers = Answers();
    // The steady clock is restored before the assertions, because a failing ASSERT leaves the test
    // and would keep the frozen clock.
    CcmUseClock(nullptr);
    ASSERT_EQ(answers.size(), before + 1);
    EXPECT_EQ(Hex(answers.back()), Hex(Abort(0x1008, 0, 0x05040000)));
    // next starts as kCcmNotDue; a value of 0 would mean that the server asks to run again at
    // once.
    EXPECT_NE(next, 0u) << "nothing is due at once once the transfer ended";
}

TEST_F(Sdos, ShortRequestIsNotTaken) {
    // Three bytes, shorter than any request, so the server does not answer it.
    Request({0x40, 0x00, 0x10});
    Run({{{0x40, 0x01, 0x10, 0x00, 0, 0, 0, 0}, {0x4F, 0x01, 0x10, 0x00, 0, 0, 0, 0}}});
    // A single frame in total: the answer to the second request.
    EXPECT_EQ(Answers().size(), 1u);
}

TEST_F(Sdos, StoppedMasterDoesNotAnswer) {
    // In state 4 the server takes requests without answering them.
    ObdSetNodeState(4);
    Request({0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
    // Waits until the bridge has nothing left to deliver. Processing the receive queue directly
    // then makes sure the request was handled before the state changes.
    ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Settled(); }));
    {
        std::lock_guard lock(CcmProcessLock());
        CobProcessRecvQueue(10);  // the request has been handled while stopped
    }
    ObdSetNodeState(5);
    Run({{{0x40, 0x01, 0x10, 0x00, 0, 0, 0, 0}, {0x4F, 0x01, 0x10, 0x00, 0, 0, 0, 0}}});
    // Only the upload made in state 5 was answered; the request sent while stopped never is.
    EXPECT_EQ(Answers().size(), 1u);
}

TEST_F(Sdos, SecondServerIsSetUpThroughItsObjects) {
    // 0x641 = 0x600 + 0x41 and 0x5C1 = 0x580 + 0x41. They are written below as the little-endian
    // COB-IDs 41 06 and C1 05.
    constexpr std::uint32_t request = 0x641;
    constexpr std::uint32_t answer = 0x5C1;
    // 0x2F writes one byte. The client node-ID 5 is taken; 0x80 is refused with 0x06040043, and 5
    // stays.
    Run({{{0x23, 0x01, 0x12, 0x01, 0x41, 0x06, 0, 0}, {0x60, 0x01, 0x12, 0x01, 0, 0, 0, 0}},
         {{0x23, 0x01, 0x12, 0x02, 0xC1, 0x05, 0, 0}, {0x60, 0x01, 0x12, 0x02, 0, 0, 0, 0}},
         {{0x2F, 0x01, 0x12, 0x03, 0x05, 0, 0, 0}, {0x60, 0x01, 0x12, 0x03, 0, 0, 0, 0}},
         {{0x2F, 0x01, 0x12, 0x03, 0x80, 0, 0, 0}, Abort(0x1201, 3, 0x06040043)}});
    EXPECT_EQ(dictionary.servers[1].clientNodeId, 5);
    // The second server answers an ordinary upload on its own pair of ids.
    Run({{{0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}, {0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00}}}, request,
        answer);
}

TEST_F(Sdos, DefineAndAbortExports) {
    // 0x1300 is outside both server records.
    SdosServerEntry entry{SDOS_SET_NODE_ID, 0, 0x1300, 0, 0, 0};
    EXPECT_EQ(SdosDefineServer(&entry), SDOS_ERR_NOT_FOUND);
    entry.serverIndex = 0x1202;  // no record bound to it
    EXPECT_EQ(SdosDefineServer(&entry), SDOS_ERR_NOT_FOUND);
    entry.serverIndex = 0x1201;
    // 128 is refused as an argument, while 0x1201 itself is found.
    entry.clientNodeId = 128;
    EXPECT_EQ(SdosDefineServer(&entry), SDOS_ERR_ARGUMENT);
    EXPECT_EQ(SdosAbort(0x1300, 0x08000000), SDOS_ERR_NOT_FOUND);
    EXPECT_EQ(SdosUndefineServer(0x1300, 0x08000000), SDOS_ERR_NOT_FOUND);
    EXPECT_EQ(SdosAbort(0x1200, 0x08000000), CCM_OK) << "an idle server is not touched";
    // SdosInit accepts a null argument.
    EXPECT_EQ(SdosInit(nullptr), CCM_OK);

    // With the long time-out, the transfer is still open when SdosDefineServer and SdosAbort act
    // on it.
    KeepTransfersOpen();
    Run({{{0x40, 0x08, 0x10, 0x00, 0, 0, 0, 0}, {0x41, 0x08, 0x10, 0x00, 25, 0, 0, 0}}});
    SdosServerEntry busy{SDOS_SET_TIMEOUT, 0, 0x1200, 0, 0, 1000};
    // Changing the time-out of a server with an open transfer is refused as busy.
    EXPECT_EQ(SdosDefineServer(&busy), SDOS_ERR_BUSY);
    const std::size_t before = Answers().size();
    // The abort frame carries the open transfer's object 0x1008 and the caller's code. Once the
    // transfer has ended, the same definition is accepted.
    ASSERT_EQ(SdosAbort(0x1200, 0x06060000), CCM_OK);
    ASSERT_TRUE(WaitForAnswers(before + 1));
    EXPECT_EQ(Hex(Answers().back()), Hex(Abort(0x1008, 0, 0x06060000)));
    EXPECT_EQ(SdosDefineServer(&busy), CCM_OK);

    // Undefining puts both COB-IDs of server 0 back to 0x80000000.
    ASSERT_EQ(SdosUndefineServer(0x1200, 0x08000000), CCM_OK);
    EXPECT_EQ(dictionary.servers[0].cobIdClientToServer, 0x80000000u);
    EXPECT_EQ(dictionary.servers[0].cobIdServerToClient, 0x80000000u);
}

TEST_F(Sdos, NmtEventsEndTransfers) {
    struct Case {
        int event;
        bool abortFrame;
    };
    // NMT event 48 ends the open transfer without a frame, while event 3 ends it with an abort
    // carrying 0x08000000.
    for (const Case& c : {Case{48, false}, Case{3, true}}) {
        SCOPED_TRACE(c.event);
        KeepTransfersOpen();  // reset communication gives the server the stack's time-out again
        Run({{{0x40, 0x08, 0x10, 0x00, 0, 0, 0, 0}, {0x41, 0x08, 0x10, 0x00, 25, 0, 0, 0}}});
        const std::size_t before = Answers().size();
        {
            std::lock_guard lock(CcmProcessLock());
            ASSERT_EQ(SdosNmtEvent(c.event), CCM_OK);
            // Checked inside the lock without waiting: any abort frame is sent within
            // SdosNmtEvent.
            EXPECT_EQ(Answers().size(), before + (c.abortFrame ? 1 : 0));
            if (c.abortFrame) {
                EXPECT_EQ(Hex(Answers().back()), Hex(Abort(0x1008, 0, 0x08000000)));
            }
            // Reset communication defines the default server again, with the stack's time-out.
            ASSERT_EQ(SdosNmtEvent(4), CCM_OK);
        }
        // Idle and defined again: a new request is answered from the start.
        Run({{{0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}, {0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00}}});
    }
}

}  // namespace
}  // namespace kinetra::nodestack::test
