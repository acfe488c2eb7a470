// The network settings: which interface, bit rate and node the scan commands, the network
// explorer's Connect and the node commands use. Filled by the network wizard's pages; the COM-port
// index and both node ids are loaded from the program's settings when the main frame is built.
// Also the tables the pages choose from: the interface libraries and the bit rates of each network.
//
// Threads: GUI thread only. A scan worker gets a copy of what it needs in its scan request.
#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>

struct NetworkSettingsRecord {
    int canBoardType = 11;         // CAN adapter back-end (BoardType)
    int canMode = 1;               // CAN page action: 1 scan via SDO, 2 via LSS, 3 connect, 4 nothing
    int canNodeId = 1;             // node id of CAN mode 3
    std::uint8_t canBaudCode = 0;  // CAN bit-timing index
    int canDevice = 0;             // adapter index 0..10
    int canChannel = 0;            // channel 0..10
    QString canSettingsText;       // "interface, bit rate, device, channel"; empty: never configured
    int serialMode = 1;            // serial page action: 1 scan, 2 connect, 3 nothing
    int serialNodeId = 1;          // node id of serial mode 2
    int serialComIndex = 0;        // index of the COM port in the page's port list
    QString serialPortName;        // the COM port the serial page chose; empty: none chosen in this run
    std::uint8_t serialBaudCode = 0;
    QString serialSettingsText;    // "port, baud rate"; empty: never configured
    int wizardChoice = 0;          // first page's choice: 0 serial, 1 CAN
    std::uint8_t newBaudCode = 0;  // the bit-rate dialog's choice
    QString newBaudText;
};

// The program's network settings.
extern NetworkSettingsRecord NetworkSettings;

// --- interface libraries ------------------------------------------------------------------------

// Back-end codes (BoardType) of the interface libraries.
inline constexpr int kBoardTypeRs232 = 64;
inline constexpr int kBoardTypeUsbgate = 11;
inline constexpr int kBoardTypeVcigate = 18;
inline constexpr int kBoardTypeCanlibgate = 17;

// One interface library: its back-end code, the name the pages show and its library file (shown
// for information; the CAN bridge loads a back-end by its BoardType).
struct InterfaceRecord {
    int BoardType;
    const char* name;
    const char* libraryFile;
};

// Entry 0 is the serial network's only library; entries 1 to 3 are the CAN adapters.
inline constexpr std::array<InterfaceRecord, 4> InterfaceTable = {{
    {kBoardTypeRs232, "Kinetra RS232", "RS232.dll"},
    {kBoardTypeUsbgate, "Usbgate", "Usbgate.dll"},
    {kBoardTypeVcigate, "Vcigate", "Vcigate.dll"},
    {kBoardTypeCanlibgate, "Canlibgate", "Canlibgate.dll"},
}};
inline constexpr std::size_t kSerialInterfaceEntry = 0;
inline constexpr std::size_t kFirstCanInterfaceEntry = 1;

// --- bit rates ------------------------------------------------------------------------------------

// One bit rate: its code (CAN: the bit-timing index of the CiA 305 table; serial: the back-end's
// baud code) and the text the pages show.
struct BaudRecord {
    std::uint8_t code;
    const char* text;
};

inline constexpr std::array<BaudRecord, 4> CanBaudTable = {{
    {0, "1 Mbps"},
    {2, "500 Kbps"},
    {3, "250 Kbps"},
    {4, "125 Kbps"},
}};
inline constexpr std::array<BaudRecord, 2> SerialBaudTable = {{
    {0, "115200 bps"},
    {1, "9600 bps"},
}};

// The entry of a CAN adapter's BoardType in InterfaceTable (1..3), or none.
std::optional<std::size_t> CanInterfaceEntryOf(int boardType);
// The position of a code in a bit-rate table, or none.
std::optional<std::size_t> CanBaudEntryOf(std::uint8_t code);
std::optional<std::size_t> SerialBaudEntryOf(std::uint8_t code);

// --- serial ports --------------------------------------------------------------------------------

// The serial ports in the order of the shared port list, whose nth entry the serial back-end opens
// as device n.
QStringList SerialPortNames();

// The device index that opens the port the serial page chose, in the port list as it is now: an
// adapter plugged in or out since moves the ports behind it, and a scan or connect by the old
// index would reach another line in the chosen port's name. A chosen port that is gone gives an
// index past the list, which no device answers to; without a chosen port, serialComIndex.
int SerialDeviceIndex(const NetworkSettingsRecord& settings, const QStringList& ports);
int SerialDeviceIndex();

// The settings texts that name a configured network in the message log: "%s, %s, %d, %d" of
// interface name, bit-rate text, device and channel; "%s, %s" of port name and baud text.
QString CanSettingsTextOf(const QString& interfaceName, const QString& bitRateText, int device, int channel);
QString SerialSettingsTextOf(const QString& portName, const QString& baudText);
