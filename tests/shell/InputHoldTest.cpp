// The mouse grab and wait cursor of the steps that block the GUI thread, let go of while a
// message box shows, whoever shows the box and however the box function was replaced.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/InputHold.h"
#include "ui/MessageBox.h"

namespace {

// What held the input while a box showed.
struct DuringBox {
    QWidget* grabber = nullptr;
    bool cursor = false;
};

// The number of override cursors on the application's stack (taken off and put back).
int CursorDepth() {
    std::vector<QCursor> cursors;
    while (const QCursor* cursor = QApplication::overrideCursor()) {
        cursors.push_back(*cursor);
        QApplication::restoreOverrideCursor();
    }
    for (auto cursor = cursors.rbegin(); cursor != cursors.rend(); ++cursor) {
        QApplication::setOverrideCursor(*cursor);
    }
    return static_cast<int>(cursors.size());
}

class InputHoldTest : public ::testing::Test {
  protected:
    void TearDown() override { SetMessageBoxHandler(nullptr); }

    // Replaces the box function by one that notes what held the input and runs during (the
    // program going on while the box waits).
    void AnswerBoxes(std::function<void()> during = {}) {
        SetMessageBoxHandler([this, during](const QString&, MessageBoxIcon, MessageBoxButtons) {
            seen_ = DuringBox{QWidget::mouseGrabber(), QApplication::overrideCursor() != nullptr};
            if (during) {
                during();
            }
            return MessageBoxResult::kOk;
        });
    }

    std::optional<DuringBox> seen_;
};

TEST_F(InputHoldTest, HoldsLetGoWhileABoxShowsAndComeBackAfterIt) {
    QWidget window;
    window.show();
    AnswerBoxes();
    {
        const InputHold grab(&window);
        const InputHold cursorOnly;
        EXPECT_EQ(QWidget::mouseGrabber(), &window);
        EXPECT_EQ(CursorDepth(), 2);
        ShowMessageBox(QStringLiteral("box"));
        ASSERT_TRUE(seen_.has_value());
        EXPECT_EQ(seen_->grabber, nullptr);
        EXPECT_FALSE(seen_->cursor);
        EXPECT_EQ(QWidget::mouseGrabber(), &window);
        EXPECT_EQ(CursorDepth(), 2);
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    }
    EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
    EXPECT_EQ(CursorDepth(), 0);
}

// A hold that ends while the box shows is not taken again; one made meanwhile is taken once the
// box is answered (and only the last box of nested ones gives the input back).
TEST_F(InputHoldTest, HoldsThatEndOrBeginWhileABoxShowsAreLeftOrTakenAfterIt) {
    QWidget first;
    QWidget second;
    first.show();
    second.show();
    auto ending = std::make_unique<InputHold>(&first);
    std::unique_ptr<InputHold> beginning;
    std::optional<DuringBox> inner;
    AnswerBoxes([&] {
        ending.reset();
        beginning = std::make_unique<InputHold>(&second);
        const InputHold::Suspension nested;
        inner = DuringBox{QWidget::mouseGrabber(), QApplication::overrideCursor() != nullptr};
    });
    ShowMessageBox(QStringLiteral("box"));
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(inner->grabber, nullptr);
    EXPECT_FALSE(inner->cursor);
    EXPECT_EQ(QWidget::mouseGrabber(), &second);
    EXPECT_EQ(CursorDepth(), 1);
    beginning.reset();
    EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
    EXPECT_EQ(CursorDepth(), 0);
}

}  // namespace
