/*
 * Reports a fatal stop on standard error with raw write(2) calls, drains the log file writers,
 * then ends the process through _Exit. The two-argument form only joins its parts and calls the
 * first.
 */
#include "log/fatal.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "log/file_writer.hpp"

namespace quorvell::log {

void fatal_stop(std::string_view message) {
    std::string text(message);
    text += '\n';
    // Buffered console output is flushed first, so it appears before the stop message.
    std::fflush(stdout);
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    drain_log_files_for_exit();
    std::_Exit(kFatalExitCode);
}

void fatal_stop(std::string_view message, std::string_view error_debug) {
    std::string text(message);
    text += ": ";
    text += error_debug;
    fatal_stop(text);
}

}  // namespace quorvell::log
