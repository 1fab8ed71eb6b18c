// The process's budget of held bodies, end to end: past it new chat requests are refused with
// 503 until what is held drains.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/held_bytes.hpp"
#include "support/gate.hpp"
#include "support/gateway.hpp"
#include "support/h2_wire_client.hpp"

namespace quorvell::e2e {
namespace {

using test::chat_body;
using test::completion_json;
using test::eventually;
using test::GatewayTest;
using test::kLocalModel;
using test::kServer;
using test::MockReply;
using test::RawResponse;

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1 << 20;

class BudgetTest : public GatewayTest {
protected:
    ~BudgetTest() override { net::HeldBodies::set_budget_for_testing(0); }
};

TEST_F(BudgetTest, PastTheProcessBudgetNewChatRequestsGet503UntilHeldAnswersDrain) {
    const std::string big = completion_json(std::string(6 * kMiB, 'x'), 1, 1);
    remote.always(MockReply::json(200, big));
    local.always(MockReply::json(200, completion_json("hi", 1, 1)));
    const std::size_t budget = 4 * kMiB;
    net::HeldBodies::set_budget_for_testing(budget);

    // An HTTP/2 client that reads nothing of its bypass answer: the gateway holds it for it.
    test::WireClient holder(port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    const test::Fields fields = {{"content-type", "application/json"}, {"x-quorvell-bypass", "true"}};
    holder.send(test::header_frames(1, test::request_block("POST", "/v1/chat/completions", fields),
                                            false) +
                test::data_frame(1, chat_body("remote-model", {"hello"}), true));
    ASSERT_TRUE(holder.read_until([&] { return holder.outcome(1).status != 0; }));
    ASSERT_TRUE(eventually([&] { return net::HeldBodies::total() >= budget; })) << net::HeldBodies::total();

    const auto counted = stats()["requests_processed"];
    const std::size_t lines_before = capture.messages(kServer).size();
    RawResponse refused = chat(chat_body(kLocalModel, {"hello"}));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("content-type"), "application/json");
    EXPECT_EQ(refused.header("retry-after"), "1");
    EXPECT_EQ(refused.body,
              R"({"error":{"code":"OVERLOADED_ERROR","message":"Gateway overloaded: the request and answer bodies )"
              R"(held in memory have reached their budget of 4194304 bytes; try again shortly"}})");
    // Neither counted nor logged, like the framework's own refusals.
    EXPECT_EQ(stats()["requests_processed"], counted);
    EXPECT_EQ(capture.messages(kServer).size(), lines_before);
    EXPECT_TRUE(local.received().empty());

    // The client reads its answer; as it drains, chat requests are served again.
    holder.send(test::window_update_frame(0, 8 * kMiB) + test::window_update_frame(1, 8 * kMiB));
    EXPECT_EQ(holder.await_stream(1).body, big);
    ASSERT_TRUE(eventually([&] { return net::HeldBodies::total() < budget; })) << net::HeldBodies::total();
    RawResponse served = chat(chat_body(kLocalModel, {"hello"}));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, completion_json("hi", 1, 1));
    // Nothing stays held once the answers are written, on either protocol.
    EXPECT_TRUE(eventually([] { return net::HeldBodies::total() == 0; })) << net::HeldBodies::total();
}

// Whole answers are read against the budget of the client's connection (16 MiB): for an HTTP/2
// client that reads nothing, the reads past it wait at their back ends instead of in memory, and
// their answers' heads do not come.
TEST_F(BudgetTest, WholeAnswersForAClientThatReadsNothingWaitOnItsConnectionsBudget) {
    const std::string big = completion_json(std::string(6 * kMiB, 'x'), 1, 1);
    remote.always(MockReply::json(200, big));
    local.always(MockReply::json(200, big));
    struct Case {
        const char* road;
        std::string model;
        test::Fields fields;
    };
    const std::vector<Case> cases = {
        {"bypass", "remote-model", {{"content-type", "application/json"}, {"x-quorvell-bypass", "true"}}},
        {"local forward", std::string(kLocalModel), {{"content-type", "application/json"}}},
    };
    constexpr std::int32_t kRequests = 4;  // 24 MiB of answers
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        test::WireClient holder(port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
        std::string requests;
        for (std::int32_t i = 0; i < kRequests; ++i) {
            const std::int32_t id = 1 + 2 * i;
            requests += test::header_frames(
                id, test::request_block("POST", "/v1/chat/completions", c.fields), false);
            requests += test::data_frame(id, chat_body(c.model, {"hello"}), true);
        }
        holder.send(requests);
        // Whichever read began first completes (the others' share the budget); that need not be
        // the first stream's.
        ASSERT_TRUE(holder.read_until([&] {
            for (const auto& [id, outcome] : holder.outcomes()) {
                if (outcome.status != 0) return true;
            }
            return false;
        }));
        ASSERT_TRUE(holder.read_for(1s));
        int heads = 0;
        for (const auto& [id, outcome] : holder.outcomes()) heads += outcome.status != 0;
        EXPECT_GE(heads, 1);
        EXPECT_LT(heads, kRequests);
    }
    // Once the client has gone, its waiting reads end and nothing stays held.
    EXPECT_TRUE(eventually([] { return net::HeldBodies::total() == 0; })) << net::HeldBodies::total();
}

}  // namespace
}  // namespace quorvell::e2e
