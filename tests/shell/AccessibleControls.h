// What assistive technology (a screen reader, a GUI test robot) finds under a window: each control
// with the label it announces, and the controls that announce none.
#pragma once

#include <QAccessible>
#include <QObject>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

// Roles of what a person operates or reads a value from.
bool IsControl(QAccessible::Role role);

// Controls whose children are parts of their own (a combo box's drop-down list, a view's rows and
// cells, a spin box's buttons): a walk checks the control and not its parts.
bool HasOwnParts(QAccessible::Role role);

// The label assistive technology announces for a control: its accessible name. A combo box's name
// is its current entry on this platform; its label comes through its label relation.
QString AnnouncedLabel(QAccessibleInterface* control);

// What a walk through the accessible tree found: the labels of the controls, and the controls
// without one, each by its path.
struct Controls {
    QStringList labels;
    std::vector<std::string> nameless;
};

// Every control under object, as assistive technology reaches it.
Controls ControlsOf(QObject* object);

std::string Joined(const QStringList& labels);
