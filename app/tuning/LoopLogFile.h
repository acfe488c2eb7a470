// The log file of a loop test's read-back: tab-separated lines ending in CR LF, a header, a line of
// zeros and one line per sample. Numbers are written without the user's locale (decimal point,
// no group separators): the time with two decimals, values as whole numbers.
//
// Threads: one object per read-back, on the thread that reads back (the GUI thread).
#pragma once

#include <QString>

#include <cstdint>
#include <fstream>
#include <string>

#include "LoopTestEngine.h"

class LoopLogFile {
  public:
    // Opens path for writing, truncating it, and writes the header and the zero line of the loop.
    // False (nothing opened, nothing written) for an empty path or a file that cannot be opened.
    bool Open(const QString& path, LoopKind kind);
    bool IsOpen() const { return file_.is_open(); }
    // One sample line (position and velocity loops: time, demand, actual, error, torque; current
    // loop: time, demand, actual, error). Write errors are ignored. Nothing when not open.
    void WriteSample(const LoopReadBackPoint& point);
    void Close();

    // The texts written, for any caller that wants them without a file.
    static std::string HeaderLine(LoopKind kind);
    static std::string ZeroLine(LoopKind kind);
    static std::string SampleLine(LoopKind kind, const LoopReadBackPoint& point);

  private:
    std::ofstream file_;
    LoopKind kind_ = LoopKind::kPosition;
};
