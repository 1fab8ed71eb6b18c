/*
 * These tests drive Pipeline::process end to end against one of three model endpoints: a refused
 * port, a scripted HTTP server, or one that never answers. Stage 1 asks the model for an intent
 * and, on any failure, falls back to the keyword classifier. Routing then picks local or remote.
 * Remote routes compress user messages (stages 2 to 4), and enabled image processing judges the
 * images (stages 5 to 8). Each run's log is reduced by trace to comparable lines, so the tests pin
 * both the result fields and the exact order of stages and messages.
 */
#include "pipeline/pipeline.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "log/log.hpp"
#include "support/builders.hpp"
#include "support/raw_client.hpp"
#include "support/raw_http_server.hpp"
#include "support/run.hpp"

namespace quorvell {
namespace {

using test::text_message;

using test::RawHttpServer;
using ProcessResult = std::expected<PipelineResult, AppError>;

// A completion whose first choice carries `answer` as its text.
std::string completion_with(std::string_view answer) {
    // json::write_string quotes and escapes the answer, so any text can be embedded as the content
    // value.
    std::string content;
    json::write_string(content, answer);
    // Only choices[0].message.content varies; the id, model and usage are fixed filler of a valid
    // completion.
    return R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
           R"("message":{"role":"assistant","content":)" +
           content + R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
}

// The config is taken by value so callers can pass their own settings while the endpoint and a 10
// s timeout are imposed.
Pipeline make_pipeline(std::string endpoint, Config config = {}) {
    config.llm.endpoint = std::move(endpoint);
    config.llm.timeout_secs = 10;
    auto pipeline = Pipeline::create(std::move(config));
    EXPECT_TRUE(pipeline.has_value());
    return std::move(*pipeline);
}

Pipeline pipeline_with_model_down(Config config = {}) {
    // Connections to a refused port fail at once, so every model call errors quickly and the
    // keyword fallback always decides.
    return make_pipeline(fmt::format("http://127.0.0.1:{}/v1/chat/completions", test::refused_port()),
                         std::move(config));
}

ProcessResult run_process(const Pipeline& pipeline, PipelineInput input) {
    // run_to_end drives the awaitable that process returns until it yields its final result.
    return test::run_to_end(pipeline.process(std::move(input)));
}

std::string numbered_lines(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

// The events of one run as "LEVEL target: message", the completion line's milliseconds as N.
std::vector<std::string> trace(const log::Capture& capture) {
    // The pattern is anchored and ends at the comma, so only the completion line's elapsed time
    // becomes N and the rest stays exact.
    static const std::regex millis("^Pipeline completed in [0-9]+ms,");
    std::vector<std::string> lines;
    for (const auto& event : capture.events()) {
        std::string message = std::regex_replace(event.message, millis, "Pipeline completed in Nms,");
        lines.push_back(fmt::format("{} {}: {}", log::level_name(event.level), event.target, message));
    }
    return lines;
}

TEST(PipelineProcess, ModelDownShellRequestPlansCommandsLocally) {
    auto pipeline = pipeline_with_model_down();
    std::vector<ChatMessage> messages = {text_message(Role::system, "be brief"),
                                         text_message(Role::user, "list the contents of src")};
    log::Capture capture;

    // The input holds the messages, no images, and an empty third field.
    auto result = run_process(pipeline, {messages, {}, std::nullopt});
    ASSERT_TRUE(result.has_value());
    // With the model down, the keyword classifier matches "list" and "contents" style wording and
    // reports SHELL at 0.8.
    EXPECT_EQ(result->classification,
              (IntentClassification{Intent::SHELL, 0.8f, "Matched shell-related keywords", std::nullopt}));
    EXPECT_EQ(result->route, Route::local_only);
    EXPECT_TRUE(result->local);
    // A local route leaves the messages untouched. There is no Stage 2-4 line, so compression
    // never ran.
    EXPECT_EQ(result->messages, messages);
    // "list the contents of src" is planned as ls -la src, with the last field false.
    EXPECT_EQ(result->tool_commands, (std::vector<ToolCommand>{{"ls", {"-la", "src"}, std::nullopt, false}}));
    EXPECT_TRUE(result->images.empty());

    auto lines = trace(capture);
    // Five lines in all: stage 1, the model's error, the fallback warning, routing and completion.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "INFO quorvell::pipeline: Stage 1: Intent Classification");
    EXPECT_TRUE(lines[1].starts_with("ERROR quorvell::llm: LLM request error: error sending request for url (http://127.0.0.1:"))
        << lines[1];
    EXPECT_TRUE(lines[2].starts_with("WARN quorvell::pipeline: LLM classification failed: HTTP request error: error sending "
                                     "request for url (http://127.0.0.1:"))
        << lines[2];
    EXPECT_TRUE(lines[2].ends_with(", falling back to fast classifier")) << lines[2];
    EXPECT_EQ(lines[3], "DEBUG quorvell::intent: Routing: SHELL -> LOCAL_ONLY (high confidence)");
    EXPECT_EQ(lines[4], "INFO quorvell::pipeline: Pipeline completed in Nms, intent=SHELL, route=local_only");
}

TEST(PipelineProcess, ModelDownDebugRequestIsShortenedForTheRemote) {
    auto pipeline = pipeline_with_model_down();
    // The user text is 25 numbered lines plus a final unterminated line, so it has 26 lines and is
    // cut to the first 20 under a header. The assistant message stays whole, as only user messages
    // are shortened.
    std::vector<ChatMessage> messages = {text_message(Role::assistant, numbered_lines(30)),
                                         text_message(Role::user, numbered_lines(25) + "why does this crash")};
    log::Capture capture;

    auto result = run_process(pipeline, {messages, {}, std::nullopt});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->classification.intent, Intent::DEBUG);
    EXPECT_EQ(result->route, Route::remote_only);
    EXPECT_FALSE(result->local);
    EXPECT_TRUE(result->tool_commands.empty());
    ASSERT_EQ(result->messages.size(), 2u);
    EXPECT_EQ(result->messages[0], messages[0]);
    EXPECT_EQ(result->messages[1].content.text,
              "[Output truncated: 26 lines -> showing first 20]\n" + numbered_lines(20));

    auto lines = trace(capture);
    ASSERT_EQ(lines.size(), 6u);
    // DEBUG at 0.75 counts as low confidence and falls back to the remote route.
    EXPECT_EQ(lines[3], "DEBUG quorvell::intent: Routing: DEBUG (0.75) -> REMOTE_ONLY (low confidence fallback)");
    EXPECT_EQ(lines[4], "INFO quorvell::pipeline: Stage 2-4: Context Compression & Prompt Engineering");
    EXPECT_EQ(lines[5], "INFO quorvell::pipeline: Pipeline completed in Nms, intent=DEBUG, route=remote_only");
}

TEST(PipelineProcess, ModelAnswerDecidesAndTheClassificationCallIsExact) {
    // The model wraps its JSON in a fenced block, and the classifier still reads the intent,
    // confidence and reasoning from it.
    RawHttpServer server(test::answer_each(test::response(
        200, completion_with("```json\n{\"intent\": \"ARCHITECTURE\", \"confidence\": 0.9, \"reasoning\": \"design\"}\n```"))));
    auto pipeline = make_pipeline(server.url("/v1/chat/completions"));
    ChatMessage user;
    user.content = MessageContent::make_parts({ContentPart::make_text("List the files"),
                                               ContentPart::make_image({"http://127.0.0.1/a.png", std::nullopt}),
                                               ContentPart::make_text("and say \"hi\"")});
    // The request text checked below comes from the multi-part user message, not from "older", so
    // the classifier uses the newest user message.
    std::vector<ChatMessage> messages = {text_message(Role::user, "older"), user, text_message(Role::assistant, "ok")};
    log::Capture capture;

    auto result = run_process(pipeline, {messages, {}, std::nullopt});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->classification, (IntentClassification{Intent::ARCHITECTURE, 0.9f, "design", std::nullopt}));
    EXPECT_EQ(result->route, Route::remote_only);
    EXPECT_FALSE(result->local);
    EXPECT_TRUE(result->tool_commands.empty());
    // Every user message becomes plain text; the image part is gone.
    ASSERT_EQ(result->messages.size(), 3u);
    // The text parts are joined with a line feed, and the image part is dropped.
    EXPECT_EQ(result->messages[1], text_message(Role::user, "List the files\nand say \"hi\""));

    // The call succeeds, so the trace has no ERROR or WARN line, only stages, routing and
    // completion.
    EXPECT_EQ(trace(capture), (std::vector<std::string>{
                                  "INFO quorvell::pipeline: Stage 1: Intent Classification",
                                  "DEBUG quorvell::intent: Routing: ARCHITECTURE -> REMOTE_ONLY",
                                  "INFO quorvell::pipeline: Stage 2-4: Context Compression & Prompt Engineering",
                                  "INFO quorvell::pipeline: Pipeline completed in Nms, intent=ARCHITECTURE, route=remote_only",
                              }));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& bytes = requests[0].bytes;
    // The JSON body starts after the blank line that ends the recorded request head.
    std::string body = bytes.substr(bytes.find("\r\n\r\n") + 4);
    std::string turn;
    // The classifier's user turn is the prompt, a blank line, "User request:" and the joined text,
    // escaped as a JSON string.
    json::write_string(turn, fmt::format("{}\n\nUser request:\nList the files\nand say \"hi\"", CLASSIFICATION_PROMPT));
    // Compared as a whole string, so key order, model name, sampling values and "stream":false are
    // all fixed.
    EXPECT_EQ(body, R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"system","content":)"
                    R"("You are a JSON-only response bot. Respond with valid JSON only, no markdown."},)"
                    R"({"role":"user","content":)" +
                        turn + R"(}],"temperature":0.1,"top_p":0.9,"stream":false})");
}

TEST(PipelineProcess, UnparsableAnswerFallsBackWithOnlyAWarning) {
    // The answer holds no JSON, so parsing fails after a successful HTTP call.
    RawHttpServer server(test::answer_each(test::response(200, completion_with("I think it is SHELL"))));
    auto pipeline = make_pipeline(server.url("/v1/chat/completions"));
    log::Capture capture;

    auto result = run_process(pipeline, {{text_message(Role::user, "who are you")}, {}, std::nullopt});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->classification.intent, Intent::META);
    EXPECT_EQ(result->route, Route::local_only);
    EXPECT_TRUE(result->tool_commands.empty());
    auto lines = trace(capture);
    // There is no model ERROR line here, only the parse warning, so the trace has four lines.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[1].starts_with("WARN quorvell::pipeline: LLM classification failed: Intent classification error: "
                                     "Failed to parse intent classification: "))
        << lines[1];
}

TEST(PipelineProcess, ModelErrorStatusAndTimeoutEndInTheFallback) {
    // Every request is answered 503, which the model client logs as an error and the pipeline
    // turns into a fallback.
    RawHttpServer failing(test::answer_each(test::response(503, "busy")));
    auto pipeline = make_pipeline(failing.url("/v1/chat/completions"));
    log::Capture capture;
    auto result = run_process(pipeline, {{text_message(Role::user, "thanks")}, {}, std::nullopt});
    ASSERT_TRUE(result.has_value());
    // "thanks" matches no keyword, so the fallback reports its default reasoning.
    EXPECT_EQ(result->classification.reasoning, "No patterns matched, using default");
    auto lines = trace(capture);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "ERROR quorvell::llm: LLM request failed: 503 Service Unavailable - busy");
    EXPECT_EQ(lines[2],
              "WARN quorvell::pipeline: LLM classification failed: LLM inference error: Request failed with status "
              "503 Service Unavailable: busy, falling back to fast classifier");

    RawHttpServer silent(test::never_answer());
    Config config;
    config.llm.endpoint = silent.url("/v1/chat/completions");
    // A 1 s timeout against a server that never answers makes the call end as a timeout.
    config.llm.timeout_secs = 1;
    auto slow = Pipeline::create(config);
    ASSERT_TRUE(slow.has_value());
    // Clearing the capture makes the second run's lines start again at index 0.
    capture.clear();
    auto timed_out = run_process(*slow, {{text_message(Role::user, "how many files")}, {}, std::nullopt});
    ASSERT_TRUE(timed_out.has_value());
    EXPECT_EQ(timed_out->classification.intent, Intent::SHELL);
    // "how many files" is planned as find . -type f.
    EXPECT_EQ(timed_out->tool_commands, (std::vector<ToolCommand>{{"find", {".", "-type", "f"}, std::nullopt, false}}));
    lines = trace(capture);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "ERROR quorvell::llm: LLM request timeout after 1s");
    EXPECT_EQ(lines[2],
              "WARN quorvell::pipeline: LLM classification failed: Timeout error: LLM request timed out after 1s, "
              "falling back to fast classifier");
}

TEST(PipelineProcess, NoUserMessageMakesNoCall) {
    // This server would answer if asked. Its connection count is what proves it never was.
    RawHttpServer server(test::answer_each(test::response(200, completion_with("{}"))));
    auto pipeline = make_pipeline(server.url("/v1/chat/completions"));
    log::Capture capture;

    // With only a system message there is no user text to classify, so UNKNOWN at 0.0 is returned
    // without a model call.
    auto result = run_process(pipeline, {{text_message(Role::system, numbered_lines(40))}, {}, std::nullopt});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->classification,
              (IntentClassification{Intent::UNKNOWN, 0.0f, "No user message found", std::nullopt}));
    EXPECT_EQ(result->route, Route::remote_only);
    // The 40-line system message is left whole, since compression shortens only user messages.
    EXPECT_EQ(result->messages[0].content.text, numbered_lines(40));
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_EQ(trace(capture), (std::vector<std::string>{
                                  "INFO quorvell::pipeline: Stage 1: Intent Classification",
                                  "DEBUG quorvell::intent: Routing: UNKNOWN (0) -> REMOTE_ONLY (low confidence fallback)",
                                  "INFO quorvell::pipeline: Stage 2-4: Context Compression & Prompt Engineering",
                                  "INFO quorvell::pipeline: Pipeline completed in Nms, intent=UNKNOWN, route=remote_only",
                              }));
}

TEST(PipelineProcess, ImagesAreJudgedOnlyWhenTheStageIsEnabled) {
    // "Static" matches the static directory once lower-cased, so the logo becomes kind 4, while
    // the chart passes as kind 2.
    const std::vector<ImageUrl> images = {{"https://example.test/Static/logo.png", std::nullopt},
                                          {"https://example.test/chart.png", "high"}};
    const std::vector<ChatMessage> messages = {text_message(Role::user, "who are you")};
    {
        auto pipeline = pipeline_with_model_down();
        log::Capture capture;
        auto result = run_process(pipeline, {messages, images, std::nullopt});
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(result->images.size(), 2u);
        EXPECT_EQ(result->images[0].kind, 4);
        EXPECT_EQ(result->images[0].source, "https://example.test/Static/logo.png");
        EXPECT_EQ(result->images[1].kind, 2);
        EXPECT_EQ(result->images[1].passed_source, "https://example.test/chart.png");
        auto lines = trace(capture);
        // The image stage logs its count before completion. META routes locally, so no Stage 2-4
        // line appears.
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[4], "INFO quorvell::pipeline: Stage 5-8: Image Processing (2 images)");
        EXPECT_EQ(lines[5], "INFO quorvell::pipeline: Pipeline completed in Nms, intent=META, route=local_only");
    }
    {
        Config config;
        // With the stage disabled, no images are returned and nothing about image processing is
        // logged.
        config.image_pipeline.enabled = false;
        auto pipeline = pipeline_with_model_down(config);
        log::Capture capture;
        auto result = run_process(pipeline, {messages, images, std::nullopt});
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->images.empty());
        for (const auto& line : trace(capture)) EXPECT_EQ(line.find("Image Processing"), std::string::npos);
    }
}

TEST(PipelineCompress, UserMessagesBecomeShortenedTextOthersStay) {
    Config config;
    // The two-line cut in the expectation follows max_files_in_listing; max_lines_per_file is set
    // to 1 only to show it plays no part.
    config.text_compression.max_files_in_listing = 2;
    config.text_compression.max_lines_per_file = 1;  // not the limit used here
    auto pipeline = pipeline_with_model_down(config);

    ChatMessage user;
    user.content = MessageContent::make_parts({ContentPart::make_text("a\r\nb"),
                                               ContentPart::make_image({"http://127.0.0.1/x.png", std::nullopt}),
                                               ContentPart::make_text("c")});
    user.name = "dev";
    user.tool_call_id = "t1";
    user.tool_calls = std::vector<ToolCall>{{"id", "function", {"f", "{}"}}};
    ChatMessage short_parts;
    short_parts.content = MessageContent::make_parts({ContentPart::make_text("one")});
    const std::vector<ChatMessage> messages = {text_message(Role::system, "1\n2\n3\n"), user,
                                               text_message(Role::tool, "1\n2\n3\n"), short_parts,
                                               text_message(Role::user, "")};

    auto compressed = pipeline.compress_messages(messages);
    ASSERT_EQ(compressed.size(), 5u);
    EXPECT_EQ(compressed[0], messages[0]);
    ChatMessage expected_user = user;
    // "a\r\nb" joined with "c" makes three lines. CRLF is normalized and the first two are kept.
    // name, tool_call_id and tool_calls stay, and only the content is replaced.
    expected_user.content = MessageContent::make_text("[Output truncated: 3 lines -> showing first 2]\na\nb\n");
    EXPECT_EQ(compressed[1], expected_user);
    // System and tool messages pass through unchanged.
    EXPECT_EQ(compressed[2], messages[2]);
    // A single-part user message under the limit becomes plain text with no truncation header.
    EXPECT_EQ(compressed[3], text_message(Role::user, "one"));
    // Empty user text stays empty, with no header added.
    EXPECT_EQ(compressed[4], text_message(Role::user, ""));
}

}  // namespace
}  // namespace quorvell
