// Window messages: numbered messages with two integer arguments, posted or sent to a window (a
// QObject) from any thread and handled on the window's own thread.
//
// A message is a WindowMessageEvent (one registered QEvent type) that the receiver handles in its
// event() override:
//
//     bool CMainFrame::event(QEvent* e) {
//         if (e->type() == WindowMessageEvent::EventType()) {
//             auto* message = static_cast<WindowMessageEvent*>(e);
//             switch (message->id()) { case WM_LINK_SCANDONE: ... message->SetResult(0); }
//             return true;
//         }
//         return QMainWindow::event(e);
//     }
//
// Windows are addressed by WindowHandle, which behaves like a window handle: it stays a plain
// value that any thread may copy and hold, and once its window is destroyed every message to it is
// dropped, also when a new object takes the old one's address.
//
// Threads: PostWindowMessage and SendWindowMessage may be called from any thread. A post never
// blocks (it queues the event and returns). A send from the window's own thread runs the handler
// at once, inline; from another thread it queues the message and blocks until the handler has run
// on the window's thread, or until the window is destroyed (the send is then dropped). The
// window's thread must run its event loop and must not itself wait for the sending thread, or the
// send waits for ever. A registry guarded by one internal mutex maps live windows to handles; the
// mutex is held only while a handle is checked and its event queued, never while a handler runs.
#pragma once

#include <QEvent>

#include <cstdint>

class QObject;

// The two message arguments and the result of a sent message.
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

// A window to which messages can be posted or sent; null by default.
class WindowHandle {
  public:
    WindowHandle() = default;
    // The handle of window, registering it as a message receiver if it is not one yet (it stays
    // registered until it is destroyed). Call while the window lives; a window that is not yet
    // registered must be registered on its own thread (elsewhere the handle is null, with a
    // warning). Null stays null.
    explicit WindowHandle(QObject* window);

    bool IsNull() const { return window_ == nullptr; }
    // The window's address, for comparison only: it may no longer be a live object.
    const QObject* Address() const { return window_; }

    friend bool operator==(const WindowHandle&, const WindowHandle&) = default;

  private:
    friend class WindowRegistry;
    QObject* window_ = nullptr;
    std::uint64_t serial_ = 0;  // tells a window from a later one at the same address
};

// One window message, as the receiver's event() sees it.
class WindowMessageEvent final : public QEvent {
  public:
    // The registered event type of every window message.
    static QEvent::Type EventType();

    WindowMessageEvent(std::uint32_t id, WParam wParam, LParam lParam, bool sent);

    std::uint32_t id() const { return id_; }
    WParam wParam() const { return wParam_; }
    LParam lParam() const { return lParam_; }
    // True for a sent message, whose sender waits for the handler and its result.
    bool IsSent() const { return sent_; }

    // The result handed back to the sender of a sent message (0 unless set).
    void SetResult(LResult result) { result_ = result; }
    LResult Result() const { return result_; }

  private:
    std::uint32_t id_;
    WParam wParam_;
    LParam lParam_;
    bool sent_;
    LResult result_ = 0;
};

// Queues the message for the window and returns at once. False when the handle is null or its
// window is gone (the message is dropped). A queued message whose window is destroyed before it
// is handled is dropped too.
bool PostWindowMessage(WindowHandle window, std::uint32_t id, WParam wParam, LParam lParam);

// Has the window handle the message and returns when it has; see the header comment for the
// threads. True when the handler ran, with its result stored through result when that is not
// null; false, with 0 stored, when the handle is null or the window is gone before it handled the
// message.
bool SendWindowMessage(WindowHandle window, std::uint32_t id, WParam wParam, LParam lParam,
                       LResult* result = nullptr);
