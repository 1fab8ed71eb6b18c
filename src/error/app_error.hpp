// The application error: twelve kinds, each with a display text, an HTTP status and a code.
#pragma once

#include <optional>
#include <string_view>
#include <string>
#include <variant>

#include "config/config.hpp"
#include "json/error.hpp"
#include "net/http_error.hpp"
#include "util/io_error.hpp"

namespace quorvell {

class AppError {
public:
    enum class Kind {
        Config, Http, Json, Llm, Intent, Image, Io, Timeout, InvalidRequest, Upstream, Routing, ToolExecution
    };

    static AppError config(ConfigError error);
    static AppError http(net::HttpError error);
    static AppError json(json::Error error);
    static AppError io(IoError error);
    // Every text kind (Llm, Intent, Image, Timeout, InvalidRequest, Upstream, Routing, ToolExecution).
    static AppError text(Kind kind, std::string text);

    static AppError llm(std::string t) { return text(Kind::Llm, std::move(t)); }
    static AppError intent(std::string t) { return text(Kind::Intent, std::move(t)); }
    static AppError timeout(std::string t) { return text(Kind::Timeout, std::move(t)); }
    static AppError upstream(std::string t) { return text(Kind::Upstream, std::move(t)); }

    AppError(AppError&&) = default;
    AppError& operator=(AppError&&) = default;
    AppError(const AppError&) = delete;
    AppError& operator=(const AppError&) = delete;

    Kind kind() const { return kind_; }
    // "Upstream error: ...", "Configuration error: Invalid configuration: ...", ...
    std::string display() const;
    // Kind name, then the payload's debug form in parentheses: Config(Validation("...")).
    std::string debug() const;
    int status() const;
    // "UPSTREAM_ERROR", ..., "INVALID_REQUEST".
    const char* code() const;
    // The display text of the wrapped cause (Config, Http, Json, Io), or nothing.
    std::optional<std::string> source_display() const;
    // {"error":{"code":"...","message":"..."}}: error_body(code(), display()).
    std::string body() const;

    const std::string& text() const { return text_; }
    const net::HttpError* http_error() const { return std::get_if<net::HttpError>(&payload_); }
    const ConfigError* config_error() const { return std::get_if<ConfigError>(&payload_); }

private:
    AppError() = default;
    Kind kind_ = Kind::Upstream;
    std::string text_;
    std::variant<std::monostate, ConfigError, net::HttpError, json::Error, IoError> payload_;
};

// The JSON error body: {"error":{"code":<code>,"message":<message>}}, compact, keys in ascending
// order. Every error answer of the gateway has this shape.
std::string error_body(std::string_view code, std::string_view message);

// The kind's name as the debug form prints it ("Config", ..., "ToolExecution").
const char* kind_name(AppError::Kind kind);

}  // namespace quorvell
