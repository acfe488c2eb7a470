// libnodestack.so exports exactly the names of its interface, each found with dlsym, and loads
// without the bridge beside it; the common patterns of the exports hold through the library.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "ElfExports.h"
#include "kinetra/nodestack/nodestack.h"
#include "kinetra/platform/platform.h"

namespace {

const char kAnchor = 0;

const std::set<std::string> kExports = {
    "CcmInitCANopen",
    "CcmShutDownCANopen",
    "CcmConnectToNet",
    "CcmSendThreadEvent",
    "CcmRegisterErrorCallback",
    "CcmEnterCriticalSectionCcmProcess",
    "CcmLeaveCriticalSectionCcmProcess",
    "CcmEnterCriticalSectionSdocProcess",
    "CcmLeaveCriticalSectionSdocProcess",
    "CcmEnterCriticalSectionPdoProcess",
    "CcmLeaveCriticalSectionPdoProcess",
    "CopGetStackVersion",
    "CdrvInit",
    "CdrvAddInstance",
    "CdrvDeleteInstance",
    "CdrvSetBaudrate",
    "CdrvReset",
    "CdrvDefineCanId",
    "CdrvUndefineCanId",
    "CdrvWriteMsg",
    "CdrvReadMsg",
    "CdrvReleaseMsg",
    "CdrvGetStatus",
    "CdrvResetStatus",
    "CdrvClearRtr",
    "CdrvGetDiagnostic",
    "CdrvUpdateMsg",
    "CobInit",
    "CobAddInstance",
    "CobDeleteInstance",
    "CobCheck",
    "CobDefine",
    "CobUndefine",
    "CobSetParam",
    "CobResetParam",
    "CobClearRtr",
    "CobSend",
    "CobProcessRecvQueue",
    "CobProcessMsg",
    "CobProcessCANState",
    "ObdInit",
    "ObdAddInstance",
    "ObdDeleteInstance",
    "ObdGetEntry",
    "ObdSetSdoAccess",
    "ObdWriteEntry",
    "ObdReadEntry",
    "CcmWriteObject",
    "CcmReadObject",
    "ObdCallObjectCallback",
    "ObdAccessOdPart",
    "ObdDefineVar",
    "CcmDefineVarTab",
    "ObdSearchVarEntry",
    "ObdGetVarEntry",
    "ObdGetVarEntryMapp",
    "ObdGetVarEntryArray",
    "ObdGetObjectDataPtr",
    "ObdGetObjectClass",
    "ObdGetObjectSize",
    "ObdGetStrLen",
    "ObdGetDataSize",
    "ObdInitVarEntry",
    "ObdGetObjectData",
    "ObdGetNumObjectData",
    "ObdSetObjectData",
    "ObdSetNumObjectData",
    "ObdGetNodeState",
    "ObdSetNodeState",
    "ObdGetNodeId",
    "ObdSetNodeId",
    "ObdInitModuleTab",
    "ObdSetStoreLoadObjCallback",
    "CcmInitStore",
    "CcmStoreCheckArchivState",
    "CcmStoreRestoreDefault",
    "CcmCbStore",
    "CcmCbRestore",
    "CcmSdocDefineClientTab",
    "CcmSdocStartTransfer",
    "CcmSdocGetState",
    "CcmSdocAbort",
    "SdocInit",
    "SdocAddInstance",
    "SdocDeleteInstance",
    "SdocNmtEvent",
    "SdocDefineClient",
    "SdocUndefineClient",
    "SdocCbConfigClient",
    "SdocInitTransfer",
    "SdocGetState",
    "SdocAbort",
    "SdocProcess",
    "NmtInit",
    "NmtAddInstance",
    "NmtDeleteInstance",
    "NmtExecCommand",
    "NmtSetResetNodeGuardCallback",
    "NmtUpdateErrCtrlData",
    "NmtTriggerBootup",
    "NmtGetActiveErrorProtocoll",
    "NmtSetActiveErrorProtocoll",
    "NmtSetErrorProtocollCallback",
    "NmtResetErrorControlCob",
    "NmtmInit",
    "NmtmAddInstance",
    "NmtmDeleteInstance",
    "NmtmSetEventCallback",
    "NmtmAddSlaveNode",
    "NmtmDeleteSlaveNode",
    "NmtmConfigLgm",
    "NmtmTriggerNodeGuard",
    "NmtmGetSlaveInfo",
    "NmtmSendCommand",
    "NmtmProcess",
    "CcmInitNmtm",
    "CcmDefineSlaveTab",
    "CcmRemoveSlave",
    "CcmSendNmtCommand",
    "CcmTriggerNodeGuard",
    "CcmConfigLgm",
    "PdoInit",
    "PdoAddInstance",
    "PdoDeleteInstance",
    "PdoNmtEvent",
    "PdoDefineCallback",
    "PdoSend",
    "PdoSignalDynPdo",
    "PdoSignalVar",
    "PdoProcessCheckVar",
    "PdoProcessAsync",
    "PdoProcessSync",
    "PdoSendSync",
    "PdoSetSyncCallback",
    "PdoCbConfigCommu",
    "PdoCbConfigMapp",
    "PdoCbCfgSyncId",
    "PdoCbCfgSyncWindow",
    "PdoCbCfgSyncCycle",
    "CcmDefinePdoTab",
    "CcmSignalCheckVar",
    "CcmSignalVar",
    "CcmSendPdo",
    "CcmInitSyncConsumer",
    "CcmConfigSyncConsumer",
    "CcmConfigSyncProducer",
    "CcmLssmSwitchMode",
    "CcmLssmConfigureNodeId",
    "CcmLssmConfigureBitTiming",
    "CcmLssmActivateBitTiming",
    "CcmLssmStore",
    "CcmLssmInquireIdentity",
    "CcmLssmIdentifySlave",
    "CcmLssmConfigureSlave",
    "LssmInit",
    "LssmAddInstance",
    "LssmDeleteInstance",
    "LssmSwitchModeGlobal",
    "LssmSwitchModeSelective",
    "LssmConfigureNodeId",
    "LssmConfigureBitTiming",
    "LssmActivateBitTiming",
    "LssmStoreConfiguration",
    "LssmInquireIdentity",
    "LssmIdentifyRemoteSlave",
    "LssmIdentifyNonCfgSlave",
    "LssmProcess",
    "SdosInit",
    "SdosAddInstance",
    "SdosDeleteInstance",
    "SdosNmtEvent",
    "SdosDefineServer",
    "SdosUndefineServer",
    "SdosCbConfigServer",
    "SdosAbort",
    "SdosProcess",
    "EmcpInit",
    "EmcpAddInstance",
    "EmcpDeleteInstance",
    "EmcpNmtEvent",
    "EmcpSendEmergency",
    "EmcpCbConfigEmergencyId",
    "EmcpCbPreDefinedErrorField",
    "EmccInit",
    "EmccAddInstance",
    "EmccDeleteInstance",
    "EmccNmtEvent",
    "EmccSetEventCallback",
    "EmccAddProducerNode",
    "EmccDeleteProducerNode",
    "CcmInitEmcc",
    "CcmEmccDefineProducerTab",
    "HbcInit",
    "HbcAddInstance",
    "HbcDeleteInstance",
    "HbcNmtEvent",
    "HbcProcess",
    "HbcGetNodeState",
    "HbcCbConfigHeartbeat",
    "HbcSetEventCallback",
    "CcmInitHbc",
    "CcmInitHbcEx",
    "CcmHbcDefineProducerTab",
    "HbpInit",
    "HbpAddInstance",
    "HbpDeleteInstance",
    "HbpNmtEvent",
    "HbpProcess",
    "HbpCbConfigHeartbeat",
    "CcmConfigHbp",
};

std::string LibraryPath() {
    return kinetra::platform::ModuleFolder(&kAnchor) + "/libnodestack.so";
}

using kinetra::test::DynamicExports;

TEST(NodestackExports, EveryNameIsFoundWithDlsym) {
    EXPECT_EQ(kExports.size(), 210u) << "the stack's interface";
    kinetra::platform::Library library;
    ASSERT_TRUE(library.Open(LibraryPath())) << library.Error();
    for (const std::string& name : kExports) {
        EXPECT_NE(library.Symbol(name.c_str()), nullptr) << name;
    }
}

TEST(NodestackExports, NothingElseIsExported) {
    EXPECT_EQ(DynamicExports(LibraryPath()), kExports);
    kinetra::platform::Library library;
    ASSERT_TRUE(library.Open(LibraryPath())) << library.Error();
    for (const char* hidden : {"WaitForAny", "_ZN7kinetra9nodestack13CdrvUseBridgeEPKNS0_10CdrvBridgeE",
                               "_ZN7kinetra9nodestack13CcmUseModulesEPKNS0_10CcmModulesE"}) {
        EXPECT_EQ(library.Symbol(hidden), nullptr) << hidden;
    }
}

TEST(NodestackExports, VersionThroughTheLibrary) {
    kinetra::platform::Library library;
    ASSERT_TRUE(library.Open(LibraryPath())) << library.Error();
    const auto version = reinterpret_cast<int (*)()>(library.Symbol("CopGetStackVersion"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 0x3005);
}

// Every module's Init export with a null pointer returns 0 and changes nothing.
TEST(NodestackExports, EveryModuleInitTakesANullPointer) {
    kinetra::platform::Library library;
    ASSERT_TRUE(library.Open(LibraryPath())) << library.Error();
    for (const char* name : {"CdrvInit", "CobInit", "ObdInit", "SdocInit", "SdosInit", "PdoInit", "NmtInit",
                             "NmtmInit", "HbcInit", "HbpInit", "EmccInit", "EmcpInit", "LssmInit"}) {
        const auto init = reinterpret_cast<int (*)(const void*)>(library.Symbol(name));
        ASSERT_NE(init, nullptr) << name;
        EXPECT_EQ(init(nullptr), CCM_OK) << name;
    }
}

// The no-operation exports return 0 whatever they are given.
TEST(NodestackExports, NoOperationExportsReturnZero) {
    kinetra::platform::Library library;
    ASSERT_TRUE(library.Open(LibraryPath())) << library.Error();
    for (const char* name : {"ObdDeleteInstance", "CobDeleteInstance", "HbpDeleteInstance", "CcmStoreRestoreDefault"}) {
        const auto call = reinterpret_cast<int (*)()>(library.Symbol(name));
        ASSERT_NE(call, nullptr) << name;
        EXPECT_EQ(call(), CCM_OK) << name;
    }
    for (const char* name : {"CdrvClearRtr", "CdrvGetDiagnostic", "CdrvUpdateMsg"}) {
        const auto call = reinterpret_cast<int (*)(std::uintptr_t)>(library.Symbol(name));
        ASSERT_NE(call, nullptr) << name;
        for (const std::uintptr_t argument : {std::uintptr_t{0}, std::uintptr_t{1}, ~std::uintptr_t{0}}) {
            EXPECT_EQ(call(argument), CCM_OK) << name << " " << argument;
        }
    }
    const auto emccNmtEvent = reinterpret_cast<int (*)(int)>(library.Symbol("EmccNmtEvent"));
    ASSERT_NE(emccNmtEvent, nullptr);
    for (const int event : {0, 1, 3, 4, 5, 16, 32, 48, -1}) {
        EXPECT_EQ(emccNmtEvent(event), CCM_OK) << event;
    }
}

}  // namespace
