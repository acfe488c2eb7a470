#include "assistants/MotionTestDlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <limits>

#include "assistants/TestDialogSupport.h"
#include "drivetests/TestChart.h"
#include "kinetra/scaling/RegisterIdMap.h"

namespace {

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::uint16_t kMaxAccelerationIndex = 0x60C5;
constexpr std::uint16_t kMaxDecelerationIndex = 0x60C6;
constexpr std::int32_t kChartSpan = 10;

enum Series { kTargetSeries = 0, kActualSeries = 1, kDemandSeries = 2 };

struct ModeTexts {
    const char* target;
    const char* minimum;
    const char* maximum;
    const char* axis;
    const char* actualCaption;
    const char* targetCaption;
};

ModeTexts TextsOf(MotionMode mode) {
    switch (mode) {
        case MotionMode::kTorque:
            return {"Target Torque (rt/1000)",
                    "MIN (rt/1000)",
                    "MAX (rt/1000)",
                    "Torque (rt/1000)",
                    "Actual Torque: %d (rt/1000)",
                    "Target Torque: %d (rt/1000)"};
        case MotionMode::kVelocity:
            return {"Target Velocity (inc/s)",
                    "MIN (inc/s)",
                    "MAX (inc/s)",
                    "Velocity (inc/s)",
                    "Actual Velocity: %d (inc/s)",
                    "Target Velocity: %d (inc/s)"};
        case MotionMode::kPosition:
            break;
    }
    return {
        "Target Position (inc)",    "MIN (inc)", "MAX (inc)", "Position (inc)", "Actual Position: %d (inc)",
        "Target Position: %d (inc)"};
}

// The targets a mode's test commands.
TestTargets TargetsOf(MotionMode mode) {
    switch (mode) {
        case MotionMode::kTorque:
            return kTestTargetTorque;
        case MotionMode::kVelocity:
            return kTestTargetVelocity;
        case MotionMode::kPosition:
            break;
    }
    return kNoTestTargets;
}

// Command sources whose target comes from outside the network: the target field stays disabled.
bool IsExternalCommandSource(std::int32_t source) {
    return source == 1 || source == 2 || source == 3 || source == 5;
}

// This opening's limits: the remembered ones; while those still hold their initial values, the
// drive's, which are remembered from then on, or 0 .. 0 this time only when the read fails.
TargetLimits OpeningLimits(TargetLimits& remembered, std::int32_t initialMaximum,
                           std::optional<TargetLimits> (*read)()) {
    if (remembered.maximum != initialMaximum) {
        return remembered;
    }
    const std::optional<TargetLimits> limits = read();
    if (limits) {
        remembered = *limits;
    }
    return limits.value_or(TargetLimits{});
}

}  // namespace

MotionTestMemory& RememberedMotionTest() {
    static MotionTestMemory memory;
    return memory;
}

CMotionTestDlg::CMotionTestDlg(QWidget* parent)
    : CDriveTestDialog(QStringLiteral("269"), QStringLiteral("Test Motion Modes"), parent) {
    BuildControls();
    OpenTest();
    FitToScreen();
}

CMotionTestDlg::~CMotionTestDlg() {
    Finish();
}

void CMotionTestDlg::BuildControls() {
    auto* layout = new QGridLayout(this);

    MakeChart();
    actualCaption_ = MakeCaptionBar(this, kDriveTestActualCaption, QStringLiteral("Actual value"));
    targetCaption_ = MakeCaptionBar(this, kMotionTargetCaption, QStringLiteral("Target value"));
    auto* captions = new QHBoxLayout();
    captions->addWidget(actualCaption_);
    captions->addWidget(targetCaption_);
    layout->addLayout(captions, 0, 0, 1, 2);
    layout->addWidget(chart_, 1, 0, 1, 2);
    layout->setRowStretch(1, 1);
    layout->setColumnStretch(0, 1);

    // Target and its limits under the chart.
    auto* targetRow = new QGridLayout();
    targetLabel_ = new QLabel(this);
    targetLabel_->setObjectName(QString::number(kMotionTargetLabel));
    target_ = MakeSpin(this, kMotionTargetEdit, targetLabel_, QStringLiteral("Target"));
    minLabel_ = new QLabel(this);
    minLabel_->setObjectName(QString::number(kMotionMinLabel));
    minimum_ = MakeSpin(this, kMotionMinEdit, minLabel_, QStringLiteral("MIN"));
    maxLabel_ = new QLabel(this);
    maxLabel_->setObjectName(QString::number(kMotionMaxLabel));
    maximum_ = MakeSpin(this, kMotionMaxEdit, maxLabel_, QStringLiteral("MAX"));
    targetRow->addWidget(targetLabel_, 0, 0);
    targetRow->addWidget(target_, 1, 0);
    targetRow->addWidget(minLabel_, 0, 1);
    targetRow->addWidget(minimum_, 1, 1);
    targetRow->addWidget(maxLabel_, 0, 2);
    targetRow->addWidget(maximum_, 1, 2);
    layout->addLayout(targetRow, 2, 0);

    // Right column: mode, profile, command source, demand check box.
    auto* side = new QVBoxLayout();
    auto* modeBox = new QGroupBox(QStringLiteral("Motion mode"), this);
    auto* modeLayout = new QVBoxLayout(modeBox);
    auto* modes = new QButtonGroup(this);
    const std::array<std::pair<int, const char*>, 3> modeTexts = {
        {{kMotionTorqueRadio, "Profile Torque"},
         {kMotionVelocityRadio, "Profile Velocity"},
         {kMotionPositionRadio, "Profile Position"}}};
    for (std::size_t i = 0; i < modeTexts.size(); ++i) {
        modeRadios_[i] = MakeRadio(modeBox, modeTexts[i].first, QString::fromLatin1(modeTexts[i].second));
        modes->addButton(modeRadios_[i]);
        modeLayout->addWidget(modeRadios_[i]);
    }
    // The dialog follows the checked radio however it was checked (mouse, keyboard, assistive
    // technology), so that Start always runs the mode shown.
    const std::array<MotionMode, 3> modeValues = {MotionMode::kTorque, MotionMode::kVelocity,
                                                  MotionMode::kPosition};
    for (std::size_t i = 0; i < modeRadios_.size(); ++i) {
        const MotionMode mode = modeValues[i];
        connect(modeRadios_[i], &QRadioButton::toggled, this, [this, mode](bool checked) {
            if (checked) {
                SetMode(mode);
            }
        });
    }
    side->addWidget(modeBox);

    auto* profile = new QGridLayout();
    velocity_ = AddLabelledSpin(profile, 0, kMotionVelocityEdit, "Profile velocity (inc/s):");
    acceleration_ = AddLabelledSpin(profile, 1, kMotionAccelerationEdit, "Profile acceleration (inc/s2):");
    deceleration_ = AddLabelledSpin(profile, 2, kMotionDecelerationEdit, "Profile deceleration (inc/s2):");
    torqueSlope_ = AddLabelledSpin(profile, 3, kMotionTorqueSlopeEdit, "Torque slope (rt/1000):");
    side->addLayout(profile);

    auto* sourceBox = new QGroupBox(QStringLiteral("Command source"), this);
    auto* sourceLayout = new QVBoxLayout(sourceBox);
    auto* sources = new QButtonGroup(this);
    const std::array<std::tuple<int, const char*, int>, 5> sourceTexts = {
        {{kMotionNetworkRadio, "Network", 0},
         {kMotionAnalogRadio, "Analog input", 1},
         {kMotionPwmRadio, "PWM", 2},
         {kMotionStepDirectionRadio, "Step && Direction", 3},
         {kMotionGearingRadio, "Electronic gearing", 5}}};
    for (const auto& [id, text, value] : sourceTexts) {
        QRadioButton* radio = MakeRadio(sourceBox, id, QString::fromLatin1(text));
        sources->addButton(radio);
        sourceLayout->addWidget(radio);
        sourceRadios_.push_back(radio);
        const int written = value;
        connect(radio, &QRadioButton::toggled, this, [this, written](bool checked) {
            if (checked) {
                OnCommandSource(written);
            }
        });
    }
    side->addWidget(sourceBox);

    plotDemand_ = new QCheckBox(QStringLiteral("Plot demand value"), this);
    plotDemand_->setObjectName(QString::number(kMotionPlotDemand));
    plotDemand_->setAccessibleName(QStringLiteral("Plot demand value"));
    plotDemand_->setChecked(true);
    connect(plotDemand_, &QCheckBox::toggled, this,
            [this](bool checked) { chart_->SetSeriesVisible(kDemandSeries, checked); });
    side->addWidget(plotDemand_);
    side->addStretch(1);
    layout->addLayout(side, 0, 2, 3, 1);

    auto* buttons = new QHBoxLayout();
    MakeStartButton();
    MakeStopButton();
    MakeCleanButton();
    MakeDoneButton();
    buttons->addWidget(start_);
    buttons->addWidget(stop_);
    buttons->addStretch(1);
    buttons->addWidget(clean_);
    buttons->addWidget(done_);
    layout->addLayout(buttons, 3, 0, 1, 3);
    ConnectButtons();
}

void CMotionTestDlg::OpenTest() {
    MotionTestMemory& memory = RememberedMotionTest();
    std::uint8_t source = 0;
    if (!ReadTestValue(kRegisterKeyCommandSource, source)) {
        // Without the command source nothing is set up: only Done is left.
        for (QWidget* widget : findChildren<QWidget*>()) {
            widget->setEnabled(widget == done_ || widget->isAncestorOf(done_));
        }
        setEnabled(true);
        return;
    }
    opened_ = true;
    savedCommandSource_ = source;
    memory.commandSource = source;
    for (const std::uint16_t index :
         {kTorqueSlopeIndex, kProfileVelocityIndex, kProfileAccelerationIndex, kProfileDecelerationIndex}) {
        savedProfile_.push_back(SaveDriveRegister(index, 0, 4));
    }
    dictionaryProfile_ = {DictionaryValueOf<std::int32_t>(kTorqueSlopeIndex, 0),
                          DictionaryValueOf<std::int32_t>(kProfileVelocityIndex, 0),
                          DictionaryValueOf<std::int32_t>(kProfileAccelerationIndex, 0),
                          DictionaryValueOf<std::int32_t>(kProfileDecelerationIndex, 0)};
    for (auto [remembered, dictionary] :
         {std::pair{&memory.profile.torqueSlope, dictionaryProfile_.torqueSlope},
          std::pair{&memory.profile.velocity, dictionaryProfile_.velocity},
          std::pair{&memory.profile.acceleration, dictionaryProfile_.acceleration},
          std::pair{&memory.profile.deceleration, dictionaryProfile_.deceleration}}) {
        if (*remembered == 0) {
            *remembered = dictionary;
        }
    }

    // Limits: read while they hold their initial values; a failed read gives 0 .. 0 this time only.
    torqueLimits_ = OpeningLimits(memory.torque, MotionTestMemory::kInitialTorqueLimit, &ReadTorqueLimits);
    velocityLimits_ = OpeningLimits(memory.velocity, MotionTestMemory::kInitialLimit, &ReadVelocityLimits);
    const std::int32_t maxAcceleration = ReadSpinLimit(kMaxAccelerationIndex);
    const std::int32_t maxDeceleration = ReadSpinLimit(kMaxDecelerationIndex);
    const std::optional<TargetLimits> around = PositionLimitsAround(ReadActualPosition());
    positionLimits_ = memory.position;
    if (memory.position.minimum == -MotionTestMemory::kInitialLimit) {
        positionLimits_.minimum = around ? around->minimum : 0;
        if (around) {
            memory.position.minimum = around->minimum;
        }
    }
    if (memory.position.maximum == MotionTestMemory::kInitialLimit) {
        positionLimits_.maximum = around ? around->maximum : 0;
        if (around) {
            memory.position.maximum = around->maximum;
        }
    }

    SetSpin(velocity_, velocityLimits_.minimum, velocityLimits_.maximum, memory.profile.velocity);
    SetSpin(acceleration_, 0, maxAcceleration, memory.profile.acceleration);
    SetSpin(deceleration_, 0, maxDeceleration, memory.profile.deceleration);
    SetSpin(torqueSlope_, 0, kInt32Max, memory.profile.torqueSlope);
    plotDemand_->setChecked(true);

    // Opening checks the radios without acting on them: the mode is set once here, and the
    // command source read from the drive is not written back.
    const auto checkQuietly = [](QRadioButton* radio) {
        const QSignalBlocker quiet(radio);
        radio->setChecked(true);
    };
    checkQuietly(modeRadios_[0]);
    SetMode(MotionMode::kTorque);
    const auto checked = [source] {
        switch (source) {
            case 1:
                return 1;
            case 2:
                return 2;
            case 3:
                return 3;
            case 5:
                return 4;
            default:
                return 0;
        }
    }();
    checkQuietly(sourceRadios_[static_cast<std::size_t>(checked)]);
    running_ = false;
    ApplyControlTable();
}

TargetLimits& CMotionTestDlg::LimitsOf(MotionMode mode) {
    switch (mode) {
        case MotionMode::kTorque:
            return torqueLimits_;
        case MotionMode::kVelocity:
            return velocityLimits_;
        case MotionMode::kPosition:
            break;
    }
    return positionLimits_;
}

void CMotionTestDlg::SetMode(MotionMode mode) {
    mode_ = mode;
    const TargetLimits& limits = LimitsOf(mode);
    std::int32_t start = 0;
    if (mode == MotionMode::kPosition) {
        start = ReadActualPosition().value_or(0);
        targetValue_ = start;
    }
    SetSpin(target_, limits.minimum, limits.maximum, start);
    const ModeTexts texts = TextsOf(mode);
    targetLabel_->setText(QString::fromLatin1(texts.target));
    target_->setAccessibleName(QString::fromLatin1(texts.target));
    minLabel_->setText(QString::fromLatin1(texts.minimum));
    minimum_->setAccessibleName(QString::fromLatin1(texts.minimum));
    maxLabel_->setText(QString::fromLatin1(texts.maximum));
    maximum_->setAccessibleName(QString::fromLatin1(texts.maximum));
    const std::int32_t bound =
        mode == MotionMode::kTorque ? MotionTestMemory::kInitialTorqueLimit : kInt32Max;
    SetSpin(minimum_, -bound, bound, limits.minimum);
    SetSpin(maximum_, -bound, bound, limits.maximum);
    ResetChart();
    ApplyControlTable();
}

void CMotionTestDlg::ResetChart() {
    std::int64_t maximum = kChartSpan;
    std::int64_t minimum = -kChartSpan;
    if (mode_ == MotionMode::kPosition) {
        const std::int32_t position = ReadActualPosition().value_or(0);
        maximum = std::int64_t{position} + kChartSpan;
        minimum = std::int64_t{position} - kChartSpan;
    }
    chart_->Reset({QStringLiteral("Target"), QStringLiteral("Actual"), QStringLiteral("Demand")},
                  QString::fromLatin1(TextsOf(mode_).axis), maximum, minimum);
    chart_->SetSeriesVisible(kDemandSeries, plotDemand_->isChecked());
}

void CMotionTestDlg::ApplyControlTable() {
    if (!opened_) {
        return;
    }
    ApplySharedControls();
    const bool idle = !running_;
    for (QRadioButton* radio : modeRadios_) {
        radio->setEnabled(idle);
    }
    for (QRadioButton* radio : sourceRadios_) {
        radio->setEnabled(idle);
    }
    for (QWidget* widget :
         std::initializer_list<QWidget*>{minimum_, maximum_, minLabel_, maxLabel_, targetCaption_}) {
        widget->setEnabled(running_);
    }
    torqueSlope_->setEnabled(idle && mode_ == MotionMode::kTorque);
    velocity_->setEnabled(idle && mode_ == MotionMode::kPosition);
    acceleration_->setEnabled(idle && mode_ != MotionMode::kTorque);
    deceleration_->setEnabled(idle && mode_ != MotionMode::kTorque);
    const bool targetEnabled = running_ && !IsExternalCommandSource(RememberedMotionTest().commandSource);
    target_->setEnabled(targetEnabled);
    targetLabel_->setEnabled(targetEnabled);
    plotDemand_->setEnabled(true);
}

void CMotionTestDlg::OnStart() {
    const TestStartFrame frame(this);
    const MotionProfile profile{torqueSlope_->value(), velocity_->value(), acceleration_->value(),
                                deceleration_->value()};
    targets_ |= TargetsOf(mode_);
    const MotionStart start = StartMotionTest(mode_, profile);
    switch (start.result) {
        case MotionStartResult::kNotEnabled:
            // Enable operation may have been sent: the drive is left as every end of a test
            // leaves it.
            EndTest(TestEnd::kStopped);
            return;
        case MotionStartResult::kPositionFailed:
            // The drive is enabled but the target cannot follow the axis: stop rather than leave
            // it enabled under a test that does not poll.
            OnStop();
            return;
        case MotionStartResult::kRunning:
        case MotionStartResult::kTargetFailed:
            break;
    }
    running_ = true;
    pollWatch_.Reset();
    ApplyControlTable();
    if (start.targetSent) {
        targetValue_ = start.target;
        targetCaption_->setText(QString::asprintf(TextsOf(mode_).targetCaption, start.target));
    }
    timer_.start();
    target_->setValue(start.target);
}

void CMotionTestDlg::OnTimer() {
    const std::optional<MotionSample> sample = ReadMotionSample(mode_);
    if (!sample) {
        PollStatusword(false);
        return;
    }
    actualCaption_->setText(QString::asprintf(TextsOf(mode_).actualCaption, sample->actual));
    chart_->AddPoint(kTargetSeries, targetValue_);
    chart_->AddPoint(kActualSeries, sample->actual);
    chart_->AddPoint(kDemandSeries, sample->demand);
    PollStatusword(true);
}

void CMotionTestDlg::OnCommandSource(int value) {
    RememberedMotionTest().commandSource = value;
    WriteTestValue(kRegisterKeyCommandSource, static_cast<std::uint8_t>(value));
}

void CMotionTestDlg::SendTarget(std::int32_t target) {
    targetValue_ = target;
    if (SendMotionTarget(mode_, target)) {
        const std::int32_t shown = mode_ == MotionMode::kTorque ? static_cast<std::int16_t>(target) : target;
        targetCaption_->setText(QString::asprintf(TextsOf(mode_).targetCaption, shown));
    }
}

void CMotionTestDlg::ApplyMinMax() {
    TargetLimits limits{minimum_->value(), maximum_->value()};
    if (mode_ == MotionMode::kTorque) {
        limits = {static_cast<std::int16_t>(limits.minimum), static_cast<std::int16_t>(limits.maximum)};
    }
    LimitsOf(mode_) = limits;
    MotionTestMemory& memory = RememberedMotionTest();
    (mode_ == MotionMode::kTorque     ? memory.torque
     : mode_ == MotionMode::kVelocity ? memory.velocity
                                      : memory.position) = limits;
    target_->setRange(limits.minimum, limits.maximum);
    if (limits.minimum < limits.maximum) {
        chart_->SetYAxisRange(limits.minimum, limits.maximum);
    }
}

void CMotionTestDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
        QDialog::keyPressEvent(event);
        return;
    }
    // Enter never closes the dialog: it confirms the field that has the focus, or nothing.
    QWidget* focus = focusWidget();
    auto* spin = qobject_cast<QSpinBox*>(focus);
    if (spin == nullptr && focus != nullptr) {
        spin = qobject_cast<QSpinBox*>(focus->parentWidget());
    }
    if (spin != nullptr) {
        spin->selectAll();
        if (spin == minimum_ || spin == maximum_) {
            ApplyMinMax();
        } else if (spin == target_ && target_->isEnabled()) {
            SendTarget(target_->value());
        }
    }
    event->accept();
}

// The profile registers and the command source as the drive held them at opening; the tested
// profile values are offered.
void CMotionTestDlg::PutBack(bool endConfirmed) {
    if (!opened_) {
        // The fields never showed the remembered values: keep those as they are.
        return;
    }
    MotionTestMemory& memory = RememberedMotionTest();
    memory.profile = {torqueSlope_->value(), velocity_->value(), acceleration_->value(),
                      deceleration_->value()};
    if (savedCommandSource_) {
        const RegisterId source = FindRegisterId(kRegisterKeyCommandSource);
        WriteTestValueConfirmed(source.index, source.subindex, *savedCommandSource_);
    }
    if (!RestoreDriveRegisters(savedProfile_) || !endConfirmed) {
        return;
    }
    OfferDictionaryApply(
        {{kTorqueSlopeIndex, 0, 4, memory.profile.torqueSlope, dictionaryProfile_.torqueSlope},
         {kProfileVelocityIndex, 0, 4, memory.profile.velocity, dictionaryProfile_.velocity},
         {kProfileAccelerationIndex, 0, 4, memory.profile.acceleration, dictionaryProfile_.acceleration},
         {kProfileDecelerationIndex, 0, 4, memory.profile.deceleration, dictionaryProfile_.deceleration}});
}
