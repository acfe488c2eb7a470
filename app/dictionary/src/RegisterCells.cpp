// Static storage of the register cells: one value, minimum and maximum cell per family register.
#include <cassert>
#include <cstring>
#include <vector>

#include "DictionaryInternal.h"

namespace {

// Each cell is aligned to 4 bytes, enough for every width; a narrower value uses its first bytes.
struct alignas(4) Cell {
    // Zero-initialised, so the cells of a row with an invalid type stay zero.
    unsigned char bytes[4] = {};
};

struct CellTriple {
    Cell value;
    Cell minimum;
    Cell maximum;
};

// Conversion to the unsigned type T keeps the low bits of value: -1 stored as uint16_t gives
// 0xFFFF.
template <class T>
void StoreAs(void* cell, std::int64_t value) {
    const T bits = static_cast<T>(value);
    std::memcpy(cell, &bits, sizeof bits);
}

// Widening the T read back sign-extends a signed T and zero-extends an unsigned one.
template <class T>
std::int64_t LoadAs(const void* cell) {
    T bits;
    std::memcpy(&bits, cell, sizeof bits);
    return bits;
}

// One triple per row, even for rows whose type is invalid, so positions line up with FamilyRows.
std::vector<CellTriple> MakeCells(DriveFamily family) {
    const auto rows = FamilyRows(family);
    std::vector<CellTriple> cells(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::int32_t type = rows[i].dataType;
        if (!IsValidRegisterType(type)) {
            continue;
        }
        WriteCell(cells[i].value.bytes, type, rows[i].defaultValue);
        WriteCell(cells[i].minimum.bytes, type, RegisterTypeMinimum(type));
        WriteCell(cells[i].maximum.bytes, type, RegisterTypeMaximum(type));
    }
    return cells;
}

// Both families' cells are built on the first call, whatever family it asks for, and live until
// the program ends; kNone gets an empty list.
std::vector<CellTriple>& CellsOf(DriveFamily family) {
    static std::vector<CellTriple> k204 = MakeCells(DriveFamily::kK204);
    static std::vector<CellTriple> k388 = MakeCells(DriveFamily::kK388);
    static std::vector<CellTriple> none;
    switch (family) {
        case DriveFamily::kK204:
            return k204;
        case DriveFamily::kK388:
            return k388;
        case DriveFamily::kNone:
            break;
    }
    return none;
}

}  // namespace

// Signedness comes from the type: a cell whose first byte is 0xFF reads -1 as kRegisterTypeInt8
// and 255 as kRegisterTypeUint8.
std::int64_t ReadCell(const void* cell, std::int32_t type) {
    switch (type) {
        case kRegisterTypeInt8:
            return LoadAs<std::int8_t>(cell);
        case kRegisterTypeInt16:
            return LoadAs<std::int16_t>(cell);
        case kRegisterTypeInt32:
            return LoadAs<std::int32_t>(cell);
        case kRegisterTypeUint8:
            return LoadAs<std::uint8_t>(cell);
        case kRegisterTypeUint16:
            return LoadAs<std::uint16_t>(cell);
        case kRegisterTypeUint32:
            return LoadAs<std::uint32_t>(cell);
        default:
            assert(false && "invalid register type");
            return 0;
    }
}

// Only the width is used, so signed and unsigned types of one width store the same bits; 300
// written to an 8-bit type stores 44.
void WriteCell(void* cell, std::int32_t type, std::int64_t value) {
    switch (RegisterTypeWidth(type)) {
        case 1:
            StoreAs<std::uint8_t>(cell, value);
            break;
        case 2:
            StoreAs<std::uint16_t>(cell, value);
            break;
        case 4:
            StoreAs<std::uint32_t>(cell, value);
            break;
        default:
            assert(false && "invalid register type");
            break;
    }
}

// A position beyond the family's rows, or any position for kNone, yields three null pointers.
RegisterCellSet RegisterCellsOf(DriveFamily family, std::size_t rowPosition) {
    std::vector<CellTriple>& cells = CellsOf(family);
    if (rowPosition >= cells.size()) {
        return {nullptr, nullptr, nullptr};
    }
    CellTriple& triple = cells[rowPosition];
    return {triple.value.bytes, triple.minimum.bytes, triple.maximum.bytes};
}
