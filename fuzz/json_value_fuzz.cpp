// The generic JSON value reader (event-stream payloads, answer bodies, tool parameters). A value
// it accepts is written and read again: the writer's text must read back to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = quorvell::json::parse_value(text);
    if (!value) return 0;
    const std::string written = quorvell::json::to_string(*value);
    auto again = quorvell::json::parse_value(written);
    if (!again || *again != *value || quorvell::json::to_string(*again) != written) {
        std::fprintf(stderr, "the written value does not read back: %s\n", written.c_str());
        std::abort();
    }
    return 0;
}
