// The node commands' dialogs: the new node id of the connected drive ("New node ID") and its new
// bit rate ("Device baudrate"). Both open with their top-left corner at the mouse cursor and are
// run through RunModalDialog (ui/ModalDialogs.h) by the main frame's handlers.
//
// Threads: GUI thread only.
#pragma once

#include <QDialog>

#include <cstdint>

#include "kinetra/link/LinkConstants.h"
#include "network/NetworkSettings.h"

class QCheckBox;
class QComboBox;
class QSpinBox;

// Resource ids of the dialogs and their controls (each control's objectName).
inline constexpr int kDlgChangeNodeId = 170;
inline constexpr int kIdNodeIdEdit = 1049;
inline constexpr int kIdSaveToNvmCheck = 1050;
inline constexpr int kIdNodeIdSpin = 1051;
inline constexpr int kDlgChangeBaudRate = 202;
inline constexpr int kIdNewBaudCombo = 1144;
inline constexpr int kIdDialogOk = 1;
inline constexpr int kIdDialogCancel = 2;

// The question the bit-rate dialog asks before it ends with OK (the program's own text).
inline constexpr char kBaudRateChangeWarningText[] =
    "Baudrate is going to be changed. To apply new configuration:\n\n"
    "1) Save actual parameters to non-volatile memory.\n"
    "2) Power cycle the device.\n"
    "3) Reconnect using new baudrate.";

// "New node ID": the new node id (1..127, starting at the current one) in a spin field, and
// "Save to non-volatile memory" (ticked at opening). OK keeps both.
class CChangeNodeIDDlg final : public QDialog {
    Q_OBJECT

  public:
    CChangeNodeIDDlg(std::uint8_t currentNodeId, QWidget* parent = nullptr);

    QSpinBox* NodeIdField() const { return nodeId_; }
    QCheckBox* SaveToNvmBox() const { return saveToNvm_; }

    // What OK kept (the values at opening until then).
    std::uint8_t NewNodeId() const { return newNodeId_; }
    bool SaveToNvm() const { return keepSave_; }

    void accept() override;

  private:
    QSpinBox* nodeId_ = nullptr;
    QCheckBox* saveToNvm_ = nullptr;
    std::uint8_t newNodeId_ = 0;
    bool keepSave_ = true;
};

// "Device baudrate": the bit rates of a transport's table (CAN four, serial two) in "New
// baudrate:", the entry of settings' newBaudCode selected. OK takes the chosen entry's code and
// text into settings' newBaudCode and newBaudText; the code it opened with ends the dialog as
// cancelled, another one asks kBaudRateChangeWarningText (OK/Cancel) and ends with that answer.
class CDlgChangeDeviceBaudrate final : public QDialog {
    Q_OBJECT

  public:
    CDlgChangeDeviceBaudrate(Transport transport, NetworkSettingsRecord& settings, QWidget* parent = nullptr);

    QComboBox* BaudList() const { return baudList_; }
    // The code the dialog opened with.
    std::uint8_t OpeningCode() const { return openingCode_; }

    void accept() override;

  private:
    Transport transport_;
    NetworkSettingsRecord& settings_;
    std::uint8_t openingCode_ = 0;
    QComboBox* baudList_ = nullptr;
};
