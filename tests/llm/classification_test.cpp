/*
 * Tests the LLM-based intent classifier: the exact prompt texts, how parse_llm_response cuts a
 * JSON value out of a model answer and maps its fields onto an IntentClassification, and the early
 * return of classify_with_llm when there is no user text. parse_llm_response is called statically
 * on raw strings, so those tests need no client. The classify_with_llm test builds a classifier
 * from a default LlmClient and runs each returned call to completion with test::run_to_end.
 */
#include "llm/intent_classifier.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/run.hpp"

namespace quorvell {
namespace {

// Length, line-feed count, start, end and two quoted fragments pin the prompt without repeating
// it; an edit must keep 872 bytes and 15 line feeds to pass.
TEST(ClassificationPrompt, TextsHaveTheirExactShape) {
    EXPECT_EQ(CLASSIFICATION_SYSTEM_PROMPT,
              "You are a JSON-only response bot. Respond with valid JSON only, no markdown.");
    EXPECT_EQ(CLASSIFICATION_SYSTEM_PROMPT.size(), 76u);
    EXPECT_EQ(CLASSIFICATION_PROMPT.size(), 872u);
    EXPECT_EQ(std::count(CLASSIFICATION_PROMPT.begin(), CLASSIFICATION_PROMPT.end(), '\n'), 15);
    EXPECT_TRUE(CLASSIFICATION_PROMPT.starts_with("You are an intent classifier for a code assistant.\n"));
    EXPECT_TRUE(CLASSIFICATION_PROMPT.ends_with("}\n\nOnly output the JSON, nothing else."));
    EXPECT_NE(CLASSIFICATION_PROMPT.find(
                  "\n- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding codebases\n"),
              std::string_view::npos);
    EXPECT_NE(CLASSIFICATION_PROMPT.find("\n\nRespond with a JSON object:\n{\"intent\": \"CATEGORY\", \"confidence\": "
                                         "0.0-1.0, \"reasoning\": \"brief explanation\", \"sub_intent\": optional}\n"),
              std::string_view::npos);
}

// name labels failure output; expected is compared whole, sub_intent included.
struct ParseRow {
    std::string name;
    std::string answer;
    IntentClassification expected;
};

TEST(ParseLlmResponse, CutsAndReadsTheJson) {
    // The answer is cut down before parsing: a ```json fence, even one never closed, and prose
    // around an object are removed, and a plain ``` fence is cut by braces. Any value that parses
    // is accepted; a non-object, or fields missing or of another type, give UNKNOWN, confidence 0
    // and "No reasoning provided". Intent names match as in intent_from_name, confidence is not
    // clamped (85, -1), and an empty sub_intent stays an empty string rather than nullopt.
    const ParseRow rows[] = {
        {"fenced object",
         "```json\n{\"intent\": \"SHELL\", \"confidence\": 0.92, \"reasoning\": \"lists files\"}\n```",
         {Intent::SHELL, 0.92f, "lists files", std::nullopt}},
        {"fence never closed", "```json {\"intent\":\"META\",\"confidence\":1}",
         {Intent::META, 1.0f, "No reasoning provided", std::nullopt}},
        {"prose around an object",
         "Sure! Here it is: {\"intent\":\"debug\",\"confidence\":0.6,\"reasoning\":\"trace\"} Hope that helps.",
         {Intent::DEBUG, 0.6f, "trace", std::nullopt}},
        {"fence without json marker is cut by braces", "```\n{\"intent\":\"REVIEW\"}\n```",
         {Intent::REVIEW, 0.0f, "No reasoning provided", std::nullopt}},
        {"array of numbers", "[1, 2, 3]", {Intent::UNKNOWN, 0.0f, "No reasoning provided", std::nullopt}},
        {"bare number after trimming", " \n 42 \t", {Intent::UNKNOWN, 0.0f, "No reasoning provided", std::nullopt}},
        {"bare string after Unicode trimming", "\xC2\xA0\"SHELL\"\xE3\x80\x80",
         {Intent::UNKNOWN, 0.0f, "No reasoning provided", std::nullopt}},
        {"name spelling", "{\"intent\":\"Simple_Code\",\"confidence\":85}",
         {Intent::SIMPLE_CODE, 85.0f, "No reasoning provided", std::nullopt}},
        {"unknown name", "{\"intent\":\"TALK\",\"confidence\":-1}",
         {Intent::UNKNOWN, -1.0f, "No reasoning provided", std::nullopt}},
        {"values of other kinds count as missing",
         "{\"intent\":null,\"confidence\":\"0.9\",\"reasoning\":7,\"sub_intent\":false}",
         {Intent::UNKNOWN, 0.0f, "No reasoning provided", std::nullopt}},
        {"sub intent and unknown keys", "{\"intent\":\"VISION\",\"sub_intent\":\"\",\"extra\":[1]}",
         {Intent::VISION, 0.0f, "No reasoning provided", std::string()}},
        {"sub intent kept", "{\"intent\":\"ARCHITECTURE\",\"confidence\":0.9,\"reasoning\":\"r\",\"sub_intent\":\"api\"}",
         {Intent::ARCHITECTURE, 0.9f, "r", std::string("api")}},
        {"integer and double confidences meet the same float", "{\"confidence\":0.8}",
         {Intent::UNKNOWN, 0.8f, "No reasoning provided", std::nullopt}},
        {"huge integer confidence", "{\"confidence\":18446744073709551615}",
         {Intent::UNKNOWN, 18446744073709551615.0f, "No reasoning provided", std::nullopt}},
        {"repeated key keeps the last", "{\"intent\":\"SHELL\",\"intent\":\"META\"}",
         {Intent::META, 0.0f, "No reasoning provided", std::nullopt}},
        {"array inside an object without a fence", "{\"intent\":\"SHELL\",\"tags\":[\"a\"]}",
         {Intent::SHELL, 0.0f, "No reasoning provided", std::nullopt}},
    };
    for (const auto& row : rows) {
        auto result = IntentClassifier::parse_llm_response(row.answer);
        // The error's display text is streamed so a failing row shows why the answer was rejected.
        ASSERT_TRUE(result.has_value()) << row.name << ": " << result.error().display();
        EXPECT_EQ(*result, row.expected) << row.name;
    }
}

TEST(ParseLlmResponse, UnreadableAnswersAreIntentErrors) {
    // Each answer must fail with an Intent-kind AppError whose text starts with the fixed prefix,
    // including a fenced object whose inner array is cut at the bracket, even though the same
    // object without a fence parses.
    const std::pair<std::string, std::string> rows[] = {
        {"fenced object holding an array is cut at the bracket",
         "```json\n{\"intent\":\"SHELL\",\"tags\":[\"a\"]}\n```"},
        {"closing brace before opening brace", "} and then {"},
        {"closing bracket before opening bracket", "] and then ["},
        {"plain word", "SHELL"},
        {"empty answer", ""},
        {"two values", "{} {}"},
        {"broken object", "{\"intent\": }"},
    };
    for (const auto& [name, answer] : rows) {
        auto result = IntentClassifier::parse_llm_response(answer);
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(result.error().kind(), AppError::Kind::Intent) << name;
        EXPECT_TRUE(result.error().text().starts_with("Failed to parse intent classification: ")) << name;
    }
}

TEST(ParseLlmResponse, ParseFailureCarriesTheReaderText) {
    // After the prefix comes the JSON reader's display form with its position, the same message
    // the value parser gives for text starting with a byte that begins no value.
    auto result = IntentClassifier::parse_llm_response("SHELL");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "Failed to parse intent classification: expected value at line 1 column 1");
}

TEST(ClassifyWithLlm, NoUserTextMeansNoCall) {
    // No HTTP client at all: any call would crash, so these answers come without one.
    IntentClassifier classifier(LlmClient{}, RoutingConfig{});
    // An empty text and an empty part list both count as no user text, like a conversation holding
    // only an assistant message.
    ChatMessage empty_user;
    empty_user.content = MessageContent::make_text("");
    ChatMessage no_parts;
    no_parts.content = MessageContent::make_parts({});
    ChatMessage assistant;
    assistant.role = Role::assistant;
    assistant.content = MessageContent::make_text("list the files");

    const std::vector<ChatMessage> conversations[] = {{}, {assistant}, {empty_user}, {no_parts}};
    // Each conversation must yield UNKNOWN with confidence 0, unlike the 0.3 the keyword
    // classifier gives for the same reasoning, and must log nothing.
    for (const auto& messages : conversations) {
        log::Capture capture;
        auto result = test::run_to_end(classifier.classify_with_llm(messages));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, (IntentClassification{Intent::UNKNOWN, 0.0f, "No user message found", std::nullopt}));
        EXPECT_TRUE(capture.events().empty());
    }
}

}  // namespace
}  // namespace quorvell
