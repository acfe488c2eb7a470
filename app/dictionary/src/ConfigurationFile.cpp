// Configuration files: writer, reader and the command flows around them.
#include "kinetra/dictionary/ConfigurationFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QSaveFile>

#include <charconv>
#include <string_view>

#include "kinetra/dictionary/RegisterDictionary.h"

namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr char kFieldSeparator = ';';
constexpr char kHeaderMark = '[';
constexpr int kFieldsPerLine = 3;

// A field that does not convert is quoted in the warning up to this many characters.
constexpr qsizetype kQuotedFieldLength = 16;

constexpr char kSaveFailedText[] = "Unable to save drive configuration.";
constexpr char kLoadFailedText[] = "Unable to load drive configuration.";
constexpr char kSavedText[] = "Configuration successfully saved to file '%1'.";
constexpr char kLoadedText[] = "Configuration '%1' loaded sucessfully.";
constexpr char kInvalidRegisterText[] = "'%1' contains invalid register: %2,%3.";

QString HexByteText(std::uint32_t value) {
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trimmed(std::string_view field) {
    while (!field.empty() && IsBlank(field.front())) {
        field.remove_prefix(1);
    }
    while (!field.empty() && IsBlank(field.back())) {
        field.remove_suffix(1);
    }
    return field;
}

// A hexadecimal field with an optional "0x" prefix, at most 32 bits.
bool ConvertHex(std::string_view field, std::uint32_t& value) {
    field = Trimmed(field);
    if (field.size() >= 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
        field.remove_prefix(2);
    }
    if (field.empty()) {
        return false;
    }
    const char* const end = field.data() + field.size();
    const auto [stop, error] = std::from_chars(field.data(), end, value, 16);
    return error == std::errc() && stop == end;
}

// A signed decimal field of at most 64 bits; a "+" sign is allowed.
bool ConvertDecimal(std::string_view field, std::int64_t& value) {
    field = Trimmed(field);
    if (!field.empty() && field.front() == '+') {
        field.remove_prefix(1);
        if (!field.empty() && field.front() == '-') {
            return false;
        }
    }
    if (field.empty()) {
        return false;
    }
    const char* const end = field.data() + field.size();
    const auto [stop, error] = std::from_chars(field.data(), end, value, 10);
    return error == std::errc() && stop == end;
}

// Up to three fields of the line: runs of separators count as one, leading ones are skipped.
int SplitFields(std::string_view line, std::string_view (&fields)[kFieldsPerLine]) {
    int count = 0;
    std::size_t position = 0;
    while (count < kFieldsPerLine) {
        while (position < line.size() && line[position] == kFieldSeparator) {
            ++position;
        }
        if (position >= line.size()) {
            break;
        }
        const std::size_t next = line.find(kFieldSeparator, position);
        const std::size_t stop = next == std::string_view::npos ? line.size() : next;
        fields[count++] = line.substr(position, stop - position);
        position = stop;
    }
    return count;
}

QString FieldText(std::string_view field, bool converted, std::uint32_t value) {
    if (converted) {
        return HexByteText(value);
    }
    const QString raw = QString::fromLatin1(field.data(), static_cast<qsizetype>(field.size()));
    return raw.size() > kQuotedFieldLength ? raw.left(kQuotedFieldLength) + QStringLiteral("...") : raw;
}

// One line of the device without its line end (LF or CR LF). A line longer than the limit sets
// tooLong and keeps only its first kConfigurationLineLimit characters; the rest is read and dropped.
// False at the end of the device.
bool ReadLine(QIODevice& device, QByteArray& line, bool& tooLong) {
    // Room for the longest accepted line, its CR LF and the terminating NUL of readLine.
    char buffer[kConfigurationLineLimit + 3];
    line.clear();
    qint64 length = 0;  // characters before the LF
    char last = '\0';   // the last of them
    bool any = false;
    for (;;) {
        const qint64 count = device.readLine(buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        any = true;
        const bool ended = buffer[count - 1] == '\n';
        const qint64 content = ended ? count - 1 : count;
        if (content > 0) {
            last = buffer[content - 1];
            const qint64 room = kConfigurationLineLimit + 1 - line.size();
            line.append(buffer, static_cast<qsizetype>(qMax<qint64>(0, qMin(room, content))));
            length += content;
        }
        if (ended) {
            break;
        }
    }
    if (!any) {
        return false;
    }
    if (last == '\r') {
        --length;
    }
    tooLong = length > kConfigurationLineLimit;
    line.truncate(static_cast<qsizetype>(qMin<qint64>(length, kConfigurationLineLimit)));
    return true;
}

}  // namespace

QString DefaultsFileNameOf(DriveFamily family) {
    switch (family) {
        case DriveFamily::kK204:
            return QString::fromLatin1(kK204DefaultsFileName);
        case DriveFamily::kK388:
            return QString::fromLatin1(kK388DefaultsFileName);
        case DriveFamily::kNone:
            break;
    }
    return {};
}

QString ProgramFolder() {
    if (QCoreApplication::instance() != nullptr) {
        return QCoreApplication::applicationDirPath();
    }
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
}

QString DefaultsFilePath(DriveFamily family) {
    const QString name = DefaultsFileNameOf(family);
    return name.isEmpty() ? name : QDir(ProgramFolder()).filePath(name);
}

QByteArray FormatConfiguration() {
    QByteArray text;
    text += '[';
    text += kConfigurationProductName;
    text += ';';
    text += kConfigurationVersion;
    text += kConfigurationRelease;
    text += ']';
    text += kLineEnd;
    ForEachRegisterEntry([&text](std::uint16_t index, std::uint8_t subindex, const RegisterEntry& entry) {
        if (!entry.listed) {
            return;
        }
        const std::optional<std::int64_t> value = ReadEntryValue(entry);
        if (!value) {
            return;
        }
        // 32-bit cells of both kinds are written as the signed number of their bits.
        const std::int64_t written = RegisterTypeWidth(entry.dataType) == sizeof(std::int32_t)
                                         ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*value))
                                         : *value;
        text += HexByteText(index).toLatin1();
        text += kFieldSeparator;
        text += HexByteText(subindex).toLatin1();
        text += kFieldSeparator;
        text += QByteArray::number(static_cast<qlonglong>(written));
        text += kLineEnd;
    });
    return text;
}

std::vector<RejectedConfigurationLine> ReadConfiguration(QIODevice& device) {
    std::vector<RejectedConfigurationLine> rejected;
    QByteArray line;
    bool tooLong = false;
    int lineNumber = 0;
    while (ReadLine(device, line, tooLong)) {
        ++lineNumber;
        if (line.startsWith(kHeaderMark)) {
            continue;
        }
        std::string_view fields[kFieldsPerLine];
        const std::string_view text(line.constData(), static_cast<std::size_t>(line.size()));
        if (SplitFields(text, fields) < kFieldsPerLine) {
            continue;
        }
        std::uint32_t index = 0;
        std::uint32_t subindex = 0;
        std::int64_t value = 0;
        const bool indexConverted = ConvertHex(fields[0], index);
        const bool subindexConverted = ConvertHex(fields[1], subindex);
        const bool valueConverted = ConvertDecimal(fields[2], value);

        RejectedConfigurationLine record;
        record.lineNumber = lineNumber;
        record.indexText = FieldText(fields[0], indexConverted, index & 0xFFFFu);
        record.subindexText = FieldText(fields[1], subindexConverted, subindex & 0xFFu);
        if (tooLong) {
            record.fault = ConfigurationLineFault::kTooLong;
        } else if (!indexConverted || !subindexConverted || !valueConverted) {
            record.fault = ConfigurationLineFault::kUnconvertible;
        } else if (SetRegisterValue(static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(subindex),
                                    value) < 0) {
            record.fault = ConfigurationLineFault::kUnknownRegister;
        } else {
            continue;
        }
        rejected.push_back(std::move(record));
    }
    return rejected;
}

bool WriteConfigurationFile(const QString& path) {
    QSaveFile file(path);
    // Unbuffered, so that a short write (disk full, file size limit) shows in write's result: the
    // buffered path of QFileDevice reports a partly flushed buffer as written.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return false;
    }
    const QByteArray text = FormatConfiguration();
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

QString InvalidRegisterWarning(const QString& path, const RejectedConfigurationLine& line) {
    return QString::fromLatin1(kInvalidRegisterText).arg(path, line.indexText, line.subindexText);
}

namespace {

// Wait cursor for the lifetime of the object.
class WaitCursor {
  public:
    explicit WaitCursor(ConfigurationHost& host) : host_(host) { host_.BeginWait(); }
    ~WaitCursor() { host_.EndWait(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

  private:
    ConfigurationHost& host_;
};

}  // namespace

void SaveConfiguration(ConfigurationHost& host, const QString& path) {
    bool written = false;
    {
        WaitCursor wait(host);
        written = WriteConfigurationFile(path);
    }
    if (!written) {
        host.ShowError(QString::fromLatin1(kSaveFailedText));
        return;
    }
    host.AddMessage(ConfigurationHost::kInformation, QString::fromLatin1(kSavedText).arg(path));
    host.SetDocumentTitle(path);
    host.SetFilesPath(path);
}

void LoadConfiguration(ConfigurationHost& host, const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        host.ShowError(QString::fromLatin1(kLoadFailedText));
        return;
    }
    {
        WaitCursor wait(host);
        for (const RejectedConfigurationLine& line : ReadConfiguration(file)) {
            host.AddMessage(ConfigurationHost::kWarning, InvalidRegisterWarning(path, line));
        }
        file.close();
        if (path != host.DefaultsFileName()) {
            host.SetDocumentTitle(path);
        }
    }
    host.AddMessage(ConfigurationHost::kInformation, QString::fromLatin1(kLoadedText).arg(path));
    host.RefreshView();
}

void OnSaveConfiguration(ConfigurationHost& host) {
    const QString title = host.DocumentTitle();
    if (title == QLatin1String(kDefaultDocumentTitle)) {
        OnSaveConfigurationAs(host);
        return;
    }
    SaveConfiguration(host, title);
}

void OnSaveConfigurationAs(ConfigurationHost& host) {
    const QString path = host.AskSaveFileName(host.FilesPath());
    if (!path.isEmpty()) {
        SaveConfiguration(host, path);
    }
}

void OnLoadConfiguration(ConfigurationHost& host) {
    const QString path = host.AskOpenFileName(host.FilesPath());
    if (path.isEmpty()) {
        return;
    }
    LoadConfiguration(host, path);
    host.SetFilesPath(path);
}
