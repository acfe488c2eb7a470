// The mechanical inputs the position-loop and velocity-loop model pages share: system model,
// inertia or mass, friction with "Unknown", torque or force constant, encoder counts and the
// bandwidth control, with their unit lists. The panel fills a page's input grid, shows the stored
// inputs at set-up, switches the lists and labels with the model, and stores the inputs back when
// the page closes.
//
// Threads: GUI thread only.
#pragma once

#include <QObject>

#include <cstdint>

#include "TuningControls.h"
#include "TuningInputs.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QWidget;

namespace MechanicalPanelIds {
inline constexpr int kModelList = 1208;
inline constexpr int kMassEdit = 1198;
inline constexpr int kMassList = 1203;
inline constexpr int kMassLabel = 1211;
inline constexpr int kFrictionEdit = 1199;
inline constexpr int kFrictionList = 1206;
inline constexpr int kUnknownCheck = 1154;
inline constexpr int kConstantEdit = 1201;
inline constexpr int kConstantList = 1149;
inline constexpr int kConstantLabel = 1212;
inline constexpr int kCountsEdit = 1205;
inline constexpr int kCountsList = 1207;
inline constexpr int kBandwidthList = 1147;
inline constexpr int kSpin = 1214;
}  // namespace MechanicalPanelIds

// The instruction text of both pages that hold the panel.
extern const char* const kMechanicalInstructions;

class MechanicalPanel final : public QObject {
    Q_OBJECT
  public:
    // Builds the controls into grid (rows from 0) on page. bandwidthField is the page's stored
    // bandwidth (positionBandwidth or velocityBandwidth), bandwidth the layout of its control.
    MechanicalPanel(QWidget* page, QGridLayout* grid, TuningInputs& inputs,
                    double TuningInputs::*bandwidthField, const BandwidthControl::Layout& bandwidth);

    // Shows the stored inputs (the rotary encoder counts from the dictionary) and runs the model
    // change once for the stored model.
    void SetUp();
    // Stores the inputs into TuningInputs (see UnitField for the fields kept when untouched).
    void Store();

    // The inputs as "Tune" reads them, in base units.
    std::int32_t Model() const;
    double InertiaOrMass() const { return mass_->BaseValue(); }
    double Friction() const { return friction_->BaseValue(); }
    bool FrictionUnknown() const;
    double EncoderCounts() const;
    double Constant() const { return constant_->BaseValue(); }
    double Bandwidth() const { return bandwidth_->Value(); }

    QLineEdit* MassEdit() const { return mass_->Edit(); }
    QLineEdit* FrictionEdit() const { return friction_->Edit(); }
    QLineEdit* ConstantEdit() const { return constant_->Edit(); }
    QLineEdit* BandwidthEdit() const { return bandwidth_->Edit(); }

  private:
    void OnModelChanged();
    void OnUnknownClicked(bool ticked);

    TuningInputs& inputs_;
    double TuningInputs::*bandwidthField_;
    QComboBox* model_;
    QLabel* massLabel_;
    QLabel* constantLabel_;
    UnitField* mass_;
    UnitField* friction_;
    QCheckBox* unknown_;
    UnitField* constant_;
    QLineEdit* counts_;
    QComboBox* countsUnits_;
    BandwidthControl* bandwidth_;
};
