// The client reader of request bodies, then the one writer: a body the reader accepts must be
// written as a body that reads back to the same record, so writing that record again gives the
// same text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "types/chat_json.hpp"

namespace {

[[noreturn]] void mismatch(const char* what, std::string_view first, std::string_view second) {
    std::fprintf(stderr, "%s\nfirst:  %.*s\nsecond: %.*s\n", what, static_cast<int>(first.size()), first.data(),
                 static_cast<int>(second.size()), second.data());
    std::abort();
}

// A non-finite float is written as null, which reads back as absent: the one change a round
// trip makes by design. True when there was one.
bool drop_non_finite(std::optional<float>& value) {
    if (!value || std::isfinite(*value)) return false;
    value.reset();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto request = quorvell::read_chat_request(body);
    if (!request) return 0;
    std::string first = quorvell::write_chat_request(*request);
    const bool temperature_dropped = drop_non_finite(request->temperature);
    const bool top_p_dropped = drop_non_finite(request->top_p);
    if (temperature_dropped || top_p_dropped) first = quorvell::write_chat_request(*request);
    auto again = quorvell::read_chat_request(first);
    if (!again) mismatch("the written body does not read back", first, again.error().display());
    const std::string second = quorvell::write_chat_request(*again);
    if (second != first) mismatch("writing the body read back differs", first, second);
    return 0;
}
