// The rows of a report grid: records of items in fixed columns, optionally grouped by the text of
// one column, each item with its own text, tooltip, colours, edit permission and in-place button.
//
// With a group column the model is a two-level tree: one top-level row per group, headed by the
// group column's text (groups in the order their first record came), and the group's records as
// its children in the order they were added. Without one, the records are the top-level rows.
//
// Records are numbered 0.. in the order they were added; the number stays until the records are
// removed. A record carries a tag of its owner's (for instance the register it shows).
//
// Edits: setData with Qt::EditRole on an editable item asks the edit handler; the item takes the
// new text only when the handler accepts it (no handler: every edit is accepted). The handler may
// change items but must not add or remove records.
//
// A record stays in the group it was added to: changing its group column's text later does not
// move it.
//
// Threads: GUI thread only.
#pragma once

#include <QAbstractItemModel>
#include <QColor>
#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

// One column of a report.
struct ReportColumn {
    QString header;
    int width = 0;          // initial width in pixels
    bool autoSize = false;  // shares the room the other columns leave
    bool visible = true;
    Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;  // of the items
    Qt::Alignment headerAlignment = Qt::AlignLeft | Qt::AlignVCenter;
};

// One item (cell) of a record.
struct ReportItem {
    QString text;
    QString toolTip;    // empty: none
    QColor textColour;  // invalid: the view's
    QColor background;  // invalid: the view's
    bool editable = false;
    QString buttonCaption;  // empty: no in-place button
    int buttonWidth = 0;    // width in pixels of the in-place button
};

// One row: an item per column and the owner's tag.
struct ReportRecord {
    std::vector<ReportItem> items;
    std::uint64_t tag = 0;
};

class ReportModel final : public QAbstractItemModel {
    Q_OBJECT

  public:
    // The in-place button of an item: its caption (QString) and width (int); invalid without one.
    // Such an item's Qt::AccessibleDescriptionRole is ButtonDescription of the caption.
    static constexpr int kButtonCaptionRole = Qt::UserRole + 1;
    static constexpr int kButtonWidthRole = Qt::UserRole + 2;
    // True on a group's heading row.
    static constexpr int kGroupRowRole = Qt::UserRole + 3;

    // Decides on an edit of a record's item; true lets the item take text.
    using EditHandler = std::function<bool(int record, int column, const QString& text)>;

    explicit ReportModel(std::vector<ReportColumn> columns, QObject* parent = nullptr);

    // What assistive technology reads of an item's in-place button: its caption and the key that
    // presses it (ReportGrid).
    static QString ButtonDescription(const QString& caption) {
        return QStringLiteral("Button %1 (F4)").arg(caption);
    }

    const std::vector<ReportColumn>& Columns() const { return columns_; }

    // Groups the records by the text of column (-1: no groups). Removes every record.
    void SetGroupColumn(int column);
    int GroupColumn() const { return groupColumn_; }

    void SetEditHandler(EditHandler handler) { editHandler_ = std::move(handler); }

    // Adds a record at the end of its group; its number, or -1 (nothing added) when it does not
    // have one item per column.
    int AddRecord(ReportRecord record);
    // Removes every record and group.
    void RemoveAllRecords();

    int RecordCount() const { return static_cast<int>(records_.size()); }
    // Record 0..RecordCount()-1.
    const ReportRecord& Record(int record) const { return records_.at(static_cast<std::size_t>(record)); }

    // Changes one item of a record; the views follow. Out-of-range numbers are ignored.
    void SetItemText(int record, int column, const QString& text);
    void SetItemTextColour(int record, int column, const QColor& colour);
    void SetItemBackground(int record, int column, const QColor& colour);

    // The model index of a record's item (invalid for numbers out of range), and the record of a
    // model index (-1 for a group row or an invalid index).
    QModelIndex IndexOf(int record, int column) const;
    int RecordAt(const QModelIndex& index) const;

    int GroupCount() const { return static_cast<int>(groups_.size()); }
    QString GroupCaption(int group) const { return groups_.at(static_cast<std::size_t>(group)).caption; }
    // The records of a group, in order.
    const std::vector<int>& GroupRecords(int group) const {
        return groups_.at(static_cast<std::size_t>(group)).records;
    }

    // QAbstractItemModel
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    struct Group {
        QString caption;
        std::vector<int> records;
    };
    // Where a record sits: its group (-1 without groups) and its row there.
    struct Place {
        int group;
        int row;
    };

    bool IsValidItem(int record, int column) const;
    ReportItem* ItemOf(int record, int column);
    void ItemChanged(int record, int column, const QList<int>& roles);

    std::vector<ReportColumn> columns_;
    int groupColumn_ = -1;
    std::vector<ReportRecord> records_;
    std::vector<Place> places_;  // by record
    std::vector<Group> groups_;
    QHash<QString, int> groupByCaption_;
    EditHandler editHandler_;
};
