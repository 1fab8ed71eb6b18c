// UTF-8 building blocks shared by the readers, the case mapping and the text helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quorvell {

// Decodes the UTF-8 sequence that starts at text[i]: the code point and its length in bytes, or
// length 0 when no valid sequence starts there (overlong forms and surrogates included).
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t cp);

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quorvell
