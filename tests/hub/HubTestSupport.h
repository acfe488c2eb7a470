// Shared pieces of the hub tests: a hub on a free port per test, and waits for what a participant
// receives.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kinetra/hub/Hub.h"
#include "kinetra/hub/HubClient.h"

namespace kinetra::hub::testing {

// Bound of a wait for something that comes: generous, so that a loaded machine still meets it.
inline constexpr int kWaitMs = 20000;

// A hub of its own on a free port, started for the test.
class HubFixture : public ::testing::Test {
  protected:
    void SetUp() override { StartHub(HubOptions{}); }

    void StartHub(HubOptions options) {
        hub_.reset();
        options.port = 0;
        hub_ = std::make_unique<Hub>(options);
        ASSERT_EQ(hub_->Start(), 0);
    }

    // Stops the hub and starts a new one on the same port, as a bus that goes away and comes back.
    void RestartHub(HubOptions options = {}) {
        const std::uint16_t port = hub_->Port();
        hub_->Stop();
        options.port = port;
        hub_ = std::make_unique<Hub>(options);
        ASSERT_EQ(hub_->Start(), 0);
    }

    std::uint16_t Port() const { return hub_->Port(); }
    std::string Address() const { return hub_->Address(); }

    // Opens a participant on bus at bitRateKbit; fails the test when it cannot.
    void Join(HubClient& client, const std::string& bus, unsigned bitRateKbit = kDefaultBitRateKbit) {
        ASSERT_EQ(client.Open(bus, bitRateKbit, Address()), 0);
    }

    std::unique_ptr<Hub> hub_;
};

inline CanFrame MakeFrame(std::uint32_t id, std::vector<std::uint8_t> data, bool extended = false) {
    CanFrame frame;
    frame.id = id;
    frame.extended = extended;
    frame.len = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), frame.data);
    return frame;
}

inline CanFrame MakeRemote(std::uint32_t id, std::uint8_t len, bool extended = false) {
    CanFrame frame;
    frame.id = id;
    frame.extended = extended;
    frame.remote = true;
    frame.len = len;
    return frame;
}

// The next message, or nullopt after the time-out.
inline std::optional<HubMessage> Next(HubClient& client, int timeoutMs = kWaitMs) {
    HubMessage message;
    if (client.Receive(message, timeoutMs) != ReceiveResult::kMessage) {
        return std::nullopt;
    }
    return message;
}

// The next frame, failing the test on a time-out or an event in its place.
inline CanFrame NextFrame(HubClient& client, int timeoutMs = kWaitMs) {
    const auto message = Next(client, timeoutMs);
    if (!message) {
        ADD_FAILURE() << "no frame arrived";
        return {};
    }
    EXPECT_EQ(message->kind, HubMessage::Kind::kFrame);
    return message->frame;
}

inline std::optional<BusEvent> NextEvent(HubClient& client, int timeoutMs = kWaitMs) {
    const auto message = Next(client, timeoutMs);
    if (!message || message->kind != HubMessage::Kind::kEvent) {
        return std::nullopt;
    }
    return message->event;
}

inline bool SameFrame(const CanFrame& a, const CanFrame& b) {
    return a.id == b.id && a.extended == b.extended && a.remote == b.remote && a.len == b.len &&
           (a.remote || std::memcmp(a.data, b.data, a.len) == 0);
}

}  // namespace kinetra::hub::testing
