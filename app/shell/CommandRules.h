// When the main frame's commands are enabled: the rules of the frame's update handlers as one
// function of the program's state, so that they are tested without widgets.
//
// Threads: pure functions; any thread.
#pragma once

// What the enable rules look at.
struct CommandStateInputs {
    bool canConnected = false;     // the drive link's CanConnected
    bool serialConnected = false;  // the drive link's SerialConnected
    bool driveReady = false;       // the application's DriveReady
    // The network explorer's selected item is the connected drive's item.
    bool explorerSelectsConnectedDrive = false;
    bool canConfigured = false;     // the CAN settings text is not empty
    bool serialConfigured = false;  // the serial settings text is not empty
    // A network scan runs, or its results wait to be handled: no command may start another scan
    // or a connect.
    bool scanRunning = false;
};

// Whether the command is enabled; commands without a rule are always enabled.
bool IsCommandEnabled(int commandId, const CommandStateInputs& inputs);
