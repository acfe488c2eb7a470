// The main frame: command bars, status bar, docking panes, command routing and enable rules,
// window messages, the saved layout and the start-up timer.
#include "shell/MainFrame.h"

#include <QAbstractEventDispatcher>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QSettings>
#include <QShowEvent>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>

#include <array>

#include "kinetra/dictionary/ConfigurationFile.h"
#include "kinetra/dictionary/FaultTexts.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/scaling/RegisterIdMap.h"
#include "messagelog/MessageLog.h"
#include "network/NetworkSettings.h"
#include "panes/DockingPanes.h"
#include "panes/NetExplorerPane.h"
#include "panes/OutputPane.h"
#include "panes/RegGroupsPane.h"
#include "registers/KinetraView.h"
#include "shell/CommandIds.h"
#include "shell/CommandRules.h"
#include "shell/KinetraApp.h"
#include "shell/KinetraDoc.h"
#include "shell/ProgramSettings.h"
#include "shell/ShellMessages.h"
#include "ui/FileDialogs.h"
#include "ui/MessageBox.h"
#include "ui/PaneBorder.h"
#include "ui/ToolBars.h"

namespace {

// Delay of the start-up timer after the frame's creation.
constexpr int kStartupDelayMs = 100;

// Time-out of the drive reads of the frame's own commands.
constexpr int kRegisterTimeoutMs = 200;

// Background of the status panes while no drive state is shown (red, green, blue).
const QColor kNeutralPaneColour(134, 153, 183);

// Status-bar pane indices.
constexpr int kStatusPaneConnection = 0;
constexpr int kStatusPaneDriveState = 1;
constexpr int kStatusPaneFault = 2;
constexpr int kStatusPaneProgress = 3;
// StatusPane rejects any index outside 0..3 by returning null, so this count bounds every pane
// lookup.
constexpr int kStatusPaneCount = 4;

// The indicator strings of panes 102, 8142 and 101 hold a single blank; 8144 has none.
constexpr std::array<const char*, kStatusPaneCount> kStatusPaneInitialTexts = {" ", "", " ", " "};
// Runs parallel to kStatusPaneInitialTexts: the position is the pane index and the value is the
// label's objectName. CreateStatusBar reads both arrays at the same index, so their orders must
// stay the same.
constexpr std::array<int, kStatusPaneCount> kStatusPaneIds = {kPaneConnection, kPaneDriveState, kPaneFault,
                                                              kPaneProgress};

// Grid types of the registers pane that show a register's help, and the register they show.
struct RegisterPage {
    // Compared with the WM_SHOW_REGISTER_PAGE wParam. Index and subindex go out as the wParam and
    // lParam of WM_SHOW_REGISTER_HELP.
    WParam gridType;
    std::uint16_t index;
    std::uint8_t subindex;
};
// OnShowRegisterPage scans the whole table. For example, grid type 9 posts help for index 0x2000,
// subindex 3. A grid type with no entry fills the registers pane but posts no help.
constexpr std::array<RegisterPage, 4> kRegisterPages = {{
    {0, 0x6402, 0},
    {7, 0x6067, 0},
    {9, 0x2000, 3},
    {10, 0x2A02, 1},
}};

// OnStartupTimer appends "Version " followed by the program version and release to this text to
// form the first log line.
constexpr char kStartedText[] = "Kinetra started successfully.";
// Used when the fault code cannot be read. %02X pads each number to at least two hex digits.
constexpr char kUploadFailedFormat[] = "Upload from drive failed - Register 0x%02X,0x%02X.";

// Texts of the connection states.
QString ConnectionStateText(int state) {
    // Created shows the same text as Not Connected. Any value without a case yields an empty
    // string, which leaves the connection pane blank.
    switch (state) {
        case CMainFrame::kStateCreated:
        case CMainFrame::kStateNotConnected:
            return QStringLiteral("Not Connected");
        case CMainFrame::kStateScanning:
            return QStringLiteral("Scanning Network");
        case CMainFrame::kStateConnecting:
            return QStringLiteral("Connecting");
        case CMainFrame::kStateConnected:
            return QStringLiteral("Connected");
        case CMainFrame::kStateDisconnecting:
            return QStringLiteral("Disconnecting");
        default:
            return {};
    }
}

// The text of a menu item up to its shortcut, without accelerator marks and ellipsis: the text of
// toolbar buttons and tooltips.
QString ButtonText(const QString& menuText) {
    // Keeps the text before the tab, drops '&' and "...", then trims. For example,
    // "&Load...\tCtrl+L" becomes "Load" and "Save &As..." becomes "Save As".
    QString text = menuText.section(QLatin1Char('\t'), 0, 0);
    text.remove(QLatin1Char('&'));
    text.remove(QStringLiteral("..."));
    return text.trimmed();
}

}  // namespace

// --- configuration commands -----------------------------------------------------------------------

// The configuration commands' view of the program: boxes, log, document title, settings, view.
class CMainFrame::ConfigurationHostImpl final : public ConfigurationHost {
  public:
    // Holds the frame by reference. Each configuration command builds one on the stack for the
    // length of its call, so it never outlives the frame.
    explicit ConfigurationHostImpl(CMainFrame& frame) : frame_(frame) {}

    void ShowError(const QString& text) override {
        // Errors go to a box owned by the frame, with the error icon and a single OK button.
        frame_.ShowBox(text, MessageBoxIcon::kError, MessageBoxButtons::kOk);
    }
    void AddMessage(int type, const QString& text) override { ::AddMessage(type, text); }
    QString DocumentTitle() const override { return frame_.document_.Title(); }
    void SetDocumentTitle(const QString& title) override { frame_.document_.SetTitle(title); }
    // No path is cached here: each read and write wraps the frame's settings store in a temporary
    // ProgramSettings.
    QString FilesPath() const override { return ProgramSettings(frame_.settings_).FilesPath(); }
    void SetFilesPath(const QString& path) override { ProgramSettings(frame_.settings_).SetFilesPath(path); }
    // Posted rather than called, so the view refreshes from its own message handling after the
    // configuration code has returned.
    void RefreshView() override { frame_.PostToView(WM_VIEW_REFRESH); }
    // BeginWait and EndWait must be called in pairs, because Qt's override cursors stack and an
    // unmatched BeginWait leaves the wait cursor up.
    void BeginWait() override { QApplication::setOverrideCursor(Qt::WaitCursor); }
    void EndWait() override { QApplication::restoreOverrideCursor(); }
    // Save dialog with the configuration save filter and suffix. The open dialog below differs
    // only in save = false and the load filter. Both pass no owner and no title.
    QString AskSaveFileName(const QString& folder) override {
        return RunFileDialog({.save = true,
                              .folder = folder,
                              .filter = QLatin1String(kConfigurationSaveFilter),
                              .defaultSuffix = QLatin1String(kConfigurationFileSuffix),
                              .directory = false,
                              .title = {},
                              .owner = nullptr});
    }
    QString AskOpenFileName(const QString& folder) override {
        return RunFileDialog({.save = false,
                              .folder = folder,
                              .filter = QLatin1String(kConfigurationLoadFilter),
                              .defaultSuffix = QLatin1String(kConfigurationFileSuffix),
                              .directory = false,
                              .title = {},
                              .owner = nullptr});
    }

  private:
    CMainFrame& frame_;
};

// --- construction ---------------------------------------------------------------------------------

CMainFrame::CMainFrame(CKinetraApp& app, CKinetraDoc& document, QSettings& settings, QWidget* parent)
    : QMainWindow(parent), app_(app), document_(document), settings_(settings) {
    // Reset before any dictionary is built: 0 means no family has come from a drive yet, even when
    // one is built below from the saved drive map.
    app_.LoadedProductCode = 0;
    ConnectionState = kStateCreated;

    // The network settings the wizard starts from, and the family to show until a drive connects.
    ProgramSettings profile(settings_);
    // The current NetworkSettings values are passed to each getter, and the getter's result
    // replaces them.
    NetworkSettings.serialComIndex = profile.SerialComIndex(NetworkSettings.serialComIndex);
    NetworkSettings.serialNodeId = profile.SerialNodeId(NetworkSettings.serialNodeId);
    NetworkSettings.canNodeId = profile.CanNodeId(NetworkSettings.canNodeId);
    // The saved drive map picks the family whose dictionary is built before the view exists. With
    // kNone nothing is built, so FindRegisterEntry finds no statusword entry and OnStatusword
    // shows nothing until a family is built.
    switch (FamilyOfProductCode(profile.DriveMap())) {
        case DriveFamily::kK204:
            BuildDictionaryK204();
            break;
        case DriveFamily::kK388:
            BuildDictionaryK388();
            break;
        case DriveFamily::kNone:
            break;
    }
    // Built in every case of the switch, including kNone.
    BuildFaultTextTable();

    setObjectName(QStringLiteral("CMainFrame"));
    // The state is set before the frame is shown; InitInstance later sets the geometry to the
    // screen's working area and calls showMaximized.
    setWindowState(windowState() | Qt::WindowMaximized);
    // Order matters. The view is the central widget before the docking panes, whose register
    // groups pane takes ActiveView(). The actions exist before the menus and toolbars that add
    // them. docks_ exists before CreateToolBars runs ArrangeToolBars, which calls
    // docks_->PlaceBars().
    setCentralWidget(CreateView());
    CreateStatusBar();
    CreateActions();
    CreateMenuBar();
    docks_ = new DockingPaneManager(*this);
    CreateToolBars();
    CreateDockingPanes();
    // From here on, messages go into the application's row model, which the output pane shows. The
    // application's destructor uninstalls it only while it is still the installed log.
    InstallMessageLog(&app_.MessageLogRows());

    const auto showTitle = [this](const QString& title) {
        setWindowTitle(title + QStringLiteral(" - ") + QApplication::applicationName());
    };
    connect(&document_, &CKinetraDoc::TitleChanged, this, showTitle);
    showTitle(document_.Title());

    // The frame's own handle: InitInstance hands it to the drive link, and OnShowRegisterPage
    // posts help messages to it.
    handle_ = WindowHandle(this);
    // Enable states are recomputed each time this thread's event loop is about to wait, so they
    // follow changes in the link and drive state without a handler per command.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread())) {
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &CMainFrame::UpdateCommandUi);
    }
    // Run once now so the actions have their states before the event loop first runs.
    UpdateCommandUi();

    // One-shot timer: OnStartupTimer runs once, 100 ms after construction, and only once the event
    // loop is running, so it always comes after InitInstance has shown the frame.
    startupTimer_ = new QTimer(this);
    startupTimer_->setSingleShot(true);
    connect(startupTimer_, &QTimer::timeout, this, &CMainFrame::OnStartupTimer);
    startupTimer_->start(kStartupDelayMs);
}

CMainFrame::~CMainFrame() {
    // A scan worker still running posts to this frame: it ends before the frame does.
    scanWorker_.Join();
    // Releases a mouse grab that CaptureInput left in place and pops a wait cursor still pushed,
    // so neither outlives the frame.
    if (mouseCaptured_) {
        releaseMouse();
    }
    if (waitCursorShown_) {
        QApplication::restoreOverrideCursor();
    }
}

// Stores the action under its id in actions_, replacing any earlier action with the same id, and
// sets its decimal id as the objectName. Its icon text and tooltip are the menu text stripped by
// ButtonText.
QAction* CMainFrame::CreateAction(int id, const QString& text, void (CMainFrame::*handler)()) {
    auto* action = new QAction(text, this);
    action->setObjectName(QString::number(id));
    action->setIconText(ButtonText(text));
    action->setToolTip(ButtonText(text));
    // A null handler leaves the action unconnected here; the toolbar and status-bar toggles get
    // their own lambdas at the end of CreateActions.
    if (handler != nullptr) {
        connect(action, &QAction::triggered, this, handler);
    }
    // UpdateCommandUi later walks actions_ and applies IsCommandEnabled by this key.
    actions_[id] = action;
    return action;
}

void CMainFrame::CreateActions() {
    struct Command {
        int id;
        const char* text;
        void (CMainFrame::*handler)();
    };
    // Every command the frame routes; the texts are the menu texts (or, for commands of other
    // menus, the texts of those menus).
    const Command commands[] = {
        {kCmdLoadConfiguration, "&Load...\tCtrl+L", &CMainFrame::OnLoadConfiguration},
        {kCmdSaveConfiguration, "&Save...\tCtrl+S", &CMainFrame::OnSaveConfiguration},
        {kCmdSaveConfigurationAs, "Save &As...", &CMainFrame::OnSaveConfigurationAs},
        {kCmdUploadFromDrive, "Upload from drive...", &CMainFrame::OnUploadFromDrive},
        {kCmdDownloadToDrive, "Download to drive...", &CMainFrame::OnDownloadToDrive},
        {kCmdDownloadModifiedToDrive, "Download modified to drive...",
         &CMainFrame::OnDownloadModifiedToDrive},
        {kCmdNetworkWizard, "Network wizard...", &CMainFrame::OnNetworkWizard},
        {kCmdScanSerialNetwork, "Scan network...", &CMainFrame::OnScanSerialNetwork},
        {kCmdConfigureSerialNetwork, "Configure...", &CMainFrame::OnConfigureSerialNetwork},
        {kCmdScanCanNetworkSdo, "Scan network (via SDO)...", &CMainFrame::OnScanCanNetworkSdo},
        {kCmdScanCanNetworkLss, "Scan network (via LSS)...", &CMainFrame::OnScanCanNetworkLss},
        {kCmdConfigureCanNetwork, "Configure...", &CMainFrame::OnConfigureCanNetwork},
        {kCmdConnectNode, "Connect", &CMainFrame::OnConnectNode},
        {kCmdDisconnectNode, "Disconnect", &CMainFrame::OnDisconnectNode},
        {kCmdChangeNodeId, "Change device node-ID...", &CMainFrame::OnChangeNodeId},
        {kCmdChangeBaudRate, "Change device baudrate...", &CMainFrame::OnChangeBaudRate},
        {kCmdSaveToNvm, "Save all parameters to non-volatile memory", &CMainFrame::OnSaveToNvm},
        {kCmdRestoreDefaults, "Restore default parameters", &CMainFrame::OnRestoreDefaults},
        {kCmdSendFsaCommand, "Send FSA Command", &CMainFrame::OnSendFsaCommand},
        {kCmdFaultReset, "Fault Reset", &CMainFrame::OnFaultReset},
        {kCmdTestMotionModes, "Test Motion Modes\tCtrl+T", &CMainFrame::OnTestMotionModes},
        {kCmdTestHomingMode, "Test Homing Mode\tCtrl+H", &CMainFrame::OnTestHomingMode},
        {kCmdViewNetworkExplorer, "Network Explorer\tAlt+2", &CMainFrame::OnViewNetworkExplorer},
        {kCmdViewOutput, "Output\tAlt+3", &CMainFrame::OnViewOutput},
        {kCmdViewRegisterGroups, "Registers\tAlt+4", &CMainFrame::OnViewRegisterGroups},
        {kCmdViewToolbar, "&Toolbar", nullptr},
        {kCmdViewStatusBar, "&Status Bar", nullptr},
        {kCmdOptions, "Options...", &CMainFrame::OnOptions},
        {kCmdHelpFolder, "Help &Folder\tF1", &CMainFrame::OnHelpFolder},
        {kCmdAbout, "&About Kinetra...", &CMainFrame::OnAbout},
        {kCmdNextPane, "Next Pane", &CMainFrame::OnNextPane},
        {kCmdPreviousPane, "Previous Pane", &CMainFrame::OnPreviousPane},
        {kCmdCustomize, "Customize...", &CMainFrame::OnCustomize},
    };
    // An action is created for every entry, even for commands this frame's menus and toolbars
    // never add, such as the scan, configure and node commands.
    for (const Command& command : commands) {
        CreateAction(command.id, QString::fromLatin1(command.text), command.handler);
    }

    // The accelerator table: every key a menu text shows after its tab runs that command.
    const std::pair<int, QKeySequence> accelerators[] = {
        {kCmdLoadConfiguration, QKeySequence(Qt::CTRL | Qt::Key_L)},
        {kCmdSaveConfiguration, QKeySequence(Qt::CTRL | Qt::Key_S)},
        {kCmdTestMotionModes, QKeySequence(Qt::CTRL | Qt::Key_T)},
        {kCmdTestHomingMode, QKeySequence(Qt::CTRL | Qt::Key_H)},
        {kCmdViewNetworkExplorer, QKeySequence(Qt::ALT | Qt::Key_2)},
        {kCmdViewOutput, QKeySequence(Qt::ALT | Qt::Key_3)},
        {kCmdViewRegisterGroups, QKeySequence(Qt::ALT | Qt::Key_4)},
        {kCmdHelpFolder, QKeySequence(Qt::Key_F1)},
        {kCmdNextPane, QKeySequence(Qt::Key_F6)},
        {kCmdPreviousPane, QKeySequence(Qt::SHIFT | Qt::Key_F6)},
    };
    // The text after a tab in a menu item is display only; this table is what binds the keys. F6
    // and Shift+F6 have no menu text, only these bindings.
    for (const auto& [id, keys] : accelerators) {
        actions_[id]->setShortcut(keys);
        // The frame holds every action, so each works wherever the focus is in the main window.
        addAction(actions_[id]);
    }

    // Each prompt has the form "status tip\ntooltip", and its tooltip replaces the one
    // CreateAction derived from the menu text.
    const std::pair<int, const char*> prompts[] = {
        {kCmdSaveConfiguration, "Save current configuration to file\nSave"},
        {kCmdSaveConfigurationAs, "Save the active configuration with a new name\nSave As"},
        {kCmdLoadConfiguration, "Load configuration from file\nLoad"},
    };
    for (const auto& [id, prompt] : prompts) {
        const QString text = QString::fromLatin1(prompt);
        // For example, "Save current configuration to file\nSave" gives the status tip "Save
        // current configuration to file" and the tooltip "Save".
        actions_[id]->setStatusTip(text.section(QLatin1Char('\n'), 0, 0));
        actions_[id]->setToolTip(text.section(QLatin1Char('\n'), 1, 1));
    }

    // Icons of the toolbar commands; menus show them too.
    QStyle* const look = style();
    // The icons come from the current style's standard pixmaps, so their look depends on the
    // platform style.
    const std::pair<int, QStyle::StandardPixmap> icons[] = {
        {kCmdLoadConfiguration, QStyle::SP_DialogOpenButton},
        {kCmdSaveConfiguration, QStyle::SP_DialogSaveButton},
        {kCmdUploadFromDrive, QStyle::SP_ArrowUp},
        {kCmdDownloadToDrive, QStyle::SP_ArrowDown},
        {kCmdDownloadModifiedToDrive, QStyle::SP_FileDialogContentsView},
        {kCmdFaultReset, QStyle::SP_BrowserReload},
        {kCmdSendFsaCommand, QStyle::SP_MediaPlay},
        {kCmdTestMotionModes, QStyle::SP_MediaSeekForward},
        {kCmdTestHomingMode, QStyle::SP_DirHomeIcon},
        {kCmdHelpFolder, QStyle::SP_DialogHelpButton},
        {kCmdNetworkWizard, QStyle::SP_DriveNetIcon},
    };
    for (const auto& [id, pixmap] : icons) {
        actions_[id]->setIcon(look->standardIcon(pixmap));
    }

    // Checkable so the menu shows a tick. UpdateCommandUi sets that tick from the bars' actual
    // visibility.
    QAction* const toolbar = actions_[kCmdViewToolbar];
    toolbar->setCheckable(true);
    // The triggered flag is the new checked state. The Configuration, Control and Motion bars are
    // shown or hidden together, and Help is left untouched.
    connect(toolbar, &QAction::triggered, this, [this](bool visible) {
        for (const int id : {kToolbarConfiguration, kToolbarControl, kToolbarMotion}) {
            toolBars_[id]->setVisible(visible);
        }
    });
    QAction* const bar = actions_[kCmdViewStatusBar];
    bar->setCheckable(true);
    // The status-bar toggle works the same way, and its tick is refreshed from the bar's
    // visibility in UpdateCommandUi.
    connect(bar, &QAction::triggered, this, [this](bool visible) { statusBar()->setVisible(visible); });
}

void CMainFrame::CreateMenuBar() {
    QMenuBar* const bar = menuBar();
    bar->setObjectName(QString::number(kMenuBarId));
    bar->setWindowTitle(QStringLiteral("Menu Bar"));
    // Each top-level menu gets a fixed, unaccented objectName so tests and the layout can find it.
    const auto addMenu = [bar](const char* title, const char* name) {
        QMenu* menu = bar->addMenu(QString::fromLatin1(title));
        menu->setObjectName(QString::fromLatin1(name));
        return menu;
    };

    QMenu* configuration = addMenu("&Configuration", "Configuration");
    configuration->addAction(actions_[kCmdLoadConfiguration]);
    configuration->addSeparator();
    configuration->addAction(actions_[kCmdSaveConfiguration]);
    configuration->addAction(actions_[kCmdSaveConfigurationAs]);
    configuration->addSeparator();
    configuration->addAction(actions_[kCmdUploadFromDrive]);
    configuration->addAction(actions_[kCmdDownloadToDrive]);
    configuration->addAction(actions_[kCmdDownloadModifiedToDrive]);

    QMenu* network = addMenu("&Network", "Network");
    // Only the wizard goes in the Network menu; the scan and configure actions exist but are added
    // elsewhere.
    network->addAction(actions_[kCmdNetworkWizard]);

    QMenu* motion = addMenu("&Motion", "Motion");
    motion->addAction(actions_[kCmdTestMotionModes]);
    motion->addAction(actions_[kCmdTestHomingMode]);

    QMenu* view = addMenu("&View", "View");
    view->addAction(actions_[kCmdViewNetworkExplorer]);
    view->addAction(actions_[kCmdViewOutput]);
    view->addSeparator();
    view->addAction(actions_[kCmdViewRegisterGroups]);
    view->addSeparator();
    // Nested in View and parented to it, so the recursive findChildren below finds this submenu
    // too and connects its aboutToShow.
    QMenu* toolbars = view->addMenu(QStringLiteral("&Toolbars"));
    toolbars->setObjectName(QStringLiteral("Toolbars"));
    toolbars->addAction(actions_[kCmdViewToolbar]);
    toolbars->addAction(actions_[kCmdViewStatusBar]);

    QMenu* tools = addMenu("&Tools", "Tools");
    tools->addAction(actions_[kCmdOptions]);

    QMenu* help = addMenu("&Help", "Help");
    help->addAction(actions_[kCmdHelpFolder]);
    help->addSeparator();
    help->addAction(actions_[kCmdAbout]);

    // A menu shows its commands' current states.
    for (QMenu* menu : bar->findChildren<QMenu*>()) {
        // Refreshes enable states and toggle ticks right before any menu opens, in addition to the
        // idle refresh.
        connect(menu, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommandUi);
    }
}

void CMainFrame::CreateToolBars() {
    // Every bar is keyed in toolBars_ by its id, which ArrangeToolBars, the toolbar toggle and
    // ToolBar() look up.
    const auto addBar = [this](int id, const char* title) {
        auto* bar = new QToolBar(QString::fromLatin1(title), this);
        bar->setObjectName(QString::number(id));
        NameToolBarExtension(*bar);
        toolBars_[id] = bar;
        return bar;
    };

    QToolBar* configuration = addBar(kToolbarConfiguration, "Configuration");
    configuration->addAction(actions_[kCmdLoadConfiguration]);
    configuration->addAction(actions_[kCmdSaveConfiguration]);
    configuration->addSeparator();
    configuration->addAction(actions_[kCmdUploadFromDrive]);
    configuration->addAction(actions_[kCmdDownloadToDrive]);
    configuration->addAction(actions_[kCmdDownloadModifiedToDrive]);

    QToolBar* control = addBar(kToolbarControl, "Control");
    control->addAction(actions_[kCmdFaultReset]);
    control->addSeparator();
    control->addAction(actions_[kCmdSendFsaCommand]);
    auto* label = new QLabel(QStringLiteral("FSA Command:"), control);
    label->setObjectName(QStringLiteral("FsaCommandLabel"));
    label->setContentsMargins(4, 0, 4, 0);
    control->addWidget(label);
    // Filled from kDriveCommandTexts with entry 1 selected, and fsaCommandIndex_ starts at the
    // same entry. UpdateCommandUi keeps the index in step with the list afterwards.
    fsaList_ = new QComboBox(control);
    fsaList_->setObjectName(QString::number(kCmdFsaCommandList));
    fsaList_->setFixedWidth(kFsaCommandListWidth);
    for (const char* text : kDriveCommandTexts) {
        fsaList_->addItem(QString::fromLatin1(text));
    }
    fsaList_->setCurrentIndex(kFsaCommandInitialEntry);
    fsaCommandIndex_ = kFsaCommandInitialEntry;
    // The label's buddy is the list, so the label's mnemonic or focus goes to the list.
    label->setBuddy(fsaList_);
    // addWidget returns the QAction that carries the list. Storing it under kCmdFsaCommandList
    // lets UpdateCommandUi enable it by the same rule as Send and Fault Reset.
    QAction* list = control->addWidget(fsaList_);
    list->setObjectName(QString::number(kCmdFsaCommandList));
    actions_[kCmdFsaCommandList] = list;

    QToolBar* motion = addBar(kToolbarMotion, "Motion");
    motion->addAction(actions_[kCmdTestMotionModes]);
    motion->addAction(actions_[kCmdTestHomingMode]);

    QToolBar* help = addBar(kToolbarHelp, "Help");
    help->addAction(actions_[kCmdHelpFolder]);

    // Puts all four bars into their built-in places once they exist.
    ArrangeToolBars();
}

void CMainFrame::ArrangeToolBars() {
    // The built-in arrangement: one row at the top, each bar right of the one before; "Help"
    // hidden. A restored layout does not change it.
    for (const int id : {kToolbarConfiguration, kToolbarControl, kToolbarMotion, kToolbarHelp}) {
        // Removing each bar before adding it back appends the bars to the top area in this order,
        // wherever they were before.
        QToolBar* bar = toolBars_[id];
        removeToolBar(bar);
        addToolBar(Qt::TopToolBarArea, bar);
        bar->setVisible(id != kToolbarHelp);
    }
    // The edge bars of the auto-hidden panes stay outside the toolbars.
    docks_->PlaceBars();
}

void CMainFrame::CreateStatusBar() {
    QStatusBar* const bar = statusBar();
    bar->setObjectName(QString::number(kStatusBarId));
    // Removes the border the status bar draws around each item.
    bar->setStyleSheet(QStringLiteral("QStatusBar::item { border: 0px; }"));
    // Only the fault pane stretches (factor 1); the other three keep a fixed 200 px.
    for (int pane = 0; pane < kStatusPaneCount; ++pane) {
        auto* label = new QLabel(QString::fromLatin1(kStatusPaneInitialTexts[pane]), bar);
        label->setObjectName(QString::number(kStatusPaneIds[pane]));
        label->setFrameShape(QFrame::NoFrame);
        if (pane == kStatusPaneFault) {
            bar->addWidget(label, 1);
        } else {
            label->setFixedWidth(kStatusPaneWidth);
            bar->addWidget(label);
        }
        statusPanes_[pane] = label;
    }
    // Pane 3 hosts the progress control of the network scan.
    progress_ = new QProgressBar(statusPanes_[kStatusPaneProgress]);
    progress_->setObjectName(QString::number(kPaneProgress));
    progress_->setAccessibleName(QStringLiteral("Scan progress"));
    progress_->setTextVisible(false);
    progress_->setValue(progress_->minimum());
    auto* layout = new QHBoxLayout(statusPanes_[kStatusPaneProgress]);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(progress_);
}

// --- the parts later parts fill in ------------------------------------------------------------------

QWidget* CMainFrame::CreateView() {
    // The register grid; it asks the frame for register help pages.
    return new CKinetraView(this, this);
}

// The pane gets whatever ActiveView() returns at the time of the call, so it must be called after
// the central widget is set.
QWidget* CMainFrame::CreateRegisterGroupsPane(QWidget* parent) {
    // Its links ask the view for register group pages.
    return new CXTPOfficeBorder<CRegGroupsPane>(ActiveView(), parent);
}

// --- look-ups -----------------------------------------------------------------------------------

QAction* CMainFrame::Action(int commandId) const {
    // Null for an id that never got an action; the FSA list's id exists only after CreateToolBars.
    const auto found = actions_.find(commandId);
    return found == actions_.end() ? nullptr : found->second;
}

QToolBar* CMainFrame::ToolBar(int toolbarId) const {
    const auto found = toolBars_.find(toolbarId);
    return found == toolBars_.end() ? nullptr : found->second;
}

// Null for any index outside 0..3.
QLabel* CMainFrame::StatusPane(int pane) const {
    return pane >= 0 && pane < kStatusPaneCount ? statusPanes_[pane] : nullptr;
}

QWidget* CMainFrame::ActiveView() const {
    return centralWidget();
}

// Does nothing when there is no central widget; otherwise the message is queued for the view
// rather than handled at once.
void CMainFrame::PostToView(std::uint32_t id, WParam wParam, LParam lParam) {
    if (QWidget* view = ActiveView()) {
        PostWindowMessage(WindowHandle(view), id, wParam, lParam);
    }
}

// False when the timer has fired (OnStartupTimer stops it) or was never created.
bool CMainFrame::StartupTimerPending() const {
    return startupTimer_ != nullptr && startupTimer_->isActive();
}

// --- enable rules ----------------------------------------------------------------------------------

void CMainFrame::UpdateCommandUi() {
    // Snapshot of the link's atomic flags, the application's DriveReady and the settings texts; a
    // network counts as configured when its settings text is not empty.
    CommandStateInputs inputs;
    inputs.canConnected = CanConnected.load() != 0;
    inputs.serialConnected = SerialConnected.load() != 0;
    inputs.driveReady = app_.DriveReady != 0;
    inputs.explorerSelectsConnectedDrive = ExplorerSelectsConnectedDrive();
    inputs.canConfigured = !NetworkSettings.canSettingsText.isEmpty();
    inputs.serialConfigured = !NetworkSettings.serialSettingsText.isEmpty();
    inputs.scanRunning = ScanRunning();
    // Writes only the states that changed, since this runs before every wait of the event loop.
    for (const auto& [id, action] : actions_) {
        const bool enabled = IsCommandEnabled(id, inputs);
        if (action->isEnabled() != enabled) {
            action->setEnabled(enabled);
        }
    }
    // The combo box follows its toolbar action's enabled state, so a disabled list cannot be
    // changed.
    fsaList_->setEnabled(actions_[kCmdFsaCommandList]->isEnabled());
    // The index is only taken while the drop-down is closed, so a highlight inside the open popup
    // does not change fsaCommandIndex_.
    if (!fsaList_->view()->isVisible()) {
        fsaCommandIndex_ = fsaList_->currentIndex();
    }

    // The toolbar toggle shows checked when any one of the three bars would be visible with the
    // frame; Help is ignored, like in the toggle itself. isVisibleTo makes the result independent
    // of whether the frame itself is shown.
    bool toolbarsShown = false;
    for (const int id : {kToolbarConfiguration, kToolbarControl, kToolbarMotion}) {
        toolbarsShown = toolbarsShown || toolBars_[id]->isVisibleTo(this);
    }
    actions_[kCmdViewToolbar]->setChecked(toolbarsShown);
    actions_[kCmdViewStatusBar]->setChecked(statusBar()->isVisibleTo(this));
}

// --- status bar ------------------------------------------------------------------------------------

void CMainFrame::SetStatusPane(int pane, const QString& text, const QColor& textColour,
                               const QColor& background) {
    // An out-of-range pane index does nothing. Otherwise only this label's palette is changed.
    QLabel* label = StatusPane(pane);
    if (label == nullptr) {
        return;
    }
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, textColour);
    colours.setColor(QPalette::Window, background);
    label->setPalette(colours);
    // Without automatic fill the label would not paint its Window colour behind the text.
    label->setAutoFillBackground(true);
    label->setText(text);
}

void CMainFrame::UpdateConnectionStatus() {
    // Resets a pane to the neutral background and the application's text colour.
    const auto setBackground = [this](int pane) {
        QLabel* label = statusPanes_[pane];
        QPalette colours = label->palette();
        colours.setColor(QPalette::Window, kNeutralPaneColour);
        // A drive-state text may have left its own colour behind.
        colours.setColor(QPalette::WindowText, QApplication::palette().color(QPalette::WindowText));
        label->setPalette(colours);
        label->setAutoFillBackground(true);
    };
    switch (ConnectionState) {
        case kStateCreated:
        case kStateNotConnected:
            // While the state is still Created, every call paints all four panes neutral. In Not
            // Connected only the drive-state and fault panes are reset, to "N/A" and empty.
            if (ConnectionState == kStateCreated) {
                for (int pane = 0; pane < kStatusPaneCount; ++pane) {
                    setBackground(pane);
                }
            }
            setBackground(kStatusPaneDriveState);
            setBackground(kStatusPaneFault);
            statusPanes_[kStatusPaneDriveState]->setText(QStringLiteral("N/A"));
            statusPanes_[kStatusPaneFault]->clear();
            CaptureInput(false);
            break;
        // Scanning and Disconnecting call CaptureInput(true); Not Connected and Connected call it
        // with false.
        case kStateScanning:
        case kStateDisconnecting:
            CaptureInput(true);
            break;
        case kStateConnected:
            CaptureInput(false);
            break;
        // Connecting, and any other state, leaves colours and capture as they are and only changes
        // the connection text below.
        default:
            break;
    }
    statusPanes_[kStatusPaneConnection]->setText(ConnectionStateText(ConnectionState));
    // Repaints at once instead of scheduling a paint, so the new text shows even if the caller
    // keeps the event loop busy afterwards.
    statusBar()->repaint();
}

// --- events --------------------------------------------------------------------------------------

bool CMainFrame::event(QEvent* event) {
    // Only window-message events are dispatched here. A message id without a case goes to
    // QMainWindow like any other event. A handled one stores its handler's result in the message
    // and reports the event as handled.
    if (event->type() != WindowMessageEvent::EventType()) {
        return QMainWindow::event(event);
    }
    auto* message = static_cast<WindowMessageEvent*>(event);
    LResult result = 0;
    switch (message->id()) {
        case WM_LINK_SCANDONE:
            result = OnScanDone(message->wParam(), message->lParam());
            break;
        case WM_LINK_SCANSTEP:
            result = OnScanStep();
            break;
        case WM_LINK_CONNECTRESULT:
            result = OnConnectResult(message->wParam(), message->lParam());
            break;
        case WM_LINK_CONNECTION:
            result = OnLinkConnection(message->wParam(), message->lParam());
            break;
        case WM_LINK_BUSSTATE:
            result = OnBusState(message->wParam(), message->lParam());
            break;
        case WM_LINK_STATUSWORD:
            result = OnStatusword(message->wParam(), message->lParam());
            break;
        case WM_SHOW_REGISTER_PAGE:
            result = OnShowRegisterPage(message->wParam());
            break;
        case WM_SHOW_REGISTER_HELP:
            result = OnShowRegisterHelp(message->wParam(), message->lParam());
            break;
        case WM_REGISTER_EDITED:
            result = OnRegisterEdited();
            break;
        default:
            return QMainWindow::event(event);
    }
    message->SetResult(result);
    return true;
}

void CMainFrame::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The saved layout is applied when the frame first shows, not before: a layout restored into a
    // hidden main window is applied only later, and the toolbars must be put back after it.
    if (!layoutChecked_) {
        // The flag is set before RestoreLayout, so the layout is restored once per frame, even if
        // the frame is shown again.
        layoutChecked_ = true;
        RestoreLayout();
    }
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // The layout is saved before the base handler accepts the close.
    SaveLayout();
    QMainWindow::closeEvent(event);
}

void CMainFrame::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Each activation change refreshes the connection pane and applies its state's CaptureInput
    // call again.
    if (event->type() == QEvent::ActivationChange) {
        UpdateConnectionStatus();
    }
}

// --- start-up timer ---------------------------------------------------------------------------------

void CMainFrame::OnStartupTimer() {
    // The timer is stopped explicitly, so StartupTimerPending reads false from here on.
    startupTimer_->stop();
    AddMessage(kMessageInformation, QLatin1String(kStartedText) + QStringLiteral("Version ") +
                                        QLatin1String(kProgramVersion) + QLatin1String(kProgramRelease));
    // Only a pane that implements RegisterGroupsPaneInterface selects its first item. A result of
    // 0 means nothing was selected, and then nothing is posted to the view.
    if (auto* groups = dynamic_cast<RegisterGroupsPaneInterface*>(registerGroupsPane_)) {
        if (const int item = groups->SelectFirstItem(); item != 0) {
            PostToView(WM_SHOW_REGISTER_GROUPS, static_cast<WParam>(item));
        }
    }
    // The start-up ends by opening the network wizard, as if the command had been chosen.
    OnNetworkWizard();
}

// --- configuration commands ------------------------------------------------------------------------

void CMainFrame::OnLoadConfiguration() {
    // The free function of the same name does the work through a host built for this call.
    ConfigurationHostImpl host(*this);
    ::OnLoadConfiguration(host);
}

void CMainFrame::OnSaveConfiguration() {
    ConfigurationHostImpl host(*this);
    ::OnSaveConfiguration(host);
}

void CMainFrame::OnSaveConfigurationAs() {
    ConfigurationHostImpl host(*this);
    ::OnSaveConfigurationAs(host);
}

void CMainFrame::LoadDefaultsFile() {
    // Loads the file named by app_.DefaultsFileName, which is empty at start, through the same
    // kind of host.
    ConfigurationHostImpl host(*this);
    ::LoadDefaultsConfiguration(host, app_.DefaultsFileName);
}

// --- window messages -------------------------------------------------------------------------------

LResult CMainFrame::OnScanStep() {
    // One step; past the end the bar starts again from its minimum.
    const int next = progress_->value() + 1;
    // For example, with Qt's default range of 0..100, a value of 100 steps back to 0.
    progress_->setValue(next > progress_->maximum() ? progress_->minimum() : next);
    return 0;
}

LResult CMainFrame::OnShowRegisterPage(WParam gridType) {
    // The registers pane is filled first. The matching help is then posted rather than called, so
    // it is shown after the fill and after this handler returns.
    FillRegistersPane(gridType);
    for (const RegisterPage& page : kRegisterPages) {
        if (page.gridType == gridType) {
            PostWindowMessage(handle_, WM_SHOW_REGISTER_HELP, page.index, page.subindex);
        }
    }
    return 0;
}

LResult CMainFrame::OnShowRegisterHelp(WParam index, LParam subindex) {
    // Narrowed to the 16-bit index and 8-bit subindex that OnShowRegisterPage put into the
    // message.
    ShowRegisterInPanes(static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(subindex));
    return 0;
}

LResult CMainFrame::OnRegisterEdited() {
    // An edit in a pane only triggers a refresh of the view.
    PostToView(WM_VIEW_REFRESH);
    return 0;
}

// --- statusword ----------------------------------------------------------------------------------

namespace {

QColor ToColour(const PaneColour& colour) {
    return QColor(colour.red, colour.green, colour.blue);
}

// Whether a WM_LINK_STATUSWORD comes from the connected drive: over the transport of the open
// connection and, when the message names its node, from the connected node. Words still queued
// from an ended connection, or from another network or node, are not the connected drive's.
bool FromConnectedDrive(WParam transport, LParam statusword) {
    // For example, with CAN current and CanConnected set at node 5, a CAN word tagged node 5 or
    // untagged (0) is accepted, while one tagged node 7 or sent over serial is dropped.
    const Transport current = CurrentTransport.load();
    if (current != kTransportCan && current != kTransportSerial) {
        return false;
    }
    if (transport != static_cast<WParam>(current)) {
        return false;
    }
    // Only the link flag of the current transport is checked.
    const bool connected = (current == kTransportCan ? CanConnected.load() : SerialConnected.load()) != 0;
    const std::uint8_t node = CurrentNodeId.load();
    // Node 0 counts as no connected node, so the word is rejected.
    if (!connected || node == 0) {
        return false;
    }
    const std::uint8_t from = LinkStatuswordNodeOf(statusword);
    return from == 0 || from == node;
}

}  // namespace

LResult CMainFrame::OnBusState(WParam transportParam, LParam state) {
    // The texts of the CAN errors "bus off occurred" and "recovered from bus off": the failed
    // transfers logged between the two asked no drive.
    const bool off = state == kLinkBusOff;
    // When no text is found, the record is still logged, with an empty text.
    const QString* text = FindFaultText(off ? kBusOffFaultCode : kBusOffLeftFaultCode);
    const auto transport = static_cast<Transport>(transportParam);
    // The node is named only when the bus-state transport is the one in use; otherwise the record
    // carries node 0.
    const std::uint8_t nodeId = CurrentTransport.load() == transport ? CurrentNodeId.load() : 0;
    // A bus off is logged as an error and the recovery as information.
    AddMessageRecord(off ? kMessageError : kMessageInformation, transport, nodeId,
                     text != nullptr ? *text : QString());
    return 0;
}

LResult CMainFrame::OnStatusword(WParam transport, LParam statusword) {
    if (!FromConnectedDrive(transport, statusword)) {
        return 0;
    }
    RegisterEntry* entry = FindRegisterEntry(kStatuswordIndex, kStatuswordSubindex);
    if (entry == nullptr) {
        return 0;  // no family built: nothing is shown
    }
    // Straight into the value cell: the word is the drive's, so `modified` and `available` stay.
    const std::uint16_t word = LinkStatuswordOf(statusword);
    WriteEntryValue(*entry, word);
    // Set to a defined value before decoding fills it.
    DriveState state = kDriveStateUnrecognised;
    LinkDecodeStatusword(word, &state);
    const DriveStateDisplay display = DriveStateDisplayOf(state);

    // The fault pane is reset to empty and neutral on every accepted word, so a fault text
    // disappears with the first word outside the fault state.
    SetStatusPane(kStatusPaneFault, QString(), ToColour(kFaultTextColour), ToColour(kNeutralPaneBackground));
    if (state == kDriveStateFault) {
        // Every word in the fault state reads the newest error again.
        std::uint32_t code = 0;
        // A synchronous read on the GUI thread, waiting up to 200 ms for each word that arrives in
        // the fault state.
        if (LinkReadRegister(kErrorFieldIndex, kErrorFieldNewestSubindex, &code, kErrorFieldSize,
                             kRegisterTimeoutMs) == kLinkOk) {
            SetStatusPane(kStatusPaneFault, FaultPaneText(code), ToColour(kFaultTextColour),
                          ToColour(kFaultBackground));
        } else {
            // The fault is still shown, only without its code.
            AddMessage(kMessageError,
                       QString::asprintf(kUploadFailedFormat, kErrorFieldIndex, kErrorFieldNewestSubindex));
        }
    }
    // The drive-state pane is written last, with the text and background looked up for the decoded
    // state.
    SetStatusPane(kStatusPaneDriveState, QLatin1String(display.text), ToColour(kDriveStateTextColour),
                  ToColour(display.background));
    return 0;
}
