// "Position encoder swap mode": the register assistant of the encoder swap mode 0x2311:0 (whether
// the A and B channels of the incremental position encoder are swapped). The radios preselect the
// dictionary's value and "Ok" stores the chosen one in the dictionary (nothing goes to the drive;
// with neither radio chosen nothing is stored).
//
// Its "Autodetect" group carries a swap detection: the drive excites the motor in the test mode of
// operation for one second, and the direction in which the position moved tells whether the
// encoder channels match the motor. The group is created disabled and no step of the dialog
// enables it; opening and closing still prepare and restore the drive for it (the position sensor
// of drives with the first product code of family k204 set to 0, the phasing type to "Known
// alingment"). Every way of closing stops a running detection first, and a failing position read
// during the detection stops it.
//
// Every control carries its resource id as objectName and its label as accessible name.
//
// Threads: GUI thread only.
#pragma once


#include <cstdint>
#include <optional>
#include <vector>

#include "assistants/ExcitationTestDialog.h"
#include "drivetests/MotorTests.h"

class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;

enum SwapModeControl : int {
    kSwapModeOk = 1,
    kSwapModeCancel = 2,
    kSwapModeNotSwappedRadio = 1174,
    kSwapModeSwappedRadio = 1175,
    kSwapModeDetectText = 1185,
    kSwapModeVoltageLabel = 1186,
    kSwapModeFrequencyLabel = 1188,
    kSwapModeStart = 1241,
    kSwapModeStop = 1242,
    kSwapModeVoltageEdit = 1256,
    kSwapModeFrequencyEdit = 1260,
};

// The polling period of the detection: it ends after one tick.
inline constexpr int kSwapTestPeriodMs = 1000;

inline constexpr char kSwapTestFailedText[] =
    "Swap test failed. Check that motor can rotate free ofobstacles or limits";
inline constexpr char kDetectedSwappedText[] = "Detected encoder configuration is 'SWAPPED'\n\nApply detected configuration?";
inline constexpr char kDetectedNotSwappedText[] =
    "Detected encoder configuration is 'NOT SWAPPED'\n\nApply detected configuration?";

class CSwapModeCalculator final : public ExcitationTestDialog {
  public:
    explicit CSwapModeCalculator(QWidget* parent = nullptr);
    ~CSwapModeCalculator() override;

    // 0 not swapped, 1 swapped, -1 neither radio selected.
    int RadioIndex() const;

    // The detection: the dialog keeps its Start disabled, so only the program's own code starts it.
    void OnStartSwapTest();
    void StopSwapTest();

  private:
    void BuildControls();
    void OpenDialog();
    void ApplyControlTable() override;
    void OnTimer() override;
    void OnSwapTestDone(SwapMovement movement);
    void SelectRadio(int index);
    void OnOk() override;

    QRadioButton* notSwapped_ = nullptr;
    QRadioButton* swapped_ = nullptr;
    QLabel* frequencyLabel_ = nullptr;
    QSpinBox* voltage_ = nullptr;
    QSpinBox* frequency_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    std::vector<QWidget*> detectionWidgets_;  // the Autodetect group's controls, never enabled

    std::int32_t startPosition_ = 0;
    std::uint8_t driveSwapMode_ = 0;
    std::optional<std::uint8_t> savedPositionSensor_;
    PhasingTypeOverride phasingType_;
};
