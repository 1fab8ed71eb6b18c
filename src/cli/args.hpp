// The gateway's command line: `--config`, `--log-level`, help and version. A small parser of our
// own, because the help, usage and error texts and the exit code 2 for a rejected command line
// are part of the product's interface. No environment variable stands in for an option.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvell {

struct Args {
    std::filesystem::path config = "quorvell.yaml";
    std::optional<std::string> log_level;
};

enum class OutputStream { Stdout, Stderr };

// What the process prints before it ends instead of starting: help or version (stdout, exit 0)
// or a rejected command line (stderr, exit 2).
struct CommandExit {
    std::string text;
    OutputStream stream = OutputStream::Stderr;
    int code = 2;
};

// Either the parsed arguments, or the text and exit code that end the process at once.
using ParseOutcome = std::expected<Args, CommandExit>;

// `args` holds the process's arguments, the first one being the program's own path (ignored).
// Arguments are read in order; help and version win only when they come before an error.
ParseOutcome parse_args(std::span<const std::string> args);
ParseOutcome parse_args(int argc, char** argv);

// Writes the exit's text to its stream, flushes it, and returns the exit code for `main`.
int print_command_exit(const CommandExit& exit);

// "quorvell 0.1.0\n".
std::string_view version_text();
// The generated help, as printed by -h and --help.
std::string_view help_text();

}  // namespace quorvell
