// The line buffer of the stream relay: lines rebuilt across chunks, the bound on an unfinished rest.
#include "server/sse_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvell {
namespace {

std::vector<std::string> feed_all(SseLineBuffer& buffer, const std::vector<std::string>& chunks) {
    std::vector<std::string> lines;
    for (const auto& chunk : chunks) buffer.feed(chunk, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

TEST(SseLineBuffer, RebuildsLinesAcrossChunks) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::string pending;
    };
    const Case cases[] = {
        // Two complete lines and half of a third: the half waits for the next chunk.
        {{"data: a\ndata: b\nda", "ta: c\n"}, {"data: a", "data: b", "data: c"}, ""},
        // CR LF ends a line like LF alone; a lone CR inside a line stays.
        {{"data: a\r\n\r\n", "x\ry\n"}, {"data: a", "", "x\ry"}, ""},
        // A final line without LF is never handed out.
        {{"data: a\n", "data: tail"}, {"data: a"}, "data: tail"},
        // A CR at the end of one chunk and the LF at the start of the next.
        {{"data: a\r", "\n"}, {"data: a"}, ""},
        {{"", "\n", "\n"}, {"", ""}, ""},
    };
    for (const auto& c : cases) {
        SseLineBuffer buffer;
        EXPECT_EQ(feed_all(buffer, c.chunks), c.lines);
        EXPECT_EQ(buffer.pending(), c.pending);
    }
}

TEST(SseLineBuffer, DropsAnUnfinishedRestBeyondTheBound) {
    SseLineBuffer kept;
    const std::string at_bound(SseLineBuffer::kMaxPending, 'x');
    EXPECT_TRUE(feed_all(kept, {"done\n" + at_bound}) == std::vector<std::string>{"done"});
    EXPECT_EQ(kept.pending().size(), SseLineBuffer::kMaxPending);
    EXPECT_EQ(feed_all(kept, {"\n"}), std::vector<std::string>{at_bound});

    // One byte more is thrown away, and with it the rest of that line up to its LF: the next
    // line read is the one after it.
    SseLineBuffer dropped;
    EXPECT_TRUE(feed_all(dropped, {at_bound, "y"}).empty());
    EXPECT_TRUE(dropped.pending().empty());
    EXPECT_TRUE(feed_all(dropped, {"data: tail"}).empty());
    EXPECT_TRUE(dropped.pending().empty());
    EXPECT_EQ(feed_all(dropped, {"\r\ndata: next\n"}), std::vector<std::string>{"data: next"});
}

// A line longer than the bound is never handed out, whole or in part, however its bytes are cut
// into chunks, and the lines after it are read as usual.
TEST(SseLineBuffer, LineBeyondTheBoundIsSkippedToItsEnd) {
    const std::string usage_line = R"(data: {"usage":{"prompt_tokens":5,"completion_tokens":5}})";
    const std::string over(SseLineBuffer::kMaxPending + 1, 'p');
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
    };
    const Case cases[] = {
        // A long comment line whose tail reads like a data line with usage.
        {"comment", {": " + over, usage_line + "\n", "data: after\n"}},
        {"comment, tail and next line in one chunk", {": " + over, usage_line + "\ndata: after\n"}},
        // A long data line carrying usage: neither the line nor its tail is read.
        {"data", {"data: {\"pad\":\"" + over, "\",\"usage\":{\"prompt_tokens\":5}}\n", "data: after\n"}},
        {"data cut twice", {"data: " + over, over, usage_line + "\n", "data: after\n"}},
        {"cut inside the chunk that ends the line before", {"data: first\n" + over, usage_line + "\ndata: after\n"}},
    };
    for (const auto& c : cases) {
        SseLineBuffer buffer;
        std::vector<std::string> lines = feed_all(buffer, c.chunks);
        std::erase(lines, "data: first");
        EXPECT_EQ(lines, std::vector<std::string>{"data: after"}) << c.name;
        EXPECT_TRUE(buffer.pending().empty()) << c.name;
    }
}

}  // namespace
}  // namespace quorvell
