#include "util/float_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace quorvell {
namespace {

TEST(FloatDisplay, IsShortestWithoutExponent) {
    EXPECT_EQ(float_display(1.5), "1.5");
    EXPECT_EQ(float_display(1.0), "1.0");
    EXPECT_EQ(float_display(-0.0), "-0.0");
    EXPECT_EQ(float_display(0.1), "0.1");
    EXPECT_EQ(float_display(1e21), "1000000000000000000000.0");
    EXPECT_EQ(float_display(1.25e-5), "0.0000125");
    EXPECT_EQ(float_display(123.456), "123.456");
}

TEST(F32Display, ShortestWithoutExponent) {
    struct Case {
        float in;
        std::string_view out;
    };
    const Case cases[] = {
        {0.75f, "0.75"}, {0.3f, "0.3"}, {0.8f, "0.8"}, {0.0f, "0"}, {-0.0f, "-0"}, {1.0f, "1"},
        {85.0f, "85"},   {-1.0f, "-1"}, {1e-7f, "0.0000001"}, {1e20f, "100000000000000000000"},
        {0.92f, "0.92"}, {1.5e13f, "15000000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(f32_display(c.in), c.out);
    EXPECT_EQ(f32_display(std::numeric_limits<float>::quiet_NaN()), "NaN");
    EXPECT_EQ(f32_display(std::numeric_limits<float>::infinity()), "inf");
}

// The JSON writer's layouts: positional inside a window of exponents, else with an exponent.
TEST(AppendShortest, PositionalInsideTheWindowElseWithExponent) {
    auto f32 = [](float v) {
        std::string out;
        append_shortest(out, v, FloatLayout{.min_positional = -6, .max_positional = 12, .plus_in_exponent = true});
        return out;
    };
    auto f64 = [](double v) {
        std::string out;
        append_shortest(out, v, FloatLayout{.min_positional = -5, .max_positional = 15});
        return out;
    };
    EXPECT_EQ(f32(0.7f), "0.7");
    EXPECT_EQ(f32(1e-7f), "1e-7");
    EXPECT_EQ(f32(1.5e13f), "1.5e+13");
    EXPECT_EQ(f32(2.0f), "2.0");
    EXPECT_EQ(f64(1e-6), "1e-6");
    EXPECT_EQ(f64(1.5e16), "1.5e16");
    EXPECT_EQ(f64(123456789012345.0), "123456789012345.0");
}

}  // namespace
}  // namespace quorvell
