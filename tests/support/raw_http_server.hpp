// A scripted HTTP/1.1 server for tests, on plain blocking sockets: every accepted connection runs
// the test's script on a thread of its own, which reads requests and writes whatever bytes the
// test wants (whole answers, chunked or event-stream bodies with pauses, a cut in the middle, a
// head that never comes, a close without answer). Every request read is recorded byte for byte.
// Listens on 127.0.0.1 with an ephemeral port only. MockBackend is the other scripted back end:
// it answers well-formed chat replies through the product's own server, which cannot write the
// broken bytes this one is for.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "support/gate.hpp"
#include "support/sse.hpp"
#include "util/ascii.hpp"

namespace quorvell::test {

class RawHttpServer;

// One accepted connection as a script sees it.
class RawConnection {
public:
    using tcp = boost::asio::ip::tcp;

    RawConnection(tcp::socket socket, std::size_t index, RawHttpServer& server)
        : socket_(std::move(socket)), index_(index), server_(server) {}

    std::size_t index() const { return index_; }
    tcp::socket& socket() { return socket_; }

    // Reads one request: the head up to its blank line, then a Content-Length or chunked body.
    // The exact bytes are returned and recorded by the server; nullopt when the peer closed (or
    // nothing came within the limit) before a whole request was there.
    inline std::optional<std::string> read_request(std::chrono::seconds limit = std::chrono::seconds(15));

    // Blocking write of everything; false when the peer is gone.
    bool write(std::string_view bytes) {
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }

    // Writes as much as the socket takes without blocking. `blocked` tells whether the socket's
    // buffers are full (the peer does not read); `failed` that the peer is gone.
    std::size_t write_nonblocking(std::string_view bytes, bool& blocked, bool& failed) {
        socket_.non_blocking(true);
        std::size_t total = 0;
        blocked = failed = false;
        while (total < bytes.size()) {
            boost::system::error_code ec;
            std::size_t n = socket_.write_some(boost::asio::buffer(bytes.data() + total, bytes.size() - total), ec);
            total += n;
            if (ec == boost::asio::error::would_block) {
                blocked = true;
                break;
            }
            if (ec) {
                failed = true;
                break;
            }
        }
        socket_.non_blocking(false);
        return total;
    }

    // Waits until the socket can take more bytes; false when the limit passed.
    bool wait_writable(std::chrono::seconds limit = std::chrono::seconds(15)) {
        return poll_for(POLLOUT, limit);
    }

    // Reads and discards until the peer closes its side: true when it did within the limit.
    bool wait_for_close(std::chrono::seconds limit = std::chrono::seconds(15)) {
        char scratch[4096];
        for (;;) {
            if (!pending_.empty()) pending_.clear();
            if (!poll_for(POLLIN, limit)) return false;
            boost::system::error_code ec;
            socket_.read_some(boost::asio::buffer(scratch), ec);
            if (ec) return true;
        }
    }

    void set_send_buffer(int bytes) { socket_.set_option(boost::asio::socket_base::send_buffer_size(bytes)); }

    // Ends the connection with FIN (close) or RST (reset).
    void close() {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }
    void reset() {
        boost::system::error_code ec;
        socket_.set_option(boost::asio::socket_base::linger(true, 0), ec);
        socket_.close(ec);
    }

private:
    bool poll_for(short events, std::chrono::seconds limit) {
        if (!socket_.is_open()) return false;
        pollfd pfd{socket_.native_handle(), events, 0};
        int rc = ::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
        return rc > 0;
    }
    // Reads more bytes into pending_; false on close, error or limit.
    bool fill(std::chrono::seconds limit) {
        if (!poll_for(POLLIN, limit)) return false;
        char scratch[16384];
        boost::system::error_code ec;
        std::size_t n = socket_.read_some(boost::asio::buffer(scratch), ec);
        if (ec || n == 0) return false;
        pending_.append(scratch, n);
        return true;
    }

    tcp::socket socket_;
    std::size_t index_;
    RawHttpServer& server_;
    std::string pending_;  // bytes read past the last request
};

class RawHttpServer {
public:
    using tcp = boost::asio::ip::tcp;
    using Script = std::function<void(RawConnection&)>;

    struct Request {
        std::size_t connection;
        std::string bytes;
    };

    explicit RawHttpServer(Script script)
        : script_(std::move(script)), acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~RawHttpServer() {
        stopping_ = true;
        {
            // Wakes the blocking accept.
            boost::system::error_code ec;
            tcp::socket poke(io_);
            poke.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
        }
        accept_thread_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : connection_threads_) t.join();
    }

    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

    void record(std::size_t connection, std::string bytes) {
        std::lock_guard lock(mutex_);
        requests_.push_back(Request{connection, std::move(bytes)});
    }

private:
    void accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (stopping_ || ec == boost::asio::error::bad_descriptor) return;
            if (ec) continue;
            std::size_t index;
            {
                std::lock_guard lock(mutex_);
                index = accepted_++;
                open_fds_.push_back(socket.native_handle());
            }
            connection_threads_.emplace_back([this, index, s = std::move(socket)]() mutable {
                int fd = s.native_handle();
                RawConnection connection(std::move(s), index, *this);
                script_(connection);
                std::lock_guard lock(mutex_);
                std::erase(open_fds_, fd);
                connection.close();
            });
        }
    }

    Script script_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    std::vector<std::thread> connection_threads_;  // accept thread only until the destructor

    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::size_t accepted_ = 0;
    std::vector<int> open_fds_;
};

std::optional<std::string> RawConnection::read_request(std::chrono::seconds limit) {
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(limit)) return std::nullopt;
    }
    head_end += 4;
    std::string head = ascii_lower_copy(std::string_view(pending_).substr(0, head_end));
    std::size_t total = head_end;
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        total += std::stoul(head.substr(at + 17));
        while (pending_.size() < total) {
            if (!fill(limit)) return std::nullopt;
        }
    } else if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        while (pending_.find("\r\n0\r\n\r\n", head_end - 2) == std::string::npos) {
            if (!fill(limit)) return std::nullopt;
        }
        total = pending_.find("\r\n0\r\n\r\n", head_end - 2) + 7;
    }
    std::string request = pending_.substr(0, total);
    pending_.erase(0, total);
    server_.record(index_, request);
    return request;
}

// ---------------------------------------------------------------------------------------------
// Building answers

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline std::string status_line(int status) {
    const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : status == 404 ? "Not Found"
                       : status == 500 ? "Internal Server Error" : status == 503 ? "Service Unavailable" : "Whatever";
    return fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
}

// A whole answer with Content-Length.
inline std::string response(int status, std::string_view body, const HeaderList& headers = {}) {
    std::string out = status_line(status);
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    out += body;
    return out;
}

// The head of a chunked answer; the body follows as chunk() pieces and kLastChunk.
inline std::string chunked_head(int status, const HeaderList& headers = {}) {
    std::string out = status_line(status);
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "Transfer-Encoding: chunked\r\n\r\n";
    return out;
}

inline std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Reading a recorded request: the body after the head, and the first value of a header (name
// compared without regard to case, value without surrounding blanks).
inline std::string body_of(std::string_view request) {
    auto end = request.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(request.substr(end + 4));
}

inline std::optional<std::string> header_of(std::string_view request, std::string_view name) {
    std::string head = ascii_lower_copy(request.substr(0, request.find("\r\n\r\n")));
    std::string key = "\r\n" + ascii_lower_copy(name) + ":";
    auto at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + key.size();
    // The last field of the head ends where the head does, not at the end of the request.
    const auto stop = std::min(head.find("\r\n", start), head.size());
    return std::string(trim_blanks(request.substr(start, stop - start)));
}

// ---------------------------------------------------------------------------------------------
// Common scripts

// Answers every request on the connection with the same bytes, keeping the connection open.
inline RawHttpServer::Script answer_each(std::string raw) {
    return [raw = std::move(raw)](RawConnection& c) {
        while (c.read_request()) {
            if (!c.write(raw)) return;
        }
    };
}

// Reads the request and never answers; returns once the client has closed the connection.
inline RawHttpServer::Script never_answer(std::shared_ptr<Gate> closed = nullptr) {
    return [closed](RawConnection& c) {
        if (!c.read_request()) return;
        if (c.wait_for_close() && closed) closed->open();
    };
}

// Reads the request, writes `raw` (maybe nothing) and closes.
inline RawHttpServer::Script answer_and_close(std::string raw) {
    return [raw = std::move(raw)](RawConnection& c) {
        if (!c.read_request()) return;
        if (!raw.empty()) c.write(raw);
        c.close();
    };
}

}  // namespace quorvell::test
