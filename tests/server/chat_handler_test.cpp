// The pure pieces of the chat handler: the content-type test and the error answer.
#include "server/chat_handler.hpp"

#include <gtest/gtest.h>

namespace quorvell {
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
    for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

TEST(ErrorAnswer, CarriesStatusJsonTypeAndBody) {
    AppError error = AppError::upstream("Failed to call upstream: error sending request");
    net::ServerResponse answer = error_response(error);
    EXPECT_EQ(answer.status, 502);
    ASSERT_EQ(answer.headers.size(), 1u);
    EXPECT_EQ(answer.headers[0].name, "content-type");
    EXPECT_EQ(answer.headers[0].value, "application/json");
    EXPECT_EQ(answer.body, error.body());
    EXPECT_EQ(answer.stream, nullptr);
}

}  // namespace
}  // namespace quorvell
