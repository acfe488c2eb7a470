// The message log: row texts and formats, rows from several threads in order, rows waiting for a
// model, clearing; and the output pane that shows it.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QLocale>
#include <QMenu>
#include <QRegularExpression>
#include <QScrollBar>
#include <QToolBar>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeTransport.h"
#include "LoggedLinkFixture.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "messagelog/MessageLog.h"
#include "panes/OutputPane.h"
#include "ui/ReportView.h"

namespace {

// Creates one QApplication before the first test and deletes it after the last, giving the widget
// tests below an application object for the whole binary.
class QtWidgetsEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // These are static because QApplication keeps references to argc and argv, which must stay
        // valid as long as the application exists.
        static int argc = 1;
        static char name[] = "kinetra-app-test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

  private:
    QApplication* app_ = nullptr;
};

// Registration runs during static initialization, so googletest knows the environment before any
// test starts; googletest takes ownership of the object passed in.
const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtWidgetsEnvironment);

// data with no role reads Qt::DisplayRole, so this returns a cell's shown text.
QString Text(const MessageLogModel& log, int row, int column) {
    return log.data(log.index(row, column)).toString();
}

// The link fake around each test (for rows stamped with a connection), and the log installed.
class MessageLogTest : public LoggedLinkFixture {
  protected:
    // Collects each row's message in row order, so ordering checks can compare the whole log
    // against one expected list.
    std::vector<QString> Messages() const {
        std::vector<QString> messages;
        for (int i = 0; i < log_.rowCount(); ++i) {
            messages.push_back(log_.RowAt(i).message);
        }
        return messages;
    }
};

// --- texts -----------------------------------------------------------------------------------

TEST(MessageLogTexts, TransportAndNodeTexts) {
    EXPECT_EQ(MessageTransportText(kTransportCan), QStringLiteral("CANopen"));
    EXPECT_EQ(MessageTransportText(kTransportSerial), QStringLiteral("RS232"));
    // Both kTransportNone and an unknown value such as -3 fall back to a dash.
    EXPECT_EQ(MessageTransportText(kTransportNone), QStringLiteral("-"));
    EXPECT_EQ(MessageTransportText(-3), QStringLiteral("-"));
    // Node 0 shows a dash; other node numbers are plain decimal, up to 255.
    EXPECT_EQ(MessageNodeText(0), QStringLiteral("-"));
    EXPECT_EQ(MessageNodeText(12), QStringLiteral("12"));
    EXPECT_EQ(MessageNodeText(255), QStringLiteral("255"));
}

TEST(MessageLogTexts, DateHasFullWeekdayMonthDayAndYearInTheUsersLocale) {
    const QDateTime stamp(QDate(2026, 3, 6), QTime(14, 5, 9));
    const QLocale locale = QLocale::system();
    // QLocale numbers weekdays from Monday, so 5 is Friday, the stamp's weekday; names come from
    // the system locale, while the day stays zero-padded to two digits.
    const QString expected = locale.dayName(5, QLocale::LongFormat) + QStringLiteral(", ") +
                             locale.monthName(3, QLocale::LongFormat) + QStringLiteral(" 06, 2026");
    EXPECT_EQ(MessageDateText(stamp), expected);
    // Time is 24-hour with zero-padded fields, so 14:05:09 keeps its leading zeros and 23:59:59
    // checks the top of the range.
    EXPECT_EQ(MessageTimeText(stamp), QStringLiteral("14:05:09"));
    EXPECT_EQ(MessageTimeText(QDateTime(QDate(2026, 3, 6), QTime(23, 59, 59))), QStringLiteral("23:59:59"));
}

TEST(MessageLogTexts, TransferFailureTexts) {
    // The index is printed as four hex digits and the subindex as two, so 0 becomes 0x00 and 0x1A
    // keeps its uppercase digits.
    EXPECT_EQ(UploadFailedText(0x6040, 0),
              QStringLiteral("Upload from drive failed - Register 0x6040,0x00."));
    EXPECT_EQ(DownloadFailedText(0x2FF0, 0x1A),
              QStringLiteral("Download to drive failed - Register 0x2FF0,0x1A."));
}

// Each of the three types must give a non-null square icon of kMessageIconSize that differs from
// every earlier one; the out-of-range values 3 and -1 give a null image.
TEST(MessageLogTexts, OneIconPerType) {
    std::vector<QImage> icons;
    for (const MessageType type : {kMessageInformation, kMessageWarning, kMessageError}) {
        const QImage icon = MessageIcon(type);
        ASSERT_FALSE(icon.isNull());
        EXPECT_EQ(icon.size(), QSize(kMessageIconSize, kMessageIconSize));
        for (const QImage& other : icons) {
            EXPECT_NE(icon, other);
        }
        icons.push_back(icon);
    }
    EXPECT_TRUE(MessageIcon(3).isNull());
    EXPECT_TRUE(MessageIcon(-1).isNull());
}

// --- rows ------------------------------------------------------------------------------------

TEST_F(MessageLogTest, AddMessageStampsTheOpenConnection) {
    // Opens the fake CAN connection at node 5, which AddMessage is expected to stamp onto the row.
    ConnectCan(5);
    // before and after bracket the call, so the row's timestamp must fall between their texts.
    const QDateTime before = QDateTime::currentDateTime();
    AddMessage(kMessageWarning, QStringLiteral("Check the brake."));
    const QDateTime after = QDateTime::currentDateTime();
    ASSERT_EQ(log_.rowCount(), 1);  // on the GUI thread the row is there at once
    EXPECT_EQ(log_.data(log_.index(0, 0), MessageLogModel::kMessageTypeRole).toInt(), kMessageWarning);
    EXPECT_EQ(log_.data(log_.index(0, 0), Qt::DecorationRole).value<QImage>(), MessageIcon(kMessageWarning));
    EXPECT_EQ(Text(log_, 0, kMessageColumnNetwork), QStringLiteral("CANopen"));
    EXPECT_EQ(Text(log_, 0, kMessageColumnNode), QStringLiteral("5"));
    EXPECT_EQ(Text(log_, 0, kMessageColumnMessage), QStringLiteral("Check the brake."));
    const QString date = Text(log_, 0, kMessageColumnDate);
    // Either date is accepted because the clock may pass midnight between before and after.
    EXPECT_TRUE(date == MessageDateText(before) || date == MessageDateText(after)) << date.toStdString();
    const QString time = Text(log_, 0, kMessageColumnTime);
    // Comparing strings works because the zero-padded, fixed-width hh:mm:ss text sorts in the same
    // order as the times.
    EXPECT_GE(time, MessageTimeText(before));
    EXPECT_LE(time, MessageTimeText(after));
}

TEST_F(MessageLogTest, AddMessageOverTheSerialLine) {
    ConnectSerial(3);
    AddMessage(kMessageInformation, QStringLiteral("x"));
    EXPECT_EQ(Text(log_, 0, kMessageColumnNetwork), QStringLiteral("RS232"));
    EXPECT_EQ(Text(log_, 0, kMessageColumnNode), QStringLiteral("3"));
}

TEST_F(MessageLogTest, WithoutConnectionNetworkAndNodeShowADash) {
    AddMessage(kMessageError, QStringLiteral("No drive."));
    EXPECT_EQ(Text(log_, 0, kMessageColumnNetwork), QStringLiteral("-"));
    EXPECT_EQ(Text(log_, 0, kMessageColumnNode), QStringLiteral("-"));
    EXPECT_EQ(log_.data(log_.index(0, 0), MessageLogModel::kMessageTypeRole).toInt(), kMessageError);
}

TEST_F(MessageLogTest, AddMessageRecordTakesItsOwnTransportAndNode) {
    ConnectCan(5);
    // The open CAN connection is ignored: each row keeps the transport and node it was given, node
    // 0 showing a dash and kTransportNone showing a dash.
    AddMessageRecord(kMessageInformation, kTransportSerial, 0, QStringLiteral("a"));
    AddMessageRecord(kMessageInformation, kTransportNone, 12, QStringLiteral("b"));
    EXPECT_EQ(Text(log_, 0, kMessageColumnNetwork), QStringLiteral("RS232"));
    EXPECT_EQ(Text(log_, 0, kMessageColumnNode), QStringLiteral("-"));
    EXPECT_EQ(Text(log_, 1, kMessageColumnNetwork), QStringLiteral("-"));
    EXPECT_EQ(Text(log_, 1, kMessageColumnNode), QStringLiteral("12"));
}

TEST_F(MessageLogTest, ColumnsAndHeaders) {
    ASSERT_EQ(log_.columnCount(), kMessageLogColumnCount);
    // The first column holds the type icon and has an empty header.
    const std::vector<QString> headers = {"", "Network", "Node ID", "Message", "Date", "Time"};
    for (int column = 0; column < kMessageLogColumnCount; ++column) {
        EXPECT_EQ(log_.headerData(column, Qt::Horizontal).toString(),
                  headers[static_cast<std::size_t>(column)]);
    }
    AddMessage(kMessageInformation, QStringLiteral("x"));
    // Rows are read-only; the flags exclude Qt::ItemIsEditable.
    EXPECT_FALSE(log_.flags(log_.index(0, kMessageColumnMessage)).testFlag(Qt::ItemIsEditable));
}

TEST_F(MessageLogTest, RowFromAWorkerComesBeforeALaterRowOfTheGuiThread) {
    std::thread worker([] { AddMessage(kMessageInformation, QStringLiteral("first")); });
    worker.join();
    EXPECT_EQ(log_.rowCount(), 0);  // handed to the GUI thread, not yet taken
    // The worker's row was still pending, and this GUI-thread add is expected to take it first, so
    // "first" precedes "second" without any event processing.
    AddMessage(kMessageInformation, QStringLiteral("second"));
    EXPECT_EQ(Messages(), (std::vector<QString>{"first", "second"}));
    QCoreApplication::processEvents();  // the queued take finds nothing more
    EXPECT_EQ(log_.rowCount(), 2);
}

TEST_F(MessageLogTest, RowsFromSeveralThreadsArriveInTheOrderTheyWereAdded) {
    // Four workers of 250 rows plus 250 GUI rows give 1250 rows in total.
    constexpr int kThreads = 4;
    constexpr int kRows = 250;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < kRows; ++i) {
                // Nodes start at 1 because node 0 would show a dash, and the node must tie each
                // row back to its thread.
                AddMessageRecord(kMessageInformation, kTransportCan, static_cast<std::uint8_t>(t + 1),
                                 QStringLiteral("%1 %2").arg(t).arg(i));
            }
        });
    }
    // The GUI thread logs meanwhile, and takes rows as they come.
    for (int i = 0; i < kRows; ++i) {
        AddMessage(kMessageInformation, QStringLiteral("gui %1").arg(i));
        // Processing events on each pass lets pending rows be taken while the workers are still
        // adding.
        QCoreApplication::processEvents();
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    ASSERT_TRUE(ProcessEventsUntil([&] { return log_.rowCount() == (kThreads + 1) * kRows; }));

    // next[t] is the index expected next from thread t; threads may interleave freely, but each
    // thread's own rows, and the GUI rows, must run 0..249 in order.
    std::vector<int> next(kThreads, 0);
    int nextGui = 0;
    for (int row = 0; row < log_.rowCount(); ++row) {
        const QStringList parts = log_.RowAt(row).message.split(' ');
        // Every message is "gui i" or "t i", so splitting on the space gives exactly two parts.
        ASSERT_EQ(parts.size(), 2);
        if (parts[0] == QStringLiteral("gui")) {
            EXPECT_EQ(parts[1].toInt(), nextGui++);
            continue;
        }
        const int thread = parts[0].toInt();
        EXPECT_EQ(parts[1].toInt(), next[static_cast<std::size_t>(thread)]++) << "thread " << thread;
        EXPECT_EQ(log_.RowAt(row).node, QString::number(thread + 1));
    }
}

TEST_F(MessageLogTest, RowsWaitForAModelAndAreNeverDropped) {
    // With no model installed, added rows have nowhere to go yet.
    InstallMessageLog(nullptr);
    AddMessage(kMessageWarning, QStringLiteral("early"));
    std::thread worker([] { AddMessage(kMessageInformation, QStringLiteral("from a worker")); });
    worker.join();
    QCoreApplication::processEvents();
    // Even after processing events, neither row reached log_.
    EXPECT_EQ(log_.rowCount(), 0);
    EXPECT_EQ(MessageLog(), nullptr);
    InstallMessageLog(&log_);
    EXPECT_EQ(MessageLog(), &log_);
    // Installing the model delivers the held rows in the order they were added: the GUI row, then
    // the worker's.
    EXPECT_EQ(Messages(), (std::vector<QString>{"early", "from a worker"}));
}

TEST_F(MessageLogTest, DestroyedModelUninstallsItself) {
    auto other = std::make_unique<MessageLogModel>();
    InstallMessageLog(other.get());
    std::thread worker([] { AddMessage(kMessageInformation, QStringLiteral("queued for the old model")); });
    worker.join();
    // Destroying the installed model also clears the installed pointer.
    other.reset();  // its queued take goes with it
    EXPECT_EQ(MessageLog(), nullptr);
    QCoreApplication::processEvents();
    InstallMessageLog(&log_);
    // The worker's row is not lost with its model; it reaches log_ once that is installed.
    EXPECT_EQ(Messages(), (std::vector<QString>{"queued for the old model"}));
}

TEST_F(MessageLogTest, ClearRemovesEveryRow) {
    for (int i = 0; i < 3; ++i) {
        AddMessage(kMessageInformation, QStringLiteral("row"));
    }
    log_.Clear();
    EXPECT_EQ(log_.rowCount(), 0);
    EXPECT_TRUE(log_.IsEmpty());
    log_.Clear();  // an empty log stays empty
    EXPECT_EQ(log_.rowCount(), 0);
}

// --- output pane -----------------------------------------------------------------------------

class OutputPaneTest : public MessageLogTest {
  protected:
    // Each pane test builds the pane over the fixture's log, gives it a size, shows it and
    // processes events, so geometry is settled before scroll positions are checked.
    void SetUp() override {
        MessageLogTest::SetUp();
        pane_ = std::make_unique<COutputPane>(&log_);
        pane_->resize(900, 200);
        pane_->show();
        QCoreApplication::processEvents();
    }
    void TearDown() override {
        // The pane is destroyed before the fixture's own teardown runs.
        pane_.reset();
        MessageLogTest::TearDown();
    }

    std::unique_ptr<COutputPane> pane_;
};

TEST_F(OutputPaneTest, ControlsCarryTheirIds) {
    // Each control is found by its object name, a numeric id, and must be the same object its
    // accessor returns.
    EXPECT_EQ(pane_->findChild<ReportView*>(QStringLiteral("1144")), pane_->ReportControl());
    EXPECT_EQ(pane_->findChild<QToolBar*>(QStringLiteral("232")), pane_->ToolBar());
    EXPECT_EQ(pane_->findChild<QAction*>(QStringLiteral("32817")), pane_->CleanAllMessagesAction());
    EXPECT_TRUE(pane_->ToolBar()->actions().contains(pane_->CleanAllMessagesAction()));
    // The context menu holds exactly one action, the clean action.
    EXPECT_EQ(pane_->ContextMenu()->actions(), QList<QAction*>{pane_->CleanMessagesAction()});
    EXPECT_EQ(pane_->CleanMessagesAction()->text(), QStringLiteral("Clean messages"));
}

TEST_F(OutputPaneTest, ColumnsHaveTheirHeadersAndWidths) {
    QHeaderView* header = pane_->ReportControl()->header();
    ASSERT_EQ(header->count(), kMessageLogColumnCount);
    // The Message column is left out of the width check.
    for (const int column : {kMessageColumnIcon, kMessageColumnNetwork, kMessageColumnNode,
                             kMessageColumnDate, kMessageColumnTime}) {
        EXPECT_EQ(header->sectionSize(column), kMessageLogColumnWidths[column]) << "column " << column;
    }
    EXPECT_FALSE(pane_->ReportControl()->isSortingEnabled());
    for (int column = 0; column < kMessageLogColumnCount; ++column) {
        EXPECT_FALSE(header->isSectionHidden(column));
    }
}

TEST_F(OutputPaneTest, CleanAllMessagesIsEnabledWhileTheLogHoldsARow) {
    QAction* cleanAll = pane_->CleanAllMessagesAction();
    // The action starts disabled on an empty log, is enabled once rows exist, and after
    // triggering, both clean actions are disabled again.
    EXPECT_FALSE(cleanAll->isEnabled());
    for (int i = 0; i < 3; ++i) {
        AddMessage(kMessageInformation, QStringLiteral("row"));
    }
    EXPECT_TRUE(cleanAll->isEnabled());
    cleanAll->trigger();
    EXPECT_EQ(log_.rowCount(), 0);
    EXPECT_FALSE(cleanAll->isEnabled());
    EXPECT_FALSE(pane_->CleanMessagesAction()->isEnabled());
}

TEST_F(OutputPaneTest, ContextMenuItemCleansTheLog) {
    AddMessage(kMessageInformation, QStringLiteral("row"));
    ASSERT_TRUE(pane_->CleanMessagesAction()->isEnabled());
    pane_->CleanMessagesAction()->trigger();
    EXPECT_EQ(log_.rowCount(), 0);
}

TEST_F(OutputPaneTest, AppendShowsTheLastRowEvenAfterTheUserScrolledUp) {
    ReportView* view = pane_->ReportControl();
    // 200 rows make the view scrollable; moving the scroll bar to the top pushes row 199 out of
    // sight, which the ASSERT confirms.
    for (int i = 0; i < 200; ++i) {
        AddMessage(kMessageInformation, QStringLiteral("row %1").arg(i));
    }
    QCoreApplication::processEvents();
    view->verticalScrollBar()->setValue(0);
    QCoreApplication::processEvents();
    ASSERT_FALSE(view->viewport()->rect().intersects(view->visualRect(log_.index(199, 0))));

    // The last row comes from a worker, so it arrives through the GUI thread's pending rows, and
    // the view must still jump to it despite the user's scroll.
    std::thread worker([] { AddMessage(kMessageError, QStringLiteral("last")); });
    worker.join();
    ASSERT_TRUE(ProcessEventsUntil([&] { return log_.rowCount() == 201; }));
    // One more round of events lets the scroll that follows the new row take place.
    QCoreApplication::processEvents();
    EXPECT_TRUE(view->viewport()->rect().contains(view->visualRect(log_.index(200, 0))));
}

// A burst of rows added on the GUI thread (a load that warns per line) scrolls the view once, after
// the burst, not once per row: each scroll lays out every row of the log.
TEST_F(OutputPaneTest, BurstOfRowsScrollsOnceToItsLastRow) {
    ReportView* view = pane_->ReportControl();
    int scrolls = 0;
    // Counts every change of the vertical scroll position during and after the burst.
    QObject::connect(view->verticalScrollBar(), &QScrollBar::valueChanged, [&scrolls] { ++scrolls; });
    for (int i = 0; i < 500; ++i) {
        AddMessage(kMessageWarning, QStringLiteral("row %1").arg(i));
    }
    // No scroll happens while the rows are being added.
    EXPECT_EQ(scrolls, 0);
    QCoreApplication::processEvents();
    // Processing events afterwards produces exactly one scroll, and it lands on row 499.
    EXPECT_EQ(scrolls, 1);
    EXPECT_TRUE(view->viewport()->rect().contains(view->visualRect(log_.index(499, 0))));
}

TEST_F(OutputPaneTest, ModelOutlivesThePane) {
    // With the pane gone, the log still takes rows on its own.
    pane_.reset();
    AddMessage(kMessageInformation, QStringLiteral("after the window"));
    EXPECT_EQ(log_.rowCount(), 1);
}

}  // namespace
