#include "assistants/TestDialogSupport.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include <algorithm>

#include "kinetra/dictionary/RegisterDictionary.h"

QLabel* MakeCaptionBar(QWidget* parent, int id, const QString& accessibleName) {
    auto* caption = new QLabel(QStringLiteral(" "), parent);
    caption->setObjectName(QString::number(id));
    caption->setAccessibleName(accessibleName);
    caption->setStyleSheet(QStringLiteral(
        "QLabel { background-color: rgb(50, 50, 50); color: white; border: 4px solid palette(button);"
        " font-weight: bold; padding: 2px; }"));
    return caption;
}

QPushButton* MakeButton(QWidget* parent, int id, const QString& text) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::number(id));
    button->setAccessibleName(text);
    button->setAutoDefault(false);
    return button;
}

QRadioButton* MakeRadio(QWidget* parent, int id, const QString& text) {
    auto* radio = new QRadioButton(text, parent);
    radio->setObjectName(QString::number(id));
    QString name = text;
    radio->setAccessibleName(name.replace(QStringLiteral("&&"), QStringLiteral("&")));
    return radio;
}

QSpinBox* MakeSpin(QWidget* parent, int id, QLabel* label, const QString& name) {
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(QString::number(id));
    spin->setAccessibleName(name.isEmpty() ? label->text().remove(QLatin1Char(':')) : name);
    spin->setKeyboardTracking(false);
    label->setBuddy(spin);
    return spin;
}

QGroupBox* MakeGroup(QWidget* parent, const QString& title) {
    auto* group = new QGroupBox(title, parent);
    group->setAccessibleName(title);
    return group;
}

QLabel* MakeText(QWidget* parent, int id, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::number(id));
    label->setAccessibleName(text.trimmed());
    label->setWordWrap(true);
    return label;
}

void SelectRadio(std::initializer_list<QRadioButton*> radios, int index) {
    int position = 0;
    for (QRadioButton* radio : radios) {
        // Auto-exclusive radios refuse to clear the checked one: lift it while setting.
        radio->setAutoExclusive(false);
        radio->setChecked(position++ == index);
        radio->setAutoExclusive(true);
    }
}

void SetSpin(QSpinBox* spin, std::int32_t minimum, std::int32_t maximum, std::int32_t value) {
    spin->setRange(minimum, std::max(minimum, maximum));
    spin->setValue(value);
}

std::int64_t DictionaryValue(std::uint16_t index, std::uint8_t subindex) {
    return FindRegisterValue(index, subindex).value_or(0);
}
