// libdravex2.so over the fake back-ends: the library frame, back-end libraries, devices, channels,
// their threads and the drive listing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "DravexFixture.h"
#include "kinetra/platform/platform.h"

namespace kinetra::dravex::test {
namespace {

namespace be = backend;

// Only the address matters. It is handed to platform::ModuleFolder to find the folder of the
// module holding this test, where libfakeline.so is loaded from.
const char kAnchor = 0;

// Runs each TEST_P once per back-end variant from the Backends instantiation: kTextLines, kCan29
// and kCan11.
class VariantTest : public DravexTest, public ::testing::WithParamInterface<BackendVariant> {};

// Gives each parameterised test the variant's name as its suffix, so a failure names the back-end.
std::string VariantName(const ::testing::TestParamInfo<BackendVariant>& info) {
    return info.param.name;
}

// ---------------------------------------------------------------------------------------------
// Library frame

TEST(LibraryFrame, InitCloseAndVersion) {
    // Init and close of the library frame each return 0, and the frame reports version 1.1.
    EXPECT_EQ(drxInit(), 0);
    int major = 0;
    int minor = 0;
    EXPECT_EQ(drxGetVersion(&major, &minor), 0);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(drxClose(), 0);
}

// A null pointer for either output refuses the whole call with the same code. The other output
// stays untouched, so the 77 survives both calls.
TEST(LibraryFrame, VersionWithANullPointerWritesNothing) {
    int value = 77;
    EXPECT_EQ(drxGetVersion(&value, nullptr), static_cast<int>(0xC0200004u));
    EXPECT_EQ(value, 77);
    EXPECT_EQ(drxGetVersion(nullptr, &value), static_cast<int>(0xC0200004u));
    EXPECT_EQ(value, 77);
}

// ---------------------------------------------------------------------------------------------
// Back-end libraries

TEST(BackendLibraries, LoadFailsWithZero) {
    // Every failed load returns 0, which is therefore never a valid library handle. This covers an
    // unknown name, a missing folder, a null pointer and an empty name.
    EXPECT_EQ(drxCILibLoad(u"NoSuchBackend.dll", 0), 0);
    EXPECT_EQ(drxCILibLoad(u"/no/such/folder/libx.so", 0), 0);
    EXPECT_EQ(drxCILibLoad(nullptr, 0), 0);
    EXPECT_EQ(drxCILibLoad(u"", 0), 0);
    // 0xD800 is a high surrogate followed by '.', not by a low surrogate, so the name is not valid
    // UTF-16 and cannot be converted.
    const char16_t loneSurrogate[] = {u'F', 0xD800, u'.', u'd', 0};
    EXPECT_EQ(drxCILibLoad(loneSurrogate, 0), 0);
}

TEST(BackendLibraries, HandlesAreSmallNewAndForgottenWhenFreed) {
    Fake(true).reset();
    // Two loads of the same module each get their own handle, and the later handle is the larger
    // one.
    const int first = drxCILibLoad(u"FakeLine.dll", 0);
    const int second = drxCILibLoad(u"FakeLine.dll", 0);
    ASSERT_GT(first, 0);
    EXPECT_GT(second, first);
    EXPECT_EQ(drxCILibFree(first), 0);
    // A freed handle is forgotten at once: freeing it again fails with the same code as freeing 0.
    EXPECT_EQ(drxCILibFree(first), static_cast<int>(0xC0200002u));
    // The module stays usable through the other load.
    EXPECT_EQ(drxCILibInit(second), 0);
    int count = 0;
    EXPECT_EQ(drxCIGetNumDevices(second, &count), 0);
    // The FakeLine back-end reports two devices. These are indices 0 and 1, used throughout the
    // device tests.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(drxCILibClose(second), 0);
    EXPECT_EQ(drxCILibFree(second), 0);
    EXPECT_EQ(drxCILibFree(0), static_cast<int>(0xC0200002u));

    // A path is loaded as given.
    const std::string path = platform::ModuleFolder(&kAnchor) + "/libfakeline.so";
    // The narrow path is widened one char at a time into the UTF-16 string that drxCILibLoad
    // takes.
    const std::u16string widePath(path.begin(), path.end());
    const int byPath = drxCILibLoad(widePath.c_str(), 0);
    // Handles keep counting up across every load, whether by name or by path.
    EXPECT_GT(byPath, second);
    EXPECT_EQ(drxCILibFree(byPath), 0);
}

TEST(BackendLibraries, UnknownOrFreedHandleGivesBackendFunction) {
    const int freed = drxCILibLoad(u"FakeLine.dll", 0);
    ASSERT_NE(freed, 0);
    ASSERT_EQ(drxCILibFree(freed), 0);
    // Each handle here was never valid or no longer is: a freed one, zero, a negative one and one
    // never issued. Every back-end call on them returns DRX_ERR_BACKEND_FUNCTION, the same code as
    // for a function the module does not export.
    for (int handle : {freed, 0, -1, 999999}) {
        int a = 0;
        int b = 0;
        be::DeviceInfo info{};
        // Labels any failure inside the loop with the handle that caused it.
        SCOPED_TRACE(handle);
        EXPECT_EQ(drxCILibInit(handle), DRX_ERR_BACKEND_FUNCTION);
        EXPECT_EQ(drxCILibGetVersion(handle, &a, &b), DRX_ERR_BACKEND_FUNCTION);
        EXPECT_EQ(drxCILibClose(handle), DRX_ERR_BACKEND_FUNCTION);
        EXPECT_EQ(drxCIGetNumDevices(handle, &a), DRX_ERR_BACKEND_FUNCTION);
        EXPECT_EQ(drxCIDeviceGetInfo(handle, 0, &info), DRX_ERR_BACKEND_FUNCTION);
        EXPECT_EQ(drxCIDeviceOpen(handle, 0, &a), DRX_ERR_BACKEND_FUNCTION);
    }
}

TEST(BackendLibraries, MissingBackendFunctionGivesBackendFunction) {
    // Dravex2 itself exports none of the sixteen names.
    const int library = drxCILibLoad(u"Dravex2.dll", 0);
    ASSERT_NE(library, 0);
    int count = 0;
    EXPECT_EQ(drxCILibInit(library), DRX_ERR_BACKEND_FUNCTION);
    EXPECT_EQ(drxCIGetNumDevices(library, &count), DRX_ERR_BACKEND_FUNCTION);
    EXPECT_EQ(drxCIDeviceOpen(library, 0, &count), DRX_ERR_BACKEND_FUNCTION);
    EXPECT_EQ(drxCILibFree(library), 0);
}

TEST(BackendLibraries, InitPassesTheTypeAndReturnsTheResultUnchanged) {
    const FakeBackendControl& fake = Fake(false);
    fake.reset();
    const int library = drxCILibLoad(u"FakeCan.dll", DRX_LIBRARY_CAN_29BIT);
    ASSERT_NE(library, 0);
    // failCalls makes the next single call of that function fail with the given code. Init returns
    // that code unchanged, and the retry then succeeds.
    fake.failCalls(be::BACKEND_FN_INITIALIZE_LIB, be::BACKEND_ERR_LIBRARY_OPEN, 1);
    EXPECT_EQ(drxCILibInit(library), be::BACKEND_ERR_LIBRARY_OPEN);
    EXPECT_EQ(drxCILibInit(library), 0);
    // The library type given at load reaches the back-end as the first argument of its initialise
    // function.
    EXPECT_EQ(fake.mode(), DRX_LIBRARY_CAN_29BIT);
    EXPECT_EQ(fake.lastArg(be::BACKEND_FN_INITIALIZE_LIB, 0), DRX_LIBRARY_CAN_29BIT);
    EXPECT_EQ(drxCILibClose(library), 0);
    EXPECT_EQ(drxCILibFree(library), 0);
}

TEST(BackendLibraries, PassThroughResultsAreMarkedAsBackendErrors) {
    const FakeBackendControl& fake = Fake(true);
    fake.reset();
    const int library = drxCILibLoad(u"FakeLine.dll", 0);
    ASSERT_NE(library, 0);
    int major = 0;
    int minor = 0;
    // Not initialised: the back-end's 0x30.
    EXPECT_EQ(drxCILibGetVersion(library, &major, &minor), static_cast<int>(0xC0100030u));
    ASSERT_EQ(drxCILibInit(library), 0);
    EXPECT_EQ(drxCILibGetVersion(library, &major, &minor), 0);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 5);
    // Unlike the frame's own drxGetVersion, a null pointer here is not refused in front of the
    // back-end. The back-end's result comes back in marked form.
    EXPECT_EQ(drxCILibGetVersion(library, nullptr, &minor), static_cast<int>(0xC0100001u));
    fake.failCalls(be::BACKEND_FN_GET_NUM_DEVICES, be::BACKEND_ERR_NO_MESSAGE, 1);
    int count = 0;
    // A failed device count is also returned marked, whereas init in the previous test returned
    // the back-end's code as it was.
    EXPECT_EQ(drxCIGetNumDevices(library, &count), static_cast<int>(0xC010E000u));
    EXPECT_EQ(drxCILibClose(library), 0);
    // After close, the back-end is uninitialised again, so a second close gets the same marked
    // code as a version query made before init.
    EXPECT_EQ(drxCILibClose(library), static_cast<int>(0xC0100030u));
    EXPECT_EQ(drxCILibFree(library), 0);
}

TEST(BackendLibraries, DeviceInfoIsClearedFirst) {
    const FakeBackendControl& fake = Fake(true);
    fake.reset();
    const int library = drxCILibLoad(u"FakeLine.dll", 0);
    ASSERT_EQ(drxCILibInit(library), 0);
    be::DeviceInfo info;
    // The struct is filled with 0x5A so that any byte left untouched would show. The empty
    // manufacturer, serial and version prove the struct was zeroed before the back-end filled in
    // only the name and channel count.
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(drxCIDeviceGetInfo(library, 1, &info), 0);
    EXPECT_EQ(std::u16string(info.deviceName), u"Fake adapter");
    EXPECT_EQ(info.manufacturer[0], u'\0');
    EXPECT_EQ(info.serialNumber[0], u'\0');
    EXPECT_EQ(info.version[0], u'\0');
    EXPECT_EQ(info.channelCount, 1);
    // A null info pointer is refused as an invalid argument. Index 5 is beyond the fake's devices,
    // and the back-end's refusal comes back marked.
    EXPECT_EQ(drxCIDeviceGetInfo(library, 0, nullptr), DRX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drxCIDeviceGetInfo(library, 5, &info), static_cast<int>(0xC0100100u));
    drxCILibClose(library);
    drxCILibFree(library);
}

// ---------------------------------------------------------------------------------------------
// Devices

TEST_F(DravexTest, DeviceOpenGivesOneHandlePerBackendDevice) {
    // Open leaves library, device and channel set for the chosen variant, with device being
    // back-end device 0.
    Open(kTextLines);
    int again = 0;
    // Opening a back-end device that is already open returns its existing handle instead of
    // creating a second record.
    EXPECT_EQ(drxCIDeviceOpen(library, 0, &again), 0);
    EXPECT_EQ(again, device);
    int other = 0;
    EXPECT_EQ(drxCIDeviceOpen(library, 1, &other), 0);
    EXPECT_GT(other, device);
    // Index 7 is past the two devices, and the back-end's refusal is returned marked.
    EXPECT_EQ(drxCIDeviceOpen(library, 7, &other), static_cast<int>(0xC0100100u));
    EXPECT_EQ(drxCIDeviceClose(other), 0);
    // Once closed, the handle is unknown.
    EXPECT_EQ(drxCIDeviceClose(other), DRX_ERR_UNKNOWN_DEVICE);
    int reopened = 0;
    EXPECT_EQ(drxCIDeviceOpen(library, 1, &reopened), 0);
    EXPECT_GT(reopened, other) << "a closed handle is never given again";
    EXPECT_EQ(drxCIDeviceClose(reopened), 0);
}

TEST_F(DravexTest, DeviceOpenRefusesANullPointerBeforeTheBackend) {
    Open(kTextLines);
    const int calls = fake->callCount(be::BACKEND_FN_DEVICE_OPEN);
    // A null out-pointer is refused before the back-end is called, which the unchanged call count
    // shows.
    EXPECT_EQ(drxCIDeviceOpen(library, 1, nullptr), DRX_ERR_FAILED);
    EXPECT_EQ(fake->callCount(be::BACKEND_FN_DEVICE_OPEN), calls);
}

TEST_F(DravexTest, DeviceCloseDeletesItsChannelsEvenWhenTheBackendRefuses) {
    Open(kTextLines);
    Start();
    // When the back-end refuses the device close, its marked error is returned, yet the device's
    // channels are dropped without any back-end channel close. The device record stays, so a
    // second close succeeds.
    fake->failCalls(be::BACKEND_FN_DEVICE_CLOSE, be::BACKEND_ERR_DEVICE_CLOSE, 1);
    EXPECT_EQ(drxCIDeviceClose(device), static_cast<int>(0xC0100600u));
    EXPECT_EQ(drxCIChannelStopComm(channel), DRX_ERR_UNKNOWN_CHANNEL);
    EXPECT_EQ(fake->callCount(be::BACKEND_FN_CHANNEL_CLOSE), 0) << "no back-end channelClose";
    EXPECT_EQ(drxCIDeviceClose(device), 0) << "the device record stayed";
    channel = 0;
    device = 0;
}

TEST_F(DravexTest, DeviceCloseLeavesChannelsOfOtherDevices) {
    Open(kTextLines);
    int otherDevice = 0;
    ASSERT_EQ(drxCIDeviceOpen(library, 1, &otherDevice), 0);
    int otherChannel = 0;
    ASSERT_EQ(drxCIChannelOpen(otherDevice, 0, &otherChannel), 0);
    EXPECT_EQ(drxCIDeviceClose(otherDevice), 0);
    // The other device's channel is unknown after its device closes. The handle is checked before
    // the null status pointer. The first device's channel still answers normally.
    EXPECT_EQ(drxCIChannelGetCommStatus(otherChannel, nullptr), DRX_ERR_UNKNOWN_CHANNEL);
    int status = -1;
    EXPECT_EQ(drxCIChannelGetCommStatus(channel, &status), 0);
}

// ---------------------------------------------------------------------------------------------
// Channels

TEST_F(DravexTest, TextLineChannelOpenPassesTheConstantOne) {
    Open(kTextLines);
    // A text-line channel open passes the back-end device, channel index 0 and the constant 1 as
    // its three arguments.
    EXPECT_EQ(fake->lastArg(be::BACKEND_FN_CHANNEL_OPEN, 0), fake->lastDevice());
    EXPECT_EQ(fake->lastArg(be::BACKEND_FN_CHANNEL_OPEN, 1), 0);
    EXPECT_EQ(fake->lastArg(be::BACKEND_FN_CHANNEL_OPEN, 2), 1);
}

TEST_F(DravexTest, ChannelOpenChecks) {
    Open(kCan29);
    int handle = 0;
    // device + 1000 was never issued. Index 3 reaches the back-end and comes back as its marked
    // refusal.
    EXPECT_EQ(drxCIChannelOpen(device + 1000, 0, &handle), DRX_ERR_UNKNOWN_DEVICE);
    EXPECT_EQ(drxCIChannelOpen(device, 0, nullptr), DRX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drxCIChannelOpen(device, 3, &handle), static_cast<int>(0xC0103000u));
    // The same back-end channel twice: refused, and the back-end channel stays open.
    fake->forceChannelHandle(backendChannel);
    EXPECT_EQ(drxCIChannelOpen(device, 0, &handle), DRX_ERR_FAILED);
    EXPECT_EQ(fake->callCount(be::BACKEND_FN_CHANNEL_CLOSE), 0);
}

TEST(Channels, LibraryTypeOutsideTheThreeOpensNothing) {
    const FakeBackendControl& fake = Fake(false);
    fake.reset();
    // Type 3 is outside the three accepted library types. Load, init and device open still
    // succeed, and only the channel open fails, without reaching the back-end.
    const int library = drxCILibLoad(u"FakeCan.dll", 3);
    ASSERT_NE(library, 0);
    ASSERT_EQ(drxCILibInit(library), 0);
    int device = 0;
    ASSERT_EQ(drxCIDeviceOpen(library, 0, &device), 0);
    int channel = 0;
    EXPECT_EQ(drxCIChannelOpen(device, 0, &channel), DRX_ERR_FAILED);
    EXPECT_EQ(fake.callCount(be::BACKEND_FN_CHANNEL_OPEN), 0);
    EXPECT_EQ(drxCIDeviceClose(device), 0);
    drxCILibClose(library);
    drxCILibFree(library);
}

TEST_F(DravexTest, UnknownChannelHandle) {
    Open(kTextLines);
    // Far beyond any issued handle. Every channel call, including listing and node connect, checks
    // the handle before anything else.
    const int bad = channel + 100000;
    unsigned status = 0;
    int value = 0;
    std::uint8_t ids[127];
    EXPECT_EQ(drxCIChannelGetStatus(bad, &status), DRX_ERR_UNKNOWN_CHANNEL);
    EXPECT_EQ(drxCIChannelClose(bad), DRX_ERR_UNKNOWN_CHANNEL);
    EXPECT_EQ(drxCIChannelSetParams(bad, 0, &value), DRX_ERR_UNKNOWN_CHANNEL);
    EXPECT_EQ(drxCIChannelGetParams(bad, 0, &value), DRX_ERR_UNKNOWN_CHANNEL);
    EXPECT_EQ(drxCIChannelStartComm(bad, nullptr), DRX_ERR_UNKNOWN_CHANNEL);
    EXPECT_EQ(drxCIChannelStopComm(bad), DRX_ERR_UNKNOWN_CHANNEL);
    EXPECT_EQ(drxCIChannelGetCommStatus(bad, &value), DRX_ERR_UNKNOWN_CHANNEL);
    EXPECT_EQ(drxCIChannelEnumMC(bad, ids, &value, 0), DRX_ERR_UNKNOWN_CHANNEL);
    EXPECT_EQ(drxMCConnect(bad, 1, 0, &value), DRX_ERR_UNKNOWN_CHANNEL);
}

TEST_F(DravexTest, SerialParametersPassThroughAsInt) {
    Open(kTextLines);
    int baud = be::SERIAL_BAUD_9600;
    // The baud value travels as an int in the third back-end argument. An unaccepted value (5) and
    // an unaccepted parameter number (1) get different marked codes.
    EXPECT_EQ(drxCIChannelSetParams(channel, 0, &baud), 0);
    EXPECT_EQ(fake->lastArg(be::BACKEND_FN_CHANNEL_SET_PARAM, 2), be::SERIAL_BAUD_9600);
    baud = 5;
    EXPECT_EQ(drxCIChannelSetParams(channel, 0, &baud), static_cast<int>(0xC0106000u));
    EXPECT_EQ(drxCIChannelSetParams(channel, 1, &baud), static_cast<int>(0xC0107000u));
    int read = -1;
    // The value read is the one the back-end reports, not a copy kept from the set above.
    EXPECT_EQ(drxCIChannelGetParams(channel, 0, &read), 0);
    EXPECT_EQ(read, be::SERIAL_BAUD_115200);
    unsigned status = 99;
    EXPECT_EQ(drxCIChannelGetStatus(channel, &status), 0);
    EXPECT_EQ(status, 0u);
}

TEST_F(DravexTest, CanBitRatePassesThroughAsUnsigned) {
    Open(kCan29);
    // On CAN the bit rate is passed as unsigned. 9 is not an accepted rate.
    unsigned rate = be::BACKEND_BITRATE_125K;
    EXPECT_EQ(drxCIChannelSetParams(channel, 0, &rate), 0);
    rate = 9;
    EXPECT_EQ(drxCIChannelSetParams(channel, 0, &rate), static_cast<int>(0xC0106000u));
    EXPECT_EQ(drxCIChannelSetParams(channel, 1, &rate), static_cast<int>(0xC0107000u));
}

TEST_F(DravexTest, NodeHandlesContinueTheSharedCounter) {
    Open(kTextLines);
    int second = 0;
    ASSERT_EQ(drxCIChannelOpen(device, 0, &second), 0) << "the fake gives a second back-end channel";
    // Channel and node handles come from one counter. If first1 is N, node 127 is N + 126, and the
    // connect on the second channel takes N + 127 before it is refused because that channel was
    // never started.
    EXPECT_EQ(second, channel + 1);
    Start();
    int first1 = 0;
    int first127 = 0;
    int second1 = 0;
    Connect(1, &first1, 0);
    Connect(127, &first127, 0);
    EXPECT_EQ(drxMCConnect(second, 1, 0, &second1), DRX_ERR_CHANNEL_STATE) << "handle written, read not sent";
    EXPECT_EQ(first127, first1 + 126);
    EXPECT_EQ(second1, first1 + 127);
    ASSERT_EQ(drxCIChannelClose(second), 0);
}

TEST_F(DravexTest, ClosedChannelAndItsNodesStayUnknown) {
    Open(kTextLines);
    Start();
    int node = 0;
    ASSERT_EQ(Connect(1, &node), 0);
    ASSERT_EQ(drxCIChannelStopComm(channel), 0);
    ASSERT_EQ(drxCIChannelClose(channel), 0);
    int reopened = 0;
    ASSERT_EQ(drxCIChannelOpen(device, 0, &reopened), 0);
    // The reopened channel gets a new handle. The old channel handle and its node handles stay
    // unknown for every call.
    EXPECT_NE(reopened, channel);
    int status = 0;
    EXPECT_EQ(drxCIChannelGetCommStatus(channel, &status), DRX_ERR_UNKNOWN_CHANNEL);
    EXPECT_EQ(drxMCDisconnect(node), DRX_ERR_UNKNOWN_NODE);
    std::uint16_t value = 0;
    EXPECT_EQ(DravexMCGetRegister(node, 0x6041, 0, &value, 2, 10), DRX_ERR_UNKNOWN_NODE);
    // The fixture now holds the channel that is actually open.
    channel = reopened;
}

// ---------------------------------------------------------------------------------------------
// Communication: start, stop, errors

TEST_P(VariantTest, StartStopAndStartAgain) {
    Open(GetParam());
    // Before any start the status is idle. A stop is refused as a state error without reaching the
    // back-end.
    EXPECT_EQ(CommStatus(), DRX_COMM_IDLE);
    EXPECT_EQ(drxCIChannelStopComm(channel), DRX_ERR_CHANNEL_STATE);
    EXPECT_EQ(fake->callCount(be::BACKEND_FN_CHANNEL_STOP), 0);
    // The running code comes from a channel thread; wait for it so that the order below is fixed.
    const auto runningReported = [](int times) {
        return WaitUntil(
            [&] { return ChannelCalls().Count(DRX_CALLBACK_COMM_STATUS, DRX_COMM_RUNNING) == times; });
    };
    Start();
    ASSERT_TRUE(runningReported(1));
    // A second start while running is refused, and the back-end was started only once.
    EXPECT_EQ(drxCIChannelStartComm(channel, RecordChannelCall), DRX_ERR_CHANNEL_STATE);
    EXPECT_EQ(fake->callCount(be::BACKEND_FN_CHANNEL_START), 1);
    ASSERT_EQ(drxCIChannelStopComm(channel), 0);
    // The stop returns with the status already back at idle.
    EXPECT_EQ(CommStatus(), DRX_COMM_IDLE);
    EXPECT_EQ(fake->callCount(be::BACKEND_FN_CHANNEL_STOP), 1);
    Start();
    ASSERT_TRUE(runningReported(2));
    ASSERT_EQ(drxCIChannelStopComm(channel), 0);

    // Comm status changes reach the callback: running, stopping, stopped, idle for each run.
    std::vector<int> codes;
    // Keeps only the comm-status callbacks, in the order the channel threads reported them.
    for (const Call& call : ChannelCalls().Calls()) {
        if (call.a == DRX_CALLBACK_COMM_STATUS) {
            codes.push_back(static_cast<int>(call.b));
        }
    }
    const std::vector<int> expected = {DRX_COMM_RUNNING, DRX_COMM_STOPPING, DRX_COMM_STOPPED, DRX_COMM_IDLE,
                                       DRX_COMM_RUNNING, DRX_COMM_STOPPING, DRX_COMM_STOPPED, DRX_COMM_IDLE};
    EXPECT_EQ(codes, expected);
}

TEST_P(VariantTest, StopReturnsPromptlyWhileTheBackendWaitsInReceive) {
    Open(GetParam());
    Start();
    // Waits until the receive thread is blocked inside the back-end's receive.
    ASSERT_TRUE(WaitUntil([&] { return fake->receivesWaiting() > 0; }));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(drxCIChannelStopComm(channel), 0);
    // A stop that waited for the receive would hang; a generous bound tells that from a loaded
    // machine's slow join.
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::seconds(5));
    // Receives are made in slices no longer than kDrxReceiveSliceMs, so a stop is noticed within
    // one slice.
    EXPECT_LE(fake->maxReceiveTimeout(), kDrxReceiveSliceMs);
    EXPECT_EQ(fake->receivesWaiting(), 0) << "the receive thread was joined, not left behind";
}

TEST_P(VariantTest, NullCallbackIsAllowed) {
    Open(GetParam());
    // With no callback the channel still runs and still reaches the error state; nothing is
    // recorded.
    ASSERT_EQ(drxCIChannelStartComm(channel, nullptr), 0);
    ASSERT_TRUE(WaitCommStatus(DRX_COMM_RUNNING));
    // pushResult hands this result to the next receive on the back-end channel.
    fake->pushResult(backendChannel, be::BACKEND_ERR_RECEIVE);
    EXPECT_TRUE(WaitCommStatus(DRX_COMM_ERROR));
    EXPECT_TRUE(ChannelCalls().Calls().empty());
}

TEST_P(VariantTest, StartFailureInTheBackendLeavesTheChannelIdle) {
    Open(GetParam());
    fake->failCalls(be::BACKEND_FN_CHANNEL_START, be::BACKEND_ERR_CHANNEL_START, 1);
    // The back-end's start failure comes back marked, and the channel stays idle, so the Start
    // that follows succeeds.
    EXPECT_EQ(drxCIChannelStartComm(channel, RecordChannelCall), static_cast<int>(0xC0109000u));
    EXPECT_EQ(CommStatus(), DRX_COMM_IDLE);
    Start();
}

TEST_P(VariantTest, ReceiveErrorEndsTheChannel) {
    Open(GetParam());
    Start();
    fake->pushResult(backendChannel, be::BACKEND_ERR_RECEIVE);
    // The fault callback carries the raw back-end code, then the status moves to error. From there
    // start, stop and connect are all refused.
    EXPECT_TRUE(ChannelCalls().WaitFor(DRX_CALLBACK_FAULT, be::BACKEND_ERR_RECEIVE));
    EXPECT_TRUE(WaitCommStatus(DRX_COMM_ERROR));
    EXPECT_TRUE(ChannelCalls().WaitFor(DRX_CALLBACK_COMM_STATUS, DRX_COMM_ERROR));
    EXPECT_EQ(drxCIChannelStartComm(channel, RecordChannelCall), DRX_ERR_CHANNEL_STATE);
    EXPECT_EQ(drxCIChannelStopComm(channel), DRX_ERR_CHANNEL_STATE);
    int node = 0;
    EXPECT_EQ(Connect(1, &node, 10), DRX_ERR_CHANNEL_STATE) << "nothing is sent on an ended channel";
}

TEST_F(DravexTest, TextLineIdleResultKeepsTheChannelRunning) {
    Open(kTextLines);
    // Once registered as the idle result, this code just means nothing arrived: no fault, and the
    // channel keeps running.
    fake->setIdleResult(be::BACKEND_TEXT_LINE_IDLE);
    Start();
    fake->pushResult(backendChannel, be::BACKEND_TEXT_LINE_IDLE);
    int node = 0;
    EXPECT_EQ(Connect(1, &node), 0);
    EXPECT_EQ(CommStatus(), DRX_COMM_RUNNING);
    EXPECT_EQ(ChannelCalls().Count(DRX_CALLBACK_FAULT, be::BACKEND_TEXT_LINE_IDLE), 0);
}

TEST_F(DravexTest, CanIdleResultOfTheTextLineVariantEndsTheChannel) {
    Open(kCan29);
    Start();
    // On a CAN channel the same code counts as a receive fault and ends the channel.
    fake->pushResult(backendChannel, be::BACKEND_TEXT_LINE_IDLE);
    EXPECT_TRUE(ChannelCalls().WaitFor(DRX_CALLBACK_FAULT, be::BACKEND_TEXT_LINE_IDLE));
    EXPECT_TRUE(WaitCommStatus(DRX_COMM_ERROR));
}

TEST_F(DravexTest, CanStatusEventIsReportedAndNotQueued) {
    Open(kCan29);
    Start();
    // A status event is passed to the callback as a bus event with its identifier. It is not
    // queued for dispatch, so no dispatch warning appears, and the channel keeps running.
    be::ChannelMessage event{};
    event.identifier = 0x42;
    event.flags = be::CHANNEL_MESSAGE_STATUS_EVENT;
    fake->pushFrame(backendChannel, &event);
    EXPECT_TRUE(ChannelCalls().WaitFor(DRX_CALLBACK_BUS_EVENT, 0x42));
    EXPECT_EQ(CommStatus(), DRX_COMM_RUNNING);
    EXPECT_EQ(ChannelCalls().Count(DRX_CALLBACK_FAULT, DRX_WARN_DISPATCH_FAILED), 0);
}

TEST_F(DravexTest, CanErrorFrameIsReportedAndEndsTheChannel) {
    Open(kCan29);
    Start();
    // An error frame is reported as a bus event too, but unlike a status event it ends the
    // channel.
    be::ChannelMessage error{};
    error.identifier = 0x08;
    error.flags = be::CHANNEL_MESSAGE_ERROR_FRAME;
    fake->pushFrame(backendChannel, &error);
    EXPECT_TRUE(ChannelCalls().WaitFor(DRX_CALLBACK_BUS_EVENT, 0x08));
    EXPECT_TRUE(WaitCommStatus(DRX_COMM_ERROR));
}

TEST_P(VariantTest, CloseWhileRunningStopsTheThreadsFirst) {
    Open(GetParam());
    Start();
    // Closing a running channel first joins its threads, leaving no receive waiting, then closes
    // the back-end channel once.
    ASSERT_EQ(drxCIChannelClose(channel), 0);
    EXPECT_EQ(fake->receivesWaiting(), 0);
    EXPECT_EQ(fake->callCount(be::BACKEND_FN_CHANNEL_CLOSE), 1);
    channel = 0;
}

TEST_P(VariantTest, ChannelCloseRefusedByTheBackendKeepsTheRecord) {
    Open(GetParam());
    Start();
    fake->failCalls(be::BACKEND_FN_CHANNEL_CLOSE, be::BACKEND_ERR_CHANNEL_CLOSE, 1);
    // The threads are stopped before the back-end refuses the close. The record stays idle and can
    // be started again.
    EXPECT_EQ(drxCIChannelClose(channel), static_cast<int>(0xC0108000u));
    EXPECT_EQ(CommStatus(), DRX_COMM_IDLE) << "its threads were stopped";
    Start();
}

TEST_P(VariantTest, OpenCloseCycles) {
    Open(GetParam());
    ASSERT_EQ(drxCIChannelClose(channel), 0);
    ASSERT_EQ(drxCIDeviceClose(device), 0);
    channel = 0;
    device = 0;
    // Twelve cycles alternate devices 0 and 1. Cycles where cycle % 3 is 0 stop before closing, 1
    // closes while running, and 2 never start. For example, cycle 4 uses device 0, connects node 5
    // and closes while running.
    for (int cycle = 0; cycle < 12; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(drxCIDeviceOpen(library, cycle % 2, &device), 0);
        ASSERT_EQ(drxCIChannelOpen(device, 0, &channel), 0);
        // The fixture's back-end channel is refreshed so that Start and Connect act on this
        // cycle's channel.
        backendChannel = fake->lastChannel();
        if (cycle % 3 != 2) {
            Start();
            int node = 0;
            ASSERT_EQ(Connect(1 + cycle, &node, 1000), 0);
            if (cycle % 3 == 0) {
                ASSERT_EQ(drxCIChannelStopComm(channel), 0);
            }
        }
        ASSERT_EQ(drxCIChannelClose(channel), 0);
        ASSERT_EQ(drxCIDeviceClose(device), 0);
        channel = 0;
        device = 0;
    }
    // No receive thread outlives its channel in any cycle.
    EXPECT_EQ(fake->receivesWaiting(), 0);
}

TEST_P(VariantTest, QueueFullIsReportedAndTheChannelGoesOn) {
    Open(GetParam());
    Start();
    int node = 0;
    ASSERT_EQ(Connect(1, &node), 0);
    // A statusword handler holds the dispatch thread until the queue has overflowed.
    HoldDispatchThread(node, 0x6041, true);
    OverflowTheHeldQueue(node);
}

INSTANTIATE_TEST_SUITE_P(Backends, VariantTest, ::testing::Values(kTextLines, kCan29, kCan11), VariantName);

// ---------------------------------------------------------------------------------------------
// Listing drives

TEST_P(VariantTest, EnumListsTheAnsweringNodesInOrder) {
    Open(GetParam());
    Start();
    // Answers are set out of order, yet the listing returns the nodes ascending: 3, 5, 9. It uses
    // one request to node 0 reading 0x12000, whose send timeout is 1000 rather than the 300 given
    // to the listing.
    fake->setAnswer(9, 0x12000, 9, 1);
    fake->setAnswer(3, 0x12000, 3, 1);
    fake->setAnswer(5, 0x12000, 5, 1);
    std::uint8_t ids[127] = {};
    int count = -1;
    ASSERT_EQ(drxCIChannelEnumMC(channel, ids, &count, 300), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(ids[0], 3);
    EXPECT_EQ(ids[1], 5);
    EXPECT_EQ(ids[2], 9);
    ASSERT_EQ(SentCount(), 1);
    const Sent request = SentMessage(0);
    EXPECT_EQ(request.node, 0);
    EXPECT_EQ(request.op, 'R');
    EXPECT_EQ(request.address, 0x12000u);
    EXPECT_EQ(fake->lastSendTimeout(), 1000);

    // A second listing starts from cleared caches.
    fake->clearAnswers();
    fake->setAnswer(5, 0x12000, 5, 1);
    ASSERT_EQ(drxCIChannelEnumMC(channel, ids, &count, 300), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(ids[0], 5);
}

TEST_P(VariantTest, EnumOnAStoppedChannelFailsInItsSend) {
    Open(GetParam());
    std::uint8_t ids[127] = {};
    int count = -7;
    // A stopped channel and a null id array are both refused, and in each case the count keeps its
    // -7.
    EXPECT_EQ(drxCIChannelEnumMC(channel, ids, &count, 0), DRX_ERR_CHANNEL_STATE);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(drxCIChannelEnumMC(channel, nullptr, &count, 0), DRX_ERR_INVALID_ARGUMENT);
    Start();
    fake->failCalls(be::BACKEND_FN_CHANNEL_SEND_MESSAGE, be::BACKEND_ERR_SEND, 1);
    // A failed send returns a marked code and again leaves the count untouched.
    EXPECT_EQ(drxCIChannelEnumMC(channel, ids, &count, 0), static_cast<int>(0xC0140000u));
    EXPECT_EQ(count, -7);
}

}  // namespace
}  // namespace kinetra::dravex::test
