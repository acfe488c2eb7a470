// The command bars' Customize dialog, a sheet of three pages. "Toolbars": which toolbars and which
// docking panes show, and a reset of toolbars, status bar and panes to the built-in layout (a
// change applies as its box is checked). "Commands" and "Keyboard" (CustomizePages.h): the
// commands on the toolbars and menus, and the commands' keys. "Close" ends the dialog. What it
// changes it asks of its host (the main frame); while it is open the command bars take dropped
// commands.
//
// Each box carries the toolbar's or pane's id as objectName and its title as accessible name.
//
// Threads: GUI thread only.
#pragma once

#include <QDialog>
#include <QString>

#include <map>
#include <vector>

class CommandBarCustomizer;
class CommandsPage;
class KeyboardPage;
class QCheckBox;
class QPushButton;
class QTabWidget;

// A toolbar or pane the dialog lists.
struct CustomizeItem {
    int id;
    QString title;
};

// What the dialog changes.
class CustomizeHost {
  public:
    virtual ~CustomizeHost() = default;
    virtual std::vector<CustomizeItem> ToolBars() const = 0;
    virtual bool ToolBarShown(int id) const = 0;
    virtual void ShowToolBar(int id, bool shown) = 0;
    virtual std::vector<CustomizeItem> Panes() const = 0;
    // An open pane shows docked or as its tab on its frame edge.
    virtual bool PaneOpen(int id) const = 0;
    virtual void OpenPane(int id, bool open) = 0;
    virtual void ResetLayout() = 0;
    // The commands on the command bars and their keys.
    virtual CommandBarCustomizer& CommandBars() = 0;
};

class CustomizeDialog final : public QDialog {
    Q_OBJECT

  public:
    explicit CustomizeDialog(CustomizeHost& host, QWidget* parent = nullptr);
    ~CustomizeDialog() override;

    QTabWidget* Pages() const { return pages_; }
    CommandsPage* Commands() const { return commands_; }
    KeyboardPage* Keyboard() const { return keyboard_; }

    // The box of a toolbar or pane id, or null.
    QCheckBox* ToolBarBox(int id) const;
    QCheckBox* PaneBox(int id) const;
    QPushButton* ResetButton() const { return reset_; }
    QPushButton* CloseButton() const { return close_; }

    // Checks the boxes as the host's toolbars and panes are now.
    void Reload();

  private:
    CustomizeHost& host_;
    std::map<int, QCheckBox*> toolBars_;
    std::map<int, QCheckBox*> panes_;
    QTabWidget* pages_;
    CommandsPage* commands_;
    KeyboardPage* keyboard_;
    QPushButton* reset_;
    QPushButton* close_;
};
