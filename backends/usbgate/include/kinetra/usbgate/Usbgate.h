// libusbgate.so (Usbgate, board type 11): the CAN back-end over the single-adapter USB library.
// It exports the sixteen back-end names of kinetra/backend/CanBackendExports.h and calls the
// adapter library (pcan_usb.dll, here libpcan_usb.so beside this back-end) by ordinal:
// kPcanFunctions of kinetra/adapters/pcan_usb.h names each ordinal, and initializeLib binds all
// of them at once. The adapter library drives one adapter with one channel: device and channel
// are index 0 and handle 0; any other device gives BACKEND_ERR_NO_DEVICE, any other channel
// BACKEND_ERR_NO_CHANNEL.
//
// State (process-wide): the initialised flag, the library mode and the channel's started flag
// (set by channelStart, cleared by channelStop and channelClose).
//
// Calls (every one but initializeLib first answers BACKEND_ERR_NOT_INITIALISED; a null output or
// frame pointer gives BACKEND_ERR_NULL_POINTER):
// - initializeLib: binds the adapter library (BACKEND_ERR_LIBRARY_OPEN when that fails); it calls
//   none of its functions. Called again: 0, first mode kept. closeLib clears the flag only.
// - getNumDevices: 1 when the adapter gives its version text (ordinal 6), else 0 with
//   BACKEND_ERR_NO_DEVICE. deviceGetInfo: name "PCAN-USB", the version text's first line as
//   version and its fourth as manufacturer, one channel (BACKEND_ERR_VERSION_TEXT when either line
//   is missing). deviceOpen and deviceClose answer as deviceGetInfo(0).
// - channelOpen: initialises the adapter at 1 Mbit/s (ordinal 2; frame type 1 unless the library
//   mode is 1) and empties its queues (ordinal 10); when the second step fails the adapter is
//   closed again. Adapter results 256 and 8192 give BACKEND_ERR_CHANNEL_OPEN, 512 and 5120
//   BACKEND_ERR_NO_CHANNEL, others BACKEND_ERR_ADAPTER_LIBRARY.
// - channelSetParam: initialises the adapter again with kUsbgateBitTimingWords; a refusal gives
//   BACKEND_ERR_PARAM_WRITE. channelGetParam: BACKEND_ERR_PARAM_UNSUPPORTED (no read-back).
// - channelGetStatus: the adapter status (ordinal 5), every known bit mapped (StatusBitsOf).
// - channelStart sets the started flag; channelStop empties the adapter's queues and clears it;
//   channelClose clears it and closes the adapter (ordinal 1; BACKEND_ERR_CHANNEL_CLOSE).
// - channelReceiveMessage and channelSendMessage: BACKEND_ERR_NOT_STARTED while not started.
//   A receive polls the adapter (ordinal 3, which never waits), sleeping kUsbgatePollIntervalUs
//   between empty polls, until a message, a bus or queue condition (ReadOutcomeOf), or its time-out
//   (a negative one waits not at all; 0 reads once) gives BACKEND_ERR_NO_MESSAGE; a stop or close
//   on another thread ends it with BACKEND_ERR_NOT_STARTED. A send (ordinal 7) never waits.
//   An identifier above 11 bits is sent as a 29-bit one (which an adapter initialised for 11-bit
//   frames refuses).
//
// Threads: any call from any thread. The adapter library serves a send on the caller's thread
// while another thread polls for received messages. The adapter's reads take turns under a lock of
// the back-end's (never held while a receive sleeps), and a message that a receive that waits has
// read is its thread's until that thread receives again: a receive that does not wait, on another
// thread, finds none meanwhile (kinetra/backend/ReceiveOrder.h), so messages go out in order also
// to a thread that waits on the channel and others that take what it holds. No call starts a
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kinetra/adapters/pcan_usb.h"
#include "kinetra/backend/BackendInterface.h"

namespace kinetra::usbgate {

inline constexpr int kUsbgateVersionMajor = 1;
inline constexpr int kUsbgateVersionMinor = 2;

// The adapter library as Canbridge's loader names it: pcan_usb.dll, mapped to libpcan_usb.so.
inline constexpr const char* kUsbgateAdapterLibrary = "pcan_usb.dll";

// The name deviceGetInfo gives the adapter.
inline constexpr char16_t kUsbgateDeviceName[] = u"PCAN-USB";

// The adapter functions used, by ordinal.
enum PcanOrdinal : int {
    PCAN_CLOSE = 1,
    PCAN_INIT = 2,
    PCAN_READ = 3,
    PCAN_STATUS = 5,
    PCAN_VERSION_INFO = 6,
    PCAN_WRITE = 7,
    PCAN_RESET_CLIENT = 10,
};

// The exported name of an ordinal in the adapter library, or null for one it does not have.
const char* PcanFunctionName(int ordinal);

// Bit-timing word (BTR0 * 256 + BTR1) for each BackendBitRate; channelOpen starts at 1 Mbit/s.
inline constexpr std::uint16_t kUsbgateBitTimingWords[backend::kBackendBitRateMax + 1] = {
    0x0014, 0x001C, 0x011C, 0x031C, 0x432F, 0x0F14, 0x472F, 0x532F, 0x672F,
};

// The adapter's frame type for a library mode: 11-bit frames only for mode 1.
int FrameTypeOf(int libraryMode);

// Sleep between two empty polls of a receive: short against the latency of an answer, long enough
// that a waiting receive costs next to no processor time.
inline constexpr int kUsbgatePollIntervalUs = 200;

// What one adapter read (ordinal 3) means for a receive.
struct ReadOutcome {
    enum class Kind : std::uint8_t {
        kMessage,  // a message was read
        kEmpty,    // the receive queue is empty: wait on until the time-out
        kRetry,    // nothing the back-end knows: read again (still bounded by the time-out)
        kError,    // the receive ends with `error`
    };
    Kind kind = Kind::kRetry;
    int error = backend::BACKEND_OK;
};
ReadOutcome ReadOutcomeOf(adapters::pcan::PcanResult result);

// A read adapter message as a ChannelMessage (cleared first); BACKEND_ERR_RECEIVE for a message
// type the back-end does not know.
int FromPcanMessage(const adapters::pcan::PcanMessage& message, backend::ChannelMessage* frame);
// A ChannelMessage as the adapter message that ordinal 7 sends.
adapters::pcan::PcanMessage ToPcanMessage(const backend::ChannelMessage& frame);
// The ChannelStatus bits of the adapter status: each known condition, also when several hold.
unsigned StatusBitsOf(adapters::pcan::PcanResult status);

// BackendError of channelOpen's adapter result and of a send's.
int OpenErrorOf(adapters::pcan::PcanResult result);
int SendErrorOf(adapters::pcan::PcanResult result);

// The version and manufacturer lines of the adapter's version text (lines split at line feeds, a
// carriage return before one dropped); false when either is missing or empty.
bool SplitVersionText(std::string_view text, std::u16string* version, std::u16string* manufacturer);

}  // namespace kinetra::usbgate
