/*
 * Builds request texts and reads HTTP/1.1 answers from a RawClient's buffer for tests.
 * read_response_head parses the head, then read_response_body either loops over
 * read_response_chunk or waits for Content-Length bytes. Bytes past the answer stay buffered in
 * the client, so answers on one connection are read in order. raw_exchange and its wrappers open a
 * connection per call; RawStream keeps one open and reads a chunked body piece by piece after its
 * head.
 */
#include "support/raw_http.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "util/ascii.hpp"

namespace quorvell::test {

std::string get_request(std::string_view path, std::string_view extra_headers) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", path, extra_headers);
}

std::string post_request(std::uint16_t port, std::string_view path, std::string_view body,
                         const std::vector<net::Header>& headers) {
    std::string out = fmt::format("POST {} HTTP/1.1\r\nhost: 127.0.0.1:{}\r\n", path, port);
    for (const auto& h : headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
    // Content-Length comes from the body's size, e.g. a 17-byte body gives "content-length: 17"; a
    // length passed in `headers` would appear as a second field.
    out += fmt::format("content-length: {}\r\nconnection: close\r\n\r\n", body.size());
    out.append(body);
    return out;
}

std::optional<std::string> first_header(const std::vector<net::Header>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (ascii_iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::size_t count_headers(const std::vector<net::Header>& headers, std::string_view name) {
    const auto named = [&](const net::Header& h) { return ascii_iequals(h.name, name); };
    return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), named));
}

std::optional<std::string> RawResponse::header(std::string_view name) const { return first_header(headers, name); }

std::size_t RawResponse::header_count(std::string_view name) const { return count_headers(headers, name); }

bool read_response_head(RawClient& client, RawResponse& response) {
    std::size_t head_end;
    // Receives until the blank line is buffered; an ended connection or a time-out returns false
    // and leaves status 0.
    while ((head_end = client.buffered().find("\r\n\r\n")) == std::string_view::npos) {
        if (!client.receive_more()) return false;
    }
    response.head = client.take(head_end + 4);
    std::string_view head(response.head.data(), head_end);
    // The status is the three characters after "HTTP/1.1 ", e.g. "HTTP/1.1 404 Not Found" gives
    // 404; a head shorter than 12 characters keeps 0.
    if (head.size() >= 12) response.status = std::stoi(std::string(head.substr(9, 3)));
    const auto status_end = head.find("\r\n");
    // Header lines start after the status line; a head that is only a status line yields no
    // headers.
    std::string_view rest = status_end == std::string_view::npos ? std::string_view() : head.substr(status_end + 2);
    while (!rest.empty()) {
        const auto eol = rest.find("\r\n");
        const std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
        const auto colon = line.find(':');
        // A line without a colon becomes a header named by the whole lower-cased line, with an
        // empty value.
        std::string name = ascii_lower_copy(line.substr(0, colon));
        const std::string_view value =
            colon == std::string_view::npos ? std::string_view() : trim_blanks(line.substr(colon + 1));
        if (name == "content-length") response.content_length = std::stoull(std::string(value));
        // Chunked is found anywhere in the value, so "gzip, chunked" counts too.
        if (name == "transfer-encoding" && ascii_lower_copy(value).find("chunked") != std::string::npos) {
            response.chunked = true;
        }
        response.headers.push_back({std::move(name), std::string(value)});
    }
    return true;
}

std::optional<std::string> read_response_chunk(RawClient& client, RawResponse& response) {
    std::size_t eol;
    while ((eol = client.buffered().find("\r\n")) == std::string_view::npos) {
        if (!client.receive_more()) return std::nullopt;
    }
    // The size line is read as hex, e.g. "1a" gives 26; parsing stops at the first non-hex
    // character.
    const std::size_t size = std::stoull(std::string(client.buffered().substr(0, eol)), nullptr, 16);
    const std::size_t start = eol + 2;
    // Nothing is taken until the size line, the data and the CRLF after it are all buffered, so a
    // break-off leaves the buffer as it was.
    while (client.buffered().size() < start + size + 2) {
        if (!client.receive_more()) return std::nullopt;
    }
    client.take(start);
    std::string chunk = client.take(size);
    client.take(2);
    // The final chunk "0\r\n\r\n" is consumed by the three takes above: "0\r\n", no data, then
    // "\r\n".
    if (size == 0) {
        response.complete = true;
        return std::nullopt;
    }
    response.body += chunk;
    return chunk;
}

void read_response_body(RawClient& client, RawResponse& response) {
    if (response.chunked) {
        while (read_response_chunk(client, response)) {
        }
        return;
    }
    // With neither chunked nor Content-Length, want is 0: the body stays empty and complete is set
    // at once.
    const std::size_t want = response.content_length.value_or(0);
    while (client.buffered().size() < want && client.receive_more()) {
    }
    // When the connection ends or times out early, complete stays false and the body holds what
    // arrived.
    response.complete = client.buffered().size() >= want;
    response.body = client.take(std::min(want, client.buffered().size()));
}

RawResponse read_response(RawClient& client) {
    RawResponse response;
    if (read_response_head(client, response)) read_response_body(client, response);
    return response;
}

std::pair<std::string, std::string> read_whole(RawClient& client) {
    RawResponse response = read_response(client);
    if (!response.complete) throw std::runtime_error("connection ended before the whole answer");
    return {normalize_date(response.head), std::move(response.body)};
}

std::string normalize_date(const std::string& head) {
    // Compiled once; only a lower-case "date:" name with an exact IMF-fixdate matches, and other
    // forms stay as they are.
    static const std::regex date(
        "date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
    return std::regex_replace(head, date, "date: <DATE>\r\n");
}

RawResponse raw_exchange(std::uint16_t port, std::string_view request_bytes, std::chrono::milliseconds limit) {
    std::unique_ptr<RawClient> client;
    try {
        client = std::make_unique<RawClient>(port);
    } catch (const std::runtime_error&) {
        return {};
    }
    // Replaces the 10 s receive time-out that RawClient sets.
    client->set_receive_timeout(limit);
    client->send(request_bytes);
    return read_response(*client);
}

RawResponse raw_post(std::uint16_t port, std::string_view path, std::string_view body,
                     const std::vector<net::Header>& headers) {
    return raw_exchange(port, post_request(port, path, body, headers));
}

RawResponse raw_get(std::uint16_t port, std::string_view path) {
    return raw_exchange(port,
                        fmt::format("GET {} HTTP/1.1\r\nhost: 127.0.0.1:{}\r\nconnection: close\r\n\r\n", path, port));
}

void raw_post_and_leave(std::uint16_t port, std::string_view path, std::string_view body,
                        const std::vector<net::Header>& headers, std::chrono::milliseconds stay) {
    RawClient client(port);
    client.send(post_request(port, path, body, headers));
    // Holds the connection open without reading; the client's destructor closes it on return.
    std::this_thread::sleep_for(stay);
}

RawStream::RawStream(std::uint16_t port, std::string_view path, std::string_view body)
    : client_(std::make_unique<RawClient>(port)) {
    // The result of reading the head is not kept: a head that never comes leaves response().status
    // at 0.
    client_->set_receive_timeout(std::chrono::seconds(30));
    client_->send(post_request(port, path, body, {{"content-type", "application/json"}}));
    read_response_head(*client_, response_);
}

}  // namespace quorvell::test
