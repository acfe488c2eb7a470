// Window messages the tuning pages post to the loop dialog that holds them when "Apply" is
// pressed; both parameters are 0 and the dialog reads the gains from the page's result edits.
//
// Threads: constants only.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t WM_ILOOP_ZN_APPLY = 0x611;     // Ziegler-Nichols page
inline constexpr std::uint32_t WM_ILOOP_MODEL_APPLY = 0x612;  // current-loop model page
inline constexpr std::uint32_t WM_VLOOP_MODEL_APPLY = 0x614;  // velocity-loop model page
inline constexpr std::uint32_t WM_PLOOP_MODEL_APPLY = 0x616;  // position-loop model page
