// Window messages of the application shell, with their numeric ids. They travel as
// WindowMessageEvent (kinetra/link/WindowMessage.h); the drive link's messages 0x501 to 0x506 are
// in kinetra/link/LinkConstants.h.
//
// Threads: constants only. Every sender runs on the GUI thread but the splash's loader thread.
#pragma once

#include <cstdint>

// Refresh the register values shown by the view; wParam and lParam 0. Posted to the active view.
inline constexpr std::uint32_t WM_VIEW_REFRESH = 0x510;
// Fill the registers pane for a grid type 0..10 (wParam); sent to the main frame.
inline constexpr std::uint32_t WM_SHOW_REGISTER_PAGE = 0x620;
// Show the help and wizard form of a register: wParam the u16 index, lParam the u8 subindex;
// posted to the main frame.
inline constexpr std::uint32_t WM_SHOW_REGISTER_HELP = 0x621;
// Show the register groups of a RegisterGroupItem (wParam); posted to a view.
inline constexpr std::uint32_t WM_SHOW_REGISTER_GROUPS = 0x622;
// A register editor changed a register; posted to the main frame, which refreshes the view.
inline constexpr std::uint32_t WM_REGISTER_EDITED = 0x623;
// The splash's loader thread: the transports did not initialise, or did; wParam and lParam 0.
// Posted to the splash dialog.
inline constexpr std::uint32_t WM_SPLASH_LOAD_FAILED = 0x401;
inline constexpr std::uint32_t WM_SPLASH_LOAD_DONE = 0x402;
