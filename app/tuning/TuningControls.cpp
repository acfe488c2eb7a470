/*
 * Provides the shared tuning input controls. FillUnitList refills a unit list without emitting its
 * selection signal. UnitField pairs an edit with a unit list: values come in and go out in base
 * units (text times the unit factor), and the field remembers the text it last wrote so it can
 * tell user edits from shown values. SpinButton steps its buddy edit's whole number within a
 * range, using its arrow buttons or the Up and Down keys. BandwidthControl joins an edit, a
 * SpinButton, a unit list and a slider, and keeps the edit text and the slider position in step in
 * both directions.
 */
#include "TuningControls.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "TuningNumbers.h"
#include "TuningPage.h"

void FillUnitList(QComboBox* list, TuningUnitList units, int index) {
    // Blocking the signals keeps clear and addItem from reaching UnitField::OnUnitSelected, which
    // would otherwise convert the edit's text.
    const QSignalBlocker blocker(list);
    list->clear();
    for (const TuningUnit& unit : units) {
        list->addItem(QString::fromLatin1(unit.text));
    }
    // An empty list gets index -1, so it has no current item.
    list->setCurrentIndex(units.empty() ? -1 : index);
}

// --- UnitField ----------------------------------------------------------------------------------

UnitField::UnitField(QLineEdit* edit, QComboBox* list, QObject* parent)
    : QObject(parent), edit_(edit), list_(list) {
    connect(list_, &QComboBox::currentIndexChanged, this, &UnitField::OnUnitSelected);
}

void UnitField::SetUnits(TuningUnitList units, int index) {
    units_ = units;
    index_ = index;
    FillUnitList(list_, units, index);
}

void UnitField::Show(double baseValue) {
    // With no units the text and the remembered shown text are both left as they were.
    if (units_.empty()) {
        return;
    }
    const TuningUnit& unit = units_[static_cast<std::size_t>(index_)];
    // The base value is divided by the unit factor; for example, 0.5 with a factor of 0.001 and 0
    // decimals shows 500.
    shownText_ = FormatFixed(baseValue / unit.factor, unit.decimals);
    edit_->setText(shownText_);
}

double UnitField::BaseValue() const {
    // Without units the text is taken as already being in base units.
    const double factor = units_.empty() ? 1.0 : units_[static_cast<std::size_t>(index_)].factor;
    return ParseLeadingReal(edit_->text()) * factor;
}

bool UnitField::ChangedByUser() const {
    // Compares against the last text this field wrote, so typing a value and then restoring the
    // exact shown text counts as unchanged.
    return edit_->text() != shownText_;
}

void UnitField::StoreIfChanged(double& target) const {
    if (ChangedByUser()) {
        target = BaseValue();
    }
}

void UnitField::OnUnitSelected(int index) {
    // Ignores -1 (no selection), indices past the unit table, and reselecting the current unit.
    if (index < 0 || static_cast<std::size_t>(index) >= units_.size() || index == index_) {
        return;
    }
    const bool userText = ChangedByUser();
    const double shown = ConvertUnit(units_, index_, index, ParseLeadingReal(edit_->text()));
    index_ = index;
    const QString text = FormatFixed(shown, units_[static_cast<std::size_t>(index)].decimals);
    edit_->setText(text);
    // A converted number the user typed stays the user's; a converted stored one stays stored.
    if (!userText) {
        shownText_ = text;
    }
}

// --- SpinButton ---------------------------------------------------------------------------------

SpinButton::SpinButton(QLineEdit* buddy, const QString& accessibleName, QWidget* parent)
    : QWidget(parent), buddy_(buddy), up_(new QToolButton(this)), down_(new QToolButton(this)) {
    setAccessibleName(accessibleName);
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    up_->setAccessibleName(accessibleName + QStringLiteral(" up"));
    down_->setAccessibleName(accessibleName + QStringLiteral(" down"));
    for (QToolButton* button : {up_, down_}) {
        button->setAutoRepeat(true);
        // Without focus, clicking the arrows leaves the keyboard focus and the cursor in the buddy
        // edit.
        button->setFocusPolicy(Qt::NoFocus);
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
    connect(up_, &QToolButton::clicked, this, [this] { StepBy(1); });
    connect(down_, &QToolButton::clicked, this, [this] { StepBy(-1); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(up_);
    layout->addWidget(down_);
    // The filter lets the Up and Down keys in the edit step the value.
    buddy_->installEventFilter(this);
}

void SpinButton::SetRange(std::int32_t minimum, std::int32_t maximum) {
    minimum_ = minimum;
    // A maximum below the minimum is raised to it, so the clamps below always see a valid range.
    maximum_ = std::max(minimum, maximum);
    position_ = std::clamp(position_, minimum_, maximum_);
}

void SpinButton::SetPosition(std::int32_t position) {
    position_ = std::clamp(position, minimum_, maximum_);
}

void SpinButton::StepBy(int direction) {
    // The buddy's text is the position, as far as it reads as one.
    const std::int32_t current = std::clamp(ParseLeadingWhole(buddy_->text()), minimum_, maximum_);
    const std::int64_t next =
        static_cast<std::int64_t>(current) + static_cast<std::int64_t>(direction) * step_;
    position_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(next, minimum_, maximum_));
    buddy_->setText(QString::number(position_));
}

bool SpinButton::eventFilter(QObject* watched, QEvent* event) {
    if (watched == buddy_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            StepBy(key == Qt::Key_Up ? 1 : -1);
            // Consuming the key keeps the edit from also moving its cursor.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// --- BandwidthControl ---------------------------------------------------------------------------

BandwidthControl::BandwidthControl(const Layout& layout, const QString& label, QWidget* parent)
    : QWidget(parent),
      layout_(layout),
      edit_(new QLineEdit(this)),
      spin_(new SpinButton(edit_, label, this)),
      list_(new QComboBox(this)),
      trackBar_(new QSlider(Qt::Horizontal, this)) {
    edit_->setObjectName(QString::number(layout.editId));
    edit_->setAccessibleName(label);
    if (layout.digitsOnly) {
        // When digitsOnly is set, the validator accepts only digit strings, including the empty
        // one.
        edit_->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit_));
    }
    spin_->setObjectName(QString::number(layout.spinId));
    list_->setObjectName(QString::number(layout.listId));
    NameTuningList(list_, label + QStringLiteral(" unit"));
    trackBar_->setObjectName(QString::number(layout.trackBarId));
    trackBar_->setAccessibleName(label);
    trackBar_->setTickPosition(QSlider::TicksBelow);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    row->addWidget(edit_, 1);
    row->addWidget(spin_);
    grid->addLayout(row, 0, 0);
    grid->addWidget(list_, 0, 1);
    grid->addWidget(trackBar_, 1, 0, 1, 2);

    connect(edit_, &QLineEdit::textChanged, this, &BandwidthControl::OnEditChanged);
    connect(trackBar_, &QSlider::valueChanged, this, &BandwidthControl::OnTrackBarMoved);
}

void BandwidthControl::SetUp(double bandwidth) {
    FillUnitList(list_, kBandwidthUnits, 0);
    {
        // Blocking here keeps OnTrackBarMoved from overwriting the edit with initialPosition
        // before the stored value is shown.
        const QSignalBlocker blocker(trackBar_);
        trackBar_->setRange(0, layout_.maximum);
        trackBar_->setTickInterval(layout_.tickFrequency);
        trackBar_->setSingleStep(1);
        trackBar_->setPageStep(layout_.tickFrequency);
        trackBar_->setValue(layout_.initialPosition);
    }
    // Showing the text moves the track bar to the stored bandwidth.
    edit_->setText(FormatFixed(bandwidth, 0));
    spin_->SetStep(layout_.spinStep);
    spin_->SetRange(0, layout_.maximum);
    // The stored bandwidth truncated, as far as it is a number at all.
    const double limited =
        std::isfinite(bandwidth) ? std::clamp(bandwidth, -2147483648.0, 2147483647.0) : 0.0;
    spin_->SetPosition(static_cast<std::int32_t>(limited));
}

double BandwidthControl::Value() const {
    // The value comes from the edit's text, not from the slider, so it can hold a number the
    // slider cannot.
    return ParseLeadingReal(edit_->text());
}

void BandwidthControl::OnEditChanged(const QString& text) {
    // Every dot is stripped, so 12.5 becomes 125, not 12.
    if (text.contains(QLatin1Char('.'))) {
        QString digits = text;
        digits.remove(QLatin1Char('.'));
        // Writing it back raises this handler again for the cleaned text.
        edit_->setText(digits);
        return;
    }
    const std::int32_t value = ParseLeadingWhole(text);
    // Out-of-range text is rewritten and the handler runs again on the corrected text; for
    // example, 1500 with a maximum of 1000 becomes 1000, and the rerun then moves the slider.
    if (value > layout_.maximum) {
        edit_->setText(QString::number(layout_.maximum));
    } else if (value < 0) {
        edit_->setText(QStringLiteral("0"));
    } else {
        // The blocker stops OnTrackBarMoved from writing the number back into the edit while the
        // user is typing.
        const QSignalBlocker blocker(trackBar_);
        trackBar_->setValue(value);
    }
}

void BandwidthControl::OnTrackBarMoved(int position) {
    // Writing the text runs OnEditChanged, which sets the slider to the same value under its
    // blocker, ending the loop.
    edit_->setText(QString::number(position));
}
