// Shared pieces of the adapter stand-in tests: a hub of its own on a free port that the libraries
// find through KINETRA_CAN_HUB, a peer participant on a bus, and a check that a library exports
// every name its back-end resolves.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "HubTestSupport.h"

namespace kinetra::adapters::testing {

using hub::testing::kWaitMs;

class AdapterFixture : public hub::testing::HubFixture {
  protected:
    void SetUp() override {
        HubFixture::SetUp();
        setenv("KINETRA_CAN_HUB", Address().c_str(), 1);
    }
    void TearDown() override { unsetenv("KINETRA_CAN_HUB"); }

    // A participant on bus `can<index>` at bitRate bit/s.
    void JoinPeer(hub::HubClient& peer, unsigned index, std::uint32_t bitRate) {
        const bool wholeKbit = bitRate % 1000 == 0;
        ASSERT_EQ(peer.Open("can" + std::to_string(index), wholeKbit ? bitRate / 1000 : 1000, Address()), 0);
        if (!wholeKbit) {
            ASSERT_TRUE(peer.SetBitRateBps(bitRate));
        }
    }

    // Waits until `count` participants are on bus `can<index>`.
    void WaitForBus(unsigned index, std::size_t count) {
        ASSERT_TRUE(hub_->WaitForParticipants("can" + std::to_string(index), count, kWaitMs));
    }
};

// Skips what a participant receives until a frame with this identifier; false after a time-out.
inline bool SkipUntilFrame(hub::HubClient& client, std::uint32_t id) {
    while (const auto message = hub::testing::Next(client)) {
        if (message->kind == hub::HubMessage::Kind::kFrame && message->frame.id == id) {
            return true;
        }
    }
    return false;
}

// dlopen's view: every name resolves in the library at path.
template <typename Table>
void ExpectExportsByName(const char* path, const Table& names, const char* hook) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const auto& function : names) {
        EXPECT_NE(dlsym(library, function.name), nullptr)
            << function.name << " (ordinal " << function.ordinal << ")";
    }
    EXPECT_NE(dlsym(library, hook), nullptr) << hook;
    dlclose(library);
}

}  // namespace kinetra::adapters::testing
