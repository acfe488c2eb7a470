/*
 * Builds and runs the shared input panel for both model pages. The constructor creates the model
 * list, three unit fields for mass or inertia, friction and constant, the Unknown box, the
 * encoder-counts edit and the bandwidth control, and lays them out in rows 0 to 5 of the page's
 * grid. SetUp must be called next: it fills the model list without signalling, shows the stored
 * values, and then runs OnModelChanged once so the units and labels match the model. Changing the
 * model later reloads the three unit fields from TuningInputs. Store writes back into the same
 * TuningInputs object that was read at set-up.
 */
#include "MechanicalPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>

#include "TuningNumbers.h"
#include "TuningPage.h"

using namespace MechanicalPanelIds;

const char* const kMechanicalInstructions =
    "Add the total inertia and friction of your system, the torque constant of your motor and the  counts "
    "per "
    "turn of your position encoder. Set the desired bandwith and then click on the tune button.";

namespace {

QLineEdit* MakeEdit(QWidget* page, int id, const QString& name) {
    auto* edit = new QLineEdit(page);
    // The control id is kept as the object name, so controls can be found by their numeric id.
    edit->setObjectName(QString::number(id));
    edit->setAccessibleName(name);
    return edit;
}

QLabel* MakeLabel(QWidget* page, const QString& text, QWidget* buddy, int id = 0) {
    auto* label = new QLabel(text, page);
    // An id of 0 means the label gets no object name; only labels whose text later changes with
    // the model are given ids.
    if (id != 0) {
        label->setObjectName(QString::number(id));
    }
    label->setBuddy(buddy);
    return label;
}

// Texts of the labels that follow the model.
const QString kInertiaLabel = QStringLiteral("Total inertia:");
const QString kMassLabelText = QStringLiteral("Total moving mass:");
const QString kTorqueConstantLabel = QStringLiteral("Torque constant");
const QString kForceConstantLabel = QStringLiteral("Force constant:");

}  // namespace

MechanicalPanel::MechanicalPanel(QWidget* page, QGridLayout* grid, TuningInputs& inputs,
                                 double TuningInputs::*bandwidthField,
                                 const BandwidthControl::Layout& bandwidth)
    : QObject(page), inputs_(inputs), bandwidthField_(bandwidthField) {
    const QString modelName = QStringLiteral("System model:");
    model_ = MakeTuningList(page, kModelList, modelName);

    // The mass edit starts out named after the inertia label; OnModelChanged renames it whenever
    // the model changes.
    auto* massEdit = MakeEdit(page, kMassEdit, kInertiaLabel);
    // The mass and constant lists get empty names here because OnModelChanged names them after
    // their labels, which depend on the model.
    mass_ = new UnitField(massEdit, MakeTuningList(page, kMassList, QString()), this);
    massLabel_ = MakeLabel(page, kInertiaLabel, massEdit, kMassLabel);

    const QString frictionName = QStringLiteral("Total friction:");
    friction_ =
        new UnitField(MakeEdit(page, kFrictionEdit, frictionName),
                      MakeTuningList(page, kFrictionList, frictionName + QStringLiteral(" unit")), this);
    unknown_ = new QCheckBox(QStringLiteral("Unknown"), page);
    unknown_->setObjectName(QString::number(kUnknownCheck));

    auto* constantEdit = MakeEdit(page, kConstantEdit, QStringLiteral("Torque constant:"));
    constant_ = new UnitField(constantEdit, MakeTuningList(page, kConstantList, QString()), this);
    constantLabel_ = MakeLabel(page, QStringLiteral("Torque constant:"), constantEdit, kConstantLabel);

    const QString countsName = QStringLiteral("Encoder resolution:");
    counts_ = MakeEdit(page, kCountsEdit, countsName);
    countsUnits_ = MakeTuningList(page, kCountsList, countsName + QStringLiteral(" unit"));

    const QString bandwidthName = QStringLiteral("Loop bandwith:");
    bandwidth_ = new BandwidthControl(bandwidth, bandwidthName, page);

    int row = 0;
    grid->addWidget(MakeLabel(page, modelName, model_), row, 0);
    grid->addWidget(model_, row++, 1);
    grid->addWidget(massLabel_, row, 0);
    grid->addWidget(mass_->Edit(), row, 1);
    grid->addWidget(mass_->List(), row++, 2);
    grid->addWidget(MakeLabel(page, frictionName, friction_->Edit()), row, 0);
    grid->addWidget(friction_->Edit(), row, 1);
    grid->addWidget(friction_->List(), row, 2);
    // Unknown sits in a fourth column, on the same row as friction.
    grid->addWidget(unknown_, row++, 3);
    grid->addWidget(constantLabel_, row, 0);
    grid->addWidget(constant_->Edit(), row, 1);
    grid->addWidget(constant_->List(), row++, 2);
    grid->addWidget(MakeLabel(page, countsName, counts_), row, 0);
    grid->addWidget(counts_, row, 1);
    grid->addWidget(countsUnits_, row++, 2);
    grid->addWidget(MakeLabel(page, bandwidthName, bandwidth_->Edit()), row, 0);
    // The bandwidth control spans the edit and unit-list columns, one row high.
    grid->addWidget(bandwidth_, row++, 1, 1, 2);

    // These connections are made after every control exists, because the slots touch all the unit
    // fields and labels.
    connect(model_, &QComboBox::currentIndexChanged, this, &MechanicalPanel::OnModelChanged);
    connect(unknown_, &QCheckBox::toggled, this, &MechanicalPanel::OnUnknownClicked);
}

void MechanicalPanel::SetUp() {
    {
        // The blocker keeps the clear and the refill from calling OnModelChanged; it is called
        // once, explicitly, at the end.
        const QSignalBlocker blocker(model_);
        model_->clear();
        model_->addItem(QStringLiteral("Linear motion"));
        model_->addItem(QStringLiteral("Rotary motion"));
        model_->setCurrentIndex(inputs_.model == kRotaryMotion ? 1 : 0);
    }
    // Rotary units are set first; the final OnModelChanged replaces them and the shown values when
    // the stored model is linear.
    mass_->SetUnits(kInertiaUnits, 1);
    mass_->Show(inputs_.inertia);
    friction_->SetUnits(kRotaryFrictionUnits, 1);
    friction_->Show(inputs_.friction);
    constant_->SetUnits(kTorqueConstantUnits, 1);
    constant_->Show(inputs_.torqueConstant);
    FillUnitList(countsUnits_, kRotaryCountsUnits, 0);
    // For a rotary model the shown counts come from RotaryEncoderCounts rather than the stored
    // value; Store then writes whatever the edit holds.
    const std::int32_t counts = Model() == kRotaryMotion ? RotaryEncoderCounts() : inputs_.encoderCounts;
    counts_->setText(QString::number(counts));
    bandwidth_->SetUp(inputs_.*bandwidthField_);
    // If the box was already unticked, setChecked emits no toggled signal, so the explicit call
    // below is what reliably re-enables the friction controls.
    unknown_->setChecked(false);
    OnUnknownClicked(false);
    OnModelChanged();
}

std::int32_t MechanicalPanel::Model() const {
    // Index 1 is rotary; any other index, including -1 for an empty list, reads as linear.
    return model_->currentIndex() == 1 ? kRotaryMotion : kLinearMotion;
}

bool MechanicalPanel::FrictionUnknown() const {
    return unknown_->isChecked();
}

double MechanicalPanel::EncoderCounts() const {
    // Parsed as a real number here, whereas Store parses the same text as a whole number.
    return ParseLeadingReal(counts_->text());
}

void MechanicalPanel::OnModelChanged() {
    // The three edits are reloaded from the stored inputs: what was typed for the other model is
    // dropped. The encoder counts text stays.
    if (Model() == kLinearMotion) {
        mass_->SetUnits(kMassUnits, 1);
        mass_->Show(inputs_.mass);
        massLabel_->setText(kMassLabelText);
        friction_->SetUnits(kLinearFrictionUnits, 1);
        friction_->Show(inputs_.friction);
        constant_->SetUnits(kForceConstantUnits, 1);
        constant_->Show(inputs_.torqueConstant);
        constantLabel_->setText(kForceConstantLabel);
        // Without a linear motor type the counts list is emptied, and FillUnitList leaves it with
        // no current item.
        FillUnitList(countsUnits_, LinearMotorType() ? kLinearCountsUnits : TuningUnitList{}, 0);
    } else {
        mass_->SetUnits(kInertiaUnits, 1);
        mass_->Show(inputs_.inertia);
        massLabel_->setText(kInertiaLabel);
        friction_->SetUnits(kRotaryFrictionUnits, 1);
        friction_->Show(inputs_.friction);
        constant_->SetUnits(kTorqueConstantUnits, 1);
        constant_->Show(inputs_.torqueConstant);
        constantLabel_->setText(kTorqueConstantLabel);
        FillUnitList(countsUnits_, kRotaryCountsUnits, 0);
    }
    // The edits and lists are announced by their labels.
    mass_->Edit()->setAccessibleName(massLabel_->text());
    // The unit lists are named after the label text just set, so the accessible name follows the
    // model too.
    NameTuningList(mass_->List(), massLabel_->text() + QStringLiteral(" unit"));
    constant_->Edit()->setAccessibleName(constantLabel_->text());
    NameTuningList(constant_->List(), constantLabel_->text() + QStringLiteral(" unit"));
}

void MechanicalPanel::OnUnknownClicked(bool ticked) {
    // Both the edit and its unit list are disabled, but their text stays and is still stored.
    friction_->Edit()->setEnabled(!ticked);
    friction_->List()->setEnabled(!ticked);
}

void MechanicalPanel::Store() {
    inputs_.model = Model();
    // The model selected at store time decides whether the mass field is stored as inertia or as
    // mass; the other of the two is left untouched.
    mass_->StoreIfChanged(Model() == kRotaryMotion ? inputs_.inertia : inputs_.mass);
    // Also while "Unknown" is ticked.
    friction_->StoreIfChanged(inputs_.friction);
    // Unit fields store only text the user changed, which avoids rounding a stored value through
    // its display format.
    constant_->StoreIfChanged(inputs_.torqueConstant);
    // The counts and the bandwidth below are always overwritten, even when they were not edited.
    inputs_.encoderCounts = ParseLeadingWhole(counts_->text());
    inputs_.*bandwidthField_ = bandwidth_->Value();
}
