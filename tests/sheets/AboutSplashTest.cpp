// The About box, the splash with its loader thread, and the transparent label drawn over a
// picture.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>

#include <atomic>

#include "ShellTestSupport.h"
#include "panes/NetExplorerPane.h"
#include "panes/OutputPane.h"
#include "sheets/AboutBox.h"
#include "shell/CommandIds.h"
#include "ui/PaneBorder.h"

namespace {

using namespace std::chrono_literals;

// Fixture with nothing of its own; each test uses ShellTest's helpers, such as StartSettled, the
// modal dialog handler, WaitFor and the recorded message boxes in boxes_.
class AboutSplashTest : public ShellTest {};

// A picture of one colour with a transparent label over it.
struct LabelOverPicture {
    // Owns the scene; picture and label are created as its children, so Qt deletes them when the
    // struct goes out of scope.
    QWidget parent;
    QLabel* picture;
    CTransparentStatic* label;

    // The picture fills the 200 by 80 parent and the label sits at 20,20 with size 160 by 30,
    // wholly over the picture. The picture is created first, so the label is stacked above it, and
    // showing the parent gives grab something painted.
    explicit LabelOverPicture(const QColor& colour) {
        parent.resize(200, 80);
        picture = new QLabel(&parent);
        picture->setGeometry(0, 0, 200, 80);
        SetPicture(colour);
        label = new CTransparentStatic(&parent);
        label->setGeometry(20, 20, 160, 30);
        parent.show();
    }
    // Puts a new solid pixmap on the picture only; the label is not told of the change, which the
    // first-paint test relies on.
    void SetPicture(const QColor& colour) {
        QPixmap pixmap(200, 80);
        pixmap.fill(colour);
        picture->setPixmap(pixmap);
    }
    // Grabs only the label's 160 by 30 area, so every pixel checked lies over the picture, never
    // over the bare parent.
    QImage Shot() const { return label->grab().toImage(); }
};

// Pixels of image that differ from colour.
int PixelsOtherThan(const QImage& image, const QColor& colour) {
    // Exact colour comparison, so antialiased glyph edges count too; 0 means every pixel is that
    // colour.
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += image.pixelColor(x, y) != colour ? 1 : 0;
        }
    }
    return count;
}

TEST_F(AboutSplashTest, AboutCommandShowsTheVersionAndSupportLinesInWhite) {
    CMainFrame& frame = StartSettled();
    bool shown = false;
    // Stands in for the modal run; returning Accepted closes the box as if confirmed, whatever
    // dialog arrives.
    SetModalDialogHandler([&](QDialog& dialog) {
        auto* about = dynamic_cast<CAboutDlg*>(&dialog);
        EXPECT_NE(about, nullptr);
        // Checks run only on a CAboutDlg; any other dialog fails the EXPECT above and is still
        // accepted.
        if (about != nullptr) {
            shown = true;
            EXPECT_EQ(about->windowTitle(), QStringLiteral("About Kinetra"));
            EXPECT_EQ(about->Label(kAboutVersionLabelId)->text(),
                      QStringLiteral("Version 1.8.1.0R - Halvorn specific compilation"));
            EXPECT_EQ(about->Label(kAboutMailLabelId)->text(), AboutMailLine());
            EXPECT_EQ(about->Label(kAboutWebLabelId)->text(), AboutWebLine());
            // Without these, two empty lines on both sides would pass the equality checks above.
            EXPECT_FALSE(AboutMailLine().isEmpty());
            EXPECT_FALSE(AboutWebLine().isEmpty());
            for (int id : {kAboutVersionLabelId, kAboutMailLabelId, kAboutWebLabelId}) {
                EXPECT_EQ(about->Label(id)->TextColor(), QColor(Qt::white));
            }
            // The picture label is found by object name, which is the picture id written as a
            // decimal number.
            auto* picture = about->findChild<QLabel*>(QString::number(kAboutPictureId));
            EXPECT_NE(picture, nullptr);
            EXPECT_FALSE(picture->pixmap().isNull());
        }
        return int{QDialog::Accepted};
    });
    frame.Action(kCmdAbout)->trigger();
    RestoreDialogs();
    // False means no CAboutDlg reached the handler during the trigger.
    EXPECT_TRUE(shown);
}

TEST_F(AboutSplashTest, TransparentLabelShowsThePictureBehindItsText) {
    LabelOverPicture view(Qt::red);
    view.label->setText(QStringLiteral("WWWW"));
    const QImage withText = view.Shot();
    // Wide W glyphs make sure some pixels differ from red.
    EXPECT_GT(PixelsOtherThan(withText, Qt::red), 0);  // the text
    // Around the text the picture shows through: the label's corner is red.
    EXPECT_EQ(withText.pixelColor(withText.width() - 1, withText.height() - 1), QColor(Qt::red));

    // A new text leaves no trace of the old one.
    view.label->setText(QString());
    // Clearing the text gives an all-red label, so no old glyphs remain painted over the picture.
    EXPECT_EQ(PixelsOtherThan(view.Shot(), Qt::red), 0);
}

TEST_F(AboutSplashTest, TransparentLabelKeepsThePictureOfItsFirstPaint) {
    LabelOverPicture view(Qt::red);
    view.label->setText(QStringLiteral("Kinetra"));
    // The first grab paints the label over red. After the picture turns blue, the cleared label is
    // still all red, so the background from that first paint is reused.
    view.Shot();
    view.SetPicture(Qt::blue);
    view.label->setText(QString());
    EXPECT_EQ(PixelsOtherThan(view.Shot(), Qt::red), 0);
}

TEST_F(AboutSplashTest, TransparentLabelTakesAnotherTextColour) {
    LabelOverPicture view(Qt::black);
    view.label->SetTextColor(Qt::green);
    view.label->setText(QStringLiteral("WWWW"));
    const QImage shot = view.Shot();
    bool green = false;
    for (int y = 0; y < shot.height() && !green; ++y) {
        for (int x = 0; x < shot.width() && !green; ++x) {
            // One pixel with green above 128 and red below 64 is enough; on black only green text
            // gives that, while white text has high red.
            green = shot.pixelColor(x, y).green() > 128 && shot.pixelColor(x, y).red() < 64;
        }
    }
    EXPECT_TRUE(green);
}

TEST_F(AboutSplashTest, SplashClosesConfirmedWhenTheInterfacesLoad) {
    // Atomic because the load function runs on the splash's loader thread.
    std::atomic<int> loads{0};
    CInitialSplash splash(
        nullptr,
        [&] {
            ++loads;
            return true;
        },
        0ms);
    // The loader starts on show, not on construction.
    EXPECT_FALSE(splash.LoaderStarted());
    splash.show();
    EXPECT_TRUE(splash.LoaderStarted());
    EXPECT_EQ(splash.windowTitle(), QStringLiteral("Kinetra"));
    EXPECT_EQ(splash.Label(kAboutStatusLabelId)->text(), QStringLiteral("Loading interfaces..."));
    EXPECT_EQ(splash.Label(kAboutVersionLabelId)->text(), AboutVersionLine());
    EXPECT_EQ(splash.Label(kAboutMailLabelId)->text(), AboutMailLine());
    EXPECT_EQ(splash.Label(kAboutWebLabelId)->text(), AboutWebLine());
    // With a zero delay loading starts at once, and the splash closes itself when the function
    // returns true.
    ASSERT_TRUE(WaitFor([&] { return !splash.isVisible(); }));
    EXPECT_EQ(splash.result(), QDialog::Accepted);
    EXPECT_EQ(loads.load(), 1);
    // A successful load shows no message box.
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(AboutSplashTest, SplashReportsInterfacesThatDoNotLoadAndClosesCancelled) {
    CInitialSplash splash(
        nullptr, [] { return false; }, 0ms);
    splash.show();
    ASSERT_TRUE(WaitFor([&] { return !splash.isVisible(); }));
    EXPECT_EQ(splash.result(), QDialog::Rejected);
    // A failed load shows exactly one error box and leaves the splash rejected.
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, QStringLiteral("Unable to load communication interfaces"));
    EXPECT_EQ(boxes_[0].icon, MessageBoxIcon::kError);
}

TEST_F(AboutSplashTest, SplashClosedDuringItsWaitLoadsNothing) {
    std::atomic<int> loads{0};
    {
        // Scoped so the splash is destroyed right after show, while it still waits out the default
        // delay; the load function then never runs.
        CInitialSplash splash(
            nullptr,
            [&] {
                ++loads;
                return true;
            },
            CInitialSplash::kDefaultLoadDelay);
        splash.show();
        EXPECT_TRUE(splash.LoaderStarted());
    }
    EXPECT_EQ(loads.load(), 0);
}

TEST_F(AboutSplashTest, SplashOfTheRunningProgramInitialisesNoTransportAgain) {
    StartSettled();
    // The start built its splash without showing it.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        EXPECT_EQ(dynamic_cast<CInitialSplash*>(window), nullptr);
    }
    // Reads the recorded transport calls afresh on each use, so later counts include calls made
    // after this point.
    const auto countOf = [](const std::string& name) {
        const std::vector<std::string> calls = TransportCalls();
        return std::count(calls.begin(), calls.end(), name);
    };
    // Baseline after the program's own start: one call of each.
    const auto can = countOf("can.getStackVersion");
    const auto serial = countOf("serial.initLibrary");
    EXPECT_EQ(can, 1);
    EXPECT_EQ(serial, 1);

    // With no load function passed, the splash still closes Accepted, and the counts below show
    // neither transport call was made again.
    CInitialSplash splash(nullptr, nullptr, 0ms);
    splash.show();
    ASSERT_TRUE(WaitFor([&] { return !splash.isVisible(); }));
    EXPECT_EQ(splash.result(), QDialog::Accepted);
    EXPECT_EQ(countOf("can.getStackVersion"), can);
    EXPECT_EQ(countOf("serial.initLibrary"), serial);
}

}  // namespace

namespace {

// Fixture with nothing of its own beyond ShellTest.
class PaneBorderTest : public ShellTest {};

TEST_F(PaneBorderTest, BorderedPanesHaveAOnePixelFrameAroundTheirContent) {
    CMainFrame& frame = StartSettled();
    frame.OnViewOutput();
    frame.OnViewRegisterGroups();
    frame.OnViewNetworkExplorer();
    ProcessEvents();
    // The last two panes are created from their dormant state rather than opened through the view
    // commands.
    QWidget* panes[] = {frame.OutputPane(), frame.RegisterGroupsPane(), frame.NetworkExplorer(),
                        frame.CreateDormantPaneWindow(kPaneLastErrors),
                        frame.CreateDormantPaneWindow(kPaneEnvironment)};
    for (QWidget* pane : panes) {
        ASSERT_NE(pane, nullptr);
        SCOPED_TRACE(pane->metaObject()->className());
        // At 200 by 120 a one pixel frame leaves contents from 1,1 with size 198 by 118, so
        // columns 0 and 199 and rows 0 and 119 are border.
        pane->resize(200, 120);
        EXPECT_EQ(pane->contentsRect(), QRect(1, 1, 198, 118));
        const QImage shot = pane->grab().toImage();
        // Left and top edge pixels, (0,0), (0,60) and (100,0), use PaneBorderColour with 1; right
        // and bottom, (199,60) and (100,119), use it with 0.
        EXPECT_EQ(shot.pixelColor(0, 0).rgb(), PaneBorderColour(pane->palette(), 1).rgb());
        EXPECT_EQ(shot.pixelColor(0, 60).rgb(), PaneBorderColour(pane->palette(), 1).rgb());
        EXPECT_EQ(shot.pixelColor(100, 0).rgb(), PaneBorderColour(pane->palette(), 1).rgb());
        EXPECT_EQ(shot.pixelColor(199, 60).rgb(), PaneBorderColour(pane->palette(), 0).rgb());
        EXPECT_EQ(shot.pixelColor(100, 119).rgb(), PaneBorderColour(pane->palette(), 0).rgb());
        // The content starts inside the border.
        for (QWidget* child : pane->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // Hidden children and separate windows are skipped; every other direct child must lie
            // within contentsRect.
            if (child->isVisible() && !child->isWindow()) {
                EXPECT_TRUE(pane->contentsRect().contains(child->geometry()))
                    << child->metaObject()->className();
            }
        }
    }
}

}  // namespace
