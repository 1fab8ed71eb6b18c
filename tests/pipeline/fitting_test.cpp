/*
 * These tests pin the rule of fit_messages_to_budget, which works in bytes of rendered text. The
 * budget is twice the limit (12,288 for 6,144). System messages are moved to the front in their
 * own order and always kept, and their text is charged first. Then, from the newest message back,
 * messages are kept while their text plus a fixed 200 still fits. The kept tail must begin at a
 * user message, otherwise it is dropped. Multiplying the limit saturates instead of wrapping.
 */
#include <limits>

#include <gtest/gtest.h>

#include "pipeline/pipeline.hpp"

namespace quorvell {
namespace {

// Builds a message of role `role` whose plain text is `bytes` copies of `fill`, so each test sets
// exact sizes.
ChatMessage message(Role role, std::size_t bytes, char fill = 'x') {
    ChatMessage m;
    m.role = role;
    m.content = MessageContent::make_text(std::string(bytes, fill));
    return m;
}

std::vector<Role> roles(const std::vector<ChatMessage>& messages) {
    std::vector<Role> out;
    for (const auto& m : messages) out.push_back(m.role);
    return out;
}

constexpr std::uint64_t kLimit = 6144;  // three quarters of the default context

TEST(FitMessagesToBudget, BoundaryOfTheNewestMessage) {
    // 12,088 + 200 is exactly the budget of 2 * 6,144 and is kept; one byte more is not.
    auto fits = fit_messages_to_budget({message(Role::user, 10), message(Role::user, 12088)}, kLimit);
    ASSERT_EQ(fits.size(), 1u);
    EXPECT_EQ(fits[0].content.text.size(), 12088u);

    // 12,089 + 200 = 12,289, one over the budget, so even the newest does not fit and nothing is
    // kept.
    EXPECT_TRUE(fit_messages_to_budget({message(Role::user, 10), message(Role::user, 12089)}, kLimit).empty());

    auto with_system = fit_messages_to_budget(
        {message(Role::system, 88), message(Role::user, 1), message(Role::user, 12000)}, kLimit);
    EXPECT_EQ(roles(with_system), (std::vector<Role>{Role::system, Role::user}));
    EXPECT_EQ(with_system[1].content.text.size(), 12000u);  // 88 + 12000 + 200 = budget exactly
}

TEST(FitMessagesToBudget, SystemMessagesMoveToTheFrontAndAlwaysStay) {
    // The two system messages come first, in their original order, and the others keep their
    // relative order.
    auto interleaved = fit_messages_to_budget({message(Role::user, 5, 'a'), message(Role::system, 3, 's'),
                                               message(Role::assistant, 5, 'b'), message(Role::system, 4, 't'),
                                               message(Role::user, 5, 'c')},
                                              kLimit);
    ASSERT_EQ(interleaved.size(), 5u);
    EXPECT_EQ(interleaved[0].content.text, "sss");
    EXPECT_EQ(interleaved[1].content.text, "tttt");
    EXPECT_EQ(interleaved[2].content.text, "aaaaa");
    EXPECT_EQ(interleaved[3].content.text, "bbbbb");
    EXPECT_EQ(interleaved[4].content.text, "ccccc");

    // System text beyond 2 * limit leaves a budget of 0, yet the system messages stay.
    auto oversized = fit_messages_to_budget({message(Role::system, 13000), message(Role::user, 0)}, kLimit);
    EXPECT_EQ(roles(oversized), (std::vector<Role>{Role::system}));

    EXPECT_TRUE(fit_messages_to_budget({}, kLimit).empty());
    // 1 of system text leaves 12,287, and 12,289 + 200 exceeds it, so only the system message
    // remains.
    EXPECT_EQ(roles(fit_messages_to_budget({message(Role::system, 1), message(Role::user, 12289)}, kLimit)),
              (std::vector<Role>{Role::system}));
}

TEST(FitMessagesToBudget, KeptPartStartsAtAUserMessage) {
    auto whole = fit_messages_to_budget(
        {message(Role::system, 100), message(Role::user, 100), message(Role::assistant, 10), message(Role::tool, 10)},
        kLimit);
    EXPECT_EQ(roles(whole), (std::vector<Role>{Role::system, Role::user, Role::assistant, Role::tool}));

    // The user message does not fit; the assistant and tool messages that did are dropped too.
    auto headless = fit_messages_to_budget(
        {message(Role::system, 10), message(Role::user, 12000), message(Role::assistant, 10), message(Role::tool, 10)},
        kLimit);
    EXPECT_EQ(roles(headless), (std::vector<Role>{Role::system}));

    // All four fit the budget of 2,000, but the tail may not open with an assistant message, so
    // the first one is cut.
    auto trimmed_front = fit_messages_to_budget({message(Role::assistant, 1), message(Role::user, 1),
                                                 message(Role::assistant, 1), message(Role::user, 1)},
                                                1000);
    EXPECT_EQ(roles(trimmed_front), (std::vector<Role>{Role::user, Role::assistant, Role::user}));
}

TEST(FitMessagesToBudget, CopiesEveryFieldAndCountsRenderedText) {
    ChatMessage user;
    user.role = Role::user;
    user.content = MessageContent::make_parts({ContentPart::make_text(std::string(6000, 'a')),
                                               ContentPart::make_image({"http://127.0.0.1/a.png", "high"}),
                                               ContentPart::make_text(std::string(5887, 'b'))});
    user.name = "n";
    user.tool_call_id = "id";
    user.tool_calls = std::vector<ToolCall>{{"c1", "function", {"f", "{}"}}};
    // 6000 + 1 (the joining line feed) + 5887 + 200 = 12,088 of 12,288; the image adds nothing.
    auto kept = fit_messages_to_budget({user}, kLimit);
    ASSERT_EQ(kept.size(), 1u);
    // Equality over the whole message shows that name, tool_call_id, tool_calls and the image part
    // all survive.
    EXPECT_EQ(kept[0], user);

    // Adding 200 makes 6,000 + 1 + 6,087 + 200 = 12,288, exactly the budget, so the message is
    // kept. One more byte goes over.
    user.content.parts[2].text.append(200, 'b');
    EXPECT_EQ(fit_messages_to_budget({user}, kLimit).size(), 1u);
    user.content.parts[2].text.push_back('b');
    EXPECT_TRUE(fit_messages_to_budget({user}, kLimit).empty());
}

TEST(FitMessagesToBudget, HugeLimitsSaturate) {
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    auto kept = fit_messages_to_budget({message(Role::system, 5), message(Role::user, 5), message(Role::assistant, 5)},
                                       most);
    EXPECT_EQ(kept.size(), 3u);
    // most / 2 + 1 is 2^63, and doubling it would wrap to 0. The message is still kept, which
    // shows the doubling saturates.
    EXPECT_EQ(fit_messages_to_budget({message(Role::user, 5)}, most / 2 + 1).size(), 1u);
    // With a limit of 0 the budget is 0, and even an empty message costs 200, so nothing fits.
    EXPECT_TRUE(fit_messages_to_budget({message(Role::user, 0)}, 0).empty());
    // A budget of 200 holds an empty message exactly: 0 + 200.
    EXPECT_EQ(fit_messages_to_budget({message(Role::user, 0)}, 100).size(), 1u);
}

}  // namespace
}  // namespace quorvell
