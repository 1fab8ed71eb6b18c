/*
 * Builds the request pipeline from configuration and runs it on one conversation. create makes an
 * LLM client and an intent classifier. process classifies the messages, picks a route, and then
 * plans tool commands, compresses the messages or passes them through, depending on the route.
 * Images are handled afterwards when enabled, and the total time is logged.
 */
#include "pipeline/pipeline.hpp"

#include <chrono>
#include <utility>

#include "log/log.hpp"
#include "net/cancellation.hpp"

namespace quorvell {
namespace {

constexpr std::string_view kTarget = "quorvell::pipeline";

}  // namespace

// The later members copy from config_ and not from the moved-from parameter, so config_ has to be
// declared before them.
Pipeline::Pipeline(Config config, IntentClassifier classifier)
    : config_(std::move(config)),
      classifier_(std::move(classifier)),
      image_config_(config_.image_pipeline),
      tool_config_(config_.tool_execution),
      compression_config_(config_.text_compression) {}

std::expected<Pipeline, AppError> Pipeline::create(Config config) {
    auto llm = LlmClient::create(config.llm);
    // A client creation error is passed on unchanged.
    if (!llm) return std::unexpected(std::move(llm.error()));
    // config.routing is read here, before config is moved on the next line.
    IntentClassifier classifier(std::move(*llm), config.routing);
    return Pipeline(std::move(config), std::move(classifier));
}

// The LLM classifier is tried first; on failure the fast classifier answers, so classification
// itself never fails.
boost::asio::awaitable<IntentClassification> Pipeline::classify(const std::vector<ChatMessage>& messages) const {
    auto classification = co_await classifier_.classify_with_llm(messages);
    if (classification) co_return std::move(*classification);
    // A request whose client has left goes no further; the fallback would only be thrown away.
    if (co_await net::cancellation_requested()) co_return IntentClassifier::classify_fast(messages);
    log::warn(kTarget, "LLM classification failed: {}, falling back to fast classifier",
              classification.error().display());
    co_return IntentClassifier::classify_fast(messages);
}

boost::asio::awaitable<std::expected<PipelineResult, AppError>> Pipeline::process(PipelineInput input) const {
    auto started = std::chrono::steady_clock::now();
    log::info(kTarget, "Stage 1: Intent Classification");

    PipelineResult result;
    result.classification = co_await classify(input.messages);
    result.route = classifier_.route(result.classification);
    result.local = result.route == Route::local_only;

    switch (result.route) {
        case Route::local_only:
            result.tool_commands = plan_tool_commands(tool_config_, result.classification, input.messages);
            // Local routes keep the full message list.
            result.messages = std::move(input.messages);
            break;
        case Route::local_then_remote:
        case Route::remote_only:
            log::info(kTarget, "Stage 2-4: Context Compression & Prompt Engineering");
            // Only remote routes compress; input.messages is read here, not moved.
            result.messages = compress_messages(input.messages);
            break;
        case Route::cached:
            result.messages = std::move(input.messages);
            break;
    }

    // Without images or with processing disabled, result.images stays empty.
    if (image_config_.enabled && !input.images.empty()) {
        log::info(kTarget, "Stage 5-8: Image Processing ({} images)", input.images.size());
        result.images.reserve(input.images.size());
        for (const auto& image : input.images) result.images.push_back(process_image(image_config_, image));
    }

    // The elapsed time includes the wait for classification.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::info(kTarget, "Pipeline completed in {}ms, intent={}, route={}", elapsed.count(),
              intent_name(result.classification.intent), route_name(result.route));
    co_return result;
}

}  // namespace quorvell
