// A report grid: a ReportView over a ReportModel with the model's columns (widths, visibility,
// automatic sizing, alignments), group headings drawn across the row and opened as they come,
// coloured items, in-place edits of editable items and in-place buttons.
//
// Editing: double click, a click on the focused row's editable item, F2 or typing start the
// editor; F2 and typing on a row whose focused item is read-only edit the row's first editable
// item. An editor closed without a change by the user (nothing typed) reports no edit. What the
// user types reaches the model's edit handler (ReportModel::SetEditHandler).
//
// In-place buttons: drawn at the right edge of their item, the width the item gives; a left
// click on one focuses its row and reports ItemButtonClicked on release over the same button. A
// button press starts no edit. F4 on a row reports ItemButtonClicked for its button (the focused
// item's, else the row's first shown one), so that the keyboard reaches what the buttons open.
//
// Threads: GUI thread only.
#pragma once

#include <QPersistentModelIndex>

#include "ui/ReportModel.h"
#include "ui/ReportView.h"

class ReportGrid final : public ReportView {
    Q_OBJECT

  public:
    // Shows model, which must outlive the grid.
    explicit ReportGrid(ReportModel* model, QWidget* parent = nullptr);

    ReportModel* Model() const { return model_; }

    // The record of the focused row; -1 when none (or a group heading) has the focus.
    int FocusedRecord() const;

    // Where the in-place button of a record's item is drawn, in viewport coordinates; empty when
    // the item has no button or is not in view.
    QRect ItemButtonRect(int record, int column) const;

    // The rectangle of an in-place button in an item's rectangle.
    static QRect ButtonRect(const QRect& itemRect, int buttonWidth);

    // Whether the button of index is held down (for drawing it sunken).
    bool IsButtonPressed(const QModelIndex& index) const {
        return pressedButton_.isValid() && pressedButton_ == index;
    }

  signals:
    // The focus moved to another record's row.
    void FocusedRecordChanged(int record);
    // The in-place button of a record's item was clicked.
    void ItemButtonClicked(int record, int column);

  protected:
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // The item of the focused row whose in-place button F4 presses; invalid when none.
    QModelIndex KeyboardButton() const;
    // The item under position whose in-place button lies there; invalid when none.
    QModelIndex ButtonAt(const QPoint& position) const;
    void ApplyColumns();
    void OpenGroups(int first, int last);

    ReportModel* model_;
    QPersistentModelIndex pressedButton_;
    int focusedRecord_ = -1;
};
