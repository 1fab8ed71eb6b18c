#include "net/runtime.hpp"

#include <algorithm>
#include <exception>

#include <boost/system/system_error.hpp>

#include "log/log.hpp"

namespace quorvell::net {
namespace {

constexpr std::string_view kLogTarget = "quorvell::server";

// A handler that throws would otherwise end io_context::run() and with it every connection of the
// loop; the loop goes on instead, and only whatever owned that handler is lost.
void run_guarded(boost::asio::io_context& loop) {
    for (;;) {
        try {
            loop.run();
            return;
        } catch (const std::exception& e) {
            log::error(kLogTarget, "event loop handler failed: {}", e.what());
        } catch (...) {
            log::error(kLogTarget, "event loop handler failed");
        }
    }
}

}  // namespace

std::expected<std::unique_ptr<Runtime>, std::error_code> Runtime::create(unsigned workers) {
    std::unique_ptr<Runtime> runtime(new Runtime());
    const unsigned count = std::max(workers, 1u);
    try {
        for (unsigned i = 0; i < count; ++i) {
            // One thread per loop: the hint lets Asio leave out the locking a shared loop needs.
            runtime->loops_.push_back(std::make_unique<boost::asio::io_context>(1));
            runtime->guards_.push_back(boost::asio::make_work_guard(*runtime->loops_.back()));
        }
    } catch (const boost::system::system_error& e) {
        return std::unexpected(std::error_code(e.code().value(), std::generic_category()));
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    }
    return runtime;
}

Runtime::~Runtime() {
    stop();
    join();
}

void Runtime::join() {
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

std::vector<boost::asio::any_io_executor> Runtime::executors() {
    std::vector<boost::asio::any_io_executor> out;
    out.reserve(loops_.size());
    for (auto& loop : loops_) out.push_back(loop->get_executor());
    return out;
}

std::expected<void, std::error_code> Runtime::start(std::size_t first) {
    for (std::size_t i = first; i < loops_.size(); ++i) {
        try {
            threads_.emplace_back([loop = loops_[i].get()] { run_guarded(*loop); });
        } catch (const std::system_error& e) {
            return std::unexpected(e.code());
        }
    }
    return {};
}

void Runtime::run(std::size_t index) { run_guarded(*loops_[index]); }

void Runtime::stop() {
    for (auto& guard : guards_) guard.reset();
    for (auto& loop : loops_) loop->stop();
}

unsigned default_worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace quorvell::net
