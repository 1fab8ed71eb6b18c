// What a chat request meets when a budget of the process is spent: it waits a little for a
// back-end slot, then gets the overload answer; a slot comes back when its call (its stream
// included) has ended.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/gateway.hpp"

namespace quorvell::e2e {
namespace {

using test::chat_body;
using test::completion_json;
using test::Gate;
using test::GatewayTest;
using test::kLocalModel;
using test::MockReply;
using test::RawResponse;
using test::RawStream;
using test::Received;
using test::sse_event;

using std::chrono::milliseconds;

const std::string kDelta = sse_event(R"({"choices":[{"delta":{"content":"hi"}}]})");

class OverloadTest : public GatewayTest {
protected:
    // One back-end call at a time; a request that finds it taken waits `patience` for it.
    void start_with_one_slot(milliseconds patience) {
        start();
        gateway->state()->backend_slots->set_for_testing(1, patience);
    }

    // The local model streams one event, then the next once the gate opens; whole requests are
    // answered at once.
    void stream_held_by(const std::shared_ptr<Gate>& gate) {
        local.script([gate](const Received& request) {
            if (request.body.find("\"stream\":true") != std::string::npos) {
                return MockReply::sse({{milliseconds(0), kDelta}, {milliseconds(0), kDelta, gate}});
            }
            return MockReply::json(200, completion_json("fine", 1, 1));
        });
    }

    std::string whole_body() const { return chat_body(kLocalModel, {"hello"}); }
    std::string stream_body() const { return chat_body(kLocalModel, {"hello"}, R"("stream":true)"); }
};

TEST_F(OverloadTest, ARequestThatFindsEverySlotTakenGetsTheOverloadAnswer) {
    auto gate = std::make_shared<Gate>();
    stream_held_by(gate);
    start_with_one_slot(milliseconds(200));

    // The stream holds the one slot until its last byte.
    RawStream stream(port(), "/v1/chat/completions", stream_body());
    ASSERT_EQ(stream.response().status, 200);
    EXPECT_EQ(stream.next_chunk(), kDelta);

    RawResponse refused = chat(whole_body());
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("content-type"), "application/json");
    EXPECT_EQ(refused.header("retry-after"), "1");
    EXPECT_EQ(refused.body,
              R"({"error":{"code":"OVERLOADED_ERROR","message":"Gateway overloaded: all 1 back-end connections )"
              R"(stayed busy for 0.2 s; try again shortly"}})");
    // Refused before it is counted or logged: the back end never saw it.
    EXPECT_EQ(stats()["requests_processed"], 1u);
    EXPECT_EQ(lines_starting("Chat completion request").size(), 1u);
    EXPECT_EQ(local.received().size(), 1u);

    gate->open();
    EXPECT_EQ(stream.next_chunk(), kDelta);
    EXPECT_FALSE(stream.next_chunk());
    EXPECT_TRUE(stream.response().complete);

    // The relay's end gave the slot back.
    RawResponse served = chat(whole_body());
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(gateway->state()->backend_slots->in_use(), 0u);
}

TEST_F(OverloadTest, ARequestWaitsForASlotThatComesFreeInTime) {
    auto gate = std::make_shared<Gate>();
    stream_held_by(gate);
    start_with_one_slot(milliseconds(5000));

    RawStream stream(port(), "/v1/chat/completions", stream_body());
    ASSERT_EQ(stream.response().status, 200);
    EXPECT_EQ(stream.next_chunk(), kDelta);

    auto waiting = std::async(std::launch::async, [&] { return chat(whole_body()); });
    // It waits: the back end has seen only the stream.
    EXPECT_EQ(waiting.wait_for(milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(local.received().size(), 1u);

    gate->open();
    while (stream.next_chunk()) {
    }
    RawResponse served = waiting.get();
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(local.received().size(), 2u);
}

}  // namespace
}  // namespace quorvell::e2e
