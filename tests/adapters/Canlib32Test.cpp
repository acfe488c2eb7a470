// The CANlib stand-in against the hub: channels across adapters and their data items, handles on
// and off bus, frames both ways with a peer participant, bit rates, the transmit queue, the
// receive FIFO's overflow, bus states, time-outs, a close that ends a waiting read, and injected
// failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "AdapterTestSupport.h"
#include "WaitUntil.h"
#include "kinetra/adapters/canlib32.h"

namespace kinetra::adapters {
namespace {

using namespace canlib;
using hub::BusEvent;
using hub::HubClient;
using hub::testing::MakeFrame;
using hub::testing::NextFrame;
using testing::AdapterFixture;
using testing::kWaitMs;

// The library initialised with the adapters of `channels` (KINETRA_CANLIB_CHANNELS).
void Reinitialise(const char* channels) {
    // Unloading first makes the next canInitializeLibrary read KINETRA_CANLIB_CHANNELS afresh. A
    // null channels clears the variable so the default adapters apply. An ASSERT failing here
    // returns only from this helper, not from the calling test.
    ASSERT_EQ(canUnloadLibrary(), kCanOk);
    if (channels != nullptr) {
        setenv("KINETRA_CANLIB_CHANNELS", channels, 1);
    } else {
        unsetenv("KINETRA_CANLIB_CHANNELS");
    }
    canInitializeLibrary();
}

// Each test starts with the library initialised on the default adapters and pointed at the
// fixture's own hub.
class Canlib32Test : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        Reinitialise(nullptr);
    }
    void TearDown() override {
        canUnloadLibrary();
        // An empty failure spec after each test keeps a spec set by one test from being left for
        // the next.
        kinetraCanlibFail("");
        AdapterFixture::TearDown();
    }

    // A handle on channel at bitRate, on bus.
    CanHandle OpenOnBus(int channel, int bitRate = 1000000) {
        // EXPECT rather than ASSERT because the helper returns a value, so a failed step still
        // hands the handle back to the caller.
        const CanHandle handle = canOpenChannel(channel, 0);
        EXPECT_GE(handle, 0);
        EXPECT_EQ(canSetBitrate(handle, bitRate), kCanOk);
        EXPECT_EQ(canBusOn(handle), kCanOk);
        return handle;
    }

    // One canReadWait result with all its out-parameters; data holds at most 8 bytes, as a classic
    // CAN frame does.
    struct Read {
        CanStatus status = kCanOk;
        long id = 0;
        std::uint8_t data[8] = {};
        unsigned dlc = 0;
        unsigned flags = 0;
        unsigned long time = 0;
    };
    static Read ReadWait(CanHandle handle, unsigned long timeoutMs = kWaitMs) {
        Read read;
        read.status = canReadWait(handle, &read.id, read.data, &read.dlc, &read.flags, &read.time, timeoutMs);
        return read;
    }
};

// Checks through dlopen and dlsym that each name the back-end calls, plus the kinetraCanlibFail
// hook, is exported. The ordinal only appears in failure messages, so 0 serves for all.
TEST(Canlib32ExportTest, EveryFunctionTheBackEndCallsIsExportedByName) {
    struct Name {
        int ordinal;
        const char* name;
    };
    const Name names[] = {{0, "canInitializeLibrary"},
                          {0, "canGetNumberOfChannels"},
                          {0, "canGetChannelData"},
                          {0, "canOpenChannel"},
                          {0, "canSetBitrate"},
                          {0, "canGetBusParams"},
                          {0, "canReadStatus"},
                          {0, "canBusOn"},
                          {0, "canBusOff"},
                          {0, "canClose"},
                          {0, "canReadWait"},
                          {0, "canWrite"},
                          {0, "canUnloadLibrary"}};
    testing::ExpectExportsByName(CANLIB32_PATH, names, "kinetraCanlibFail");
}

TEST_F(Canlib32Test, ChannelsAreNumberedAcrossAdaptersWithTheirData) {
    // Three adapters with 2, 2 and 1 channels give channels 0 to 4. Their card types are 1, 1, 1,
    // 1 and 5, and the channel number on each card restarts at 0 for every adapter.
    Reinitialise("1:2,1:2,5:1");
    int count = 0;
    ASSERT_EQ(canGetNumberOfChannels(&count), kCanOk);
    ASSERT_EQ(count, 5);
    const std::uint32_t types[] = {1, 1, 1, 1, 5};
    const std::uint32_t onCard[] = {0, 1, 0, 1, 0};
    for (int channel = 0; channel < count; ++channel) {
        std::uint32_t value = 0;
        ASSERT_EQ(canGetChannelData(channel, kCanDataCardType, &value, sizeof value), kCanOk);
        EXPECT_EQ(value, types[channel]);
        ASSERT_EQ(canGetChannelData(channel, kCanDataChannelOnCard, &value, sizeof value), kCanOk);
        EXPECT_EQ(value, onCard[channel]);
    }
    std::uint64_t serials[3] = {};
    // Channels 0, 2 and 4 are the first channels of adapters 0, 1 and 2, so each serial read comes
    // from a different card.
    for (const auto& [channel, adapter] : {std::pair{0, 0}, {2, 1}, {4, 2}}) {
        ASSERT_EQ(canGetChannelData(channel, kCanDataCardSerial, &serials[adapter], 8), kCanOk);
    }
    EXPECT_NE(serials[0], serials[1]);
    EXPECT_NE(serials[1], serials[2]);
    std::uint16_t version[4] = {};
    ASSERT_EQ(canGetChannelData(0, kCanDataVersion, version, sizeof version), kCanOk);
    EXPECT_EQ(version[3], 5);  // the highest part last
    char16_t text[260] = {};
    ASSERT_EQ(canGetChannelData(0, kCanDataManufacturer, text, sizeof text), kCanOk);
    EXPECT_EQ(std::u16string(text), u"Kinetra virtual CAN");
    ASSERT_EQ(canGetChannelData(0, kCanDataDescription, text, 8), kCanOk);  // cut, still terminated
    // Eight bytes hold four UTF-16 units: three characters and the terminator, hence "Vir".
    EXPECT_EQ(std::u16string(text), u"Vir");

    std::uint32_t value = 0;
    // Channel 5 is one past the last, item 99 is unknown, and a card serial needs 8 bytes where
    // only 4 are given.
    EXPECT_EQ(canGetChannelData(5, kCanDataCardType, &value, sizeof value), kCanErrNotFound);
    EXPECT_EQ(canGetChannelData(0, 99, &value, sizeof value), kCanErrParam);
    EXPECT_EQ(canGetChannelData(0, kCanDataCardSerial, &value, sizeof value), kCanErrParam);  // too small
    EXPECT_EQ(canOpenChannel(5, 0), kCanErrNotFound);

    // A malformed list gives the default adapter.
    Reinitialise("1:0");
    // A list whose adapter has no channels is malformed, and the default adapter gives two
    // channels.
    ASSERT_EQ(canGetNumberOfChannels(&count), kCanOk);
    EXPECT_EQ(count, 2);
}

TEST_F(Canlib32Test, FramesBothWaysWithAPeerAtTheSameBitRate) {
    // Both sides run at 250 kbit/s. The writes are a standard frame, an extended frame, a remote
    // frame with length 4 and no data, and a length code of 12 that goes out as 8 bytes.
    const CanHandle handle = OpenOnBus(0, 250000);
    HubClient peer;
    JoinPeer(peer, 0, 250000);
    std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(canWrite(handle, 0x123, data, 8, kCanMsgStd), kCanOk);
    ASSERT_EQ(canWrite(handle, 0x1ABCDEF0, data, 2, kCanMsgExt), kCanOk);
    ASSERT_EQ(canWrite(handle, 0x601, nullptr, 4, kCanMsgStd | kCanMsgRtr), kCanOk);
    ASSERT_EQ(canWrite(handle, 0x124, data, 12, kCanMsgStd), kCanOk);  // a length code above 8: 8 bytes
    EXPECT_TRUE(hub::testing::SameFrame(NextFrame(peer), MakeFrame(0x123, {1, 2, 3, 4, 5, 6, 7, 8})));
    EXPECT_TRUE(hub::testing::SameFrame(NextFrame(peer), MakeFrame(0x1ABCDEF0, {1, 2}, true)));
    EXPECT_TRUE(hub::testing::SameFrame(NextFrame(peer), hub::testing::MakeRemote(0x601, 4)));
    EXPECT_EQ(NextFrame(peer).len, 8);
    // 0x800 is above the 11-bit maximum 0x7FF, Std and Ext together conflict, and null data with a
    // nonzero length is refused unless the frame is remote.
    EXPECT_EQ(canWrite(handle, 0x800, data, 1, kCanMsgStd), kCanErrParam);
    EXPECT_EQ(canWrite(handle, 0x100, data, 1, kCanMsgStd | kCanMsgExt), kCanErrParam);
    EXPECT_EQ(canWrite(handle, 0x100, nullptr, 1, kCanMsgStd), kCanErrParam);

    // Reads come back in the order the peer sent them, with standard, extended and remote flags
    // mapped to the CANlib flags.
    ASSERT_TRUE(peer.Send(MakeFrame(0x581, {0x4B, 0x41, 0x60})));
    ASSERT_TRUE(peer.Send(MakeFrame(0x18FF0001, {}, true)));
    ASSERT_TRUE(peer.Send(hub::testing::MakeRemote(0x701, 1)));
    Read read = ReadWait(handle);
    ASSERT_EQ(read.status, kCanOk);
    EXPECT_EQ(read.id, 0x581);
    EXPECT_EQ(read.dlc, 3U);
    EXPECT_EQ(read.flags, kCanMsgStd);
    EXPECT_EQ(read.data[2], 0x60);
    read = ReadWait(handle);
    EXPECT_EQ(read.id, 0x18FF0001);
    EXPECT_EQ(read.flags, kCanMsgExt);
    read = ReadWait(handle);
    EXPECT_EQ(read.flags, kCanMsgStd | kCanMsgRtr);
    EXPECT_EQ(read.dlc, 1U);

    long frequency = 0;
    unsigned tseg1 = 0;
    // Parameters not wanted may be passed as null. 2 Mbit/s and 0 are both refused, and a second
    // close of the same handle is an invalid handle.
    ASSERT_EQ(canGetBusParams(handle, &frequency, &tseg1, nullptr, nullptr, nullptr, nullptr), kCanOk);
    EXPECT_EQ(frequency, 250000);
    EXPECT_EQ(canSetBitrate(handle, 2000000), kCanErrParam);
    EXPECT_EQ(canSetBitrate(handle, 0), kCanErrParam);
    EXPECT_EQ(canClose(handle), kCanOk);
    EXPECT_EQ(canClose(handle), kCanErrInvalidHandle);
}

TEST_F(Canlib32Test, AHandleHearsTheBusOnlyWhileOnBusAndReadsTimeOut) {
    const CanHandle handle = canOpenChannel(1, 0);
    ASSERT_GE(handle, 0);
    HubClient peer;
    JoinPeer(peer, 1, 1000000);
    // A zero timeout returns at once and a 20 ms one waits, both with no message while the handle
    // is off bus.
    EXPECT_EQ(ReadWait(handle, 0).status, kCanErrNoMessage);
    EXPECT_EQ(ReadWait(handle, 20).status, kCanErrNoMessage);
    // Written while off bus: queued, sent when the handle goes on bus.
    std::uint8_t byte = 7;
    ASSERT_EQ(canWrite(handle, 0x100, &byte, 1, kCanMsgStd), kCanOk);
    unsigned long status = 0;
    ASSERT_EQ(canReadStatus(handle, &status), kCanOk);
    // Before bus-on, a queued frame shows as TxPending next to ErrorActive.
    EXPECT_EQ(status, kCanStatErrorActive | kCanStatTxPending);
    ASSERT_EQ(canBusOn(handle), kCanOk);
    EXPECT_EQ(NextFrame(peer).id, 0x100U);
    ASSERT_TRUE(peer.Send(MakeFrame(0x200, {})));
    EXPECT_EQ(ReadWait(handle).id, 0x200);
    // Between bus-off and bus-on the handle drops what arrives, so 0x201 is never read.
    ASSERT_EQ(canBusOff(handle), kCanOk);
    ASSERT_TRUE(peer.Send(MakeFrame(0x201, {})));
    ASSERT_EQ(canBusOn(handle), kCanOk);
    ASSERT_TRUE(peer.Send(MakeFrame(0x202, {})));
    EXPECT_EQ(ReadWait(handle).id, 0x202);  // 0x201 was sent while it was off bus

    // A close ends a read that waits for ever; a write from another thread is not held up by it.
    std::atomic<CanStatus> result{kCanOk};
    // This read waits with kCanInfinite on another thread. The write on the main thread still goes
    // out meanwhile, and the close makes the waiting read return kCanErrInvalidHandle.
    std::thread reader([&] { result = ReadWait(handle, kCanInfinite).status; });
    ASSERT_EQ(canWrite(handle, 0x300, nullptr, 0, kCanMsgStd), kCanOk);
    EXPECT_EQ(NextFrame(peer).id, 0x300U);
    ASSERT_EQ(canClose(handle), kCanOk);
    reader.join();
    EXPECT_EQ(result.load(), kCanErrInvalidHandle);
}

TEST_F(Canlib32Test, AFullTransmitQueueOverflowsAndDrainsInOrderOnBus) {
    const CanHandle handle = canOpenChannel(0, 0);
    HubClient peer;
    JoinPeer(peer, 0, 1000000);
    // The queue is filled while off bus. Each frame carries its sequence number in its first four
    // bytes, and i & 0x7FF keeps the id a valid 11-bit one.
    for (std::uint32_t i = 0; i < kCanlibTransmitCapacity; ++i) {
        ASSERT_EQ(canWrite(handle, static_cast<long>(i & 0x7FF), &i, 4, kCanMsgStd), kCanOk);
    }
    // One write past kCanlibTransmitCapacity is refused; the frames already queued stay.
    EXPECT_EQ(canWrite(handle, 0, nullptr, 0, kCanMsgStd), kCanErrTxBufferOverflow);
    ASSERT_EQ(canBusOn(handle), kCanOk);
    for (std::uint32_t i = 0; i < kCanlibTransmitCapacity; ++i) {
        const hub::CanFrame frame = NextFrame(peer);
        std::uint32_t sequence = 0;
        std::memcpy(&sequence, frame.data, 4);
        ASSERT_EQ(sequence, i);
    }
    EXPECT_EQ(canClose(handle), kCanOk);
}

TEST_F(Canlib32Test, BusStatesShowInTheStatusAndErrorFramesAndOverrunsAsMessages) {
    const CanHandle handle = OpenOnBus(0);
    HubClient peer;
    JoinPeer(peer, 0, 1000000);
    // Error-passive also carries the warning bit, bus-off shows alone, and bus-on returns to
    // error-active alone.
    const std::pair<BusEvent, unsigned long> states[] = {
        {BusEvent::kErrorWarning, kCanStatErrorWarning},
        {BusEvent::kErrorPassive, kCanStatErrorPassive | kCanStatErrorWarning},
        {BusEvent::kBusOff, kCanStatBusOff},
        {BusEvent::kBusOn, kCanStatErrorActive},
    };
    for (const auto& [event, expected] : states) {
        ASSERT_TRUE(hub_->InjectBusState("can0", event));
        ASSERT_TRUE(hub_->InjectErrorFrame("can0"));
        // The error frame after the state change: once it is read, the state is the new one.
        const Read read = ReadWait(handle);
        ASSERT_EQ(read.status, kCanOk);
        EXPECT_EQ(read.flags, kCanMsgErrorFrame);
        unsigned long status = 0;
        ASSERT_EQ(canReadStatus(handle, &status), kCanOk);
        EXPECT_EQ(status, expected);
    }

    // More frames than the FIFO holds: the kept ones, then one overrun message where the gap is.
    const std::uint32_t total = kCanlibReceiveCapacity + 10;
    for (std::uint32_t i = 0; i < total; ++i) {
        ASSERT_TRUE(peer.Send(MakeFrame(0x100, {static_cast<std::uint8_t>(i)})));
    }
    // The witness joins after the flood, and the 0x7FF marker is sent last. Once the witness has
    // it, the earlier frames have passed the hub; the marker too lands beyond the full FIFO.
    HubClient witness;
    JoinPeer(witness, 0, 1000000);
    ASSERT_TRUE(peer.Send(MakeFrame(0x7FF, {})));
    ASSERT_TRUE(testing::SkipUntilFrame(witness, 0x7FF));
    unsigned long status = 0;
    // The overrun bit is set away from this thread, so the status is polled for up to five
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        ASSERT_EQ(canReadStatus(handle, &status), kCanOk);
    } while ((status & kCanStatSwOverrun) == 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_NE(status & kCanStatSwOverrun, 0UL);
    // The FIFO keeps the first kCanlibReceiveCapacity frames, which are read in order by their
    // first data byte. One overrun message with length 0 then stands for all that were dropped.
    for (std::uint32_t i = 0; i < kCanlibReceiveCapacity; ++i) {
        const Read read = ReadWait(handle);
        ASSERT_EQ(read.id, 0x100) << i;
        ASSERT_EQ(read.data[0], static_cast<std::uint8_t>(i));
    }
    const Read overrun = ReadWait(handle);
    EXPECT_EQ(overrun.flags, kCanMsgErrSwOverrun);
    EXPECT_EQ(overrun.dlc, 0U);
}

// The hub goes away under a handle on bus and comes back on its port: the status shows bus-off
// until the channel has joined the new hub by itself.
TEST_F(Canlib32Test, AChannelWhoseHubGoesAwayIsBusOffUntilItJoinsTheNewHub) {
    const CanHandle handle = OpenOnBus(0);
    // Polls with WaitUntil until the status, masked to its bus-off and error-active bits, equals
    // expected.
    const auto statusIs = [handle](unsigned long expected) {
        return kinetra::test::WaitUntil([&] {
            unsigned long status = 0;
            return canReadStatus(handle, &status) == kCanOk &&
                   (status & (kCanStatBusOff | kCanStatErrorActive)) == expected;
        });
    };
    hub_->Stop();
    EXPECT_TRUE(statusIs(kCanStatBusOff));

    // The channel rejoins the hub restarted on the same port with no new bus-on call, and then
    // frames pass both ways again.
    RestartHub();
    EXPECT_TRUE(statusIs(kCanStatErrorActive));
    HubClient peer;
    JoinPeer(peer, 0, 1000000);
    std::uint8_t data[1] = {5};
    ASSERT_EQ(canWrite(handle, 0x205, data, 1, kCanMsgStd), kCanOk);
    EXPECT_EQ(NextFrame(peer).id, 0x205U);
    ASSERT_TRUE(peer.Send(MakeFrame(0x206, {})));
    EXPECT_EQ(ReadWait(handle).id, 0x206);
}

// Going off bus drops what waits in the handle's queue: a restart after a bus-off (off bus, then
// on bus) sends nothing from before it.
TEST_F(Canlib32Test, GoingOffBusDropsWhatWaitsToBeSent) {
    const CanHandle handle = OpenOnBus(0);
    HubClient peer;
    JoinPeer(peer, 0, 1000000);
    // The status is waited for so the write below happens while the channel is bus-off and stays
    // queued.
    ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kBusOff));
    ASSERT_TRUE(kinetra::test::WaitUntil([&] {
        unsigned long status = 0;
        return canReadStatus(handle, &status) == kCanOk && (status & kCanStatBusOff) != 0;
    }));
    std::uint8_t byte = 1;
    ASSERT_EQ(canWrite(handle, 0x111, &byte, 1, kCanMsgStd), kCanOk);  // waits in the queue
    ASSERT_EQ(canBusOff(handle), kCanOk);
    unsigned long status = 0;
    ASSERT_EQ(canReadStatus(handle, &status), kCanOk);
    EXPECT_EQ(status & kCanStatTxPending, 0UL);

    ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kBusOn));
    ASSERT_EQ(canBusOn(handle), kCanOk);
    byte = 2;
    ASSERT_EQ(canWrite(handle, 0x112, &byte, 1, kCanMsgStd), kCanOk);
    // The peer sees the two injected state events, then only 0x112; 0x111 was dropped by the
    // bus-off call.
    EXPECT_EQ(hub::testing::NextEvent(peer), BusEvent::kBusOff);
    EXPECT_EQ(hub::testing::NextEvent(peer), BusEvent::kBusOn);
    EXPECT_EQ(NextFrame(peer).id, 0x112U);
    EXPECT_EQ(canClose(handle), kCanOk);
}

// A handle that goes on a bus that is off reads it off as soon as its bus-on has returned, as a
// restart after a bus-off reads the status at once: the hub's report of the bus's state on the
// join has come in before.
TEST_F(Canlib32Test, ABusOnWhileTheBusIsOffReadsBusOffAtOnce) {
    ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kBusOff));
    const CanHandle handle = OpenOnBus(0);
    unsigned long status = 0;
    // The status is read at once after OpenOnBus with no wait, and it shows bus-off without
    // error-active.
    ASSERT_EQ(canReadStatus(handle, &status), kCanOk);
    EXPECT_EQ(status & (kCanStatBusOff | kCanStatErrorActive), kCanStatBusOff);
    EXPECT_EQ(canClose(handle), kCanOk);
}

TEST_F(Canlib32Test, ExclusiveHandlesAndANoHubBusOn) {
    const CanHandle first = canOpenChannel(0, kCanOpenExclusive);
    ASSERT_GE(first, 0);
    // An exclusive handle blocks any other open of its channel, and an existing shared handle
    // blocks an exclusive open.
    EXPECT_EQ(canOpenChannel(0, 0), kCanErrNoChannels);
    const CanHandle other = canOpenChannel(1, 0);
    ASSERT_GE(other, 0);
    EXPECT_EQ(canOpenChannel(1, kCanOpenExclusive), kCanErrNoChannels);
    hub_->Stop();
    // With the hub stopped, bus-on reports a hardware error. A null status pointer is a parameter
    // error, and an unknown handle is an invalid handle.
    EXPECT_EQ(canBusOn(first), kCanErrHardware);
    EXPECT_EQ(canReadStatus(first, nullptr), kCanErrParam);
    EXPECT_EQ(canReadStatus(12345, nullptr), kCanErrInvalidHandle);
    EXPECT_EQ(canUnloadLibrary(), kCanOk);
    int count = 0;
    // After unloading, every call tried, even on a handle from before, reports not initialised.
    EXPECT_EQ(canGetNumberOfChannels(&count), kCanErrNotInitialized);
    EXPECT_EQ(canBusOn(first), kCanErrNotInitialized);
}

TEST_F(Canlib32Test, InjectedFailuresReplaceTheResultOfTheChosenCalls) {
    // Specs are separated by semicolons, each a call name with an optional =code and *count.
    // canOpenChannel fails once with its code, canBusOn twice without a code and then succeeds,
    // and canWrite has no count.
    ASSERT_EQ(kinetraCanlibFail("canOpenChannel=-3*1;canBusOn*2;canWrite=-13"), 0);
    EXPECT_EQ(canOpenChannel(0, 0), kCanErrNotFound);
    const CanHandle handle = canOpenChannel(0, 0);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(canBusOn(handle), kCanErrHardware);
    EXPECT_EQ(canBusOn(handle), kCanErrHardware);
    EXPECT_EQ(canBusOn(handle), kCanOk);
    EXPECT_EQ(canWrite(handle, 1, nullptr, 0, kCanMsgStd), kCanErrTxBufferOverflow);
    ASSERT_EQ(kinetraCanlibFail("canUnloadLibrary=-1*1"), 0);
    EXPECT_EQ(canUnloadLibrary(), kCanErrParam);
    // A count of "*" with no number, or a code with no call name, is refused with -1.
    EXPECT_EQ(kinetraCanlibFail("canBusOn=*"), -1);
    EXPECT_EQ(kinetraCanlibFail("=5"), -1);
}

}  // namespace
}  // namespace kinetra::adapters
