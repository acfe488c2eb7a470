/*
 * Helpers for Qt shell tests. A global gtest environment creates one QApplication, with
 * QStandardPaths in test mode, for the whole run. The ShellTest fixture swaps message boxes and
 * file dialogs for handlers that record each request and return canned answers. It builds the app
 * on an INI settings file and tears it down with Stop. Free functions poll events (WaitFor,
 * ProcessEvents), drive grids, trees and menus with QTest input, and check layouts with
 * LayoutFaults and ScreenFitFaults. BoxClicker polls for a real modal QMessageBox and clicks it,
 * or closes it once its deadline passes.
 */
#include "ShellTestSupport.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QScrollArea>
#include <QSizeGrip>
#include <QStandardPaths>
#include <QTabBar>
#include <QTest>
#include <QThread>
#include <QTimerEvent>
#include <QTreeWidget>
#include <QWindow>

#include "panes/NetExplorerPane.h"
#include "panes/RegGroupsPane.h"
#include "registers/KinetraView.h"
#include "ui/ReportGrid.h"
#include "ui/ReportModel.h"

namespace {

// One Qt application for the whole test program, created before the first test.
class QtEnvironment final : public ::testing::Environment {
  public:
    // Test mode is switched on before the QApplication exists, so writable standard paths point at
    // test locations. RestoreDialogs then makes every modal dialog cancel at once unless a test
    // installs another handler.
    void SetUp() override {
        QStandardPaths::setTestModeEnabled(true);
        // QApplication keeps references to argc and argv for its whole lifetime, so they are
        // static rather than locals of SetUp.
        static int argc = 1;
        static char name[] = "app_shell_test";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<QApplication>(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Kinetra"));
        RestoreDialogs();
    }
    // Destroys the application after the last test has finished.
    void TearDown() override { application_.reset(); }

  private:
    std::unique_ptr<QApplication> application_;
};

// Registered during static initialisation. gtest takes ownership of the environment and calls
// SetUp before the first test.
[[maybe_unused]] const ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

// Polls the condition, processing events for up to 10 ms and sleeping 1 ms on each pass. With
// timeoutMs 100, a condition that never holds returns false after a little over 100 ms.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs) {
            // One last check, so a condition that became true during the final pass still counts
            // as met.
            return condition();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// Starts up to `scans` scans and stops early once `connected` holds. It returns false only if
// `start` fails or a scan keeps running past timeoutMs. If every scan runs without connecting, it
// still returns true, so callers must check `connected` themselves.
bool ScanUntilConnected(CMainFrame& frame, const std::function<bool()>& start,
                        const std::function<bool()>& connected, int timeoutMs, int scans) {
    for (int scan = 0; scan < scans && !connected(); ++scan) {
        if (!start() || !WaitFor([&frame] { return !frame.ScanRunning(); }, timeoutMs)) {
            return false;
        }
    }
    return true;
}

// Adds up the size of every object in the register dictionary, not the number of objects.
std::size_t DictionaryEntryCount() {
    std::size_t count = 0;
    for (const auto& [index, object] : GetRegisterDictionary()) {
        count += object.size();
    }
    return count;
}

// After reject() the result is QDialog::Rejected, so the caller sees a cancelled dialog.
int CancelDialog(QDialog& dialog) {
    dialog.reject();
    return dialog.result();
}

void RestoreDialogs() {
    SetModalDialogHandler(CancelDialog);
}

// activateWindow is asked for again on every poll, because the window system may not grant
// activation on the first request. EXPECT rather than ASSERT lets the test go on if activation
// never comes within 20 s.
void ShowActive(QDialog& dialog) {
    constexpr int kActivationBoundMs = 20000;
    dialog.show();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            dialog.activateWindow();
            return dialog.isActiveWindow();
        },
        kActivationBoundMs));
}

namespace {

// Widgets that are one control: their children are parts of their own (a spin box's field, a
// view's scroll bars). A scroll area's content is not its part.
bool IsOneControl(const QWidget* widget) {
    // A QScrollArea is left out so that the widgets in its content are checked one by one. Other
    // scroll areas, such as item views, count as a single control.
    return qobject_cast<const QAbstractButton*>(widget) != nullptr ||
           qobject_cast<const QAbstractSpinBox*>(widget) != nullptr ||
           qobject_cast<const QComboBox*>(widget) != nullptr ||
           qobject_cast<const QLineEdit*>(widget) != nullptr ||
           qobject_cast<const QLabel*>(widget) != nullptr ||
           qobject_cast<const QAbstractSlider*>(widget) != nullptr ||
           qobject_cast<const QProgressBar*>(widget) != nullptr ||
           qobject_cast<const QTabBar*>(widget) != nullptr ||
           (qobject_cast<const QAbstractScrollArea*>(widget) != nullptr &&
            qobject_cast<const QScrollArea*>(widget) == nullptr);
}

// Depth-first walk over child widgets. Separate windows, hidden widgets and size grips are
// skipped. A container that is not one control is not collected itself; its children are searched
// instead.
void CollectControls(QWidget* widget, std::vector<QWidget*>& controls) {
    for (QObject* child : widget->children()) {
        auto* control = qobject_cast<QWidget*>(child);
        if (control == nullptr || control->isWindow() || !control->isVisible() ||
            qobject_cast<QSizeGrip*>(control) != nullptr) {
            continue;
        }
        if (IsOneControl(control)) {
            controls.push_back(control);
        } else {
            CollectControls(control, controls);
        }
    }
}

// The smallest size a layout gives a control (as Qt's layouts reckon it from the control's size
// policy, hints and minimum), and for a word-wrapped text the height its text needs at its width.
QSize SmallestSize(const QWidget* control) {
    // Each axis is worked out separately from the size policy. An Ignored policy gives 0. A policy
    // with the shrink flag (Preferred, Minimum, Expanding) gives the minimum hint. Any other
    // policy (Fixed, Maximum) gives the larger of hint and minimum hint.
    const QSizePolicy policy = control->sizePolicy();
    const QSize hint = control->sizeHint();
    const QSize minimumHint = control->minimumSizeHint();
    // Example: hint 80, minimum hint 60. Preferred can shrink, so it gives 60. Fixed cannot, so it
    // gives max(80, 60) = 80.
    const auto smallest = [](QSizePolicy::Policy along, int preferred, int minimum) {
        if (along == QSizePolicy::Ignored) {
            return 0;
        }
        return (along & QSizePolicy::ShrinkFlag) != 0 ? minimum : std::max(preferred, minimum);
    };
    QSize size(smallest(policy.horizontalPolicy(), hint.width(), minimumHint.width()),
               smallest(policy.verticalPolicy(), hint.height(), minimumHint.height()));
    // For word-wrapped text, the height needed at the control's current width replaces the height
    // taken from the policy.
    if (control->hasHeightForWidth()) {
        size.setHeight(control->heightForWidth(control->width()));
    }
    // Clamped to the maximum size first and then to the minimum, so an explicit minimum size wins
    // over a smaller maximum.
    return size.boundedTo(control->maximumSize()).expandedTo(control->minimumSize());
}

// Builds text such as "QPushButton 'ok'". It uses the accessible name, or the object name when
// that is empty; both can be empty, which gives "''".
std::string Described(const QWidget* control) {
    QString name = control->accessibleName();
    if (name.isEmpty()) {
        name = control->objectName();
    }
    return std::string(control->metaObject()->className()) + " '" + name.toStdString() + "'";
}

std::string SizeText(QSize size) {
    return std::to_string(size.width()) + "x" + std::to_string(size.height());
}

}  // namespace

// Shows the window if it is hidden and flushes events so layouts settle. Each visible control is
// then checked for being squeezed below its smallest size, cut off by a parent or the window, or
// overlapping another control.
std::vector<std::string> LayoutFaults(QWidget& window) {
    if (!window.isVisible()) {
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    ProcessEvents();
    std::vector<QWidget*> controls;
    CollectControls(&window, controls);
    std::vector<std::string> faults;
    std::vector<QRect> places;
    std::vector<const QWidget*> contents;
    for (QWidget* control : controls) {
        const QSize smallest = SmallestSize(control);
        if (control->width() < smallest.width() || control->height() < smallest.height()) {
            faults.push_back(Described(control) + " squeezed: " + SizeText(control->size()) + " < " +
                             SizeText(smallest));
        }
        // Cut off by a widget around it; in a scroll area, only its content's edge counts.
        for (QWidget* around = control->parentWidget(); around != nullptr && around != &window;
             around = around->parentWidget()) {
            // In a scroll area, the viewport's parent is the area itself, so reaching the viewport
            // ends the climb.
            if (qobject_cast<QScrollArea*>(around->parentWidget()) != nullptr) {
                break;  // around is a scroll area's viewport: the content scrolls in it
            }
            // The control's rectangle in the coordinates of the ancestor being checked. It is
            // reported if any part falls outside that ancestor.
            const QRect place(control->mapTo(around, QPoint(0, 0)), control->size());
            if (!around->rect().contains(place)) {
                faults.push_back(Described(control) + " cut off by " + Described(around));
                break;
            }
        }
        // Window coordinates are used both for the window-edge check and for the overlap test
        // further down.
        const QRect place(control->mapTo(&window, QPoint(0, 0)), control->size());
        // The content of the scroll area around the control, or the window.
        const QWidget* content = &window;
        for (QWidget* around = control->parentWidget(); around != nullptr && around != &window;
             around = around->parentWidget()) {
            if (auto* scroll = qobject_cast<QScrollArea*>(around->parentWidget());
                scroll != nullptr && around == scroll->viewport()) {
                content = scroll->widget();
                break;
            }
        }
        // Controls inside scrolled content can lie outside the window legitimately, so only
        // controls whose content is the window are checked against its edge.
        if (content == &window && !window.rect().contains(place)) {
            faults.push_back(Described(control) + " cut off by the window");
        }
        places.push_back(place);
        contents.push_back(content);
    }
    // Scrolled content passes under its scroll area's bars: only controls of one content count.
    for (std::size_t i = 0; i < controls.size(); ++i) {
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            if (contents[i] == contents[j] && places[i].intersects(places[j])) {
                faults.push_back(Described(controls[i]) + " overlaps " + Described(controls[j]));
            }
        }
    }
    return faults;
}

// Five passes so that events posted while earlier ones were handled, such as deferred layout
// requests, also run.
void ProcessEvents() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
}

// Records the id and both parameters of each window message, then defers to the base filter, so
// the event is still delivered as usual.
bool MessageSpy::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == WindowMessageEvent::EventType()) {
        const auto* message = static_cast<const WindowMessageEvent*>(event);
        messages.push_back({message->id(), message->wParam(), message->lParam()});
    }
    return QObject::eventFilter(watched, event);
}

// Returns the matching messages in the order they arrived; the result is empty if none match.
std::vector<MessageSpy::Message> MessageSpy::WithId(std::uint32_t id) const {
    std::vector<Message> found;
    for (const Message& message : messages) {
        if (message.id == id) {
            found.push_back(message);
        }
    }
    return found;
}

BoxClicker::BoxClicker(QMessageBox::StandardButton answer, int deadlineMs)
    : answer_(answer), deadlineMs_(deadlineMs) {
    // Runs in the box's own event loop too.
    constexpr int kPollMs = 10;
    // The timer fires every 10 ms, including while a modal box runs a nested event loop.
    timer_.start(kPollMs, this);
}

// There are two states. While not watching, each poll looks for a modal message box to click.
// While watching, a poll settles the record once the box is gone or hidden. If the box is still
// open past deadlineMs_, it is closed once with done(answer_).
void BoxClicker::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    if (watching_) {
        if (box_ == nullptr || !box_->isVisible()) {
            Settle();
        } else if (shown_.hasExpired(deadlineMs_) && !forced_) {
            forced_ = true;
            box_->done(answer_);
        }
        return;
    }
    // Only a visible QMessageBox with a native window handle is taken, because the click below is
    // sent to that window.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible() || box->windowHandle() == nullptr) {
        return;
    }
    box_ = box;
    watching_ = true;
    forced_ = false;
    // The deadline is counted from the moment the box is first seen.
    shown_.start();
    // Settled as the box closes, whether or not a poll comes round before the caller looks.
    connect(box, &QDialog::finished, this, &BoxClicker::Settle);
    // Records, at the moment the box appears, its text, whether an override cursor is set, and
    // whether some widget holds the mouse grab.
    seen_.push_back(
        {box->text(), QApplication::overrideCursor() != nullptr, QWidget::mouseGrabber() != nullptr});
    QAbstractButton* button = box->button(answer_);
    if (button == nullptr) {
        ADD_FAILURE() << "the box has no such button: " << box->text().toStdString();
        return;  // closed by the deadline
    }
    // A press and a release where the button shows, in the box window's coordinates.
    const QPoint centre = button->mapTo(box, button->rect().center());
    // The press and release go to the box's QWindow, so they reach the button as window input at
    // that point rather than being sent to the button object.
    QTest::mouseClick(box->windowHandle(), Qt::LeftButton, Qt::NoModifier, centre);
}

// Settle may be reached from both the finished signal and a poll. Clearing watching_ makes only
// the first call count. closedByClick is false when the deadline forced the box shut.
void BoxClicker::Settle() {
    if (watching_) {
        seen_.back().closedByClick = !forced_;
        watching_ = false;
    }
}

// Each name is prefixed with "can." or "serial." by side, in the order the fake transport recorded
// the calls.
std::vector<std::string> TransportCalls() {
    std::vector<std::string> names;
    for (const FakeCall& call : FakeTransport::Instance().Calls()) {
        names.push_back((call.side == FakeSide::kCan ? "can." : "serial.") + call.name);
    }
    return names;
}

// Throws rather than asserting, because a reference must be returned and gtest's ASSERT macros
// only work in void functions.
CKinetraView& FrameView(CMainFrame& frame) {
    auto* view = dynamic_cast<CKinetraView*>(frame.ActiveView());
    if (view == nullptr) {
        throw std::runtime_error("the frame's view is not the register grid");
    }
    return *view;
}

CRegGroupsPane& FramePane(CMainFrame& frame) {
    auto* pane = dynamic_cast<CRegGroupsPane*>(frame.RegisterGroupsPane());
    if (pane == nullptr) {
        throw std::runtime_error("the register groups pane was not created");
    }
    return *pane;
}

// Expands the link's group and scrolls to it, because visualItemRect is empty for a hidden or
// collapsed item. The click then lands at the centre of the link's row.
void ClickGroupLink(CRegGroupsPane& pane, int item, Qt::MouseButton button) {
    QTreeWidget* panel = pane.TaskPanel();
    QTreeWidgetItem* link = pane.Link(item);
    ASSERT_NE(link, nullptr);
    link->parent()->setExpanded(true);
    panel->scrollToItem(link);
    const QPoint centre = panel->visualItemRect(link).center();
    QTest::mouseClick(panel->viewport(), button, {}, centre);
    ProcessEvents();
}

// Linear search over the records. It returns -1 when no row has that index and subindex.
int GridRecordOf(const ReportModel& rows, std::uint16_t index, std::uint8_t subindex) {
    for (int record = 0; record < rows.RecordCount(); ++record) {
        if (CKinetraView::RowIndex(rows, record) == index &&
            CKinetraView::RowSubindex(rows, record) == subindex) {
            return record;
        }
    }
    return -1;
}

QString GridValueText(const ReportModel& rows, int record) {
    // at() throws if the record has no item in the value column.
    return rows.Record(record).items.at(static_cast<std::size_t>(CKinetraView::kColumnValue)).text;
}

QColor GridValueColour(const ReportModel& rows, int record) {
    return rows.data(rows.IndexOf(record, CKinetraView::kColumnValue), Qt::ForegroundRole).value<QColor>();
}

// Makes the description cell of the record current and presses F2, expecting a QLineEdit editor to
// take focus. It replaces the editor's whole text, commits with Return, and then requires focus to
// have left the editor.
void TypeGridValue(CKinetraView& view, int record, const QString& text) {
    ASSERT_GE(record, 0);
    ReportGrid& grid = *view.Grid();
    grid.setFocus();
    grid.setCurrentIndex(view.Rows()->IndexOf(record, CKinetraView::kColumnDescription));
    QTest::keyClick(&grid, Qt::Key_F2);
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr) << "no editor opened";
    editor->selectAll();
    QTest::keyClick(editor, Qt::Key_Delete);
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    ProcessEvents();
    ASSERT_EQ(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr) << "the editor stayed open";
}

// Resets the shared globals before each test. The message box handler records every box and
// answers with the entry in answers_ whose key matches the box text exactly, or with boxAnswer_
// otherwise.
void ShellTest::SetUp() {
    LinkFixture::SetUp();
    ASSERT_TRUE(folder_.isValid());
    NetworkSettings = {};
    ConnectedDriveInfo = nullptr;
    SetMessageBoxHandler([this](const QString& text, MessageBoxIcon icon, MessageBoxButtons buttons) {
        boxes_.push_back({text, icon, buttons});
        const auto found = answers_.find(text);
        return found != answers_.end() ? found->second : boxAnswer_;
    });
    SetFileDialogHandler([this](const FileDialogRequest& request) {
        dialogs_.push_back(request);
        return dialogAnswer_;
    });
}

// Stops the app first if a test left it running. It then clears both handlers, restores the
// cancelling dialog handler and resets the globals, so the next test starts from the same state.
void ShellTest::TearDown() {
    if (app_) {
        Stop();
    }
    app_.reset();
    LinkFixture::TearDown();
    SetMessageBoxHandler(nullptr);
    SetFileDialogHandler(nullptr);
    RestoreDialogs();
    ClearDictionary();
    NetworkSettings = {};
    ConnectedDriveInfo = nullptr;
}

// Opens the INI file at SettingsPath; the caller owns the returned object.
std::unique_ptr<QSettings> ShellTest::OpenSettings() const {
    return std::make_unique<QSettings>(SettingsPath(), QSettings::IniFormat);
}

// sync() writes the value to disk at once, so settings opened later, for example by Start, read
// it.
void ShellTest::PresetSetting(const QString& key, const QVariant& value) const {
    QSettings settings(SettingsPath(), QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
}

// An InitInstance failure is reported together with StartupError but does not end the test. Only a
// missing main frame throws.
CMainFrame& ShellTest::Start() {
    app_ = std::make_unique<CKinetraApp>(OpenSettings());
    EXPECT_TRUE(app_->InitInstance()) << app_->StartupError().toStdString();
    CMainFrame* frame = app_->MainFrame();
    if (frame == nullptr) {
        throw std::runtime_error("no main frame");
    }
    return *frame;
}

// Waits, with WaitFor's default timeout, until the frame's startup timer is no longer pending.
CMainFrame& ShellTest::StartSettled() {
    CMainFrame& frame = Start();
    EXPECT_TRUE(WaitFor([&] { return !frame.StartupTimerPending(); }));
    return frame;
}

// Closes the main frame before ExitInstance and returns its exit code. app_ must be set when this
// is called.
int ShellTest::Stop() {
    if (CMainFrame* frame = app_->MainFrame()) {
        frame->close();
    }
    const int result = app_->ExitInstance(0);
    app_.reset();
    return result;
}

// Calls TakeQueuedRows on the log before reading it, then copies the type and message of every row
// in model order.
std::vector<ShellTest::LogRow> ShellTest::LogRows() const {
    std::vector<LogRow> rows;
    MessageLogModel& log = app_->MessageLogRows();
    log.TakeQueuedRows();
    for (int row = 0; row < log.rowCount(); ++row) {
        rows.push_back({log.RowAt(row).type, log.RowAt(row).message});
    }
    return rows;
}

// Opens the tree's context menu at the item and looks for the action whose object name is the
// command number in decimal. The menu is closed before triggering. A disabled entry is not
// triggered and gives false.
bool RunFromExplorerMenu(CNetExplorerPane& explorer, QTreeWidgetItem* item, int command) {
    explorer.Tree()->scrollToItem(item);
    explorer.OnTreeRightClick(explorer.Tree()->visualItemRect(item).center());
    QMenu* menu = explorer.ContextMenu();
    EXPECT_NE(menu, nullptr);
    if (menu == nullptr) {
        return false;
    }
    for (QAction* action : menu->actions()) {
        if (action->objectName() == QString::number(command)) {
            const bool enabled = action->isEnabled();
            menu->close();
            if (enabled) {
                action->trigger();
            }
            ProcessEvents();
            return enabled;
        }
    }
    ADD_FAILURE() << "no entry " << command;
    return false;
}

TestScreen::TestScreen(QRect area) : area_(area) {
    // Every widget gets the same screen area while this object lives; the destructor puts back the
    // handler it replaced.
    previous_ = SetScreenAreaHandler([area](const QWidget&) { return area; });
}

TestScreen::~TestScreen() {
    SetScreenAreaHandler(std::move(previous_));
}

// Checks that both the opening size and the minimum size fit the screen once a title bar of
// kTitleBar is added to the height. LayoutFaults then runs at the opening size, at the minimum
// size and after asking for less than the minimum.
std::vector<std::string> ScreenFitFaults(QDialog& dialog, const TestScreen& screen) {
    std::vector<std::string> faults;
    const auto fits = [&](const char* what, QSize size) {
        if (size.width() > screen.Area().width() ||
            size.height() + TestScreen::kTitleBar > screen.Area().height()) {
            faults.push_back(std::string(what) + " " + SizeText(size) + " does not fit the screen");
        }
    };
    const auto spoiled = [&](const char* what) {
        for (const std::string& fault : LayoutFaults(dialog)) {
            faults.push_back(std::string(what) + " " + SizeText(dialog.size()) + ": " + fault);
        }
    };
    fits("opening", dialog.size());
    fits("minimum", dialog.minimumSize());
    spoiled("opening");
    dialog.resize(dialog.minimumSize());
    spoiled("minimum");
    // Made smaller than its minimum (1000 x 600), it stays at its minimum.
    dialog.resize(dialog.minimumSize() - QSize(100, 100));
    // QWidget::resize keeps a widget within its minimum size, so this third check should repeat
    // the minimum-size layout.
    spoiled("below the minimum");
    return faults;
}
