// The program-wide register dictionary, its look-ups and its accessors.
#include "kinetra/dictionary/RegisterDictionary.h"

#include "DictionaryInternal.h"

namespace {

RegisterDictionary& Dictionary() {
    static RegisterDictionary dictionary;
    return dictionary;
}

bool HasValidValue(const RegisterEntry& entry) {
    return IsValidRegisterType(entry.dataType) && entry.valueCell != nullptr;
}

bool FormatCell(const RegisterEntry& entry, const void* cell, QString& text) {
    if (!IsValidRegisterType(entry.dataType) || cell == nullptr) {
        return false;
    }
    text = QString::number(ReadCell(cell, entry.dataType));
    return true;
}

}  // namespace

const RegisterDictionary& GetRegisterDictionary() {
    return Dictionary();
}

RegisterObject& FindOrAddObject(std::uint16_t index) {
    return Dictionary()[index];
}

RegisterEntry& FindOrAddEntry(RegisterObject& object, std::uint8_t subindex) {
    return object[subindex];
}

RegisterEntry* FindRegisterEntry(std::uint16_t index, std::uint8_t subindex) {
    RegisterDictionary& dictionary = Dictionary();
    const auto object = dictionary.find(index);
    if (object == dictionary.end()) {
        return nullptr;
    }
    const auto entry = object->second.find(subindex);
    return entry == object->second.end() ? nullptr : &entry->second;
}

void ClearDictionary() {
    Dictionary().clear();
}

void register_dictionary_detail::WalkValidEntries(void* context,
                                                  bool (*visit)(void*, std::uint16_t, std::uint8_t,
                                                                RegisterEntry&)) {
    for (auto& [index, object] : Dictionary()) {
        for (auto& [subindex, entry] : object) {
            if (!IsValidRegisterType(entry.dataType)) {
                continue;
            }
            if (!visit(context, index, subindex, entry)) {
                return;
            }
        }
    }
}

QString TruncateRegisterName(const QString& name) {
    if (name.size() <= kRegisterNameMaxLength) {
        return name;
    }
    qsizetype length = kRegisterNameMaxLength;
    if (name.at(length - 1).isHighSurrogate()) {
        --length;
    }
    return name.left(length);
}

bool GetRegisterText(std::uint16_t index, std::uint8_t subindex, QString& text) {
    const RegisterEntry* entry = FindRegisterEntry(index, subindex);
    if (entry == nullptr) {
        return false;
    }
    text = entry->entryName;
    return true;
}

bool FormatRegisterValue(std::uint16_t index, std::uint8_t subindex, QString& text) {
    const RegisterEntry* entry = FindRegisterEntry(index, subindex);
    if (entry == nullptr) {
        return false;
    }
    if (!entry->available) {
        text = QStringLiteral("N/A");
        return true;
    }
    return FormatCell(*entry, entry->valueCell, text);
}

bool FormatRegisterMinimum(std::uint16_t index, std::uint8_t subindex, QString& text) {
    const RegisterEntry* entry = FindRegisterEntry(index, subindex);
    return entry != nullptr && FormatCell(*entry, entry->minimumCell, text);
}

bool FormatRegisterMaximum(std::uint16_t index, std::uint8_t subindex, QString& text) {
    const RegisterEntry* entry = FindRegisterEntry(index, subindex);
    return entry != nullptr && FormatCell(*entry, entry->maximumCell, text);
}

std::int32_t SetRegisterValue(std::uint16_t index, std::uint8_t subindex, std::int64_t value) {
    RegisterEntry* entry = FindRegisterEntry(index, subindex);
    if (entry == nullptr || !HasValidValue(*entry)) {
        return -1;
    }
    const std::int64_t stored = WrapToRegisterType(entry->dataType, value);
    if (ReadCell(entry->valueCell, entry->dataType) != stored) {
        WriteCell(entry->valueCell, entry->dataType, stored);
        entry->modified = 1;
    }
    return 0;
}

std::optional<std::int64_t> ReadEntryValue(const RegisterEntry& entry) {
    if (!HasValidValue(entry)) {
        return std::nullopt;
    }
    return ReadCell(entry.valueCell, entry.dataType);
}

std::optional<std::int64_t> FindRegisterValue(std::uint16_t index, std::uint8_t subindex) {
    const RegisterEntry* entry = FindRegisterEntry(index, subindex);
    return entry != nullptr ? ReadEntryValue(*entry) : std::nullopt;
}

bool WriteEntryValue(RegisterEntry& entry, std::int64_t value) {
    if (!HasValidValue(entry)) {
        return false;
    }
    WriteCell(entry.valueCell, entry.dataType, value);
    return true;
}
