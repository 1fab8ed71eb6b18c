#include "util/unicode.hpp"

#include "util/ascii.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace quorvell {
namespace {

// One-to-one mappings come in runs: `count` code points from `first`, `stride` apart, each
// moving by `delta`. Most alphabets alternate upper and lower case (stride 2) or keep the two
// cases in blocks (stride 1), so a few hundred runs cover the whole table.
struct CaseRun {
    char32_t first;
    std::uint16_t count;
    std::uint8_t stride;
    std::int32_t delta;
};

// A code point whose mapping is several code points (unused slots are 0).
struct CaseExpansion {
    char32_t code_point;
    char32_t mapped[3];
};

#include "util/unicode_case_tables.inc"

template <std::size_t R, std::size_t E>
void append_mapped(std::string& out, char32_t cp, const CaseRun (&runs)[R], const CaseExpansion (&expansions)[E]) {
    auto expansion = std::lower_bound(std::begin(expansions), std::end(expansions), cp,
                                      [](const CaseExpansion& e, char32_t c) { return e.code_point < c; });
    if (expansion != std::end(expansions) && expansion->code_point == cp) {
        for (char32_t mapped : expansion->mapped) {
            if (mapped != 0) append_utf8(out, mapped);
        }
        return;
    }
    // The last run that starts at or before cp is the only one that can hold it.
    auto after = std::upper_bound(std::begin(runs), std::end(runs), cp,
                                  [](char32_t c, const CaseRun& r) { return c < r.first; });
    if (after != std::begin(runs)) {
        const CaseRun& run = *std::prev(after);
        char32_t offset = cp - run.first;
        if (offset % run.stride == 0 && offset / run.stride < run.count) {
            append_utf8(out, static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.delta));
            return;
        }
    }
    append_utf8(out, cp);
}

template <std::size_t R, std::size_t E>
std::string map_case(std::string_view text, char (*ascii)(char), const CaseRun (&runs)[R],
                     const CaseExpansion (&expansions)[E]) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            out.push_back(ascii(static_cast<char>(byte)));
            ++i;
            continue;
        }
        auto [cp, length] = decode_utf8(text, i);
        if (length == 0) {
            out.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        append_mapped(out, cp, runs, expansions);
        i += length;
    }
    return out;
}

}  // namespace

bool is_unicode_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [cp, length] = decode_utf8(text, begin);
        if (length == 0 || !is_unicode_white_space(cp)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back over continuation bytes to the start of the last sequence.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto [cp, length] = decode_utf8(text, start);
        if (length != end - start || !is_unicode_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string unicode_to_lower(std::string_view text) {
    return map_case(text, ascii_lower, kLowerRuns, kLowerExpansions);
}

std::string unicode_to_upper(std::string_view text) {
    return map_case(text, ascii_upper, kUpperRuns, kUpperExpansions);
}

}  // namespace quorvell
