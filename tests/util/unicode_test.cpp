#include "util/unicode.hpp"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

struct CaseRow {
    std::string input;
    std::string expected;
};

TEST(UnicodeCase, LowerMapsEveryScriptAndKeepsInvalidBytes) {
    const CaseRow rows[] = {
        {"FIX THE SYNTAX", "fix the syntax"},
        {"\xE2\x84\xAA", "k"},                  // KELVIN SIGN
        {"\xC4\xB0", "i\xCC\x87"},              // capital I with dot above: i + combining dot
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},    // ΣΑ
        {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},  // ПРИ
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},    // DESERET CAPITAL LONG I (4 bytes)
        {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},          // invalid bytes pass unchanged
        {"\xC0\x81Z", "\xC0\x81z"},                  // overlong form is not decoded
        {"", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(unicode_to_lower(row.input), row.expected) << row.input;
}

TEST(UnicodeCase, UpperUsesFullMappings) {
    const CaseRow rows[] = {
        {"simple_code", "SIMPLE_CODE"},
        {"\xC4\xB1", "I"},                // dotless i
        {"\xC5\xBF", "S"},                // long s
        {"stra\xC3\x9F" "e", "STRASSE"},  // sharp s expands
        {"\xEF\xAC\x83", "FFI"},          // ffi ligature
        {"\xC3\xA9", "\xC3\x89"},
        {"\xE2\x84\xAA", "\xE2\x84\xAA"},  // already upper case
    };
    for (const auto& row : rows) EXPECT_EQ(unicode_to_upper(row.input), row.expected) << row.input;
}

TEST(UnicodeWhiteSpace, TrimsUnicodeSpaceOnBothEnds) {
    EXPECT_EQ(trim_unicode_white_space(" \t\n\r42\n"), "42");
    EXPECT_EQ(trim_unicode_white_space("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8"), "x y");
    EXPECT_EQ(trim_unicode_white_space("   "), "");
    EXPECT_EQ(trim_unicode_white_space("\xC2"), "\xC2");  // a lone lead byte is not space
    EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero width space is not White_Space
}

}  // namespace
}  // namespace quorvell
