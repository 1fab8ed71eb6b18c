// Locale-independent Unicode case mapping of UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "util/utf8.hpp"

namespace quorvell {

// Every code point replaced by its full lower-case mapping (U+0130 becomes "i" and U+0307,
// U+212A KELVIN SIGN becomes "k"). Bytes that are not valid UTF-8 are kept as they are.
std::string unicode_to_lower(std::string_view text);

// Every code point replaced by its full upper-case mapping (U+00DF becomes "SS", U+0131 "I",
// U+017F "S"). Bytes that are not valid UTF-8 are kept as they are.
std::string unicode_to_upper(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace quorvell
