/*
 * Builds the serial port list and keeps this process's pseudo-terminal announcement.
 * SerialPortList returns the environment variable's paths when it is set; otherwise it appends
 * AnnouncedPorts, read from the folder AnnouncementFolder makes and checks, to MachineSerialPorts,
 * which filters /dev names by prefix, digits, character-device check and, for ttyS, the sysfs UART
 * check. AnnouncePort first unlinks stale announcements, then writes a temporary file and renames
 * it into place, recording the final name in gAnnouncementFile so WithdrawPort can unlink it. That
 * name, guarded by gAnnouncementMutex, is the only state kept between calls.
 */
#include "kinetra/portlist/PortList.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace kinetra::portlist {

namespace {

constexpr const char* kMachinePortPrefixes[] = {"ttyS", "ttyUSB", "ttyACM"};
constexpr const char* kPlatformUartPrefix = "ttyS";
constexpr int kUnknownUartType = 0;  // PORT_UNKNOWN
constexpr const char* kAnnouncementPrefix = "drivesim-";
constexpr const char* kAnnouncementSuffix = ".port";
constexpr const char* kRuntimeFolderVariable = "XDG_RUNTIME_DIR";
constexpr const char* kFolderName = "kinetra";
constexpr const char* kTmpFolderPrefix = "/tmp/kinetra-";
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
// Bounds the path AnnouncePort accepts and sizes ReadAnnouncement's buffer, which holds one byte
// more so that a maximal path plus its line feed fits in one read.
constexpr std::size_t kMaxAnnouncedPathLength = 4096;

std::mutex gAnnouncementMutex;  // guards gAnnouncementFile
// Full path of this process's announcement, or empty when there is none; set only after a
// successful rename.
std::string gAnnouncementFile;

// Empty text is rejected, so a bare "ttyS" or "drivesim-.port" never counts as numbered.
bool IsDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Orders names with a common prefix and a number by the prefix, then by the number's value.
bool NaturalLess(const std::string& a, const std::string& b) {
    // Splits off the trailing digits and strips their leading zeros, so numbers of equal length
    // compare like values: "ttyUSB010" gives ("ttyUSB", "10"), and "ttyS0" gives ("ttyS", "")
    // because all-zero digits become empty.
    auto split = [](const std::string& name) {
        std::size_t at = name.size();
        while (at > 0 && name[at - 1] >= '0' && name[at - 1] <= '9') {
            --at;
        }
        const std::string digits = name.substr(at);
        const std::size_t significant = digits.find_first_not_of('0');
        return std::make_tuple(name.substr(0, at),
                               significant == std::string::npos ? std::string() : digits.substr(significant));
    };
    const auto [prefixA, numberA] = split(a);
    const auto [prefixB, numberB] = split(b);
    if (prefixA != prefixB) {
        return prefixA < prefixB;
    }
    // A shorter number is smaller: for "ttyS2" and "ttyS10" the lengths are 1 and 2, so ttyS2
    // sorts first where plain string order would put ttyS10 first.
    if (numberA.size() != numberB.size()) {
        return numberA.size() < numberB.size();
    }
    if (numberA != numberB) {
        return numberA < numberB;
    }
    // Names like "ttyS01" and "ttyS1" reduce to the same number; comparing the whole names keeps a
    // strict order for std::sort.
    return a < b;
}

// Returns every name readdir yields, "." and ".." included, and an empty list when the folder
// cannot be opened; callers do the filtering.
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

bool IsCharacterDevice(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

// Legacy UART ports: the kernel makes device nodes for every possible port; only those with a
// device behind them whose UART type the driver knows (serial core's world-readable "type"
// attribute is not 0, PORT_UNKNOWN) stand for hardware. The port itself is not opened, so
// listing never touches modem lines.
bool LegacyUartPresent(const std::string& sysEntry) {
    struct stat info {};
    // A tty entry without a device link stands for no port.
    if (stat((sysEntry + "/device").c_str(), &info) != 0) {
        return false;
    }
    std::ifstream typeFile(sysEntry + "/type");
    int type = kUnknownUartType;
    if (typeFile >> type) {
        return type != kUnknownUartType;
    }
    return true;  // no type to ask: the device is there
}

bool IsLiveProcess(pid_t pid) {
    // EPERM: the id now belongs to another user's process, so not to the announcer.
    return pid > 0 && kill(pid, 0) == 0;
}

std::optional<pid_t> AnnouncerPid(const std::string& name) {
    const std::string prefix = kAnnouncementPrefix;
    const std::string suffix = kAnnouncementSuffix;
    // At least one character must sit between prefix and suffix; "drivesim-1234.port" gives 1234.
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Nine digits keep the value below 10^9, so std::stol cannot throw on range and the value fits
    // a 32-bit int.
    constexpr std::size_t kMaxPidDigits = 9;
    if (!IsDigits(digits) || digits.size() > kMaxPidDigits) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(digits));
}

// The announcement's terminal path when the file is the user's own regular file; empty otherwise.
std::string ReadAnnouncement(const std::string& file) {
    // O_NOFOLLOW refuses a symbolic link in the file's place and O_NONBLOCK keeps the open from
    // waiting on a FIFO; fstat then requires a regular file of the effective user.
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return {};
    }
    struct stat info {};
    std::string text;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid()) {
        char buffer[kMaxAnnouncedPathLength + 1];
        // One read only; bytes beyond what it returns are never looked at.
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.assign(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    const std::size_t end = text.find('\n');
    if (end == std::string::npos) {
        return {};  // an announcement is one line; anything else is cut short or not ours
    }
    text.resize(end);
    // Only an absolute path counts; anything after the first line feed is ignored.
    if (text.empty() || text.front() != '/') {
        return {};
    }
    return text;
}

// Makes folder private to the user if absent and checks that it is the user's own real folder
// that nobody else can write to.
bool EnsurePrivateFolder(const std::string& folder, std::string* error) {
    // An existing folder is tolerated here so that it passes through the same ownership and mode
    // check as a new one.
    if (mkdir(folder.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
        if (error != nullptr) {
            *error = "cannot create " + folder + ": " + std::strerror(errno);
        }
        return false;
    }
    struct stat info {};
    // lstat rather than stat, so a symbolic link at the folder's path fails S_ISDIR and is refused
    // instead of followed.
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & kOthersWrite) != 0) {
        if (error != nullptr) {
            *error = folder + " is not a private folder of this user";
        }
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> SplitPortVariable(const std::string& value) {
    std::vector<std::string> paths;
    std::size_t start = 0;
    // Running while start equals the size lets a trailing separator produce an empty piece that is
    // skipped: "/dev/a::/dev/b:" gives ["/dev/a", "/dev/b"], and an empty value gives an empty
    // list.
    while (start <= value.size()) {
        std::size_t end = value.find(kPortSeparator, start);
        if (end == std::string::npos) {
            end = value.size();
        }
        if (end > start) {
            paths.push_back(value.substr(start, end - start));
        }
        start = end + 1;
    }
    return paths;
}

std::vector<std::string> MachineSerialPorts(const std::string& devFolder, const std::string& sysTtyFolder) {
    std::vector<std::string> names;
    for (const std::string& name : FolderEntries(devFolder)) {
        // A name qualifies only as a prefix followed by digits and nothing else; no such name fits
        // two of these prefixes, so each is added at most once.
        for (const char* prefix : kMachinePortPrefixes) {
            const std::size_t length = std::strlen(prefix);
            if (name.size() > length && name.compare(0, length, prefix) == 0 &&
                IsDigits(name.substr(length))) {
                names.push_back(name);
            }
        }
    }
    // Sorting before the device checks lets the filtered list keep natural order.
    std::sort(names.begin(), names.end(), NaturalLess);

    std::vector<std::string> ports;
    for (const std::string& name : names) {
        const std::string devPath = devFolder + "/" + name;
        if (!IsCharacterDevice(devPath)) {
            continue;
        }
        // Only ttyS nodes get the sysfs check; USB and ACM nodes count once they are character
        // devices.
        if (name.compare(0, std::strlen(kPlatformUartPrefix), kPlatformUartPrefix) == 0 &&
            !LegacyUartPresent(sysTtyFolder + "/" + name)) {
            continue;
        }
        ports.push_back(devPath);
    }
    return ports;
}

std::vector<std::string> AnnouncedPorts(const std::string& folder) {
    std::vector<std::pair<pid_t, std::string>> found;
    for (const std::string& name : FolderEntries(folder)) {
        const auto pid = AnnouncerPid(name);
        // Liveness is checked from the name before the file is opened, so announcements of ended
        // processes are never read.
        if (!pid || !IsLiveProcess(*pid)) {
            continue;
        }
        const std::string path = ReadAnnouncement(folder + "/" + name);
        if (path.empty() || !IsCharacterDevice(path)) {
            continue;
        }
        found.emplace_back(*pid, path);
    }
    // Pairs sort by process id, then by path.
    std::sort(found.begin(), found.end());
    std::vector<std::string> ports;
    for (auto& [pid, path] : found) {
        ports.push_back(std::move(path));
    }
    return ports;
}

std::string AnnouncementFolder(std::string* error) {
    const char* runtime = std::getenv(kRuntimeFolderVariable);
    std::string folder;
    // Only an absolute XDG_RUNTIME_DIR is used; an unset, empty or relative value falls back to
    // /tmp/kinetra-<euid>.
    if (runtime != nullptr && runtime[0] == '/') {
        folder = std::string(runtime) + "/" + kFolderName;
    } else {
        folder = kTmpFolderPrefix + std::to_string(geteuid());
    }
    if (!EnsurePrivateFolder(folder, error)) {
        return {};
    }
    return folder;
}

std::vector<std::string> SerialPortList() {
    // A set but empty variable yields an empty list; it does not fall back to the machine's ports.
    if (const char* listed = std::getenv(kPortsEnvironmentVariable)) {
        return SplitPortVariable(listed);
    }
    std::vector<std::string> ports = MachineSerialPorts();
    // A folder that cannot be used is passed over silently: the list then holds only machine
    // ports.
    const std::string folder = AnnouncementFolder();
    if (!folder.empty()) {
        for (std::string& path : AnnouncedPorts(folder)) {
            ports.push_back(std::move(path));
        }
    }
    return ports;
}

bool AnnouncePort(const std::string& terminalPath, std::string* error) {
    // A line feed is refused because an announcement is read only up to its first line feed; the
    // length limit matches what ReadAnnouncement can read back.
    if (terminalPath.empty() || terminalPath.front() != '/' || terminalPath.find('\n') != std::string::npos ||
        terminalPath.size() > kMaxAnnouncedPathLength) {
        if (error != nullptr) {
            *error = "not an absolute terminal path: " + terminalPath;
        }
        return false;
    }
    const std::string folder = AnnouncementFolder(error);
    if (folder.empty()) {
        return false;
    }
    // Clear away what ended processes left behind.
    for (const std::string& name : FolderEntries(folder)) {
        const auto pid = AnnouncerPid(name);
        struct stat info {};
        const std::string file = folder + "/" + name;
        // Only files whose name carries an ended process id and that belong to this user are
        // removed; lstat judges a symbolic link by itself, not its target.
        if (pid && !IsLiveProcess(*pid) && lstat(file.c_str(), &info) == 0 && info.st_uid == geteuid()) {
            unlink(file.c_str());
        }
    }

    const std::string base = std::string(kAnnouncementPrefix) + std::to_string(getpid());
    const std::string file = folder + "/" + base + kAnnouncementSuffix;
    // The leading dot and .tmp suffix keep AnnouncerPid from taking the temporary for an
    // announcement; the rename then replaces any earlier file whole, so readers see the old or the
    // new text, never a partial one.
    const std::string temporary = folder + "/." + base + ".tmp";
    // Mode 0600 keeps the file to the user; O_NOFOLLOW refuses a link planted at the temporary
    // name.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error != nullptr) {
            *error = "cannot write " + temporary + ": " + std::strerror(errno);
        }
        return false;
    }
    const std::string text = terminalPath + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = close(fd) == 0;
    // On any failure the temporary is removed and gAnnouncementFile keeps its earlier value.
    if (!written || !closed || rename(temporary.c_str(), file.c_str()) != 0) {
        if (error != nullptr) {
            *error = "cannot write " + file + ": " + std::strerror(errno);
        }
        unlink(temporary.c_str());
        return false;
    }
    std::lock_guard lock(gAnnouncementMutex);
    // The name depends only on the pid, so a repeated announcement records the same file again.
    gAnnouncementFile = file;
    return true;
}

void WithdrawPort() {
    std::lock_guard lock(gAnnouncementMutex);
    if (!gAnnouncementFile.empty()) {
        unlink(gAnnouncementFile.c_str());
        // Cleared regardless of unlink's result, so a second WithdrawPort does nothing.
        gAnnouncementFile.clear();
    }
}

}  // namespace kinetra::portlist
