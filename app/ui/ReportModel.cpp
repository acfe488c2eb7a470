/*
 * Holds records in vectors and presents them through QAbstractItemModel either as a flat list or
 * as a two-level tree of groups. records_ and places_ are indexed by record number and grow
 * together in AddRecord; groups_ lists each group's record numbers in row order, and
 * groupByCaption_ maps a caption to its group. IndexOf goes from a record through its place to an
 * index, and RecordAt goes from an index through its group's member list back to a record, so both
 * depend on these containers staying in step. Structural changes are signalled with begin/end
 * insert or reset, and item changes emit dataChanged for only the roles touched.
 */
#include "ui/ReportModel.h"

#include <QFont>

// Model indexes: a top-level row (a group, or a record without groups) has internal id 0; a
// record inside a group has its group's number + 1.

ReportModel::ReportModel(std::vector<ReportColumn> columns, QObject* parent)
    : QAbstractItemModel(parent), columns_(std::move(columns)) {}

void ReportModel::SetGroupColumn(int column) {
    beginResetModel();
    // An out-of-range column, such as 5 with 3 columns, turns grouping off; records are cleared
    // because their places belong to the old layout.
    groupColumn_ = column >= 0 && column < static_cast<int>(columns_.size()) ? column : -1;
    records_.clear();
    places_.clear();
    groups_.clear();
    groupByCaption_.clear();
    endResetModel();
}

int ReportModel::AddRecord(ReportRecord record) {
    // A record with the wrong item count is rejected before anything is signalled.
    if (record.items.size() != columns_.size()) {
        return -1;
    }
    // The number is the record's position in records_, so numbers stay dense from 0 until every
    // record is removed.
    const int number = RecordCount();
    if (groupColumn_ < 0) {
        // Without groups, the record's top-level row equals its number.
        beginInsertRows(QModelIndex(), number, number);
        records_.push_back(std::move(record));
        places_.push_back({-1, number});
        endInsertRows();
        return number;
    }

    // The group key is the exact item text, so texts differing only in case or spacing form
    // separate groups.
    const QString caption = record.items[static_cast<std::size_t>(groupColumn_)].text;
    auto found = groupByCaption_.constFind(caption);
    int group = 0;
    if (found == groupByCaption_.constEnd()) {
        // A new group takes the next top-level row; its insertion is signalled on its own so that
        // the parent row exists before its child is inserted.
        group = GroupCount();
        beginInsertRows(QModelIndex(), group, group);
        groups_.push_back({caption, {}});
        groupByCaption_.insert(caption, group);
        endInsertRows();
    } else {
        group = found.value();
    }
    // The reference is taken after any push_back to groups_, so that growth cannot leave it
    // dangling.
    std::vector<int>& members = groups_[static_cast<std::size_t>(group)].records;
    const int row = static_cast<int>(members.size());
    // For example, the third record of group 1 is inserted at row 2 under index(1, 0).
    beginInsertRows(index(group, 0), row, row);
    records_.push_back(std::move(record));
    places_.push_back({group, row});
    members.push_back(number);
    endInsertRows();
    return number;
}

// Columns and the group column stay; only the data goes.
void ReportModel::RemoveAllRecords() {
    beginResetModel();
    records_.clear();
    places_.clear();
    groups_.clear();
    groupByCaption_.clear();
    endResetModel();
}

bool ReportModel::IsValidItem(int record, int column) const {
    return record >= 0 && record < RecordCount() && column >= 0 && column < static_cast<int>(columns_.size());
}

ReportItem* ReportModel::ItemOf(int record, int column) {
    if (!IsValidItem(record, column)) {
        return nullptr;
    }
    return &records_[static_cast<std::size_t>(record)].items[static_cast<std::size_t>(column)];
}

void ReportModel::ItemChanged(int record, int column, const QList<int>& roles) {
    const QModelIndex changed = IndexOf(record, column);
    emit dataChanged(changed, changed, roles);
}

void ReportModel::SetItemText(int record, int column, const QString& text) {
    // Setting the same text again emits nothing; the colour setters below follow the same rule.
    if (ReportItem* item = ItemOf(record, column); item != nullptr && item->text != text) {
        item->text = text;
        ItemChanged(record, column, {Qt::DisplayRole, Qt::EditRole});
    }
}

void ReportModel::SetItemTextColour(int record, int column, const QColor& colour) {
    if (ReportItem* item = ItemOf(record, column); item != nullptr && item->textColour != colour) {
        item->textColour = colour;
        ItemChanged(record, column, {Qt::ForegroundRole});
    }
}

void ReportModel::SetItemBackground(int record, int column, const QColor& colour) {
    if (ReportItem* item = ItemOf(record, column); item != nullptr && item->background != colour) {
        item->background = colour;
        ItemChanged(record, column, {Qt::BackgroundRole});
    }
}

QModelIndex ReportModel::IndexOf(int record, int column) const {
    if (!IsValidItem(record, column)) {
        return {};
    }
    const Place& place = places_[static_cast<std::size_t>(record)];
    if (place.group < 0) {
        // Internal id 0 is kept for top-level rows; a record in group 2 at row 4 gets
        // createIndex(4, column, 3).
        return createIndex(record, column, quintptr{0});
    }
    return createIndex(place.row, column, static_cast<quintptr>(place.group) + 1);
}

int ReportModel::RecordAt(const QModelIndex& index) const {
    // An index from another model is rejected, not read as one of this model's rows.
    if (!index.isValid() || index.model() != this) {
        return -1;
    }
    if (groupColumn_ < 0) {
        return index.row() < RecordCount() ? index.row() : -1;
    }
    // Under grouping, a top-level index is a heading, not a record.
    if (index.internalId() == 0) {
        return -1;
    }
    // For example, internal id 3 means group 2.
    const auto group = static_cast<std::size_t>(index.internalId() - 1);
    if (group >= groups_.size()) {
        return -1;
    }
    const std::vector<int>& members = groups_[group].records;
    return index.row() < static_cast<int>(members.size()) ? members[static_cast<std::size_t>(index.row())]
                                                          : -1;
}

QModelIndex ReportModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column >= columnCount()) {
        return {};
    }
    if (!parent.isValid()) {
        const int rows = groupColumn_ < 0 ? RecordCount() : GroupCount();
        return row < rows ? createIndex(row, column, quintptr{0}) : QModelIndex();
    }
    // Only group headings have children.
    if (groupColumn_ < 0 || parent.internalId() != 0 || parent.row() >= GroupCount()) {
        return {};
    }
    const auto& members = groups_[static_cast<std::size_t>(parent.row())].records;
    if (row >= static_cast<int>(members.size())) {
        return {};
    }
    // Uses the same id scheme as IndexOf, so that both routes give equal indexes for the same
    // item.
    return createIndex(row, column, static_cast<quintptr>(parent.row()) + 1);
}

QModelIndex ReportModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == 0) {
        return {};
    }
    // The parent's row is the internal id minus one, in column 0, because only column 0 of a
    // heading reports children.
    return createIndex(static_cast<int>(child.internalId() - 1), 0, quintptr{0});
}

int ReportModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) {
        return groupColumn_ < 0 ? RecordCount() : GroupCount();
    }
    if (groupColumn_ < 0 || parent.internalId() != 0 || parent.column() != 0 ||
        parent.row() >= GroupCount()) {
        return 0;
    }
    // Reached only for column 0 of an existing heading under grouping; records, other heading
    // columns and flat rows have no children.
    return static_cast<int>(groups_[static_cast<std::size_t>(parent.row())].records.size());
}

int ReportModel::columnCount(const QModelIndex&) const {
    return static_cast<int>(columns_.size());
}

QVariant ReportModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) {
        return {};
    }
    const int record = RecordAt(index);
    if (record < 0) {
        // A group heading: its caption across the row, in bold.
        if (groupColumn_ < 0 || index.internalId() != 0 || index.row() >= GroupCount()) {
            return {};
        }
        switch (role) {
            case Qt::DisplayRole:
                return groups_[static_cast<std::size_t>(index.row())].caption;
            case Qt::FontRole: {
                QFont font;
                font.setBold(true);
                return font;
            }
            case kGroupRowRole:
                return true;
            default:
                return {};
        }
    }

    // The column is in range because index() creates indexes only for existing columns.
    const ReportItem& item =
        records_[static_cast<std::size_t>(record)].items[static_cast<std::size_t>(index.column())];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            return item.text;
        case Qt::ToolTipRole:
            // Invalid variants let the view fall back to its own defaults.
            return item.toolTip.isEmpty() ? QVariant() : QVariant(item.toolTip);
        case Qt::ForegroundRole:
            return item.textColour.isValid() ? QVariant(item.textColour) : QVariant();
        case Qt::BackgroundRole:
            return item.background.isValid() ? QVariant(item.background) : QVariant();
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(columns_[static_cast<std::size_t>(index.column())].alignment);
        case kButtonCaptionRole:
            return item.buttonCaption.isEmpty() ? QVariant() : QVariant(item.buttonCaption);
        case Qt::AccessibleDescriptionRole:
            // The in-place button is drawn, not a widget: assistive technology learns of it here.
            return item.buttonCaption.isEmpty() ? QVariant()
                                                : QVariant(ButtonDescription(item.buttonCaption));
        case kButtonWidthRole:
            // The caption decides whether a button exists; a width without a caption gives no
            // button.
            return item.buttonCaption.isEmpty() ? QVariant() : QVariant(item.buttonWidth);
        case kGroupRowRole:
            // False on record rows lets the grid's drawRow tell records from headings.
            return false;
        default:
            return {};
    }
}

bool ReportModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    const int record = RecordAt(index);
    // Headings and any role other than EditRole are refused.
    if (record < 0 || role != Qt::EditRole) {
        return false;
    }
    const int column = index.column();
    if (!records_[static_cast<std::size_t>(record)].items[static_cast<std::size_t>(column)].editable) {
        return false;
    }
    const QString text = value.toString();
    // The handler decides before the item changes; a refusal leaves the text as it was and emits
    // nothing, and with no handler every edit is accepted.
    if (editHandler_ && !editHandler_(record, column, text)) {
        return false;
    }
    // Looks the item up again after the handler returns, since the handler may itself change
    // items.
    ReportItem* item = ItemOf(record, column);
    // Unlike SetItemText, this emits dataChanged even when the new text equals the old.
    item->text = text;
    ItemChanged(record, column, {Qt::DisplayRole, Qt::EditRole});
    return true;
}

QVariant ReportModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Vertical headers and out-of-range sections have no data.
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) {
        return {};
    }
    const ReportColumn& column = columns_[static_cast<std::size_t>(section)];
    switch (role) {
        case Qt::DisplayRole:
            return column.header;
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(column.headerAlignment);
        default:
            return {};
    }
}

Qt::ItemFlags ReportModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    const int record = RecordAt(index);
    if (record < 0) {
        // Headings are enabled but can be neither selected nor edited.
        return Qt::ItemIsEnabled;
    }
    // ItemNeverHasChildren tells the view that record rows never have children.
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    if (records_[static_cast<std::size_t>(record)].items[static_cast<std::size_t>(index.column())].editable) {
        flags |= Qt::ItemIsEditable;
    }
    return flags;
}
