#include "LoopDialogs.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "CurrentLoopPages.h"
#include "LoopChartView.h"
#include "LoopLogFile.h"
#include "MechanicalLoopPages.h"
#include "TuningMessages.h"
#include "TuningNumbers.h"
#include "assistants/TestDialogSupport.h"
#include "drivetests/DriveTestSteps.h"
#include "drivetests/TestChart.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/dictionary/RegisterValueParser.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/scaling/DriveScaling.h"
#include "messagelog/MessageLog.h"
#include "shell/KinetraApp.h"
#include "shell/ProgramSettings.h"
#include "ui/DialogFit.h"
#include "ui/FileDialogs.h"
#include "ui/MessageBox.h"
#include "ui/PropertyGrid.h"
#include "ui/WaitCursor.h"

namespace {

constexpr std::int64_t kGainMaximum = 0x7FFFFFFF;
constexpr std::int64_t kCurrentGainMaximum = 0xFFFF;
constexpr int kNameColumnWidth = 230;
constexpr int kPositionHelpHeight = 110;
constexpr int kOtherHelpHeight = 115;
constexpr std::int32_t kVelocityReadBackMaximum = 10000;
// The log file's path field shows at least this many characters.
constexpr int kLogPathMinimumChars = 16;
// The size the dialogs open at where the screen has room: the charts wide, the grid and the
// tuning page beside them.
constexpr QSize kOpeningSize(1100, 700);

const QString kProportionalHelp = QStringLiteral(
    "Proportional constant applies a corrective term proportional to the error.\nAs the gain is increased, the "
    "system responds faster to changes in setpoint, and the final (steady-state) error is smaller, but the system "
    "becomes less stable, because it is increasingly under-damped.");
const QString kIntegralHelp = QStringLiteral(
    "Integral constant is added to decrease long term or steady-state error.\nThe higher the integral constant, "
    "the sooner the error heads for zero in response to a change; so to set integral constant too high is to "
    "invite oscillation and instability.");
const QString kDerivativeHelp = QStringLiteral(
    "Derivative constant can improve the stability, reduce the overshoot that arises when proportional and/or "
    "integral terms are used at high gain, and improve response speed by anticipating changes in the error. Its "
    "gain can usually be adjusted to achieve a critically damped response to changes in the setpoint. Too little "
    "damping, and the overshoot from proportional control may remain; too much damping may cause an unnecessarily "
    "slow response.");
const QString kAntiwindupHelp = QStringLiteral(
    "Integrator windup can be avoided, by making sure that the integral is kept to a proper value when the "
    "actuator saturates, so that the controller is ready to resume action, as soon as the control error changes.");
const QString kProfileVelocityHelp = QStringLiteral(
    "This object shall indicate the configured velocity normally attained at the end of the acceleration ramp "
    "during a profiled motion and shall be valid for both directions of motion.\nThe value shall be given in "
    "increments / s.");
const QString kAccelerationHelp = QStringLiteral(
    "This object shall indicate the configured acceleration.\nThe value shall be given in increments/s2.");
const QString kDecelerationHelp = QStringLiteral(
    "This object shall indicate the configured deceleration.\nThe value shall be given in increments/s2.");
const QString kRestTimeHelp = QStringLiteral(
    "It indicates the rest time between two consecutive cycle movements, and it is expressed in s units.");
const QString kMonitorCategoryHelp = QStringLiteral("Configure monitor mode for next movement");
const QString kOnlineCategoryHelp = QStringLiteral("Configure online plot for next movement");

double LoopPeriodOf(LoopKind kind, const DriveScaling& scaling) {
    switch (kind) {
        case LoopKind::kCurrent:
            return scaling.currentLoopPeriod;
        case LoopKind::kVelocity:
            return scaling.velocityLoopPeriod;
        case LoopKind::kPosition:
            break;
    }
    return scaling.positionLoopPeriod;
}

QString CaptionOf(LoopKind kind) {
    switch (kind) {
        case LoopKind::kCurrent:
            return QStringLiteral("Current loop ");
        case LoopKind::kVelocity:
            return QStringLiteral("Velocity Loop");
        case LoopKind::kPosition:
            break;
    }
    return QStringLiteral("Position loop ");
}

QString ThreadStartFailedText(LoopKind kind) {
    const char letter = kind == LoopKind::kCurrent ? 'I' : kind == LoopKind::kVelocity ? 'V' : 'P';
    return QStringLiteral("Failed starting %1 loop tunning.").arg(QLatin1Char(letter));
}

bool ConnectedTo(std::uint32_t productCode) {
    return ConnectedDriveInfo != nullptr && ConnectedDriveInfo->productCode == productCode;
}

// The integral-limit rows: the first k204 product, or k388 with current firmware.
bool HasIntegralLimit() {
    return ConnectedTo(kProductCodeK204First) || (ConnectedTo(kProductCodeK388) && !IsOldK388Firmware());
}

std::int32_t DictionaryMaximumSpeed() {
    const std::optional<std::int64_t> value = FindRegisterValue(kMaxMotorSpeedIndex, 0);
    return value ? SaturatedAdd(static_cast<std::uint32_t>(*value), 0) : 0;
}

QCheckBox* MakeCheck(QWidget* parent, int id, const QString& text) {
    auto* check = new QCheckBox(text, parent);
    check->setObjectName(QString::number(id));
    check->setAccessibleName(QString(text).remove(QLatin1Char(':')));
    return check;
}

}  // namespace

std::optional<std::int64_t> GainOfText(const QString& text, std::int64_t maximum) {
    static const QRegularExpression leadingNumber(QStringLiteral("^\\s*[+-]?(\\d|\\.\\d)"));
    if (!leadingNumber.match(text).hasMatch()) {
        return std::nullopt;
    }
    const double value = std::trunc(ParseLeadingReal(text));
    if (!std::isfinite(value) || value < 0.0 || value > static_cast<double>(maximum)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

// --- construction ----------------------------------------------------------------------------------

LoopTuningDialog::LoopTuningDialog(LoopKind kind, const DriveScaling& scaling, TuningInputs& inputs, QWidget* parent)
    : QDialog(parent),
      kind_(kind),
      loopPeriodS_(LoopPeriodOf(kind, scaling)),
      values_(RememberedLoopTestValues(kind)) {
    setWindowTitle(CaptionOf(kind));
    setAccessibleName(CaptionOf(kind).trimmed());
    setSizeGripEnabled(true);
    if (kind != LoopKind::kCurrent && values_.acquisitionTime == 0) {
        values_.acquisitionTime = DefaultAcquisitionTime(loopPeriodS_);
    }
    engine_ = std::make_unique<LoopTestEngine>(kind, loopPeriodS_);
    onlineTimer_.setInterval(kOnlineTimerMs);
    connect(&onlineTimer_, &QTimer::timeout, this, &LoopTuningDialog::OnOnlineTimer);
    BuildControls(inputs, scaling);
    InitDialog();
    FitDialogToScreen(*this, kOpeningSize);
}

LoopTuningDialog::~LoopTuningDialog() {
    StopWorker();
    RestoreLoopLimits(savedLimits_);
}

void LoopTuningDialog::BuildControls(TuningInputs& inputs, const DriveScaling& scaling) {
    const bool position = kind_ == LoopKind::kPosition;
    const bool current = kind_ == LoopKind::kCurrent;

    grid_ = new PropertyGrid(this);
    grid_->setObjectName(QString::number(kLoopGrid));
    grid_->setAccessibleName(QStringLiteral("Properties"));
    grid_->SetHelpHeight(position ? kPositionHelpHeight : kOtherHelpHeight);
    grid_->SetNameColumnWidth(kNameColumnWidth);
    BuildGainsGrid();
    connect(grid_, &PropertyGrid::ItemValueChanged, this, &LoopTuningDialog::OnGridItemChanged);

    pageTabs_ = new QTabWidget(this);
    pageTabs_->setObjectName(QString::number(position ? kLoopPageTabs : kLoopChartTabs));
    pageTabs_->setAccessibleName(QStringLiteral("Tuning pages"));
    switch (kind_) {
        case LoopKind::kPosition:
            autoPage_ = new CPloopTune1(inputs, scaling, pageTabs_);
            pageTabs_->addTab(autoPage_, QStringLiteral("Auto setting"));
            pageTabs_->addTab(new CPloopTune2(pageTabs_), QStringLiteral("Experimental"));
            break;
        case LoopKind::kVelocity:
            autoPage_ = new CVloopTune1(inputs, scaling, pageTabs_);
            pageTabs_->addTab(autoPage_, QStringLiteral("Auto setting"));
            pageTabs_->addTab(new CVloopTune2(pageTabs_), QStringLiteral("Experimental"));
            break;
        case LoopKind::kCurrent:
            autoPage_ = new CIloopTune2(inputs, scaling, pageTabs_);
            zieglerNicholsPage_ = new CIloopTune1(pageTabs_);
            pageTabs_->addTab(autoPage_, QStringLiteral("Auto setting"));
            pageTabs_->addTab(zieglerNicholsPage_, QStringLiteral("Experimental"));
            break;
    }
    // The tuning page keeps the width its fields want, so that their values show whole.
    pageTabs_->setMinimumWidth(pageTabs_->sizeHint().width());

    charts_.push_back(std::make_unique<LoopChartModel>(current ? LoopChartQuantity::kTorque
                                                               : LoopChartQuantity::kVelocity));
    if (position) {
        charts_.push_back(std::make_unique<LoopChartModel>(LoopChartQuantity::kPosition));
    }
    QWidget* chartArea = nullptr;
    views_.push_back(new LoopChartView(*charts_[0], kLoopVelocityChart, this));
    if (position) {
        views_.push_back(new LoopChartView(*charts_[1], kLoopPositionChart, this));
        auto* chartTabs = new QTabWidget(this);
        chartTabs->setObjectName(QString::number(kLoopChartTabs));
        chartTabs->setAccessibleName(QStringLiteral("Charts"));
        chartTabs->addTab(views_[0], QStringLiteral("Velocity"));
        chartTabs->addTab(views_[1], QStringLiteral("Position"));
        chartArea = chartTabs;
    } else {
        chartArea = views_[0];
    }

    start_ = MakeButton(this, kLoopStart, QStringLiteral("Start"));
    stop_ = MakeButton(this, kLoopStop, QStringLiteral("Stop"));
    exit_ = MakeButton(this, kLoopExit, QStringLiteral("Exit"));
    logCheck_ = MakeCheck(this, kLoopLogCheck, QStringLiteral("Log to file:"));
    logEdit_ = new QLineEdit(this);
    logEdit_->setObjectName(QString::number(kLoopLogPath));
    logEdit_->setAccessibleName(QStringLiteral("Log file"));
    logEdit_->setReadOnly(true);
    logEdit_->setMinimumWidth(logEdit_->fontMetrics().averageCharWidth() * kLogPathMinimumChars);
    chooseLog_ = MakeButton(this, kLoopChooseLog, QStringLiteral("..."));
    chooseLog_->setAccessibleName(QStringLiteral("Choose log file"));
    connect(start_, &QPushButton::clicked, this, &LoopTuningDialog::OnStart);
    connect(stop_, &QPushButton::clicked, this, [this] { OnStop(); });
    connect(exit_, &QPushButton::clicked, this, &QDialog::accept);
    connect(chooseLog_, &QPushButton::clicked, this, &LoopTuningDialog::OnChooseLogFile);

    auto* left = new QVBoxLayout;
    left->addWidget(grid_, 3);
    left->addWidget(pageTabs_, 2);
    auto* right = new QVBoxLayout;
    right->addWidget(chartArea, 1);
    if (!current) {
        auto* modes = new QGroupBox(QStringLiteral("Plot mode"), this);
        modes->setAccessibleName(modes->title());
        monitor_ = MakeRadio(modes, kLoopMonitorRadio, QStringLiteral("Monitor (data logger)"));
        online_ = MakeRadio(modes, kLoopOnlineRadio, QStringLiteral("Online plot"));
        auto* modeLayout = new QHBoxLayout(modes);
        modeLayout->addWidget(monitor_);
        modeLayout->addWidget(online_);
        auto* modeGroup = new QButtonGroup(modes);
        modeGroup->addButton(monitor_);
        modeGroup->addButton(online_);
        // The dialog follows the checked radio however it was checked (mouse, keyboard, assistive
        // technology).
        connect(monitor_, &QRadioButton::toggled, this, [this](bool checked) {
            if (checked) {
                OnPlotMode(LoopPlotMode::kMonitor);
            }
        });
        connect(online_, &QRadioButton::toggled, this, [this](bool checked) {
            if (checked) {
                OnPlotMode(LoopPlotMode::kOnline);
            }
        });

        auto* axes = new QGroupBox(QStringLiteral("Secondary axis"), this);
        axes->setAccessibleName(axes->title());
        auto* axisLayout = new QHBoxLayout(axes);
        auto* axisGroup = new QButtonGroup(axes);
        const std::pair<int, const char*> radios[] = {
            {kLoopNoneRadio, "None"}, {kLoopErrorRadio, "Error"}, {kLoopTorqueRadio, "Torque actual"}};
        for (const auto& [id, text] : radios) {
            QRadioButton* radio = MakeRadio(axes, id, QString::fromLatin1(text));
            axisLayout->addWidget(radio);
            axisGroup->addButton(radio);
            secondaryRadios_.push_back(radio);
            connect(radio, &QRadioButton::toggled, this, [this](bool checked) {
                if (checked) {
                    ApplySecondaryAxis();
                }
            });
        }
        auto* options = new QHBoxLayout;
        options->addWidget(modes);
        options->addWidget(axes);
        right->addLayout(options);
    }
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(start_);
    bottom->addWidget(stop_);
    bottom->addWidget(logCheck_);
    bottom->addWidget(logEdit_, 1);
    bottom->addWidget(chooseLog_);
    bottom->addWidget(exit_);
    right->addLayout(bottom);

    auto* top = new QHBoxLayout(this);
    top->addLayout(left, 2);
    top->addLayout(right, 3);
}

void LoopTuningDialog::AddGainRow(PropertyGridItem* category, const QString& caption, const QString& description,
                                  std::uint8_t subindex) {
    const std::uint16_t index =
        kind_ == LoopKind::kCurrent ? kCurrentGainsIndex : kind_ == LoopKind::kVelocity ? kVelocityGainsIndex
                                                                                          : kPositionGainsIndex;
    PropertyGridItem* row = AddRegisterGridItem(category, caption, description, false, index, subindex, gainRows_);
    if (row != nullptr) {
        SetGridItemRange(row, 0, static_cast<std::int32_t>(GainMaximum()));
    }
}

PropertyGridItem* LoopTuningDialog::AddValueRow(PropertyGridItem* category, const QString& caption,
                                                const QString& description, std::int32_t* value) {
    return AddNumberGridItem(category, caption, description, value, false);
}

void LoopTuningDialog::BuildGainsGrid() {
    const QString periodText = FormatFixed(loopPeriodS_ * 1000.0, 1);
    if (kind_ == LoopKind::kCurrent) {
        PropertyGridItem* gains = grid_->AddCategory(QStringLiteral("Current loop parameters"),
                                                     QStringLiteral("Current loop parameters"));
        AddGainRow(gains, QStringLiteral("Torque proportional constant"), kProportionalHelp, 1);
        AddGainRow(gains, QStringLiteral("Torque integral constant"), kIntegralHelp, 2);
        PropertyGridItem* profile = grid_->AddCategory(QStringLiteral("Torque profile parameters"),
                                                       QStringLiteral("Torque profile parameters"));
        SetGridItemRange(AddValueRow(profile, QStringLiteral("Target torque"),
                                     QStringLiteral("This object shall indicate the configured input value for the "
                                                    "torque controller in profile torque mode. The value shall be "
                                                    "given per thousand of rated torque."),
                                     &values_.targetTorque),
                         10, 1000);
        AddValueRow(profile, QStringLiteral("Torque slope"),
                    QStringLiteral("This object shall indicate the configured rate of change of torque. The value "
                                   "shall be given in units of per thousand of rated torque per second."),
                    &values_.torqueSlope);
        AddValueRow(profile, QStringLiteral("Move time (ms)"), QStringLiteral("Move time for velocity profile (in ms)."),
                    &values_.moveTime);
        PropertyGridItem* monitor = grid_->AddCategory(QStringLiteral("Monitor parameters"), kMonitorCategoryHelp);
        SetGridItemRange(AddValueRow(monitor, QStringLiteral("Adquisition time"),
                                     QStringLiteral("It indicates the sampling rate of monitoring , and it is "
                                                    "expressed in %1 ms units.")
                                         .arg(periodText),
                                     &values_.acquisitionTime),
                         1, 1000);
    } else {
        const bool position = kind_ == LoopKind::kPosition;
        const QString loop = position ? QStringLiteral("Position") : QStringLiteral("Velocity");
        PropertyGridItem* gains = grid_->AddCategory(loop + QStringLiteral(" loop parameters"),
                                                     loop + QStringLiteral(" loop parameters"));
        AddGainRow(gains, loop + QStringLiteral(" proportional constant"), kProportionalHelp, 1);
        AddGainRow(gains, loop + QStringLiteral(" integral constant"), kIntegralHelp, 2);
        AddGainRow(gains, loop + QStringLiteral(" derivative constant"), kDerivativeHelp, 3);
        if (!position || ConnectedTo(kProductCodeK204First)) {
            AddGainRow(gains, loop + QStringLiteral(" integral antiwindup constant"), kAntiwindupHelp, 4);
        }
        if (position) {
            AddGainRow(gains, QStringLiteral("Position velocity feedforward constant"),
                       QStringLiteral("Velocity feedforward can reduce the time to make a quick move.\nThe "
                                      "shortcoming of velocity feedforward is that it introduces overshoot."),
                       5);
            AddGainRow(gains, QStringLiteral("Position acceleration feedforward constant"),
                       QStringLiteral("The acceleration feedforward eliminates the overshoot caused by velocity "
                                      "feedforward."),
                       6);
        } else {
            AddGainRow(gains, QStringLiteral("Velocity acceleration feedforward constant"),
                       QStringLiteral("The acceleration feedforward can reduce the time to make a quick move"), 5);
        }
        if (HasIntegralLimit()) {
            AddGainRow(gains, loop + QStringLiteral(" integral limit"), loop + QStringLiteral(" integral limit"),
                       position ? 7 : 6);
        }
        if (ConnectedDriveInfo != nullptr) {
            DeriveLoopTestValues(kind_, values_);
            PropertyGridItem* profile = grid_->AddCategory(loop + QStringLiteral(" profile parameters"),
                                                           loop + QStringLiteral(" profile parameters"));
            if (position) {
                SetGridItemRange(AddValueRow(profile, QStringLiteral("Profile velocity"), kProfileVelocityHelp,
                                             &values_.velocity),
                                 1, DictionaryMaximumSpeed());
            } else {
                SetGridItemRange(
                    AddValueRow(profile, QStringLiteral("Target velocity"),
                                QStringLiteral("This object shall indicate the configured target velocity and shall "
                                               "be used as input for the trajectory generator. The value shall be "
                                               "given in user-defined velocity units."),
                                &values_.velocity),
                    1, DictionaryMaximumSpeed());
            }
            AddValueRow(profile, QStringLiteral("Profile acceleration"), kAccelerationHelp, &values_.acceleration);
            AddValueRow(profile, QStringLiteral("Profile deceleration"), kDecelerationHelp, &values_.deceleration);
            AddValueRow(profile, QStringLiteral("Move time (ms)"),
                        position ? QStringLiteral("Move time for position profile (in ms).")
                                 : QStringLiteral("Move time for velocity profile (in ms)."),
                        &values_.moveTime);
            if (position) {
                AddValueRow(profile, QStringLiteral("Counts displacement (inc)"),
                            QStringLiteral("Number of counts to move (incremental target position)."),
                            &values_.displacement);
            }
            PropertyGridItem* monitor = grid_->AddCategory(QStringLiteral("Monitor parameters"), kMonitorCategoryHelp);
            SetGridItemRange(
                AddValueRow(monitor, QStringLiteral("Adquisition time"),
                            (position ? QStringLiteral("It indicates the sampling rate of monitoring , and it is "
                                                       "expressed in %1 ms units.")
                                      : QStringLiteral("It indicates the sampling rate of monitoring, and it is "
                                                       "expressed in %1 ms units."))
                                .arg(periodText),
                            &values_.acquisitionTime),
                1, 1000);
            PropertyGridItem* online = grid_->AddCategory(QStringLiteral("Online plot parameters"), kOnlineCategoryHelp);
            SetGridItemRange(AddValueRow(online, QStringLiteral("Rest time"), kRestTimeHelp, &values_.restTime), 1,
                             100);
        }
    }
    ExpandAllGridItems(grid_->Categories(), ExpandGridItem, 0);
    engine_->SetValues(values_);
    engine_->SetGains(Gains());
}

void LoopTuningDialog::InitDialog() {
    if (kind_ == LoopKind::kCurrent) {
        charts_[0]->SetupMonitor(values_.targetTorque, values_.moveTime);
        RefreshCharts();
    }
    if (!SaveLoopLimits(kind_, savedLimits_)) {
        SetState(LoopTestState::kNotReady);
        return;
    }
    if (kind_ == LoopKind::kCurrent) {
        if (!SelectNetworkCommandSource()) {
            SetState(LoopTestState::kNotReady);
            return;
        }
    } else {
        // Checked without acting on them: each handler runs once here.
        for (QRadioButton* radio : {monitor_, secondaryRadios_[0]}) {
            const QSignalBlocker quiet(radio);
            radio->setChecked(true);
        }
        OnPlotMode(LoopPlotMode::kMonitor);
        ApplySecondaryAxis();
    }
    SetState(LoopTestState::kReady);
}

// --- controls --------------------------------------------------------------------------------------

void LoopTuningDialog::SetState(LoopTestState state) {
    state_ = state;
    UpdateLoopControls();
}

void LoopTuningDialog::UpdateLoopControls() {
    const bool ready = state_ == LoopTestState::kReady;
    const bool running = state_ == LoopTestState::kRunning;
    start_->setEnabled(ready);
    stop_->setEnabled(running);
    for (QWidget* control : {static_cast<QWidget*>(logCheck_), static_cast<QWidget*>(logEdit_),
                             static_cast<QWidget*>(chooseLog_)}) {
        control->setEnabled(ready);
    }
    if (monitor_ != nullptr) {
        monitor_->setEnabled(!running);
        online_->setEnabled(!running);
    }
}

void LoopTuningDialog::OnPlotMode(LoopPlotMode mode) {
    plotMode_ = mode;
    const bool monitor = mode == LoopPlotMode::kMonitor;
    for (QRadioButton* radio : secondaryRadios_) {
        radio->setEnabled(monitor);
    }
    for (QWidget* control : {static_cast<QWidget*>(logCheck_), static_cast<QWidget*>(logEdit_),
                             static_cast<QWidget*>(chooseLog_)}) {
        control->setEnabled(monitor && state_ != LoopTestState::kRunning);
    }
    SetupCharts(!monitor);
    if (monitor) {
        ApplySecondaryAxis();
    }
}

std::int32_t LoopTuningDialog::YMaximum() const {
    return kind_ == LoopKind::kCurrent ? values_.targetTorque : values_.velocity;
}

void LoopTuningDialog::SetupCharts(bool online) {
    const std::int32_t maxima[] = {YMaximum(), values_.displacement};
    for (std::size_t i = 0; i < charts_.size(); ++i) {
        if (online) {
            charts_[i]->SetupOnline(maxima[i]);
        } else {
            charts_[i]->SetupMonitor(maxima[i], values_.moveTime);
        }
    }
    RefreshCharts();
}

void LoopTuningDialog::ApplySecondaryAxis() {
    for (std::size_t i = 0; i < secondaryRadios_.size(); ++i) {
        if (secondaryRadios_[i]->isChecked()) {
            secondary_ = i == 0 ? SecondaryAxis::kNone : i == 1 ? SecondaryAxis::kError : SecondaryAxis::kTorque;
        }
    }
    const std::int32_t maxima[] = {YMaximum(), values_.displacement};
    for (std::size_t i = 0; i < charts_.size() && kind_ != LoopKind::kCurrent; ++i) {
        charts_[i]->ApplySecondaryAxis(secondary_, maxima[i]);
    }
    RefreshCharts();
}

void LoopTuningDialog::RefreshCharts() {
    for (LoopChartView* view : views_) {
        view->Refresh();
    }
}

// --- gains -----------------------------------------------------------------------------------------

std::int64_t LoopTuningDialog::GainMaximum() const {
    return kind_ == LoopKind::kCurrent ? kCurrentGainMaximum : kGainMaximum;
}

std::vector<LoopGain> LoopTuningDialog::Gains() const {
    std::vector<std::pair<std::uint16_t, std::uint8_t>> registers;
    for (const auto& [row, id] : gainRows_) {
        registers.emplace_back(id.index, id.subindex);
    }
    std::sort(registers.begin(), registers.end());  // a fixed order of the downloads
    return DictionaryGains(registers);
}

void LoopTuningDialog::OnGridItemChanged(PropertyGridItem* item) {
    const auto found = gainRows_.find(item);
    if (found == gainRows_.end()) {
        engine_->SetValues(values_);  // a test value: the next cycle uses it
        return;
    }
    const RegisterId id = found->second;
    const QString text = item->Value();
    const std::optional<std::int64_t> value = GainOfText(text, GainMaximum());
    RegisterEntry* entry = FindRegisterEntry(id.index, id.subindex);
    if (!value || entry == nullptr) {
        AddMessage(kMessageWarning,
                   RegisterValueNotStoredText(id.index, id.subindex, text,
                                              QStringLiteral("a gain is a whole number from 0 to %1")
                                                  .arg(GainMaximum())));
    } else {
        SetRegisterValue(id.index, id.subindex, *value);
    }
    if (entry != nullptr) {
        item->SetValue(RegisterGridValueText(*entry));  // what the dictionary holds now
    }
    engine_->SetGains(Gains());
}

void LoopTuningDialog::OnApplyTunedGains(const TuningPage& page) {
    const QLineEdit* edits[] = {page.ProportionalGain(), page.IntegralGain(), page.DerivativeGain()};
    for (const auto& [row, reg] : gainRows_) {
        if (reg.subindex >= 1 && reg.subindex <= 3 && edits[reg.subindex - 1] != nullptr) {
            row->SetValue(edits[reg.subindex - 1]->text());
            OnGridItemChanged(row);
        }
    }
}

void LoopTuningDialog::TakeDownloadedGains() {
    for (const LoopGain& gain : engine_->TakeDownloadedGains()) {
        RegisterEntry* entry = FindRegisterEntry(gain.index, gain.subindex);
        if (entry != nullptr && ReadEntryValue(*entry) == gain.value) {
            entry->modified = 0;
        }
    }
}

// --- test ------------------------------------------------------------------------------------------

void LoopTuningDialog::OnStart() {
    if (kind_ == LoopKind::kCurrent) {
        charts_[0]->Clear();
        RefreshCharts();
        {
            WaitCursor cursor;
            std::vector<LoopGain> downloaded;
            DownloadLoopGains(Gains(), true, &downloaded);
            for (const LoopGain& gain : downloaded) {
                RegisterEntry* entry = FindRegisterEntry(gain.index, gain.subindex);
                if (entry != nullptr) {
                    entry->modified = 0;
                }
            }
        }
        SetState(LoopTestState::kRunning);
        engine_->SetValues(values_);
        if (!engine_->Start(LoopPlotMode::kMonitor, WindowHandle(this))) {
            ShowMessageBox(ThreadStartFailedText(kind_), MessageBoxIcon::kError, MessageBoxButtons::kOk);
        }
        return;
    }
    SetState(LoopTestState::kRunning);
    plotMode_ = online_->isChecked() ? LoopPlotMode::kOnline : LoopPlotMode::kMonitor;
    if (kind_ == LoopKind::kPosition && !ReadTestValue(kPositionActualRegister, 0, startPosition_)) {
        return;  // running until Stop
    }
    engine_->SetValues(values_);
    engine_->SetGains(Gains());
    if (plotMode_ == LoopPlotMode::kOnline) {
        SetupCharts(true);
    } else {
        for (auto& chart : charts_) {
            chart->Clear();
        }
        RefreshCharts();
    }
    if (!engine_->Start(plotMode_, WindowHandle(this))) {
        ShowMessageBox(ThreadStartFailedText(kind_), MessageBoxIcon::kError, MessageBoxButtons::kOk);
        return;
    }
    if (plotMode_ == LoopPlotMode::kOnline) {
        onlinePolls_.Reset();
        onlineTimer_.start();
    }
}

void LoopTuningDialog::OnStop(TestEnd reason) {
    WaitCursor cursor;
    const LoopTestEngine::StopOutcome outcome = engine_->Stop(StopWaitMs(kind_, plotMode_, values_), reason);
    TakeDownloadedGains();
    if (kind_ == LoopKind::kCurrent) {
        if (outcome.hadWorker && outcome.endedInTime) {
            OnLoopTestDone(0);
        } else {
            engine_->TakeResult();  // a worker that outlived the wait: nothing is read back
        }
    } else if (plotMode_ == LoopPlotMode::kOnline) {
        onlineTimer_.stop();
        engine_->TakeResult();
    } else {
        OnLoopTestDone(0);
    }
    SetState(LoopTestState::kReady);
}

void LoopTuningDialog::StopWorker() {
    onlineTimer_.stop();
    if (engine_ && engine_->HasWorker()) {
        engine_->Stop(StopWaitMs(kind_, plotMode_, values_));
        engine_->TakeResult();
    }
}

void LoopTuningDialog::OnLoopTestDone(LParam lParam) {
    if (!engine_->TakeResult()) {
        return;  // a late message of a test whose result was already taken
    }
    TakeDownloadedGains();
    if (lParam == 0 && engine_->EndConfirmed()) {
        ReadBack();
    }
    if (plotMode_ == LoopPlotMode::kOnline) {
        onlineTimer_.stop();
    }
    SetState(LoopTestState::kReady);
}

void LoopTuningDialog::ReadBack() {
    if (!engine_->LoggerStarted()) {
        // The logger still holds an earlier test's record.
        AddMessage(kMessageWarning, QString::fromLatin1(kNoLoggerSamplesText));
        return;
    }
    TestStartFrame frame(this);
    LoopLogFile file;
    LoopChartModel* velocity = charts_[0].get();
    LoopChartModel* position = PositionChart();
    const bool logging = logCheck_->isChecked();
    ReadLoggerBack(
        kind_, LoggerSamplePeriodS(values_.acquisitionTime, loopPeriodS_), startPosition_,
        [&](std::int32_t count) {
            if (kind_ != LoopKind::kCurrent) {
                for (auto& chart : charts_) {
                    chart->MoveExtraSeriesToSecondaryAxis();
                }
            }
            if (count == 0) {
                AddMessage(kMessageWarning, QString::fromLatin1(kNoLoggerSamplesText));
                return;
            }
            if (kind_ == LoopKind::kPosition) {
                velocity->PrepareReadBack(kVelocityReadBackMaximum, {});
                position->PrepareReadBack(values_.displacement, {kLoopSeriesDemand, kLoopSeriesActual, kLoopSeriesTorque});
            } else {
                velocity->PrepareReadBack(std::nullopt, {});
            }
            if (logging) {
                file.Open(logPath_, kind_);
            }
        },
        [&](const LoopReadBackPoint& point) {
            AppendReadBackPoint(kind_, point, velocity, position);
            file.WriteSample(point);
        });
    file.Close();
    RefreshCharts();
}

void LoopTuningDialog::OnOnlineTimer() {
    std::int32_t actual = 0;
    std::int32_t demand = 0;
    bool answered =
        ReadTestValue(kVelocityActualIndex, 0, actual) && ReadTestValue(kVelocityDemandIndex, 0, demand);
    if (answered) {
        charts_[0]->AddOnlinePoint(actual, demand);
        answered = kind_ != LoopKind::kPosition || (ReadTestValue(kPositionActualRegister, 0, actual) &&
                                                    ReadTestValue(kPositionDemandIndex, 0, demand));
        if (answered && kind_ == LoopKind::kPosition) {
            charts_[1]->AddOnlinePoint(SaturatedAdd(actual, -std::int64_t{startPosition_}),
                                       SaturatedAdd(demand, -std::int64_t{startPosition_}));
        }
    }
    RefreshCharts();
    if (const std::optional<TestEnd> end = onlinePolls_.Poll(answered).end) {
        OnStop(*end);
    }
}

void LoopTuningDialog::OnChooseLogFile() {
    CKinetraApp* app = KinetraApp();
    const QString stored = app != nullptr ? ProgramSettings(app->Settings()).LogFilesPath() : QString();
    FileDialogRequest request;
    request.save = true;
    request.folder = stored.isEmpty() ? QString() : QFileInfo(stored).absolutePath();
    request.filter = QStringLiteral("(*.csv)");
    request.defaultSuffix = QStringLiteral("csv");
    const QString path = RunFileDialog(request);
    if (path.isEmpty()) {
        return;
    }
    logPath_ = path;
    logEdit_->setText(path);
    if (app != nullptr) {
        ProgramSettings(app->Settings()).SetLogFilesPath(path);
    }
}

void LoopTuningDialog::done(int result) {
    if (!closing_) {
        closing_ = true;
        StopWorker();
    }
    QDialog::done(result);
}

bool LoopTuningDialog::event(QEvent* event) {
    if (event->type() != WindowMessageEvent::EventType()) {
        return QDialog::event(event);
    }
    const auto* message = static_cast<WindowMessageEvent*>(event);
    const std::uint32_t id = message->id();
    if (id == LoopTestDoneMessage(kind_)) {
        OnLoopTestDone(message->lParam());
        return true;
    }
    // The tuning pages' "Apply": the gains of the page that posted.
    TuningPage* page = nullptr;
    if ((kind_ == LoopKind::kPosition && id == WM_PLOOP_MODEL_APPLY) ||
        (kind_ == LoopKind::kVelocity && id == WM_VLOOP_MODEL_APPLY) ||
        (kind_ == LoopKind::kCurrent && id == WM_ILOOP_MODEL_APPLY)) {
        page = autoPage_;
    } else if (kind_ == LoopKind::kCurrent && id == WM_ILOOP_ZN_APPLY) {
        page = zieglerNicholsPage_;
    }
    if (page == nullptr) {
        return QDialog::event(event);
    }
    OnApplyTunedGains(*page);
    return true;
}

// --- the three dialogs -------------------------------------------------------------------------------

CDlgPLoop::CDlgPLoop(const DriveScaling& scaling, TuningInputs& inputs, QWidget* parent)
    : LoopTuningDialog(LoopKind::kPosition, scaling, inputs, parent) {}

CDlgVLoop::CDlgVLoop(const DriveScaling& scaling, TuningInputs& inputs, QWidget* parent)
    : LoopTuningDialog(LoopKind::kVelocity, scaling, inputs, parent) {}

CDlgILoop::CDlgILoop(const DriveScaling& scaling, TuningInputs& inputs, QWidget* parent)
    : LoopTuningDialog(LoopKind::kCurrent, scaling, inputs, parent) {}
