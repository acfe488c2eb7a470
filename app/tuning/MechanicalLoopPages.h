// The position-loop and velocity-loop dialogs' tuning pages: gains from the mechanical model of
// the axis ("Auto setting") and instructions for tuning by hand ("Experimental").
//
// Threads: GUI thread only.
#pragma once

#include <cstdint>

#include "TuningControls.h"
#include "TuningInputs.h"
#include "TuningPage.h"

struct DriveScaling;
class MechanicalPanel;

namespace MechanicalLoopPageIds {
inline constexpr int kPositionInstructions = 1186;
inline constexpr int kPositionBandwidth = 1210;
inline constexpr int kPositionTrackBar = 1215;
inline constexpr int kPositionHandTuning = 1208;
inline constexpr int kVelocityInstructions = 1200;
inline constexpr int kVelocityBandwidth = 1202;
inline constexpr int kVelocityTrackBar = 1213;
}  // namespace MechanicalLoopPageIds

// What the two model pages share: the mechanical input panel on a computing page, set up from
// inputs and stored back into them when the page is destroyed.
class MechanicalModelPage : public TuningPage {
    Q_OBJECT
  public:
    ~MechanicalModelPage() override;

    MechanicalPanel* Panel() const { return panel_; }

  protected:
    struct Kind {
        int instructionId;
        std::uint32_t applyMessage;
        bool withDerivative;
        double TuningInputs::*bandwidthField;
        const BandwidthControl::Layout* bandwidth;
    };
    MechanicalModelPage(const Kind& kind, TuningInputs& inputs, const DriveScaling& scaling, QWidget* parent);

    const DriveScaling& Scaling() const { return scaling_; }

  private:
    const DriveScaling& scaling_;
    MechanicalPanel* panel_;
};

// Position-loop PID gains from the mechanical model (the friction does not enter them). Enter
// passes to "Tune" from the mass, friction and bandwidth edits. "Apply" posts
// WM_PLOOP_MODEL_APPLY.
class CPloopTune1 final : public MechanicalModelPage {
    Q_OBJECT
  public:
    CPloopTune1(TuningInputs& inputs, const DriveScaling& scaling, QWidget* parent = nullptr);

  protected:
    void Tune() override;
};

// Instructions for tuning the position loop by hand.
class CPloopTune2 final : public InstructionPage {
    Q_OBJECT
  public:
    explicit CPloopTune2(QWidget* parent = nullptr);
};

// Velocity-loop PI gains from the mechanical model and the friction (a fixed small friction while
// "Unknown" is ticked). Enter passes to "Tune" from the mass, friction, constant and bandwidth
// edits. "Apply" posts WM_VLOOP_MODEL_APPLY.
class CVloopTune1 final : public MechanicalModelPage {
    Q_OBJECT
  public:
    CVloopTune1(TuningInputs& inputs, const DriveScaling& scaling, QWidget* parent = nullptr);

  protected:
    void Tune() override;
};

// Instructions for tuning the velocity loop by hand.
class CVloopTune2 final : public InstructionPage {
    Q_OBJECT
  public:
    explicit CVloopTune2(QWidget* parent = nullptr);
};
