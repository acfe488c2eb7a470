// The application object: starts the drive link's two transports, creates the document and the
// main frame, shows the frame maximised and makes it the receiver of the link's messages; at exit
// it disconnects a connected drive and closes both transports. It also carries the program-wide
// state many parts share (the message log, the loaded drive family, the drive scaling, the
// tuning pages' inputs, whether the connected drive is set up).
//
// The Qt application (QApplication) is created by main before the application object and runs
// the event loop; RunKinetra ties the two together.
//
// Threads: GUI thread only, apart from the message log, which any thread may append to through
// AddMessage (MessageLog.h).
#pragma once

#include <QString>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "kinetra/link/LinkConstants.h"
#include "kinetra/scaling/DriveScaling.h"
#include "messagelog/MessageLog.h"
#include "tuning/TuningInputs.h"

class CKinetraDoc;
class CMainFrame;
class QApplication;
class QSettings;

class CKinetraApp final {
  public:
    // The settings store; null opens the user's (OpenProgramSettings). Becomes the application
    // object that KinetraApp() returns.
    explicit CKinetraApp(std::unique_ptr<QSettings> settings = nullptr);
    ~CKinetraApp();
    CKinetraApp(const CKinetraApp&) = delete;
    CKinetraApp& operator=(const CKinetraApp&) = delete;

    // Starts the program: keeps the start-up folder, initialises the CAN and then the serial
    // transport (InitLinkTransportOnce), creates the document (title "Default") and the main frame, shows the
    // frame maximised and hands it to the drive link. A splash (CInitialSplash) is built for the time of the
    // start but not shown. False when the program cannot run; StartupError() then says why in one line.
    bool InitInstance();

    // Ends the program after the event loop: destroys the frame if it still exists, disconnects a
    // connected drive, closes the CAN and then the serial transport. Returns loopResult, the event
    // loop's exit code.
    int ExitInstance(int loopResult);

    const QString& StartupError() const { return startupError_; }

    CMainFrame* MainFrame() const { return frame_.get(); }
    CKinetraDoc* Document() const { return document_.get(); }
    QSettings& Settings() const { return *settings_; }

    // The message log's rows; shown by the frame's output pane and installed as the program's log
    // when the frame is created.
    MessageLogModel& MessageLogRows() { return messageLog_; }

    // --- program-wide state --------------------------------------------------------------------

    // The working folder at start-up; base folder of the register help pages.
    QString StartupFolder;
    // Product code of the family whose dictionary is loaded (0: none yet from a drive).
    std::uint32_t LoadedProductCode = 0;
    // Firmware version text of the drive the dictionary was loaded for.
    QString LoadedFirmwareVersion;
    // The connected drive's hardware scaling values.
    ::DriveScaling DriveScaling{};
    // The last inputs of the loop-tuning pages, at their defaults when the program starts.
    ::TuningInputs TuningInputs{};
    // Full path of the loaded family's defaults file (beside the program); empty at start.
    QString DefaultsFileName;
    // 1 after the set-up that follows a connection, 0 after a disconnection; enables the drive
    // commands.
    int DriveReady = 0;

  private:
    std::unique_ptr<QSettings> settings_;
    MessageLogModel messageLog_;
    std::unique_ptr<CKinetraDoc> document_;
    std::unique_ptr<CMainFrame> frame_;
    QString startupError_;
};

// The application object, or null while there is none.
CKinetraApp* KinetraApp();

// Initialises a transport's library (LinkInit) the first time it is asked for since the last
// CloseLinkTransport; later calls return the first call's result and initialise nothing again.
// Any thread.
std::int32_t InitLinkTransportOnce(Transport transport);
// Closes a transport's library (LinkClose), so that the next InitLinkTransportOnce initialises it.
std::int32_t CloseLinkTransport(Transport transport);

// Names the Qt application ("Kinetra", organisation "Orvalis"), starts the application object,
// runs the event loop and ends the program. A failed start writes one line to errors and returns
// a non-zero status; otherwise the event loop's exit code.
int RunKinetra(QApplication& application, std::FILE* errors);
