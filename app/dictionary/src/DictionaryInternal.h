// Inside the dictionary library: the inserting look-ups and the register cells, for the family
// builders only. Nothing else may create entries: a created entry holds data type 0 and no cells
// until its builder fills it.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

#include "kinetra/dictionary/RegisterDictionary.h"

// The object of index, inserting an empty object when the index is absent.
RegisterObject& FindOrAddObject(std::uint16_t index);

// The entry of subindex in object, inserting an entry with empty texts, data type 0, no cells and
// all flags clear when the subindex is absent.
RegisterEntry& FindOrAddEntry(RegisterObject& object, std::uint8_t subindex);

// The name cut to kRegisterNameMaxLength code units, never between the halves of a surrogate pair.
QString TruncateRegisterName(const QString& name);

// The three cells of one register of one family.
struct RegisterCellSet {
    void* value;
    const void* minimum;
    const void* maximum;
};

// The cells of the row at position rowPosition of FamilyRows(family). They are created on first use
// with the row's default and its type's range, and live until the program ends.
RegisterCellSet RegisterCellsOf(DriveFamily family, std::size_t rowPosition);

// The number held by a cell of the type (sign- or zero-extended); type must be 1..6.
std::int64_t ReadCell(const void* cell, std::int32_t type);

// Stores the low bits of value at the type's width; type must be 1..6.
void WriteCell(void* cell, std::int32_t type, std::int64_t value);
