// librs232.so: the serial back-end. It exports the sixteen back-end names in their text-line
// variant (kinetra/backend/BackendInterface.h) over termios serial ports, for Dravex2 with library
// type 0. Loaders bind the names with dlsym; this header declares them for the library itself and
// names its constants.
//
// Devices and channels
// - Device index n is the nth entry of the serial port list (kinetra::portlist::SerialPortList:
//   KINETRA_SERIAL_PORTS, or the machine's ports followed by announced simulator terminals), read
//   anew by getNumDevices, deviceGetInfo and deviceOpen. deviceOpen binds the handle to that path.
// - Each device has one channel, index 0. channelOpen opens the terminal (O_NOCTTY, O_CLOEXEC,
//   non-blocking, TIOCEXCL) raw 8N1 at 115200 bit/s without flow control; one channel per port in
//   the process. channelSetParam/channelGetParam id 0 carry a SerialBaudCode (0 = 115200,
//   1 = 9600 bit/s); the read-back comes from the terminal's settings.
// - Handles are ints from two counters that start at 1 and never repeat in the process, also
//   across closeLib. deviceClose closes the device's open channels; closeLib closes every channel
//   and forgets every handle, so no terminal stays open behind a forgotten handle.
//
// Lines
// - Received bytes are framed into lines ending at CR or LF (CR LF is one end; empty lines are
//   skipped). Receive hands over one line without its end, NUL-terminated. A partial line is kept
//   across receive calls until its end arrives; channelStart discards pending input.
// - A line longer than kRs232LineCapacity characters is dropped whole up to its end and the line
//   after it is delivered intact; a line holding a NUL byte is dropped too. Dropped over-long
//   lines raise CHANNEL_STATUS_DATA_OVERRUN in the next channelGetStatus.
//
// Echo
// - A half-duplex adapter hands back every line sent, in send order, while it transmits, so each
//   echo comes ahead of anything the drives send in reply. Whether the line echoes is learned
//   anew after every channelStart; until then the mode is unknown.
// - Each line sent is expected back in send order, by its line time (of what is queued, at the bit
//   rate) plus kRs232EchoWindowMs; at most kRs232EchoQueueLimit lines, the oldest forgotten beyond.
//   Only the oldest expected line, the head, can match: a received line equal to it is dropped as
//   its echo, and the line echoes. Other lines are delivered (drive lines may come ahead of an
//   echo) and teach nothing.
// - The head's deadline passing while the input is empty (a receive looks then, also in the
//   middle of its wait) and the mode unknown means that the line does not echo: nothing is
//   expected from then until the next channelStart, so a drive line equal to a line sent (a read
//   answered in decimal repeats the write of the same value) is delivered. On an echoing line a
//   lost echo is forgotten at its deadline.
// - While the mode is unknown, a line equal to the head when lines were sent after it may also be
//   the drive's answer to one of those. It is held back, with the lines that follow it, until the
//   echo of the next line sent arrives (it was an echo: dropped, the lines after it delivered) or
//   that echo's deadline passes (the line does not echo: all delivered in order, the first up to
//   about kRs232EchoWindowMs late). Dravex2 sends a read first (connect, enumeration); no drive
//   repeats a read, so as head it matches only its echo, and nothing is held back.
// - Left ambiguous: while the mode is unknown, a line that a drive sends unasked and that equals
//   the only line expected is taken for its echo (drives answer no writes, and the registers they
//   report unasked are not ones the master writes); and an echo that has not come by its deadline
//   while the mode is unknown (very late or lost) makes an echoing line count as one that does not
//   echo, whose echoes are then delivered until the next channelStart.
//
// Results (BackendError)
// - Every function but initializeLib: BACKEND_ERR_NOT_INITIALISED before initializeLib and after
//   closeLib. A null output or line pointer: BACKEND_ERR_NULL_POINTER.
// - initializeLib(mode): always 0; the first call's mode is kept (Dravex2 passes 0).
// - deviceGetInfo/deviceOpen: BACKEND_ERR_NO_DEVICE for an index outside the list; deviceOpen
//   BACKEND_ERR_DEVICE_OPEN when the listed path is not a character device. deviceClose:
//   BACKEND_ERR_NO_DEVICE for an unknown handle.
// - channelOpen: BACKEND_ERR_NO_DEVICE unknown device, BACKEND_ERR_NO_CHANNEL channel index other
//   than 0, BACKEND_ERR_CHANNEL_OPEN when the argument is not kTextLineChannelOpenArg, the port is
//   already open in this process, or the terminal cannot be opened, locked or set up.
// - Channel calls: BACKEND_ERR_NO_CHANNEL for an unknown or closed handle.
// - channelSetParam: BACKEND_ERR_PARAM_UNSUPPORTED id other than 0, BACKEND_ERR_PARAM_RANGE code
//   other than 0 and 1, BACKEND_ERR_PARAM_WRITE when the terminal refuses the speed.
//   channelGetParam: BACKEND_ERR_PARAM_UNSUPPORTED, BACKEND_ERR_PARAM_READ when the settings cannot
//   be read, BACKEND_ERR_PARAM_RANGE when the terminal runs at a speed that has no code.
// - channelGetStatus: CHANNEL_STATUS_TRANSMIT_PENDING while output waits in the driver,
//   CHANNEL_STATUS_DATA_OVERRUN once after over-long lines were dropped; BACKEND_ERR_ADAPTER_LIBRARY
//   when the terminal cannot be asked.
// - channelStart: BACKEND_ERR_CHANNEL_START when pending input cannot be discarded. channelStart and
//   channelStop on a channel already in that state: 0.
// - channelSendMessage: BACKEND_ERR_NOT_STARTED before channelStart or after channelStop (also when
//   a stop ends a send waiting for room), BACKEND_ERR_SEND_TIMEOUT when the line could not be
//   written within the time-out (part of it may have gone out), BACKEND_ERR_SEND when the terminal
//   fails (hang-up, device gone). Length 0 sends nothing and returns 0.
// - channelReceiveMessage: 0 with one line; BACKEND_ERR_NO_MESSAGE when no line came within the
//   time-out (0: no wait) or when channelStop, channelClose, deviceClose or closeLib ended the wait;
//   BACKEND_ERR_NOT_STARTED when the channel is not started; BACKEND_ERR_RECEIVE when the terminal
//   fails or hangs up (the peer closed the pseudo-terminal, the USB adapter went away). Input that
//   another reader of the port took before the channel could read it is no failure: the receive
//   waits on. It never returns BACKEND_TEXT_LINE_IDLE.
//
// Threads and locks
// - Any function may be called from any thread; the library starts no thread.
// - One process-wide lock guards the initialised flag, the mode, the device and channel tables,
//   the handle counters and the set of ports in use. It is never held while a call waits.
// - Per channel: a state lock (started, closing, the count of calls inside the channel), a receive
//   lock (line framing; one receive at a time), a send lock (one send at a time) and an echo lock
//   (the echo mode, the expected echoes and the lines held back, shared by send and receive). A send never
//   waits for the receive lock, so a send works while a receive waits on another thread (full duplex).
// - Every wait polls the terminal together with the channel's wake event, which channelStop,
//   channelClose, deviceClose and closeLib set, so a waiting receive or send returns within
//   milliseconds of a stop or close. A waiting receive also polls an event that a send sets when
//   it makes an echo expected, and then wakes at that echo's deadline as well.
//
// Blocking
// - channelReceiveMessage blocks up to its time-out, channelSendMessage up to its time-out while
//   the driver's output queue is full; a second concurrent receive (or send) on one channel waits
//   for the first within its own time-out.
// - channelClose, deviceClose and closeLib wait for calls inside the closed channels to leave (they
//   are woken at once) and for queued output to drain, at most the line time of what is queued
//   plus a margin, capped at kRs232CloseDrainLimitMs; output still queued then is discarded.
// - Every other call returns without waiting (getNumDevices, deviceGetInfo and deviceOpen read the
//   file system).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kinetra/backend/BackendInterface.h"

#define RS232_API __attribute__((visibility("default")))

namespace kinetra::rs232 {

// getLibVersion.
inline constexpr int kRs232VersionMajor = 1;
inline constexpr int kRs232VersionMinor = 0;

// Channels per serial port (DeviceInfo::channelCount); the only channel index is 0.
inline constexpr int kRs232ChannelCount = 1;

// Longest line delivered: the receive buffer less its NUL.
inline constexpr std::size_t kRs232LineCapacity = backend::kTextLineBufferSize - 1;

// How long after its line time a sent line is expected back as an echo. Generous: a missing echo
// teaches that the line does not echo, and a loaded machine or a USB adapter may be slow.
inline constexpr int kRs232EchoWindowMs = 500;
// Sent lines expected back at most, the oldest forgotten beyond; also the most lines held back.
inline constexpr std::size_t kRs232EchoQueueLimit = 16;

// Upper bound of the wait for queued output when a channel closes.
inline constexpr int kRs232CloseDrainLimitMs = 2000;
// Margin added to the line time of queued output when a channel closes.
inline constexpr int kRs232CloseDrainMarginMs = 100;

// Bits per character on the line (start bit, 8 data bits, stop bit).
inline constexpr int kRs232BitsPerCharacter = 10;

// Line ends.
inline constexpr char kRs232CarriageReturn = '\r';
inline constexpr char kRs232LineFeed = '\n';

}  // namespace kinetra::rs232

extern "C" {

RS232_API int initializeLib(int mode);
RS232_API int getLibVersion(int* major, int* minor);
RS232_API int closeLib();
RS232_API int getNumDevices(int* count);
RS232_API int deviceGetInfo(int index, kinetra::backend::DeviceInfo* info);
RS232_API int deviceOpen(int index, int* device);
RS232_API int deviceClose(int device);
RS232_API int channelOpen(int device, int channel, int arg, int* handle);
RS232_API int channelSetParam(int handle, int id, int* baudCode);
RS232_API int channelGetParam(int handle, int id, int* baudCode);
RS232_API int channelGetStatus(int handle, unsigned* status);
RS232_API int channelStart(int handle);
RS232_API int channelStop(int handle);
RS232_API int channelClose(int handle);
RS232_API int channelReceiveMessage(int handle, int timeoutMs, char* buffer);
RS232_API int channelSendMessage(int handle, int timeoutMs, const char* line, std::uint8_t length);

}  // extern "C"
