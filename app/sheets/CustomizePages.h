// The Customize dialog's "Commands" and "Keyboard" pages over a CommandBarCustomizer.
//
// "Commands": the categories and their commands (icons and texts of the frame's commands); a
// command is dragged onto a toolbar or the menu bar, or added with "Add" to the toolbar or menu
// chosen in "Toolbar or menu:" (after its item selected in "Contents:", else at its end). "Remove"
// (or Delete in "Contents:") takes the selected item off; "Reset" puts every bar back as built.
//
// "Keyboard": a category's commands and each command's keys; a key pressed in "Press new shortcut
// key:" is assigned with "Assign" unless another command has it (the page names that command and
// "Assign" stays disabled); "Remove" takes the selected key off, "Reset All" puts every built-in
// key back.
//
// Every control carries its label's text as accessible name and its role as objectName.
//
// Threads: GUI thread only.
#pragma once

#include <QListWidget>
#include <QWidget>

class CommandBarCustomizer;
class QComboBox;
class QKeySequenceEdit;
class QLabel;
class QPushButton;

// A list of entries that drags its entry's key (CommandBarCustomizer::kEntryMimeType).
class CommandEntryList final : public QListWidget {
    Q_OBJECT

  public:
    explicit CommandEntryList(QWidget* parent = nullptr);

  protected:
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QList<QListWidgetItem*>& items) const override;
    void startDrag(Qt::DropActions supportedActions) override;
};

class CommandsPage final : public QWidget {
    Q_OBJECT

  public:
    explicit CommandsPage(CommandBarCustomizer& customizer, QWidget* parent = nullptr);

    QListWidget* Categories() const { return categories_; }
    CommandEntryList* Commands() const { return commands_; }
    QComboBox* Target() const { return target_; }
    QListWidget* Contents() const { return contents_; }
    QPushButton* AddButton() const { return add_; }
    QPushButton* RemoveButton() const { return remove_; }
    QPushButton* ResetButton() const { return reset_; }
    QLabel* Status() const { return status_; }

    // Selects a category, a command and a target by their texts; false when there is none.
    bool SelectCategory(const QString& name);
    bool SelectCommand(const QString& text);
    bool SelectTarget(const QString& name);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void FillCommands();
    void FillTargets();
    void FillContents();
    void AddSelected();
    void RemoveSelected();
    void UpdateButtons();
    QWidget* TargetBar() const;

    CommandBarCustomizer& customizer_;
    QListWidget* categories_;
    CommandEntryList* commands_;
    QComboBox* target_;
    QListWidget* contents_;
    QPushButton* add_;
    QPushButton* remove_;
    QPushButton* reset_;
    QLabel* status_;
};

class KeyboardPage final : public QWidget {
    Q_OBJECT

  public:
    explicit KeyboardPage(CommandBarCustomizer& customizer, QWidget* parent = nullptr);

    QComboBox* Category() const { return category_; }
    QListWidget* Commands() const { return commands_; }
    QListWidget* Keys() const { return keys_; }
    QKeySequenceEdit* NewKey() const { return newKey_; }
    QLabel* AssignedTo() const { return assignedTo_; }
    QPushButton* AssignButton() const { return assign_; }
    QPushButton* RemoveButton() const { return remove_; }
    QPushButton* ResetAllButton() const { return resetAll_; }

    // Selects a category and a command by their texts; false when there is none.
    bool SelectCategory(const QString& name);
    bool SelectCommand(const QString& text);

  private:
    void FillCommands();
    void FillKeys();
    void NewKeyChanged();
    int SelectedCommand() const;
    void UpdateButtons();

    CommandBarCustomizer& customizer_;
    QComboBox* category_;
    QListWidget* commands_;
    QListWidget* keys_;
    QKeySequenceEdit* newKey_;
    QLabel* assignedTo_;
    QPushButton* assign_;
    QPushButton* remove_;
    QPushButton* resetAll_;
};
