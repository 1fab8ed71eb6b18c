// Inside the HTTP client: one transfer shared by the curl thread and its consumer, the engine
// that drives every transfer of a client on one thread, and the pure helpers (URL check, error
// texts) that the tests exercise directly. No Asio here: handing results to a coroutine is the
// business of http_client.cpp, which gives each wait a Waiter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "net/http_client.hpp"

namespace quorvell::net::detail {

// Unread body bytes above which the transfer is paused until the reader catches up.
inline constexpr std::size_t kPauseThreshold = 256 * 1024;

// The absolute http(s) URL as it is sent and shown in errors (scheme and host in lower case, an
// empty path as "/", a default port left out), or the Builder error of a URL that is not one.
std::expected<std::string, HttpError> normalize_url(std::string_view url);

// A Builder error for a header name or value that cannot go on the wire as given.
std::optional<HttpError> check_headers(const std::vector<Header>& headers);

// What curl reports about a failed transfer, reduced to what the error texts depend on.
struct CurlOutcome {
    CURLcode code = CURLE_OK;
    long os_errno = 0;
    bool request_sent = false;   // the request left: any time-out now is not a connect one
    bool head_received = false;  // the failure concerns the body
    // A connect time-out is set and fires no later than the overall one.
    bool connect_timeout_first = false;
    std::string message;  // curl's own text for the failure
};

HttpError error_from_outcome(const std::string& url, const CurlOutcome& outcome);

// "Connection refused (os error 111)".
std::string os_error_text(long code);

class Engine;

// One request from send() until its body has ended or it was dropped. The curl thread owns the
// easy handle while it is in the multi handle; everything the consumer reads is behind `mutex`.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    // Called once per wait: with false when there is something new, true when the wait was
    // given up (cancellation). Never called with the transfer's mutex held.
    using Waiter = std::move_only_function<void(bool aborted)>;
    enum class WaitFor { Head, Chunk };

    static std::expected<std::shared_ptr<Transfer>, HttpError> create(ClientRequest request,
                                                                      std::string url,
                                                                      const ClientOptions& options,
                                                                      std::weak_ptr<Engine> engine);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    const std::string& url() const { return url_; }

    // Consumer side. arm() calls the waiter at once (aborted false) when what it waits for is
    // already there; otherwise it keeps it until the curl thread has news or abort_wait(id).
    void arm(std::uint64_t id, WaitFor what, Waiter waiter);
    void abort_wait(std::uint64_t id);
    void start();   // hands the transfer to the curl thread
    void cancel();  // ends the transfer unless it already ended

    bool head_ready() const;
    int status() const { return status_; }                       // valid once head_ready()
    const std::vector<Header>& headers() const { return headers_; }  // valid once head_ready()
    std::optional<HttpError> error() const;

    struct Taken {
        std::string data;  // empty at the end or on error
        bool end = false;
        std::optional<HttpError> error;
    };
    // The buffered bytes, or the end, or the failure; nullopt when the caller must wait.
    std::optional<Taken> take();

private:
    friend class Engine;
    Transfer(std::string url, std::weak_ptr<Engine> engine);

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    std::size_t header_line(std::string_view line);
    std::size_t body_data(std::string_view data);

    // Curl thread: the transfer ended (error is nullopt for a complete answer).
    void finish(std::optional<HttpError> error);
    void wake();  // calls the pending waiter, if any, with the mutex released (see Engine::run)
    void wake_now();
    bool ready_locked(WaitFor what) const;

    const std::string url_;
    const std::weak_ptr<Engine> engine_;

    // Curl thread only (and the constructor/destructor).
    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    std::string body_;  // curl reads the request body from here
    char error_buffer_[CURL_ERROR_SIZE] = {};
    std::vector<Header> parsing_;  // header lines of the head being read
    bool head_seen_ = false;       // the final head ended; later header lines are trailers
    bool wake_queued_ = false;     // in the engine's list of wakes due at the end of the round
    bool connect_timeout_first_ = false;

    mutable std::mutex mutex_;
    // Written once by the curl thread before head_ready_ is set, read-only afterwards.
    int status_ = 0;
    std::vector<Header> headers_;
    bool head_ready_ = false;
    bool finished_ = false;
    bool cancelled_ = false;
    bool paused_ = false;            // curl holds data back until resumed
    bool resume_requested_ = false;  // a resume is queued for the curl thread
    std::string buffer_;             // body bytes not yet taken
    std::optional<HttpError> error_;
    Waiter waiter_;
    std::uint64_t waiter_id_ = 0;
    WaitFor waiting_for_ = WaitFor::Head;
};

// The curl multi handle and the one thread that drives it. Consumers talk to it only through
// commands; the thread alone touches the multi handle and the easy handles in it.
class Engine {
public:
    static std::expected<std::shared_ptr<Engine>, HttpError> start();
    ~Engine();  // stops the thread and fails the transfers still running
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void add(std::shared_ptr<Transfer> transfer);
    void cancel(std::shared_ptr<Transfer> transfer);
    void resume(std::shared_ptr<Transfer> transfer);

private:
    enum class Op { Add, Cancel, Resume };
    struct Command {
        Op op;
        std::shared_ptr<Transfer> transfer;
    };

    explicit Engine(CURLM* multi);
    void push(Op op, std::shared_ptr<Transfer> transfer);
    void run();
    void apply(Command& command);
    void collect_finished();
    void remove(Transfer& transfer);
    void flush_wakes();

    friend class Transfer;
    // Curl thread only: the transfers with news from the current round. Their waiters are called
    // once the round is over, so that a head, its body and its end cost one hand-over, not three.
    std::vector<std::shared_ptr<Transfer>> wakes_;

    CURLM* const multi_;
    std::thread thread_;

    std::mutex mutex_;
    std::vector<Command> commands_;
    bool stopping_ = false;

    // Curl thread only: the transfers whose easy handles are in the multi handle.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

}  // namespace quorvell::net::detail
