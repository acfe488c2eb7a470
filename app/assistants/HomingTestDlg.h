// "Homing Mode Test": runs one homing procedure with the parameters the user picks, plots the
// position, reports "Home attained" or a homing error from the statusword, and can move the axis
// back to position 0. A drive that reports a fault or stops answering the polls ends the test.
// Closing stops the drive first (polling off, controlword 7), then writes back the homing
// registers as the drive held them when the dialog opened and, when the drive confirmed the end of
// the test, offers to keep the tested values in the configuration.
//
// Every control carries its resource id as objectName and its label as accessible name.
//
// Threads: GUI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "assistants/DriveTestDialog.h"
#include "drivetests/TestSequences.h"

class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;

// The homing values the test keeps for the whole run of the program (0: take the dictionary's).
HomingParameters& RememberedHomingTest();

enum HomingTestControl : int {
    kHomingGoHome = 1243,
    kHomingMethodCombo = 1300,
    kHomingStatusText = 1296,
    kHomingSwitchSpeedEdit = 1286,
    kHomingZeroSpeedEdit = 1287,
    kHomingAccelerationEdit = 1288,
    kHomingOffsetEdit = 1109,
    kHomingTimeoutEdit = 1295,
    kHomingTorqueLimitEdit = 1294,
};

inline constexpr char kHomingErrorText[] = "Homing error. Timed out?";
inline constexpr char kHomeAttainedText[] = "Home attained";

class CHomingTestDlg final : public CDriveTestDialog {
  public:
    explicit CHomingTestDlg(QWidget* parent = nullptr);
    ~CHomingTestDlg() override;

  private:
    void BuildControls();
    void OpenTest();
    void ApplyControlTable() override;
    HomingParameters DialogParameters() const;
    void OnStart() override;
    void OnTestEnd() override;
    void OnTimer() override;
    void OnGoHome();
    void PutBack(bool endConfirmed) override;

    QLabel* status_ = nullptr;
    QPushButton* goHome_ = nullptr;
    QComboBox* method_ = nullptr;
    std::array<QSpinBox*, 6> spins_{};

    bool homeMode_ = false;        // the mode was switched to profile position after "Home attained"
    HomingParameters dictionary_;  // the dictionary's values at opening, for the offer
    std::vector<SavedRegister> savedDrive_;  // the drive's values at opening, for the restore
};
