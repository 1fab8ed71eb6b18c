// The level filter: which events pass, decided by level and target. Built once from a directive
// text (the --log-level option or logging.level) and fixed for the life of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace quorvell::log {

// The most verbose level a directive lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

// A comma-separated list of directives, each either a level name (trace, debug, info, warn,
// error, off; any letter case) for every target, or `target=level` for the targets that start
// with `target`. The longest matching target prefix decides; targets without a match take the
// bare level, or nothing passes for them when no bare level was given. A later directive for
// the same target replaces an earlier one. Blanks around a directive and its parts are ignored.
class Filter {
public:
    // nullopt when any directive is neither form, or when the text holds no directive at all.
    static std::optional<Filter> parse(std::string_view directives);
    // The filter for a level text; a text that does not parse gives the "info" filter, silently.
    static Filter from_level_text(std::string_view text);

    bool enabled(Level level, std::string_view target) const;

private:
    struct TargetDirective {
        std::string target;
        LevelFilter level;
    };

    std::optional<LevelFilter> default_level_;
    // Longest target first, so the first prefix match is the most specific one.
    std::vector<TargetDirective> targets_;
};

// "trace" .. "error" and "off" in any letter case; nullopt for anything else.
std::optional<LevelFilter> parse_level_filter(std::string_view name);

}  // namespace quorvell::log
