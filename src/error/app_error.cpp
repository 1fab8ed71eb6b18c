/*
 * Builds and renders the gateway's application error. An AppError can be made only through the
 * static factories, since its default constructor is private. Each factory fixes a kind and fills
 * either the payload variant, for a wrapped config, HTTP, JSON or IO error, or the text field, for
 * every other kind. display, debug and source_display look at the payload first and fall back to
 * the text, while status, code and the message prefix depend on the kind alone.
 */
#include "error/app_error.hpp"

#include <fmt/format.h>

#include "json/value.hpp"
#include "util/text.hpp"

namespace quorvell {

const char* kind_name(AppError::Kind kind) {
    switch (kind) {
        case AppError::Kind::Config: return "Config";
        case AppError::Kind::Http: return "Http";
        case AppError::Kind::Json: return "Json";
        case AppError::Kind::Llm: return "Llm";
        case AppError::Kind::Intent: return "Intent";
        case AppError::Kind::Image: return "Image";
        case AppError::Kind::Io: return "Io";
        case AppError::Kind::Timeout: return "Timeout";
        case AppError::Kind::InvalidRequest: return "InvalidRequest";
        case AppError::Kind::Upstream: return "Upstream";
        case AppError::Kind::Routing: return "Routing";
        case AppError::Kind::ToolExecution: return "ToolExecution";
    }
    // Reached only for a value outside the twelve enumerators, for example one made by casting an
    // integer.
    return "Unknown";
}

namespace {

const char* prefix_of(AppError::Kind kind) {
    switch (kind) {
        case AppError::Kind::Config: return "Configuration error: ";
        case AppError::Kind::Http: return "HTTP request error: ";
        case AppError::Kind::Json: return "JSON error: ";
        case AppError::Kind::Llm: return "LLM inference error: ";
        case AppError::Kind::Intent: return "Intent classification error: ";
        case AppError::Kind::Image: return "Image processing error: ";
        case AppError::Kind::Io: return "IO error: ";
        case AppError::Kind::Timeout: return "Timeout error: ";
        case AppError::Kind::InvalidRequest: return "Invalid request: ";
        case AppError::Kind::Upstream: return "Upstream error: ";
        case AppError::Kind::Routing: return "Routing error: ";
        case AppError::Kind::ToolExecution: return "Tool execution error: ";
    }
    // An out-of-range kind gets an empty prefix, so display then shows the bare inner text.
    return "";
}

}  // namespace

// Each payload factory stores the kind and moves the wrapped error into the variant. text_ stays
// empty, so display and debug render the payload's own forms.
AppError AppError::config(ConfigError error) {
    AppError e;
    e.kind_ = Kind::Config;
    e.payload_ = std::move(error);
    return e;
}

AppError AppError::http(net::HttpError error) {
    AppError e;
    e.kind_ = Kind::Http;
    e.payload_ = std::move(error);
    return e;
}

AppError AppError::json(json::Error error) {
    AppError e;
    e.kind_ = Kind::Json;
    e.payload_ = std::move(error);
    return e;
}

AppError AppError::io(IoError error) {
    AppError e;
    e.kind_ = Kind::Io;
    e.payload_ = std::move(error);
    return e;
}

// The payload stays monostate, so display and debug fall through to text_. Any kind is accepted
// here, including the four wrapped kinds, which then render as their prefix plus the text.
AppError AppError::text(Kind kind, std::string text) {
    AppError e;
    e.kind_ = kind;
    e.text_ = std::move(text);
    return e;
}

// The prefix is chosen by kind, then the first payload alternative that is held supplies the text,
// else text_. For example, upstream("bad reply") gives "Upstream error: bad reply".
std::string AppError::display() const {
    std::string out = prefix_of(kind_);
    if (auto* c = std::get_if<ConfigError>(&payload_)) {
        out += c->display();
    } else if (auto* h = std::get_if<net::HttpError>(&payload_)) {
        out += h->display();
    } else if (auto* j = std::get_if<json::Error>(&payload_)) {
        out += j->display();
    } else if (auto* io = std::get_if<IoError>(&payload_)) {
        out += io->display();
    } else {
        out += text_;
    }
    return out;
}

// Unlike display, this adds no prefix: the kind name wraps the inner debug form, and plain text
// goes through quote_debug. So timeout("t") gives "Timeout(", then quote_debug's form of t, then
// ")".
std::string AppError::debug() const {
    std::string inner;
    if (auto* c = std::get_if<ConfigError>(&payload_)) {
        inner = c->debug();
    } else if (auto* h = std::get_if<net::HttpError>(&payload_)) {
        inner = h->debug();
    } else if (auto* j = std::get_if<json::Error>(&payload_)) {
        inner = j->debug();
    } else if (auto* io = std::get_if<IoError>(&payload_)) {
        inner = io->debug();
    } else {
        inner = quote_debug(text_);
    }
    return fmt::format("{}({})", kind_name(kind_), inner);
}

// The status depends only on the kind, never on the payload. Json and InvalidRequest give 400,
// Image gives 422, Http, Llm and Upstream give 502, Timeout gives 504, and the rest give 500, as
// does an out-of-range kind.
int AppError::status() const {
    switch (kind_) {
        case Kind::Config: return 500;
        case Kind::Http: return 502;
        case Kind::Json: return 400;
        case Kind::Llm: return 502;
        case Kind::Intent: return 500;
        case Kind::Image: return 422;
        case Kind::Io: return 500;
        case Kind::Timeout: return 504;
        case Kind::InvalidRequest: return 400;
        case Kind::Upstream: return 502;
        case Kind::Routing: return 500;
        case Kind::ToolExecution: return 500;
    }
    return 500;
}

// This code sits next to display() in the JSON body; an out-of-range kind gives an empty code.
const char* AppError::code() const {
    switch (kind_) {
        case Kind::Config: return "CONFIG_ERROR";
        case Kind::Http: return "HTTP_ERROR";
        case Kind::Json: return "JSON_ERROR";
        case Kind::Llm: return "LLM_ERROR";
        case Kind::Intent: return "INTENT_ERROR";
        case Kind::Image: return "IMAGE_ERROR";
        case Kind::Io: return "IO_ERROR";
        case Kind::Timeout: return "TIMEOUT_ERROR";
        case Kind::InvalidRequest: return "INVALID_REQUEST";
        case Kind::Upstream: return "UPSTREAM_ERROR";
        case Kind::Routing: return "ROUTING_ERROR";
        case Kind::ToolExecution: return "TOOL_EXECUTION_ERROR";
    }
    return "";
}

// Checks the payload in the same order as display but adds no kind prefix; text kinds have no
// wrapped cause and give nullopt.
std::optional<std::string> AppError::source_display() const {
    if (auto* c = std::get_if<ConfigError>(&payload_)) return c->display();
    if (auto* h = std::get_if<net::HttpError>(&payload_)) return h->display();
    if (auto* j = std::get_if<json::Error>(&payload_)) return j->display();
    if (auto* io = std::get_if<IoError>(&payload_)) return io->display();
    return std::nullopt;
}

// The pieces are appended in a fixed order, so code always comes before message. Each value goes
// through json::write_string rather than being pasted between literal quotes.
std::string error_body(std::string_view code, std::string_view message) {
    std::string out = R"({"error":{"code":)";
    json::write_string(out, code);
    out += R"(,"message":)";
    json::write_string(out, message);
    out += "}}";
    return out;
}

// The message is the full display text, prefix included: code "TIMEOUT_ERROR" with message
// "Timeout error: ...".
std::string AppError::body() const { return error_body(code(), display()); }

}  // namespace quorvell
