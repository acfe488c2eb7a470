// A scripted back-end library for tests, in the text-line variant (FAKE_TEXT_LINES=1) or the frame
// variant (FAKE_TEXT_LINES=0). It keeps everything in memory: received messages are what the test
// pushes or what the scripted drive answers, sent messages are recorded.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeBackendControl.h"
#include "kinetra/backend/ReceiveOrder.h"

#ifndef FAKE_TEXT_LINES
#error "FAKE_TEXT_LINES must be 0 or 1"
#endif

// Exported functions get C linkage and default visibility, so a test or the program can find each
// one by its plain name with dlsym even when the library is built with hidden visibility.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace be = kinetra::backend;

namespace {

// Every per-function array below is indexed directly by a function number, so callers must pass a
// value in [0, kFunctionCount).
constexpr int kFunctionCount = be::kBackendFunctionCount;
// Enter keeps only the first kMaxArgs integer arguments of a call; any further ones are dropped.
constexpr int kMaxArgs = 4;

// One queued receive entry; kind selects which field a receive uses. A Result entry makes one
// receive return its result instead of delivering a message.
struct Item {
    enum class Kind { Line, Frame, Result } kind;
    std::string line;
    be::ChannelMessage frame{};
    int result = 0;
};

// Per-handle state. An entry stays in the map after channelClose with open false, so sent records
// remain readable while receives and sends on the handle fail.
struct Channel {
    int device = 0;
    bool open = true;
    std::deque<Item> received;
    std::vector<std::string> sentLines;
    std::vector<be::ChannelMessage> sentFrames;
    // Sends on this channel that have passed Send's first locked section but not its second.
    int sendsRunning = 0;
    std::thread::id lastTaker;  // the thread whose receive took the last item
    std::thread::id firstSender;  // the thread of the first send
    bool manySenders = false;     // another thread has sent since
    // Begin, MayTake and Took are called on it under the lock, in that order, by each receive that
    // reaches the wait.
    be::ReceiveOrder order;
};

// A scripted drive reply. length is the frame's data length, clamped to 0..8 when the frame is
// built; the text variant ignores it.
struct Answer {
    int node;
    unsigned address;
    long long value;
    int length;
};

// All fake state sits behind one mutex. changed is notified on pushes, recorded sends, queued
// answers, channel closes, resets and hold changes.
struct State {
    std::mutex lock;
    std::condition_variable changed;  // a message to receive, a send recorded
    bool initialized = false;
    // -1 until initializeLib succeeds while the library is not initialised.
    int mode = -1;
    int deviceCount = 2;
    int deviceCounter = 0;
    int channelCounter = 0;
    std::map<int, int> devices;  // handle -> adapter index
    std::map<int, Channel> channels;
    // failTimes not 0 makes a call return failResult: a positive count is used up one call at a
    // time, a negative one never runs out.
    int failResult[kFunctionCount] = {};
    int failTimes[kFunctionCount] = {};
    int delayMs[kFunctionCount] = {};
    int calls[kFunctionCount] = {};
    int args[kFunctionCount][kMaxArgs] = {};
    int lastDevice = 0;
    int lastChannel = 0;
    // 0 means no forced handle; OpenChannelOf uses a nonzero value once and clears it.
    int forcedChannel = 0;
    int idleResult = be::BACKEND_ERR_NO_MESSAGE;
    int maxReceiveTimeout = 0;
    // Receives that are inside their wait right now; Reset leaves it alone because those threads
    // still decrement it.
    int receivesWaiting = 0;
    bool waitingReceivesHeld = false;
    int lastSendTimeout = 0;
    int maxConcurrentSends = 0;
    std::vector<Answer> answers;
    std::map<int, unsigned> status;  // channel handle -> ChannelStatus bits
};

// The State is allocated once and never deleted, so it is not destroyed at program exit while
// calls may still come in.
State& S() {
    static State* state = new State;
    return *state;
}

// Common entry of every back-end function: counts the call, keeps its int arguments, sleeps the
// scripted delay and gives a scripted result (or -1 to go on).
int Enter(int function, std::initializer_list<int> intArgs) {
    State& s = S();
    int delay = 0;
    {
        std::lock_guard guard(s.lock);
        ++s.calls[function];
        int i = 0;
        for (int arg : intArgs) {
            if (i < kMaxArgs) {
                s.args[function][i++] = arg;
            }
        }
        // The delay is read under the lock, but the sleep runs outside it, so other calls and the
        // control table are not blocked during a delay.
        delay = s.delayMs[function];
    }
    if (delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    // The failure check comes after the delay, so a delayed call can still fail. Example:
    // failCalls(f, 5, 2) makes two calls return 5 (failTimes 2, then 1, then 0); the third returns
    // -1 and acts.
    std::lock_guard guard(s.lock);
    if (s.failTimes[function] != 0) {
        if (s.failTimes[function] > 0) {
            --s.failTimes[function];
        }
        return s.failResult[function];
    }
    // -1 means no scripted result. FAKE_ENTER only returns values >= 0, so a scripted result must
    // be non-negative to take effect.
    return -1;
}

// The result is null for a handle that is unknown or closed. The pointer lives in a std::map node,
// so it stays valid while other handles are inserted.
Channel* OpenChannel(State& s, int handle) {
    const auto it = s.channels.find(handle);
    return it == s.channels.end() || !it->second.open ? nullptr : &it->second;
}

// Queues the scripted answers to a read request (caller holds the lock).
void AnswerRead(State& s, Channel& channel, int node, unsigned address) {
    // Every matching answer is queued, in setAnswer order. A request to node 0 matches answers for
    // any node.
    for (const Answer& a : s.answers) {
        if (a.address != address || (node != 0 && node != a.node)) {
            continue;
        }
        Item item;
#if FAKE_TEXT_LINES
        char text[96];
        // For example, node 3, address 0x6064 and value 1000 give "0x03 W 0x6064 1000\r".
        std::snprintf(text, sizeof text, "0x%02X W 0x%X %lld\r", static_cast<unsigned>(a.node), a.address,
                      a.value);
        item.kind = Item::Kind::Line;
        item.line = text;
#else
        item.kind = Item::Kind::Frame;
        // The node goes in bits 22 and up, and the address in the low 22 bits: node 3 with address
        // 0x6064 gives identifier 0xC06064.
        item.frame.identifier = (static_cast<unsigned>(a.node) << 22) | (a.address & 0x3FFFFF);
        item.frame.flags = s.mode == be::LIBRARY_MODE_EXTENDED ? be::CHANNEL_MESSAGE_EXTENDED : 0;
        item.frame.length = static_cast<std::uint8_t>(std::clamp(a.length, 0, 8));
        for (int i = 0; i < item.frame.length; ++i) {
            // The value is stored little-endian: value 1000 with length 2 gives data[0]=0xE8 and
            // data[1]=0x03.
            item.frame.data[i] =
                static_cast<std::uint8_t>(static_cast<unsigned long long>(a.value) >> (8 * i));
        }
#endif
        channel.received.push_back(item);
    }
    // The notify happens even when nothing matched; waiters recheck their own predicates.
    s.changed.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Control

void Reset() {
    State& s = S();
    std::lock_guard guard(s.lock);
    s.initialized = false;
    s.mode = -1;
    s.deviceCount = 2;
    s.deviceCounter = 0;
    s.channelCounter = 0;
    s.devices.clear();
    // Clearing the channels makes every waiting receive see a null channel on its next check, so
    // it returns BACKEND_ERR_RECEIVE.
    s.channels.clear();
    std::fill(std::begin(s.failResult), std::end(s.failResult), 0);
    std::fill(std::begin(s.failTimes), std::end(s.failTimes), 0);
    std::fill(std::begin(s.delayMs), std::end(s.delayMs), 0);
    std::fill(std::begin(s.calls), std::end(s.calls), 0);
    std::memset(s.args, 0, sizeof s.args);
    s.lastDevice = 0;
    s.lastChannel = 0;
    s.forcedChannel = 0;
    s.idleResult = be::BACKEND_ERR_NO_MESSAGE;
    s.maxReceiveTimeout = 0;
    s.waitingReceivesHeld = false;
    s.lastSendTimeout = 0;
    s.maxConcurrentSends = 0;
    s.answers.clear();
    s.status.clear();
    // Wakes waiting receives and waitSent callers so they see the cleared state.
    s.changed.notify_all();
}

template <typename T>
T Get(T State::*member) {
    std::lock_guard guard(S().lock);
    return S().*member;
}

void Push(int channel, Item item) {
    State& s = S();
    std::lock_guard guard(s.lock);
    // operator[] creates an open entry for a handle that was never opened. channelOpen later
    // replaces that entry, which drops anything pushed before it.
    s.channels[channel].received.push_back(std::move(item));
    s.changed.notify_all();
}

// Aggregate initialisation is positional, so these entries must stay in the field order of
// FakeBackendControl.
const FakeBackendControl kControl = {
    Reset,
    [] { return Get(&State::initialized) ? 1 : 0; },
    [] { return Get(&State::mode); },
    [](int count) {
        std::lock_guard guard(S().lock);
        S().deviceCount = count;
    },
    [](int function, int result, int times) {
        std::lock_guard guard(S().lock);
        S().failResult[function] = result;
        S().failTimes[function] = times;
    },
    [](int function, int ms) {
        std::lock_guard guard(S().lock);
        S().delayMs[function] = ms;
    },
    [](int function) {
        std::lock_guard guard(S().lock);
        return S().calls[function];
    },
    [](int function, int position) {
        std::lock_guard guard(S().lock);
        return S().args[function][position];
    },
    [] { return Get(&State::lastDevice); },
    [] { return Get(&State::lastChannel); },
    [](int handle) {
        std::lock_guard guard(S().lock);
        S().forcedChannel = handle;
    },
    [](int channel, const char* bytes, int length) {
        // The fields fill in declaration order: kind, then line. Later initialisers in this table
        // also fill frame and result.
        Item item{Item::Kind::Line, std::string(bytes, static_cast<std::size_t>(length))};
        Push(channel, std::move(item));
    },
    [](int channel, const be::ChannelMessage* frame) {
        Item item{Item::Kind::Frame, {}, *frame};
        Push(channel, std::move(item));
    },
    [](int channel, int result) {
        Item item{Item::Kind::Result, {}, {}, result};
        Push(channel, std::move(item));
    },
    [](int result) {
        std::lock_guard guard(S().lock);
        S().idleResult = result;
    },
    [] { return Get(&State::maxReceiveTimeout); },
    [] { return Get(&State::receivesWaiting); },
    [](int channel) {
        std::lock_guard guard(S().lock);
        const auto found = S().channels.find(channel);
        // find is used so that an unknown handle reads as 0 without creating an entry.
        return found == S().channels.end() ? 0 : static_cast<int>(found->second.received.size());
    },
    [](int channel) {
        std::lock_guard guard(S().lock);
        const Channel& c = S().channels[channel];
        // An unknown handle reads as 0 sent. Only the list of the variant that was built is
        // counted.
        return static_cast<int>(FAKE_TEXT_LINES ? c.sentLines.size() : c.sentFrames.size());
    },
    [](int channel, int index, char* out, int capacity) {
        std::lock_guard guard(S().lock);
        const Channel& c = S().channels[channel];
        if (index < 0 || index >= static_cast<int>(c.sentLines.size())) {
            return -1;
        }
        const std::string& line = c.sentLines[static_cast<std::size_t>(index)];
        // The line must fit together with its NUL: a 5-byte line needs a capacity of at least 6,
        // otherwise the result is -1 and out is untouched.
        if (static_cast<int>(line.size()) >= capacity) {
            return -1;
        }
        std::memcpy(out, line.data(), line.size());
        out[line.size()] = '\0';
        return static_cast<int>(line.size());
    },
    [](int channel, int index, be::ChannelMessage* out) {
        std::lock_guard guard(S().lock);
        const Channel& c = S().channels[channel];
        if (index < 0 || index >= static_cast<int>(c.sentFrames.size())) {
            return -1;
        }
        *out = c.sentFrames[static_cast<std::size_t>(index)];
        return 0;
    },
    [](int channel, int count, int timeoutMs) {
        State& s = S();
        std::unique_lock lock(s.lock);
        // The predicate is checked before any wait, so a count that was already reached returns 1
        // at once. Send's notify wakes it for each recorded message.
        return s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] {
                                      const Channel& c = s.channels[channel];
                                      const std::size_t sent =
                                          FAKE_TEXT_LINES ? c.sentLines.size() : c.sentFrames.size();
                                      return sent >= static_cast<std::size_t>(count);
                                  })
                   ? 1
                   : 0;
    },
    [] { return Get(&State::lastSendTimeout); },
    [] { return Get(&State::maxConcurrentSends); },
    [](int node, unsigned address, long long value, int length) {
        std::lock_guard guard(S().lock);
        for (Answer& a : S().answers) {
            // A node and address pair that already has an answer gets its value and length
            // replaced; otherwise the answer is appended.
            if (a.node == node && a.address == address) {
                a.value = value;
                a.length = length;
                return;
            }
        }
        S().answers.push_back({node, address, value, length});
    },
    [] {
        std::lock_guard guard(S().lock);
        S().answers.clear();
    },
    [](int channel, unsigned status) {
        std::lock_guard guard(S().lock);
        S().status[channel] = status;
    },
    [](int channel) {
        std::lock_guard guard(S().lock);
        const auto it = S().channels.find(channel);
        // A default thread id never equals a running thread's id, so this gives 0 before any take.
        return it != S().channels.end() && it->second.lastTaker == std::this_thread::get_id() ? 1 : 0;
    },
    [](int hold) {
        std::lock_guard guard(S().lock);
        S().waitingReceivesHeld = hold != 0;
        // The notify lets held receives recheck the predicate; after a release they can take at
        // once.
        S().changed.notify_all();
    },
};

// Receives into the caller's buffer; the buffer filler is called with the item under the lock.
template <typename Fill>
int Receive(int handle, int timeoutMs, Fill fill) {
    State& s = S();
    std::unique_lock lock(s.lock);
    if (!s.initialized) {
        return be::BACKEND_ERR_NOT_INITIALISED;
    }
    if (OpenChannel(s, handle) == nullptr) {
        return be::BACKEND_ERR_NO_CHANNEL;
    }
    // This is recorded before the wait, so a receive that times out still counts.
    s.maxReceiveTimeout = std::max(s.maxReceiveTimeout, timeoutMs);
    const bool waits = timeoutMs > 0;
    OpenChannel(s, handle)->order.Begin();
    ++s.receivesWaiting;
    // A negative time-out is clamped to 0, so the predicate is checked once without blocking. With
    // time-out 0, waits is false and a hold never applies.
    const bool arrived = s.changed.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), [&] {
        const Channel* c = OpenChannel(s, handle);
        // A closed or reset channel ends the wait at once, so channelClose unblocks a receive that
        // is waiting on it.
        return c == nullptr || (!c->received.empty() && !(waits && s.waitingReceivesHeld));
    });
    --s.receivesWaiting;
    // The handle is looked up again because the channel may have been closed or cleared while the
    // lock was released in the wait.
    Channel* channel = OpenChannel(s, handle);
    if (channel == nullptr) {
        return be::BACKEND_ERR_RECEIVE;
    }
    if (!arrived || !channel->order.MayTake(waits)) {
        // The item stays queued when the wait timed out or order refuses the take; the scripted
        // idle result is returned instead.
        return s.idleResult;
    }
    // The item is popped before fill checks its kind, so an item of the wrong kind is consumed and
    // its receive returns BACKEND_ERR_RECEIVE.
    Item item = std::move(channel->received.front());
    channel->received.pop_front();
    channel->lastTaker = std::this_thread::get_id();
    channel->order.Took(waits);
    if (item.kind == Item::Kind::Result) {
        return item.result;
    }
    return fill(item);
}

// Records one send and keeps the concurrency count; the caller holds no lock.
template <typename Record>
int Send(int handle, int timeoutMs, Record record) {
    State& s = S();
    bool manySenders = false;
    {
        std::lock_guard guard(s.lock);
        if (!s.initialized) {
            return be::BACKEND_ERR_NOT_INITIALISED;
        }
        Channel* channel = OpenChannel(s, handle);
        if (channel == nullptr) {
            return be::BACKEND_ERR_NO_CHANNEL;
        }
        // The lock is released between this section and the recording one. Two unserialised sends
        // that both pass here before either records raise maxConcurrentSends to 2.
        ++channel->sendsRunning;
        s.maxConcurrentSends = std::max(s.maxConcurrentSends, channel->sendsRunning);
        s.lastSendTimeout = timeoutMs;
        if (channel->firstSender == std::thread::id{}) {
            channel->firstSender = std::this_thread::get_id();
        }
        // The flag is sticky: once a second thread has sent on the channel, every later send
        // yields.
        channel->manySenders = channel->manySenders || channel->firstSender != std::this_thread::get_id();
        manySenders = channel->manySenders;
    }
    // Leave room for another sender to overlap if the caller does not serialise, once the channel has
    // more than one: a thread that sends alone has no one to overlap with, and a yield would cost it
    // a whole time slice per send on a busy machine.
    if (manySenders) {
        std::this_thread::yield();
    }
    std::lock_guard guard(s.lock);
    // operator[] is used rather than OpenChannel, so a send that passed the checks is still
    // recorded if the channel closed meanwhile.
    Channel& channel = s.channels[handle];
    --channel.sendsRunning;
    record(s, channel);
    // The notify wakes waitSent, and receives waiting for answers queued by record.
    s.changed.notify_all();
    return be::BACKEND_OK;
}

// do/while makes the macro a single statement. It returns the scripted result from the calling
// exported function before that function checks initialisation or its pointers.
#define FAKE_ENTER(fn, ...)                            \
    do {                                               \
        const int scripted = Enter(fn, {__VA_ARGS__}); \
        if (scripted >= 0) {                           \
            return scripted;                           \
        }                                              \
    } while (false)

// The guard's scope ends with the do block, so the mutex (not recursive) is free again before the
// function locks it for its own work.
#define FAKE_REQUIRE_INIT()                         \
    do {                                            \
        std::lock_guard initGuard(S().lock);        \
        if (!S().initialized) {                     \
            return be::BACKEND_ERR_NOT_INITIALISED; \
        }                                           \
    } while (false)

}  // namespace

FAKE_EXPORT const FakeBackendControl* fakeBackendControl() {
    return &kControl;
}

FAKE_EXPORT int initializeLib(int mode) {
    FAKE_ENTER(be::BACKEND_FN_INITIALIZE_LIB, mode);
    std::lock_guard guard(S().lock);
    // Repeated calls keep the first mode and still succeed. After closeLib, the next call sets a
    // new mode.
    if (!S().initialized) {
        S().initialized = true;
        S().mode = mode;
    }
    return be::BACKEND_OK;
}

FAKE_EXPORT int getLibVersion(int* major, int* minor) {
    FAKE_ENTER(be::BACKEND_FN_GET_LIB_VERSION, 0);
    FAKE_REQUIRE_INIT();
    if (major == nullptr || minor == nullptr) {
        return be::BACKEND_ERR_NULL_POINTER;
    }
    *major = 2;
    *minor = 5;
    return be::BACKEND_OK;
}

FAKE_EXPORT int closeLib() {
    FAKE_ENTER(be::BACKEND_FN_CLOSE_LIB, 0);
    FAKE_REQUIRE_INIT();
    std::lock_guard guard(S().lock);
    // Only the flag is cleared: devices, channels and queues survive, but calls that need
    // initialisation fail until the library is initialised again.
    S().initialized = false;
    return be::BACKEND_OK;
}

FAKE_EXPORT int getNumDevices(int* count) {
    FAKE_ENTER(be::BACKEND_FN_GET_NUM_DEVICES, 0);
    FAKE_REQUIRE_INIT();
    if (count == nullptr) {
        return be::BACKEND_ERR_NULL_POINTER;
    }
    std::lock_guard guard(S().lock);
    *count = S().deviceCount;
    return be::BACKEND_OK;
}

FAKE_EXPORT int deviceGetInfo(int index, be::DeviceInfo* info) {
    FAKE_ENTER(be::BACKEND_FN_DEVICE_GET_INFO, index);
    FAKE_REQUIRE_INIT();
    if (info == nullptr) {
        return be::BACKEND_ERR_NULL_POINTER;
    }
    std::lock_guard guard(S().lock);
    if (index < 0 || index >= S().deviceCount) {
        return be::BACKEND_ERR_NO_DEVICE;
    }
    const char16_t name[] = u"Fake adapter";
    // sizeof includes the terminating u'\0', so 13 char16_t (26 bytes) are copied.
    std::memcpy(info->deviceName, name, sizeof name);
    info->channelCount = 1;
    return be::BACKEND_OK;
}

FAKE_EXPORT int deviceOpen(int index, int* device) {
    FAKE_ENTER(be::BACKEND_FN_DEVICE_OPEN, index);
    FAKE_REQUIRE_INIT();
    if (device == nullptr) {
        return be::BACKEND_ERR_NULL_POINTER;
    }
    std::lock_guard guard(S().lock);
    if (index < 0 || index >= S().deviceCount) {
        return be::BACKEND_ERR_NO_DEVICE;
    }
    // One handle per adapter while it is open, as an adapter library gives it.
    for (const auto& [handle, adapter] : S().devices) {
        if (adapter == index) {
            *device = handle;
            S().lastDevice = handle;
            return be::BACKEND_OK;
        }
    }
    *device = ++S().deviceCounter;
    S().devices[*device] = index;
    S().lastDevice = *device;
    return be::BACKEND_OK;
}

FAKE_EXPORT int deviceClose(int device) {
    FAKE_ENTER(be::BACKEND_FN_DEVICE_CLOSE, device);
    FAKE_REQUIRE_INIT();
    std::lock_guard guard(S().lock);
    // Channels opened on the device stay open.
    return S().devices.erase(device) == 1 ? be::BACKEND_OK : be::BACKEND_ERR_NO_DEVICE;
}

namespace {

int OpenChannelOf(int device, int index, int* handle) {
    if (handle == nullptr) {
        return be::BACKEND_ERR_NULL_POINTER;
    }
    State& s = S();
    std::lock_guard guard(s.lock);
    if (s.devices.count(device) == 0) {
        return be::BACKEND_ERR_NO_DEVICE;
    }
    // Each device has exactly one channel, index 0.
    if (index != 0) {
        return be::BACKEND_ERR_NO_CHANNEL;
    }
    if (s.forcedChannel != 0) {
        *handle = s.forcedChannel;
        s.forcedChannel = 0;
    } else {
        *handle = ++s.channelCounter;
    }
    // Any existing entry for the handle is replaced, which drops its queued items and sent
    // records. This includes items pushed before the open and the earlier channel of a forced
    // handle.
    s.channels[*handle] = Channel{};
    s.channels[*handle].device = device;
    s.lastChannel = *handle;
    return be::BACKEND_OK;
}

}  // namespace

#if FAKE_TEXT_LINES

FAKE_EXPORT int channelOpen(int device, int index, int arg, int* handle) {
    FAKE_ENTER(be::BACKEND_FN_CHANNEL_OPEN, device, index, arg);
    FAKE_REQUIRE_INIT();
    // The text variant accepts only this one open argument.
    if (arg != be::kTextLineChannelOpenArg) {
        return be::BACKEND_ERR_CHANNEL_OPEN;
    }
    return OpenChannelOf(device, index, handle);
}

FAKE_EXPORT int channelSetParam(int handle, int id, int* baudCode) {
    // A null baudCode is recorded as -1, so lastArg still gets a value for position 2.
    FAKE_ENTER(be::BACKEND_FN_CHANNEL_SET_PARAM, handle, id, baudCode == nullptr ? -1 : *baudCode);
    FAKE_REQUIRE_INIT();
    if (baudCode == nullptr) {
        return be::BACKEND_ERR_NULL_POINTER;
    }
    if (id != be::kChannelParamBitRate) {
        return be::BACKEND_ERR_PARAM_UNSUPPORTED;
    }
    // Only these two baud codes are accepted; the handle is not checked.
    return *baudCode == be::SERIAL_BAUD_115200 || *baudCode == be::SERIAL_BAUD_9600
               ? be::BACKEND_OK
               : be::BACKEND_ERR_PARAM_RANGE;
}

FAKE_EXPORT int channelGetParam(int handle, int id, int* baudCode) {
    FAKE_ENTER(be::BACKEND_FN_CHANNEL_GET_PARAM, handle, id);
    FAKE_REQUIRE_INIT();
    if (baudCode == nullptr) {
        return be::BACKEND_ERR_NULL_POINTER;
    }
    *baudCode = be::SERIAL_BAUD_115200;
    return id == be::kChannelParamBitRate ? be::BACKEND_OK : be::BACKEND_ERR_PARAM_UNSUPPORTED;
}

FAKE_EXPORT int channelReceiveMessage(int handle, int timeoutMs, char* buffer) {
    FAKE_ENTER(be::BACKEND_FN_CHANNEL_RECEIVE_MESSAGE, handle, timeoutMs);
    if (buffer == nullptr) {
        return be::BACKEND_ERR_NULL_POINTER;
    }
    return Receive(handle, timeoutMs, [&](const Item& item) {
        if (item.kind != Item::Kind::Line) {
            return be::BACKEND_ERR_RECEIVE;
        }
        // A line of exactly kTextLineBufferSize bytes fills the buffer with no NUL; a longer line
        // is cut to that size.
        const std::size_t n = std::min(item.line.size(), be::kTextLineBufferSize);
        std::memcpy(buffer, item.line.data(), n);
        if (n < be::kTextLineBufferSize) {
            buffer[n] = '\0';
        }
        return be::BACKEND_OK;
    });
}

FAKE_EXPORT int channelSendMessage(int handle, int timeoutMs, const char* line, std::uint8_t length) {
    FAKE_ENTER(be::BACKEND_FN_CHANNEL_SEND_MESSAGE, handle, timeoutMs, length);
    if (line == nullptr) {
        return be::BACKEND_ERR_NULL_POINTER;
    }
    // length is a uint8_t, so at most 255 bytes are sent. The copy is made before Send takes the
    // lock.
    const std::string text(line, length);
    return Send(handle, timeoutMs, [&](State& s, Channel& channel) {
        channel.sentLines.push_back(text);
        unsigned node = 0;
        char op = 0;
        unsigned address = 0;
        // Only a read request such as "0x03 R 0x6064" (node 3, address 0x6064) triggers answers;
        // any other text is only recorded.
        if (std::sscanf(text.c_str(), "0x%x %c 0x%x", &node, &op, &address) == 3 && op == 'R') {
            AnswerRead(s, channel, static_cast<int>(node), address);
        }
    });
}

#else

FAKE_EXPORT int channelOpen(int device, int index, int* handle) {
    FAKE_ENTER(be::BACKEND_FN_CHANNEL_OPEN, device, index);
    FAKE_REQUIRE_INIT();
    return OpenChannelOf(device, index, handle);
}

FAKE_EXPORT int channelSetParam(int handle, int id, unsigned* value) {
    FAKE_ENTER(be::BACKEND_FN_CHANNEL_SET_PARAM, handle, id,
               value == nullptr ? -1 : static_cast<int>(*value));
    FAKE_REQUIRE_INIT();
    if (value == nullptr) {
        return be::BACKEND_ERR_NULL_POINTER;
    }
    if (id != be::kChannelParamBitRate) {
        return be::BACKEND_ERR_PARAM_UNSUPPORTED;
    }
    return *value > be::kBackendBitRateMax ? be::BACKEND_ERR_PARAM_RANGE : be::BACKEND_OK;
}

FAKE_EXPORT int channelGetParam(int handle, int id, unsigned* value) {
    FAKE_ENTER(be::BACKEND_FN_CHANNEL_GET_PARAM, handle, id);
    FAKE_REQUIRE_INIT();
    if (value == nullptr) {
        return be::BACKEND_ERR_NULL_POINTER;
    }
    *value = be::BACKEND_BITRATE_500K;
    return id == be::kChannelParamBitRate ? be::BACKEND_OK : be::BACKEND_ERR_PARAM_UNSUPPORTED;
}

FAKE_EXPORT int channelReceiveMessage(int handle, int timeoutMs, be::ChannelMessage* frame) {
    FAKE_ENTER(be::BACKEND_FN_CHANNEL_RECEIVE_MESSAGE, handle, timeoutMs);
    if (frame == nullptr) {
        return be::BACKEND_ERR_NULL_POINTER;
    }
    return Receive(handle, timeoutMs, [&](const Item& item) {
        if (item.kind != Item::Kind::Frame) {
            return be::BACKEND_ERR_RECEIVE;
        }
        *frame = item.frame;
        return be::BACKEND_OK;
    });
}

FAKE_EXPORT int channelSendMessage(int handle, int timeoutMs, be::ChannelMessage* frame) {
    FAKE_ENTER(be::BACKEND_FN_CHANNEL_SEND_MESSAGE, handle, timeoutMs);
    if (frame == nullptr) {
        return be::BACKEND_ERR_NULL_POINTER;
    }
    // The frame is copied before Send takes the lock.
    const be::ChannelMessage sent = *frame;
    return Send(handle, timeoutMs, [&](State& s, Channel& channel) {
        channel.sentFrames.push_back(sent);
        if ((sent.flags & be::CHANNEL_MESSAGE_REMOTE) != 0) {
            // This undoes AnswerRead's packing: identifier 0xC06064 gives node 3 from its 7 bits
            // at 22 and address 0x6064 from the low 22 bits.
            AnswerRead(s, channel, static_cast<int>((sent.identifier >> 22) & 0x7F),
                       sent.identifier & 0x3FFFFF);
        }
    });
}

#endif

FAKE_EXPORT int channelGetStatus(int handle, unsigned* status) {
    FAKE_ENTER(be::BACKEND_FN_CHANNEL_GET_STATUS, handle);
    FAKE_REQUIRE_INIT();
    if (status == nullptr) {
        return be::BACKEND_ERR_NULL_POINTER;
    }
    std::lock_guard guard(S().lock);
    if (OpenChannel(S(), handle) == nullptr) {
        return be::BACKEND_ERR_NO_CHANNEL;
    }
    const auto scripted = S().status.find(handle);
    *status = scripted == S().status.end() ? 0 : scripted->second;
    return be::BACKEND_OK;
}

FAKE_EXPORT int channelStart(int handle) {
    FAKE_ENTER(be::BACKEND_FN_CHANNEL_START, handle);
    FAKE_REQUIRE_INIT();
    std::lock_guard guard(S().lock);
    // Start and stop only check that the handle is open; they do not change any state.
    return OpenChannel(S(), handle) == nullptr ? be::BACKEND_ERR_NO_CHANNEL : be::BACKEND_OK;
}

FAKE_EXPORT int channelStop(int handle) {
    FAKE_ENTER(be::BACKEND_FN_CHANNEL_STOP, handle);
    FAKE_REQUIRE_INIT();
    std::lock_guard guard(S().lock);
    return OpenChannel(S(), handle) == nullptr ? be::BACKEND_ERR_NO_CHANNEL : be::BACKEND_OK;
}

FAKE_EXPORT int channelClose(int handle) {
    FAKE_ENTER(be::BACKEND_FN_CHANNEL_CLOSE, handle);
    FAKE_REQUIRE_INIT();
    std::lock_guard guard(S().lock);
    Channel* channel = OpenChannel(S(), handle);
    if (channel == nullptr) {
        return be::BACKEND_ERR_NO_CHANNEL;
    }
    // The entry stays, so the sent records remain readable. Later calls on the handle return
    // BACKEND_ERR_NO_CHANNEL until channelOpen replaces it.
    channel->open = false;
    // Wakes receives blocked on this handle; they return BACKEND_ERR_RECEIVE.
    S().changed.notify_all();
    return be::BACKEND_OK;
}
