// The command bars' Customize dialog.
#include "CustomizeDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>

namespace {

// A group of boxes, one per item, each applying its change through apply as it is checked.
QGroupBox* AddBoxes(const QString& title, const std::vector<CustomizeItem>& items,
                    std::map<int, QCheckBox*>& boxes, QWidget* parent,
                    const std::function<void(int, bool)>& apply) {
    auto* group = new QGroupBox(title, parent);
    group->setObjectName(title);
    auto* layout = new QVBoxLayout(group);
    for (const CustomizeItem& item : items) {
        auto* box = new QCheckBox(item.title, group);
        box->setObjectName(QString::number(item.id));
        box->setAccessibleName(item.title);
        layout->addWidget(box);
        boxes[item.id] = box;
        const int id = item.id;
        QObject::connect(box, &QCheckBox::toggled, group, [apply, id](bool on) { apply(id, on); });
    }
    layout->addStretch(1);
    return group;
}

}  // namespace

CustomizeDialog::CustomizeDialog(CustomizeHost& host, QWidget* parent) : QDialog(parent), host_(host) {
    setObjectName(QStringLiteral("Customize"));
    setWindowTitle(QStringLiteral("Customize"));

    auto* lists = new QHBoxLayout;
    lists->addWidget(AddBoxes(QStringLiteral("Toolbars"), host_.ToolBars(), toolBars_, this,
                              [this](int id, bool on) { host_.ShowToolBar(id, on); }));
    lists->addWidget(AddBoxes(QStringLiteral("Panes"), host_.Panes(), panes_, this,
                              [this](int id, bool on) { host_.OpenPane(id, on); }));

    auto* buttons = new QDialogButtonBox(this);
    reset_ = buttons->addButton(QStringLiteral("&Reset Layout"), QDialogButtonBox::ResetRole);
    reset_->setObjectName(QStringLiteral("Reset"));
    reset_->setAccessibleName(QStringLiteral("Reset Layout"));
    reset_->setToolTip(
        QStringLiteral("Puts the toolbars, the status bar and the panes back as they were built"));
    close_ = buttons->addButton(QDialogButtonBox::Close);
    close_->setObjectName(QStringLiteral("Close"));
    close_->setAccessibleName(QStringLiteral("Close"));
    connect(reset_, &QPushButton::clicked, this, [this] {
        host_.ResetLayout();
        Reload();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(lists);
    layout->addWidget(buttons);
    Reload();
}

QCheckBox* CustomizeDialog::ToolBarBox(int id) const {
    const auto found = toolBars_.find(id);
    return found == toolBars_.end() ? nullptr : found->second;
}

QCheckBox* CustomizeDialog::PaneBox(int id) const {
    const auto found = panes_.find(id);
    return found == panes_.end() ? nullptr : found->second;
}

void CustomizeDialog::Reload() {
    // The boxes follow the host without applying anything back.
    for (const auto& [id, box] : toolBars_) {
        const QSignalBlocker quiet(box);
        box->setChecked(host_.ToolBarShown(id));
    }
    for (const auto& [id, box] : panes_) {
        const QSignalBlocker quiet(box);
        box->setChecked(host_.PaneOpen(id));
    }
}
