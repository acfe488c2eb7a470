#include "assistants/ExcitationTestDialog.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>

#include "assistants/TestDialogSupport.h"
#include "drivetests/DriveTestSteps.h"

ExcitationTestDialog::ExcitationTestDialog(int periodMs, QWidget* parent) : QDialog(parent) {
    timer_.setInterval(periodMs);
    connect(&timer_, &QTimer::timeout, this, [this] { OnTimer(); });
}

QHBoxLayout* ExcitationTestDialog::MakeOkCancel() {
    auto* buttons = new QHBoxLayout();
    ok_ = MakeButton(this, 1, QStringLiteral("Ok"));
    ok_->setDefault(true);
    cancel_ = MakeButton(this, 2, QStringLiteral("Cancel"));
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    connect(ok_, &QPushButton::clicked, this, [this] { OnOk(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    return buttons;
}

void ExcitationTestDialog::SetRunning() {
    running_ = true;
    ApplyControlTable();
    timer_.start();
}

void ExcitationTestDialog::StopTest() {
    WriteStopControlword();
    timer_.stop();
    ShowDriveStateAfterTest();
    running_ = false;
    ApplyControlTable();
}

void ExcitationTestDialog::done(int result) {
    if (running_) {
        StopTest();
    }
    QDialog::done(result);
}

void ExcitationTestDialog::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    QWidget* focus = focusWidget();
    if (enter && focus != nullptr) {
        for (const QWidget* field : enterFields_) {
            if (focus == field || field->isAncestorOf(focus)) {
                event->accept();
                return;
            }
        }
    }
    QDialog::keyPressEvent(event);
}
