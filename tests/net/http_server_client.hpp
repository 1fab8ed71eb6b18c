// The raw client of the server tests, and the request and head helpers they share.
#pragma once

#include <regex>
#include <string>
#include <string_view>

#include "support/raw_client.hpp"

namespace quorvell::net::testing {

using support::RawClient;

inline std::string get_request(std::string_view path, std::string_view extra_headers = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) + "\r\n";
}

// Replaces a well-formed IMF-fixdate date header with "date: <DATE>" so heads compare exactly.
inline std::string normalize_date(const std::string& head) {
    static const std::regex date(
        "date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
    return std::regex_replace(head, date, "date: <DATE>\r\n");
}

// Reads one whole response whose head carries content-length; returns head (date normalized)
// and body.
inline std::pair<std::string, std::string> read_whole(RawClient& client) {
    std::string head = client.read_head();
    auto at = head.find("content-length: ");
    std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    return {normalize_date(head), client.read_exact(length)};
}

}  // namespace quorvell::net::testing
