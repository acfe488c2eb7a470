#include "assistants/HomingTestDlg.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <limits>

#include "assistants/TestDialogSupport.h"
#include "drivetests/TestChart.h"
#include "ui/MessageBox.h"

namespace {

constexpr std::int32_t kChartSpan = 10;
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kUint16Max = std::numeric_limits<std::uint16_t>::max();

struct SpinSpec {
    int id;
    const char* label;
    std::int32_t minimum;
    std::int32_t maximum;
};
// The six fields in the order of HomingRegisters after the method.
constexpr std::array<SpinSpec, 6> kSpins = {{
    {kHomingSwitchSpeedEdit, "Speed for switch search (inc/s):", 0, kInt32Max},
    {kHomingZeroSpeedEdit, "Speed for zero search (inc/s):", 0, kInt32Max},
    {kHomingAccelerationEdit, "Homing acceleration (inc/s2):", 0, kInt32Max},
    {kHomingOffsetEdit, "Home offset (inc):", -kInt32Max, kInt32Max},
    {kHomingTimeoutEdit, "Total homing timeout (ms):", 0, kUint16Max},
    {kHomingTorqueLimitEdit, "Torque limit (rt/1000):", 0, kUint16Max},
}};

}  // namespace

HomingParameters& RememberedHomingTest() {
    static HomingParameters memory;
    return memory;
}

CHomingTestDlg::CHomingTestDlg(QWidget* parent)
    : CDriveTestDialog(QStringLiteral("285"), QStringLiteral("Homing Mode Test"), parent) {
    BuildControls();
    OpenTest();
    FitToScreen();
}

CHomingTestDlg::~CHomingTestDlg() {
    Finish();
}

void CHomingTestDlg::BuildControls() {
    // The caption over the chart on the left, the fields and the buttons of the test on the
    // right, Clean and Done below both.
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout();
    auto* left = new QVBoxLayout();
    actualCaption_ = MakeCaptionBar(this, kDriveTestActualCaption, QStringLiteral("Actual position"));
    MakeChart();
    left->addWidget(actualCaption_);
    left->addWidget(chart_, 1);
    top->addLayout(left, 1);
    auto* right = new QVBoxLayout();

    auto* fields = new QGridLayout();
    auto* methodLabel = new QLabel(QStringLiteral("Homing method:"), this);
    idleLabels_.push_back(methodLabel);
    method_ = new QComboBox(this);
    method_->setObjectName(QString::number(kHomingMethodCombo));
    method_->setAccessibleName(QStringLiteral("Homing method"));
    methodLabel->setBuddy(method_);
    for (const HomingMethod& method : HomingMethodTable) {
        method_->addItem(QString::fromLatin1(method.text), method.method);
    }
    fields->addWidget(methodLabel, 0, 0);
    fields->addWidget(method_, 0, 1);
    for (std::size_t i = 0; i < kSpins.size(); ++i) {
        spins_[i] = AddLabelledSpin(fields, static_cast<int>(i) + 1, kSpins[i].id, kSpins[i].label);
    }
    status_ = new QLabel(this);
    status_->setObjectName(QString::number(kHomingStatusText));
    status_->setAccessibleName(QStringLiteral("Homing status"));
    status_->setStyleSheet(QStringLiteral("QLabel { color: rgb(255, 0, 0); }"));
    fields->addWidget(status_, static_cast<int>(kSpins.size()) + 1, 0, 1, 2);
    right->addLayout(fields);

    MakeStartButton();
    MakeStopButton();
    goHome_ = MakeButton(this, kHomingGoHome, QStringLiteral("Go Home"));
    right->addWidget(start_);
    right->addWidget(stop_);
    right->addWidget(goHome_);
    right->addStretch(1);
    top->addLayout(right);
    layout->addLayout(top, 1);

    auto* buttons = new QHBoxLayout();
    MakeCleanButton();
    MakeDoneButton();
    done_->setDefault(true);  // Enter closes the dialog
    buttons->addWidget(clean_);
    buttons->addStretch(1);
    buttons->addWidget(done_);
    layout->addLayout(buttons);

    ConnectButtons();
    connect(goHome_, &QPushButton::clicked, this, [this] { OnGoHome(); });
}

void CHomingTestDlg::OpenTest() {
    std::array<std::int64_t, 7> dictionary{};
    for (std::size_t i = 0; i < HomingRegisters.size(); ++i) {
        dictionary[i] = DictionaryValue(HomingRegisters[i].index, HomingRegisters[i].subindex);
    }
    dictionary_ = HomingParametersOf(dictionary);
    for (const HomingRegister& reg : HomingRegisters) {
        savedDrive_.push_back(SaveDriveRegister(reg.index, reg.subindex, reg.width));
    }
    HomingParameters& memory = RememberedHomingTest();
    std::array<std::int64_t, 7> remembered = HomingValues(memory);
    for (std::size_t i = 0; i < remembered.size(); ++i) {
        if (remembered[i] == 0) {
            remembered[i] = dictionary[i];
        }
    }
    memory = HomingParametersOf(remembered);

    goHome_->setEnabled(false);
    for (std::size_t i = 0; i < spins_.size(); ++i) {
        SetSpin(spins_[i], kSpins[i].minimum, kSpins[i].maximum,
                static_cast<std::int32_t>(remembered[i + 1]));
    }
    method_->setCurrentIndex(HomingMethodRow(memory.method));

    const std::int32_t position = ReadActualPosition().value_or(0);
    chart_->Reset({QStringLiteral("Actual")}, QStringLiteral("Position (inc)"),
                  std::int64_t{position} + kChartSpan, std::int64_t{position} - kChartSpan);
    running_ = false;
    ApplyControlTable();
}

void CHomingTestDlg::ApplyControlTable() {
    ApplySharedControls();
    const bool idle = !running_;
    method_->setEnabled(idle);
    for (QSpinBox* spin : spins_) {
        spin->setEnabled(idle);
    }
}

HomingParameters CHomingTestDlg::DialogParameters() const {
    const int row = std::max(0, method_->currentIndex());
    return {static_cast<std::int8_t>(HomingMethodTable[static_cast<std::size_t>(row)].method),
            spins_[0]->value(),
            spins_[1]->value(),
            spins_[2]->value(),
            spins_[3]->value(),
            static_cast<std::uint16_t>(spins_[4]->value()),
            static_cast<std::uint16_t>(spins_[5]->value())};
}

void CHomingTestDlg::OnStart() {
    const TestStartFrame frame(this);
    status_->clear();
    homeMode_ = false;
    goHome_->setEnabled(false);
    if (!StartHomingTest(DialogParameters())) {
        // Enable operation or the homing start may have been sent: the drive is left as every end
        // of a test leaves it.
        EndTest(TestEnd::kStopped);
        return;
    }
    running_ = true;
    pollWatch_.Reset();
    ApplyControlTable();
    timer_.start();
}

void CHomingTestDlg::OnTestEnd() {
    status_->clear();
    homeMode_ = false;
    goHome_->setEnabled(false);
}

void CHomingTestDlg::OnTimer() {
    const std::optional<std::int32_t> position = ReadActualPosition();
    if (!position) {
        PollStatusword(false);
        return;
    }
    actualCaption_->setText(QString::asprintf("Actual Position: %d (inc)", *position));
    chart_->AddPoint(0, *position);
    const std::optional<std::uint16_t> polled = PollStatusword(true);
    if (!polled) {
        return;
    }
    const std::uint16_t statusword = *polled;
    if ((statusword & kStatusHomingError) != 0) {
        OnStop();
        ShowMessageBox(QString::fromLatin1(kHomingErrorText), MessageBoxIcon::kError, MessageBoxButtons::kOk);
        return;
    }
    if ((statusword & kStatusHomingAttained) != 0) {
        status_->setText(QString::fromLatin1(kHomeAttainedText));
        goHome_->setEnabled(true);
        if (!homeMode_ && WriteModeOfOperation(kModeProfilePosition)) {
            homeMode_ = true;
        }
    }
}

void CHomingTestDlg::OnGoHome() {
    GoHome(DialogParameters().method);
}

void CHomingTestDlg::PutBack(bool endConfirmed) {
    HomingParameters& memory = RememberedHomingTest();
    memory = DialogParameters();
    if (!RestoreDriveRegisters(savedDrive_) || !endConfirmed) {
        return;
    }
    const std::array<std::int64_t, 7> tested = HomingValues(memory);
    const std::array<std::int64_t, 7> saved = HomingValues(dictionary_);
    std::vector<TestedValue> values;
    for (std::size_t i = 0; i < HomingRegisters.size(); ++i) {
        values.push_back({HomingRegisters[i].index, HomingRegisters[i].subindex, HomingRegisters[i].width,
                          tested[i], saved[i]});
    }
    OfferDictionaryApply(values);
}
