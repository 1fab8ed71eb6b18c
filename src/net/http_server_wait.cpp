// The wait state of a connection: its deadline timer, and its place in the registry's lists.
#include "net/http_server_wait.hpp"

#include <boost/asio/steady_timer.hpp>

#include "net/http_server_internal.hpp"

namespace quorvell::net::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// Shared by the wait and each pending async_wait handler, which holds it alive, so a handler that
// runs after the wait is destroyed finds `wait` null and returns.
struct ConnectionWait::Timer {
    explicit Timer(const asio::any_io_executor& executor) : timer(executor) {}

    asio::steady_timer timer;
    ConnectionWait* wait = nullptr;  // null once the wait is gone
    Clock::time_point deadline = Clock::time_point::max();
    // The expiry the asio timer is set to now, or max when nothing is pending; set_deadline
    // compares against it so a later deadline is only stored.
    Clock::time_point armed = Clock::time_point::max();

    static void arm(const std::shared_ptr<Timer>& self, Clock::time_point at) {
        self->armed = at;
        self->timer.expires_at(at);
        // expires_at cancels an earlier pending wait, and a cancelled handler sees an error and
        // does nothing, so only the latest arming can fire.
        self->timer.async_wait([self](error_code ec) {
            if (!ec) fire(self);
        });
    }

    static void fire(const std::shared_ptr<Timer>& self) {
        self->armed = Clock::time_point::max();
        if (!self->wait || self->deadline == Clock::time_point::max()) return;
        // The deadline moved later after arming: for example, armed for 10 s, then body progress
        // moved it to 15 s; firing at 10 s re-arms for 15 s.
        if (Clock::now() < self->deadline) {
            arm(self, self->deadline);
            return;
        }
        self->wait->interrupt(Interruption::TimedOut);
    }
};

namespace {

std::chrono::milliseconds timeout_of(WaitKind kind, const ServerTimeouts& timeouts) {
    switch (kind) {
        case WaitKind::Idle: return timeouts.keep_alive_idle;
        case WaitKind::Head: return timeouts.head;
        case WaitKind::Body: return timeouts.body_progress;
        // Write, and None (never passed by begin), both use the write-progress time-out.
        case WaitKind::Write:
        case WaitKind::None: break;
    }
    return timeouts.write_progress;
}

}  // namespace

ConnectionWait::ConnectionWait(ConnectionRegistry& registry, std::size_t worker, const asio::any_io_executor& executor,
                               const ServerTimeouts& timeouts)
    : registry_(registry), worker_(worker), timeouts_(timeouts), timer_(std::make_shared<Timer>(executor)) {
    timer_->wait = this;
}

// Leaving first keeps no registry list pointing at this wait; nulling `wait` makes any handler
// still queued a no-op.
ConnectionWait::~ConnectionWait() {
    registry_.leave(*this);
    timer_->wait = nullptr;
    timer_->timer.cancel();
}

void ConnectionWait::begin(WaitKind kind) {
    if (kind == WaitKind::None) {
        end();
        return;
    }
    const auto now = Clock::now();
    kind_ = kind;
    unrenewed_bytes_ = 0;
    set_deadline(now + timeout_of(kind, timeouts_));
    switch (kind) {
        case WaitKind::Idle: registry_.enter(*this, Place::Idle, now); break;
        case WaitKind::Head:
        case WaitKind::Body: registry_.enter(*this, Place::OnClient, now); break;
        case WaitKind::Write:
        case WaitKind::None: registry_.leave(*this); break;
    }
}

void ConnectionWait::progress(std::size_t bytes) {
    if (kind_ != WaitKind::Head && kind_ != WaitKind::Body) return;
    unrenewed_bytes_ += bytes;
    // For example, 600 bytes then 500: the sum of 1100 reaches 1024, renews the place and resets
    // the count to zero.
    const bool renewed = unrenewed_bytes_ >= kProgressBytes;
    // A head has one deadline in all, however its bytes arrive.
    if (!renewed && kind_ == WaitKind::Head) return;
    const auto now = Clock::now();
    if (kind_ == WaitKind::Body) set_deadline(now + timeouts_.body_progress);
    if (!renewed) return;
    unrenewed_bytes_ = 0;
    registry_.renew(*this, now);
}

void ConnectionWait::end() {
    kind_ = WaitKind::None;
    // The timer is left armed; when it fires, the max deadline makes it return without
    // interrupting.
    timer_->deadline = Clock::time_point::max();
    registry_.leave(*this);
}

void ConnectionWait::interrupt(Interruption why) {
    if (interruption_ == Interruption::None) interruption_ = why;
    end();
    // Runs on every call, even when an earlier reason was kept.
    if (side_) side_->interrupted(why);
}

void ConnectionWait::set_deadline(Clock::time_point at) {
    timer_->deadline = at;
    if (at < timer_->armed) Timer::arm(timer_, at);
}

}  // namespace quorvell::net::detail
