// The serial front-end of the simulated drives: a pseudo-terminal that stands for one serial line
// on which any number of drives listen, as on a multi-drop bus. The far end opens SlavePath() like
// a serial port and speaks the register text-line protocol (TextLine.h).
//
// What the line does with a request line (CR, LF or CR LF ended; others ignored):
// - A read addressed to a node is answered by that node with a value line; a read addressed to
//   node 0 is answered by every drive, in ascending node-id order. A write is applied and not
//   answered. Unknown registers, unreadable or unwritable ones and refused values get no answer.
// - A drive that is off, or whose bit rate (SimDrive::ActiveBaudCode) is not the line's, neither
//   hears nor answers. The line's bit rate is the output speed that the far end set on the slave
//   terminal (cfsetospeed on the slave; the master sees the slave's settings); 115200 and 9600
//   bit/s are the rates of codes 0 and 1, any other speed reaches no drive. The line starts at
//   115200 bit/s, raw.
// - With 0x2000:5 = 1 a drive sends the statusword and the newest error (0x1003:1) by itself
//   whenever they change.
// - Optional line-time emulation: every request occupies the line for 10 bits per character at
//   the line's rate, and every line a drive sends is delivered when its last character would have
//   arrived, one after the other. The line thread sleeps until shortly before a due time and
//   polls without sleeping for the rest (WakeLead.h), so that a late timed wake-up does not make
//   the drive answer later than the line allows.
// - With echo on, every byte the far end sends comes straight back, as on a half-duplex adapter.
// Lines go on the line in the order they came about: injected bytes and the lines of drive
// events queued before a request was taken go ahead of its answer (and its echo).
// Answers are whole lines ended by CR (or the chosen line end). Output nobody reads is dropped
// once the terminal's buffers are full: the line never blocks.
//
// Threads: one line thread per SerialLine reads the pseudo-terminal, calls the drives and writes
// their lines; it is started by the constructor and joined by the destructor. Every public member
// may be called from any thread and returns at once (none waits for the line thread). A mutex
// guards the attached drives and their faults, another the queue of drive events and injected
// bytes that the line thread works off. Drive listeners only queue (SimDrive.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kinetra/sim/SimDrive.h"
#include "kinetra/sim/WakeLead.h"

namespace kinetra::sim {

enum class LineEnding { kCr, kLf, kCrLf };

// A fault of the lines one drive sends (answers and the values it sends by itself).
struct LineFault {
    enum class Kind {
        kNone,
        kNoAnswer,  // the line is not sent
        kLate,      // sent `delay` later than due (later lines of the drive wait behind it)
        kGarbage,   // bytes that are no protocol line (control characters, a NUL, bytes > 0x7F)
        kOverLong,  // the line with its value run on to kOverLongLineLength characters
        kSplit,     // the line in two writes, `delay` apart
    };
    Kind kind = Kind::kNone;
    std::chrono::milliseconds delay{0};
    bool keepLine = false;  // kGarbage: the real line follows the garbage (else replaced)
    int count = -1;         // how many lines it hits; -1: every line until changed
    // The fault holds only for lines sent once the line has taken more than this many request
    // lines (LinesReceived), so that a test can make a drive fail at an exact point of a walk.
    std::uint64_t afterLines = 0;
};

struct SerialLineOptions {
    bool emulateLineTime = false;
    LineEnding lineEnding = LineEnding::kCr;
    bool echo = false;
};

class SerialLine {
  public:
    // Opens the pseudo-terminal (raw, 115200 bit/s) and starts the line thread. Throws
    // std::system_error when no pseudo-terminal can be opened.
    explicit SerialLine(SerialLineOptions options = {});
    // Stops the line thread and closes the pseudo-terminal.
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Path of the terminal the far end opens, for example /dev/pts/3.
    const std::string& SlavePath() const { return slavePath_; }

    // Builds a drive and puts it on the line.
    std::shared_ptr<SimDrive> AddDrive(const DriveConfig& config);
    // Puts a drive on the line (a drive belongs to at most one line).
    void Attach(std::shared_ptr<SimDrive> drive);
    // Takes a drive off the line; it answers nothing from then on.
    void Detach(const SimDrive& drive);
    std::vector<std::shared_ptr<SimDrive>> Drives() const;

    // Faults of the lines a drive sends; LineFault{} clears them.
    void SetFault(const SimDrive& drive, const LineFault& fault);
    void SetLineTimeEmulation(bool on) { emulateLineTime_ = on; }
    void SetLineEnding(LineEnding ending) { lineEnding_ = ending; }
    void SetEcho(bool on) { echo_ = on; }
    // Puts raw bytes on the line at once, as if a drive had sent them.
    void InjectBytes(std::string bytes);
    // The line goes away: the pseudo-terminal is closed, the far end reads end-of-file or an
    // error and nothing is answered any more.
    void HangUp();
    bool HungUp() const { return hungUp_; }

    // Bit rate of the line as the far end set it; 0 when the speed is unknown or the line is gone.
    unsigned LineRate() const;
    // Request lines taken from the line so far (whether or not a drive answered), for tests that
    // wait until the line has seen what they sent.
    std::uint64_t LinesReceived() const { return linesReceived_; }
    // Bytes the far end has sent that the line has not taken yet, for tests that must know a
    // request is there before the line works it off.
    std::size_t InputWaiting() const;

  private:
    using Clock = std::chrono::steady_clock;

    struct Attachment {
        std::shared_ptr<SimDrive> drive;
        int listenerId = 0;
        LineFault fault;
    };
    struct QueuedEvent {
        int attachmentId = 0;  // 0: raw bytes
        DriveEvent event;
        std::string bytes;
    };

    void Run();
    void Wake();
    void HandleRequest(std::string_view line, Clock::time_point received);
    void WorkOffEvents(Clock::time_point base);
    void SendLine(int attachmentId, const std::string& text, Clock::time_point base);
    void Queue(Clock::time_point due, std::string bytes);
    void FlushDue(Clock::time_point now);
    void WritePending();
    void CloseTerminal();
    LineFault TakeFault(int attachmentId);
    std::string LineEnd() const;
    Clock::duration CharacterTime() const;

    std::string slavePath_;
    // The line thread uses the descriptors freely; closing them and LineRate from other threads
    // take fdMutex_.
    mutable std::mutex fdMutex_;
    int masterFd_ = -1;
    int slaveKeepFd_ = -1;  // keeps the slave side open so the line survives the far end closing
    int wakeFd_ = -1;

    std::atomic<bool> emulateLineTime_;
    std::atomic<LineEnding> lineEnding_;
    std::atomic<bool> echo_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hangUpRequested_{false};
    std::atomic<bool> hungUp_{false};
    std::atomic<std::uint64_t> linesReceived_{0};

    mutable std::mutex attachMutex_;  // guards attachments_ and nextAttachmentId_
    std::map<int, Attachment> attachments_;
    int nextAttachmentId_ = 1;

    std::mutex eventMutex_;  // guards events_
    std::deque<QueuedEvent> events_;

    // Line thread only.
    std::multimap<Clock::time_point, std::string> output_;
    std::string pending_;  // written in part; the rest waits for the terminal
    std::map<int, Clock::time_point> lastDue_;
    Clock::time_point inputFree_{};
    Clock::time_point outputFree_{};
    WakeLead wakeLead_;

    std::thread thread_;
};

}  // namespace kinetra::sim
