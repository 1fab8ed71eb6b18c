// Pieces of regular expressions for matching log lines.
#pragma once

#include <string>
#include <string_view>

namespace quorvell::test {

// The seconds of a duration in a log line ("0.0s", "12.3s").
inline constexpr std::string_view kSeconds = "[0-9]+\\.[0-9]s";
// The rest of an error chain: nothing, or " → cause" repeated.
inline constexpr std::string_view kChainRest = "( \u2192 .+)?";

// The text as a regular expression that matches exactly it.
inline std::string re_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace quorvell::test
