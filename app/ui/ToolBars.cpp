#include "ui/ToolBars.h"

#include <QAbstractButton>
#include <QToolBar>

void NameToolBarExtension(QToolBar& bar) {
    // The toolbar's layout makes the button with the toolbar; it is the one button of no action.
    for (QAbstractButton* button : bar.findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly)) {
        if (button->inherits("QToolBarExtension")) {
            button->setAccessibleName(QStringLiteral("More commands"));
        }
    }
}
