#include "support/mock_backend.hpp"

#include <condition_variable>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/http_server.hpp"
#include "support/raw_http.hpp"

namespace quorvell::test {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    // A zero or negative delay returns at once, without creating a timer.
    if (delay.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    boost::system::error_code ignored;
    // The error is captured and ignored, so a cancelled wait (as when the io_context stops) does
    // not throw out of the coroutine.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

MockReply MockReply::json(int status, std::string body) {
    MockReply reply;
    reply.status = status;
    reply.headers.push_back({"content-type", "application/json"});
    reply.body = std::move(body);
    return reply;
}

MockReply MockReply::sse(std::vector<Chunk> chunks, int status) {
    MockReply reply;
    reply.status = status;
    reply.headers.push_back({"content-type", "text/event-stream"});
    // With streamed set, the handler builds the body from the chunks and never looks at body.
    reply.streamed = true;
    reply.chunks = std::move(chunks);
    return reply;
}

std::optional<std::string> Received::header(std::string_view name) const { return first_header(headers, name); }

std::size_t Received::header_count(std::string_view name) const { return count_headers(headers, name); }

class MockBackend::Impl {
public:
    asio::io_context io;
    std::unique_ptr<net::HttpServer> server;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<Received> requests;
    // Until a test installs a script, every request is answered 200 with "{}".
    std::function<MockReply(const Received&)> script = [](const Received&) { return MockReply::json(200, "{}"); };
    std::size_t finished_streams = 0;

    // Called on the io thread, by streams ending or being destroyed; the lock is needed because
    // the test thread reads the count.
    void stream_finished() {
        std::lock_guard lock(mutex);
        ++finished_streams;
    }
};

namespace {

// The scripted body: its chunks after their delays, then the end or an abnormal cut. Dropping
// it early (the peer went away) counts as finished too.
class ScriptedStream final : public net::BodyStream {
public:
    ScriptedStream(MockBackend::Impl& owner, std::vector<Chunk> chunks, bool cut)
        : owner_(owner), chunks_(std::move(chunks)), cut_(cut) {}
    ~ScriptedStream() override {
        // Counts a stream dropped before it reached its end; reported_ stops a second count when
        // next() already counted it.
        if (!reported_) owner_.stream_finished();
    }

    asio::awaitable<net::StreamItem> next() override {
        if (next_ < chunks_.size()) {
            Chunk& chunk = chunks_[next_++];
            co_await pause(chunk.delay);
            // The gate is waited on after the delay, so a chunk can be held both for a time and
            // until the test opens the gate.
            if (chunk.gate) co_await chunk.gate->async_wait();
            co_return net::StreamItem{net::StreamItem::Kind::Chunk, std::move(chunk.data)};
        }
        // Set before reporting, so the destructor does not count this stream again.
        reported_ = true;
        owner_.stream_finished();
        // With cut, the body ends with an Error item instead of End, an abnormal end for the
        // gateway to see.
        co_return net::StreamItem{cut_ ? net::StreamItem::Kind::Error : net::StreamItem::Kind::End, {}};
    }

private:
    MockBackend::Impl& owner_;
    std::vector<Chunk> chunks_;
    std::size_t next_ = 0;
    bool cut_ = false;
    bool reported_ = false;
};

}  // namespace

MockBackend::MockBackend() : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    net::Handler handler = [impl](net::ServerRequest& request) -> asio::awaitable<net::ServerResponse> {
        Received received{request.method, request.path, request.headers, request.body};
        MockReply reply;
        {
            std::lock_guard lock(impl->mutex);
            impl->requests.push_back(received);
            // The script runs while the mutex is held, so it must not call received(), script() or
            // finished_streams(), which would lock the same non-recursive mutex again.
            reply = impl->script(received);
        }
        // Notified after the lock is released, so woken waiters can take the mutex at once.
        impl->arrived.notify_all();
        // head_delay holds back the status and headers; the chunk delays apply only afterwards, to
        // the body.
        co_await pause(reply.head_delay);
        net::ServerResponse response;
        response.status = reply.status;
        response.headers = std::move(reply.headers);
        if (reply.streamed) {
            response.stream = std::make_unique<ScriptedStream>(*impl, std::move(reply.chunks), reply.cut);
        } else {
            response.body = std::move(reply.body);
        }
        co_return response;
    };
    impl_->server = std::make_unique<net::HttpServer>(impl_->io.get_executor(), std::move(handler));
    // Port 0 lets the system choose a free port, which is read back from local_endpoint.
    auto bound = impl_->server->bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!bound) throw std::runtime_error("mock back end cannot bind: " + bound.error().display());
    port_ = impl_->server->local_endpoint().port();
    asio::co_spawn(
        impl_->io, [impl]() -> asio::awaitable<void> { (void)co_await impl->server->serve(); }, asio::detached);
    // The lambdas capture the Impl pointer, whose object stays at the same address for the back
    // end's whole life.
    impl_->thread = std::thread([impl] { impl->io.run(); });
}

MockBackend::~MockBackend() {
    // The thread is stopped and joined before the server is destroyed, so no handler runs against
    // a server being torn down.
    impl_->io.stop();
    impl_->thread.join();
    impl_->server.reset();
}

std::string MockBackend::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

void MockBackend::script(std::function<MockReply(const Received&)> script) {
    std::lock_guard lock(impl_->mutex);
    impl_->script = std::move(script);
}

void MockBackend::always(MockReply reply) {
    // The reply is copied into the script, and each request gets its own copy of it.
    script([reply](const Received&) { return reply; });
}

std::vector<Received> MockBackend::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

bool MockBackend::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // The count is of all requests since the back end started, not of new ones. With two already
    // recorded, wait_for_requests(2) returns true at once; on time-out it returns false.
    return impl_->arrived.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

std::size_t MockBackend::finished_streams() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->finished_streams;
}

}  // namespace quorvell::test
