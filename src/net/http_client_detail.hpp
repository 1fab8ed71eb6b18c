// Inside the HTTP client: the limits and the pure helpers (URL check, header check, error texts)
// that the tests exercise directly. No Asio and no engine here; see http_client_engine.hpp.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "net/http_error.hpp"
#include "net/http_message.hpp"

namespace quorvell::net::detail {

// Unread body bytes above which the transfer is paused until the reader catches up.
inline constexpr std::size_t kPauseThreshold = 256 * 1024;

// The most that bytes() and text() read of one answer: far above any real completion, low enough
// that a back end streaming without end cannot take the process's memory with it.
inline constexpr std::size_t kWholeBodyLimit = 64 * 1024 * 1024;

// The absolute http(s) URL as it is sent and shown in errors (scheme and host in lower case, an
// empty path as "/", a default port left out), or the Builder error of a URL that is not one.
std::expected<std::string, HttpError> normalize_url(std::string_view url);

// A Builder error for a header name or value that cannot go on the wire as given.
std::optional<HttpError> check_headers(const std::vector<Header>& headers);

// True for a byte that may not stand in a header value: the controls other than TAB, and DEL.
inline bool is_header_control(char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
}

// What curl reports about a failed transfer, reduced to what the error texts depend on.
struct CurlOutcome {
    CURLcode code = CURLE_OK;
    long os_errno = 0;
    bool request_sent = false;   // the request left: any time-out now is not a connect one
    bool head_received = false;  // the failure concerns the body
    // A connect time-out is set and fires no later than the overall one.
    bool connect_timeout_first = false;
    std::string message;  // curl's own text for the failure
};

HttpError error_from_outcome(const std::string& url, const CurlOutcome& outcome);

// "Connection refused (os error 111)".
std::string os_error_text(long code);

// The failure of every call still in flight when its client or its event loop goes away.
HttpError shut_down_error(const std::string& url, bool head_received);

// The failure of a whole-body read that passed kWholeBodyLimit.
HttpError body_limit_error(const std::string& url);

}  // namespace quorvell::net::detail
