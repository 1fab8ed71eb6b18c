// The listener, protocol detection and HTTP/1.x on Beast. HTTP/2 lives in http_server_h2.cpp so
// that Beast and nghttp2 are each compiled in one place.
#include "net/http_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "net/http_server_internal.hpp"
#include "util/text.hpp"

namespace quorvell::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kLogTarget = "quorvell::server";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Code assistants send long headers (cookies, many x- headers); 256 KiB of head is plenty and
// still bounds what one connection can make us hold.
constexpr std::size_t kHeaderLimit = 256 * 1024;
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t kFirstReadSize = 4096;
constexpr std::size_t kIdleBufferCapacity = 16 * 1024;

// After answering a request whose body was not read, keep reading (and discarding) for a while
// before closing: closing with unread input makes the kernel send a reset, which can destroy the
// answer before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;

// After EMFILE and friends, accepting again at once would only spin.
constexpr auto kAcceptBackoff = std::chrono::seconds(1);

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_copy(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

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

enum class Protocol { Http1, Http2, NeedMore };

Protocol detect_protocol(std::string_view received) {
    auto common = std::min(received.size(), kH2Preface.size());
    if (received.substr(0, common) != kH2Preface.substr(0, common)) return Protocol::Http1;
    return received.size() >= kH2Preface.size() ? Protocol::Http2 : Protocol::NeedMore;
}

bool is_fatal_accept_error(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EBADF:
        case ENOTSOCK:
        case EINVAL:
        case EOPNOTSUPP:
        case EFAULT: return true;
        default: return false;
    }
}

bool is_resource_exhaustion(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

// The client side of a relayed stream, shared by the relay and its watch on the socket.
struct ClientWatch {
    asio::cancellation_signal cancel_next;  // gives up the pending next() of the body
    bool next_pending = false;
    bool waiting = false;  // a wait on the socket is outstanding
    bool gone = false;     // the client closed or reset its side
    bool done = false;     // the relay is over: the watch must not touch the socket again
};

enum class StreamEnd { Done, Failed, ClientGone };

// What happens to the connection after one exchange.
enum class After { KeepAlive, Close, CloseAfterDraining, Drop };

// One HTTP/1.x connection: a loop of read request, call handler, write response.
class H1Session {
public:
    H1Session(tcp::socket socket, beast::flat_buffer buffer, std::shared_ptr<const detail::ServerShared> shared)
        : socket_(std::move(socket)), buffer_(std::move(buffer)), shared_(std::move(shared)) {
        error_code ec;
        socket_.non_blocking(true, ec);
    }

    asio::awaitable<void> run() {
        for (;;) {
            After after = co_await serve_one();
            if (after == After::KeepAlive) {
                // An idle keep-alive connection should not keep the buffer a large body needed.
                if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferCapacity) buffer_.shrink_to_fit();
                continue;
            }
            if (after == After::Close || after == After::CloseAfterDraining) {
                co_await close_gracefully(after == After::CloseAfterDraining);
            }
            co_return;
        }
    }

private:
    struct Exchange {
        bool keep_alive = true;
        bool http10 = false;
        bool head_only = false;
        bool unread_input = false;
    };

    asio::awaitable<After> serve_one() {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        // The body limit is applied once the head is known: a declared length over the limit is
        // not an error of the head, the handler answers it.
        parser.body_limit(boost::none);
        auto [ec, unused] = co_await http::async_read_header(socket_, buffer_, parser, kNoThrow);
        (void)unused;
        if (ec) co_return co_await reject_head(ec);

        auto& message = parser.get();
        ServerRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.path = target_path(request.target);
        for (const auto& field : message) {
            request.headers.push_back({lower_copy(field.name_string()), std::string(field.value())});
        }

        Exchange exchange;
        exchange.keep_alive = message.keep_alive();
        exchange.http10 = message.version() < 11;
        exchange.head_only = message.method() == http::verb::head;
        if (!parser.is_done()) co_await read_body(parser, request, exchange);

        ServerResponse response;
        try {
            response = co_await shared_->handler(request);
        } catch (const std::exception& e) {
            log::error(kLogTarget, "request handler failed: {}", e.what());
            co_return After::Drop;
        } catch (...) {
            log::error(kLogTarget, "request handler failed");
            co_return After::Drop;
        }
        if (response.abandon) co_return After::Drop;

        if (response.stream) {
            if (!co_await write_streamed(response, exchange)) co_return After::Drop;
        } else {
            // The common case, a small answer the socket takes at once, needs no further frame.
            auto answer = prepare_whole(response, exchange);
            auto done = write_now(answer);
            if (!done) co_return After::Drop;
            if (*done < asio::buffer_size(answer) && !co_await write_rest(answer, *done)) co_return After::Drop;
        }
        if (exchange.keep_alive) co_return After::KeepAlive;
        co_return exchange.unread_input ? After::CloseAfterDraining : After::Close;
    }

    asio::awaitable<After> reject_head(const error_code& ec) {
        if (ec == http::error::header_limit) {
            co_await write_bare(431);
            co_return After::CloseAfterDraining;
        }
        // A client that goes away before or inside a head is no error worth an answer.
        bool unreadable_head = ec.category() == http::make_error_code(http::error::bad_version).category();
        if (!unreadable_head || ec == http::error::end_of_stream || ec == http::error::partial_message) {
            co_return After::Drop;
        }
        co_await write_bare(400);
        co_return After::CloseAfterDraining;
    }

    asio::awaitable<void> read_body(http::request_parser<http::string_body>& parser, ServerRequest& request,
                                    Exchange& exchange) {
        const std::size_t limit = shared_->body_limit;
        auto declared = parser.content_length();
        if (declared && *declared > limit) {
            mark_too_large(request, exchange);
            co_return;
        }
        auto expect = parser.get()[http::field::expect];
        if (!exchange.http10 && beast::iequals(expect, "100-continue")) {
            if (!co_await write_all(asio::buffer(kContinue))) {
                fail_body(request, exchange, asio::error::connection_reset);
                co_return;
            }
        }
        parser.body_limit(limit);
        auto [ec, unused] = co_await http::async_read(socket_, buffer_, parser, kNoThrow);
        (void)unused;
        if (ec == http::error::body_limit) {
            mark_too_large(request, exchange);
            co_return;
        }
        if (ec) {
            fail_body(request, exchange, ec);
            co_return;
        }
        request.body = std::move(parser.get().body());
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
            if (detail::equals_lower(header.name, "date")) has_date = true;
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

    asio::awaitable<StreamEnd> relay(BodyStream& body, bool chunked) {
        // One watch on the client for the whole stream, rather than a fresh one per chunk: it
        // only cancels the next() that is waiting when the client goes away.
        auto watch = std::make_shared<ClientWatch>();
        watch_client(watch);
        StreamEnd end = co_await relay_items(body, chunked, *watch);
        watch->done = true;
        if (watch->waiting) {
            error_code ec;
            socket_.cancel(ec);
        }
        co_return end;
    }

    asio::awaitable<StreamEnd> relay_items(BodyStream& body, bool chunked, ClientWatch& watch) {
        auto executor = co_await asio::this_coro::executor;
        for (;;) {
            if (watch.gone) co_return StreamEnd::ClientGone;
            watch.next_pending = true;
            auto [next_error, item] = co_await asio::co_spawn(
                executor, body.next(),
                asio::bind_cancellation_slot(watch.cancel_next.slot(), asio::as_tuple(asio::use_awaitable)));
            watch.next_pending = false;
            if (watch.gone) co_return StreamEnd::ClientGone;
            if (next_error) co_return StreamEnd::Failed;
            switch (item.kind) {
                case StreamItem::Kind::Chunk:
                    if (item.data.empty()) continue;
                    if (!co_await write_chunk(item.data, chunked)) co_return StreamEnd::ClientGone;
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

    // Notices the client closing or resetting its side while a streamed answer is relayed. A
    // client that sends more (a pipelined request) is still there: then the watch just ends.
    // Runs on the connection's loop, like the relay itself.
    void watch_client(const std::shared_ptr<ClientWatch>& watch) {
        watch->waiting = true;
        socket_.async_wait(tcp::socket::wait_read, [this, watch](error_code ec) {
            watch->waiting = false;
            if (watch->done || ec == asio::error::operation_aborted) return;
            if (!ec) {
                char byte = 0;
                ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    watch_client(watch);
                    return;
                }
                if (n > 0) return;
            }
            watch->gone = true;
            if (watch->next_pending) watch->cancel_next.emit(asio::cancellation_type::all);
        });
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

    // Writes what write_now left, once the socket can take it.
    template <class Buffers>
    asio::awaitable<bool> write_rest(const Buffers& buffers, std::size_t done) {
        beast::buffers_suffix<Buffers> rest(buffers);
        rest.consume(done);
        auto [ec, unused] = co_await asio::async_write(socket_, rest, kNoThrow);
        (void)unused;
        co_return !ec;
    }

    template <class Buffers>
    asio::awaitable<bool> write_all(const Buffers& buffers) {
        auto done = write_now(buffers);
        if (!done) co_return false;
        if (*done == asio::buffer_size(buffers)) co_return true;
        co_return co_await write_rest(buffers, *done);
    }

    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::shared_ptr<const detail::ServerShared> shared_;
    std::string head_;  // reused for every response head of the connection
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const detail::ServerShared> shared) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kFirstReadSize), kNoThrow);
        if (ec) co_return;
        buffer.commit(n);
        std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
        Protocol protocol = detect_protocol(received);
        if (protocol == Protocol::NeedMore) continue;
        if (protocol == Protocol::Http2) {
            co_await detail::serve_h2_connection(std::move(socket), std::string(received), std::move(shared));
            co_return;
        }
        break;
    }
    H1Session session(std::move(socket), std::move(buffer), std::move(shared));
    co_await session.run();
}

void spawn_connection(tcp::socket socket, const std::shared_ptr<const detail::ServerShared>& shared) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), shared), [](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            log::error(kLogTarget, "connection failed: {}", e.what());
        } catch (...) {
            log::error(kLogTarget, "connection failed");
        }
    });
}

asio::awaitable<std::expected<void, IoError>> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                                          std::vector<asio::any_io_executor> workers,
                                                          std::shared_ptr<const detail::ServerShared> shared) {
    asio::steady_timer backoff(acceptor->get_executor());
    std::size_t next_worker = 0;
    for (;;) {
        // The socket is made on the worker that will serve it, so that its reads and writes never
        // leave that worker's loop.
        tcp::socket socket(workers[next_worker]);
        auto [ec] = co_await acceptor->async_accept(socket, kNoThrow);
        if (!ec) {
            next_worker = (next_worker + 1) % workers.size();
            spawn_connection(std::move(socket), shared);
            continue;
        }
        if (ec == asio::error::operation_aborted && !acceptor->is_open()) co_return std::expected<void, IoError>{};
        if (!acceptor->is_open() || is_fatal_accept_error(ec)) {
            co_return std::unexpected(IoError::from_errno(ec.value()));
        }
        log::error(kLogTarget, "accept error: {}", ec.message());
        if (is_resource_exhaustion(ec)) {
            backoff.expires_after(kAcceptBackoff);
            co_await backoff.async_wait(kNoThrow);
        }
    }
}

}  // namespace

namespace detail {

std::string_view http_date() {
    static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct Cache {
        std::time_t second = -1;
        std::array<char, 32> text{};
        std::size_t size = 0;
    };
    thread_local Cache cache;
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now != cache.second) {
        std::tm parts{};
        gmtime_r(&now, &parts);
        auto end = fmt::format_to_n(cache.text.data(), cache.text.size(), "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                                    kDays[static_cast<std::size_t>(parts.tm_wday) % 7],
                                    parts.tm_mday, kMonths[static_cast<std::size_t>(parts.tm_mon) % 12],
                                    parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec)
                       .out;
        cache.size = static_cast<std::size_t>(end - cache.text.data());
        cache.second = now;
    }
    return {cache.text.data(), cache.size};
}

bool is_framing_header(std::string_view name) {
    return equals_lower(name, "content-length") || equals_lower(name, "transfer-encoding") ||
           equals_lower(name, "connection");
}

bool is_writable_header(const Header& header) {
    if (header.name.empty()) return false;
    for (unsigned char c : header.name) {
        if (!is_token_char(c)) return false;
    }
    return header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool equals_lower(std::string_view a, std::string_view lower_b) {
    if (a.size() != lower_b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != lower_b[i]) return false;
    }
    return true;
}

}  // namespace detail

std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (h.name.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) same = ascii_lower(h.name[i]) == ascii_lower(name[i]);
        if (same) return std::string_view(h.value);
    }
    return std::nullopt;
}

class HttpServer::Impl {
public:
    Impl(asio::any_io_executor listener, std::vector<asio::any_io_executor> workers_in, Handler handler,
         std::size_t body_limit)
        : workers(std::move(workers_in)),
          shared(std::make_shared<detail::ServerShared>(detail::ServerShared{std::move(handler), body_limit})),
          acceptor(std::make_shared<tcp::acceptor>(asio::make_strand(listener))) {
        if (workers.empty()) workers.push_back(std::move(listener));
    }

    std::vector<asio::any_io_executor> workers;
    std::shared_ptr<detail::ServerShared> shared;
    // Shared with the accept loop, which may outlive the server object by a little.
    std::shared_ptr<tcp::acceptor> acceptor;
    bool serving = false;
};

HttpServer::HttpServer(asio::any_io_executor listener, std::vector<asio::any_io_executor> workers, Handler handler,
                       std::size_t body_limit)
    : impl_(std::make_unique<Impl>(std::move(listener), std::move(workers), std::move(handler), body_limit)) {}

HttpServer::HttpServer(asio::any_io_executor executor, Handler handler, std::size_t body_limit)
    : HttpServer(executor, {executor}, std::move(handler), body_limit) {}

HttpServer::~HttpServer() {
    if (!impl_ || !impl_->serving) return;
    // The accept loop runs on the acceptor's strand; closing there ends it without a race.
    asio::post(impl_->acceptor->get_executor(), [acceptor = impl_->acceptor] {
        error_code ec;
        acceptor->close(ec);
    });
}

std::expected<void, IoError> HttpServer::bind(const tcp::endpoint& endpoint) {
    auto& acceptor = *impl_->acceptor;
    if (acceptor.is_open()) return std::unexpected(IoError::from_errno(EINVAL));
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        return std::unexpected(IoError::from_errno(ec.value()));
    }
    return {};
}

void HttpServer::set_timeouts_for_testing(const ServerTimeouts& timeouts) { impl_->shared->timeouts = timeouts; }

tcp::endpoint HttpServer::local_endpoint() const {
    error_code ec;
    auto endpoint = impl_->acceptor->local_endpoint(ec);
    return ec ? tcp::endpoint{} : endpoint;
}

asio::awaitable<std::expected<void, IoError>> HttpServer::serve() {
    if (!impl_->acceptor->is_open()) {
        co_return std::unexpected(IoError::custom("Other", "the server is not bound to an address"));
    }
    impl_->serving = true;
    auto acceptor = impl_->acceptor;
    co_return co_await asio::co_spawn(acceptor->get_executor(),
                                      accept_loop(acceptor, impl_->workers, impl_->shared), asio::use_awaitable);
}

}  // namespace quorvell::net
