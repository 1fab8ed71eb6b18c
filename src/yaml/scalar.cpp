/*
 * Resolves plain scalars under the core schema and words the reader's errors. resolve_plain tries
 * null, boolean, integer and float spellings in that order, and anything else stays text. Integers
 * go through accumulate, which keeps the sign apart from the magnitude and flags values past 64
 * bits. Floats are read with from_chars, and a value out of range becomes infinity or zero. The
 * describe, invalid and path helpers build the message pieces and key paths that callers put in
 * front of an Error.
 */
#include "yaml/scalar.hpp"

#include "util/float_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "util/text.hpp"

namespace quorvell::yaml {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Precondition: c has already passed is_hex, is_octal or is_digit, because callers check the whole
// run before accumulating it.
int digit_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Unlike std::all_of, an empty text fails here, so a lone sign such as "+" is never taken for an
// integer.
template <class Pred>
bool all_of(std::string_view text, Pred pred) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!pred(c)) return false;
    }
    return true;
}

// Accumulates digits of the given radix; flags values beyond 64 bits.
Integer accumulate(std::string_view digits, int radix, bool negative, std::string_view written) {
    Integer value;
    value.negative = negative;
    value.written = std::string(written);
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : digits) {
        auto d = static_cast<std::uint64_t>(digit_value(c));
        // Tests magnitude*radix+d <= max before computing it, so the multiplication cannot wrap.
        // In base 10, 1844674407370955161 then 5 reaches exactly 18446744073709551615, but then 6
        // exceeds (max-6)/10 = 1844674407370955160 and is flagged.
        if (value.magnitude > (kMax - d) / static_cast<std::uint64_t>(radix)) {
            value.overflow = true;
            value.magnitude = 0;
            return value;
        }
        value.magnitude = value.magnitude * static_cast<std::uint64_t>(radix) + d;
    }
    return value;
}

std::optional<Integer> resolve_integer(std::string_view text) {
    // Only lowercase 0o and 0x prefixes are recognised, and they take no sign. "0X1" and "-0x1"
    // fail the decimal test and the float test too, so they resolve to text.
    if (text.size() > 2 && text[0] == '0' && text[1] == 'o' && all_of(text.substr(2), is_octal)) {
        return accumulate(text.substr(2), 8, false, text);
    }
    if (text.size() > 2 && text[0] == '0' && text[1] == 'x' && all_of(text.substr(2), is_hex)) {
        return accumulate(text.substr(2), 16, false, text);
    }
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (!all_of(digits, is_digit)) return std::nullopt;
    return accumulate(digits, 10, negative, text);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_decimal_float(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    } else {
        if (digits() == 0) return false;
        // A trailing point with no fraction digits is allowed, so "1." matches. "." alone fails
        // the leading-point branch.
        if (i < text.size() && text[i] == '.') {
            ++i;
            digits();
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

bool is_infinity(std::string_view text) {
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
    return text == ".inf" || text == ".Inf" || text == ".INF";
}

// Unlike is_infinity, no sign is accepted here, so "-.nan" resolves to text while "-.inf" is a
// float.
bool is_nan(std::string_view text) { return text == ".nan" || text == ".NaN" || text == ".NAN"; }

// When a magnitude does not fit the target type, decides whether it was too large (infinity) or
// too small (zero), asking the widest float first.
bool too_large(std::string_view digits) {
    long double wide = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), wide);
    // When long double can hold the value, its size decides: a magnitude above 1 overflowed the
    // target type, and one below 1 underflowed it.
    if (ec == std::errc()) return std::fabs(wide) > 1.0L;
    // When even long double is out of range, the sign of the written exponent decides: "1e-9999"
    // is too small and "1e9999" is too large.
    auto exponent = digits.find_first_of("eE");
    if (exponent != std::string_view::npos) {
        return exponent + 1 >= digits.size() || digits[exponent + 1] != '-';
    }
    // No exponent: too large unless every digit before the point is zero.
    for (char c : digits.substr(0, digits.find('.'))) {
        if (c != '0') return true;
    }
    return false;
}

template <class Float>
Float parse_float(std::string_view text) {
    // The sign is stripped first because from_chars does not accept a leading '+'. It is put back
    // at the end, so "-1e400" gives negative infinity.
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    Float magnitude = 0;
    if (is_nan(text)) return std::numeric_limits<Float>::quiet_NaN();
    if (is_infinity(text)) {
        magnitude = std::numeric_limits<Float>::infinity();
    } else {
        // On result_out_of_range, from_chars leaves magnitude untouched, so the infinity or zero
        // is chosen here.
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
        if (ec == std::errc::result_out_of_range) {
            magnitude = too_large(text) ? std::numeric_limits<Float>::infinity() : Float(0);
        }
    }
    return negative ? -magnitude : magnitude;
}

}  // namespace

std::string Integer::display() const {
    if (overflow) return written;
    // A negative zero such as "-0" prints as "0".
    if (negative && magnitude != 0) return fmt::format("-{}", magnitude);
    return fmt::format("{}", magnitude);
}

// "-0" passes as 0, because only a nonzero negative is refused. 300 with max 255 gives nullopt.
std::optional<std::uint64_t> Integer::to_unsigned(std::uint64_t max) const {
    if (overflow) return std::nullopt;
    if (negative && magnitude != 0) return std::nullopt;
    if (magnitude > max) return std::nullopt;
    return magnitude;
}

float Integer::to_f32() const {
    if (!overflow) {
        // The conversion rounds to the nearest float; negation is exact.
        auto value = static_cast<float>(magnitude);
        return negative ? -value : value;
    }
    // An overflowed value keeps only its written text. Hex and octal are accumulated again in long
    // double. Decimal text, sign included, goes through parse_f32, which turns a magnitude beyond
    // float range into infinity.
    std::string_view text = written;
    if (text.starts_with("0x") || text.starts_with("0o")) {
        // Beyond 64 bits: only a magnitude far outside a float's precision, so a wide
        // accumulation is exact enough.
        long double value = 0;
        const long double radix = text[1] == 'x' ? 16.0L : 8.0L;
        for (char c : text.substr(2)) value = value * radix + digit_value(c);
        return static_cast<float>(value);
    }
    return parse_f32(text);
}

bool is_null_spelling(std::string_view text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

Resolved resolve_plain(std::string_view text) {
    Resolved out;
    if (is_null_spelling(text)) {
        out.kind = ScalarKind::Null;
        return out;
    }
    if (text == "true" || text == "True" || text == "TRUE") {
        out.kind = ScalarKind::Bool;
        out.boolean = true;
        return out;
    }
    if (text == "false" || text == "False" || text == "FALSE") {
        out.kind = ScalarKind::Bool;
        return out;
    }
    // Integers are tried before floats because every decimal integer also matches
    // is_decimal_float: "12" becomes Int and "12.0" becomes Float. An integer past 64 bits still
    // resolves to Int, with overflow set.
    if (auto integer = resolve_integer(text)) {
        out.kind = ScalarKind::Int;
        out.integer = std::move(*integer);
        return out;
    }
    if (is_decimal_float(text) || is_infinity(text) || is_nan(text)) {
        out.kind = ScalarKind::Float;
        out.real = parse_float<double>(text);
        return out;
    }
    // An unmatched spelling such as "yes" keeps the default Text kind.
    return out;
}

float parse_f32(std::string_view text) { return parse_float<float>(text); }

std::string describe_text(std::string_view text) { return "string " + quote_debug(text); }

std::string describe_resolved(const Resolved& value, std::string_view text) {
    switch (value.kind) {
        case ScalarKind::Null: return "unit value";
        case ScalarKind::Bool: return fmt::format("boolean `{}`", value.boolean);
        case ScalarKind::Int: return fmt::format("integer `{}`", value.integer.display());
        case ScalarKind::Float: return fmt::format("floating point `{}`", float_display(value.real));
        // Text is described from the original text, with quotes and escapes, as in string "x".
        case ScalarKind::Text: break;
    }
    return describe_text(text);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_integer(const Integer& value, std::string_view expected) {
    return fmt::format("invalid value: integer `{}`, expected {}", value.display(), expected);
}

Error error_at(std::string_view path, std::string message, std::optional<Mark> mark) {
    if (path.empty()) return Error(std::move(message), mark);
    return Error(fmt::format("{}: {}", path, message), mark);
}

Error duplicate_key(std::string_view path, std::string_view key, Mark mark) {
    return error_at(path, fmt::format("duplicate entry with key {}", quote_debug(key)), mark);
}

std::string child_path(std::string_view path, std::string_view key) {
    if (path.empty()) return std::string(key);
    return fmt::format("{}.{}", path, key);
}

// Unlike child_path, an empty path keeps the brackets, so the third item of a root sequence is
// "[2]".
std::string item_path(std::string_view path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

}  // namespace quorvell::yaml
