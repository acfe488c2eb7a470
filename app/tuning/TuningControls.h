// Controls the tuning pages share: a number edit with its unit list, the spin button, and the
// bandwidth control (edit, spin button, unit list and track bar that follow one another).
//
// Threads: GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>

#include "TuningUnits.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QSlider;
class QToolButton;

// A number edit and the list of its units. The field knows the text it last showed itself (from
// a stored value or a unit change); only a text that differs from it counts as the user's, so a
// stored value that the edit shows rounded is kept when the user never changed it.
class UnitField final : public QObject {
    Q_OBJECT
  public:
    // The edit and list (the list filled from units later, by SetUnits); the caller lays them out.
    UnitField(QLineEdit* edit, QComboBox* list, QObject* parent);

    QLineEdit* Edit() const { return edit_; }
    QComboBox* List() const { return list_; }
    int UnitIndex() const { return index_; }

    // Refills the list with units and selects index (the text is left as it is).
    void SetUnits(TuningUnitList units, int index);
    // Shows baseValue (in the base unit) in the selected unit with its decimals.
    void Show(double baseValue);
    // The edit's number times the selected unit's factor.
    double BaseValue() const;
    // Whether the edit's text is not the one the field last showed itself.
    bool ChangedByUser() const;
    // Stores BaseValue() into target when the text is the user's; otherwise target keeps its value.
    void StoreIfChanged(double& target) const;

  private:
    void OnUnitSelected(int index);

    QLineEdit* edit_;
    QComboBox* list_;
    TuningUnitList units_;
    int index_ = 0;
    QString shownText_;
};

// Up and down arrows that step a number in a buddy edit: each press reads the edit's whole
// number, moves it by the step within the range and writes it back as plain digits (no thousands
// separator, so every reader takes the text as a whole number). The Up and Down keys in the buddy
// press them too.
class SpinButton final : public QWidget {
    Q_OBJECT
  public:
    SpinButton(QLineEdit* buddy, const QString& accessibleName, QWidget* parent);

    void SetRange(std::int32_t minimum, std::int32_t maximum);
    void SetStep(std::int32_t step) { step_ = step; }
    std::int32_t Position() const { return position_; }
    void SetPosition(std::int32_t position);
    // One press of the up (+1) or down (-1) arrow.
    void StepBy(int direction);

    QToolButton* UpButton() const { return up_; }
    QToolButton* DownButton() const { return down_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QLineEdit* buddy_;
    QToolButton* up_;
    QToolButton* down_;
    std::int32_t minimum_ = 0;
    std::int32_t maximum_ = 100;
    std::int32_t step_ = 1;
    std::int32_t position_ = 0;
};

// The desired bandwidth in rad/s: an edit with a spin button and the "rad/s" list on one row, the
// track bar below. Moving the track bar writes its position into the edit; a change of the edit
// removes every '.', holds the text to 0..maximum and moves the track bar to it.
class BandwidthControl final : public QWidget {
    Q_OBJECT
  public:
    struct Layout {
        int editId;
        int trackBarId;
        int spinId;
        int listId;
        std::int32_t maximum;
        std::int32_t tickFrequency;
        std::int32_t initialPosition;  // of the track bar, before the stored bandwidth is shown
        std::int32_t spinStep;
        bool digitsOnly;  // the edit takes digits only
    };

    BandwidthControl(const Layout& layout, const QString& label, QWidget* parent);

    // Shows the stored bandwidth ("%.0f"); the track bar and the spin button follow it.
    void SetUp(double bandwidth);
    // The edit's number in rad/s.
    double Value() const;

    QLineEdit* Edit() const { return edit_; }
    QSlider* TrackBar() const { return trackBar_; }
    SpinButton* Spin() const { return spin_; }
    QComboBox* List() const { return list_; }

  private:
    void OnEditChanged(const QString& text);
    void OnTrackBarMoved(int position);

    Layout layout_;
    QLineEdit* edit_;
    SpinButton* spin_;
    QComboBox* list_;
    QSlider* trackBar_;
};

// Fills list with the texts of units (signals blocked) and selects index.
void FillUnitList(QComboBox* list, TuningUnitList units, int index);
