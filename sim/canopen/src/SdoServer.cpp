/*
 * OnRequest dispatches each request on its command specifier and state_. While idle, an initiate
 * starts a download or an upload; a segment continues only the transfer of its kind that is
 * running; anything else aborts. Between frames, the members hold the running transfer's object,
 * toggle, collected bytes and sent count. Reset clears them when a transfer ends, on every abort
 * and on a client abort. OnTime aborts a transfer whose last request is older than the time-out,
 * and Deadline tells when that can next happen.
 */
#include "SdoServer.h"

#include <algorithm>

#include "kinetra/simcan/CanopenCodes.h"

namespace kinetra::simcan::detail {

namespace {

constexpr std::size_t kIndexLow = 1;
constexpr std::size_t kIndexHigh = 2;
constexpr std::size_t kSubindexByte = 3;
constexpr std::size_t kPayload = 4;        // first data byte of an initiate frame
constexpr unsigned kSizeShift = 2;         // "n" of an expedited frame: bits 2-3
constexpr unsigned kSegmentSizeShift = 1;  // "n" of a segment: bits 1-3
constexpr std::uint8_t kExpeditedSizeMask = 0x03;
constexpr std::uint8_t kSegmentSizeMask = 0x07;

// Index is little-endian in bytes 1 and 2.
std::uint16_t IndexOf(const SdoFrame& frame) {
    return static_cast<std::uint16_t>(frame[kIndexLow] | (frame[kIndexHigh] << 8));
}

void PutU32(SdoFrame& frame, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        frame[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t GetU32(const SdoFrame& frame, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(frame[at + i]) << (8 * i);
    }
    return value;
}

}  // namespace

SdoFrame SdoServer::AbortFrame(std::uint16_t index, std::uint8_t subindex, std::uint32_t code) {
    SdoFrame frame{};
    frame[0] = kSdoAbort;
    frame[kIndexLow] = static_cast<std::uint8_t>(index);
    frame[kIndexHigh] = static_cast<std::uint8_t>(index >> 8);
    frame[kSubindexByte] = subindex;
    PutU32(frame, kPayload, code);
    return frame;
}

// The frame is built before Reset, so it names the object of the transfer being aborted.
SdoFrame SdoServer::Abort(std::uint32_t code) {
    const SdoFrame frame = AbortFrame(index_, subindex_, code);
    Reset();
    return frame;
}

// Echoes index and subindex; the payload bytes stay zero.
SdoFrame SdoServer::Answer(std::uint8_t command) const {
    SdoFrame frame{};
    frame[0] = command;
    frame[kIndexLow] = static_cast<std::uint8_t>(index_);
    frame[kIndexHigh] = static_cast<std::uint8_t>(index_ >> 8);
    frame[kSubindexByte] = subindex_;
    return frame;
}

void SdoServer::Reset() {
    state_ = State::kIdle;
    toggle_ = 0;
    announced_.reset();
    limit_ = 0;
    data_.clear();
    sent_ = 0;
}

std::optional<SdoFrame> SdoServer::OnRequest(const SdoFrame& request, Clock::time_point now) {
    const std::uint8_t command = request[0] & kSdoCommandMask;
    if (command == kSdoAbort) {
        // The client ends the transfer; an abort while idle is ignored.
        Reset();
        return std::nullopt;
    }
    // Every non-abort request restarts the time-out, even one that ends in an abort.
    lastFrame_ = now;
    // index_ and subindex_ are overwritten only while idle, so an initiate during a transfer
    // aborts that running transfer's object.
    if (state_ == State::kIdle) {
        index_ = IndexOf(request);
        subindex_ = request[kSubindexByte];
        if (command == kSdoClientInitiateDownload) {
            return InitiateDownload(request);
        }
        if (command == kSdoClientInitiateUpload) {
            return InitiateUpload(request);
        }
    }
    if (state_ == State::kDownloading && command == kSdoClientSegmentDownload) {
        return DownloadSegment(request);
    }
    if (state_ == State::kUploading && command == kSdoClientSegmentUpload) {
        return UploadSegment(request);
    }
    // Block transfers, unknown specifiers, segments outside their transfer and initiates during
    // one (the abort names the running transfer's object, or the request's while idle).
    return Abort(kAbortCommand);
}

std::optional<SdoFrame> SdoServer::InitiateDownload(const SdoFrame& request) {
    SdoObjects::Entry entry;
    if (const std::uint32_t code = objects_.Find(index_, subindex_, entry)) {
        return Abort(code);
    }
    if (!entry.writable) {
        return Abort(entry.readable ? kAbortReadOnly : kAbortUnsupportedAccess);
    }
    const bool expedited = (request[0] & kSdoExpedited) != 0;
    const bool sized = (request[0] & kSdoSizeIndicated) != 0;
    auto fits = [&entry](std::size_t size) {
        return entry.exactSize ? size == entry.size : size <= entry.size;
    };
    if (expedited) {
        // A sized frame carries 4 - n bytes, so n = 1 gives 3. An unsized one takes min(4,
        // entry.size), so a 2-byte number takes 2.
        const std::size_t size = sized ? kSdoExpeditedMax - ((request[0] >> kSizeShift) & kExpeditedSizeMask)
                                       : std::min<std::size_t>(kSdoExpeditedMax, entry.size);
        if (!fits(size)) {
            return Abort(kAbortLength);
        }
        const std::span<const std::uint8_t> data(request.data() + kPayload, size);
        if (const std::uint32_t code = objects_.Write(index_, subindex_, data)) {
            return Abort(code);
        }
        const SdoFrame answer = Answer(kSdoServerInitiateDownload);
        // The answer is built before Reset, so it still echoes the object; after it the server is
        // idle again.
        Reset();
        return answer;
    }
    // An announced size is checked up front; without one, only limit_ bounds the segments.
    if (sized) {
        const std::size_t size = GetU32(request, kPayload);
        if (!fits(size)) {
            return Abort(kAbortLength);
        }
        announced_ = size;
    }
    limit_ = entry.size;
    state_ = State::kDownloading;
    toggle_ = 0;
    data_.clear();
    return Answer(kSdoServerInitiateDownload);
}

std::optional<SdoFrame> SdoServer::DownloadSegment(const SdoFrame& request) {
    // toggle_ is either 0 or the toggle bit itself, so the masked bit compares directly.
    if ((request[0] & kSdoToggle) != toggle_) {
        return Abort(kAbortToggle);
    }
    // A segment carries 7 - n bytes; n = 4 gives 3.
    const std::size_t count = kSdoSegmentMax - ((request[0] >> kSegmentSizeShift) & kSegmentSizeMask);
    const bool last = (request[0] & kSdoLastSegment) != 0;
    const std::size_t expected = announced_.value_or(limit_);
    // Aborts on overflow past the announced size or limit, and on a last segment that ends short
    // of the announced size. With 10 announced, 7 then a last 3 pass, but 7 then a last 2 abort.
    if (data_.size() + count > expected || (last && announced_ && data_.size() + count != *announced_)) {
        return Abort(kAbortLength);
    }
    data_.insert(data_.end(), request.begin() + 1, request.begin() + 1 + static_cast<std::ptrdiff_t>(count));
    SdoFrame segmentAnswer{};  // a segment answer carries no index
    segmentAnswer[0] = static_cast<std::uint8_t>(kSdoServerSegmentDownload | toggle_);
    // The answer carries the toggle received; the expected toggle flips only after it is built.
    toggle_ ^= kSdoToggle;
    if (!last) {
        return segmentAnswer;
    }
    // The object is written once, with all collected bytes, after the last segment; a refused
    // write aborts instead of answering.
    if (const std::uint32_t code = objects_.Write(index_, subindex_, data_)) {
        return Abort(code);
    }
    Reset();
    return segmentAnswer;
}

std::optional<SdoFrame> SdoServer::InitiateUpload(const SdoFrame& /*request*/) {
    SdoObjects::Entry entry;
    if (const std::uint32_t code = objects_.Find(index_, subindex_, entry)) {
        return Abort(code);
    }
    if (!entry.readable) {
        return Abort(entry.writable ? kAbortWriteOnly : kAbortUnsupportedAccess);
    }
    std::vector<std::uint8_t> value;
    if (const std::uint32_t code = objects_.Read(index_, subindex_, value)) {
        return Abort(code);
    }
    // Values of 1 to 4 bytes go expedited with n = 4 - size, so a 2-byte value gives n = 2.
    if (!value.empty() && value.size() <= kSdoExpeditedMax) {
        SdoFrame answer = Answer(static_cast<std::uint8_t>(kSdoServerInitiateUpload |
                                                           ((kSdoExpeditedMax - value.size()) << kSizeShift) |
                                                           kSdoExpedited | kSdoSizeIndicated));
        std::copy(value.begin(), value.end(), answer.begin() + kPayload);
        Reset();
        return answer;
    }
    // Longer values (and an empty text, which an expedited frame cannot carry) go in segments.
    SdoFrame answer = Answer(kSdoServerInitiateUpload | kSdoSizeIndicated);
    // The total size goes in bytes 4 to 7, and the segments follow on the client's requests.
    PutU32(answer, kPayload, static_cast<std::uint32_t>(value.size()));
    state_ = State::kUploading;
    toggle_ = 0;
    data_ = std::move(value);
    sent_ = 0;
    return answer;
}

std::optional<SdoFrame> SdoServer::UploadSegment(const SdoFrame& request) {
    if ((request[0] & kSdoToggle) != toggle_) {
        return Abort(kAbortToggle);
    }
    // A 10-byte value goes as 7 bytes, then a last segment of 3. An empty value goes as one last
    // segment of 0 bytes with n = 7.
    const std::size_t count = std::min<std::size_t>(kSdoSegmentMax, data_.size() - sent_);
    const bool last = sent_ + count == data_.size();
    SdoFrame answer{};
    answer[0] = static_cast<std::uint8_t>(kSdoServerSegmentUpload | toggle_ |
                                          ((kSdoSegmentMax - count) << kSegmentSizeShift) |
                                          (last ? kSdoLastSegment : 0));
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(sent_), count, answer.begin() + 1);
    sent_ += count;
    toggle_ ^= kSdoToggle;
    // After the last segment the server is idle, so a further segment request aborts.
    if (last) {
        Reset();
    }
    return answer;
}

std::optional<SdoFrame> SdoServer::OnTime(Clock::time_point now) {
    const auto deadline = Deadline();
    // The transfer aborts once now reaches the deadline, including exactly at it.
    if (!deadline || now < *deadline) {
        return std::nullopt;
    }
    return Abort(kAbortTimeout);
}

// The deadline is the last request's time plus the time-out; there is none while idle.
std::optional<SdoServer::Clock::time_point> SdoServer::Deadline() const {
    if (state_ == State::kIdle) {
        return std::nullopt;
    }
    return lastFrame_ + timeout_;
}

}  // namespace kinetra::simcan::detail
