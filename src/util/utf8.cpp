/*
 * Decodes, validates, encodes and repairs UTF-8. decode_utf8 is the strict decoder that
 * is_valid_utf8 calls for each non-ASCII sequence after skipping ASCII eight bytes at a time;
 * append_utf8 is the inverse step; utf8_lossy checks byte ranges itself so it can tell how far an
 * invalid sequence reaches.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quorvell {

std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // i must be below text.size(); only the bytes after the lead are bounds-checked, by the size
    // test below.
    unsigned char lead = byte(i);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, least = 0x10000;
    } else {
        return {0, 0};
    }
    if (i + length > text.size()) return {0, 0};
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms decode below least and are refused (C0 80 gives 0, under 0x80); a lead of
    // F5-F7 passes the mask above but yields a value past 0x10FFFF; ED A0 80 gives 0xD800, a
    // surrogate.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, length};
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Request bodies are mostly ASCII: eight bytes at a time until a byte has its high bit.
        if (text.size() - i >= 8) {
            std::uint64_t word;
            // memcpy reads the eight bytes without any alignment requirement; the mask tests the
            // top bit of every byte, so byte order does not matter.
            std::memcpy(&word, text.data() + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        auto [cp, length] = decode_utf8(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    // cp is not checked and must be at most 0x10FFFF. For U+00E9 the two-byte branch writes 0xC0|3
    // = C3, then 0x80|0x29 = A9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        unsigned char b = at(i);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char low = 0x80, high = 0xBF;
        // Lead bytes C0, C1 and F5-FF, like a stray continuation byte, fall to the single
        // replacement in the else branch.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            // low and high narrow only the first continuation byte, excluding overlong forms,
            // surrogates and values above 0x10FFFF; the loop resets them to 0x80-0xBF after that
            // byte.
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
            continue;
        }
        // One replacement for the longest prefix that could have begun a valid sequence.
        std::size_t j = i + 1;
        bool valid = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            // On failure j stays on the offending byte, which the next pass examines afresh: E2 82
            // 41 gives one U+FFFD for E2 82 and then 'A', while F0 80 gives two, since 80 is below
            // F0's low bound and then stands alone.
            if (j >= n || at(j) < low || at(j) > high) {
                valid = false;
                break;
            }
            low = 0x80;
            high = 0xBF;
        }
        if (valid) {
            out.append(bytes.substr(i, j - i));
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD
        }
        i = j;
    }
    return out;
}

}  // namespace quorvell
