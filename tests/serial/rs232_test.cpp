// librs232.so on its own: loaded by path with dlopen, its sixteen names bound with dlsym, driven
// over a pseudo-terminal pair whose slave side is the only listed port.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "SharedPort.h"
#include "WaitUntil.h"
#include "kinetra/backend/BackendInterface.h"
#include "kinetra/rs232/Rs232.h"

namespace {

namespace be = kinetra::backend;
namespace rs = kinetra::rs232;
using kinetra::serialpath::test::OtherReader;
using kinetra::serialpath::test::ThreadSleeps;
using kinetra::test::WaitUntil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPortsVariable = "KINETRA_SERIAL_PORTS";
constexpr auto kThreadBound = 10s;  // no call of the back-end may take this long
constexpr int kLongReceiveMs = 20000;
// Bound of a receive that waits for a line that was written: only a hang takes this long.
constexpr int kLateLineMs = 10000;

// The sixteen functions, bound by name in interface order.
struct Api {
    be::InitializeLibFn initializeLib = nullptr;
    be::GetLibVersionFn getLibVersion = nullptr;
    be::CloseLibFn closeLib = nullptr;
    be::GetNumDevicesFn getNumDevices = nullptr;
    be::DeviceGetInfoFn deviceGetInfo = nullptr;
    be::DeviceOpenFn deviceOpen = nullptr;
    be::DeviceCloseFn deviceClose = nullptr;
    be::TextLineChannelOpenFn channelOpen = nullptr;
    be::TextLineChannelSetParamFn channelSetParam = nullptr;
    be::TextLineChannelGetParamFn channelGetParam = nullptr;
    be::ChannelGetStatusFn channelGetStatus = nullptr;
    be::ChannelStartFn channelStart = nullptr;
    be::ChannelStopFn channelStop = nullptr;
    be::ChannelCloseFn channelClose = nullptr;
    be::TextLineChannelReceiveMessageFn channelReceiveMessage = nullptr;
    be::TextLineChannelSendMessageFn channelSendMessage = nullptr;
};

struct Loaded {
    void* library = nullptr;
    void* symbols[be::kBackendFunctionCount] = {};
    Api api;
};

template <typename Fn>
void Bind(Fn* slot, void* symbol) {
    *slot = reinterpret_cast<Fn>(symbol);
}

const Loaded& Library() {
    static const Loaded loaded = [] {
        Loaded result;
        result.library = dlopen(RS232_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (result.library == nullptr) {
            return result;
        }
        for (int i = 0; i < be::kBackendFunctionCount; ++i) {
            result.symbols[i] = dlsym(result.library, be::kBackendFunctionNames[i]);
        }
        Api& api = result.api;
        void* const* s = result.symbols;
        Bind(&api.initializeLib, s[be::BACKEND_FN_INITIALIZE_LIB]);
        Bind(&api.getLibVersion, s[be::BACKEND_FN_GET_LIB_VERSION]);
        Bind(&api.closeLib, s[be::BACKEND_FN_CLOSE_LIB]);
        Bind(&api.getNumDevices, s[be::BACKEND_FN_GET_NUM_DEVICES]);
        Bind(&api.deviceGetInfo, s[be::BACKEND_FN_DEVICE_GET_INFO]);
        Bind(&api.deviceOpen, s[be::BACKEND_FN_DEVICE_OPEN]);
        Bind(&api.deviceClose, s[be::BACKEND_FN_DEVICE_CLOSE]);
        Bind(&api.channelOpen, s[be::BACKEND_FN_CHANNEL_OPEN]);
        Bind(&api.channelSetParam, s[be::BACKEND_FN_CHANNEL_SET_PARAM]);
        Bind(&api.channelGetParam, s[be::BACKEND_FN_CHANNEL_GET_PARAM]);
        Bind(&api.channelGetStatus, s[be::BACKEND_FN_CHANNEL_GET_STATUS]);
        Bind(&api.channelStart, s[be::BACKEND_FN_CHANNEL_START]);
        Bind(&api.channelStop, s[be::BACKEND_FN_CHANNEL_STOP]);
        Bind(&api.channelClose, s[be::BACKEND_FN_CHANNEL_CLOSE]);
        Bind(&api.channelReceiveMessage, s[be::BACKEND_FN_CHANNEL_RECEIVE_MESSAGE]);
        Bind(&api.channelSendMessage, s[be::BACKEND_FN_CHANNEL_SEND_MESSAGE]);
        return result;
    }();
    return loaded;
}

bool AllBound() {
    const Loaded& loaded = Library();
    if (loaded.library == nullptr) {
        return false;
    }
    for (void* symbol : loaded.symbols) {
        if (symbol == nullptr) {
            return false;
        }
    }
    return true;
}

std::string FromUtf16(const char16_t* text) {
    std::string out;
    for (; *text != u'\0'; ++text) {
        out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    }
    return out;
}

// A pseudo-terminal pair: the test holds the master, the back-end opens the slave by path.
class PseudoTerminal {
  public:
    PseudoTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            char name[128] = {};
            if (ptsname_r(master_, name, sizeof name) == 0) {
                slavePath_ = name;
            }
        }
    }
    ~PseudoTerminal() { CloseMaster(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool Valid() const { return master_ >= 0 && !slavePath_.empty(); }
    const std::string& SlavePath() const { return slavePath_; }

    void Write(std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0) << std::strerror(errno);
            done += static_cast<std::size_t>(n);
        }
    }

    // Reads until count bytes came or timeout passed.
    std::string Read(std::size_t count, std::chrono::milliseconds timeout = 5000ms) {
        std::string got;
        const auto deadline = Clock::now() + timeout;
        while (got.size() < count && Clock::now() < deadline) {
            pollfd fd{master_, POLLIN, 0};
            if (poll(&fd, 1, 50) <= 0) {
                continue;
            }
            char buffer[512];
            const ssize_t n = read(master_, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    void CloseMaster() {
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
    }

  private:
    int master_ = -1;
    std::string slavePath_;
};

// Runs fn on its own thread; Wait gives its result, bounded so that a hang fails instead.
class Background {
  public:
    explicit Background(std::function<int()> fn) : future_(std::async(std::launch::async, std::move(fn))) {}
    bool Done() const { return future_.wait_for(0s) == std::future_status::ready; }
    // The result, or -1 when the call did not end within the bound.
    int Wait(std::chrono::milliseconds bound =
                 std::chrono::duration_cast<std::chrono::milliseconds>(kThreadBound)) {
        if (future_.wait_for(bound) != std::future_status::ready) {
            return -1;
        }
        return future_.get();
    }

  private:
    std::future<int> future_;
};

class Rs232Test : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(AllBound()) << "librs232.so or one of its sixteen names is missing: " << dlerror();
        ASSERT_TRUE(pty_.Valid());
        SetPorts(pty_.SlavePath());
        ASSERT_EQ(api().initializeLib(0), be::BACKEND_OK);
    }

    void TearDown() override {
        api().closeLib();  // also ends what a failed test left open
        unsetenv(kPortsVariable);
    }

    static const Api& api() { return Library().api; }

    static void SetPorts(const std::string& ports) { setenv(kPortsVariable, ports.c_str(), 1); }

    // Opens device 0 and its channel, started at 115200 bit/s.
    void OpenStarted() {
        ASSERT_EQ(api().deviceOpen(0, &device_), be::BACKEND_OK);
        ASSERT_EQ(api().channelOpen(device_, 0, be::kTextLineChannelOpenArg, &channel_), be::BACKEND_OK);
        int code = be::SERIAL_BAUD_115200;
        ASSERT_EQ(api().channelSetParam(channel_, be::kChannelParamBitRate, &code), be::BACKEND_OK);
        ASSERT_EQ(api().channelStart(channel_), be::BACKEND_OK);
    }

    int Send(std::string_view line, int timeoutMs = 1000) {
        return api().channelSendMessage(channel_, timeoutMs, line.data(),
                                        static_cast<std::uint8_t>(line.size()));
    }

    // A receive of up to kLongReceiveMs on its own thread: its line goes to received, and returned
    // is set once it has ended.
    Background ReceiveInBackground(std::string& received, std::atomic<bool>& returned) {
        return Background([this, &received, &returned] {
            const int result = Receive(&received, kLongReceiveMs);
            returned.store(true);
            return result;
        });
    }

    // One receive; the line in *line on success.
    int Receive(std::string* line, int timeoutMs = 2000) {
        char buffer[be::kTextLineBufferSize];
        std::memset(buffer, 'X', sizeof buffer);
        const int result = api().channelReceiveMessage(channel_, timeoutMs, buffer);
        if (result == be::BACKEND_OK) {
            const void* nul = std::memchr(buffer, '\0', sizeof buffer);
            EXPECT_NE(nul, nullptr) << "line not NUL-terminated within the buffer";
            line->assign(buffer, nul == nullptr ? sizeof buffer : static_cast<const char*>(nul) - buffer);
        }
        return result;
    }

    // Receives lines until a time-out and answers them all.
    std::vector<std::string> ReceiveAll(int timeoutMs = 300) {
        std::vector<std::string> lines;
        std::string line;
        int result = 0;
        while ((result = Receive(&line, timeoutMs)) == be::BACKEND_OK) {
            lines.push_back(line);
        }
        EXPECT_EQ(result, be::BACKEND_ERR_NO_MESSAGE);
        return lines;
    }

    PseudoTerminal pty_;
    int device_ = 0;
    int channel_ = 0;
};

TEST_F(Rs232Test, ExportsTheSixteenNamesOnly) {
    const Loaded& loaded = Library();
    for (int i = 0; i < be::kBackendFunctionCount; ++i) {
        EXPECT_NE(loaded.symbols[i], nullptr) << be::kBackendFunctionNames[i];
    }
    // The port list linked inside stays private.
    EXPECT_EQ(dlsym(loaded.library, "_ZN7kinetra8portlist14SerialPortListEv"), nullptr);
}

TEST_F(Rs232Test, EveryFunctionButInitializeAnswersNotInitialisedAfterClose) {
    OpenStarted();
    ASSERT_EQ(api().closeLib(), be::BACKEND_OK);

    int a = 0;
    int b = 0;
    unsigned status = 0;
    char buffer[be::kTextLineBufferSize] = {};
    be::DeviceInfo info{};
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"getLibVersion", [&] { return api().getLibVersion(&a, &b); }},
        {"closeLib", [&] { return api().closeLib(); }},
        {"getNumDevices", [&] { return api().getNumDevices(&a); }},
        {"deviceGetInfo", [&] { return api().deviceGetInfo(0, &info); }},
        {"deviceOpen", [&] { return api().deviceOpen(0, &a); }},
        {"deviceClose", [&] { return api().deviceClose(device_); }},
        {"channelOpen", [&] { return api().channelOpen(device_, 0, be::kTextLineChannelOpenArg, &a); }},
        {"channelSetParam", [&] { return api().channelSetParam(channel_, 0, &a); }},
        {"channelGetParam", [&] { return api().channelGetParam(channel_, 0, &a); }},
        {"channelGetStatus", [&] { return api().channelGetStatus(channel_, &status); }},
        {"channelStart", [&] { return api().channelStart(channel_); }},
        {"channelStop", [&] { return api().channelStop(channel_); }},
        {"channelClose", [&] { return api().channelClose(channel_); }},
        {"channelReceiveMessage", [&] { return api().channelReceiveMessage(channel_, 0, buffer); }},
        {"channelSendMessage", [&] { return api().channelSendMessage(channel_, 0, "x\r", 2); }},
        {"getLibVersion with null pointers", [&] { return api().getLibVersion(nullptr, nullptr); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(call(), be::BACKEND_ERR_NOT_INITIALISED) << name;
    }
}

TEST_F(Rs232Test, InitializeTwiceAndCloseCyclesForgetHandlesAndFreeThePort) {
    EXPECT_EQ(api().initializeLib(2), be::BACKEND_OK);  // a second user; the first mode stays
    std::set<int> channels;
    std::set<int> devices;
    for (int cycle = 0; cycle < 3; ++cycle) {
        OpenStarted();
        EXPECT_TRUE(devices.insert(device_).second);
        EXPECT_TRUE(channels.insert(channel_).second);
        ASSERT_EQ(Send("0x01 R 0x6041\r"), be::BACKEND_OK);
        EXPECT_EQ(pty_.Read(14), "0x01 R 0x6041\r");

        const int oldDevice = device_;
        const int oldChannel = channel_;
        ASSERT_EQ(api().closeLib(), be::BACKEND_OK);  // leaves the channel open: closeLib ends it
        ASSERT_EQ(api().initializeLib(0), be::BACKEND_OK);
        unsigned status = 0;
        EXPECT_EQ(api().channelGetStatus(oldChannel, &status), be::BACKEND_ERR_NO_CHANNEL);
        EXPECT_EQ(api().deviceClose(oldDevice), be::BACKEND_ERR_NO_DEVICE);
    }
}

TEST_F(Rs232Test, LibraryVersion) {
    int major = -1;
    int minor = -1;
    EXPECT_EQ(api().getLibVersion(&major, &minor), be::BACKEND_OK);
    EXPECT_EQ(major, rs::kRs232VersionMajor);
    EXPECT_EQ(minor, rs::kRs232VersionMinor);
    EXPECT_EQ(api().getLibVersion(nullptr, &minor), be::BACKEND_ERR_NULL_POINTER);
    EXPECT_EQ(api().getLibVersion(&major, nullptr), be::BACKEND_ERR_NULL_POINTER);
}

TEST_F(Rs232Test, DevicesFollowThePortList) {
    const std::string missing = "/nonexistent/ttyMissing0";
    SetPorts(pty_.SlavePath() + ":" + missing + ":/dev/null");
    int count = 0;
    ASSERT_EQ(api().getNumDevices(&count), be::BACKEND_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(api().getNumDevices(nullptr), be::BACKEND_ERR_NULL_POINTER);

    be::DeviceInfo info{};
    ASSERT_EQ(api().deviceGetInfo(1, &info), be::BACKEND_OK);
    EXPECT_EQ(FromUtf16(info.deviceName), missing);
    EXPECT_EQ(info.channelCount, rs::kRs232ChannelCount);
    ASSERT_EQ(api().deviceGetInfo(0, &info), be::BACKEND_OK);
    EXPECT_EQ(FromUtf16(info.deviceName), pty_.SlavePath());
    EXPECT_EQ(api().deviceGetInfo(3, &info), be::BACKEND_ERR_NO_DEVICE);
    EXPECT_EQ(api().deviceGetInfo(-1, &info), be::BACKEND_ERR_NO_DEVICE);
    EXPECT_EQ(api().deviceGetInfo(0, nullptr), be::BACKEND_ERR_NULL_POINTER);

    int device = 0;
    EXPECT_EQ(api().deviceOpen(1, &device), be::BACKEND_ERR_DEVICE_OPEN) << "missing port";
    EXPECT_EQ(api().deviceOpen(3, &device), be::BACKEND_ERR_NO_DEVICE);
    EXPECT_EQ(api().deviceOpen(0, nullptr), be::BACKEND_ERR_NULL_POINTER);
    // A character device that is no terminal opens as a device but not as a channel.
    ASSERT_EQ(api().deviceOpen(2, &device), be::BACKEND_OK);
    int channel = 0;
    EXPECT_EQ(api().channelOpen(device, 0, be::kTextLineChannelOpenArg, &channel),
              be::BACKEND_ERR_CHANNEL_OPEN);
    EXPECT_EQ(api().deviceClose(device), be::BACKEND_OK);
    EXPECT_EQ(api().deviceClose(device), be::BACKEND_ERR_NO_DEVICE);
}

TEST_F(Rs232Test, DeviceNamesAreUtf16AndCutToTheirField) {
    // "/dev/Gerät€𝄞" and one malformed byte; then a path longer than the field.
    const std::string named = "/dev/Ger\xC3\xA4t\xE2\x82\xAC\xF0\x9D\x84\x9E\xFF";
    const std::string longPath = "/dev/" + std::string(400, 'p');
    SetPorts(named + ":" + longPath);

    be::DeviceInfo info{};
    ASSERT_EQ(api().deviceGetInfo(0, &info), be::BACKEND_OK);
    const std::u16string expected = u"/dev/Ger\u00E4t\u20AC\U0001D11E\uFFFD";
    EXPECT_EQ(std::u16string(info.deviceName), expected);

    ASSERT_EQ(api().deviceGetInfo(1, &info), be::BACKEND_OK);
    const std::u16string cut(info.deviceName);
    EXPECT_EQ(cut.size(), be::kDeviceInfoTextLength - 1);
    EXPECT_EQ(cut.substr(0, 5), u"/dev/");
}

TEST_F(Rs232Test, ChannelOpenRefusals) {
    ASSERT_EQ(api().deviceOpen(0, &device_), be::BACKEND_OK);
    int channel = 0;
    EXPECT_EQ(api().channelOpen(device_ + 100, 0, be::kTextLineChannelOpenArg, &channel),
              be::BACKEND_ERR_NO_DEVICE);
    EXPECT_EQ(api().channelOpen(device_, 1, be::kTextLineChannelOpenArg, &channel),
              be::BACKEND_ERR_NO_CHANNEL);
    EXPECT_EQ(api().channelOpen(device_, 0, 0, &channel), be::BACKEND_ERR_CHANNEL_OPEN);
    EXPECT_EQ(api().channelOpen(device_, 0, be::kTextLineChannelOpenArg, nullptr),
              be::BACKEND_ERR_NULL_POINTER);

    ASSERT_EQ(api().channelOpen(device_, 0, be::kTextLineChannelOpenArg, &channel_), be::BACKEND_OK);
    // One channel per port: also through a second device handle on the same port.
    int second = 0;
    ASSERT_EQ(api().deviceOpen(0, &second), be::BACKEND_OK);
    EXPECT_NE(second, device_);
    EXPECT_EQ(api().channelOpen(second, 0, be::kTextLineChannelOpenArg, &channel),
              be::BACKEND_ERR_CHANNEL_OPEN);
    EXPECT_EQ(api().channelOpen(device_, 0, be::kTextLineChannelOpenArg, &channel),
              be::BACKEND_ERR_CHANNEL_OPEN);

    EXPECT_EQ(api().channelClose(channel_), be::BACKEND_OK);
    EXPECT_EQ(api().channelClose(channel_), be::BACKEND_ERR_NO_CHANNEL);
    EXPECT_EQ(api().channelOpen(second, 0, be::kTextLineChannelOpenArg, &channel), be::BACKEND_OK);
    EXPECT_NE(channel, channel_);
}

TEST_F(Rs232Test, TheTerminalIsLockedAgainstOtherOpeners) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "the exclusive lock does not bind the superuser";
    }
    OpenStarted();
    const int fd = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) {
        close(fd);
    }
    EXPECT_LT(fd, 0);
    EXPECT_EQ(error, EBUSY);
}

TEST_F(Rs232Test, HandlesAreNeverReused) {
    std::set<int> devices;
    std::set<int> channels;
    for (int round = 0; round < 5; ++round) {
        OpenStarted();
        EXPECT_TRUE(devices.insert(device_).second) << device_;
        EXPECT_TRUE(channels.insert(channel_).second) << channel_;
        if (round % 2 == 0) {
            EXPECT_EQ(api().channelStop(channel_), be::BACKEND_OK);
            EXPECT_EQ(api().channelClose(channel_), be::BACKEND_OK);
        }
        EXPECT_EQ(api().deviceClose(device_), be::BACKEND_OK);  // closes a channel still open
        unsigned status = 0;
        EXPECT_EQ(api().channelGetStatus(channel_, &status), be::BACKEND_ERR_NO_CHANNEL);
    }
}

TEST_F(Rs232Test, BaudCodeSetAndReadBackFromTheTerminal) {
    OpenStarted();
    int code = -1;
    ASSERT_EQ(api().channelGetParam(channel_, be::kChannelParamBitRate, &code), be::BACKEND_OK);
    EXPECT_EQ(code, be::SERIAL_BAUD_115200);

    int slow = be::SERIAL_BAUD_9600;
    ASSERT_EQ(api().channelSetParam(channel_, be::kChannelParamBitRate, &slow), be::BACKEND_OK);
    ASSERT_EQ(api().channelGetParam(channel_, be::kChannelParamBitRate, &code), be::BACKEND_OK);
    EXPECT_EQ(code, be::SERIAL_BAUD_9600);

    int bad = 2;
    EXPECT_EQ(api().channelSetParam(channel_, be::kChannelParamBitRate, &bad), be::BACKEND_ERR_PARAM_RANGE);
    bad = -1;
    EXPECT_EQ(api().channelSetParam(channel_, be::kChannelParamBitRate, &bad), be::BACKEND_ERR_PARAM_RANGE);
    EXPECT_EQ(api().channelSetParam(channel_, 1, &slow), be::BACKEND_ERR_PARAM_UNSUPPORTED);
    EXPECT_EQ(api().channelGetParam(channel_, 1, &code), be::BACKEND_ERR_PARAM_UNSUPPORTED);
    EXPECT_EQ(api().channelSetParam(channel_, be::kChannelParamBitRate, nullptr),
              be::BACKEND_ERR_NULL_POINTER);
    EXPECT_EQ(api().channelGetParam(channel_, be::kChannelParamBitRate, nullptr),
              be::BACKEND_ERR_NULL_POINTER);
    EXPECT_EQ(api().channelSetParam(channel_ + 100, be::kChannelParamBitRate, &slow),
              be::BACKEND_ERR_NO_CHANNEL);

    // Refused values left the speed alone.
    ASSERT_EQ(api().channelGetParam(channel_, be::kChannelParamBitRate, &code), be::BACKEND_OK);
    EXPECT_EQ(code, be::SERIAL_BAUD_9600);

    // Lines still pass at the new speed.
    ASSERT_EQ(Send("0x01 R 0x6041\r"), be::BACKEND_OK);
    EXPECT_EQ(pty_.Read(14), "0x01 R 0x6041\r");
}

struct FramingCase {
    const char* name;
    std::vector<std::string> chunks;  // written one after the other, with a receive between
    std::vector<std::string> lines;
};

TEST_F(Rs232Test, LineFraming) {
    const std::string longest(rs::kRs232LineCapacity, 'a');
    const std::string tooLong(rs::kRs232LineCapacity + 1, 'b');
    const std::string huge(5000, 'c');
    const std::vector<FramingCase> cases = {
        {"CR", {"0x01 W 0x6041 567\r"}, {"0x01 W 0x6041 567"}},
        {"LF", {"0x01 W 0x6041 567\n"}, {"0x01 W 0x6041 567"}},
        {"CRLF", {"0x01 W 0x6041 567\r\n0x02 W 0x6041 8\r\n"}, {"0x01 W 0x6041 567", "0x02 W 0x6041 8"}},
        {"mixed ends and empty lines", {"\r\n\rA\n\nB\r\r\nC\r"}, {"A", "B", "C"}},
        {"split across receives", {"0x01 W 0x6", "041 5", "67", "\r"}, {"0x01 W 0x6041 567"}},
        {"CR and LF of one end in two reads", {"A\r", "\nB\r"}, {"A", "B"}},
        {"the longest line", {longest + "\r"}, {longest}},
        {"one over", {tooLong + "\rnext\r"}, {"next"}},
        {"far over, in pieces", {huge.substr(0, 3000), huge.substr(3000), "\r\nnext\r"}, {"next"}},
        {"NUL inside a line", {std::string("0x01 W\0 0x6041 1\r", 17) + "kept\r"}, {"kept"}},
    };
    OpenStarted();
    for (const FramingCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::vector<std::string> lines;
        for (const std::string& chunk : testCase.chunks) {
            pty_.Write(chunk);
            const std::vector<std::string> got = ReceiveAll(100);
            lines.insert(lines.end(), got.begin(), got.end());
        }
        // A loaded machine may pass the bytes on after the quiet time: the lines still missing
        // are awaited, so that none of them is counted in the next case.
        std::string line;
        while (lines.size() < testCase.lines.size() && Receive(&line, kLateLineMs) == be::BACKEND_OK) {
            lines.push_back(line);
        }
        EXPECT_EQ(lines, testCase.lines);
    }
    EXPECT_EQ(ReceiveAll(100), std::vector<std::string>{}) << "a line more than the last case holds";
}

TEST_F(Rs232Test, OverLongLineIsReportedOnceAsOverrun) {
    OpenStarted();
    unsigned status = 0xFF;
    ASSERT_EQ(api().channelGetStatus(channel_, &status), be::BACKEND_OK);
    EXPECT_EQ(status, 0u);

    pty_.Write(std::string(1000, 'x') + "\r0x01 W 0x6041 1\r");
    std::string line;
    ASSERT_EQ(Receive(&line), be::BACKEND_OK);
    EXPECT_EQ(line, "0x01 W 0x6041 1");
    ASSERT_EQ(api().channelGetStatus(channel_, &status), be::BACKEND_OK);
    EXPECT_EQ(status, unsigned{be::CHANNEL_STATUS_DATA_OVERRUN});
    ASSERT_EQ(api().channelGetStatus(channel_, &status), be::BACKEND_OK);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(api().channelGetStatus(channel_, nullptr), be::BACKEND_ERR_NULL_POINTER);
}

TEST_F(Rs232Test, EchoOfTheSentLineIsDroppedOnce) {
    OpenStarted();
    const std::string request = "0x01 R 0x6041\r";
    const std::string answer = "0x01 W 0x6041 567\r";
    ASSERT_EQ(Send(request), be::BACKEND_OK);
    EXPECT_EQ(pty_.Read(request.size()), request);

    // A half-duplex adapter hands the request back before the answer; with CR LF as well.
    pty_.Write("0x01 R 0x6041\r\n" + answer);
    std::string line;
    ASSERT_EQ(Receive(&line), be::BACKEND_OK);
    EXPECT_EQ(line, "0x01 W 0x6041 567");

    // Only once: the same line again is the drive's.
    pty_.Write(request);
    ASSERT_EQ(Receive(&line), be::BACKEND_OK);
    EXPECT_EQ(line, "0x01 R 0x6041");

    // A different line is kept, and the echo that follows it still goes.
    const std::string write = "0x01 W 0x6040 6\r";
    ASSERT_EQ(Send(write), be::BACKEND_OK);
    EXPECT_EQ(pty_.Read(write.size()), write);
    pty_.Write("0x01 W 0x6040 7\r" + write + answer);
    EXPECT_EQ(ReceiveAll(), (std::vector<std::string>{"0x01 W 0x6040 7", "0x01 W 0x6041 567"}));
}

// One step of an echo scenario.
struct EchoStep {
    enum class Kind {
        kSend,     // the back-end sends the line (and the far end takes it off the line)
        kPeer,     // the far end writes the bytes: echoes and drive lines
        kReceive,  // the next receive delivers the line
        kNothing,  // a short receive delivers nothing
    };
    Kind kind;
    std::string text;
};

EchoStep Sent(const std::string& line) {
    return {EchoStep::Kind::kSend, line};
}
EchoStep Peer(const std::string& bytes) {
    return {EchoStep::Kind::kPeer, bytes};
}
EchoStep Delivered(const std::string& line) {
    return {EchoStep::Kind::kReceive, line};
}
EchoStep Nothing() {
    return {EchoStep::Kind::kNothing, {}};
}

struct EchoCase {
    const char* name;
    std::vector<EchoStep> steps;
};

TEST_F(Rs232Test, EchoesAreDroppedOnlyWhereTheLineEchoes) {
    // A decimal drive answers a read with the very line that wrote the value.
    const std::string write = "0x01 W 0x6060 3";
    const std::string read = "0x01 R 0x6060";
    const std::string hexAnswer = "0x01 W 0x6060 0x3";
    const std::string otherWrite = "0x01 W 0x6040 6";
    const std::string statusword = "0x01 W 0x6041 0x237";
    const std::string errorRead = "0x01 R 0x11003";
    const std::string errorAnswer = "0x01 W 0x11003 0";
    // Echoing and silent lines alternate: each start learns the line anew.
    const std::vector<EchoCase> cases = {
        {"echoing: echoes of a write and a read dropped, the answer delivered",
         {Sent(write), Sent(read), Peer(write + "\r" + read + "\r" + hexAnswer + "\r"),
          Delivered(hexAnswer)}},
        {"silent, a read first: an answer equal to the write before it is delivered at once",
         {Sent(errorRead), Peer(errorAnswer + "\r"), Delivered(errorAnswer), Sent(write), Sent(read),
          Peer(write + "\r"), Delivered(write)}},
        {"echoing: the write's echo dropped once, the equal answer delivered",
         {Sent(write), Sent(read), Peer(write + "\r" + read + "\r" + write + "\r"), Delivered(write)}},
        {"silent, writes first: an answer equal to the first write is delivered, late",
         {Sent(write), Sent(otherWrite), Sent(read), Peer(write + "\r"), Delivered(write)}},
        {"echoing: echo taken before the next send",
         {Sent(write), Peer(write + "\r"), Nothing(), Sent(read), Peer(read + "\r" + write + "\r"),
          Delivered(write)}},
        {"echoing: a different line is kept, ahead of the echo and after it",
         {Sent(errorRead), Peer(errorRead + "\r" + errorAnswer + "\r"), Delivered(errorAnswer),
          Sent(otherWrite), Peer("0x01 W 0x6040 7\r" + otherWrite + "\r" + statusword + "\r"),
          Delivered("0x01 W 0x6040 7"), Delivered(statusword)}},
        {"echoing: a drive line ahead of the first echo teaches nothing",
         {Sent(errorRead), Peer(statusword + "\r" + errorRead + "\r" + errorAnswer + "\r"),
          Delivered(statusword), Delivered(errorAnswer), Sent(write), Sent(read),
          Peer(write + "\r" + read + "\r" + write + "\r"), Delivered(write)}},
    };
    OpenStarted();
    for (const EchoCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ASSERT_EQ(api().channelStop(channel_), be::BACKEND_OK);
        ASSERT_EQ(api().channelStart(channel_), be::BACKEND_OK);
        for (const EchoStep& step : testCase.steps) {
            std::string line;
            switch (step.kind) {
                case EchoStep::Kind::kSend:
                    ASSERT_EQ(Send(step.text + "\r"), be::BACKEND_OK);
                    EXPECT_EQ(pty_.Read(step.text.size() + 1), step.text + "\r");
                    break;
                case EchoStep::Kind::kPeer:
                    pty_.Write(step.text);
                    break;
                case EchoStep::Kind::kReceive:
                    // A held line comes once the next echo's deadline has passed.
                    ASSERT_EQ(Receive(&line, rs::kRs232EchoWindowMs + 2000), be::BACKEND_OK) << step.text;
                    EXPECT_EQ(line, step.text);
                    break;
                case EchoStep::Kind::kNothing:
                    EXPECT_EQ(Receive(&line, 100), be::BACKEND_ERR_NO_MESSAGE) << line;
                    break;
            }
        }
        // Nothing else was delivered or is still held back.
        pty_.Write("end\r");
        std::string line;
        ASSERT_EQ(Receive(&line, rs::kRs232EchoWindowMs + 2000), be::BACKEND_OK);
        EXPECT_EQ(line, "end");
    }
}

TEST_F(Rs232Test, ASilentLineIsLearnedWhileAReceiveWaits) {
    OpenStarted();
    std::string received;
    std::atomic<bool> receiveReturned{false};
    Background receiver = ReceiveInBackground(received, receiveReturned);
    // As on Dravex2's receive thread, the receive already waits when the line is sent.
    std::this_thread::sleep_for(50ms);
    const std::string write = "0x01 W 0x6040 6\r";
    ASSERT_EQ(Send(write), be::BACKEND_OK);
    EXPECT_EQ(pty_.Read(write.size()), write);
    // The waiting receive looks when the echo is due, finds none and stops expecting echoes; a
    // drive line equal to the write, long after, is the drive's.
    std::this_thread::sleep_for(std::chrono::milliseconds(rs::kRs232EchoWindowMs + 1000));
    EXPECT_FALSE(receiveReturned.load()) << "the receive ended before any line came";
    pty_.Write(write);
    EXPECT_EQ(receiver.Wait(), be::BACKEND_OK);
    EXPECT_EQ(received, "0x01 W 0x6040 6");
}

TEST_F(Rs232Test, ReceiveTimesOutWithNothingArrived) {
    OpenStarted();
    std::string line;
    EXPECT_EQ(Receive(&line, 0), be::BACKEND_ERR_NO_MESSAGE);
    const auto start = Clock::now();
    EXPECT_EQ(Receive(&line, 150), be::BACKEND_ERR_NO_MESSAGE);
    EXPECT_GE(Clock::now() - start, 140ms) << "returned before its time-out";

    // A partial line is no line, and is kept for the next call.
    pty_.Write("0x01 W");
    EXPECT_EQ(Receive(&line, 100), be::BACKEND_ERR_NO_MESSAGE);
    pty_.Write(" 0x6041 3\r");
    ASSERT_EQ(Receive(&line), be::BACKEND_OK);
    EXPECT_EQ(line, "0x01 W 0x6041 3");

    // A stream without line ends does not hold the caller past its time-out.
    pty_.Write(std::string(3000, 'z'));
    EXPECT_EQ(Receive(&line, 50), be::BACKEND_ERR_NO_MESSAGE);

    char buffer[be::kTextLineBufferSize];
    EXPECT_EQ(api().channelReceiveMessage(channel_, 0, nullptr), be::BACKEND_ERR_NULL_POINTER);
    EXPECT_EQ(api().channelReceiveMessage(channel_ + 100, 0, buffer), be::BACKEND_ERR_NO_CHANNEL);
}

TEST_F(Rs232Test, SendWorksWhileAReceiveWaits) {
    OpenStarted();
    std::string received;
    std::atomic<bool> receiveReturned{false};
    Background receiver = ReceiveInBackground(received, receiveReturned);
    std::this_thread::sleep_for(50ms);  // let the receive settle into its wait

    const std::string request = "0x01 R 0x6041\r";
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Send(request), be::BACKEND_OK);
        EXPECT_EQ(pty_.Read(request.size()), request);
    }
    EXPECT_FALSE(receiveReturned.load()) << "the receive ended before any line came";

    pty_.Write("0x01 W 0x6041 1591\r");
    EXPECT_EQ(receiver.Wait(), be::BACKEND_OK);
    EXPECT_EQ(received, "0x01 W 0x6041 1591");
}

TEST_F(Rs232Test, SendAndReceiveOutsideTheStartedState) {
    ASSERT_EQ(api().deviceOpen(0, &device_), be::BACKEND_OK);
    ASSERT_EQ(api().channelOpen(device_, 0, be::kTextLineChannelOpenArg, &channel_), be::BACKEND_OK);
    std::string line;
    EXPECT_EQ(Send("0x01 R 0x6041\r"), be::BACKEND_ERR_NOT_STARTED);
    EXPECT_EQ(Receive(&line, 0), be::BACKEND_ERR_NOT_STARTED);

    // Input from before the start is discarded; so is what came while stopped.
    pty_.Write("stale\r");
    ASSERT_EQ(api().channelStart(channel_), be::BACKEND_OK);
    EXPECT_EQ(api().channelStart(channel_), be::BACKEND_OK);
    pty_.Write("0x01 W 0x6041 2\r");
    ASSERT_EQ(Receive(&line), be::BACKEND_OK);
    EXPECT_EQ(line, "0x01 W 0x6041 2");

    pty_.Write("0x01 W");  // a partial line cut by the stop
    ASSERT_EQ(api().channelStop(channel_), be::BACKEND_OK);
    EXPECT_EQ(api().channelStop(channel_), be::BACKEND_OK);
    EXPECT_EQ(Send("0x01 R 0x6041\r"), be::BACKEND_ERR_NOT_STARTED);
    EXPECT_EQ(Receive(&line, 0), be::BACKEND_ERR_NOT_STARTED);
    pty_.Write(" 0x6041 5\r");
    ASSERT_EQ(api().channelStart(channel_), be::BACKEND_OK);
    pty_.Write("0x01 W 0x6041 6\r");
    EXPECT_EQ(ReceiveAll(), (std::vector<std::string>{"0x01 W 0x6041 6"}));
    EXPECT_EQ(Send("0x01 R 0x6041\r"), be::BACKEND_OK);
    EXPECT_EQ(Send(""), be::BACKEND_OK);
    EXPECT_EQ(api().channelSendMessage(channel_, 0, nullptr, 1), be::BACKEND_ERR_NULL_POINTER);
}

struct WakeCase {
    const char* name;
    std::function<int(const Api&, int device, int channel)> end;
    int resultAfter;  // what the next receive on the handle answers
};

TEST_F(Rs232Test, StopAndClosesWakeAWaitingReceive) {
    const std::vector<WakeCase> cases = {
        {"channelStop", [](const Api& a, int, int c) { return a.channelStop(c); },
         be::BACKEND_ERR_NOT_STARTED},
        {"channelClose", [](const Api& a, int, int c) { return a.channelClose(c); },
         be::BACKEND_ERR_NO_CHANNEL},
        {"deviceClose", [](const Api& a, int d, int) { return a.deviceClose(d); },
         be::BACKEND_ERR_NO_CHANNEL},
        {"closeLib", [](const Api& a, int, int) { return a.closeLib(); }, be::BACKEND_ERR_NOT_INITIALISED},
    };
    for (const WakeCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ASSERT_EQ(api().initializeLib(0), be::BACKEND_OK);
        OpenStarted();
        std::string line;
        std::atomic<pid_t> receiverThread{0};
        Background receiver([&] {
            receiverThread = gettid();
            return Receive(&line, kLongReceiveMs);
        });
        // The receive waits for input once its thread sleeps (the library starts no thread, and
        // nothing else holds its locks).
        ASSERT_TRUE(
            WaitUntil([&] { return receiverThread != 0 && ThreadSleeps(receiverThread); }, kLateLineMs));
        const auto start = Clock::now();
        ASSERT_EQ(testCase.end(api(), device_, channel_), be::BACKEND_OK);
        const int result = receiver.Wait();
        if (result == -1) {
            api().closeLib();  // free the receiver before the test ends
            receiver.Wait();
        }
        EXPECT_EQ(result, be::BACKEND_ERR_NO_MESSAGE);
        // Generous: the point is that the receive did not sit out its time-out.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kLongReceiveMs / 4));
        EXPECT_EQ(Receive(&line, 0), testCase.resultAfter);
        api().closeLib();
    }
}

TEST_F(Rs232Test, SendTimesOutOnAFullLineAndAStopEndsItsWait) {
    OpenStarted();
    // The test never reads the master side, so the terminal's queues fill up.
    // Appended rather than added: under the thread sanitizer GCC 12 takes the string temporary for
    // an overrun.
    std::string line(200, 'w');
    line.append("\r");
    int result = be::BACKEND_OK;
    for (int i = 0; i < 5000 && result == be::BACKEND_OK; ++i) {
        result = Send(line, 20);
    }
    EXPECT_EQ(result, be::BACKEND_ERR_SEND_TIMEOUT);
    unsigned status = 0;
    ASSERT_EQ(api().channelGetStatus(channel_, &status), be::BACKEND_OK);

    std::atomic<pid_t> senderThread{0};
    Background sender([&] {
        senderThread = gettid();
        return Send(line, kLongReceiveMs);
    });
    // The send waits for room once its thread sleeps.
    ASSERT_TRUE(WaitUntil([&] { return senderThread != 0 && ThreadSleeps(senderThread); }, kLateLineMs));
    ASSERT_EQ(api().channelStop(channel_), be::BACKEND_OK);
    const int stopped = sender.Wait();
    if (stopped == -1) {
        api().closeLib();
        sender.Wait();
    }
    EXPECT_EQ(stopped, be::BACKEND_ERR_NOT_STARTED);
}

// Another process that opened the port first reads from it too: it takes bytes that the channel's
// poll had already reported, so that the channel's read finds nothing. That is no hang-up: the
// channel keeps receiving, and only the peer's real hang-up ends it.
TEST_F(Rs232Test, AnotherReaderTakingTheBytesIsNoHangUp) {
    OtherReader other(pty_.SlavePath());
    ASSERT_TRUE(other.Opened()) << std::strerror(errno);
    OpenStarted();

    std::atomic<bool> running{true};
    std::atomic<pid_t> receiverThread{0};
    std::atomic<int> received{0};
    other.Start();
    Background receiver([&]() -> int {
        receiverThread = gettid();
        std::string line;
        while (running.load()) {
            const int result = Receive(&line, 50);
            if (result == be::BACKEND_OK) {
                ++received;
            } else if (result != be::BACKEND_ERR_NO_MESSAGE) {
                return result;
            }
        }
        return be::BACKEND_OK;
    });
    // Each line once the channel waits for input again; at least kLines lines, and more until the
    // other reader has taken some (a loaded machine may leave it no time slice for a while), within
    // a bound that only a hang reaches.
    const auto channelWaits = [&] { return receiverThread != 0 && ThreadSleeps(receiverThread); };
    constexpr int kLines = 2000;
    const auto linesUntil = Clock::now() + std::chrono::milliseconds(kLongReceiveMs);
    for (int i = 0; (i < kLines || (other.Taken() == 0 && Clock::now() < linesUntil)) && !receiver.Done();
         ++i) {
        const auto deadline = Clock::now() + kThreadBound;
        while (!channelWaits() && Clock::now() < deadline) {
            std::this_thread::yield();
        }
        pty_.Write("0x01 W 0x6041 " + std::to_string(i) + "\r");
    }
    other.Stop();
    running = false;
    EXPECT_EQ(receiver.Wait(), be::BACKEND_OK) << "after " << received.load() << " lines received and "
                                               << other.Taken() << " bytes taken by the other reader";
    EXPECT_GT(other.Taken(), 0) << "the other reader took nothing: the test proved nothing";

    // The channel still works, and a real hang-up still ends it. The other reader may have taken
    // part of a line: end it, and take what the channel still holds.
    pty_.Write("\r");
    ReceiveAll(100);
    pty_.Write("0x01 W 0x6041 9\r");
    std::string line;
    ASSERT_EQ(Receive(&line), be::BACKEND_OK);
    EXPECT_EQ(line, "0x01 W 0x6041 9");
    pty_.CloseMaster();
    EXPECT_EQ(Receive(&line), be::BACKEND_ERR_RECEIVE);
}

TEST_F(Rs232Test, PeerHangUpFailsReceiveAndSend) {
    OpenStarted();
    pty_.Write("0x01 W 0x6041 9\r");
    std::string line;
    ASSERT_EQ(Receive(&line), be::BACKEND_OK);
    EXPECT_EQ(line, "0x01 W 0x6041 9");
    pty_.CloseMaster();  // the simulator went away
    EXPECT_EQ(Receive(&line), be::BACKEND_ERR_RECEIVE);
    EXPECT_EQ(Send("0x01 R 0x6041\r"), be::BACKEND_ERR_SEND);
}

}  // namespace
