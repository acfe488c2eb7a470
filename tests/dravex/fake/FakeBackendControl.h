// Control of the scripted fake back-end libraries that stand in for the serial back-end
// (libfakeline.so, text-line variant) and a CAN back-end (libfakecan.so, frame variant) in tests.
// A test loads the same file that Dravex2 loads (dlopen gives the same module, so one state), binds
// fakeBackendControl with dlsym and drives the fake through this table. Every function may be called
// from any thread.
#pragma once

#include "kinetra/backend/BackendInterface.h"

struct FakeBackendControl {
    // Forgets everything: not initialised, no devices or channels, handle counters from 1, no
    // scripted results, delays or answers, the idle receive result back to 0xE000.
    void (*reset)();
    int (*initialized)();
    // The mode of the first successful initializeLib, -1 before.
    int (*mode)();
    // Adapters that getNumDevices reports and deviceOpen accepts (default 2).
    void (*setDeviceCount)(int count);

    // The next `times` calls of the function (a BackendFunction) return result without acting;
    // times < 0: every call until reset.
    void (*failCalls)(int function, int result, int times);
    // Every call of the function sleeps this long before it acts.
    void (*setDelay)(int function, int ms);
    int (*callCount)(int function);
    // Integer argument number `position` (from 0) of the function's last call.
    int (*lastArg)(int function, int position);
    // The handles given by the last deviceOpen and channelOpen.
    int (*lastDevice)();
    int (*lastChannel)();
    // The next channelOpen gives this handle (again), as an adapter library may for one channel.
    void (*forceChannelHandle)(int handle);

    // Receive side of a channel handle. pushLine delivers `length` bytes as they are (a NUL follows
    // only when they leave room in the 268-byte buffer); pushFrame a frame; pushResult makes one
    // receive return that result.
    void (*pushLine)(int channel, const char* bytes, int length);
    void (*pushFrame)(int channel, const kinetra::backend::ChannelMessage* frame);
    void (*pushResult)(int channel, int result);
    // What a receive returns when nothing arrived within its time-out (default 0xE000).
    void (*setIdleResult)(int result);
    // The longest time-out any receive was given; receive calls waiting now.
    int (*maxReceiveTimeout)();
    int (*receivesWaiting)();
    // Items pushed on a channel handle that no receive has taken yet.
    int (*receivedPending)(int channel);

    // Send side: messages sent on a channel handle, in order.
    int (*sentCount)(int channel);
    // Copies sent line number index (exactly the bytes sent, then a NUL); its length, or -1.
    int (*sentLine)(int channel, int index, char* out, int capacity);
    // Copies sent frame number index; 0, or -1.
    int (*sentFrame)(int channel, int index, kinetra::backend::ChannelMessage* out);
    // Waits until the channel has at least count sent messages; 1 when it has, 0 on time-out.
    int (*waitSent)(int channel, int count, int timeoutMs);
    int (*lastSendTimeout)();
    // The most sends that ran at the same time on one channel.
    int (*maxConcurrentSends)();

    // A drive answer: a read request for the register that reaches node (directly or through node 0)
    // is answered on the same channel with a write of value ("0x%02X W 0x%X %lld\r", or a frame of
    // `length` bytes).
    void (*setAnswer)(int node, unsigned address, long long value, int length);
    void (*clearAnswers)();

    // What channelGetStatus writes for a channel handle (ChannelStatus bits, default 0).
    void (*setStatus)(int channel, unsigned status);

    // 1 when the last item received on a channel handle was taken by a receive on the calling
    // thread, 0 when on another thread or none was taken.
    int (*lastTakenHere)(int channel);

    // While held (1), a receive that waits takes nothing and waits on to its time-out, as a receive
    // thread that does not get to run; 0 lets such receives take again. A receive that does not wait
    // takes as ever, in order (kinetra/backend/ReceiveOrder.h).
    void (*holdWaitingReceives)(int hold);
};

extern "C" {
using FakeBackendControlFn = const FakeBackendControl* (*)();
}
