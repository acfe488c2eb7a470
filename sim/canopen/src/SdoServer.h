// The SDO server of the simulated drive: CiA 301 expedited and segmented upload and download over
// one request and one response COB, with the abort codes of CiA 301 and a time-out for segmented
// transfers. It knows no bus: CanDrive hands it the 8 data bytes of each request and sends what it
// answers.
//
// Threads: owned by CanDrive and called under its lock only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kinetra::simcan::detail {

using SdoFrame = std::array<std::uint8_t, 8>;

// What the server needs of the object dictionary. Every call returns 0 or a CiA 301 abort code.
class SdoObjects {
  public:
    struct Entry {
        bool readable = false;
        bool writable = false;
        std::size_t size = 0;   // bytes a download must bring (numbers), or the most it may (texts)
        bool exactSize = true;  // numbers take exactly `size` bytes; texts up to it
    };

    virtual ~SdoObjects() = default;
    // Whether index:subindex exists, and how it may be accessed.
    virtual std::uint32_t Find(std::uint16_t index, std::uint8_t subindex, Entry& entry) = 0;
    // The object's value as it travels (little-endian numbers, texts without terminator).
    virtual std::uint32_t Read(std::uint16_t index, std::uint8_t subindex,
                               std::vector<std::uint8_t>& data) = 0;
    virtual std::uint32_t Write(std::uint16_t index, std::uint8_t subindex,
                                std::span<const std::uint8_t> data) = 0;
};

class SdoServer {
  public:
    using Clock = std::chrono::steady_clock;

    SdoServer(SdoObjects& objects, std::chrono::milliseconds timeout)
        : objects_(objects), timeout_(timeout) {}

    // Serves one request (the 8 data bytes of a frame on the request COB); the answer to send, or
    // nothing (an abort from the client, or a request that gets none).
    std::optional<SdoFrame> OnRequest(const SdoFrame& request, Clock::time_point now);
    // Ends a segmented transfer that waited longer than the time-out for the client; the abort
    // frame to send when it did.
    std::optional<SdoFrame> OnTime(Clock::time_point now);
    // When OnTime has to look next; nothing while no segmented transfer runs.
    std::optional<Clock::time_point> Deadline() const;
    // Forgets a running transfer without a frame (reset communication, power loss).
    void Reset();
    bool Busy() const { return state_ != State::kIdle; }

    // The abort frame of CiA 301 for index:subindex.
    static SdoFrame AbortFrame(std::uint16_t index, std::uint8_t subindex, std::uint32_t code);

  private:
    enum class State { kIdle, kDownloading, kUploading };

    std::optional<SdoFrame> InitiateDownload(const SdoFrame& request);
    std::optional<SdoFrame> DownloadSegment(const SdoFrame& request);
    std::optional<SdoFrame> InitiateUpload(const SdoFrame& request);
    std::optional<SdoFrame> UploadSegment(const SdoFrame& request);
    SdoFrame Abort(std::uint32_t code);
    SdoFrame Answer(std::uint8_t command) const;

    SdoObjects& objects_;
    const std::chrono::milliseconds timeout_;

    State state_ = State::kIdle;
    std::uint16_t index_ = 0;
    std::uint8_t subindex_ = 0;
    std::uint8_t toggle_ = 0;               // the toggle the next segment must carry
    std::optional<std::size_t> announced_;  // download: the size the client indicated
    std::size_t limit_ = 0;                 // download: the most bytes the object takes
    std::vector<std::uint8_t> data_;        // download: collected; upload: the value being sent
    std::size_t sent_ = 0;                  // upload: bytes sent so far
    Clock::time_point lastFrame_{};
};

}  // namespace kinetra::simcan::detail
