/*
 * Checks a content-type value against the media-type grammar and decides whether it names JSON.
 * One index moves through the text: token_length measures token runs, skip_blanks and skip_quoted
 * advance the index, and parameters_well_formed walks the parameter list after the subtype.
 * is_json_media_type reads type, slash and subtype, checks the parameters, and only then compares
 * names without case.
 */
#include "net/media_type.hpp"

#include "util/ascii.hpp"

namespace quorvell::net {
namespace {

// Counts consecutive token characters from `from`, so 0 means no token starts there (also at the
// end of the text); callers treat 0 as a syntax failure.
std::size_t token_length(std::string_view text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && is_token_char(static_cast<unsigned char>(text[end]))) ++end;
    return end - from;
}

void skip_blanks(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
}

// A quoted parameter value: backslash escapes, ends at the closing quote.
bool skip_quoted(std::string_view text, std::size_t& at) {
    // The caller has already seen the opening quote at `at`.
    ++at;  // the opening quote
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            ++at;
            return true;
        }
        // A backslash skips the next character, so an escaped quote does not close the value; a
        // backslash as the last character pushes `at` past the end and the loop ends with false.
        at += (c == '\\') ? 2 : 1;
    }
    return false;
}

// `; name=value` pairs after the subtype, blanks allowed around the separator.
bool parameters_well_formed(std::string_view text, std::size_t at) {
    for (;;) {
        skip_blanks(text, at);
        if (at == text.size()) return true;
        if (text[at] != ';') return false;
        ++at;
        skip_blanks(text, at);
        // A trailing ';' with nothing after it is accepted.
        if (at == text.size()) return true;
        const std::size_t name = token_length(text, at);
        if (name == 0) return false;
        at += name;
        // No blanks are allowed between the name and '='.
        if (at == text.size() || text[at] != '=') return false;
        ++at;
        if (at < text.size() && text[at] == '"') {
            if (!skip_quoted(text, at)) return false;
            continue;
        }
        const std::size_t value = token_length(text, at);
        if (value == 0) return false;
        at += value;
    }
}

}  // namespace

bool is_json_media_type(std::string_view value) {
    const std::size_t type_length = token_length(value, 0);
    // type_length reaching the end of the text means no '/' follows the type.
    if (type_length == 0 || type_length >= value.size() || value[type_length] != '/') return false;
    const std::string_view type = value.substr(0, type_length);
    const std::size_t subtype_length = token_length(value, type_length + 1);
    if (subtype_length == 0) return false;
    const std::string_view subtype = value.substr(type_length + 1, subtype_length);
    // Syntax is checked before the names, so a malformed value is rejected even when it starts
    // with application/json.
    if (!parameters_well_formed(value, type_length + 1 + subtype_length)) return false;

    if (!ascii_iequals(type, "application")) return false;
    if (ascii_iequals(subtype, "json")) return true;
    const std::size_t plus = subtype.rfind('+');
    // For a subtype such as ld+json, the last '+' is at index 2 and the remainder json matches; a
    // subtype ending in '+' leaves an empty remainder and fails.
    return plus != std::string_view::npos && ascii_iequals(subtype.substr(plus + 1), "json");
}

}  // namespace quorvell::net
