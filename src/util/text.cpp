/*
 * Escapes text for debug output, finds and masks the user information of URLs, and names HTTP
 * status codes. escape_debug walks the text with decode_utf8 and quote_debug wraps its result in
 * quotes; mask_url chains url_authority_start and split_url_authority and splices "***" over the
 * user information; status_text falls back to a fixed phrase when reason_phrase has none.
 */
#include "util/text.hpp"
#include "util/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fmt/format.h>

namespace quorvell {
namespace {

// Characters that a debug rendering writes as escapes although they are valid: controls and the
// invisible formatting characters.
bool is_unprintable(char32_t cp) {
    // These are code points, not bytes: escape_debug calls this only after decoding, so 0x80-0x9F
    // here are two-byte C1 controls, never raw bytes.
    if (cp < 0x20 || cp == 0x7F) return true;
    if (cp >= 0x80 && cp <= 0x9F) return true;
    if (cp == 0xAD || cp == 0x61C || cp == 0x180E) return true;
    if (cp >= 0x200B && cp <= 0x200F) return true;
    if (cp >= 0x2028 && cp <= 0x202E) return true;
    if (cp >= 0x2060 && cp <= 0x206F) return true;
    if (cp == 0xFEFF) return true;
    if (cp >= 0xFFF0 && cp <= 0xFFFB) return true;
    if (cp >= 0xE0000 && cp <= 0xE0FFF) return true;
    return false;
}

}  // namespace

std::string escape_debug(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    std::size_t i = 0;
    while (i < text.size()) {
        auto [cp, len] = decode_utf8(text, i);
        // Length 0 means no valid sequence starts here; only this one byte is escaped, as \x with
        // two upper-case hex digits (0xFF gives \xFF), and decoding resumes at the next byte, so
        // one bad byte never swallows valid text after it.
        if (len == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (is_unprintable(cp)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                } else {
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    return out;
}

std::string quote_debug(std::string_view text) {
    std::string out = "\"";
    out += escape_debug(text);
    out += '"';
    return out;
}

std::optional<std::size_t> url_authority_start(std::string_view url) {
    // The client trims controls and blanks around a URL before it reads one.
    std::size_t begin = 0;
    while (begin < url.size() && static_cast<unsigned char>(url[begin]) <= 0x20) ++begin;
    // begin is added back to the result below, so the returned offset indexes the untrimmed url.
    url.remove_prefix(begin);
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto is_scheme_char = [&](char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
    const auto colon = url.find(':');
    // The scheme is whatever precedes the first colon; a text with no colon, an empty scheme or
    // one not starting with a letter has no authority.
    if (colon == std::string_view::npos || colon == 0 || !is_letter(url.front())) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        if (!is_scheme_char(url[i])) return std::nullopt;
    }
    std::size_t start = colon + 1;
    while (start < url.size() && (url[start] == '/' || url[start] == '\\')) ++start;
    return begin + start;
}

UrlAuthority split_url_authority(std::string_view rest) {
    UrlAuthority parts;
    // Without a '/', find gives npos and substr takes all of rest as the authority.
    std::string_view authority = rest.substr(0, rest.find('/'));
    // rfind picks the last '@', so an '@' inside a password stays in user_info: "a:b@c@host" gives
    // user_info "a:b@c" and host_port "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        parts.user_info = authority.substr(0, at);
        authority.remove_prefix(at + 1);
    }
    parts.host_port = authority;
    std::size_t after_host = 0;
    // Colons inside an IPv6 literal belong to the address, so the port search starts after ']'; an
    // unclosed '[' leaves no port.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        after_host = close == std::string_view::npos ? authority.size() : close + 1;
    }
    const auto colon = authority.find(':', after_host);
    // With a colon after the brackets, the last colon splits host from port: "[::1]:8080" gives
    // host "[::1]" and port "8080"; with none, substr(0, npos) keeps the whole authority as host.
    const auto last_colon = colon == std::string_view::npos ? colon : authority.rfind(':');
    parts.host = authority.substr(0, last_colon);
    if (last_colon != std::string_view::npos) parts.port = authority.substr(last_colon + 1);
    return parts;
}

std::string mask_url(std::string_view url) {
    const auto start = url_authority_start(url);
    if (!start) return std::string(url);
    const auto parts = split_url_authority(url.substr(*start));
    // No '@' before the first '/' means nothing to hide, so the URL comes back unchanged.
    if (!parts.user_info) return std::string(url);
    std::string out(url.substr(0, *start));
    out += "***";
    out += url.substr(*start + parts.user_info->size());
    return out;
}

// Codes outside the table, such as 599 or a negative value, give nullptr rather than an empty
// phrase, which status_text tests for.
const char* reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

std::string status_text(int status) {
    const char* phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase ? phrase : "<unknown status code>");
}

}  // namespace quorvell
