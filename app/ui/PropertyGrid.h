// A property grid: named values in two columns (name, value) under collapsible categories, with a
// help pane below that shows the selected row's caption and description.
//
// Rows (PropertyGridItem):
// - categories: top-level headings drawn across both columns; they hold rows and edit nothing;
// - text rows: a free text value;
// - number rows: a signed 32-bit value, shown in decimal; a row may be bound to an int32_t
//   variable, which then receives every number the user enters;
// - any row may be read-only (its value is shown in grey and cannot be edited), and any row may
//   hold rows of its own.
// A text or number row may carry a slider range (AddSlider): its editor then shows a slider beside
// the field, and a number row's entries are held inside the range.
//
// Editing: a click on the selected row's value, a double click, F2 or typing opens the row's
// in-place editor in the value column (objectName "PropertyGridEditor"; its field is a QLineEdit
// for text rows and a QSpinBox for number rows, each named by the row's caption). Enter, or moving
// to another row, stores the entry; Escape drops it. A stored entry that changes the row's value
// emits ItemValueChanged once; an entry equal to the old value emits nothing. Values set by code
// (SetValue, SetNumber) emit nothing.
//
// Ownership: the grid owns its categories, each row owns the rows it holds. Pointers to rows stay
// valid until ResetContent or the grid's destruction.
//
// Threads: GUI thread only.
#pragma once

#include <QString>
#include <QTreeWidgetItem>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

class QLabel;
class QTreeWidget;
class PropertyGrid;

// The slider range of a row.
class PropertyGridSlider {
  public:
    PropertyGridSlider(std::int32_t minimum, std::int32_t maximum);

    std::int32_t Minimum() const { return minimum_; }
    std::int32_t Maximum() const { return maximum_; }
    // A minimum above the maximum is swapped with it.
    void SetRange(std::int32_t minimum, std::int32_t maximum);

  private:
    std::int32_t minimum_;
    std::int32_t maximum_;
};

// One row of a property grid. Change rows through these functions, not through QTreeWidgetItem's.
class PropertyGridItem final : public QTreeWidgetItem {
  public:
    enum class Kind { kCategory, kText, kNumber };

    Kind GetKind() const { return kind_; }
    PropertyGrid* Grid() const { return grid_; }

    QString Caption() const;
    void SetCaption(const QString& caption);
    // The help text that the help pane shows while the row is selected.
    QString Description() const { return description_; }
    void SetDescription(const QString& description);

    // Categories are always read-only.
    bool IsReadOnly() const;
    void SetReadOnly(bool readOnly);

    // The value column's text: a text row's text, a number row's number in decimal, empty for a
    // category.
    QString Value() const;
    // Text rows: the new text. Number rows: a whole decimal number (surrounding blanks allowed)
    // within the row's range sets the number (and a bound variable); any other text is refused.
    // Categories refuse every text. True when the row now shows text. Emits nothing.
    bool SetValue(const QString& text);

    // Number rows: the number (0 for other rows).
    std::int32_t Number() const { return number_; }
    // Number rows: sets the number, held inside the slider range when the row has one, and writes
    // it to a bound variable; emits nothing. Ignored by other rows.
    void SetNumber(std::int32_t number);
    // Number rows: binds the row to variable (null unbinds): the row takes the variable's value
    // now, and every number set later (by the user, SetNumber or SetValue) is written to it; a
    // user's entry is written before ItemValueChanged. The variable must outlive the binding.
    // Ignored by other rows.
    void BindNumber(std::int32_t* variable);
    std::int32_t* BoundNumber() const { return bound_; }

    // Adds the slider range to a text or number row (replacing one it had) and returns it; a
    // number row's number is held inside the new range. Null for a category.
    PropertyGridSlider* AddSlider(std::int32_t minimum, std::int32_t maximum);
    // The row's slider range; null when it has none.
    PropertyGridSlider* Slider() const { return slider_.get(); }

    // Rows held by this row, in order of adding. Each returns the new row.
    PropertyGridItem* AddTextRow(const QString& caption, const QString& text = {});
    PropertyGridItem* AddNumberRow(const QString& caption, std::int32_t number = 0);

    // The row holding this one (null for a category), and the rows this one holds.
    PropertyGridItem* ParentRow() const;
    int ChildRowCount() const { return childCount(); }
    PropertyGridItem* ChildRow(int position) const;
    bool HasChildRows() const { return childCount() > 0; }
    std::vector<PropertyGridItem*> ChildRows() const;

    void Expand();
    void Collapse();
    bool IsExpanded() const { return isExpanded(); }

  private:
    friend class PropertyGrid;
    friend class PropertyGridDelegate;

    PropertyGridItem(PropertyGrid* grid, Kind kind, const QString& caption);
    PropertyGridItem* AddRow(Kind kind, const QString& caption);
    void ShowValue(const QString& text);
    void ShowReadOnly();
    void ClampToSlider();

    PropertyGrid* grid_;
    Kind kind_;
    QString description_;
    bool readOnly_ = false;
    std::int32_t number_ = 0;
    std::int32_t* bound_ = nullptr;
    std::unique_ptr<PropertyGridSlider> slider_;
};

class PropertyGrid final : public QWidget {
    Q_OBJECT

  public:
    explicit PropertyGrid(QWidget* parent = nullptr);
    ~PropertyGrid() override;

    // Adds a category at the end and returns it; it opens expanded.
    PropertyGridItem* AddCategory(const QString& caption, const QString& description = {});
    // The categories, in order of adding.
    std::vector<PropertyGridItem*> Categories() const;
    // Removes every row; the help pane goes blank.
    void ResetContent();

    // The selected row (null when none), and selecting one (null clears the selection); the help
    // pane follows the selection.
    PropertyGridItem* SelectedItem() const;
    void SelectItem(PropertyGridItem* item);
    // Opens the in-place editor of an editable text or number row and gives it the focus; false
    // for categories, read-only rows and rows of another grid.
    bool EditItem(PropertyGridItem* item);

    // The help pane: shown by default; its height in pixels.
    void SetHelpVisible(bool visible);
    bool IsHelpVisible() const;
    void SetHelpHeight(int pixels);
    // What the help pane shows: the selected row's caption and description.
    QString HelpCaption() const;
    QString HelpText() const;

    // Width of the name column in pixels.
    void SetNameColumnWidth(int pixels);
    int NameColumnWidth() const;

    // The tree of rows (column 0 names, column 1 values); its accessible name is "Properties"
    // unless the owner gives it another.
    QTreeWidget* Tree() const { return tree_; }

  signals:
    // The user stored a new value in item (for a bound number row, after the variable was
    // written). Emitted on the GUI thread from within the edit; the handler may read and change
    // rows, but must not remove item's row or reset the grid before returning.
    void ItemValueChanged(PropertyGridItem* item);

  private:
    friend class PropertyGridItem;
    friend class PropertyGridDelegate;

    // Stores an editor's entry in item; emits ItemValueChanged when the value changed.
    void StoreEntry(PropertyGridItem* item, const QString& text);
    void ShowHelp(PropertyGridItem* item);

    QTreeWidget* tree_;
    QWidget* help_;
    QLabel* helpCaption_;
    QLabel* helpText_;
};
