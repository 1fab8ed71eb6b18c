// Classification by the local model: the prompt, the call and the reading of its free-text answer.
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "llm/intent_classifier.hpp"
#include "util/unicode.hpp"
#include "json/value.hpp"

namespace quorvell {
namespace {

// Sent as the system text of the chat call in classify_with_llm.
constexpr std::string_view kSystemPrompt =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

// Placed ahead of the user's text in the single user turn that classify_with_llm sends.
constexpr std::string_view kClassificationPrompt =
    "You are an intent classifier for a code assistant.\n"
    "Classify the user's request into one of these categories:\n"
    "\n"
    "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)\n"
    "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes\n"
    "- DEBUG: Error log analysis, stack trace investigation, debugging help\n"
    "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design\n"
    "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding codebases\n"
    "- REVIEW: Code review, security audit, performance analysis\n"
    "- META: Questions about the AI itself, conversation management\n"
    "- VISION: User references an image, screenshot, or diagram\n"
    "\n"
    "Respond with a JSON object:\n"
    "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\", \"sub_intent\": "
    "optional}\n"
    "\n"
    "Only output the JSON, nothing else.";

// Any change to either prompt's text stops compilation until the expected length here is changed
// too.
static_assert(kSystemPrompt.size() == 76);
static_assert(kClassificationPrompt.size() == 872);

// Prefix of every error message that parse_llm_response and extract_json_text return.
constexpr std::string_view kParseFailure = "Failed to parse intent classification: ";

// Models like to wrap their JSON in a fenced block that opens with this marker.
constexpr std::string_view kFenceOpening = "```json";
constexpr std::string_view kFence = "```";

// Reversed means both characters occur but the last close stands before the first open.
enum class Cut { Found, NotPresent, Reversed };

// From the first `open` through the last `close`, both included.
Cut cut_between(std::string_view answer, char open, char close, std::string_view& json_text) {
    // For "x {a} y" with '{' and '}', first is 2 and last is 4, so the cut is "{a}"; for "} {",
    // last is 0 and first is 2, so the result is Reversed.
    std::size_t first = answer.find(open);
    std::size_t last = answer.rfind(close);
    if (first == std::string_view::npos || last == std::string_view::npos) return Cut::NotPresent;
    if (last < first) return Cut::Reversed;
    json_text = answer.substr(first, last - first + 1);
    return Cut::Found;
}

// The JSON part of a fenced answer: from the first bracket after the opening marker (an array
// bracket preferred) up to the next fence or the end of the answer.
bool cut_fenced(std::string_view answer, std::string_view& json_text) {
    std::size_t marker = answer.find(kFenceOpening);
    if (marker == std::string_view::npos) return false;
    std::size_t bracket = answer.find('[', marker);
    if (bracket == std::string_view::npos) bracket = answer.find('{', marker);
    if (bracket == std::string_view::npos) return false;
    // The fence search starts at the bracket, so the opening marker itself is never taken as the
    // end; with no closing fence, the cut runs to the end of the answer.
    std::size_t fence = answer.find(kFence, bracket);
    std::size_t end = fence == std::string_view::npos ? answer.size() : fence;
    json_text = answer.substr(bracket, end - bracket);
    return true;
}

// Tries the fenced form first, then braces, then brackets. A Reversed brace pair fails at once,
// before brackets are tried: "} then {" gives the prefix plus "closing '}' comes before opening
// '{'". With no fence and neither pair, the answer is trimmed of Unicode whitespace and handed on
// whole, so the JSON parser reports what is wrong with it.
std::expected<std::string_view, AppError> extract_json_text(std::string_view answer) {
    std::string_view json_text;
    if (cut_fenced(answer, json_text)) return json_text;
    for (auto [open, close] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
        switch (cut_between(answer, open, close, json_text)) {
            case Cut::Found:
                return json_text;
            case Cut::Reversed:
                return std::unexpected(AppError::intent(
                    fmt::format("{}closing '{}' comes before opening '{}'", kParseFailure, close, open)));
            case Cut::NotPresent:
                break;
        }
    }
    return trim_unicode_white_space(answer);
}

// nlohmann counts unsigned values as integers too, so the unsigned check must come first, or a u64
// above the i64 range would be read as signed.
float to_f32(const nlohmann::json& number) {
    if (number.is_number_unsigned()) return static_cast<float>(number.get<std::uint64_t>());
    if (number.is_number_integer()) return static_cast<float>(number.get<std::int64_t>());
    return static_cast<float>(number.get<double>());
}

// Returns a pointer only for a string member, so a field of any other type is treated as absent
// and keeps its default.
const nlohmann::json* string_at(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &*it : nullptr;
}

IntentClassification read_classification(const nlohmann::json& value) {
    // These defaults survive any missing field; a value that is not an object, such as an array
    // cut from brackets, yields them all without error.
    IntentClassification result{Intent::UNKNOWN, 0.0f, "No reasoning provided", std::nullopt};
    if (!value.is_object()) return result;
    if (const auto* intent = string_at(value, "intent")) {
        result.intent = intent_from_name(intent->get_ref<const std::string&>());
    }
    // Any number kind is accepted, and it is narrowed to float without clamping to a range.
    if (auto it = value.find("confidence"); it != value.end() && it->is_number()) {
        result.confidence = to_f32(*it);
    }
    if (const auto* reasoning = string_at(value, "reasoning")) {
        result.reasoning = reasoning->get<std::string>();
    }
    if (const auto* sub_intent = string_at(value, "sub_intent")) {
        result.sub_intent = sub_intent->get<std::string>();
    }
    return result;
}

}  // namespace

IntentClassifier::IntentClassifier(LlmClient llm, RoutingConfig routing)
    : llm_(std::move(llm)), routing_(std::move(routing)) {}

// Public names for the same two texts that the classifier uses.
const std::string_view CLASSIFICATION_SYSTEM_PROMPT = kSystemPrompt;
const std::string_view CLASSIFICATION_PROMPT = kClassificationPrompt;

// Three steps: cut the JSON text from the answer, parse it strictly as one value, then read the
// fields. Any parse error is displayed after the shared prefix and returned as an intent error.
std::expected<IntentClassification, AppError> IntentClassifier::parse_llm_response(std::string_view answer) {
    auto json_text = extract_json_text(answer);
    if (!json_text) return std::unexpected(std::move(json_text.error()));
    auto value = json::parse_value(*json_text);
    if (!value) return std::unexpected(AppError::intent(std::string(kParseFailure) + value.error().display()));
    return read_classification(*value);
}

boost::asio::awaitable<std::expected<IntentClassification, AppError>> IntentClassifier::classify_with_llm(
    const std::vector<ChatMessage>& messages) const {
    // A missing or empty user message gives an UNKNOWN classification as a success value, not an
    // error, and the model is not called.
    const ChatMessage* user = last_user_message(messages);
    if (user == nullptr || content_is_empty(user->content)) {
        co_return IntentClassification{Intent::UNKNOWN, 0.0f, "No user message found", std::nullopt};
    }
    // The request holds one turn: the prompt followed by the text of the last user message only;
    // earlier history is not sent.
    ChatMessage turn;
    turn.role = Role::user;
    turn.content = MessageContent::make_text(
        fmt::format("{}\n\nUser request:\n{}", kClassificationPrompt, user->content.to_text()));
    std::vector<ChatMessage> request;
    request.push_back(std::move(turn));

    auto response = co_await llm_.chat(std::move(request), std::nullopt, std::string(kSystemPrompt));
    // A failure from the chat call is passed on unchanged.
    if (!response) co_return std::unexpected(std::move(response.error()));
    // With no choices, the answer is empty; it has no fence or brackets, so the empty text goes on
    // to the JSON parser.
    std::string answer = response->choices.empty() ? std::string() : response->choices.front().message.content.to_text();
    co_return parse_llm_response(answer);
}

}  // namespace quorvell
