// A flat report: a read-only list of rows in columns over a table model, the look of the
// program's report controls (the message log, the register grid). No tree decoration, whole rows
// selected, no sorting, a thin sunken border, and dotted horizontal grid lines between rows (no
// vertical lines).
//
// Threads: GUI thread only.
#pragma once

#include <QTreeView>

#include <span>

class ReportView : public QTreeView {
  public:
    explicit ReportView(QWidget* parent = nullptr);

    // Sets the columns' widths in pixels, in column order; call after the model is set. The
    // stretched column (if any) takes the room the others leave.
    void SetColumnWidths(std::span<const int> widths);

    // The column that fills the view's width; -1 for none (the default).
    void SetStretchColumn(int column);

  protected:
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override;
};
