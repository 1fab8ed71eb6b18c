/*
 * Renders an Error in two forms: display adds the line and column only when a mark is known, and
 * debug escapes the message inside an Error(...) form.
 */
#include "yaml/error.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace quorvell::yaml {

std::string Error::display() const {
    if (!mark_) return message_;
    return fmt::format("{} at line {} column {}", message_, mark_->line, mark_->column);
}

std::string Error::debug() const {
    if (!mark_) return fmt::format("Error({})", quote_debug(message_));
    return fmt::format("Error({}, line: {}, column: {})", quote_debug(message_), mark_->line, mark_->column);
}

}  // namespace quorvell::yaml
