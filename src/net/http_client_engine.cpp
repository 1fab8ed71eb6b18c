// The engine of one client on one event loop: curl's multi handle driven by
// curl_multi_socket_action from the loop's readiness events and a timer of the loop, the
// connection pool's housekeeping, and the hand-over of news to the waiting coroutines.
#include "net/http_client_engine.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "net/http_client_detail.hpp"

namespace quorvell::net::detail {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Easy handles kept for reuse per engine; more than this at once are freed when they finish.
constexpr std::size_t kSpareEasyHandles = 32;
// Idle connections one worker's pool keeps. curl's default follows the transfers still running
// (four per transfer), so a pool would shrink as each burst winds down and the next burst would
// connect anew; a fixed size keeps what a burst opened until it ages out.
constexpr long kPooledConnections = 64;
// Sent forms of URLs remembered per engine.
constexpr std::size_t kRememberedUrls = 8;
// curl's own default for the age of a pooled connection, used when the client sets none.
constexpr std::chrono::seconds kDefaultPoolAge{118};
// Longer ages than this are as good as none; it keeps the clock's arithmetic far from overflow.
constexpr std::chrono::hours kLongestPoolAge{24 * 365};

Clock::duration pool_age(const ClientOptions& options) {
    auto age = options.pool_idle_timeout.value_or(kDefaultPoolAge);
    if (age.count() < 0) age = std::chrono::seconds(0);
    if (age > kLongestPoolAge) return kLongestPoolAge;
    return age;
}

}  // namespace

// A readiness watch on one of curl's sockets. The descriptor object never owns the socket:
// curl opens and closes it, and the watch lets go (release, not close) when curl says
// CURL_POLL_REMOVE, which curl does before it closes the socket. A socket number curl reuses
// later gets a watch of its own, so a wait still pending on the old one finds it released.
struct Engine::SocketWatch {
    SocketWatch(asio::io_context& loop, curl_socket_t fd, Engine& engine) : descriptor(loop), fd(fd), engine(&engine) {}

    asio::posix::stream_descriptor descriptor;
    const curl_socket_t fd;
    Engine* engine;    // null once released
    int wanted = 0;    // CURL_POLL_IN / CURL_POLL_OUT as curl last asked
    int waiting = 0;   // directions with a wait pending
    // Directions that became ready while curl did not ask for them. The loop reports an edge
    // only once, so the next time curl asks, the readiness is passed on without waiting.
    int unclaimed = 0;
};

// A stretch of calls into curl (or of consumer calls that reach curl). Wakes queued inside it
// are handed over once the outermost stretch ends, so that no coroutine runs while curl is on
// the stack, and a head, its body and its end cost one hand-over.
class Engine::Round {
public:
    Round(Engine& engine, Delivery how) : engine_(engine), how_(how) { ++engine_.depth_; }
    ~Round() {
        if (--engine_.depth_ == 0) engine_.flush_wakes(how_);
    }
    Round(const Round&) = delete;
    Round& operator=(const Round&) = delete;

private:
    Engine& engine_;
    Delivery how_;
};

Engine::Engine(asio::io_context& loop, std::shared_ptr<ClientCore> core)
    : loop_(loop), core_(std::move(core)), pool_age_(pool_age(core_->options)) {
    timer_.emplace(loop_);
    reaper_.emplace(loop_);
}

Engine::~Engine() { shut_down(); }

std::expected<std::string, HttpError> Engine::normalized_url(std::string_view url) {
    for (const auto& [given, sent] : urls_) {
        if (given == url) return sent;
    }
    auto sent = normalize_url(url);
    if (!sent) return sent;
    if (urls_.size() >= kRememberedUrls) urls_.erase(urls_.begin());
    urls_.emplace_back(std::string(url), *sent);
    return sent;
}

bool Engine::ensure_multi() {
    if (multi_) return true;
    multi_ = curl_multi_init();
    if (!multi_) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kPooledConnections);
    return true;
}

// Closes the pool with the multi handle. The watches go first, while their sockets are still
// open, so that the loop's registrations end before curl closes anything.
void Engine::close_multi() {
    for (auto& [fd, watch] : watches_) {
        watch->engine = nullptr;
        watch->descriptor.release();
    }
    watches_.clear();
    if (multi_) {
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }
    curl_deadline_.reset();
    ++timer_generation_;  // a wait still pending finds nothing to do
    timer_armed_ = false;
}

CURL* Engine::take_easy() {
    if (spare_easy_.empty()) return curl_easy_init();
    CURL* easy = spare_easy_.back();
    spare_easy_.pop_back();
    return easy;
}

void Engine::put_easy(CURL* easy) {
    if (closed_ || spare_easy_.size() >= kSpareEasyHandles) {
        curl_easy_cleanup(easy);
        return;
    }
    // Forgets every pointer into the finished transfer; the handle keeps nothing of it.
    curl_easy_reset(easy);
    spare_easy_.push_back(easy);
}

std::expected<std::shared_ptr<Transfer>, HttpError> Engine::start(ClientRequest request, std::string url) {
    auto failure = [](std::string_view what) {
        return std::unexpected(HttpError(HttpErrorKind::Builder, std::nullopt, {std::string(what)}));
    };
    if (closed_) {
        return std::unexpected(shut_down_error(url, false));
    }
    if (!ensure_multi()) return failure("failed to create the transfer engine");
    CURL* easy = take_easy();
    if (!easy) return failure("failed to create a transfer");
    auto transfer = std::make_shared<Transfer>(std::move(url));
    if (auto bad = transfer->prepare(easy, request, core_->options)) {
        transfer->easy_ = nullptr;
        put_easy(easy);
        return std::unexpected(std::move(*bad));
    }
    Round round(*this, Delivery::Deferred);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        transfer->easy_ = nullptr;
        put_easy(easy);
        return std::unexpected(HttpError(HttpErrorKind::Request, transfer->url(),
                                         {"client error (SendRequest)", "failed to start the transfer"}));
    }
    transfer->engine_ = this;
    transfer->active_index_ = active_.size();
    if (active_.empty()) count_running(true);
    active_.push_back(transfer);
    return transfer;
}

void Engine::detach(Transfer& t) {
    CURL* easy = t.easy_;
    curl_multi_remove_handle(multi_, easy);
    t.easy_ = nullptr;
    t.engine_ = nullptr;
    put_easy(easy);
    // Swap-and-pop; may release the transfer, so it comes last.
    std::size_t index = t.active_index_;
    std::shared_ptr<Transfer> gone = std::move(active_[index]);
    if (index + 1 != active_.size()) {
        active_[index] = std::move(active_.back());
        active_[index]->active_index_ = index;
    }
    active_.pop_back();
    if (!active_.empty()) return;
    count_running(false);
    went_idle();
}

void Engine::abandon(Transfer& t) {
    Round round(*this, Delivery::Deferred);
    auto hold = t.shared_from_this();
    t.finish(std::nullopt);
    detach(t);
}

void Engine::unpause(Transfer& t) {
    Round round(*this, Delivery::Deferred);
    auto hold = t.shared_from_this();
    t.paused_ = false;
    // May call the body callback at once with the data curl held back.
    curl_easy_pause(t.easy_, CURLPAUSE_CONT);
    collect_finished();
}

void Engine::queue_wake(Transfer& t) {
    if (depth_ == 0) {
        t.fire(Delivery::Deferred);
        return;
    }
    if (t.wake_queued_) return;
    t.wake_queued_ = true;
    wakes_.push_back(t.shared_from_this());
}

void Engine::flush_wakes(Delivery how) {
    while (!wakes_.empty()) {
        auto batch = std::move(wakes_);
        wakes_.clear();
        for (auto& t : batch) {
            t->wake_queued_ = false;
            t->fire(how);
        }
    }
}

void Engine::collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        char* owner = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
        if (!owner) continue;
        Transfer& t = *reinterpret_cast<Transfer*>(owner);
        auto hold = t.shared_from_this();

        std::optional<HttpError> error;
        if (code != CURLE_OK || !t.head_seen_) {
            CurlOutcome outcome;
            outcome.code = code == CURLE_OK ? CURLE_GOT_NOTHING : code;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &outcome.os_errno);
            long request_size = 0;
            curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_size);
            outcome.request_sent = request_size > 0;
            outcome.head_received = t.head_seen_;
            outcome.connect_timeout_first = t.connect_timeout_first_;
            outcome.message = t.error_buffer_[0] ? t.error_buffer_ : curl_easy_strerror(outcome.code);
            error = error_from_outcome(t.url(), outcome);
        }
        t.finish(std::move(error));
        detach(t);
    }
}

void Engine::shut_down() {
    if (closed_) return;
    closed_ = true;
    // Their waiters resume through the loop: the caller may be the client's destructor.
    auto active = std::move(active_);
    active_.clear();
    if (!active.empty()) count_running(false);
    for (auto& t : active) {
        curl_multi_remove_handle(multi_, t->easy_);
        curl_easy_cleanup(t->easy_);
        t->easy_ = nullptr;
        t->engine_ = nullptr;
        t->finish(shut_down_error(t->url(), t->head_ready()));
    }
    flush_wakes(Delivery::Deferred);
    close_multi();
    for (CURL* easy : spare_easy_) curl_easy_cleanup(easy);
    spare_easy_.clear();
    timer_.reset();
    reaper_.reset();
}

// ---------------------------------------------------------------------------------------------
// Readiness of curl's sockets

int Engine::on_socket(CURL*, curl_socket_t fd, int what, void* self, void* socketp) {
    auto& engine = *static_cast<Engine*>(self);
    if (what == CURL_POLL_REMOVE) {
        if (auto* watch = static_cast<SocketWatch*>(socketp)) engine.release_watch(*watch);
        return 0;
    }
    std::shared_ptr<SocketWatch> watch;
    if (auto found = engine.watches_.find(fd); found != engine.watches_.end() && found->second.get() == socketp)
        watch = found->second;
    if (!watch) watch = engine.watch_socket(fd);
    // A socket the loop cannot watch is left to curl's own time-outs; failing the callback
    // instead would end every transfer of this multi handle.
    if (!watch) return 0;
    watch->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    engine.arm_watch(watch);
    return 0;
}

std::shared_ptr<Engine::SocketWatch> Engine::watch_socket(curl_socket_t fd) {
    // A number curl closed without saying so would still be registered with the loop.
    if (auto stale = watches_.find(fd); stale != watches_.end()) release_watch(*stale->second);
    auto watch = std::make_shared<SocketWatch>(loop_, fd, *this);
    boost::system::error_code ec;
    watch->descriptor.assign(fd, ec);
    if (ec) return nullptr;
    watches_[fd] = watch;
    curl_multi_assign(multi_, fd, watch.get());
    return watch;
}

void Engine::release_watch(SocketWatch& watch) {
    const curl_socket_t fd = watch.fd;
    watch.engine = nullptr;
    watch.descriptor.release();  // never close: the socket is curl's
    watches_.erase(fd);          // may free the watch unless a wait still holds it
}

void Engine::arm_watch(const std::shared_ptr<SocketWatch>& watch) {
    for (int direction : {CURL_POLL_IN, CURL_POLL_OUT}) {
        if (!(watch->wanted & direction) || (watch->waiting & direction)) continue;
        watch->waiting |= direction;
        auto done = [watch, direction](const boost::system::error_code& ec) {
            watch->waiting &= ~direction;
            if (watch->engine) watch->engine->on_ready(watch, direction, ec);
        };
        if (watch->unclaimed & direction) {
            watch->unclaimed &= ~direction;
            asio::post(loop_, [done = std::move(done)]() mutable { done(boost::system::error_code()); });
            continue;
        }
        auto kind = direction == CURL_POLL_IN ? asio::posix::descriptor_base::wait_read
                                              : asio::posix::descriptor_base::wait_write;
        watch->descriptor.async_wait(kind, std::move(done));
    }
}

void Engine::on_ready(const std::shared_ptr<SocketWatch>& watch, int direction, const boost::system::error_code& ec) {
    if (ec || closed_) return;
    if (!(watch->wanted & direction)) {
        watch->unclaimed |= direction;
        return;
    }
    auto keep = shared_from_this();
    act(watch->fd, direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    if (watch->engine && !closed_) arm_watch(watch);
}

void Engine::act(curl_socket_t fd, int events) {
    Round round(*this, Delivery::Inline);
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    collect_finished();
}

// ---------------------------------------------------------------------------------------------
// curl's timer

int Engine::on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<Engine*>(self)->schedule_timeout(timeout_ms);
    return 0;
}

// curl moves its deadline several times per transfer, and every change of a loop timer costs
// a system call. So "now" goes through a post; a wait already armed for an earlier time is kept
// (it re-arms itself when it fires); and "no deadline" leaves the wait pending, to be ignored.
// The waits do not count as work of the loop: running transfers do (see count_running).
void Engine::schedule_timeout(long timeout_ms) {
    if (timeout_ms < 0) {
        curl_deadline_.reset();
        return;
    }
    if (timeout_ms == 0) {
        curl_deadline_ = Clock::time_point::min();
        if (run_now_posted_) return;
        run_now_posted_ = true;
        asio::post(loop_, [weak = weak_from_this()] {
            if (auto engine = weak.lock()) engine->on_run_now();
        });
        return;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    curl_deadline_ = deadline;
    if (timer_armed_ && timer_at_ <= deadline) return;
    arm_timer(deadline);
}

void Engine::arm_timer(Clock::time_point at) {
    auto executor = loop_.get_executor();
    timer_->expires_at(at);  // a wait pending for a later time completes as cancelled
    timer_at_ = at;
    timer_armed_ = true;
    const std::uint64_t generation = ++timer_generation_;
    timer_->async_wait([weak = weak_from_this(), generation, executor](const boost::system::error_code&) {
        executor.on_work_started();  // counted back in for the scheduler to count out
        if (auto engine = weak.lock()) engine->on_timer_expired(generation);
    });
    executor.on_work_finished();
}

void Engine::on_timer_expired(std::uint64_t generation) {
    if (closed_ || generation != timer_generation_) return;
    timer_armed_ = false;
    if (!curl_deadline_) return;
    if (Clock::now() < *curl_deadline_) {
        arm_timer(*curl_deadline_);
        return;
    }
    curl_deadline_.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
}

void Engine::on_run_now() {
    run_now_posted_ = false;
    if (closed_ || !multi_ || !curl_deadline_ || *curl_deadline_ != Clock::time_point::min()) return;
    curl_deadline_.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
}

// One unit of the loop's work while any transfer runs: the loop must not run out of work while
// curl waits on nothing but its own deadline (the timer's waits are not counted).
void Engine::count_running(bool running) {
    auto executor = loop_.get_executor();
    if (running) {
        executor.on_work_started();
    } else {
        executor.on_work_finished();
    }
}

// ---------------------------------------------------------------------------------------------
// The pool's housekeeping

void Engine::went_idle() {
    if (closed_) return;
    idle_since_ = Clock::now();
    if (!reaper_armed_) arm_reaper(idle_since_ + pool_age_);
}

// The reaper's wait is not counted as work of the loop: an idle pool alone must not keep a
// loop's run() from returning. Its handler counts itself back in before it ends.
void Engine::arm_reaper(Clock::time_point at) {
    auto executor = loop_.get_executor();
    reaper_->expires_at(at);
    reaper_armed_ = true;
    reaper_->async_wait([weak = weak_from_this(), executor](const boost::system::error_code& ec) {
        executor.on_work_started();
        auto engine = weak.lock();
        if (!engine || engine->closed_) return;
        engine->reaper_armed_ = false;
        if (!ec) engine->reap();
    });
    executor.on_work_finished();
}

void Engine::reap() {
    if (!active_.empty()) return;  // armed again when the multi next goes idle
    auto due = idle_since_ + pool_age_;
    if (Clock::now() < due) {
        arm_reaper(due);
        return;
    }
    close_multi();
}

}  // namespace quorvell::net::detail
