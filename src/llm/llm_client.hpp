// The small chat-completions client with which the pipeline asks the local model to classify.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/app_error.hpp"
#include "net/http_client.hpp"
#include "types/chat.hpp"

namespace quorvell {

// The POST of a chat request as every back-end call sends it: the request written as JSON, with
// content-type application/json and, when given, the authorization header.
net::ClientRequest chat_post(std::string url, const ChatCompletionRequest& request,
                             const std::optional<std::string>& authorization = std::nullopt);

class LlmClient {
public:
    // Builds its own HTTP client with an overall time-out of llm.timeout_secs; failure is
    // AppError::Config(Validation(<client error text>)).
    static std::expected<LlmClient, AppError> create(const LlmConfig& llm);

    boost::asio::awaitable<std::expected<ChatCompletionResponse, AppError>> chat(
        std::vector<ChatMessage> messages, std::optional<std::vector<Tool>> tools,
        std::optional<std::string> system) const;

    std::string endpoint;
    std::string model;
    std::uint64_t max_context = 0;
    std::uint64_t timeout_secs = 0;
    float temperature = 0.0f;
    float top_p = 0.0f;
    std::uint32_t top_k = 0;
    float repeat_penalty = 0.0f;
    std::shared_ptr<net::HttpClient> http_client;
};

}  // namespace quorvell
