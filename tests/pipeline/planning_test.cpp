#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pipeline/pipeline.hpp"
#include "support/builders.hpp"

namespace quorvell {
namespace {

using test::text_message;

const ToolCommand kListSrc{"ls", {"-la", "src"}, std::nullopt, false};
const ToolCommand kListTests{"ls", {"-la", "tests"}, std::nullopt, false};
const ToolCommand kCountFiles{"find", {".", "-type", "f"}, std::nullopt, false};

TEST(PlanCommandsFromMessage, ListingThenCounting) {
    const std::pair<std::string, std::vector<ToolCommand>> rows[] = {
        {"Show me what's in src", {kListSrc}},
        {"What's in SRC?", {kListSrc}},
        {"List the test files and count how many files there are", {kListTests, kCountFiles}},
        {"show src and the tests", {kListSrc}},
        {"How many files are in the project?", {kCountFiles}},
        {"count the lines", {}},
        {"list everything", {}},
        {"what is in src", {}},       // neither list, show nor what's in
        {"what\xE2\x80\x99s in src", {}},  // a typographic apostrophe is not the ASCII one
        {"COUNT FILES in src", {kCountFiles}},
        {"recount the playlist of profiles in src", {kListSrc, kCountFiles}},  // plain substrings, no word boundaries
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(plan_commands_from_message({text_message(Role::user, text)}), expected) << text;
    }
}

TEST(PlanCommandsFromMessage, UsesTheNewestUserMessageOnly) {
    EXPECT_TRUE(plan_commands_from_message({}).empty());
    EXPECT_TRUE(plan_commands_from_message({text_message(Role::assistant, "list src")}).empty());
    EXPECT_EQ(plan_commands_from_message({text_message(Role::user, "list src"), text_message(Role::user, "count files"),
                                          text_message(Role::assistant, "show tests")}),
              (std::vector<ToolCommand>{kCountFiles}));

    ChatMessage parts;
    parts.content = MessageContent::make_parts({ContentPart::make_text("LIST"),
                                                ContentPart::make_image({"http://127.0.0.1/src.png", std::nullopt}),
                                                ContentPart::make_text("the Tests")});
    EXPECT_EQ(plan_commands_from_message({parts}), (std::vector<ToolCommand>{kListTests}));
}

TEST(PlanToolCommands, OnlyShellOrConfidentSimpleCodeWhenEnabled) {
    const std::vector<ChatMessage> messages = {text_message(Role::user, "list the contents of src")};
    ToolExecutionConfig enabled;
    ToolExecutionConfig disabled;
    disabled.enabled = false;
    const float nan = std::numeric_limits<float>::quiet_NaN();

    struct Row {
        const ToolExecutionConfig* config;
        Intent intent;
        float confidence;
        bool plans;
    };
    const Row rows[] = {
        {&enabled, Intent::SHELL, 0.8f, true},      {&enabled, Intent::SHELL, -3.0f, true},
        {&disabled, Intent::SHELL, 0.8f, false},    {&enabled, Intent::SIMPLE_CODE, 0.8f, false},
        {&enabled, Intent::SIMPLE_CODE, 0.85f, true}, {&enabled, Intent::SIMPLE_CODE, nan, false},
        {&enabled, Intent::META, 0.9f, false},      {&enabled, Intent::UNKNOWN, 1.0f, false},
    };
    for (const auto& row : rows) {
        auto planned = plan_tool_commands(*row.config, {row.intent, row.confidence, "r", std::nullopt}, messages);
        EXPECT_EQ(planned, row.plans ? std::vector<ToolCommand>{kListSrc} : std::vector<ToolCommand>{})
            << intent_name(row.intent) << " " << row.confidence;
    }
}

}  // namespace
}  // namespace quorvell
