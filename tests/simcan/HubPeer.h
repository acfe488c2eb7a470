// A test's own participant of the virtual CAN bus: waits for the frames it receives, as text
// (CanFrameText.h), and for conditions, each with a generous deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "CanFrameText.h"
#include "kinetra/hub/Hub.h"
#include "kinetra/hub/HubClient.h"

namespace kinetra::simcan::testing {

// Bound of a wait for something that comes: generous, so that a loaded machine still meets it.
inline constexpr int kWaitMs = 20000;

// A hub of the test's own, started on the port (0: any free one); null when it cannot start.
inline std::unique_ptr<hub::Hub> StartHub(std::uint16_t port = 0) {
    hub::HubOptions options;
    options.port = port;
    auto started = std::make_unique<hub::Hub>(options);
    return started->Start() == 0 ? std::move(started) : nullptr;
}
// How long a participant listens to be sure that nothing comes.
inline constexpr int kQuietMs = 300;

// The next frame the participant receives, as text; nullopt after the time-out.
inline std::optional<std::string> NextFrame(hub::HubClient& client, int timeoutMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        hub::HubMessage message;
        if (left.count() <= 0 ||
            client.Receive(message, static_cast<int>(left.count())) != hub::ReceiveResult::kMessage) {
            return std::nullopt;
        }
        if (message.kind == hub::HubMessage::Kind::kFrame) {
            return FormatFrame(message.frame);
        }
    }
}

// Whether the frame arrives within the time-out; other frames before it are passed over.
inline bool SeeFrame(hub::HubClient& client, const std::string& expected, int timeoutMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const auto frame = NextFrame(client, static_cast<int>(left.count()));
        if (!frame) {
            return false;
        }
        if (*frame == expected) {
            return true;
        }
    }
}

// Sends the request again until the expected answer comes (the drive may still be joining the
// bus); whether it came within the time-out.
inline bool AskUntilAnswered(hub::HubClient& client, const std::string& request, const std::string& answer,
                             int timeoutMs = kWaitMs) {
    constexpr int kRetryMs = 500;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (client.Send(ParseFrame(request)) && SeeFrame(client, answer, kRetryMs)) {
            return true;
        }
    }
    return false;
}

// Waits until the condition holds, at most the time-out.
template <typename Condition>
bool WaitFor(Condition condition, int timeoutMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kinetra::simcan::testing
