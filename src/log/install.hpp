// Installing the process-wide logging at start-up: the level filter, the console on standard
// output and, when logging.file names a prefix, the daily log file in the working folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "log/fatal.hpp"
#include "log/file_writer.hpp"

namespace quorvell::log {

// Called once, right after the configuration is loaded, with the level text and the log file's
// name prefix (logging.file) when one is configured. Returns the guard of the log file when
// there is one; hold it until the process ends. Fatal stops (exit 101) when the log file
// cannot be opened, when its writer thread cannot start, and when logging is already installed.
// A level text that is no valid directive list gives the "info" filter, silently. NO_COLOR is
// read here, once.
std::optional<LogFileGuard> install_logging(std::string_view level_text, const std::optional<std::string>& file_prefix);

}  // namespace quorvell::log
