// The network settings: which interface, bit rate and node the scan commands, the network
// explorer's Connect and the node commands use. Filled by the network wizard; the COM-port index
// and both node ids are loaded from the program's settings when the main frame is built.
//
// Threads: GUI thread only. A scan worker gets a copy of what it needs in its scan request.
#pragma once

#include <QString>

#include <cstdint>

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
    int serialComIndex = 0;        // index of the COM port in the port list
    std::uint8_t serialBaudCode = 0;
    QString serialSettingsText;    // "port, baud rate"; empty: never configured
    int wizardChoice = 0;          // first page's choice: 0 serial, 1 CAN
    std::uint8_t newBaudCode = 0;  // the bit-rate dialog's choice
    QString newBaudText;
};

// The program's network settings.
extern NetworkSettingsRecord NetworkSettings;
