// The register grid view.
#include "registers/KinetraView.h"

#include <QVBoxLayout>

#include <climits>
#include <optional>
#include <vector>

#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/dictionary/RegisterValueParser.h"
#include "kinetra/link/DriveLink.h"
#include "messagelog/MessageLog.h"
#include "registers/RegisterAssistants.h"
#include "registers/RegisterGroups.h"
#include "shell/ShellMessages.h"
#include "ui/MessageBox.h"
#include "ui/ReportGrid.h"
#include "ui/ReportModel.h"

namespace {

// Each record gets this many items, one per column of GridColumns.
constexpr int kColumnCount = 6;
// The items that show a register's availability by their background.
constexpr int kShadedColumnCount = 4;

// Red marks a value that was edited or is flagged modified; black marks any other value.
const QColor kModifiedTextColour(255, 0, 0);
const QColor kUnmodifiedTextColour(0, 0, 0);
const QColor kAvailableBackground(255, 255, 255);
const QColor kUnavailableBackground(0xDC, 0xDC, 0xDC);

const QString kAssistantButtonCaption = QStringLiteral("...");
constexpr int kAssistantButtonWidth = 22;

// A record's tag packs its register key: index 0x6040 with subindex 0x01 gives tag 0x604001;
// RowIndex shifts it back to 0x6040 and RowSubindex masks out 0x01.
constexpr int kTagIndexShift = 8;
constexpr std::uint64_t kTagSubindexMask = 0xFF;

// Index, Units and Object start hidden; the Object column still serves as the model's group
// column.
std::vector<ReportColumn> GridColumns() {
    const Qt::Alignment left = Qt::AlignLeft | Qt::AlignVCenter;
    const Qt::Alignment right = Qt::AlignRight | Qt::AlignVCenter;
    // header, width, automatic sizing, visible, alignment of the items, of the header
    return {
        {QStringLiteral("Index"), 20, true, false, left, left},
        {QStringLiteral("Subindex"), 80, false, true, left, left},
        {QStringLiteral("Description"), 50, true, true, left, left},
        {QStringLiteral("Value"), 100, false, true, left, left},
        {QStringLiteral("Units"), 100, false, false, right, right},
        {QStringLiteral("Object"), 20, true, false, left, left},
    };
}

QString HexText(unsigned number) {
    // At least two upper-case hex digits: 5 gives "0x05", 0x6040 gives "0x6040".
    return QString::asprintf("0x%02X", number);
}

const QColor& TextColour(const RegisterEntry& entry) {
    return entry.modified ? kModifiedTextColour : kUnmodifiedTextColour;
}

const QColor& Background(const RegisterEntry& entry) {
    return entry.available ? kAvailableBackground : kUnavailableBackground;
}

// The grid row of a register whose value reads valueText.
ReportRecord RegisterRow(std::uint16_t index, std::uint8_t subindex, const RegisterEntry& entry,
                         const QString& valueText) {
    ReportRecord record;
    record.tag = (std::uint64_t{index} << kTagIndexShift) | subindex;
    record.items.resize(kColumnCount);
    record.items[CKinetraView::kColumnIndex].text = HexText(index);
    record.items[CKinetraView::kColumnSubindex].text = HexText(subindex);
    ReportItem& name = record.items[CKinetraView::kColumnDescription];
    name.text = entry.entryName;
    name.toolTip = entry.description;
    ReportItem& value = record.items[CKinetraView::kColumnValue];
    value.text = valueText;
    // Only the Value item is editable; edits go through the model's edit handler to OnValueEdited.
    value.editable = true;
    value.textColour = TextColour(entry);
    // A register with an assistant gets a "..." button in its value cell, whose click reaches
    // OnItemButtonClick.
    if (entry.hasAssistant) {
        value.buttonCaption = kAssistantButtonCaption;
        value.buttonWidth = kAssistantButtonWidth;
    }
    record.items[CKinetraView::kColumnUnits].text = entry.units;
    // E.g. index 0x6040 of an object named X reads "0x6040; X"; because this is the group column,
    // rows of one object are grouped together.
    record.items[CKinetraView::kColumnObject].text = HexText(index) + QStringLiteral("; ") + entry.objectName;
    for (int column = 0; column < kShadedColumnCount; ++column) {
        record.items[static_cast<std::size_t>(column)].background = Background(entry);
    }
    return record;
}

}  // namespace

CKinetraView::CKinetraView(QObject* frame, QWidget* parent)
    : QWidget(parent), frame_(frame), rows_(new ReportModel(GridColumns(), this)) {
    setObjectName(QStringLiteral("CKinetraView"));
    rows_->SetGroupColumn(kColumnObject);
    // Edits are routed here so a typed value is parsed and stored before the cell accepts it; a
    // false result refuses the edit.
    rows_->SetEditHandler(
        [this](int record, int column, const QString& text) { return OnValueEdited(record, column, text); });

    grid_ = new ReportGrid(rows_, this);
    grid_->setObjectName(QString::number(kGridId));
    grid_->setAccessibleName(QStringLiteral("Register grid"));
    // Moving the focus to another record posts a help request to the frame; a button in a cell
    // runs that register's assistant.
    connect(grid_, &ReportGrid::FocusedRecordChanged, this, &CKinetraView::OnRowSelected);
    connect(grid_, &ReportGrid::ItemButtonClicked, this, &CKinetraView::OnItemButtonClick);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(grid_);

    // The grid stays disabled until a refresh finds a drive connected.
    setEnabled(false);
}

// Children are deleted in the order they were added, and rows_ was created before grid_, so
// without this the model would be deleted while the grid still referred to it.
CKinetraView::~CKinetraView() {
    // The grid goes before the rows it shows.
    delete grid_;
}

// Both helpers read a record's key back from its tag rather than from the text of its cells.
std::uint16_t CKinetraView::RowIndex(const ReportModel& rows, int record) {
    return static_cast<std::uint16_t>(rows.Record(record).tag >> kTagIndexShift);
}

std::uint8_t CKinetraView::RowSubindex(const ReportModel& rows, int record) {
    return static_cast<std::uint8_t>(rows.Record(record).tag & kTagSubindexMask);
}

bool CKinetraView::event(QEvent* event) {
    // Only WindowMessageEvent is handled here; each handled message stores its result on the event
    // and returns true, and any other id goes to QWidget.
    if (event->type() != WindowMessageEvent::EventType()) {
        return QWidget::event(event);
    }
    auto* message = static_cast<WindowMessageEvent*>(event);
    switch (message->id()) {
        case WM_SHOW_REGISTER_GROUPS:
            message->SetResult(OnShowRegisterGroups(message->wParam()));
            return true;
        case WM_VIEW_REFRESH:
            message->SetResult(OnViewRefresh());
            return true;
        default:
            return QWidget::event(event);
    }
}

// --- window messages -------------------------------------------------------------------------------

LResult CKinetraView::OnShowRegisterGroups(WParam item) {
    // Rows are cleared first, so an item id above INT_MAX, or one for which RegisterGroupIds lists
    // no group, leaves the grid empty.
    RemoveAllRows();
    if (item <= static_cast<WParam>(INT_MAX)) {
        for (const std::int32_t groupId : RegisterGroupIds(static_cast<int>(item))) {
            FillGroupRows(groupId);
        }
    }
    return 0;
}

LResult CKinetraView::OnViewRefresh() {
    // The grid is usable while either link flag, read with load(), is non-zero; values are
    // refreshed whether or not it is enabled.
    setEnabled(CanConnected.load() != 0 || SerialConnected.load() != 0);
    RefreshRowValues();
    return 0;
}

void CKinetraView::RemoveAllRows() {
    rows_->RemoveAllRecords();
}

void CKinetraView::FillGroupRows(std::int32_t groupId) {
    // A register whose row cannot be made ends the rows of its object.
    std::optional<std::uint16_t> abandoned;
    ForEachRegisterEntry([&](std::uint16_t index, std::uint8_t subindex, RegisterEntry& entry) {
        if (abandoned == index || entry.groupId != groupId || !entry.listed) {
            return;
        }
        QString value;
        if (!FormatRegisterValue(index, subindex, value) ||
            rows_->AddRecord(RegisterRow(index, subindex, entry, value)) < 0) {
            // E.g. if 0x6040/1 cannot be formatted or added, any later entry of 0x6040 is skipped
            // until another index fails; rows already added stay.
            abandoned = index;
        }
    });
}

void CKinetraView::RefreshRowValues() {
    // Visits every record in the grid; no row is added or removed here.
    for (int record = 0; record < rows_->RecordCount(); ++record) {
        const std::uint16_t index = RowIndex(*rows_, record);
        const std::uint8_t subindex = RowSubindex(*rows_, record);
        QString value;
        const RegisterEntry* entry = FindRegisterEntry(index, subindex);
        // A register the dictionary no longer holds keeps its row as it is.
        if (entry == nullptr || !FormatRegisterValue(index, subindex, value)) {
            continue;
        }
        // The modified flag and availability can change between refreshes, so both are applied
        // again along with the value.
        rows_->SetItemTextColour(record, kColumnValue, TextColour(*entry));
        for (int column = 0; column < kShadedColumnCount; ++column) {
            rows_->SetItemBackground(record, column, Background(*entry));
        }
        rows_->SetItemText(record, kColumnValue, value);
    }
}

// --- grid notifications ----------------------------------------------------------------------------

void CKinetraView::OnRowSelected(int record) {
    // A negative record means no focused row; out-of-range records and a missing frame post
    // nothing.
    if (record < 0 || record >= rows_->RecordCount() || frame_ == nullptr) {
        return;
    }
    // The index goes as wParam and the subindex as lParam.
    PostWindowMessage(WindowHandle(frame_.data()), WM_SHOW_REGISTER_HELP, RowIndex(*rows_, record),
                      RowSubindex(*rows_, record));
}

void CKinetraView::OnItemButtonClick(int record, int column) {
    if (record < 0 || record >= rows_->RecordCount() || column < 0) {
        return;
    }
    // Every row is refreshed after the assistant runs, so any values it set show at once.
    RunRegisterAssistant(FindRegisterAssistant(RowIndex(*rows_, record), RowSubindex(*rows_, record)));
    RefreshRowValues();
}

// Each refusal builds one warning text, adds it to the message log and, when refusal is non-null,
// hands the same text to the caller.
bool StoreTypedRegisterValue(std::uint16_t index, std::uint8_t subindex, const QString& text,
                             QString* refusal) {
    const auto refuse = [&](const QString& reason) {
        const QString warning = RegisterValueNotStoredText(index, subindex, text, reason);
        AddMessage(kMessageWarning, warning);
        if (refusal != nullptr) {
            *refusal = warning;
        }
        return false;
    };
    const RegisterEntry* entry = FindRegisterEntry(index, subindex);
    if (entry == nullptr) {
        return refuse(QStringLiteral("the loaded drive family has no such register"));
    }
    // The text is parsed according to the register's data type before anything is stored.
    const RegisterValueParse parsed = ParseRegisterValue(text, entry->dataType);
    if (!parsed) {
        return refuse(RegisterValueErrorText(parsed.error, entry->dataType));
    }
    // A non-zero result from the store is reported with the invalid-data-type text.
    if (SetRegisterValue(index, subindex, *parsed.value) != 0) {
        return refuse(RegisterValueErrorText(RegisterValueError::kInvalidDataType, entry->dataType));
    }
    return true;
}

bool CKinetraView::OnValueEdited(int record, int column, const QString& text) {
    // Only the Value column takes edits; other columns and out-of-range records refuse them.
    if (record < 0 || record >= rows_->RecordCount() || column != kColumnValue) {
        return false;
    }
    QString refusal;
    // refusal is filled by StoreTypedRegisterValue and captured by value, because the queued
    // lambda runs after this function has returned.
    if (!StoreTypedRegisterValue(RowIndex(*rows_, record), RowSubindex(*rows_, record), text, &refusal)) {
        // The cell goes back to the value held, so the refusal is said where the user looks, once
        // the editor has closed, and not only in the message log.
        QMetaObject::invokeMethod(
            this, [refusal] { ShowMessageBox(refusal, MessageBoxIcon::kWarning, MessageBoxButtons::kOk); },
            Qt::QueuedConnection);
        return false;
    }
    // Red whether or not the value changed; the next refresh shows the entry's modified flag.
    rows_->SetItemTextColour(record, kColumnValue, kModifiedTextColour);
    return true;
}
