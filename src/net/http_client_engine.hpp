// Inside the HTTP client: one transfer from send() to the end of its body, and the engine that
// drives every transfer of one client on one event loop.
//
// Threads: an engine belongs to one io_context, which exactly one thread runs; the engine, its
// transfers and their consumers are only ever touched from that thread (or, once the loop has
// stopped, by whoever destroys the io_context), so nothing here takes a lock. The engine reacts
// to the loop's readiness events and timer with curl_multi_socket_action; consumer coroutines
// are resumed from there directly, once curl has returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>

#include "net/http_error.hpp"
#include "net/http_message.hpp"
#include "net/http_client_sockets.hpp"

namespace quorvell::net::detail {

class Engine;

// How a waiter hands its news over: Inline when the engine is reacting to an event of the loop
// (the coroutine resumes right there, curl having returned), Deferred when the news comes from
// a cancellation, from inside a call the consumer made, or from a shutdown, where resuming
// another coroutine in the middle would surprise its caller.
enum class Delivery { Inline, Deferred };

// One request from send() until its body has ended or it was dropped.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    // Called once per wait: with aborted false when there is something new, true when the wait
    // was given up (cancellation).
    using Waiter = std::move_only_function<void(Delivery how, bool aborted)>;
    enum class WaitFor { Head, Chunk };

    explicit Transfer(std::string url) : url_(std::move(url)) {}
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    const std::string& url() const { return url_; }

    // Keeps the waiter until the engine has news or abort_wait(id); the caller has checked that
    // what it waits for is not there yet.
    std::uint64_t next_wait_id() { return ++last_wait_id_; }
    void arm(std::uint64_t id, WaitFor what, Waiter waiter);
    void abort_wait(std::uint64_t id);
    void cancel();  // ends the transfer unless it already ended

    bool head_ready() const { return head_ready_; }
    int status() const { return status_; }                         // valid once head_ready()
    const std::vector<Header>& headers() const { return headers_; }  // valid once head_ready()
    const std::optional<HttpError>& error() const { return error_; }

    struct Taken {
        std::string data;  // empty at the end or on error
        bool end = false;
        std::optional<HttpError> error;
    };
    // The buffered bytes, or the end, or the failure; nullopt when the caller must wait.
    std::optional<Taken> take();

private:
    friend class Engine;

    // Sets the easy handle up for the request; a Builder error when curl refuses.
    std::optional<HttpError> prepare(CURL* easy, ClientRequest& request, const ClientOptions& options);
    void build_header_list(const std::vector<Header>& headers);

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    std::size_t header_line(std::string_view line);
    std::size_t body_data(std::string_view data);
    void end_of_head();

    // The transfer ended (error is nullopt for a complete answer, or for one dropped by its reader).
    void finish(std::optional<HttpError> error);
    void wake();
    void fire(Delivery how);
    bool ready(WaitFor what) const;

    const std::string url_;

    // Set while the easy handle is in the engine's multi handle.
    Engine* engine_ = nullptr;
    CURL* easy_ = nullptr;
    std::size_t active_index_ = 0;  // place in the engine's list of running transfers
    bool wake_queued_ = false;      // in the engine's list of wakes due after the current call
    std::vector<curl_socket_t> connecting_sockets_;  // curl opened them for this transfer

    // What curl reads while the transfer runs.
    std::string body_;
    std::string header_text_;             // the request header lines, each ended by a NUL
    std::vector<curl_slist> header_list_;  // points into header_text_
    char error_buffer_[CURL_ERROR_SIZE] = {};
    bool connect_timeout_first_ = false;

    // The head being read.
    std::vector<Header> parsing_;
    bool dropping_header_ = false;  // the last header line was dropped: so are its continuations
    bool head_seen_ = false;        // the final head ended; later header lines are trailers

    int status_ = 0;
    std::vector<Header> headers_;
    bool head_ready_ = false;
    bool finished_ = false;
    bool cancelled_ = false;
    bool paused_ = false;  // curl holds data back until resumed
    std::string buffer_;   // body bytes not yet taken
    std::optional<HttpError> error_;

    Waiter waiter_;
    std::uint64_t waiter_id_ = 0;
    std::uint64_t last_wait_id_ = 0;
    WaitFor waiting_for_ = WaitFor::Head;
};

// What a client shares with its engines: the settings, and where its engines live so that
// destroying the client can reach them. Only the registry is behind the mutex, and it is touched
// when an engine is made, when the client goes and when a loop goes: never per request.
struct ClientCore {
    explicit ClientCore(ClientOptions options);

    const std::uint64_t id;  // unique for the process's life, unlike an address
    const ClientOptions options;

    struct Registration {
        boost::asio::io_context* loop;
        std::weak_ptr<Engine> engine;
    };
    std::mutex mutex;
    std::vector<Registration> engines;
    bool closed = false;

    // Shuts every engine down: at once for the one on the calling thread's loop, through its
    // loop for the others (or when that loop is destroyed, if it never runs again).
    void close();
};

// The io_context behind a coroutine's executor (itself or a strand of it), or null.
boost::asio::io_context* loop_of(const boost::asio::any_io_executor& executor);

// The engine of the client on the awaiting coroutine's loop, made the first time it is asked
// for. A thread-local cache answers without locks.
std::expected<std::shared_ptr<Engine>, HttpError> engine_for(const std::shared_ptr<ClientCore>& core,
                                                             const boost::asio::any_io_executor& executor);

// The curl multi handle of one client on one event loop, its pool of connections, curl's sockets
// (opened, watched and closed by the engine) and the timers that curl and the pool need.
class Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(boost::asio::io_context& loop, std::shared_ptr<ClientCore> core);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    boost::asio::io_context& loop() const { return loop_; }
    const std::shared_ptr<ClientCore>& core() const { return core_; }
    bool closed() const { return closed_; }

    // The URL in its sent form; the last few are remembered, as a client posts to few endpoints.
    std::expected<std::string, HttpError> normalized_url(std::string_view url);

    // Hands the request to curl; news reach the transfer's waiter from the loop's events.
    std::expected<std::shared_ptr<Transfer>, HttpError> start(ClientRequest request, std::string url);

    // Idle connections the pool keeps (CURLMOPT_MAXCONNECTS): the engine's share of the pooled
    // connections of the process's descriptor budget (descriptor_budget.hpp).
    long pool_size() const { return pool_size_; }
    void set_pool_size(long connections);
    void follow_pool_share();

    // Fails every transfer still running with the shut-down error (their waiters resume through
    // the loop), closes the pool (each socket off the loop before it is closed), and frees curl and
    // the timers.
    void shut_down();

private:
    friend class Transfer;
    class Round;

    // Consumer side.
    void abandon(Transfer& transfer);  // the reader dropped it
    void unpause(Transfer& transfer);  // the reader drained the buffer
    void queue_wake(Transfer& transfer);

    bool ensure_multi();
    void close_multi();
    CURL* take_easy();
    void put_easy(CURL* easy);
    // Out of the multi handle (premature: before its end); its easy handle freed.
    void detach(Transfer& transfer, bool premature);
    void collect_finished();
    void flush_wakes(Delivery how);

    // curl's sockets: opened and closed here, watched as curl asks.
    static curl_socket_t on_open_socket(void* opener, curlsocktype purpose, curl_sockaddr* address);
    static int on_close_socket(void* self, curl_socket_t fd);
    static int on_connection_ready(void* self, char* peer_address, char* local_address, int peer_port,
                                   int local_port);
    SocketWatch* made_connection(Transfer& transfer, int local_port, int peer_port);
    SocketWatch* pooled_connection(int local_port, int peer_port);
    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
    static void on_ready(void* self, SocketWatch& watch, SocketWatch::Direction direction, bool aborted);
    using Watches = std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>>;  // by curl's number
    std::shared_ptr<SocketWatch> borrow(curl_socket_t fd);
    void drop(Watches::iterator entry, bool abandoned);
    void drop_abandoned_sockets(Transfer& transfer, curl_socket_t kept);
    void settle(SocketWatch& watch);
    void arm(SocketWatch& watch);
    void deliver_unclaimed(SocketWatch& watch, SocketWatch::Direction direction);
    void ready(SocketWatch& watch, SocketWatch::Direction direction);

    // curl's timer and the loop's answers to it.
    static int on_timer(CURLM* multi, long timeout_ms, void* self);
    void schedule_timeout(long timeout_ms);
    void arm_timer(std::chrono::steady_clock::time_point at);
    void on_timer_expired(std::uint64_t generation);
    void on_run_now();
    void count_running(bool running);
    void act(curl_socket_t fd, int events);
    void run_now_inline();
    void post_run_now();

    // While the engine's own call into curl runs, curl's requests to run again at once are noted
    // for the caller to follow, not posted.
    class RunsNowInline {
    public:
        explicit RunsNowInline(Engine& engine) : engine_(engine), before_(engine.runs_now_inline_) {
            engine_.runs_now_inline_ = true;
        }
        ~RunsNowInline() { engine_.runs_now_inline_ = before_; }
        RunsNowInline(const RunsNowInline&) = delete;
        RunsNowInline& operator=(const RunsNowInline&) = delete;

    private:
        Engine& engine_;
        bool before_;
    };

    // The pool's housekeeping: curl only prunes aged connections when it makes new ones, so a
    // multi handle that has run nothing for the pool age is cleaned up, closing its pool.
    void went_idle();
    void arm_reaper(std::chrono::steady_clock::time_point at);
    void reap();

    boost::asio::io_context& loop_;
    const std::shared_ptr<ClientCore> core_;
    const std::chrono::steady_clock::duration pool_age_;
    long pool_size_ = 0;
    bool closed_ = false;

    CURLM* multi_ = nullptr;
    std::vector<std::shared_ptr<Transfer>> active_;
    std::vector<std::shared_ptr<Transfer>> wakes_;
    std::vector<std::shared_ptr<Transfer>> spare_wakes_;  // storage for the next batch of wakes
    int depth_ = 0;  // curl or consumer calls in progress; wakes wait until it is back to 0
    Watches watches_;
    std::vector<std::pair<std::string, std::string>> urls_;  // given -> sent form

    std::optional<boost::asio::steady_timer> timer_;
    std::optional<std::chrono::steady_clock::time_point> curl_deadline_;
    std::chrono::steady_clock::time_point timer_at_{};
    bool timer_armed_ = false;
    bool run_now_posted_ = false;
    bool runs_now_inline_ = false;
    std::uint64_t timer_generation_ = 0;

    std::optional<boost::asio::steady_timer> reaper_;
    std::chrono::steady_clock::time_point idle_since_{};
    bool reaper_armed_ = false;
};

}  // namespace quorvell::net::detail
