#include "LoopLogFile.h"

#include <QFile>

#include <charconv>
#include <filesystem>

namespace {

constexpr char kLineEnd[] = "\r\n";

// The time with two decimals and a decimal point whatever the locale.
std::string TimeText(double milliseconds) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), milliseconds, std::chars_format::fixed, 2);
    return result.ec == std::errc{} ? std::string(buffer, result.ptr) : std::string("0.00");
}

}  // namespace

std::string LoopLogFile::HeaderLine(LoopKind kind) {
    switch (kind) {
        case LoopKind::kCurrent:
            return std::string("Time\tDemand Torque\tActual Torque\tError") + kLineEnd;
        case LoopKind::kVelocity:
            return std::string("Time\tDemand Velocity\tActual Velocity\tError\tTorque") + kLineEnd;
        case LoopKind::kPosition:
            break;
    }
    return std::string("Time\tDemand Position\tActual Position\tError\tTorque") + kLineEnd;
}

std::string LoopLogFile::ZeroLine(LoopKind kind) {
    return std::string(kind == LoopKind::kCurrent ? "0\t0\t0\t0" : "0\t0\t0\t0\t0") + kLineEnd;
}

std::string LoopLogFile::SampleLine(LoopKind kind, const LoopReadBackPoint& point) {
    std::string line = TimeText(point.timeMs);
    for (const std::int64_t value : {point.demandShown, point.actualShown, point.error}) {
        line += '\t';
        line += std::to_string(value);
    }
    if (kind != LoopKind::kCurrent) {
        line += '\t';
        line += std::to_string(point.torque);
    }
    return line + kLineEnd;
}

bool LoopLogFile::Open(const QString& path, LoopKind kind) {
    Close();
    if (path.isEmpty()) {
        return false;
    }
    file_.open(std::filesystem::path(QFile::encodeName(path).toStdString()),
               std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file_.is_open()) {
        return false;
    }
    kind_ = kind;
    file_ << HeaderLine(kind) << ZeroLine(kind);
    return true;
}

void LoopLogFile::WriteSample(const LoopReadBackPoint& point) {
    if (file_.is_open()) {
        file_ << SampleLine(kind_, point);
    }
}

void LoopLogFile::Close() {
    if (file_.is_open()) {
        file_.close();
    }
    file_.clear();
}
