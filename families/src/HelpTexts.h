// Help texts shared by the register tables of both families (UTF-8).
#pragma once

// Motor data.
inline constexpr char kHelpMaxMotorSpeed[] =
    "Maximum permissible speed of the motor in either direction, normally taken from the motor data "
    "sheet. It protects the motor: the drive limits every velocity demand to this value. The value is "
    "given in the drive's velocity units.";
// Like every text here, this is an inline constexpr array, so all sources that include this header
// share one object and FamilyRow::help can point at it for the whole run. Worked base: with a
// rated current of 2000 mA, a 500 ‰ setting means 1000 mA.
inline constexpr char kHelpMotorRatedCurrent[] =
    "Rated (continuous) current of the motor in milliamperes, as given on its name plate or data sheet. "
    "Every current given relative to the motor, such as the maximum current and the phasing and "
    "stepper currents, is a thousandth (‰) of this value.";
// The ‰ sign takes three bytes in UTF-8, so sizeof counts more bytes than the visible characters.
// Worked base: with a rated torque of 400 mNm, a 1500 ‰ torque limit means 600 mNm.
inline constexpr char kHelpMotorRatedTorque[] =
    "Rated (continuous) torque of the motor in millinewton metres; for a linear motor, its rated force "
    "in millinewtons. Every torque given relative to the motor, such as the torque limits, the torque "
    "offset and the torque slope, is a thousandth (‰) of this value.";

// Current (torque) loop.
inline constexpr char kHelpTorqueProportional[] =
    "Proportional gain of the current (torque) loop. The current error, the difference between the "
    "demanded and the measured current, is multiplied by this gain to form the voltage command. A higher "
    "gain gives a faster current response; too high a gain makes the current noisy or oscillating. The "
    "gain is a fixed-point number without unit; the current loop tuning derives it from the motor's "
    "resistance and inductance.";
// This is the integral partner of kHelpTorqueProportional; both describe unitless fixed-point
// gains.
inline constexpr char kHelpTorqueIntegral[] =
    "Integral gain of the current (torque) loop. The current error is summed up over time and the sum, "
    "multiplied by this gain, is added to the voltage command, so that the current settles exactly on "
    "its demand. Too high a gain causes overshoot and oscillation. The gain is a fixed-point number "
    "without unit.";

// Velocity loop.
inline constexpr char kHelpVelocityProportional[] =
    "Proportional gain of the velocity loop. The velocity error, the difference between the demanded "
    "and the actual velocity, is multiplied by this gain to form the torque (current) demand. Raising it "
    "makes the loop stiffer and faster until noise or oscillation appears. The gain is a fixed-point "
    "number without unit.";
// A constant load needs a constant torque, and at zero error the proportional term gives none, so
// only the integral sum can hold that torque.
inline constexpr char kHelpVelocityIntegral[] =
    "Integral gain of the velocity loop. The velocity error is summed up over time and the sum, "
    "multiplied by this gain, is added to the torque demand, so that the motor reaches the demanded "
    "velocity without a remaining error, also under a constant load. Too high a gain causes overshoot "
    "and slow oscillation. The gain is a fixed-point number without unit.";
// This is the third term of the velocity loop. The text advises a small or zero value because the
// derivative of a noisy measurement is larger noise.
inline constexpr char kHelpVelocityDerivative[] =
    "Derivative gain of the velocity loop. The rate of change of the velocity error, multiplied by this "
    "gain, is added to the torque demand; it damps the response but amplifies measurement noise, so it "
    "is usually kept small or zero. The gain is a fixed-point number without unit.";
// Worked case: with the demand 100 units beyond its limit and a gain of 0.5, each correction
// lowers the integral sum by 50 instead of letting it grow; a gain of 0 leaves the sum as it is.
inline constexpr char kHelpVelocityAntiwindup[] =
    "Anti-windup gain of the velocity loop. While the torque demand is held at its limit, the integral "
    "sum is reduced by the excess times this gain, so that it does not keep growing and cause a large "
    "overshoot when the demand leaves the limit. A value of 0 leaves the integral sum uncorrected.";

// Position loop.
inline constexpr char kHelpPositionProportional[] =
    "Proportional gain of the position loop. The following error, the difference between the demanded "
    "and the actual position, is multiplied by this gain to form the loop's output. A higher gain holds "
    "the position more stiffly and reduces the following error, until the axis starts to oscillate. The "
    "gain is a fixed-point number without unit.";
// This applies the scheme of kHelpVelocityIntegral one loop further out: a constant load such as
// gravity leaves a standing following error that only the integral sum removes.
inline constexpr char kHelpPositionIntegral[] =
    "Integral gain of the position loop. The following error is summed up over time and the sum, "
    "multiplied by this gain, is added to the loop's output; it removes a standing position error caused "
    "by a constant load such as gravity. Too high a gain causes overshoot and oscillation around the "
    "target. The gain is a fixed-point number without unit.";
// This is the position-loop counterpart of kHelpVelocityDerivative; here the noise it amplifies is
// the encoder's.
inline constexpr char kHelpPositionDerivative[] =
    "Derivative gain of the position loop. The rate of change of the following error, multiplied by this "
    "gain, is added to the loop's output; it damps the position response and reduces overshoot but "
    "amplifies encoder noise. The gain is a fixed-point number without unit.";
// This matches kHelpVelocityAntiwindup, except that the limited quantity is the position loop's
// output.
inline constexpr char kHelpPositionAntiwindup[] =
    "Anti-windup gain of the position loop. While the loop's output is held at its limit, the integral "
    "sum is reduced by the excess times this gain, so that it does not keep growing and cause a large "
    "overshoot when the output leaves the limit. A value of 0 leaves the integral sum uncorrected.";
// Worked case: for a demand moving at 10000 increments/s, feed-forward supplies the output for
// that speed directly, so the following error need not grow to produce it.
inline constexpr char kHelpPositionVelocityFeedforward[] =
    "Velocity feed-forward gain of the position loop. The velocity of the position demand, multiplied by "
    "this gain, is added to the loop's output, so that the loop need not build up a following error to "
    "keep the axis moving; this greatly reduces the following error during motion. Too high a gain makes "
    "the axis run ahead of its demand and overshoot.";

// Profiles.
inline constexpr char kHelpTorqueSlope[] =
    "Rate of change of the torque demand in profile torque mode, in thousandths of the rated torque per "
    "second. A new target torque is reached along a ramp of this slope instead of as a step.";
// Worked case: a profile velocity of 200000 under a maximum of 150000 runs at 150000.
inline constexpr char kHelpMaxProfileVelocity[] =
    "Highest velocity allowed during a profiled move, in either direction, in increments per second. "
    "Profile velocities and target velocities above it are limited to this value.";
// Worked move: a profile velocity of 10000 increments/s with an acceleration of 5000 increments/s²
// is reached after 2 s.
inline constexpr char kHelpProfileVelocity[] =
    "Velocity that a profile position move reaches at the end of its acceleration ramp, in increments "
    "per second. It applies in either direction and is limited by the max profile velocity.";
// Worked case: 20000 increments/s² raises the velocity from 0 to 10000 increments/s in 0.5 s.
// kHelpMaxAcceleration caps this value in turn.
inline constexpr char kHelpProfileAcceleration[] =
    "Acceleration of a profiled move, in increments per second squared: the rate at which the drive "
    "raises the velocity towards the profile or target velocity. Lower values give smoother starts and "
    "less stress on the mechanics; the max acceleration limits it.";
// Worked stop: from 10000 increments/s at 5000 increments/s², the drive needs 2 s and 10000
// increments of travel (v²/2a).
inline constexpr char kHelpProfileDeceleration[] =
    "Deceleration of a profiled move, in increments per second squared: the rate at which the drive "
    "lowers the velocity to stop at the target position or to reach a lower target velocity. The max "
    "deceleration limits it; a quick stop uses the quick stop deceleration instead.";
// A steeper ramp gives a shorter stop: from 10000 increments/s at 50000 increments/s², the drive
// stops in 0.2 s over 1000 increments.
inline constexpr char kHelpQuickStopDeceleration[] =
    "Deceleration used to stop the motor on a quick stop, in increments per second squared. It applies "
    "when the quick stop command of the controlword is given and the quick stop option code asks for a "
    "stop on this ramp; it is usually steeper than the profile deceleration.";

// Limits.
inline constexpr char kHelpSystemPolarity[] =
    "Polarity of the drive system: the direction in which the motor turns for a positive demand. "
    "Changing it reverses the direction of motion without rewiring the motor or its feedback. Choose "
    "the setting with the assistant.";
// Worked wrap: with limits of -1000 and 999, a position moving past 999 comes out at -1000.
inline constexpr char kHelpMinPositionRangeLimit[] =
    "Lower end of the numerical range of positions, in increments. A position that passes one end of "
    "the range wraps around to the other end, as on a rotary axis (modulo positioning). The default "
    "range spans all 32-bit positions.";
// This pairs with kHelpMinPositionRangeLimit. The range holds max - min + 1 positions: 2000 for
// -1000..999, and 4294967296 across all 32-bit positions.
inline constexpr char kHelpMaxPositionRangeLimit[] =
    "Upper end of the numerical range of positions, in increments. A position that passes one end of "
    "the range wraps around to the other end, as on a rotary axis (modulo positioning). The default "
    "range spans all 32-bit positions.";
// Worked case: a profile acceleration of 50000 under a maximum of 30000 runs at 30000.
inline constexpr char kHelpMaxAcceleration[] =
    "Highest acceleration the drive allows, in increments per second squared. Profile and homing "
    "accelerations above it are limited to this value, protecting motor and mechanics.";
// The text names both profile and homing decelerations, so kHelpProfileDeceleration and
// kHelpHomingAcceleration both refer to this limit.
inline constexpr char kHelpMaxDeceleration[] =
    "Highest deceleration the drive allows, in increments per second squared. Profile and homing "
    "decelerations above it are limited to this value, protecting motor and mechanics.";
// Worked case: with a rated torque of 400 mNm, an offset of 250 ‰ adds 100 mNm to every demand.
inline constexpr char kHelpTorqueOffset[] =
    "Torque added to the torque demand, in thousandths of the rated torque. It feeds a known load "
    "forward, such as the weight on a vertical axis, so that the control loops need not build it up.";
// Worked case: with a rated torque of 400 mNm, a limit of 1500 ‰ clips demands at 600 mNm.
inline constexpr char kHelpPositiveTorqueLimit[] =
    "Highest torque the drive may apply in the positive direction, in thousandths of the rated torque. "
    "The torque demand is clipped to this value in every mode of operation.";
// The text's default is negative, so the register holding it needs a signed type; -1000 ‰ is
// exactly the rated torque in the negative direction.
inline constexpr char kHelpNegativeTorqueLimit[] =
    "Lowest (most negative) torque the drive may apply, in thousandths of the rated torque; the default "
    "-1000 allows the rated torque in the negative direction. The torque demand is clipped to this value "
    "in every mode of operation.";
// 2000 ‰ is twice the rated torque; with a rated torque of 400 mNm, that is 800 mNm.
inline constexpr char kHelpMaxTorque[] =
    "Maximum permissible torque of the motor, in thousandths of the rated torque; 2000, for example, "
    "allows twice the rated torque for short periods. It limits the torque demand in every mode of "
    "operation.";
// Worked case: with a rated current of 2000 mA, a maximum of 3000 ‰ lets the current loop demand
// up to 6000 mA.
inline constexpr char kHelpMaxCurrent[] =
    "Maximum permissible motor current, in thousandths of the rated current. The current loop limits its "
    "demand to this value, protecting the motor and the drive's power stage.";

// Position and velocity supervision.
inline constexpr char kHelpFollowingErrorWindow[] =
    "Tolerated difference between the position demand and the actual position, in increments. When the "
    "following error stays outside this window for longer than the following error time out, the drive "
    "sets the following error bit of the statusword and reacts as configured.";
// Worked case: with a window of 500 increments and a time-out of 20 ms, an error of 800 increments
// lasting 15 ms is tolerated, while one lasting 25 ms sets the following error bit.
inline constexpr char kHelpFollowingErrorTimeout[] =
    "Time, in milliseconds, for which the following error may stay outside the following error window "
    "before the drive reports a following error. Short excursions, for example during a hard "
    "acceleration, are tolerated for this long.";
// Worked case: a target of 5000 with a window of ±10 increments counts positions 4990..5010 as
// inside.
inline constexpr char kHelpPositionWindow[] =
    "Window around the target position, in increments, equally wide on both sides. When the actual "
    "position stays inside it for the position window time, the target counts as reached and the drive "
    "sets the target reached bit of the statusword.";
// Both conditions must hold: with a time of 20 ms, the position must stay inside the window for 20
// ms, so passing through it in 5 ms does not count.
inline constexpr char kHelpPositionWindowTime[] =
    "Time, in milliseconds, for which the actual position must stay inside the position window before "
    "the drive reports the target position as reached. It keeps a position that only passes through the "
    "window, while the axis still settles, from counting as reached.";
// Worked case: for a target of 1000 increments/s and a window of 20, an actual velocity of 990 is
// inside (difference 10) and 1030 is outside (difference 30).
inline constexpr char kHelpVelocityWindow[] =
    "Window around the target velocity in profile velocity mode, in increments per second. When the "
    "difference between target and actual velocity stays inside it for the velocity window time, the "
    "drive sets the target reached bit of the statusword.";
// This plays the filtering role of kHelpPositionWindowTime for the velocity window.
inline constexpr char kHelpVelocityWindowTime[] =
    "Time, in milliseconds, for which the actual velocity must stay inside the velocity window before "
    "the drive reports the target velocity as reached. It keeps a velocity that only passes through the "
    "window from counting as reached.";
// The two directions differ: standstill is reported below the threshold and is cleared only after
// a sustained rise above it (kHelpVelocityThresholdTime).
inline constexpr char kHelpVelocityThreshold[] =
    "Velocity below which the motor counts as standing still, in increments per second. In profile "
    "velocity mode the speed bit of the statusword reports standstill; it is cleared when the actual "
    "velocity stays above this threshold for longer than the velocity threshold time.";
// Worked case: with a threshold of 50 increments/s and a time of 10 ms, a 3 ms peak at 80 leaves
// standstill reported, while 12 ms above 50 clears it.
inline constexpr char kHelpVelocityThresholdTime[] =
    "Time, in milliseconds, for which the actual velocity must stay above the velocity threshold before "
    "the drive stops reporting standstill. Short peaks above the threshold, such as noise while the "
    "motor holds still, are ignored.";

// Homing.
inline constexpr char kHelpHomingAcceleration[] =
    "Acceleration and deceleration used while homing, in increments per second squared. They apply to "
    "the moves at the speed for switch search and at the speed for zero search, and to the stops "
    "between them.";
// The limit covers the whole procedure, not each search move: the switch search and the zero
// search together must finish within it.
inline constexpr char kHelpHomingTimeout[] =
    "Longest time, in milliseconds, that the whole homing procedure may take. If the home position has "
    "not been found in this time, the drive aborts homing and reports a homing error.";
// This limit is in ‰ of rated torque, like kHelpPositiveTorqueLimit: with a rated torque of 400
// mNm, 300 ‰ limits the push on a stop to 120 mNm.
inline constexpr char kHelpHomingTorqueLimit[] =
    "Torque limit applied while homing, in thousandths of the rated torque. It limits the force with "
    "which the axis may push against a switch or a mechanical stop during the search, protecting the "
    "mechanics.";

// Phasing (family k388).
inline constexpr char kHelpPhasingCurrent[] =
    "Current applied to the motor phases during forced phasing, in thousandths of the rated current. It "
    "pulls the rotor to a known electrical angle from which the drive derives the commutation angle. "
    "The current must be high enough to move the rotor against friction and load, but no higher than "
    "motor and mechanics tolerate for the whole motor phasing time.";
// This is the help of 0x2100:4 in the k388 table, a Uint8 with units "%" and default 0, so its
// values run 0..255. kHelpPhasingCurrent above serves 0x2100:3 there.
inline constexpr char kHelpPhasingTolerance[] =
    "Tolerance of forced phasing, in percent. At the end of the process the rotor must have settled "
    "within this tolerance of the expected angle; otherwise the drive considers the phasing failed.";
// This is the help of 0x2100:5 in the k388 table, a Uint16 with units "2π / 65536". 16384 is a
// quarter revolution (π/2), and the type's 0..65535 covers one electrical revolution less one
// step; WrapToRegisterType turns 65536 back into 0.
inline constexpr char kHelpPhasingInitialPosition[] =
    "Electrical angle of the rotor at the feedback's zero position, in units of 2π / 65536 (65536 is one "
    "electrical revolution). Phasing types that take the rotor position as known, instead of finding it "
    "by forced phasing, start commutation from this angle.";
