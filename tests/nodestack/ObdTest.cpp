// The object dictionary on its own: look-ups and their codes, local reads and writes with the
// object callbacks, array entries, variable binding, defaults, store and load requests, packing,
// the store and restore objects and the module binding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kinetra/nodestack/nodestack.h"

namespace {

// Each callback call other than a lookup is logged as "index.subindex event N" in decimal, so
// 0x2000 sub 1 appears as "8192.1". Tests compare the whole vector, which checks both the events
// and their order.
std::vector<std::string> events;
// When set, Watch refuses any lookup whose 32-bit data word equals 1. SetUp clears it before every
// fixture test.
bool refuseSdoLookup = false;
// The event number that Watch refuses. The value -1 matches no event, so by default every event
// passes.
int refuseEvent = -1;

// Object callback of 0x2000. Lookup events are never logged and only answer whether to refuse,
// with 1 for refuse and 0 for accept. Every other event is logged first; if it equals refuseEvent,
// an abort code is set and 99 is returned.
int Watch(ObdCallbackParam* param) {
    if (param->event == OBD_EVENT_LOOKUP) {
        std::uint32_t forSdo = 0;
        // Copied byte-wise, so no alignment of param->data is assumed.
        std::memcpy(&forSdo, param->data, sizeof forSdo);
        return refuseSdoLookup && forSdo == 1 ? 1 : 0;
    }
    events.push_back(std::to_string(param->index) + "." + std::to_string(param->subindex) + " event " +
                     std::to_string(param->event));
    if (param->event == refuseEvent) {
        param->abortCode = 0x06090030;
        return 99;
    }
    return 0;
}

// The end record of a communication table points at this value, and ObdAddInstance checks it.
const std::uint32_t kEndMarker = OBD_END_MARKER;
// Stands where the marker belongs, so that adding communicationWithoutMarker fails with
// OBD_ERR_END_MARKER.
const std::uint32_t kWrongMarker = 0;
const std::uint32_t kDeviceType = 0x00020192;
const std::uint8_t kThree = 3;
const std::uint16_t kWordDefault = 0x1234;
const std::uint32_t kZero = 0;
const char kName[] = "Kinetra CANopen Master";
// Descriptor of the 0x1008 default: sizeof kName, which counts the terminating zero, plus the
// text; a read returns exactly that many bytes.
const ObdStringDescriptor kNameDescriptor{sizeof kName, kName};

std::uint32_t deviceType = 0;
std::uint8_t errorRegister = 0;
// Element 0 is unused; elements 1..3 back subindices 1..3 of 0x1010.
std::uint32_t store[4] = {};
std::uint16_t word = 0;
std::uint32_t dword = 0;
// The only storage of a string entry that has no default; the tests expect reads to give
// OBD_ERR_NOTHING_TO_READ and writes to give OBD_ERR_NO_WRITE.
std::uint8_t stringOnly = 0;
// Subindex n of 0x5041 uses statusVars[n - 1]. CcmDefineVarTab points these records at application
// data, and ObdAddInstance resets them.
ObdVarRecord statusVars[3] = {};  // 0x5041 sub 1..3
ObdVarRecord textVar{};
std::uint32_t arrayValues[4] = {};  // 0x2002 sub 1..4

// Sub-entry fields are subindex, type, access, default and data. Starting the instance copies the
// default into the data, as StartCopiesDefaults checks.
const ObdSubEntry deviceTypeSub[] = {{0, OBD_UNSIGNED32, OBD_READ, &kDeviceType, &deviceType}};
const ObdSubEntry errorRegisterSub[] = {{0, OBD_UNSIGNED8, OBD_READ, &kZero, &errorRegister}};
// OBD_CONST with no data pointer: reads come from the descriptor, and local writes are refused
// with OBD_ERR_NO_WRITE.
const ObdSubEntry nameSub[] = {{0, OBD_VISIBLE_STRING, OBD_READ | OBD_CONST, &kNameDescriptor, nullptr}};
// Sub 0 is the constant count 3. Subs 1..3 are handled by CcmCbStore, registered on 0x1010 below.
const ObdSubEntry storeSub[] = {{0, OBD_UNSIGNED8, OBD_READ | OBD_CONST, &kThree, nullptr},
                                {1, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &kZero, &store[1]},
                                {2, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &kZero, &store[2]},
                                {3, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &kZero, &store[3]}};
// Records are index, number of subindices, sub-entry array and callback. The table ends with an
// OBD_END_INDEX record whose entry pointer addresses the end marker. Index 0x1002 lies between
// records and yields OBD_ERR_INDEX.
const ObdIndexRecord communication[] = {
    {0x1000, 1, deviceTypeSub, nullptr},
    {0x1001, 1, errorRegisterSub, nullptr},
    {0x1008, 1, nameSub, nullptr},
    {0x1010, 4, storeSub, &CcmCbStore},
    {OBD_END_INDEX, 0, reinterpret_cast<const ObdSubEntry*>(&kEndMarker), nullptr},
};
const ObdIndexRecord communicationWithoutMarker[] = {
    {0x1000, 1, deviceTypeSub, nullptr},
    {OBD_END_INDEX, 0, reinterpret_cast<const ObdSubEntry*>(&kWrongMarker), nullptr},
};

// Manufacturer area: a watched word and double word with a gap at subindex 2, a string without
// storage, an array, and variable records.
const ObdSubEntry watchedSub[] = {{0, OBD_UNSIGNED8, OBD_READ | OBD_CONST, &kThree, nullptr},
                                  {1, OBD_UNSIGNED16, OBD_READ | OBD_WRITE | OBD_PERSISTENT, &kWordDefault, &word},
                                  {3, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &kZero, &dword}};
const ObdSubEntry noStorageSub[] = {{0, OBD_VISIBLE_STRING, OBD_READ | OBD_WRITE, nullptr, &stringOnly}};
// Not const, so ArrayLookupReturnsTheSubindexWithoutWritingTheTable can check that a lookup of sub
// 3 leaves arraySub[1].subindex at 1. Its record declares 5 subindices, 0..4, so sub 5 fails.
ObdSubEntry arraySub[] = {{0, OBD_UNSIGNED8, OBD_READ | OBD_CONST, &kThree, nullptr},
                          {1, OBD_UNSIGNED32, OBD_READ | OBD_WRITE | OBD_ARRAY, &kZero, arrayValues}};
// OBD_VAR: the data pointer is an ObdVarRecord that CcmDefineVarTab binds to an application
// buffer.
const ObdSubEntry textSub[] = {{0, OBD_VISIBLE_STRING, OBD_READ | OBD_WRITE | OBD_VAR, nullptr, &textVar}};
// One OBD_VAR | OBD_ARRAY entry stands for subs 1..3 of 0x5041. Its record count of 4 includes sub
// 0.
const ObdSubEntry statusSub[] = {{0, OBD_UNSIGNED8, OBD_READ | OBD_CONST, &kThree, nullptr},
                                 {1, OBD_UNSIGNED16, OBD_READ | OBD_WRITE | OBD_MAPPABLE | OBD_VAR | OBD_ARRAY, nullptr,
                                  statusVars}};
// 0x2000 declares 3 subindices but has entries only for 0, 1 and 3. So sub 2 gives
// OBD_ERR_SUBINDEX, and so does sub 4. There is no entry for 0x5042.
const ObdIndexRecord manufacturer[] = {
    {0x2000, 3, watchedSub, &Watch},
    {0x2001, 1, noStorageSub, nullptr},
    {0x2002, 5, arraySub, nullptr},
    {0x2003, 1, textSub, nullptr},
    {0x5041, 4, statusSub, nullptr},
    {OBD_END_INDEX, 0, nullptr, nullptr},
};

// Each test re-adds the instance, so defaults are copied again. The globals used by the
// free-function callbacks are reset first.
class Obd : public ::testing::Test {
  protected:
    void SetUp() override {
        events.clear();
        refuseSdoLookup = false;
        refuseEvent = -1;
        const ObdTables tables{communication, manufacturer, nullptr};
        ASSERT_EQ(ObdAddInstance(&tables), CCM_OK);
    }
};

TEST_F(Obd, LookupCodes) {
    struct Case {
        std::uint16_t index;
        std::uint8_t subindex;
        int result;
    };
    // Indices outside the areas (0x0FFF, 0x9FFF) give OBD_ERR_AREA. An absent index inside an area
    // gives OBD_ERR_INDEX, and so does 0x6000, even though no profile table was given.
    for (const Case& c : {Case{0x0FFF, 0, OBD_ERR_AREA}, Case{0x9FFF, 0, OBD_ERR_AREA}, Case{0x1000, 0, CCM_OK},
                          Case{0x1002, 0, OBD_ERR_INDEX}, Case{0x2000, 2, OBD_ERR_SUBINDEX},
                          Case{0x2000, 4, OBD_ERR_SUBINDEX}, Case{0x2000, 3, CCM_OK}, Case{0x5042, 0, OBD_ERR_INDEX},
                          Case{0x6000, 0, OBD_ERR_INDEX}, Case{0x5041, 3, CCM_OK}, Case{0x5041, 4, OBD_ERR_SUBINDEX}}) {
        const ObdSubEntry* entry = nullptr;
        EXPECT_EQ(ObdGetEntry(c.index, c.subindex, nullptr, &entry, nullptr), c.result)
            << std::hex << c.index << "." << int(c.subindex);
    }
}

TEST_F(Obd, EndMarkerIsRequired) {
    const ObdTables tables{communicationWithoutMarker, nullptr, nullptr};
    EXPECT_EQ(ObdAddInstance(&tables), OBD_ERR_END_MARKER);
    const ObdTables none{nullptr, manufacturer, nullptr};
    // A missing communication table also counts as a missing end marker.
    EXPECT_EQ(ObdAddInstance(&none), OBD_ERR_END_MARKER);
    EXPECT_EQ(ObdInit(nullptr), CCM_OK);
}

TEST_F(Obd, StartCopiesDefaults) {
    // No write has happened yet; SetUp's ObdAddInstance alone filled both variables.
    EXPECT_EQ(deviceType, kDeviceType);
    EXPECT_EQ(word, kWordDefault);
    std::uint32_t value = 0;
    std::uint32_t size = sizeof value;
    ASSERT_EQ(CcmReadObject(0x1000, 0, &value, &size), CCM_OK);
    EXPECT_EQ(value, kDeviceType);
    EXPECT_EQ(size, 4u);
}

TEST_F(Obd, WritesCheckSizeAndCallTheCallbackInOrder) {
    const std::uint32_t four = 0xAABBCCDD;
    // A 4-byte write to the 2-byte sub 1 is refused and leaves word at its default.
    EXPECT_EQ(CcmWriteObject(0x2000, 1, &four, 4), OBD_ERR_SIZE);
    EXPECT_EQ(word, kWordDefault);
    const std::uint16_t two = 0x5566;
    // Preset so the partial write shows: only the first two bytes change, turning 0x11223344 into
    // 0x11225566.
    dword = 0x11223344;
    EXPECT_EQ(CcmWriteObject(0x2000, 3, &two, 2), CCM_OK);
    EXPECT_EQ(dword, 0x11225566u) << "two bytes of a four-byte object";
    // The refused write to sub 1 still raised event 4 before its size check failed. The accepted
    // write to sub 3 raised 4, then 2, then 3.
    EXPECT_EQ(events, (std::vector<std::string>{"8192.1 event 4", "8192.3 event 4", "8192.3 event 2",
                                                "8192.3 event 3"}));
    // The check-write event is refused, so the callback's 99 comes back and dword keeps its value.
    refuseEvent = OBD_EVENT_CHECK_WRITE;
    EXPECT_EQ(CcmWriteObject(0x2000, 3, &four, 4), 99);
    EXPECT_EQ(dword, 0x11225566u);
    const std::uint8_t one = 1;
    EXPECT_EQ(CcmWriteObject(0x1008, 0, &one, 1), OBD_ERR_NO_WRITE) << "constant";
    EXPECT_EQ(CcmWriteObject(0x2001, 0, &one, 1), OBD_ERR_NO_WRITE) << "no storage";
    // Local writes ignore read-only access; only constant or storage-less entries refuse.
    EXPECT_EQ(CcmWriteObject(0x1000, 0, &four, 4), CCM_OK) << "local writes may change read-only entries";
}

TEST_F(Obd, ReadsCheckTheBuffer) {
    std::uint8_t small[2] = {0xEE, 0xEE};
    std::uint32_t size = sizeof small;
    // A buffer smaller than the 4-byte object is refused; both the buffer and size stay untouched.
    EXPECT_EQ(CcmReadObject(0x1000, 0, small, &size), OBD_ERR_SIZE);
    EXPECT_EQ(small[0], 0xEE);
    EXPECT_EQ(size, 2u);
    char text[40] = {};
    size = sizeof text;
    ASSERT_EQ(CcmReadObject(0x1008, 0, text, &size), CCM_OK);
    EXPECT_STREQ(text, kName);
    EXPECT_EQ(size, sizeof kName) << "a visible string's size counts its terminating zero";
    size = sizeof text;
    EXPECT_EQ(CcmReadObject(0x2001, 0, text, &size), OBD_ERR_NOTHING_TO_READ);
    std::uint16_t value = 0;
    size = sizeof value;
    ASSERT_EQ(CcmReadObject(0x2000, 1, &value, &size), CCM_OK);
    // SetUp cleared the log, so these are only the read's events for sub 1: 0 then 1. The other
    // objects read here have no callback.
    EXPECT_EQ(events, (std::vector<std::string>{"8192.1 event 0", "8192.1 event 1"}));
}

TEST_F(Obd, StringVariableSizeIsItsCurrentLength) {
    char text[16] = "drive";
    // Fields as used: flags, index, subindex, size, data, callback and argument. The flags take
    // both the 16-byte size and the buffer.
    const VarTabEntry bind{VAR_TAKE_SIZE | VAR_TAKE_DATA, 0x2003, 0, sizeof text, text, nullptr, 0};
    ASSERT_EQ(CcmDefineVarTab(&bind, 1), CCM_OK);
    const ObdSubEntry* entry = nullptr;
    ASSERT_EQ(ObdGetEntry(0x2003, 0, nullptr, &entry, nullptr), CCM_OK);
    // The data size is the current string plus its zero, 5 + 1 = 6 for "drive". The object size is
    // the bound buffer's 16.
    EXPECT_EQ(ObdGetDataSize(entry, 0), 6u);
    EXPECT_EQ(ObdGetObjectSize(entry, 0), sizeof text);
    // ObdGetStrLen counts the zero but stops at the limit: "abc" gives 4 with limit 10 and 2 with
    // limit 2. A non-string type or a null pointer gives 0.
    EXPECT_EQ(ObdGetStrLen("abc", 10, OBD_VISIBLE_STRING), 4u);
    EXPECT_EQ(ObdGetStrLen("abc", 2, OBD_VISIBLE_STRING), 2u);
    EXPECT_EQ(ObdGetStrLen("abc", 10, OBD_UNSIGNED8), 0u);
    EXPECT_EQ(ObdGetStrLen(nullptr, 10, OBD_VISIBLE_STRING), 0u);
}

TEST_F(Obd, ArrayLookupReturnsTheSubindexWithoutWritingTheTable) {
    const ObdSubEntry* entry = nullptr;
    std::uint8_t accessed = 0;
    // entry points at the one shared array entry, and accessed carries the requested subindex 3
    // back to the caller.
    ASSERT_EQ(ObdGetEntry(0x2002, 3, nullptr, &entry, &accessed), CCM_OK);
    EXPECT_EQ(entry, &arraySub[1]);
    EXPECT_EQ(accessed, 3);
    EXPECT_EQ(arraySub[1].subindex, 1) << "the shared table is not written";
    const std::uint32_t value = 77;
    ASSERT_EQ(CcmWriteObject(0x2002, 3, &value, 4), CCM_OK);
    EXPECT_EQ(arrayValues[2], 77u);
    EXPECT_EQ(arrayValues[0], 0u);
    EXPECT_EQ(ObdGetEntry(0x2002, 5, nullptr, &entry, nullptr), OBD_ERR_SUBINDEX);
}

TEST_F(Obd, VariablesBindToApplicationData) {
    std::uint16_t status[3] = {};
    std::vector<VarTabEntry> table;
    for (std::uint8_t n = 1; n <= 3; ++n) {
        // Row n binds sub n to status[n - 1] with argument n.
        table.push_back({VAR_TAKE_DATA | VAR_TAKE_ARGUMENT, 0x5041, n, 0, &status[n - 1], nullptr, n});
    }
    ASSERT_EQ(CcmDefineVarTab(table.data(), 3), CCM_OK);
    const std::uint16_t value = 0x0637;
    ASSERT_EQ(CcmWriteObject(0x5041, 2, &value, 2), CCM_OK);
    EXPECT_EQ(status[1], 0x0637);
    ObdVarRecord* record = nullptr;
    ASSERT_EQ(ObdSearchVarEntry(0x5041, 3, &record), CCM_OK);
    EXPECT_EQ(record->data, &status[2]);
    EXPECT_EQ(record->argument, 3u);
    const ObdSubEntry* entry = nullptr;
    ASSERT_EQ(ObdGetEntry(0x5041, 1, nullptr, &entry, nullptr), CCM_OK);
    // The mapping word 0x50410210 names 0x5041 sub 2, so its record is statusVars[1]. The array
    // getter with sub 3 gives statusVars[2].
    EXPECT_EQ(ObdGetVarEntryMapp(entry, 0x50410210), &statusVars[1]);
    EXPECT_EQ(ObdGetVarEntryArray(entry, 3), &statusVars[2]);
    // A plain entry has no variable record; the table stops at the first error.
    const VarTabEntry mixed[] = {{VAR_TAKE_DATA, 0x2000, 1, 0, &status[0], nullptr, 0},
                                 {VAR_TAKE_DATA, 0x5041, 1, 0, nullptr, nullptr, 0}};
    // The first row fails because 0x2000 sub 1 is a plain entry. The second row, which would clear
    // statusVars[0].data, is never applied.
    EXPECT_EQ(CcmDefineVarTab(mixed, 2), OBD_ERR_NO_VARIABLE);
    EXPECT_EQ(statusVars[0].data, &status[0]);
    // Start-up unbinds them again (to the stack's scratch value).
    const ObdTables tables{communication, manufacturer, nullptr};
    // Re-adding resets the records: data leaves the application buffer, and size returns to the 2
    // bytes of OBD_UNSIGNED16.
    ASSERT_EQ(ObdAddInstance(&tables), CCM_OK);
    EXPECT_NE(statusVars[0].data, &status[0]);
    EXPECT_EQ(statusVars[0].size, 2u);
}

TEST_F(Obd, SdoLookupMarkIsConsumedByTheNextLookup) {
    refuseSdoLookup = true;
    // Marks the next lookup as an SDO one. Watch sees the flag 1 and refuses it, which shows as
    // OBD_ERR_INDEX. The second lookup is unmarked and succeeds.
    ObdSetSdoAccess();
    EXPECT_EQ(ObdGetEntry(0x2000, 1, nullptr, nullptr, nullptr), OBD_ERR_INDEX);
    EXPECT_EQ(ObdGetEntry(0x2000, 1, nullptr, nullptr, nullptr), CCM_OK);
}

std::vector<int> requests;
int storeLoadAnswer = 0;
int StoreLoad(ObdStoreLoadRecord* record) {
    requests.push_back(record->kind);
    // Only 0x2000 sub 1 is OBD_PERSISTENT, so any 2-byte load entry here is word. It receives
    // 0x0BAD.
    if (record->kind == OBD_LOAD_ENTRY && record->size == 2) {
        const std::uint16_t stored = 0x0BAD;
        std::memcpy(record->data, &stored, 2);
    }
    // Only the answer to OBD_LOAD_BEGIN is configurable; every other request returns 0.
    return record->kind == OBD_LOAD_BEGIN ? storeLoadAnswer : 0;
}

TEST_F(Obd, AreaOperations) {
    EXPECT_EQ(ObdAccessOdPart(OBD_AREA_PROFILE, OBD_OP_LOAD), OBD_ERR_AREA);
    word = 1;
    // With no store/load callback set, a load only restores defaults.
    ASSERT_EQ(ObdAccessOdPart(OBD_AREA_MANUFACTURER, OBD_OP_LOAD), CCM_OK);
    EXPECT_EQ(word, kWordDefault) << "defaults without stored values";

    ASSERT_EQ(ObdSetStoreLoadObjCallback(&StoreLoad), CCM_OK);
    requests.clear();
    ASSERT_EQ(ObdAccessOdPart(OBD_AREA_MANUFACTURER, OBD_OP_STORE), CCM_OK);
    // One OBD_STORE_ENTRY, for the single persistent entry, between a begin and an end request.
    EXPECT_EQ(requests, (std::vector<int>{OBD_STORE_BEGIN, OBD_STORE_ENTRY, OBD_STORE_END}));
    requests.clear();
    storeLoadAnswer = 0;
    ASSERT_EQ(ObdAccessOdPart(OBD_AREA_MANUFACTURER, OBD_OP_LOAD), CCM_OK);
    EXPECT_EQ(requests, (std::vector<int>{OBD_LOAD_BEGIN, OBD_LOAD_ENTRY, OBD_LOAD_END}));
    EXPECT_EQ(word, 0x0BAD);
    requests.clear();
    // Two areas give two OBD_NOTIFY calls, one per area.
    ASSERT_EQ(ObdAccessOdPart(OBD_AREA_COMMUNICATION | OBD_AREA_MANUFACTURER, OBD_OP_NOTIFY), CCM_OK);
    EXPECT_EQ(requests, (std::vector<int>{OBD_NOTIFY, OBD_NOTIFY}));

    // After CcmInitStore, a load yields the defaults again rather than 0x0BAD.
    ASSERT_EQ(CcmInitStore(), CCM_OK);
    word = 1;
    ASSERT_EQ(ObdAccessOdPart(OBD_AREA_MANUFACTURER, OBD_OP_LOAD), CCM_OK);
    EXPECT_EQ(word, kWordDefault);
    EXPECT_EQ(CcmStoreCheckArchivState(0), OBD_NOTHING_STORED);
    EXPECT_EQ(CcmStoreRestoreDefault(), CCM_OK);
}

TEST_F(Obd, MasterNeverStoresItsOwnParameters) {
    // This value written to 0x1010 sub 1 reaches CcmCbStore and returns OBD_NOTHING_STORED. Any
    // other value returns OBD_ERR_STORE_SIGNATURE.
    const std::uint32_t save = 0x65766173;
    const std::uint32_t other = 1;
    EXPECT_EQ(CcmWriteObject(0x1010, 1, &save, 4), OBD_NOTHING_STORED);
    EXPECT_EQ(CcmWriteObject(0x1010, 1, &other, 4), OBD_ERR_STORE_SIGNATURE);
    std::uint32_t load = 0x64616F6C;
    // CcmCbRestore is called directly with a hand-built check-write event for 0x1011 sub 1. It
    // returns OBD_NOTHING_STORED and sets the abort code.
    ObdCallbackParam param{0x1011, 1, OBD_EVENT_CHECK_WRITE, &load, 0};
    EXPECT_EQ(CcmCbRestore(&param), OBD_NOTHING_STORED);
    EXPECT_EQ(param.abortCode, 0x08000020u);
    // store[1] is made nonzero, yet the read of 0x1010 sub 1 returns 0.
    store[1] = 5;
    std::uint32_t value = 9;
    std::uint32_t size = 4;
    ASSERT_EQ(CcmReadObject(0x1010, 1, &value, &size), CCM_OK);
    EXPECT_EQ(value, 0u);
}

TEST(ObdPacking, ValuesInTheCanopenLayout) {
    struct Case {
        std::uint8_t type;
        std::uint64_t stored;
        std::vector<std::uint8_t> packed;
    };
    // ObdGetNumObjectData packs a host value into the listed bytes, low byte first, and
    // ObdSetNumObjectData unpacks them. For example, 0x12345678 becomes 78 56 34 12, and type 16
    // packs to 3 bytes.
    for (const Case& c : {Case{OBD_BOOLEAN, 0xFF, {0x01}}, Case{OBD_INTEGER16, 0x8001, {0x01, 0x80}},
                          Case{OBD_UNSIGNED32, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
                          Case{16, 0x00ABCDEF, {0xEF, 0xCD, 0xAB}},
                          Case{24, 0x000000EE12345678, {0x78, 0x56, 0x34, 0x12, 0xEE}},
                          Case{27, 0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}},
                          Case{12, 0x00000005F2345678, {0x78, 0x56, 0x34, 0x02, 0x05, 0x00}}}) {
        SCOPED_TRACE(int(c.type));
        std::uint8_t out[8] = {};
        ASSERT_EQ(ObdGetNumObjectData(out, &c.stored, c.type), CCM_OK);
        EXPECT_EQ(std::vector<std::uint8_t>(out, out + c.packed.size()), c.packed);
        std::uint64_t back = 0;
        ASSERT_EQ(ObdSetNumObjectData(&back, c.packed.data(), c.type), CCM_OK);
        std::uint64_t expected = c.stored;
        // Boolean 0xFF packs as 1 and comes back as 1. For type 12, the byte 0xF2 packs as 0x02,
        // so it unpacks to 0x0000000502345678.
        if (c.type == OBD_BOOLEAN) {
            expected = 1;
        } else if (c.type == 12) {
            expected = 0x0000000502345678;
        }
        EXPECT_EQ(back, expected);
    }
    std::uint8_t out[8] = {};
    const std::uint32_t value = 0;
    // Type 10 is rejected with OBD_ERR_TYPE.
    EXPECT_EQ(ObdGetNumObjectData(out, &value, 10), OBD_ERR_TYPE);
    EXPECT_EQ(ObdSetObjectData(out, "ab", 2, OBD_VISIBLE_STRING), CCM_OK);
    EXPECT_EQ(out[1], 'b');
    EXPECT_EQ(ObdGetObjectClass(OBD_DOMAIN), 0);
    EXPECT_EQ(ObdGetObjectClass(OBD_UNSIGNED8), 1);
}

TEST(ObdNode, NodeIdAndState) {
    // 0, 128 and 254 are rejected; 255 and 5 are accepted, and 5 reads back.
    for (const std::uint8_t bad : {0, 128, 254}) {
        EXPECT_EQ(ObdSetNodeId(bad), CCM_ERR_NODE_ID) << int(bad);
    }
    EXPECT_EQ(ObdSetNodeId(255), CCM_OK);
    EXPECT_EQ(ObdSetNodeId(5), CCM_OK);
    EXPECT_EQ(ObdGetNodeId(), 5);
    EXPECT_EQ(ObdSetNodeState(127), CCM_OK);
    EXPECT_EQ(ObdGetNodeState(), 127);
    ObdSetNodeState(0);
    EXPECT_EQ(ObdDeleteInstance(), CCM_OK);
}

std::vector<std::uint16_t> bound;
int Bind(void*, std::uint16_t index) {
    bound.push_back(index);
    return 0;
}

TEST_F(Obd, ModuleRecordsBindInTableOrder) {
    std::uint32_t records[4] = {};
    // With start 0x1001, end 0x10FF and 2 as the last field, Bind is called for 0x1001 and 0x1008
    // in table order. It is not called for 0x1010.
    const ObdModuleTab tab{0x1001, sizeof records[0], &Bind, records, 0x10FF, 2};
    ASSERT_EQ(ObdInitModuleTab(&tab), CCM_OK);
    EXPECT_EQ(bound, (std::vector<std::uint16_t>{0x1001, 0x1008}));
}

}  // namespace
