// The node commands' dialogs, built in code.
#include "network/NodeCommandDialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <span>

#include "ui/MessageBox.h"

namespace {

// Resource ids become objectNames as decimal text, for example 1049 becomes "1049", so each
// control can be found by the id it carries.
QString Id(int id) {
    return QString::number(id);
}

// The OK and Cancel buttons of a dialog, with their resource ids.
QDialogButtonBox* MakeButtons(QDialog& dialog) {
    // The box is a child of the dialog, which deletes it. Its accepted and rejected signals go to
    // the dialog's accept() and reject(), so the overridden accept() of each dialog runs on OK.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(Id(kIdDialogOk));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(Id(kIdDialogCancel));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    return buttons;
}

// The bit-rate table of a transport: CAN's for CAN, the serial one otherwise.
std::span<const BaudRecord> BaudTableOf(Transport transport) {
    // Every transport other than kTransportCan gets the serial table.
    if (transport == kTransportCan) {
        return CanBaudTable;
    }
    return SerialBaudTable;
}

}  // namespace

// --- new node id ------------------------------------------------------------------------------------

CChangeNodeIDDlg::CChangeNodeIDDlg(std::uint8_t currentNodeId, QWidget* parent)
    : QDialog(parent), newNodeId_(currentNodeId) {
    setObjectName(Id(kDlgChangeNodeId));
    setWindowTitle(QStringLiteral("New node ID"));

    // The edit and its spin buttons are one control here: the spin field carries the edit's id.
    nodeId_ = new QSpinBox(this);
    nodeId_->setObjectName(Id(kIdNodeIdEdit));
    nodeId_->setRange(kMinNodeId, kMaxNodeId);
    // The spin box opens inside its range even when the current id lies outside it. newNodeId_
    // keeps the unclamped id until OK.
    nodeId_->setValue(std::clamp<int>(currentNodeId, kMinNodeId, kMaxNodeId));
    nodeId_->setAccessibleName(QStringLiteral("New node ID"));
    saveToNvm_ = new QCheckBox(QStringLiteral("Save to non-volatile memory"), this);
    saveToNvm_->setObjectName(Id(kIdSaveToNvmCheck));
    saveToNvm_->setAccessibleName(saveToNvm_->text());
    // Ticked at opening to match keepSave_'s starting value, so a cancelled dialog reports the
    // same choice it showed.
    saveToNvm_->setChecked(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(nodeId_);
    layout->addWidget(saveToNvm_);
    layout->addWidget(MakeButtons(*this));
    // The position is the cursor's global position, so the dialog opens with its top-left corner
    // there.
    move(QCursor::pos());
}

void CChangeNodeIDDlg::accept() {
    // The values are taken only on OK. After Cancel, NewNodeId and SaveToNvm still return the
    // values the dialog opened with.
    newNodeId_ = static_cast<std::uint8_t>(nodeId_->value());
    keepSave_ = saveToNvm_->isChecked();
    QDialog::accept();
}

// --- new bit rate -----------------------------------------------------------------------------------

CDlgChangeDeviceBaudrate::CDlgChangeDeviceBaudrate(Transport transport, NetworkSettingsRecord& settings,
                                                   QWidget* parent)
    : QDialog(parent), transport_(transport), settings_(settings), openingCode_(settings.newBaudCode) {
    setObjectName(Id(kDlgChangeBaudRate));
    setWindowTitle(QStringLiteral("Device baudrate"));

    baudList_ = new QComboBox(this);
    baudList_->setObjectName(Id(kIdNewBaudCombo));
    // Entries are added in table order, so a combo index maps back to the same table entry in
    // accept(). When no entry has openingCode_, the combo stays on its first item.
    const auto table = BaudTableOf(transport_);
    for (const BaudRecord& entry : table) {
        baudList_->addItem(QString::fromLatin1(entry.text));
        if (entry.code == openingCode_) {
            baudList_->setCurrentIndex(baudList_->count() - 1);
        }
    }
    auto* label = new QLabel(QStringLiteral("New baudrate:"), this);
    label->setBuddy(baudList_);
    baudList_->setAccessibleName(label->text());

    auto* form = new QFormLayout;
    form->addRow(label, baudList_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(MakeButtons(*this));
    move(QCursor::pos());
}

void CDlgChangeDeviceBaudrate::accept() {
    const auto table = BaudTableOf(transport_);
    const int chosen = baudList_->currentIndex();
    // An index of -1 (no entries) or one past the table ends the dialog as cancelled and leaves
    // settings untouched.
    if (chosen < 0 || static_cast<std::size_t>(chosen) >= table.size()) {
        reject();
        return;
    }
    // Settings take the chosen entry before the checks below. They hold it even when the dialog
    // then ends rejected, whether because the code is unchanged or because the warning is
    // cancelled.
    settings_.newBaudCode = table[static_cast<std::size_t>(chosen)].code;
    settings_.newBaudText = QString::fromLatin1(table[static_cast<std::size_t>(chosen)].text);
    // Choosing the code the dialog opened with ends it as cancelled, and no warning is shown.
    if (settings_.newBaudCode == openingCode_) {
        reject();
        return;
    }
    // Only OK in the warning accepts the dialog. Any other answer rejects it.
    if (ShowMessageBox(QString::fromLatin1(kBaudRateChangeWarningText), MessageBoxIcon::kWarning,
                       MessageBoxButtons::kOkCancel) == MessageBoxResult::kOk) {
        QDialog::accept();
    } else {
        reject();
    }
}
