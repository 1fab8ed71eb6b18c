// HTTP/2 with prior knowledge on nghttp2: one server session per connection, fed by a read loop
// and drained by a write loop, with every request's handler running as its own coroutine on the
// connection's strand. nghttp2 is only ever touched from that strand.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log/log.hpp"
#include "net/http_server_internal.hpp"

namespace quorvell::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kLogTarget = "quorvell::server";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t kMaxConcurrentStreams = 256;
// Generous windows so that a request body of the full limit arrives without waiting for
// WINDOW_UPDATE round trips; nghttp2 gives the window back as data arrives.
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
constexpr std::size_t kReadSize = 32 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
// A streamed answer pulls its next chunk only while less than this is waiting for the client's
// flow-control window, so a slow client slows the back end instead of filling memory.
constexpr std::size_t kStreamBacklog = 256 * 1024;

using TimePoint = asio::steady_timer::time_point;

struct H2Stream {
    H2Stream(std::int32_t id_in, const asio::any_io_executor& executor)
        : id(id_in), drained(executor, TimePoint::max()), closed_event(executor, TimePoint::max()) {}

    std::int32_t id;
    ServerRequest request;
    bool dispatched = false;     // the handler has been started
    // Body over the limit: further DATA is dropped (and given back to flow control) while the
    // client finishes sending. The stream is not reset: common clients (curl among them) then
    // drop the answer they already have.
    bool discarding = false;
    bool closed = false;         // nghttp2 has closed the stream (or the connection is gone)

    // The answer's bytes not yet taken by nghttp2.
    std::string out;
    std::size_t out_offset = 0;
    bool out_complete = false;  // nothing will be appended any more

    asio::steady_timer drained;       // cancelled when nghttp2 takes bytes from `out`
    asio::steady_timer closed_event;  // cancelled when the stream closes

    std::size_t pending() const { return out.size() - out_offset; }
};

bool is_connection_specific(std::string_view lower_name) {
    return is_framing_header(lower_name) || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
           lower_name == "upgrade" || lower_name == "te";
}

std::string lower_copy(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
    // nghttp2 copies names and values during submission; the casts only satisfy its C interface.
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

class H2Connection : public std::enable_shared_from_this<H2Connection> {
public:
    H2Connection(tcp::socket socket, std::shared_ptr<const ServerShared> shared)
        : socket_(std::move(socket)),
          shared_(std::move(shared)),
          wake_(socket_.get_executor(), TimePoint::max()),
          read_buffer_(kReadSize) {}

    ~H2Connection() {
        if (session_) nghttp2_session_del(session_);
    }

    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;

    asio::awaitable<void> run(std::string received) {
        if (!start_session()) co_return;
        auto self = shared_from_this();
        asio::co_spawn(socket_.get_executor(), write_loop(self), asio::detached);
        bool reading = feed(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
        while (reading && !closed_) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_buffer_), kNoThrow);
            if (ec) {
                close_connection();
                co_return;
            }
            reading = feed(read_buffer_.data(), n);
        }
    }

private:
    // ---- session set-up -------------------------------------------------------------------

    bool start_session() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &H2Connection::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Connection::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Connection::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Connection::on_data_chunk_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Connection::on_stream_close);
        int rv = nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        if (rv != 0) {
            session_ = nullptr;
            log::error(kLogTarget, "HTTP/2 session could not be created: {}", nghttp2_strerror(rv));
            return false;
        }
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        };
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
        return true;
    }

    // ---- reading --------------------------------------------------------------------------

    // Hands received bytes to nghttp2 and starts the requests they completed. False when the
    // connection should read no more.
    bool feed(const std::uint8_t* data, std::size_t size) {
        auto rv = nghttp2_session_mem_recv(session_, data, size);
        start_ready_requests();
        if (rv < 0) {
            log::debug(kLogTarget, "HTTP/2 connection failed: {}", nghttp2_strerror(static_cast<int>(rv)));
            // Let the write loop send what nghttp2 has queued (GOAWAY) and then close.
            nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
            finishing_ = true;
            signal_write();
            return false;
        }
        signal_write();
        return true;
    }

    void start_ready_requests() {
        std::vector<std::shared_ptr<H2Stream>> ready;
        ready.swap(ready_);
        for (auto& stream : ready) {
            asio::co_spawn(socket_.get_executor(), run_request(shared_from_this(), std::move(stream)), asio::detached);
        }
    }

    std::shared_ptr<H2Stream> find(std::int32_t id) const {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    // Requests are collected while nghttp2 is parsing and started once it has returned, so that
    // a handler that answers at once never re-enters nghttp2 from one of its callbacks.
    void dispatch(const std::shared_ptr<H2Stream>& stream) {
        if (stream->dispatched) return;
        stream->dispatched = true;
        ready_.push_back(stream);
    }

    void mark_too_large(const std::shared_ptr<H2Stream>& stream) {
        stream->discarding = true;
        stream->request.body.clear();
        stream->request.body.shrink_to_fit();
        stream->request.body_status = ServerRequest::BodyStatus::TooLarge;
        dispatch(stream);
    }

    void check_declared_length(const std::shared_ptr<H2Stream>& stream) {
        auto declared = stream->request.header("content-length");
        if (!declared) return;
        std::uint64_t length = 0;
        auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
        bool valid = ec == std::errc{} && end == declared->data() + declared->size();
        if (ec == std::errc::result_out_of_range || (valid && length > shared_->body_limit)) mark_too_large(stream);
    }

    static H2Connection& self_of(void* user_data) { return *static_cast<H2Connection*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto& self = self_of(user_data);
        self.streams_[frame->hd.stream_id] =
            std::make_shared<H2Stream>(frame->hd.stream_id, self.socket_.get_executor());
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_len,
                         const std::uint8_t* value, std::size_t value_len, std::uint8_t, void* user_data) {
        // Trailers carry nothing the handler reads.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto stream = self_of(user_data).find(frame->hd.stream_id);
        if (!stream) return 0;
        std::string_view n(reinterpret_cast<const char*>(name), name_len);
        std::string_view v(reinterpret_cast<const char*>(value), value_len);
        auto& request = stream->request;
        if (n.starts_with(':')) {
            if (n == ":method") request.method = v;
            if (n == ":path") {
                request.target = v;
                request.path = std::string(v.substr(0, v.find('?')));
            }
            return 0;
        }
        request.headers.push_back({std::string(n), std::string(v)});
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& self = self_of(user_data);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto stream = self.find(frame->hd.stream_id);
        if (!stream) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self.check_declared_length(stream);
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self.dispatch(stream);
        return 0;
    }

    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                  std::size_t len, void* user_data) {
        auto& self = self_of(user_data);
        auto stream = self.find(stream_id);
        if (!stream || stream->discarding || stream->dispatched) return 0;
        auto& body = stream->request.body;
        if (body.size() + len > self.shared_->body_limit) {
            self.mark_too_large(stream);
            return 0;
        }
        body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        auto& self = self_of(user_data);
        auto it = self.streams_.find(stream_id);
        if (it == self.streams_.end()) return 0;
        stop_stream(*it->second);
        self.streams_.erase(it);
        return 0;
    }

    static void stop_stream(H2Stream& stream) {
        stream.closed = true;
        stream.drained.cancel();
        stream.closed_event.cancel();
    }

    // ---- writing --------------------------------------------------------------------------

    void signal_write() { wake_.cancel(); }

    asio::awaitable<void> write_loop(std::shared_ptr<H2Connection> self) {
        (void)self;
        while (!closed_) {
            out_.clear();
            while (out_.size() < kWriteBatch) {
                const std::uint8_t* data = nullptr;
                auto n = nghttp2_session_mem_send(session_, &data);
                if (n < 0) {
                    finishing_ = true;
                    break;
                }
                if (n == 0) break;
                out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            if (!out_.empty()) {
                auto [ec, unused] = co_await asio::async_write(socket_, asio::buffer(out_), kNoThrow);
                (void)unused;
                if (ec) break;
                continue;
            }
            if (finishing_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
                break;
            }
            wake_.expires_at(TimePoint::max());
            co_await wake_.async_wait(kNoThrow);
        }
        close_connection();
    }

    void close_connection() {
        if (closed_) return;
        closed_ = true;
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        wake_.cancel();
        for (auto& [id, stream] : streams_) stop_stream(*stream);
    }

    // ---- answering ------------------------------------------------------------------------

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
        auto& stream = *static_cast<H2Stream*>(source->ptr);
        std::size_t available = stream.pending();
        if (available == 0 && !stream.out_complete) return NGHTTP2_ERR_DEFERRED;
        std::size_t n = std::min(length, available);
        if (n > 0) std::memcpy(buf, stream.out.data() + stream.out_offset, n);
        stream.out_offset += n;
        if (stream.pending() == 0) {
            stream.out.clear();
            stream.out_offset = 0;
            if (stream.out_complete) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        if (stream.pending() < kStreamBacklog) stream.drained.cancel();
        return static_cast<ssize_t>(n);
    }

    asio::awaitable<void> run_request(std::shared_ptr<H2Connection> self, std::shared_ptr<H2Stream> stream) {
        (void)self;
        ServerResponse response;
        try {
            response = co_await shared_->handler(stream->request);
        } catch (const std::exception& e) {
            log::error(kLogTarget, "request handler failed: {}", e.what());
            response = ServerResponse{};
            response.abandon = true;
        } catch (...) {
            log::error(kLogTarget, "request handler failed");
            response = ServerResponse{};
            response.abandon = true;
        }
        if (closed_ || stream->closed) co_return;
        if (response.abandon) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
            signal_write();
            co_return;
        }

        bool has_body = status_has_body(response.status);
        bool head_only = stream->request.method == "HEAD";
        bool streamed = response.stream != nullptr;
        bool sends_data = has_body && !head_only && (streamed || !response.body.empty());
        if (!streamed) {
            stream->out = std::move(response.body);
            stream->out_complete = true;
        }
        submit_head(*stream, response, has_body && !streamed, sends_data);
        signal_write();
        if (!streamed) co_return;
        if (sends_data) co_await pump(*stream, *response.stream);
        response.stream.reset();
    }

    void submit_head(H2Stream& stream, const ServerResponse& response, bool with_length, bool sends_data) {
        std::string status = std::to_string(response.status);
        std::string length = std::to_string(stream.out.size());
        std::string date(http_date());
        std::vector<std::string> names;
        names.reserve(response.headers.size());
        std::vector<nghttp2_nv> nva;
        nva.reserve(response.headers.size() + 3);
        nva.push_back(make_nv(":status", status));
        bool has_date = false;
        for (const auto& header : response.headers) {
            if (!is_writable_header(header)) continue;
            names.push_back(lower_copy(header.name));
            if (is_connection_specific(names.back())) continue;
            if (names.back() == "date") has_date = true;
            nva.push_back(make_nv(names.back(), header.value));
        }
        if (with_length) nva.push_back(make_nv("content-length", length));
        if (!has_date) nva.push_back(make_nv("date", date));

        nghttp2_data_provider provider{};
        provider.source.ptr = &stream;
        provider.read_callback = &H2Connection::read_body;
        nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), sends_data ? &provider : nullptr);
    }

    // Moves a streamed answer from its producer to nghttp2 chunk by chunk, until it ends, fails,
    // or the stream closes (the client reset it or went away).
    asio::awaitable<void> pump(H2Stream& stream, BodyStream& body) {
        for (;;) {
            if (!co_await wait_for_room(stream, kStreamBacklog)) co_return;
            auto item = co_await next_unless_closed(stream, body);
            if (!item || stream.closed || closed_) co_return;
            switch (item->kind) {
                case StreamItem::Kind::Chunk:
                    if (item->data.empty()) continue;
                    if (stream.out_offset > 0 && stream.out_offset >= stream.out.size() / 2) {
                        stream.out.erase(0, stream.out_offset);
                        stream.out_offset = 0;
                    }
                    stream.out += item->data;
                    nghttp2_session_resume_data(session_, stream.id);
                    signal_write();
                    continue;
                case StreamItem::Kind::End:
                    stream.out_complete = true;
                    nghttp2_session_resume_data(session_, stream.id);
                    signal_write();
                    co_return;
                case StreamItem::Kind::Error:
                    // What was produced before the failure still reaches the client; then the
                    // reset tells it the answer is incomplete.
                    if (!co_await wait_for_room(stream, 1)) co_return;
                    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
                    signal_write();
                    co_return;
            }
        }
    }

    // Waits until fewer than `limit` bytes of the answer are queued; false when the stream closed.
    asio::awaitable<bool> wait_for_room(H2Stream& stream, std::size_t limit) {
        while (stream.pending() >= limit && !stream.closed && !closed_) {
            stream.drained.expires_at(TimePoint::max());
            co_await stream.drained.async_wait(kNoThrow);
        }
        co_return !stream.closed && !closed_;
    }

    asio::awaitable<std::optional<StreamItem>> next_unless_closed(H2Stream& stream, BodyStream& body) {
        auto executor = co_await asio::this_coro::executor;
        auto [order, next_error, item, closed_error] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, body.next(), asio::deferred),
                asio::co_spawn(executor, wait_closed(stream), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)closed_error;
        if (order[0] == 1) co_return std::nullopt;
        if (next_error) co_return StreamItem{StreamItem::Kind::Error, {}};
        co_return std::move(item);
    }

    static asio::awaitable<void> wait_closed(H2Stream& stream) {
        if (stream.closed) co_return;
        co_await stream.closed_event.async_wait(kNoThrow);
    }

    tcp::socket socket_;
    std::shared_ptr<const ServerShared> shared_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    std::vector<std::shared_ptr<H2Stream>> ready_;
    asio::steady_timer wake_;  // the write loop sleeps on it; cancelling it wakes the loop
    std::vector<std::uint8_t> read_buffer_;
    std::string out_;
    bool closed_ = false;
    bool finishing_ = false;  // close once everything queued has been written
};

}  // namespace

asio::awaitable<void> serve_h2_connection(tcp::socket socket, std::string received,
                                          std::shared_ptr<const ServerShared> shared) {
    auto connection = std::make_shared<H2Connection>(std::move(socket), std::move(shared));
    co_await connection->run(std::move(received));
}

}  // namespace quorvell::net::detail
