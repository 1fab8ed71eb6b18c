/*
 * Pulls token counts out of parsed back-end JSON. figures_of finds the usage object and
 * plain_count keeps only fields stored as unsigned integers. usage_of then turns missing figures
 * into zero, while usage_of_stream_payload rejects payloads that lack either figure.
 */
#include "server/usage.hpp"

#include "json/value.hpp"

namespace quorvell {
namespace {

// A figure counts only when the reader kept it as an unsigned integer: fractions, exponents and
// negative numbers come out as other number kinds.
std::optional<std::uint64_t> plain_count(const nlohmann::json& usage, const char* key) {
    auto it = usage.find(key);
    // A missing key, 12.5 or -1 gives no figure.
    if (it == usage.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

struct Figures {
    std::optional<std::uint64_t> prompt;
    std::optional<std::uint64_t> completion;
};

Figures figures_of(const nlohmann::json& answer) {
    if (!answer.is_object()) return {};
    auto usage = answer.find("usage");
    if (usage == answer.end() || !usage->is_object()) return {};
    return {plain_count(*usage, "prompt_tokens"), plain_count(*usage, "completion_tokens")};
}

}  // namespace

TokenUsage usage_of(const nlohmann::json& answer) {
    Figures figures = figures_of(answer);
    // For example, {"usage":{"prompt_tokens":5}} gives prompt 5 and completion 0.
    return {figures.prompt.value_or(0), figures.completion.value_or(0)};
}

std::optional<TokenUsage> usage_of_body(std::string_view body) {
    auto parsed = json::parse_value(body);
    if (!parsed) return std::nullopt;
    return usage_of(*parsed);
}

std::optional<TokenUsage> usage_of_stream_payload(std::string_view payload) {
    auto parsed = json::parse_value(payload);
    if (!parsed) return std::nullopt;
    Figures figures = figures_of(*parsed);
    if (!figures.prompt || !figures.completion) return std::nullopt;
    // A payload reporting 0 and 0 books nothing, just like a payload without usage.
    if (*figures.prompt == 0 && *figures.completion == 0) return std::nullopt;
    return TokenUsage{*figures.prompt, *figures.completion};
}

}  // namespace quorvell
