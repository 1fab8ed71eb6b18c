/*
 * Drives one HTTP/1.1 exchange over a raw socket for end-to-end tests. Requests go out as literal
 * bytes. AnswerReader pulls arriving bytes into one buffer and parses the head first, then either
 * a Content-Length body or chunked framing. raw_exchange, raw_post and raw_get build a Socket,
 * send, read head then body, and return the filled RawResponse, while raw_post_and_leave sends and
 * then only sleeps. RawStream keeps its Socket and reader in Impl, so the head is read once at
 * construction and chunks are pulled one call at a time from the same buffer.
 */
#include "e2e/support/raw_http.hpp"

#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/raw_client.hpp"
#include "util/ascii.hpp"

namespace quorvell::e2e {
namespace {

// The shared raw client, with the wait the e2e exchanges allow.
class Socket {
public:
    // The limit covers every later receive, so a silent server ends a read loop after `limit`
    // instead of blocking it.
    Socket(std::uint16_t port, std::chrono::milliseconds limit) : client_(port) { client_.set_receive_timeout(limit); }
    void close() { client_.close(); }
    void send_all(std::string_view bytes) { client_.send(bytes); }
    // Appends what arrives; false at the end of the stream, an error or the time-out.
    bool receive(std::string& into) { return client_.receive_into(into); }

private:
    support::RawClient client_;
};

// Parses one answer as it arrives on the socket.
class AnswerReader {
public:
    explicit AnswerReader(Socket& socket) : socket_(socket) {}

    // The status line and the headers; false when the connection ended first.
    bool read_head(RawResponse& response) {
        std::size_t head_end;
        // Receives until the blank line that ends the head is buffered; body bytes that came with
        // it stay in data_ for the body read.
        while ((head_end = data_.find("\r\n\r\n")) == std::string::npos) {
            if (!socket_.receive(data_)) return false;
        }
        std::string_view head(data_.data(), head_end);
        const auto status_end = head.find("\r\n");
        // Takes the three characters after the nine-character version prefix, so "HTTP/1.1 200 OK"
        // gives 200; std::stoi throws on a non-number.
        response.status = std::stoi(std::string(head.substr(9, 3)));
        // Without a line break the head is only the status line, and there are no headers to
        // parse.
        std::string_view rest = status_end == std::string_view::npos ? std::string_view() : head.substr(status_end + 2);
        while (!rest.empty()) {
            const auto eol = rest.find("\r\n");
            std::string_view line = rest.substr(0, eol);
            // The last header line has no CRLF of its own because the head was cut before the
            // blank line.
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
            const auto colon = line.find(':');
            // Names are stored lower-cased so that header() and header_count() can match
            // regardless of the case the server sent.
            std::string name = ascii_lower_copy(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            // Kept for read_body; a later Content-Length line overwrites an earlier one.
            if (name == "content-length") content_length_ = std::stoull(std::string(value));
            if (name == "transfer-encoding" && ascii_lower_copy(value).find("chunked") != std::string::npos) {
                response.chunked = true;
            }
            // Every header line is kept in arrival order, repeats included, so header_count can
            // see duplicates.
            response.headers.push_back({std::move(name), std::string(value)});
        }
        // Drops the head and its four-byte blank line, leaving only body bytes at the front of the
        // buffer.
        data_.erase(0, head_end + 4);
        return true;
    }

    // The next chunk of a chunked body; nothing at its end (complete set) or when it broke off.
    std::optional<std::string> read_chunk(RawResponse& response) {
        std::size_t eol;
        while ((eol = data_.find("\r\n")) == std::string::npos) {
            if (!socket_.receive(data_)) return std::nullopt;
        }
        // The size line is hexadecimal, so "1a" is 26; stoull stops at the first non-hex
        // character.
        const std::size_t size = std::stoull(data_.substr(0, eol), nullptr, 16);
        const std::size_t start = eol + 2;
        // Waits for the data plus its closing CRLF: for "1a\r\n", start is 4 and the loop needs
        // 4+26+2=32 bytes.
        while (data_.size() < start + size + 2) {
            if (!socket_.receive(data_)) return std::nullopt;
        }
        std::string chunk = data_.substr(start, size);
        // Removes the size line, the data and the trailing CRLF, so the next call begins at the
        // next size line.
        data_.erase(0, start + size + 2);
        // A zero-size chunk ends the body and sets complete; nullopt is also what a broken
        // connection returns, but that leaves complete false.
        if (size == 0) {
            response.complete = true;
            return std::nullopt;
        }
        response.chunks.push_back(chunk);
        response.body += chunk;
        return chunk;
    }

    void read_body(RawResponse& response) {
        if (response.chunked) {
            while (read_chunk(response)) {
            }
            return;
        }
        // Without Content-Length the body is taken as empty, and 0 >= 0 marks it complete.
        const std::size_t want = content_length_.value_or(0);
        while (data_.size() < want && socket_.receive(data_)) {
        }
        // A connection that closes or times out early leaves complete false and keeps the partial
        // body.
        response.complete = data_.size() >= want;
        // Bytes past Content-Length are dropped.
        response.body = data_.substr(0, std::min(want, data_.size()));
    }

private:
    Socket& socket_;
    std::string data_;
    std::optional<std::size_t> content_length_;
};

std::string post_bytes(std::uint16_t port, std::string_view path, std::string_view body,
                       const std::vector<net::Header>& headers) {
    // Host names the loopback address with the port. Caller headers follow, then Content-Length
    // from the body size and Connection: close.
    std::string out = fmt::format("POST {} HTTP/1.1\r\nhost: 127.0.0.1:{}\r\n", path, port);
    for (const auto& h : headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
    out += fmt::format("content-length: {}\r\nconnection: close\r\n\r\n", body.size());
    out.append(body);
    return out;
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
    // The query is lower-cased to match the stored names; only the first match is returned.
    const std::string wanted = ascii_lower_copy(name);
    for (const auto& h : headers) {
        if (h.name == wanted) return h.value;
    }
    return std::nullopt;
}

std::size_t RawResponse::header_count(std::string_view name) const {
    // Counts every matching header, so a repeated header gives more than one.
    const std::string wanted = ascii_lower_copy(name);
    std::size_t n = 0;
    for (const auto& h : headers) n += h.name == wanted ? 1 : 0;
    return n;
}

RawResponse raw_exchange(std::uint16_t port, std::string_view request_bytes, std::chrono::milliseconds limit) {
    Socket socket(port, limit);
    socket.send_all(request_bytes);
    AnswerReader reader(socket);
    RawResponse response;
    // If the head never arrives, status stays 0, complete stays false, and no body is read.
    if (reader.read_head(response)) reader.read_body(response);
    return response;
}

RawResponse raw_post(std::uint16_t port, std::string_view path, std::string_view body,
                     const std::vector<net::Header>& headers) {
    return raw_exchange(port, post_bytes(port, path, body, headers));
}

void raw_post_and_leave(std::uint16_t port, std::string_view path, std::string_view body,
                        const std::vector<net::Header>& headers, std::chrono::milliseconds stay) {
    // The connection is used only to send; nothing is read while it stays open for `stay`.
    Socket socket(port, std::chrono::seconds(30));
    socket.send_all(post_bytes(port, path, body, headers));
    std::this_thread::sleep_for(stay);
}

RawResponse raw_get(std::uint16_t port, std::string_view path) {
    return raw_exchange(port, fmt::format("GET {} HTTP/1.1\r\nhost: 127.0.0.1:{}\r\nconnection: close\r\n\r\n", path, port));
}

class RawStream::Impl {
public:
    // socket is declared before reader, so it is built first and the reader's reference binds to a
    // constructed Socket.
    explicit Impl(std::uint16_t port) : socket(port, std::chrono::seconds(30)), reader(socket) {}
    Socket socket;
    AnswerReader reader;
};

RawStream::RawStream(std::uint16_t port, std::string_view path, std::string_view body)
    : impl_(std::make_unique<Impl>(port)) {
    // Only the head is read here; if it fails, response_ keeps status 0 and next_chunk then reads
    // from whatever data arrives.
    impl_->socket.send_all(post_bytes(port, path, body, {{"content-type", "application/json"}}));
    impl_->reader.read_head(response_);
}

RawStream::~RawStream() = default;

// Parses chunked framing only, appending each chunk to response_.chunks and response_.body as it
// arrives.
std::optional<std::string> RawStream::next_chunk() { return impl_->reader.read_chunk(response_); }

void RawStream::close() { impl_->socket.close(); }

}  // namespace quorvell::e2e
