// Rows of a property grid (ui/PropertyGrid.h) for the dialogs and panes that show registers
// beside values of their own: a row bound to a dictionary register, a plain number row, a slider
// range on a row, and an operation applied to every row that holds rows.
//
// A register row is a text row showing the register's value; the caller keeps a RegisterRowMap to
// learn, in its ItemValueChanged handler, which register an edited row stands for. The rows change
// nothing in the dictionary themselves.
//
// Threads: GUI thread only.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "kinetra/scaling/RegisterIdMap.h"
#include "ui/PropertyGrid.h"

struct RegisterEntry;

// From a grid row to the register it stands for; owned by the caller.
using RegisterRowMap = std::map<PropertyGridItem*, RegisterId>;

// The value text of a register row: a signed type's value cell in decimal ("-1"), an unsigned
// type's without sign ("65535"); empty for any other data type.
QString RegisterGridValueText(const RegisterEntry& entry);

// Adds a text row under parent with the caption, description and read-only flag, showing the value
// of register index:subindex, and records row -> register in rows when the register is listed (an
// unlisted register gets a row that rows cannot trace). Returns the row; null, with nothing added
// anywhere, when parent is null, the dictionary holds no such register or the register is not
// available. The look-up never adds an entry to the dictionary.
PropertyGridItem* AddRegisterGridItem(PropertyGridItem* parent, const QString& caption,
                                      const QString& description, bool readOnly, std::uint16_t index,
                                      std::uint8_t subindex, RegisterRowMap& rows);

// Adds a number row under parent with the caption, description and read-only flag. With a variable
// the row shows its value and is bound to it (the user's entries are written to it); without, the
// row shows 0. Returns the row; null when parent is null.
PropertyGridItem* AddNumberGridItem(PropertyGridItem* parent, const QString& caption,
                                    const QString& description, std::int32_t* value, bool readOnly);

// Gives row a slider from minimum to maximum and returns it; null for a null row or a category.
PropertyGridSlider* SetGridItemRange(PropertyGridItem* row, std::int32_t minimum, std::int32_t maximum);

// What ExpandAllGridItems applies to a row, with its argument.
using GridItemOperation = std::function<void(PropertyGridItem& row, std::int32_t argument)>;

// The expand operation: opens the row (the argument is not used).
void ExpandGridItem(PropertyGridItem& row, std::int32_t argument);

// For each row of rows in order that holds rows: applies operation (with argument), then walks
// the rows it holds the same way. With ExpandGridItem it opens the whole tree.
void ExpandAllGridItems(const std::vector<PropertyGridItem*>& rows, const GridItemOperation& operation,
                        std::int32_t argument);
