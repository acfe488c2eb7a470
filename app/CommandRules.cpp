#include "CommandRules.h"

#include "CommandIds.h"

bool IsCommandEnabled(int commandId, const CommandStateInputs& inputs) {
    const bool connected = inputs.canConnected || inputs.serialConnected;
    switch (commandId) {
        case kCmdUploadFromDrive:
        case kCmdDownloadToDrive:
        case kCmdDownloadModifiedToDrive:
            return connected;
        case kCmdScanSerialNetwork:
            return inputs.serialConfigured;
        case kCmdScanCanNetworkSdo:
        case kCmdScanCanNetworkLss:
            return inputs.canConfigured;
        case kCmdConnectNode:
            return !connected;
        case kCmdDisconnectNode:
        case kCmdChangeNodeId:
        case kCmdChangeBaudRate:
        case kCmdSaveToNvm:
        case kCmdRestoreDefaults:
            return inputs.explorerSelectsConnectedDrive;
        case kCmdFsaCommandList:
        case kCmdSendFsaCommand:
        case kCmdFaultReset:
        case kCmdTestMotionModes:
        case kCmdTestHomingMode:
            return inputs.driveReady;
        default:
            return true;
    }
}
