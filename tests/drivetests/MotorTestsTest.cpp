// The window-free pieces of the phase test and the swap detection: the phase-current conversion
// (refusals, truncation, saturation), the phases per motor type, the detected swap mode.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "drivetests/MotorTests.h"
#include "kinetra/scaling/DriveScaling.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct ConversionCase {
    const char* name;
    double resistance;
    double gain;
    std::int32_t adcBits;
    double reference;
    std::int16_t raw;
    std::optional<std::int16_t> milliamperes;  // nullopt: the scaling is refused
};

class PhaseCurrentConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(PhaseCurrentConversionTest, Converts) {
    const ConversionCase& c = GetParam();
    DriveScaling scaling;
    scaling.senseResistance = c.resistance;
    scaling.senseGain = c.gain;
    scaling.adcBits = c.adcBits;
    scaling.adcReference = c.reference;
    const std::optional<PhaseCurrentScale> scale = PhaseCurrentScale::Of(scaling);
    ASSERT_EQ(scale.has_value(), c.milliamperes.has_value());
    if (scale) {
        EXPECT_EQ(scale->Milliamperes(c.raw), *c.milliamperes);
    }
}

// 4 V over 12 bits through 0.0625 ohm x 2 is 7.8125 mA per count, exact in binary.
INSTANTIATE_TEST_SUITE_P(
    Table, PhaseCurrentConversionTest,
    ::testing::Values(ConversionCase{"exact", 0.0625, 2.0, 12, 4.0, 128, 1000},
                      ConversionCase{"negative", 0.0625, 2.0, 12, 4.0, -128, -1000},
                      ConversionCase{"zero", 0.0625, 2.0, 12, 4.0, 0, 0},
                      ConversionCase{"truncated", 0.0625, 2.0, 12, 4.0, 3, 23},
                      ConversionCase{"truncated_toward_zero", 0.0625, 2.0, 12, 4.0, -3, -23},
                      ConversionCase{"k204_like", 0.005, 20.0, 12, 3.3, 68, 547},
                      ConversionCase{"saturates_high", 0.0625, 2.0, 12, 4.0, 32767, 32767},
                      ConversionCase{"saturates_low", 0.0625, 2.0, 12, 4.0, -32768, -32768},
                      ConversionCase{"tiny_product_saturates", 1e-300, 1e-20, 12, 4.0, -5, -32768},
                      ConversionCase{"both_negative_is_a_positive_product", -0.0625, -2.0, 12, 4.0, 128, 1000},
                      ConversionCase{"huge_adc_bits_gives_zero", 0.0625, 2.0, 4000, 4.0, 32767, 0},
                      ConversionCase{"no_drive_yet", 0.0, 0.0, 0, 0.0, 100, std::nullopt},
                      ConversionCase{"zero_resistance", 0.0, 10.0, 12, 4.0, 100, std::nullopt},
                      ConversionCase{"zero_gain", 0.01, 0.0, 12, 4.0, 100, std::nullopt},
                      ConversionCase{"negative_product", -0.01, 10.0, 12, 4.0, 100, std::nullopt},
                      ConversionCase{"nan_gain", 0.01, kNaN, 12, 4.0, 100, std::nullopt},
                      ConversionCase{"infinite_resistance", kInfinity, 10.0, 12, 4.0, 100, std::nullopt},
                      ConversionCase{"overflowing_product", 1e200, 1e200, 12, 4.0, 100, std::nullopt},
                      ConversionCase{"infinite_reference", 0.01, 10.0, 12, kInfinity, 100, std::nullopt},
                      ConversionCase{"negative_adc_bits_overflow", 0.01, 10.0, -4000, 4.0, 100, std::nullopt}),
    [](const ::testing::TestParamInfo<ConversionCase>& param) { return std::string(param.param.name); });

TEST(MotorTestsTest, PhasesPerMotorType) {
    EXPECT_EQ(PhaseCountOf(kMotorTypeBlac), 3);
    EXPECT_EQ(PhaseCountOf(kMotorTypeBldc), 3);
    EXPECT_EQ(PhaseCountOf(kMotorTypeDcBrushed), 2);
    EXPECT_EQ(PhaseCountOf(kMotorTypeStepper), 2);
    EXPECT_EQ(PhaseCountOf(12), 2);
}

TEST(MotorTestsTest, DetectedSwapMode) {
    struct Case {
        std::uint8_t drive;
        std::int32_t start;
        std::int32_t now;
        std::optional<std::uint8_t> detected;
    };
    for (const Case& c : {Case{0, 10, 11, 0}, Case{0, 10, 9, 1}, Case{1, 10, 11, 1}, Case{1, 10, 9, 0},
                          Case{5, -5, 100, 1}, Case{5, 100, -5, 0}, Case{0, 7, 7, std::nullopt},
                          Case{0, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0}}) {
        EXPECT_EQ(DetectedSwapMode(c.drive, MovementOf(c.start, c.now)), c.detected)
            << int{c.drive} << " " << c.start << " " << c.now;
    }
}

}  // namespace
