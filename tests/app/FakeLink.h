// A recording stand-in for the drive link's two transports, installed through the link's transport
// tables, so that the shell's tests connect, disconnect, read registers and start and end the
// program without a drive, a stack or a serial port.
//
// Threads: the tests and the link call it on the GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake_link {

// Every transport call in order, such as "can.getStackVersion" or "serial.closeLibrary".
std::vector<std::string>& Calls();

// Answers of the calls that can fail (0 success); all 0 after Reset.
struct Answers {
    std::int32_t serialInitLibrary = 0;
    std::int32_t readRegister = 0;
    // The bytes a successful register read delivers (little-endian, as many as asked).
    std::uint32_t registerValue = 0;
};
Answers& Answer();

// Installs both fake transports and a sleep that does not wait; clears the calls and answers.
void Install();

// Disconnects a connected node (through the link) and clears the calls and answers.
void Reset();

// Connects node nodeId over CAN or the serial line through LinkConnect; true on success.
bool ConnectCan(std::uint8_t nodeId);
bool ConnectSerial(std::uint8_t nodeId);

// Puts back the link's built-in transports.
void Uninstall();

}  // namespace fake_link
