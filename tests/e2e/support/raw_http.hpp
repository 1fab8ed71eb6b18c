// A small blocking HTTP/1.1 client on a plain socket, so that tests see exactly what the gateway
// writes: status, every header as sent, the body with chunked framing removed, and whether the
// body ended regularly.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"

namespace quorvell::e2e {

struct RawResponse {
    int status = 0;
    std::vector<net::Header> headers;  // names lower-cased, values as sent
    std::string body;                  // de-chunked
    std::vector<std::string> chunks;   // the chunks of a chunked body, as framed
    bool chunked = false;
    bool complete = false;  // Content-Length reached, or the final chunk arrived

    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

// Sends the bytes as given and reads one answer.
RawResponse raw_exchange(std::uint16_t port, std::string_view request_bytes,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

// A POST with the given headers (Host, Content-Length and Connection: close are added).
RawResponse raw_post(std::uint16_t port, std::string_view path, std::string_view body,
                     const std::vector<net::Header>& headers = {{"content-type", "application/json"}});
RawResponse raw_get(std::uint16_t port, std::string_view path);
// Sends the POST, waits `stay` without reading, then closes the connection.
void raw_post_and_leave(std::uint16_t port, std::string_view path, std::string_view body,
                        const std::vector<net::Header>& headers, std::chrono::milliseconds stay);

// A streamed answer read chunk by chunk as it arrives.
class RawStream {
public:
    // Sends a JSON POST and reads the answer's head.
    RawStream(std::uint16_t port, std::string_view path, std::string_view body);
    ~RawStream();

    const RawResponse& response() const { return response_; }
    // The next chunk; nothing at the end of the body (response().complete) or when it broke off.
    std::optional<std::string> next_chunk();
    void close();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
    RawResponse response_;
};

}  // namespace quorvell::e2e
