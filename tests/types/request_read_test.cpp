// The client reader of request bodies: what a body turns into when written back, and the exact
// rejection texts (field path, message, position, class) for bodies that do not fit.
#include <gtest/gtest.h>

#include <string>

#include "types/chat_json.hpp"

namespace quorvell {
namespace {

constexpr std::string_view kHead = R"({"model":"m","messages":)";

// "OK <written body>" or "<class> <display text>".
std::string outcome(std::string_view body) {
    auto read = read_chat_request(body);
    if (read) return "OK " + write_chat_request(*read);
    const json::Error& error = read.error();
    return (error.error_class() == json::ErrorClass::Syntax ? "SYNTAX " : "DATA ") + error.display();
}

std::string with_messages(std::string_view messages_and_rest) { return std::string(kHead) + std::string(messages_and_rest); }

struct Case {
    std::string body;
    std::string expected;
};

void expect_outcomes(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.body;
}

TEST(RequestRead, WhatABodyLosesBetweenReadingAndWriting) {
    expect_outcomes({
        // Only the ten fields travel; keys are written in declared order.
        {R"({"messages":[],"user":"u","n":2,"model":"m","logprobs":true})", R"(OK {"model":"m","messages":[]})"},
        // Nulls are absent and left out.
        {R"({"model":"m","messages":[],"temperature":null,"top_p":null,"max_tokens":null,"stream":null,)"
         R"("stream_options":null,"tools":null,"tool_choice":null,"stop":null})",
         R"(OK {"model":"m","messages":[]})"},
        // Whitespace and the client's escapes.
        {" {\n \"model\" : \"m\\u00e9\\/x\" ,\r\n\t\"messages\" : [ ] } ", "OK {\"model\":\"m\xc3\xa9/x\",\"messages\":[]}"},
        // 32-bit floats: shortest form of the nearest float, integers with ".0", 1e39 as null.
        {R"({"model":"m","messages":[],"temperature":0.7,"top_p":1})",
         R"(OK {"model":"m","messages":[],"temperature":0.7,"top_p":1.0})"},
        {R"({"model":"m","messages":[],"temperature":0,"top_p":0.123456789123})",
         R"(OK {"model":"m","messages":[],"temperature":0.0,"top_p":0.12345679})"},
        {R"({"model":"m","messages":[],"temperature":1e39,"top_p":1e-50})",
         R"(OK {"model":"m","messages":[],"temperature":null,"top_p":0.0})"},
        {R"({"model":"m","messages":[],"temperature":16777217,"top_p":-1e-10})",
         R"(OK {"model":"m","messages":[],"temperature":16777216.0,"top_p":-1e-10})"},
        {R"({"model":"m","messages":[],"temperature":2e13})", R"(OK {"model":"m","messages":[],"temperature":2e+13})"},
        {R"({"model":"m","messages":[],"max_tokens":4294967295,"stream":false,"stream_options":{"include_usage":true}})",
         R"(OK {"model":"m","messages":[],"max_tokens":4294967295,"stream":false,"stream_options":{"include_usage":true}})"},
        // Empty lists stay lists.
        {R"({"model":"m","messages":[],"tools":[],"stop":[]})", R"(OK {"model":"m","messages":[],"tools":[],"stop":[]})"},
        // Any text is a tool-choice mode; objects keep only their fields.
        {R"({"model":"m","messages":[],"tool_choice":"whatever you like"})",
         R"(OK {"model":"m","messages":[],"tool_choice":"whatever you like"})"},
        {R"({"model":"m","messages":[],"tool_choice":{"function":{"x":1,"name":"f"},"y":2,"type":"function"}})",
         R"(OK {"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
        // Parameters: keys sorted at every level, the last of a repeated key, numbers re-formed.
        {R"({"model":"m","messages":[],"tools":[{"function":{"parameters":{"type":"object","b":1,"a":{"z":[1.50,1E2,-3,-0]},"b":2},)"
         R"("description":"d","name":"f"},"type":"function","extra":1}]})",
         R"(OK {"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d",)"
         R"("parameters":{"a":{"z":[1.5,100.0,-3,-0.0]},"b":2,"type":"object"}}}]})"},
        {R"({"model":"m","messages":[],"tools":[{"type":"t","function":{"name":"f","description":"","parameters":null}}]})",
         R"(OK {"model":"m","messages":[],"tools":[{"type":"t","function":{"name":"f","description":"","parameters":null}}]})"},
        // Nothing after the first value is looked at.
        {R"({"model":"m","messages":[]} {"broken)", R"(OK {"model":"m","messages":[]})"},
        {R"({"model":"m","messages":[]}])", R"(OK {"model":"m","messages":[]})"},
    });
}

TEST(RequestRead, ArrayFormsOfEveryRecord) {
    expect_outcomes({
        {R"(["m",[],null,null,null,null,null,null,null,null])", R"(OK {"model":"m","messages":[]})"},
        {R"(["m",[["user","hi",null,null,null]],0.5,null,7,true,[false],[["function",["f","d",{}]]],)"
         R"(["function",["f"]],["x"]])",
         R"(OK {"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.5,"max_tokens":7,)"
         R"("stream":true,"stream_options":{"include_usage":false},"tools":[{"type":"function","function":)"
         R"({"name":"f","description":"d","parameters":{}}}],"tool_choice":{"type":"function","function":{"name":"f"}},"stop":["x"]})"},
        {with_messages(R"([{"role":"assistant","content":"","tool_calls":[["1","function",["f","{\"a\":1}"]]]}]})"),
         R"(OK {"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function",)"
         R"("function":{"name":"f","arguments":"{\"a\":1}"}}]}]})"},
        {with_messages(R"([["tool","r","n","c1",[]]]})"),
         R"(OK {"model":"m","messages":[{"role":"tool","content":"r","name":"n","tool_call_id":"c1","tool_calls":[]}]})"},
        {R"(["m",[]])", "DATA invalid length 2, expected struct ChatCompletionRequest with 10 elements at line 1 column 8"},
        {R"([])", "DATA invalid length 0, expected struct ChatCompletionRequest with 10 elements at line 1 column 2"},
        {with_messages(R"([["user","hi",null,null]]})"),
         "DATA messages[0]: invalid length 4, expected struct ChatMessage with 5 elements at line 1 column 48"},
        {with_messages(R"([["user","hi",null,null,null,null]]})"), "SYNTAX messages[0]: trailing characters at line 1 column 54"},
        {with_messages(R"([["user","hi",null,null,null,]]})"), "SYNTAX messages[0]: trailing comma at line 1 column 54"},
        {with_messages(R"([{"role":"user","content":"","tool_calls":[["1","function",["f"]]]}]})"),
         "DATA messages[0].tool_calls[0][2]: invalid length 1, expected struct ToolCallFunction with 2 elements at line 1 column 88"},
        {with_messages(R"([{"role":"user","content":"","tool_calls":[["1","function"]]}]})"),
         "DATA messages[0].tool_calls[0]: invalid length 2, expected struct ToolCall with 3 elements at line 1 column 83"},
        {R"({"model":"m","messages":[],"tools":[["function"]]})",
         "DATA tools[0]: invalid length 1, expected struct Tool with 2 elements at line 1 column 48"},
        {R"({"model":"m","messages":[],"tools":[["function",["f","d"]]]})",
         "DATA tools[0][1]: invalid length 2, expected struct ToolFunction with 3 elements at line 1 column 57"},
        {R"({"model":"m","messages":[],"stream_options":[]})",
         "DATA stream_options: invalid length 0, expected struct StreamOptions with 1 element at line 1 column 46"},
        {R"({"model":"m","messages":[],"stream_options":[true,false]})",
         "SYNTAX stream_options: trailing characters at line 1 column 51"},
    });
}

TEST(RequestRead, DataErrorsWithPathAndPosition) {
    expect_outcomes({
        {R"(5)", "DATA invalid type: integer `5`, expected struct ChatCompletionRequest at line 1 column 1"},
        {R"("x")", "DATA invalid type: string \"x\", expected struct ChatCompletionRequest at line 1 column 3"},
        {R"(null)", "DATA invalid type: unit value, expected struct ChatCompletionRequest at line 1 column 4"},
        {R"({})", "DATA missing field `model` at line 1 column 2"},
        {R"({"messages":[]})", "DATA missing field `model` at line 1 column 15"},
        {R"({"model":"m"})", "DATA missing field `messages` at line 1 column 13"},
        {R"({"model": 5})", "DATA model: invalid type: integer `5`, expected a string at line 1 column 11"},
        {R"({"model":"m","model" :"n","messages":[]})", "DATA duplicate field `model` at line 1 column 21"},
        {R"({"messages":[],"messages":[],"model":"a","model":"b"})", "DATA duplicate field `messages` at line 1 column 25"},
        {R"({"model":"m","messages":[],"stop":null,"stop":[]})", "DATA duplicate field `stop` at line 1 column 45"},
        {R"({"model":"m","messages":{}})", "DATA messages: invalid type: map, expected a sequence at line 1 column 24"},
        {R"({"model":"m","messages":[5]})", "DATA messages[0]: invalid type: integer `5`, expected struct ChatMessage at line 1 column 26"},
        {R"({"model":"m","messages":[],"temperature":"0.7"})",
         "DATA temperature: invalid type: string \"0.7\", expected f32 at line 1 column 46"},
        {R"({"model":"m","messages":[],"top_p":true})", "DATA top_p: invalid type: boolean `true`, expected f32 at line 1 column 39"},
        {R"({"model":"m","messages":[],"max_tokens":4294967296})",
         "DATA max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
        {R"({"model":"m","messages":[],"max_tokens":-1})", "DATA max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 42"},
        {R"({"model":"m","messages":[],"max_tokens":100.0})",
         "DATA max_tokens: invalid type: floating point `100.0`, expected u32 at line 1 column 45"},
        {R"({"model":"m","messages":[],"max_tokens":1e2})",
         "DATA max_tokens: invalid type: floating point `100.0`, expected u32 at line 1 column 43"},
        {R"({"model":"m","messages":[],"max_tokens":18446744073709551616})",
         "DATA max_tokens: invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 60"},
        {R"({"model":"m","messages":[],"max_tokens":"5"})", "DATA max_tokens: invalid type: string \"5\", expected u32 at line 1 column 43"},
        {R"({"model":"m","messages":[],"stream":1})", "DATA stream: invalid type: integer `1`, expected a boolean at line 1 column 37"},
        {R"({"model":"m","messages":[],"stream_options":{}})",
         "DATA stream_options: missing field `include_usage` at line 1 column 46"},
        {R"({"model":"m","messages":[],"stream_options":{"include_usage":null}})",
         "DATA stream_options.include_usage: invalid type: unit value, expected a boolean at line 1 column 65"},
        {R"({"model":"m","messages":[],"stop":"x"})", "DATA stop: invalid type: string \"x\", expected a sequence at line 1 column 37"},
        {R"({"model":"m","messages":[],"stop":["a",1]})", "DATA stop[1]: invalid type: integer `1`, expected a string at line 1 column 40"},
        {R"({"model":"m","messages":[],"tools":[{"type":"function"}]})",
         "DATA tools[0]: missing field `function` at line 1 column 55"},
        {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})",
         "DATA tools[0].function: missing field `description` at line 1 column 94"},
        {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d"}}]})",
         "DATA tools[0].function: missing field `parameters` at line 1 column 96"},
        {"{\"model\":\"m\",\"messages\":[],\n\"temperature\":\"x\"}",
         "DATA temperature: invalid type: string \"x\", expected f32 at line 2 column 17"},
    });
}

TEST(RequestRead, SyntaxErrorsCarryThePathOfTheBrokenValue) {
    expect_outcomes({
        {"", "SYNTAX EOF while parsing a value at line 1 column 0"},
        {R"({"model":"m")", "SYNTAX EOF while parsing an object at line 1 column 12"},
        {R"({"model":"m",)", "SYNTAX EOF while parsing a value at line 1 column 13"},
        {R"({"model":"m","messages":[)", "SYNTAX messages: EOF while parsing a list at line 1 column 25"},
        {R"({"model":"m","messages":[],})", "SYNTAX trailing comma at line 1 column 28"},
        {R"({"model":"m" "messages":[]})", "SYNTAX expected `,` or `}` at line 1 column 14"},
        {R"({"model" "m"})", "SYNTAX expected `:` at line 1 column 10"},
        {R"({"model":"m","messages":[],"temperature":01})", "SYNTAX temperature: invalid number at line 1 column 43"},
        {R"({"model":"m","messages":[],"temperature":-})", "SYNTAX temperature: invalid number at line 1 column 43"},
        {R"({"model":"m","messages":[],"temperature":1.})", "SYNTAX temperature: invalid number at line 1 column 44"},
        {R"({"model":"m","messages":[],"temperature":1e})", "SYNTAX temperature: invalid number at line 1 column 44"},
        {R"({"model":"m","messages":[],"temperature":1e400})", "SYNTAX temperature: number out of range at line 1 column 46"},
        {R"({"model":"m","messages":[],"stream":tru})", "SYNTAX stream: expected ident at line 1 column 40"},
        {R"({"model":"m\q","messages":[]})", "SYNTAX model: invalid escape at line 1 column 13"},
        // Inside a content the path goes down to the broken value.
        {with_messages(R"([{"role":"user","content":[{"type":"text","text": tru}]}]})"),
         "SYNTAX messages[0].content[0].text: expected ident at line 1 column 78"},
        {with_messages(R"([{"role":"user","content":[{"type":"text","text":"a"} {"type":"text"}]}]})"),
         "SYNTAX messages[0].content: expected `,` or `]` at line 1 column 79"},
        {R"({"model":"m","messages":[],"tool_choice":{"type":[1,}}})", "SYNTAX tool_choice.type[1]: expected value at line 1 column 53"},
        {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"a":[1,tru]}}}]})",
         "SYNTAX tools[0].function.parameters.a[1]: expected ident at line 1 column 121"},
        {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"a":1,}}}]})",
         "SYNTAX tools[0].function.parameters: trailing comma at line 1 column 117"},
        // A skipped value must still be well-formed; its key is the last step of the path.
        {R"({"model":"m","messages":[],"foo":[1,}})", "SYNTAX foo: expected value at line 1 column 37"},
        {R"({"model":"m","messages":[],"foo":{"a":1,}})", "SYNTAX foo: key must be a string at line 1 column 41"},
        {R"({"model":"m","messages":[],"x":[[[)", "SYNTAX x: EOF while parsing a list at line 1 column 34"},
        {"{\"model\":\"m\",\"messages\":[],\"x\":\"a\x01\"}",
         "SYNTAX x: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 33"},
    });
}

TEST(RequestRead, NestingLimitCountsTheBodyAsFirstLevel) {
    // Body, tools, tool, function: the parameters start at level 5.
    auto with_parameters_depth = [](std::size_t depth) {
        return R"({"model":"m","messages":[],"tools":[{"type":"t","function":{"name":"f","description":"d","parameters":)" +
               std::string(depth, '[') + std::string(depth, ']') + "}}]}";
    };
    EXPECT_TRUE(read_chat_request(with_parameters_depth(123)));
    auto too_deep = read_chat_request(with_parameters_depth(124));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded");
    EXPECT_EQ(too_deep.error().error_class(), json::ErrorClass::Syntax);
    EXPECT_EQ(too_deep.error().column(), 226u);  // the 124th bracket

    // Body, messages, message, content, part: buffered values inside a part are counted too.
    auto with_part_depth = [](std::size_t depth) {
        return with_messages(R"([{"role":"user","content":[{"type":"text","text":"a","x":)") + std::string(depth, '[') +
               std::string(depth, ']') + "}]}]}";
    };
    EXPECT_TRUE(read_chat_request(with_part_depth(122)));
    auto part_too_deep = read_chat_request(with_part_depth(123));
    ASSERT_FALSE(part_too_deep);
    EXPECT_EQ(part_too_deep.error().message(), "recursion limit exceeded");

    // Far deeper free-form values fail instead of exhausting the stack.
    EXPECT_EQ(read_chat_request(with_parameters_depth(200'000)).error().message(), "recursion limit exceeded");
}

TEST(RequestRead, SkippedValuesHaveNoDepthLimit) {
    const std::size_t depth = 100'000;
    std::string deep = std::string(depth, '[') + std::string(depth, ']');
    std::string deep_objects;
    for (std::size_t i = 0; i < depth; ++i) deep_objects += "{\"k\":";
    deep_objects += "1" + std::string(depth, '}');
    auto read = read_chat_request(R"({"x":)" + deep + R"(,"model":"m","y":)" + deep_objects +
                                  R"(,"messages":[{"role":"user","content":"a","z":)" + deep + "}]}");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(write_chat_request(*read), R"({"model":"m","messages":[{"role":"user","content":"a"}]})");
    // Still checked for well-formedness.
    auto broken = read_chat_request(R"({"model":"m","messages":[],"x":)" + std::string(depth, '[') + "}");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().display(), "x: expected value at line 1 column 100032");
}

TEST(RequestRead, ReadsTheRecordsFields) {
    auto read = read_chat_request(
        R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":[{"type":"text","text":"t"},)"
        R"({"type":"image_url","image_url":{"url":"data:x","detail":"low"}}]}],"temperature":0.25,"stream":true,)"
        R"("stop":["a","b"],"tool_choice":"auto"})");
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_EQ(read->messages.size(), 2u);
    EXPECT_EQ(read->messages[0].role, Role::system);
    EXPECT_EQ(read->messages[0].content, MessageContent::make_text("s"));
    EXPECT_EQ(read->messages[1].content,
              MessageContent::make_parts({ContentPart::make_text("t"), ContentPart::make_image({"data:x", "low"})}));
    EXPECT_EQ(read->temperature, 0.25f);
    EXPECT_EQ(read->stream, true);
    EXPECT_EQ(read->stop, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(read->tool_choice);
    EXPECT_EQ(read->tool_choice->kind, ToolChoice::Kind::Mode);
    EXPECT_EQ(read->tool_choice->mode, "auto");
    EXPECT_FALSE(read->max_tokens);
}

TEST(RequestWrite, AbsentOptionalsLeftOutAndNonFiniteAsNull) {
    ChatCompletionRequest request;
    request.model = "q\"m";
    ChatMessage message;
    message.role = Role::assistant;
    message.content = MessageContent::make_text("line\nnext\t\x01/");
    message.tool_calls = std::vector<ToolCall>{};
    request.messages.push_back(message);
    request.top_p = std::numeric_limits<float>::infinity();
    request.stream_options = StreamOptions{true};
    ToolChoice choice;
    choice.kind = ToolChoice::Kind::Object;
    choice.object = {"function", {"f"}};
    request.tool_choice = choice;
    EXPECT_EQ(write_chat_request(request),
              R"({"model":"q\"m","messages":[{"role":"assistant","content":"line\nnext\t\u0001/","tool_calls":[]}],)"
              R"("top_p":null,"stream_options":{"include_usage":true},"tool_choice":{"type":"function","function":{"name":"f"}}})");
}

}  // namespace
}  // namespace quorvell
