// The process's event loops: one io_context per worker thread, each run by exactly one thread.
// A connection is handed to one loop and everything it starts (its handlers, its HTTP/2 streams,
// its back-end transfers, its stream relay, its probes) stays there, so nothing on the hot path
// crosses threads and no loop needs a strand.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvell::net {

class Runtime {
public:
    // `workers` loops (at least one). Fails when the operating system refuses an event loop.
    static std::expected<std::unique_ptr<Runtime>, std::error_code> create(unsigned workers);
    // Stops every loop and joins the threads that start() made.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    std::size_t size() const { return loops_.size(); }
    boost::asio::io_context& loop(std::size_t index) { return *loops_[index]; }
    boost::asio::any_io_executor executor(std::size_t index) { return loops_[index]->get_executor(); }
    std::vector<boost::asio::any_io_executor> executors();

    // Runs the loops from `first` on, each on a thread of its own. Loops keep running without work
    // until stop(). The error of a thread that cannot be started (the ones before it still run).
    std::expected<void, std::error_code> start(std::size_t first = 0);
    // Runs loop `index` on the calling thread until stop().
    void run(std::size_t index);
    // Stops every loop; threads started by start() end soon after.
    void stop();
    // Waits for the threads that start() made (call stop() first).
    void join();

private:
    Runtime() = default;

    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<WorkGuard> guards_;
    std::vector<std::thread> threads_;
};

// The number of workers of the product's runtime: one per processor.
unsigned default_worker_count();

}  // namespace quorvell::net
