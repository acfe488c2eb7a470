// The serial port list shared by the serial back-end (device index n is the nth entry) and the
// program's serial network page, and the announcements through which running kinetra-drivesim
// instances add their pseudo-terminals to it.
//
// The list: when the environment variable KINETRA_SERIAL_PORTS is set, exactly the paths it lists,
// separated by ':', in that order (empty entries skipped). Otherwise the machine's serial ports
// (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*; ttyS ports only where a UART of a known type stands
// behind them)
// sorted by name with numbers in numeric order, followed by the announced pseudo-terminals in the
// order of their announcers' process ids.
//
// Announcements are files drivesim-<pid>.port holding the terminal's path and a line feed, in the
// announcement folder: $XDG_RUNTIME_DIR/kinetra, or /tmp/kinetra-<uid> without XDG_RUNTIME_DIR.
// The folder is made private to the user (0700); a folder that is not the user's own, is a
// symbolic link or lets others write is refused. An announcement counts only when it is a
// regular file of the current user, its process is alive and its path is a character device.
//
// Threads: every function may be called from any thread; none keeps state between calls except
// the announcement file of this process, whose name a mutex guards. Calls touch the file system
// and do not block otherwise.
#pragma once

#include <string>
#include <vector>

namespace kinetra::portlist {

inline constexpr const char* kPortsEnvironmentVariable = "KINETRA_SERIAL_PORTS";
inline constexpr char kPortSeparator = ':';

// The serial port list (see above).
std::vector<std::string> SerialPortList();

// Announces this process's pseudo-terminal: writes drivesim-<pid>.port atomically and removes the
// stale announcements of processes that have ended. Replaces an earlier announcement of this
// process. False with a reason in *error when the folder or the file cannot be made.
bool AnnouncePort(const std::string& terminalPath, std::string* error = nullptr);

// Removes this process's announcement, if any.
void WithdrawPort();

// The announcement folder (made and checked as above); empty with a reason in *error when it
// cannot be used.
std::string AnnouncementFolder(std::string* error = nullptr);

// The parts of the list, for tests and for callers that want them apart.
// Machine ports found in devFolder, with the ttyS check made in sysTtyFolder (/sys/class/tty).
std::vector<std::string> MachineSerialPorts(const std::string& devFolder = "/dev",
                                            const std::string& sysTtyFolder = "/sys/class/tty");
// Live announced terminals in folder, ordered by process id.
std::vector<std::string> AnnouncedPorts(const std::string& folder);
// The paths of a KINETRA_SERIAL_PORTS value.
std::vector<std::string> SplitPortVariable(const std::string& value);

}  // namespace kinetra::portlist
