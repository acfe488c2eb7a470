// The commands on the frame's command bars and the commands' keys, as the Customize dialog
// changes them.
#include "sheets/CommandBarCustomizer.h"

#include <QAction>
#include <QComboBox>
#include <QDropEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

#include <algorithm>

namespace {

// Entry keys: a command's key is its id in decimal, a built-in menu's key is this prefix and its
// index in topMenus_, and the single new-menu key stands for a fresh menu made at each Add.
const QString kMenuKeyPrefix = QStringLiteral("menu:");
const QString kNewMenuKey = QStringLiteral("new-menu");
const QString kNewMenuTitle = QStringLiteral("New Menu");

// A menu text without accelerator marks and without the shortcut after its tab.
QString PlainText(const QString& text) {
    // Only the part before the first tab counts, so "Save &As...\tCtrl+Shift+S" becomes "Save
    // As...".
    QString plain = text.section(QLatin1Char('\t'), 0, 0);
    // A doubled ampersand is a literal one: it is parked as a control character while the single
    // accelerator marks are removed, so "Fish && &Chips" ends as "Fish & Chips".
    plain.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    plain.remove(QLatin1Char('&'));
    plain.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return plain.trimmed();
}

// The menu and every menu below it, depth first.
void CollectMenus(QMenu* menu, const QString& path, std::vector<CommandBarTarget>& menus) {
    // The menu itself comes first, then each submenu with its title appended after " > ", so
    // "View" is followed by "View > Toolbars".
    menus.push_back({path, menu});
    for (QAction* item : menu->actions()) {
        if (item->menu() != nullptr) {
            CollectMenus(item->menu(), path + QStringLiteral(" > ") + PlainText(item->menu()->title()),
                         menus);
        }
    }
}

// True when inner is menu or lies (through submenus) in menu.
bool MenuHolds(const QMenu* menu, const QWidget* inner, int depth = 0) {
    if (menu == inner) {
        return true;
    }
    // Menus put into each other by hand cannot nest deeper than the menus there are; the limit
    // only guards the walk.
    if (depth > 64) {
        return false;
    }
    const QList<QAction*> items = menu->actions();
    // Any submenu holding inner anywhere below it makes the answer true; separators and plain
    // commands have no menu and are passed over.
    return std::any_of(items.begin(), items.end(), [&](const QAction* item) {
        return item->menu() != nullptr && MenuHolds(item->menu(), inner, depth + 1);
    });
}

// The item of a bar at a point of the bar, or null.
QAction* ItemAt(QWidget* bar, const QPoint& at) {
    // Only the three bar kinds can name an item; for any other widget the result is null, which
    // Add reads as "append".
    if (auto* toolBar = qobject_cast<QToolBar*>(bar)) {
        return toolBar->actionAt(at);
    }
    if (auto* menu = qobject_cast<QMenu*>(bar)) {
        return menu->actionAt(at);
    }
    if (auto* menuBar = qobject_cast<QMenuBar*>(bar)) {
        return menuBar->actionAt(at);
    }
    return nullptr;
}

}  // namespace

const QString CommandBarCustomizer::kEntryMimeType = QStringLiteral("application/x-kinetra-command-entry");

QString CommandBarCustomizer::EntryKeyOfCommand(int id) {
    return QString::number(id);
}

QString CommandBarCustomizer::EntryKeyOfMenu(int index) {
    return kMenuKeyPrefix + QString::number(index);
}

QString CommandBarCustomizer::EntryKeyOfNewMenu() {
    return kNewMenuKey;
}

CommandBarCustomizer::CommandBarCustomizer(QMenuBar& menuBar, const std::vector<QToolBar*>& toolBars,
                                           const std::map<int, QAction*>& commands, QWidget& keyHolder)
    : QObject(&keyHolder), menuBar_(menuBar), toolBars_(toolBars), keyHolder_(keyHolder) {
    // ids maps each kept command back to its id, so the categories below can turn a menu's items
    // into entry keys.
    std::map<const QAction*, int> ids;
    // Null actions, toolbar controls and commands whose text is empty after PlainText are dropped
    // here, so they appear in no category and can take no key.
    for (const auto& [id, command] : commands) {
        // Controls on a toolbar (a list, a label) are items of their bar only, not commands.
        if (command != nullptr && qobject_cast<QWidgetAction*>(command) == nullptr &&
            !PlainText(command->text()).isEmpty()) {
            commands_[id] = command;
            ids[command] = id;
            // The built-in text and keys are recorded before anything can change them; ResetKeys
            // and ShowKeysInText both rebuild from this copy.
            builtInKeys_[id] = {command->text(), command->shortcuts()};
        }
    }

    // Each submenu of the menu bar becomes a top menu whose index is its built-in-menu entry key,
    // and it and its submenus become targets named from the menu bar's window title T, e.g. "T >
    // View > Toolbars".
    for (QAction* item : menuBar_.actions()) {
        if (item->menu() != nullptr) {
            topMenus_.push_back(item->menu());
            CollectMenus(item->menu(),
                         menuBar_.windowTitle() + QStringLiteral(" > ") + PlainText(item->menu()->title()),
                         builtInMenus_);
        }
    }
    // Each bar's item list is copied now, so ResetBars can compare against it and put it back; new
    // menus made later are not in it.
    builtInBars_.emplace_back(&menuBar_, menuBar_.actions());
    for (QToolBar* bar : toolBars_) {
        builtInBars_.emplace_back(bar, bar->actions());
    }
    for (const CommandBarTarget& menu : builtInMenus_) {
        builtInBars_.emplace_back(menu.bar, menu.bar->actions());
    }

    // Entries compare by their plain texts ignoring case, so "about" sorts before "Exit".
    const auto byText = [this](const QString& left, const QString& right) {
        return EntryText(left).compare(EntryText(right), Qt::CaseInsensitive) < 0;
    };
    for (QMenu* menu : topMenus_) {
        std::vector<CommandBarTarget> below;
        // The path is not used here; only the menus reached matter.
        CollectMenus(menu, {}, below);
        CommandCategory category{PlainText(menu->title()), {}};
        // A category lists the commands of the menu and all its submenus in menu order, each once
        // even when it sits in two submenus; separators, submenus and controls are not in ids and
        // are skipped.
        for (const CommandBarTarget& part : below) {
            for (const QAction* item : part.bar->actions()) {
                const auto found = ids.find(item);
                if (found != ids.end() && !category.entries.contains(EntryKeyOfCommand(found->second))) {
                    category.entries.append(EntryKeyOfCommand(found->second));
                }
            }
        }
        categories_.push_back(category);
    }
    // commands_ is ordered by id; the sort then puts the keyboard page's list and "All Commands"
    // in text order.
    for (const auto& [id, command] : commands_) {
        keyCommands_.append(EntryKeyOfCommand(id));
    }
    std::sort(keyCommands_.begin(), keyCommands_.end(), byText);
    categories_.push_back({QStringLiteral("All Commands"), keyCommands_});
    CommandCategory menus{QStringLiteral("Built-in Menus"), {}};
    // One entry per top menu, in the menu bar's order, so entry n is topMenus_[n].
    for (std::size_t index = 0; index < topMenus_.size(); ++index) {
        menus.entries.append(EntryKeyOfMenu(static_cast<int>(index)));
    }
    categories_.push_back(menus);
    categories_.push_back({kNewMenuTitle, {kNewMenuKey}});
}

CommandBarCustomizer::~CommandBarCustomizer() = default;

QAction* CommandBarCustomizer::Command(int id) const {
    const auto found = commands_.find(id);
    return found == commands_.end() ? nullptr : found->second;
}

QString CommandBarCustomizer::EntryText(const QString& key) const {
    if (key == kNewMenuKey) {
        return kNewMenuTitle;
    }
    if (key.startsWith(kMenuKeyPrefix)) {
        const std::size_t index = key.mid(kMenuKeyPrefix.size()).toUInt();
        // An index past the last top menu gives an empty text.
        return index < topMenus_.size() ? PlainText(topMenus_[index]->title()) : QString();
    }
    const QAction* command = Command(key.toInt());
    // The name comes from the text kept at construction, not the action's current text.
    return command == nullptr ? QString() : PlainText(builtInKeys_.at(key.toInt()).text);
}

QIcon CommandBarCustomizer::EntryIcon(const QString& key) const {
    // The command's current icon; a key that names no command gives a null icon.
    const QAction* command = Command(key.toInt());
    return command == nullptr ? QIcon() : command->icon();
}

std::vector<CommandBarTarget> CommandBarCustomizer::Targets() const {
    // Built fresh at each call, so a new menu added by Add appears at once and a deleted one drops
    // out.
    std::vector<CommandBarTarget> targets;
    targets.push_back({menuBar_.windowTitle(), &menuBar_});
    for (QToolBar* bar : toolBars_) {
        targets.push_back({bar->windowTitle(), bar});
    }
    targets.insert(targets.end(), builtInMenus_.begin(), builtInMenus_.end());
    // Numbers follow the position in newMenus_, deleted menus included, so the third new menu
    // stays "New Menu 3" after the second is deleted; the first has no number.
    int number = 0;
    for (const QPointer<QMenu>& menu : newMenus_) {
        ++number;
        if (menu != nullptr) {
            // New menus share their title; the dialog tells them apart by number.
            targets.push_back(
                {number == 1 ? kNewMenuTitle : kNewMenuTitle + QStringLiteral(" %1").arg(number),
                 menu.data()});
        }
    }
    return targets;
}

bool CommandBarCustomizer::IsTarget(const QWidget* bar) const {
    // Only widgets listed by Targets count, so a bar outside the frame's command bars is refused
    // by Add and Remove.
    const std::vector<CommandBarTarget> targets = Targets();
    return bar != nullptr && std::any_of(targets.begin(), targets.end(),
                                         [bar](const CommandBarTarget& target) { return target.bar == bar; });
}

QString CommandBarCustomizer::ItemText(const QAction& item) {
    if (item.isSeparator()) {
        return QStringLiteral("(separator)");
    }
    if (item.menu() != nullptr) {
        return PlainText(item.menu()->title());
    }
    QString text = PlainText(item.text());
    const auto* control = qobject_cast<const QWidgetAction*>(&item);
    // A widget action on a toolbar has no text of its own, so the name is looked for on its
    // widget.
    if (text.isEmpty() && control != nullptr && control->defaultWidget() != nullptr) {
        // A control on a toolbar: a label's text, else the name its label gives it.
        QWidget* widget = control->defaultWidget();
        if (const auto* label = qobject_cast<const QLabel*>(widget)) {
            text = label->text();
        } else {
            // The text of the label it is the buddy of, as assistive technology names it.
            const QList<QLabel*> labels = widget->parentWidget() == nullptr
                                              ? QList<QLabel*>()
                                              : widget->parentWidget()->findChildren<QLabel*>();
            // When several labels name the widget as buddy, the last one found wins; a label
            // "&Port:" with a combo box as buddy gives "Port list".
            for (const QLabel* caption : labels) {
                if (caption->buddy() == widget) {
                    text = PlainText(caption->text());
                }
            }
            if (text.endsWith(QLatin1Char(':'))) {
                text.chop(1);
            }
            if (text.isEmpty()) {
                text = widget->accessibleName();
            } else if (qobject_cast<const QComboBox*>(widget) != nullptr) {
                text += QStringLiteral(" list");
            }
        }
    }
    // An item that ends with no text at all shows its objectName.
    return text.isEmpty() ? item.objectName() : text;
}

bool CommandBarCustomizer::Add(const QString& key, QWidget* bar, QAction* before) {
    if (!IsTarget(bar)) {
        return false;
    }
    QAction* item = nullptr;
    // Each Add of the new-menu entry makes a fresh, empty menu owned by keyHolder_; it is watched
    // at once when customizing is on, so entries can be dropped into it straight away.
    if (key == kNewMenuKey) {
        auto* menu = new QMenu(kNewMenuTitle, &keyHolder_);
        menu->setObjectName(QStringLiteral("NewMenu"));
        menu->menuAction()->setObjectName(QStringLiteral("NewMenu"));
        newMenus_.emplace_back(menu);
        Watch(menu, customizing_);
        item = menu->menuAction();
    } else if (key.startsWith(kMenuKeyPrefix)) {
        const std::size_t index = key.mid(kMenuKeyPrefix.size()).toUInt();
        // An index past the last top menu is refused.
        if (index >= topMenus_.size()) {
            return false;
        }
        // Putting the View menu into its own Toolbars submenu fails, since MenuHolds finds that
        // submenu inside View.
        QMenu* menu = topMenus_[index];
        // A menu inside itself would open without end.
        if (auto* inMenu = qobject_cast<QMenu*>(bar); inMenu != nullptr && MenuHolds(menu, inMenu)) {
            return false;
        }
        item = menu->menuAction();
    } else {
        // A key that is not a whole number, or names no kept command, is refused with nothing
        // changed.
        bool number = false;
        const int id = key.toInt(&number);
        item = number ? Command(id) : nullptr;
        if (item == nullptr) {
            return false;
        }
    }
    // Dropping an item onto itself leaves the bar as it is and counts as done, without
    // barsChanged.
    if (item == before) {
        return true;
    }
    // A before that is not on this bar is treated as null, so the item is appended.
    bar->insertAction(bar->actions().contains(before) ? before : nullptr, item);
    if (auto* toolBar = qobject_cast<QToolBar*>(bar); toolBar != nullptr && item->menu() != nullptr) {
        // A menu on a toolbar drops down at a click.
        if (auto* button = qobject_cast<QToolButton*>(toolBar->widgetForAction(item))) {
            button->setPopupMode(QToolButton::InstantPopup);
        }
    }
    emit barsChanged();
    return true;
}

bool CommandBarCustomizer::Remove(QWidget* bar, QAction* item) {
    if (!IsTarget(bar) || item == nullptr || !bar->actions().contains(item)) {
        return false;
    }
    // Only the item leaves the bar; the action and a new menu's QMenu stay alive.
    bar->removeAction(item);
    emit barsChanged();
    return true;
}

void CommandBarCustomizer::ResetBars() {
    // Bars still matching their built-in list are skipped; the others are emptied and refilled,
    // restoring both their items and their order.
    for (const auto& [bar, items] : builtInBars_) {
        if (bar->actions() == items) {
            continue;
        }
        for (QAction* item : bar->actions()) {
            bar->removeAction(item);
        }
        bar->addActions(items);
    }
    // Deleting a new menu also deletes its menu action, which Qt takes off every bar holding it;
    // QPointer entries already null delete nothing.
    for (const QPointer<QMenu>& menu : newMenus_) {
        delete menu.data();
    }
    newMenus_.clear();
    // Emitted even when no bar differed.
    emit barsChanged();
}

void CommandBarCustomizer::SetCustomizing(bool on) {
    // A repeat of the current state returns at once.
    if (on == customizing_) {
        return;
    }
    customizing_ = on;
    // Only the targets present now are switched; a new menu made later picks up the state in Add.
    for (const CommandBarTarget& target : Targets()) {
        Watch(target.bar, on);
    }
}

void CommandBarCustomizer::Watch(QWidget* bar, bool on) {
    if (on) {
        // The filter and setAcceptDrops go together: without acceptDrops the bar would get no drag
        // events for the filter to see.
        bar->installEventFilter(this);
    } else {
        bar->removeEventFilter(this);
    }
    bar->setAcceptDrops(on);
}

bool CommandBarCustomizer::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop) {
        return QObject::eventFilter(watched, event);
    }
    auto* drop = static_cast<QDropEvent*>(event);
    // Drags that carry no entry key, or arrive while customizing is off, are left to the bar.
    if (!customizing_ || drop->mimeData() == nullptr || !drop->mimeData()->hasFormat(kEntryMimeType)) {
        return QObject::eventFilter(watched, event);
    }
    // A dropped entry is a copy: the list keeps it.
    drop->setDropAction(Qt::CopyAction);
    // Enter and move events must be accepted for Qt to deliver the drop; returning true keeps the
    // bar from acting on them.
    if (type != QEvent::Drop) {
        drop->accept();
        return true;
    }
    auto* bar = qobject_cast<QWidget*>(watched);
    const QString key = QString::fromUtf8(drop->mimeData()->data(kEntryMimeType));
    // The item under the drop point becomes before, so an entry dropped on an item lands in front
    // of it and one dropped on empty space is appended; true is returned either way.
    if (Add(key, bar, ItemAt(bar, drop->position().toPoint()))) {
        drop->accept();
    } else {
        drop->ignore();
    }
    return true;
}

QList<QKeySequence> CommandBarCustomizer::Keys(int id) const {
    const QAction* command = Command(id);
    return command == nullptr ? QList<QKeySequence>() : command->shortcuts();
}

int CommandBarCustomizer::KeyOwner(const QKeySequence& key) const {
    if (key.isEmpty()) {
        return 0;
    }
    // Commands are searched in id order and the first holding the key answers; 0 means none.
    for (const auto& [id, command] : commands_) {
        if (command->shortcuts().contains(key)) {
            return id;
        }
    }
    return 0;
}

QString CommandBarCustomizer::KeyUser(const QKeySequence& key) const {
    if (const int owner = KeyOwner(key); owner != 0) {
        // The owner's entry text in quotes, e.g. "\"Open\"".
        return QStringLiteral("\"%1\"").arg(EntryText(EntryKeyOfCommand(owner)));
    }
    // Alt and a menu's marked letter open that menu of the menu bar.
    for (const QMenu* menu : topMenus_) {
        // QKeySequence::mnemonic gives Alt and the marked letter, so a title "&View" makes Alt+V
        // answer `the "View" menu`.
        if (!key.isEmpty() && QKeySequence::mnemonic(menu->title()) == key) {
            return QStringLiteral("the \"%1\" menu").arg(PlainText(menu->title()));
        }
    }
    return {};
}

bool CommandBarCustomizer::AssignKey(int id, const QKeySequence& key) {
    QAction* command = Command(id);
    // A key already held by any command, this one included, or opening a menu is refused.
    if (command == nullptr || key.isEmpty() || !KeyUser(key).isEmpty()) {
        return false;
    }
    // The new key goes last, so the first key, the one the menu text shows, stays as it was unless
    // the command had none.
    QList<QKeySequence> keys = command->shortcuts();
    keys.append(key);
    command->setShortcuts(keys);
    // The frame holds the command, so its keys work wherever the focus is in the window.
    keyHolder_.addAction(command);
    ShowKeysInText(id);
    emit keysChanged();
    return true;
}

bool CommandBarCustomizer::RemoveKey(int id, const QKeySequence& key) {
    QAction* command = Command(id);
    if (command == nullptr) {
        return false;
    }
    QList<QKeySequence> keys = command->shortcuts();
    // removeAll returns how many were taken out; none means the command never had the key, and
    // nothing is changed or signalled.
    if (keys.removeAll(key) == 0) {
        return false;
    }
    command->setShortcuts(keys);
    ShowKeysInText(id);
    emit keysChanged();
    return true;
}

void CommandBarCustomizer::ResetKeys() {
    // Every command kept at construction gets its recorded keys and full text back, which also
    // drops the key suffix ShowKeysInText added.
    for (const auto& [id, builtIn] : builtInKeys_) {
        QAction* command = commands_.at(id);
        command->setShortcuts(builtIn.keys);
        command->setText(builtIn.text);
    }
    emit keysChanged();
}

void CommandBarCustomizer::ShowKeysInText(int id) {
    QAction* command = commands_.at(id);
    // The text is rebuilt from the built-in part before its tab, never from the current text, so
    // repeated calls do not pile up suffixes: built-in "&Open\tCtrl+O" with Ctrl+O removed and F3
    // given becomes "&Open\tF3", and with no keys just "&Open".
    QString text = builtInKeys_.at(id).text.section(QLatin1Char('\t'), 0, 0);
    const QList<QKeySequence> keys = command->shortcuts();
    if (!keys.isEmpty()) {
        // Only the first key is shown, in the platform's native form.
        text += QLatin1Char('\t') + keys.first().toString(QKeySequence::NativeText);
    }
    command->setText(text);
}
