#include "Lines.h"

#include <algorithm>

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

void EchoFilter::Expect(std::string_view sent, Clock::time_point deadline) {
    std::lock_guard guard(lock_);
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
}

bool EchoFilter::TakeEcho(std::string_view line, Clock::time_point now) {
    std::lock_guard guard(lock_);
    std::erase_if(expected_, [now](const Expected& expected) { return expected.deadline < now; });
    const auto found = std::find_if(expected_.begin(), expected_.end(),
                                    [line](const Expected& expected) { return expected.line == line; });
    if (found == expected_.end()) {
        return false;
    }
    expected_.erase(found);
    return true;
}

void EchoFilter::Clear() {
    std::lock_guard guard(lock_);
    expected_.clear();
}

}  // namespace kinetra::rs232
