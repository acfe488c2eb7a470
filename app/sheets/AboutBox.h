// The About box, the start-up splash and the transparent label they draw their texts with.
//
// CTransparentStatic is a text label drawn over the picture behind it: at its first paint it keeps
// a snapshot of its parent's pixels under it (siblings such as the picture included) and from then
// on paints that snapshot and its text over it, so a changed text leaves no trace of the old one.
// The snapshot is taken once and never renewed. Its text is white unless SetTextColor says
// otherwise.
//
// CAboutDlg ("About Kinetra") shows the program's picture with the version line and the two
// support lines.
//
// CInitialSplash is a caption-less dialog in the same style. The application builds one at the
// start of its start-up and destroys it at the end without showing it. Shown, it writes
// "Loading interfaces..." and starts its loader thread, which waits (3000 ms unless the
// constructor says otherwise), runs the loader (by default InitLinkTransportsOnce of both
// transports, which initialises nothing a second time) and posts WM_SPLASH_LOAD_FAILED or
// WM_SPLASH_LOAD_DONE to the dialog. On the first the dialog shows "Unable to load communication
// interfaces" and closes as cancelled; on the second it closes as confirmed.
//
// Threads: GUI thread, apart from the splash's loader thread, which runs the loader and posts one
// message. The splash's destructor stops the wait at once and joins the thread.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPixmap>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "kinetra/link/WindowMessage.h"

// Child ids (objectNames) of the About box's and the splash's controls.
inline constexpr int kAboutPictureId = 1301;
inline constexpr int kAboutStatusLabelId = 1002;
inline constexpr int kAboutVersionLabelId = 1003;
inline constexpr int kAboutMailLabelId = 1005;
inline constexpr int kAboutWebLabelId = 1006;

// "Version 1.8.1.0R - Halvorn specific compilation".
QString AboutVersionLine();
// The support lines of the About box and the splash.
QString AboutMailLine();
QString AboutWebLine();

// The picture behind the About box's and the splash's texts.
QPixmap AboutPicture();

class CTransparentStatic final : public QLabel {
    Q_OBJECT

  public:
    explicit CTransparentStatic(QWidget* parent = nullptr);

    void SetTextColor(const QColor& colour);
    QColor TextColor() const { return textColour_; }
    // The parent's pixels kept at the first paint; null before.
    const QPixmap& Snapshot() const { return snapshot_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    // The parent's pixels under the control: its background and the siblings below the control.
    QPixmap PixelsUnder() const;

    QPixmap snapshot_;
    QColor textColour_;
};

class CAboutDlg final : public QDialog {
    Q_OBJECT

  public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    CTransparentStatic* Label(int id) const;
};

class CInitialSplash final : public QDialog {
    Q_OBJECT

  public:
    // Whether the communication interfaces loaded; runs on the loader thread.
    using Loader = std::function<bool()>;

    static constexpr std::chrono::milliseconds kDefaultLoadDelay{3000};

    // A null loader uses LoadCommunicationInterfaces.
    explicit CInitialSplash(QWidget* parent = nullptr, Loader loader = nullptr,
                            std::chrono::milliseconds loadDelay = kDefaultLoadDelay);
    ~CInitialSplash() override;

    CTransparentStatic* Label(int id) const;
    // The loader thread was started (the dialog was shown).
    bool LoaderStarted() const { return loader_.joinable(); }

    // Initialises the CAN and the serial transport through InitLinkTransportsOnce: false when
    // either failed.
    static bool LoadCommunicationInterfaces();

  protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

  private:
    void OnInitDialog();
    void LoaderMain(WindowHandle dialog);

    Loader load_;
    std::chrono::milliseconds delay_;
    std::thread loader_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool initialised_ = false;
};
