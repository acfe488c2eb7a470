// The termios layer under a channel: open, speed, output queue and close of a serial terminal, and
// the description of a port for deviceGetInfo.
#pragma once

#include <string>

#include "kinetra/backend/BackendInterface.h"

namespace kinetra::rs232 {

// Opens path as a raw 8N1 terminal at 115200 bit/s without flow control, non-blocking, not as the
// controlling terminal, closed on exec and locked against other openers (TIOCEXCL). Answers the
// descriptor, or -1 when the path cannot be opened, is no terminal or refuses the settings.
int OpenTerminal(const std::string& path);

// Bits per second of a baud code; 0 for a code that is none.
int BitsPerSecond(int baudCode);

// Sets input and output speed to the baud code's and checks the read-back: BACKEND_OK,
// BACKEND_ERR_PARAM_RANGE for an unknown code, BACKEND_ERR_PARAM_WRITE when refused.
int SetTerminalSpeed(int fd, int baudCode);

// The baud code of the terminal's output speed: BACKEND_OK, BACKEND_ERR_PARAM_READ when the
// settings cannot be read, BACKEND_ERR_PARAM_RANGE when the speed has no code.
int GetTerminalSpeed(int fd, int* baudCode);

// Bytes waiting in the driver's output queue; -1 when it cannot be asked.
int QueuedOutput(int fd);

// Waits for queued output to leave (at most its line time at bitsPerSecond plus a margin, capped),
// discards what is left, releases the lock and closes the descriptor.
void CloseTerminal(int fd, int bitsPerSecond);

// Whether path names a character device.
bool IsCharacterDevice(const std::string& path);

// Fills what is known of the port at path: the port path as device name, and where the port sits
// on a USB device its manufacturer and serial number, else the kernel driver as manufacturer.
void FillDeviceInfo(const std::string& path, backend::DeviceInfo* info);

// Copies UTF-8 text into a NUL-terminated UTF-16 field of capacity units, cut at a character
// boundary; malformed bytes become U+FFFD.
void CopyUtf16(const std::string& text, char16_t* field, std::size_t capacity);

}  // namespace kinetra::rs232
