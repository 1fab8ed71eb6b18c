/*
 * Parses a directive text into a Filter holding an optional bare level and target directives
 * sorted longest first. Each check then takes the first target that is a prefix of the event's
 * target, or the bare level when none matches.
 */
#include "log/filter.hpp"

#include <algorithm>

#include "util/ascii.hpp"

namespace quorvell::log {
namespace {

// The comparisons take Level to rise in severity from Trace to Error, so a Warn filter passes Warn
// and Error.
bool passes(Level level, LevelFilter filter) {
    switch (filter) {
        case LevelFilter::Off: return false;
        case LevelFilter::Error: return level >= Level::Error;
        case LevelFilter::Warn: return level >= Level::Warn;
        case LevelFilter::Info: return level >= Level::Info;
        case LevelFilter::Debug: return level >= Level::Debug;
        case LevelFilter::Trace: return true;
    }
    return false;
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view name) {
    struct Named {
        std::string_view name;
        LevelFilter level;
    };
    static constexpr Named kLevels[] = {
        {"off", LevelFilter::Off},     {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
        {"info", LevelFilter::Info},   {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
    };
    for (const auto& named : kLevels) {
        // Compared ignoring letter case, so "INFO" and "Info" both match.
        if (ascii_iequals(name, named.name)) return named.level;
    }
    return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter filter;
    bool any = false;
    while (true) {
        std::size_t comma = directives.find(',');
        // substr with npos takes the rest, so the last directive goes through the same code.
        std::string_view directive = trim_blanks(directives.substr(0, comma));
        // Empty pieces, as in "info,,debug" or after a trailing comma, are skipped, not rejected.
        if (!directive.empty()) {
            any = true;
            std::size_t equals = directive.find('=');
            if (equals == std::string_view::npos) {
                auto level = parse_level_filter(directive);
                if (!level) return std::nullopt;
                // A later bare level replaces an earlier one.
                filter.default_level_ = *level;
            } else {
                std::string_view target = trim_blanks(directive.substr(0, equals));
                auto level = parse_level_filter(trim_blanks(directive.substr(equals + 1)));
                // One bad directive rejects the whole text.
                if (target.empty() || !level) return std::nullopt;
                auto same = std::find_if(filter.targets_.begin(), filter.targets_.end(),
                                         [&](const auto& d) { return d.target == target; });
                if (same != filter.targets_.end()) {
                    same->level = *level;
                } else {
                    filter.targets_.push_back({std::string(target), *level});
                }
            }
        }
        if (comma == std::string_view::npos) break;
        directives.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    // With "a=warn,ab=debug" the target "ab" is checked first, so target "abc" gets debug;
    // stable_sort keeps the written order among equal lengths.
    std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                     [](const auto& a, const auto& b) { return a.target.size() > b.target.size(); });
    return filter;
}

Filter Filter::from_level_text(std::string_view text) {
    if (auto filter = parse(text)) return std::move(*filter);
    // "info" is in the level table, so this parse always succeeds.
    return *parse("info");
}

bool Filter::enabled(Level level, std::string_view target) const {
    for (const auto& directive : targets_) {
        // A plain string prefix: directive "quorvell::l" also matches "quorvell::llm".
        if (target.starts_with(directive.target)) return passes(level, directive.level);
    }
    // Without a bare level, nothing passes for a target that no directive matches.
    return default_level_ && passes(level, *default_level_);
}

}  // namespace quorvell::log
