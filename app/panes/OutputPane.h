// The output pane: the docking pane "Output" that shows the message log, with a toolbar whose one
// button ("Clean all messages") clears it and a context menu with "Clean messages".
//
// The pane shows the application's MessageLogModel and does not own it; the model outlives the
// pane. After every append the last row is scrolled into view.
//
// Threads: GUI thread only. Other threads add rows through AddMessage (MessageLog.h).
#pragma once

#include <QWidget>

class MessageLogModel;
class QAction;
class QMenu;
class QPoint;
class QToolBar;
class ReportView;

class COutputPane : public QWidget {
    Q_OBJECT

  public:
    // Object names of the pane's controls, their ids.
    static constexpr int kReportControlId = 1144;
    static constexpr int kToolBarId = 232;
    static constexpr int kCleanAllMessagesCommand = 32817;
    static constexpr int kCleanMessagesCommand = 32814;

    // Shows log, which must not be null and must outlive the pane.
    explicit COutputPane(MessageLogModel* log, QWidget* parent = nullptr);

    ReportView* ReportControl() const { return report_; }
    QToolBar* ToolBar() const { return toolBar_; }
    // "Clean all messages" of the toolbar; enabled while the log holds a row.
    QAction* CleanAllMessagesAction() const { return cleanAll_; }
    // The context menu of the log and its item "Clean messages", which clears the log too.
    QMenu* ContextMenu() const { return contextMenu_; }
    QAction* CleanMessagesAction() const { return clean_; }

    // Clears the log (both commands).
    void OnClearMessages();

  private:
    void UpdateCommands();
    // Scrolls to the last row once the rows added in a burst are in: scrolling lays out every
    // row of the view, so doing it per row would make a burst of n rows cost n * n.
    void ScheduleShowLastRow();
    void ShowLastRow();
    void ShowContextMenu(const QPoint& position);

    MessageLogModel* log_;
    QToolBar* toolBar_;
    ReportView* report_;
    QAction* cleanAll_;
    QMenu* contextMenu_;
    QAction* clean_;
    bool showLastRowPending_ = false;
};
