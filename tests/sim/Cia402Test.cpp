/*
 * Checks the simulator's CiA 402 state machine through plain functions. ControlwordTransitions
 * takes the current state, the previous and new controlword, and whether a fault's cause is still
 * active, and returns the states passed in order. StatuswordOf gives each state's statusword, and
 * FaultTransitions gives the path a fault takes from a state. The parameterised cases cover each
 * numbered transition and the commands each state ignores, so an empty expected list means the
 * word leaves the state as it is.
 */
#include "kinetra/sim/Cia402.h"

#include <gtest/gtest.h>

#include <vector>

#include "kinetra/sim/SimConstants.h"

namespace kinetra::sim {
namespace {

using S = Cia402State;

// One controlword change. The old word is part of the case because a fault reset only acts when
// the 0x0080 bit rises: 0x0000 to 0x0080 resets, 0x0080 to 0x0080 does nothing. A set 0x0080 bit
// also blocks commands, so 0x0086 from SwitchOnDisabled is not a shutdown, although 0x0006 and
// 0x0106 are.
struct TransitionCase {
    const char* name;
    S from;
    std::uint16_t oldCw;
    std::uint16_t newCw;
    // True while the fault's cause persists. The reset edge is then refused and the drive stays in
    // Fault.
    bool faultActive;
    // Every state passed, in order, so a word that makes two transitions lists both. An empty list
    // means the state stays.
    std::vector<S> expected;
};

// Each TransitionCase below runs as its own test.
class Cia402TransitionTest : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(Cia402TransitionTest, PassesTheExpectedStates) {
    const TransitionCase& c = GetParam();
    // For example, case 3+4 starts in ReadyToSwitchOn, and 0x0006 to 0x000F first switches on and
    // then enables, giving {SwitchedOn, OperationEnabled}. From SwitchOnDisabled the same 0x000F
    // gives nothing, because only a shutdown word leaves that state. The case name follows a
    // failure because the parameter index alone does not say which transition broke.
    EXPECT_EQ(ControlwordTransitions(c.from, c.oldCw, c.newCw, c.faultActive), c.expected) << c.name;
}

// The transitions of CiA 402 by number, and the commands each state ignores.
INSTANTIATE_TEST_SUITE_P(
    AllTransitions, Cia402TransitionTest,
    ::testing::Values(
        TransitionCase{"2 shutdown", S::kSwitchOnDisabled, 0x0000, 0x0006, false, {S::kReadyToSwitchOn}},
        TransitionCase{"2 shutdown keeps other bits",
                       S::kSwitchOnDisabled,
                       0x0000,
                       0x0106,
                       false,
                       {S::kReadyToSwitchOn}},
        TransitionCase{"switch on ignored when disabled", S::kSwitchOnDisabled, 0x0000, 0x0007, false, {}},
        TransitionCase{"enable ignored when disabled", S::kSwitchOnDisabled, 0x0000, 0x000F, false, {}},
        TransitionCase{"3 switch on", S::kReadyToSwitchOn, 0x0006, 0x0007, false, {S::kSwitchedOn}},
        TransitionCase{"3+4 switch on and enable",
                       S::kReadyToSwitchOn,
                       0x0006,
                       0x000F,
                       false,
                       {S::kSwitchedOn, S::kOperationEnabled}},
        TransitionCase{
            "7 disable voltage", S::kReadyToSwitchOn, 0x0006, 0x0000, false, {S::kSwitchOnDisabled}},
        TransitionCase{"7 quick stop", S::kReadyToSwitchOn, 0x0006, 0x0002, false, {S::kSwitchOnDisabled}},
        TransitionCase{"shutdown again stays", S::kReadyToSwitchOn, 0x0006, 0x0006, false, {}},
        TransitionCase{"4 enable operation", S::kSwitchedOn, 0x0007, 0x000F, false, {S::kOperationEnabled}},
        TransitionCase{"6 shutdown", S::kSwitchedOn, 0x0007, 0x0006, false, {S::kReadyToSwitchOn}},
        TransitionCase{"10 disable voltage", S::kSwitchedOn, 0x0007, 0x0000, false, {S::kSwitchOnDisabled}},
        TransitionCase{"10 quick stop", S::kSwitchedOn, 0x0007, 0x0003, false, {S::kSwitchOnDisabled}},
        TransitionCase{"5 disable operation", S::kOperationEnabled, 0x000F, 0x0007, false, {S::kSwitchedOn}},
        TransitionCase{"8 shutdown", S::kOperationEnabled, 0x000F, 0x000E, false, {S::kReadyToSwitchOn}},
        TransitionCase{
            "9 disable voltage", S::kOperationEnabled, 0x000F, 0x000D, false, {S::kSwitchOnDisabled}},
        TransitionCase{"11 quick stop", S::kOperationEnabled, 0x000F, 0x000B, false, {S::kQuickStopActive}},
        TransitionCase{
            "16 enable from quick stop", S::kQuickStopActive, 0x000B, 0x000F, false, {S::kOperationEnabled}},
        TransitionCase{"12 disable voltage from quick stop",
                       S::kQuickStopActive,
                       0x000B,
                       0x0000,
                       false,
                       {S::kSwitchOnDisabled}},
        TransitionCase{"quick stop stays on shutdown", S::kQuickStopActive, 0x000B, 0x0006, false, {}},
        TransitionCase{"15 fault reset edge", S::kFault, 0x0000, 0x0080, false, {S::kSwitchOnDisabled}},
        TransitionCase{"no edge, no reset", S::kFault, 0x0080, 0x0080, false, {}},
        TransitionCase{"reset refused while the cause persists", S::kFault, 0x0000, 0x0080, true, {}},
        TransitionCase{"fault ignores device commands", S::kFault, 0x0000, 0x000F, false, {}},
        TransitionCase{"reset bit blocks commands", S::kSwitchOnDisabled, 0x0000, 0x0086, false, {}},
        TransitionCase{
            "reset edge outside fault does nothing", S::kOperationEnabled, 0x000F, 0x008F, false, {}},
        TransitionCase{"not ready takes nothing", S::kNotReadyToSwitchOn, 0x0000, 0x0006, false, {}},
        TransitionCase{"fault reaction takes nothing", S::kFaultReactionActive, 0x0000, 0x0080, false, {}}));

// These are the fixed words the simulator sends for each state. The status bar tests read 0x0250
// as SWITCHON_DISABLED and 0x0218 as FAULT, but map 0x0000 rather than this 0x0210 to
// NOTREADYTOSWITCHON.
TEST(Cia402, StatuswordsDecodeAsTheirStates) {
    EXPECT_EQ(StatuswordOf(S::kNotReadyToSwitchOn), 0x0210);
    EXPECT_EQ(StatuswordOf(S::kSwitchOnDisabled), 0x0250);
    EXPECT_EQ(StatuswordOf(S::kReadyToSwitchOn), 0x0231);
    EXPECT_EQ(StatuswordOf(S::kSwitchedOn), 0x0233);
    EXPECT_EQ(StatuswordOf(S::kOperationEnabled), 0x0237);
    EXPECT_EQ(StatuswordOf(S::kQuickStopActive), 0x0217);
    EXPECT_EQ(StatuswordOf(S::kFaultReactionActive), 0x021F);
    EXPECT_EQ(StatuswordOf(S::kFault), 0x0218);
}

// Each state outside the two fault states passes FaultReactionActive and then Fault. A state
// already in either of them gets an empty list, so a second fault while faulted adds no
// transition.
TEST(Cia402, FaultPassesFaultReactionToFault) {
    const std::vector<S> toFault{S::kFaultReactionActive, S::kFault};
    // These six states, together with the two fault states checked below, are all eight states
    // that StatuswordsDecodeAsTheirStates lists.
    for (S state : {S::kNotReadyToSwitchOn, S::kSwitchOnDisabled, S::kReadyToSwitchOn, S::kSwitchedOn,
                    S::kOperationEnabled, S::kQuickStopActive}) {
        EXPECT_EQ(FaultTransitions(state), toFault);
    }
    EXPECT_TRUE(FaultTransitions(S::kFault).empty());
    EXPECT_TRUE(FaultTransitions(S::kFaultReactionActive).empty());
}

}  // namespace
}  // namespace kinetra::sim
