// libnodestack.so exports exactly the names of its interface, each found with dlsym, and loads
// without the bridge beside it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ElfExports.h"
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
    "CcmCanEvent",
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
};

std::string LibraryPath() {
    return kinetra::platform::ModuleFolder(&kAnchor) + "/libnodestack.so";
}

using kinetra::test::DynamicExports;

TEST(NodestackExports, EveryNameIsFoundWithDlsym) {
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

}  // namespace
