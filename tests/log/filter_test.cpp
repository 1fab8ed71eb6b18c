#include "log/filter.hpp"

#include <gtest/gtest.h>

namespace quorvell::log {
namespace {

// Which of the five levels pass for a target, lowest first: "TDIWE" with '-' for a blocked one.
std::string passing(const Filter& filter, std::string_view target) {
    std::string out;
    const std::pair<Level, char> levels[] = {{Level::Trace, 'T'}, {Level::Debug, 'D'},
                                             {Level::Info, 'I'},  {Level::Warn, 'W'},
                                             {Level::Error, 'E'}};
    for (auto [level, letter] : levels) out += filter.enabled(level, target) ? letter : '-';
    return out;
}

TEST(Filter, DirectivesDecideByLevelAndTarget) {
    struct Case {
        std::string_view directives;
        std::string_view target;
        std::string_view passing;
    };
    const Case cases[] = {
        {"trace", "quorvell", "TDIWE"},
        {"debug", "quorvell::server", "-DIWE"},
        {"info", "quorvell", "--IWE"},
        {"warn", "quorvell", "---WE"},
        {"error", "quorvell", "----E"},
        {"off", "quorvell", "-----"},
        {"DEBUG", "quorvell", "-DIWE"},
        {"Warn", "quorvell", "---WE"},
        {" info ", "quorvell", "--IWE"},
        // A target directive applies to its prefix; others fall back to the bare level...
        {"warn,quorvell::server=debug", "quorvell::server", "-DIWE"},
        {"warn,quorvell::server=debug", "quorvell::server::sse", "-DIWE"},
        {"warn,quorvell::server=debug", "quorvell::pipeline", "---WE"},
        // ... the prefix is plain text, not whole path segments ...
        {"quorvell::serv=trace", "quorvell::server", "TDIWE"},
        // ... or to nothing when no bare level was given.
        {"quorvell::server=debug", "quorvell::pipeline", "-----"},
        {"quorvell::server=debug", "quorvell", "-----"},
        // The longest matching prefix wins, in whichever order the directives come.
        {"quorvell=error,quorvell::server=trace", "quorvell::server", "TDIWE"},
        {"quorvell::server=trace,quorvell=error", "quorvell::server", "TDIWE"},
        {"quorvell::server=trace,quorvell=error", "quorvell::llm", "----E"},
        {"quorvell=info,quorvell::llm=off", "quorvell::llm", "-----"},
        // Later directives for the same target replace earlier ones.
        {"debug,error", "quorvell", "----E"},
        {"quorvell=trace,quorvell=warn", "quorvell", "---WE"},
        {"info, quorvell::intent = trace", "quorvell::intent", "TDIWE"},
        {"info,,warn,", "quorvell", "---WE"},
    };
    for (const auto& c : cases) {
        auto filter = Filter::parse(c.directives);
        ASSERT_TRUE(filter.has_value()) << c.directives;
        EXPECT_EQ(passing(*filter, c.target), c.passing) << c.directives << " / " << c.target;
    }
}

TEST(Filter, InvalidTextGivesTheInfoFilter) {
    const std::string_view invalid[] = {"",          " ",       ",",        "verbose",
                                        "a=b=c",     "x=loud",  "=debug",   "quorvell::server",
                                        "info,nope", "warning", "quorvell=", "5"};
    for (auto text : invalid) {
        EXPECT_FALSE(Filter::parse(text).has_value()) << text;
        auto filter = Filter::from_level_text(text);
        for (auto target : {"quorvell", "quorvell::server", "other"}) {
            EXPECT_EQ(passing(filter, target), "--IWE") << text << " / " << target;
        }
    }
}

TEST(Filter, ValidTextIsKeptByFromLevelText) {
    auto filter = Filter::from_level_text("error,quorvell::intent=debug");
    EXPECT_EQ(passing(filter, "quorvell::intent"), "-DIWE");
    EXPECT_EQ(passing(filter, "quorvell"), "----E");
}

}  // namespace
}  // namespace quorvell::log
