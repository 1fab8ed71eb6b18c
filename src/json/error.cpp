/*
 * Formats a reader error two ways: a readable sentence with optional path prefix, and a debug form
 * with the quoted message.
 */
#include "json/error.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace quorvell::json {

std::string Error::display() const {
    std::string out;
    if (!path_.empty()) {
        out += path_;
        out += ": ";
    }
    out += message_;
    // A line of zero means the error has no position, so the line and column suffix is left off.
    if (line_ != 0) out += fmt::format(" at line {} column {}", line_, column_);
    return out;
}

std::string Error::debug() const {
    return fmt::format("Error({}, line: {}, column: {})", quote_debug(message_), line_, column_);
}

}  // namespace quorvell::json
