// The property grid: a two-column tree of rows, an item delegate that builds the in-place editors,
// and the help pane.
#include "ui/PropertyGrid.h"

#include <QApplication>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSlider>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <utility>

namespace {

constexpr int kNameColumn = 0;
constexpr int kValueColumn = 1;
constexpr int kRowType = QTreeWidgetItem::UserType + 0x107;
constexpr int kDefaultHelpHeight = 80;
constexpr int kDefaultNameColumnWidth = 200;

// The help pane below the rows. Its height is fixed, so its word-wrapped text needs no height
// for its width: saying so keeps the grid a widget whose height a layout may shrink to its
// minimum, rather than one held at its preferred height whatever the room.
class HelpFrame final : public QFrame {
  public:
    using QFrame::QFrame;
    bool hasHeightForWidth() const override { return false; }
};

const QString kEditorName = QStringLiteral("PropertyGridEditor");
const QColor kCategoryBackground(0xE8, 0xE8, 0xE8);
const QColor kReadOnlyText(0x80, 0x80, 0x80);

// A whole decimal number in the int32_t range, blanks around it allowed; nullopt otherwise.
std::optional<std::int32_t> ParseNumber(const QString& text) {
    bool ok = false;
    const int number = text.trimmed().toInt(&ok, 10);
    if (!ok) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(number);
}

// The tree of rows: an edit started on a row's name edits its value.
class PropertyTree final : public QTreeWidget {
  public:
    using QTreeWidget::QTreeWidget;

  protected:
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override {
        if (index.isValid() && index.column() == kNameColumn) {
            return QTreeWidget::edit(index.siblingAtColumn(kValueColumn), trigger, event);
        }
        return QTreeWidget::edit(index, trigger, event);
    }
};

// The parts of an open editor: its field (QLineEdit or QSpinBox) and its slider, if any.
QLineEdit* TextField(QWidget* editor) {
    return editor->findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly);
}
QSpinBox* NumberField(QWidget* editor) {
    return editor->findChild<QSpinBox*>(QString(), Qt::FindDirectChildrenOnly);
}

}  // namespace

// Builds the in-place editor of a row's value: a widget named kEditorName holding the field and,
// for a row with a slider range, a slider that follows the field and sets it when moved.
class PropertyGridDelegate final : public QStyledItemDelegate {
  public:
    explicit PropertyGridDelegate(PropertyGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const override {
        PropertyGridItem* item = ItemOf(index);
        if (item == nullptr || index.column() != kValueColumn || item->IsReadOnly()) {
            return nullptr;
        }
        auto* editor = new QWidget(parent);
        editor->setObjectName(kEditorName);
        editor->setAutoFillBackground(true);
        auto* layout = new QHBoxLayout(editor);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(2);
        QWidget* field = nullptr;
        const PropertyGridSlider* range = item->Slider();
        QSlider* slider = nullptr;
        if (range != nullptr) {
            slider = new QSlider(Qt::Horizontal, editor);
            slider->setRange(range->Minimum(), range->Maximum());
            slider->setAccessibleName(item->Caption());
        }
        if (item->GetKind() == PropertyGridItem::Kind::kNumber) {
            auto* spin = new QSpinBox(editor);
            spin->setRange(range != nullptr ? range->Minimum() : std::numeric_limits<std::int32_t>::min(),
                           range != nullptr ? range->Maximum() : std::numeric_limits<std::int32_t>::max());
            spin->setFrame(false);
            if (slider != nullptr) {
                QObject::connect(slider, &QSlider::valueChanged, spin, &QSpinBox::setValue);
                QObject::connect(spin, &QSpinBox::valueChanged, slider, [slider](int value) {
                    const QSignalBlocker blocker(slider);
                    slider->setValue(value);
                });
            }
            field = spin;
        } else {
            auto* line = new QLineEdit(editor);
            line->setFrame(false);
            if (slider != nullptr) {
                QObject::connect(slider, &QSlider::valueChanged, line,
                                 [line](int value) { line->setText(QString::number(value)); });
                QObject::connect(line, &QLineEdit::textEdited, slider, [slider](const QString& text) {
                    if (const auto number = ParseNumber(text)) {
                        const QSignalBlocker blocker(slider);
                        slider->setValue(*number);
                    }
                });
            }
            field = line;
        }
        field->setAccessibleName(item->Caption());
        layout->addWidget(field, 1);
        if (slider != nullptr) {
            layout->addWidget(slider, 1);
            slider->installEventFilter(const_cast<PropertyGridDelegate*>(this));
        }
        field->installEventFilter(const_cast<PropertyGridDelegate*>(this));
        editor->setFocusProxy(field);
        open_.insert(editor);
        return editor;
    }

    void destroyEditor(QWidget* editor, const QModelIndex& index) const override {
        open_.erase(editor);
        QStyledItemDelegate::destroyEditor(editor, index);
    }

    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        const PropertyGridItem* item = ItemOf(index);
        if (item == nullptr) {
            return;
        }
        if (QSpinBox* spin = NumberField(editor)) {
            spin->setValue(item->Number());
            spin->selectAll();
        } else if (QLineEdit* line = TextField(editor)) {
            line->setText(item->Value());
            line->selectAll();
        }
        if (auto* slider = editor->findChild<QSlider*>(QString(), Qt::FindDirectChildrenOnly)) {
            const QSignalBlocker blocker(slider);
            if (const auto number = ParseNumber(item->Value())) {
                slider->setValue(*number);
            }
        }
    }

    void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override {
        PropertyGridItem* item = ItemOf(index);
        if (item == nullptr) {
            return;
        }
        if (QSpinBox* spin = NumberField(editor)) {
            spin->interpretText();
            grid_->StoreEntry(item, QString::number(spin->value()));
        } else if (QLineEdit* line = TextField(editor)) {
            grid_->StoreEntry(item, line->text());
        }
    }

    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override {
        editor->setGeometry(option.rect);
    }

  protected:
    // Enter and Escape in the field or slider reach the base filter through the editor; leaving
    // the editor for a widget outside it stores the entry, as leaving the field itself would.
    bool eventFilter(QObject* object, QEvent* event) override {
        auto* part = qobject_cast<QWidget*>(object);
        QWidget* editor = part != nullptr ? part->parentWidget() : nullptr;
        if (editor == nullptr || !open_.contains(editor)) {
            return QStyledItemDelegate::eventFilter(object, event);
        }
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape || key == Qt::Key_Tab ||
                key == Qt::Key_Backtab) {
                // Handled once, for the editor; the key goes no further.
                QStyledItemDelegate::eventFilter(editor, event);
                return true;
            }
        } else if (event->type() == QEvent::FocusOut) {
            const auto reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason) {
                // Decided once the focus has settled: the view itself moves the focus while it
                // closes an editor, and an editor it closed is no longer open here by then.
                QTimer::singleShot(0, this, [this, guard = QPointer<QWidget>(editor)] {
                    QWidget* closing = guard.data();
                    if (closing == nullptr || !open_.contains(closing) || !closing->isVisible()) {
                        return;
                    }
                    const QWidget* focus = QApplication::focusWidget();
                    if (focus != nullptr && closing->isAncestorOf(focus)) {
                        return;
                    }
                    emit commitData(closing);
                    if (guard != nullptr && open_.contains(closing)) {
                        emit closeEditor(closing, NoHint);
                    }
                });
            }
        }
        return false;
    }

  private:
    PropertyGridItem* ItemOf(const QModelIndex& index) const {
        auto* tree = grid_->Tree();
        QTreeWidgetItem* row = tree->itemFromIndex(index);
        return row != nullptr && row->type() == kRowType ? static_cast<PropertyGridItem*>(row) : nullptr;
    }

    PropertyGrid* grid_;
    mutable std::set<QWidget*> open_;
};

// --- PropertyGridSlider --------------------------------------------------------------------------

PropertyGridSlider::PropertyGridSlider(std::int32_t minimum, std::int32_t maximum) : minimum_(0), maximum_(0) {
    SetRange(minimum, maximum);
}

void PropertyGridSlider::SetRange(std::int32_t minimum, std::int32_t maximum) {
    minimum_ = std::min(minimum, maximum);
    maximum_ = std::max(minimum, maximum);
}

// --- PropertyGridItem ----------------------------------------------------------------------------

PropertyGridItem::PropertyGridItem(PropertyGrid* grid, Kind kind, const QString& caption)
    : QTreeWidgetItem(kRowType), grid_(grid), kind_(kind) {
    setText(kNameColumn, caption);
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (kind != Kind::kCategory) {
        flags |= Qt::ItemIsEditable;
    }
    setFlags(flags);
    if (kind == Kind::kCategory) {
        QFont font = this->font(kNameColumn);
        font.setBold(true);
        setFont(kNameColumn, font);
        setBackground(kNameColumn, kCategoryBackground);
        setBackground(kValueColumn, kCategoryBackground);
    } else if (kind == Kind::kNumber) {
        ShowValue(QStringLiteral("0"));
    }
}

QString PropertyGridItem::Caption() const {
    return text(kNameColumn);
}

void PropertyGridItem::SetCaption(const QString& caption) {
    setText(kNameColumn, caption);
    if (grid_ != nullptr && grid_->SelectedItem() == this) {
        grid_->ShowHelp(this);
    }
}

void PropertyGridItem::SetDescription(const QString& description) {
    description_ = description;
    setToolTip(kNameColumn, description);
    if (grid_ != nullptr && grid_->SelectedItem() == this) {
        grid_->ShowHelp(this);
    }
}

bool PropertyGridItem::IsReadOnly() const {
    return kind_ == Kind::kCategory || readOnly_;
}

void PropertyGridItem::SetReadOnly(bool readOnly) {
    if (kind_ == Kind::kCategory) {
        return;
    }
    readOnly_ = readOnly;
    setFlags(readOnly ? flags() & ~Qt::ItemIsEditable : flags() | Qt::ItemIsEditable);
    ShowReadOnly();
}

void PropertyGridItem::ShowReadOnly() {
    if (readOnly_) {
        setForeground(kValueColumn, kReadOnlyText);
    } else {
        setData(kValueColumn, Qt::ForegroundRole, QVariant());
    }
}

QString PropertyGridItem::Value() const {
    return text(kValueColumn);
}

void PropertyGridItem::ShowValue(const QString& text) {
    setText(kValueColumn, text);
    setToolTip(kValueColumn, text);
}

bool PropertyGridItem::SetValue(const QString& text) {
    switch (kind_) {
        case Kind::kCategory:
            return false;
        case Kind::kText:
            ShowValue(text);
            return true;
        case Kind::kNumber:
            break;
    }
    const auto number = ParseNumber(text);
    if (!number || (slider_ != nullptr && (*number < slider_->Minimum() || *number > slider_->Maximum()))) {
        return false;
    }
    SetNumber(*number);
    return true;
}

void PropertyGridItem::SetNumber(std::int32_t number) {
    if (kind_ != Kind::kNumber) {
        return;
    }
    number_ = number;
    ClampToSlider();
    if (bound_ != nullptr) {
        *bound_ = number_;
    }
    ShowValue(QString::number(number_));
}

void PropertyGridItem::ClampToSlider() {
    if (slider_ != nullptr) {
        number_ = std::clamp(number_, slider_->Minimum(), slider_->Maximum());
    }
}

void PropertyGridItem::BindNumber(std::int32_t* variable) {
    if (kind_ != Kind::kNumber) {
        return;
    }
    bound_ = nullptr;
    if (variable != nullptr) {
        SetNumber(*variable);
        bound_ = variable;
    }
}

PropertyGridSlider* PropertyGridItem::AddSlider(std::int32_t minimum, std::int32_t maximum) {
    if (kind_ == Kind::kCategory) {
        return nullptr;
    }
    slider_ = std::make_unique<PropertyGridSlider>(minimum, maximum);
    if (kind_ == Kind::kNumber) {
        const std::int32_t before = number_;
        ClampToSlider();
        if (number_ != before) {
            SetNumber(number_);
        }
    }
    return slider_.get();
}

PropertyGridItem* PropertyGridItem::AddRow(Kind kind, const QString& caption) {
    auto* row = new PropertyGridItem(grid_, kind, caption);
    addChild(row);
    return row;
}

PropertyGridItem* PropertyGridItem::AddTextRow(const QString& caption, const QString& text) {
    PropertyGridItem* row = AddRow(Kind::kText, caption);
    row->ShowValue(text);
    return row;
}

PropertyGridItem* PropertyGridItem::AddNumberRow(const QString& caption, std::int32_t number) {
    PropertyGridItem* row = AddRow(Kind::kNumber, caption);
    row->SetNumber(number);
    return row;
}

PropertyGridItem* PropertyGridItem::ParentRow() const {
    QTreeWidgetItem* holder = parent();
    return holder != nullptr && holder->type() == kRowType ? static_cast<PropertyGridItem*>(holder) : nullptr;
}

PropertyGridItem* PropertyGridItem::ChildRow(int position) const {
    QTreeWidgetItem* row = child(position);
    return row != nullptr && row->type() == kRowType ? static_cast<PropertyGridItem*>(row) : nullptr;
}

std::vector<PropertyGridItem*> PropertyGridItem::ChildRows() const {
    std::vector<PropertyGridItem*> rows;
    for (int position = 0; position < childCount(); ++position) {
        if (PropertyGridItem* row = ChildRow(position)) {
            rows.push_back(row);
        }
    }
    return rows;
}

void PropertyGridItem::Expand() {
    setExpanded(true);
}

void PropertyGridItem::Collapse() {
    setExpanded(false);
}

// --- PropertyGrid --------------------------------------------------------------------------------

PropertyGrid::PropertyGrid(QWidget* parent)
    : QWidget(parent),
      tree_(new PropertyTree(this)),
      help_(new HelpFrame(this)),
      helpCaption_(new QLabel(help_)),
      helpText_(new QLabel(help_)) {
    tree_->setColumnCount(2);
    tree_->setHeaderHidden(true);
    tree_->header()->setStretchLastSection(true);
    tree_->setColumnWidth(kNameColumn, kDefaultNameColumnWidth);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                           QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
    tree_->setItemDelegate(new PropertyGridDelegate(this));
    tree_->setAccessibleName(QStringLiteral("Properties"));
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current) {
        ShowHelp(current != nullptr && current->type() == kRowType ? static_cast<PropertyGridItem*>(current)
                                                                    : nullptr);
    });

    auto* frame = static_cast<QFrame*>(help_);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFixedHeight(kDefaultHelpHeight);
    QFont bold = helpCaption_->font();
    bold.setBold(true);
    helpCaption_->setFont(bold);
    helpText_->setWordWrap(true);
    helpText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    helpText_->setTextFormat(Qt::PlainText);
    helpCaption_->setTextFormat(Qt::PlainText);
    auto* helpLayout = new QVBoxLayout(help_);
    helpLayout->setContentsMargins(4, 2, 4, 2);
    helpLayout->addWidget(helpCaption_);
    helpLayout->addWidget(helpText_, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(tree_, 1);
    layout->addWidget(help_);
}

PropertyGrid::~PropertyGrid() = default;

PropertyGridItem* PropertyGrid::AddCategory(const QString& caption, const QString& description) {
    auto* category = new PropertyGridItem(this, PropertyGridItem::Kind::kCategory, caption);
    tree_->addTopLevelItem(category);
    category->setFirstColumnSpanned(true);
    category->SetDescription(description);
    category->Expand();
    return category;
}

std::vector<PropertyGridItem*> PropertyGrid::Categories() const {
    std::vector<PropertyGridItem*> categories;
    for (int position = 0; position < tree_->topLevelItemCount(); ++position) {
        QTreeWidgetItem* row = tree_->topLevelItem(position);
        if (row->type() == kRowType) {
            categories.push_back(static_cast<PropertyGridItem*>(row));
        }
    }
    return categories;
}

void PropertyGrid::ResetContent() {
    tree_->clear();
    ShowHelp(nullptr);
}

PropertyGridItem* PropertyGrid::SelectedItem() const {
    QTreeWidgetItem* current = tree_->currentItem();
    if (current == nullptr || !current->isSelected() || current->type() != kRowType) {
        return nullptr;
    }
    return static_cast<PropertyGridItem*>(current);
}

void PropertyGrid::SelectItem(PropertyGridItem* item) {
    if (item == nullptr || item->grid_ != this) {
        tree_->setCurrentItem(nullptr);
        tree_->clearSelection();
        ShowHelp(nullptr);
        return;
    }
    tree_->setCurrentItem(item, kValueColumn);
    ShowHelp(item);
}

bool PropertyGrid::EditItem(PropertyGridItem* item) {
    if (item == nullptr || item->grid_ != this || item->IsReadOnly()) {
        return false;
    }
    for (QTreeWidgetItem* holder = item->parent(); holder != nullptr; holder = holder->parent()) {
        holder->setExpanded(true);
    }
    SelectItem(item);
    tree_->scrollToItem(item);
    tree_->editItem(item, kValueColumn);
    // Closed editors stay hidden children of the viewport until their deletion runs.
    for (QWidget* editor : tree_->viewport()->findChildren<QWidget*>(kEditorName, Qt::FindDirectChildrenOnly)) {
        if (!editor->isHidden()) {
            editor->setFocus(Qt::OtherFocusReason);
            return true;
        }
    }
    return false;
}

void PropertyGrid::SetHelpVisible(bool visible) {
    help_->setVisible(visible);
}

bool PropertyGrid::IsHelpVisible() const {
    return !help_->isHidden();
}

void PropertyGrid::SetHelpHeight(int pixels) {
    help_->setFixedHeight(std::max(pixels, 0));
}

QString PropertyGrid::HelpCaption() const {
    return helpCaption_->text();
}

QString PropertyGrid::HelpText() const {
    return helpText_->text();
}

void PropertyGrid::SetNameColumnWidth(int pixels) {
    tree_->setColumnWidth(kNameColumn, std::max(pixels, 0));
}

int PropertyGrid::NameColumnWidth() const {
    return tree_->columnWidth(kNameColumn);
}

void PropertyGrid::StoreEntry(PropertyGridItem* item, const QString& text) {
    if (item == nullptr || item->IsReadOnly()) {
        return;
    }
    if (item->GetKind() == PropertyGridItem::Kind::kNumber) {
        const auto number = ParseNumber(text);
        if (!number) {
            return;
        }
        const std::int32_t before = item->Number();
        item->SetNumber(*number);
        if (item->Number() == before) {
            return;
        }
    } else {
        if (text == item->Value()) {
            return;
        }
        item->SetValue(text);
    }
    emit ItemValueChanged(item);
}

void PropertyGrid::ShowHelp(PropertyGridItem* item) {
    helpCaption_->setText(item != nullptr ? item->Caption() : QString());
    helpText_->setText(item != nullptr ? item->Description() : QString());
}
