// The request pipeline: classify, route, then plan commands or shorten messages, judge images.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/app_error.hpp"
#include "llm/intent_classifier.hpp"
#include "types/chat.hpp"

namespace quorvell {

struct ToolCommand {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    bool flag = false;
    bool operator==(const ToolCommand&) const = default;
};

struct ProcessedImage {
    std::string source;
    std::string note;
    std::optional<std::string> optional_text_1;
    std::optional<std::string> optional_text_2;
    std::optional<std::string> passed_source;
    std::uint8_t kind = 0;  // 2 passed, 4 dropped as decorative
    bool operator==(const ProcessedImage&) const = default;
};

struct PipelineInput {
    std::vector<ChatMessage> messages;
    std::vector<ImageUrl> images;
    std::optional<std::vector<Tool>> tools;
};

struct PipelineResult {
    IntentClassification classification;
    std::vector<ChatMessage> messages;
    std::vector<ProcessedImage> images;
    std::vector<ToolCommand> tool_commands;
    bool local = false;
    Route route = Route::remote_only;
};

// Keeps every system message and the newest other messages that fit 2 * limit bytes (each
// costing its text plus 200), starting the kept part at a user message.
std::vector<ChatMessage> fit_messages_to_budget(const std::vector<ChatMessage>& messages, std::uint64_t limit);

// The first `limit` lines under a notice when the text has more lines.
std::string truncate_lines(std::string_view text, std::uint64_t limit);

bool is_decorative_image(const ImagePipelineConfig& image_config, std::string_view path);
ProcessedImage process_image(const ImagePipelineConfig& image_config, const ImageUrl& image);
std::vector<ToolCommand> plan_tool_commands(const ToolExecutionConfig& tool_config,
                                            const IntentClassification& classification,
                                            const std::vector<ChatMessage>& messages);
std::vector<ToolCommand> plan_commands_from_message(const std::vector<ChatMessage>& messages);

class Pipeline {
public:
    static std::expected<Pipeline, AppError> create(Config config);

    boost::asio::awaitable<std::expected<PipelineResult, AppError>> process(PipelineInput input) const;
    // Model classification with the keyword fallback; never fails.
    boost::asio::awaitable<IntentClassification> classify(const std::vector<ChatMessage>& messages) const;
    std::vector<ChatMessage> compress_messages(const std::vector<ChatMessage>& messages) const;

    const Config& config() const { return config_; }
    const IntentClassifier& classifier() const { return classifier_; }

private:
    Pipeline(Config config, IntentClassifier classifier);
    Config config_;
    IntentClassifier classifier_;
    ImagePipelineConfig image_config_;
    ToolExecutionConfig tool_config_;
    TextCompressionConfig compression_config_;
};

}  // namespace quorvell
