// The "Options" sheet, its "General" page and the help folder.
#include "sheets/OptionsSheet.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "shell/ProgramSettings.h"
#include "ui/FileDialogs.h"
#include "ui/MessageBox.h"
#include "ui/ModalDialogs.h"

namespace {

// Fixed width of the page navigator, in pixels.
constexpr int kNavigatorWidth = 120;

FolderOpener& Opener() {
    // Empty until SetFolderOpener installs one; an empty opener means the desktop's.
    static FolderOpener opener;
    return opener;
}

QString Quoted(const QString& text) {
    // Wraps a path in double quotes for the message boxes.
    return QLatin1Char('"') + text + QLatin1Char('"');
}

}  // namespace

QString& HelpFolderText() {
    // Shared by the page and the browser for the whole run; it starts empty.
    static QString text;
    return text;
}

// --- "General" page ----------------------------------------------------------------------------

COptions_GeneralPage::COptions_GeneralPage(QSettings& settings, QWidget* parent)
    : QWidget(parent), settings_(settings) {
    setObjectName(QStringLiteral("261"));
    setWindowTitle(QStringLiteral("General"));

    auto* saveGroup = new QGroupBox(QStringLiteral("Save"), this);
    saveAfterDownload_ = new QCheckBox(
        QStringLiteral("Save to non-volatile memory automatically after download to drive"), saveGroup);
    saveAfterDownloadModified_ = new QCheckBox(
        QStringLiteral(
            "Save to non-volatile memory automatically after download modified parameters to drive"),
        saveGroup);
    auto* saveLayout = new QVBoxLayout(saveGroup);
    saveLayout->addWidget(saveAfterDownload_);
    saveLayout->addWidget(saveAfterDownloadModified_);

    auto* helpGroup = new QGroupBox(QStringLiteral("Help files"), this);
    auto* helpLabel = new QLabel(QStringLiteral("Help folder (opened on F1 key pressed event):"), helpGroup);
    helpFolder_ = new QLineEdit(helpGroup);
    helpLabel->setBuddy(helpFolder_);
    browse_ = new QPushButton(QStringLiteral("..."), helpGroup);
    auto* helpRow = new QHBoxLayout;
    helpRow->addWidget(helpFolder_, 1);
    helpRow->addWidget(browse_);
    auto* helpLayout = new QVBoxLayout(helpGroup);
    helpLayout->addWidget(helpLabel);
    helpLayout->addLayout(helpRow);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(saveGroup);
    layout->addWidget(helpGroup);
    layout->addStretch(1);

    const std::pair<QWidget*, int> ids[] = {
        {saveAfterDownload_, kOptionSaveAfterDownloadId},
        {saveAfterDownloadModified_, kOptionSaveAfterDownloadModifiedId},
        {helpFolder_, kOptionHelpFolderEditId},
        {browse_, kOptionBrowseHelpFolderId},
    };
    // Each listed control's objectName is its id in decimal text.
    for (const auto& [control, id] : ids) {
        control->setObjectName(QString::number(id));
    }
    saveAfterDownload_->setAccessibleName(saveAfterDownload_->text());
    saveAfterDownloadModified_->setAccessibleName(saveAfterDownloadModified_->text());
    helpFolder_->setAccessibleName(helpLabel->text());
    browse_->setAccessibleName(QStringLiteral("Select a folder"));
    browse_->setToolTip(browse_->accessibleName());

    connect(browse_, &QPushButton::clicked, this, &COptions_GeneralPage::OnBrowseHelpFolder);
    // Filled last, once every control exists.
    OnInitDialog();
}

void COptions_GeneralPage::OnInitDialog() {
    ProgramSettings settings(settings_);
    // The setting, or the run's text when it is absent, becomes the run's text as well as the
    // edit's.
    HelpFolderText() = settings.HelpFilesPath(HelpFolderText());
    helpFolder_->setText(HelpFolderText());
    // An absent value, and any value but 0, checks the box.
    saveAfterDownload_->setChecked(settings.SaveNvmAfterDownload());
    saveAfterDownloadModified_->setChecked(settings.SaveNvmAfterDownloadModified());
}

void COptions_GeneralPage::OnOK() {
    ProgramSettings settings(settings_);
    settings.SetSaveNvmAfterDownload(saveAfterDownload_->isChecked());
    settings.SetSaveNvmAfterDownloadModified(saveAfterDownloadModified_->isChecked());
    // The edit's text is written as typed, untrimmed; the run's text is not changed here.
    settings.SetHelpFilesPath(helpFolder_->text());
}

void COptions_GeneralPage::OnBrowseHelpFolder() {
    FileDialogRequest request;
    request.directory = true;
    request.title = QStringLiteral("Select a folder");
    // The browser starts at the run's text, not at text typed into the edit since.
    request.folder = HelpFolderText();
    request.owner = this;
    const QString folder = RunFileDialog(request);
    // An empty result means the browser was cancelled.
    if (folder.isEmpty()) {
        return;
    }
    helpFolder_->setText(folder);
    HelpFolderText() = folder;
}

// --- the sheet -----------------------------------------------------------------------------------

int RunOptionsSheet(QSettings& settings, QWidget* parent) {
    // The sheet lives on the stack until the modal run returns; the lambdas below capture it by
    // reference and every child is owned by it.
    QDialog sheet(parent);
    sheet.setWindowTitle(QStringLiteral("Options"));

    auto* navigator = new QListWidget(&sheet);
    navigator->setAccessibleName(QStringLiteral("Pages"));
    navigator->setFixedWidth(kNavigatorWidth);
    auto* pages = new QStackedWidget(&sheet);
    auto* general = new COptions_GeneralPage(settings, pages);
    pages->addWidget(general);
    navigator->addItem(general->windowTitle());
    navigator->setCurrentRow(0);
    // Each navigator row shows the page of the same index.
    QObject::connect(navigator, &QListWidget::currentRowChanged, pages, &QStackedWidget::setCurrentIndex);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &sheet);
    for (QAbstractButton* button : buttons->buttons()) {
        button->setAccessibleName(button->text().remove(QLatin1Char('&')));
    }
    // The page writes the settings before accept, so they are stored when the sheet returns;
    // Cancel only rejects.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &sheet, [&sheet, general] {
        general->OnOK();
        sheet.accept();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &sheet, &QDialog::reject);

    auto* body = new QHBoxLayout;
    body->addWidget(navigator);
    body->addWidget(pages, 1);
    auto* layout = new QVBoxLayout(&sheet);
    layout->addLayout(body, 1);
    layout->addWidget(buttons);

    return RunModalDialog(sheet);
}

// --- help folder ---------------------------------------------------------------------------------

FolderOpener SetFolderOpener(FolderOpener opener) {
    // The previous opener is moved out before the new one goes in, so the caller gets it back; an
    // empty opener restores the desktop's.
    FolderOpener previous = std::move(Opener());
    Opener() = std::move(opener);
    return previous;
}

bool OpenHelpFolder(QSettings& store) {
    const QString folder = ProgramSettings(store).HelpFilesPath();
    // Text of only spaces counts as no folder.
    if (folder.trimmed().isEmpty()) {
        ShowMessageBox(
            QStringLiteral("No help folder is set. Choose one under Options... in the Tools menu."),
            MessageBoxIcon::kInformation);
        return false;
    }
    // Only a folder that exists is handed over, as a local folder: the text never names a
    // program, a file or a network address to the desktop.
    const QFileInfo info(folder);
    // isDir is false for a missing path and for a file.
    if (!info.isDir()) {
        ShowMessageBox(QStringLiteral("The help folder %1 is not an existing folder.").arg(Quoted(folder)),
                       MessageBoxIcon::kInformation);
        return false;
    }
    // The canonical path is absolute, with links and ".." resolved, and becomes a file URL; the
    // messages still show the text as stored.
    const QUrl url = QUrl::fromLocalFile(info.canonicalFilePath());
    const FolderOpener& opener = Opener();
    // An installed opener is used instead of the desktop.
    const bool opened = opener ? opener(url) : QDesktopServices::openUrl(url);
    if (!opened) {
        ShowMessageBox(QStringLiteral("The help folder %1 cannot be opened.").arg(Quoted(folder)),
                       MessageBoxIcon::kInformation);
    }
    return opened;
}
