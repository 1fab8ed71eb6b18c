// The lossy reading of bytes as UTF-8.
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvell {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const std::string_view r = "\xef\xbf\xbd";
    const std::string all_valid = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    const Case cases[] = {
        {all_valid, all_valid},
        {"\xff", r},
        {"a\xe2\x82", "a\xef\xbf\xbd"},                        // truncated: one replacement
        {"\xe2\x82z", "\xef\xbf\xbdz"},                          // the z is kept
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate: three
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                // overlong
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace quorvell
