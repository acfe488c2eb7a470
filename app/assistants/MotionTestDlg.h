// "Test Motion Modes": runs the connected drive in profile torque, profile velocity or profile
// position, sends targets while it runs and plots target, actual and demand values. A drive that
// reports a fault or stops answering the polls ends the test. Closing stops the drive first
// (polling off, controlword 7, the target torque or velocity at zero), then writes back the
// profile registers and the command source as the drive held them when the dialog opened and,
// when the drive confirmed the end of the test, offers to keep the tested profile values in the
// configuration.
//
// Every control carries its resource id as objectName and its label as accessible name; a number
// field with its spin buttons is one spin box, named by the field's id.
//
// Threads: GUI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "assistants/DriveTestDialog.h"
#include "drivetests/TestSequences.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;

// Values the motion test keeps for the whole run of the program.
struct MotionTestMemory {
    static constexpr std::int32_t kInitialTorqueLimit = 32767;
    static constexpr std::int32_t kInitialLimit = 2147483647;
    TargetLimits torque{-kInitialTorqueLimit, kInitialTorqueLimit};
    TargetLimits velocity{-kInitialLimit, kInitialLimit};
    TargetLimits position{-kInitialLimit, kInitialLimit};
    MotionProfile profile;
    std::int32_t commandSource = 0;
};
MotionTestMemory& RememberedMotionTest();

// Resource ids of the dialog's controls.
enum MotionTestControl : int {
    kMotionTorqueRadio = 1238,
    kMotionVelocityRadio = 1239,
    kMotionPositionRadio = 1240,
    kMotionTargetCaption = 1253,
    kMotionVelocityEdit = 1108,
    kMotionAccelerationEdit = 1102,
    kMotionDecelerationEdit = 1105,
    kMotionTorqueSlopeEdit = 1109,
    kMotionTargetEdit = 1250,
    kMotionTargetLabel = 1252,
    kMotionMinEdit = 1118,
    kMotionMinLabel = 1248,
    kMotionMaxEdit = 1245,
    kMotionMaxLabel = 1249,
    kMotionNetworkRadio = 1227,
    kMotionAnalogRadio = 1228,
    kMotionPwmRadio = 1229,
    kMotionStepDirectionRadio = 1230,
    kMotionGearingRadio = 1232,
    kMotionPlotDemand = 1153,
};

class CMotionTestDlg final : public CDriveTestDialog {
  public:
    explicit CMotionTestDlg(QWidget* parent = nullptr);
    ~CMotionTestDlg() override;

    MotionMode Mode() const { return mode_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void BuildControls();
    void OpenTest();
    void SetMode(MotionMode mode);
    void ResetChart();
    void ApplyControlTable() override;
    void OnStart() override;
    void OnTimer() override;
    void OnCommandSource(int value);
    void SendTarget(std::int32_t target);
    void ApplyMinMax();
    TargetLimits& LimitsOf(MotionMode mode);
    void PutBack(bool endConfirmed) override;

    QLabel* targetCaption_ = nullptr;
    std::array<QRadioButton*, 3> modeRadios_{};
    std::vector<QRadioButton*> sourceRadios_;
    QCheckBox* plotDemand_ = nullptr;
    QSpinBox* velocity_ = nullptr;
    QSpinBox* acceleration_ = nullptr;
    QSpinBox* deceleration_ = nullptr;
    QSpinBox* torqueSlope_ = nullptr;
    QSpinBox* target_ = nullptr;
    QSpinBox* minimum_ = nullptr;
    QSpinBox* maximum_ = nullptr;
    QLabel* targetLabel_ = nullptr;
    QLabel* minLabel_ = nullptr;
    QLabel* maxLabel_ = nullptr;

    MotionMode mode_ = MotionMode::kTorque;
    bool opened_ = false;  // the command source was read: the dialog is set up
    std::int32_t targetValue_ = 0;
    // This opening's limits (the remembered ones, or 0 .. 0 where a read failed).
    TargetLimits torqueLimits_;
    TargetLimits velocityLimits_;
    TargetLimits positionLimits_;
    // Read from the drive at opening and written back on closing.
    std::optional<std::uint8_t> savedCommandSource_;
    std::vector<SavedRegister> savedProfile_;
    // The dictionary's profile values at opening, for the offer.
    MotionProfile dictionaryProfile_;
};
