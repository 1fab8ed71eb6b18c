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

    // One byte more is thrown away: the next LF completes only what arrived afterwards.
    SseLineBuffer dropped;
    EXPECT_TRUE(feed_all(dropped, {at_bound, "y"}).empty());
    EXPECT_TRUE(dropped.pending().empty());
    EXPECT_EQ(feed_all(dropped, {"data: tail\n"}), std::vector<std::string>{"data: tail"});
}

}  // namespace
}  // namespace quorvell
