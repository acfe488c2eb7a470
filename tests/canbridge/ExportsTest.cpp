// libcanbridge.so exports exactly the driver names, each found with dlsym, and nothing of its inside.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ElfExports.h"
#include "kinetra/canbridge/canbridge.h"
#include "kinetra/platform/platform.h"

namespace {

const char kAnchor = 0;

const std::set<std::string> kExports = {
    "CDrv_GetVersion",
    "CDrv_InitializeEx",
    "CDrv_ShutDownEx",
    "CDrv_WriteEx",
    "CDrv_ReadEx",
    "CDrv_StatusEx",
    "CDrv_ReinitCANControllerEx",
    "CDrv_GetLastError",
    "CDrv_RegisterMsgEx",
    "CDrv_Initialize",
    "CDrv_Read",
    "CDrv_RegisterMsg",
    "CDrv_ReinitCANController",
    "CDrv_ShutDown",
    "CDrv_Status",
    "CDrv_Write",
    "CDrv_CallbackFunc",
};

std::string LibraryPath() {
    return kinetra::platform::ModuleFolder(&kAnchor) + "/libcanbridge.so";
}

TEST(CanbridgeExports, EveryNameIsFoundWithDlsym) {
    kinetra::platform::Library library;
    ASSERT_TRUE(library.Open(LibraryPath())) << library.Error();
    for (const std::string& name : kExports) {
        EXPECT_NE(library.Symbol(name.c_str()), nullptr) << name;
    }
}

TEST(CanbridgeExports, NothingElseIsExported) {
    EXPECT_EQ(kinetra::test::DynamicExports(LibraryPath()), kExports);
}

TEST(CanbridgeExports, InsideNamesAreHidden) {
    kinetra::platform::Library library;
    ASSERT_TRUE(library.Open(LibraryPath())) << library.Error();
    for (const char* hidden :
         {"initializeLib", "WaitForAny", "_ZN7kinetra9canbridge10InitializeEPiPK14CdrvInitRecord",
          "_ZN7kinetra9canbridge16SetBackendFolderENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"}) {
        EXPECT_EQ(library.Symbol(hidden), nullptr) << hidden;
    }
}

// Through the library itself: the version, and a start with a refused board type.
TEST(CanbridgeExports, TheLibraryAnswersWithoutABackEnd) {
    kinetra::platform::Library library;
    ASSERT_TRUE(library.Open(LibraryPath())) << library.Error();
    const auto version = reinterpret_cast<CDrvGetVersionFn>(library.Symbol("CDrv_GetVersion"));
    const auto initialize = reinterpret_cast<CDrvInitializeExFn>(library.Symbol("CDrv_InitializeEx"));
    const auto shutDown = reinterpret_cast<CDrvShutDownExFn>(library.Symbol("CDrv_ShutDownEx"));
    ASSERT_NE(version, nullptr);
    ASSERT_NE(initialize, nullptr);
    ASSERT_NE(shutDown, nullptr);
    EXPECT_EQ(version(), kCanbridgeVersion);
    CdrvInitRecord record{};
    record.size = sizeof record;
    record.boardType = 16;
    int handle = 0;
    EXPECT_EQ(initialize(&handle, &record), CDRV_ERR_FAILED);
    EXPECT_EQ(shutDown(handle), CDRV_ERR_FAILED);
}

}  // namespace
