#include "assistants/MotorTypeCalculator.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "assistants/TestDialogSupport.h"
#include "drivetests/TestChart.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "messagelog/MessageLog.h"
#include "ui/DialogFit.h"

namespace {

struct MotorTypeRow {
    int radio;
    const char* text;
    std::int64_t value;
    int descriptionId;
    const char* description;
};

// In dialog order; the position is the radio index.
constexpr std::array<MotorTypeRow, 4> kMotorTypes = {{
    {kMotorTypeDcRadio, "DC brushed", kMotorTypeDcBrushed, kMotorTypeDcText,
     "The brushes make mechanical contact with a set of electrical contacts on the rotor (the commutator), "
     "forming an electrical circuit between the DC."},
    {kMotorTypeBlacRadio, "3 phase sinusoidal PM brushless (BLAC)", kMotorTypeBlac, kMotorTypeBlacText,
     "Electronically commutated (EC) motors with sinusoidal back EMF being driven by sinusoidal currents. "},
    {kMotorTypeBldcRadio, "3 phase trapezoidal PM brushless (BLDC)", kMotorTypeBldc, kMotorTypeBldcText,
     "Electronically commutated (EC) motors with a more trapezoidal back EMF, driven by six-step square wave "
     "commutation."},
    {kMotorTypeStepperRadio, "Stepper with microstepping", kMotorTypeStepper, kMotorTypeStepperText,
     "Electronically commutated (EC) motors that can divide a full rotation into a large number of steps."},
}};
constexpr std::size_t kStepperRow = 3;

constexpr std::int32_t kInitialVoltage = 10;
constexpr std::int32_t kInitialFrequency = 10;
constexpr std::int32_t kChartAxisLimit = 50;  // mA
// The x axis counts samples: 0 .. 100.1 visible, growing once a point passes it.
constexpr double kChartSamples = 100.1;

}  // namespace

CMotorTypeCalculator::CMotorTypeCalculator(const DriveScaling& scaling, QWidget* parent)
    : ExcitationTestDialog(kPhaseTestPeriodMs, parent), scaling_(scaling) {
    setObjectName(QStringLiteral("247"));
    setWindowTitle(QStringLiteral("Motor type"));
    BuildControls();
    SetEnterFields({voltage_, frequency_});
    OpenDialog();
    FitDialogToScreen(*this, sizeHint());
}

CMotorTypeCalculator::~CMotorTypeCalculator() {
    if (IsRunning()) {
        StopPhaseTest();
    }
    phasingType_.Restore();
}

void CMotorTypeCalculator::BuildControls() {
    auto* layout = new QGridLayout(this);

    QGroupBox* typeGroup = MakeGroup(this, QStringLiteral("Select the motor connected to the drive"));
    auto* typeLayout = new QGridLayout(typeGroup);
    for (std::size_t row = 0; row < kMotorTypes.size(); ++row) {
        const MotorTypeRow& type = kMotorTypes[row];
        radios_[row] = MakeRadio(typeGroup, type.radio, QString::fromLatin1(type.text));
        QLabel* description = MakeText(typeGroup, type.descriptionId, QString::fromLatin1(type.description));
        idleTexts_.push_back(description);
        typeLayout->addWidget(radios_[row], static_cast<int>(row), 0);
        typeLayout->addWidget(description, static_cast<int>(row), 1);
        if (row == kStepperRow) {
            stepperText_ = description;
        }
    }
    typeLayout->setColumnStretch(1, 1);
    layout->addWidget(typeGroup, 0, 0, 1, 2);

    QGroupBox* testGroup = MakeGroup(this, QStringLiteral("Motor phase connections test"));
    auto* testLayout = new QGridLayout(testGroup);
    QLabel* testText = MakeText(testGroup, kMotorTypeTestText,
                                QStringLiteral("Check the below test parameters. Press the Start button and verify "
                                               "that all phases are properly working in the plot."));
    idleTexts_.push_back(testText);
    testLayout->addWidget(testText, 0, 0, 1, 2);
    QLabel* voltageLabel = MakeText(testGroup, kMotorTypeVoltageLabel,
                                    QStringLiteral("Vbus usage (%) applied during the test:"));
    idleTexts_.push_back(voltageLabel);
    voltage_ = MakeSpin(testGroup, kMotorTypeVoltageEdit, voltageLabel, QString());
    frequencyLabel_ =
        MakeText(testGroup, kMotorTypeFrequencyLabel, QStringLiteral("Electrical rotation frequency (Hz):"));
    idleTexts_.push_back(frequencyLabel_);
    frequency_ = MakeSpin(testGroup, kMotorTypeFrequencyEdit, frequencyLabel_, QString());
    testLayout->addWidget(voltageLabel, 1, 0);
    testLayout->addWidget(voltage_, 1, 1);
    testLayout->addWidget(frequencyLabel_, 2, 0);
    testLayout->addWidget(frequency_, 2, 1);
    auto* testButtons = new QHBoxLayout();
    start_ = MakeButton(testGroup, kMotorTypeStart, QStringLiteral("Start"));
    stop_ = MakeButton(testGroup, kMotorTypeStop, QStringLiteral("Stop"));
    clean_ = MakeButton(testGroup, kMotorTypeClean, QStringLiteral("Clean"));
    testButtons->addWidget(start_);
    testButtons->addWidget(stop_);
    testButtons->addWidget(clean_);
    testButtons->addStretch(1);
    testLayout->addLayout(testButtons, 3, 0, 1, 2);
    chart_ = new TestChart(testGroup);
    chart_->setObjectName(QString::number(kMotorTypeChart));
    chart_->setMinimumSize(480, 280);
    testLayout->addWidget(chart_, 4, 0, 1, 2);
    testLayout->setRowStretch(4, 1);
    layout->addWidget(testGroup, 1, 0, 1, 2);
    layout->setRowStretch(1, 1);

    layout->addLayout(MakeOkCancel(), 2, 0, 1, 2);

    connect(start_, &QPushButton::clicked, this, [this] { OnStartPhaseTest(); });
    connect(stop_, &QPushButton::clicked, this, [this] { StopPhaseTest(); });
    connect(clean_, &QPushButton::clicked, this, [this] { OnClean(); });
}

void CMotorTypeCalculator::OpenDialog() {
    SetSpin(voltage_, -100, 100, kInitialVoltage);
    SetSpin(frequency_, 1, 1000, kInitialFrequency);

    const auto motorType = DictionaryValueOf<std::uint16_t>(kMotorTypeIndex, 0);
    int selected = -1;
    for (std::size_t row = 0; row < kMotorTypes.size(); ++row) {
        if (kMotorTypes[row].value == motorType) {
            selected = static_cast<int>(row);
        }
    }
    SelectRadio({radios_[0], radios_[1], radios_[2], radios_[3]}, selected);

    if (ConnectedFamily() == DriveFamily::kK388) {
        for (QWidget* widget :
             std::initializer_list<QWidget*>{radios_[kStepperRow], stepperText_, frequency_, frequencyLabel_}) {
            widget->hide();
        }
    }

    if (!phasingType_.Save() || !phasingType_.Force()) {
        return;
    }
    SetUpChart();
}

void CMotorTypeCalculator::SetUpChart() {
    chart_->SetTimeBase({1.0, kChartSamples, QString::asprintf("%dms/div", kPhaseTestPeriodMs)});
    const ChartLimits limits{0, 0, kChartAxisLimit, -kChartAxisLimit};
    chart_->SetCleanLimits(limits);
    chart_->Reset({QStringLiteral("Phase A"), QStringLiteral("Phase B"), QStringLiteral("Phase C")},
                  QStringLiteral("Current (mA)"), kChartAxisLimit, -kChartAxisLimit);
    chart_->Clean();
}

int CMotorTypeCalculator::RadioIndex() const {
    for (std::size_t row = 0; row < radios_.size(); ++row) {
        if (radios_[row]->isChecked()) {
            return static_cast<int>(row);
        }
    }
    return -1;
}

void CMotorTypeCalculator::ApplyControlTable() {
    const bool idle = !IsRunning();
    for (QWidget* widget : std::initializer_list<QWidget*>{OkButton(), CancelButton(), start_, voltage_, frequency_}) {
        widget->setEnabled(idle);
    }
    for (QRadioButton* radio : radios_) {
        radio->setEnabled(idle);
    }
    for (QWidget* text : idleTexts_) {
        text->setEnabled(idle);
    }
    stop_->setEnabled(!idle);
    clean_->setEnabled(true);
}

void CMotorTypeCalculator::OnStartPhaseTest() {
    const TestStartFrame frame(this);
    // The dictionary's motor type counts, not the radio the user picked.
    PhaseTestPhaseCount = PhaseCountOf(DictionaryValue(kMotorTypeIndex, 0));
    if (!StartTestExcitation(voltage_->value(), frequency_->value())) {
        // The voltage may be set and enable operation sent: leave the drive as a test's end does.
        if (DriveConnected()) {
            StopTest();
        }
        return;
    }
    scalingWarned_ = false;
    SetRunning();
}

void CMotorTypeCalculator::StopPhaseTest() {
    StopTest();
}

void CMotorTypeCalculator::OnTimer() {
    const std::optional<std::array<std::int16_t, 3>> raw = ReadPhaseCurrents(PhaseTestPhaseCount);
    if (!PollDrive(raw.has_value()) || !raw) {
        return;
    }
    const std::optional<PhaseCurrentScale> scale = PhaseCurrentScale::Of(scaling_);
    if (!scale) {
        if (!scalingWarned_) {
            scalingWarned_ = true;
            AddMessage(kMessageWarning, QString::fromLatin1(kPhaseCurrentScalingText));
        }
        return;
    }
    for (int phase = 0; phase < PhaseTestPhaseCount && phase < 3; ++phase) {
        chart_->AddPoint(phase, scale->Milliamperes((*raw)[static_cast<std::size_t>(phase)]));
    }
}

void CMotorTypeCalculator::OnClean() {
    chart_->Clean();
}

void CMotorTypeCalculator::OnOk() {
    const int index = RadioIndex();
    if (index >= 0) {
        SetRegisterValue(kMotorTypeIndex, 0, kMotorTypes[static_cast<std::size_t>(index)].value);
    }
    accept();
}
