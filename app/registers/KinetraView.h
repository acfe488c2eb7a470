// The register grid view: the main window's only view. A grid of the registers of the chosen
// register group item, one row per listed register, grouped under its object ("0x2702; I2T
// parameters"), with the register's subindex, name (its help text as tooltip) and current value.
//
// - WM_SHOW_REGISTER_GROUPS (wParam a RegisterGroupItem id, RegisterGroups.h) rebuilds the rows
//   for the item's register groups, in the item's order; an id that is no item empties the grid.
// - WM_VIEW_REFRESH enables the view while a drive is connected (CanConnected or SerialConnected)
//   and disables it otherwise, then refreshes every row's value and colours from the dictionary.
//   Rows whose register the dictionary no longer holds are left as they are; the others are
//   refreshed. The view starts disabled, with no rows.
// - Modified values are red, others black; a register that is not available (not read by the
//   last upload) shows "N/A" on light grey.
// - The Value item is editable. A typed text is stored with SetRegisterValue only when it is a
//   whole decimal number within the range of the register's data type (ParseRegisterValue);
//   the item then shows the typed text in red until the next refresh. Otherwise the dictionary
//   and the item keep the old value and a warning row in the message log says why. Typed values
//   change only the dictionary; transfers take them to the drive.
// - A register with an assistant has a "..." button on its Value item that runs the register's
//   assistant (RegisterAssistants.h) and then refreshes the values.
// - Focusing a register's row posts WM_SHOW_REGISTER_HELP (index, subindex) to the frame.
//
// Threads: GUI thread only. Other parts reach the view by posting its window messages.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>

#include "kinetra/link/WindowMessage.h"

class QString;
class ReportGrid;
class ReportModel;

// Stores a value the user typed for a register, as every register editor does: the text must be a
// whole decimal number within the register's type (ParseRegisterValue) and is then stored with
// SetRegisterValue. Otherwise nothing is stored and a warning row in the message log says why
// (the row's text also goes to *refusal when given). True when the value was stored.
bool StoreTypedRegisterValue(std::uint16_t index, std::uint8_t subindex, const QString& text,
                             QString* refusal = nullptr);

class CKinetraView final : public QWidget {
    Q_OBJECT

  public:
    // The grid's id (its objectName).
    static constexpr int kGridId = 100;

    // The grid's columns, in order. Index, Units and Object are hidden; rows are grouped by Object.
    enum Column : int {
        kColumnIndex = 0,
        kColumnSubindex = 1,
        kColumnDescription = 2,
        kColumnValue = 3,
        kColumnUnits = 4,
        kColumnObject = 5,
    };

    // frame receives WM_SHOW_REGISTER_HELP; it may be null (then nothing is posted).
    explicit CKinetraView(QObject* frame, QWidget* parent = nullptr);
    ~CKinetraView() override;

    ReportGrid* Grid() const { return grid_; }
    ReportModel* Rows() const { return rows_; }

    // The register of a row (record) of the grid.
    static std::uint16_t RowIndex(const ReportModel& rows, int record);
    static std::uint8_t RowSubindex(const ReportModel& rows, int record);

    // --- window messages ---------------------------------------------------------------------

    LResult OnShowRegisterGroups(WParam item);
    LResult OnViewRefresh();

    // --- grid notifications ------------------------------------------------------------------

    // The focus moved to record's row.
    void OnRowSelected(int record);
    // The in-place button of record's item in column was clicked.
    void OnItemButtonClick(int record, int column);
    // The user typed text into record's item in column; true when the value was stored.
    bool OnValueEdited(int record, int column, const QString& text);

  protected:
    bool event(QEvent* event) override;

  private:
    void RemoveAllRows();
    void FillGroupRows(std::int32_t groupId);
    void RefreshRowValues();

    QPointer<QObject> frame_;
    ReportModel* rows_;
    ReportGrid* grid_;
};
