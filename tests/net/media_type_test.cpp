#include "net/media_type.hpp"

#include <gtest/gtest.h>

namespace quorvell::net {
namespace {

TEST(ContentType, AcceptsJsonMediaTypesOnly) {
    struct Case {
        const char* value;
        bool json;
    };
    const Case cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {"Application/JSON", true},
        {"application/vnd.api+json", true},
        {"application/problem+JSON; q=1", true},
        {"application/json ", true},
        {"text/plain", false},
        {"text/json", false},
        {"application/xml", false},
        {"application/json+xml", false},
        {"application/jsonx", false},
        {"application", false},
        {"application/", false},
        {"/json", false},
        {"application/json; charset", false},
        {"application/json, text/plain", false},
        {"application/json; a=\"open", false},
        {"", false},
    };
    // Streaming c.value names the failing row, since every row shares one EXPECT.
    for (const auto& c : cases) EXPECT_EQ(is_json_media_type(c.value), c.json) << c.value;
}

}  // namespace
}  // namespace quorvell::net
