// libnodestack.so on its own: it binds the bridge beside it when the stack starts, refuses to start
// without one, and runs and stops with the least dictionary and no SDO client.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "StackMemory.h"
#include "ThreadCount.h"
#include "kinetra/nodestack/nodestack.h"
#include "kinetra/platform/platform.h"

namespace {

namespace fs = std::filesystem;

// Only its address matters: ModuleFolder(&kAnchor) yields the folder of the binary holding it,
// where libnodestack.so and libfakecanbridge.so are copied from.
const char kAnchor = 0;
constexpr std::uint16_t kBtrTable[9] = {0x1400, 0xFFFF, 0x1C00, 0x1C01, 0x1C03,
                                        0x1C04, 0x1C09, 0x1C18, 0x1C31};

// One memory for every start in this binary; Configure refills the stack's parameters from it on
// each start.
kinetra::nodestack::test::StackMemory memory(10, 10);
// Counts CCM_SOURCE_STARTED events over all starts; a test resets it to 0 before comparing it with
// its number of starts.
std::atomic<int> started{0};

// The least dictionary a start needs: device type, error register, heartbeat producer time and the
// end marker.
const std::uint32_t deviceType = 0x00020192;
std::uint32_t deviceTypeValue = 0;
std::uint8_t errorRegister = 0;
const std::uint32_t endMarker = OBD_END_MARKER;
const ObdSubEntry deviceTypeEntry[] = {{0, OBD_UNSIGNED32, OBD_READ, &deviceType, &deviceTypeValue}};
const ObdSubEntry errorRegisterEntry[] = {{0, OBD_UNSIGNED8, OBD_READ, nullptr, &errorRegister}};
const std::uint16_t noHeartbeat = 0;
std::uint16_t producerTime = 0;
const ObdSubEntry producerTimeEntry[] = {{0, OBD_UNSIGNED16, OBD_READ | OBD_WRITE, &noHeartbeat, &producerTime}};
// The stack walks this table up to the OBD_END_INDEX record, whose sub-entry pointer is the end
// marker instead of real entries.
const ObdIndexRecord communication[] = {
    {0x1000, 1, deviceTypeEntry, nullptr},
    {0x1001, 1, errorRegisterEntry, nullptr},
    {0x1017, 1, producerTimeEntry, nullptr},
    {OBD_END_INDEX, 0, reinterpret_cast<const ObdSubEntry*>(&endMarker), nullptr},
};

// Gives the stack only the communication table; no manufacturer table and no SDO client table are
// set.
int Configure(CcmModuleParams* params) {
    memory.Fill(params);
    params->obdCommunication = const_cast<ObdIndexRecord*>(communication);
    return 0;
}

int AppEvent(int source, int, std::uintptr_t, int, int) {
    if (source == CCM_SOURCE_STARTED) {
        started.fetch_add(1);
    }
    return 0;
}

// A folder of its own holding a copy of libnodestack.so and, if asked, a bridge beside it.
class LibraryFolder {
  public:
    // mkdtemp rewrites the X's in `pattern` in place to make a new, unique folder. The fake bridge
    // is copied under the name libcanbridge.so, the file the stack looks for beside itself.
    explicit LibraryFolder(bool withBridge) {
        char pattern[] = "/tmp/nodestack-lib-XXXXXX";
        folder_ = mkdtemp(pattern);
        const fs::path bin = kinetra::platform::ModuleFolder(&kAnchor);
        fs::copy_file(bin / "libnodestack.so", folder_ / "libnodestack.so");
        if (withBridge) {
            fs::copy_file(bin / "libfakecanbridge.so", folder_ / "libcanbridge.so");
        }
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~LibraryFolder() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    std::string Stack() const { return (folder_ / "libnodestack.so").string(); }

  private:
    fs::path folder_;
};

// The stack copy is opened at run time, not linked, so its two entry points are looked up by name.
struct Exports {
    explicit Exports(const kinetra::platform::Library& library)
        : init(reinterpret_cast<int (*)(const CcmInitRecord*, std::uint32_t)>(
              library.Symbol("CcmInitCANopen"))),
          shutDown(reinterpret_cast<int (*)()>(library.Symbol("CcmShutDownCANopen"))) {}
    int (*init)(const CcmInitRecord*, std::uint32_t);
    int (*shutDown)();
};

CcmInitRecord Record() {
    CcmInitRecord record{};
    record.nodeId = 127;
    // Index 2 of kBtrTable is the bit timing this start asks for.
    record.bitTimingIndex = 2;
    record.btrTable = kBtrTable;
    record.boardType = 18;
    record.moduleConfig = &Configure;
    record.appEvent = &AppEvent;
    record.nmtMaster = 1;
    return record;
}

TEST(NodestackLibrary, StartsThroughTheBridgeBesideIt) {
    LibraryFolder folder(true);
    kinetra::platform::Library library;
    ASSERT_TRUE(library.Open(folder.Stack())) << library.Error();
    Exports stack(library);
    ASSERT_NE(stack.init, nullptr);
    const CcmInitRecord record = Record();
    started = 0;
    // Each cycle must raise exactly one more started event: in cycle 0 the wait ends once the
    // count passes 0 and expects 1, in cycle 2 it expects 3. Each wait is bounded at 10 s.
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(stack.init(&record, 1), CCM_OK);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (started.load() <= cycle && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        EXPECT_EQ(started.load(), cycle + 1);
        EXPECT_EQ(stack.shutDown(), CCM_OK);
    }
}

TEST(NodestackLibrary, RunningStackIsShutDownWhenUnloaded) {
    LibraryFolder folder(true);
    kinetra::platform::Library library;
    ASSERT_TRUE(library.Open(folder.Stack())) << library.Error();
    using namespace kinetra::nodestack::test;
    StartSanitizerHelper();
    const int before = ThreadCount();
    const CcmInitRecord record = Record();
    ASSERT_EQ(Exports(library).init(&record, 1), CCM_OK);
    // A running stack adds two threads over the baseline.
    EXPECT_EQ(ThreadCount(), before + 2);
    // No shut-down is called: closing the library alone must bring the thread count back.
    library.Close();  // the library's guard joins both threads before its code goes away
    EXPECT_TRUE(ThreadsBackTo(before));
}

TEST(NodestackLibrary, WithoutABridgeTheStartIsRefused) {
    LibraryFolder folder(false);
    kinetra::platform::Library library;
    ASSERT_TRUE(library.Open(folder.Stack())) << library.Error();
    const CcmInitRecord record = Record();
    EXPECT_EQ(Exports(library).init(&record, 1), CCM_ERR_BRIDGE_NOT_LOADABLE);
    // Shutting down after a refused start still answers CCM_OK.
    EXPECT_EQ(Exports(library).shutDown(), CCM_OK);
}

}  // namespace
