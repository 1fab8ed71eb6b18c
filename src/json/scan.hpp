// Word-at-a-time search for the bytes that end a plain run of string text: the quote, the
// backslash and the control characters (shared by the reader and the writer).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvell::json::detail {

constexpr std::array<bool, 256> make_string_stops() {
    std::array<bool, 256> stops{};
    for (int b = 0; b < 0x20; ++b) stops[static_cast<std::size_t>(b)] = true;
    stops['"'] = true;
    stops['\\'] = true;
    return stops;
}
inline constexpr std::array<bool, 256> kStringStops = make_string_stops();

// Index of the first stop byte at or after `i` (or `size`); `high_bits` collects the bytes passed
// over, so that a caller can tell whether any of them was non-ASCII.
inline std::size_t skip_plain(const char* data, std::size_t i, std::size_t size, std::uint64_t& high_bits) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    while (size - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        std::uint64_t quote = word ^ (kOnes * '"');
        std::uint64_t backslash = word ^ (kOnes * '\\');
        // A byte is zero after the xor, or below 0x20: the classic has-zero-byte test.
        std::uint64_t stops = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                              ((word - kOnes * 0x20) & ~word);
        if (stops & kHigh) break;
        high_bits |= word;
        i += 8;
    }
    while (i < size && !kStringStops[static_cast<unsigned char>(data[i])]) {
        high_bits |= static_cast<unsigned char>(data[i]);
        ++i;
    }
    return i;
}

}  // namespace quorvell::json::detail
