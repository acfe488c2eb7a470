// "Motor type": the register assistant of the motor type 0x6402:0 with the motor phase-connection
// test. The radios preselect the dictionary's value and "Ok" stores the chosen one in the
// dictionary (nothing goes to the drive). The test excites the motor in the test mode of operation
// with the chosen share of the bus voltage at the chosen electrical frequency and plots the phase
// currents in milliamperes every 200 ms, so the user sees whether every phase carries current.
//
// While the dialog exists the drive's phasing type is forced to "Known alingment"; destroying the
// dialog puts the saved value back. Every way of closing (close box, Escape, "Cancel", "Ok")
// stops a running test first, so the drive is never left enabled and excited. A drive that
// reports a fault or stops answering the polls ends the test; every end leaves the test voltage
// at zero.
//
// Every control carries its resource id as objectName and its label as accessible name.
//
// Threads: GUI thread only.
#pragma once


#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "assistants/ExcitationTestDialog.h"
#include "drivetests/MotorTests.h"
#include "kinetra/scaling/DriveScaling.h"

class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;
class TestChart;

enum MotorTypeControl : int {
    kMotorTypeOk = 1,
    kMotorTypeCancel = 2,
    kMotorTypeChart = 1000,
    kMotorTypeDcRadio = 1159,
    kMotorTypeBldcRadio = 1160,
    kMotorTypeBlacRadio = 1161,
    kMotorTypeStepperRadio = 1162,
    kMotorTypeDcText = 1182,
    kMotorTypeBlacText = 1183,
    kMotorTypeBldcText = 1184,
    kMotorTypeTestText = 1185,
    kMotorTypeVoltageLabel = 1186,
    kMotorTypeStepperText = 1187,
    kMotorTypeFrequencyLabel = 1188,
    kMotorTypeStart = 1241,
    kMotorTypeStop = 1242,
    kMotorTypeVoltageEdit = 1256,
    kMotorTypeClean = 1258,
    kMotorTypeFrequencyEdit = 1260,
};

// The polling period of the test.
inline constexpr int kPhaseTestPeriodMs = 200;

class CMotorTypeCalculator final : public ExcitationTestDialog {
  public:
    // scaling: the connected drive's, for the conversion of the phase currents.
    explicit CMotorTypeCalculator(const DriveScaling& scaling, QWidget* parent = nullptr);
    ~CMotorTypeCalculator() override;

    TestChart* Chart() const { return chart_; }
    // Position of the selected radio in the group (-1 none).
    int RadioIndex() const;

    void OnStartPhaseTest();
    void StopPhaseTest();
    void OnClean();

  private:
    void BuildControls();
    void OpenDialog();
    void SetUpChart();
    void ApplyControlTable() override;
    void OnTimer() override;
    void OnOk() override;

    DriveScaling scaling_;
    std::array<QRadioButton*, 4> radios_{};
    std::vector<QWidget*> idleTexts_;
    QLabel* stepperText_ = nullptr;
    QLabel* frequencyLabel_ = nullptr;
    QSpinBox* voltage_ = nullptr;
    QSpinBox* frequency_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* clean_ = nullptr;
    TestChart* chart_ = nullptr;

    bool scalingWarned_ = false;  // the refused scaling was reported in this run of the test
    PhasingTypeOverride phasingType_;
};
