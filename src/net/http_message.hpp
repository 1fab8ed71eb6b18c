// The message types that the HTTP client, its engine and the server share: a header, the
// client's request and options, and the one lookup of a header by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvell::net {

struct Header {
    std::string name;   // lower case in answers; sent as given in requests
    std::string value;  // raw bytes
};

// Unset values keep curl's defaults. A zero time-out fails every call at once; values too large
// for curl mean "no limit" (time-outs) or the largest value the system takes (keep-alive).
struct ClientOptions {
    // Overall time-out of one call, from connecting until the body has been read to its end.
    std::optional<std::chrono::seconds> timeout = std::nullopt;
    std::optional<std::chrono::seconds> connect_timeout = std::nullopt;
    // Pooled idle connections are closed after this age.
    std::optional<std::chrono::seconds> pool_idle_timeout = std::nullopt;
    // Idle time before the first probe and the interval between probes.
    std::optional<std::chrono::seconds> tcp_keepalive = std::nullopt;
};

// Nothing is sent that is not here, apart from Host and Content-Length: no Accept, Expect,
// User-Agent or default content type (a JSON body needs its content-type header from the
// caller). A header name that is not a token, or a value holding a control character other
// than TAB, is a Builder error.
struct ClientRequest {
    std::string method = "POST";
    std::string url;
    std::vector<Header> headers;  // in order, duplicates kept; an empty value is sent empty
    std::string body;
};

// The first value of a header, its name compared without regard to case.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name);

}  // namespace quorvell::net
