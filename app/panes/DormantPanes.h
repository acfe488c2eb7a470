// The main frame's five panes that no menu, key or saved layout shows: "Last errors", "Environment",
// "Viewer" (the registers pane), "Wizards" and "help". Their windows are made only when a docking
// pane of their id is shown (CMainFrame::CreateDormantPaneWindow); until then the frame's calls into
// them (ClearEnvironmentPane on a disconnection, the register page and register help messages)
// find no window and do nothing.
//
// - CLastErrorsPane: a list ("", "Code", "Time") under a toolbar with "Clean all messages", which
//   deletes every row and is enabled while the list has rows. Nothing adds rows.
// - CEnvironmentPane: a list ("Register", "Value") and a watch map of rows to registers, whose
//   values RefreshWatchValues reads from the drive.
// - CRegistersPane: a property grid of the register groups of a grid type 0..10 under a toolbar
//   whose "Loop tuning..." opens the loop dialog of the grid type (1 position, 2 velocity,
//   3 current). Selecting a register row posts WM_SHOW_REGISTER_HELP to the frame; an edited row
//   stores its value in the dictionary.
// - CWizardsPane: the form (CGenericWizard) of one register: its name, value, minimum and maximum;
//   Enter in the value stores it and posts WM_REGISTER_EDITED to the frame.
// - CHelpPane: a browser view (CHelpBrowserView) of the register help pages,
//   <start-up folder>/help/parameters/<register name>.html.
//
// Threads: GUI thread only; RefreshWatchValues blocks for the drive reads (up to 1000 ms each).
#pragma once

#include <QPointer>
#include <QString>
#include <QTextBrowser>
#include <QWidget>

#include <cstdint>
#include <map>

#include "kinetra/link/WindowMessage.h"
#include "registers/RegisterAssistants.h"
#include "registers/RegisterGridItems.h"

class QAction;
class QGroupBox;
class QLineEdit;
class QToolBar;
class QTreeWidget;

// Child ids (objectNames) of the panes' controls.
inline constexpr int kDormantListId = 1144;
inline constexpr int kLastErrorsToolBarId = 233;
inline constexpr int kRegistersGridId = 101;
inline constexpr int kRegistersToolBarId = 241;
inline constexpr int kCmdCleanAllErrors = 32817;
inline constexpr int kCmdOpenLoopDialog = 33006;

// Time-out of the environment pane's drive reads.
inline constexpr int kWatchReadTimeoutMs = 1000;

// The registers pane's grid types.
inline constexpr int kFirstGridType = 0;
inline constexpr int kLastGridType = 10;

// The loop dialog that "Loop tuning..." opens for a grid type (kNone for types without one).
RegisterAssistant LoopDialogOfGridType(int gridType);
// Whether "Loop tuning..." is enabled for a grid type (0 to 3 and 10).
bool LoopDialogCommandEnabled(int gridType);

// The help page of a register name: "<startupFolder>/help/parameters/<name>.html", the name with
// every character that could leave the folder or is not printable (path separators, ':', control
// characters) replaced by '_', and a name of only dots replaced too.
QString RegisterHelpPagePath(const QString& startupFolder, const QString& entryName);

class CLastErrorsPane : public QWidget {
    Q_OBJECT

  public:
    explicit CLastErrorsPane(QWidget* parent = nullptr);
    ~CLastErrorsPane() override;

    QTreeWidget* List() const { return list_; }
    QToolBar* ToolBar() const { return toolBar_; }
    QAction* CleanAllAction() const { return cleanAll_; }
    // Deletes every row.
    void OnCleanAll();
    // Follows the list's rows with the enabled state of "Clean all messages".
    void UpdateCommands();

  private:
    QToolBar* toolBar_;
    QTreeWidget* list_;
    QAction* cleanAll_;
};

class CEnvironmentPane : public QWidget {
    Q_OBJECT

  public:
    struct Watch {
        int row = 0;
        std::uint16_t index = 0;
        std::uint8_t subindex = 0;
    };

    explicit CEnvironmentPane(QWidget* parent = nullptr);

    QTreeWidget* List() const { return list_; }
    // The watched registers by key.
    std::map<int, Watch>& Watches() { return watches_; }

    // Deletes every row and clears the watch map.
    void ClearEnvironmentPane();
    // Reads each watched register that the dictionary holds from the drive and shows its value in
    // the watch's row, column "Value"; a read that fails leaves the row as it was, and an entry of
    // a data type outside 1 to 6 ends the refresh.
    void RefreshWatchValues();

  private:
    QTreeWidget* list_;
    std::map<int, Watch> watches_;
};

class CRegistersPane final : public QWidget {
    Q_OBJECT

  public:
    // frame receives WM_SHOW_REGISTER_HELP; it may be null.
    explicit CRegistersPane(QObject* frame, QWidget* parent = nullptr);

    PropertyGrid* Grid() const { return grid_; }
    QToolBar* ToolBar() const { return toolBar_; }
    QAction* LoopDialogAction() const { return loopDialog_; }
    int GridType() const { return gridType_; }
    const RegisterRowMap& Rows() const { return rows_; }

    // Empties the grid and its row map, then adds the categories of gridType with their register
    // groups and opens every row; a type outside 0 to 10 adds nothing.
    void FillRegisterGrid(int gridType);
    // Adds a row under category for each dictionary entry of groupId, in ascending index and
    // subindex; the entry's listed flag makes the row read-only.
    void AddGroupEntries(PropertyGridItem* category, std::int32_t groupId);
    // A row for the register under category (whatever its available flag), red while the entry is
    // modified, recorded in the row map. Null when category is null or the register is absent.
    PropertyGridItem* AddPaneRegisterItem(PropertyGridItem* category, const QString& caption,
                                          const QString& description, bool readOnly, std::uint16_t index,
                                          std::uint8_t subindex);
    // Empties the grid and its row map.
    void ClearGrid();

    // "Loop tuning...": runs the loop dialog of the grid type; nothing for other types.
    void OnOpenLoopDialog();

    // Grid notifications.
    void OnSelectionChanged(PropertyGridItem* item);
    void OnValueChanged(PropertyGridItem* item);

  private:
    void StoreRowValue(PropertyGridItem* row, std::uint16_t index, std::uint8_t subindex);

    QPointer<QObject> frame_;
    QToolBar* toolBar_;
    QAction* loopDialog_;
    PropertyGrid* grid_;
    int gridType_ = -1;
    RegisterRowMap rows_;
};

class CGenericWizard final : public QWidget {
    Q_OBJECT

  public:
    // Child ids (objectNames) of the form's controls.
    static constexpr int kGroupId = 1218;
    static constexpr int kValueCaptionId = 1072;
    static constexpr int kMinimumCaptionId = 1073;
    static constexpr int kMaximumCaptionId = 1074;
    static constexpr int kValueId = 1217;
    static constexpr int kMinimumId = 1070;
    static constexpr int kMaximumId = 1071;

    // frame receives WM_REGISTER_EDITED; it may be null.
    CGenericWizard(std::uint16_t index, std::uint8_t subindex, QObject* frame, QWidget* parent = nullptr);

    std::uint16_t Index() const { return index_; }
    std::uint8_t Subindex() const { return subindex_; }
    QGroupBox* Group() const { return group_; }
    QLineEdit* Edit(int id) const;

    // Fills the form from the dictionary: name, minimum, maximum and value, stopping at the first
    // that cannot be shown.
    void OnInitialUpdate();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void StoreValue();

    std::uint16_t index_;
    std::uint8_t subindex_;
    QPointer<QObject> frame_;
    QGroupBox* group_;
};

class CWizardsPane final : public QWidget {
    Q_OBJECT

  public:
    // frame receives the forms' WM_REGISTER_EDITED; it may be null.
    explicit CWizardsPane(QObject* frame, QWidget* parent = nullptr);

    // The current form; null when none.
    CGenericWizard* Form() const { return form_; }
    // Replaces the form by one for the register; index 0 and 0x6402 get none.
    void ShowRegisterForm(std::uint16_t index, std::uint8_t subindex);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QPointer<QObject> frame_;
    CGenericWizard* form_ = nullptr;
    QSize lastSize_;
};

class CHelpBrowserView final : public QTextBrowser {
    Q_OBJECT

  public:
    explicit CHelpBrowserView(QWidget* parent = nullptr);
    // Shows the start page.
    void OnInitialUpdate();
    // The page last navigated to.
    const QString& Page() const { return page_; }
    void Navigate(const QString& path);

  private:
    QString page_;
};

class CHelpPane final : public QWidget {
    Q_OBJECT

  public:
    // startupFolder is the base of the help pages (CKinetraApp::StartupFolder).
    explicit CHelpPane(const QString& startupFolder, QWidget* parent = nullptr);

    CHelpBrowserView* View() const { return view_; }
    // Shows the register's help page; nothing when the dictionary holds no such register.
    void ShowRegisterHelp(std::uint16_t index, std::uint8_t subindex);

  private:
    QString startupFolder_;
    CHelpBrowserView* view_;
};
