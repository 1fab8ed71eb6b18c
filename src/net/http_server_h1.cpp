// HTTP/1.x on Beast: protocol detection on a new connection, the request parser, and the session
// loop of read request, call handler, write answer, with each wait on the client in the
// connection's wait state (http_server_wait.cpp). HTTP/2 lives in http_server_h2.cpp, the listener
// in http_server.cpp.

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
// After the io_context, which the reactor's own headers expect first.
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "net/http_server_internal.hpp"
#include "util/ascii.hpp"
#include "util/text.hpp"

namespace quorvell::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kLogTarget = "quorvell::server";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t kFirstReadSize = 4096;
constexpr std::size_t kShortestChunkedRest = 5;
constexpr std::size_t kIdleBufferCapacity = 16 * 1024;

// After answering a request whose body was not read, keep reading (and discarding) for a while
// before closing: closing with unread input makes the kernel send a reset, which can destroy the
// answer before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;

// The path of a request target: origin-form up to the query; absolute-form without scheme and
// authority ("/" when it names none).
std::string target_path(std::string_view target) {
    if (!target.starts_with('/')) {
        auto scheme_end = target.find("://");
        if (scheme_end != std::string_view::npos) {
            auto rest = target.substr(scheme_end + 3);
            auto slash = rest.find_first_of("/?");
            target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
            if (target.starts_with('?')) return "/";
        }
    }
    return std::string(target.substr(0, target.find('?')));
}

enum class Protocol { Http1, Http2, NeedMore, Gone };

Protocol detect_protocol(std::string_view received) {
    auto common = std::min(received.size(), kH2Preface.size());
    if (received.substr(0, common) != kH2Preface.substr(0, common)) return Protocol::Http1;
    return received.size() >= kH2Preface.size() ? Protocol::Http2 : Protocol::NeedMore;
}

// Parses one request straight into a ServerRequest. Beast's own field container keeps sizes in
// 16 bits and throws beyond them; here every field is bounded first and refused with
// header_limit, in the head (431) and in a chunked body's trailer (a failed body read) alike.
class RequestParser final : public http::basic_parser<true> {
public:
    RequestParser(ServerRequest& request, std::size_t field_limit) : request_(request), field_limit_(field_limit) {}

    http::verb method() const { return method_; }
    int version() const { return version_; }

private:
    void on_request_impl(http::verb method, beast::string_view method_text, beast::string_view target, int version,
                         error_code&) override {
        method_ = method;
        version_ = version;
        request_.method.assign(method_text.data(), method_text.size());
        request_.target.assign(target.data(), target.size());
        request_.path = target_path(request_.target);
    }

    void on_response_impl(int, beast::string_view, int, error_code&) override {}

    void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code& ec) override {
        if (name.size() + value.size() > field_limit_) {
            ec = http::error::header_limit;
            return;
        }
        // Trailer fields are bounded like any other but carry nothing the handler reads.
        if (in_trailer_) return;
        auto kept = trim_blanks(std::string_view(value.data(), value.size()));
        request_.headers.push_back({ascii_lower_copy(std::string_view(name.data(), name.size())), std::string(kept)});
    }

    void on_header_impl(error_code&) override {}

    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        // The declared length has been checked against the body limit by now.
        if (length) request_.body.reserve(static_cast<std::size_t>(*length));
    }

    std::size_t on_body_impl(beast::string_view body, error_code&) override {
        request_.body.append(body.data(), body.size());
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t size, beast::string_view, error_code&) override {
        if (size == 0) in_trailer_ = true;
    }

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        request_.body.append(body.data(), body.size());
        return body.size();
    }

    void on_finish_impl(error_code&) override {}

    ServerRequest& request_;
    const std::size_t field_limit_;
    http::verb method_ = http::verb::unknown;
    int version_ = 11;
    bool in_trailer_ = false;
};

// Ends what the socket awaits. A connection that gives way has its receiving side shut too: it
// gets no answer, and a read that was just completing when the cancellation came, and so missed
// it, ends at once, as does any read after it. One that timed out keeps its receiving side, so
// that the answer to a body that stopped coming is followed by the usual draining close.
void stop_socket(tcp::socket& socket, Interruption why) {
    error_code ignored;
    socket.cancel(ignored);
    if (why == Interruption::GiveWay) socket.shutdown(tcp::socket::shutdown_receive, ignored);
}

// While the first bytes are read to tell the protocol, an interrupted wait stops the socket.
class DetectingSide final : public ConnectionWait::Side {
public:
    explicit DetectingSide(tcp::socket& socket) : socket_(socket) {}
    void interrupted(Interruption why) override { stop_socket(socket_, why); }

private:
    tcp::socket& socket_;
};

// The task waiting for a session's outstanding read, resumed when the read finishes. Held by the
// session or, while a read is outstanding, by that read: were the loop destroyed meanwhile, the
// waiting task goes with the read instead of keeping itself alive.
struct InputWaiter {
    asio::any_completion_handler<void()> handler;
};

// A wait for a client socket to become readable that costs no system call: an operation of the
// loop's reactor queued on the socket's own registration, which ends with the socket's next edge
// (or at once when an edge came while nothing waited) and reads nothing itself. The session then
// reads what came with one non-blocking read. A read started the ordinary way would first try a
// read of its own, which after a request has been taken fails as a rule: one wasted call per
// request. The wait lives as long as the reactor holds it, even when the session is gone.
class ReadableWait final : public asio::detail::reactor_op, public std::enable_shared_from_this<ReadableWait> {
public:
    using Done = void (*)(void* owner, const error_code& ec);

    explicit ReadableWait(tcp::socket& socket)
        : reactor_op(error_code(), &ReadableWait::perform, &ReadableWait::complete),
          reactor_(asio::use_service<Reactor>(asio::query(socket.get_executor(), asio::execution::context))),
          fd_(socket.native_handle()),
          registration_(registration_of(socket)) {}

    // Queues the wait; `done` runs on the loop when it ends (aborted when the socket's operations
    // are cancelled). The waiter stays with the wait meanwhile; give_back returns it.
    void start(Done done, void* owner, std::unique_ptr<InputWaiter>& waiter) {
        done_ = done;
        owner_ = owner;
        waiter_ = std::move(waiter);
        self_ = shared_from_this();
        reactor_.start_op(Reactor::read_op, fd_, registration_, this, false, true);
    }
    void give_back(std::unique_ptr<InputWaiter>& waiter) { waiter = std::move(waiter_); }
    // The session has gone: an end still to come calls nothing.
    void forget() { owner_ = nullptr; }

private:
    using Reactor = asio::detail::reactor;
    using Registration = Reactor::per_descriptor_data;

    // The socket's registration with the reactor, which the socket keeps in its implementation.
    struct Access : tcp::socket {
        static Registration& of(tcp::socket& socket) {
            return (socket.*(&Access::impl_)).get_implementation().reactor_data_;
        }
    };
    static Registration registration_of(tcp::socket& socket) { return Access::of(socket); }

    // Readiness is all the wait asks for; "exhausted" tells the reactor to queue the next wait
    // without a system call until the next edge.
    static status perform(reactor_op*) { return done_and_exhausted; }

    // owner is null when the loop is destroyed with the wait still queued: nothing is called.
    static void complete(void* owner, asio::detail::operation* base, const error_code&, std::size_t) {
        auto& wait = *static_cast<ReadableWait*>(base);
        std::shared_ptr<ReadableWait> hold = std::move(wait.self_);  // may be the last owner: goes last
        const error_code ec = wait.ec_;
        wait.ec_ = error_code();
        if (!owner || !wait.owner_) {
            wait.waiter_.reset();  // the waiting task, and with it the session, go now
            return;
        }
        wait.done_(wait.owner_, ec);
    }

    Reactor& reactor_;
    const int fd_;
    Registration registration_;
    Done done_ = nullptr;
    void* owner_ = nullptr;
    std::unique_ptr<InputWaiter> waiter_;
    std::shared_ptr<ReadableWait> self_;
};

enum class StreamEnd { Done, Failed, ClientGone };

// What happens to the connection after one exchange.
enum class After { KeepAlive, Close, CloseAfterDraining, Drop };

// One HTTP/1.x connection: a loop of read request, call handler, write response. The socket and
// the buffer belong to the connection's task, which outlives the session; the wait belongs to the
// connection's entry, which outlives the task.
//
// Whenever no request is being parsed, one read is kept outstanding on the socket: while the
// handler runs and the answer is written it tells whether the client has gone (end of file or a
// reset cancels the handler, or the relayed stream's next item), and afterwards the same read
// waits for the next request. A client that sends more (a pipelined request) is still there: its
// bytes stay in the buffer and the watch just ends.
class H1Session final : public ConnectionWait::Side {
public:
    H1Session(tcp::socket& socket, beast::flat_buffer& buffer, const detail::ServerShared& shared,
              detail::ConnectionEntry& entry)
        : socket_(socket),
          buffer_(buffer),
          shared_(shared),
          entry_(entry),
          wait_(entry.wait),
          readable_(std::make_shared<ReadableWait>(socket)) {
        error_code ec;
        socket_.non_blocking(true, ec);
        wait_.attach(this);
    }
    ~H1Session() {
        wait_.attach(nullptr);
        readable_->forget();
    }
    H1Session(const H1Session&) = delete;
    H1Session& operator=(const H1Session&) = delete;

    // A wait timed out or gave way: the read or write it is in ends. The client went away: the
    // handler, and the back-end call it awaits, or the relayed body's next item, are given up.
    void interrupted(Interruption why) override {
        if (why != Interruption::ClientGone) {
            stop_socket(socket_, why);
            return;
        }
        if (handler_running_ || next_pending_) entry_.cancel.emit(asio::cancellation_type::terminal);
    }

    asio::awaitable<void> run() {
        try {
            co_await serve();
        } catch (const std::exception& e) {
            log::error(kLogTarget, "connection failed: {}", e.what());
        } catch (...) {
            log::error(kLogTarget, "connection failed");
        }
        // The outstanding read refers to this session and its buffer.
        co_await stop_input();
    }

private:
    struct Exchange {
        bool keep_alive = true;
        bool http10 = false;
        bool head_only = false;
        bool unread_input = false;
    };

    // The outstanding read of the socket, if any, and what the last one gave.
    enum class Input { None, Pending, Arrived, Failed };

    asio::awaitable<void> serve() {
        After after = co_await serve_one();
        while (after == After::KeepAlive) {
            if (!co_await await_next_request()) co_return;
            after = co_await serve_one();
        }
        if (after == After::Close || after == After::CloseAfterDraining) {
            co_await close_gracefully(after == After::CloseAfterDraining);
        }
    }

    asio::awaitable<After> serve_one() {
        ServerRequest request;
        RequestParser parser(request, shared_.limits.field);
        parser.header_limit(static_cast<std::uint32_t>(shared_.limits.head));
        // The body limit is applied once the head is known: a declared length over the limit is
        // not an error of the head, the handler answers it.
        parser.body_limit(boost::none);
        parser.eager(false);
        error_code ec = co_await read_head(parser);
        // A head that did not arrive in time gets no answer, nor does a client closed to make room
        // for another: it was too slow to deserve one.
        if (wait_.interrupted()) co_return After::Drop;
        if (ec) co_return co_await reject_head(ec);

        request.on_own_connection = is_own_backend_connection(socket_);
        Exchange exchange;
        exchange.keep_alive = parser.keep_alive();
        exchange.http10 = parser.version() < 11;
        exchange.head_only = parser.method() == http::verb::head;
        if (!parser.is_done()) co_await read_body(parser, request, exchange);
        // A body that stopped coming reaches the handler as a failed read; one that gave way, nothing.
        if (wait_.interruption() == Interruption::GiveWay) co_return After::Drop;
        // The body is held until the handler is done with it, the whole answer while it is written.
        HeldCharge body_charge(request.body.size());
        wait_.end();

        watch_client(exchange);
        ServerResponse response;
        bool handler_failed = false;
        handler_running_ = true;
        try {
            response = co_await shared_.handler(request);
        } catch (const std::exception& e) {
            handler_failed = true;
            report_handler_failure(e.what());
        } catch (...) {
            handler_failed = true;
            report_handler_failure(nullptr);
        }
        handler_running_ = false;
        std::string().swap(request.body);
        body_charge.clear();
        // Nobody is left to read the answer when the client has gone.
        if (handler_failed || input_ == Input::Failed || response.abandon) co_return After::Drop;

        if (response.stream) {
            if (!co_await write_streamed(response, exchange)) co_return After::Drop;
        } else {
            // The common case, a small answer the socket takes at once, needs no further frame.
            HeldCharge answer_charge(response.body.size());
            auto answer = prepare_whole(response, exchange);
            auto done = write_now(answer);
            if (!done) co_return After::Drop;
            if (*done < asio::buffer_size(answer) && !co_await write_rest(answer, *done)) co_return After::Drop;
        }
        if (exchange.keep_alive) co_return After::KeepAlive;
        co_return exchange.unread_input ? After::CloseAfterDraining : After::Close;
    }

    // Between two requests. With nothing of the next one yet, the connection is idle (and may be
    // closed to make room) until its first bytes arrive; from then on its head must arrive in time.
    asio::awaitable<bool> await_next_request() {
        if (input_ == Input::Failed) co_return false;
        if (input_ == Input::Arrived) input_ = Input::None;
        if (buffer_.size() > 0) {
            // What the client sent ahead may hold the whole next head, and the parser reads by
            // itself: the outstanding read must not compete with it.
            co_await stop_input();
            if (input_ == Input::Failed) co_return false;
            input_ = Input::None;
        } else {
            wait_.begin(WaitKind::Idle);
            start_input_read();
            while (input_ == Input::Pending && !wait_.interrupted()) co_await input_finished();
            // Gone, timed out, or closed to make room.
            if (input_ != Input::Arrived || wait_.interrupted()) co_return false;
            input_ = Input::None;
        }
        wait_.begin(WaitKind::Head);
        co_return true;
    }

    // Watches the client while the handler runs, unless the request's input was left unread.
    void watch_client(const Exchange& exchange) {
        if (exchange.unread_input) return;
        // An idle keep-alive connection should not keep the buffer a large body needed.
        if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferCapacity) buffer_.shrink_to_fit();
        start_input_read();
    }

    // A handler cancelled because its client left may fail any way it likes; that is no news.
    void report_handler_failure(const char* what) const {
        if (input_ == Input::Failed) return;
        if (what) {
            log::error(kLogTarget, "request handler failed: {}", what);
        } else {
            log::error(kLogTarget, "request handler failed");
        }
    }

    asio::awaitable<After> reject_head(const error_code& ec) {
        if (ec == http::error::header_limit) {
            co_await write_bare(431);
            co_return After::CloseAfterDraining;
        }
        // A client that goes away before or inside a head is no error worth an answer, and one
        // whose head does not arrive in time (the read is cancelled) gets none either.
        bool unreadable_head = ec.category() == http::make_error_code(http::error::bad_version).category();
        if (!unreadable_head || ec == http::error::end_of_stream || ec == http::error::partial_message) {
            co_return After::Drop;
        }
        co_await write_bare(400);
        co_return After::CloseAfterDraining;
    }

    asio::awaitable<void> read_body(RequestParser& parser, ServerRequest& request, Exchange& exchange) {
        const std::size_t limit = shared_.limits.body;
        auto declared = parser.content_length();
        if (declared && *declared > limit) {
            mark_too_large(request, exchange);
            co_return;
        }
        auto expect = request.header("expect");
        if (!exchange.http10 && expect && ascii_iequals(*expect, "100-continue")) {
            if (!co_await write_all(asio::buffer(kContinue))) {
                fail_body(request, exchange, asio::error::connection_reset);
                co_return;
            }
        }
        parser.body_limit(limit);
        parser.eager(true);
        wait_.begin(WaitKind::Body);
        error_code ec = parse_buffered_body(parser);
        // Each read must bring something within the body wait; the whole body may take longer.
        while (!ec && !parser.is_done()) {
            // An interruption while a read was completing found nothing to cancel: it is seen here.
            if (wait_.interrupted()) {
                ec = asio::error::operation_aborted;
                break;
            }
            const std::size_t room = beast::read_size(buffer_, kReadSize);
            if (room == 0) {
                ec = http::error::buffer_overflow;
                break;
            }
            auto [read_error, n] = co_await socket_.async_read_some(buffer_.prepare(room), kNoThrow);
            buffer_.commit(n);
            if (read_error == asio::error::eof) {
                // What is left unparsed cannot end the body: the parser says how it ends.
                parser.put_eof(ec);
                if (!ec && !parser.is_done()) ec = http::error::partial_message;
                break;
            }
            if (read_error) {
                ec = read_error;
                break;
            }
            wait_.progress(n);
            ec = parse_buffered_body(parser);
        }
        if (ec == http::error::body_limit) {
            mark_too_large(request, exchange);
        } else if (ec) {
            const bool timed_out = wait_.interruption() == Interruption::TimedOut;
            fail_body(request, exchange, timed_out ? error_code(asio::error::timed_out) : ec);
        }
    }

    // Reads until the head is whole; each read is progress of the head wait, whose deadline holds
    // for the whole head. What the buffer already holds is parsed first.
    asio::awaitable<error_code> read_head(RequestParser& parser) {
        error_code ec = parse_buffered_head(parser);
        while (ec == http::error::need_more) {
            // An interruption while a read was completing found nothing to cancel: it is seen here.
            if (wait_.interrupted()) co_return asio::error::operation_aborted;
            const std::size_t room = beast::read_size(buffer_, kReadSize);
            if (room == 0) co_return http::error::buffer_overflow;
            auto [read_error, n] = co_await socket_.async_read_some(buffer_.prepare(room), kNoThrow);
            buffer_.commit(n);
            if (read_error == asio::error::eof) co_return http::error::end_of_stream;
            if (read_error) co_return read_error;
            wait_.progress(n);
            ec = parse_buffered_head(parser);
        }
        co_return ec;
    }

    // What the buffer already holds is parsed here rather than by a read operation, which would
    // complete through the scheduler even when it reads nothing. need_more when the head is not
    // all there.
    error_code parse_buffered_head(RequestParser& parser) {
        if (buffer_.size() == 0) return http::error::need_more;
        error_code ec;
        buffer_.consume(parser.put(buffer_.data(), ec));
        if (!ec && !parser.is_header_done()) ec = http::error::need_more;
        return ec;
    }

    error_code parse_buffered_body(RequestParser& parser) {
        error_code ec;
        while (buffer_.size() > 0 && !parser.is_done()) {
            // From any point of a chunked body, what remains of a valid one holds at least the
            // last chunk ("0\r\n\r\n"), and the parser, once it has seen that chunk's line,
            // takes fewer bytes than that for a broken invariant (an assertion in checked builds).
            // So a shorter rest waits for more input.
            if (parser.chunked() && buffer_.size() < kShortestChunkedRest) break;
            const std::size_t used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more) return {};
            if (ec || used == 0) break;
        }
        return ec;
    }

    static void mark_too_large(ServerRequest& request, Exchange& exchange) {
        request.body.clear();
        request.body_status = ServerRequest::BodyStatus::TooLarge;
        exchange.keep_alive = false;
        exchange.unread_input = true;
    }

    static void fail_body(ServerRequest& request, Exchange& exchange, const error_code& ec) {
        request.body.clear();
        request.body_status = ServerRequest::BodyStatus::Failed;
        request.body_error = "error reading a body from connection: " + ec.message();
        exchange.keep_alive = false;
        exchange.unread_input = true;
    }

    // ---- the outstanding read ---------------------------------------------------------------

    void start_input_read() {
        if (input_ != Input::None) return;
        // The buffer is full of what the client sent ahead: it is plainly still there.
        if (beast::read_size(buffer_, kReadSize) == 0) return;
        input_ = Input::Pending;
        readable_->start(&H1Session::on_readable, this, waiter_box_);
    }

    static void on_readable(void* self, const error_code& ec) { static_cast<H1Session*>(self)->readable(ec); }

    // The socket has something (bytes, its end, an error), or the wait was given up. A wait that
    // ended by itself just before the read was to be stopped (or the connection's wait
    // interrupted) missed that cancellation: it ends as cancelled all the same.
    void readable(const error_code& ec) {
        readable_->give_back(waiter_box_);
        if (ec || stopping_input_ || wait_.interrupted()) {
            on_input(ec ? ec : error_code(asio::error::operation_aborted), 0);
            return;
        }
        error_code read_error;
        const std::size_t n = socket_.read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)), read_error);
        if (read_error == asio::error::would_block || read_error == asio::error::try_again) {
            // An edge that brought nothing readable after all: wait for the next.
            readable_->start(&H1Session::on_readable, this, waiter_box_);
            return;
        }
        on_input(read_error, n);
    }

    void on_input(const error_code& ec, std::size_t n) {
        buffer_.commit(n);
        if (!ec) {
            input_ = Input::Arrived;
        } else if (ec == asio::error::operation_aborted && stopping_input_) {
            input_ = Input::None;
        } else {
            input_ = Input::Failed;
            // The client closed or reset its side (or the connection is being ended): what is
            // awaited for it is given up. A write under way finds out by itself: it fails, or its
            // wait runs out.
            if (wait_.kind() != WaitKind::Write) wait_.interrupt(Interruption::ClientGone);
        }
        // Last: the session may run on, and even end, inside this call.
        resume_input_waiter();
    }

    // Completes when the outstanding read has finished, or when the task is cancelled (the
    // registry closing the idle connection). The read's completion resumes the waiter directly,
    // so the keep-alive path makes no extra trip through the scheduler.
    asio::awaitable<void> input_finished() {
        return asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                auto& waiter = waiter_->handler;
                // Constructed and swapped: this version's move assignment recurses.
                asio::any_completion_handler<void()>(std::move(handler)).swap(waiter);
                // The type-erased handler forwards the task's cancellation to a slot of its own.
                auto slot = waiter.get_cancellation_slot();
                if (!slot.is_connected()) return;
                // Posted: resuming here, inside the slot's handler, would destroy that handler
                // while it runs.
                slot.assign([this](asio::cancellation_type) {
                    if (waiter_->handler) asio::post(socket_.get_executor(), std::move(waiter_->handler));
                });
            },
            asio::use_awaitable);
    }

    void resume_input_waiter() {
        if (!waiter_->handler) return;
        auto waiter = std::move(waiter_->handler);
        std::move(waiter)();
    }

    // Ends the outstanding read; what it brought stays in the buffer.
    asio::awaitable<void> stop_input() {
        if (input_ != Input::Pending) co_return;
        stopping_input_ = true;
        error_code ec;
        socket_.cancel(ec);
        while (input_ == Input::Pending) co_await input_finished();
        stopping_input_ = false;
    }

    // ---- writing ------------------------------------------------------------------------------

    void append_status_line(int status) {
        const char* phrase = reason_phrase(status);
        head_ += "HTTP/1.1 ";
        fmt::format_to(std::back_inserter(head_), "{}", status);
        head_ += ' ';
        if (phrase) head_ += phrase;
        head_ += "\r\n";
    }

    // Everything up to and including the blank line. The framing header (content-length or
    // transfer-encoding) is left out when its name is empty.
    void build_head(const ServerResponse& response, const Exchange& exchange, std::string_view framing_name,
                    std::string_view framing_value) {
        head_.clear();
        append_status_line(response.status);
        bool has_date = false;
        for (const auto& header : response.headers) {
            if (!detail::is_writable_header(header)) continue;
            if (detail::is_framing_header(header.name)) continue;
            if (ascii_iequals(header.name, "date")) has_date = true;
            head_ += header.name;
            head_ += ": ";
            head_ += header.value;
            head_ += "\r\n";
        }
        if (!framing_name.empty()) {
            head_ += framing_name;
            head_ += ": ";
            head_ += framing_value;
            head_ += "\r\n";
        }
        if (!exchange.keep_alive && !exchange.http10) head_ += "connection: close\r\n";
        if (exchange.keep_alive && exchange.http10) head_ += "connection: keep-alive\r\n";
        if (!has_date) {
            head_ += "date: ";
            head_ += detail::http_date();
            head_ += "\r\n";
        }
        head_ += "\r\n";
    }

    // Builds the head of a whole answer; the buffers to write are the head and, when it is sent,
    // the body, in one gather write.
    std::array<asio::const_buffer, 2> prepare_whole(const ServerResponse& response, const Exchange& exchange) {
        bool has_body = detail::status_has_body(response.status);
        std::array<char, 24> length_text{};
        std::string_view length;
        if (has_body) {
            auto end = fmt::format_to_n(length_text.data(), length_text.size(), "{}", response.body.size()).out;
            length = std::string_view(length_text.data(), static_cast<std::size_t>(end - length_text.data()));
        }
        build_head(response, exchange, has_body ? "content-length" : "", length);
        bool with_body = has_body && !exchange.head_only;
        return {asio::buffer(head_), with_body ? asio::buffer(response.body) : asio::const_buffer()};
    }

    asio::awaitable<bool> write_streamed(ServerResponse& response, Exchange& exchange) {
        bool has_body = detail::status_has_body(response.status);
        // HTTP/1.0 has no chunked framing: the end of the connection ends the body.
        bool chunked = has_body && !exchange.http10;
        if (has_body && exchange.http10) exchange.keep_alive = false;
        build_head(response, exchange, chunked ? "transfer-encoding" : "", "chunked");
        if (!co_await write_all(asio::buffer(head_))) co_return false;
        if (!has_body || exchange.head_only) {
            response.stream.reset();
            co_return true;
        }
        StreamEnd end = co_await relay(*response.stream, chunked);
        // Destroying the body ends whatever produces it (a back-end transfer) before we go on.
        response.stream.reset();
        co_return end == StreamEnd::Done;
    }

    // The watch on the client that ran while the handler did goes on here: when the client goes
    // away it cancels the task, and with it the next() that is waiting (the body then ends with
    // an error item), rather than a fresh watch per chunk. The task goes no further then.
    asio::awaitable<StreamEnd> relay(BodyStream& body, bool chunked) {
        start_input_read();
        for (;;) {
            if (input_ == Input::Failed) co_return StreamEnd::ClientGone;
            next_pending_ = true;
            std::optional<StreamItem> item = co_await detail::next_body_item(body);
            next_pending_ = false;
            if (input_ == Input::Failed) co_return StreamEnd::ClientGone;
            if (!item) co_return StreamEnd::Failed;
            switch (item->kind) {
                case StreamItem::Kind::Chunk:
                    if (item->data.empty()) continue;
                    if (!co_await write_chunk(item->data, chunked)) co_return StreamEnd::ClientGone;
                    continue;
                case StreamItem::Kind::End: {
                    if (!chunked) co_return StreamEnd::Done;
                    bool written = co_await write_all(asio::buffer("0\r\n\r\n", 5));
                    co_return written ? StreamEnd::Done : StreamEnd::ClientGone;
                }
                case StreamItem::Kind::Error: co_return StreamEnd::Failed;
            }
        }
    }

    asio::awaitable<bool> write_chunk(const std::string& data, bool chunked) {
        if (!chunked) co_return co_await write_all(asio::buffer(data));
        std::array<char, 24> size_line{};
        auto end = fmt::format_to_n(size_line.data(), size_line.size() - 2, "{:x}", data.size()).out;
        *end++ = '\r';
        *end++ = '\n';
        std::array<asio::const_buffer, 3> buffers{
            asio::buffer(size_line.data(), static_cast<std::size_t>(end - size_line.data())), asio::buffer(data),
            asio::buffer("\r\n", 2)};
        co_return co_await write_all(buffers);
    }

    // A response of our own making, for heads we cannot read.
    asio::awaitable<void> write_bare(int status) {
        head_.clear();
        append_status_line(status);
        head_ += "content-length: 0\r\nconnection: close\r\ndate: ";
        head_ += detail::http_date();
        head_ += "\r\n\r\n";
        co_await write_all(asio::buffer(head_));
    }

    asio::awaitable<void> close_gracefully(bool drain) {
        co_await stop_input();
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (drain && !ec) {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer deadline(socket_.get_executor(), kLingerTime);
            co_await (discard_input() || deadline.async_wait(kNoThrow));
        }
        socket_.close(ec);
    }

    asio::awaitable<void> discard_input() {
        std::array<char, 16384> scratch;
        std::size_t total = 0;
        while (total < kLingerBytes) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), kNoThrow);
            if (ec) co_return;
            total += n;
        }
    }

    // The socket is in non-blocking mode: what the kernel takes at once (usually everything of a
    // small answer) is written without a trip through the scheduler. Nothing on failure.
    template <class Buffers>
    std::optional<std::size_t> write_now(const Buffers& buffers) {
        error_code ec;
        std::size_t written = socket_.write_some(buffers, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return std::nullopt;
        return written;
    }

    // Writes what write_now left, once the socket can take it. Each write must make progress
    // within the write wait; a client that reads nothing is given up.
    template <class Buffers>
    asio::awaitable<bool> write_rest(const Buffers& buffers, std::size_t done) {
        beast::buffers_suffix<Buffers> rest(buffers);
        rest.consume(done);
        bool written = true;
        while (beast::buffer_bytes(rest) > 0) {
            wait_.begin(WaitKind::Write);
            auto [ec, n] = co_await socket_.async_write_some(rest, kNoThrow);
            if (ec) {
                written = false;
                break;
            }
            rest.consume(n);
        }
        wait_.end();
        co_return written;
    }

    template <class Buffers>
    asio::awaitable<bool> write_all(const Buffers& buffers) {
        auto done = write_now(buffers);
        if (!done) co_return false;
        if (*done == asio::buffer_size(buffers)) co_return true;
        co_return co_await write_rest(buffers, *done);
    }

    tcp::socket& socket_;
    beast::flat_buffer& buffer_;
    const detail::ServerShared& shared_;
    detail::ConnectionEntry& entry_;
    ConnectionWait& wait_;
    std::string head_;  // reused for every response head of the connection

    Input input_ = Input::None;
    bool stopping_input_ = false;
    // The task waiting for the outstanding read (InputWaiter), reached through the stable pointer.
    std::unique_ptr<InputWaiter> waiter_box_ = std::make_unique<InputWaiter>();
    InputWaiter* const waiter_ = waiter_box_.get();
    std::shared_ptr<ReadableWait> readable_;
    bool handler_running_ = false;
    bool next_pending_ = false;  // a relayed body's next() is awaited
};

// Reads until the first bytes tell the protocol; Gone when the connection ended (or its head
// wait was interrupted) before.
asio::awaitable<Protocol> read_protocol(tcp::socket& socket, beast::flat_buffer& buffer, ConnectionWait& wait) {
    for (;;) {
        // An interruption while a read was completing found nothing to cancel.
        if (wait.interrupted()) co_return Protocol::Gone;
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kFirstReadSize), kNoThrow);
        if (ec) co_return Protocol::Gone;
        buffer.commit(n);
        wait.progress(n);
        Protocol protocol =
            detect_protocol(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
        if (protocol != Protocol::NeedMore) co_return protocol;
    }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const detail::ServerShared> shared,
                                       detail::ConnectionEntry& entry) {
    // Cancellation reaches this task only to end it (its client has gone, or its place is needed):
    // what is awaited then fails, and nothing throws.
    co_await asio::this_coro::throw_if_cancelled(false);
    ConnectionWait& wait = entry.wait;
    // The first request's head, preface included, must arrive within the head wait.
    wait.begin(WaitKind::Head);
    beast::flat_buffer buffer(shared->limits.input_buffer);
    // An interrupted wait reaches the socket only while this frame holds it; the protocol that
    // serves the connection takes over the side.
    DetectingSide detecting(socket);
    struct Attached {
        ConnectionWait& wait;
        ~Attached() {
            wait.attach(nullptr);
            wait.end();
        }
    } attached{wait};
    wait.attach(&detecting);
    Protocol protocol = co_await read_protocol(socket, buffer, wait);
    if (protocol == Protocol::Gone) co_return;
    if (protocol == Protocol::Http2) {
        // Until its first request the connection goes on waiting on its client as for a head.
        std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
        co_await detail::serve_h2_connection(std::move(socket), std::move(received), std::move(shared), entry);
        co_return;
    }
    H1Session session(socket, buffer, *shared, entry);
    co_await session.run();
}

}  // namespace quorvell::net::detail
