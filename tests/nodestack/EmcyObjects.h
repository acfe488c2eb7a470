// The emergency producer's objects of a test dictionary: the error register 0x1001, the
// pre-defined error field 0x1003 with `Depth` entries and the emergency COB-ID 0x1014.
#pragma once

#include <array>
#include <cstdint>

#include "kinetra/nodestack/nodestack.h"

namespace kinetra::nodestack::test {

template <std::uint8_t Depth>
class EmcyObjects {
  public:
    EmcyObjects() {
        errorField_[0] = {0, OBD_UNSIGNED8, OBD_READ | OBD_WRITE, &kZero8, &historyCount};
        for (std::uint8_t i = 0; i < Depth; ++i) {
            errorField_[i + 1] = {static_cast<std::uint8_t>(i + 1), OBD_UNSIGNED32, OBD_READ, &kZero,
                                  &history[i]};
        }
    }
    EmcyObjects(const EmcyObjects&) = delete;
    EmcyObjects& operator=(const EmcyObjects&) = delete;

    // Puts the three records at `next` (in index order) and moves it past them.
    void AddTo(ObdIndexRecord*& next) {
        *next++ = {0x1001, 1, errorRegister_, nullptr};
        *next++ = {0x1003, Depth + 1, errorField_.data(), &EmcpCbPreDefinedErrorField};
        *next++ = {0x1014, 1, emergencyId_, &EmcpCbConfigEmergencyId};
    }

    void Configure(CcmModuleParams* params) {
        params->emcpErrorHistory = historyPointers.data();
        params->emcpErrorHistoryDepth = Depth;
    }

    std::uint8_t errorRegister = 0;
    std::uint8_t historyCount = 0;
    std::uint32_t history[Depth]{};
    std::uint32_t emergencyId = 0;
    std::array<std::uint8_t*, Depth> historyPointers{};

  private:
    static constexpr std::uint8_t kZero8 = 0;
    static constexpr std::uint32_t kZero = 0;
    static constexpr std::uint32_t kNoCob = 0x80000000u;

    const ObdSubEntry errorRegister_[1] = {{0, OBD_UNSIGNED8, OBD_READ, &kZero8, &errorRegister}};
    std::array<ObdSubEntry, Depth + 1> errorField_{};
    const ObdSubEntry emergencyId_[1] = {{0, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &kNoCob, &emergencyId}};
};

}  // namespace kinetra::nodestack::test
