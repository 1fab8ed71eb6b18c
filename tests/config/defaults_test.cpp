/*
 * Pins the built-in configuration defaults. A default-constructed Config must hold the listed
 * values, each section's defaults() must equal its default-constructed form, and the shipped
 * default.yaml must read back as the same Config. Tool execution is the one exception: its
 * default-constructed confirmation list is empty, while defaults() and the Config default hold
 * {"rm"}. Further tests check that the default helper routines return fresh containers and that
 * clone makes a deep copy.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvell {
namespace {

TEST(SectionDefaults, HoldTheDocumentedValues) {
    const Config c;
    EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
    // The upstream URL is checked only by its length, scheme and suffix, not by its full text.
    EXPECT_EQ(c.server.upstream_url.size(), 28u);
    EXPECT_TRUE(c.server.upstream_url.starts_with("https://"));
    EXPECT_TRUE(c.server.upstream_url.ends_with("/v1"));
    EXPECT_EQ(c.server.upstream_timeout_secs, 120u);
    EXPECT_FALSE(c.server.sanitize_tools);

    EXPECT_EQ(c.llm.endpoint, "http://localhost:8081/v1/chat/completions");
    EXPECT_EQ(c.llm.model, "qwen2-vl-7b-instruct-q4_k_m");
    EXPECT_EQ(c.llm.max_context, 8192u);
    // Exact float equality holds here because both sides come from the same float literal.
    EXPECT_EQ(c.llm.temperature, 0.1f);
    EXPECT_EQ(c.llm.top_p, 0.9f);
    EXPECT_EQ(c.llm.top_k, 40u);
    EXPECT_EQ(c.llm.repeat_penalty, 1.1f);
    EXPECT_EQ(c.llm.timeout_secs, 30u);

    EXPECT_TRUE(c.routing.local_only_intents.empty());
    EXPECT_TRUE(c.routing.remote_only_intents.empty());
    EXPECT_EQ(c.routing.fast_local_intents, (std::vector<std::string>{"SHELL", "META"}));
    EXPECT_EQ(c.routing.confidence_threshold, 0.8f);
    EXPECT_TRUE(c.routing.uncertain_fallback_to_remote);

    // The values are compared positionally in aggregate order, so reordering the struct's members
    // changes what this line checks.
    EXPECT_EQ(c.text_compression, (TextCompressionConfig{20, 50, 10, true, false}));

    EXPECT_TRUE(c.image_pipeline.enabled);
    EXPECT_EQ(c.image_pipeline.max_dimension, 1024u);
    EXPECT_EQ(c.image_pipeline.jpeg_quality, 75u);
    EXPECT_EQ(c.image_pipeline.ocr_engine, "tesseract");
    EXPECT_EQ(c.image_pipeline.ocr_fallback_threshold, 0.3f);
    EXPECT_EQ(c.image_pipeline.vision_caption_max_tokens, 128u);
    EXPECT_EQ(c.image_pipeline.allowed_extensions,
              (std::vector<std::string>{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}));
    EXPECT_EQ(c.image_pipeline.ignored_directories,
              (std::vector<std::string>{"assets", "icons", "images", "img", "static", "public"}));

    EXPECT_EQ(c.tool_execution.allowed_commands,
              (std::vector<std::string>{"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo",
                                        "npm"}));
    EXPECT_EQ(c.tool_execution.command_timeout_sec, 30u);
    EXPECT_EQ(c.tool_execution.max_output_bytes, 65536u);
    EXPECT_EQ(c.tool_execution.require_confirmation_for, (std::vector<std::string>{"rm"}));

    EXPECT_EQ(c.cache, (CacheConfig{true, 60, 0.92f, true, ".cache/quorvell"}));
    EXPECT_EQ(c.logging, (LoggingConfig{"info", "pretty", std::nullopt, true}));
}

TEST(KeyDefaults, EqualTheSectionDefaultsExceptTheConfirmationList) {
    EXPECT_EQ(ServerConfig{}, ServerConfig::defaults());
    EXPECT_EQ(LlmConfig{}, LlmConfig::defaults());
    EXPECT_EQ(RoutingConfig{}, RoutingConfig::defaults());
    EXPECT_EQ(TextCompressionConfig{}, TextCompressionConfig::defaults());
    EXPECT_EQ(ImagePipelineConfig{}, ImagePipelineConfig::defaults());
    EXPECT_EQ(CacheConfig{}, CacheConfig::defaults());
    EXPECT_EQ(LoggingConfig{}, LoggingConfig::defaults());

    // A section built directly has an empty confirmation list. Only after "rm" is added does it
    // equal defaults(), which shows the two starting points really differ.
    ToolExecutionConfig key_level;
    EXPECT_TRUE(key_level.require_confirmation_for.empty());
    key_level.require_confirmation_for = {"rm"};
    EXPECT_EQ(key_level, ToolExecutionConfig::defaults());
}

TEST(DefaultRoutines, YieldIndependentValues) {
    // Clearing the returned vector must leave the next call at 11 entries, which proves each call
    // builds a new vector and shares no state.
    auto first = default_allowed_commands();
    first.clear();
    EXPECT_EQ(default_allowed_commands().size(), 11u);
    EXPECT_EQ(default_cache_dir().size(), 15u);
}

TEST(Clone, CopiesEverything) {
    // Setting logging.file first means the optional holds a value, so the clone's write through it
    // can be checked as well.
    Config original;
    original.logging.file = "a.log";
    Config copy = original.clone();
    EXPECT_EQ(copy, original);
    // Changing the copy's vector, string and optional contents must leave the original untouched,
    // which a copy sharing storage would fail.
    copy.routing.fast_local_intents.push_back("DEBUG");
    copy.server.bind[0] = 'X';
    *copy.logging.file = "b.log";
    EXPECT_EQ(original.routing.fast_local_intents, default_fast_local_intents());
    EXPECT_EQ(original.server.bind, "127.0.0.1:8080");
    EXPECT_EQ(original.logging.file, "a.log");
}

TEST(ShippedFile, ReadsBackAsTheBuiltInDefaults) {
    // QUORVELL_SOURCE_DIR is a string macro joined to the path at compile time. This test keeps
    // the shipped file and the built-in defaults from drifting apart.
    auto config = Config::from_file(QUORVELL_SOURCE_DIR "/config/default.yaml");
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(*config, Config{});
}

}  // namespace
}  // namespace quorvell
