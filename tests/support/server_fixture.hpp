// The product's HTTP server on 127.0.0.1 with an ephemeral port, run by event loops of its own,
// with the handlers and body streams the server's tests hand it.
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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "net/http_server.hpp"
#include "net/runtime.hpp"
#include "support/gate.hpp"
#include "support/raw_client.hpp"
#include "support/raw_http.hpp"

namespace quorvell::test {

// Copies of the requests the handler saw, readable from the test thread.
class Recorder {
public:
    void add(const net::ServerRequest& request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    std::vector<net::ServerRequest> all() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    net::ServerRequest last() const {
        std::lock_guard lock(mutex_);
        return requests_.empty() ? net::ServerRequest{} : requests_.back();
    }

private:
    mutable std::mutex mutex_;
    std::vector<net::ServerRequest> requests_;
};

// What a test may change before the server starts serving.
struct ServerOptions {
    std::size_t body_limit = 2'097'152;
    int threads = 1;
    std::optional<net::ServerTimeouts> timeouts;
    std::optional<std::size_t> connection_limit;
    std::optional<net::ServerLimits> limits;  // replaces body_limit too
};

// With several threads, the server runs as the product does: one loop per thread, the first one
// listening, connections handed to each loop in turn.
class ServerFixture {
public:
    explicit ServerFixture(net::Handler handler, std::size_t body_limit = 2'097'152, int threads = 1)
        : ServerFixture(std::move(handler),
                        ServerOptions{body_limit, threads, std::nullopt, std::nullopt, std::nullopt}) {}

    ServerFixture(net::Handler handler, const ServerOptions& options)
        : runtime_(make_runtime(options.threads)),
          server_(runtime_->executor(0), runtime_->executors(), std::move(handler), options.body_limit) {
        if (options.timeouts) server_.set_timeouts_for_testing(*options.timeouts);
        if (options.limits) server_.set_limits_for_testing(*options.limits);
        if (options.connection_limit) server_.set_connection_limit_for_testing(*options.connection_limit);
        auto bound = server_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        if (!bound) ADD_FAILURE() << "bind failed: " << bound.error().display();
        boost::asio::co_spawn(runtime_->loop(0), server_.serve(), boost::asio::detached);
        if (!runtime_->start()) ADD_FAILURE() << "the server's threads did not start";
    }

    ~ServerFixture() {
        runtime_->stop();
        runtime_->join();
    }

    std::uint16_t port() const { return server_.local_endpoint().port(); }

private:
    static std::unique_ptr<net::Runtime> make_runtime(int threads) {
        auto runtime = net::Runtime::create(static_cast<unsigned>(std::max(threads, 1)));
        if (!runtime) throw std::system_error(runtime.error());
        return std::move(*runtime);
    }

    std::unique_ptr<net::Runtime> runtime_;
    net::HttpServer server_;
};

// Yields the given items in order; records its destruction.
class ScriptedStream : public net::BodyStream {
public:
    ScriptedStream(std::vector<net::StreamItem> items, std::shared_ptr<std::atomic<bool>> destroyed = nullptr)
        : items_(std::move(items)), destroyed_(std::move(destroyed)) {}
    ~ScriptedStream() override {
        if (destroyed_) destroyed_->store(true);
    }
    boost::asio::awaitable<net::StreamItem> next() override {
        if (index_ >= items_.size()) co_return net::StreamItem{net::StreamItem::Kind::End, {}};
        co_return items_[index_++];
    }

private:
    std::vector<net::StreamItem> items_;
    std::size_t index_ = 0;
    std::shared_ptr<std::atomic<bool>> destroyed_;
};

// Produces "chunk-0", "chunk-1", ... up to `count` chunks, then `last` (End or Error); item
// k > 0 waits until the gate has been opened k times. Records its destruction. The gate must
// outlive the server's loops (declare it before the fixture).
class GatedStream : public net::BodyStream {
public:
    GatedStream(Gate& gate, int count, std::function<void()> on_destroy,
                net::StreamItem::Kind last = net::StreamItem::Kind::End)
        : gate_(gate), count_(count), on_destroy_(std::move(on_destroy)), last_(last) {}
    ~GatedStream() override {
        if (on_destroy_) on_destroy_();
    }
    boost::asio::awaitable<net::StreamItem> next() override {
        if (produced_ > 0) co_await gate_.async_wait(produced_);
        if (produced_ >= count_) co_return net::StreamItem{last_, {}};
        co_return net::StreamItem{net::StreamItem::Kind::Chunk, "chunk-" + std::to_string(produced_++)};
    }

private:
    Gate& gate_;
    int count_;
    int produced_ = 0;
    std::function<void()> on_destroy_;
    net::StreamItem::Kind last_;
};

inline net::ServerResponse text_response(int status, std::string body, std::vector<net::Header> headers = {}) {
    net::ServerResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

// A handler that answers at once, without suspending.
inline net::Handler answer_with(std::function<net::ServerResponse(net::ServerRequest&)> answer) {
    return [answer = std::move(answer)](net::ServerRequest& request) -> boost::asio::awaitable<net::ServerResponse> {
        co_return answer(request);
    };
}

// Answers "ok:<path>" and records the request.
inline net::Handler recording(Recorder& recorder) {
    return answer_with([&recorder](net::ServerRequest& request) {
        recorder.add(request);
        return text_response(200, "ok:" + request.path);
    });
}

// Records the request and answers with the body's fate: its size, 413, or 400 with the reason.
inline net::Handler size_reporting(Recorder& recorder) {
    return answer_with([&recorder](net::ServerRequest& request) {
        recorder.add(request);
        using BodyStatus = net::ServerRequest::BodyStatus;
        if (request.body_status == BodyStatus::TooLarge) return text_response(413, "too large");
        if (request.body_status == BodyStatus::Failed) return text_response(400, request.body_error);
        return text_response(200, std::to_string(request.body.size()));
    });
}

// A fresh HTTP/1.1 connection gets "ok:/after" for GET /after, as recording() answers it: the
// server goes on serving.
inline void expect_still_serving(const ServerFixture& fixture) {
    RawClient client(fixture.port());
    client.send(get_request("/after"));
    EXPECT_EQ(read_whole(client).second, "ok:/after");
}

// The items of a scripted stream.
inline net::StreamItem chunk_item(std::string data) {
    return net::StreamItem{net::StreamItem::Kind::Chunk, std::move(data)};
}
inline net::StreamItem end_item() { return net::StreamItem{net::StreamItem::Kind::End, {}}; }
inline net::StreamItem error_item() { return net::StreamItem{net::StreamItem::Kind::Error, {}}; }

}  // namespace quorvell::test
