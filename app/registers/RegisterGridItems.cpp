/*
 * Builds property-grid rows for registers and plain numbers, and walks a row tree. A register row
 * reads the dictionary only once, when it is created, through FindRegisterEntry and
 * ReadEntryValue; the caller's RegisterRowMap is the only link kept from a row back to its
 * register.
 */
#include "registers/RegisterGridItems.h"

#include "kinetra/dictionary/RegisterDictionary.h"

QString RegisterGridValueText(const RegisterEntry& entry) {
    // ReadEntryValue sign-extends the signed types and zero-extends the unsigned ones.
    const std::optional<std::int64_t> value = ReadEntryValue(entry);
    // A type that ReadEntryValue cannot read yields no value, and so an empty cell.
    return value ? QString::number(*value) : QString();
}

PropertyGridItem* AddRegisterGridItem(PropertyGridItem* parent, const QString& caption,
                                      const QString& description, bool readOnly, std::uint16_t index,
                                      std::uint8_t subindex, RegisterRowMap& rows) {
    const RegisterEntry* entry = FindRegisterEntry(index, subindex);
    // All three checks come before AddTextRow, so a refused register leaves both the grid and the
    // map untouched.
    if (parent == nullptr || entry == nullptr || !entry->available) {
        return nullptr;
    }
    PropertyGridItem* row = parent->AddTextRow(caption, RegisterGridValueText(*entry));
    row->SetDescription(description);
    row->SetReadOnly(readOnly);
    // An unlisted register still gets a row, but no map entry.
    if (entry->listed) {
        rows[row] = RegisterId{index, subindex};
    }
    return row;
}

PropertyGridItem* AddNumberGridItem(PropertyGridItem* parent, const QString& caption,
                                    const QString& description, std::int32_t* value, bool readOnly) {
    if (parent == nullptr) {
        return nullptr;
    }
    PropertyGridItem* row = parent->AddNumberRow(caption);
    row->SetDescription(description);
    row->SetReadOnly(readOnly);
    // Without a variable the row stays unbound.
    if (value != nullptr) {
        row->BindNumber(value);
    }
    return row;
}

PropertyGridSlider* SetGridItemRange(PropertyGridItem* row, std::int32_t minimum, std::int32_t maximum) {
    return row != nullptr ? row->AddSlider(minimum, maximum) : nullptr;
}

void ExpandGridItem(PropertyGridItem& row, std::int32_t) {
    row.Expand();
}

void ExpandAllGridItems(const std::vector<PropertyGridItem*>& rows, const GridItemOperation& operation,
                        std::int32_t argument) {
    for (PropertyGridItem* row : rows) {
        // Null entries and rows without children are skipped outright, so the operation runs only
        // on rows that hold rows. For a category A holding B, which holds a plain row C, the order
        // is A, then B, and C is never passed.
        if (row == nullptr || !row->HasChildRows()) {
            continue;
        }
        // An empty operation still walks the whole tree but changes nothing.
        if (operation) {
            operation(*row, argument);
        }
        ExpandAllGridItems(row->ChildRows(), operation, argument);
    }
}
