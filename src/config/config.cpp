/*
 * Supplies the default values of configuration fields, checks a parsed Config against the ranges
 * the gateway needs, and builds and prints ConfigError. Each error factory sets the kind and fills
 * only the payload that kind displays: an IoError for FileRead, a yaml::Error for Parse, and plain
 * text for NotFound and Validation. display, debug and source_display read that payload by kind,
 * so an error has to come from its factory for the optional it dereferences to be set.
 */
#include "config/config.hpp"

#include <cmath>

#include "util/text.hpp"

namespace quorvell {

std::string default_bind() { return "127.0.0.1:8080"; }
// A reserved placeholder host: the remote endpoint has to be configured to be reached.
std::string default_upstream_url() { return "https://remote.ai.example/v1"; }
std::string default_llm_endpoint() { return "http://localhost:8081/v1/chat/completions"; }
std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }
std::vector<std::string> default_fast_local_intents() { return {"SHELL", "META"}; }
std::string default_ocr_engine() { return "tesseract"; }
std::vector<std::string> default_allowed_extensions() { return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}; }
std::vector<std::string> default_ignored_directories() {
    return {"assets", "icons", "images", "img", "static", "public"};
}
std::vector<std::string> default_allowed_commands() {
    return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}
std::string default_cache_dir() { return ".cache/quorvell"; }
std::string default_log_level() { return "info"; }
std::string default_log_format() { return "pretty"; }

// Starts from a default-built config and adds "rm" to the commands that need confirmation; the
// other fields keep their in-class defaults.
ToolExecutionConfig ToolExecutionConfig::defaults() {
    ToolExecutionConfig config;
    config.require_confirmation_for = {"rm"};
    return config;
}

// Checks run in a fixed order and only the first failure is returned, so a config with several
// faults reports just the first of them.
std::expected<void, ConfigError> Config::validate(const Config& config) {
    if (config.server.bind.empty()) return std::unexpected(ConfigError::validation("server.bind must not be empty"));
    if (config.llm.endpoint.empty()) return std::unexpected(ConfigError::validation("llm.endpoint must not be empty"));
    // Written so that NaN fails too: a threshold that no confidence can reach would silently
    // turn routing off.
    const float threshold = config.routing.confidence_threshold;
    if (!(threshold >= 0.0f && threshold <= 1.0f)) {
        return std::unexpected(ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0"));
    }
    // Zero is the one refused size; any positive dimension passes.
    if (config.image_pipeline.max_dimension == 0) {
        return std::unexpected(ConfigError::validation("image_pipeline.max_dimension must be greater than 0"));
    }
    const auto quality = config.image_pipeline.jpeg_quality;
    // Both bounds are inclusive: 1 and 100 pass, while 0 and 101 fail.
    if (quality < 1 || quality > 100) {
        return std::unexpected(ConfigError::validation("image_pipeline.jpeg_quality must be between 1 and 100"));
    }
    return {};
}

ConfigError ConfigError::file_read(IoError error) {
    ConfigError e;
    e.kind_ = Kind::FileRead;
    e.io_ = std::move(error);
    return e;
}

ConfigError ConfigError::parse(yaml::Error error) {
    ConfigError e;
    e.kind_ = Kind::Parse;
    e.yaml_ = std::move(error);
    return e;
}

ConfigError ConfigError::not_found(std::string text) {
    ConfigError e;
    e.kind_ = Kind::NotFound;
    e.text_ = std::move(text);
    return e;
}

ConfigError ConfigError::validation(std::string text) {
    ConfigError e;
    e.kind_ = Kind::Validation;
    e.text_ = std::move(text);
    return e;
}

std::string ConfigError::display() const {
    switch (kind_) {
        case Kind::FileRead: return "Failed to read configuration file: " + io_->display();
        case Kind::Parse: return "Failed to parse configuration: " + yaml_->display();
        case Kind::NotFound: return text_;
        case Kind::Validation: return "Invalid configuration: " + text_;
    }
    // Reached only for a kind outside the enumerators, and it falls back to the plain text.
    return text_;
}

std::string ConfigError::debug() const {
    switch (kind_) {
        case Kind::FileRead: return "FileRead(" + io_->debug() + ")";
        case Kind::Parse: return "Parse(" + yaml_->debug() + ")";
        case Kind::NotFound: return "NotFound(" + quote_debug(text_) + ")";
        case Kind::Validation: return "Validation(" + quote_debug(text_) + ")";
    }
    return text_;
}

// Picks whichever payload is set, I/O error first; NotFound and Validation carry only text and so
// give nullopt.
std::optional<std::string> ConfigError::source_display() const {
    if (io_) return io_->display();
    if (yaml_) return yaml_->display();
    return std::nullopt;
}

}  // namespace quorvell
