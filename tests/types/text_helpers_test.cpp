// The plain-text rendering of a content, the substring test on it, and copies of the records.
#include <gtest/gtest.h>

#include <sstream>

#include "types/chat.hpp"

namespace quorvell {
namespace {

MessageContent parts(std::vector<ContentPart> list) { return MessageContent::make_parts(std::move(list)); }
ContentPart text(std::string t) { return ContentPart::make_text(std::move(t)); }
ContentPart image() { return ContentPart::make_image({"data:image/png;base64,xx", "low"}); }

TEST(ToText, TextPartsJoinedByLineFeedImagesLeaveNoTrace) {
    struct Case {
        MessageContent content;
        std::string_view expected;
    };
    const Case cases[] = {
        {MessageContent::make_text(""), ""},
        {MessageContent::make_text("Hello\n"), "Hello\n"},
        {parts({}), ""},
        {parts({image(), image()}), ""},
        {parts({text("first"), image(), text("second")}), "first\nsecond"},
        {parts({text(""), text("x")}), "\nx"},
        {parts({image(), text("a"), text(""), image()}), "a\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.content.to_text(), c.expected);
        EXPECT_EQ(fmt::format("{}", c.content), c.expected);
        std::ostringstream stream;
        stream << c.content;
        EXPECT_EQ(stream.str(), c.expected);
    }
    EXPECT_EQ(MessageContent::text_parts({text("a"), image(), text("")}), (std::vector<std::string>{"a", ""}));
}

TEST(Contains, ExactByteSubstringOfTheRenderedText) {
    MessageContent two = parts({text("run ls"), image(), text("Now")});
    struct Case {
        const MessageContent& content;
        std::string_view needle;
        bool expected;
    };
    MessageContent empty = MessageContent::make_text("");
    MessageContent word = MessageContent::make_text("Docker");
    const Case cases[] = {
        {word, "Docker", true},   {word, "docker", false}, {word, "", true},          {empty, "", true},
        {empty, "a", false},      {word, "Dockers", false}, {two, "ls\nNow", true},   {two, "lsNow", false},
        {two, "run ls\nN", true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.content.contains(c.needle), c.expected) << c.needle;
}

TEST(Copies, AToolCopyIsIndependentOfItsSource) {
    Tool source;
    source.type = "function";
    source.function.name = "search";
    source.function.description = "d";
    source.function.parameters = nlohmann::json::parse(R"({"properties":{"q":{"enum":["a",{"b":[1,2]}]}}})");
    Tool copy = source;
    copy.function.parameters["properties"]["q"]["enum"][1]["b"].push_back(3);
    copy.function.parameters["new"] = nullptr;
    copy.function.name = "other";
    EXPECT_EQ(source.function.parameters, nlohmann::json::parse(R"({"properties":{"q":{"enum":["a",{"b":[1,2]}]}}})"));
    EXPECT_EQ(source.function.name, "search");

    ChatMessage message;
    message.content = parts({text("a")});
    message.tool_calls = std::vector<ToolCall>{{"1", "function", {"f", "{}"}}};
    ChatMessage message_copy = message;
    message_copy.content.parts[0].text = "b";
    (*message_copy.tool_calls)[0].function.arguments = "{\"x\":1}";
    EXPECT_EQ(message.content.to_text(), "a");
    EXPECT_EQ((*message.tool_calls)[0].function.arguments, "{}");
}

TEST(RoleName, LowerCaseWords) {
    EXPECT_EQ(role_name(Role::system), "system");
    EXPECT_EQ(role_name(Role::user), "user");
    EXPECT_EQ(role_name(Role::assistant), "assistant");
    EXPECT_EQ(role_name(Role::tool), "tool");
}

}  // namespace
}  // namespace quorvell
