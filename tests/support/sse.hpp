// Event-stream lines as a chat back end writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvell::test {

// One event: "data: <data>" and the blank line that ends it.
inline std::string sse_event(std::string_view data) { return fmt::format("data: {}\n\n", data); }

// The event of a chat completion chunk that carries token usage.
inline std::string sse_usage(std::uint64_t prompt, std::uint64_t completion) {
    return sse_event(fmt::format(
        R"({{"id":"c1","object":"chat.completion.chunk","choices":[],"usage":{{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{}}}}})",
        prompt, completion, prompt + completion));
}

}  // namespace quorvell::test
