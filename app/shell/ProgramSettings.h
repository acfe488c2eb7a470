// The program's settings: the values of the profile section "Settings" with their defaults and
// ranges, and the names under which the main frame keeps its window layout.
//
// The store is a QSettings of organisation "Orvalis" and application "Kinetra Suite" (the registry
// key SOFTWARE\Orvalis\Kinetra Suite), so on Linux ~/.config/Orvalis/Kinetra Suite.conf. Tests hand
// the program a QSettings of their own on a temporary file and never touch the user's settings.
//
// Threads: GUI thread only (QSettings is not shared across threads here).
#pragma once

#include <QSettings>
#include <QString>

#include <cstdint>
#include <memory>

inline constexpr char kSettingsOrganization[] = "Orvalis";
inline constexpr char kSettingsApplication[] = "Kinetra Suite";
inline constexpr char kSettingsSection[] = "Settings";

// The values of section "Settings".
inline constexpr char kSettingFilesPath[] = "DEFFILESPATH";
inline constexpr char kSettingHelpFilesPath[] = "DEFHELPFILESPATH";
inline constexpr char kSettingLogFilesPath[] = "DEFLOGFILESPATH";
inline constexpr char kSettingSaveNvmAfterDownload[] = "SNVMAFTERDOWNLOAD";
inline constexpr char kSettingSaveNvmAfterDownloadModified[] = "SNVMAFTERDOWNLOADMODIFIED";
inline constexpr char kSettingSerialComIndex[] = "DEFRS232COM";
inline constexpr char kSettingSerialNodeId[] = "DEFRS232NODE";
inline constexpr char kSettingCanNodeId[] = "DEFCANNODE";
inline constexpr char kSettingDriveMap[] = "DEFDRIVEMAP";

// The program's version text; user-visible version lines append the release letter.
inline constexpr char kProgramVersion[] = "1.8.1.0";
inline constexpr char kProgramRelease[] = "R";

// Profile names of the saved command bars and docking layout; the version text is appended, so a
// layout saved by another version is not found.
inline constexpr char kCommandBarsProfile[] = "Kinetra_CommandBars";
inline constexpr char kLayoutProfile[] = "Kinetra_Layout";

// The version number QMainWindow::saveState stores with a layout (1.8.1.0).
inline constexpr int kLayoutStateVersion = 1080100;

// The range of a COM-port index in the settings: the serial transport takes it as a byte.
inline constexpr int kMinComIndex = 0;
inline constexpr int kMaxComIndex = 255;

// The name of a profile tagged with the program's version, e.g. "Kinetra_Layout1.8.1.0".
QString VersionedProfileName(const char* profile);

// Opens the user's settings store.
std::unique_ptr<QSettings> OpenProgramSettings();

// Typed access to section "Settings". A value that is absent or not a number reads as its
// default; node ids and the COM index are brought into their ranges.
class ProgramSettings {
  public:
    explicit ProgramSettings(QSettings& store) : store_(store) {}

    // DEFFILESPATH: the configuration file last saved or chosen for loading; empty by default.
    QString FilesPath() const;
    void SetFilesPath(const QString& path);

    // DEFDRIVEMAP: the product code of the family to build at start; the first product code of
    // family k204 by default.
    std::uint32_t DriveMap() const;
    void SetDriveMap(std::uint32_t productCode);

    // DEFRS232COM, DEFRS232NODE, DEFCANNODE, each with the caller's current value as default.
    int SerialComIndex(int current) const;
    void SetSerialComIndex(int index);
    int SerialNodeId(int current) const;
    void SetSerialNodeId(int nodeId);
    int CanNodeId(int current) const;
    void SetCanNodeId(int nodeId);

    // SNVMAFTERDOWNLOAD and SNVMAFTERDOWNLOADMODIFIED: on (1) by default.
    bool SaveNvmAfterDownload() const;
    void SetSaveNvmAfterDownload(bool on);
    bool SaveNvmAfterDownloadModified() const;
    void SetSaveNvmAfterDownloadModified(bool on);

    // DEFHELPFILESPATH and DEFLOGFILESPATH: empty, or the caller's fallback, by default.
    QString HelpFilesPath(const QString& fallback = QString()) const;
    void SetHelpFilesPath(const QString& path);
    QString LogFilesPath() const;
    void SetLogFilesPath(const QString& path);

    // A profile value outside section "Settings" (the saved window layouts).
    QByteArray Profile(const QString& name) const;
    void SetProfile(const QString& name, const QByteArray& value);

  private:
    QString ReadString(const char* key) const;
    void WriteString(const char* key, const QString& value);
    int ReadInt(const char* key, int fallback) const;
    void WriteInt(const char* key, int value);

    QSettings& store_;
};
