// Section "Settings" of the program's settings store.
#include "shell/ProgramSettings.h"

#include <algorithm>

#include "kinetra/families/ProductCodes.h"
#include "kinetra/link/LinkConstants.h"

namespace {

// Booleans are stored as these two ints. On reading, any non-zero value counts as on.
constexpr int kOff = 0;
constexpr int kOn = 1;

// Keys of section "Settings" use QSettings' group separator, e.g. SettingKey(kSettingCanNodeId)
// gives "Settings/DEFCANNODE".
QString SettingKey(const char* key) {
    return QLatin1String(kSettingsSection) + QLatin1Char('/') + QLatin1String(key);
}

// Clamps into kMinNodeId..kMaxNodeId, so a stored value below the minimum reads as the minimum and
// one above the maximum reads as the maximum.
int NodeIdInRange(int nodeId) {
    return std::clamp(nodeId, static_cast<int>(kMinNodeId), static_cast<int>(kMaxNodeId));
}

}  // namespace

// The version text follows the profile name directly, with no separator.
QString VersionedProfileName(const char* profile) {
    return QLatin1String(profile) + QLatin1String(kProgramVersion);
}

// Uses the native format at user scope, keyed by the organisation and application constants. The
// caller owns the returned store. ProgramSettings only holds a reference to it, so the store must
// outlive every ProgramSettings built on it.
std::unique_ptr<QSettings> OpenProgramSettings() {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QLatin1String(kSettingsOrganization),
                                       QLatin1String(kSettingsApplication));
}

QString ProgramSettings::ReadString(const char* key) const {
    return store_.value(SettingKey(key)).toString();
}

void ProgramSettings::WriteString(const char* key, const QString& value) {
    store_.setValue(SettingKey(key), value);
}

int ProgramSettings::ReadInt(const char* key, int fallback) const {
    // toInt fails for an absent key or non-numeric text, and the fallback is then returned. A
    // stored "0" is a valid 0, not a failure.
    bool ok = false;
    const int value = store_.value(SettingKey(key)).toInt(&ok);
    return ok ? value : fallback;
}

void ProgramSettings::WriteInt(const char* key, int value) {
    store_.setValue(SettingKey(key), value);
}

QString ProgramSettings::FilesPath() const {
    return ReadString(kSettingFilesPath);
}

void ProgramSettings::SetFilesPath(const QString& path) {
    WriteString(kSettingFilesPath, path);
}

// The value round-trips through int, so a code with its top bit set is written as a negative int
// and cast back to the same bits.
std::uint32_t ProgramSettings::DriveMap() const {
    // Stored as the int of the product code's bits.
    return static_cast<std::uint32_t>(ReadInt(kSettingDriveMap, static_cast<int>(kProductCodeK204First)));
}

void ProgramSettings::SetDriveMap(std::uint32_t productCode) {
    WriteInt(kSettingDriveMap, static_cast<int>(productCode));
}

// The caller's current index is the default when no value is stored. Whatever is read is clamped
// to 0..255, e.g. a stored 300 reads as 255.
int ProgramSettings::SerialComIndex(int current) const {
    return std::clamp(ReadInt(kSettingSerialComIndex, current), kMinComIndex, kMaxComIndex);
}

void ProgramSettings::SetSerialComIndex(int index) {
    // Setters store the value unclamped; clamping happens only on reading.
    WriteInt(kSettingSerialComIndex, index);
}

int ProgramSettings::SerialNodeId(int current) const {
    return NodeIdInRange(ReadInt(kSettingSerialNodeId, current));
}

void ProgramSettings::SetSerialNodeId(int nodeId) {
    WriteInt(kSettingSerialNodeId, nodeId);
}

int ProgramSettings::CanNodeId(int current) const {
    return NodeIdInRange(ReadInt(kSettingCanNodeId, current));
}

void ProgramSettings::SetCanNodeId(int nodeId) {
    WriteInt(kSettingCanNodeId, nodeId);
}

bool ProgramSettings::SaveNvmAfterDownload() const {
    // Defaults to on: an absent or non-numeric entry reads true. Only a stored 0 reads false, and
    // a stored 2 reads true.
    return ReadInt(kSettingSaveNvmAfterDownload, kOn) != kOff;
}

void ProgramSettings::SetSaveNvmAfterDownload(bool on) {
    WriteInt(kSettingSaveNvmAfterDownload, on ? kOn : kOff);
}

bool ProgramSettings::SaveNvmAfterDownloadModified() const {
    return ReadInt(kSettingSaveNvmAfterDownloadModified, kOn) != kOff;
}

void ProgramSettings::SetSaveNvmAfterDownloadModified(bool on) {
    WriteInt(kSettingSaveNvmAfterDownloadModified, on ? kOn : kOff);
}

QString ProgramSettings::HelpFilesPath(const QString& fallback) const {
    // Unlike ReadString, the fallback is passed to QSettings::value. It therefore applies only
    // when the key is absent, and a value that is present but empty stays empty.
    return store_.value(SettingKey(kSettingHelpFilesPath), fallback).toString();
}

void ProgramSettings::SetHelpFilesPath(const QString& path) {
    WriteString(kSettingHelpFilesPath, path);
}

QString ProgramSettings::LogFilesPath() const {
    return ReadString(kSettingLogFilesPath);
}

void ProgramSettings::SetLogFilesPath(const QString& path) {
    WriteString(kSettingLogFilesPath, path);
}

QByteArray ProgramSettings::Profile(const QString& name) const {
    // Profile names are used as given, without the section prefix the other accessors add. An
    // absent name gives an empty array.
    return store_.value(name).toByteArray();
}

void ProgramSettings::SetProfile(const QString& name, const QByteArray& value) {
    store_.setValue(name, value);
}
