// A server on 127.0.0.1 with an ephemeral port, run by its own event loops, plus the body
// streams the server tests hand out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_server.hpp"
#include "net/runtime.hpp"

namespace quorvell::net::testing {

namespace asio = boost::asio;

// Copies of the requests the handler saw, readable from the test thread.
class Recorder {
public:
    void add(const ServerRequest& request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    std::vector<ServerRequest> all() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    ServerRequest last() const {
        std::lock_guard lock(mutex_);
        return requests_.empty() ? ServerRequest{} : requests_.back();
    }

private:
    mutable std::mutex mutex_;
    std::vector<ServerRequest> requests_;
};

// Permits handed out by the test thread; a GatedStream produces chunk k only once k permits
// exist. Used with a single-threaded io_context, so the timer is touched from one thread only.
class Gate {
public:
    explicit Gate(asio::io_context& io) : io_(io), timer_(io, asio::steady_timer::time_point::max()) {}

    void release() {
        asio::post(io_, [this] {
            ++permits_;
            timer_.cancel();
        });
    }

    // Throws when the awaiting operation is cancelled (the consumer went away).
    asio::awaitable<void> wait_for(int count) {
        while (permits_ < count) {
            timer_.expires_at(asio::steady_timer::time_point::max());
            co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

private:
    asio::io_context& io_;
    asio::steady_timer timer_;
    int permits_ = 0;
};

// What a test may change before the server starts serving.
struct ServerOptions {
    std::size_t body_limit = 2'097'152;
    int threads = 1;
    std::optional<ServerTimeouts> timeouts;
    std::optional<std::size_t> connection_limit;
    std::optional<ServerLimits> limits;  // replaces body_limit too
};

// With several threads, the server runs as the product does: one loop per thread, the first one
// listening, connections handed to each loop in turn.
class ServerFixture {
public:
    explicit ServerFixture(Handler handler, std::size_t body_limit = 2'097'152, int threads = 1)
        : ServerFixture(std::move(handler), ServerOptions{body_limit, threads, std::nullopt, std::nullopt, std::nullopt}) {}

    ServerFixture(Handler handler, const ServerOptions& options)
        : runtime_(make_runtime(options.threads)),
          server_(runtime_->executor(0), runtime_->executors(), std::move(handler), options.body_limit) {
        if (options.timeouts) server_.set_timeouts_for_testing(*options.timeouts);
        if (options.limits) server_.set_limits_for_testing(*options.limits);
        if (options.connection_limit) server_.set_connection_limit_for_testing(*options.connection_limit);
        auto bound = server_.bind({asio::ip::make_address("127.0.0.1"), 0});
        if (!bound) ADD_FAILURE() << "bind failed: " << bound.error().display();
        asio::co_spawn(runtime_->loop(0), server_.serve(), asio::detached);
        if (!runtime_->start()) ADD_FAILURE() << "the server's threads did not start";
    }

    ~ServerFixture() {
        runtime_->stop();
        runtime_->join();
    }

    std::uint16_t port() const { return server_.local_endpoint().port(); }
    // The first loop: the listener's, and with one thread every connection's.
    asio::io_context& io() { return runtime_->loop(0); }

    // Gates live as long as the server's loops and are destroyed after its threads stop.
    Gate& make_gate() { return *gates_.emplace_back(std::make_unique<Gate>(io())); }

private:
    static std::unique_ptr<Runtime> make_runtime(int threads) {
        auto runtime = Runtime::create(static_cast<unsigned>(std::max(threads, 1)));
        if (!runtime) throw std::system_error(runtime.error());
        return std::move(*runtime);
    }

    std::unique_ptr<Runtime> runtime_;
    HttpServer server_;
    std::vector<std::unique_ptr<Gate>> gates_;
};

// Yields the given items in order; records its destruction.
class ScriptedStream : public BodyStream {
public:
    ScriptedStream(std::vector<StreamItem> items, std::shared_ptr<std::atomic<bool>> destroyed = nullptr)
        : items_(std::move(items)), destroyed_(std::move(destroyed)) {}
    ~ScriptedStream() override {
        if (destroyed_) destroyed_->store(true);
    }
    asio::awaitable<StreamItem> next() override {
        if (index_ >= items_.size()) co_return StreamItem{StreamItem::Kind::End, {}};
        co_return items_[index_++];
    }

private:
    std::vector<StreamItem> items_;
    std::size_t index_ = 0;
    std::shared_ptr<std::atomic<bool>> destroyed_;
};

// Produces "chunk-0", "chunk-1", ... up to `count` chunks, then `last` (End or Error); item
// k > 0 waits for k permits of the gate. Records its destruction.
class GatedStream : public BodyStream {
public:
    GatedStream(Gate& gate, int count, std::function<void()> on_destroy,
                StreamItem::Kind last = StreamItem::Kind::End)
        : gate_(gate), count_(count), on_destroy_(std::move(on_destroy)), last_(last) {}
    ~GatedStream() override {
        if (on_destroy_) on_destroy_();
    }
    asio::awaitable<StreamItem> next() override {
        if (produced_ > 0) co_await gate_.wait_for(produced_);
        if (produced_ >= count_) co_return StreamItem{last_, {}};
        co_return StreamItem{StreamItem::Kind::Chunk, "chunk-" + std::to_string(produced_++)};
    }

private:
    Gate& gate_;
    int count_;
    int produced_ = 0;
    std::function<void()> on_destroy_;
    StreamItem::Kind last_;
};

inline StreamItem chunk(std::string data) { return StreamItem{StreamItem::Kind::Chunk, std::move(data)}; }

inline ServerResponse text_response(int status, std::string body, std::vector<Header> headers = {}) {
    ServerResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

// A handler that answers at once, without suspending.
inline Handler answer_with(std::function<ServerResponse(ServerRequest&)> answer) {
    return [answer = std::move(answer)](ServerRequest& request) -> asio::awaitable<ServerResponse> {
        co_return answer(request);
    };
}

// Answers "ok:<path>" and records the request.
inline Handler recording(Recorder& recorder) {
    return answer_with([&recorder](ServerRequest& request) {
        recorder.add(request);
        return text_response(200, "ok:" + request.path);
    });
}

// Records the request and answers with the body's fate: its size, 413, or 400 with the reason.
inline Handler size_reporting(Recorder& recorder) {
    return answer_with([&recorder](ServerRequest& request) {
        recorder.add(request);
        if (request.body_status == ServerRequest::BodyStatus::TooLarge) return text_response(413, "too large");
        if (request.body_status == ServerRequest::BodyStatus::Failed) return text_response(400, request.body_error);
        return text_response(200, std::to_string(request.body.size()));
    });
}
inline StreamItem end_item() { return StreamItem{StreamItem::Kind::End, {}}; }
inline StreamItem error_item() { return StreamItem{StreamItem::Kind::Error, {}}; }

}  // namespace quorvell::net::testing
