// The command bars' Customize dialog.
#include "sheets/CustomizeDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <functional>

#include "sheets/CommandBarCustomizer.h"
#include "sheets/CustomizePages.h"

namespace {

// A group of boxes, one per item, each applying its change through apply as it is checked.
QGroupBox* AddBoxes(const QString& title, const std::vector<CustomizeItem>& items,
                    std::map<int, QCheckBox*>& boxes, QWidget* parent,
                    const std::function<void(int, bool)>& apply) {
    auto* group = new QGroupBox(title, parent);
    // The group's objectName is its title and each box's is its item's id, so a box can be found
    // by id.
    group->setObjectName(title);
    auto* layout = new QVBoxLayout(group);
    for (const CustomizeItem& item : items) {
        auto* box = new QCheckBox(item.title, group);
        box->setObjectName(QString::number(item.id));
        box->setAccessibleName(item.title);
        layout->addWidget(box);
        // boxes is the caller's map by id; a duplicate id keeps only the last box in it.
        boxes[item.id] = box;
        // The id and apply are copied into the lambda because items and item are gone once the
        // caller's call ends; the group as context ends the connection with the group.
        const int id = item.id;
        QObject::connect(box, &QCheckBox::toggled, group, [apply, id](bool on) { apply(id, on); });
    }
    // The stretch keeps the boxes packed at the top of the group.
    layout->addStretch(1);
    return group;
}

}  // namespace

CustomizeDialog::CustomizeDialog(CustomizeHost& host, QWidget* parent) : QDialog(parent), host_(host) {
    setObjectName(QStringLiteral("Customize"));
    setWindowTitle(QStringLiteral("Customize"));

    auto* toolBarsPage = new QWidget(this);
    toolBarsPage->setObjectName(QStringLiteral("ToolbarsPage"));
    auto* lists = new QHBoxLayout;
    lists->addWidget(AddBoxes(QStringLiteral("Toolbars"), host_.ToolBars(), toolBars_, toolBarsPage,
                              [this](int id, bool on) { host_.ShowToolBar(id, on); }));
    lists->addWidget(AddBoxes(QStringLiteral("Panes"), host_.Panes(), panes_, toolBarsPage,
                              [this](int id, bool on) { host_.OpenPane(id, on); }));
    reset_ = new QPushButton(QStringLiteral("&Reset Layout"), toolBarsPage);
    reset_->setObjectName(QStringLiteral("Reset"));
    reset_->setAccessibleName(QStringLiteral("Reset Layout"));
    reset_->setToolTip(
        QStringLiteral("Puts the toolbars, the status bar and the panes back as they were built"));
    // After the host resets, Reload brings the boxes in line without calling ShowToolBar or
    // OpenPane back.
    connect(reset_, &QPushButton::clicked, this, [this] {
        host_.ResetLayout();
        Reload();
    });
    auto* resetRow = new QHBoxLayout;
    resetRow->addStretch(1);
    resetRow->addWidget(reset_);
    auto* toolBarsLayout = new QVBoxLayout(toolBarsPage);
    toolBarsLayout->addLayout(lists);
    toolBarsLayout->addLayout(resetRow);

    // Both pages and the drop handling share the host's one customizer; the destructor calls it
    // again, so it has to outlive the dialog.
    CommandBarCustomizer& commandBars = host_.CommandBars();
    pages_ = new QTabWidget(this);
    pages_->setObjectName(QStringLiteral("Pages"));
    pages_->setAccessibleName(QStringLiteral("Customize"));
    commands_ = new CommandsPage(commandBars, pages_);
    keyboard_ = new KeyboardPage(commandBars, pages_);
    pages_->addTab(toolBarsPage, QStringLiteral("Tool&bars"));
    pages_->addTab(commands_, QStringLiteral("Comma&nds"));
    pages_->addTab(keyboard_, QStringLiteral("Ke&yboard"));
    // While the sheet is open, commands dragged from its list drop onto the bars.
    commandBars.SetCustomizing(true);

    auto* buttons = new QDialogButtonBox(this);
    close_ = buttons->addButton(QDialogButtonBox::Close);
    close_->setObjectName(QStringLiteral("Close"));
    close_->setAccessibleName(QStringLiteral("Close"));
    // The Close button has the reject role, so it ends the dialog through reject.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pages_);
    layout->addWidget(buttons);
    // The first Reload checks the boxes as the host is now; signals are blocked, so building the
    // dialog changes nothing.
    Reload();
}

CustomizeDialog::~CustomizeDialog() {
    // Paired with SetCustomizing(true) in the constructor: the bars stop taking dropped entries
    // once the dialog goes.
    host_.CommandBars().SetCustomizing(false);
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
        // QSignalBlocker holds back toggled for this one setChecked, so following the host never
        // calls ShowToolBar or OpenPane in turn.
        const QSignalBlocker quiet(box);
        box->setChecked(host_.ToolBarShown(id));
    }
    for (const auto& [id, box] : panes_) {
        const QSignalBlocker quiet(box);
        box->setChecked(host_.PaneOpen(id));
    }
}
