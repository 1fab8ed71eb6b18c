// An operating-system style error value: either an errno with its text, or a kind with a custom
// message. Display and debug forms follow the usual "text (os error N)" and
// `Os { code: N, kind: Kind, message: "text" }` renderings.
#pragma once

#include <string>

namespace quorvell {

class IoError {
public:
    // From an errno value.
    static IoError from_errno(int code);
    // A custom error with a kind name ("Other", "InvalidData", ...) and a message.
    static IoError custom(std::string kind, std::string message);

    // "No such file or directory (os error 2)" or the custom message.
    std::string display() const;
    // `Os { code: 2, kind: NotFound, message: "No such file or directory" }` or
    // `Custom { kind: Other, error: "message" }`.
    std::string debug() const;

    int code() const { return code_; }
    const std::string& kind() const { return kind_; }
    bool is_os() const { return os_; }

private:
    bool os_ = false;
    int code_ = 0;
    std::string kind_;
    std::string message_;
};

// The kind name of an errno value (ENOENT -> "NotFound", EADDRINUSE -> "AddrInUse", ...).
std::string io_kind_name(int code);

}  // namespace quorvell
