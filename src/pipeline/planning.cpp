// Planning the local shell commands that would answer a request kept local. The plans are
// records only: nothing here, nor anywhere in the gateway, runs them.
#include "util/unicode.hpp"
#include "pipeline/pipeline.hpp"

namespace quorvell {
namespace {

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

ToolCommand command(std::string program, std::vector<std::string> args) {
    return ToolCommand{std::move(program), std::move(args), std::nullopt, false};
}

}  // namespace

std::vector<ToolCommand> plan_tool_commands(const ToolExecutionConfig& tool_config,
                                            const IntentClassification& classification,
                                            const std::vector<ChatMessage>& messages) {
    if (!tool_config.enabled) return {};
    bool shell = classification.intent == Intent::SHELL;
    // Strictly above 0.8: a NaN confidence does not pass either.
    bool sure_simple_code = classification.intent == Intent::SIMPLE_CODE && classification.confidence > 0.8f;
    if (!shell && !sure_simple_code) return {};
    return plan_commands_from_message(messages);
}

std::vector<ToolCommand> plan_commands_from_message(const std::vector<ChatMessage>& messages) {
    const ChatMessage* user = last_user_message(messages);
    if (user == nullptr) return {};
    std::string text = unicode_to_lower(user->content.to_text());

    std::vector<ToolCommand> commands;
    if (contains(text, "list") || contains(text, "show") || contains(text, "what's in")) {
        if (contains(text, "src")) {
            commands.push_back(command("ls", {"-la", "src"}));
        } else if (contains(text, "test")) {
            commands.push_back(command("ls", {"-la", "tests"}));
        }
    }
    if ((contains(text, "count") || contains(text, "how many")) && contains(text, "file")) {
        commands.push_back(command("find", {".", "-type", "f"}));
    }
    return commands;
}

}  // namespace quorvell
