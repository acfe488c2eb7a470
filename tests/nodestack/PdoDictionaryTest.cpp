// PDOs over the stack's own object dictionary: the PDO objects of a small master dictionary point
// into the PDO records, the statusword array 0x5041 is a run of variable records, and the stack's
// module table carries the dictionary services the PDO module calls.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "Nmt.h"
#include "PdoLayers.h"

namespace kinetra::nodestack::test {
namespace {

// Index 0x5041, sub 5, length 0x10 bits; received bytes land in statuswords[4].
constexpr std::uint32_t kStatuswordMapping = 0x50410510;  // 0x5041 sub 5, 16 bits
constexpr std::uint8_t kRw = OBD_READ | OBD_WRITE;

std::vector<std::uint16_t> pdoCallbacks;
std::vector<std::uint32_t> variableCallbacks;

int PdoCalled(std::uint16_t index) {
    pdoCallbacks.push_back(index);
    return 0;
}
int VariableCalled(std::uint32_t argument) {
    variableCallbacks.push_back(argument);
    return 0;
}

// Communication area: SYNC objects, RPDO 0x1400/0x1600 and TPDO 0x1800/0x1A00; manufacturer area:
// the statusword array, sub 1..127 variable records.
class PdoDictionary {
  public:
    // Every sub-entry points into this object's own members, which is why copying is deleted.
    // AddPdo fills commu_ and mapp_, which communication_ then references.
    PdoDictionary() {
        AddPdo(0, rpdo);
        AddPdo(1, tpdo);
        int i = 0;
        communication_[i++] = {0x1005, 1, syncIdSub_, &PdoCbCfgSyncId};
        communication_[i++] = {0x1006, 1, syncCycleSub_, &PdoCbCfgSyncCycle};
        communication_[i++] = {0x1007, 1, syncWindowSub_, &PdoCbCfgSyncWindow};
        // 0x1400 declares 5 subindices, but its entries are 0, 1, 2, 3 and 5. The mapping object
        // 0x1600 declares 9, for subs 0..8.
        communication_[i++] = {0x1400, 5, commu_[0].data(), &PdoCbConfigCommu};
        communication_[i++] = {0x1600, 9, mapp_[0].data(), &PdoCbConfigMapp};
        communication_[i++] = {0x1800, 5, commu_[1].data(), &PdoCbConfigCommu};
        communication_[i++] = {0x1A00, 9, mapp_[1].data(), &PdoCbConfigMapp};
        communication_[i] = {OBD_END_INDEX, 0, reinterpret_cast<const ObdSubEntry*>(&kEndMarker), nullptr};
        // Sub 0 holds the constant 127, and one array entry stands for subs 1..127, so sub 128 is
        // out of range.
        manufacturer_[0] = {0x5041, 128, statusSub_, nullptr};
        manufacturer_[1] = {OBD_END_INDEX, 0, nullptr, nullptr};
    }
    PdoDictionary(const PdoDictionary&) = delete;
    PdoDictionary& operator=(const PdoDictionary&) = delete;

    // The tables point into this object, so they stay valid only while it lives; the fixture
    // therefore keeps od as a member.
    ObdTables Tables() const { return {communication_.data(), manufacturer_.data(), nullptr}; }

    PdoRecord rpdo{};
    PdoRecord tpdo{};
    // Sub n of 0x5041 uses statuswords[n - 1].
    std::array<ObdVarRecord, 127> statuswords{};

  private:
    static constexpr std::uint32_t kEndMarker = OBD_END_MARKER;
    static constexpr std::uint8_t kZero8 = 0;
    static constexpr std::uint8_t kFive = 5;
    static constexpr std::uint8_t kNodes = 127;
    static constexpr std::uint8_t kAsync = 255;
    static constexpr std::uint16_t kZero16 = 0;
    static constexpr std::uint32_t kZero32 = 0;
    static constexpr std::uint32_t kSyncId = 0x80;
    static constexpr std::uint32_t kNotValid = 0x80000000u;

    // Communication subs point at the record's fields. Mapping sub k points at mapping[k -
    // 1].value, and sub 0 points at mappingCount.
    void AddPdo(int n, PdoRecord& pdo) {
        commu_[n] = {{{0, OBD_UNSIGNED8, OBD_READ | OBD_CONST, &kFive, nullptr},
                      {1, OBD_UNSIGNED32, kRw, &kNotValid, &pdo.cobId},
                      {2, OBD_UNSIGNED8, kRw, &kAsync, &pdo.transmissionType},
                      {3, OBD_UNSIGNED16, kRw, &kZero16, &pdo.inhibitTime},
                      {5, OBD_UNSIGNED16, kRw, &kZero16, &pdo.eventTimer}}};
        mapp_[n][0] = {0, OBD_UNSIGNED8, kRw, &kZero8, &pdo.mappingCount};
        for (std::uint8_t sub = 1; sub <= 8; ++sub) {
            mapp_[n][sub] = {sub, OBD_UNSIGNED32, kRw, &kZero32, &pdo.mapping[sub - 1].value};
        }
    }

    std::uint32_t syncId_ = kSyncId, syncCycle_ = 0, syncWindow_ = 0;
    const ObdSubEntry syncIdSub_[1] = {{0, OBD_UNSIGNED32, kRw, &kSyncId, &syncId_}};
    const ObdSubEntry syncCycleSub_[1] = {{0, OBD_UNSIGNED32, kRw, &kZero32, &syncCycle_}};
    const ObdSubEntry syncWindowSub_[1] = {{0, OBD_UNSIGNED32, kRw, &kZero32, &syncWindow_}};
    std::array<std::array<ObdSubEntry, 5>, 2> commu_{};
    std::array<std::array<ObdSubEntry, 9>, 2> mapp_{};
    const ObdSubEntry statusSub_[2] = {
        {0, OBD_UNSIGNED8, OBD_READ | OBD_CONST, &kNodes, nullptr},
        {1, OBD_UNSIGNED16, kRw | OBD_MAPPABLE | OBD_VAR | OBD_ARRAY, nullptr, statuswords.data()}};
    // Seven objects plus the end record.
    std::array<ObdIndexRecord, 8> communication_{};
    std::array<ObdIndexRecord, 2> manufacturer_{};
};

class PdoOverDictionary : public PdoLayers {
  protected:
    void SetUp() override {
        pdoCallbacks.clear();
        variableCallbacks.clear();
        CcmUseModules(nullptr);  // the stack's own modules: the real dictionary
        const ObdTables tables = od.Tables();
        // The dictionary is added before the PDO instance, so PdoAddInstance finds 0x1400 and
        // 0x1800 (RecordsAreBoundToTheirObjects).
        ASSERT_EQ(ObdAddInstance(&tables), CCM_OK);
        ASSERT_NO_FATAL_FAILURE(StartLayers());
        const PdoParams params{&od.rpdo, 1, &od.tpdo, 1, nullptr, 8};
        ASSERT_EQ(PdoAddInstance(&params), CCM_OK);
        // Binds sub 5 to statusword, with VariableCalled and argument 5. That argument is logged
        // when a received PDO writes it.
        const VarTabEntry bind{VAR_TAKE_SIZE | VAR_TAKE_DATA | VAR_TAKE_CALLBACK | VAR_TAKE_ARGUMENT,
                               0x5041,
                               5,
                               sizeof statusword,
                               &statusword,
                               &VariableCalled,
                               5};
        ASSERT_EQ(CcmDefineVarTab(&bind, 1), CCM_OK);
    }
    void TearDown() override {
        // Instances are removed in reverse order of their adding.
        PdoDeleteInstance();
        StopLayers();
        ObdDeleteInstance();
    }

    static std::uint32_t Read32(std::uint16_t index, std::uint8_t subindex) {
        std::uint32_t value = 0;
        std::uint32_t size = sizeof value;
        EXPECT_EQ(CcmReadObject(index, subindex, &value, &size), CCM_OK);
        return value;
    }

    PdoDictionary od;
    std::uint16_t statusword = 0;
};

TEST_F(PdoOverDictionary, RecordsAreBoundToTheirObjects) {
    EXPECT_EQ(od.rpdo.communicationIndex, 0x1400);
    EXPECT_EQ(od.tpdo.communicationIndex, 0x1800);
    EXPECT_EQ(Read32(0x1400, 1), 0x80000000u);
}

TEST_F(PdoOverDictionary, StatuswordRpdoReachesItsVariable) {
    PdoTabEntry entry{};
    entry.flags = PDO_TAB_COB_ID | PDO_TAB_TRANSMISSION_TYPE | PDO_TAB_MAPPING | PDO_TAB_CALLBACK;
    entry.communicationIndex = 0x1400;
    entry.cobId = 0x185;
    entry.transmissionType = 255;
    entry.mappingCount = 1;
    entry.mapping[0] = kStatuswordMapping;
    entry.callback = &PdoCalled;
    ASSERT_EQ(CcmDefinePdoTab(&entry, 1), CCM_OK);
    // CcmDefinePdoTab writes through the objects, so the dictionary shows the COB-ID and the
    // mapping.
    EXPECT_EQ(Read32(0x1400, 1), 0x185u);
    EXPECT_EQ(Read32(0x1600, 1), kStatuswordMapping);
    EXPECT_NE(od.rpdo.flags & PDO_FLAG_VALID, 0);
    // One 16-bit mapping gives a 2-byte frame.
    EXPECT_EQ(od.rpdo.cob.length, 2);

    Receive({FakeBridge::Data(0x185, {0x37, 0x06})});
    // NMT is not operational yet, so the frame is dropped.
    EXPECT_EQ(statusword, 0) << "ignored while pre-operational";

    NmtExecCommand(NMT_CMD_START);
    ASSERT_EQ(NmtState(), NMT_STATE_OPERATIONAL);
    Receive({FakeBridge::Data(0x185, {0x37, 0x06})});
    // The bytes 37 06 arrive low byte first, giving 0x0637. The variable callback gets argument 5,
    // and the PDO callback gets 0x1400.
    EXPECT_EQ(statusword, 0x0637);
    EXPECT_EQ(variableCallbacks, (std::vector<std::uint32_t>{5}));
    EXPECT_EQ(pdoCallbacks, (std::vector<std::uint16_t>{0x1400}));
    EXPECT_EQ(od.statuswords[4].data, &statusword) << "sub 5 is the fifth record";
}

TEST_F(PdoOverDictionary, ConfigurationByObjectWrites) {
    struct Step {
        const char* what;
        std::uint16_t index;
        std::uint8_t subindex;
        std::uint32_t value;
        std::uint32_t size;
        bool accepted;
    };
    // Mapping entries can change only while the count is 0. Each entry must name a mappable object
    // inside the array: 0x80 is sub 128, past 127. Its length must match: 0x20 is 32 bits for a
    // 16-bit object.
    const Step steps[] = {
        {"mapping count 0", 0x1600, 0, 0, 1, true},
        {"a mappable variable", 0x1600, 1, kStatuswordMapping, 4, true},
        {"an object that is not mappable", 0x1600, 2, 0x10050020, 4, false},
        {"a subindex past the array", 0x1600, 2, 0x50418010, 4, false},
        {"a length that is not the object's", 0x1600, 2, 0x50410620, 4, false},
        {"mapping count 1", 0x1600, 0, 1, 1, true},
        {"a mapping entry while mapped", 0x1600, 1, 0x50410610, 4, false},
        {"a short write of the COB-ID", 0x1400, 1, 0x185, 2, true},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(CcmWriteObject(s.index, s.subindex, &s.value, s.size) == CCM_OK, s.accepted) << s.what;
    }
    // The 2-byte write replaced only the low bytes, so the default's top bit remains and the PDO
    // stays invalid.
    EXPECT_EQ(od.rpdo.cobId, 0x80000185u) << "the short write keeps the invalid bit";
    const std::uint32_t valid = 0x185;
    // A full 4-byte write clears the invalid bit and makes the PDO valid, still with a 2-byte
    // frame.
    ASSERT_EQ(CcmWriteObject(0x1400, 1, &valid, sizeof valid), CCM_OK);
    EXPECT_NE(od.rpdo.flags & PDO_FLAG_VALID, 0);
    EXPECT_EQ(od.rpdo.cob.length, 2);
    NmtExecCommand(NMT_CMD_START);
    // The bytes 41 02 give 0x0241 in statusword.
    Receive({FakeBridge::Data(0x185, {0x41, 0x02})});
    EXPECT_EQ(statusword, 0x0241);
}

}  // namespace
}  // namespace kinetra::nodestack::test
