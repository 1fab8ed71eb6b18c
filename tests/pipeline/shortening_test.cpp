#include <gtest/gtest.h>

#include "pipeline/pipeline.hpp"

namespace quorvell {
namespace {

// n lines "line 1" ... "line n", each followed by `ending`.
std::string numbered_lines(int n, std::string_view ending) {
    std::string text;
    for (int i = 1; i <= n; ++i) {
        text += "line " + std::to_string(i);
        text += ending;
    }
    return text;
}

struct TruncateRow {
    std::string name;
    std::string text;
    std::uint64_t limit;
    std::string expected;
};

TEST(TruncateLines, CutsToTheLimitUnderANotice) {
    std::string twenty_lf = numbered_lines(20, "\n");
    std::string twenty_bare = twenty_lf.substr(0, twenty_lf.size() - 1);
    const TruncateRow rows[] = {
        {"exactly the limit", twenty_bare, 20, twenty_bare},
        {"final line feed opens no line", twenty_lf, 20, twenty_lf},
        {"one line over", numbered_lines(21, "\n"), 20,
         "[Output truncated: 21 lines -> showing first 20]\n" + twenty_lf},
        {"one line over without final feed", twenty_lf + "line 21", 20,
         "[Output truncated: 21 lines -> showing first 20]\n" + twenty_lf},
        {"crlf endings become bare feeds", numbered_lines(25, "\r\n"), 20,
         "[Output truncated: 25 lines -> showing first 20]\n" + twenty_lf},
        {"crlf text within the limit is untouched", numbered_lines(3, "\r\n"), 20, numbered_lines(3, "\r\n")},
        {"lone carriage returns stay in the line", "a\rb\nc\r\r\nd\n\re", 2,
         "[Output truncated: 4 lines -> showing first 2]\na\rb\nc\r\n"},
        {"blank lines count", std::string(30, '\n'), 20,
         "[Output truncated: 30 lines -> showing first 20]\n" + std::string(20, '\n')},
        {"limit zero leaves the notice", "one line", 0, "[Output truncated: 1 lines -> showing first 0]\n"},
        {"limit zero with a lone feed", "\n", 0, "[Output truncated: 1 lines -> showing first 0]\n"},
        {"empty text has no lines", "", 0, ""},
        {"trailing carriage return is kept", "a\nb\r", 1, "[Output truncated: 2 lines -> showing first 1]\na\n"},
    };
    for (const auto& row : rows) EXPECT_EQ(truncate_lines(row.text, row.limit), row.expected) << row.name;
}

}  // namespace
}  // namespace quorvell
