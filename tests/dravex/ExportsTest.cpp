// libdravex2.so exports exactly the names of its interface, each found with dlsym.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ElfExports.h"
#include "kinetra/platform/platform.h"

namespace {

// Only its address is used, to find the folder of this test module, where libdravex2.so is
// expected to be.
const char kAnchor = 0;

// The complete interface. It is checked both through dlsym and against the file's export list, so
// names added to or removed from the library must be mirrored here.
const std::set<std::string> kExports = {
    "drxInit",
    "drxGetVersion",
    "drxClose",
    "drxCILibLoad",
    "drxCILibInit",
    "drxCILibGetVersion",
    "drxCILibClose",
    "drxCILibFree",
    "drxCIGetNumDevices",
    "drxCIDeviceGetInfo",
    "drxCIDeviceOpen",
    "drxCIDeviceClose",
    "drxCIChannelOpen",
    "drxCIChannelGetStatus",
    "drxCIChannelClose",
    "drxCIChannelSetParams",
    "drxCIChannelGetParams",
    "drxCIChannelStartComm",
    "drxCIChannelStopComm",
    "drxCIChannelGetCommStatus",
    "drxCIChannelEnumMC",
    "drxMCConnect",
    "drxMCDisconnect",
    "drxMCSetParam",
    "drxMCGetParam",
    "DravexMCGetRegister",
    "DravexMCSetRegister",
    "DravexMCSetEventHandler",
    "drxMCCEDCSetStatusWordEventHandler",
    "drxMCCEDCSetErrorEventHandler",
    "drxMCCEDDSetNodeID",
    "drxMCCESCGetLastError",
    // drive-profile register functions
    "drxMCCEDCSetControlWord",
    "drxMCCEDCGetControlWord",
    "drxMCCEDCGetStatusWord",
    "drxMCCEDCSetCurrentMode",
    "drxMCCEDCGetCurrentMode",
    "drxMCCEDCSetRemoteControl",
    "drxMCCEDCGetRemoteControl",
    "drxMCCEDCSetCommandSource",
    "drxMCCEDCGetCommandSource",
    "drxMCCEDCGetStatus",
    "drxMCCEDCSetModeOfOperation",
    "drxMCCEDCGetModeOfOperation",
    "drxMCCEDDGetSupportedDriveModes",
    "drxMCCEDDSetDIOPolarity",
    "drxMCCEDDGetDIOPolarity",
    "drxMCCEDDGetDIOValue",
    "drxMCCEDDSetGPIOPolarity",
    "drxMCCEDDGetGPIOPolarity",
    "drxMCCEDDSetGPIOValue",
    "drxMCCEDDGetGPIOValue",
    "drxMCCEDDSetGPIOSelect",
    "drxMCCEDDGetGPIOSelect",
    "drxMCCEDDGetAnalog1Value",
    "drxMCCEDDGetAnalog2Value",
    "drxMCCEDDGetNodeID",
    "drxMCCEDDGetDeviceName",
    "drxMCCEDDGetHardwareVersion",
    "drxMCCEDDGetSoftwareVersion",
    "drxMCCEENSetMotorRatedCurrent",
    "drxMCCEENGetMotorRatedCurrent",
    "drxMCCEENSetMaximumCurrent",
    "drxMCCEENGetMaximumCurrent",
    "drxMCCEENGetActualCurrent",
    "drxMCCEENSetMinimumDCLCVoltage",
    "drxMCCEENGetMinimumDCLCVoltage",
    "drxMCCEENSetMaximumDCLCVoltage",
    "drxMCCEENGetMaximumDCLCVoltage",
    "drxMCCEENGetActualDCLCVoltage",
    "drxMCCEENSetMinimumTemperature",
    "drxMCCEENGetMinimumTemperature",
    "drxMCCEENSetMaximumTemperature",
    "drxMCCEENGetMaximumTemperature",
    "drxMCCEENGetActualTemperature",
    "drxMCCEFGSetPosEncResolution",
    "drxMCCEFGGetPosEncResolution",
    "drxMCCEFGSetPosEncType",
    "drxMCCEFGGetPosEncType",
    "drxMCCEFGSetPosEncSwapMode",
    "drxMCCEFGGetPosEncSwapMode",
    "drxMCCEFGSetPolarity",
    "drxMCCEFGGetPolarity",
    "drxMCCEFGSetHallsOffset",
    "drxMCCEFGGetHallsOffset",
    "drxMCCEMDSetMotorType",
    "drxMCCEMDGetMotorType",
    "drxMCCEMDSetMotorPairPoles",
    "drxMCCEMDGetMotorPairPoles",
    "drxMCCEMDSetMotorConnection",
    "drxMCCEMDGetMotorConnection",
    "drxMCCEMDSetMotorPhasingCurrent",
    "drxMCCEMDGetMotorPhasingCurrent",
    "drxMCCEMDSetMotorPhasingTime",
    "drxMCCEMDGetMotorPhasingTime",
    "drxMCCEMDSetMotorPhasingMode",
    "drxMCCEMDGetMotorPhasingMode",
    "drxMCCEMDSetMotorPhasingType",
    "drxMCCEMDGetMotorPhasingType",
    "drxMCCESCSetCANBaudRate",
    "drxMCCESCGetCANBaudRate",
    "drxMCCESCSetSoftwareNodeID",
    "drxMCCESCGetSoftwareNodeID",
    "drxMCCESCSaveParamsToNVM",
    "drxMCCESCRestoreDefaultParams",
    "drxMCCESCLoadParamsFromNVM",
    "drxMCCESCGetNodeID",
    "drxMCCFPOGetDemandPosition",
    "drxMCCFPOGetActualPosition",
    "drxMCCFPOSetFollowingErrorWindow",
    "drxMCCFPOGetFollowingErrorWindow",
    "drxMCCFPOSetFollowingErrorTimeout",
    "drxMCCFPOGetFollowingErrorTimeout",
    "drxMCCFPOSetPositionWindow",
    "drxMCCFPOGetPositionWindow",
    "drxMCCFPOSetPositionWindowTime",
    "drxMCCFPOGetPositionWindowTime",
    "drxMCCFPOSetControlParams",
    "drxMCCFPOGetControlParams",
    "drxMCCFVEGetDemandVelocity",
    "drxMCCFVEGetActualVelocity",
    "drxMCCFVESetVelocityWindow",
    "drxMCCFVEGetVelocityWindow",
    "drxMCCFVESetVelocityWindowTime",
    "drxMCCFVEGetVelocityWindowTime",
    "drxMCCFVESetControlParams",
    "drxMCCFVEGetControlParams",
    "drxMCMOHOSetSwitchSearchVelocity",
    "drxMCMOHOGetSwitchSearchVelocity",
    "drxMCMOHOSetZeroSearchVelocity",
    "drxMCMOHOGetZeroSearchVelocity",
    "drxMCMOHOSetAcceleration",
    "drxMCMOHOGetAcceleration",
    "drxMCMOHOSetHomingMethod",
    "drxMCMOHOGetHomingMethod",
    "drxMCMOPPSetTargetPosition",
    "drxMCMOPPGetTargetPosition",
    "drxMCMOPPSetMinSWPosLimit",
    "drxMCMOPPGetMinSWPosLimit",
    "drxMCMOPPSetMaxSWPosLimit",
    "drxMCMOPPGetMaxSWPosLimit",
    "drxMCMOPVSetTargetVelocity",
    "drxMCMOPVGetTargetVelocity",
    "drxMCMOVESetPWMDuty",
    "drxMCMOVEGetPWMDuty",
    "drxMCMOVESetPWMOffset",
    "drxMCMOVEGetPWMOffset",
    "drxMCPROFSetMaxProfileVelocity",
    "drxMCPROFGetMaxProfileVelocity",
    "drxMCPROFSetMaxMotorSpeed",
    "drxMCPROFGetMaxMotorSpeed",
    "drxMCPROFSetMaxAcceleration",
    "drxMCPROFGetMaxAcceleration",
    "drxMCPROFSetMaxDeceleration",
    "drxMCPROFGetMaxDeceleration",
    "drxMCPROFSetProfileVelocity",
    "drxMCPROFGetProfileVelocity",
    "drxMCPROFSetProfileAcceleration",
    "drxMCPROFGetProfileAcceleration",
    "drxMCPROFSetProfileDeceleration",
    "drxMCPROFGetProfileDeceleration",
    "drxMCPROFSetQuickStopDeceleration",
    "drxMCPROFGetQuickStopDeceleration",
    "drxMCPROFSetMotionProfileType",
    "drxMCPROFGetMotionProfileType",
    "drxMCPROFSetAnalogDeadBand",
    "drxMCPROFGetAnalogDeadBand",
};

// The library is looked up beside the module that contains kAnchor, not on the loader's search
// path.
std::string LibraryPath() {
    return kinetra::platform::ModuleFolder(&kAnchor) + "/libdravex2.so";
}

using kinetra::test::DynamicExports;

TEST(Exports, EveryNameIsFoundWithDlsym) {
    kinetra::platform::Library library;
    // ASSERT stops the test before any lookup if loading failed, and the loader's error text is
    // printed with it.
    ASSERT_TRUE(library.Open(LibraryPath())) << library.Error();
    for (const std::string& name : kExports) {
        // EXPECT rather than ASSERT, so every missing name is reported, not only the first.
        EXPECT_NE(library.Symbol(name.c_str()), nullptr) << name;
    }
    // The set drops a literal written twice, so such a duplicate shows up as a count below 167.
    EXPECT_EQ(kExports.size(), 167u);
}

TEST(Exports, BothNodeIdGetterNamesAreOneFunction) {
    kinetra::platform::Library library;
    ASSERT_TRUE(library.Open(LibraryPath())) << library.Error();
    // One name is looked up first; the second must resolve to the very same address, so both names
    // are one function.
    const void* device = library.Symbol("drxMCCEDDGetNodeID");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(library.Symbol("drxMCCESCGetNodeID"), device);
}

TEST(Exports, NothingElseIsExported) {
    // Equality in both directions: an extra exported symbol fails here just as a missing one does.
    EXPECT_EQ(DynamicExports(LibraryPath()), kExports);
    kinetra::platform::Library library;
    ASSERT_TRUE(library.Open(LibraryPath())) << library.Error();
    // Spot checks that internal names, including a mangled C++ name, cannot be found through dlsym
    // either.
    for (const char* hidden : {"DllMain", "initializeLib", "WaitForAny",
                               "_ZN7kinetra6dravex14ReadRegisterEijiPNS0_13RegisterValueEb"}) {
        EXPECT_EQ(library.Symbol(hidden), nullptr) << hidden;
    }
}

}  // namespace
