// The compact writer: minimal string escaping, the 32-bit and 64-bit float layouts, free-form
// values with sorted keys.
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace quorvell::json {
namespace {

// Each helper writes into a fresh string, so the result is exactly what one write call appends.
std::string string_form(std::string_view text) {
    std::string out;
    write_string(out, text);
    return out;
}

std::string f32_form(float value) {
    std::string out;
    write_f32(out, value);
    return out;
}

std::string f64_form(double value) {
    std::string out;
    write_f64(out, value);
    return out;
}

TEST(WriteString, EscapesOnlyQuoteBackslashAndControls) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain / text", R"("plain / text")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string_view("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\x1b[0m", R"("\u001b[0m")"},
        {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(string_form(c.in), c.out) << c.in;
}

TEST(WriteF32, ShortestFormPositionalFromMinusSixToTwelve) {
    struct Case {
        float in;
        std::string_view out;
    };
    // Floats print the shortest digits that read back as the same float, so 0.1f + 0.2f prints
    // 0.3. Decimal exponents from -6 to 12 print positionally with at least one fractional digit;
    // beyond them exponent form uses "e-" or "e+". Non-finite values become null.
    const Case cases[] = {
        {0.7f, "0.7"},
        {1.0f, "1.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {100.0f, "100.0"},
        {-2.5f, "-2.5"},
        {0.1f + 0.2f, "0.3"},
        {static_cast<float>(0.123456789), "0.12345679"},
        {0.000001f, "0.000001"},
        {0.0000015f, "0.0000015"},
        {1e-7f, "1e-7"},
        {1.5e-7f, "1.5e-7"},
        {1e12f, "1000000000000.0"},
        {9.99e12f, "9990000000000.0"},
        {1e13f, "1e+13"},
        {1.5e13f, "1.5e+13"},
        {-3.4028235e38f, "-3.4028235e+38"},
        {1e-45f, "1e-45"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(f32_form(c.in), c.out) << c.out;
}

TEST(WriteF64, ShortestFormPositionalFromMinusFiveToFifteen) {
    struct Case {
        double in;
        std::string_view out;
    };
    // Doubles print positionally for exponents -5 to 15, and their exponent form has no "+"
    // (1e16), unlike the float writer.
    const Case cases[] = {
        {100.0, "100.0"},
        {1.5, "1.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {-2.5e-7, "-2.5e-7"},
        {1e15, "1000000000000000.0"},
        {1.5e16, "1.5e16"},
        {1e16, "1e16"},
        {1e100, "1e100"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(f64_form(c.in), c.out) << c.out;
}

TEST(WriteValue, SortedKeysAtEveryLevelAndNumberKinds) {
    // Keys are sorted by bytes at every depth: "A" before "a", "B" before "b", and the two-byte
    // key last because its first byte lies above ASCII. u64 and i64 values print as integers,
    // while the double 2.0 keeps its ".0".
    nlohmann::json value = nlohmann::json::object();
    value["z"] = nlohmann::json::array({std::uint64_t{18446744073709551615ull}, std::int64_t{-5}, 2.0, nullptr});
    value["a"] = {{"y", true}, {"b", false}, {"B", "\xc3\xa9"}};
    value["\xc3\xa9"] = "last";
    value["A"] = nlohmann::json::object();
    EXPECT_EQ(to_string(value),
              "{\"A\":{},\"a\":{\"B\":\"\xc3\xa9\",\"b\":false,\"y\":true},"
              "\"z\":[18446744073709551615,-5,2.0,null],\"\xc3\xa9\":\"last\"}");
    // A non-finite double inside a value also becomes null.
    EXPECT_EQ(to_string(nlohmann::json(std::numeric_limits<double>::infinity())), "null");
}

TEST(WriteValue, ReadThenWrittenNumbers) {
    // Parsing fixes each number's kind and writing reformats it: 1E2 becomes 100.0, 1.50 loses its
    // trailing zero, the 30-digit integer becomes a double in exponent form, and the i64 minimum
    // stays an integer.
    auto value = parse_value("[1E2, 1.50, -0, 1e-7, 123456789012345678901234567890, 0.1, -9223372036854775808]");
    ASSERT_TRUE(value);
    EXPECT_EQ(to_string(*value), "[100.0,1.5,-0.0,1e-7,1.2345678901234568e29,0.1,-9223372036854775808]");
}

}  // namespace
}  // namespace quorvell::json
