#include "AccessibleControls.h"

namespace {

QString Describe(QAccessibleInterface* node) {
    QString text = QString::number(static_cast<int>(node->role()), 16);
    if (QObject* object = node->object()) {
        text += QLatin1Char(' ') + QLatin1String(object->metaObject()->className());
        if (!object->objectName().isEmpty()) {
            text += QLatin1Char('"') + object->objectName() + QLatin1Char('"');
        }
    }
    return text;
}

void Walk(QAccessibleInterface* node, const QString& path, Controls& found, int depth = 0) {
    // Deep enough for any of the program's windows, and an end to a tree that loops.
    constexpr int kMaxDepth = 40;
    if (node == nullptr || depth > kMaxDepth) {
        return;
    }
    const QString here = path + QStringLiteral(" > ") + Describe(node);
    if (!node->isValid()) {
        // What assistive technology gets for an interface whose widget or action is gone: nothing.
        found.nameless.push_back((here + QStringLiteral(" (gone)")).toStdString());
        return;
    }
    if (IsControl(node->role())) {
        const QString label = AnnouncedLabel(node).trimmed();
        if (label.isEmpty()) {
            found.nameless.push_back(here.toStdString());
        } else {
            found.labels.push_back(label);
        }
    }
    if (HasOwnParts(node->role())) {
        return;
    }
    for (int i = 0; i < node->childCount(); ++i) {
        Walk(node->child(i), here, found, depth + 1);
    }
}

}  // namespace

// Roles of what a person operates or reads a value from.
bool IsControl(QAccessible::Role role) {
    switch (role) {
        case QAccessible::PushButton:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ComboBox:
        case QAccessible::SpinBox:
        case QAccessible::Slider:
        case QAccessible::Dial:
        case QAccessible::EditableText:
        case QAccessible::ProgressBar:
        case QAccessible::MenuItem:
        case QAccessible::ButtonMenu:
        case QAccessible::ButtonDropDown:
        case QAccessible::ButtonDropGrid:
        case QAccessible::PageTab:
        case QAccessible::HotkeyField:
        case QAccessible::Link:
        case QAccessible::Tree:
        case QAccessible::Table:
        case QAccessible::List:
        case QAccessible::ToolBar:
            return true;
        default:
            return false;
    }
}

// Controls whose children are parts of their own (a combo box's drop-down list, a view's rows and
// cells, a spin box's buttons): the walk checks the control and not its parts.
bool HasOwnParts(QAccessible::Role role) {
    switch (role) {
        case QAccessible::ComboBox:
        case QAccessible::SpinBox:
        case QAccessible::EditableText:
        case QAccessible::Tree:
        case QAccessible::Table:
        case QAccessible::List:
        case QAccessible::ProgressBar:
        case QAccessible::Slider:
        case QAccessible::ScrollBar:
            return true;
        default:
            return false;
    }
}

// The label assistive technology announces for a control: its accessible name. A combo box's name
// is its current entry on this platform; its label comes through its label relation.
QString AnnouncedLabel(QAccessibleInterface* control) {
    if (control->role() != QAccessible::ComboBox) {
        return control->text(QAccessible::Name);
    }
    for (const auto& [label, relation] : control->relations(QAccessible::Label)) {
        if (label != nullptr && label->role() == QAccessible::StaticText &&
            !label->text(QAccessible::Name).isEmpty()) {
            return label->text(QAccessible::Name);
        }
    }
    return {};
}

// Every control under object, as assistive technology reaches it.
Controls ControlsOf(QObject* object) {
    Controls found;
    Walk(QAccessible::queryAccessibleInterface(object), QString(), found);
    return found;
}

std::string Joined(const QStringList& labels) {
    return labels.join(QStringLiteral(" | ")).toStdString();
}
