// Finding and reading the configuration file.
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.hpp"
#include "util/utf8.hpp"
#include "log/log.hpp"
#include "util/text.hpp"

namespace quorvell {
namespace {

// Log target for the messages that name which fallback file was chosen.
constexpr std::string_view kLogTarget = "quorvell::config";
// A relative path, so it is looked up against the process's current working directory.
constexpr const char* kDefaultConfigFile = "config/default.yaml";

// Metadata that can be read, following links: a folder counts, a dangling link or a path the
// user may not look at does not.
bool path_exists(const std::filesystem::path& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Owns one descriptor and closes it once when it leaves scope, including on every early return in
// read_whole_file. Copying is deleted so two owners can never close the same number. A negative
// value, as left by a failed open, is never closed.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads 64 KiB chunks until read returns 0. For example, a 150 KiB file takes reads of 64, 64 and
// 22 KiB, then the end-of-file read. errno is converted right after the failing call.
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of any program started through exec.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(IoError::from_errno(errno));
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) return content;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<std::filesystem::path> user_config_file() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME counts only when it holds an absolute path. An empty or relative value falls
    // through to HOME.
    if (xdg && std::filesystem::path(xdg).is_absolute()) {
        return std::filesystem::path(xdg) / "quorvell" / "config.yaml";
    }
    const char* home = std::getenv("HOME");
    if (!home || *home == '\0') return std::nullopt;
    return std::filesystem::path(home) / ".config" / "quorvell" / "config.yaml";
}

// The first candidate that exists wins, with no further fallback. If the given path exists but
// fails to read, parse or validate, that error is returned even when config/default.yaml would
// load.
std::expected<Config, ConfigError> Config::load(const std::filesystem::path& path) {
    if (path_exists(path)) return from_file(path);

    const std::filesystem::path fallback = kDefaultConfigFile;
    if (path_exists(fallback)) {
        log::info(kLogTarget, "Using default configuration from: {}", quote_debug(fallback.native()));
        return from_file(fallback);
    }

    if (auto user = user_config_file(); user && path_exists(*user)) {
        log::info(kLogTarget, "Using user configuration from: {}", quote_debug(user->native()));
        return from_file(*user);
    }

    // The message names only the requested path, not the two fallbacks that were also tried.
    return std::unexpected(ConfigError::not_found(
        "Configuration file not found: " + quote_debug(path.native()) + ". Create one from config/default.yaml"));
}

std::expected<Config, ConfigError> Config::from_file(const std::filesystem::path& path) {
    auto text = read_whole_file(path);
    if (!text) return std::unexpected(ConfigError::file_read(std::move(text.error())));
    // Invalid UTF-8 is reported as a read failure rather than a parse failure.
    if (!is_valid_utf8(*text)) {
        return std::unexpected(
            ConfigError::file_read(IoError::custom("InvalidData", "stream did not contain valid UTF-8")));
    }
    auto config = from_yaml(*text);
    if (!config) return std::unexpected(ConfigError::parse(std::move(config.error())));
    if (auto valid = validate(*config); !valid) return std::unexpected(std::move(valid.error()));
    return std::move(*config);
}

}  // namespace quorvell
