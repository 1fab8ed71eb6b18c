// Messages inside a request body: the three shapes of a role, the untagged content with its
// internally tagged parts, tool calls, and the texts and positions of their failures.
#include <gtest/gtest.h>

#include <string>

#include "types/chat_json.hpp"

namespace quorvell {
namespace {

// This opening is 25 characters, so a column n inside a message is reported as 25 + n. For
// example, the null role below starts at the message's ninth character and is reported at column
// 34.
constexpr std::string_view kHead = R"({"model":"m","messages":[)";

// Reads a body holding `messages` as its one message; yields the written message or the error.
std::string message_outcome(std::string_view message) {
    std::string body = std::string(kHead) + std::string(message) + "]}";
    auto read = read_chat_request(body);
    // Failed reads are keyed by class, SYNTAX or DATA, followed by the error's display text with
    // its path and position.
    if (!read) {
        const json::Error& error = read.error();
        return (error.error_class() == json::ErrorClass::Syntax ? "SYNTAX " : "DATA ") + error.display();
    }
    // A good read is written back, so the outcome shows the normalized message: field order,
    // dropped keys and decoded escapes.
    std::string written = write_chat_request(*read);
    constexpr std::string_view kWrittenHead = R"({"model":"m","messages":[)";
    // The writer's opening is taken to match kWrittenHead exactly, with no spaces. Cutting it and
    // the closing "]}" leaves the one message; for example, {"model":"m","messages":[X]} gives X.
    return "OK " + written.substr(kWrittenHead.size(), written.size() - kWrittenHead.size() - 2);
}

struct Case {
    std::string_view message;
    std::string_view expected;
};

void expect_outcomes(std::initializer_list<Case> cases) {
    // The input is streamed after a failed check so the report names the case.
    for (const auto& c : cases) EXPECT_EQ(message_outcome(c.message), c.expected) << c.message;
}

constexpr std::string_view kUnknownRole =
    "unknown variant `{}`, expected one of `system`, `user`, `assistant`, `tool`";

std::string unknown_role(std::string_view name) {
    std::string text(kUnknownRole);
    // Fills the placeholder with the name as given; for example, "admin" gives "unknown variant
    // `admin`, expected one of ...".
    return text.replace(text.find("{}"), 2, name);
}

// A role is read from a string, with its escapes decoded, or from an object with the name as its
// one key and null as its value. A wrong value type under that key is a DATA error. An empty
// object, a second key, null, a number, a boolean or an array is a SYNTAX error.
TEST(RoleRead, ThreeShapes) {
    expect_outcomes({
        {R"({"role":"system","content":""})", R"(OK {"role":"system","content":""})"},
        {R"({"role":"tool","content":""})", R"(OK {"role":"tool","content":""})"},
        {R"({"role":"us\u0065r","content":""})", R"(OK {"role":"user","content":""})"},
        // Object form: the name as the one key, with null.
        {R"({"role":{"user":null},"content":""})", R"(OK {"role":"user","content":""})"},
        {R"({"role":{ "assistant" : null },"content":""})", R"(OK {"role":"assistant","content":""})"},
        {R"({"role":{"user":1},"content":""})",
         "DATA messages[0].role.user: invalid type: integer `1`, expected unit at line 1 column 42"},
        {R"({"role":{"user":"x"},"content":""})",
         "DATA messages[0].role.user: invalid type: string \"x\", expected unit at line 1 column 44"},
        {R"({"role":{"user":null,"x":1},"content":""})", "SYNTAX messages[0].role: expected value at line 1 column 45"},
        {R"({"role":{},"content":""})", "SYNTAX messages[0].role: expected value at line 1 column 35"},
        {R"({"role":{1:null},"content":""})",
         "DATA messages[0].role: invalid type: integer `1`, expected variant identifier at line 1 column 35"},
        {R"({"role":{"user" null},"content":""})", "SYNTAX messages[0].role: expected `:` at line 1 column 42"},
        {R"({"role":{"admin":null},"content":""})",
         "DATA messages[0].role: " + unknown_role("admin") + " at line 1 column 41"},
        // Anything else is not a value where a role stands.
        {R"({"role":null,"content":""})", "SYNTAX messages[0].role: expected value at line 1 column 34"},
        {R"({"role":5,"content":""})", "SYNTAX messages[0].role: expected value at line 1 column 34"},
        {R"({"role":true,"content":""})", "SYNTAX messages[0].role: expected value at line 1 column 34"},
        {R"({"role":["user"],"content":""})", "SYNTAX messages[0].role: expected value at line 1 column 34"},
    });
    // Names are matched exactly, case included. The column is 25 for the head, plus 9 for
    // {"role":", plus the name, plus its closing quote; for example, "admin" gives 25 + 9 + 5 + 1
    // = 40 = 35 + 5.
    for (std::string_view name : {"User", "", "admin", "USER"}) {
        std::string message = R"({"role":")" + std::string(name) + R"(","content":""})";
        EXPECT_EQ(message_outcome(message),
                  "DATA messages[0].role: " + unknown_role(name) + " at line 1 column " +
                      std::to_string(35 + name.size()));
    }
}

// Every content failure gets this one text, whatever went wrong inside.
constexpr std::string_view kNoContent =
    "DATA messages[0].content: data did not match any variant of untagged enum MessageContent";

std::string no_content_at(int column) { return std::string(kNoContent) + " at line 1 column " + std::to_string(column); }

// Parts are objects tagged by "type" in any key order, with the tag as a name or an index (0 text,
// 1 image_url), or arrays of [tag, field]. An image_url field is an object or a [url, detail]
// array, and a null detail is left out when written.
TEST(ContentRead, TextOrTaggedParts) {
    expect_outcomes({
        {R"({"role":"user","content":""})", R"(OK {"role":"user","content":""})"},
        {R"({"role":"user","content":[]})", R"(OK {"role":"user","content":[]})"},
        {R"({"role":"user","content":[{"type":"text","text":"a"},{"text":"b","type":0},)"
         R"({"image_url":{"detail":null,"url":"u"},"type":"image_url"},{"type":1,"image_url":["v","high"]}]})",
         R"(OK {"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"},)"
         R"({"type":"image_url","image_url":{"url":"u"}},{"type":"image_url","image_url":{"url":"v","detail":"high"}}]})"},
        // Array form of a part: [tag, field].
        {R"({"role":"user","content":[["text","a"],[1,{"url":"u"}],[0,"b"]]})",
         R"(OK {"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"b"}]})"},
        // Keys outside the alternative are dropped, another alternative's field included.
        {R"({"role":"user","content":[{"type":"text","image_url":{"url":"u"},"text":"a","cache":{"x":[1]}}]})",
         R"(OK {"role":"user","content":[{"type":"text","text":"a"}]})"},
    });
}

// Columns point past the content value. In the first case, 25 plus the message's 35 characters
// gives 60, its closing brace; with tool_calls after, 59 is the last character of null, before the
// comma. Duplicate keys in a part, a tag of 2 or -0, and part arrays of one or three elements all
// fail the same way.
TEST(ContentRead, AnythingElseFailsAsAWholeAtTheContentField) {
    expect_outcomes({
        {R"({"role":"assistant","content":null})", no_content_at(60)},
        {R"({"role":"assistant","content":null,"tool_calls":[]})", no_content_at(59)},
        {R"({"role":"user","content":5})", no_content_at(52)},
        {R"({"role":"user","content":{"type":"text","text":"a"}})", no_content_at(77)},
        {R"({"role":"user","content":["a","b"]})", no_content_at(60)},
        {R"({"role":"user","content":[{"type":"image_url","image_url":"http://x"}]})", no_content_at(96)},
        {R"({"role":"user","content":[{"type":"image_url","image_url":["u"]}]})", no_content_at(91)},
        {R"({"role":"user","content":[{"type":"image_url","image_url":{"detail":"d"}}]})", no_content_at(100)},
        {R"({"role":"user","content":[{"type":"video","text":"a"}]})", no_content_at(80)},
        {R"({"role":"user","content":[{"text":"a"}]})", no_content_at(65)},
        {R"({"role":"user","content":[{"type":"text","text":5}]})", no_content_at(77)},
        {R"({"role":"user","content":[{"type":2,"text":"a"}]})", no_content_at(74)},
        {R"({"role":"user","content":[{"type":-0,"text":"a"}]})", no_content_at(75)},
        {R"({"role":"user","content":[{"type":"text","text":"a","text":"b"}]})", no_content_at(90)},
        {R"({"role":"user","content":[{"type":"text","type":"text","text":"a"}]})", no_content_at(93)},
        {R"({"role":"user","content":[["text"]]})", no_content_at(61)},
        {R"({"role":"user","content":[["text","a","b"]]})", no_content_at(69)},
        // The failure is placed where the message stands after it: past whitespace and a closing
        // brace, but not past a comma.
        {R"({"content":null , "role":"user"})", no_content_at(41)},
    });
    // In array form the content is the message's second element.
    EXPECT_EQ(message_outcome(R"(["user",null,null,null,null])"),
              "DATA messages[0][1]: data did not match any variant of untagged enum MessageContent at line 1 column 38");
}

TEST(MessageRead, FieldsAndTheirFailures) {
    expect_outcomes({
        {R"({"role":"user","content":"x","name":null,"tool_call_id":"c1","extra":{"deep":[1,2]}})",
         R"(OK {"role":"user","content":"x","tool_call_id":"c1"})"},
        {R"({"tool_calls":[],"name":"n","content":"x","role":"assistant"})",
         R"(OK {"role":"assistant","content":"x","name":"n","tool_calls":[]})"},
        {R"({"role":"assistant","content":"","tool_calls":[{"id":"1","type":"anything","function":{"name":"f","arguments":"{\"a\": 1}"},"x":0}]})",
         R"(OK {"role":"assistant","content":"","tool_calls":[{"id":"1","type":"anything","function":{"name":"f","arguments":"{\"a\": 1}"}}]})"},
        {R"({"role":"user","content":"a\u00e9\/\n\ud83d\ude00"})", "OK {\"role\":\"user\",\"content\":\"a\xc3\xa9/\\n\xf0\x9f\x98\x80\"}"},
        {R"({"content":"x"})", "DATA messages[0]: missing field `role` at line 1 column 40"},
        {R"({})", "DATA messages[0]: missing field `role` at line 1 column 27"},
        {R"({"role":"user"})", "DATA messages[0]: missing field `content` at line 1 column 40"},
        {R"({"role":"user","role":"user","content":""})", "DATA messages[0]: duplicate field `role` at line 1 column 46"},
        {R"({"role":"user","content":"","name":null,"name":"n"})", "DATA messages[0]: duplicate field `name` at line 1 column 71"},
        {R"({"role":"user","content":"","name":5})",
         "DATA messages[0].name: invalid type: integer `5`, expected a string at line 1 column 61"},
        {R"({"role":"tool","content":"x","tool_calls":{}})",
         "DATA messages[0].tool_calls: invalid type: map, expected a sequence at line 1 column 67"},
        {R"({"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":{}}}]})",
         "DATA messages[0].tool_calls[0].function.arguments: invalid type: map, expected a string at line 1 column 135"},
        {R"({"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f"}}]})",
         "DATA messages[0].tool_calls[0].function: missing field `arguments` at line 1 column 123"},
        {R"({"role":"assistant","content":"","tool_calls":[{"id":"1","function":{"name":"f","arguments":""}}]})",
         "DATA messages[0].tool_calls[0]: missing field `type` at line 1 column 121"},
    });
}

}  // namespace
}  // namespace quorvell
