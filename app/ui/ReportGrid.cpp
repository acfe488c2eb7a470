/*
 * Shows a ReportModel as a tree view with the model's column settings, group headings painted as
 * full-width bold captions, and push buttons drawn inside items. The delegate paints each item's
 * text to the left of its button and draws the button with the widget style, asking the grid
 * whether that button is held. From press to release the grid's mouse handlers keep the held
 * button in pressedButton_, and they emit ItemButtonClicked only when the release lands on the
 * same button; F4 reaches the same signal through KeyboardButton. currentChanged keeps
 * focusedRecord_ so that FocusedRecordChanged fires once per change of record, and a model reset
 * clears both pieces of state and reopens the groups.
 */
#include "ui/ReportGrid.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include <algorithm>
#include <vector>

namespace {

// Indentation of the records under their group heading.
constexpr int kGroupIndentation = 16;

// Paints items with their colours (also on the selected row) and in-place buttons, keeps the
// editor clear of the button, and reports an edit only when the user changed the text.
class ReportItemDelegate final : public QStyledItemDelegate {
  public:
    // Keeps the grid so that paint can ask which button is held; the grid is also the Qt parent
    // and so owns the delegate.
    explicit ReportItemDelegate(ReportGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // A width of 0 or less, which includes items with no button, means plain painting over the
        // whole item.
        const int buttonWidth = ButtonWidth(index);
        if (buttonWidth <= 0) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem text(option);
        // For example, an item at x 0..99 with a 30 px button paints its text in 0..69 and its
        // button in 70..99.
        text.rect.setRight(option.rect.right() - buttonWidth);
        QStyledItemDelegate::paint(painter, text, index);

        QStyleOptionButton button;
        button.rect = ReportGrid::ButtonRect(option.rect, buttonWidth);
        button.text = index.data(ReportModel::kButtonCaptionRole).toString();
        button.palette = option.palette;
        // Only the enabled state comes from the item; the button shows sunken while the grid holds
        // this index as pressed.
        button.state = (option.state & QStyle::State_Enabled) |
                       (grid_->IsButtonPressed(index) ? QStyle::State_Sunken : QStyle::State_Raised);
        // Falls back to the application style when the option carries no widget.
        QStyle* style = option.widget != nullptr ? option.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_PushButton, &button, painter, option.widget);
    }

    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override {
        QStyleOptionViewItem clear(option);
        // std::max keeps a negative width from widening the editor past the item.
        clear.rect.setRight(option.rect.right() - std::max(ButtonWidth(index), 0));
        QStyledItemDelegate::updateEditorGeometry(editor, clear, index);
    }

    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
        // An editor left without typing changes nothing and reports nothing.
        if (const auto* line = qobject_cast<QLineEdit*>(editor); line != nullptr && !line->isModified()) {
            return;
        }
        QStyledItemDelegate::setModelData(editor, model, index);
    }

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // An item's own text colour also holds on the selected row.
        if (const QVariant colour = index.data(Qt::ForegroundRole); colour.canConvert<QColor>()) {
            // Without this, a selected row would paint the item's text in the palette's
            // highlighted-text colour instead of the item's own colour.
            option->palette.setColor(QPalette::HighlightedText, colour.value<QColor>());
        }
    }

  private:
    static int ButtonWidth(const QModelIndex& index) {
        const QVariant width = index.data(ReportModel::kButtonWidthRole);
        // The model gives an invalid variant for items without a button, which becomes 0 here.
        return width.isValid() ? width.toInt() : 0;
    }

    ReportGrid* grid_;
};

}  // namespace

ReportGrid::ReportGrid(ReportModel* model, QWidget* parent) : ReportView(parent), model_(model) {
    setModel(model_);
    setItemDelegate(new ReportItemDelegate(this));
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                    QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
    setItemsExpandable(true);
    // Branch marks are shown only when grouped; without groups every row is a flat record.
    setRootIsDecorated(model_->GroupColumn() >= 0);
    setIndentation(kGroupIndentation);
    ApplyColumns();
    // Opens the groups already present; rowsInserted opens the ones that arrive later.
    OpenGroups(0, model_->rowCount() - 1);
    // A reset can renumber records and change the group column, so the cached focus and held
    // button are dropped; with focusedRecord_ at -1 the next focus is reported even if it has the
    // same number.
    connect(model_, &QAbstractItemModel::modelReset, this, [this] {
        focusedRecord_ = -1;
        pressedButton_ = QPersistentModelIndex();
        setRootIsDecorated(model_->GroupColumn() >= 0);
        OpenGroups(0, model_->rowCount() - 1);
    });
}

// Passes the initial widths of all columns in model order to SetColumnWidths, then sets each
// section's resize mode and visibility and picks the tree column.
void ReportGrid::ApplyColumns() {
    const auto& columns = model_->Columns();
    std::vector<int> widths;
    widths.reserve(columns.size());
    for (const ReportColumn& column : columns) {
        widths.push_back(column.width);
    }
    SetColumnWidths(widths);
    int firstVisible = -1;
    for (int section = 0; section < static_cast<int>(columns.size()); ++section) {
        const ReportColumn& column = columns[static_cast<std::size_t>(section)];
        header()->setSectionResizeMode(section,
                                       column.autoSize ? QHeaderView::Stretch : QHeaderView::Interactive);
        setColumnHidden(section, !column.visible);
        if (column.visible && firstVisible < 0) {
            firstVisible = section;
        }
    }
    // The group headings' open and close marks go into the first column shown.
    if (firstVisible >= 0) {
        // If no column is shown, the tree position is left as it was.
        setTreePosition(firstVisible);
    }
}

// Without a group column the top-level rows are records with no children, so there is nothing to
// open.
void ReportGrid::OpenGroups(int first, int last) {
    if (model_->GroupColumn() < 0) {
        return;
    }
    // When last is below first (for example rowCount 0 gives last -1), the loop does not run.
    for (int row = first; row <= last; ++row) {
        expand(model_->index(row, 0));
    }
}

void ReportGrid::rowsInserted(const QModelIndex& parent, int start, int end) {
    ReportView::rowsInserted(parent, start, end);
    // With grouping, only new groups are top-level rows; records inserted into a group leave its
    // open state alone.
    if (!parent.isValid()) {
        OpenGroups(start, end);
    }
}

void ReportGrid::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    if (!index.data(ReportModel::kGroupRowRole).toBool()) {
        ReportView::drawRow(painter, option, index);
        return;
    }
    // A group heading: its open/close mark in the tree column, then its caption in bold across
    // the rest of the row, over a line.
    painter->save();
    // The mark starts at the tree column's viewport x, or at column 0 when no tree position is
    // set, and is one indentation wide.
    const int left = columnViewportPosition(treePosition() >= 0 ? treePosition() : 0);
    const QRect mark(left, option.rect.top(), indentation(), option.rect.height());
    drawBranches(painter, mark, index);
    // The caption runs from just right of the mark to the row's right edge; for example, a mark at
    // 0..15 in a row ending at 399 gives x 16 and a width of 384.
    QRect caption(mark.right() + 1, option.rect.top(), option.rect.right() - mark.right(),
                  option.rect.height());
    const QPalette::ColorGroup colours = isEnabled() ? QPalette::Normal : QPalette::Disabled;
    QFont font = painter->font();
    font.setBold(true);
    painter->setFont(font);
    painter->setPen(palette().color(colours, QPalette::Text));
    const QString text = painter->fontMetrics().elidedText(index.data(Qt::DisplayRole).toString(),
                                                           Qt::ElideRight, caption.width());
    painter->drawText(caption, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    painter->setPen(palette().color(colours, QPalette::Mid));
    // The line is drawn under the caption only, not under the mark.
    painter->drawLine(mark.right() + 1, option.rect.bottom(), option.rect.right(), option.rect.bottom());
    // Undoes the bold font and pen changes so that later rows paint normally.
    painter->restore();
}

int ReportGrid::FocusedRecord() const {
    // No current index, or a current group heading, gives -1 through RecordAt.
    return model_->RecordAt(currentIndex());
}

QRect ReportGrid::ButtonRect(const QRect& itemRect, int buttonWidth) {
    // Clamped so that a button wider than its item covers the item exactly; a 50 px button in a 30
    // px item gets 30 px.
    const int width = std::min(buttonWidth, itemRect.width());
    return {itemRect.right() - width + 1, itemRect.top(), width, itemRect.height()};
}

QRect ReportGrid::ItemButtonRect(int record, int column) const {
    const QModelIndex index = model_->IndexOf(record, column);
    const QVariant width = index.data(ReportModel::kButtonWidthRole);
    if (!width.isValid()) {
        return {};
    }
    const QRect item = visualRect(index);
    // An empty visual rectangle gives an empty result rather than a zero-size button at the
    // origin.
    return item.isEmpty() ? QRect() : ButtonRect(item, width.toInt());
}

QModelIndex ReportGrid::ButtonAt(const QPoint& position) const {
    const QModelIndex index = indexAt(position);
    // Empty space and group headings have no record and so no button.
    const int record = model_->RecordAt(index);
    if (record < 0) {
        return {};
    }
    return ItemButtonRect(record, index.column()).contains(position) ? index : QModelIndex();
}

bool ReportGrid::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    // Keys on a read-only item edit the row's editable item.
    if ((trigger == EditKeyPressed || trigger == AnyKeyPressed) && index.isValid() &&
        !(model_->flags(index) & Qt::ItemIsEditable)) {
        // Scans from the left and takes the first shown editable column, moving the current index
        // there so that focus and editor agree; with none found, the base class gets the original
        // index.
        for (int column = 0; column < model_->columnCount(); ++column) {
            const QModelIndex other = index.siblingAtColumn(column);
            if (!isColumnHidden(column) && (model_->flags(other) & Qt::ItemIsEditable)) {
                setCurrentIndex(other);
                return ReportView::edit(other, trigger, event);
            }
        }
    }
    return ReportView::edit(index, trigger, event);
}

void ReportGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    ReportView::currentChanged(current, previous);
    const int record = model_->RecordAt(current);
    // Moving across columns of the same row reports nothing; for example, going from column 0 to
    // column 2 of record 5 emits no signal.
    if (record == focusedRecord_) {
        return;
    }
    focusedRecord_ = record;
    // Landing on a heading stores -1 without a signal, so returning to the previous record
    // afterwards reports it again.
    if (record >= 0) {
        emit FocusedRecordChanged(record);
    }
}

void ReportGrid::mousePressEvent(QMouseEvent* event) {
    const QModelIndex button =
        event->button() == Qt::LeftButton ? ButtonAt(event->position().toPoint()) : QModelIndex();
    if (!button.isValid()) {
        ReportView::mousePressEvent(event);
        return;
    }
    // Skipping the base handler means a click on a button starts no selection drag and no
    // SelectedClicked edit.
    setCurrentIndex(button);
    pressedButton_ = button;
    // Repaints the item so that the delegate draws the button sunken.
    viewport()->update(visualRect(button));
    event->accept();
}

void ReportGrid::mouseMoveEvent(QMouseEvent* event) {
    if (pressedButton_.isValid()) {
        event->accept();  // no drag selection while a button is held
        return;
    }
    ReportView::mouseMoveEvent(event);
}

void ReportGrid::mouseReleaseEvent(QMouseEvent* event) {
    if (!pressedButton_.isValid()) {
        ReportView::mouseReleaseEvent(event);
        return;
    }
    // Copies before clearing so that the repaint sees IsButtonPressed as false and draws the
    // button raised.
    const QModelIndex pressed = pressedButton_;
    pressedButton_ = QPersistentModelIndex();
    viewport()->update(visualRect(pressed));
    event->accept();
    // Dragging off the button or releasing another mouse button cancels the click.
    if (event->button() == Qt::LeftButton && ButtonAt(event->position().toPoint()) == pressed) {
        emit ItemButtonClicked(model_->RecordAt(pressed), pressed.column());
    }
}

QModelIndex ReportGrid::KeyboardButton() const {
    const QModelIndex current = currentIndex();
    // Heading rows and an empty focus have no button.
    if (model_->RecordAt(current) < 0) {
        return {};
    }
    if (current.data(ReportModel::kButtonWidthRole).isValid()) {
        return current;
    }
    // Searches in the same order as edit: the first shown column with a button.
    for (int column = 0; column < model_->columnCount(); ++column) {
        const QModelIndex item = current.siblingAtColumn(column);
        if (!isColumnHidden(column) && item.data(ReportModel::kButtonWidthRole).isValid()) {
            return item;
        }
    }
    return {};
}

void ReportGrid::keyPressEvent(QKeyEvent* event) {
    // Only a plain F4, and not while an editor is open, so that an open editor keeps the key.
    if (event->key() == Qt::Key_F4 && event->modifiers() == Qt::NoModifier && state() != EditingState) {
        if (const QModelIndex button = KeyboardButton(); button.isValid()) {
            event->accept();
            emit ItemButtonClicked(model_->RecordAt(button), button.column());
            return;
        }
    }
    ReportView::keyPressEvent(event);
}

void ReportGrid::mouseDoubleClickEvent(QMouseEvent* event) {
    // A quick second click on a button is a second click, not an edit.
    if (event->button() == Qt::LeftButton && ButtonAt(event->position().toPoint()).isValid()) {
        // Counting it as a press lets the following release complete a second click; the base
        // handler would start a DoubleClicked edit instead.
        mousePressEvent(event);
        return;
    }
    ReportView::mouseDoubleClickEvent(event);
}
