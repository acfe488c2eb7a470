// What the program's toolbars share.
#pragma once

class QToolBar;

// Names the toolbar's extension button (the button that lists the commands a short toolbar has no
// room for): it shows only an arrow, so assistive technology would find it without a name.
void NameToolBarExtension(QToolBar& bar);
