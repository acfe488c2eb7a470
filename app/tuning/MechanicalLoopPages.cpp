/*
 * Builds the position-loop and velocity-loop tuning pages: two compute gains from a mechanical
 * model of the axis, and two only show fixed hand-tuning instructions. Each model page's
 * constructor places a MechanicalPanel in the page's input grid, routes Enter from its edits to
 * Tune, and calls SetUp so the stored inputs appear. Tune reads the panel in base units and passes
 * them, with the drive scaling, to the loop's gain formula, then shows the result. When the page
 * is destroyed, the panel writes its inputs back into TuningInputs, so the next page opened starts
 * from them.
 */
#include "MechanicalLoopPages.h"

#include <QLineEdit>

#include "MechanicalPanel.h"
#include "TuningFormulas.h"
#include "TuningInputs.h"
#include "TuningMessages.h"

using namespace MechanicalLoopPageIds;

namespace {

const QString kPositionHandTuningText = QStringLiteral(
    "For position loop a PID controller is the most common system used.\n"
    "\n"
    "Zone 1: Derivateive gain\n"
    "Zero Kpi and Kpp and apply a small-magnitude velocity step command with acceleration and deceleration "
    "rates "
    "as high as the controller will allow.You should adjust the step to be as large as possible without "
    "calling "
    "for peak current from the drive. Raise the derivative gain as high as possible without generating "
    "overshoot "
    "in the velocity response or high frequency noise.\n"
    "\n"
    "Zone 2: Proportional gain\n"
    "Lower the acceleration and deceleration rates to the highest rates that will be seen in the application "
    "under normal operation. Raise the Kp without generating overshoot.\n"
    "\n"
    "Zone 3: Integral gain\n"
    "Raise the Ki until sligh amount of oveshoot appears. Small amount of Ki can cause overshoot.");

const QString kVelocityHandTuningText = QStringLiteral(
    "For velocity loop a PI controller is the most common system used.\n"
    "\n"
    "To tune, apply a small-magnitude velocity step command to the drive. You should adjust the step to be "
    "as "
    "large as possible without calling for peak current from the drive. If you ask for too much current, you "
    "will saturate the current loops; this makes the loop more difficult to tune correctly.Typical step "
    "commands "
    "are about 50rpm (depending on the amount of inertia).\n"
    "\n"
    "To adjust the system first zero the integral zone and tune KP to get a little or no-overshoot.\n"
    "Next, add in KI until the overshoot reaches about 10-15%.");

// The two layouts share the spin and unit-list ids and differ only in the editor and track-bar ids
// and in the seventh value, 200 here against 400 for velocity.
constexpr BandwidthControl::Layout kPositionBandwidthLayout{kPositionBandwidth,
                                                            kPositionTrackBar,
                                                            MechanicalPanelIds::kSpin,
                                                            MechanicalPanelIds::kBandwidthList,
                                                            1000,
                                                            50,
                                                            200,
                                                            50,
                                                            false};
constexpr BandwidthControl::Layout kVelocityBandwidthLayout{kVelocityBandwidth,
                                                            kVelocityTrackBar,
                                                            MechanicalPanelIds::kSpin,
                                                            MechanicalPanelIds::kBandwidthList,
                                                            1000,
                                                            50,
                                                            400,
                                                            50,
                                                            false};

}  // namespace

// The Kind picks the loop: withDerivative is true for position, which shows three gains, and false
// for velocity, which shows two; bandwidthField selects which stored bandwidth the panel reads and
// writes back.
MechanicalModelPage::MechanicalModelPage(const Kind& kind, TuningInputs& inputs, const DriveScaling& scaling,
                                         QWidget* parent)
    : TuningPage(kind.instructionId, QString::fromLatin1(kMechanicalInstructions), kind.applyMessage,
                 kind.withDerivative, parent),
      scaling_(scaling),
      panel_(new MechanicalPanel(this, Inputs(), inputs, kind.bandwidthField, *kind.bandwidth)) {
    // Enter in these edits runs Tune instead of being handled only by the edit, so the user can
    // recompute without reaching for the button.
    PassEnterToTune(panel_->MassEdit());
    PassEnterToTune(panel_->FrictionEdit());
    PassEnterToTune(panel_->BandwidthEdit());
    // SetUp runs after the Enter routing and the panel's signal connections are in place, so its
    // model switch updates the labels and unit lists.
    panel_->SetUp();
}

MechanicalModelPage::~MechanicalModelPage() {
    // The Qt base destructor deletes child objects only after this body returns, so the panel and
    // its edits are still alive here to be read back.
    panel_->Store();
}

CPloopTune1::CPloopTune1(TuningInputs& inputs, const DriveScaling& scaling, QWidget* parent)
    : MechanicalModelPage({kPositionInstructions, WM_PLOOP_MODEL_APPLY, true,
                           &TuningInputs::positionBandwidth, &kPositionBandwidthLayout},
                          inputs, scaling, parent) {}

// Computes PID gains; friction is not passed to the formula, so the friction edit and Unknown box
// have no effect on this page's result.
void CPloopTune1::Tune() {
    const MechanicalPanel& panel = *Panel();
    const PidGains gains = PositionLoopGains(Scaling(), panel.Model(), panel.InertiaOrMass(),
                                             panel.EncoderCounts(), panel.Constant(), panel.Bandwidth());
    // Shows kp, ki and kd because this page was built with withDerivative set.
    ShowGains(gains.kp, gains.ki, gains.kd);
}

CPloopTune2::CPloopTune2(QWidget* parent)
    : InstructionPage(kPositionHandTuning, kPositionHandTuningText, parent) {}

CVloopTune1::CVloopTune1(TuningInputs& inputs, const DriveScaling& scaling, QWidget* parent)
    : MechanicalModelPage({kVelocityInstructions, WM_VLOOP_MODEL_APPLY, false,
                           &TuningInputs::velocityBandwidth, &kVelocityBandwidthLayout},
                          inputs, scaling, parent) {
    // Here the constant passes Enter on too.
    PassEnterToTune(Panel()->ConstantEdit());
}

void CVloopTune1::Tune() {
    const MechanicalPanel& panel = *Panel();
    // While Unknown is ticked, the disabled friction edit is ignored and the fixed
    // kUnknownFriction is used instead; the edit's text is still stored on close.
    const double friction = panel.FrictionUnknown() ? kUnknownFriction : panel.Friction();
    const PiGains gains = VelocityLoopGains(Scaling(), panel.Model(), panel.InertiaOrMass(), friction,
                                            panel.EncoderCounts(), panel.Constant(), panel.Bandwidth());
    // Only two gains are shown, matching the PI controller of the velocity loop.
    ShowGains(gains.kp, gains.ki);
}

CVloopTune2::CVloopTune2(QWidget* parent)
    : InstructionPage(kVelocityInstructions, kVelocityHandTuningText, parent) {}
