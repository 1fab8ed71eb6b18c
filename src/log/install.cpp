/*
 * Builds the output options, opens the daily log file and starts its writer when a prefix is
 * given, installs the backend, and returns the file's guard. Every failure along the way ends in a
 * fatal stop.
 */
#include "log/install.hpp"

#include <cstdlib>

#include "log/line_format.hpp"
#include "log/outputs.hpp"

namespace quorvell::log {

std::optional<LogFileGuard> install_logging(std::string_view level_text, const std::optional<std::string>& file_prefix) {
    OutputOptions options;
    options.filter = Filter::from_level_text(level_text);
    options.colour = colour_wanted(std::getenv("NO_COLOR"));

    std::optional<LogFileGuard> guard;
    if (file_prefix) {
        // The file is named in the working directory for the day of the options' clock.
        auto file = DailyLogFile::open(".", *file_prefix, options.clock());
        if (!file) fatal_stop("initializing rolling file appender failed", file.error().debug());
        auto output = start_file_writer(std::move(*file));
        if (!output) fatal_stop("failed to spawn the log file writer thread", output.error().debug());
        // The queue goes to the backend, which feeds it lines; the guard goes to the caller, and
        // releasing it stops the writer.
        options.file_queue = std::move(output->queue);
        guard.emplace(std::move(output->guard));
    }

    // The installing thread, the main thread, is ThreadId(01) on the console.
    current_thread_number();

    if (!install_backend(make_backend(std::move(options)))) {
        fatal_stop("failed to set global default subscriber",
                   "AlreadyInstalled(\"the process-wide logging is already installed\")");
    }
    route_spdlog_default_logger();
    return guard;
}

}  // namespace quorvell::log
