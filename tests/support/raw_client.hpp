// A blocking POSIX client for exact bytes on the wire, with a receive time-out as a safety net
// so that a server that never answers fails the test instead of hanging it; and loopback ports
// that are taken, or that nothing listens on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvell::test {

class RawClient {
public:
    // receive_buffer > 0 shrinks the socket's receive buffer before connecting, so that a client
    // that stops reading stops the server's writes early. Throws when the connection fails.
    explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        set_receive_timeout(std::chrono::seconds(10));
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // ---- reads that throw when the connection ends first or nothing comes in time ----

    // Everything up to and including the blank line that ends a head.
    std::string read_head() { return read_through("\r\n\r\n"); }

    // Everything up to and including `marker`.
    std::string read_through(std::string_view marker) {
        for (;;) {
            auto at = pending_.find(marker);
            if (at != std::string::npos) return take(at + marker.size());
            if (!fill()) throw std::runtime_error("connection ended before " + std::string(marker));
        }
    }

    std::string read_exact(std::size_t n) {
        while (pending_.size() < n) {
            if (!fill()) throw std::runtime_error("connection ended early");
        }
        return take(n);
    }

    // Everything until the server closes the connection.
    std::string read_to_eof() {
        while (fill()) {
        }
        return take(pending_.size());
    }

    // True when the server has closed the connection and nothing more is pending.
    bool closed_by_server() {
        if (!pending_.empty()) return false;
        return !fill() && pending_.empty();
    }

    // Appends what one receive brings: false at the end of the connection (closed or reset);
    // throws when nothing comes in time.
    bool receive(std::string& into) {
        const Received got = receive_once(into);
        if (got == Received::TimedOut) throw std::runtime_error("receive timed out");
        return got == Received::Bytes;
    }

    // ---- reads that never throw ----

    // Appends what one receive brings: false at the end of the stream, on an error or when the
    // receive time-out passed.
    bool receive_into(std::string& into) { return receive_once(into) == Received::Bytes; }

    // What has been received but not yet taken, and the taking of it.
    std::string_view buffered() const { return pending_; }
    std::string read_buffered() { return take(pending_.size()); }
    std::string take(std::size_t n) {
        std::string out = pending_.substr(0, n);
        pending_.erase(0, n);
        return out;
    }
    // One more receive into what is buffered; false at the end, on an error or at the time-out.
    bool receive_more() { return receive_into(pending_); }

    // ---- the connection ----

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Ends what this side sends; the answer can still be read.
    void shutdown_sending() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
    }

    int fd() const { return fd_; }

    // How long a read waits before it gives up (10 s unless changed).
    void set_receive_timeout(std::chrono::milliseconds wait) {
        timeval timeout{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    // A reset instead of an orderly close: the server must notice a vanished client.
    void abort() {
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }

private:
    enum class Received { Bytes, Ended, TimedOut };

    Received receive_once(std::string& into) {
        char buffer[65536];
        for (;;) {
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                into.append(buffer, static_cast<std::size_t>(n));
                return Received::Bytes;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::TimedOut;
            return Received::Ended;
        }
    }

    bool fill() { return receive(pending_); }

    int fd_ = -1;
    std::string pending_;
};

// A listening socket on 127.0.0.1 that keeps an ephemeral port taken while it lives.
class TakenPort {
public:
    TakenPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 1) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~TakenPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;

    // 0 when no port could be taken.
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 on which nothing listens just now (taken once, then released): a connection
// to it is refused.
inline std::uint16_t refused_port() { return TakenPort().port(); }

}  // namespace quorvell::test
