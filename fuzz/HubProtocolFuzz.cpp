// The virtual CAN bus's text protocol as a participant may send it: any bytes, cut into reads
// anywhere. The splitter must find the same commands however the bytes arrive, keep each within
// its bound, and every parsed frame must be valid and survive formatting and parsing again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "kinetra/hub/HubProtocol.h"

namespace {

using namespace kinetra::hub;

struct Piece {
    std::string text;
    bool bad = false;
    bool operator==(const Piece&) const = default;
};

std::vector<Piece> Split(const char* data, std::size_t size, std::size_t chunk) {
    CommandSplitter splitter;
    std::vector<Piece> pieces;
    const CommandSplitter::Sink sink = [&pieces](std::string_view text, bool bad) {
        pieces.push_back({std::string(text), bad});
    };
    for (std::size_t at = 0; at < size; at += chunk) {
        splitter.Feed(data + at, std::min(chunk, size - at), sink);
    }
    return pieces;
}

bool SameFrame(const CanFrame& a, const CanFrame& b) {
    if (a.id != b.id || a.extended != b.extended || a.remote != b.remote || a.len != b.len) {
        return false;
    }
    for (std::uint8_t i = 0; i < a.len && !a.remote; ++i) {
        if (a.data[i] != b.data[i]) {
            return false;
        }
    }
    return true;
}

void CheckFrame(const CanFrame& frame) {
    FUZZ_CHECK(IsValidFrame(frame));
    const unsigned bits = FrameBitCount(frame);
    FUZZ_CHECK(bits >= 47 && bits <= 160);

    // The command a participant sends for it comes back as the same frame.
    const std::string command = FormatSendCommand(frame);
    const std::vector<Piece> again = Split(command.data(), command.size(), command.size());
    FUZZ_CHECK(again.size() == 1 && !again[0].bad);
    const std::vector<std::string_view> words = SplitWords(again[0].text);
    FUZZ_CHECK(!words.empty());
    const auto reparsed =
        ParseSendArguments(std::vector<std::string_view>(words.begin() + 1, words.end()), frame.remote);
    FUZZ_CHECK(reparsed && SameFrame(*reparsed, frame));

    // So does the line the hub writes for it to one of our participants.
    const std::string line = FormatFrameLine(frame, 1234567890123456ULL, true);
    const std::vector<Piece> lines = Split(line.data(), line.size(), line.size());
    FUZZ_CHECK(lines.size() == 1 && !lines[0].bad);
    const auto fromLine = ParseFrameLine(SplitWords(lines[0].text));
    FUZZ_CHECK(fromLine && SameFrame(*fromLine, frame) && fromLine->timestampUs == 1234567890123456ULL);
}

void CheckCommand(const Piece& piece) {
    FUZZ_CHECK(piece.text.size() <= kMaxCommandLength);
    FUZZ_CHECK(!piece.bad || piece.text.empty());
    FUZZ_CHECK(piece.text.find('<') == std::string::npos && piece.text.find('>') == std::string::npos);
    const std::vector<std::string_view> words = SplitWords(piece.text);
    for (const std::string_view word : words) {
        FUZZ_CHECK(!word.empty());
        FUZZ_CHECK(SplitWords(word).size() == 1);
    }
    if (words.empty()) {
        return;
    }
    const std::vector<std::string_view> arguments(words.begin() + 1, words.end());
    for (const bool remote : {false, true}) {
        if (const auto frame = ParseSendArguments(arguments, remote)) {
            FUZZ_CHECK(frame->remote == remote);
            CheckFrame(*frame);
        }
    }
    if (const auto frame = ParseFrameLine(words)) {
        CheckFrame(*frame);
    }
    if (const auto event = ParseBusEventName(words[0])) {
        FUZZ_CHECK(BusEventName(*event) == words[0]);
    }
    for (const std::string_view word : words) {
        if (const auto id = ParseIdentifier(word)) {
            FUZZ_CHECK(id->id <= kMaxExtendedId);
            FUZZ_CHECK(id->extended || id->id <= kMaxStandardId);
        }
        if (const auto value = ParseDecimal(word)) {
            FUZZ_CHECK(std::to_string(*value).size() <= word.size());
        }
        std::string host;
        std::uint16_t port = 0;
        if (ParseHubAddress(word, &host, &port)) {
            FUZZ_CHECK(port != 0 && !host.empty());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses how the rest is cut into reads.
    const std::size_t chunk = 1 + data[0] % 17;
    const auto* text = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    const std::vector<Piece> whole = Split(text, length, length == 0 ? 1 : length);
    const std::vector<Piece> pieces = Split(text, length, chunk);
    FUZZ_CHECK(pieces == whole);
    FUZZ_CHECK(Split(text, length, 1) == whole);
    for (const Piece& piece : whole) {
        CheckCommand(piece);
    }
    return 0;
}
