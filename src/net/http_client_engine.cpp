// The engine of one client on one event loop: curl's multi handle driven by
// curl_multi_socket_action from the loop's readiness events and a timer of the loop, the
// connection pool's housekeeping, and the hand-over of news to the waiting coroutines.
#include "net/http_client_engine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <boost/asio/post.hpp>

#include "net/descriptor_budget.hpp"
#include "net/http_client_detail.hpp"
#include "net/own_connections.hpp"

namespace quorvell::net::detail {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Engines alive in the process: the descriptors the budget sets aside for idle pooled
// connections are shared among their pools.
std::atomic<std::size_t> live_engines{0};

// Idle connections one pool keeps: its share of the budget's pooled connections, at most 64.
// curl's default follows the transfers still running (four per transfer), so a pool would shrink
// as each burst winds down and the next burst would connect anew; a fixed size keeps what a burst
// opened until it ages out.
long pool_share() {
    return static_cast<long>(
        pooled_connections_per_pool(process_descriptor_budget(), live_engines.load(std::memory_order_relaxed)));
}
// How many times in a row curl is run again at once, when it asks for that, before the engine
// leaves the next run to the loop.
constexpr int kRunsNowInline = 4;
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
    live_engines.fetch_add(1, std::memory_order_relaxed);
    pool_size_ = pool_share();
    timer_.emplace(loop_);
    reaper_.emplace(loop_);
}

Engine::~Engine() {
    shut_down();
    live_engines.fetch_sub(1, std::memory_order_relaxed);
}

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
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, pool_size_);
    return true;
}

void Engine::set_pool_size(long connections) {
    pool_size_ = connections;
    if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, pool_size_);
}

// Engines come and go (one per client and loop, made on first use): each pool follows its
// share as transfers end. curl applies the size when it puts a connection back in the pool.
void Engine::follow_pool_share() {
    const long share = pool_share();
    if (share != pool_size_) set_pool_size(share);
}

// Closes the pool with the multi handle. Descriptors curl watches but did not open through the
// engine (a resolver's) are let go first, while they are still open; curl then closes every
// connection through on_close_socket, which takes each socket off the loop before closing it.
void Engine::close_multi() {
    std::erase_if(watches_, [](auto& entry) {
        if (entry.second->owned) return false;
        entry.second->unregister();
        return true;
    });
    if (multi_) {
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }
    // curl has closed all it opened, some of it itself: the engine's duplicates of those go now.
    while (!watches_.empty()) drop(watches_.begin(), true);
    curl_deadline_.reset();
    ++timer_generation_;  // a wait still pending finds nothing to do
    timer_armed_ = false;
}

// A fresh easy handle for every transfer, never a reused one: curl 7.88 keeps a pointer to the
// last header of a handle's previous answer, which curl_easy_reset does not clear, and unfolds a
// next answer's first header line (one that begins with a blank) into it after it was freed.
// Connections, the pool and the resolver's cache belong to the multi handle, not to the easy one.
CURL* Engine::take_easy() { return curl_easy_init(); }

void Engine::put_easy(CURL* easy) { curl_easy_cleanup(easy); }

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
    // Every socket of this multi handle is opened and closed by the engine, whichever transfer
    // made its connection.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Engine::on_connection_ready);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
    Round round(*this, Delivery::Deferred);
    transfer->engine_ = this;
    RunsNowInline runs_now(*this);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        transfer->engine_ = nullptr;
        transfer->easy_ = nullptr;
        put_easy(easy);
        return std::unexpected(HttpError(HttpErrorKind::Request, transfer->url(),
                                         {"client error (SendRequest)", "failed to start the transfer"}));
    }
    transfer->active_index_ = active_.size();
    if (active_.empty()) count_running(true);
    active_.push_back(transfer);
    // curl asks to be run at once for a new transfer: done here, so that the request is on its
    // way (and, from a quick back end, its answer perhaps read) without a turn of the loop.
    run_now_inline();
    return transfer;
}

void Engine::detach(Transfer& t, bool premature) {
    CURL* easy = t.easy_;
    // A transfer that ended by itself may leave its connection in the pool; one removed before
    // its end takes its connection with it.
    curl_socket_t kept = CURL_SOCKET_BAD;
    if (!premature) curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &kept);
    curl_multi_remove_handle(multi_, easy);
    drop_abandoned_sockets(t, kept);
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
    follow_pool_share();
    if (!active_.empty()) return;
    count_running(false);
    went_idle();
}

void Engine::abandon(Transfer& t) {
    Round round(*this, Delivery::Deferred);
    auto hold = t.shared_from_this();
    t.finish(std::nullopt);
    detach(t, true);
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
    // A waiter may run the engine again (and so this) before the batch is through: the batch
    // is a list of its own, whose storage is kept for the next hand-over, so that a wake costs no
    // allocation.
    std::vector<std::shared_ptr<Transfer>> batch;
    batch.swap(spare_wakes_);
    while (!wakes_.empty()) {
        batch.swap(wakes_);
        for (auto& t : batch) {
            t->wake_queued_ = false;
            t->fire(how);
        }
        batch.clear();
    }
    if (batch.capacity() > spare_wakes_.capacity()) spare_wakes_.swap(batch);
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
        detach(t, false);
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
    timer_.reset();
    reaper_.reset();
}

// ---------------------------------------------------------------------------------------------
// Readiness of curl's sockets

// The order of curl's calls, as curl 7.88 makes them: a socket is opened through
// CURLOPT_OPENSOCKETFUNCTION (for every socket of a connection, a proxy's and the extra attempts
// of happy eyeballs included); the socket callback then says what curl waits for, and says
// CURL_POLL_REMOVE when curl stops watching (a pooled connection gone idle, a paused transfer)
// or when the socket goes. A connection's socket is closed through CURLOPT_CLOSESOCKETFUNCTION,
// its removal reported before. But a connect attempt that curl gives up (a call cancelled while
// connecting, the loser of happy eyeballs) is closed by curl itself, without the close callback,
// and its removal may come after the close, when the number may already be another thread's
// socket or accept, or a connection of this very loop.
//
// So while a socket connects, the loop does not register curl's number: the engine opens each
// socket, keeps a duplicate of it and registers the duplicate, a number only the engine holds.
// A connect attempt is let go of (off the loop, then the duplicate closed) as soon as curl stops
// watching it before anything was read from it (curl gives such an attempt up, whichever way it
// closes it), or when the transfer that made it leaves curl. Once curl reads from a socket (or
// keeps it in the pool when its transfer ends), the socket is past connecting and curl closes it
// only through the close callback: its registration moves to curl's number and the duplicate is
// closed. From then on the registration lasts until the close callback, which takes it off
// (EPOLL_CTL_DEL) right before the close. Nothing is ever asked of a number after curl may have
// let go of it: no epoll operation, and no other call either, names a number that is closed or
// someone else's.
//
// Descriptors curl watches without having opened them through the engine (the threaded
// resolver's) are borrowed: watched from the first socket callback on and let go at
// CURL_POLL_REMOVE, which curl reports before closing those.

curl_socket_t Engine::on_open_socket(void* opener, curlsocktype, curl_sockaddr* address) {
    auto& transfer = *static_cast<Transfer*>(opener);
    auto& engine = *transfer.engine_;
    const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;  // curl reports the failed connect with errno
    // The number came back: whatever the engine still held under it was closed by curl.
    if (auto stale = engine.watches_.find(fd); stale != engine.watches_.end()) engine.drop(stale, true);
    auto fail = [fd](int error) {
        ::close(fd);
        errno = error;
        return CURL_SOCKET_BAD;
    };
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return fail(errno);
    auto watch = SocketWatch::watch(engine.loop_, own, &Engine::on_ready, &engine);
    if (!watch) {
        const int error = errno;
        ::close(own);
        return fail(error);
    }
    watch->curl_fd = fd;
    watch->owned = true;
    watch->opener = &transfer;
    if (std::find(transfer.connecting_sockets_.begin(), transfer.connecting_sockets_.end(), fd) ==
        transfer.connecting_sockets_.end())
        transfer.connecting_sockets_.push_back(fd);
    engine.watches_.emplace(fd, std::move(watch));
    socket_counts().opened.fetch_add(1, std::memory_order_relaxed);
    return fd;
}

// Once the transfer's connection is made or taken from the pool, before the request goes out.
// curl names the connection by its two ends only; the engine finds its socket by the ports it
// noted when the connection was made.
int Engine::on_connection_ready(void* self, char* peer_address, char* local_address, int peer_port,
                                int local_port) {
    auto& transfer = *static_cast<Transfer*>(self);
    auto& engine = *transfer.engine_;
    const bool made_now = !transfer.connecting_sockets_.empty();
    SocketWatch* watch = made_now ? engine.made_connection(transfer, local_port, peer_port)
                                  : engine.pooled_connection(local_port, peer_port);
    if (!watch) return CURL_PREREQFUNC_OK;
    // A connection that leads to one of this process's listening ports may be a request coming
    // round to the gateway again; the server asks for it by its two ends.
    if (made_now && peer_port > 0 && peer_port <= 0xFFFF && local_port > 0 && local_port <= 0xFFFF &&
        is_listening_port(static_cast<std::uint16_t>(peer_port))) {
        watch->own_connection = ConnectionEnds{local_address, static_cast<std::uint16_t>(local_port), peer_address,
                                               static_cast<std::uint16_t>(peer_port)};
        note_own_connection(*watch->own_connection);
    }
    // A pooled connection that holds unread bytes (a back end that wrote past its answer's end,
    // which curl does not read once the length says the body is complete) or its peer's end
    // cannot carry another exchange: those bytes would be read as this request's answer. Shut, it
    // fails the request's send, and curl sends the request again on a new connection, as it does
    // for any pooled connection found dead.
    if (!made_now) {
        char byte = 0;
        if (::recv(watch->curl_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) ::shutdown(watch->curl_fd, SHUT_RDWR);
    }
    return CURL_PREREQFUNC_OK;
}

// The socket of a connection the transfer has just made: its only connect attempt, or, when
// happy eyeballs made several, the one whose local port curl names. Its ports are noted, so that
// a later transfer that takes the connection from the pool finds it.
SocketWatch* Engine::made_connection(Transfer& transfer, int local_port, int peer_port) {
    SocketWatch* chosen = nullptr;
    for (curl_socket_t fd : transfer.connecting_sockets_) {
        auto found = watches_.find(fd);
        if (found == watches_.end()) continue;
        if (transfer.connecting_sockets_.size() > 1) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
            const int port = address.ss_family == AF_INET6
                                 ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
                                 : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
            if (port != local_port) continue;
        }
        chosen = found->second.get();
        break;
    }
    if (chosen) {
        chosen->local_port = local_port;
        chosen->peer_port = peer_port;
    }
    return chosen;
}

SocketWatch* Engine::pooled_connection(int local_port, int peer_port) {
    for (auto& [fd, watch] : watches_) {
        if (watch->owned && watch->local_port == local_port && watch->peer_port == peer_port) return watch.get();
    }
    return nullptr;
}

int Engine::on_close_socket(void* self, curl_socket_t fd) {
    auto& engine = *static_cast<Engine*>(self);
    if (auto found = engine.watches_.find(fd); found != engine.watches_.end()) engine.drop(found, false);
    return ::close(fd) == 0 ? 0 : 1;
}

// Off the loop, then the engine's duplicate closed: the socket itself ends with whichever of the
// two numbers goes last.
void Engine::drop(Watches::iterator entry, bool abandoned) {
    std::shared_ptr<SocketWatch> watch = std::move(entry->second);
    watches_.erase(entry);
    if (watch->own_connection) forget_own_connection(*watch->own_connection);
    if (!watch->owned) {
        // Borrowed: still open when the close callback names it, closed already otherwise.
        watch->unregister(!abandoned);
        return;
    }
    if (watch->fd() == watch->curl_fd) {
        // Connected and registered under curl's own number, which only the close callback lets
        // go of: still open here.
        watch->unregister(!abandoned);
    } else {
        watch->unregister();
        ::close(watch->fd());
    }
    socket_counts().closed.fetch_add(1, std::memory_order_relaxed);
    if (abandoned) socket_counts().abandoned.fetch_add(1, std::memory_order_relaxed);
}

// Past connecting, curl closes a socket only through the close callback: the registration moves
// from the engine's duplicate to curl's own number, and the duplicate is closed, so that a
// connection holds one descriptor, as the process's descriptor budget counts it.
void Engine::settle(SocketWatch& watch) {
    if (watch.connected) return;
    watch.connected = true;
    const int own = watch.fd();
    if (own == watch.curl_fd || !watch.rebind(watch.curl_fd)) return;  // else it keeps the duplicate
    ::close(own);
}

// The transfer has left curl: of the sockets it opened, the one its connection kept (if any)
// stays and is from now on closed through the close callback; every other one that is still
// here was a connect attempt that curl gave up and closed itself. Nothing is asked of curl's
// numbers, which may be someone else's by now.
void Engine::drop_abandoned_sockets(Transfer& t, curl_socket_t kept) {
    for (curl_socket_t fd : t.connecting_sockets_) {
        auto found = watches_.find(fd);
        if (found == watches_.end() || found->second->opener != &t) continue;
        SocketWatch& watch = *found->second;
        watch.opener = nullptr;
        if (fd == kept) {
            settle(watch);
        } else if (!watch.connected) {
            drop(found, true);
        }
    }
    t.connecting_sockets_.clear();
}

int Engine::on_socket(CURL*, curl_socket_t fd, int what, void* self, void* socketp) {
    auto& engine = *static_cast<Engine*>(self);
    auto found = engine.watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (found == engine.watches_.end()) {
            socket_counts().late_removals.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
        SocketWatch& watch = *found->second;
        if (!watch.owned) {
            watch.unregister();
            engine.watches_.erase(found);
            return 0;
        }
        // A connect attempt curl stops watching is one it gives up: it closes it, itself or
        // through the close callback, and its number is not to be trusted from now on.
        auto* opener = static_cast<Transfer*>(watch.opener);
        if (opener && !watch.connected && !opener->head_seen_) {
            engine.drop(found, true);
            return 0;
        }
        // No longer watched: its waits end, so that an idle pool is no work of the loop.
        watch.wanted = 0;
        watch.cancel();
        return 0;
    }
    std::shared_ptr<SocketWatch> watch;
    if (found != engine.watches_.end()) {
        watch = found->second;
        // A borrowed number that curl closed and reopened without a removal between.
        if (!watch->owned && watch.get() != socketp) {
            engine.drop(found, true);
            watch = nullptr;
        }
    }
    if (!watch) watch = engine.borrow(fd);
    // A descriptor the loop cannot watch is left to curl's own time-outs; failing the callback
    // instead would end every transfer of this multi handle.
    if (!watch) return 0;
    watch->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    if ((watch->wanted & CURL_POLL_IN) && watch->owned) engine.settle(*watch);  // curl reads from it
    engine.arm(*watch);
    return 0;
}

std::shared_ptr<SocketWatch> Engine::borrow(curl_socket_t fd) {
    auto watch = SocketWatch::watch(loop_, fd, &Engine::on_ready, this);
    if (!watch) return nullptr;
    watch->curl_fd = fd;
    watches_.emplace(fd, watch);
    curl_multi_assign(multi_, fd, watch.get());
    return watch;
}

// Waits for what curl wants that is not waited for yet. Readiness that came while curl did not
// ask for it is handed over through the loop: the reactor reported that edge once already.
void Engine::arm(SocketWatch& watch) {
    for (auto direction : {SocketWatch::In, SocketWatch::Out}) {
        const int bit = direction == SocketWatch::In ? CURL_POLL_IN : CURL_POLL_OUT;
        if (!(watch.wanted & bit)) continue;
        if (watch.unclaimed & bit) {
            watch.unclaimed &= ~bit;
            deliver_unclaimed(watch, direction);
            continue;
        }
        if (!(watch.deliveries & bit)) watch.wait(direction);
    }
}

void Engine::deliver_unclaimed(SocketWatch& watch, SocketWatch::Direction direction) {
    const int bit = direction == SocketWatch::In ? CURL_POLL_IN : CURL_POLL_OUT;
    if (watch.deliveries & bit) return;
    watch.deliveries |= bit;
    asio::post(loop_, [weak = weak_from_this(), weak_watch = watch.weak(), direction, bit] {
        auto engine = weak.lock();
        auto watch = weak_watch.lock();
        if (!engine || !watch) return;
        watch->deliveries &= ~bit;
        if (engine->closed_ || !watch->registered()) return;
        if (!(watch->wanted & bit)) {
            watch->unclaimed |= bit;
            return;
        }
        engine->ready(*watch, direction);
    });
}

void Engine::on_ready(void* self, SocketWatch& watch, SocketWatch::Direction direction, bool aborted) {
    auto& engine = *static_cast<Engine*>(self);
    if (engine.closed_ || !watch.registered()) return;
    const int bit = direction == SocketWatch::In ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(watch.wanted & bit)) {
        if (!aborted) watch.unclaimed |= bit;
        return;
    }
    if (aborted) {
        // Given up while curl stopped watching; it watches again.
        engine.arm(watch);
        return;
    }
    engine.ready(watch, direction);
}

void Engine::ready(SocketWatch& watch, SocketWatch::Direction direction) {
    auto keep = shared_from_this();
    act(watch.curl_fd, direction == SocketWatch::In ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    // curl may have closed the socket meanwhile (it is then off the loop) or changed its wishes.
    if (watch.registered() && !closed_) arm(watch);
}

void Engine::act(curl_socket_t fd, int events) {
    Round round(*this, Delivery::Inline);
    RunsNowInline runs_now(*this);
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    collect_finished();
    run_now_inline();
}

// curl's requests to be run again at once, made while the engine itself called into curl, are
// followed right after that call, a few times in a row; a posted run would cost a turn of the
// loop (and a poll of its reactor) for each request.
void Engine::run_now_inline() {
    for (int i = 0; i < kRunsNowInline && multi_ && curl_deadline_ == Clock::time_point::min(); ++i) {
        curl_deadline_.reset();
        int running = 0;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        collect_finished();
    }
    if (curl_deadline_ == Clock::time_point::min()) post_run_now();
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
        if (!runs_now_inline_) post_run_now();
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

void Engine::post_run_now() {
    if (run_now_posted_) return;
    run_now_posted_ = true;
    asio::post(loop_, [weak = weak_from_this()] {
        if (auto engine = weak.lock()) engine->on_run_now();
    });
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
