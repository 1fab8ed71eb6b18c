// The loop's registration of curl's sockets and the readiness waits on them.
//
// The waits are the reactor's own operations, queued on the socket's registration. The public
// descriptor wait (async_wait) re-arms the descriptor with EPOLL_CTL_MOD every time it starts,
// so that a socket waited on once per event costs one epoll_ctl per event. A read wait here
// instead tells the reactor that readiness is all it asks for and that, once reported, the
// socket is drained ("exhausted"): the reactor then queues the next wait without a system call
// until the next edge, and an edge that came while no wait was queued ends the next wait at
// once, so no readiness is lost. That holds because curl reads until its own check finds
// nothing more (or comes back by itself through its timer), and a paused transfer is made to
// read again by curl when it is resumed.
#include "net/http_client_sockets.hpp"

#include <cerrno>
#include <type_traits>

#include <boost/asio/error.hpp>

namespace quorvell::net::detail {
namespace asio = boost::asio;

static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>,
              "curl's sockets are watched through the epoll reactor");

namespace {
thread_local std::uint64_t readiness_events = 0;
}  // namespace

SocketCounts& socket_counts() {
    static SocketCounts counts;
    return counts;
}

std::uint64_t readiness_events_on_this_thread() { return readiness_events; }

SocketWatch::Wait::Wait() : reactor_op(boost::system::error_code(), &Wait::perform, &Wait::complete) {}

// Called by the reactor when the socket is ready (or failed), and once right at the start of a
// wait when an edge came while nothing waited.
asio::detail::reactor_op::status SocketWatch::Wait::perform(reactor_op*) { return done_and_exhausted; }

// owner is null when the io_context is destroyed with the wait still queued: nothing is called.
void SocketWatch::Wait::complete(void* owner, asio::detail::operation* base, const boost::system::error_code&,
                                 std::size_t) {
    auto& wait = *static_cast<Wait*>(base);
    std::shared_ptr<SocketWatch> keep = std::move(wait.keep);  // may be the last owner: goes last
    const bool aborted = wait.ec_ == asio::error::operation_aborted;
    const bool priming = wait.priming;
    wait.ec_ = boost::system::error_code();
    wait.busy = false;
    wait.priming = false;
    if (!owner || !keep) return;
    SocketWatch& watch = *keep;
    if (priming) {
        // Settled (or given up); what curl asked for meanwhile is waited for now.
        if (watch.registered() && (watch.wanted & CURL_POLL_IN)) watch.start(In, false);
        return;
    }
    if (!aborted) ++readiness_events;
    if (watch.owner_) watch.on_ready_(watch.owner_, watch, wait.direction, aborted);
}

SocketWatch::SocketWatch(Reactor& reactor, curl_socket_t fd, OnReady on_ready, void* owner)
    : reactor_(reactor), fd_(fd), on_ready_(on_ready), owner_(owner) {
    waits_[In].direction = In;
    waits_[Out].direction = Out;
}

std::shared_ptr<SocketWatch> SocketWatch::watch(asio::io_context& loop, curl_socket_t fd, OnReady on_ready,
                                                void* owner) {
    auto& reactor = asio::use_service<Reactor>(loop);
    reactor.init_task();  // the loop runs the reactor even when no other descriptor has made it
    std::shared_ptr<SocketWatch> watch(new SocketWatch(reactor, fd, on_ready, owner));
    watch->self_ = watch;
    if (int error = reactor.register_descriptor(fd, watch->registration_)) {
        reactor.deregister_descriptor(fd, watch->registration_, true);
        reactor.cleanup_descriptor_data(watch->registration_);
        watch->registration_ = nullptr;
        errno = error;
        return nullptr;
    }
    // A fresh registration counts as readable until its first edge, so the first read wait would
    // end at once and curl would try a read that fails. One wait started now, whose end is
    // ignored, settles that; the request is written and the answer awaited after it.
    watch->start(In, true);
    return watch;
}

SocketWatch::~SocketWatch() {
    if (registration_) {
        reactor_.deregister_descriptor(fd_, registration_, false);
        reactor_.cleanup_descriptor_data(registration_);
    }
}

void SocketWatch::start(Direction direction, bool priming) {
    Wait& wait = waits_[direction];
    if (wait.busy || !registration_) return;
    wait.busy = true;
    wait.priming = priming;
    wait.keep = self_.lock();
    if (direction == In) {
        reactor_.start_op(Reactor::read_op, fd_, registration_, &wait, false, true);
        return;
    }
    // curl writes one piece of a long upload per call and asks again without having filled the
    // socket, so no edge would follow: a write wait re-arms the registration (EPOLL_CTL_MOD),
    // which reports a socket that is writable now at once. Writes wait only while connecting
    // and uploading, not per event.
    reactor_.start_op(Reactor::write_op, fd_, registration_, &wait, false, false);
}

bool SocketWatch::rebind(curl_socket_t fd) {
    Reactor::per_descriptor_data registration = nullptr;
    if (int error = reactor_.register_descriptor(fd, registration)) {
        reactor_.deregister_descriptor(fd, registration, true);
        reactor_.cleanup_descriptor_data(registration);
        errno = error;
        return false;
    }
    if (registration_) {
        reactor_.deregister_descriptor(fd_, registration_, false);
        reactor_.cleanup_descriptor_data(registration_);
    }
    registration_ = registration;
    fd_ = fd;
    // Settled again unless a wait is still on its way back (aborted): then curl's first read
    // may find nothing, once.
    start(In, true);
    return true;
}

void SocketWatch::wait(Direction direction) { start(direction, false); }

void SocketWatch::cancel() {
    if (!registration_ || (!waits_[In].busy && !waits_[Out].busy)) return;
    reactor_.cancel_ops(fd_, registration_);
}

void SocketWatch::unregister(bool still_open) {
    owner_ = nullptr;
    if (!registration_) return;
    reactor_.deregister_descriptor(fd_, registration_, !still_open);
    reactor_.cleanup_descriptor_data(registration_);
    registration_ = nullptr;
}

}  // namespace quorvell::net::detail
