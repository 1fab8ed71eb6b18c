// The HTTP client's error: what kind of failure, for which URL, and the chain of causes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvell::net {

enum class HttpErrorKind { Builder, Request, Redirect, Status, Body, Decode, Upgrade };

class HttpError {
public:
    HttpError() = default;
    HttpError(HttpErrorKind kind, std::optional<std::string> url, std::vector<std::string> causes,
              bool connect = false, bool timeout = false)
        : kind_(kind), url_(std::move(url)), causes_(std::move(causes)), connect_(connect), timeout_(timeout) {}

    HttpErrorKind kind() const { return kind_; }

    // One line: "error sending request for url (http://127.0.0.1:9/v1/chat/completions)";
    // the kind texts are "builder error", "error sending request", "request or response body
    // error", "error decoding response body", "error following redirect", "error upgrading
    // connection". User information in the URL is masked.
    std::string display() const;
    // One line for debugging; never contains request headers.
    std::string debug() const;

    // The display texts of the causes, outermost first.
    const std::vector<std::string>& causes() const { return causes_; }
    const std::optional<std::string>& url() const { return url_; }

    bool is_connect() const { return connect_; }
    bool is_timeout() const { return timeout_; }
    bool is_body() const { return kind_ == HttpErrorKind::Body; }
    bool is_decode() const { return kind_ == HttpErrorKind::Decode; }

private:
    HttpErrorKind kind_ = HttpErrorKind::Request;
    std::optional<std::string> url_;
    std::vector<std::string> causes_;
    bool connect_ = false;
    bool timeout_ = false;
};

// display(), then " → " and each cause in turn.
std::string format_error_chain(const HttpError& error);

}  // namespace quorvell::net
