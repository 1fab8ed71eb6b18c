// Fast routing: the threshold, the budget, the fitting and the decision.
#include "server/fast_routing.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/builders.hpp"

namespace quorvell {
namespace {

using test::text_message;

TEST(FastRouting, ConfidenceMustReachTheThreshold) {
    RoutingConfig routing;  // SHELL and META, threshold 0.8
    IntentClassification shell{Intent::SHELL, 0.8f, "", std::nullopt};
    EXPECT_TRUE(fast_routing_applies(routing, shell));
    shell.confidence = 0.79f;
    EXPECT_FALSE(fast_routing_applies(routing, shell));
    shell.confidence = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(fast_routing_applies(routing, shell));
    shell.confidence = 0.95f;
    routing.confidence_threshold = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(fast_routing_applies(routing, shell));
    routing.confidence_threshold = 0.8f;
    routing.fast_local_intents.clear();
    EXPECT_FALSE(fast_routing_applies(routing, shell));
}

TEST(FastRouting, BudgetIsThreeQuartersAndSaturates) {
    EXPECT_EQ(fast_routing_budget(8192), 6144u);
    EXPECT_EQ(fast_routing_budget(10), 7u);
    EXPECT_EQ(fast_routing_budget(0), 0u);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(fast_routing_budget(max), max / 4);
    EXPECT_EQ(fast_routing_budget(max / 3 + 1), max / 4);
}

TEST(FastRouting, AFittingWithoutAQuestionIsNoFitting) {
    const std::vector<ChatMessage> conversation = {text_message(Role::system, std::string(2000, 's')),
                                                   text_message(Role::user, "list the files")};
    // 3/4 of 1000 is 750, so 1500 bytes: the system prompt alone exceeds it.
    EXPECT_FALSE(fit_for_local_model(conversation, fast_routing_budget(1000)).has_value());
    auto fitted = fit_for_local_model(conversation, fast_routing_budget(8192));
    ASSERT_TRUE(fitted.has_value());
    EXPECT_EQ(*fitted, conversation);
    EXPECT_FALSE(fit_for_local_model({}, 100).has_value());
}

ChatCompletionRequest request_for(std::string model, std::vector<ChatMessage> messages) {
    ChatCompletionRequest request;
    request.model = std::move(model);
    request.messages = std::move(messages);
    return request;
}

TEST(FastRouting, DecisionCoversEveryVerdict) {
    Config config;  // fast-local SHELL and META at 0.8; max_context 8192
    config.llm.model = "local";
    const ChatMessage shell = text_message(Role::user, "list the files");  // SHELL at 0.8
    const ChatMessage big_system = text_message(Role::system, std::string(20'000, 's'));
    struct Case {
        std::string name;
        ChatCompletionRequest request;
        FastRouting::Verdict verdict;
        std::size_t kept;
    };
    const Case cases[] = {
        {"names the local model", request_for("local", {shell}), FastRouting::Verdict::NotTried, 0},
        {"intent not listed", request_for("gpt", {text_message(Role::user, "design a plugin system")}),
         FastRouting::Verdict::NotTried, 0},
        {"fits", request_for("gpt", {text_message(Role::user, "earlier"), shell}), FastRouting::Verdict::ToLocalModel, 2},
        {"no question left", request_for("gpt", {big_system, shell}), FastRouting::Verdict::NothingFits, 0},
    };
    for (const auto& c : cases) {
        const FastRouting decision = decide_fast_routing(config, c.request);
        EXPECT_EQ(decision.verdict, c.verdict) << c.name;
        EXPECT_EQ(decision.fitted.size(), c.kept) << c.name;
        if (c.verdict != FastRouting::Verdict::NotTried) {
            EXPECT_EQ(decision.classification.intent, Intent::SHELL) << c.name;
            EXPECT_EQ(decision.messages_before, c.request.messages.size()) << c.name;
        }
    }

    // Confidence below the threshold: not tried, however well the history would fit.
    config.routing.confidence_threshold = 0.81f;
    EXPECT_EQ(decide_fast_routing(config, request_for("gpt", {shell})).verdict, FastRouting::Verdict::NotTried);
}

TEST(FastRouting, MovingToTheLocalModelKeepsTheClientsHistoryAside) {
    Config config;
    config.llm.model = "local";
    config.llm.max_context = 1000;  // 1,500 bytes: only the newest turn fits
    ChatCompletionRequest request =
        request_for("gpt", {text_message(Role::user, std::string(1400, 'a')), text_message(Role::user, "list the files")});
    request.temperature = 0.5f;
    const ChatCompletionRequest original = request;
    FastRouting decision = decide_fast_routing(config, request);
    ASSERT_EQ(decision.verdict, FastRouting::Verdict::ToLocalModel);
    const std::vector<ChatMessage> fitted = decision.fitted;

    EXPECT_EQ(move_to_local_model(config, request, std::move(decision)), original.messages);
    EXPECT_EQ(request.model, "local");
    EXPECT_EQ(request.messages, fitted);
    ASSERT_EQ(request.messages.size(), 1u);
    EXPECT_EQ(request.temperature, original.temperature);
}

}  // namespace
}  // namespace quorvell
