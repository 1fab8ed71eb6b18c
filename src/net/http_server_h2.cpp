// HTTP/2 with prior knowledge on nghttp2: one server session per connection, fed by a read loop
// and drained by a write loop, with every request's handler running as its own coroutine on the
// connection's executor. nghttp2 is only ever touched from that executor.
//
// What a peer can make one connection hold or wait for is bounded here:
// - a header block is counted while nghttp2 decodes it (name + value + 32 per field, the measure
//   of SETTINGS_MAX_HEADER_LIST_SIZE); past ServerLimits' header_list or header_fields the stream is
//   reset and nothing more of it is kept, however many HPACK references the peer repeats;
// - a stream holds one of ServerLimits' concurrent_streams places from its first HEADERS until nghttp2 has
//   closed it and its handler has ended, so streams the client resets cannot pile up handlers;
// - a stream that closes while its handler runs cancels the handler (terminal cancellation of
//   its coroutine), which abandons the back-end call the handler awaits;
// - request-body bytes go back to the client's flow-control windows only while the bodies no
//   handler has taken yet stay within ServerLimits' connection_request_bodies; beyond, the client
//   stalls (a stream that cannot finish then ends by its body-progress wait);
// - answer bytes held for the client (queued for its windows, or read whole from a back end for
//   one of its requests) are kept in the connection's AnswerLedger: past connection_answers,
//   back-end reads and streamed answers wait until the client reads or its streams time out;
// - the connection's wait state (http_server_wait.cpp) holds its first request and its idle time
//   to ServerTimeouts, and one deadline check per connection the writes and every stream's waits;
// - no exception leaves an nghttp2 callback or a loop: the worst outcome is one stream reset or
//   one connection closed.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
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
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "net/http_server_internal.hpp"
#include "util/ascii.hpp"

namespace quorvell::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kLogTarget = "quorvell::server";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Each field of a header list counts 32 bytes besides its name and value, as
// SETTINGS_MAX_HEADER_LIST_SIZE measures it.
constexpr std::size_t kHeaderFieldOverhead = 32;
// Generous windows so that a request body of the full limit arrives without waiting for
// WINDOW_UPDATE round trips; received bytes are given back as they arrive while the connection's
// untaken bodies are within their budget.
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
constexpr std::size_t kReadSize = 32 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
constexpr TimePoint kNever = TimePoint::max();

struct H2Stream {
    H2Stream(std::int32_t id_in, const asio::any_io_executor& executor, TimePoint now, std::size_t backlog_in)
        : id(id_in), backlog(backlog_in), last_received(now), drained(executor, kNever) {}

    std::int32_t id;
    const std::size_t backlog;  // ServerLimits::stream_backlog
    ServerRequest request;

    // Receiving.
    bool remote_ended = false;  // the client has sent END_STREAM
    TimePoint last_received;    // last HEADERS or DATA of this stream
    std::size_t block_size = 0;    // the header block being decoded, as SETTINGS measure it
    std::size_t block_fields = 0;
    // Body over the limit: further DATA is dropped (and given back to flow control) while the
    // client finishes sending. The stream is not reset: common clients (curl among them) then
    // drop the answer they already have.
    bool discarding = false;
    bool rejected = false;  // we have reset it: nothing more is read into it or started for it
    // The body while no handler has taken it: its bytes in the connection's untaken count, and
    // those of them not given back to flow control yet.
    std::size_t untaken = 0;
    std::size_t held_back = 0;
    HeldCharge body_charge;  // the body in the process's held bodies

    // The handler.
    bool dispatched = false;        // queued to start, or started
    bool handler_running = false;
    bool lingering = false;         // closed while its handler still runs
    asio::cancellation_signal cancel;  // ends the handler when the stream closes first
    bool closed = false;            // nghttp2 has closed the stream (or the connection is gone)

    // Sending: the answer's bytes not yet taken by nghttp2; `queued` of them are in the ledger.
    std::string out;
    std::size_t out_offset = 0;
    std::size_t queued = 0;
    bool out_complete = false;  // nothing will be appended any more
    bool sending = false;       // a DATA provider is submitted and has not given its end yet
    TimePoint last_sent{};      // nghttp2 last took bytes (or the head was submitted)

    asio::steady_timer drained;  // cancelled when nghttp2 takes bytes from `out`

    std::size_t pending() const { return out.size() - out_offset; }
    // Waiting for the client's window or the socket rather than for the answer's producer.
    bool blocked_on_client() const { return sending && (pending() > 0 || out_complete); }
};

bool is_connection_specific(std::string_view lower_name) {
    return is_framing_header(lower_name) || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
           lower_name == "upgrade" || lower_name == "te";
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
    // nghttp2 copies names and values during submission; the casts only satisfy its C interface.
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

// The earliest of the deadlines offered.
class EarliestDeadline {
public:
    void offer(TimePoint deadline) { earliest_ = std::min(earliest_, deadline); }
    TimePoint get() const { return earliest_; }

private:
    TimePoint earliest_ = kNever;
};

class H2Connection final : public std::enable_shared_from_this<H2Connection>, public ConnectionWait::Side {
public:
    H2Connection(tcp::socket socket, std::shared_ptr<const ServerShared> shared, ConnectionEntry& entry)
        : socket_(std::move(socket)),
          shared_(std::move(shared)),
          entry_(&entry),
          timeouts_(shared_->timeouts),
          limits_(shared_->limits),
          ledger_(limits_.connection_answers),
          wake_(socket_.get_executor(), kNever),
          write_done_(socket_.get_executor(), kNever),
          deadline_timer_(socket_.get_executor(), kNever),
          read_buffer_(kReadSize) {}

    ~H2Connection() {
        if (session_) nghttp2_session_del(session_);
    }

    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;

    asio::awaitable<void> run(std::string received) {
        if (!start_session()) co_return;
        // The wait begun for the connection's first request goes on until it comes.
        entry_->wait.attach(this);
        auto self = shared_from_this();
        // The write loop and the deadline watch end the connection when they fail.
        auto close_on_failure = [self](std::exception_ptr error) {
            if (error) self->close_connection();
        };
        asio::co_spawn(socket_.get_executor(), write_loop(self), close_on_failure);
        asio::co_spawn(socket_.get_executor(), watch_deadlines(self), close_on_failure);
        try {
            co_await read_loop(std::move(received));
        } catch (const std::exception& e) {
            log::debug(kLogTarget, "HTTP/2 connection failed: {}", e.what());
            close_connection();
        } catch (...) {
            close_connection();
        }
        // The entry belongs to the connection's task, which ends with this; the write loop and
        // the handlers may live a little longer.
        entry_->wait.attach(nullptr);
        entry_->wait.end();
        entry_ = nullptr;
    }

    // Its first request or its next stream did not come in time, or its place is needed for a new
    // client: GOAWAY, then the write loop closes the connection once that is written. Nothing more
    // is read: the read (or the wait for room to answer) is cancelled, and a connection that gives
    // way has its receiving side shut as well.
    void interrupted(Interruption why) override {
        if (closed_) return;
        if (!going_away_) go_away();
        error_code ec;
        if (why == Interruption::GiveWay) socket_.shutdown(tcp::socket::shutdown_receive, ec);
        if (entry_) entry_->cancel.emit(asio::cancellation_type::terminal);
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
        nghttp2_option* option = nullptr;
        if (nghttp2_option_new(&option) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            return false;
        }
        // Closed streams are not kept around for the priority tree: a peer that opens and resets
        // streams cannot make us hold them. nghttp2's other defaults already bound what a peer
        // controls: SETTINGS entries per frame, queued acknowledgements, CONTINUATION frames per
        // header block, the HPACK table (our SETTINGS_HEADER_TABLE_SIZE), the rate of resets,
        // and its checks of HTTP messaging (field names and values, pseudo-headers, lengths).
        nghttp2_option_set_no_closed_streams(option, 1);
        // Window is given back by give_back() as the budget of untaken bodies allows. nghttp2
        // still gives back by itself what it drops (padding, DATA of streams it has closed).
        nghttp2_option_set_no_auto_window_update(option, 1);
        int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (rv != 0) {
            session_ = nullptr;
            log::error(kLogTarget, "HTTP/2 session could not be created: {}", nghttp2_strerror(rv));
            return false;
        }
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.concurrent_streams},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.header_list},
        };
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
        return true;
    }

    // ---- reading --------------------------------------------------------------------------

    asio::awaitable<void> read_loop(std::string received) {
        ConnectionWait& wait = entry_->wait;
        bool reading = feed(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
        received = std::string();
        while (reading && !closed_) {
            co_await wait_for_outbound_room();
            // An interrupted wait (a time-out, or a new client that needs the place) has sent
            // GOAWAY on its way; a read that was completing meanwhile is seen here.
            if (closed_ || wait.interrupted()) co_return;
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_buffer_), kNoThrow);
            if (closed_ || wait.interrupted()) co_return;
            if (ec) {
                close_connection();
                co_return;
            }
            wait.progress(n);
            reading = feed(read_buffer_.data(), n);
        }
    }

    // A client that sends without reading would otherwise make nghttp2 queue answers to it
    // (acknowledgements, resets) without bound.
    asio::awaitable<void> wait_for_outbound_room() {
        while (!closed_ && !entry_->wait.interrupted() && writing_ &&
               nghttp2_session_get_outbound_queue_size(session_) > limits_.queued_frames) {
            write_done_.expires_at(kNever);
            co_await write_done_.async_wait(kNoThrow);
        }
    }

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
        for (auto& stream : ready) start_handler(std::move(stream));
    }

    void start_handler(std::shared_ptr<H2Stream> stream) {
        // A stream the client reset before its handler could start never reaches it.
        if (closed_ || stream->closed || stream->rejected) return;
        try {
            // Set first: the handler may run up to its first real wait inside co_spawn.
            stream->handler_running = true;
            stream->request.ledger = &ledger_;
            auto slot = stream->cancel.slot();
            auto finished = [self = shared_from_this(), stream](std::exception_ptr) { self->handler_ended(*stream); };
            asio::co_spawn(socket_.get_executor(), run_request(shared_from_this(), stream),
                           asio::bind_cancellation_slot(slot, std::move(finished)));
        } catch (...) {
            stream->handler_running = false;
            reset_stream(*stream, NGHTTP2_INTERNAL_ERROR);
        }
    }

    void handler_ended(H2Stream& stream) {
        stream.handler_running = false;
        if (!stream.lingering) return;
        stream.lingering = false;
        --lingering_handlers_;
        note_if_idle();
    }

    std::shared_ptr<H2Stream> find(std::int32_t id) const {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    // Places taken: open streams and closed ones whose handler has not ended yet.
    std::size_t streams_in_use() const { return streams_.size() + lingering_handlers_; }

    // Requests are collected while nghttp2 is parsing and started once it has returned, so that
    // a handler that answers at once never re-enters nghttp2 from one of its callbacks.
    void dispatch(const std::shared_ptr<H2Stream>& stream) {
        if (stream->dispatched || stream->rejected) return;
        stream->dispatched = true;
        // The handler takes the body: it no longer counts against the untaken budget.
        settle_body(*stream, true);
        ready_.push_back(stream);
    }

    void mark_too_large(const std::shared_ptr<H2Stream>& stream) {
        stream->discarding = true;
        drop_body(*stream);
        stream->request.body_status = ServerRequest::BodyStatus::TooLarge;
        dispatch(stream);
    }

    // The body of a stream whose handler will never take it.
    void drop_body(H2Stream& stream) {
        std::string().swap(stream.request.body);
        stream.body_charge.clear();
    }

    void check_declared_length(const std::shared_ptr<H2Stream>& stream) {
        auto declared = stream->request.header("content-length");
        if (!declared) return;
        std::uint64_t length = 0;
        auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
        bool valid = ec == std::errc{} && end == declared->data() + declared->size();
        if (ec == std::errc::result_out_of_range || (valid && length > limits_.body)) mark_too_large(stream);
    }

    // Resets a stream of ours; what it holds of the request goes at once unless a handler has it,
    // and so does what it had queued for the client.
    void reset_stream(H2Stream& stream, std::uint32_t error_code) {
        if (stream.rejected || stream.closed || closed_) return;
        stream.rejected = true;
        if (!stream.dispatched) {
            settle_body(stream, false);
            drop_body(stream);
            stream.request = ServerRequest{};
        }
        unqueue_answer(stream);
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
        signal_write();
    }

    // ---- request-body flow control ---------------------------------------------------------

    // Tells nghttp2 that `bytes` of a stream's DATA are done with, so that it gives them back to
    // the client's windows: the connection's, and the stream's while that is still of use.
    void give_back(std::int32_t stream_id, std::size_t bytes, bool stream_window) {
        if (bytes == 0) return;
        if (stream_window) {
            nghttp2_session_consume(session_, stream_id, bytes);
        } else {
            nghttp2_session_consume_connection(session_, bytes);
        }
    }

    // Body bytes no handler has taken and that were given back to the client's windows: what the
    // budget bounds. Bytes held back occupy the client's windows, which bound them in turn.
    std::size_t untaken_given_back() const { return untaken_ - held_back_; }

    // Bytes just added to the body of a stream whose handler has not started: given back while
    // the connection's untaken bodies stay within their budget, held back beyond it.
    void hold_body_bytes(H2Stream& stream, std::size_t bytes) {
        const std::size_t budget = limits_.connection_request_bodies;
        const std::size_t given = untaken_given_back();
        const std::size_t now = given < budget ? std::min(bytes, budget - given) : 0;
        stream.untaken += bytes;
        untaken_ += bytes;
        stream.body_charge.add(bytes);
        give_back(stream.id, now, true);
        stream.held_back += bytes - now;
        held_back_ += bytes - now;
    }

    // The stream's body leaves the untaken bytes (a handler took it, or it was dropped): what was
    // held back of it goes back to the client now, and the room it leaves lets other streams'
    // held-back bytes go back, the lowest stream first.
    void settle_body(H2Stream& stream, bool stream_window) {
        untaken_ -= stream.untaken;
        stream.untaken = 0;
        give_back(stream.id, stream.held_back, stream_window);
        held_back_ -= stream.held_back;
        stream.held_back = 0;
        while (held_back_ > 0 && untaken_given_back() < limits_.connection_request_bodies) {
            H2Stream* next = nullptr;
            for (auto& [id, open] : streams_) {
                if (open->held_back > 0 && (!next || id < next->id)) next = open.get();
            }
            if (!next) return;
            const std::size_t now =
                std::min(next->held_back, limits_.connection_request_bodies - untaken_given_back());
            give_back(next->id, now, true);
            next->held_back -= now;
            held_back_ -= now;
        }
    }

    // From a callback that may answer NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE: nghttp2 then skips
    // the rest of the header block for this stream and sends our reset.
    int reject_in_callback(std::int32_t stream_id, std::uint32_t error_code) {
        if (auto stream = find(stream_id)) {
            reset_stream(*stream, error_code);
        } else {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
        }
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }

    static H2Connection& self_of(void* user_data) { return *static_cast<H2Connection*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto& self = self_of(user_data);
        try {
            if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) return self.begin_request(frame->hd.stream_id);
            // Trailers are bounded like the request's own header block.
            if (auto stream = self.find(frame->hd.stream_id)) {
                stream->block_size = 0;
                stream->block_fields = 0;
            }
            return 0;
        } catch (...) {
            return self.reject_in_callback(frame->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
        }
    }

    int begin_request(std::int32_t stream_id) {
        request_seen_ = true;
        // Busy while it has streams: they keep waits of their own.
        if (entry_) entry_->wait.end();
        if (streams_in_use() >= limits_.concurrent_streams) return reject_in_callback(stream_id, NGHTTP2_REFUSED_STREAM);
        auto now = Clock::now();
        streams_[stream_id] = std::make_shared<H2Stream>(stream_id, socket_.get_executor(), now, limits_.stream_backlog);
        arm(now + timeouts_.body_progress);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_len,
                         const std::uint8_t* value, std::size_t value_len, std::uint8_t, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto& self = self_of(user_data);
        try {
            auto stream = self.find(frame->hd.stream_id);
            if (!stream || stream->rejected) return 0;
            std::string_view n(reinterpret_cast<const char*>(name), name_len);
            std::string_view v(reinterpret_cast<const char*>(value), value_len);
            return self.take_header(*stream, frame->headers.cat == NGHTTP2_HCAT_REQUEST, n, v);
        } catch (...) {
            return self.reject_in_callback(frame->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
        }
    }

    int take_header(H2Stream& stream, bool request_block, std::string_view name, std::string_view value) {
        // Counted before anything is kept, so that a block past the bound costs nothing more.
        stream.block_size += name.size() + value.size() + kHeaderFieldOverhead;
        ++stream.block_fields;
        if (stream.block_size > limits_.header_list || stream.block_fields > limits_.header_fields) {
            return reject_in_callback(stream.id, NGHTTP2_ENHANCE_YOUR_CALM);
        }
        // Trailers carry nothing the handler reads.
        if (!request_block) return 0;
        auto& request = stream.request;
        if (name.starts_with(':')) {
            if (name == ":method") request.method = value;
            if (name == ":path") {
                request.target = value;
                request.path = std::string(value.substr(0, value.find('?')));
            }
            return 0;
        }
        request.headers.push_back({std::string(name), std::string(value)});
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto& self = self_of(user_data);
        try {
            self.frame_received(*frame);
        } catch (...) {
            // The frame is taken; only the stream it belongs to fails.
            if (auto stream = self.find(frame->hd.stream_id)) self.reset_stream(*stream, NGHTTP2_INTERNAL_ERROR);
        }
        return 0;
    }

    void frame_received(const nghttp2_frame& frame) {
        auto stream = find(frame.hd.stream_id);
        if (!stream || stream->rejected) return;
        stream->last_received = Clock::now();
        if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
            check_declared_length(stream);
        }
        if (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) {
            stream->remote_ended = true;
            dispatch(stream);
        }
    }

    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                  std::size_t len, void* user_data) {
        auto& self = self_of(user_data);
        try {
            self.body_received(stream_id, data, len);
        } catch (...) {
            if (auto stream = self.find(stream_id)) self.reset_stream(*stream, NGHTTP2_INTERNAL_ERROR);
        }
        return 0;
    }

    // Every byte is either kept as untaken body or given back to flow control at once.
    void body_received(std::int32_t stream_id, const std::uint8_t* data, std::size_t len) {
        auto stream = find(stream_id);
        if (!stream || stream->rejected) {
            give_back(stream_id, len, false);
            return;
        }
        stream->last_received = Clock::now();
        if (stream->discarding || stream->dispatched) {
            give_back(stream_id, len, true);
            return;
        }
        auto& body = stream->request.body;
        if (body.size() + len > limits_.body) {
            mark_too_large(stream);
            give_back(stream_id, len, true);
            return;
        }
        body.append(reinterpret_cast<const char*>(data), len);
        hold_body_bytes(*stream, len);
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        try {
            self_of(user_data).forget_stream(stream_id);
            return 0;
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    void forget_stream(std::int32_t stream_id) {
        auto it = streams_.find(stream_id);
        if (it == streams_.end()) return;
        auto stream = std::move(it->second);
        streams_.erase(it);
        if (!stream->dispatched) {
            settle_body(*stream, false);
            drop_body(*stream);
        }
        // Its handler keeps its place until it has ended.
        if (stream->handler_running) {
            stream->lingering = true;
            ++lingering_handlers_;
        }
        stop_stream(*stream);
        note_if_idle();
    }

    // The stream is over for the client: what it had queued leaves the ledger; wake whatever
    // waits on it and end its handler. The cancellation only asks the awaited operation to
    // finish; its completion always comes through the executor, so nothing runs inside nghttp2
    // or inside our own iteration.
    void stop_stream(H2Stream& stream) {
        if (stream.closed) return;
        stream.closed = true;
        unqueue_answer(stream);
        stream.drained.cancel();
        if (stream.handler_running) stream.cancel.emit(asio::cancellation_type::terminal);
    }

    // ---- time-outs ------------------------------------------------------------------------

    // Makes sure the deadline watch wakes by `deadline`. Deadlines only ever move later as
    // activity goes on, so the watch wakes early at worst and then looks again.
    void arm(TimePoint deadline) {
        if (deadline >= next_check_) return;
        next_check_ = deadline;
        deadline_timer_.cancel();
    }

    // Without streams, and with the last answer written, the connection waits for its client's
    // next stream: idle for `keep_alive_idle`, and near the connection cap the first to give way.
    // Idle already, it stays so from the time it became idle.
    void note_if_idle() {
        if (closed_ || finishing_ || going_away_ || flushing_ || !request_seen_ || !entry_) return;
        if (streams_in_use() > 0 || entry_->wait.kind() == WaitKind::Idle) return;
        entry_->wait.begin(WaitKind::Idle);
    }

    asio::awaitable<void> watch_deadlines(std::shared_ptr<H2Connection> self) {
        (void)self;
        while (!closed_) {
            deadline_timer_.expires_at(next_check_);
            co_await deadline_timer_.async_wait(kNoThrow);
            if (closed_) co_return;
            auto now = Clock::now();
            if (now < next_check_) continue;  // woken to wait for an earlier deadline
            next_check_ = enforce_deadlines(now);
        }
    }

    // Acts on every wait that has run out and gives the next deadline to look at.
    TimePoint enforce_deadlines(TimePoint now) {
        EarliestDeadline next;
        if (writing_) {
            auto deadline = last_write_progress_ + timeouts_.write_progress;
            if (now >= deadline) {
                // A socket that takes nothing cannot carry a GOAWAY either. Reset rather than
                // close, so that the kernel drops what is still queued for this client at once.
                log::debug(kLogTarget, "HTTP/2 connection reset: the client reads nothing");
                error_code ec;
                socket_.set_option(asio::socket_base::linger(true, 0), ec);
                close_connection();
                return kNever;
            }
            next.offer(deadline);
        }
        for (auto& [id, stream] : streams_) enforce_stream_deadlines(*stream, now, next);
        return next.get();
    }

    void enforce_stream_deadlines(H2Stream& stream, TimePoint now, EarliestDeadline& next) {
        if (stream.rejected) return;
        if (!stream.remote_ended) {
            auto deadline = stream.last_received + timeouts_.body_progress;
            if (now >= deadline) {
                reset_stream(stream, NGHTTP2_CANCEL);
                return;
            }
            next.offer(deadline);
        }
        if (stream.blocked_on_client()) {
            auto deadline = stream.last_sent + timeouts_.write_progress;
            if (now >= deadline) {
                reset_stream(stream, NGHTTP2_CANCEL);
                return;
            }
            next.offer(deadline);
        }
    }

    // GOAWAY, then the write loop closes the connection once it has been written.
    void go_away() {
        going_away_ = true;
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        finishing_ = true;
        signal_write();
    }

    // ---- writing --------------------------------------------------------------------------

    void signal_write() { wake_.cancel(); }

    asio::awaitable<void> write_loop(std::shared_ptr<H2Connection> self) {
        (void)self;
        while (!closed_) {
            flushing_ = true;
            collect_output();
            if (!out_.empty()) {
                // Awaited into a variable: g++ 12 miscompiles a co_await inside a condition that
                // leaves the loop.
                bool written = co_await write_output();
                if (!written) break;
                continue;
            }
            // Everything queued has been written: the answers of streams that closed meanwhile too.
            flushing_ = false;
            note_if_idle();
            if (finishing_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
                break;
            }
            wake_.expires_at(kNever);
            co_await wake_.async_wait(kNoThrow);
        }
        close_connection();
    }

    void collect_output() {
        out_.clear();
        while (out_.size() < kWriteBatch) {
            const std::uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                finishing_ = true;
                return;
            }
            if (n == 0) return;
            out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
    }

    // Writes out_ whole, noting each time the socket takes some of it.
    asio::awaitable<bool> write_output() {
        writing_ = true;
        last_write_progress_ = Clock::now();
        arm(last_write_progress_ + timeouts_.write_progress);
        std::size_t written = 0;
        bool ok = true;
        while (written < out_.size()) {
            auto [ec, n] = co_await socket_.async_write_some(
                asio::buffer(out_.data() + written, out_.size() - written), kNoThrow);
            if (ec) {
                ok = false;
                break;
            }
            written += n;
            last_write_progress_ = Clock::now();
        }
        writing_ = false;
        write_done_.cancel();
        co_return ok;
    }

    void close_connection() {
        if (closed_) return;
        closed_ = true;
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        wake_.cancel();
        write_done_.cancel();
        deadline_timer_.cancel();
        auto streams = std::move(streams_);
        streams_.clear();
        for (auto& [id, stream] : streams) stop_stream(*stream);
    }

    // ---- answering ------------------------------------------------------------------------

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
        try {
            return self_of(user_data).take_body(*static_cast<H2Stream*>(source->ptr), buf, length, *data_flags);
        } catch (...) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
    }

    ssize_t take_body(H2Stream& stream, std::uint8_t* buf, std::size_t length, std::uint32_t& data_flags) {
        std::size_t available = stream.pending();
        if (available == 0 && !stream.out_complete) return NGHTTP2_ERR_DEFERRED;
        std::size_t n = std::min(length, available);
        if (n > 0) std::memcpy(buf, stream.out.data() + stream.out_offset, n);
        stream.out_offset += n;
        unqueue_answer(stream, n);
        stream.last_sent = Clock::now();
        if (stream.pending() == 0) {
            stream.out.clear();
            stream.out_offset = 0;
            if (stream.out_complete) {
                data_flags |= NGHTTP2_DATA_FLAG_EOF;
                stream.sending = false;
            }
        }
        if (stream.pending() < stream.backlog) stream.drained.cancel();
        return static_cast<ssize_t>(n);
    }

    asio::awaitable<void> run_request(std::shared_ptr<H2Connection> self, std::shared_ptr<H2Stream> stream) {
        (void)self;
        ServerResponse response = co_await call_handler(*stream);
        // The handler is done with the body; an answer may take a long time yet.
        drop_body(*stream);
        if (closed_ || stream->closed) co_return;
        if (response.abandon) {
            reset_stream(*stream, NGHTTP2_INTERNAL_ERROR);
            co_return;
        }
        try {
            co_await answer(*stream, response);
        } catch (...) {
            // An allocation that fails, or a body that throws, ends this stream only.
            reset_stream(*stream, NGHTTP2_INTERNAL_ERROR);
        }
    }

    // The handler's answer; an abandoned one when it throws. Once the stream has closed, the
    // handler was cancelled and what it throws is the cancellation: no failure worth a line.
    asio::awaitable<ServerResponse> call_handler(H2Stream& stream) {
        try {
            co_return co_await shared_->handler(stream.request);
        } catch (const std::exception& e) {
            if (!stream.closed) log::error(kLogTarget, "request handler failed: {}", e.what());
        } catch (...) {
            if (!stream.closed) log::error(kLogTarget, "request handler failed");
        }
        ServerResponse abandoned;
        abandoned.abandon = true;
        co_return abandoned;
    }

    asio::awaitable<void> answer(H2Stream& stream, ServerResponse& response) {
        bool has_body = status_has_body(response.status);
        bool head_only = stream.request.method == "HEAD";
        bool streamed = response.stream != nullptr;
        bool sends_data = has_body && !head_only && (streamed || !response.body.empty());
        if (!streamed) {
            stream.out = std::move(response.body);
            stream.out_complete = true;
            // Held for the client from now until its windows take it.
            if (sends_data) queue_answer(stream, stream.out.size());
        }
        if (!submit_head(stream, response, has_body && !streamed, sends_data)) {
            reset_stream(stream, NGHTTP2_INTERNAL_ERROR);
            co_return;
        }
        signal_write();
        if (!streamed) co_return;
        if (sends_data) co_await pump(stream, *response.stream);
        response.stream.reset();
    }

    bool submit_head(H2Stream& stream, const ServerResponse& response, bool with_length, bool sends_data) {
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
            names.push_back(ascii_lower_copy(header.name));
            if (is_connection_specific(names.back())) continue;
            if (names.back() == "date") has_date = true;
            nva.push_back(make_nv(names.back(), header.value));
        }
        if (with_length) nva.push_back(make_nv("content-length", length));
        if (!has_date) nva.push_back(make_nv("date", date));

        nghttp2_data_provider provider{};
        provider.source.ptr = &stream;
        provider.read_callback = &H2Connection::read_body;
        int rv = nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), sends_data ? &provider : nullptr);
        if (rv != 0) return false;
        if (sends_data) {
            stream.sending = true;
            stream.last_sent = Clock::now();
            arm(stream.last_sent + timeouts_.write_progress);
        }
        return true;
    }

    // Moves a streamed answer from its producer to nghttp2 chunk by chunk, until it ends, fails,
    // or the stream closes (the client reset it or went away; its handler is then cancelled,
    // which ends the wait for the next chunk). The next chunk is pulled only while the stream's
    // own backlog is short and the connection is within its answer budget.
    asio::awaitable<void> pump(H2Stream& stream, BodyStream& body) {
        for (;;) {
            bool room = co_await wait_for_room(stream, stream.backlog);
            if (!room) co_return;
            if (ledger_.over_budget()) {
                room = co_await ledger_.wait_for_change();
                if (!room) co_return;
                continue;
            }
            // Awaited into a variable of its own: g++ 12 mishandles a temporary built beside a
            // co_await in one expression.
            std::optional<StreamItem> next = co_await next_body_item(body);
            if (stream.closed || closed_) co_return;
            // A producer that throws fails like one that reports an error.
            if (!next) next = StreamItem{StreamItem::Kind::Error, {}};
            StreamItem& item = *next;
            switch (item.kind) {
                case StreamItem::Kind::Chunk:
                    if (item.data.empty()) continue;
                    if (stream.out_offset > 0 && stream.out_offset >= stream.out.size() / 2) {
                        stream.out.erase(0, stream.out_offset);
                        stream.out_offset = 0;
                    }
                    stream.out += item.data;
                    queue_answer(stream, item.data.size());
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
                    room = co_await wait_for_room(stream, 1);
                    if (!room) co_return;
                    reset_stream(stream, NGHTTP2_INTERNAL_ERROR);
                    co_return;
            }
        }
    }

    void queue_answer(H2Stream& stream, std::size_t bytes) {
        stream.queued += bytes;
        ledger_.queue(bytes);
    }

    // Bytes the client's windows took, or all that is left when the stream is over.
    void unqueue_answer(H2Stream& stream, std::size_t bytes = SIZE_MAX) {
        bytes = std::min(bytes, stream.queued);
        stream.queued -= bytes;
        ledger_.unqueue(bytes);
    }

    // Waits until fewer than `limit` bytes of the answer are queued; false when the stream closed.
    asio::awaitable<bool> wait_for_room(H2Stream& stream, std::size_t limit) {
        while (stream.pending() >= limit && !stream.closed && !closed_) {
            stream.drained.expires_at(kNever);
            co_await stream.drained.async_wait(kNoThrow);
        }
        co_return !stream.closed && !closed_;
    }

    tcp::socket socket_;
    std::shared_ptr<const ServerShared> shared_;
    ConnectionEntry* entry_;  // null once the connection's task has ended
    const ServerTimeouts timeouts_;
    const ServerLimits limits_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;  // open in nghttp2
    std::size_t lingering_handlers_ = 0;  // handlers still running for streams already closed
    std::vector<std::shared_ptr<H2Stream>> ready_;
    // Request bodies no handler has taken yet, and the part of them not given back to flow control.
    std::size_t untaken_ = 0;
    std::size_t held_back_ = 0;
    AnswerLedger ledger_;
    asio::steady_timer wake_;            // the write loop sleeps on it; cancelling it wakes the loop
    asio::steady_timer write_done_;      // cancelled whenever a write ends
    asio::steady_timer deadline_timer_;  // the deadline watch sleeps on it until next_check_
    std::vector<std::uint8_t> read_buffer_;
    std::string out_;
    bool closed_ = false;
    bool finishing_ = false;   // close once everything queued has been written
    bool going_away_ = false;  // a GOAWAY of ours is on its way
    bool writing_ = false;     // a write to the socket is outstanding
    bool flushing_ = false;    // the write loop has output in hand that is not all written yet
    bool request_seen_ = false;
    TimePoint last_write_progress_{};
    TimePoint next_check_ = kNever;
};

}  // namespace

asio::awaitable<void> serve_h2_connection(tcp::socket socket, std::string received,
                                          std::shared_ptr<const ServerShared> shared, ConnectionEntry& entry) {
    auto connection = std::make_shared<H2Connection>(std::move(socket), std::move(shared), entry);
    co_await connection->run(std::move(received));
}

}  // namespace quorvell::net::detail
