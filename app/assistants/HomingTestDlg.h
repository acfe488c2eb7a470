// "Homing Mode Test": runs one homing procedure with the parameters the user picks, plots the
// position, reports "Home attained" or a homing error from the statusword, and can move the axis
// back to position 0. Closing stops the drive first (polling off, controlword 7), then writes back
// the homing registers as the drive held them when the dialog opened and offers to keep the tested
// values in the configuration.
//
// Every control carries its resource id as objectName and its label as accessible name.
//
// Threads: GUI thread only.
#pragma once

#include <QDialog>
#include <QTimer>

#include <array>
#include <cstdint>
#include <vector>

#include "drivetests/TestSequences.h"

class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class TestChart;

// The homing values the test keeps for the whole run of the program (0: take the dictionary's).
HomingParameters& RememberedHomingTest();

enum HomingTestControl : int {
    kHomingChart = 1000,
    kHomingStart = 1241,
    kHomingStop = 1242,
    kHomingClean = 1258,
    kHomingDone = 1271,
    kHomingGoHome = 1243,
    kHomingMethodCombo = 1300,
    kHomingStatusText = 1296,
    kHomingActualCaption = 1254,
    kHomingSwitchSpeedEdit = 1286,
    kHomingZeroSpeedEdit = 1287,
    kHomingAccelerationEdit = 1288,
    kHomingOffsetEdit = 1109,
    kHomingTimeoutEdit = 1295,
    kHomingTorqueLimitEdit = 1294,
};

inline constexpr char kHomingErrorText[] = "Homing error. Timed out?";
inline constexpr char kHomeAttainedText[] = "Home attained";

class CHomingTestDlg final : public QDialog {
  public:
    explicit CHomingTestDlg(QWidget* parent = nullptr);
    ~CHomingTestDlg() override;

    bool IsRunning() const { return running_; }
    TestChart* Chart() const { return chart_; }

    void done(int result) override;

  private:
    void BuildControls();
    void OpenTest();
    void ApplyControlTable();
    HomingParameters DialogParameters() const;
    void OnStart();
    void OnStop();
    void OnTimer();
    void OnGoHome();
    void Finish();

    TestChart* chart_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* actualCaption_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* clean_ = nullptr;
    QPushButton* done_ = nullptr;
    QPushButton* goHome_ = nullptr;
    QComboBox* method_ = nullptr;
    std::array<QSpinBox*, 6> spins_{};
    std::vector<QWidget*> idleLabels_;
    QTimer timer_;

    bool running_ = false;
    bool finished_ = false;
    bool homeMode_ = false;  // the mode was switched to profile position after "Home attained"
    HomingParameters dictionary_;             // the dictionary's values at opening, for the offer
    std::vector<SavedRegister> savedDrive_;   // the drive's values at opening, for the restore
};
