// Library loading beside the calling module and the mapping of Windows-era names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kinetra/platform/platform.h"

namespace kinetra::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProbeSymbol = "kinetra_platform_probe_answer";
constexpr int kProbeAnswer = 42;
using ProbeFunction = int (*)();

fs::path ProgramFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

int CallProbe(const Library& library) {
    const auto function = reinterpret_cast<ProbeFunction>(library.Symbol(kProbeSymbol));
    return function != nullptr ? function() : -1;
}

struct NameCase {
    const char* name;
    const char* file;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class LibraryFileNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(LibraryFileNames, Map) {
    EXPECT_EQ(MapLibraryFileName(GetParam().name), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LibraryFileNames,
    ::testing::Values(NameCase{"Usbgate", "libusbgate.so"}, NameCase{"RS232.dll", "librs232.so"},
                      NameCase{"Canlibgate.DLL", "libcanlibgate.so"},
                      NameCase{"Vcigate.Dll", "libvcigate.so"}, NameCase{"dravex2.dll", "libdravex2.so"},
                      NameCase{"libcanbridge.so", "libcanbridge.so"}, NameCase{"Kept.so", "Kept.so"},
                      NameCase{"", ""}, NameCase{".dll", ""}));

TEST(ModuleFolder, OfTheProgramAndOfNothing) {
    EXPECT_EQ(ModuleFolder(reinterpret_cast<const void*>(&ProgramFolder)), ProgramFolder().string());
    EXPECT_EQ(ModuleFolder(nullptr), "");
    int onTheStack = 0;
    EXPECT_EQ(ModuleFolder(&onTheStack), "");
}

// The platform library is linked into this program, so a bare name is looked up beside it.
TEST(Library, OpensAWindowsEraNameBesideTheCaller) {
    ASSERT_EQ(MapLibraryFileName("PlatformProbe.dll"), PLATFORM_PROBE_FILE);
    Library library;
    ASSERT_TRUE(library.Open("PlatformProbe.dll")) << library.Error();
    EXPECT_TRUE(library.IsOpen());
    EXPECT_TRUE(library.Error().empty());
    EXPECT_EQ(CallProbe(library), kProbeAnswer);
    EXPECT_EQ(library.Symbol("no_such_symbol"), nullptr);
    EXPECT_EQ(library.Symbol(nullptr), nullptr);

    Library moved(std::move(library));
    EXPECT_FALSE(library.IsOpen());
    EXPECT_EQ(CallProbe(moved), kProbeAnswer);
    moved.Close();
    EXPECT_FALSE(moved.IsOpen());
    EXPECT_EQ(moved.Symbol(kProbeSymbol), nullptr);
}

// A thread's first use of a loaded library's thread_local, whatever the heap holds before the
// thread's new block of it. The thread sanitizer of GCC 12 guessed the extent of a block 16 bytes
// past a 4096-byte boundary from the 16 bytes before it, as a size and a start, and cleared the
// shadow of that range; its programs here turn the guess off (cmake/ThreadSanitizerOptions.c). The
// thread lays a huge size and a start inside this program into a 16-byte chunk at a page start and
// frees the chunk after it, which the block's malloc then takes (the sanitizer's allocator hands a
// thread's last freed chunk of a size out first; elsewhere the block lands anywhere and this is a
// plain use).
TEST(Library, AThreadReachesALoadedLibrarysThreadLocalWhateverTheHeapHoldsBeforeItsBlock) {
    Library library;
    ASSERT_TRUE(library.Open("PlatformProbe.dll")) << library.Error();
    using ThreadCallsFunction = int (*)();
    const auto threadCalls =
        reinterpret_cast<ThreadCallsFunction>(library.Symbol("kinetra_platform_probe_thread_calls"));
    ASSERT_NE(threadCalls, nullptr);
    static char inside[64];
    constexpr std::uintptr_t kHugeSize = 0xfffffffbffffe000u;
    constexpr int kChunkLimit = 1 << 16;
    int calls = 0;
    std::thread([&] {
        std::vector<void*> kept;
        for (int i = 0; i < kChunkLimit; ++i) {
            auto* chunk = static_cast<std::uintptr_t*>(std::malloc(2 * sizeof(std::uintptr_t)));
            kept.push_back(chunk);
            if (reinterpret_cast<std::uintptr_t>(chunk) % 4096 == 0) {
                chunk[0] = kHugeSize;
                chunk[1] = reinterpret_cast<std::uintptr_t>(inside);
                std::free(std::malloc(2 * sizeof(std::uintptr_t)));
                break;
            }
        }
        calls = threadCalls();
        for (void* chunk : kept) {
            std::free(chunk);
        }
    }).join();
    EXPECT_EQ(calls, 1);
}

TEST(Library, MissingFileGivesAnError) {
    Library library;
    EXPECT_FALSE(library.Open("NoSuchGate"));
    EXPECT_FALSE(library.IsOpen());
    EXPECT_NE(library.Error().find("libnosuchgate.so"), std::string::npos) << library.Error();
    EXPECT_FALSE(library.Open(""));
    EXPECT_FALSE(library.Error().empty());
    EXPECT_FALSE(library.Open("/nonexistent/folder/libx.so"));
    EXPECT_FALSE(library.Error().empty());
    // A later success clears the error.
    EXPECT_TRUE(library.Open((ProgramFolder() / PLATFORM_PROBE_FILE).string())) << library.Error();
    EXPECT_TRUE(library.Error().empty());
}

// Copies of the probe in a folder of their own: the working folder, and beside another module.
class LibraryElsewhere : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("kinetra-platform-" + std::to_string(getpid()));
        fs::create_directories(folder_);
        const fs::path probe = ProgramFolder() / PLATFORM_PROBE_FILE;
        fs::copy_file(probe, folder_ / "libprobecopy.so", fs::copy_options::overwrite_existing);
        fs::copy_file(probe, folder_ / "libprobesibling.so", fs::copy_options::overwrite_existing);
        workingFolder_ = fs::current_path();
    }
    void TearDown() override {
        fs::current_path(workingFolder_);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path folder_;
    fs::path workingFolder_;
};

TEST_F(LibraryElsewhere, NeverLoadsFromTheWorkingFolder) {
    fs::current_path(folder_);
    Library library;
    EXPECT_FALSE(library.Open("ProbeCopy"));
    EXPECT_FALSE(library.Open("libprobecopy.so"));
    // An explicit path is the caller's choice and is honoured.
    EXPECT_TRUE(library.Open("./libprobecopy.so")) << library.Error();
    EXPECT_EQ(CallProbe(library), kProbeAnswer);
}

TEST_F(LibraryElsewhere, LoadsBesideTheModuleOfTheGivenAddress) {
    Library copy;
    ASSERT_TRUE(copy.Open((folder_ / "libprobecopy.so").string())) << copy.Error();
    const void* insideCopy = copy.Symbol(kProbeSymbol);
    ASSERT_NE(insideCopy, nullptr);
    EXPECT_EQ(ModuleFolder(insideCopy), fs::canonical(folder_).string());

    Library sibling;
    EXPECT_TRUE(sibling.Open("ProbeSibling.dll", insideCopy)) << sibling.Error();
    EXPECT_EQ(CallProbe(sibling), kProbeAnswer);
    Library notBesideMe;
    EXPECT_FALSE(notBesideMe.Open("ProbeSibling.dll"));
}

}  // namespace
}  // namespace kinetra::platform
