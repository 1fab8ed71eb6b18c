/*
 * Reads the process's arguments strictly in order through a Parser that remembers at most one
 * option still waiting for its value and whether "--" has ended the options. Each argument either
 * lets parsing go on or yields a CommandExit, and the first such exit ends parsing at once, so
 * later arguments are never looked at. Help and version give stdout exits with code 0; every
 * rejection is built by rejection(), which adds "error: ", the usage tail, stderr and code 2.
 * After the last argument, finish reports an option that never got its value.
 */
#include "cli/args.hpp"
#include "util/utf8.hpp"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace quorvell {
namespace {

constexpr std::string_view kVersion = "quorvell 0.1.0\n";

constexpr std::string_view kHelp =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs\n"
    "\n"
    "Usage: quorvell [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -c, --config <CONFIG>        Configuration file path [default: quorvell.yaml]\n"
    "  -l, --log-level <LOG_LEVEL>  Log level (trace, debug, info, warn, error)\n"
    "  -h, --help                   Print help\n"
    "  -V, --version                Print version\n";

constexpr std::string_view kUsageTail =
    "\n"
    "Usage: quorvell [OPTIONS]\n"
    "\n"
    "For more information, try '--help'.\n";

enum class OptionId { Config, LogLevel, Help, Version };

struct OptionSpec {
    OptionId id;
    char short_name;
    std::string_view long_name;
    // How errors name the option: "--config <CONFIG>".
    std::string_view display;
    bool takes_value;
};

// The whole option table: lookups scan it in order, and react and set_value rely on Help and
// Version being the only entries without a value and Config and LogLevel the only ones with one.
constexpr OptionSpec kOptions[] = {
    {OptionId::Config, 'c', "config", "--config <CONFIG>", true},
    {OptionId::LogLevel, 'l', "log-level", "--log-level <LOG_LEVEL>", true},
    {OptionId::Help, 'h', "help", "--help", false},
    {OptionId::Version, 'V', "version", "--version", false},
};

const OptionSpec* find_long(std::string_view name) {
    for (const auto& option : kOptions) {
        if (option.long_name == name) return &option;
    }
    return nullptr;
}

const OptionSpec* find_short(char name) {
    for (const auto& option : kOptions) {
        if (option.short_name == name) return &option;
    }
    return nullptr;
}

// Every rejected command line goes through here: "error: <message>\n" followed by the usage tail,
// for stderr with exit code 2.
CommandExit rejection(std::string_view message) {
    std::string text = "error: ";
    text += message;
    text += '\n';
    text += kUsageTail;
    return {std::move(text), OutputStream::Stderr, 2};
}

CommandExit unexpected_argument(std::string_view argument) {
    return rejection("unexpected argument '" + std::string(argument) + "' found");
}

CommandExit missing_value(const OptionSpec& option) {
    return rejection("a value is required for '" + std::string(option.display) +
                     "' but none was supplied");
}

CommandExit repeated(const OptionSpec& option) {
    return rejection("the argument '" + std::string(option.display) +
                     "' cannot be used multiple times");
}

CommandExit unneeded_value(const OptionSpec& option, std::string_view value) {
    return rejection("unexpected value '" + std::string(value) + "' for '" +
                     std::string(option.display) + "' found; no more were expected");
}

// An argument that the parser reads as an option rather than as a value: "--", "--name", "-x".
// A lone "-" is a value (conventionally standard input).
bool looks_like_option(std::string_view argument) {
    // size() > 1 is the precondition that lets option_named_by and unknown_option_display read
    // argument[1].
    return argument.size() > 1 && argument.front() == '-';
}

// The option an option-like argument names, or nullptr when the command does not define it.
const OptionSpec* option_named_by(std::string_view argument) {
    if (argument.starts_with("--")) {
        std::string_view name = argument.substr(2);
        // Only the part before the first '=' names the option, so "--config=x" finds config.
        return find_long(name.substr(0, name.find('=')));
    }
    return find_short(argument[1]);
}

// The name under which an unknown option is reported: "--foo" for "--foo=bar", "-x" for "-xyz".
std::string unknown_option_display(std::string_view argument) {
    if (argument.starts_with("--")) {
        std::string_view name = argument.substr(2);
        return "--" + std::string(name.substr(0, name.find('=')));
    }
    // For a short cluster only the first letter is named: "-xyz" is reported as "-x".
    return std::string("-") + argument[1];
}

class Parser {
public:
    // nullopt: go on; otherwise the process ends with this outcome.
    std::optional<CommandExit> feed(std::string_view argument);
    std::optional<CommandExit> finish();
    Args take() { return std::move(args_); }

private:
    std::optional<CommandExit> feed_pending_value(std::string_view argument);
    std::optional<CommandExit> feed_long(std::string_view argument);
    std::optional<CommandExit> feed_shorts(std::string_view argument);
    std::optional<CommandExit> react(const OptionSpec& option);
    std::optional<CommandExit> set_value(const OptionSpec& option, std::string_view value);

    // Filled in as values arrive; config keeps its default path when no --config is given.
    Args args_;
    // Tracks --config separately because config always holds a path and cannot show whether one
    // was set.
    bool config_seen_ = false;
    // The value option whose value is expected in the next argument, or nullptr.
    const OptionSpec* pending_ = nullptr;
    // Once set, no argument is read as an option again.
    bool options_ended_ = false;
};

std::optional<CommandExit> Parser::feed(std::string_view argument) {
    // A pending option is served first, so after "-c" the next argument is its value even when it
    // looks like "--" or an option.
    if (pending_ != nullptr) return feed_pending_value(argument);
    if (options_ended_) return unexpected_argument(argument);
    if (argument == "--") {
        options_ended_ = true;
        return std::nullopt;
    }
    if (argument.starts_with("--")) return feed_long(argument);
    if (looks_like_option(argument)) return feed_shorts(argument);
    // Positional arguments are not accepted: anything that is not an option, such as "x" or a lone
    // "-", is rejected.
    return unexpected_argument(argument);
}

// The argument after an option that needs a value. Another option there means the value is
// missing; an undefined option is reported as such. "--" is passed over: the value may follow it.
std::optional<CommandExit> Parser::feed_pending_value(std::string_view argument) {
    const OptionSpec& option = *pending_;
    // Passing over "--" leaves pending_ set, so "-c -- -x" takes "-x" as the config path because
    // options have then ended.
    if (!options_ended_ && argument == "--") {
        options_ended_ = true;
        return std::nullopt;
    }
    if (!options_ended_ && looks_like_option(argument)) {
        // "-c --foo" reports "--foo" as unexpected, whereas "-c --help" reports the missing value
        // for --config.
        if (option_named_by(argument) == nullptr) {
            return unexpected_argument(unknown_option_display(argument));
        }
        return missing_value(option);
    }
    // Cleared before set_value so that finish sees no pending option, even when set_value rejects
    // the value.
    pending_ = nullptr;
    return set_value(option, argument);
}

std::optional<CommandExit> Parser::feed_long(std::string_view argument) {
    std::string_view name = argument.substr(2);
    std::optional<std::string_view> attached;
    // The split is at the first '=': "--config=a=b" gives the name "config" and the value "a=b".
    if (auto equals = name.find('='); equals != std::string_view::npos) {
        attached = name.substr(equals + 1);
        name = name.substr(0, equals);
    }
    const OptionSpec* option = find_long(name);
    if (option == nullptr) return unexpected_argument("--" + std::string(name));
    if (!option->takes_value) {
        // An attached value is rejected even when empty: "--help=" reports the value ''.
        if (attached) return unneeded_value(*option, *attached);
        return react(*option);
    }
    // An empty attached value ("--config=") still reaches set_value, which reports it as missing.
    if (attached) return set_value(*option, *attached);
    pending_ = option;
    return std::nullopt;
}

// A cluster of short options such as "-hV"; a value option takes the rest of the cluster as its
// value ("-cx", "-c=x") or, when nothing is left, the next argument.
std::optional<CommandExit> Parser::feed_shorts(std::string_view argument) {
    // Starts at 1 to skip the leading '-'.
    for (std::size_t i = 1; i < argument.size(); ++i) {
        const OptionSpec* option = find_short(argument[i]);
        if (option == nullptr) return unexpected_argument(std::string("-") + argument[i]);
        if (!option->takes_value) {
            // react always returns an exit, so the first help or version letter ends parsing:
            // "-hV" prints help and "-Vh" prints version.
            if (auto exit = react(*option)) return exit;
            continue;
        }
        std::string_view rest = argument.substr(i + 1);
        if (rest.empty()) {
            pending_ = option;
            return std::nullopt;
        }
        // Only one '=' is removed: "-c=x" gives "x" and "-c==x" gives "=x".
        if (rest.front() == '=') rest.remove_prefix(1);
        return set_value(*option, rest);
    }
    return std::nullopt;
}

std::optional<CommandExit> Parser::react(const OptionSpec& option) {
    // Any option without a value other than Help is Version.
    if (option.id == OptionId::Help) return CommandExit{std::string(kHelp), OutputStream::Stdout, 0};
    return CommandExit{std::string(kVersion), OutputStream::Stdout, 0};
}

std::optional<CommandExit> Parser::set_value(const OptionSpec& option, std::string_view value) {
    if (option.id == OptionId::Config) {
        // Repetition is checked first, so a second --config is reported as repeated even when its
        // value is empty.
        if (config_seen_) return repeated(option);
        // An empty path names no file.
        if (value.empty()) return missing_value(option);
        config_seen_ = true;
        args_.config = std::filesystem::path(std::string(value));
        return std::nullopt;
    }
    // Any value option other than Config is LogLevel; its text is not checked against the level
    // names here.
    if (args_.log_level) return repeated(option);
    // Only the log level is checked for UTF-8; the config path is kept as the raw bytes given.
    if (!is_valid_utf8(value)) {
        return rejection("invalid UTF-8 was detected in one or more arguments");
    }
    args_.log_level = std::string(value);
    return std::nullopt;
}

std::optional<CommandExit> Parser::finish() {
    if (pending_ != nullptr) return missing_value(*pending_);
    return std::nullopt;
}

}  // namespace

ParseOutcome parse_args(std::span<const std::string> args) {
    Parser parser;
    // Starts at 1 because args[0] is the program's path.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (auto exit = parser.feed(args[i])) return std::unexpected(std::move(*exit));
    }
    if (auto exit = parser.finish()) return std::unexpected(std::move(*exit));
    return parser.take();
}

ParseOutcome parse_args(int argc, char** argv) {
    std::vector<std::string> args;
    // A negative argc reserves nothing and the loop below adds no argument.
    args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
    // A null argv entry becomes an empty string instead of being dereferenced.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return parse_args(args);
}

int print_command_exit(const CommandExit& exit) {
    std::FILE* stream = exit.stream == OutputStream::Stdout ? stdout : stderr;
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    // Flushed here because the caller returns the code from main right after.
    std::fflush(stream);
    return exit.code;
}

std::string_view version_text() { return kVersion; }
std::string_view help_text() { return kHelp; }

}  // namespace quorvell
