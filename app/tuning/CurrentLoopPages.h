// The current-loop dialog's tuning pages: the Ziegler-Nichols calculator ("Experimental") and the
// PI gains from the motor's electrical model ("Auto setting").
//
// Threads: GUI thread only.
#pragma once

#include "TuningPage.h"

struct DriveScaling;
struct TuningInputs;
class BandwidthControl;
class UnitField;

namespace CurrentLoopPageIds {
inline constexpr int kInstructions = 1181;
inline constexpr int kGainAtOscillation = 1173;
inline constexpr int kOscillationPeriod = 1070;
inline constexpr int kSupplyVoltage = 1197;
inline constexpr int kSupplyVoltageList = 1202;
inline constexpr int kResistance = 1195;
inline constexpr int kResistanceList = 1145;
inline constexpr int kInductance = 1196;
inline constexpr int kInductanceList = 1146;
inline constexpr int kBandwidth = 1198;
inline constexpr int kBandwidthList = 1147;
inline constexpr int kTrackBar = 1216;
inline constexpr int kSpin = 1214;
}  // namespace CurrentLoopPageIds

// Ziegler-Nichols: the gain at which the loop oscillates and the oscillation period in ms give
// Kp and Ki. Keeps nothing: its edits start empty at every opening. "Apply" posts
// WM_ILOOP_ZN_APPLY.
class CIloopTune1 final : public TuningPage {
    Q_OBJECT
  public:
    explicit CIloopTune1(QWidget* parent = nullptr);

  protected:
    void Tune() override;

  private:
    QLineEdit* gain_;
    QLineEdit* period_;
};

// Kp and Ki from supply voltage, phase resistance and inductance and the desired bandwidth, with
// the connected drive's scaling. Starts from inputs and stores them back when it is destroyed.
// "Apply" posts WM_ILOOP_MODEL_APPLY.
class CIloopTune2 final : public TuningPage {
    Q_OBJECT
  public:
    CIloopTune2(TuningInputs& inputs, const DriveScaling& scaling, QWidget* parent = nullptr);
    ~CIloopTune2() override;

    BandwidthControl* Bandwidth() const { return bandwidth_; }

  protected:
    void Tune() override;

  private:
    TuningInputs& inputs_;
    const DriveScaling& scaling_;
    UnitField* voltage_;
    UnitField* resistance_;
    UnitField* inductance_;
    BandwidthControl* bandwidth_;
};
