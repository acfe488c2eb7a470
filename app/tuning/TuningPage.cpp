/*
 * Builds the shared frame of the tuning pages and the named drop-down lists. A derived page adds
 * its input rows to the Inputs() grid, calls PassEnterToTune for its edits and implements Tune,
 * which ends in ShowGains. Apply then checks the result edits and posts the page's message to the
 * top-level window. Each control carries its numeric id as objectName, and each edit or list has
 * an accessible name.
 */
#include "TuningPage.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "TuningNumbers.h"
#include "kinetra/link/WindowMessage.h"

namespace {

// The numeric id becomes the objectName so the dialog and tests can find the box; the text is
// read-only and its vertical scroll bar always shows.
QPlainTextEdit* MakeInstructionBox(QWidget* parent, int id, const QString& text) {
    auto* box = new QPlainTextEdit(parent);
    box->setObjectName(QString::number(id));
    box->setAccessibleName(QStringLiteral("Instructions"));
    box->setReadOnly(true);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    box->setPlainText(text);
    // No selection, the caret at the start and in view.
    QTextCursor cursor = box->textCursor();
    cursor.movePosition(QTextCursor::Start);
    box->setTextCursor(cursor);
    box->ensureCursorVisible();
    return box;
}

QLineEdit* MakeResultEdit(QWidget* parent, int id, const QString& label, QGridLayout* grid, int row) {
    auto* caption = new QLabel(label, parent);
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::number(id));
    edit->setAccessibleName(label);
    edit->setReadOnly(true);
    caption->setBuddy(edit);
    grid->addWidget(caption, row, 0);
    grid->addWidget(edit, row, 1);
    return edit;
}

}  // namespace

QComboBox* MakeTuningList(QWidget* parent, int id, const QString& name) {
    auto* list = new QComboBox(parent);
    list->setObjectName(QString::number(id));
    NameTuningList(list, name);
    list->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return list;
}

// Calling this again on the same list renames the hidden label it made earlier instead of adding a
// second one, and a label that is shown is never touched. A list without a parent gets only its
// accessible name.
void NameTuningList(QComboBox* list, const QString& name) {
    list->setAccessibleName(name);
    QWidget* parent = list->parentWidget();
    if (parent == nullptr) {
        return;
    }
    for (QLabel* label : parent->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        if (label->buddy() == list && label->isHidden()) {
            label->setText(name);
            return;
        }
    }
    auto* label = new QLabel(name, parent);
    label->setBuddy(list);
    label->hide();
}

InstructionPage::InstructionPage(int instructionId, const QString& text, QWidget* parent)
    : QWidget(parent), instructions_(MakeInstructionBox(this, instructionId, text)) {
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(instructions_);
}

TuningPage::TuningPage(int instructionId, const QString& text, std::uint32_t applyMessage,
                       bool withDerivative, QWidget* parent)
    : QWidget(parent), applyMessage_(applyMessage) {
    setAutoFillBackground(true);
    instructions_ = MakeInstructionBox(this, instructionId, text);
    // Limits the box to five text lines so the inputs and results below it stay visible.
    instructions_->setMaximumHeight(instructions_->fontMetrics().lineSpacing() * 5);
    // Created without a parent; addLayout below makes it part of the page's layout, which then
    // owns it.
    inputs_ = new QGridLayout;

    tune_ = new QPushButton(QStringLiteral("Tune"), this);
    tune_->setObjectName(QString::number(TuningPageIds::kTune));
    // Neither button becomes an auto-default button, so Enter in an edit is left to eventFilter.
    tune_->setAutoDefault(false);
    auto* apply = new QPushButton(QStringLiteral("Apply"), this);
    apply->setObjectName(QString::number(TuningPageIds::kApply));
    apply->setAutoDefault(false);
    // The lambda dispatches to the derived page's Tune override when the button is clicked.
    connect(tune_, &QPushButton::clicked, this, [this] { Tune(); });
    connect(apply, &QPushButton::clicked, this, &TuningPage::Apply);

    auto* results = new QGridLayout;
    int row = 0;
    kp_ = MakeResultEdit(this, TuningPageIds::kProportionalGain, QStringLiteral("Proportional gain (Kp):"),
                         results, row++);
    ki_ = MakeResultEdit(this, TuningPageIds::kIntegralGain, QStringLiteral("Integral gain (Ki):"), results,
                         row++);
    if (withDerivative) {
        kd_ = MakeResultEdit(this, TuningPageIds::kDerivativeGain, QStringLiteral("Derivative gain (Kd):"),
                             results, row++);
    }

    auto* buttons = new QVBoxLayout;
    buttons->addWidget(tune_);
    buttons->addWidget(apply);
    buttons->addStretch(1);
    auto* bottom = new QHBoxLayout;
    bottom->addLayout(buttons);
    bottom->addLayout(results, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(instructions_);
    layout->addLayout(inputs_);
    layout->addLayout(bottom);
    layout->addStretch(1);
}

QLineEdit* TuningPage::AddEdit(int row, int id, const QString& label) {
    auto* caption = new QLabel(label, this);
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QString::number(id));
    edit->setAccessibleName(label);
    caption->setBuddy(edit);
    inputs_->addWidget(caption, row, 0);
    inputs_->addWidget(edit, row, 1);
    return edit;
}

void TuningPage::PassEnterToTune(QLineEdit* edit) {
    edit->installEventFilter(this);
}

bool TuningPage::eventFilter(QObject* watched, QEvent* event) {
    // Only key presses in line edits are handled; every other watched object and event goes to the
    // base filter.
    if (event->type() == QEvent::KeyPress && qobject_cast<QLineEdit*>(watched) != nullptr) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            tune_->setFocus(Qt::OtherFocusReason);
            // Returning true swallows the key so the edit never sees it; the focus moves, but Tune
            // is not pressed.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TuningPage::ShowGains(double kp, double ki) {
    kp_->setText(FormatGain(kp));
    ki_->setText(FormatGain(ki));
}

void TuningPage::ShowGains(double kp, double ki, double kd) {
    // In the order the page has always written them: Kp, Kd, Ki.
    kp_->setText(FormatGain(kp));
    // kd_ is null on pages built without a derivative edit, and the third gain is then dropped.
    if (kd_ != nullptr) {
        kd_->setText(FormatGain(kd));
    }
    ki_->setText(FormatGain(ki));
}

void TuningPage::Apply() {
    // Gains that could not be computed are never handed to the dialog.
    for (const QLineEdit* result : {kp_, ki_, kd_}) {
        // Any one edit showing kNotFiniteGainText blocks the message; a null kd_ is skipped.
        if (result != nullptr && result->text() == kNotFiniteGainText) {
            return;
        }
    }
    // The loop dialog holding the page reads the gains from the result edits.
    PostWindowMessage(WindowHandle(window()), applyMessage_, 0, 0);
}
