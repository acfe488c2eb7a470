// The three loop-tuning dialogs: "Position loop " (CDlgPLoop), "Velocity Loop" (CDlgVLoop) and
// "Current loop " (CDlgILoop). Each shows its loop's gains and test values in a property grid, its
// two tuning pages, its charts, Start, Stop, Exit and the log-file controls; the position and
// velocity dialogs also the plot mode (monitor or online plot) and the secondary axis. The tests
// run on the engine's worker (LoopTestEngine.h); the dialog reads the logger back, plots, writes
// the log file and runs the online plot timer on the GUI thread.
//
// Every control carries its resource id as objectName and its label as accessible name.
//
// A read-back shows and logs only samples that the data logger recorded for the test just run,
// and only when the drive confirmed the test's end; an online plot whose polls see a drive fault
// or a silent drive ends the test.
//
// Threads: GUI thread only. Closing stops a running test (bounded wait, then join), so no worker
// outlives the dialog; the destructor writes the drive limits read at opening back.
#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "LoopChartModel.h"
#include "LoopTestEngine.h"
#include "registers/RegisterGridItems.h"

class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class LoopChartView;
class PropertyGrid;
class TuningPage;
struct DriveScaling;
struct TuningInputs;

// Resource ids of the dialogs' controls.
enum LoopDialogControl : int {
    kLoopGrid = 101,
    kLoopChartTabs = 1188,        // position loop: the chart tabs; others: the tuning pages
    kLoopPageTabs = 1189,         // position loop: the tuning pages
    kLoopVelocityChart = 1000,    // the current loop's torque chart has this id too
    kLoopPositionChart = 1001,
    kLoopStart = 1241,
    kLoopStop = 1242,
    kLoopExit = 1003,
    kLoopMonitorRadio = 1273,
    kLoopOnlineRadio = 1272,
    kLoopNoneRadio = 1276,
    kLoopErrorRadio = 1274,
    kLoopTorqueRadio = 1275,
    kLoopLogCheck = 1153,
    kLoopLogPath = 1284,
    kLoopChooseLog = 1285,
};

// The row of a read-back that has no sample of this test to show.
inline constexpr char kNoLoggerSamplesText[] = "The data logger recorded no samples for this test.";

// LoopTestState.
enum class LoopTestState : std::int32_t { kNotReady = 0, kReady = 1, kRunning = 2 };

// Whether a gain text is stored: its leading number (C locale) truncated toward zero, refused
// (nullopt) for a text without a leading number, a value that is not finite or one outside
// 0 .. maximum.
std::optional<std::int64_t> GainOfText(const QString& text, std::int64_t maximum);

class LoopTuningDialog : public QDialog {
  public:
    ~LoopTuningDialog() override;

    LoopKind Kind() const { return kind_; }
    LoopTestState State() const { return state_; }
    LoopPlotMode PlotMode() const { return plotMode_; }
    PropertyGrid* Grid() const { return grid_; }
    const RegisterRowMap& GainRows() const { return gainRows_; }
    LoopChartModel& VelocityChart() { return *charts_[0]; }
    LoopChartModel* PositionChart() { return charts_.size() > 1 ? charts_[1].get() : nullptr; }
    LoopChartView* ChartView(int position) const { return views_.at(static_cast<std::size_t>(position)); }
    TuningPage* AutoSettingPage() const { return autoPage_; }
    const QString& LogPath() const { return logPath_; }
    LoopTestEngine& Engine() { return *engine_; }
    const QTimer& OnlineTimer() const { return onlineTimer_; }

    void done(int result) override;

  protected:
    LoopTuningDialog(LoopKind kind, const DriveScaling& scaling, TuningInputs& inputs, QWidget* parent);
    bool event(QEvent* event) override;

  private:
    void BuildControls(TuningInputs& inputs, const DriveScaling& scaling);
    void BuildGainsGrid();
    void AddGainRow(PropertyGridItem* category, const QString& caption, const QString& description,
                    std::uint8_t subindex);
    PropertyGridItem* AddValueRow(PropertyGridItem* category, const QString& caption, const QString& description,
                                  std::int32_t* value);
    void InitDialog();
    void UpdateLoopControls();
    void SetState(LoopTestState state);
    void OnPlotMode(LoopPlotMode mode);
    void ApplySecondaryAxis();
    void SetupCharts(bool online);
    void RefreshCharts();
    void OnStart();
    // Stops the test for a reason (the user's Stop, or a drive fault or a silent drive seen by the
    // online plot's polls).
    void OnStop(TestEnd reason = TestEnd::kStopped);
    void StopWorker();
    void OnLoopTestDone(LParam lParam);
    void ReadBack();
    void OnOnlineTimer();
    void OnChooseLogFile();
    void OnGridItemChanged(PropertyGridItem* item);
    // The page's gain texts into the gain rows of subindex 1, 2 and 3, each stored as an edit.
    void OnApplyTunedGains(const TuningPage& page);
    void TakeDownloadedGains();
    std::vector<LoopGain> Gains() const;
    std::int64_t GainMaximum() const;
    std::int32_t YMaximum() const;

    const LoopKind kind_;
    const double loopPeriodS_;
    LoopTestValues& values_;
    std::unique_ptr<LoopTestEngine> engine_;
    LoopTestState state_ = LoopTestState::kNotReady;
    LoopPlotMode plotMode_ = LoopPlotMode::kMonitor;
    SecondaryAxis secondary_ = SecondaryAxis::kNone;
    std::int32_t startPosition_ = 0;
    std::vector<SavedRegister> savedLimits_;
    QString logPath_;

    PropertyGrid* grid_ = nullptr;
    RegisterRowMap gainRows_;
    QTabWidget* pageTabs_ = nullptr;
    TuningPage* autoPage_ = nullptr;
    TuningPage* zieglerNicholsPage_ = nullptr;  // current loop only
    std::vector<std::unique_ptr<LoopChartModel>> charts_;
    std::vector<LoopChartView*> views_;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* exit_ = nullptr;
    QRadioButton* monitor_ = nullptr;
    QRadioButton* online_ = nullptr;
    std::vector<QRadioButton*> secondaryRadios_;
    QCheckBox* logCheck_ = nullptr;
    QLineEdit* logEdit_ = nullptr;
    QPushButton* chooseLog_ = nullptr;
    QTimer onlineTimer_;
    TestPollWatch onlinePolls_;
    bool closing_ = false;
};

class CDlgPLoop final : public LoopTuningDialog {
  public:
    CDlgPLoop(const DriveScaling& scaling, TuningInputs& inputs, QWidget* parent = nullptr);
};

class CDlgVLoop final : public LoopTuningDialog {
  public:
    CDlgVLoop(const DriveScaling& scaling, TuningInputs& inputs, QWidget* parent = nullptr);
};

class CDlgILoop final : public LoopTuningDialog {
  public:
    CDlgILoop(const DriveScaling& scaling, TuningInputs& inputs, QWidget* parent = nullptr);
};
