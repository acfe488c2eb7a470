/*
 * Wraps termios and sysfs for one serial port. OpenTerminal makes a raw, exclusively locked,
 * non-blocking 8N1 terminal at 115200 bit/s. SetTerminalSpeed, GetTerminalSpeed and BitsPerSecond
 * translate between backend baud codes and termios speeds through one shared table. CloseTerminal
 * polls the driver's output queue through QueuedOutput before flushing, unlocking and closing.
 * FillDeviceInfo looks up sysfs text for a port and writes it through CopyUtf16, which checks the
 * UTF-8 and cuts it at a code point boundary.
 */
#include "Terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kinetra/rs232/Rs232.h"

namespace kinetra::rs232 {

namespace be = kinetra::backend;

namespace {

// Entries here are named after the device node's file name, which FillDeviceInfo takes from the
// canonical path.
constexpr const char* kSysClassTty = "/sys/class/tty/";
// File that marks the USB device folder among a terminal's sysfs ancestors.
constexpr const char* kUsbVendorAttribute = "idVendor";
constexpr const char* kUsbManufacturerAttribute = "manufacturer";
constexpr const char* kUsbSerialAttribute = "serial";
// How far up from the terminal's device folder the USB device may sit.
constexpr int kUsbSearchDepth = 6;
// CloseTerminal sleeps this long between two looks at the output queue.
constexpr auto kDrainPoll = std::chrono::milliseconds(5);
// UTF-16 code points and surrogates.
constexpr char16_t kReplacementCharacter = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kFirstSupplementary = 0x10000;  // needs a surrogate pair from here
constexpr char32_t kFirstSurrogate = 0xD800;       // high surrogates start here
constexpr char32_t kFirstLowSurrogate = 0xDC00;
constexpr char32_t kLastSurrogate = 0xDFFF;
constexpr int kSurrogateBits = 10;
constexpr char32_t kLowSurrogateMask = 0x3FF;

// GetTerminalSpeed scans this table by speed and FindBaud scans it by code, so each code and each
// speed must appear only once.
struct BaudEntry {
    int code;
    speed_t speed;
    int bitsPerSecond;
};
constexpr BaudEntry kBaudTable[] = {
    {be::SERIAL_BAUD_115200, B115200, 115200},
    {be::SERIAL_BAUD_9600, B9600, 9600},
};

// The pointer refers to the static table, so it stays valid; nullptr means the code is unknown.
const BaudEntry* FindBaud(int code) {
    for (const BaudEntry& entry : kBaudTable) {
        if (entry.code == code) {
            return &entry;
        }
    }
    return nullptr;
}

// Only the first line is read, with trailing CR, LF and spaces stripped; a missing file leaves the
// string empty.
std::string ReadAttribute(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

int OpenTerminal(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    termios settings{};
    // The checks short-circuit, so TIOCEXCL and tcgetattr run only on a real terminal. The lock is
    // taken before any setting changes.
    bool ready = isatty(fd) == 1 && ioctl(fd, TIOCEXCL) == 0 && tcgetattr(fd, &settings) == 0;
    if (ready) {
        cfmakeraw(&settings);
        // Clearing size, parity, two stop bits and RTS/CTS, then setting CS8, CLOCAL and CREAD,
        // gives 8N1 with the modem lines ignored and the receiver on.
        settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
        settings.c_cflag |= CS8 | CLOCAL | CREAD;
        settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        // With VMIN and VTIME at 0, a read returns at once with whatever bytes are there, possibly
        // none.
        settings.c_cc[VMIN] = 0;
        settings.c_cc[VTIME] = 0;
        // tcflush drops bytes that arrived before the new settings took effect.
        ready = cfsetispeed(&settings, B115200) == 0 && cfsetospeed(&settings, B115200) == 0 &&
                tcsetattr(fd, TCSANOW, &settings) == 0 && tcflush(fd, TCIOFLUSH) == 0;
    }
    // Any failed step closes the descriptor, so a caller never holds a half-configured one.
    if (!ready) {
        close(fd);
        return -1;
    }
    return fd;
}

int BitsPerSecond(int baudCode) {
    const BaudEntry* entry = FindBaud(baudCode);
    return entry == nullptr ? 0 : entry->bitsPerSecond;
}

int SetTerminalSpeed(int fd, int baudCode) {
    const BaudEntry* entry = FindBaud(baudCode);
    if (entry == nullptr) {
        return be::BACKEND_ERR_PARAM_RANGE;
    }
    termios settings{};
    if (tcgetattr(fd, &settings) != 0 || cfsetispeed(&settings, entry->speed) != 0 ||
        cfsetospeed(&settings, entry->speed) != 0 || tcsetattr(fd, TCSANOW, &settings) != 0) {
        return be::BACKEND_ERR_PARAM_WRITE;
    }
    // tcsetattr succeeds when any part of the change was taken: check the speed itself.
    termios check{};
    if (tcgetattr(fd, &check) != 0 || cfgetospeed(&check) != entry->speed ||
        cfgetispeed(&check) != entry->speed) {
        return be::BACKEND_ERR_PARAM_WRITE;
    }
    return be::BACKEND_OK;
}

int GetTerminalSpeed(int fd, int* baudCode) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        return be::BACKEND_ERR_PARAM_READ;
    }
    // Only the output speed is mapped; the input speed is not checked.
    const speed_t speed = cfgetospeed(&settings);
    for (const BaudEntry& entry : kBaudTable) {
        if (entry.speed == speed) {
            *baudCode = entry.code;
            return be::BACKEND_OK;
        }
    }
    // A speed missing from the table, such as 19200, leaves *baudCode untouched.
    return be::BACKEND_ERR_PARAM_RANGE;
}

int QueuedOutput(int fd) {
    int queued = 0;
    return ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

void CloseTerminal(int fd, int bitsPerSecond) {
    const int queued = QueuedOutput(fd);
    if (queued > 0 && bitsPerSecond > 0) {
        // Example: 1152 queued bytes at 115200 bit/s wait 1152 * kRs232BitsPerCharacter * 1000 /
        // 115200, that is 10 * kRs232BitsPerCharacter ms, plus the margin.
        const long long lineTimeMs =
            static_cast<long long>(queued) * kRs232BitsPerCharacter * 1000 / bitsPerSecond +
            kRs232CloseDrainMarginMs;
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(std::min<long long>(lineTimeMs, kRs232CloseDrainLimitMs));
        // The loop also ends when the ioctl fails, because -1 is not above 0.
        while (QueuedOutput(fd) > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kDrainPoll);
        }
    }
    // What is still queued would hold up close() for the driver's closing wait.
    tcflush(fd, TCOFLUSH);
    // Releases the TIOCEXCL lock taken in OpenTerminal.
    ioctl(fd, TIOCNXCL);
    close(fd);
}

bool IsCharacterDevice(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

// deviceName and channelCount are set before any early return, so a failed sysfs lookup leaves
// only serialNumber and manufacturer as they were.
void FillDeviceInfo(const std::string& path, be::DeviceInfo* info) {
    CopyUtf16(path, info->deviceName, be::kDeviceInfoTextLength);
    info->channelCount = kRs232ChannelCount;

    std::error_code error;
    // The canonical path resolves links such as /dev/serial/by-id names to the real node.
    const std::filesystem::path terminal = std::filesystem::canonical(path, error);
    if (error) {
        return;
    }
    const std::filesystem::path classEntry = std::filesystem::path(kSysClassTty) / terminal.filename();
    std::filesystem::path device = std::filesystem::canonical(classEntry / "device", error);
    if (error) {
        return;  // no device behind it, for example a pseudo-terminal
    }
    std::string manufacturer;
    std::filesystem::path folder = device;
    // The walk stops after kUsbSearchDepth levels or at the root.
    for (int depth = 0; depth < kUsbSearchDepth && folder.has_relative_path(); ++depth) {
        if (std::filesystem::exists(folder / kUsbVendorAttribute, error)) {
            manufacturer = ReadAttribute(folder / kUsbManufacturerAttribute);
            CopyUtf16(ReadAttribute(folder / kUsbSerialAttribute), info->serialNumber,
                      be::kDeviceInfoTextLength);
            break;
        }
        folder = folder.parent_path();
    }
    if (manufacturer.empty()) {
        // The last part of the driver link's target is the driver's name.
        const std::filesystem::path driver = std::filesystem::read_symlink(device / "driver", error);
        if (!error) {
            manufacturer = driver.filename().string();
        }
    }
    CopyUtf16(manufacturer, info->manufacturer, be::kDeviceInfoTextLength);
}

// capacity counts char16_t units, including the terminator.
void CopyUtf16(const std::string& text, char16_t* field, std::size_t capacity) {
    if (capacity == 0) {
        return;
    }
    // UTF-8: lead bytes 110xxxxx, 1110xxxx, 11110xxx carry 1 to 3 continuation bytes 10xxxxxx;
    // a code point must use its shortest form.
    constexpr char32_t kMinimum[] = {0, 0x80, 0x800, kFirstSupplementary};
    std::size_t out = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at++]);
        std::size_t extra = 0;
        char32_t code = lead;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07;
        } else if (lead >= 0x80) {
            code = kReplacementCharacter;  // stray continuation or invalid lead byte
        }
        if (extra > 0) {
            std::size_t got = 0;
            // A byte that is not a continuation byte is left in place and decoded next as a lead
            // byte of its own.
            while (got < extra && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
                code = (code << 6) | (static_cast<unsigned char>(text[at]) & 0x3F);
                ++at;
                ++got;
            }
            // Example: C0 80 decodes to 0, which is below kMinimum[1] = 0x80; this overlong form
            // becomes U+FFFD.
            if (got < extra || code < kMinimum[extra] || code > 0x10FFFF ||
                (code >= 0xD800 && code <= 0xDFFF)) {
                code = kReplacementCharacter;
            }
        }
        const std::size_t units = code >= kFirstSupplementary ? 2 : 1;
        // One unit stays free for the terminator. A surrogate pair that does not fit ends the copy
        // instead of being split. Example: with capacity 4, at most 3 units of text are written.
        if (out + units > capacity - 1) {
            break;
        }
        if (units == 2) {
            // Example: U+1F600 gives offset 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D and
            // the low unit is 0xDC00 + 0x200 = 0xDE00.
            const char32_t offset = code - kFirstSupplementary;
            field[out++] = static_cast<char16_t>(kFirstSurrogate + (offset >> kSurrogateBits));
            field[out++] = static_cast<char16_t>(kFirstLowSurrogate + (offset & kLowSurrogateMask));
        } else {
            field[out++] = static_cast<char16_t>(code);
        }
    }
    // out never exceeds capacity - 1, so the terminator always fits.
    field[out] = u'\0';
}

}  // namespace kinetra::rs232
