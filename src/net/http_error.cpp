/*
 * Turns an HttpError into text: display() gives the kind's phrase and the masked URL, debug() a
 * one-line record with the kind's name, quoted URL and causes and the set flags, and
 * format_error_chain() appends the causes to display(). Two switches map each kind to a phrase and
 * to its enumerator name.
 */
#include "net/http_error.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace quorvell::net {
namespace {

const char* kind_text(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::Builder: return "builder error";
        case HttpErrorKind::Request: return "error sending request";
        case HttpErrorKind::Redirect: return "error following redirect";
        case HttpErrorKind::Status: return "HTTP status error";
        case HttpErrorKind::Body: return "request or response body error";
        case HttpErrorKind::Decode: return "error decoding response body";
        case HttpErrorKind::Upgrade: return "error upgrading connection";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "error";
}

const char* kind_name(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::Builder: return "Builder";
        case HttpErrorKind::Request: return "Request";
        case HttpErrorKind::Redirect: return "Redirect";
        case HttpErrorKind::Status: return "Status";
        case HttpErrorKind::Body: return "Body";
        case HttpErrorKind::Decode: return "Decode";
        case HttpErrorKind::Upgrade: return "Upgrade";
    }
    return "Unknown";
}

}  // namespace

std::string HttpError::display() const {
    std::string out = kind_text(kind_);
    if (url_) {
        out += " for url (";
        out += mask_url(*url_);
        out += ')';
    }
    return out;
}

std::string HttpError::debug() const {
    // The doubled brace is fmt's escape for a literal "{".
    std::string out = fmt::format("HttpError {{ kind: {}", kind_name(kind_));
    if (url_) out += fmt::format(", url: {}", quote_debug(mask_url(*url_)));
    if (!causes_.empty()) {
        out += ", causes: [";
        // The separator goes before every cause but the first, so two causes give [a, b].
        for (std::size_t i = 0; i < causes_.size(); ++i) {
            if (i) out += ", ";
            out += quote_debug(causes_[i]);
        }
        out += ']';
    }
    if (connect_) out += ", connect: true";
    if (timeout_) out += ", timeout: true";
    out += " }";
    return out;
}

std::string format_error_chain(const HttpError& error) {
    std::string out = error.display();
    for (const auto& cause : error.causes()) {
        // Unlike debug(), causes are appended unquoted, e.g. "error sending request → a → b".
        out += " \u2192 ";
        out += cause;
    }
    return out;
}

}  // namespace quorvell::net
