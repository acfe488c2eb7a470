// Configuration files: the values of the listed registers of the dictionary as text, one register
// per line, so that a drive set-up can be kept, copied to other drives and restored without a
// drive attached.
//
// Format (8-bit text, every character written is ASCII, lines end with CR LF):
//   [Kinetra;1.8.1.0R]
//   0x6402;0x00;13
//   ...
// one "0x%02X;0x%02X;%d" line per listed entry of data type 1..6, in dictionary order. 32-bit
// values are written as the signed number of their bits (4294967295 is written as -1).
//
// The reader takes LF or CR LF line ends. It skips lines that start with "[" (anywhere in the
// file) and lines with fewer than three fields; fields are separated by runs of ";" and leading
// separators are skipped. The index and subindex are hexadecimal with an optional "0x" prefix, the
// value a signed 64-bit decimal number; blanks around a field are allowed, anything after the third
// field is ignored. A line whose fields do not convert completely, whose index is above 0xFFFF or
// whose subindex is above 0xFF (never cut to their low bits), a line longer than
// kConfigurationLineLimit characters, a line of a register the loaded family lacks and a line whose
// value does not fit in the register's width as a signed or an unsigned number (300 for an 8-bit
// register) are rejected whole and reported; every other line is stored with SetRegisterValue,
// which keeps the bits of the value at the entry's width (so 32-bit values written as negative
// numbers read back).
//
// Loading opens only regular files of at most kConfigurationFileSizeLimit bytes: a device
// (/dev/zero never ends), a named pipe (opening one without a writer blocks) or a folder is refused
// with its reason before anything is read.
//
// The command flows (SaveConfiguration, LoadConfiguration and the three main-frame commands) talk to
// the user, the message log, the document and the settings only through ConfigurationHost, so they
// run without widgets.
//
// Threads: GUI thread only, like the dictionary's structure. The file calls block on the file
// system; nothing here throws.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

#include "kinetra/families/ProductCodes.h"

class QFile;
class QIODevice;

// File name suffix, without the dot, and the file dialogs' filters.
inline constexpr char kConfigurationFileSuffix[] = "kcf";
inline constexpr char kConfigurationSaveFilter[] = "Kinetra configuration files (*.kcf)";
inline constexpr char kConfigurationLoadFilter[] = "Kinetra Configuration files (*.kcf)";

// Header line fields: product name, version, release letter.
inline constexpr char kConfigurationProductName[] = "Kinetra";
inline constexpr char kConfigurationVersion[] = "1.8.1.0";
inline constexpr char kConfigurationRelease[] = "R";

// Longest line the reader accepts, in characters, line end not counted.
inline constexpr int kConfigurationLineLimit = 254;

// Largest file a load reads, in bytes. A configuration file holds a few kilobytes; the limit keeps
// a wrong pick (an image, a log) from holding the program while it is read line by line.
inline constexpr qint64 kConfigurationFileSizeLimit = qint64{4} << 20;

// Rejected lines a load reports one by one; the rest are counted in one further row.
inline constexpr int kReportedRejectedLines = 100;

// Title of a document that has no configuration file yet.
inline constexpr char kDefaultDocumentTitle[] = "Default";

// Per-family defaults files, shipped beside the program.
inline constexpr char kK204DefaultsFileName[] = "k204Defaults.kcf";
inline constexpr char kK388DefaultsFileName[] = "k388Defaults.kcf";

// The defaults file name of a family; empty for DriveFamily::kNone.
QString DefaultsFileNameOf(DriveFamily family);

// The full path of the family's defaults file in the folder of the running program (whatever the
// current folder); empty for DriveFamily::kNone.
QString DefaultsFilePath(DriveFamily family);

// The folder of the running program (QCoreApplication's when one exists, else the executable's).
QString ProgramFolder();

// --- format -----------------------------------------------------------------------------------

// The header line and one line per listed entry of the dictionary, each ended with CR LF.
QByteArray FormatConfiguration();

// Why the reader rejected a line; the first that applies, in this order.
enum class ConfigurationLineFault : std::uint8_t {
    kUnknownRegister = 0,   // SetRegisterValue answered -1: the loaded family lacks the register
    kTooLong = 1,           // longer than kConfigurationLineLimit characters
    kBadIndex = 2,          // the index field is not a hexadecimal number
    kIndexTooLarge = 3,     // the index is above 0xFFFF
    kBadSubindex = 4,       // the subindex field is not a hexadecimal number
    kSubindexTooLarge = 5,  // the subindex is above 0xFF
    kBadValue = 6,          // the value field is not a signed 64-bit decimal number
    kValueTooWide = 7,      // the value does not fit in the register's width, signed or unsigned
};

// A line the reader rejected. The index and subindex texts are "0x%02X" of the converted field when
// it is a number in range, else the field as written (blanks around it removed, cut to a few
// characters); the value text is always the field as written.
struct RejectedConfigurationLine {
    int lineNumber = 0;  // 1-based
    ConfigurationLineFault fault = ConfigurationLineFault::kUnknownRegister;
    QString indexText;
    QString subindexText;
    QString valueText;
};

// Reads configuration lines from device into the dictionary and calls rejected for each rejected
// register line, in file order; returns how many there were. A long line with fewer than three
// fields in its first kConfigurationLineLimit characters is skipped without a call, like any line
// with fewer than three fields.
int ReadConfiguration(QIODevice& device,
                      const std::function<void(const RejectedConfigurationLine&)>& rejected);

// The same, returning the rejected lines.
std::vector<RejectedConfigurationLine> ReadConfiguration(QIODevice& device);

// --- files ------------------------------------------------------------------------------------

// Writes FormatConfiguration() to path through a temporary file that replaces the old file only
// when every byte was written. False when the file could not be written (the old file is whole).
bool WriteConfigurationFile(const QString& path);

// Opens path for reading into file when it is a regular file of at most
// kConfigurationFileSizeLimit bytes. Never blocks on a named pipe and never opens a device. False
// when it refuses or cannot open it; refusal then holds why it refused ("'<path>' is a device, not
// a file.") or stays empty when the open itself failed (missing file, no permission).
bool OpenConfigurationFile(QFile& file, const QString& path, QString& refusal);

// --- command flows -------------------------------------------------------------------------------

// What the configuration commands need from the program around them.
class ConfigurationHost {
  public:
    // Message-log types.
    enum MessageType : int { kInformation = 0, kWarning = 1 };

    virtual ~ConfigurationHost() = default;

    // Modal message box with the error icon.
    virtual void ShowError(const QString& text) = 0;
    // One row of the message log.
    virtual void AddMessage(int type, const QString& text) = 0;
    // The document's title: the configuration file's path, or "Default".
    virtual QString DocumentTitle() const = 0;
    virtual void SetDocumentTitle(const QString& title) = 0;
    // Settings DEFFILESPATH.
    virtual QString FilesPath() const = 0;
    virtual void SetFilesPath(const QString& path) = 0;
    // Posts WM_VIEW_REFRESH to the active view.
    virtual void RefreshView() = 0;
    // Wait cursor on and off; calls come in pairs.
    virtual void BeginWait() = 0;
    virtual void EndWait() = 0;
    // Modal file dialogs opening in folder (empty: the dialog's choice); the chosen full path, or
    // empty when cancelled. The save dialog asks before overwriting and adds the ".kcf" suffix.
    virtual QString AskSaveFileName(const QString& folder) = 0;
    virtual QString AskOpenFileName(const QString& folder) = 0;
};

// Saves the dictionary to path. Failure: the box "Unable to save drive configuration." and nothing
// else. Success: the log's information row, the document title and DEFFILESPATH become the path.
void SaveConfiguration(ConfigurationHost& host, const QString& path);

// Loads path into the dictionary: a warning row per rejected line (the first
// kReportedRejectedLines of them, then one row that counts the rest), the document title becomes
// path, the information row, a view refresh. Failure to open: the box "Unable to load drive
// configuration." (with the reason on a second line when the file was refused) and nothing else.
void LoadConfiguration(ConfigurationHost& host, const QString& path);

// The connect handler's load of the family's defaults file: as LoadConfiguration, but the document
// title stays as it is. Only this load keeps the title; the Load command's load of the same file,
// by whatever path it was picked, names the document after it.
void LoadDefaultsConfiguration(ConfigurationHost& host, const QString& path);

// The main frame's commands: Save (to the document's file, or Save As while it is "Default"),
// Save As and Load (which stores the chosen path as DEFFILESPATH even when the load fails).
void OnSaveConfiguration(ConfigurationHost& host);
void OnSaveConfigurationAs(ConfigurationHost& host);
void OnLoadConfiguration(ConfigurationHost& host);

// The warning row of a rejected line: "'<path>' contains invalid register: 0x2FFF,0x05." for a
// register the loaded family lacks, else what is wrong with the line and its number, e.g.
// "'<path>' line 3 skipped: value "7x" of register 0x2301,0x00 is not a whole decimal number."
QString RejectedLineWarning(const QString& path, const RejectedConfigurationLine& line);

// The row after the first kReportedRejectedLines warnings: "'<path>': 250 more lines rejected,
// not listed one by one."
QString MoreRejectedLinesWarning(const QString& path, int count);
