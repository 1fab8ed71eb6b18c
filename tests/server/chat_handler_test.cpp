// The pure pieces of the chat handler: the error answer.
#include "server/chat_handler.hpp"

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

}  // namespace
}  // namespace quorvell
