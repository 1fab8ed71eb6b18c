// The process entry: the runtime, the command line, the start-up order and the exit codes.
//
// Start-up runs on the main thread: configuration, logging, the server's construction, and the
// first part of serving (the address line and the bind) before the other workers start. The
// runtime is one event loop per processor, each run by one thread, the main thread's loop among
// them; the main thread also accepts, handing every connection to one loop in turn.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "cli/args.hpp"
#include "config/config.hpp"
#include "log/fatal.hpp"
#include "log/install.hpp"
#include "log/log.hpp"
#include "net/runtime.hpp"
#include "server/server.hpp"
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

// A peer or a reader of standard output that goes away must fail that write only, not end the
// process: writes then fail with EPIPE and are handled as failed writes.
void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

// Every connection holds a descriptor (two while it relays); the soft limit is often far below
// what the system allows the process.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
    // An unlimited hard limit is capped by the kernel's own ceiling.
    if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long long ceiling = 0;
        if (std::fscanf(f, "%llu", &ceiling) == 1 && ceiling > limit.rlim_cur) {
            limit.rlim_cur = static_cast<rlim_t>(ceiling);
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        std::fclose(f);
    }
}

// The kernel grows a process's descriptor table as numbers are taken, and every thread that
// opens or accepts a socket meanwhile waits for the copy: a burst of new connections would stall
// every loop at once. Taking a high number once at start-up, and giving it back, grows the table
// to its working size before anything is served (about 8 bytes per descriptor).
void grow_descriptor_table() {
    constexpr rlim_t kWorkingSize = 65'536;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2) return;
    const rlim_t highest = std::min(limit.rlim_cur, kWorkingSize) - 1;
    const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, static_cast<int>(highest));
    if (fd >= 0) ::close(fd);
}

boost::asio::awaitable<std::expected<void, AppError>> run_server(Server server,
                                                                 std::vector<boost::asio::any_io_executor> workers) {
    co_return co_await server.run(std::move(workers));
}

// Serves until serving stops. The main thread, worker 0, runs the server's first steps alone, so
// that the address line and a failed bind come from it; then the other workers start.
std::expected<void, AppError> serve(quorvell::net::Runtime& runtime, Server server) {
    std::optional<std::expected<void, AppError>> outcome;
    std::exception_ptr failure;
    boost::asio::co_spawn(runtime.loop(0), run_server(std::move(server), runtime.executors()),
                          [&](std::exception_ptr error, std::expected<void, AppError> result) {
                              failure = error;
                              outcome.emplace(std::move(result));
                              runtime.stop();
                          });
    runtime.loop(0).poll();

    if (!outcome) {
        if (auto started = runtime.start(1); !started) runtime_failure(started.error());
        runtime.run(0);
    }
    runtime.stop();

    if (failure) std::rethrow_exception(failure);
    if (!outcome) return {};
    return std::move(*outcome);
}

// Start-up after the command line: configuration, logging, the start lines, the server's
// construction and serving. The log file's guard lives until this returns.
StartupResult start_up(quorvell::net::Runtime& runtime, const quorvell::Args& args) {
    auto config = quorvell::Config::load(args.config);
    if (!config) return std::unexpected(config.error().debug());

    const std::string level_text = args.log_level ? *args.log_level : config->logging.level;
    auto log_guard = quorvell::log::install_logging(level_text, config->logging.file);

    quorvell::log::info("quorvell", "Starting QUORVELL v0.1.0");
    quorvell::log::info("quorvell", "Configuration loaded from: {}", quorvell::quote_debug(args.config.native()));

    auto server = Server::create(std::move(*config));
    if (!server) return std::unexpected(server.error().debug());

    auto served = serve(runtime, std::move(*server));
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
    ignore_broken_pipes();
    raise_descriptor_limit();
    grow_descriptor_table();
    auto runtime = quorvell::net::Runtime::create(quorvell::net::default_worker_count());
    if (!runtime) runtime_failure(runtime.error());

    auto args = quorvell::parse_args(argc, argv);
    if (!args) return quorvell::print_command_exit(args.error());

    auto result = start_up(**runtime, *args);
    if (!result) {
        report_error(result.error());
        return 1;
    }
    return 0;
}
