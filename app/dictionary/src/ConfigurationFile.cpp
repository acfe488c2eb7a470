// Configuration files: writer, reader and the command flows around them.
#include "kinetra/dictionary/ConfigurationFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/families/RegisterTypes.h"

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
constexpr char kLineSkippedText[] = "'%1' line %2 skipped: %3.";
constexpr char kMoreRejectedText[] = "'%1' contains %2 more rejected lines, not listed one by one.";

constexpr std::uint64_t kIndexLimit = 0xFFFF;
constexpr std::uint64_t kSubindexLimit = 0xFF;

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

enum class HexField : std::uint8_t { kNumber, kNotANumber, kTooLarge };

// A hexadecimal field with an optional "0x" prefix whose number must not exceed limit. The whole
// number is read, however many digits it has: a wide number is too large, never cut to its low bits.
HexField ConvertHex(std::string_view field, std::uint64_t limit, std::uint32_t& value) {
    field = Trimmed(field);
    if (field.size() >= 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
        field.remove_prefix(2);
    }
    if (field.empty()) {
        return HexField::kNotANumber;
    }
    const char* const end = field.data() + field.size();
    std::uint64_t number = 0;
    const auto [stop, error] = std::from_chars(field.data(), end, number, 16);
    if (stop != end || (error != std::errc() && error != std::errc::result_out_of_range)) {
        return HexField::kNotANumber;
    }
    if (error == std::errc::result_out_of_range || number > limit) {
        return HexField::kTooLarge;
    }
    value = static_cast<std::uint32_t>(number);
    return HexField::kNumber;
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

// Whether a value fits in the width of a register of this type as a signed or an unsigned number:
// the writer puts out 32-bit registers of both kinds signed, and such bits read back whole. A wider
// number would lose its high bits, so the line is refused rather than stored as another value.
bool FitsRegisterWidth(std::int32_t dataType, std::int64_t value) {
    const int bits = 8 * RegisterTypeWidth(dataType);
    if (bits == 0) {
        return true;  // no width to check against: the store refuses the type itself
    }
    const std::int64_t lowest = -(std::int64_t{1} << (bits - 1));
    const std::int64_t highest = (std::int64_t{1} << bits) - 1;
    return value >= lowest && value <= highest;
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

// A field as written for a message: blanks around it removed, control characters shown as "?",
// cut to kQuotedFieldLength characters.
QString QuotedField(std::string_view field) {
    const std::string_view trimmed = Trimmed(field);
    QString raw = QString::fromLatin1(trimmed.data(), static_cast<qsizetype>(trimmed.size()));
    for (QChar& c : raw) {
        if (c.category() == QChar::Other_Control) {
            c = QLatin1Char('?');
        }
    }
    return raw.size() > kQuotedFieldLength ? raw.left(kQuotedFieldLength) + QStringLiteral("...") : raw;
}

QString FieldText(std::string_view field, HexField converted, std::uint32_t value) {
    return converted == HexField::kNumber ? HexByteText(value) : QuotedField(field);
}

// The first fault of a line whose three fields are split, in the order of ConfigurationLineFault.
std::optional<ConfigurationLineFault> FieldFault(bool tooLong, HexField index, HexField subindex,
                                                 bool valueConverted) {
    if (tooLong) {
        return ConfigurationLineFault::kTooLong;
    }
    if (index != HexField::kNumber) {
        return index == HexField::kTooLarge ? ConfigurationLineFault::kIndexTooLarge
                                            : ConfigurationLineFault::kBadIndex;
    }
    if (subindex != HexField::kNumber) {
        return subindex == HexField::kTooLarge ? ConfigurationLineFault::kSubindexTooLarge
                                               : ConfigurationLineFault::kBadSubindex;
    }
    if (!valueConverted) {
        return ConfigurationLineFault::kBadValue;
    }
    return std::nullopt;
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

// What a file of this mode is when it is not a regular file; null for a regular file.
const char* NonRegularKind(mode_t mode) {
    if (S_ISREG(mode)) {
        return nullptr;
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "a special file";
}

// Whether a file of this status may be loaded; if not, refusal says why.
bool FileIsAcceptable(const QString& path, const struct stat& status, QString& refusal) {
    if (const char* kind = NonRegularKind(status.st_mode)) {
        refusal = QStringLiteral("'%1' is %2, not a configuration file.").arg(path, QLatin1String(kind));
        return false;
    }
    if (status.st_size > kConfigurationFileSizeLimit) {
        refusal =
            QStringLiteral("'%1' is too large for a configuration file: %2 bytes (at most %3).")
                .arg(path, QString::number(status.st_size), QString::number(kConfigurationFileSizeLimit));
        return false;
    }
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

int ReadConfiguration(QIODevice& device,
                      const std::function<void(const RejectedConfigurationLine&)>& rejected) {
    int rejectedCount = 0;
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
        const HexField indexField = ConvertHex(fields[0], kIndexLimit, index);
        const HexField subindexField = ConvertHex(fields[1], kSubindexLimit, subindex);
        const bool valueConverted = ConvertDecimal(fields[2], value);

        std::optional<ConfigurationLineFault> fault =
            FieldFault(tooLong, indexField, subindexField, valueConverted);
        if (!fault) {
            const auto registerIndex = static_cast<std::uint16_t>(index);
            const auto registerSubindex = static_cast<std::uint8_t>(subindex);
            const RegisterEntry* entry = FindRegisterEntry(registerIndex, registerSubindex);
            if (entry != nullptr && !FitsRegisterWidth(entry->dataType, value)) {
                fault = ConfigurationLineFault::kValueTooWide;
            } else if (SetRegisterValue(registerIndex, registerSubindex, value) >= 0) {
                continue;
            } else {
                fault = ConfigurationLineFault::kUnknownRegister;
            }
        }
        RejectedConfigurationLine record;
        record.lineNumber = lineNumber;
        record.fault = *fault;
        record.indexText = FieldText(fields[0], indexField, index);
        record.subindexText = FieldText(fields[1], subindexField, subindex);
        record.valueText = QuotedField(fields[2]);
        ++rejectedCount;
        rejected(record);
    }
    return rejectedCount;
}

std::vector<RejectedConfigurationLine> ReadConfiguration(QIODevice& device) {
    std::vector<RejectedConfigurationLine> rejected;
    ReadConfiguration(device,
                      [&rejected](const RejectedConfigurationLine& line) { rejected.push_back(line); });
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

bool OpenConfigurationFile(QFile& file, const QString& path, QString& refusal) {
    refusal.clear();
    const QByteArray name = QFile::encodeName(path);
    // Look before opening: opening a device can act on it (a serial port raises its modem lines).
    struct stat status {};
    if (::stat(name.constData(), &status) == 0 && !FileIsAcceptable(path, status, refusal)) {
        return false;
    }
    // Non-blocking, so that a file swapped for a named pipe since the look cannot block the open;
    // the look is repeated on what was opened.
    const int descriptor = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    if (::fstat(descriptor, &status) != 0 || !FileIsAcceptable(path, status, refusal)) {
        ::close(descriptor);
        return false;
    }
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        return false;
    }
    return true;
}

QString RejectedLineWarning(const QString& path, const RejectedConfigurationLine& line) {
    QString reason;
    switch (line.fault) {
        case ConfigurationLineFault::kUnknownRegister:
            return QString::fromLatin1(kInvalidRegisterText).arg(path, line.indexText, line.subindexText);
        case ConfigurationLineFault::kTooLong:
            reason = QStringLiteral("longer than %1 characters").arg(kConfigurationLineLimit);
            break;
        case ConfigurationLineFault::kBadIndex:
            reason = QStringLiteral("index \"%1\" is not a hexadecimal number").arg(line.indexText);
            break;
        case ConfigurationLineFault::kIndexTooLarge:
            reason = QStringLiteral("index \"%1\" is above 0xFFFF").arg(line.indexText);
            break;
        case ConfigurationLineFault::kBadSubindex:
            reason = QStringLiteral("subindex \"%1\" of index %2 is not a hexadecimal number")
                         .arg(line.subindexText, line.indexText);
            break;
        case ConfigurationLineFault::kSubindexTooLarge:
            reason = QStringLiteral("subindex \"%1\" of index %2 is above 0xFF")
                         .arg(line.subindexText, line.indexText);
            break;
        case ConfigurationLineFault::kBadValue:
            reason = QStringLiteral("value \"%1\" of register %2,%3 is not a signed 64-bit decimal number")
                         .arg(line.valueText, line.indexText, line.subindexText);
            break;
        case ConfigurationLineFault::kValueTooWide:
            reason = QStringLiteral("value \"%1\" of register %2,%3 does not fit in the register")
                         .arg(line.valueText, line.indexText, line.subindexText);
            break;
    }
    return QString::fromLatin1(kLineSkippedText).arg(path, QString::number(line.lineNumber), reason);
}

QString MoreRejectedLinesWarning(const QString& path, int count) {
    return QString::fromLatin1(kMoreRejectedText).arg(path, QString::number(count));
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

namespace {

enum class DocumentTitleRule : std::uint8_t { kNameAfterFile, kKeep };

void Load(ConfigurationHost& host, const QString& path, DocumentTitleRule titleRule) {
    QFile file;
    QString refusal;
    if (!OpenConfigurationFile(file, path, refusal)) {
        QString text = QString::fromLatin1(kLoadFailedText);
        if (!refusal.isEmpty()) {
            text += QLatin1Char('\n') + refusal;
        }
        host.ShowError(text);
        return;
    }
    {
        WaitCursor wait(host);
        int reported = 0;
        const int rejected = ReadConfiguration(file, [&](const RejectedConfigurationLine& line) {
            if (reported < kReportedRejectedLines) {
                ++reported;
                host.AddMessage(ConfigurationHost::kWarning, RejectedLineWarning(path, line));
            }
        });
        if (rejected > reported) {
            host.AddMessage(ConfigurationHost::kWarning, MoreRejectedLinesWarning(path, rejected - reported));
        }
        file.close();
        if (titleRule == DocumentTitleRule::kNameAfterFile) {
            host.SetDocumentTitle(path);
        }
    }
    host.AddMessage(ConfigurationHost::kInformation, QString::fromLatin1(kLoadedText).arg(path));
    host.RefreshView();
}

}  // namespace

void LoadConfiguration(ConfigurationHost& host, const QString& path) {
    Load(host, path, DocumentTitleRule::kNameAfterFile);
}

void LoadDefaultsConfiguration(ConfigurationHost& host, const QString& path) {
    Load(host, path, DocumentTitleRule::kKeep);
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
