// The YAML reader's error: a message and, where known, the position in the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quorvell::yaml {

struct Mark {
    std::size_t index = 0;   // offset in characters
    std::size_t line = 1;    // 1-based
    std::size_t column = 1;  // 1-based
};

class Error {
public:
    Error() = default;
    Error(std::string message, std::optional<Mark> mark) : message_(std::move(message)), mark_(mark) {}

    // "message at line L column C" (the position only when known).
    std::string display() const;
    // Error("message", line: L, column: C)
    std::string debug() const;

    const std::string& message() const { return message_; }
    const std::optional<Mark>& mark() const { return mark_; }

private:
    std::string message_;
    std::optional<Mark> mark_;
};

}  // namespace quorvell::yaml
