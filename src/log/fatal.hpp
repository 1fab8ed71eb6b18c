// A fatal stop: a condition that a correct program never meets, or logging that cannot be set up.
// The message goes to standard error and the process ends with exit code 101.
#pragma once

#include <string_view>

namespace quorvell::log {

inline constexpr int kFatalExitCode = 101;

// Writes "<message>\n" to stderr, lets the log file's writer write what it still holds, and ends
// the process with 101 without running static destructors (other threads may still be working).
[[noreturn]] void fatal_stop(std::string_view message);
// The same with the underlying error: "<message>: <debug form>".
[[noreturn]] void fatal_stop(std::string_view message, std::string_view error_debug);

}  // namespace quorvell::log
