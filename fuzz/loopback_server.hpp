// What the two HTTP head targets share: one HttpServer on 127.0.0.1, started on the first input
// and kept for the whole run on a thread of its own, and a blocking client that writes one input
// on a fresh connection, ends its side and reads the answer until the server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "net/http_server.hpp"

namespace quorvell::fuzz {

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "%s (errno %d)\n", what, errno);
    std::abort();
}

// Answers every request, and says how much of it arrived so that the request is looked at.
inline boost::asio::awaitable<net::ServerResponse> answer(net::ServerRequest& request) {
    net::ServerResponse response;
    response.headers.push_back({"content-type", "text/plain"});
    response.body = std::to_string(request.headers.size()) + " " + std::to_string(request.body.size());
    if (request.body_status != net::ServerRequest::BodyStatus::Complete) response.status = 413;
    co_return response;
}

class LoopbackServer {
public:
    // Never destroyed: connections may still be open when the fuzzer ends the process.
    static LoopbackServer& get() {
        static auto* server = new LoopbackServer;
        return *server;
    }

    std::uint16_t port() const { return port_; }

private:
    LoopbackServer() : server_(io_.get_executor(), answer, kBodyLimit) {
        // Short waits: an input that leaves a connection waiting must not hold up the next one.
        net::ServerTimeouts timeouts;
        timeouts.head = timeouts.body_progress = timeouts.write_progress = std::chrono::milliseconds(500);
        timeouts.keep_alive_idle = std::chrono::milliseconds(500);
        server_.set_timeouts_for_testing(timeouts);
        // Per-connection budgets a few bodies and answers fill, so that HTTP/2 inputs reach the
        // window held back from a client and the answers queued past the budget.
        net::ServerLimits limits;
        limits.body = kBodyLimit;
        limits.connection_request_bodies = 2 * kBodyLimit;
        limits.connection_answers = 64;
        server_.set_limits_for_testing(limits);
        auto bound = server_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        if (!bound) fail("the server could not bind 127.0.0.1");
        port_ = server_.local_endpoint().port();
        boost::asio::co_spawn(io_, server_.serve(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    // Small, so that inputs can reach it.
    static constexpr std::size_t kBodyLimit = 4096;

    boost::asio::io_context io_;
    net::HttpServer server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// libFuzzer's time-out alarm interrupts system calls. An interrupted connect goes on in the
// background: wait for it to finish and take its outcome.
inline bool connect_to(int fd, const sockaddr_in& address) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINTR) return false;
    pollfd writable{fd, POLLOUT, 0};
    for (;;) {
        const int ready = ::poll(&writable, 1, 10'000);
        if (ready > 0) break;
        if (ready == 0 || errno != EINTR) return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    errno = error;
    return error == 0;
}

// Writes `head` then `input` on a new connection to the server, shuts the write side and reads
// until the server closes. A refused connection means the server stopped accepting; a connection
// the server keeps open well past its own time-outs means it lost track of one: both abort.
inline void exchange(std::string_view head, std::string_view input) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket failed");
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(LoopbackServer::get().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!connect_to(fd, address)) fail("the server refused a connection");

    // The server may close before it has read everything (an answer to a bad head): a failed
    // send is then no fault.
    for (std::string_view part : {head, input}) {
        while (!part.empty()) {
            auto sent = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) break;
            part.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
    ::shutdown(fd, SHUT_WR);

    char answer[16384];
    for (;;) {
        auto got = ::recv(fd, answer, sizeof answer, 0);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) fail("the server kept a finished connection open");
        break;  // closed, or reset
    }
    ::close(fd);
}

}  // namespace quorvell::fuzz
