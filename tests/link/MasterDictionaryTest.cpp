// The master's object dictionary as the stack sees it: its objects, defaults and access codes, the
// SDO client objects over the client records, and the module tables handed with it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kinetra/link/MasterDictionary.h"

namespace kinetra::link {
namespace {

class MasterDictionary : public ::testing::Test {
  protected:
    void SetUp() override {
        CcmModuleParams params{};
        ConfigureMasterDictionary(&params);
        ASSERT_EQ(params.sdocCount, kMasterSdoClients);
        ASSERT_EQ(params.sdocTable, &MasterSdoClient(0));
        const ObdTables tables{static_cast<const ObdIndexRecord*>(params.obdCommunication),
                               static_cast<const ObdIndexRecord*>(params.obdManufacturer),
                               static_cast<const ObdIndexRecord*>(params.obdProfile)};
        ASSERT_EQ(ObdAddInstance(&tables), CCM_OK);
    }

    static std::uint32_t Read32(std::uint16_t index, std::uint8_t subindex) {
        std::uint32_t value = 0xDEADBEEF;
        std::uint32_t size = sizeof value;
        EXPECT_EQ(CcmReadObject(index, subindex, &value, &size), CCM_OK) << std::hex << index << "." << int(subindex);
        return value;
    }
};

TEST_F(MasterDictionary, ObjectsAndDefaults) {
    struct Case {
        std::uint16_t index;
        std::uint8_t subindex;
        std::uint32_t value;
    };
    for (const Case& c : {Case{0x1000, 0, kMasterDeviceType}, Case{0x1005, 0, 0x80}, Case{0x1014, 0, 0x80000000u},
                          Case{0x1018, 1, kMasterVendorId}, Case{0x1018, 3, kMasterRevision},
                          Case{0x1018, 4, kMasterSerialNumber}, Case{0x1280, 1, 0x80000000u},
                          Case{0x12FF, 2, 0x80000000u}}) {
        EXPECT_EQ(Read32(c.index, c.subindex), c.value) << std::hex << c.index << "." << int(c.subindex);
    }
    std::uint8_t count = 0;
    std::uint32_t size = 1;
    ASSERT_EQ(CcmReadObject(0x1016, 0, &count, &size), CCM_OK);
    EXPECT_EQ(count, kMasterNodes);
    ASSERT_EQ(CcmReadObject(0x1281, 3, &count, &size), CCM_OK);
    EXPECT_EQ(count, 1);
    char text[32] = {};
    size = sizeof text;
    ASSERT_EQ(CcmReadObject(0x1008, 0, text, &size), CCM_OK);
    EXPECT_STREQ(text, "Kinetra CANopen Master");
    size = sizeof text;
    ASSERT_EQ(CcmReadObject(0x100A, 0, text, &size), CCM_OK);
    EXPECT_STREQ(text, "V1.0");
    const ObdSubEntry* entry = nullptr;
    EXPECT_EQ(ObdGetEntry(0x1016, 128, nullptr, &entry, nullptr), OBD_ERR_SUBINDEX);
    EXPECT_EQ(ObdGetEntry(0x1300, 0, nullptr, &entry, nullptr), OBD_ERR_INDEX);
    EXPECT_EQ(ObdGetEntry(0x5041, 127, nullptr, &entry, nullptr), CCM_OK);
    EXPECT_EQ(ObdGetEntry(0x607A, 127, nullptr, &entry, nullptr), CCM_OK);
}

// The module tables go to the stack with the dictionary, and the objects that configure the
// stack's modules carry their callbacks.
TEST_F(MasterDictionary, ModuleTablesAndTheirObjects) {
    CcmModuleParams params{};
    ConfigureMasterDictionary(&params);
    EXPECT_NE(params.emcpErrorHistory, nullptr);
    EXPECT_EQ(params.emcpErrorHistoryDepth, kMasterErrorHistory);
    EXPECT_NE(params.sdosTable, nullptr);
    EXPECT_EQ(params.sdosCount, 1);
    EXPECT_NE(params.hbcTable, nullptr);
    EXPECT_EQ(params.hbcCount, kMasterNodes);
    EXPECT_NE(params.emccTable, nullptr);
    EXPECT_EQ(params.emccCount, kMasterEmergencyProducers);
    EXPECT_NE(params.nmtmSlaveTable, nullptr);
    EXPECT_EQ(params.nmtmSlaveCount, kMasterSlaves);
    struct Case {
        std::uint16_t index;
        ObdObjectCallback callback;
    };
    for (const Case& c : {Case{0x1003, &EmcpCbPreDefinedErrorField}, Case{0x1014, &EmcpCbConfigEmergencyId},
                          Case{0x1016, &HbcCbConfigHeartbeat}, Case{0x1017, &HbpCbConfigHeartbeat},
                          Case{0x1200, &SdosCbConfigServer}}) {
        const ObdIndexRecord* record = nullptr;
        const ObdSubEntry* entry = nullptr;
        ASSERT_EQ(ObdGetEntry(c.index, 0, &record, &entry, nullptr), CCM_OK) << std::hex << c.index;
        EXPECT_EQ(record->callback, c.callback) << std::hex << c.index;
    }
    std::uint8_t count = 0;
    std::uint32_t size = 1;
    ASSERT_EQ(CcmReadObject(0x1200, 0, &count, &size), CCM_OK);
    EXPECT_EQ(count, 2) << "the default server's two COB-IDs";
    ASSERT_EQ(CcmReadObject(0x1003, 0, &count, &size), CCM_OK);
    EXPECT_EQ(count, 0) << "no error in the history yet";
    const ObdSubEntry* entry = nullptr;
    EXPECT_EQ(ObdGetEntry(0x1200, 3, nullptr, &entry, nullptr), OBD_ERR_SUBINDEX);
    EXPECT_EQ(ObdGetEntry(0x1003, kMasterErrorHistory, nullptr, &entry, nullptr), CCM_OK);
}

TEST_F(MasterDictionary, MasterNeverStoresItsParameters) {
    const std::uint32_t save = 0x65766173;
    const std::uint32_t load = 0x64616F6C;
    EXPECT_EQ(CcmWriteObject(0x1010, 1, &save, 4), OBD_NOTHING_STORED);
    EXPECT_EQ(CcmWriteObject(0x1011, 1, &load, 4), OBD_NOTHING_STORED);
    EXPECT_EQ(CcmWriteObject(0x1011, 1, &save, 4), OBD_ERR_STORE_SIGNATURE);
    EXPECT_EQ(Read32(0x1010, 1), 0u);
    const std::uint32_t type = 1;
    EXPECT_EQ(CcmWriteObject(0x1008, 0, &type, 4), OBD_ERR_NO_WRITE);
}

TEST_F(MasterDictionary, StatuswordsBindToApplicationVariables) {
    std::uint16_t statusword = 0;
    const VarTabEntry bind{VAR_TAKE_SIZE | VAR_TAKE_DATA, 0x5041, 5, 2, &statusword, nullptr, 0};
    ASSERT_EQ(CcmDefineVarTab(&bind, 1), CCM_OK);
    const std::uint16_t value = 0x0237;
    ASSERT_EQ(CcmWriteObject(0x5041, 5, &value, 2), CCM_OK);
    EXPECT_EQ(statusword, 0x0237);
    const VarTabEntry plain{VAR_TAKE_DATA, 0x1017, 0, 0, &statusword, nullptr, 0};
    EXPECT_EQ(CcmDefineVarTab(&plain, 1), OBD_ERR_NO_VARIABLE);
}

// The PDO objects point into the PDO records, which the PDO module binds to their indices; the
// mapping objects take the statusword array and refuse what cannot be mapped.
TEST_F(MasterDictionary, PdoObjectsOverThePdoRecords) {
    CcmModuleParams params{};
    ConfigureMasterDictionary(&params);
    ASSERT_EQ(params.rpdoTable, &MasterRpdo(0));
    ASSERT_EQ(params.tpdoTable, &MasterTpdo(0));
    ASSERT_EQ(params.rpdoCount, kMasterPdos);
    std::vector<CobEntry> receive(8), transmit(8);  // the SYNC consumer's COB
    CobTables cobs{receive.data(), static_cast<std::uint32_t>(receive.size()), transmit.data(),
                   static_cast<std::uint32_t>(transmit.size()), nullptr};
    ASSERT_EQ(CobAddInstance(&cobs), CCM_OK);
    const PdoParams pdo{&MasterRpdo(0), kMasterPdos, &MasterTpdo(0), kMasterPdos, nullptr, 8};
    ASSERT_EQ(PdoAddInstance(&pdo), CCM_OK);
    for (int n = 0; n < kMasterPdos; ++n) {
        EXPECT_EQ(MasterRpdo(n).communicationIndex, 0x1400 + n);
        EXPECT_EQ(MasterTpdo(n).communicationIndex, 0x1800 + n);
        EXPECT_EQ(Read32(static_cast<std::uint16_t>(0x1400 + n), 1), 0x80000000u);
        EXPECT_EQ(Read32(static_cast<std::uint16_t>(0x1A00 + n), 1), 0u);
    }
    std::uint8_t type = 0;
    std::uint32_t size = 1;
    ASSERT_EQ(CcmReadObject(0x1803, 2, &type, &size), CCM_OK);
    EXPECT_EQ(type, 255);

    const std::uint32_t statusword = 0x50410510;
    EXPECT_EQ(CcmWriteObject(0x1600, 1, &statusword, 4), CCM_OK);
    EXPECT_EQ(MasterRpdo(0).mapping[0].value, statusword);
    const std::uint32_t syncId = 0x10050020;
    EXPECT_NE(CcmWriteObject(0x1600, 2, &syncId, 4), CCM_OK) << "not mappable";
    const std::uint32_t tooLong = 0x50410520;
    EXPECT_NE(CcmWriteObject(0x1600, 2, &tooLong, 4), CCM_OK) << "not the object's length";
    const std::uint8_t one = 1;
    EXPECT_EQ(CcmWriteObject(0x1600, 0, &one, 1), CCM_OK);
    EXPECT_EQ(MasterRpdo(0).mappingCount, 1);
    const std::uint8_t none = 0;
    EXPECT_EQ(CcmWriteObject(0x1600, 0, &none, 1), CCM_OK);
    EXPECT_EQ(PdoDeleteInstance(), CCM_OK);
    EXPECT_EQ(CobDeleteInstance(), CCM_OK);
}

}  // namespace
}  // namespace kinetra::link
