// The option-picker dialogs: a modal dialog that shows one register's settings as named radio
// buttons (OptionPickers.h), with the current setting selected. "Ok" (also Enter anywhere) stores
// the chosen setting into the dictionary and closes; "Cancel", Escape and the close box store
// nothing. The dialog never talks to the drive.
//
// Each picker is a class of its own name over the one table-driven dialog; CreateOptionPicker
// builds the picker of an assistant. Controls carry their control ids as objectName: the dialog
// its resource id, each radio button its id, "Ok" 1 and "Cancel" 2.
//
// Threads: GUI thread only.
#pragma once

#include <QDialog>

#include <memory>
#include <vector>

#include "assistants/OptionPickers.h"
#include "registers/RegisterAssistants.h"

class QButtonGroup;
class QPushButton;

class OptionPickerDlg : public QDialog {
    Q_OBJECT

  public:
    ~OptionPickerDlg() override;

    const OptionPicker& Picker() const { return picker_; }
    // The selected position in each radio group, -1 for a group with nothing selected.
    std::vector<int> Selection() const;

    // "Ok": stores the selection (OptionPickers.h) and closes with Accepted.
    void accept() override;

  protected:
    // picker must be one of OptionPickers().
    explicit OptionPickerDlg(const OptionPicker& picker);

  private:
    void BuildControls();
    // Clears every radio button, disables the options that cannot be chosen and selects the
    // current value's option.
    void ShowCurrentValue();

    const OptionPicker& picker_;
    std::vector<QButtonGroup*> groups_;
};

// The picker dialog of an assistant; null for assistants that are no option picker.
std::unique_ptr<OptionPickerDlg> CreateOptionPicker(RegisterAssistant assistant);

class CBaseFormatCalculator final : public OptionPickerDlg {
    Q_OBJECT

  public:
    CBaseFormatCalculator();
};

class CBrakeCalculator final : public OptionPickerDlg {
    Q_OBJECT

  public:
    CBrakeCalculator();
};

class CCommandSourceCalculator final : public OptionPickerDlg {
    Q_OBJECT

  public:
    CCommandSourceCalculator();
};

class CCommutationSensorCalculator final : public OptionPickerDlg {
    Q_OBJECT

  public:
    CCommutationSensorCalculator();
};

class CDaisyChainModeCalculator final : public OptionPickerDlg {
    Q_OBJECT

  public:
    CDaisyChainModeCalculator();
};

class CMicroStepsCalculator final : public OptionPickerDlg {
    Q_OBJECT

  public:
    CMicroStepsCalculator();
};

class CMotionProfileTypeCalculator final : public OptionPickerDlg {
    Q_OBJECT

  public:
    CMotionProfileTypeCalculator();
};

class CPhasingTypeCalculator final : public OptionPickerDlg {
    Q_OBJECT

  public:
    CPhasingTypeCalculator();
};

class CPolarityCalculator final : public OptionPickerDlg {
    Q_OBJECT

  public:
    CPolarityCalculator();
};

class CPositionEncTypeCalculator final : public OptionPickerDlg {
    Q_OBJECT

  public:
    CPositionEncTypeCalculator();
};

class CPositionSensorCalculator final : public OptionPickerDlg {
    Q_OBJECT

  public:
    CPositionSensorCalculator();
};

class CShuntCalculator final : public OptionPickerDlg {
    Q_OBJECT

  public:
    CShuntCalculator();
};

class CStatusWordModeCalculator final : public OptionPickerDlg {
    Q_OBJECT

  public:
    CStatusWordModeCalculator();
};

class CSysPolarityCalculator final : public OptionPickerDlg {
    Q_OBJECT

  public:
    CSysPolarityCalculator();
};

class CTorqueProfileTypeCalculator final : public OptionPickerDlg {
    Q_OBJECT

  public:
    CTorqueProfileTypeCalculator();
};

class CTorqueSensorCalculator final : public OptionPickerDlg {
    Q_OBJECT

  public:
    CTorqueSensorCalculator();
};

class CVelocitySensorCalculator final : public OptionPickerDlg {
    Q_OBJECT

  public:
    CVelocitySensorCalculator();
};
