/*
 * Maps a command id to its enabled state from one snapshot of the link and drive state. The
 * frame's update pass calls it for each action it holds. Ids without a case fall through to
 * enabled. A running scan blocks every command that could start another scan or a connect.
 */
#include "shell/CommandRules.h"

#include "shell/CommandIds.h"

bool IsCommandEnabled(int commandId, const CommandStateInputs& inputs) {
    // Either transport counts as connected: with only CAN connected, upload and download are
    // enabled and Connect is disabled.
    const bool connected = inputs.canConnected || inputs.serialConnected;
    switch (commandId) {
        case kCmdUploadFromDrive:
        case kCmdDownloadToDrive:
        case kCmdDownloadModifiedToDrive:
            return connected;
        case kCmdScanSerialNetwork:
            return inputs.serialConfigured && !inputs.scanRunning;
        case kCmdScanCanNetworkSdo:
        case kCmdScanCanNetworkLss:
            return inputs.canConfigured && !inputs.scanRunning;
        case kCmdNetworkWizard:
        case kCmdConfigureSerialNetwork:
        case kCmdConfigureCanNetwork:
            // The network pages start scans and connects.
            return !inputs.scanRunning;
        case kCmdConnectNode:
            return !connected && !inputs.scanRunning;
        case kCmdDisconnectNode:
        case kCmdChangeNodeId:
        case kCmdChangeBaudRate:
        case kCmdSaveToNvm:
        case kCmdRestoreDefaults:
            // The node commands follow the explorer's selection, not the link flags, so a
            // connected link with another item selected leaves them disabled.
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
