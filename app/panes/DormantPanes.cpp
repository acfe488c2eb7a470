// The dormant panes: last errors, environment, registers, wizards and help.
#include "panes/DormantPanes.h"

#include <QAction>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QResizeEvent>
#include <QStyle>
#include <QToolBar>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <array>
#include <initializer_list>
#include <vector>

#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/link/DriveLink.h"
#include "registers/KinetraView.h"
#include "shell/ShellMessages.h"
#include "ui/ToolBars.h"

namespace {

// Edge in pixels of the toolbar icons; MakeToolBar uses it for both width and height, so icons are
// square.
constexpr int kToolBarIconSize = 16;
// Colour of a register row's value column (column 1) while its entry counts as modified;
// AddPaneRegisterItem sets it when the row is made and StoreRowValue after an edit.
const QColor kModifiedText(255, 0, 0);

// The last-errors list's columns.
constexpr int kErrorIconWidth = 22;
// Column widths in pixels, which MakeList applies in column order: icon, "Code", then "Time".
constexpr int kErrorCodeWidth = 80;
constexpr int kErrorTimeWidth = 130;
// The environment list's columns.
constexpr int kWatchRegisterWidth = 150;
// Widths of the "Register" and "Value" columns, applied in that order.
constexpr int kWatchValueWidth = 130;
// The column RefreshWatchValues writes to; column 0 holds the register.
constexpr int kWatchValueColumn = 1;

// The register whose edits the registers pane copies to the rows of kCopyTargetIndex.
constexpr std::uint16_t kCopySourceIndex = 0x2503;
// The copy matches by subindex: an edit of the source at subindex s is written to each row of the
// target index with the same subindex s (OnValueChanged).
constexpr std::uint16_t kCopyTargetIndex = 0x2502;
// Registers without a form in the wizards pane.
constexpr std::uint16_t kNoFormIndex = 0x6402;

// One captioned category of the registers grid, with the dictionary group ids whose entries are
// listed under it, in this order.
struct GridCategory {
    const char* caption;
    std::vector<std::int32_t> groups;
};

// The categories of each grid type, in order.
const std::vector<GridCategory>& GridCategories(int gridType) {
    // The array index is the grid type, 0 to 10, hence kLastGridType + 1 elements. For example,
    // type 0 yields three categories, and "Commutation" gathers groups 1, 2 and 3 under one
    // caption. Types 5 and 6 both start with "Profiler" (group 22), and type 6 adds "Profile
    // position mode".
    static const std::array<std::vector<GridCategory>, kLastGridType + 1> table = {{
        {{"Motor parameters", {0}}, {"Motor sensors", {5}}, {"Commutation", {1, 2, 3}}},
        {{"Position loop parameters", {15}}},
        {{"Velocity loop parameters", {16}}},
        {{"Current loop parameters", {17}}},
        {{"Profile torque mode", {19}}},
        {{"Profiler", {22}}},
        {{"Profiler", {22}}, {"Profile position mode", {21}}},
        {{"Position control function", {26}}, {"Velocity control function", {25}}},
        {{"Interpolated position mode", {23}}},
        {{"UART configuration", {18}}},
        {{"Digital inputs/ouputs", {27}}, {"Analog outputs", {30}}},
    }};
    // Returned for a type outside 0 to 10, so callers loop over nothing instead of indexing past
    // the table; it is static so the returned reference stays valid.
    static const std::vector<GridCategory> none;
    if (gridType < kFirstGridType || gridType > kLastGridType) {
        return none;
    }
    // The range check above keeps the type non-negative, so the cast to an unsigned index cannot
    // wrap.
    return table[static_cast<std::size_t>(gridType)];
}

// Every list gets the objectName kDormantListId; each pane has only one list, so a lookup by that
// name within a pane finds it. Widths go to columns 0, 1, 2 and so on; columns beyond the widths
// keep their default width.
QTreeWidget* MakeList(QWidget* parent, const QString& name, const QStringList& columns,
                      std::initializer_list<int> widths) {
    auto* list = new QTreeWidget(parent);
    list->setObjectName(QString::number(kDormantListId));
    list->setAccessibleName(name);
    list->setRootIsDecorated(false);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setAllColumnsShowFocus(true);
    list->setHeaderLabels(columns);
    int column = 0;
    for (const int width : widths) {
        list->setColumnWidth(column++, width);
    }
    return list;
}

// Buttons show only their icons, so an action's text reaches the user as its tool tip, which
// AddToolBarAction sets.
QToolBar* MakeToolBar(QWidget* parent, int id, const QString& name) {
    auto* bar = new QToolBar(parent);
    bar->setObjectName(QString::number(id));
    bar->setAccessibleName(name);
    bar->setWindowTitle(name);
    bar->setIconSize(QSize(kToolBarIconSize, kToolBarIconSize));
    bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    NameToolBarExtension(*bar);
    return bar;
}

// The icon comes from the toolbar's current style. The action's objectName is its command id, so
// the command can be found by name.
QAction* AddToolBarAction(QToolBar& bar, int id, const QString& text, QStyle::StandardPixmap icon) {
    QAction* action = bar.addAction(bar.style()->standardIcon(icon), text);
    action->setObjectName(QString::number(id));
    action->setToolTip(text);
    return action;
}

// Toolbar on top over the full width, content below.
void LayOut(QWidget& pane, QWidget* bar, QWidget* content) {
    // No margins or spacing, so the toolbar sits flush above the content.
    auto* layout = new QVBoxLayout(&pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The environment and help panes pass no toolbar, so their content fills the whole pane.
    if (bar != nullptr) {
        layout->addWidget(bar);
    }
    // Stretch 1 gives the content all the height the toolbar does not need.
    layout->addWidget(content, 1);
}

// The frame is held by a QPointer, so nothing is sent once the frame has been destroyed or when no
// frame was given.
void PostTo(const QPointer<QObject>& receiver, std::uint32_t id, WParam wParam, LParam lParam) {
    if (receiver) {
        PostWindowMessage(WindowHandle(receiver.data()), id, wParam, lParam);
    }
}

}  // namespace

// Only grid types 1, 2 and 3 have a loop dialog; every other type, including negative ones, gets
// kNone.
RegisterAssistant LoopDialogOfGridType(int gridType) {
    switch (gridType) {
        case 1:
            return RegisterAssistant::kDlgPLoop;
        case 2:
            return RegisterAssistant::kDlgVLoop;
        case 3:
            return RegisterAssistant::kDlgILoop;
        default:
            return RegisterAssistant::kNone;
    }
}

bool LoopDialogCommandEnabled(int gridType) {
    // Enabled for types 0, 1, 2, 3 and 10. Types 4 to 9 and the initial -1 leave the command
    // disabled.
    return (gridType >= 0 && gridType <= 3) || gridType == kLastGridType;
}

// Worked example: the name "Motor/Type:A" becomes "Motor_Type_A", giving
// "<startupFolder>/help/parameters/Motor_Type_A.html".
QString RegisterHelpPagePath(const QString& startupFolder, const QString& entryName) {
    QString name = entryName;
    for (QChar& c : name) {
        // Each character is replaced in place, so the name keeps its length.
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || !c.isPrint()) {
            c = QLatin1Char('_');
        }
    }
    // Also true for an empty name (0 dots equals size 0). An empty name becomes "_", and ".."
    // becomes "__", so the name can never be the folder itself or its parent.
    if (name.isEmpty() || name.count(QLatin1Char('.')) == name.size()) {
        name = QString(qMax<qsizetype>(name.size(), 1), QLatin1Char('_'));
    }
    return QStringLiteral("%1/help/parameters/%2.html").arg(startupFolder, name);
}

// --- last errors -------------------------------------------------------------------------------

CLastErrorsPane::CLastErrorsPane(QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("Last errors"));
    toolBar_ = MakeToolBar(this, kLastErrorsToolBarId, QStringLiteral("Last errors"));
    cleanAll_ = AddToolBarAction(*toolBar_, kCmdCleanAllErrors, QStringLiteral("Clean all messages"),
                                 QStyle::SP_DialogResetButton);
    connect(cleanAll_, &QAction::triggered, this, &CLastErrorsPane::OnCleanAll);
    list_ = MakeList(this, QStringLiteral("Last errors"),
                     {QString(), QStringLiteral("Code"), QStringLiteral("Time")},
                     {kErrorIconWidth, kErrorCodeWidth, kErrorTimeWidth});
    // Inserts, removals and resets all go to UpdateCommands, so the action's enabled state follows
    // every change to the rows.
    connect(list_->model(), &QAbstractItemModel::rowsInserted, this, &CLastErrorsPane::UpdateCommands);
    connect(list_->model(), &QAbstractItemModel::rowsRemoved, this, &CLastErrorsPane::UpdateCommands);
    connect(list_->model(), &QAbstractItemModel::modelReset, this, &CLastErrorsPane::UpdateCommands);
    LayOut(*this, toolBar_, list_);
    // The list starts empty, so "Clean all messages" starts disabled.
    UpdateCommands();
}

CLastErrorsPane::~CLastErrorsPane() {
    // The list's rows go with the list after this pane's part is gone: no update then.
    list_->model()->disconnect(this);
}

void CLastErrorsPane::OnCleanAll() {
    list_->clear();
    // Called directly as well, so the action is disabled once the list is cleared.
    UpdateCommands();
}

void CLastErrorsPane::UpdateCommands() {
    // Enabled only while at least one top-level row exists.
    cleanAll_->setEnabled(list_->topLevelItemCount() > 0);
}

// --- environment -------------------------------------------------------------------------------

CEnvironmentPane::CEnvironmentPane(QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("Environment"));
    list_ =
        MakeList(this, QStringLiteral("Environment"), {QStringLiteral("Register"), QStringLiteral("Value")},
                 {kWatchRegisterWidth, kWatchValueWidth});
    LayOut(*this, nullptr, list_);
}

void CEnvironmentPane::ClearEnvironmentPane() {
    // Rows and watches are cleared together, so no watch is left pointing at a row number that no
    // longer exists.
    list_->clear();
    watches_.clear();
}

void CEnvironmentPane::RefreshWatchValues() {
    // std::map visits the watches in ascending key order; this order decides which watches the
    // early return below still leaves unrefreshed.
    for (const auto& [key, watch] : watches_) {
        RegisterEntry* entry = FindRegisterEntry(watch.index, watch.subindex);
        // A watch whose register is not in the dictionary is skipped, and the rest go on.
        if (entry == nullptr) {
            continue;
        }
        // Unlike the other checks this returns, so the remaining watches, in key order, keep their
        // old values.
        if (!IsValidRegisterType(entry->dataType) || entry->valueCell == nullptr) {
            return;
        }
        // The read lands in the entry's own value cell with the entry's size; a failed read or
        // time-out skips this watch only.
        if (LinkReadRegister(watch.index, watch.subindex, entry->valueCell, entry->size,
                             kWatchReadTimeoutMs) != kLinkOk) {
            continue;
        }
        // The row is looked up by its number. A number past the list gives null, and an entry that
        // yields no value leaves the text as it was. Values are shown as decimal integers.
        QTreeWidgetItem* row = list_->topLevelItem(watch.row);
        const std::optional<std::int64_t> value = ReadEntryValue(*entry);
        if (row != nullptr && value) {
            row->setText(kWatchValueColumn, QString::number(*value));
        }
    }
}

// --- registers -----------------------------------------------------------------------------------

CRegistersPane::CRegistersPane(QObject* frame, QWidget* parent) : QWidget(parent), frame_(frame) {
    setWindowTitle(QStringLiteral("Viewer"));
    toolBar_ = MakeToolBar(this, kRegistersToolBarId, QStringLiteral("Registers"));
    loopDialog_ = AddToolBarAction(*toolBar_, kCmdOpenLoopDialog, QStringLiteral("Loop tuning..."),
                                   QStyle::SP_FileDialogContentsView);
    connect(loopDialog_, &QAction::triggered, this, &CRegistersPane::OnOpenLoopDialog);
    grid_ = new PropertyGrid(this);
    grid_->setObjectName(QString::number(kRegistersGridId));
    grid_->Tree()->setAccessibleName(QStringLiteral("Registers"));
    connect(grid_, &PropertyGrid::ItemValueChanged, this, &CRegistersPane::OnValueChanged);
    // The lambda turns the item into a PropertyGridItem. A different or null item finds no row in
    // the row map, so OnSelectionChanged does nothing for it.
    connect(grid_->Tree(), &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current) {
        OnSelectionChanged(dynamic_cast<PropertyGridItem*>(current));
    });
    LayOut(*this, toolBar_, grid_);
    // Disabled until FillRegisterGrid sets a grid type; gridType_ starts at -1, which has no loop
    // dialog.
    loopDialog_->setEnabled(false);
}

void CRegistersPane::ClearGrid() {
    // The row map's keys are grid rows, and ResetContent removes those rows, so the map is emptied
    // together with the grid.
    grid_->ResetContent();
    rows_.clear();
}

void CRegistersPane::FillRegisterGrid(int gridType) {
    // Clearing first drops the rows and map entries of the previous type. For example,
    // FillRegisterGrid(7) then adds "Position control function" (group 26) followed by "Velocity
    // control function" (group 25), with "Loop tuning..." disabled.
    ClearGrid();
    gridType_ = gridType;
    loopDialog_->setEnabled(LoopDialogCommandEnabled(gridType));
    for (const GridCategory& category : GridCategories(gridType)) {
        PropertyGridItem* row = grid_->AddCategory(QString::fromLatin1(category.caption));
        for (const std::int32_t group : category.groups) {
            AddGroupEntries(row, group);
        }
    }
    // Every row is opened only after all categories and their rows are in.
    ExpandAllGridItems(grid_->Categories(), ExpandGridItem, 0);
}

void CRegistersPane::AddGroupEntries(PropertyGridItem* category, std::int32_t groupId) {
    // Rows are added after the walk: adding touches nothing of the dictionary, but the walk's
    // visitor must not do more than look.
    struct Found {
        std::uint16_t index;
        std::uint8_t subindex;
        QString name;
        QString description;
        bool listed;
    };
    std::vector<Found> found;
    // The visitor only copies what the rows need: index, subindex, name, description and the
    // listed flag.
    ForEachRegisterEntry([&](std::uint16_t index, std::uint8_t subindex, RegisterEntry& entry) {
        if (entry.groupId == groupId) {
            // A non-zero listed flag becomes the readOnly argument of AddPaneRegisterItem.
            found.push_back({index, subindex, entry.entryName, entry.description, entry.listed != 0});
        }
    });
    for (const Found& entry : found) {
        AddPaneRegisterItem(category, entry.name, entry.description, entry.listed, entry.index,
                            entry.subindex);
    }
}

PropertyGridItem* CRegistersPane::AddPaneRegisterItem(PropertyGridItem* category, const QString& caption,
                                                      const QString& description, bool readOnly,
                                                      std::uint16_t index, std::uint8_t subindex) {
    const RegisterEntry* entry = FindRegisterEntry(index, subindex);
    // On null nothing is added or recorded, so callers must allow for a null result.
    if (category == nullptr || entry == nullptr) {
        return nullptr;
    }
    PropertyGridItem* row = category->AddTextRow(caption, RegisterGridValueText(*entry));
    row->SetDescription(description);
    row->SetReadOnly(readOnly);
    // The colour reflects the modified flag only at the moment the row is made.
    if (entry->modified != 0) {
        row->setForeground(1, kModifiedText);
    }
    // This map lets selection and edit notifications find the register behind a grid row.
    rows_[row] = RegisterId{index, subindex};
    return row;
}

void CRegistersPane::OnOpenLoopDialog() {
    // Before any fill, gridType_ is -1, which maps to kNone, so nothing runs.
    const RegisterAssistant dialog = LoopDialogOfGridType(gridType_);
    if (dialog != RegisterAssistant::kNone) {
        RunRegisterAssistant(dialog);
    }
}

void CRegistersPane::OnSelectionChanged(PropertyGridItem* item) {
    const auto found = rows_.find(item);
    // The register is looked up again, so a register that has left the dictionary since the fill
    // posts nothing.
    if (found == rows_.end() || FindRegisterEntry(found->second.index, found->second.subindex) == nullptr) {
        return;
    }
    // The index goes in wParam and the subindex in lParam.
    PostTo(frame_, WM_SHOW_REGISTER_HELP, found->second.index, found->second.subindex);
}

void CRegistersPane::StoreRowValue(PropertyGridItem* row, std::uint16_t index, std::uint8_t subindex) {
    // The result of the store is not checked; the lines below run whether or not the dictionary
    // took the text.
    StoreTypedRegisterValue(index, subindex, row->Value());
    // Read-only rows are never painted red.
    if (!row->IsReadOnly()) {
        row->setForeground(1, kModifiedText);
    }
    // The dictionary's value again: a refused text does not stay.
    if (const RegisterEntry* entry = FindRegisterEntry(index, subindex)) {
        row->SetValue(RegisterGridValueText(*entry));
    }
}

void CRegistersPane::OnValueChanged(PropertyGridItem* item) {
    const auto found = rows_.find(item);
    // Rows with child rows are neither stored nor copied.
    if (found == rows_.end() || item->HasChildRows()) {
        return;
    }
    const RegisterId id = found->second;
    // The typed text is kept before StoreRowValue rewrites the row with the dictionary's text, so
    // the copy uses what the user typed rather than the stored form.
    const QString typed = item->Value();
    StoreRowValue(item, id.index, id.subindex);
    // Example: an edit of the source at subindex 3 sets each target row with subindex 3 to the
    // typed text and stores it. That row then shows the dictionary's text for the target.
    if (id.index != kCopySourceIndex) {
        return;
    }
    // The whole map is searched, so target rows in any category are updated.
    for (const auto& [row, target] : rows_) {
        if (target.index == kCopyTargetIndex && target.subindex == id.subindex && !row->HasChildRows()) {
            row->SetValue(typed);
            StoreRowValue(row, target.index, target.subindex);
        }
    }
}

// --- wizards -------------------------------------------------------------------------------------

CGenericWizard::CGenericWizard(std::uint16_t index, std::uint8_t subindex, QObject* frame, QWidget* parent)
    : QWidget(parent), index_(index), subindex_(subindex), frame_(frame) {
    setObjectName(QStringLiteral("270"));
    group_ = new QGroupBox(this);
    group_->setObjectName(QString::number(kGroupId));
    auto* grid = new QGridLayout(group_);
    // Three lines, value, minimum and maximum, each with its caption in column 0 and its field in
    // column 1.
    const std::array<std::pair<int, int>, 3> rows = {{
        {kValueCaptionId, kValueId},
        {kMinimumCaptionId, kMinimumId},
        {kMaximumCaptionId, kMaximumId},
    }};
    int line = 0;
    for (const auto& [captionId, fieldId] : rows) {
        // Captions are read-only line edits without a frame; OnInitialUpdate fills in their text.
        auto* caption = new QLineEdit(group_);
        caption->setObjectName(QString::number(captionId));
        caption->setReadOnly(true);
        caption->setFrame(false);
        auto* field = new QLineEdit(group_);
        field->setObjectName(QString::number(fieldId));
        // Only the value field can be edited; the minimum and maximum are for display.
        field->setReadOnly(fieldId != kValueId);
        grid->addWidget(caption, line, 0);
        grid->addWidget(field, line, 1);
        ++line;
    }
    // The filter catches Enter in the value field (see eventFilter).
    Edit(kValueId)->installEventFilter(this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group_);
    layout->addStretch(1);
}

QLineEdit* CGenericWizard::Edit(int id) const {
    // findChild searches recursively, so it finds the edits inside the group box; an unknown id
    // gives null.
    return findChild<QLineEdit*>(QString::number(id));
}

void CGenericWizard::OnInitialUpdate() {
    const std::array<std::pair<int, const char*>, 3> captions = {{
        {kValueCaptionId, "Value"},
        {kMinimumCaptionId, "Minimum"},
        {kMaximumCaptionId, "Maximum"},
    }};
    for (const auto& [id, text] : captions) {
        Edit(id)->setText(QString::fromLatin1(text));
        // For example, the value caption's accessible name is "Value caption", which keeps it
        // apart from the field named "Value".
        Edit(id)->setAccessibleName(QString::fromLatin1(text) + QStringLiteral(" caption"));
    }
    Edit(kValueId)->setAccessibleName(QStringLiteral("Value"));
    Edit(kMinimumId)->setAccessibleName(QStringLiteral("Minimum"));
    Edit(kMaximumId)->setAccessibleName(QStringLiteral("Maximum"));

    // One string is reused as the output of each lookup; a failure ends the fill, so the fields
    // after it keep whatever text they had.
    QString text;
    if (!GetRegisterText(index_, subindex_, text)) {
        return;
    }
    group_->setTitle(text);
    if (!FormatRegisterMinimum(index_, subindex_, text)) {
        return;
    }
    Edit(kMinimumId)->setText(text);
    if (!FormatRegisterMaximum(index_, subindex_, text)) {
        return;
    }
    Edit(kMaximumId)->setText(text);
    if (!FormatRegisterValue(index_, subindex_, text)) {
        return;
    }
    Edit(kValueId)->setText(text);
}

bool CGenericWizard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Edit(kValueId) && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // Enter only triggers the store and is not consumed.
            StoreValue();
        }
    }
    return QWidget::eventFilter(watched, event);  // the key goes on as usual
}

void CGenericWizard::StoreValue() {
    // WM_REGISTER_EDITED is posted only when the dictionary accepted the text.
    if (StoreTypedRegisterValue(index_, subindex_, Edit(kValueId)->text())) {
        PostTo(frame_, WM_REGISTER_EDITED, 0, 0);
    }
}

CWizardsPane::CWizardsPane(QObject* frame, QWidget* parent) : QWidget(parent), frame_(frame) {
    setWindowTitle(QStringLiteral("Wizards"));
}

void CWizardsPane::ShowRegisterForm(std::uint16_t index, std::uint8_t subindex) {
    // The old form goes before any check, so index 0 or kNoFormIndex leaves the pane empty;
    // deleting a null form does nothing.
    delete form_;
    form_ = nullptr;
    if (index == 0 || index == kNoFormIndex) {
        return;
    }
    form_ = new CGenericWizard(index, subindex, frame_.data(), this);
    // The pane has no layout, so the form is sized by hand here and again in resizeEvent.
    form_->setGeometry(rect());
    form_->show();
    // The form is filled from the dictionary only after it has been placed and shown.
    form_->OnInitialUpdate();
}

void CWizardsPane::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    lastSize_ = event->size();
    if (form_ != nullptr) {
        // This keeps the current form filling the pane at every resize.
        form_->setGeometry(rect());
    }
}

// --- help ------------------------------------------------------------------------------------------

CHelpBrowserView::CHelpBrowserView(QWidget* parent) : QTextBrowser(parent) {
    setAccessibleName(QStringLiteral("Help"));
    // With link opening turned off, a clicked link does not navigate the view.
    setOpenExternalLinks(false);
    setOpenLinks(false);
}

void CHelpBrowserView::OnInitialUpdate() {
    // Page() stays empty while the start page is shown.
    page_.clear();
    setHtml(QStringLiteral("<p>Select a register to see its help page.</p>"));
}

void CHelpBrowserView::Navigate(const QString& path) {
    // The path is recorded before the load and is kept even if the file does not exist.
    page_ = path;
    setSource(QUrl::fromLocalFile(path));
}

CHelpPane::CHelpPane(const QString& startupFolder, QWidget* parent)
    : QWidget(parent), startupFolder_(startupFolder), view_(new CHelpBrowserView(this)) {
    setWindowTitle(QStringLiteral("help"));
    LayOut(*this, nullptr, view_);
    // The pane opens on the start page until a register's help is asked for.
    view_->OnInitialUpdate();
}

void CHelpPane::ShowRegisterHelp(std::uint16_t index, std::uint8_t subindex) {
    QString name;
    // The register's dictionary text serves as the page name; when it is absent the current page
    // stays.
    if (!GetRegisterText(index, subindex, name)) {
        return;
    }
    view_->Navigate(RegisterHelpPagePath(startupFolder_, name));
}
