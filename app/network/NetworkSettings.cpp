/*
 * Holds the program's single settings record and the helpers around it: code-to-position lookups
 * in the interface and bit-rate tables, the joined settings texts, and the current serial-port
 * list. SerialDeviceIndex turns the port name the serial page chose into its position in the list
 * as it is now.
 */
#include "network/NetworkSettings.h"

#include <string>

#include "kinetra/portlist/PortList.h"

NetworkSettingsRecord NetworkSettings;

namespace {

// Linear search that returns the first entry whose code matches. A code that no entry has gives
// none, and callers decide the fallback.
template <std::size_t N>
std::optional<std::size_t> EntryOfCode(const std::array<BaudRecord, N>& table, std::uint8_t code) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].code == code) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> CanInterfaceEntryOf(int boardType) {
    // The search starts past the serial entry, so the serial library's BoardType (64) is never
    // taken for a CAN adapter and gives none.
    for (std::size_t i = kFirstCanInterfaceEntry; i < InterfaceTable.size(); ++i) {
        if (InterfaceTable[i].BoardType == boardType) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> CanBaudEntryOf(std::uint8_t code) {
    return EntryOfCode(CanBaudTable, code);
}

std::optional<std::size_t> SerialBaudEntryOf(std::uint8_t code) {
    return EntryOfCode(SerialBaudTable, code);
}

QString CanSettingsTextOf(const QString& interfaceName, const QString& bitRateText, int device, int channel) {
    // Joined piece by piece: a name holding a '%' must not take part in the formatting.
    const QString separator = QStringLiteral(", ");
    return interfaceName + separator + bitRateText + separator + QString::number(device) + separator +
           QString::number(channel);
}

QString SerialSettingsTextOf(const QString& portName, const QString& baudText) {
    return portName + QStringLiteral(", ") + baudText;
}

QStringList SerialPortNames() {
    QStringList names;
    for (const std::string& port : kinetra::portlist::SerialPortList()) {
        names.push_back(QString::fromStdString(port));
    }
    return names;
}

int SerialDeviceIndex(const NetworkSettingsRecord& settings, const QStringList& ports) {
    // With no port chosen in this run, the saved index is returned as it is, unchecked against the
    // list's size.
    if (settings.serialPortName.isEmpty()) {
        return settings.serialComIndex;
    }
    const qsizetype index = ports.indexOf(settings.serialPortName);
    // For ports {COM1, COM3} and the chosen name "COM3", this gives 1. A gone "COM4" gives 2, one
    // past the end.
    return static_cast<int>(index >= 0 ? index : ports.size());
}

int SerialDeviceIndex() {
    return SerialDeviceIndex(NetworkSettings, SerialPortNames());
}
