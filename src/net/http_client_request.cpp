// What is checked before a request goes out (URL, header syntax) and the texts of a failed
// transfer, built from curl's result in the wording of the usual client errors.
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "net/http_client_detail.hpp"
#include "util/ascii.hpp"

namespace quorvell::net {

std::chrono::seconds saturating_seconds(std::uint64_t seconds) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(seconds, kMax)));
}

}  // namespace quorvell::net

namespace quorvell::net::detail {
namespace {

HttpError builder(std::optional<std::string> url, std::string cause) {
    return HttpError(HttpErrorKind::Builder, std::move(url), {std::move(cause)});
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Percent-encodes what may not stand raw in a path or query (controls, blanks, quotes, angle
// brackets, non-ASCII bytes); everything else, existing escapes included, stays as written.
std::string encode_path(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`') {
            out += fmt::format("%{:02X}", b);
        } else {
            out += c;
        }
    }
    return out;
}

const char* url_error_text(CURLUcode code) {
    switch (code) {
        case CURLUE_BAD_PORT_NUMBER: return "invalid port number";
        case CURLUE_NO_HOST: return "empty host";
        case CURLUE_BAD_IPV6: return "invalid IPv6 address";
        case CURLUE_BAD_HOSTNAME: return "invalid domain character";
        default: return "invalid URL";
    }
}

struct UrlHandle {
    CURLU* handle = curl_url();
    ~UrlHandle() { curl_url_cleanup(handle); }
};

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

}  // namespace

std::expected<std::string, HttpError> normalize_url(std::string_view url) {
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);

    auto colon = url.find(':');
    bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                      is_ascii_letter(url.front()) &&
                      std::all_of(url.begin(), url.begin() + colon, is_scheme_char);
    if (!has_scheme) return std::unexpected(builder(std::nullopt, "relative URL without a base"));
    std::string scheme = ascii_lower_copy(url.substr(0, colon));
    if (scheme != "http" && scheme != "https")
        return std::unexpected(builder(std::string(url), "URL scheme is not allowed"));

    // Any run of slashes may follow the scheme of a web URL; the authority ends at the path.
    std::string_view rest = url.substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    auto authority_end = rest.find_first_of("/?#\\");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    auto host_start = authority.rfind('@');
    std::string_view host_port = host_start == std::string_view::npos ? authority : authority.substr(host_start + 1);
    if (host_port.empty() || host_port.front() == ':') return std::unexpected(builder(std::nullopt, "empty host"));
    for (unsigned char c : authority) {
        if (c <= 0x20 || c == 0x7F) return std::unexpected(builder(std::nullopt, "invalid domain character"));
    }
    // curl decodes percent escapes in a host after this check would have seen them: "%7F" would
    // reach the request as a raw byte, "%30" as the host 0. A host is written as it is meant
    // (an IPv6 zone inside brackets aside).
    std::string_view host_only = host_port;
    if (const auto close = host_only.find(']'); host_only.starts_with('[') && close != std::string_view::npos)
        host_only.remove_prefix(close + 1);
    if (host_only.find('%') != std::string_view::npos)
        return std::unexpected(builder(std::nullopt, "invalid domain character"));

    // A backslash ends the authority here; curl would read on past it and take what came
    // before an '@' after it for the user. Sent as the slash it stands for, both read the same
    // host.
    std::string path = encode_path(tail);
    if (path.starts_with('\\')) path.front() = '/';
    std::string candidate = scheme + "://" + std::string(authority) + path;
    UrlHandle parsed;
    if (!parsed.handle) return std::unexpected(builder(std::nullopt, "invalid URL"));
    if (CURLUcode rc = curl_url_set(parsed.handle, CURLUPART_URL, candidate.c_str(), 0); rc != CURLUE_OK)
        return std::unexpected(builder(std::nullopt, url_error_text(rc)));
    CurlText host;
    if (curl_url_get(parsed.handle, CURLUPART_HOST, &host.text, 0) == CURLUE_OK && host.text) {
        std::string lowered = ascii_lower_copy(host.text);
        curl_url_set(parsed.handle, CURLUPART_HOST, lowered.c_str(), 0);
    }
    CurlText out;
    if (curl_url_get(parsed.handle, CURLUPART_URL, &out.text, CURLU_NO_DEFAULT_PORT) != CURLUE_OK || !out.text)
        return std::unexpected(builder(std::nullopt, "invalid URL"));
    return std::string(out.text);
}

std::optional<HttpError> check_headers(const std::vector<Header>& headers) {
    for (const auto& header : headers) {
        if (header.name.empty() ||
            !std::all_of(header.name.begin(), header.name.end(),
                         [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
            return builder(std::nullopt, "invalid HTTP header name");
        // A line break here would start a header (or a request) of its own on the wire.
        if (std::any_of(header.value.begin(), header.value.end(), is_header_control))
            return builder(std::nullopt, "failed to parse header value");
    }
    return std::nullopt;
}

std::string os_error_text(long code) {
    char buffer[256];
    const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, code);
}

HttpError shut_down_error(const std::string& url, bool head_received) {
    if (head_received)
        return HttpError(HttpErrorKind::Body, url, {"error reading a body from connection", "the HTTP client was shut down"});
    return HttpError(HttpErrorKind::Request, url, {"client error (SendRequest)", "the HTTP client was shut down"});
}

HttpError body_limit_error(const std::string& url) {
    return HttpError(HttpErrorKind::Body, url, {"error reading a body from connection", "length limit exceeded"});
}

HttpError error_from_outcome(const std::string& url, const CurlOutcome& o) {
    using K = HttpErrorKind;
    const std::string os = o.os_errno > 0 ? os_error_text(o.os_errno) : std::string();

    if (o.head_received) {
        const std::string reading = "error reading a body from connection";
        switch (o.code) {
            case CURLE_OPERATION_TIMEDOUT:
                return HttpError(K::Body, url, {"operation timed out"}, false, true);
            case CURLE_RECV_ERROR:
                if (!os.empty()) return HttpError(K::Body, url, {reading, os});
                [[fallthrough]];
            case CURLE_PARTIAL_FILE:
            case CURLE_GOT_NOTHING:
                return HttpError(K::Body, url, {reading, "end of file before message completed"});
            default:
                return HttpError(K::Body, url, {reading, o.message});
        }
    }

    const std::string connect = "client error (Connect)";
    const std::string send = "client error (SendRequest)";
    switch (o.code) {
        case CURLE_COULDNT_CONNECT:
            if (!os.empty()) return HttpError(K::Request, url, {connect, "tcp connect error: " + os, os}, true);
            return HttpError(K::Request, url, {connect, o.message}, true);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: {
            // curl does not pass on the resolver's own code; "not known" is what a missing name gives.
            std::string lookup = std::string("failed to lookup address information: ") + gai_strerror(EAI_NONAME);
            return HttpError(K::Request, url, {connect, "dns error: " + lookup, lookup}, true);
        }
        case CURLE_OPERATION_TIMEDOUT:
            if (!o.request_sent && o.connect_timeout_first)
                return HttpError(K::Request, url, {connect, "operation timed out"}, true, true);
            return HttpError(K::Request, url, {"operation timed out"}, false, true);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            if (!os.empty()) return HttpError(K::Request, url, {send, "connection error: " + os, os});
            [[fallthrough]];
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return HttpError(K::Request, url, {send, "connection closed before message completed"});
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
        case CURLE_PROXY:
            return HttpError(K::Request, url, {connect, o.message}, true);
        default:
            return HttpError(K::Request, url, {send, o.message});
    }
}

}  // namespace quorvell::net::detail
