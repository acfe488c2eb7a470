// Dialogs fitted to the screen: a minimum at which every control is whole, following the content;
// word-wrapped texts that widen the minimum to keep it on the screen; content that cannot shrink
// into the screen scrolls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ShellTestSupport.h"
#include "ui/DialogFit.h"

using ::testing::IsEmpty;

namespace {

// The title-bar height FitsOn adds to the client height, taken from TestScreen so the test and the
// screen agree on it.
constexpr int kTitleBar = TestScreen::kTitleBar;

// The room the dialog's client area has on screen, as a person's screen shows it.
bool FitsOn(const QSize& size, const TestScreen& screen) {
    // Both limits must hold. For example, on an 800x600 area, a 790x590 client fits only when
    // kTitleBar is at most 10.
    return size.width() <= screen.Area().width() && size.height() + kTitleBar <= screen.Area().height();
}

TEST(DialogFitTest, TheMinimumFollowsTheContent) {
    const TestScreen screen;
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* text = new QLabel(QStringLiteral("Short"), &dialog);
    layout->addWidget(text);
    layout->addWidget(new QPushButton(QStringLiteral("Ok"), &dialog));
    // The 100x60 start size is smaller than the label and button need. An empty LayoutFaults list
    // shows that the fitted minimum still leaves every control whole.
    FitDialogToScreen(dialog, QSize(100, 60));
    EXPECT_THAT(LayoutFaults(dialog), IsEmpty());
    const QSize before = dialog.minimumSize();

    text->setText(QStringLiteral("A text much longer than the one the dialog opened with"));
    // The new text's size reaches the layout through posted events, so they run before the minimum
    // is compared.
    ProcessEvents();
    EXPECT_GT(dialog.minimumWidth(), before.width());
    // Shrinking to the new minimum checks that the wider minimum still keeps every control whole.
    dialog.resize(dialog.minimumSize());
    EXPECT_THAT(LayoutFaults(dialog), IsEmpty());
}

TEST(DialogFitTest, WrappedTextsWidenTheMinimumToStayOnTheScreen) {
    // Only 400 pixels high, with 250 of them taken by the tall widget, so the wrapped text must
    // become wide to keep its height small.
    const TestScreen screen(QRect(0, 0, 1024, 400));
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    QString words;
    for (int i = 0; i < 60; ++i) {
        words += QStringLiteral("wrapped words ");
    }
    auto* text = new QLabel(words, &dialog);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* tall = new QWidget(&dialog);
    tall->setMinimumSize(200, 250);
    layout->addWidget(tall);
    // A zero start size leaves the minimum to be set by the content and the screen alone.
    FitDialogToScreen(dialog, QSize(0, 0));
    EXPECT_TRUE(FitsOn(dialog.minimumSize(), screen))
        << dialog.minimumWidth() << "x" << dialog.minimumHeight();
    // The layout's own minimum lets a word-wrapped label be narrow. A larger dialog minimum shows
    // width was added to cut the text's height.
    EXPECT_GT(dialog.minimumWidth(), layout->totalMinimumSize().width()) << "widened for the text";
    // Widening is enough here, so no scroll area may be added.
    EXPECT_EQ(dialog.findChild<QScrollArea*>(), nullptr);
    dialog.resize(dialog.minimumSize());
    EXPECT_THAT(LayoutFaults(dialog), IsEmpty());
}

// The 1200x900 widget cannot shrink, so on an 800x600 screen only scrolling can keep the dialog on
// screen.
TEST(DialogFitTest, ContentThatCannotShrinkIntoTheScreenScrolls) {
    const TestScreen screen(QRect(0, 0, 800, 600));
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* big = new QWidget(&dialog);
    big->setMinimumSize(1200, 900);
    layout->addWidget(big);
    auto* ok = new QPushButton(QStringLiteral("Ok"), &dialog);
    layout->addWidget(ok);
    FitDialogToScreen(dialog, QSize(1300, 1000));
    EXPECT_TRUE(FitsOn(dialog.size(), screen)) << dialog.width() << "x" << dialog.height();
    EXPECT_TRUE(FitsOn(dialog.minimumSize(), screen));
    auto* scroll = dialog.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_TRUE(scroll->widget()->isAncestorOf(ok));
    EXPECT_THAT(LayoutFaults(dialog), IsEmpty());
    EXPECT_GE(big->height(), 900) << "whole in the scrolled content";
}

}  // namespace
