// Window messages over one posted QEvent type, with a registry of live windows.
#include "kinetra/link/WindowMessage.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

// The live windows and their serials. A registered window gets a child sentinel object that
// removes it from the registry when the window's destructor deletes its children; that is before
// Qt discards the events still queued for the window (last, in its private destructor). Queuing
// happens under the registry's mutex, so an event is either queued before the removal (and then
// discarded with the window) or refused after it. A child, unlike a destroyed() connection, cannot
// be lost to a blanket disconnect(); losing it early only drops messages.
class WindowRegistry {
  public:
    static WindowRegistry& Instance() {
        // Never destroyed: windows may outlive static destruction order.
        static WindowRegistry* const registry = new WindowRegistry;
        return *registry;
    }

    WindowHandle Register(QObject* window) {
        WindowHandle handle;
        if (window == nullptr) {
            return handle;
        }
        {
            std::lock_guard lock(mutex_);
            const auto found = windows_.find(window);
            if (found != windows_.end()) {
                handle.window_ = window;
                handle.serial_ = found->second;
                return handle;
            }
            if (window->thread() != QThread::currentThread()) {
                // The sentinel must be a child made on the window's own thread.
                qWarning("WindowHandle: a window is registered on another thread than its own");
                return handle;
            }
            handle.window_ = window;
            handle.serial_ = ++lastSerial_;
            windows_.emplace(window, handle.serial_);
        }
        // Outside the lock: adding a child notifies the window, whose handler may post.
        new Sentinel(*this, window, handle.serial_);
        return handle;
    }

    // Calls action(window) under the registry lock when the handle names a live window; the
    // action only queues. False when the window is gone.
    template <class Action>
    bool WithLiveWindow(const WindowHandle& handle, Action&& action) {
        if (handle.window_ == nullptr) {
            return false;
        }
        std::lock_guard lock(mutex_);
        const auto found = windows_.find(handle.window_);
        if (found == windows_.end() || found->second != handle.serial_) {
            return false;
        }
        action(handle.window_);
        return true;
    }

  private:
    class Sentinel final : public QObject {
      public:
        Sentinel(WindowRegistry& registry, QObject* window, std::uint64_t serial)
            : QObject(window), registry_(registry), window_(window), serial_(serial) {}
        ~Sentinel() override { registry_.Unregister(window_, serial_); }

      private:
        WindowRegistry& registry_;
        QObject* window_;
        std::uint64_t serial_;
    };

    void Unregister(QObject* window, std::uint64_t serial) {
        std::lock_guard lock(mutex_);
        const auto found = windows_.find(window);
        if (found != windows_.end() && found->second == serial) {
            windows_.erase(found);
        }
    }

    std::mutex mutex_;
    std::unordered_map<QObject*, std::uint64_t> windows_;
    std::uint64_t lastSerial_ = 0;
};

namespace {

// What a cross-thread sender waits for: the handler's result, or the message being dropped.
class SendState {
  public:
    void Finish(bool handled, LResult result) {
        std::lock_guard lock(mutex_);
        if (done_) {
            return;
        }
        done_ = true;
        handled_ = handled;
        result_ = result;
        finished_.notify_all();
    }

    bool Wait(LResult& result) {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [this] { return done_; });
        result = result_;
        return handled_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    bool handled_ = false;
    LResult result_ = 0;
};

// Owned by the queued call: when Qt discards the call unrun (its window was destroyed), the last
// copy goes and releases the sender.
class DropGuard {
  public:
    explicit DropGuard(std::shared_ptr<SendState> state) : state_(std::move(state)) {}
    ~DropGuard() { state_->Finish(false, 0); }
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;
    SendState& State() { return *state_; }

  private:
    std::shared_ptr<SendState> state_;
};

LResult Deliver(QObject* window, std::uint32_t id, WParam wParam, LParam lParam) {
    WindowMessageEvent message(id, wParam, lParam, true);
    QCoreApplication::sendEvent(window, &message);
    return message.Result();
}

}  // namespace

WindowHandle::WindowHandle(QObject* window) : WindowHandle(WindowRegistry::Instance().Register(window)) {}

QEvent::Type WindowMessageEvent::EventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

WindowMessageEvent::WindowMessageEvent(std::uint32_t id, WParam wParam, LParam lParam, bool sent)
    : QEvent(EventType()), id_(id), wParam_(wParam), lParam_(lParam), sent_(sent) {}

bool PostWindowMessage(WindowHandle window, std::uint32_t id, WParam wParam, LParam lParam) {
    return WindowRegistry::Instance().WithLiveWindow(window, [&](QObject* target) {
        QCoreApplication::postEvent(target, new WindowMessageEvent(id, wParam, lParam, false));
    });
}

bool SendWindowMessage(WindowHandle window, std::uint32_t id, WParam wParam, LParam lParam, LResult* result) {
    if (result != nullptr) {
        *result = 0;
    }
    QObject* inlineTarget = nullptr;
    std::shared_ptr<SendState> state;
    const bool live = WindowRegistry::Instance().WithLiveWindow(window, [&](QObject* target) {
        if (target->thread() == QThread::currentThread()) {
            inlineTarget = target;  // handled below, outside the registry lock
            return;
        }
        state = std::make_shared<SendState>();
        auto guard = std::make_shared<DropGuard>(state);
        QMetaObject::invokeMethod(
            target,
            [guard, target, id, wParam, lParam] {
                guard->State().Finish(true, Deliver(target, id, wParam, lParam));
            },
            Qt::QueuedConnection);
    });
    if (!live) {
        return false;
    }
    LResult handlerResult = 0;
    bool handled = true;
    if (inlineTarget != nullptr) {
        // Our own thread: the window cannot be destroyed under us between the check and here.
        handlerResult = Deliver(inlineTarget, id, wParam, lParam);
    } else {
        handled = state->Wait(handlerResult);
    }
    if (result != nullptr) {
        *result = handlerResult;
    }
    return handled;
}
