// A window for the tests: records the window messages it handles, on whichever thread it lives,
// and can answer them through a handler.
#pragma once

#include <QEvent>
#include <QObject>
#include <QThread>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "kinetra/link/WindowMessage.h"

class TestWindow : public QObject {
  public:
    struct Message {
        std::uint32_t id;
        WParam wParam;
        LParam lParam;
        bool sent;
        QThread* thread;  // the thread that handled it
    };

    // Runs on the handling thread for every message; its answer is the result of a send.
    std::function<LResult(const WindowMessageEvent&)> onMessage;

    std::vector<Message> Messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    std::size_t Count(std::uint32_t id) const {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const Message& message : messages_) {
            count += message.id == id ? 1 : 0;
        }
        return count;
    }

    bool event(QEvent* e) override {
        if (e->type() != WindowMessageEvent::EventType()) {
            return QObject::event(e);
        }
        auto* message = static_cast<WindowMessageEvent*>(e);
        {
            std::lock_guard lock(mutex_);
            messages_.push_back({message->id(), message->wParam(), message->lParam(), message->IsSent(),
                                 QThread::currentThread()});
        }
        if (onMessage) {
            message->SetResult(onMessage(*message));
        }
        return true;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};
