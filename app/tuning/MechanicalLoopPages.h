// The position-loop and velocity-loop dialogs' tuning pages: gains from the mechanical model of
// the axis ("Auto setting") and instructions for tuning by hand ("Experimental").
//
// Threads: GUI thread only.
#pragma once

#include "TuningPage.h"

struct DriveScaling;
struct TuningInputs;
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

// Position-loop PID gains from the mechanical model (the friction does not enter them). Starts
// from inputs and stores them back when it is destroyed. "Apply" posts WM_PLOOP_MODEL_APPLY.
class CPloopTune1 final : public TuningPage {
    Q_OBJECT
  public:
    CPloopTune1(TuningInputs& inputs, const DriveScaling& scaling, QWidget* parent = nullptr);
    ~CPloopTune1() override;

    MechanicalPanel* Panel() const { return panel_; }

  protected:
    void Tune() override;

  private:
    const DriveScaling& scaling_;
    MechanicalPanel* panel_;
};

// Instructions for tuning the position loop by hand.
class CPloopTune2 final : public InstructionPage {
    Q_OBJECT
  public:
    explicit CPloopTune2(QWidget* parent = nullptr);
};

// Velocity-loop PI gains from the mechanical model and the friction (a fixed small friction while
// "Unknown" is ticked). Starts from inputs and stores them back when it is destroyed. "Apply"
// posts WM_VLOOP_MODEL_APPLY.
class CVloopTune1 final : public TuningPage {
    Q_OBJECT
  public:
    CVloopTune1(TuningInputs& inputs, const DriveScaling& scaling, QWidget* parent = nullptr);
    ~CVloopTune1() override;

    MechanicalPanel* Panel() const { return panel_; }

  protected:
    void Tune() override;

  private:
    const DriveScaling& scaling_;
    MechanicalPanel* panel_;
};

// Instructions for tuning the velocity loop by hand.
class CVloopTune2 final : public InstructionPage {
    Q_OBJECT
  public:
    explicit CVloopTune2(QWidget* parent = nullptr);
};
