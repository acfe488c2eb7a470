#include "Lines.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace kinetra::rs232 {

namespace {

bool IsLineEnd(char byte) {
    return byte == kRs232CarriageReturn || byte == kRs232LineFeed;
}

}  // namespace

LineFramer::Result LineFramer::Push(char byte) {
    if (complete_) {
        complete_ = false;
        length_ = 0;
    }
    if (IsLineEnd(byte)) {
        const bool overLong = discarding_;
        const bool garbage = garbage_;
        discarding_ = false;
        garbage_ = false;
        if (overLong) {
            length_ = 0;
            return Result::OverLong;
        }
        if (garbage) {
            length_ = 0;
            return Result::Garbage;
        }
        if (length_ == 0) {
            return Result::Pending;
        }
        complete_ = true;
        return Result::Line;
    }
    if (discarding_) {
        return Result::Pending;
    }
    if (length_ == line_.size()) {
        discarding_ = true;
        length_ = 0;
        return Result::Pending;
    }
    if (byte == '\0') {
        garbage_ = true;
    }
    line_[length_++] = byte;
    return Result::Pending;
}

void LineFramer::Reset() {
    length_ = 0;
    complete_ = false;
    discarding_ = false;
    garbage_ = false;
}

bool EchoFilter::Expect(std::string_view sent, Clock::time_point deadline) {
    std::lock_guard guard(lock_);
    if (mode_ == Mode::NoEcho) {
        return false;
    }
    const bool first = expected_.empty();
    std::size_t start = 0;
    while (start < sent.size()) {
        std::size_t end = start;
        while (end < sent.size() && !IsLineEnd(sent[end])) {
            ++end;
        }
        if (end > start) {
            if (expected_.size() == kRs232EchoQueueLimit) {
                expected_.pop_front();
            }
            expected_.push_back({std::string(sent.substr(start, end - start)), deadline});
        }
        start = end + 1;
    }
    return first && !expected_.empty();
}

bool EchoFilter::Admit(std::string_view line) {
    std::lock_guard guard(lock_);
    if (mode_ == Mode::NoEcho) {
        return true;
    }
    const bool matches = !expected_.empty() && expected_.front().line == line;
    if (!held_.empty()) {
        if (matches) {
            // The next sent line came back too: the held line was an echo, the rest the drive's.
            expected_.pop_front();
            held_.pop_front();
            mode_ = Mode::Echoes;
            std::move(held_.begin(), held_.end(), std::back_inserter(released_));
            held_.clear();
            return false;
        }
        held_.emplace_back(line);
        if (held_.size() > kRs232EchoQueueLimit) {
            SetNoEcho();  // an echo comes straight after the one before, not behind this many lines
        }
        return false;
    }
    if (!matches) {
        // Drive lines may come ahead of an echo: sent before the echoed line reached the wire.
        return true;
    }
    expected_.pop_front();
    if (mode_ == Mode::Unknown && !expected_.empty()) {
        // Maybe the drive's answer to a line sent later that repeats this one (a read answered
        // in decimal after a write of the same value); the next echo or its absence decides.
        held_.emplace_back(line);
        return false;
    }
    mode_ = Mode::Echoes;
    return false;
}

void EchoFilter::Drained(Clock::time_point at) {
    std::lock_guard guard(lock_);
    while (!expected_.empty() && expected_.front().deadline < at) {
        expected_.pop_front();
        if (mode_ == Mode::Unknown) {
            SetNoEcho();
            return;
        }
        // An echoing line lost this echo (a disturbed line); later ones still come.
    }
}

bool EchoFilter::TakeReleased(char* buffer) {
    std::lock_guard guard(lock_);
    if (released_.empty()) {
        return false;
    }
    const std::string& line = released_.front();
    std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\0';
    released_.pop_front();
    return true;
}

std::optional<Clock::time_point> EchoFilter::NextDeadline() {
    std::lock_guard guard(lock_);
    if (expected_.empty()) {
        return std::nullopt;
    }
    return expected_.front().deadline;
}

void EchoFilter::Clear() {
    std::lock_guard guard(lock_);
    mode_ = Mode::Unknown;
    expected_.clear();
    held_.clear();
    released_.clear();
}

void EchoFilter::SetNoEcho() {
    mode_ = Mode::NoEcho;
    expected_.clear();
    std::move(held_.begin(), held_.end(), std::back_inserter(released_));
    held_.clear();
}

}  // namespace kinetra::rs232
