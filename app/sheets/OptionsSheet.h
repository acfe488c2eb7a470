// The "Options" sheet of the Tools menu and the help folder of F1.
//
// The sheet lists its pages in a navigator on the left (it has one, "General") and has OK and
// Cancel but no Apply. The "General" page shows the two switches of the parameter download (store
// in the drive's non-volatile memory after "Download to drive" and after "Download modified to
// drive") and the help folder; OK writes all three to the settings (SNVMAFTERDOWNLOAD,
// SNVMAFTERDOWNLOADMODIFIED, DEFHELPFILESPATH), Cancel writes none.
//
// The help folder text of the program's run (HelpFolderText) starts empty; the page shows the
// setting, or that text while the setting is absent, and a folder chosen with "..." goes into the
// text at once, so it stays for the run even when the sheet is then cancelled.
//
// OpenHelpFolder opens the folder of DEFHELPFILESPATH in the desktop's file manager. Only an
// existing folder is opened, as a local folder URL through the folder opener: the setting can
// never start a program, open a file or reach a network address. Anything else gets an
// information box.
//
// Threads: GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QSettings;
class QUrl;

// Child ids (objectNames) of the "General" page's controls.
inline constexpr int kOptionSaveAfterDownloadId = 1153;
inline constexpr int kOptionSaveAfterDownloadModifiedId = 1154;
inline constexpr int kOptionHelpFolderEditId = 1299;
inline constexpr int kOptionBrowseHelpFolderId = 1298;

// The help folder text of the program's run.
QString& HelpFolderText();

class COptions_GeneralPage final : public QWidget {
    Q_OBJECT

  public:
    // Builds the page and fills it from the settings (OnInitDialog).
    explicit COptions_GeneralPage(QSettings& settings, QWidget* parent = nullptr);

    // Reads the settings into the controls: the help folder (with HelpFolderText as default, which
    // then takes the value shown) and the two switches, checked unless a stored value is 0.
    void OnInitDialog();
    // Writes the two switches (0 or 1) and the help folder text to the settings.
    void OnOK();
    // "...": a folder browser titled "Select a folder" starting at HelpFolderText; a chosen
    // folder goes into the edit and into HelpFolderText. Cancelling it changes nothing.
    void OnBrowseHelpFolder();

    QCheckBox* SaveAfterDownload() const { return saveAfterDownload_; }
    QCheckBox* SaveAfterDownloadModified() const { return saveAfterDownloadModified_; }
    QLineEdit* HelpFolder() const { return helpFolder_; }
    QPushButton* BrowseButton() const { return browse_; }

  private:
    QSettings& settings_;
    QCheckBox* saveAfterDownload_;
    QCheckBox* saveAfterDownloadModified_;
    QLineEdit* helpFolder_;
    QPushButton* browse_;
};

// Builds the "Options" sheet with its "General" page and runs it modally (RunModalDialog); the
// page writes the settings when the sheet ends with OK. Returns the sheet's result.
int RunOptionsSheet(QSettings& settings, QWidget* parent);

// Opens a local folder URL in the desktop's file manager; true when it was handed over.
using FolderOpener = std::function<bool(const QUrl& folder)>;

// Replaces the opener behind OpenHelpFolder (QDesktopServices::openUrl); null puts it back.
// Returns the opener installed before (null for the desktop's).
FolderOpener SetFolderOpener(FolderOpener opener);

// Opens the folder of DEFHELPFILESPATH when it is an existing folder; otherwise, or when the
// desktop cannot open it, shows an information box. True when the folder was opened.
bool OpenHelpFolder(QSettings& settings);
