// The application object: start-up and exit.
#include "shell/KinetraApp.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QSettings>

#include <mutex>
#include <optional>

#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/link/DriveLink.h"
#include "sheets/AboutBox.h"
#include "shell/KinetraDoc.h"
#include "shell/MainFrame.h"
#include "shell/ProgramSettings.h"

namespace {

CKinetraApp* theApp = nullptr;

// The program's name (the title of its windows and boxes) and the settings' organisation.
constexpr char kApplicationName[] = "Kinetra";

constexpr int kStartFailedStatus = 1;

// The results of the transports' initialisations since they were last closed.
std::mutex transportInitMutex;
std::optional<std::int32_t> transportInitResult[kTransportNone];

bool IsLinkTransport(Transport transport) {
    return transport == kTransportCan || transport == kTransportSerial;
}

}  // namespace

std::int32_t InitLinkTransportOnce(Transport transport) {
    if (!IsLinkTransport(transport)) {
        return LinkInit(transport);
    }
    const std::lock_guard lock(transportInitMutex);
    std::optional<std::int32_t>& result = transportInitResult[transport];
    if (!result) {
        result = LinkInit(transport);
    }
    return *result;
}

std::int32_t CloseLinkTransport(Transport transport) {
    if (IsLinkTransport(transport)) {
        const std::lock_guard lock(transportInitMutex);
        transportInitResult[transport].reset();
    }
    return LinkClose(transport);
}

CKinetraApp* KinetraApp() {
    return theApp;
}

CKinetraApp::CKinetraApp(std::unique_ptr<QSettings> settings)
    : settings_(settings ? std::move(settings) : OpenProgramSettings()) {
    theApp = this;
}

CKinetraApp::~CKinetraApp() {
    frame_.reset();
    document_.reset();
    if (MessageLog() == &messageLog_) {
        InstallMessageLog(nullptr);
    }
    if (theApp == this) {
        theApp = nullptr;
    }
}

bool CKinetraApp::InitInstance() {
    // Built and dropped again at the end of the start, never shown.
    const CInitialSplash splash;
    StartupFolder = QDir::currentPath();
    if (StartupFolder.isEmpty()) {
        startupError_ = QStringLiteral("the working folder cannot be determined");
        return false;
    }

    const std::int32_t can = InitLinkTransportOnce(kTransportCan);
    if (can < 0) {
        startupError_ = QStringLiteral("the CAN transport did not initialise (code %1)").arg(can);
        return false;
    }
    const std::int32_t serial = InitLinkTransportOnce(kTransportSerial);
    if (serial < 0) {
        startupError_ = QStringLiteral("the serial transport did not initialise (code %1)").arg(serial);
        return false;
    }

    document_ = std::make_unique<CKinetraDoc>();
    frame_ = std::make_unique<CMainFrame>(*this, *document_, *settings_);
    document_->OnNewDocument();

    // The screen's working area first: without a window manager "maximised" alone changes nothing.
    if (const QScreen* screen = frame_->screen()) {
        frame_->setGeometry(screen->availableGeometry());
    }
    frame_->showMaximized();
    if (LinkSetNotifyWindow(frame_->Handle()) < 0) {
        startupError_ = QStringLiteral("the main window cannot receive the drive link's messages");
        return false;
    }
    return true;
}

int CKinetraApp::ExitInstance(int loopResult) {
    frame_.reset();
    // A connected drive is disconnected before its transport closes, so that neither the node
    // nor the stack is left running; the frame is gone, so the link's connection message is
    // dropped.
    if (CurrentTransport.load() != kTransportNone) {
        LinkDisconnect();
        DriveReady = 0;
        ConnectedDriveInfo = nullptr;
    }
    CloseLinkTransport(kTransportCan);
    CloseLinkTransport(kTransportSerial);
    settings_->sync();
    return loopResult;
}

int RunKinetra(QApplication& application, std::FILE* errors) {
    QApplication::setApplicationName(QLatin1String(kApplicationName));
    QApplication::setOrganizationName(QLatin1String(kSettingsOrganization));
    QApplication::setApplicationVersion(QLatin1String(kProgramVersion));

    CKinetraApp app;
    if (!app.InitInstance()) {
        // The exit steps run after a failed start too, so whatever was opened is closed.
        app.ExitInstance(kStartFailedStatus);
        std::fprintf(errors, "kinetra: %s\n", qUtf8Printable(app.StartupError()));
        return kStartFailedStatus;
    }
    return app.ExitInstance(application.exec());
}
