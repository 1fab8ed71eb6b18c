// The gateway's own answers: the error answer, the overload answer and the loop answer.
#include "server/answers.hpp"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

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

TEST(OverloadedAnswer, Is503WithRetryAfterAndAnErrorBodyOfTheSameShape) {
    net::ServerResponse answer = overloaded_response("a \"quoted\" reason\nover two lines");
    EXPECT_EQ(answer.status, 503);
    ASSERT_EQ(answer.headers.size(), 2u);
    EXPECT_EQ(answer.headers[0].name, "content-type");
    EXPECT_EQ(answer.headers[0].value, "application/json");
    EXPECT_EQ(answer.headers[1].name, "retry-after");
    EXPECT_EQ(answer.headers[1].value, "1");
    EXPECT_EQ(answer.body, R"({"error":{"code":"OVERLOADED_ERROR","message":"Gateway overloaded: a \"quoted\" reason\nover )"
                           R"(two lines; try again shortly"}})");
    EXPECT_EQ(answer.stream, nullptr);
}

TEST(LoopAnswer, Is508WithTheLoopCode) {
    net::ServerResponse answer = loop_response();
    EXPECT_EQ(answer.status, 508);
    ASSERT_EQ(answer.headers.size(), 1u);
    EXPECT_EQ(answer.headers[0].value, "application/json");
    EXPECT_TRUE(answer.body.starts_with(R"({"error":{"code":"LOOP_ERROR","message":"Request loop: )")) << answer.body;
}

}  // namespace
}  // namespace quorvell
