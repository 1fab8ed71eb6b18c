/*
 * Tests how plain scalars resolve under the YAML core schema, and how resolved integers convert to
 * bounded unsigned widths and to the nearest float. It also tests `parse_f32`, which reads decimal
 * text directly into a float, and the wording of error messages and key paths. Each resolution
 * case is compared through `describe_resolved`, which gives the same description an error message
 * shows, such as "integer `7`". An `Error` holds a message and an optional Mark. Its display form
 * appends the line and column, and its debug form quotes and escapes the message.
 */
#include "yaml/scalar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvell::yaml {
namespace {

// How a plain scalar resolves, written as the description a reader error would show.
std::string resolved(std::string_view text) { return describe_resolved(resolve_plain(text), text); }

TEST(ResolvePlain, FollowsTheCoreSchema) {
    struct Case {
        std::string_view text;
        std::string_view described;
    };
    // Null and the booleans match only in all-lower, capitalized or all-upper spelling. Integers
    // accept a sign only in decimal, so `-0x1` stays text. `0o17` is 1·8+7 = 15. `2^64` still
    // resolves as an integer. Floats display in their shortest form with `.0` added to whole
    // values. An overflowing exponent such as `1e400` gives `inf`.
    const Case cases[] = {
        {"", "unit value"},
        {"~", "unit value"},
        {"null", "unit value"},
        {"Null", "unit value"},
        {"NULL", "unit value"},
        {"nULL", "string \"nULL\""},
        {"true", "boolean `true`"},
        {"True", "boolean `true`"},
        {"TRUE", "boolean `true`"},
        {"false", "boolean `false`"},
        {"False", "boolean `false`"},
        {"FALSE", "boolean `false`"},
        {"yes", "string \"yes\""},  // YAML 1.1 booleans are text
        {"tRUE", "string \"tRUE\""},
        {"7", "integer `7`"},
        {"+7", "integer `7`"},
        {"-7", "integer `-7`"},
        {"-0", "integer `0`"},
        {"007", "integer `7`"},
        {"0o17", "integer `15`"},
        {"0x1F", "integer `31`"},
        {"0xff", "integer `255`"},
        {"0o8", "string \"0o8\""},
        {"0x", "string \"0x\""},
        {"-0x1", "string \"-0x1\""},
        {"1_000", "string \"1_000\""},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"18446744073709551616", "integer `18446744073709551616`"},
        {"1.5", "floating point `1.5`"},
        {"1.50", "floating point `1.5`"},
        {"1.", "floating point `1.0`"},
        {".5", "floating point `0.5`"},
        {"-.5e1", "floating point `-5.0`"},
        {"2e3", "floating point `2000.0`"},
        {"1e-7", "floating point `0.0000001`"},
        {"1E+2", "floating point `100.0`"},
        {".", "string \".\""},
        {"1e", "string \"1e\""},
        {"e3", "string \"e3\""},
        {".inf", "floating point `inf`"},
        {"-.Inf", "floating point `-inf`"},
        {"+.INF", "floating point `inf`"},
        {".nan", "floating point `NaN`"},
        {".NaN", "floating point `NaN`"},
        {".NAN", "floating point `NaN`"},
        {"-.nan", "string \"-.nan\""},
        {".infinity", "string \".infinity\""},
        {"1e400", "floating point `inf`"},
        {"127.0.0.1:8080", "string \"127.0.0.1:8080\""},
        {"say \"hi\"", "string \"say \\\"hi\\\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(resolved(c.text), c.described) << c.text;
}

TEST(Integer, FitsOnlyItsWidth) {
    auto integer = [](std::string_view text) { return resolve_plain(text).integer; };
    // The argument is the largest value allowed. 256 is over a maximum of 255, and any negative
    // value except `-0` is refused.
    EXPECT_EQ(integer("255").to_unsigned(255), 255u);
    EXPECT_EQ(integer("256").to_unsigned(255), std::nullopt);
    EXPECT_EQ(integer("-1").to_unsigned(255), std::nullopt);
    EXPECT_EQ(integer("-0").to_unsigned(255), 0u);
    EXPECT_EQ(integer("18446744073709551615").to_unsigned(std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(integer("18446744073709551616").to_unsigned(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
    EXPECT_EQ(invalid_integer(integer("300"), "u8"), "invalid value: integer `300`, expected u8");
}

TEST(Integer, ConvertsToTheNearestFloat) {
    auto f32 = [](std::string_view text) { return resolve_plain(text).integer.to_f32(); };
    // 16777217 is 2^24+1, halfway between the floats 16777216 and 16777218. The tie goes to the
    // even mantissa, 16777216. Likewise 16777219 goes to 16777220.
    EXPECT_EQ(f32("16777217"), 16777216.0f);  // halfway: ties to even
    EXPECT_EQ(f32("16777219"), 16777220.0f);
    EXPECT_EQ(f32("-3"), -3.0f);
    // The largest u64 value and 2^64, written in decimal or hex, all round to the float 2^64. Ten
    // to the fortieth exceeds the float range and gives infinity.
    EXPECT_EQ(f32("18446744073709551615"), 18446744073709551616.0f);
    EXPECT_EQ(f32("18446744073709551616"), 18446744073709551616.0f);
    EXPECT_EQ(f32("0x10000000000000000"), 18446744073709551616.0f);
    EXPECT_TRUE(std::isinf(f32("1" + std::string(40, '0'))));
}

TEST(ParseF32, ReadsTheDecimalStraightIntoAFloat) {
    // Just above the midpoint of 1 and the next float: through a double it would land on the
    // midpoint and round to 1.
    EXPECT_EQ(parse_f32("1.0000000596046447753906251"), std::nextafter(1.0f, 2.0f));
    EXPECT_EQ(parse_f32("0.1"), 0.1f);
    EXPECT_EQ(parse_f32("+2.5"), 2.5f);
    EXPECT_EQ(parse_f32("-.5"), -0.5f);
    // This text rounds to the largest finite float. `1e-50` is below the smallest subnormal and
    // gives zero. Exponents far outside the float range still give infinity or zero.
    EXPECT_EQ(parse_f32("3.4028235e38"), std::numeric_limits<float>::max());
    EXPECT_EQ(parse_f32("1e40"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(parse_f32("-1e40"), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(parse_f32("1e-50"), 0.0f);
    EXPECT_EQ(parse_f32("1e-99999"), 0.0f);
    EXPECT_EQ(parse_f32("1e99999"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(parse_f32("-.inf"), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(parse_f32(".NaN")));
}

TEST(ErrorText, CarriesThePathAsAPrefix) {
    // An empty path leaves the message bare, and any other path is prefixed with `path: `.
    // `child_path` joins with a dot except under an empty parent, and `item_path` appends the
    // index in brackets.
    EXPECT_EQ(error_at("", "x", std::nullopt).message(), "x");
    EXPECT_EQ(error_at("llm.model", "x", std::nullopt).message(), "llm.model: x");
    EXPECT_EQ(child_path("", "server"), "server");
    EXPECT_EQ(child_path("server", "bind"), "server.bind");
    EXPECT_EQ(item_path("routing.fast-local-intents", 2), "routing.fast-local-intents[2]");
    // `message()` omits the Mark, even a default one.
    EXPECT_EQ(duplicate_key("server", "bind", Mark{}).message(), "server: duplicate entry with key \"bind\"");
    EXPECT_EQ(invalid_type(describe_text("x"), "u8"), "invalid type: string \"x\", expected u8");
}

TEST(ErrorForms, DisplayAndDebug) {
    Error positioned("llm.model: invalid type: integer `7`, expected a string", Mark{12, 2, 10});
    EXPECT_EQ(positioned.display(), "llm.model: invalid type: integer `7`, expected a string at line 2 column 10");
    EXPECT_EQ(positioned.debug(),
              "Error(\"llm.model: invalid type: integer `7`, expected a string\", line: 2, column: 10)");
    Error bare("say \"no\"", std::nullopt);
    EXPECT_EQ(bare.display(), "say \"no\"");
    // `debug` escapes the quotes inside the message, while `display` leaves them as written.
    EXPECT_EQ(bare.debug(), "Error(\"say \\\"no\\\"\")");
}

}  // namespace
}  // namespace quorvell::yaml
