/*
 * Builds the output pane around a message log model it does not own: a toolbar holding the
 * clean-all action, a context menu holding the clean action, and a report view showing the model.
 * Both actions call OnClearMessages, which only asks the model to clear. The model's insert,
 * remove and reset signals then drive UpdateCommands, which enables both actions while a row
 * exists. Each insertion also queues a scroll to the last row, and showLastRowPending_ merges a
 * burst of insertions into one scroll.
 */
#include "panes/OutputPane.h"

#include <QAction>
#include <QMenu>
#include <QMetaObject>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>

#include "messagelog/MessageLog.h"
#include "ui/ReportView.h"
#include "ui/ToolBars.h"

namespace {

constexpr int kToolBarIconSize = 16;

}  // namespace

COutputPane::COutputPane(MessageLogModel* log, QWidget* parent)
    : QWidget(parent),
      log_(log),
      toolBar_(new QToolBar(this)),
      report_(new ReportView(this)),
      cleanAll_(new QAction(this)),
      contextMenu_(new QMenu(this)),
      clean_(new QAction(this)) {
    // Each control's object name is its numeric id in decimal, e.g. kToolBarId 232 gives "232".
    toolBar_->setObjectName(QString::number(kToolBarId));
    toolBar_->setWindowTitle(QStringLiteral("Output"));
    NameToolBarExtension(*toolBar_);
    toolBar_->setIconSize(QSize(kToolBarIconSize, kToolBarIconSize));
    toolBar_->setToolButtonStyle(Qt::ToolButtonIconOnly);

    cleanAll_->setObjectName(QString::number(kCleanAllMessagesCommand));
    cleanAll_->setText(tr("Clean all messages"));
    cleanAll_->setToolTip(tr("Clean all messages"));
    cleanAll_->setStatusTip(tr("Clean all messages"));
    cleanAll_->setIcon(style()->standardIcon(QStyle::SP_DialogResetButton));
    connect(cleanAll_, &QAction::triggered, this, &COutputPane::OnClearMessages);
    toolBar_->addAction(cleanAll_);

    clean_->setObjectName(QString::number(kCleanMessagesCommand));
    clean_->setText(tr("Clean messages"));
    clean_->setToolTip(tr("Clean"));
    clean_->setStatusTip(tr("Clean message window"));
    connect(clean_, &QAction::triggered, this, &COutputPane::OnClearMessages);
    contextMenu_->setObjectName(QStringLiteral("MESSAGEWINDOW"));
    contextMenu_->addAction(clean_);

    report_->setObjectName(QString::number(kReportControlId));
    report_->setAccessibleName(QStringLiteral("Output"));
    report_->setModel(log_);
    report_->SetColumnWidths(kMessageLogColumnWidths);
    report_->SetStretchColumn(kMessageColumnMessage);
    report_->setIconSize(QSize(kMessageIconSize, kMessageIconSize));
    // With the custom policy the view emits customContextMenuRequested with a point in viewport
    // coordinates, which ShowContextMenu maps to the screen.
    report_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(report_, &QWidget::customContextMenuRequested, this, &COutputPane::ShowContextMenu);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolBar_);
    layout->addWidget(report_, 1);

    connect(log_, &QAbstractItemModel::rowsInserted, this, [this] {
        UpdateCommands();
        ScheduleShowLastRow();
    });
    connect(log_, &QAbstractItemModel::rowsRemoved, this, &COutputPane::UpdateCommands);
    connect(log_, &QAbstractItemModel::modelReset, this, &COutputPane::UpdateCommands);
    // The log may already hold rows when the pane is built, so the actions start in the matching
    // state.
    UpdateCommands();
}

void COutputPane::OnClearMessages() {
    log_->Clear();
}

void COutputPane::UpdateCommands() {
    const bool hasRows = log_->rowCount() > 0;
    cleanAll_->setEnabled(hasRows);
    clean_->setEnabled(hasRows);
}

void COutputPane::ScheduleShowLastRow() {
    if (showLastRowPending_) {
        return;
    }
    // Insertions arriving before the queued call runs return above, so 100 rows added in one pass
    // of the event loop cost one scroll.
    showLastRowPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before scrolling so that rows inserted from here on queue a new scroll.
            showLastRowPending_ = false;
            ShowLastRow();
        },
        Qt::QueuedConnection);
}

void COutputPane::ShowLastRow() {
    const int rows = log_->rowCount();
    // The log can be cleared between the insertion and the queued call; with no rows there is
    // nothing to scroll to.
    if (rows > 0) {
        report_->scrollTo(log_->index(rows - 1, 0), QAbstractItemView::PositionAtBottom);
    }
}

void COutputPane::ShowContextMenu(const QPoint& position) {
    contextMenu_->popup(report_->viewport()->mapToGlobal(position));
}
