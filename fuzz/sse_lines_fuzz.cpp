// The event-stream line rule of the stream relay: lines rebuilt across chunks, then the usage
// figures of their data lines. The input's first byte gives a number of cuts (up to 15), the
// next bytes the length of each chunk before the last; the rest of the input is the stream, and
// what the lengths do not cover is the last chunk.
//
// Checked beyond "no crash": a line never holds a line feed, the unfinished rest stays within its
// bound, and as long as the stream is shorter than that bound, where it is cut changes nothing:
// the lines are those of the stream fed whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/sse_stream.hpp"
#include "server/usage.hpp"

namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDoneMarker = "[DONE]";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// What the relay does with one complete line.
void handle_line(std::string_view line) {
    if (line.find('\n') != std::string_view::npos) fail("a line holds a line feed");
    if (!line.starts_with(kDataPrefix)) return;
    const std::string_view payload = line.substr(kDataPrefix.size());
    if (payload == kDoneMarker) return;
    if (auto usage = quorvell::usage_of_stream_payload(payload)) {
        if (usage->prompt == 0 && usage->completion == 0) fail("a usage line counted zero tokens");
    }
}

std::vector<std::string> feed_all(quorvell::SseLineBuffer& buffer, const std::vector<std::string_view>& chunks) {
    std::vector<std::string> lines;
    for (std::string_view chunk : chunks) {
        buffer.feed(chunk, [&](std::string_view line) {
            handle_line(line);
            lines.emplace_back(line);
        });
        if (buffer.pending().size() > quorvell::SseLineBuffer::kMaxPending) fail("the unfinished rest outgrew its bound");
        if (buffer.pending().find('\n') != std::string_view::npos) fail("the unfinished rest holds a line feed");
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return 0;
    const std::size_t cuts = std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 16, input.size() - 1);
    const std::string_view lengths = input.substr(1, cuts);
    std::string_view stream = input.substr(1 + cuts);

    std::vector<std::string_view> chunks;
    for (char length : lengths) {
        const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(length), stream.size());
        chunks.push_back(stream.substr(0, n));
        stream.remove_prefix(n);
    }
    chunks.push_back(stream);

    quorvell::SseLineBuffer cut;
    const std::vector<std::string> lines = feed_all(cut, chunks);

    const std::string_view whole = input.substr(1 + cuts);
    if (whole.size() > quorvell::SseLineBuffer::kMaxPending) return 0;
    quorvell::SseLineBuffer uncut;
    if (feed_all(uncut, {whole}) != lines) fail("the lines depend on where the stream was cut");
    if (uncut.pending() != cut.pending()) fail("the unfinished rest depends on where the stream was cut");
    return 0;
}
