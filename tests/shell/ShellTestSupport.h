// Shared set-up of the application shell's tests: a Qt application for the whole test program,
// the link's fake transports, settings in a temporary folder, message boxes and file dialogs that
// record what they were asked and answer at once, and the register grid and register groups pane
// driven as a user drives them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QBasicTimer>
#include <QColor>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QRect>
#include <QSettings>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeTransport.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/link/WindowMessage.h"
#include "messagelog/MessageLog.h"
#include "network/NetworkSettings.h"
#include "shell/KinetraApp.h"
#include "shell/MainFrame.h"
#include "ui/DialogFit.h"
#include "ui/FileDialogs.h"
#include "ui/MessageBox.h"
#include "ui/ModalDialogs.h"

class CKinetraView;
class CNetExplorerPane;
class QTreeWidgetItem;
class CRegGroupsPane;
class ReportModel;

// A control of a dialog by its id (its objectName); a missing control fails the test.
template <class T>
T* Control(QWidget& dialog, int id) {
    T* control = dialog.findChild<T*>(QString::number(id));
    EXPECT_NE(control, nullptr) << "control " << id << " of " << dialog.objectName().toStdString();
    return control;
}

// Runs the event loop until condition holds or timeoutMs passed; the condition's last value. The
// default is a bound for a loaded machine under a sanitizer (a program's start there can take
// seconds before its first timer fires), not a pace: the wait ends with the condition.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000);

// Starts a scan of the frame's with start() and waits until it ended, again while connected() does
// not hold, up to `scans` scans in all: the connect's own transfers keep the program's 100 ms,
// which a late answer on a busy machine can miss. False when a scan did not start or did not end
// within timeoutMs; whether the drive got connected is the caller's to check.
bool ScanUntilConnected(CMainFrame& frame, const std::function<bool()>& start,
                        const std::function<bool()>& connected, int timeoutMs, int scans = 3);

// Lets posted events run for a moment.
void ProcessEvents();

// Shows a dialog and makes it the active window, as the modal loop would, so that it has the
// keyboard (the headless platform may leave a new window inactive until it is asked again).
void ShowActive(QDialog& dialog);

// What a window's layout spoils at the size the window has (shown first, and waited for, when it
// is hidden): visible controls smaller than a layout may make them (a word-wrapped text: lower
// than its text needs at its width), controls cut off by the window's edge or by a widget around
// them, and controls that overlap one another; each as "class 'accessible name' ...". Parts of a
// control (a spin box's field, a view's scroll bars) are the control's; controls inside a scroll
// area are cut off only by its content's edge.
std::vector<std::string> LayoutFaults(QWidget& window);

// A screen with the given free area (by default a 1366 x 768 screen less a 40-pixel panel), the
// screen of the dialogs made while it lives.
class TestScreen {
  public:
    static constexpr QRect kLaptop{0, 0, 1366, 728};
    static constexpr int kTitleBar = 30;  // the window manager's title bar above a dialog

    explicit TestScreen(QRect area = kLaptop);
    ~TestScreen();
    TestScreen(const TestScreen&) = delete;
    TestScreen& operator=(const TestScreen&) = delete;

    QRect Area() const { return area_; }

  private:
    QRect area_;
    ScreenAreaHandler previous_;
};

// What spoils a dialog made on screen: an opening size or a minimum size that does not fit the
// screen's area below a title bar, and the LayoutFaults at the opening size, at the minimum size
// and when made smaller than its minimum; each fault names the size it was seen at.
std::vector<std::string> ScreenFitFaults(QDialog& dialog, const TestScreen& screen);

// The number of entries in the register dictionary, whatever their data type.
std::size_t DictionaryEntryCount();

// The modal-dialog handler of every test that does not drive the dialogs itself: each dialog is
// cancelled as soon as it opens (the network wizard that the start-up timer opens, too). Installed
// for the whole test program; a test that replaces it puts it back (RestoreDialogs).
int CancelDialog(QDialog& dialog);
void RestoreDialogs();

// Records the window messages a QObject receives, without handling them.
class MessageSpy final : public QObject {
  public:
    struct Message {
        std::uint32_t id;
        WParam wParam;
        LParam lParam;
    };
    explicit MessageSpy(QObject* target) { target->installEventFilter(this); }
    std::vector<Message> messages;
    std::vector<Message> WithId(std::uint32_t id) const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Answers the real message boxes (ShowMessageBox without a handler) as a person does with the
// mouse: when a QMessageBox is the active modal window, it clicks the box's button of the answer
// through the window system, where a mouse grab held by another window takes the click as it
// would take a person's. A box the click leaves open is closed with the answer once the deadline
// has passed, so that no test hangs on it.
class BoxClicker final : public QObject {
  public:
    struct Seen {
        QString text;
        bool waitCursor = false;     // a cursor override was set while the box showed
        bool mouseGrabbed = false;   // a widget held the mouse grab while the box showed
        bool closedByClick = false;  // the click closed the box
    };

    explicit BoxClicker(QMessageBox::StandardButton answer, int deadlineMs = 3000);

    void SetAnswer(QMessageBox::StandardButton answer) { answer_ = answer; }
    // The boxes seen so far, in order; the last one's closedByClick is settled once it closed.
    const std::vector<Seen>& Boxes() const { return seen_; }
    // No box is showing or waiting to be settled.
    bool Idle() const { return !watching_; }

  protected:
    void timerEvent(QTimerEvent* event) override;

  private:
    // The watched box closed: how is settled.
    void Settle();

    QMessageBox::StandardButton answer_;
    int deadlineMs_;
    QBasicTimer timer_;
    QPointer<QMessageBox> box_;
    bool watching_ = false;
    bool forced_ = false;
    QElapsedTimer shown_;
    std::vector<Seen> seen_;
};

// Right-clicks an explorer item (scrolled into view) and triggers an entry of its context menu,
// then lets posted events run; false when the entry is disabled (nothing triggered).
bool RunFromExplorerMenu(CNetExplorerPane& explorer, QTreeWidgetItem* item, int command);

// The fake's calls of both transports in order, as "can.getStackVersion", "serial.closeLibrary".
std::vector<std::string> TransportCalls();

// --- the register grid and the register groups pane ------------------------------------------------

// Text colours of the grid's values: modified red, others black.
inline const QColor kRed(255, 0, 0);
inline const QColor kBlack(0, 0, 0);

// The frame's register grid view and register groups pane; throw when the frame has none.
CKinetraView& FrameView(CMainFrame& frame);
CRegGroupsPane& FramePane(CMainFrame& frame);

// Clicks the pane's link of item with button, its group opened and scrolled to.
void ClickGroupLink(CRegGroupsPane& pane, int item, Qt::MouseButton button = Qt::LeftButton);

// The grid's record of a register, or -1.
int GridRecordOf(const ReportModel& rows, std::uint16_t index, std::uint8_t subindex);
// The text and text colour of a record's Value item.
QString GridValueText(const ReportModel& rows, int record);
QColor GridValueColour(const ReportModel& rows, int record);

// Types text into a record's Value cell as a user does: focus the row, F2, replace the editor's
// text, Enter. Fails the test when no editor opens or the editor stays open.
void TypeGridValue(CKinetraView& view, int record, const QString& text);

class ShellTest : public LinkFixture {
  protected:
    struct Box {
        QString text;
        MessageBoxIcon icon;
        MessageBoxButtons buttons;
    };
    struct LogRow {
        MessageType type;
        QString text;
    };

    void SetUp() override;
    void TearDown() override;

    QString SettingsPath() const { return folder_.filePath(QStringLiteral("settings.ini")); }
    // A settings store on the test's file; several may be open one after the other.
    std::unique_ptr<QSettings> OpenSettings() const;
    // Writes a value into the test's settings file before the program starts.
    void PresetSetting(const QString& key, const QVariant& value) const;

    // Starts the program with the fake link and the test's settings; the frame is shown.
    CMainFrame& Start();
    // Start, then waits until the start-up timer has done its work (its network wizard cancelled by
    // the tests' dialog handler), so that a test's own dialog handler sees only its dialogs.
    CMainFrame& StartSettled();
    // Ends the program as after the event loop; returns ExitInstance's result.
    int Stop();

    std::vector<LogRow> LogRows() const;

    QTemporaryDir folder_;
    std::unique_ptr<CKinetraApp> app_;
    // Every box is recorded; a box whose text answers_ holds gets that answer, any other boxAnswer_.
    std::vector<Box> boxes_;
    std::map<QString, MessageBoxResult> answers_;
    MessageBoxResult boxAnswer_ = MessageBoxResult::kOk;
    std::vector<FileDialogRequest> dialogs_;
    QString dialogAnswer_;
};
