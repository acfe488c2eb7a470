// What the Customize dialog's "Commands" and "Keyboard" pages change: the commands on the frame's
// command bars (the menu bar, its menus and the toolbars) and the commands' keys.
//
// The customizer remembers the built-in arrangement of every bar and the built-in keys and menu
// texts of every command when it is made, so that both can be put back. A command, a built-in
// menu of the menu bar or a new, empty menu ("New Menu") is added to a toolbar or menu by its entry
// key (EntryKey*), through Add or by dropping the entry (MIME type kEntryMimeType) onto the bar
// while customizing. Qt keeps one item per action on a bar: adding a command that is already on
// the bar moves it.
//
// Neither arrangement nor keys are loaded at start-up: the toolbars always start in their built-in
// arrangement, and the keys belong to the same command bars' state.
//
// Threads: GUI thread only.
#pragma once

#include <QIcon>
#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <map>
#include <vector>

class QAction;
class QMenu;
class QMenuBar;
class QToolBar;
class QWidget;

// A category of the commands page: its name and its entries' keys.
struct CommandCategory {
    QString name;
    QStringList entries;
};

// A toolbar or menu the commands page adds to: its name ("View > Toolbars" for a submenu) and
// its widget.
struct CommandBarTarget {
    QString name;
    QWidget* bar;
};

class CommandBarCustomizer final : public QObject {
    Q_OBJECT

  public:
    // The MIME type of a dragged entry; its data is the entry key (UTF-8).
    static const QString kEntryMimeType;
    // The entry keys of a command id, of built-in menu n of the menu bar and of a new menu.
    static QString EntryKeyOfCommand(int id);
    static QString EntryKeyOfMenu(int index);
    static QString EntryKeyOfNewMenu();

    // commands: every command of the frame by id; keyHolder: the window whose keys work wherever
    // its focus is (a command given a key is added to it). The bars and commands outlive the
    // customizer (it is a child of keyHolder).
    CommandBarCustomizer(QMenuBar& menuBar, const std::vector<QToolBar*>& toolBars,
                         const std::map<int, QAction*>& commands, QWidget& keyHolder);
    ~CommandBarCustomizer() override;

    // --- commands page --------------------------------------------------------------------------

    // The menus of the menu bar (with their submenus' commands), "All Commands" (sorted by text),
    // "Built-in Menus" and "New Menu", as built.
    const std::vector<CommandCategory>& Categories() const { return categories_; }
    QString EntryText(const QString& key) const;
    QIcon EntryIcon(const QString& key) const;

    // The menu bar, the toolbars, the menus of the menu bar and their submenus, then the new menus.
    std::vector<CommandBarTarget> Targets() const;
    // The text an item of a bar shows in the dialog.
    static QString ItemText(const QAction& item);

    // Adds the entry to bar before the item before (appended when null or not on the bar). False,
    // with nothing changed, for an unknown entry or bar, or a menu put into itself.
    bool Add(const QString& key, QWidget* bar, QAction* before = nullptr);
    // Takes the item off the bar; false when it was not on it. A new menu taken off every bar
    // stays a target until the bars are reset.
    bool Remove(QWidget* bar, QAction* item);
    // Puts every bar back as built and deletes the new menus.
    void ResetBars();
    // While customizing, the bars take dropped entries.
    void SetCustomizing(bool on);
    bool Customizing() const { return customizing_; }

    // --- keyboard page --------------------------------------------------------------------------

    // The commands a key can be given (those with a text), sorted by text.
    const QStringList& KeyCommands() const { return keyCommands_; }
    QList<QKeySequence> Keys(int id) const;
    // The command that has the key, or 0.
    int KeyOwner(const QKeySequence& key) const;
    // What the key does now: the quoted text of the command that has it, the "View" menu for the
    // key that opens a menu of the menu bar, or empty when the key is free.
    QString KeyUser(const QKeySequence& key) const;
    // Gives the command the key (its menu item then shows its first key). False, with nothing
    // changed, for an empty key, an unknown command or a key that is not free (KeyUser).
    bool AssignKey(int id, const QKeySequence& key);
    bool RemoveKey(int id, const QKeySequence& key);
    // Puts every command's built-in keys and menu text back.
    void ResetKeys();

    // The command of an id, or null.
    QAction* Command(int id) const;

  signals:
    void barsChanged();
    void keysChanged();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct BuiltInKeys {
        QString text;
        QList<QKeySequence> keys;
    };

    void ShowKeysInText(int id);
    void Watch(QWidget* bar, bool on);
    bool IsTarget(const QWidget* bar) const;

    QMenuBar& menuBar_;
    std::vector<QToolBar*> toolBars_;
    std::map<int, QAction*> commands_;
    QWidget& keyHolder_;
    std::vector<QMenu*> topMenus_;
    std::vector<CommandBarTarget> builtInMenus_;
    std::vector<QPointer<QMenu>> newMenus_;
    std::vector<std::pair<QWidget*, QList<QAction*>>> builtInBars_;
    std::map<int, BuiltInKeys> builtInKeys_;
    std::vector<CommandCategory> categories_;
    QStringList keyCommands_;
    bool customizing_ = false;
};
