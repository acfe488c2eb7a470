// The Customize dialog's "Commands" and "Keyboard" pages.
#include "sheets/CustomizePages.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QVBoxLayout>

#include "sheets/CommandBarCustomizer.h"

namespace {

// Item data role that holds an entry's key string in the command lists, and a key's portable text
// in the Keyboard page's key list.
constexpr int kKeyRole = Qt::UserRole;
// Item data role that holds the bar's QAction, stored as a QObject*, in the "Contents:" list;
// RemoveSelected and AddSelected read it back with qobject_cast.
constexpr int kItemRole = Qt::UserRole + 1;

// A label's text as a control's name: without accelerator marks and the closing colon.
QString NameOf(const QString& label) {
    // Every '&' is removed and at most one trailing colon is chopped, so "Cate&gories:" becomes
    // "Categories" and "&Press new shortcut key:" becomes "Press new shortcut key".
    QString name = label;
    name.remove(QLatin1Char('&'));
    if (name.endsWith(QLatin1Char(':'))) {
        name.chop(1);
    }
    return name;
}

// A control under its label, both named after the label.
template <typename Control>
Control* Labelled(Control* control, const QString& label, const char* objectName, QGridLayout& grid, int row,
                  int column, int rowSpan = 1) {
    // The caption gets the control's parent, so it lives and dies with the page; as the buddy, the
    // label's '&' mnemonic moves focus to the control.
    auto* caption = new QLabel(label, control->parentWidget());
    caption->setBuddy(control);
    control->setObjectName(QString::fromLatin1(objectName));
    control->setAccessibleName(NameOf(label));
    // The caption takes the given row and the control the row below it, spanning rowSpan rows: for
    // example a control at row 2 with span 4 has its caption in row 2 and fills rows 3 to 6.
    grid.addWidget(caption, row, column);
    grid.addWidget(control, row + 1, column, rowSpan, 1);
    return control;
}

QPushButton* Button(const QString& text, const char* objectName, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setAccessibleName(NameOf(text));
    return button;
}

// Selects the row of a list whose text is text; false when there is none.
bool SelectRow(QListWidget& list, const QString& text) {
    // Only exact, whole-text matches count; with duplicates the first one is chosen. Setting the
    // current item emits currentRowChanged, so the lists that depend on it refill.
    const QList<QListWidgetItem*> found = list.findItems(text, Qt::MatchExactly);
    if (found.isEmpty()) {
        return false;
    }
    list.setCurrentItem(found.first());
    return true;
}

// Selects the entry of a combo box whose text is text; false when there is none.
bool SelectEntry(QComboBox& list, const QString& text) {
    // findText matches the exact, case-sensitive text by default; changing the index emits
    // currentIndexChanged and so refills what hangs on the combo.
    const int index = list.findText(text);
    if (index < 0) {
        return false;
    }
    list.setCurrentIndex(index);
    return true;
}

// The entries of the category of a name.
QStringList EntriesOf(const CommandBarCustomizer& customizer, const QString& category) {
    // The first category with that name wins; an unknown or empty name gives an empty list.
    for (const CommandCategory& each : customizer.Categories()) {
        if (each.name == category) {
            return each.entries;
        }
    }
    return {};
}

void FillEntries(QListWidget& list, const CommandBarCustomizer& customizer, const QStringList& keys) {
    // Clearing and refilling drops the old selection; with no keys the list is left without a
    // current item, so SelectedCommand and the buttons see none.
    list.clear();
    for (const QString& key : keys) {
        auto* item = new QListWidgetItem(customizer.EntryIcon(key), customizer.EntryText(key), &list);
        item->setData(kKeyRole, key);
    }
    if (list.count() > 0) {
        // Selecting the first row makes currentRowChanged fire, which fills the dependent key or
        // button state.
        list.setCurrentRow(0);
    }
}

}  // namespace

// --- the entry list ---------------------------------------------------------------------------------

CommandEntryList::CommandEntryList(QWidget* parent) : QListWidget(parent) {
    // DragOnly lets entries leave the list but refuses drops onto it.
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    setDefaultDropAction(Qt::CopyAction);
}

QStringList CommandEntryList::mimeTypes() const {
    // Only the entry type is offered, so a drop target must accept that type to take an entry.
    return {CommandBarCustomizer::kEntryMimeType};
}

void CommandEntryList::startDrag(Qt::DropActions /*supportedActions*/) {
    // Entries are copied onto the bars, never moved out of the list.
    QListWidget::startDrag(Qt::CopyAction);
}

QMimeData* CommandEntryList::mimeData(const QList<QListWidgetItem*>& items) const {
    if (items.isEmpty()) {
        return nullptr;
    }
    // Only the first item is carried even when several are dragged; the key goes as UTF-8 bytes
    // under the entry type, and the visible text is added as plain text.
    auto* data = new QMimeData;
    data->setData(CommandBarCustomizer::kEntryMimeType, items.first()->data(kKeyRole).toString().toUtf8());
    data->setText(items.first()->text());
    return data;
}

// --- commands page ---------------------------------------------------------------------------------

CommandsPage::CommandsPage(CommandBarCustomizer& customizer, QWidget* parent)
    : QWidget(parent), customizer_(customizer) {
    setObjectName(QStringLiteral("CommandsPage"));
    // Categories and commands sit side by side spanning rows 1 and 2; the target combo takes row 1
    // of the third column and the contents list fills row 2 beneath it.
    auto* grid = new QGridLayout;
    categories_ =
        Labelled(new QListWidget(this), QStringLiteral("Cate&gories:"), "Categories", *grid, 0, 0, 2);
    commands_ =
        Labelled(new CommandEntryList(this), QStringLiteral("Co&mmands:"), "Commands", *grid, 0, 1, 2);
    commands_->setToolTip(
        QStringLiteral("Drag a command onto a toolbar or the menu bar, or add it with Add"));
    target_ = Labelled(new QComboBox(this), QStringLiteral("&Toolbar or menu:"), "Target", *grid, 0, 2);
    auto* contentsGrid = new QGridLayout;
    contents_ =
        Labelled(new QListWidget(this), QStringLiteral("C&ontents:"), "Contents", *contentsGrid, 0, 0);
    // The page watches the contents list for Delete, handled in eventFilter.
    contents_->installEventFilter(this);
    grid->addLayout(contentsGrid, 2, 2);
    // Row 1 holds only the target combo and stays at its size, while row 2 with the lists takes
    // the extra height.
    grid->setRowStretch(1, 0);
    grid->setRowStretch(2, 1);

    add_ = Button(QStringLiteral("&Add"), "Add", this);
    remove_ = Button(QStringLiteral("&Remove"), "Remove", this);
    reset_ = Button(QStringLiteral("Re&set"), "Reset", this);
    reset_->setToolTip(QStringLiteral("Puts the commands of every toolbar and menu back as they were built"));
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("Status"));
    status_->setAccessibleName(QStringLiteral("Status"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(add_);
    buttons->addWidget(remove_);
    // The status label gets the stretch, which pushes "Reset" to the right edge.
    buttons->addWidget(status_, 1);
    buttons->addWidget(reset_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttons);

    for (const CommandCategory& category : customizer_.Categories()) {
        categories_->addItem(category.name);
    }
    connect(categories_, &QListWidget::currentRowChanged, this, &CommandsPage::FillCommands);
    connect(commands_, &QListWidget::currentRowChanged, this, &CommandsPage::UpdateButtons);
    connect(target_, &QComboBox::currentIndexChanged, this, &CommandsPage::FillContents);
    connect(contents_, &QListWidget::currentRowChanged, this, &CommandsPage::UpdateButtons);
    connect(add_, &QPushButton::clicked, this, &CommandsPage::AddSelected);
    connect(remove_, &QPushButton::clicked, this, &CommandsPage::RemoveSelected);
    // The status is cleared because it would otherwise still report an add or remove that the
    // reset has undone.
    connect(reset_, &QPushButton::clicked, this, [this] {
        customizer_.ResetBars();
        status_->clear();
    });
    // Whenever the customizer reports changed bars, the targets and then the contents are rebuilt.
    connect(&customizer_, &CommandBarCustomizer::barsChanged, this, &CommandsPage::FillTargets);

    // Done after the connections so FillCommands runs for the first category; with no categories
    // nothing is selected and the commands stay empty.
    categories_->setCurrentRow(0);
    FillTargets();
}

bool CommandsPage::SelectCategory(const QString& name) {
    return SelectRow(*categories_, name);
}

bool CommandsPage::SelectCommand(const QString& text) {
    return SelectRow(*commands_, text);
}

bool CommandsPage::SelectTarget(const QString& name) {
    return SelectEntry(*target_, name);
}

void CommandsPage::FillCommands() {
    const QListWidgetItem* category = categories_->currentItem();
    FillEntries(*commands_, customizer_,
                category == nullptr ? QStringList() : EntriesOf(customizer_, category->text()));
    UpdateButtons();
}

void CommandsPage::FillTargets() {
    // The targets change as new menus come and go; the chosen one stays chosen while it exists.
    QWidget* const chosen = TargetBar();
    {
        // Blocking signals keeps clear and each addItem from running FillContents once per step;
        // it runs once below instead. When the chosen bar is gone, the combo stays at index 0,
        // which a combo takes when its first item is added.
        const QSignalBlocker quiet(target_);
        target_->clear();
        for (const CommandBarTarget& target : customizer_.Targets()) {
            target_->addItem(target.name, QVariant::fromValue(static_cast<QObject*>(target.bar)));
            if (target.bar == chosen) {
                target_->setCurrentIndex(target_->count() - 1);
            }
        }
    }
    FillContents();
}

QWidget* CommandsPage::TargetBar() const {
    // Null when the combo is empty or the stored object is not a widget.
    return qobject_cast<QWidget*>(target_->currentData().value<QObject*>());
}

void CommandsPage::FillContents() {
    // The old row is kept across the refill: row 5 with 3 items left becomes row 2, an empty list
    // gives -1, and a previous -1 stays -1.
    const int row = contents_->currentRow();
    contents_->clear();
    if (QWidget* bar = TargetBar(); bar != nullptr) {
        for (QAction* item : bar->actions()) {
            auto* entry = new QListWidgetItem(item->icon(), CommandBarCustomizer::ItemText(*item), contents_);
            entry->setData(kItemRole, QVariant::fromValue(static_cast<QObject*>(item)));
        }
    }
    contents_->setCurrentRow(std::min(row, contents_->count() - 1));
    UpdateButtons();
}

void CommandsPage::AddSelected() {
    const QListWidgetItem* command = commands_->currentItem();
    QWidget* bar = TargetBar();
    if (command == nullptr || bar == nullptr) {
        return;
    }
    // After the selected item, else at the end.
    QAction* before = nullptr;
    // With row 1 of 4 selected, the action of row 2 is the one to insert before; with the last row
    // or no row selected, before stays null and the command goes to the end.
    if (const int row = contents_->currentRow(); row >= 0 && row + 1 < contents_->count()) {
        before = qobject_cast<QAction*>(contents_->item(row + 1)->data(kItemRole).value<QObject*>());
    }
    // The target's name is read before Add so the message names the target as it was when Add was
    // asked, whatever Add then changes.
    const QString name = target_->currentText();
    const bool added = customizer_.Add(command->data(kKeyRole).toString(), bar, before);
    status_->setText(added ? QStringLiteral("Added \"%1\" to \"%2\".").arg(command->text(), name)
                           : QStringLiteral("\"%1\" cannot be added to \"%2\".").arg(command->text(), name));
    if (added) {
        // The added item is selected, so that the next one follows it.
        const QList<QListWidgetItem*> rows = contents_->findItems(command->text(), Qt::MatchExactly);
        if (!rows.isEmpty()) {
            contents_->setCurrentItem(rows.last());
        }
    }
}

void CommandsPage::RemoveSelected() {
    const QListWidgetItem* entry = contents_->currentItem();
    if (entry == nullptr) {
        return;
    }
    // The text and action are copied before Remove, since a refill of the contents deletes the
    // selected row's item.
    const QString text = entry->text();
    auto* item = qobject_cast<QAction*>(entry->data(kItemRole).value<QObject*>());
    if (customizer_.Remove(TargetBar(), item)) {
        status_->setText(QStringLiteral("Removed \"%1\" from \"%2\".").arg(text, target_->currentText()));
    }
}

void CommandsPage::UpdateButtons() {
    // Add needs both a command and a target; Remove needs only a row in the contents.
    add_->setEnabled(commands_->currentItem() != nullptr && TargetBar() != nullptr);
    remove_->setEnabled(contents_->currentItem() != nullptr);
}

bool CommandsPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == contents_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        RemoveSelected();
        // Returning true consumes the key so it goes no further; every other event takes the base
        // class's path.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// --- keyboard page ---------------------------------------------------------------------------------

KeyboardPage::KeyboardPage(CommandBarCustomizer& customizer, QWidget* parent)
    : QWidget(parent), customizer_(customizer) {
    setObjectName(QStringLiteral("KeyboardPage"));
    auto* grid = new QGridLayout;
    category_ = Labelled(new QComboBox(this), QStringLiteral("Cate&gory:"), "Category", *grid, 0, 0);
    // The commands take column 0 from row 3 down over four rows, beside the keys (rows 1 to 3),
    // the new-key box (row 5) and the assigned-to label (row 6).
    commands_ = Labelled(new QListWidget(this), QStringLiteral("Co&mmands:"), "Commands", *grid, 2, 0, 4);
    keys_ = Labelled(new QListWidget(this), QStringLiteral("Current &keys:"), "Keys", *grid, 0, 1, 3);
    newKey_ = Labelled(new QKeySequenceEdit(this), QStringLiteral("&Press new shortcut key:"), "NewKey",
                       *grid, 4, 1);
    assignedTo_ = new QLabel(this);
    assignedTo_->setObjectName(QStringLiteral("AssignedTo"));
    assignedTo_->setAccessibleName(QStringLiteral("Assigned to"));
    grid->addWidget(assignedTo_, 6, 1);

    assign_ = Button(QStringLiteral("&Assign"), "Assign", this);
    remove_ = Button(QStringLiteral("&Remove"), "Remove", this);
    resetAll_ = Button(QStringLiteral("Rese&t All"), "ResetAll", this);
    resetAll_->setToolTip(QStringLiteral("Puts every command's built-in keys back"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(assign_);
    buttons->addWidget(remove_);
    buttons->addStretch(1);
    buttons->addWidget(resetAll_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttons);

    for (const CommandCategory& category : customizer_.Categories()) {
        // Menus and new menus have no keys.
        if (category.entries.isEmpty() || category.entries.first().toInt() != 0) {
            category_->addItem(category.name);
        }
    }
    // The categories are added before this connection, so filling the combo does not call
    // FillCommands; it is called once at the end.
    connect(category_, &QComboBox::currentIndexChanged, this, &KeyboardPage::FillCommands);
    connect(commands_, &QListWidget::currentRowChanged, this, &KeyboardPage::FillKeys);
    connect(keys_, &QListWidget::currentRowChanged, this, &KeyboardPage::UpdateButtons);
    connect(newKey_, &QKeySequenceEdit::keySequenceChanged, this, &KeyboardPage::NewKeyChanged);
    // The box reports its key only when the recording ends; its text follows every key press, so
    // the page names the key's command at once.
    if (auto* text = newKey_->findChild<QLineEdit*>(); text != nullptr) {
        connect(text, &QLineEdit::textChanged, this, &KeyboardPage::NewKeyChanged);
    }
    connect(assign_, &QPushButton::clicked, this, [this] {
        // Clearing the edit on success emits keySequenceChanged, which empties the assigned-to
        // label and updates the buttons.
        if (customizer_.AssignKey(SelectedCommand(), newKey_->keySequence())) {
            newKey_->clear();
        }
    });
    connect(remove_, &QPushButton::clicked, this, [this] {
        if (const QListWidgetItem* key = keys_->currentItem(); key != nullptr) {
            // The stored portable text is parsed back into the key, independent of the platform's
            // displayed names.
            customizer_.RemoveKey(SelectedCommand(), QKeySequence(key->data(kKeyRole).toString()));
        }
    });
    connect(resetAll_, &QPushButton::clicked, &customizer_, &CommandBarCustomizer::ResetKeys);
    // A key change can move a key between commands, so both the key list and the new key's owner
    // are refreshed.
    connect(&customizer_, &CommandBarCustomizer::keysChanged, this, [this] {
        FillKeys();
        NewKeyChanged();
    });
    FillCommands();
}

bool KeyboardPage::SelectCategory(const QString& name) {
    return SelectEntry(*category_, name);
}

bool KeyboardPage::SelectCommand(const QString& text) {
    return SelectRow(*commands_, text);
}

int KeyboardPage::SelectedCommand() const {
    const QListWidgetItem* command = commands_->currentItem();
    // 0 stands for no command: no selection, or a key that is not a number; Assign stays disabled
    // for it.
    return command == nullptr ? 0 : command->data(kKeyRole).toString().toInt();
}

void KeyboardPage::FillCommands() {
    // An empty category combo gives empty text and so an empty command list.
    FillEntries(*commands_, customizer_, EntriesOf(customizer_, category_->currentText()));
    FillKeys();
}

void KeyboardPage::FillKeys() {
    keys_->clear();
    for (const QKeySequence& key : customizer_.Keys(SelectedCommand())) {
        // The native text is shown; the portable text is stored because the Remove button parses
        // it back.
        auto* item = new QListWidgetItem(key.toString(QKeySequence::NativeText), keys_);
        item->setData(kKeyRole, key.toString(QKeySequence::PortableText));
    }
    if (keys_->count() > 0) {
        keys_->setCurrentRow(0);
    }
    UpdateButtons();
}

void KeyboardPage::NewKeyChanged() {
    // One key combination per key: a second one pressed replaces the first.
    const QKeySequence key = newKey_->keySequence();
    // For example Ctrl+K followed by Ctrl+S keeps only Ctrl+S. Setting it emits
    // keySequenceChanged, which calls this method again with the single combination, so this call
    // stops here.
    if (key.count() > 1) {
        newKey_->setKeySequence(QKeySequence(key[key.count() - 1]));
        return;
    }
    const QString user = customizer_.KeyUser(key);
    if (key.isEmpty()) {
        assignedTo_->clear();
    } else if (user.isEmpty()) {
        assignedTo_->setText(QStringLiteral("Unassigned"));
    } else {
        assignedTo_->setText(QStringLiteral("Already assigned to %1").arg(user));
    }
    UpdateButtons();
}

void KeyboardPage::UpdateButtons() {
    const QKeySequence key = newKey_->keySequence();
    // A key already held by any command, this one included, leaves Assign disabled.
    assign_->setEnabled(SelectedCommand() != 0 && !key.isEmpty() && customizer_.KeyUser(key).isEmpty());
    remove_->setEnabled(keys_->currentItem() != nullptr);
}
