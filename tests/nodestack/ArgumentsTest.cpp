// Null pointers given to the exports of the running stack: every export whose parameters hold a
// pointer refuses a null one with its code, or does what the interface gives null to mean, and the
// stack works on unchanged afterwards. The table names every such export of the public header.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FakeStack.h"

namespace kinetra::nodestack::test {
namespace {

constexpr std::uint16_t kClient = 0x1281;
constexpr std::uint32_t kRequestId = 0x601;
constexpr std::uint32_t kAnswerId = 0x581;

// One call: the export's name first (a word may follow), the call, the result it must give.
struct NullCall {
    const char* name;
    std::function<std::intptr_t()> call;
    std::intptr_t result;
};

template <typename T>
std::intptr_t Address(T* pointer) {
    return reinterpret_cast<std::intptr_t>(pointer);
}

std::vector<NullCall> NullCalls() {
    static std::uint8_t byte = 0;
    static std::uint32_t size = 4;
    static std::uint32_t value = 0;
    static const ObdSubEntry entry{0, OBD_UNSIGNED32, OBD_READ, nullptr, &value};
    return {
        // Frame.
        {"CcmInitCANopen", [] { return CcmInitCANopen(nullptr, 1); }, CCM_ERR_DRIVER_START},
        // Driver layer.
        {"CdrvInit", [] { return CdrvInit(nullptr); }, CCM_OK},
        {"CdrvAddInstance", [] { return CdrvAddInstance(nullptr); }, CCM_ERR_DRIVER_START},
        {"CdrvSetBaudrate", [] { return CdrvSetBaudrate(nullptr, 0, 0); }, CCM_ERR_NO_BTR},
        {"CdrvDefineCanId", [] { return CdrvDefineCanId(nullptr); }, CCM_ERR_DRIVER_START},
        {"CdrvUndefineCanId", [] { return CdrvUndefineCanId(nullptr); }, CCM_ERR_DRIVER_START},
        {"CdrvWriteMsg", [] { return CdrvWriteMsg(nullptr); }, CCM_ERR_DRIVER_START},
        {"CdrvReadMsg", [] { return CdrvReadMsg(nullptr); }, CCM_ERR_DRIVER_START},
        {"CdrvReleaseMsg", [] { return CdrvReleaseMsg(nullptr); }, CCM_ERR_DRIVER_START},
        {"CdrvGetStatus", [] { return CdrvGetStatus(nullptr); }, CCM_ERR_DRIVER_START},
        // COB layer.
        {"CobInit", [] { return CobInit(nullptr); }, CCM_OK},
        {"CobAddInstance", [] { return CobAddInstance(nullptr); }, COB_ERR_NOT_DEFINED},
        {"CobCheck", [] { return CobCheck(0x181, nullptr); }, COB_ERR_NOT_DEFINED},
        {"CobDefine", [] { return CobDefine(nullptr); }, COB_ERR_NOT_DEFINED},
        {"CobSetParam", [] { return CobSetParam(nullptr); }, COB_ERR_NOT_DEFINED},
        {"CobResetParam", [] { return CobResetParam(nullptr); }, COB_ERR_NOT_DEFINED},
        {"CobProcessMsg", [] { return CobProcessMsg(nullptr); }, COB_ERR_TYPE},
        // Object dictionary.
        {"ObdInit", [] { return ObdInit(nullptr); }, CCM_OK},
        {"ObdAddInstance", [] { return ObdAddInstance(nullptr); }, OBD_ERR_END_MARKER},
        {"ObdGetEntry outputs not wanted", [] { return ObdGetEntry(0x1000, 0, nullptr, nullptr, nullptr); },
         CCM_OK},
        {"ObdWriteEntry", [] { return ObdWriteEntry(0x1010, 1, nullptr, 4); }, OBD_ERR_SIZE},
        {"ObdReadEntry buffer", [] { return ObdReadEntry(0x1000, 0, nullptr, &size); }, OBD_ERR_SIZE},
        {"ObdReadEntry size", [] { return ObdReadEntry(0x1000, 0, &value, nullptr); }, OBD_ERR_SIZE},
        {"CcmWriteObject", [] { return CcmWriteObject(0x1010, 1, nullptr, 4); }, OBD_ERR_SIZE},
        {"CcmReadObject buffer", [] { return CcmReadObject(0x1000, 0, nullptr, &size); }, OBD_ERR_SIZE},
        {"CcmReadObject size", [] { return CcmReadObject(0x1000, 0, &value, nullptr); }, OBD_ERR_SIZE},
        {"ObdCallObjectCallback record", [] { return ObdCallObjectCallback(&CcmCbStore, nullptr); },
         OBD_ERR_INDEX},
        {"ObdCallObjectCallback without a callback", [] { return ObdCallObjectCallback(nullptr, nullptr); },
         CCM_OK},
        {"ObdDefineVar", [] { return ObdDefineVar(nullptr); }, OBD_ERR_NO_VARIABLE},
        {"CcmDefineVarTab", [] { return CcmDefineVarTab(nullptr, 1); }, OBD_ERR_NO_VARIABLE},
        {"CcmDefineVarTab of no entries", [] { return CcmDefineVarTab(nullptr, 0); }, CCM_OK},
        {"ObdSearchVarEntry", [] { return ObdSearchVarEntry(0x1000, 0, nullptr); }, OBD_ERR_NO_VARIABLE},
        {"ObdGetVarEntry entry",
         [] {
             ObdVarRecord* record = nullptr;
             return ObdGetVarEntry(nullptr, 0, &record);
         },
         OBD_ERR_NO_VARIABLE},
        {"ObdGetVarEntry record", [] { return ObdGetVarEntry(&entry, 0, nullptr); }, OBD_ERR_NO_VARIABLE},
        {"ObdGetVarEntryMapp", [] { return Address(ObdGetVarEntryMapp(nullptr, 0x10000020)); }, 0},
        {"ObdGetVarEntryArray", [] { return Address(ObdGetVarEntryArray(nullptr, 1)); }, 0},
        {"ObdGetObjectDataPtr", [] { return Address(ObdGetObjectDataPtr(nullptr, 0)); }, 0},
        {"ObdGetObjectSize", [] { return static_cast<std::intptr_t>(ObdGetObjectSize(nullptr, 0)); }, 0},
        {"ObdGetStrLen",
         [] { return static_cast<std::intptr_t>(ObdGetStrLen(nullptr, 8, OBD_VISIBLE_STRING)); }, 0},
        {"ObdGetDataSize", [] { return static_cast<std::intptr_t>(ObdGetDataSize(nullptr, 0)); }, 0},
        {"ObdInitVarEntry", [] { return ObdInitVarEntry(nullptr, OBD_UNSIGNED32, 4); }, OBD_ERR_NO_VARIABLE},
        {"ObdGetObjectData destination", [] { return ObdGetObjectData(nullptr, &value, 4, OBD_UNSIGNED32); },
         OBD_ERR_SIZE},
        {"ObdGetObjectData source", [] { return ObdGetObjectData(&value, nullptr, 4, OBD_UNSIGNED32); },
         OBD_ERR_SIZE},
        {"ObdGetNumObjectData", [] { return ObdGetNumObjectData(&value, nullptr, OBD_UNSIGNED32); },
         OBD_ERR_SIZE},
        {"ObdSetObjectData", [] { return ObdSetObjectData(nullptr, &value, 4, OBD_UNSIGNED32); },
         OBD_ERR_SIZE},
        {"ObdSetNumObjectData", [] { return ObdSetNumObjectData(nullptr, &value, OBD_UNSIGNED32); },
         OBD_ERR_SIZE},
        {"ObdInitModuleTab", [] { return ObdInitModuleTab(nullptr); }, OBD_ERR_INDEX},
        {"CcmCbStore", [] { return CcmCbStore(nullptr); }, OBD_ERR_INDEX},
        {"CcmCbRestore", [] { return CcmCbRestore(nullptr); }, OBD_ERR_INDEX},
        // SDO client.
        {"CcmSdocDefineClientTab", [] { return CcmSdocDefineClientTab(nullptr, 0); }, SDOC_ERR_ARGUMENT},
        {"CcmSdocStartTransfer", [] { return CcmSdocStartTransfer(nullptr); }, SDOC_ERR_ARGUMENT},
        {"CcmSdocGetState state", [] { return CcmSdocGetState(kClient, nullptr, &value); },
         SDOC_ERR_ARGUMENT},
        {"CcmSdocGetState abort code", [] { return CcmSdocGetState(kClient, &value, nullptr); },
         SDOC_ERR_ARGUMENT},
        {"SdocInit", [] { return SdocInit(nullptr); }, CCM_OK},
        {"SdocAddInstance", [] { return SdocAddInstance(nullptr); }, SDOC_ERR_ARGUMENT},
        {"SdocDefineClient", [] { return SdocDefineClient(nullptr); }, SDOC_ERR_ARGUMENT},
        {"SdocCbConfigClient", [] { return SdocCbConfigClient(nullptr); }, OBD_ERR_INDEX},
        {"SdocInitTransfer", [] { return SdocInitTransfer(nullptr); }, SDOC_ERR_ARGUMENT},
        {"SdocGetState state", [] { return SdocGetState(kClient, nullptr, &value); }, SDOC_ERR_ARGUMENT},
        {"SdocGetState abort code", [] { return SdocGetState(kClient, &value, nullptr); }, SDOC_ERR_ARGUMENT},
        {"SdocProcess without a next-due time", [] { return SdocProcess(nullptr); }, CCM_OK},
        // PDOs and SYNC.
        {"PdoInit", [] { return PdoInit(nullptr); }, CCM_OK},
        {"PdoAddInstance", [] { return PdoAddInstance(nullptr); }, PDO_ERR_MAX_MAPPING},
        {"PdoSignalVar", [] { return PdoSignalVar(nullptr); }, PDO_ERR_NO_VARIABLE},
        {"PdoProcessCheckVar without a flag", [] { return PdoProcessCheckVar(0, nullptr); }, CCM_OK},
        {"PdoProcessAsync without a next-due time", [] { return PdoProcessAsync(nullptr); }, CCM_OK},
        {"PdoProcessSync without a next-due time", [] { return PdoProcessSync(nullptr); }, CCM_OK},
        {"PdoCbConfigCommu", [] { return PdoCbConfigCommu(nullptr); }, OBD_ERR_INDEX},
        {"PdoCbConfigMapp", [] { return PdoCbConfigMapp(nullptr); }, OBD_ERR_INDEX},
        {"PdoCbCfgSyncId", [] { return PdoCbCfgSyncId(nullptr); }, OBD_ERR_INDEX},
        {"PdoCbCfgSyncCycle", [] { return PdoCbCfgSyncCycle(nullptr); }, OBD_ERR_INDEX},
        {"PdoCbCfgSyncWindow", [] { return PdoCbCfgSyncWindow(nullptr); }, OBD_ERR_INDEX},
        {"CcmDefinePdoTab", [] { return CcmDefinePdoTab(nullptr, 1); }, PDO_ERR_NOT_FOUND},
        {"CcmDefinePdoTab of no entries", [] { return CcmDefinePdoTab(nullptr, 0); }, CCM_OK},
        {"CcmSignalVar", [] { return CcmSignalVar(nullptr); }, PDO_ERR_NO_VARIABLE},
        // LSS master.
        {"CcmLssmSwitchMode selective", [] { return CcmLssmSwitchMode(LSS_MODE_SELECTIVE, nullptr); },
         LSS_ERR_BAD_MODE},
        {"CcmLssmConfigureBitTiming: nothing to configure", [] { return CcmLssmConfigureBitTiming(nullptr); },
         CCM_OK},
        {"CcmLssmInquireIdentity identity",
         [] { return CcmLssmInquireIdentity(LSS_FLAG_VENDOR | LSS_FLAG_NODE_ID, nullptr, &byte); },
         LSS_ERR_SELECTOR},
        {"CcmLssmInquireIdentity node id",
         [] {
             LssIdentity identity{};
             return CcmLssmInquireIdentity(LSS_FLAG_NODE_ID, &identity, nullptr);
         },
         LSS_ERR_SELECTOR},
        // Null: identify the non-configured slaves; none answers here.
        {"CcmLssmIdentifySlave: the non-configured slaves", [] { return CcmLssmIdentifySlave(nullptr); },
         LSS_ERR_NO_ANSWER},
        {"CcmLssmConfigureSlave without a bit timing",
         [] { return CcmLssmConfigureSlave(LSS_NODE_UNCHANGED, nullptr, 0, 0); }, CCM_OK},
        {"LssmInit", [] { return LssmInit(nullptr); }, CCM_OK},
        {"LssmAddInstance", [] { return LssmAddInstance(nullptr); }, LSS_ERR_BAD_MODE},
        {"LssmSwitchModeSelective", [] { return LssmSwitchModeSelective(nullptr); }, LSS_ERR_BAD_MODE},
        {"LssmConfigureBitTiming", [] { return LssmConfigureBitTiming(nullptr); }, CCM_ERR_NO_BTR},
        {"LssmIdentifyRemoteSlave", [] { return LssmIdentifyRemoteSlave(nullptr); }, LSS_ERR_BAD_MODE},
        {"LssmProcess without a next-due time", [] { return LssmProcess(nullptr); }, CCM_OK},
        // NMT and NMT master.
        {"NmtInit", [] { return NmtInit(nullptr); }, CCM_OK},
        {"NmtAddInstance", [] { return NmtAddInstance(nullptr); }, CCM_ERR_NODE_ID},
        {"NmtResetErrorControlCob", [] { return NmtResetErrorControlCob(0, nullptr, 0, nullptr); },
         COB_ERR_NOT_DEFINED},
        {"NmtmInit", [] { return NmtmInit(nullptr); }, CCM_OK},
        {"NmtmAddInstance", [] { return NmtmAddInstance(nullptr); }, NMTM_ERR_NO_SLAVE},
        {"NmtmConfigLgm", [] { return NmtmConfigLgm(5, nullptr); }, NMTM_ERR_NO_SLAVE},
        {"NmtmGetSlaveInfo", [] { return NmtmGetSlaveInfo(5, nullptr); }, NMTM_ERR_NO_SLAVE},
        {"NmtmProcess without a next-due time", [] { return NmtmProcess(nullptr); }, CCM_OK},
        {"CcmDefineSlaveTab", [] { return CcmDefineSlaveTab(nullptr, 1); }, NMTM_ERR_NO_SLAVE},
        {"CcmDefineSlaveTab of no entries", [] { return CcmDefineSlaveTab(nullptr, 0); }, CCM_OK},
        {"CcmRemoveSlave", [] { return CcmRemoveSlave(nullptr); }, NMTM_ERR_NO_SLAVE},
        {"CcmConfigLgm", [] { return CcmConfigLgm(5, nullptr); }, NMTM_ERR_NO_SLAVE},
        // SDO server.
        {"SdosInit", [] { return SdosInit(nullptr); }, CCM_OK},
        {"SdosAddInstance", [] { return SdosAddInstance(nullptr); }, SDOS_ERR_NOT_FOUND},
        {"SdosDefineServer", [] { return SdosDefineServer(nullptr); }, SDOS_ERR_NOT_FOUND},
        {"SdosCbConfigServer", [] { return SdosCbConfigServer(nullptr); }, OBD_ERR_INDEX},
        {"SdosProcess without a next-due time", [] { return SdosProcess(nullptr); }, CCM_OK},
        // Emergencies.
        {"EmcpInit", [] { return EmcpInit(nullptr); }, CCM_OK},
        {"EmcpAddInstance", [] { return EmcpAddInstance(nullptr); }, OBD_ERR_INDEX},
        {"EmcpSendEmergency", [] { return EmcpSendEmergency(nullptr); }, OBD_ERR_INDEX},
        {"EmcpCbConfigEmergencyId", [] { return EmcpCbConfigEmergencyId(nullptr); }, OBD_ERR_INDEX},
        {"EmcpCbPreDefinedErrorField", [] { return EmcpCbPreDefinedErrorField(nullptr); }, OBD_ERR_INDEX},
        {"EmccInit", [] { return EmccInit(nullptr); }, CCM_OK},
        {"EmccAddInstance", [] { return EmccAddInstance(nullptr); }, EMCC_ERR_NODE_ID},
        {"CcmEmccDefineProducerTab", [] { return CcmEmccDefineProducerTab(nullptr, 1); }, EMCC_ERR_NODE_ID},
        {"CcmEmccDefineProducerTab of no entries", [] { return CcmEmccDefineProducerTab(nullptr, 0); },
         CCM_OK},
        // Heartbeat consumer and producer.
        {"HbcInit", [] { return HbcInit(nullptr); }, CCM_OK},
        {"HbcAddInstance", [] { return HbcAddInstance(nullptr); }, HBC_ERR_ENTRY},
        {"HbcProcess without a next-due time", [] { return HbcProcess(nullptr); }, CCM_OK},
        {"HbcGetNodeState without a state", [] { return HbcGetNodeState(5, nullptr); }, HBC_ERR_NOT_WATCHED},
        {"HbcCbConfigHeartbeat", [] { return HbcCbConfigHeartbeat(nullptr); }, OBD_ERR_INDEX},
        {"CcmHbcDefineProducerTab", [] { return CcmHbcDefineProducerTab(nullptr, 1); }, HBC_ERR_ENTRY},
        {"CcmHbcDefineProducerTab of no entries", [] { return CcmHbcDefineProducerTab(nullptr, 0); }, CCM_OK},
        {"HbpInit", [] { return HbpInit(nullptr); }, CCM_OK},
        {"HbpAddInstance", [] { return HbpAddInstance(nullptr); }, CCM_ERR_NODE_ID},
        {"HbpProcess without a next-due time", [] { return HbpProcess(nullptr); }, CCM_OK},
        {"HbpCbConfigHeartbeat", [] { return HbpCbConfigHeartbeat(nullptr); }, OBD_ERR_INDEX},
    };
}

// The exports of the public header whose parameter lists hold a pointer (`*`); callbacks, whose
// types hide their pointers, are not among them.
std::set<std::string> ExportsTakingPointers() {
    std::ifstream file(NODESTACK_HEADER);
    std::string text;
    for (std::string line; std::getline(file, line);) {
        text += line.substr(0, line.find("//")) + ' ';
    }
    // Each declaration: NODESTACK_API, its result type, the name, the parameter list, ';'.
    constexpr std::string_view kApi = "NODESTACK_API";
    const auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    std::set<std::string> names;
    for (std::size_t at = text.find(kApi); at != std::string::npos; at = text.find(kApi, at)) {
        at += kApi.size();
        const std::size_t open = text.find('(', at);
        const std::size_t close = text.find(')', open == std::string::npos ? at : open);
        if (open == std::string::npos || close == std::string::npos ||
            text.find_first_of(";#", at) < open) {
            continue;
        }
        const std::size_t end = text.find_first_not_of(' ', close + 1);
        if (end == std::string::npos || text[end] != ';') {
            continue;
        }
        std::size_t nameEnd = open;
        while (nameEnd > at && text[nameEnd - 1] == ' ') {
            --nameEnd;
        }
        std::size_t nameBegin = nameEnd;
        while (nameBegin > at && isWordChar(text[nameBegin - 1])) {
            --nameBegin;
        }
        if (nameBegin < nameEnd && text.substr(open + 1, close - open - 1).find('*') != std::string::npos) {
            names.insert(text.substr(nameBegin, nameEnd - nameBegin));
        }
    }
    return names;
}

class NullArguments : public FakeStack {
  protected:
    NullArguments() : FakeStack(kRequestId, kAnswerId) {}
};

TEST_F(NullArguments, AreRefusedAndChangeNothing) {
    const std::uint32_t state = static_cast<std::uint32_t>(ObdGetNodeState());
    std::set<std::string> tabled;
    for (const NullCall& c : NullCalls()) {
        SCOPED_TRACE(c.name);
        const std::string name(c.name);
        tabled.insert(name.substr(0, name.find_first_of(" :")));
        EXPECT_EQ(c.call(), c.result);
    }
    const std::set<std::string> exports = ExportsTakingPointers();
    ASSERT_GT(exports.size(), 100u) << "the header was read";
    for (const std::string& name : exports) {
        EXPECT_EQ(tabled.count(name), 1u) << name << " takes a pointer but has no null call";
    }

    // The stack works on: its dictionary, its state, and an SDO transfer to the end.
    EXPECT_EQ(static_cast<std::uint32_t>(ObdGetNodeState()), state);
    std::uint32_t deviceType = 0;
    std::uint32_t size = sizeof deviceType;
    ASSERT_EQ(CcmReadObject(0x1000, 0, &deviceType, &size), CCM_OK);
    EXPECT_EQ(deviceType, 0x00020192u);
    const SdocClientEntry client{0x0F, 0, kClient, kAnswerId, kRequestId, 1};
    ASSERT_EQ(CcmSdocDefineClientTab(&client, 1), CCM_OK);
    std::uint32_t value = 0;
    const SdoTransfer t{kClient, 0x2000, 1, &value, sizeof value, 0, SDO_UPLOAD, nullptr};
    ASSERT_EQ(CcmSdocStartTransfer(&t), CCM_OK);
    ASSERT_TRUE(WaitForRequests(1));
    Answer({0x43, 0x00, 0x20, 0x01, 0x78, 0x56, 0x34, 0x12});
    std::uint32_t transferState = SDO_BUSY;
    std::uint32_t abortCode = 0;
    ASSERT_TRUE(bridge.WaitUntil([&] {
        EXPECT_EQ(CcmSdocGetState(kClient, &transferState, &abortCode), CCM_OK);
        return transferState != SDO_BUSY;
    }));
    EXPECT_EQ(transferState, SDO_DONE);
    EXPECT_EQ(value, 0x12345678u);
}

}  // namespace
}  // namespace kinetra::nodestack::test
