#include "assistants/SwapModeCalculator.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "assistants/TestDialogSupport.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "ui/DialogFit.h"
#include "ui/MessageBox.h"

namespace {

constexpr std::int32_t kInitialVoltage = 10;
constexpr std::int32_t kInitialFrequency = 10;

}  // namespace

CSwapModeCalculator::CSwapModeCalculator(QWidget* parent) : ExcitationTestDialog(kSwapTestPeriodMs, parent) {
    setObjectName(QStringLiteral("253"));
    setWindowTitle(QStringLiteral("Position encoder swap mode"));
    BuildControls();
    SetEnterFields({voltage_});
    OpenDialog();
    FitDialogToScreen(*this, sizeHint());
}

CSwapModeCalculator::~CSwapModeCalculator() {
    if (IsRunning()) {
        StopSwapTest();
    }
    if (!DriveConnected()) {
        return;
    }
    if (savedPositionSensor_ && ConnectedIsK204First() &&
        !WriteTestValue(kSensorSelectionIndex, kPositionSensorSubindex, *savedPositionSensor_)) {
        return;
    }
    phasingType_.Restore();
}

void CSwapModeCalculator::BuildControls() {
    auto* layout = new QVBoxLayout(this);

    QGroupBox* modeGroup = MakeGroup(this, QStringLiteral("Specify the swap mode for the position encoder"));
    auto* modeLayout = new QVBoxLayout(modeGroup);
    notSwapped_ = MakeRadio(modeGroup, kSwapModeNotSwappedRadio, QStringLiteral("A && B channels are not swapped"));
    swapped_ = MakeRadio(modeGroup, kSwapModeSwappedRadio, QStringLiteral("A && B channels are swapped"));
    modeLayout->addWidget(notSwapped_);
    modeLayout->addWidget(swapped_);
    layout->addWidget(modeGroup);

    QGroupBox* detectGroup = MakeGroup(this, QStringLiteral("Autodetect"));
    auto* detectLayout = new QGridLayout(detectGroup);
    QLabel* detectText = MakeText(
        detectGroup, kSwapModeDetectText,
        QStringLiteral("Check the below test parameter and make sure that motor can rotate without obstacles or "
                       "limits.Press the Start button and swap mode will be automatically calculated."));
    QLabel* voltageLabel =
        MakeText(detectGroup, kSwapModeVoltageLabel, QStringLiteral("Vbus usage (%) applied during the test:"));
    voltage_ = MakeSpin(detectGroup, kSwapModeVoltageEdit, voltageLabel, QString());
    frequencyLabel_ =
        MakeText(detectGroup, kSwapModeFrequencyLabel, QStringLiteral("Electrical rotation frequency:"));
    frequency_ = MakeSpin(detectGroup, kSwapModeFrequencyEdit, frequencyLabel_, QString());
    start_ = MakeButton(detectGroup, kSwapModeStart, QStringLiteral("Start"));
    stop_ = MakeButton(detectGroup, kSwapModeStop, QStringLiteral("Stop"));
    detectLayout->addWidget(detectText, 0, 0, 1, 3);
    detectLayout->addWidget(voltageLabel, 1, 0);
    detectLayout->addWidget(voltage_, 1, 1);
    detectLayout->addWidget(frequencyLabel_, 2, 0);
    detectLayout->addWidget(frequency_, 2, 1);
    detectLayout->addWidget(start_, 1, 2);
    detectLayout->addWidget(stop_, 2, 2);
    layout->addWidget(detectGroup);
    detectionWidgets_ = {detectGroup, detectText, voltageLabel, voltage_, frequencyLabel_, frequency_, start_, stop_};
    for (QWidget* widget : detectionWidgets_) {
        widget->setEnabled(false);
    }

    layout->addLayout(MakeOkCancel());

    connect(start_, &QPushButton::clicked, this, [this] { OnStartSwapTest(); });
    connect(stop_, &QPushButton::clicked, this, [this] { StopSwapTest(); });
}

void CSwapModeCalculator::OpenDialog() {
    SetSpin(voltage_, 0, 100, kInitialVoltage);
    SetSpin(frequency_, 1, 1000, kInitialFrequency);
    SelectRadio(static_cast<int>(DictionaryValueOf<std::uint8_t>(kEncoderSwapIndex, 0)));

    if (ConnectedFamily() == DriveFamily::kK388) {
        frequency_->hide();
        frequencyLabel_->hide();
    }
    if (!DriveConnected()) {
        return;
    }

    const bool k204First = ConnectedIsK204First();
    if (k204First) {
        std::uint8_t sensor = 0;
        if (!ReadTestValue(kSensorSelectionIndex, kPositionSensorSubindex, sensor)) {
            return;
        }
        savedPositionSensor_ = sensor;
    }
    if (!phasingType_.Save()) {
        return;
    }
    if (k204First && !WriteTestValue(kSensorSelectionIndex, kPositionSensorSubindex, std::uint8_t{0})) {
        return;
    }
    phasingType_.Force();
}

// Selects the radio of index (0 or 1); any other index clears both.
void CSwapModeCalculator::SelectRadio(int index) {
    ::SelectRadio({notSwapped_, swapped_}, index);
}

int CSwapModeCalculator::RadioIndex() const {
    return notSwapped_->isChecked() ? 0 : swapped_->isChecked() ? 1 : -1;
}

void CSwapModeCalculator::ApplyControlTable() {
    const bool idle = !IsRunning();
    for (QWidget* widget : std::initializer_list<QWidget*>{notSwapped_, swapped_, OkButton(), CancelButton()}) {
        widget->setEnabled(idle);
    }
    for (QWidget* widget : detectionWidgets_) {
        widget->setEnabled(false);
    }
}

void CSwapModeCalculator::OnStartSwapTest() {
    const TestStartFrame frame(this);
    if (!ReadTestValue(kEncoderSwapIndex, 0, driveSwapMode_)) {
        return;
    }
    if (!StartTestExcitation(voltage_->value(), frequency_->value())) {
        // The voltage may be set and enable operation sent: leave the drive as a test's end does.
        StopSwapTest();
        return;
    }
    if (!ReadTestValue(kPositionActualRegister, 0, startPosition_)) {
        StopSwapTest();
        return;
    }
    SetRunning();
}

void CSwapModeCalculator::StopSwapTest() {
    StopTest();
}

void CSwapModeCalculator::OnTimer() {
    std::int32_t position = 0;
    if (!ReadTestValue(kPositionActualRegister, 0, position)) {
        // Without a position there is nothing to detect: the motor must not stay excited.
        StopSwapTest();
        return;
    }
    StopTimer();
    const SwapMovement movement = MovementOf(startPosition_, position);
    // Handled once this tick has returned, as a message the dialog posts to itself.
    QMetaObject::invokeMethod(this, [this, movement] { OnSwapTestDone(movement); }, Qt::QueuedConnection);
}

void CSwapModeCalculator::OnSwapTestDone(SwapMovement movement) {
    if (!IsRunning()) {
        return;  // stopped or closed meanwhile: the result no longer counts
    }
    StopSwapTest();
    const std::optional<std::uint8_t> detected = DetectedSwapMode(driveSwapMode_, movement);
    if (!detected) {
        ShowMessageBox(QString::fromLatin1(kSwapTestFailedText), MessageBoxIcon::kError, MessageBoxButtons::kOk);
        return;
    }
    const QString question = QString::fromLatin1(*detected != 0 ? kDetectedSwappedText : kDetectedNotSwappedText);
    if (ShowMessageBox(question, MessageBoxIcon::kInformation, MessageBoxButtons::kYesNo) == MessageBoxResult::kYes) {
        SelectRadio(*detected);
    }
}

void CSwapModeCalculator::OnOk() {
    const int index = RadioIndex();
    if (index >= 0) {
        SetRegisterValue(kEncoderSwapIndex, 0, index);
    }
    accept();
}
