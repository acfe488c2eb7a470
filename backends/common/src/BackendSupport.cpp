/*
 * Implements the shared parts of the back-end exports: the lifecycle of the initialised flag, the
 * common argument checks, the bit-rate parameter checks, one-time binding of the adapter library,
 * and the conversion of adapter 8-bit texts into UTF-16 DeviceInfo fields. InitializeOnce and
 * CloseOnce are the only writers of the flag, and both do so under the lifecycle lock. The other
 * calls read the flag through CheckCall. WidenText tries strict UTF-8 first and falls back to
 * Latin-1, and PutDeviceText then cuts the result to fit a field.
 */
#include "kinetra/backend/BackendSupport.h"

#include <cstring>
#include <memory>
#include <vector>

namespace kinetra::backend {

int InitializeOnce(LibraryState& state, int mode, const std::function<int()>& open) {
    // The lock is held across open(), so a concurrent initializeLib waits, then sees the flag and
    // returns 0 without opening again; its mode is ignored.
    std::lock_guard guard(state.Lifecycle());
    if (state.Initialised()) {
        return BACKEND_OK;
    }
    const int opened = open();
    if (opened == BACKEND_OK) {
        // The flag is raised only after open() succeeded, and Initialise stores the mode before
        // the flag, so any reader that sees the flag also sees the mode.
        state.Initialise(mode);
    }
    return opened;
}

int CloseOnce(LibraryState& state, const std::function<int()>& close) {
    std::lock_guard guard(state.Lifecycle());
    if (!state.Initialised()) {
        return BACKEND_ERR_NOT_INITIALISED;
    }
    const int closed = close();
    if (closed == BACKEND_OK) {
        // When close() fails the flag stays set, so closeLib can be called again.
        state.Clear();
    }
    return closed;
}

int CheckCall(const LibraryState& state, bool pointersGiven) {
    if (!state.Initialised()) {
        return BACKEND_ERR_NOT_INITIALISED;
    }
    // The flag is checked before the pointers, so an uninitialised call with null pointers still
    // gives BACKEND_ERR_NOT_INITIALISED.
    return pointersGiven ? BACKEND_OK : BACKEND_ERR_NULL_POINTER;
}

int WriteLibraryVersion(const LibraryState& state, int* major, int* minor, int versionMajor,
                        int versionMinor) {
    if (const int checked = CheckCall(state, major != nullptr && minor != nullptr); checked != BACKEND_OK) {
        return checked;
    }
    *major = versionMajor;
    *minor = versionMinor;
    return BACKEND_OK;
}

int CheckBitRateWrite(int id, const unsigned* value) {
    if (id != kChannelParamBitRate) {
        return BACKEND_ERR_PARAM_UNSUPPORTED;
    }
    if (value == nullptr) {
        return BACKEND_ERR_NULL_POINTER;
    }
    // Example: 8 (10K) passes, while 9 gives BACKEND_ERR_PARAM_RANGE.
    return *value > kBackendBitRateMax ? BACKEND_ERR_PARAM_RANGE : BACKEND_OK;
}

int PutBitRateRead(int id, unsigned* value, std::optional<unsigned> code) {
    if (id != kChannelParamBitRate) {
        return BACKEND_ERR_PARAM_UNSUPPORTED;
    }
    if (value == nullptr) {
        return BACKEND_ERR_NULL_POINTER;
    }
    if (!code) {
        return BACKEND_ERR_PARAM_RANGE;
    }
    *value = *code;
    return BACKEND_OK;
}

bool AdapterLibrary::Bind(const std::string& name, std::span<const AdapterSymbol> symbols) {
    if (bound_) {
        return true;
    }
    // Every name is checked before the file is opened, so an ordinal the library lacks fails
    // without loading anything.
    for (const AdapterSymbol& symbol : symbols) {
        if (symbol.name == nullptr) {
            return false;
        }
    }
    auto library = std::make_unique<platform::Library>();
    // A bare name maps to a file beside this back-end (the module that linked this code).
    if (!library->Open(name)) {
        return false;
    }
    // Addresses are collected first and copied into the slots only after all of them resolved, so
    // a failure writes no slot and the unique_ptr destroys the Library object.
    std::vector<void*> addresses;
    for (const AdapterSymbol& symbol : symbols) {
        void* address = library->Symbol(symbol.name);
        if (address == nullptr) {
            return false;
        }
        addresses.push_back(address);
    }
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        *symbols[i].slot = addresses[i];
    }
    // The Library is released into a member that is never freed, so the bound function pointers
    // stay valid for the whole process.
    library_ = library.release();
    bound_ = true;
    return true;
}

std::size_t BoundedLength(const char* text, std::size_t size) {
    // memchr looks at no more than size bytes, so a 32-byte field with no NUL gives 32.
    const void* end = std::memchr(text, '\0', size);
    return end == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(end) - text);
}

std::size_t BoundedLength(const char16_t* text, std::size_t size) {
    std::size_t length = 0;
    while (length < size && text[length] != u'\0') {
        ++length;
    }
    return length;
}

namespace {

// Decodes bytes as UTF-8; false at the first malformed sequence.
bool DecodeUtf8(std::string_view bytes, std::u16string* out) {
    out->clear();
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t extra = 0;
        char32_t c = 0;
        // Leads 0xC0, 0xC1 and those above 0xF4 fall to the else branch, because they can only
        // begin overlong or out-of-range sequences.
        if (lead < 0x80) {
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            c = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            c = lead & 0x07;
        } else {
            return false;
        }
        // Example: with 3 bytes, a three-byte lead at i = 1 needs bytes 2 and 3, and 1 + 2 >= 3
        // rejects it.
        if (i + extra >= bytes.size() && extra > 0) {
            return false;  // cut short
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
        if ((extra == 2 && c < 0x800) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)) ||
            (c >= 0xD800 && c <= 0xDFFF)) {
            return false;
        }
        // Example: U+1F600 becomes 0xF600, giving high 0xD83D (0xD800 + 0x3D) and low 0xDE00
        // (0xDC00 + 0x200).
        if (c >= 0x10000) {
            c -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(c));
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::u16string WidenText(std::string_view bytes) {
    std::u16string text;
    if (DecodeUtf8(bytes, &text)) {
        return text;
    }
    // The partial UTF-8 result is discarded, and each byte becomes the code point of the same
    // value, so 0xE9 becomes U+00E9.
    text.clear();
    for (const char byte : bytes) {
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
    }
    return text;
}

void PutDeviceText(char16_t (&field)[kDeviceInfoTextLength], std::u16string_view text) {
    // With 260-unit fields, at most 259 units are kept, leaving room for the terminator.
    std::size_t length = text.size() < kDeviceInfoTextLength - 1 ? text.size() : kDeviceInfoTextLength - 1;
    // Never leave half of a surrogate pair at the cut.
    if (length < text.size() && length > 0 && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) {
        // Example: a 300-unit text whose 259th unit is a high surrogate is cut to 258 units.
        --length;
    }
    std::memcpy(field, text.data(), length * sizeof(char16_t));
    // Empty text still gets a terminator at index 0.
    field[length] = u'\0';
}

}  // namespace kinetra::backend
