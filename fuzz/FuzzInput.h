// The harnesses' reader of a fuzz input: bytes, big-endian numbers and raw records in order, and
// zeros once the input is used up (so that every input, however short, is a whole run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kinetra::fuzz {

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return at_ >= size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t Half() {
        const std::uint8_t high = Byte();
        return static_cast<std::uint16_t>((high << 8) | Byte());
    }
    std::uint32_t Word() {
        const std::uint32_t high = Half();
        return (high << 16) | Half();
    }
    // The next sizeof(T) bytes as a T (a record of plain fields).
    template <typename T>
    T Take() {
        std::uint8_t bytes[sizeof(T)] = {};
        for (std::uint8_t& b : bytes) {
            b = Byte();
        }
        T out{};
        std::memcpy(&out, bytes, sizeof out);
        return out;
    }
    // What is left, as text.
    std::string_view Rest() const {
        return at_ < size_ ? std::string_view(reinterpret_cast<const char*>(data_ + at_), size_ - at_)
                           : std::string_view();
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace kinetra::fuzz
