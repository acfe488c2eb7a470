// The text protocol of the virtual CAN bus: socketcand's raw mode, plus a few extension commands
// that only our own participants (HubClient) send. Shared by the hub and its client.
//
// socketcand part (any client, python-can's `socketcand` interface among them):
//   hub -> client  `< hi >`                     on connect, alone
//   client -> hub  `< open NAME >`              join bus NAME (1..16 printable characters) -> `< ok >`;
//                                               a bad name gets `< error could not open bus >` and
//                                               the connection is closed, as socketcand does; a
//                                               connection that has not entered raw mode within the
//                                               open time-out (5 s) is dropped (Hub.h)
//   client -> hub  `< rawmode >`                receive every frame of the bus -> `< ok >`, alone;
//                                               no frame reaches the client before it
//   client -> hub  `< bcmmode >`                stop receiving frames -> `< ok >`
//   client -> hub  `< send ID LEN B0 .. >`      send a frame (after open; a sender that stays out of
//                                               raw mode is dropped all the same); hex of either
//                                               case, with or without leading zeros; an identifier
//                                               above 0x7FF or written with 8 digits is extended
//   client -> hub  `< sendrtr ID LEN >`         send a remote frame requesting LEN bytes
//   client -> hub  `< echo >`                   -> `< echo >`
//   hub -> client  `< frame ID SEC.USEC DATA >` a frame of another participant at the same bit rate:
//                                               ID upper-case hex, 3 digits (11 bit) or 8 (29 bit),
//                                               DATA upper-case hex pairs without separators; a
//                                               plain client sees a remote frame as a frame without
//                                               data
//   hub -> client  `< error TEXT >`             a command the hub did not accept; the connection
//                                               stays usable
//
// Extension (our participants only; a plain client never receives any of it):
//   client -> hub  `< xbitrate BPS >`           this participant's bit rate in bit/s (decimal,
//                                               1000..1000000) -> `< ok >`; it also marks the client
//                                               as one of ours, so it receives the lines below.
//                                               A participant that announces none is at 1000 kbit/s;
//                                               frames reach only participants at the sender's rate
//   client -> hub  `< xinject WHAT >`           a bus fault on the client's bus -> `< ok >`:
//                                               `errorframe`, `warning`, `passive`, `busoff`, `buson`,
//                                               `lose N` (the next N frames are lost),
//                                               `flood COUNT ID LEN B0 ..` (COUNT copies of a frame
//                                               at the client's bit rate from no participant)
//   hub -> client  `< rtr ID SEC.USEC LEN >`    a remote frame (socketcand's own format)
//   hub -> client  `< xevent NAME >`            a bus event: `errorframe`, `warning`, `passive`,
//                                               `busoff`, `buson`, `lost` (frames were dropped for
//                                               this client: an injected loss or its own output
//                                               backlog)
//
// While a bus is off, frames sent on it reach nobody.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kinetra/hub/HubClient.h"

namespace kinetra::hub {

inline constexpr std::string_view kGreeting = "< hi >";
inline constexpr std::string_view kOk = "< ok >";
inline constexpr std::string_view kEcho = "< echo >";
inline constexpr std::string_view kErrorUnknownCommand = "< error unknown command >";
inline constexpr std::string_view kErrorSyntax = "< error syntax error >";
inline constexpr std::string_view kErrorCouldNotOpenBus = "< error could not open bus >";
inline constexpr std::string_view kErrorNotOpen = "< error no bus open >";

// Longest bus name socketcand accepts.
inline constexpr std::size_t kMaxBusName = 16;
// Longest command text between `<` and `>`; a longer one is refused as a whole.
inline constexpr std::size_t kMaxCommandLength = 512;

inline constexpr std::uint32_t kMinBitRateBps = 1000;
inline constexpr std::uint32_t kMaxBitRateBps = 1000000;
inline constexpr std::uint32_t kDefaultBitRateBps = kDefaultBitRateKbit * 1000;

// Messages a HubClient holds for Receive; beyond that it drops the newest and reports kLost.
inline constexpr std::size_t kClientQueueCapacity = 65536;

inline constexpr std::uint32_t kMaxStandardId = 0x7FF;
inline constexpr std::uint32_t kMaxExtendedId = 0x1FFFFFFF;

// Splits a byte stream into `< ... >` commands. Bytes outside brackets are ignored when they are
// white space; any other stray byte, a `<` inside an open command and an overlong command each
// make one bad piece, so the peer gets one error answer per fault and the stream recovers at the
// next `<`.
class CommandSplitter {
  public:
    // text: what stood between `<` and `>`; bad: a fault as above (text empty).
    using Sink = std::function<void(std::string_view text, bool bad)>;

    void Feed(const char* data, std::size_t size, const Sink& sink);
    void Reset();

  private:
    enum class State : std::uint8_t { kOutside, kJunk, kInside, kOverlong };
    State state_ = State::kOutside;
    std::string command_;
};

// The words of a command, split at white space.
std::vector<std::string_view> SplitWords(std::string_view text);

// A hex number of 1..maxDigits digits of either case; nullopt for anything else.
std::optional<std::uint32_t> ParseHex(std::string_view token, std::size_t maxDigits = 8);
// A decimal number without sign; nullopt for anything else or above 0xFFFFFFFF.
std::optional<std::uint32_t> ParseDecimal(std::string_view token);

// The identifier of `< send >`: extended when above 0x7FF or written with 8 digits.
struct ParsedId {
    std::uint32_t id = 0;
    bool extended = false;
};
std::optional<ParsedId> ParseIdentifier(std::string_view token);

// The arguments of `< send ID LEN B0 .. >` (words after the verb) or, with remote set, of
// `< sendrtr ID LEN >`. nullopt when they do not form a valid frame.
std::optional<CanFrame> ParseSendArguments(const std::vector<std::string_view>& arguments, bool remote);

// Whether a frame can travel: len <= 8, identifier within 11 or 29 bits.
bool IsValidFrame(const CanFrame& frame);

// `< send ... >` or `< sendrtr ... >` for a valid frame.
std::string FormatSendCommand(const CanFrame& frame);
// The hub's line for a frame stamped timestampUs: `< frame ... >`, or for a remote frame
// `< rtr ... >` to one of our participants and a frame without data to a plain client.
std::string FormatFrameLine(const CanFrame& frame, std::uint64_t timestampUs, bool extensionClient);
// Parses `< frame ... >` or `< rtr ... >` words (verb included); nullopt when malformed.
std::optional<CanFrame> ParseFrameLine(const std::vector<std::string_view>& words);

// Extension event names as the hub sends them in `< xevent NAME >`.
std::string_view BusEventName(BusEvent event);
std::optional<BusEvent> ParseBusEventName(std::string_view name);
std::string FormatEventLine(BusEvent event);

// Bits a frame occupies on the bus: start of frame to end of frame with the stuff bits the frame's
// own content causes, plus the intermission.
unsigned FrameBitCount(const CanFrame& frame);

// "host:port" -> host and port; false when malformed (port 0 is refused too).
bool ParseHubAddress(std::string_view address, std::string* host, std::uint16_t* port);

}  // namespace kinetra::hub
