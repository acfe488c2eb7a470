// The frame every tuning page shares: the instruction box, "Tune" and "Apply", the read-only gain
// edits, Enter in an input edit moving the focus to "Tune", and "Apply" posting the page's message
// to the loop dialog that holds it.
//
// A page is a child widget of its dialog's tab control; each control's objectName is its dialog
// control id (TuningPageIds), so the dialog and tests find it.
//
// Threads: GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace TuningPageIds {
inline constexpr int kTune = 1008;
inline constexpr int kApply = 1009;
inline constexpr int kProportionalGain = 1174;
inline constexpr int kIntegralGain = 1071;
inline constexpr int kDerivativeGain = 1072;
}  // namespace TuningPageIds

// A page that only shows instructions, in a box filling the page.
class InstructionPage : public QWidget {
    Q_OBJECT
  public:
    QPlainTextEdit* Instructions() const { return instructions_; }

  protected:
    InstructionPage(int instructionId, const QString& text, QWidget* parent);

  private:
    QPlainTextEdit* instructions_;
};

// A page that computes gains.
class TuningPage : public QWidget {
    Q_OBJECT
  public:
    // The read-only gain edits (null when the page has none).
    QLineEdit* ProportionalGain() const { return kp_; }
    QLineEdit* IntegralGain() const { return ki_; }
    QLineEdit* DerivativeGain() const { return kd_; }
    QPlainTextEdit* Instructions() const { return instructions_; }

  protected:
    // The instruction box on top, then the page's inputs in Inputs(), then
    // "Tune", "Apply" and the gain edits (the derivative one when withDerivative). "Apply" posts
    // applyMessage.
    TuningPage(int instructionId, const QString& text, std::uint32_t applyMessage, bool withDerivative,
               QWidget* parent);

    // The grid that holds the page's inputs: label, edit and unit list per row.
    QGridLayout* Inputs() const { return inputs_; }
    // A labelled edit in row of Inputs(); its accessible name is the label.
    QLineEdit* AddEdit(int row, int id, const QString& label);
    // Enter in edit moves the focus to "Tune" (and does not press it).
    void PassEnterToTune(QLineEdit* edit);
    // Shows computed gains; a gain that is not finite shows kNotFiniteGainText.
    void ShowGains(double kp, double ki);
    void ShowGains(double kp, double ki, double kd);

    // "Tune": compute the gains and show them.
    virtual void Tune() = 0;

    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void Apply();

    QPlainTextEdit* instructions_ = nullptr;
    QGridLayout* inputs_ = nullptr;
    QPushButton* tune_ = nullptr;
    QLineEdit* kp_ = nullptr;
    QLineEdit* ki_ = nullptr;
    QLineEdit* kd_ = nullptr;
    std::uint32_t applyMessage_ = 0;
};

// A drop-down list with its id as objectName and name as accessible name.
QComboBox* MakeTuningList(QWidget* parent, int id, const QString& name);

// Gives a list its name. Assistive technology on this platform announces a list by the label whose
// buddy it is (a list's own name is its current entry): a hidden label beside the list carries the
// name for a list that shows no label of its own.
void NameTuningList(QComboBox* list, const QString& name);
