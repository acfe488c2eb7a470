#include "assistants/DriveTestDialog.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include "assistants/TestDialogSupport.h"
#include "drivetests/TestChart.h"
#include "ui/DialogFit.h"

namespace {

constexpr int kPollingPeriodMs = 100;
// The least size the dialogs open at where the screen has room: a chart that shows its points.
constexpr QSize kOpeningSize(1200, 640);

}  // namespace

CDriveTestDialog::CDriveTestDialog(const QString& id, const QString& title, QWidget* parent)
    : QDialog(parent) {
    setObjectName(id);
    setWindowTitle(title);
    setSizeGripEnabled(true);
    timer_.setInterval(kPollingPeriodMs);
    connect(&timer_, &QTimer::timeout, this, [this] { OnTimer(); });
}

TestChart* CDriveTestDialog::MakeChart() {
    chart_ = new TestChart(this);
    chart_->setObjectName(QString::number(kDriveTestChart));
    chart_->setMinimumSize(480, 300);
    return chart_;
}

QPushButton* CDriveTestDialog::MakeTestButton(QPushButton*& slot, int id, const char* text) {
    slot = MakeButton(this, id, QString::fromLatin1(text));
    return slot;
}

void CDriveTestDialog::ConnectButtons() {
    connect(start_, &QPushButton::clicked, this, [this] { OnStart(); });
    connect(stop_, &QPushButton::clicked, this, [this] { OnStop(); });
    connect(clean_, &QPushButton::clicked, this, [this] { chart_->Clean(); });
    connect(done_, &QPushButton::clicked, this, [this] { accept(); });
}

QSpinBox* CDriveTestDialog::AddLabelledSpin(QGridLayout* grid, int row, int id, const char* text) {
    auto* label = new QLabel(QString::fromLatin1(text), this);
    idleLabels_.push_back(label);
    QSpinBox* spin = MakeSpin(this, id, label, QString());
    grid->addWidget(label, row, 0);
    grid->addWidget(spin, row, 1);
    return spin;
}

void CDriveTestDialog::FitToScreen() {
    FitDialogToScreen(*this, sizeHint().expandedTo(kOpeningSize));
}

void CDriveTestDialog::ApplySharedControls() {
    const bool idle = !running_;
    start_->setEnabled(idle);
    clean_->setEnabled(idle);
    for (QWidget* label : idleLabels_) {
        label->setEnabled(idle);
    }
    stop_->setEnabled(running_);
    actualCaption_->setEnabled(running_);
    done_->setEnabled(true);
}

void CDriveTestDialog::EndTest(TestEnd reason) {
    timer_.stop();
    OnTestEnd();
    endConfirmed_ = EndDriveTest(targets_);
    if (endConfirmed_) {
        targets_ = kNoTestTargets;
    }
    if (!finished_) {
        running_ = false;
        ApplyControlTable();
    }
    ReportTestEnd(reason, endConfirmed_);
}

std::optional<std::uint16_t> CDriveTestDialog::PollStatusword(bool answered) {
    const TestPoll poll = pollWatch_.Poll(answered);
    if (poll.end) {
        EndTest(*poll.end);
    }
    return poll.statusword;
}

void CDriveTestDialog::Finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    EndTest(TestEnd::kStopped);
    running_ = false;
    PutBack(endConfirmed_);
}

void CDriveTestDialog::done(int result) {
    Finish();
    QDialog::done(result);
}
