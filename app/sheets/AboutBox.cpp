// The About box, the splash and the transparent label.
#include "sheets/AboutBox.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QShowEvent>

#include "shell/KinetraApp.h"
#include "shell/ProgramSettings.h"
#include "shell/ShellMessages.h"
#include "ui/MessageBox.h"

namespace {

// The picture's size, which AddPicture also makes the dialog's fixed size.
constexpr int kPictureWidth = 420;
constexpr int kPictureHeight = 240;
constexpr int kLabelLeft = 20;
// 420 - 2 * 20 = 380, so every label keeps a 20-pixel margin on each side.
constexpr int kLabelWidth = kPictureWidth - 2 * kLabelLeft;
constexpr int kLabelHeight = 20;
constexpr int kStatusTop = 120;
constexpr int kVersionTop = 150;
// With a height of 20, the mail label at 180 and the web label at 200 sit edge to edge.
constexpr int kMailTop = 180;
constexpr int kWebTop = 200;
const QColor kWhite(255, 255, 255);
const QColor kPictureTop(24, 52, 96);
const QColor kPictureBottom(70, 120, 180);

// Fixing the dialog to the picture's size keeps the labels' absolute geometry on top of it. The
// picture must be added before the labels so it lies below them in the children order that
// PixelsUnder walks.
QLabel* AddPicture(QDialog& dialog) {
    auto* picture = new QLabel(&dialog);
    // Each child is named by its numeric id so that findChild can locate it.
    picture->setObjectName(QString::number(kAboutPictureId));
    picture->setPixmap(AboutPicture());
    picture->setGeometry(0, 0, kPictureWidth, kPictureHeight);
    picture->setAccessibleName(QStringLiteral("Kinetra"));
    dialog.setFixedSize(kPictureWidth, kPictureHeight);
    return picture;
}

CTransparentStatic* AddLabel(QDialog& dialog, int id, int top, const QString& text) {
    auto* label = new CTransparentStatic(&dialog);
    // Label(id) looks up the label by this name among the dialog's direct children.
    label->setObjectName(QString::number(id));
    label->setGeometry(kLabelLeft, top, kLabelWidth, kLabelHeight);
    label->setText(text);
    return label;
}

}  // namespace

QString AboutVersionLine() {
    // Version and release are joined with no separator between them.
    return QStringLiteral("Version ") + QLatin1String(kProgramVersion) + QLatin1String(kProgramRelease) +
           QStringLiteral(" - Halvorn specific compilation");
}

QString AboutMailLine() {
    return QStringLiteral("Support: support@halvorn.example");
}

QString AboutWebLine() {
    return QStringLiteral("Web: www.halvorn.example");
}

// Painted on each call: a vertical gradient from the top colour to the bottom colour, with the
// program name in 40-pixel bold white in the band from y 30 to 90.
QPixmap AboutPicture() {
    QPixmap picture(kPictureWidth, kPictureHeight);
    QPainter painter(&picture);
    QLinearGradient gradient(0, 0, 0, kPictureHeight);
    gradient.setColorAt(0, kPictureTop);
    gradient.setColorAt(1, kPictureBottom);
    painter.fillRect(picture.rect(), gradient);
    QFont font = painter.font();
    font.setPixelSize(40);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(kWhite);
    painter.drawText(QRect(kLabelLeft, 30, kLabelWidth, 60), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("Kinetra"));
    return picture;
}

// --- CTransparentStatic ------------------------------------------------------------------------

CTransparentStatic::CTransparentStatic(QWidget* parent) : QLabel(parent), textColour_(kWhite) {
    // The label does no background fill; paintEvent draws the pixels beneath it instead.
    setAutoFillBackground(false);
    SetTextColor(textColour_);
}

void CTransparentStatic::SetTextColor(const QColor& colour) {
    textColour_ = colour;
    QPalette palette = this->palette();
    // QLabel draws its text with the WindowText role, so the colour has to go through the palette.
    palette.setColor(QPalette::WindowText, colour);
    setPalette(palette);
    update();
}

// Renders what lies beneath the label into a pixmap of the label's size, so that the label looks
// transparent.
QPixmap CTransparentStatic::PixelsUnder() const {
    QWidget* parent = parentWidget();
    const QRect area = geometry();
    const qreal ratio = devicePixelRatioF();
    // Sized in device pixels and tagged with the ratio so the copy stays sharp on high-density
    // screens. It starts transparent wherever nothing gets drawn.
    QPixmap pixels(area.size() * ratio);
    pixels.setDevicePixelRatio(ratio);
    pixels.fill(Qt::transparent);
    // The parent's own background, then the siblings below us in stacking order (the picture);
    // we are not rendered ourselves.
    parent->render(&pixels, QPoint(), QRegion(area), QWidget::DrawWindowBackground);
    QPainter painter(&pixels);
    for (QObject* child : parent->children()) {
        // Stops at this label, so siblings later in the list, which are painted over it, are not
        // copied.
        if (child == this) {
            break;
        }
        auto* sibling = qobject_cast<QWidget*>(child);
        if (sibling == nullptr || sibling->isWindow() || !sibling->isVisible() ||
            !sibling->geometry().intersects(area)) {
            continue;
        }
        const QRect part = sibling->geometry().intersected(area);
        // The target offset moves the overlap into label coordinates; the source region is the
        // same overlap expressed in the sibling's own coordinates.
        sibling->render(&painter, part.topLeft() - area.topLeft(), QRegion(part.translated(-sibling->pos())),
                        QWidget::DrawWindowBackground | QWidget::DrawChildren);
    }
    return pixels;
}

void CTransparentStatic::paintEvent(QPaintEvent* event) {
    // The snapshot is taken on the first paint that has a parent and reused while it is not null,
    // so later changes beneath the label do not show through.
    if (snapshot_.isNull() && parentWidget() != nullptr) {
        snapshot_ = PixelsUnder();
    }
    {
        QPainter painter(this);
        painter.drawPixmap(rect(), snapshot_);
    }
    QLabel::paintEvent(event);
}

// --- About box -------------------------------------------------------------------------------------

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Kinetra"));
    setObjectName(QStringLiteral("100"));
    AddPicture(*this);
    AddLabel(*this, kAboutVersionLabelId, kVersionTop, AboutVersionLine());
    AddLabel(*this, kAboutMailLabelId, kMailTop, AboutMailLine());
    AddLabel(*this, kAboutWebLabelId, kWebTop, AboutWebLine());
}

CTransparentStatic* CAboutDlg::Label(int id) const {
    // Null when no direct child carries that id as its name.
    return findChild<CTransparentStatic*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

// --- splash ------------------------------------------------------------------------------------------

CInitialSplash::CInitialSplash(QWidget* parent, Loader loader, std::chrono::milliseconds loadDelay)
    : QDialog(parent, Qt::SplashScreen | Qt::FramelessWindowHint),
      load_(loader ? std::move(loader) : Loader(&CInitialSplash::LoadCommunicationInterfaces)),
      delay_(loadDelay) {
    setObjectName(QStringLiteral("188"));
    AddPicture(*this);
    // The splash labels start empty; OnInitDialog fills them on the first show.
    AddLabel(*this, kAboutStatusLabelId, kStatusTop, QString());
    AddLabel(*this, kAboutVersionLabelId, kVersionTop, QString());
    AddLabel(*this, kAboutMailLabelId, kMailTop, QString());
    AddLabel(*this, kAboutWebLabelId, kWebTop, QString());
}

CInitialSplash::~CInitialSplash() {
    {
        // stopping_ is set under the mutex so the waiting thread's predicate cannot miss it.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // If the load has already started, destruction waits until load_ returns.
    if (loader_.joinable()) {
        loader_.join();
    }
}

CTransparentStatic* CInitialSplash::Label(int id) const {
    return findChild<CTransparentStatic*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

bool CInitialSplash::LoadCommunicationInterfaces() {
    const std::int32_t can = InitLinkTransportOnce(kTransportCan);
    const std::int32_t serial = InitLinkTransportOnce(kTransportSerial);
    // Both transports are initialised before the results are combined, so a failed CAN init still
    // lets serial run. Example: can 0 and serial -1 give false.
    return can >= 0 && serial >= 0;
}

void CInitialSplash::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Runs only once, so showing the splash again cannot assign a second thread to a joinable
    // loader_, which would call std::terminate.
    if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
    }
}

void CInitialSplash::OnInitDialog() {
    setWindowTitle(QStringLiteral("Kinetra"));
    Label(kAboutVersionLabelId)->setText(AboutVersionLine());
    Label(kAboutMailLabelId)->setText(AboutMailLine());
    Label(kAboutWebLabelId)->setText(AboutWebLine());
    Label(kAboutStatusLabelId)->setText(QStringLiteral("Loading interfaces..."));
    // The worker gets a window handle rather than the widget, and it reports back only by posting
    // a message.
    loader_ = std::thread(&CInitialSplash::LoaderMain, this, WindowHandle(this));
}

void CInitialSplash::LoaderMain(WindowHandle dialog) {
    {
        std::unique_lock lock(mutex_);
        // Returns true when stopping_ is set before or during the delay. A timeout gives false,
        // and the load then runs outside the lock.
        if (wake_.wait_for(lock, delay_, [this] { return stopping_; })) {
            return;  // the dialog goes away: nothing is loaded for it
        }
    }
    const bool loaded = load_();
    // Posting hands the result to the GUI thread, where event() closes the dialog.
    PostWindowMessage(dialog, loaded ? WM_SPLASH_LOAD_DONE : WM_SPLASH_LOAD_FAILED, 0, 0);
}

bool CInitialSplash::event(QEvent* event) {
    if (event->type() != WindowMessageEvent::EventType()) {
        return QDialog::event(event);
    }
    auto* message = static_cast<WindowMessageEvent*>(event);
    // On failure an error box is shown before the dialog rejects; on success it accepts.
    if (message->id() == WM_SPLASH_LOAD_FAILED) {
        ShowMessageBox(QStringLiteral("Unable to load communication interfaces"), MessageBoxIcon::kError);
        reject();
    } else if (message->id() == WM_SPLASH_LOAD_DONE) {
        accept();
    }
    // Every window message is consumed here, including ids this handler does not act on.
    return true;
}
