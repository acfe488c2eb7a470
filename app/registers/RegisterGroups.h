// Register group items: the pages of the register grid. Each item (a link of the register groups
// pane) stands for a list of register group ids, and the grid shows the registers of those groups
// in the list's order. The pane shows its links in three groups ("Motor", "Motion", "Environment").
//
// Threads: constant tables and pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>

// RegisterGroupItem ids.
inline constexpr int kGroupItemMotorParameters = 400;
inline constexpr int kGroupItemFeedbacks = 401;
inline constexpr int kGroupItemCommutation = 402;
inline constexpr int kGroupItemCurrentLoop = 410;
inline constexpr int kGroupItemVelocityLoop = 411;
inline constexpr int kGroupItemPositionLoop = 412;
inline constexpr int kGroupItemServoLoops = 430;
inline constexpr int kGroupItemTrajectoryGenerator = 431;
inline constexpr int kGroupItemHoming = 432;
inline constexpr int kGroupItemTorqueProfiler = 433;
inline constexpr int kGroupItemMotionLimits = 434;
inline constexpr int kGroupItemControlFunctions = 435;
inline constexpr int kGroupItemCommandSources = 436;
inline constexpr int kGroupItemInputsOutputs = 440;
inline constexpr int kGroupItemUartConfiguration = 441;
inline constexpr int kGroupItemFaultProtections = 442;

// The register group ids whose registers the grid shows for item, in the order it shows them;
// empty for an id that is no item.
std::span<const std::int32_t> RegisterGroupIds(int item);

// One link of the register groups pane: its item id and its text (a caption and a one-line
// description).
struct RegisterGroupLink {
    int item;
    const char* caption;
    const char* description;
};

// One group of links of the pane: its id, caption and links in order.
struct RegisterGroupSection {
    int id;
    const char* caption;
    std::span<const RegisterGroupLink> links;
};

// The pane's groups in order: "Motor", "Motion", "Environment". Items 410 to 412 have no link.
std::span<const RegisterGroupSection> RegisterGroupSections();
