/*
 * Builds the current-loop dialog's two tuning pages. One turns a measured oscillation gain and
 * period into PI gains by Ziegler-Nichols. The other computes the gains from supply voltage, phase
 * resistance, phase inductance and a bandwidth, using the connected drive's scaling. Both derive
 * from TuningPage, which supplies the instructions text, the Apply message and the edit helpers.
 * Each page overrides Tune to compute the gains and hand them to ShowGains. The model page takes
 * its starting values from a shared TuningInputs and writes them back in its destructor, so the
 * values entered survive the page being closed and rebuilt.
 */
#include "CurrentLoopPages.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

#include "TuningControls.h"
#include "TuningFormulas.h"
#include "TuningInputs.h"
#include "TuningMessages.h"
#include "TuningNumbers.h"
#include "TuningUnits.h"

using namespace CurrentLoopPageIds;

namespace {

const QString kZieglerNicholsText = QStringLiteral(
    "To tune the PI current loop, apply a small-magnitude torque step command to the drive.\n"
    "To adjust the system first zero the integral gain and increase KP to get a sustained oscillation (not "
    "necessary around target command).\n"
    "Measure period of oscillation and get the parameters though Ziegler-Nichols with the calculator.");

const QString kModelText = QStringLiteral(
    "Add the resistance and inductance values of your motor, the power supply volatge and the desired "
    "bandwith.\n"
    "Then click on the tune button.");

// Groups the ids of the bandwidth edit, track bar, spin box and unit list with the control's
// numeric setup. BandwidthControl interprets the numbers.
constexpr BandwidthControl::Layout kBandwidthLayout{kBandwidth, kTrackBar, kSpin, kBandwidthList, 4000, 100,
                                                    2000,       100,       true};

}  // namespace

CIloopTune1::CIloopTune1(QWidget* parent)
    : TuningPage(kInstructions, kZieglerNicholsText, WM_ILOOP_ZN_APPLY, false, parent) {
    gain_ = AddEdit(0, kGainAtOscillation, QStringLiteral("Gain at oscillation:"));
    period_ = AddEdit(1, kOscillationPeriod, QStringLiteral("Oscillation period (ms):"));
    // Pressing Enter in either edit runs Tune.
    PassEnterToTune(gain_);
    PassEnterToTune(period_);
}

void CIloopTune1::Tune() {
    // The gain is a whole unsigned number: a negative text wraps, a fraction is cut.
    const auto ku = static_cast<std::uint32_t>(ParseLeadingWhole(gain_->text()));
    const PiGains gains = ZieglerNicholsGains(ku, ParseLeadingReal(period_->text()));
    ShowGains(gains.kp, gains.ki);
}

CIloopTune2::CIloopTune2(TuningInputs& inputs, const DriveScaling& scaling, QWidget* parent)
    : TuningPage(kInstructions, kModelText, WM_ILOOP_MODEL_APPLY, false, parent),
      inputs_(inputs),
      scaling_(scaling) {
    // Each row holds a label and edit from AddEdit, plus a unit list in column 2 of the same row.
    // The list is named from the label with its trailing colon dropped plus " unit", e.g. "Power
    // supply:" gives "Power supply unit".
    const auto addField = [this](int row, int editId, int listId, const QString& label,
                                 TuningUnitList units) {
        QLineEdit* edit = AddEdit(row, editId, label);
        QString name = label;
        name.chop(1);
        auto* field = new UnitField(edit, MakeTuningList(this, listId, name + QStringLiteral(" unit")), this);
        Inputs()->addWidget(field->List(), row, 2);
        field->SetUnits(units, 1);
        PassEnterToTune(edit);
        return field;
    };
    voltage_ =
        addField(0, kSupplyVoltage, kSupplyVoltageList, QStringLiteral("Power supply:"), kSupplyVoltageUnits);
    resistance_ = addField(1, kResistance, kResistanceList, QStringLiteral("Motor phase resistance:"),
                           kResistanceUnits);
    inductance_ = addField(2, kInductance, kInductanceList, QStringLiteral("Motor phase inductance:"),
                           kInductanceUnits);

    const QString bandwidthName = QStringLiteral("Loop bandwith:");
    bandwidth_ = new BandwidthControl(kBandwidthLayout, bandwidthName, this);
    auto* caption = new QLabel(bandwidthName, this);
    // Links the caption to the bandwidth control's own edit, since the control is not a single
    // line edit.
    caption->setBuddy(bandwidth_->Edit());
    Inputs()->addWidget(caption, 3, 0);
    // The bandwidth control spans columns 1 and 2, where the rows above hold an edit and a unit
    // list.
    Inputs()->addWidget(bandwidth_, 3, 1, 1, 2);
    PassEnterToTune(bandwidth_->Edit());

    // The shared inputs are shown only after every field exists.
    voltage_->Show(inputs_.supplyVoltage);
    resistance_->Show(inputs_.phaseResistance);
    inductance_->Show(inputs_.phaseInductance);
    bandwidth_->SetUp(inputs_.currentBandwidth);
}

CIloopTune2::~CIloopTune2() {
    // inputs_ must outlive the page, because the destructor writes back to it. Voltage, resistance
    // and inductance go through StoreIfChanged, while the bandwidth is copied unconditionally.
    voltage_->StoreIfChanged(inputs_.supplyVoltage);
    resistance_->StoreIfChanged(inputs_.phaseResistance);
    inductance_->StoreIfChanged(inputs_.phaseInductance);
    inputs_.currentBandwidth = bandwidth_->Value();
}

void CIloopTune2::Tune() {
    const PiGains gains = CurrentLoopGains(scaling_, voltage_->BaseValue(), resistance_->BaseValue(),
                                           inductance_->BaseValue(), bandwidth_->Value());
    ShowGains(gains.kp, gains.ki);
}
