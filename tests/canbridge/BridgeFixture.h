// The bridge over the scripted fake back-ends: one fake per board type, loaded by the bridge from
// the test folder and by the test for its control.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "fake/FakeBackendControl.h"
#include "kinetra/canbridge/canbridge.h"

namespace kinetra::canbridge::test {

namespace be = kinetra::backend;

// The fake that stands in for the back-end of a board type.
const FakeBackendControl& Fake(std::uint32_t boardType);

// A start-up record as the stack's driver layer fills it.
CdrvInitRecord Record(std::uint32_t boardType, std::uint8_t bitTimingIndex = 2, std::uint8_t deviceIndex = 0,
                      std::uint8_t channelIndex = 0);

// Every test starts with the fakes reset and the bridge unloaded, and leaves the bridge unloaded.
class CanbridgeTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the bridge on the board's fake; the channel handle goes to handle_.
    void Start(std::uint32_t boardType = CDRV_BOARD_VCIGATE, std::uint8_t bitTimingIndex = 2);

    int handle_ = 0;
};

}  // namespace kinetra::canbridge::test
