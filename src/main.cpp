// The process entry: the runtime, the command line, the start-up order and the exit codes.
//
// Start-up runs on the main thread: configuration, logging, the server's construction, and the
// first part of serving (the address line and the bind) before the worker threads join in. Every
// connection is then served on the runtime's threads, the main thread among them.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "cli/args.hpp"
#include "config/config.hpp"
#include "log/fatal.hpp"
#include "log/install.hpp"
#include "log/log.hpp"
#include "server/app_state.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"

namespace {

using quorvell::AppError;
using quorvell::Server;

constexpr std::string_view kRuntimeFailure = "Failed building the Runtime";

// The error that ends start-up, already in its debug form (a ConfigError or an AppError).
using StartupResult = std::expected<void, std::string>;

[[noreturn]] void runtime_failure(const std::error_code& code) {
    quorvell::log::fatal_stop(kRuntimeFailure, quorvell::IoError::from_errno(code.value()).debug());
}

// One thread per processor; the main thread is one of them.
unsigned runtime_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

boost::asio::awaitable<std::expected<void, AppError>> run_server(Server server) {
    co_return co_await server.run();
}

// Serves until serving stops. The main thread runs the server's first steps alone, so that the
// address line and a failed bind come from it, then the workers start.
std::expected<void, AppError> serve(boost::asio::io_context& runtime, unsigned threads, Server server) {
    std::optional<std::expected<void, AppError>> outcome;
    std::exception_ptr failure;
    boost::asio::co_spawn(runtime, run_server(std::move(server)),
                          [&](std::exception_ptr error, std::expected<void, AppError> result) {
                              failure = error;
                              outcome.emplace(std::move(result));
                              runtime.stop();
                          });
    runtime.poll();

    std::vector<std::thread> workers;
    if (!outcome) {
        try {
            for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&runtime] { runtime.run(); });
        } catch (const std::system_error& e) {
            runtime_failure(e.code());
        }
        runtime.run();
    }
    for (auto& worker : workers) worker.join();

    if (failure) std::rethrow_exception(failure);
    if (!outcome) return {};
    return std::move(*outcome);
}

// Steps 2 to 7 of start-up; the log file's guard lives until this returns.
StartupResult start_up(boost::asio::io_context& runtime, unsigned threads, const quorvell::Args& args) {
    auto config = quorvell::Config::load(args.config);
    if (!config) return std::unexpected(config.error().debug());

    const std::string level_text = args.log_level ? *args.log_level : config->logging.level;
    auto log_guard = quorvell::log::install_logging(level_text, config->logging);

    quorvell::log::info("quorvell", "Starting QUORVELL v0.1.0");
    quorvell::log::info("quorvell", "Configuration loaded from: {}", quorvell::quote_debug(args.config.native()));

    auto server = Server::create(std::move(*config));
    if (!server) return std::unexpected(server.error().debug());

    auto served = serve(runtime, threads, std::move(*server));
    if (!served) return std::unexpected(served.error().debug());
    return {};
}

void report_error(const std::string& debug) {
    const std::string line = "Error: " + debug + "\n";
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned threads = runtime_threads();
    std::optional<boost::asio::io_context> runtime;
    try {
        runtime.emplace(static_cast<int>(threads));
    } catch (const boost::system::system_error& e) {
        runtime_failure(std::error_code(e.code().value(), std::generic_category()));
    } catch (const std::system_error& e) {
        runtime_failure(e.code());
    }

    auto args = quorvell::parse_args(argc, argv);
    if (!args) return quorvell::print_command_exit(args.error());

    auto result = start_up(*runtime, threads, *args);
    if (!result) {
        report_error(result.error());
        return 1;
    }
    return 0;
}
