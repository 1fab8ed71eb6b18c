// The generic value: parse_value's syntax errors and positions, number kinds, repeated keys and
// the nesting limit; the error's two renderings.
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace quorvell::json {
namespace {

// Parses text that must fail and returns the error's display form, after checking that it is a
// syntax error with an empty path. A successful parse returns "parsed", which matches no expected
// message, so it shows up as a plain mismatch.
std::string parse_error(std::string_view text) {
    auto parsed = parse_value(text);
    if (parsed) return "parsed";
    EXPECT_EQ(parsed.error().error_class(), ErrorClass::Syntax) << text;
    EXPECT_EQ(parsed.error().path(), "") << text;
    return parsed.error().display();
}

TEST(ParseValue, MalformedJsonTextsAndPositions) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Columns count the bytes read so far on the line: end of input after three spaces is column 3
    // and an empty text is column 0. An error found at a byte points at it, so "[1 2]" reports
    // column 4 at the "2". Incomplete literals and numbers ("nul", "-", "1.", "1e") report end of
    // input, while a wrong next byte ("nulx", "1.]") gets its specific message.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru e", "expected ident at line 1 column 4"},
        {"]", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{,}", "trailing comma at line 1 column 2"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"a\x01b\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.]", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+]", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-2e308", "number out of range at line 1 column 6"},
        {"1e99999999999", "number out of range at line 1 column 12"},
        // Positions count bytes on the current line; a peeked line feed starts the next line.
        {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
        {"[1,\n2,\n]", "trailing comma at line 3 column 1"},
        {"[1\n", "EOF while parsing a list at line 2 column 0"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(ParseValue, NumberKindsFollowTheText) {
    // Unsigned integers within u64 are unsigned and negative ones within i64 are signed; anything
    // beyond either range, any fraction or exponent, and -0 become doubles. Exponents too small
    // for a double underflow to zero without an error, unlike the overflow cases above.
    auto value = parse_value(
        R"([0, 18446744073709551615, 18446744073709551616, -1, -9223372036854775808,
            -9223372036854775809, -0, 1.0, 1e2, 1e-400, 0e99999999999, 2.5E-3])");
    ASSERT_TRUE(value) << value.error().display();
    const auto& a = *value;
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_EQ(a[1].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE(a[1].is_number_unsigned());
    EXPECT_TRUE(a[2].is_number_float());  // beyond u64: a double, no error
    EXPECT_DOUBLE_EQ(a[2].get<double>(), 18446744073709551616.0);
    EXPECT_TRUE(a[3].is_number_integer() && !a[3].is_number_unsigned());
    EXPECT_EQ(a[4].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(a[4].is_number_integer() && !a[4].is_number_unsigned());
    EXPECT_TRUE(a[5].is_number_float());  // below i64: a double
    EXPECT_TRUE(a[6].is_number_float());  // -0 is a float
    EXPECT_TRUE(std::signbit(a[6].get<double>()));
    EXPECT_TRUE(a[7].is_number_float());
    EXPECT_DOUBLE_EQ(a[8].get<double>(), 100.0);
    EXPECT_EQ(a[9].get<double>(), 0.0);   // below the double range: zero, no error
    EXPECT_EQ(a[10].get<double>(), 0.0);  // a zero with any exponent is zero
    EXPECT_DOUBLE_EQ(a[11].get<double>(), 0.0025);
}

TEST(ParseValue, TextsAndRepeatedKeys) {
    // Leading and trailing whitespace, including CR, LF and tab, is accepted. Escapes decode to
    // UTF-8 and the surrogate pair joins into one four-byte sequence. The repeated key "b" keeps
    // its last value, so the object holds two keys, and to_string then writes them sorted with "/"
    // unescaped and the line feed escaped.
    auto value = parse_value(" {\"b\":1,\"a\":\"x\\u00e9\\ud83d\\ude00\\/\\n\",\"b\":[true,false,null]} \r\n\t");
    ASSERT_TRUE(value) << value.error().display();
    EXPECT_EQ((*value)["a"], "x\xc3\xa9\xf0\x9f\x98\x80/\n");
    EXPECT_EQ((*value)["b"], nlohmann::json::parse("[true,false,null]"));
    EXPECT_EQ(value->size(), 2u);
    EXPECT_EQ(to_string(*value), "{\"a\":\"x\xc3\xa9\xf0\x9f\x98\x80/\\n\",\"b\":[true,false,null]}");
}

TEST(ParseValue, NestingLimit) {
    // Depth 127 parses and 128 fails, and the error points at the 128th opening bracket. For
    // objects each "{\"k\":" is 5 bytes, so the 128th brace sits at column 127 * 5 + 1 = 636.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_value(nested(127)));
    auto too_deep = parse_value(nested(128));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().display(), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(too_deep.error().error_class(), ErrorClass::Syntax);
    // Far deeper input fails the same way instead of exhausting the stack.
    auto very_deep = parse_value(std::string(1'000'000, '['));
    ASSERT_FALSE(very_deep);
    // message() gives the bare text, without the position that display() appends.
    EXPECT_EQ(very_deep.error().message(), "recursion limit exceeded");
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"k\":";
    EXPECT_EQ(parse_value(objects).error().display(), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonError, DisplayAndDebugForms) {
    // display() puts a non-empty path and ": " before the message and appends the position.
    // debug() quotes the message with its inner quotes escaped and shows neither the path nor the
    // error class.
    Error plain("trailing characters", 1, 5, ErrorClass::Syntax);
    EXPECT_EQ(plain.display(), "trailing characters at line 1 column 5");
    EXPECT_EQ(plain.debug(), "Error(\"trailing characters\", line: 1, column: 5)");
    Error with_path("invalid type: string \"x\", expected f32", 2, 17, ErrorClass::Data, "temperature");
    EXPECT_EQ(with_path.display(), "temperature: invalid type: string \"x\", expected f32 at line 2 column 17");
    EXPECT_EQ(with_path.debug(), R"(Error("invalid type: string \"x\", expected f32", line: 2, column: 17))");
}

}  // namespace
}  // namespace quorvell::json
