// Pieces the drive-test dialogs share: their controls built the same way (resource id as
// objectName, label as accessible name), the caption bars over the chart, the start frame that
// holds the mouse and shows the wait cursor, and dictionary values read for the saved set.
//
// Threads: GUI thread only.
#pragma once

#include <QString>

#include <cstdint>
#include <initializer_list>

#include "ui/InputHold.h"

class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QWidget;

// A dark caption bar with white text, " " until a value is shown.
QLabel* MakeCaptionBar(QWidget* parent, int id, const QString& accessibleName);
QPushButton* MakeButton(QWidget* parent, int id, const QString& text);
QRadioButton* MakeRadio(QWidget* parent, int id, const QString& text);
// A number field with its spin buttons; its accessible name is the label's text (or name when
// given), and the label is its buddy.
QSpinBox* MakeSpin(QWidget* parent, int id, QLabel* label, const QString& name);
// A group box named by its title.
QGroupBox* MakeGroup(QWidget* parent, const QString& title);
// A word-wrapped static text; its accessible name is its text.
QLabel* MakeText(QWidget* parent, int id, const QString& text);
// Checks the radio at index and clears the others (index outside the list: clears all).
void SelectRadio(std::initializer_list<QRadioButton*> radios, int index);
// Range and value of a spin box (the value clamped into the range).
void SetSpin(QSpinBox* spin, std::int32_t minimum, std::int32_t maximum, std::int32_t value);

// A dictionary register's value, 0 when the register is absent or holds none.
std::int64_t DictionaryValue(std::uint16_t index, std::uint8_t subindex);
template <class T>
T DictionaryValueOf(std::uint16_t index, std::uint8_t subindex) {
    return static_cast<T>(DictionaryValue(index, subindex));
}

// The frame of a test's Start: the dialog holds the mouse and the wait cursor shows until the
// handler returns, whichever way; both are let go of while a message box shows.
class TestStartFrame {
  public:
    explicit TestStartFrame(QWidget* dialog) : hold_(dialog) {}

  private:
    InputHold hold_;
};
