// The enable rules of the main frame's commands over every combination of their inputs.
#include <gtest/gtest.h>

#include "shell/CommandIds.h"
#include "shell/CommandRules.h"

namespace {

TEST(CommandRules, EveryCombinationOfInputs) {
    // 128 is 2 to the 7th, one bit for each of the seven inputs. For example, bits 69 (64 + 4 + 1)
    // sets canConnected, driveReady and scanRunning and clears the rest.
    for (int bits = 0; bits < 128; ++bits) {
        CommandStateInputs in;
        in.canConnected = (bits & 1) != 0;
        in.serialConnected = (bits & 2) != 0;
        in.driveReady = (bits & 4) != 0;
        in.explorerSelectsConnectedDrive = (bits & 8) != 0;
        in.canConfigured = (bits & 16) != 0;
        in.serialConfigured = (bits & 32) != 0;
        in.scanRunning = (bits & 64) != 0;
        const bool connected = in.canConnected || in.serialConnected;
        const bool idle = !in.scanRunning;
        // Each failure then names the combination that produced it.
        SCOPED_TRACE(bits);

        // Transfers follow a connection on either transport alone, even while a scan runs.
        for (const int id : {kCmdUploadFromDrive, kCmdDownloadToDrive, kCmdDownloadModifiedToDrive}) {
            EXPECT_EQ(IsCommandEnabled(id, in), connected) << id;
        }
        // Connecting needs no connection on either transport and no running scan.
        EXPECT_EQ(IsCommandEnabled(kCmdConnectNode, in), !connected && idle);
        for (const int id :
             {kCmdDisconnectNode, kCmdChangeNodeId, kCmdChangeBaudRate, kCmdSaveToNvm, kCmdRestoreDefaults}) {
            // Node commands depend only on the explorer's selection, not on the connected flags.
            EXPECT_EQ(IsCommandEnabled(id, in), in.explorerSelectsConnectedDrive) << id;
        }
        for (const int id : {kCmdFsaCommandList, kCmdSendFsaCommand, kCmdFaultReset, kCmdTestMotionModes,
                             kCmdTestHomingMode}) {
            EXPECT_EQ(IsCommandEnabled(id, in), in.driveReady) << id;
        }
        // A scan needs its own transport configured, and a scan already running blocks another.
        EXPECT_EQ(IsCommandEnabled(kCmdScanSerialNetwork, in), in.serialConfigured && idle);
        EXPECT_EQ(IsCommandEnabled(kCmdScanCanNetworkSdo, in), in.canConfigured && idle);
        EXPECT_EQ(IsCommandEnabled(kCmdScanCanNetworkLss, in), in.canConfigured && idle);
        // The network pages start scans and connects.
        for (const int id : {kCmdNetworkWizard, kCmdConfigureSerialNetwork, kCmdConfigureCanNetwork}) {
            EXPECT_EQ(IsCommandEnabled(id, in), idle) << id;
        }
        for (const int id :
             {kCmdLoadConfiguration, kCmdSaveConfiguration, kCmdSaveConfigurationAs, kCmdViewNetworkExplorer,
              kCmdViewOutput, kCmdViewRegisterGroups, kCmdOptions, kCmdHelpFolder, kCmdAbout}) {
            // These commands are enabled in all 128 combinations.
            EXPECT_TRUE(IsCommandEnabled(id, in)) << id;
        }
    }
}

}  // namespace
