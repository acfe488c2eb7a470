#include "ui/ReportView.h"

#include <QHeaderView>
#include <QPainter>

ReportView::ReportView(QWidget* parent) : QTreeView(parent) {
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSortingEnabled(false);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    header()->setSectionsMovable(false);
    header()->setStretchLastSection(false);
}

void ReportView::SetColumnWidths(std::span<const int> widths) {
    // A narrow icon column may be below the style's minimum section size.
    for (const int width : widths) {
        if (width < header()->minimumSectionSize()) {
            header()->setMinimumSectionSize(width);
        }
    }
    int column = 0;
    for (const int width : widths) {
        header()->resizeSection(column++, width);
    }
}

void ReportView::SetStretchColumn(int column) {
    for (int section = 0; section < header()->count(); ++section) {
        header()->setSectionResizeMode(section,
                                       section == column ? QHeaderView::Stretch : QHeaderView::Interactive);
    }
}

void ReportView::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    QTreeView::drawRow(painter, option, index);
    painter->save();
    painter->setPen(QPen(palette().color(QPalette::Mid), 1.0, Qt::DotLine));
    const int bottom = option.rect.bottom();
    painter->drawLine(option.rect.left(), bottom, option.rect.right(), bottom);
    painter->restore();
}
