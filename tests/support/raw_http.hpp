// HTTP/1.1 over the raw client, so that tests see exactly what a server writes: the texts of the
// requests they send, and one reader of answers that gives the head as sent, the status, every
// header, the body with chunked framing removed, and whether the body ended regularly.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.hpp"
#include "support/raw_client.hpp"

namespace quorvell::test {

// ---- requests ----------------------------------------------------------------------------------

// "GET <path> HTTP/1.1" with Host and the given header lines (each ending in CRLF).
std::string get_request(std::string_view path, std::string_view extra_headers = "");

// A POST with the given headers; Host, Content-Length and Connection: close are added.
std::string post_request(std::uint16_t port, std::string_view path, std::string_view body,
                         const std::vector<net::Header>& headers);

// ---- answers -----------------------------------------------------------------------------------

struct RawResponse {
    int status = 0;                    // 0 when no head came
    std::string head;                  // the head as sent, through its blank line
    std::vector<net::Header> headers;  // names lower-cased, values without blanks at either end
    std::string body;                  // de-chunked
    bool chunked = false;
    std::optional<std::size_t> content_length;
    bool complete = false;  // Content-Length reached, or the final chunk arrived

    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

// Reading one answer from what the client receives, leaving whatever follows it buffered in the
// client for the next answer. None of these throws: a connection that ends (or a receive that
// times out) first leaves status 0, or complete false with the body received so far.
bool read_response_head(RawClient& client, RawResponse& response);
// The next chunk of a chunked body; nothing at its end (complete set) or when it broke off.
std::optional<std::string> read_response_chunk(RawClient& client, RawResponse& response);
void read_response_body(RawClient& client, RawResponse& response);
RawResponse read_response(RawClient& client);

// One whole answer: its head with the date header's value replaced (see normalize_date) and its
// body. Throws when the connection ends before the answer does.
std::pair<std::string, std::string> read_whole(RawClient& client);

// Replaces a well-formed IMF-fixdate date header with "date: <DATE>" so heads compare exactly.
std::string normalize_date(const std::string& head);

// ---- exchanges on a connection of their own ----------------------------------------------------

// Sends the bytes as given and reads one answer; status 0 when the connection fails.
RawResponse raw_exchange(std::uint16_t port, std::string_view request_bytes,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));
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

    const RawResponse& response() const { return response_; }
    // The next chunk; nothing at the end of the body (response().complete) or when it broke off.
    std::optional<std::string> next_chunk() { return read_response_chunk(*client_, response_); }
    void close() { client_->close(); }

private:
    std::unique_ptr<RawClient> client_;
    RawResponse response_;
};

// The first value of the header named `name` (compared without regard to ASCII case), and how
// many there are.
std::optional<std::string> first_header(const std::vector<net::Header>& headers, std::string_view name);
std::size_t count_headers(const std::vector<net::Header>& headers, std::string_view name);

}  // namespace quorvell::test
