// The main frame: the program's main window with its menu bar, four toolbars, status bar and three
// docking panes ("Network Explorer", "Register groups", "Output"). It routes the program's
// commands to their handlers, keeps every command's enabled state by the rules of CommandRules.h,
// receives the drive link's window messages and the shell's own (ShellMessages.h), keeps the
// docking layout under the versioned profile name (restored when the frame first shows; the
// toolbars always start in their built-in arrangement), and 100 ms after its creation greets the user,
// selects the first register group and opens the network wizard.
//
// The docking panes are kept by the docking-pane manager (DockingPanes.h): "Network Explorer" and
// "Output" start hidden to their frame edges (a tab each that slides the pane out), "Register
// groups" docked at the right (MainFramePanes.cpp). The command bars' context menu lists the
// toolbars and offers "Customize..." (CustomizeDialog.h).
//
// "Options..." runs the options sheet and "Help Folder" (F1) opens the help folder
// (OptionsSheet.h); "About Kinetra..." runs the About box (AboutBox.h) (MainFrameTools.cpp). The
// frame also owns the dormant panes (DormantPanes.h), whose windows nothing makes in the running
// program; its calls into them do nothing while they are absent.
//
// Every action, toolbar, docking pane and status-bar pane carries its numeric id as objectName
// (CommandIds.h).
//
// Scans run on the frame's scan worker (ScanWorker.h), one at a time; the frame handles the link's
// scan-done, connect-result and connection-end messages (MainFrameConnect.cpp), sets up a newly
// connected drive and runs the upload and download commands (ParameterTransfer.h). The network
// wizard's pages (NetworkWizard.h) run modally through RunModalDialog (ui/ModalDialogs.h); the
// frame acts on their results and on the network explorer's Connect and Disconnect (MainFrameNetwork.cpp)
// and its node commands, with the "Control" toolbar's controlword commands (MainFrameNodeCommands.cpp).
//
// Threads: GUI thread only. Other threads reach the frame only through window messages
// (WindowHandle of the frame); messages to a destroyed frame are dropped by the link's registry.
// The frame owns the scan worker's thread and joins it before it goes away, so the destructor
// blocks until a running scan and its connect have ended.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <map>

#include "kinetra/link/ParameterTransfer.h"
#include "kinetra/link/ScanWorker.h"
#include "kinetra/link/WindowMessage.h"
#include "ui/MessageBox.h"

class CEnvironmentPane;
class CHelpPane;
class CKinetraApp;
class CKinetraDoc;
class CLastErrorsPane;
class CommandBarCustomizer;
class CRegistersPane;
class CWizardsPane;
class CNetExplorerPane;
class DockingPaneManager;
class COutputPane;
class NetworkExplorerInterface;
class QAction;
class QComboBox;
class QDockWidget;
class QLabel;
class QMenu;
class QProgressBar;
class QSettings;
class QTimer;
class QToolBar;

// What the frame asks of the register groups pane; the pane's widget implements it.
class RegisterGroupsPaneInterface {
  public:
    virtual ~RegisterGroupsPaneInterface() = default;
    // Selects and focuses the first item of the first group: its RegisterGroupItem id, or 0 when
    // the panel has no group.
    virtual int SelectFirstItem() = 0;
    // The focused item's RegisterGroupItem id, or 0 when none has the focus.
    virtual int FocusedItem() const = 0;
};

class CMainFrame final : public QMainWindow {
    Q_OBJECT

  public:
    // Connection states shown in status-bar pane 0 (UpdateConnectionStatus).
    enum ConnectionStates : int {
        kStateCreated = 0,
        kStateNotConnected = 1,
        kStateScanning = 2,
        kStateConnecting = 3,
        kStateConnected = 4,
        kStateDisconnecting = 5,
    };

    // Builds the frame: reads the network settings' COM index and node ids from the settings,
    // builds the dictionary of the family of DEFDRIVEMAP (none for a code of no family), creates
    // the command bars, status bar and panes, installs the application's message log and arms the
    // start-up timer; the docking layout saved by this version is applied at the first show. The
    // frame does not own app, document or settings; they outlive it.
    CMainFrame(CKinetraApp& app, CKinetraDoc& document, QSettings& settings, QWidget* parent = nullptr);
    ~CMainFrame() override;

    // --- parts, for the other parts of the program and for tests ----------------------------------

    // The action of a command id, or null.
    QAction* Action(int commandId) const;
    // The toolbar of a toolbar resource id, or null.
    QToolBar* ToolBar(int toolbarId) const;
    // The docking pane of a pane id, or null.
    QDockWidget* DockingPane(int paneId) const;
    // The window of a pane id (in its dock or, auto-hidden, in its sliding pane), or null.
    QWidget* PaneWindow(int paneId) const;
    // The docking panes' manager: edge tabs, sliding panes, pane states.
    DockingPaneManager& DockingPanes() const { return *docks_; }
    // Status-bar pane 0..3, or null.
    QLabel* StatusPane(int pane) const;
    QProgressBar* ProgressControl() const { return progress_; }
    QComboBox* FsaCommandList() const { return fsaList_; }
    // The view (the central widget): the receiver of WM_VIEW_REFRESH and WM_SHOW_REGISTER_GROUPS.
    QWidget* ActiveView() const;
    COutputPane* OutputPane() const { return outputPane_; }
    // The register groups pane's widget; null until the pane was first shown.
    QWidget* RegisterGroupsPane() const { return registerGroupsPane_; }
    // The network explorer pane's window.
    CNetExplorerPane* NetworkExplorer() const { return networkExplorer_; }
    // The frame as a receiver of window messages.
    WindowHandle Handle() const { return handle_; }

    // --- dormant panes (DormantPanes.h) ---------------------------------------------------------

    // Makes the window of a dormant pane (kPaneLastErrors to kPaneHelp) as showing a docking pane
    // of that id does, hidden, and returns it; the window made before when there is one; null for
    // other ids. Nothing in the program shows such a pane.
    QWidget* CreateDormantPaneWindow(int paneId);
    // The window of a dormant pane, or null while none was made.
    QWidget* DormantPaneWindow(int paneId) const;
    // Clears the environment pane (its list and watch map) if its window exists.
    void ClearEnvironmentPane();
    // Refreshes the environment pane's watched values if its window exists.
    void RefreshWatchValues();

    // The DriveCommand chosen in the "FSA Command:" list (followed by UpdateCommandUi).
    int FsaCommandIndex() const { return fsaCommandIndex_; }

    // Applies the enable rules to every command and follows the FSA list's selection. Runs
    // whenever the GUI thread's event loop is about to wait, and on demand.
    void UpdateCommandUi();

    // --- status bar ----------------------------------------------------------------------------

    // The connection state (ConnectionStates); shown by UpdateConnectionStatus.
    int ConnectionState = kStateCreated;
    // Shows ConnectionState in the status bar; also runs whenever the frame is activated.
    void UpdateConnectionStatus();
    // Sets the text and colours of status-bar pane 0..3.
    void SetStatusPane(int pane, const QString& text, const QColor& textColour, const QColor& background);

    // --- commands ------------------------------------------------------------------------------

    void OnLoadConfiguration();
    void OnSaveConfiguration();
    void OnSaveConfigurationAs();
    void OnUploadFromDrive();
    void OnDownloadToDrive();
    void OnDownloadModifiedToDrive();
    void OnNetworkWizard();
    void OnScanSerialNetwork();
    void OnConfigureSerialNetwork();
    void OnScanCanNetworkSdo();
    void OnScanCanNetworkLss();
    void OnConfigureCanNetwork();
    void OnConnectNode();
    void OnDisconnectNode();
    void OnChangeNodeId();
    void OnChangeBaudRate();
    void OnSaveToNvm();
    void OnRestoreDefaults();
    // The reset after a restore of the defaults: LinkResetNode, its outcome logged.
    void ResetNode();
    void OnSendFsaCommand();
    void OnFaultReset();
    void OnTestMotionModes();
    void OnTestHomingMode();
    void OnViewNetworkExplorer();
    void OnViewOutput();
    void OnViewRegisterGroups();
    void OnOptions();
    void OnHelpFolder();
    void OnAbout();
    void OnCustomize();
    void OnNextPane();
    void OnPreviousPane();

    // --- window messages -----------------------------------------------------------------------

    LResult OnScanDone(WParam transport, LParam result);
    LResult OnScanStep();
    LResult OnConnectResult(WParam result, LParam nodeId);
    LResult OnLinkConnection(WParam transport, LParam nodeId);
    LResult OnBusState(WParam transport, LParam state);
    LResult OnStatusword(WParam transport, LParam statusword);
    LResult OnShowRegisterPage(WParam gridType);
    LResult OnShowRegisterHelp(WParam index, LParam subindex);
    LResult OnRegisterEdited();

    // --- scan and connect, parameter transfer -------------------------------------------------

    // Starts a scan of the serial network (COM port and baud code of NetworkSettings) or of the CAN
    // network (adapter, channel and bit rate of NetworkSettings; lss 1 scans by LSS) on the scan
    // worker: one node, which is then connected, or every node (kScanAllNodes). Shows the progress
    // pane and sets ConnectionState 2. False, with nothing changed, while ScanRunning(); false with
    // an error row when the worker cannot start.
    bool StartSerialScan(int nodeId);
    bool StartCanScan(int nodeId, int lss);
    // A scan runs, or its done message or connect result has not been handled yet; scans and
    // connects are refused meanwhile.
    bool ScanRunning() const;
    // The request of the running or the last scan.
    const ScanRequest& LastScanRequest() const { return scanRequest_; }

    // Upload of every dictionary entry and download of the listed (or listed and modified) entries,
    // under the wait cursor; the view is not refreshed here.
    TransferSummary UploadAll();
    TransferSummary DownloadAll(bool modifiedOnly);

    // The start-up timer's work (also run by the timer 100 ms after creation): the start message,
    // the first register group, the network wizard.
    void OnStartupTimer();
    bool StartupTimerPending() const;

    // Saves the command bars' state and the docking layout under the versioned profile names (done
    // when the frame closes).
    void SaveLayout();

    // The command bars' context menu: the toolbars, then "Customize...".
    QMenu* createPopupMenu() override;
    // The commands on the command bars and their keys, as "Customize..." changes them; made (and
    // the built-in arrangement taken) at the first call.
    CommandBarCustomizer& CommandBars();

  protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QAction* CreateAction(int id, const QString& text, void (CMainFrame::*handler)());
    void CreateActions();
    void CreateMenuBar();
    void CreateToolBars();
    void ArrangeToolBars();
    void CreateStatusBar();
    void CreateDockingPanes();
    void RestoreLayout();
    void ResetLayout();
    void OnPaneShown(int paneId);
    // The dormant panes' parts of OnShowRegisterPage and OnShowRegisterHelp: nothing while their
    // windows do not exist.
    void FillRegistersPane(WParam gridType);
    void ShowRegisterInPanes(std::uint16_t index, std::uint8_t subindex);
    void FocusPane(int step);
    bool ExplorerSelectsConnectedDrive() const;
    void PostToView(std::uint32_t id, WParam wParam = 0, LParam lParam = 0);

    // The parts later parts of the program fill in: the view, the register groups pane and the
    // network explorer's window.
    QWidget* CreateView();
    QWidget* CreateRegisterGroupsPane(QWidget* parent);
    CNetExplorerPane* CreateNetworkExplorer(QWidget* parent);

    // The network explorer as the scan and connection handlers see it.
    NetworkExplorerInterface* Explorer() const;
    // Shows or hides status-bar pane 3, the scan's progress.
    void ShowProgressPane(bool visible);
    // The store in the drive's non-volatile memory with its log row; true when it succeeded.
    bool StoreInDrive();
    // After a node or controlword command: reads the drive's statusword, which reaches
    // OnStatusword as the words the drive sends do, so that the state shown is the drive's also
    // when the drive sends its statusword only when asked. A failed read is logged when
    // reportFailure is set (after a command that failed, its own row has said so).
    void RefreshDriveState(bool reportFailure);
    // After a scan, a transfer or a store: when a part of it failed, the message log is shown (as
    // the View menu's "Output" does), so that its error rows are in view rather than behind the
    // edge tab of the hidden pane.
    void ShowLogAfterFailure(bool succeeded);
    // Before a scan command's scan: false while a scan runs, or when a node of that network is
    // connected and the user keeps it; else that node is disconnected and the explorer's items of
    // the network are cleared.
    bool PrepareScanOf(Transport transport);
    // Starts the worker on scanRequest_ with a progress range of 0..progressMaximum.
    bool StartScan(int progressMaximum);
    // The mouse capture and wait cursor of the scan and disconnect states: taken or released with
    // the state, and held back while a box of the frame shows, since the capture would keep the
    // mouse from the box.
    void CaptureInput(bool on);
    void ApplyInputCapture();
    // Shows a box of the frame's scan, connect and configuration handling (ShowMessageBox) with
    // the input capture released while it shows; the capture follows the state again afterwards.
    MessageBoxResult ShowBox(const QString& text, MessageBoxIcon icon,
                             MessageBoxButtons buttons = MessageBoxButtons::kOk);
    // A Yes/No question through ShowBox: true on Yes.
    bool AskYesNo(const char* question, MessageBoxIcon icon);
    // Loads the loaded family's defaults file (DefaultsFileName) into the dictionary; the document
    // keeps its title.
    void LoadDefaultsFile();
    // Shows the serial or the CAN configuration page (with "< Back" in the wizard) and returns
    // the value it ended with.
    int RunSerialPage(bool showBack);
    int RunCanPage(bool showBack);
    // Acts on the result of network's configuration page: ends the connection the result calls
    // for, clears the network's explorer items and starts its scan (NetworkPages.h).
    void ApplyNetworkPage(Transport network, int result);

    class ConfigurationHostImpl;
    class CustomizeHostImpl;

    CKinetraApp& app_;
    CKinetraDoc& document_;
    QSettings& settings_;
    WindowHandle handle_;

    std::map<int, QAction*> actions_;
    std::map<int, QToolBar*> toolBars_;
    DockingPaneManager* docks_ = nullptr;
    QLabel* statusPanes_[4] = {};
    QProgressBar* progress_ = nullptr;
    QComboBox* fsaList_ = nullptr;
    COutputPane* outputPane_ = nullptr;
    QWidget* registerGroupsPane_ = nullptr;
    CNetExplorerPane* networkExplorer_ = nullptr;
    QPointer<CLastErrorsPane> lastErrorsPane_;
    QPointer<CEnvironmentPane> environmentPane_;
    QPointer<CRegistersPane> registersPane_;
    QPointer<CWizardsPane> wizardsPane_;
    QPointer<CHelpPane> helpPane_;
    QTimer* startupTimer_ = nullptr;
    CommandBarCustomizer* commandBars_ = nullptr;  // a child of the frame, made by CommandBars()
    int fsaCommandIndex_ = 0;
    bool layoutChecked_ = false;  // the saved layout was looked for (at the first show)
    bool mouseCaptured_ = false;
    bool waitCursorShown_ = false;
    // The state asks for the input capture; boxes of ShowBox on screen hold it back.
    bool inputCaptureWanted_ = false;
    int boxesShowing_ = 0;

    // The scan: its request (rewritten by each start), its worker, and the results still to come.
    ScanRequest scanRequest_;
    ScanWorker scanWorker_;
    bool scanDonePending_ = false;       // the scan's done message
    bool connectResultPending_ = false;  // the connect result of a scan-and-connect
};
