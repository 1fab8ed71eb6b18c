// The JSON reader's error: a fixed message, the position where the reader noticed it, the field
// path of the failing value (client reader only) and its class.
#pragma once

#include <cstddef>
#include <string>

namespace quorvell::json {

// Syntax: malformed JSON (the reader's own texts). Data: well-formed JSON that does not fit.
enum class ErrorClass { Syntax, Data };

class Error {
public:
    Error() = default;
    Error(std::string message, std::size_t line, std::size_t column, ErrorClass cls, std::string path = {})
        : message_(std::move(message)), line_(line), column_(column), class_(cls), path_(std::move(path)) {}

    // "{path}: {message} at line {line} column {column}" (no path prefix when the path is empty).
    std::string display() const;
    // Error("{message}", line: L, column: C)
    std::string debug() const;

    const std::string& message() const { return message_; }
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }
    ErrorClass error_class() const { return class_; }
    const std::string& path() const { return path_; }

    bool operator==(const Error&) const = default;

private:
    std::string message_;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
    ErrorClass class_ = ErrorClass::Syntax;
    std::string path_;
};

}  // namespace quorvell::json
