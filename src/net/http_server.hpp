// The HTTP server: Beast for HTTP/1.1 and nghttp2 for HTTP/2 with prior knowledge on the same
// listener. Every request goes to one handler; routing is the handler's business.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/held_bytes.hpp"
#include "net/http_message.hpp"
#include "util/io_error.hpp"

namespace quorvell::net {

struct ServerRequest {
    std::string method;  // as sent ("GET", "POST", ...)
    std::string target;  // request target as sent
    std::string path;    // target without query
    std::vector<Header> headers;  // in order; names lower case; values raw bytes
    std::string body;

    enum class BodyStatus { Complete, TooLarge, Failed };
    BodyStatus body_status = BodyStatus::Complete;
    std::string body_error;  // reason when Failed

    // The ledger of what the request's HTTP/2 connection holds for its client; whole back-end
    // answers read for the request are read against it (ClientResponse::bytes). Valid while the
    // handler runs. Null on HTTP/1.1, which serves one request at a time.
    AnswerLedger* ledger = nullptr;

    // The request came on one of this process's own back-end connections: a back end configured
    // as the gateway's own address sent it round once more (own_connections.hpp).
    bool on_own_connection = false;

    // First value of a header (name compared without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;
};

// One item of a streamed response body.
struct StreamItem {
    enum class Kind { Chunk, End, Error };
    Kind kind = Kind::End;
    std::string data;  // Chunk
};

// A response body produced while the connection writes it; each item is written to the client
// as soon as it is produced. An Error item ends the response abnormally (HTTP/1.1: the
// connection is closed without the final chunk; HTTP/2: the stream is reset).
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual boost::asio::awaitable<StreamItem> next() = 0;
};

struct ServerResponse {
    int status = 200;
    std::vector<Header> headers;  // written in order, names as given
    std::string body;             // when stream is null
    std::unique_ptr<BodyStream> stream;
    // Close the connection without any answer.
    bool abandon = false;
};

using Handler = std::function<boost::asio::awaitable<ServerResponse>(ServerRequest&)>;

// The sizes a peer controls, for both protocols. Fixed in the product apart from the body limit,
// which the server is built with; only tests change the others.
struct ServerLimits {
    // Longer request bodies are not read: the request reaches the handler with
    // BodyStatus::TooLarge (HTTP/1.1 closes the connection after the answer).
    std::size_t body = 2'097'152;

    // HTTP/1.1. Code assistants send long headers (cookies, many x- headers); 256 KiB of head is
    // plenty and still bounds what one connection can make us hold. A field counts its name and
    // value together, in the head or in a chunked body's trailer.
    std::size_t head = 256 * 1024;
    std::size_t field = 64 * 1024;
    // Input buffered and not yet parsed: a head, a chunk-size line, a trailer, or the start of a
    // pipelined request. Body bytes are taken out as they are parsed.
    std::size_t input_buffer = 256 * 1024 + 64 * 1024;

    // HTTP/2. A header list is measured as SETTINGS_MAX_HEADER_LIST_SIZE measures it (name,
    // value and 32 bytes per field), in step with the HTTP/1.1 bound on one field; the field
    // count bounds the bookkeeping of tiny fields.
    std::uint32_t concurrent_streams = 256;
    std::uint32_t header_list = 64 * 1024;
    std::size_t header_fields = 100;
    // A streamed answer pulls its next chunk only while less than this waits for the client's
    // flow-control window, so a slow client slows the back end instead of filling memory.
    std::size_t stream_backlog = 256 * 1024;
    // Frames nghttp2 may queue (resets of refused streams, acknowledgements) while the socket
    // takes nothing; beyond this the connection stops reading until the client reads again.
    std::size_t queued_frames = 4096;
    // Request-body bytes an HTTP/2 connection holds for streams whose handler has not started.
    // Received bytes are given back to the client's flow-control windows only while less than
    // this is held, so a client that sends many bodies at once stalls: a connection holds at most
    // this plus its connection window.
    std::size_t connection_request_bodies = 16 << 20;
    // Answer bytes an HTTP/2 connection holds for its client across its streams: whole answers and
    // streamed backlogs its windows have not taken yet, and whole back-end answers being read for
    // its requests. Past it those reads wait (their transfers pause) and streamed answers pull no
    // more, until the client reads; the oldest read goes on while nothing is queued, so a single
    // answer larger than this still completes.
    std::size_t connection_answers = 16 << 20;
    // The budget of the bodies the whole process holds is not here: it is one for the process,
    // whatever servers and clients it runs (HeldBodies, held_bytes.hpp).
};

// The waits a peer controls. Fixed in the product; only tests shorten them.
struct ServerTimeouts {
    // A request head (HTTP/1.1), or the first request of a connection, must arrive within this.
    std::chrono::milliseconds head{60'000};
    // A request body must make progress (some bytes arrive) at least this often.
    std::chrono::milliseconds body_progress{60'000};
    // A write to a client that reads nothing (or an HTTP/2 stream held at window 0) fails after this.
    std::chrono::milliseconds write_progress{60'000};
    // An idle keep-alive connection (HTTP/2: one without open streams whose last answer is
    // written) is closed after this.
    std::chrono::milliseconds keep_alive_idle{75'000};
    // At the connection cap with no idle connection, one with a head or a body under way (an
    // HTTP/2 connection: its first request) whose client has sent less than 1 KiB for this long
    // is closed for a waiting client.
    std::chrono::milliseconds slow_client_age{1'000};
};

// The listener runs on one executor; each accepted connection is handed to one of the worker
// executors in turn and served there, handler included. Every worker's io_context must be run by
// exactly one thread: a connection's parts do not lock against each other. Destroy the server
// while its io_contexts still exist; doing so closes the listener, and serve() then returns success.
class HttpServer {
public:
    // body_limit: ServerLimits::body; the other limits take their defaults.
    HttpServer(boost::asio::any_io_executor listener, std::vector<boost::asio::any_io_executor> workers,
               Handler handler, std::size_t body_limit = 2'097'152);
    // One executor that listens and serves every connection.
    HttpServer(boost::asio::any_io_executor executor, Handler handler, std::size_t body_limit = 2'097'152);
    ~HttpServer();

    // Opens the listener (with SO_REUSEADDR); the operating system's error on failure.
    std::expected<void, IoError> bind(const boost::asio::ip::tcp::endpoint& endpoint);
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // Test hooks: shorter waits, smaller bounds. Call before serve().
    void set_timeouts_for_testing(const ServerTimeouts& timeouts);
    void set_limits_for_testing(const ServerLimits& limits);
    // Test hook: how many connections are served at once (by default the descriptor limit found
    // at construction, less a reserve for back-end connections and the like). Call before serve().
    void set_connection_limit_for_testing(std::size_t limit);

    // Accepts connections for ever; each connection is served by its own coroutine on its worker
    // and may speak HTTP/1.x or HTTP/2 with prior knowledge. At the connection cap accepting
    // pauses, and a waiting client takes the place of the oldest idle keep-alive connection, else
    // of the client sending a head or body that has sent next to nothing for longest (or of the
    // next connection to end). A connection whose handler runs or whose answer is being written
    // keeps its place. An error in accepting one connection is logged (once per run of failures)
    // and serving goes on.
    // Returns only when accepting fails for good (an error), or when the server is destroyed
    // (success); an error at once when bind() has not succeeded.
    boost::asio::awaitable<std::expected<void, IoError>> serve();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvell::net
