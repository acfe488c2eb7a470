// Numeric ids of the main frame's commands, command bars, status-bar panes and docking panes. Each
// action and control carries its id as its objectName (decimal), so that tests and the saved
// window layout find it.
//
// Threads: constants only.
#pragma once

// --- commands ----------------------------------------------------------------------------------

// Menu "&Configuration" and toolbar "Configuration".
inline constexpr int kCmdLoadConfiguration = 32792;
inline constexpr int kCmdSaveConfiguration = 32793;
inline constexpr int kCmdSaveConfigurationAs = 32862;
inline constexpr int kCmdUploadFromDrive = 32789;
inline constexpr int kCmdDownloadToDrive = 32790;
inline constexpr int kCmdDownloadModifiedToDrive = 32791;

// Menu "&Network" and the network explorer's menus.
inline constexpr int kCmdNetworkWizard = 32773;
inline constexpr int kCmdScanSerialNetwork = 32807;
inline constexpr int kCmdConfigureSerialNetwork = 32809;
inline constexpr int kCmdScanCanNetworkSdo = 32810;
inline constexpr int kCmdScanCanNetworkLss = 32812;
inline constexpr int kCmdConfigureCanNetwork = 32813;

// The network explorer's node menu.
inline constexpr int kCmdConnectNode = 33000;
inline constexpr int kCmdDisconnectNode = 33001;
inline constexpr int kCmdChangeNodeId = 33002;
inline constexpr int kCmdChangeBaudRate = 33003;
inline constexpr int kCmdSaveToNvm = 33004;
inline constexpr int kCmdRestoreDefaults = 33005;

// Toolbar "Control": the "FSA Command:" list, its send button and "Fault Reset".
inline constexpr int kCmdFsaCommandList = 33007;
inline constexpr int kCmdSendFsaCommand = 33008;
inline constexpr int kCmdFaultReset = 33009;

// Menu "&Motion" and toolbar "Motion".
inline constexpr int kCmdTestMotionModes = 33102;
inline constexpr int kCmdTestHomingMode = 33103;

// Menu "&View".
inline constexpr int kCmdViewNetworkExplorer = 32851;
inline constexpr int kCmdViewOutput = 32852;
inline constexpr int kCmdViewRegisterGroups = 32856;
inline constexpr int kCmdViewToolbar = 59392;
inline constexpr int kCmdViewStatusBar = 59393;

// Menu "&Tools" and "&Help".
inline constexpr int kCmdOptions = 32860;
inline constexpr int kCmdHelpFolder = 32863;
inline constexpr int kCmdAbout = 57664;

// Keyboard only: focus the next or previous pane.
inline constexpr int kCmdNextPane = 57680;
inline constexpr int kCmdPreviousPane = 57681;

// The command bars' customize sheet.
inline constexpr int kCmdCustomize = 35001;

// --- command bars ------------------------------------------------------------------------------

inline constexpr int kMenuBarId = 128;
inline constexpr int kToolbarConfiguration = 32797;
inline constexpr int kToolbarControl = 242;
inline constexpr int kToolbarMotion = 244;
inline constexpr int kToolbarHelp = 32798;

// Width in pixels of the "FSA Command:" list.
inline constexpr int kFsaCommandListWidth = 150;
// The entry of the list selected at creation ("Switch On").
inline constexpr int kFsaCommandInitialEntry = 1;

// --- status bar --------------------------------------------------------------------------------

inline constexpr int kStatusBarId = 59393;
inline constexpr int kPaneConnection = 102;   // pane 0: connection state
inline constexpr int kPaneDriveState = 8144;  // pane 1: drive state
inline constexpr int kPaneFault = 8142;       // pane 2: fault text (stretches)
inline constexpr int kPaneProgress = 101;     // pane 3: the scan's progress control
inline constexpr int kStatusPaneWidth = 200;  // width of panes 0, 1 and 3

// --- docking panes -----------------------------------------------------------------------------

inline constexpr int kPaneNetworkExplorer = 4000;
inline constexpr int kPaneRegisterGroups = 4009;
inline constexpr int kPaneOutput = 4002;
// The dormant panes: the frame makes their windows only when a docking pane of the id is shown,
// and nothing shows one (DormantPanes.h).
inline constexpr int kPaneLastErrors = 4004;
inline constexpr int kPaneEnvironment = 4005;
inline constexpr int kPaneViewer = 4006;
inline constexpr int kPaneWizards = 4007;
inline constexpr int kPaneHelp = 4008;
