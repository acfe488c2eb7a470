// The option pickers: for seventeen registers that hold a code, the named options a picker offers,
// how the register's current value selects one, and which value "Ok" stores. This is the pickers'
// logic without widgets; OptionPickerDlg.h shows it.
//
// A picker edits the dictionary only (SetRegisterValue, which marks a changed entry modified);
// it never talks to the drive. Its register is fixed, except for the command-source and
// phasing-type pickers, which find theirs in the register-id map (FindRegisterId). No look-up here
// adds an entry to the dictionary or to the register-id map.
//
// Threads: GUI thread (the dictionary and the register-id map have no lock).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kinetra/scaling/RegisterIdMap.h"
#include "registers/RegisterAssistants.h"

// How a picker maps between the register's value and its options.
enum class PickerRule {
    // The value is the option's position; a value without an enabled option selects nothing, and
    // "Ok" with nothing selected stores nothing.
    kIndex,
    // Two options: 0 selects the first, any other value the second; each stores its own value.
    kTwoWay,
    // The 16-bit value 0 selects the only option; "Ok" stores 0 whatever is selected.
    kConstant,
    // One group per bit: a set bit selects the group's second option; "Ok" stores the bits of the
    // groups whose second option is selected, every other bit cleared.
    kBits,
};

struct PickerOption {
    const char* text;             // as shown ("Step && Direction" shows one ampersand)
    int id;                       // the radio button's control id
    bool disabled = false;        // offered but never selectable
    const char* note = nullptr;   // a line shown under the option, if any
};

struct PickerGroup {
    const char* title;               // group box title; null for a group without a box
    std::span<const PickerOption> options;
    std::uint8_t bit = 0;            // kBits: the group's bit of the register
};

struct OptionPicker {
    RegisterAssistant assistant;
    const char* className;
    int resourceId;
    const char* title;
    const char* prompt;
    RegisterId fixedRegister;                // the register, unless key says otherwise
    std::optional<RegisterKey> key;          // the register by role, from the register-id map
    PickerRule rule;
    std::span<const PickerGroup> groups;
    std::int64_t twoWayValues[2] = {0, 1};   // kTwoWay: the values of the two options
};

// The picker of an assistant; null for assistants that are no option picker.
const OptionPicker* FindOptionPicker(RegisterAssistant assistant);

// Every option picker, in the order of the assistants' class names.
std::span<const OptionPicker> OptionPickers();

// The register the picker edits; nullopt for a key that the register-id map does not resolve (no
// drive has connected yet).
std::optional<RegisterId> PickerRegister(const OptionPicker& picker);

// The register's current value as the picker reads it (the low 16 bits for kConstant, the low 8
// bits otherwise); nullopt when the register is unresolved or not in the dictionary.
std::optional<std::int64_t> PickerCurrentValue(const OptionPicker& picker);

// The selected position in each group for a current value (-1: none in that group). A missing
// value selects nothing.
std::vector<int> PickerOpeningSelection(const OptionPicker& picker, std::optional<std::int64_t> value);

// The value "Ok" stores for the selected positions (one per group, -1 for none); nullopt when the
// picker stores nothing.
std::optional<std::int64_t> PickerStoredValue(const OptionPicker& picker, const std::vector<int>& selection);

// "Ok": stores the value for the selection into the dictionary with SetRegisterValue. False when
// nothing was stored (no value for the selection, an unresolved register, or a register that the
// dictionary lacks).
bool StorePickerSelection(const OptionPicker& picker, const std::vector<int>& selection);
