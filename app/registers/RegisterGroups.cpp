/*
 * Holds the constant tables behind the register groups pane and the grid. kGroupItems pairs each
 * item id with the register group ids the grid shows for it, and the three link tables give the
 * pane's captions and links in display order. Both functions hand out spans over namespace-scope
 * arrays with static storage, so the spans stay valid for the whole run.
 */
#include "registers/RegisterGroups.h"

#include <array>

namespace {

// item is a RegisterGroupItem id; groupIds views one of the arrays below, and the array's order is
// the grid's display order.
struct GroupItem {
    int item;
    std::span<const std::int32_t> groupIds;
};

constexpr std::int32_t kMotorParameters[] = {0};
constexpr std::int32_t kFeedbacks[] = {4, 5, 6, 7, 8, 9};
constexpr std::int32_t kCommutation[] = {1, 2, 3};
constexpr std::int32_t kCurrentLoop[] = {17};
constexpr std::int32_t kVelocityLoop[] = {16};
constexpr std::int32_t kPositionLoop[] = {15};
// The combined loops item lists current, velocity, then position: the same groups as items 410,
// 411 and 412, in that order.
constexpr std::int32_t kServoLoops[] = {17, 16, 15};
constexpr std::int32_t kTrajectoryGenerator[] = {22};
constexpr std::int32_t kHoming[] = {43};
constexpr std::int32_t kTorqueProfiler[] = {24};
constexpr std::int32_t kMotionLimits[] = {34};
constexpr std::int32_t kControlFunctions[] = {26, 25};
constexpr std::int32_t kCommandSources[] = {10, 11, 12, 13, 14};
// Display order, not numeric order: group 30 comes before group 29.
constexpr std::int32_t kInputsOutputs[] = {27, 28, 30, 29, 31, 32, 33};
constexpr std::int32_t kUartConfiguration[] = {18};
constexpr std::int32_t kFaultProtections[] = {36, 37, 38};

// Sixteen rows, one per id in the header. An id left out here makes RegisterGroupIds return an
// empty span for it.
constexpr std::array<GroupItem, 16> kGroupItems = {{
    {kGroupItemMotorParameters, kMotorParameters},
    {kGroupItemFeedbacks, kFeedbacks},
    {kGroupItemCommutation, kCommutation},
    {kGroupItemCurrentLoop, kCurrentLoop},
    {kGroupItemVelocityLoop, kVelocityLoop},
    {kGroupItemPositionLoop, kPositionLoop},
    {kGroupItemServoLoops, kServoLoops},
    {kGroupItemTrajectoryGenerator, kTrajectoryGenerator},
    {kGroupItemHoming, kHoming},
    {kGroupItemTorqueProfiler, kTorqueProfiler},
    {kGroupItemMotionLimits, kMotionLimits},
    {kGroupItemControlFunctions, kControlFunctions},
    {kGroupItemCommandSources, kCommandSources},
    {kGroupItemInputsOutputs, kInputsOutputs},
    {kGroupItemUartConfiguration, kUartConfiguration},
    {kGroupItemFaultProtections, kFaultProtections},
}};

// The pane's link order comes from these arrays, not from kGroupItems, so Motor shows Commutation
// before Feedbacks.
constexpr RegisterGroupLink kMotorLinks[] = {
    {kGroupItemMotorParameters, "Motor parameters.", "Define parameters of motor connected to the drive."},
    {kGroupItemCommutation, "Commutation.", "Define parameters for motor commutation process."},
    {kGroupItemFeedbacks, "Feedbacks.",
     "Define parameters for feedbacks used in the current and servo loops."},
};

constexpr RegisterGroupLink kMotionLinks[] = {
    {kGroupItemServoLoops, "Servo loops.",
     "PID regulators for torque, velocity and position digital servo loops."},
    {kGroupItemTrajectoryGenerator, "Trajectory generator.",
     "Parameters for velocity and position trajectory generator."},
    {kGroupItemHoming, "Homing.", "Parameters for homing mode."},
    {kGroupItemTorqueProfiler, "Torque profiler.", "Parameters for torque profiler."},
    {kGroupItemMotionLimits, "Motion limits.", "Define limits of system."},
    {kGroupItemControlFunctions, "Control functions.",
     "Control parameters for torque, velocity and position control."},
    {kGroupItemCommandSources, "Command sources.", "Configure the command sources for the servo drive."},
};

constexpr RegisterGroupLink kEnvironmentLinks[] = {
    {kGroupItemInputsOutputs, "Inputs & Outputs.", "Digital and analog input and output parameters."},
    {kGroupItemUartConfiguration, "UART configuration.", "Parameters for UART communication interface."},
    {kGroupItemFaultProtections, "Fault protections.", "Fault protections configuration."},
};

// The single-loop items 410 to 412 appear in no section, so the pane offers only the combined
// Servo loops link for them.
constexpr std::array<RegisterGroupSection, 3> kSections = {{
    {300, "Motor", kMotorLinks},
    {303, "Motion", kMotionLinks},
    {304, "Environment", kEnvironmentLinks},
}};

}  // namespace

// Linear search by item id where the first match wins. Example: 430 returns {17, 16, 15}, and 999
// returns an empty span.
std::span<const std::int32_t> RegisterGroupIds(int item) {
    for (const GroupItem& entry : kGroupItems) {
        if (entry.item == item) {
            return entry.groupIds;
        }
    }
    return {};
}

std::span<const RegisterGroupSection> RegisterGroupSections() {
    return kSections;
}
