// The gateway's configuration: eight sections with two levels of defaults, read from one YAML
// document, searched for, loaded and validated once at start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/io_error.hpp"
#include "yaml/error.hpp"

namespace quorvell {

// Fresh, independently owned default values; each serves the key default and the section
// default alike.
std::string default_bind();
std::string default_upstream_url();
std::string default_llm_endpoint();
std::string default_model();
std::vector<std::string> default_fast_local_intents();
std::string default_ocr_engine();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_ignored_directories();
std::vector<std::string> default_allowed_commands();
std::string default_cache_dir();
std::string default_log_level();
std::string default_log_format();

// Default member initialisers are the key defaults; `defaults()` is the section default.
struct ServerConfig {
    std::string bind = default_bind();
    std::string upstream_url = default_upstream_url();
    std::uint64_t upstream_timeout_secs = 120;
    bool sanitize_tools = false;

    static ServerConfig defaults() { return {}; }
    bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
    std::string endpoint = default_llm_endpoint();
    std::string model = default_model();
    std::uint64_t max_context = 8192;
    float temperature = 0.1f;
    float top_p = 0.9f;
    std::uint32_t top_k = 40;
    float repeat_penalty = 1.1f;
    std::uint64_t timeout_secs = 30;

    static LlmConfig defaults() { return {}; }
    bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
    std::vector<std::string> local_only_intents;
    std::vector<std::string> remote_only_intents;
    std::vector<std::string> fast_local_intents = default_fast_local_intents();
    float confidence_threshold = 0.8f;
    bool uncertain_fallback_to_remote = true;

    static RoutingConfig defaults() { return {}; }
    bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
    std::uint64_t max_files_in_listing = 20;
    std::uint64_t max_lines_per_file = 50;
    std::uint64_t max_diff_hunks = 10;
    bool include_file_sizes = true;
    bool include_timestamps = false;

    static TextCompressionConfig defaults() { return {}; }
    bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
    bool enabled = true;
    std::uint32_t max_dimension = 1024;
    std::uint8_t jpeg_quality = 75;
    bool strip_metadata = true;
    std::string ocr_engine = default_ocr_engine();
    float ocr_fallback_threshold = 0.3f;
    std::uint32_t vision_caption_max_tokens = 128;
    bool drop_decorative = true;
    std::vector<std::string> allowed_extensions = default_allowed_extensions();
    std::vector<std::string> ignored_directories = default_ignored_directories();

    static ImagePipelineConfig defaults() { return {}; }
    bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
    bool enabled = true;
    std::vector<std::string> allowed_commands = default_allowed_commands();
    std::uint64_t command_timeout_sec = 30;
    std::uint64_t max_output_bytes = 65536;
    // Key default: empty. The section default (a document without the section) holds "rm".
    std::vector<std::string> require_confirmation_for;

    static ToolExecutionConfig defaults();
    bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
    bool enabled = true;
    std::uint64_t ttl_minutes = 60;
    float similarity_threshold = 0.92f;
    bool image_hash_cache = true;
    std::string cache_dir = default_cache_dir();

    static CacheConfig defaults() { return {}; }
    bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
    std::string level = default_log_level();
    std::string format = default_log_format();
    std::optional<std::string> file;
    bool include_request_id = true;

    static LoggingConfig defaults() { return {}; }
    bool operator==(const LoggingConfig&) const = default;
};

class ConfigError;

struct Config {
    ServerConfig server = ServerConfig::defaults();
    LlmConfig llm = LlmConfig::defaults();
    RoutingConfig routing = RoutingConfig::defaults();
    TextCompressionConfig text_compression = TextCompressionConfig::defaults();
    ImagePipelineConfig image_pipeline = ImagePipelineConfig::defaults();
    ToolExecutionConfig tool_execution = ToolExecutionConfig::defaults();
    CacheConfig cache = CacheConfig::defaults();
    LoggingConfig logging = LoggingConfig::defaults();

    // A deep copy; nothing is shared with the source.
    Config clone() const { return *this; }

    // Search order: the given path, "config/default.yaml", the per-user configuration folder.
    static std::expected<Config, ConfigError> load(const std::filesystem::path& path);
    // Reads, parses and validates one file.
    static std::expected<Config, ConfigError> from_file(const std::filesystem::path& path);
    // Parses a document (direct pass, then the tree pass with merge keys); does not validate.
    static std::expected<Config, yaml::Error> from_yaml(std::string_view text);
    // The five checks, in order; the first failure is a Validation error.
    static std::expected<void, ConfigError> validate(const Config& config);

    bool operator==(const Config&) const = default;
};

// The configuration error. Kinds in declaration order: FileRead, Parse, NotFound, Validation.
class ConfigError {
public:
    enum class Kind { FileRead, Parse, NotFound, Validation };

    static ConfigError file_read(IoError error);
    static ConfigError parse(yaml::Error error);
    static ConfigError not_found(std::string text);
    static ConfigError validation(std::string text);

    Kind kind() const { return kind_; }
    // "Failed to read configuration file: ...", "Failed to parse configuration: ...", the
    // NotFound text, "Invalid configuration: ...".
    std::string display() const;
    // FileRead(<io debug>), Parse(<yaml debug>), NotFound("..."), Validation("...").
    std::string debug() const;
    // The display text of the wrapped cause (FileRead, Parse), or nothing for the text kinds.
    std::optional<std::string> source_display() const;

    const std::string& text() const { return text_; }
    const std::optional<IoError>& io() const { return io_; }
    const std::optional<yaml::Error>& yaml() const { return yaml_; }

private:
    Kind kind_ = Kind::Validation;
    std::string text_;
    std::optional<IoError> io_;
    std::optional<yaml::Error> yaml_;
};

// The per-user configuration file ($XDG_CONFIG_HOME/quorvell/config.yaml or
// $HOME/.config/quorvell/config.yaml), or nothing when no user folder can be found.
std::optional<std::filesystem::path> user_config_file();

}  // namespace quorvell
