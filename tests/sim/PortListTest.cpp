/*
 * Tests how the list of serial ports is gathered: the ports environment variable is split, a
 * device folder is scanned against a sysfs-like folder, drivesim-<pid>.port announcement files are
 * read, and the process's own port is announced and withdrawn under XDG_RUNTIME_DIR. ScopedEnv and
 * TempFolder give each test its own variable value and a private folder, put back or removed at
 * scope end. DeadPid supplies the id of a process that has ended. The tests expect SerialPortList
 * to return exactly the variable's paths when it is set, even to empty, and otherwise the machine
 * ports followed by the announced ones.
 */
#include "kinetra/portlist/PortList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kinetra::portlist {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
  public:
    // The old value is saved before any change; a null value unsets the variable. name_ keeps the
    // pointer rather than a copy, so the name must outlive the object.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Nested guards on one name, as at 476 and 478, unwind in reverse order, so the first guard's
    // saved value is the one left in place.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "kinetra-portlist-XXXXXX").string();
        // mkdtemp fills in the XXXXXX inside the buffer itself, hence pattern.data(). It creates
        // the folder with access for the owner only.
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        // Owner access is given back to the folder first, so remove_all can go through it. Errors
        // are ignored.
        fs::permissions(path_, fs::perms::owner_all, ignored);
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

  private:
    fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// The child exits at once and waitpid reaps it, so the returned pid names an ended process.
pid_t DeadPid() {
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    return child;
}

TEST(PortList, SplitsTheVariableInOrderSkippingEmptyEntries) {
    EXPECT_EQ(SplitPortVariable("/dev/ttyUSB1:/dev/pts/4:/tmp/x"),
              (std::vector<std::string>{"/dev/ttyUSB1", "/dev/pts/4", "/tmp/x"}));
    // Empty entries before, between and after colons are dropped, and order is kept.
    EXPECT_EQ(SplitPortVariable("::/dev/a::/dev/b:"), (std::vector<std::string>{"/dev/a", "/dev/b"}));
    EXPECT_TRUE(SplitPortVariable("").empty());
}

TEST(PortList, EnvironmentVariableGivesExactlyItsPaths) {
    ScopedEnv ports(kPortsEnvironmentVariable, "/dev/pts/99:/no/such/port");
    EXPECT_EQ(SerialPortList(), (std::vector<std::string>{"/dev/pts/99", "/no/such/port"}));
    ScopedEnv empty(kPortsEnvironmentVariable, "");
    EXPECT_TRUE(SerialPortList().empty());
}

// In this test, only names of the form ttyACM, ttyS or ttyUSB plus digits count. They sort by
// prefix, then by number, so ttyS2 comes before ttyS10. A regular file (ttyUSB5) is left out. ttyS
// names need a device folder, so ttyS3 is dropped, and a type file of 0 drops ttyS4. ttyS2, which
// has no type file, stays. ttyUSB and ttyACM names need no sysfs entry.
TEST(PortList, MachinePortsSortedByNameWithDevicesBehindThem) {
    TempFolder dev;
    TempFolder sys;
    for (const char* name : {"ttyS10", "ttyS2", "ttyS3", "ttyUSB0", "ttyACM1", "ttyACM0", "ttyUSB11",
                             "ttyUSB2", "ttyS", "ttySx", "tty0", "console"}) {
        fs::create_symlink("/dev/null", dev.Path() / name);
    }
    WriteFile(dev.Path() / "ttyUSB5", "not a device");
    // ttyS3 has no device behind it, ttyS4 a UART of unknown type, ttyS2 no type to ask.
    for (const char* name : {"ttyS10", "ttyS2", "ttyS4"}) {
        fs::create_directories(sys.Path() / name / "device");
    }
    WriteFile(sys.Path() / "ttyS10" / "type", "4\n");
    WriteFile(sys.Path() / "ttyS4" / "type", "0\n");
    fs::create_symlink("/dev/null", dev.Path() / "ttyS4");
    const std::string d = dev.Path().string();
    EXPECT_EQ(MachineSerialPorts(d, sys.Path().string()),
              (std::vector<std::string>{d + "/ttyACM0", d + "/ttyACM1", d + "/ttyS2", d + "/ttyS10",
                                        d + "/ttyUSB0", d + "/ttyUSB2", d + "/ttyUSB11"}));
}

TEST(PortList, AnnouncedPortsOnlyLiveOwnAndWellFormed) {
    TempFolder folder;
    const fs::path f = folder.Path();
    const pid_t self = getpid();
    const pid_t parent = getppid();
    WriteFile(f / ("drivesim-" + std::to_string(self) + ".port"), "/dev/null\n");
    WriteFile(f / ("drivesim-" + std::to_string(parent) + ".port"), "/dev/zero\n");
    // Only the files of this process and its parent hold existing paths. The dead, non-numeric,
    // foreign-named and missing-path files must all be left out.
    WriteFile(f / ("drivesim-" + std::to_string(DeadPid()) + ".port"), "/dev/full\n");  // process ended
    WriteFile(f / "drivesim-1.port", "/dev/no-such-terminal\n");                        // path gone
    WriteFile(f / "drivesim-abc.port", "/dev/null\n");
    WriteFile(f / "other.port", "/dev/null\n");
    const std::vector<std::string> found = AnnouncedPorts(f.string());
    // Results come in ascending pid order, so the expected order depends on which of the two ids
    // is smaller.
    std::vector<std::string> expected = parent < self ? std::vector<std::string>{"/dev/zero", "/dev/null"}
                                                      : std::vector<std::string>{"/dev/null", "/dev/zero"};
    EXPECT_EQ(found, expected);

    // A file cut short (no line end), a relative path or a link to somebody's file counts not.
    WriteFile(f / ("drivesim-" + std::to_string(self) + ".port"), "/dev/nu");
    fs::remove(f / ("drivesim-" + std::to_string(parent) + ".port"));
    // A symbolic link now stands in the parent's file name, and the test expects it to be refused.
    fs::create_symlink(f / "other.port", f / ("drivesim-" + std::to_string(parent) + ".port"));
    EXPECT_TRUE(AnnouncedPorts(f.string()).empty());
    // A relative path is refused; the parent's entry is still the link, so the list stays empty.
    WriteFile(f / ("drivesim-" + std::to_string(self) + ".port"), "dev/null\n");
    EXPECT_TRUE(AnnouncedPorts(f.string()).empty());
}

TEST(PortList, AnnounceAddsToTheListAndWithdrawRemoves) {
    TempFolder runtime;
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.Path().c_str());
    ScopedEnv ports(kPortsEnvironmentVariable, nullptr);
    std::string error;
    const std::string folder = AnnouncementFolder(&error);
    ASSERT_EQ(folder, (runtime.Path() / "kinetra").string()) << error;
    // The folder is created under XDG_RUNTIME_DIR with owner-only permissions.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    const fs::path stale = fs::path(folder) / ("drivesim-" + std::to_string(DeadPid()) + ".port");
    WriteFile(stale, "/dev/null\n");
    ASSERT_TRUE(AnnouncePort("/dev/zero", &error)) << error;
    EXPECT_FALSE(fs::exists(stale)) << "announcing clears stale announcements";
    const fs::path own = fs::path(folder) / ("drivesim-" + std::to_string(getpid()) + ".port");
    EXPECT_TRUE(fs::exists(own));

    // The ports variable is unset, so SerialPortList falls back to the machine ports plus the
    // announced /dev/zero.
    const std::vector<std::string> machine = MachineSerialPorts();
    std::vector<std::string> expected = machine;
    expected.push_back("/dev/zero");
    EXPECT_EQ(SerialPortList(), expected);

    WithdrawPort();
    EXPECT_FALSE(fs::exists(own));
    EXPECT_EQ(SerialPortList(), machine);
    // A relative path, or one with a line break inside, cannot be announced.
    EXPECT_FALSE(AnnouncePort("relative/path", &error));
    EXPECT_FALSE(AnnouncePort("/dev/a\n/dev/b", &error));
}

TEST(PortList, RefusesAFolderOthersCanWrite) {
    TempFolder runtime;
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.Path().c_str());
    fs::create_directory(runtime.Path() / "kinetra");
    // perms::all makes the folder writable by everyone; AnnouncementFolder must then return empty
    // with an error message, and AnnouncePort must fail.
    fs::permissions(runtime.Path() / "kinetra", fs::perms::all);
    std::string error;
    EXPECT_TRUE(AnnouncementFolder(&error).empty());
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(AnnouncePort("/dev/zero", &error));
    // A symbolic link in its place is refused too.
    fs::remove(runtime.Path() / "kinetra");
    TempFolder elsewhere;
    fs::create_directory_symlink(elsewhere.Path(), runtime.Path() / "kinetra");
    EXPECT_TRUE(AnnouncementFolder(&error).empty());
}

}  // namespace
}  // namespace kinetra::portlist
