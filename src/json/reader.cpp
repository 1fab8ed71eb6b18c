/*
 * Reads JSON text from an in-memory view by recursive descent, into a Content tree, into
 * nlohmann::json, or as typed scalars checked against an expected kind. Every step returns bool,
 * and the first failure records a message, class and byte index that later failures leave
 * untouched, so callers just pass false upward. Syntax errors get their position at once; data
 * errors get it later through fix_position, once the offending value or its closing bracket has
 * been consumed. error() turns the stored index into a line and column, and with path tracking the
 * failure also carries the field path. parse_any is one template whose overloaded
 * set_/begin_/append_/entry_slot helpers pick which of the two trees it builds.
 */
#include "json/reader.hpp"
#include "util/float_text.hpp"
#include "util/utf8.hpp"

#include <array>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "json/scan.hpp"
#include "util/text.hpp"

namespace quorvell::json {
namespace {

using detail::skip_plain;

// Takes int so results of peek and next_char, including the end sentinel, can be tested without a
// cast.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Accepts hex digits in either case; decode_hex_escape treats the -1 for any other byte as an
// invalid escape.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a number whose conversion left the double range lies above it (rather than below):
// the decimal exponent of its first significant digit is positive.
bool beyond_f64_max(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    // Counts integer digits from the first nonzero one: "00123" reaches 3 here, and the decrement
    // below makes it 2, the exponent of its leading 1.
    long long magnitude = 0;
    bool significant = false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        if (text[i] != '0') significant = true;
        if (significant) ++magnitude;
    }
    magnitude -= 1;  // exponent of the first integer digit
    if (i < text.size() && text[i] == '.') {
        ++i;
        long long zeros = 0;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            if (!significant && text[i] == '0') ++zeros;
            else if (!significant) significant = true;
        }
        // With no significant integer digit, the leading fractional zeros set the exponent:
        // "0.0005" counts 3 zeros and gives -4.
        if (magnitude < 0) magnitude = -(zeros + 1);
    }
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        for (; i < text.size() && is_digit(text[i]); ++i) {
            // Once the exponent reaches a billion further digits are dropped; this keeps it inside
            // long long while still far beyond any double range.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    // For example "1e400" sums to 0 + 400 and counts as too large, while "1e-400" sums to -400 and
    // counts as an underflow.
    return magnitude + exponent > 0;
}

// Round to the nearest float as a hardware conversion does, without the undefined behaviour of a
// cast from a double beyond the float range.
float narrow_to_f32(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // Only finite doubles outside the float range need the manual rounding; infinities and NaN go
    // straight to the cast.
    if (std::isfinite(value) && (value > kMax || value < -kMax)) {
        // Halfway between the largest float and 2^128 rounds to even, i.e. to infinity.
        constexpr double kHalfway = 340282356779733661637539395458142568448.0;
        double magnitude = value < 0 ? -value : value;
        float rounded = magnitude >= kHalfway ? std::numeric_limits<float>::infinity()
                                              : std::numeric_limits<float>::max();
        return value < 0 ? -rounded : rounded;
    }
    return static_cast<float>(value);
}

// How parse_any fills its two kinds of output.
void set_null(Content& out) { out.kind = Content::Kind::Null; }
void set_bool(Content& out, bool value) {
    out.kind = Content::Kind::Bool;
    out.boolean = value;
}
void set_number(Content& out, const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64: out.kind = Content::Kind::U64, out.u64 = n.u; break;
        case Number::Kind::I64: out.kind = Content::Kind::I64, out.i64 = n.i; break;
        case Number::Kind::F64: out.kind = Content::Kind::F64, out.f64 = n.f; break;
    }
}
void set_string(Content& out, std::string&& text) {
    out.kind = Content::Kind::String;
    out.text = std::move(text);
}
void begin_array(Content& out) { out.kind = Content::Kind::Seq; }
// Each element starts as a default Null Content and is then filled in place by the recursive
// parse.
Content& append_element(Content& out) { return out.items.emplace_back(); }
void begin_object(Content& out) { out.kind = Content::Kind::Map; }
// Key and value are pushed together so keys[i] stays paired with items[i]; a repeated key adds
// another pair instead of replacing one.
Content& entry_slot(Content& out, std::string&& key) {
    out.keys.push_back(std::move(key));
    return out.items.emplace_back();
}

// The same interface over nlohmann::json, so parse_any can build either tree from one body.
void set_null(nlohmann::json& out) { out = nullptr; }
void set_bool(nlohmann::json& out, bool value) { out = value; }
void set_number(nlohmann::json& out, const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64: out = n.u; break;
        case Number::Kind::I64: out = n.i; break;
        case Number::Kind::F64: out = n.f; break;
    }
}
void set_string(nlohmann::json& out, std::string&& text) { out = std::move(text); }
void begin_array(nlohmann::json& out) { out = nlohmann::json::array(); }
nlohmann::json& append_element(nlohmann::json& out) { return out.emplace_back(); }
void begin_object(nlohmann::json& out) { out = nlohmann::json::object(); }
// A repeated key lands in the same slot, so its last value is the one kept.
nlohmann::json& entry_slot(nlohmann::json& out, std::string&& key) {
    return out.get_ref<nlohmann::json::object_t&>()[std::move(key)];
}

}  // namespace

// Fixed text for each syntax code; it becomes the Error message of every Syntax-class failure.
std::string_view syntax_message(Syntax code) {
    switch (code) {
        case Syntax::EofWhileParsingList: return "EOF while parsing a list";
        case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
        case Syntax::EofWhileParsingString: return "EOF while parsing a string";
        case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
        case Syntax::ExpectedColon: return "expected `:`";
        case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
        case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
        case Syntax::ExpectedSomeIdent: return "expected ident";
        case Syntax::ExpectedSomeValue: return "expected value";
        case Syntax::InvalidEscape: return "invalid escape";
        case Syntax::InvalidNumber: return "invalid number";
        case Syntax::NumberOutOfRange: return "number out of range";
        case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
        case Syntax::ControlCharacterWhileParsingString:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case Syntax::KeyMustBeAString: return "key must be a string";
        case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
        case Syntax::TrailingComma: return "trailing comma";
        case Syntax::TrailingCharacters: return "trailing characters";
        case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
        case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}

// Names a number in invalid type and invalid value messages; a U64 of 7 gives "integer `7`".
std::string describe_number(const Number& number) {
    switch (number.kind) {
        case Number::Kind::U64: return "integer `" + std::to_string(number.u) + "`";
        case Number::Kind::I64: return "integer `" + std::to_string(number.i) + "`";
        case Number::Kind::F64: return "floating point `" + quorvell::float_display(number.f) + "`";
    }
    return {};
}

// --- Errors ------------------------------------------------------------------------------------

Error Reader::error() const {
    // A positioned failure reports its recorded index; an unpositioned one reports wherever the
    // reader currently stands.
    std::size_t at = positioned_ ? error_index_ : index_;
    // Clamped so substr and the line scan never run past the input.
    if (at > input_.size()) at = input_.size();
    std::string_view before = input_.substr(0, at);
    std::size_t last_newline = before.rfind('\n');
    std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    // Lines are counted by the newlines before the start of the current line, so the first line is
    // 1.
    std::size_t line = 1;
    for (std::size_t i = 0; i < start_of_line; ++i) {
        if (input_[i] == '\n') ++line;
    }
    // The column counts bytes from the line start to the index; fail_peek's index_+1 makes an
    // error on the first byte of a line column 1.
    return Error(message_, line, at - start_of_line, class_, error_path_);
}

// Overwrites all failure state; each fail_ helper checks failed_ first, so only the first failure
// is ever kept.
void Reader::record_failure(std::string message, ErrorClass cls, std::size_t at, bool positioned) {
    failed_ = true;
    positioned_ = positioned;
    error_index_ = at;
    message_ = std::move(message);
    class_ = cls;
    // The path is built from the segments open at the moment of failure, so it names the innermost
    // value being read.
    if (!track_path_) return;
    // messages[0].content[1].text: keys joined by '.', indexes attached in brackets.
    error_path_.clear();
    const char* separator = "";
    for (const Segment& segment : path_) {
        if (segment.is_index) {
            error_path_ += '[';
            error_path_ += std::to_string(segment.index);
            error_path_ += ']';
        } else {
            error_path_ += separator;
            error_path_ += segment.key;
        }
        // The separator is empty only before the first segment, so a leading key gets no dot and
        // bracketed indexes never take one.
        separator = ".";
    }
}

// Positions the error as though the peeked byte had been consumed, clamped to the input size at
// end of input.
bool Reader::fail_peek(Syntax code) {
    if (!failed_) {
        record_failure(std::string(syntax_message(code)), ErrorClass::Syntax,
                       std::min(input_.size(), index_ + 1), true);
    }
    return false;
}

// Used once the offending byte has been consumed, so index_ already points just past it.
bool Reader::fail_here(Syntax code) {
    if (!failed_) record_failure(std::string(syntax_message(code)), ErrorClass::Syntax, index_, true);
    return false;
}

// Data errors start unpositioned: the mismatched value may still be unread, and fix_position or
// error() supplies the index later.
bool Reader::fail_data(std::string message) {
    if (!failed_) record_failure(std::move(message), ErrorClass::Data, index_, false);
    return false;
}

// Pins an unpositioned failure to the current index; it does nothing when there is no failure or
// it already has a position.
void Reader::fix_position() {
    if (!failed_ || positioned_) return;
    positioned_ = true;
    error_index_ = index_;
}

// With a count of 3 and expected "a pair" the message reads "invalid length 3, expected a pair".
bool Reader::fail_invalid_length(std::size_t count, std::string_view expected) {
    return fail_data("invalid length " + std::to_string(count) + ", expected " + std::string(expected));
}

bool Reader::fail_duplicate(std::string_view field) {
    return fail_data("duplicate field `" + std::string(field) + "`");
}

bool Reader::fail_missing(std::string_view field) {
    return fail_data("missing field `" + std::string(field) + "`");
}

// --- Tokens ------------------------------------------------------------------------------------

bool Reader::parse_ident(std::string_view rest) {
    // Matches the rest of a keyword whose first byte was already eaten, e.g. "ull" after 'n'; a
    // short input fails as end of value, a wrong byte as a bad identifier.
    for (char expected : rest) {
        int c = next_char();
        if (c == kEof) return fail_here(Syntax::EofWhileParsingValue);
        if (c != static_cast<unsigned char>(expected)) return fail_here(Syntax::ExpectedSomeIdent);
    }
    return true;
}

// Called with the opening quote eaten; out receives the decoded text and index_ ends just past the
// closing quote.
bool Reader::parse_string_body(std::string& out) {
    out.clear();
    const char* data = input_.data();
    const std::size_t size = input_.size();
    // start marks the first byte of the current unescaped run, which is copied in one append when
    // a quote or backslash ends it.
    std::size_t start = index_;
    // skip_plain fills high_bits across every run, so the UTF-8 check below runs only when some
    // raw byte had its high bit set.
    std::uint64_t high_bits = 0;
    for (;;) {
        index_ = skip_plain(data, index_, size, high_bits);
        if (index_ == size) return fail_here(Syntax::EofWhileParsingString);
        char c = data[index_];
        if (c == '"') {
            out.append(data + start, index_ - start);
            ++index_;
            // Escapes always decode to valid UTF-8, so only raw non-ASCII bytes need the check.
            if ((high_bits & 0x8080808080808080ull) != 0 && !is_valid_utf8(out)) {
                return fail_here(Syntax::InvalidUnicodeCodePoint);
            }
            return true;
        }
        if (c == '\\') {
            out.append(data + start, index_ - start);
            ++index_;
            if (!parse_escape(out)) return false;
            start = index_;
            continue;
        }
        // Any other stop byte is a raw control character; it is consumed first so the error
        // position lands on it.
        ++index_;
        return fail_here(Syntax::ControlCharacterWhileParsingString);
    }
}

// Called after the backslash; appends the decoded byte or the UTF-8 form of the code point.
bool Reader::parse_escape(std::string& out) {
    int c = next_char();
    switch (c) {
        case kEof: return fail_here(Syntax::EofWhileParsingString);
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': break;
        default: return fail_here(Syntax::InvalidEscape);
    }
    std::uint16_t first;
    if (!decode_hex_escape(first)) return false;
    // A trailing surrogate with no leading one before it is rejected with the same message as a
    // lone leading one.
    if (first >= 0xDC00 && first <= 0xDFFF) return fail_here(Syntax::LoneLeadingSurrogateInHexEscape);
    if (first < 0xD800 || first > 0xDBFF) {
        append_utf8(out, first);
        return true;
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    for (char expected : {'\\', 'u'}) {
        int next = peek();
        if (next == kEof) return fail_here(Syntax::EofWhileParsingString);
        eat();
        // The byte is eaten before the comparison, so the error position lands on the unexpected
        // byte.
        if (next != expected) return fail_here(Syntax::UnexpectedEndOfHexEscape);
    }
    std::uint16_t second;
    if (!decode_hex_escape(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail_here(Syntax::LoneLeadingSurrogateInHexEscape);
    // Combines the pair: D83D and DE00 give (0x3D << 10 | 0x200) + 0x10000 = 0x1F600.
    char32_t cp = ((static_cast<char32_t>(first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000;
    append_utf8(out, cp);
    return true;
}

bool Reader::decode_hex_escape(std::uint16_t& out) {
    // With fewer than four bytes left the index jumps to the end, so the error is reported at end
    // of input.
    if (input_.size() - index_ < 4) {
        index_ = input_.size();
        return fail_here(Syntax::EofWhileParsingString);
    }
    int value = 0;
    bool valid = true;
    // All four bytes are consumed before the verdict, so an invalid escape is reported after the
    // whole group.
    for (int k = 0; k < 4; ++k) {
        int digit = hex_value(static_cast<unsigned char>(input_[index_ + static_cast<std::size_t>(k)]));
        if (digit < 0) valid = false;
        // An invalid digit contributes 0; in that case the value is never stored.
        value = value * 16 + (digit < 0 ? 0 : digit);
    }
    index_ += 4;
    if (!valid) return fail_here(Syntax::InvalidEscape);
    out = static_cast<std::uint16_t>(value);
    return true;
}

// The same scan as parse_string_body without building text; ignore_value uses it for keys and
// skipped strings.
bool Reader::ignore_string_body() {
    const char* data = input_.data();
    const std::size_t size = input_.size();
    std::uint64_t high_bits = 0;  // skipped texts are not checked for UTF-8
    for (;;) {
        index_ = skip_plain(data, index_, size, high_bits);
        if (index_ == size) return fail_here(Syntax::EofWhileParsingString);
        char c = data[index_];
        if (c == '"') {
            ++index_;
            return true;
        }
        // Anything skip_plain stops on besides a quote or backslash is a control byte.
        if (c != '\\') return fail_here(Syntax::ControlCharacterWhileParsingString);
        ++index_;
        if (!ignore_escape()) return false;
    }
}

bool Reader::ignore_escape() {
    int c = next_char();
    switch (c) {
        case kEof: return fail_here(Syntax::EofWhileParsingString);
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
        case 'u': {
            std::uint16_t ignored;
            return decode_hex_escape(ignored);
        }
        default: return fail_here(Syntax::InvalidEscape);
    }
}

bool Reader::parse_number(bool positive, Number& out) {
    // For a negative number the '-' was already eaten, so start steps back one to keep the sign in
    // the text given to from_chars.
    const std::size_t start = positive ? index_ : index_ - 1;
    int c = next_char();
    if (c == kEof) return fail_here(Syntax::EofWhileParsingValue);
    std::uint64_t significand = 0;
    bool overflowed = false;  // too many digits for u64: the number becomes a double
    bool nonzero = false;
    // A leading zero may be followed only by a fraction, an exponent or the end, so "01" is
    // rejected.
    if (c == '0') {
        if (is_digit(peek())) return fail_peek(Syntax::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
        significand = static_cast<std::uint64_t>(c - '0');
        nonzero = true;
        while (is_digit(peek())) {
            auto digit = static_cast<std::uint64_t>(peek() - '0');
            if (!overflowed) {
                // Tested before multiplying: 18446744073709551615 still fits, and one more digit
                // sets overflowed, after which digits are eaten but no longer added.
                if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    overflowed = true;
                } else {
                    significand = significand * 10 + digit;
                }
            }
            eat();
        }
    } else {
        return fail_here(Syntax::InvalidNumber);
    }

    c = peek();
    if (c == '.') {
        eat();
        bool any_digit = false;
        while (is_digit(peek())) {
            if (peek() != '0') nonzero = true;
            any_digit = true;
            eat();
        }
        if (!any_digit) {
            return fail_peek(peek() == kEof ? Syntax::EofWhileParsingValue : Syntax::InvalidNumber);
        }
        // A fraction always makes the number a double, whatever its size.
        if (peek() == 'e' || peek() == 'E') return parse_exponent(positive, start, nonzero, out);
        return finish_number(positive, start, out);
    }
    if (c == 'e' || c == 'E') return parse_exponent(positive, start, nonzero, out);
    // An integer too long for u64 is converted again from its text as a double.
    if (overflowed) return finish_number(positive, start, out);

    if (positive) {
        out.kind = Number::Kind::U64;
        out.u = significand;
        return true;
    }
    // 2^63 is the magnitude of the i64 minimum, so -9223372036854775808 stays I64 while
    // -9223372036854775809 becomes a double.
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (significand == 0 || significand > kMinMagnitude) {
        // -0 and integers below i64 are doubles.
        out.kind = Number::Kind::F64;
        out.f = -static_cast<double>(significand);
        return true;
    }
    out.kind = Number::Kind::I64;
    // Negating in unsigned arithmetic avoids signed overflow and wraps 2^63 to the i64 minimum.
    out.i = static_cast<std::int64_t>(0 - significand);
    return true;
}

// nonzero says whether any significant digit was seen, which decides whether a huge exponent means
// infinity or zero.
bool Reader::parse_exponent(bool positive, std::size_t start, bool nonzero, Number& out) {
    eat();  // 'e' or 'E'
    bool positive_exponent = true;
    if (peek() == '+') {
        eat();
    } else if (peek() == '-') {
        eat();
        positive_exponent = false;
    }
    int c = next_char();
    if (c == kEof) return fail_here(Syntax::EofWhileParsingValue);
    if (!is_digit(c)) return fail_here(Syntax::InvalidNumber);
    std::int32_t exponent = c - '0';
    while (is_digit(peek())) {
        int digit = peek() - '0';
        eat();
        // Tested before the multiply so the exponent stays within i32.
        if (exponent > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
            // An exponent beyond i32: infinity is an error, anything else is a signed zero.
            if (nonzero && positive_exponent) return fail_here(Syntax::NumberOutOfRange);
            while (is_digit(peek())) eat();
            out.kind = Number::Kind::F64;
            // "1e-99999999999" and "0e99999999999" both end here as zero, after their remaining
            // digits were eaten.
            out.f = positive ? 0.0 : -0.0;
            return true;
        }
        exponent = exponent * 10 + digit;
    }
    // In range, the value comes from from_chars over the whole text, not from the parts gathered
    // above.
    return finish_number(positive, start, out);
}

// Converts the source text from start to the current index, leaving all rounding to the library.
bool Reader::finish_number(bool positive, std::size_t start, Number& out) {
    const char* first = input_.data() + start;
    const char* last = input_.data() + index_;
    double value = 0.0;
    auto result = std::from_chars(first, last, value);
    // from_chars reports both overflow and underflow as out of range; beyond_f64_max tells them
    // apart, so only overflow fails and underflow becomes a signed zero.
    if (result.ec == std::errc::result_out_of_range) {
        if (beyond_f64_max(std::string_view(first, static_cast<std::size_t>(last - first)))) {
            return fail_here(Syntax::NumberOutOfRange);
        }
        value = positive ? 0.0 : -0.0;
    }
    out.kind = Number::Kind::F64;
    out.f = value;
    return true;
}

// Checks the number grammar as parse_number does but keeps no value and never fails on range.
bool Reader::ignore_number() {
    int c = next_char();
    if (c == '0') {
        if (is_digit(peek())) return fail_peek(Syntax::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek())) eat();
    } else {
        return fail_here(Syntax::InvalidNumber);
    }
    c = peek();
    if (c == '.') return ignore_decimal();
    if (c == 'e' || c == 'E') return ignore_exponent();
    return true;
}

bool Reader::ignore_decimal() {
    eat();
    bool any_digit = false;
    while (is_digit(peek())) {
        eat();
        any_digit = true;
    }
    // A dot needs at least one digit after it, so "1." fails.
    if (!any_digit) return fail_peek(Syntax::InvalidNumber);
    int c = peek();
    if (c == 'e' || c == 'E') return ignore_exponent();
    return true;
}

bool Reader::ignore_exponent() {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    // The exponent needs a digit after its optional sign, so "1e+" fails.
    if (!is_digit(next_char())) return fail_here(Syntax::InvalidNumber);
    while (is_digit(peek())) eat();
    return true;
}

// Iterative, with the open brackets on a byte stack: a value of any depth is skipped without
// recursion and without counting against the nesting limit.
bool Reader::ignore_value() {
    // Between iterations enclosing holds the innermost open bracket and frames the outer ones,
    // outermost first; zero stands for no bracket.
    std::string frames;
    int enclosing = 0;
    for (;;) {
        int c = skip_whitespace();
        if (c == kEof) return fail_peek(Syntax::EofWhileParsingValue);
        int frame = 0;
        switch (c) {
            case 'n': eat(); if (!parse_ident("ull")) return false; break;
            case 't': eat(); if (!parse_ident("rue")) return false; break;
            case 'f': eat(); if (!parse_ident("alse")) return false; break;
            case '-': eat(); if (!ignore_number()) return false; break;
            case '"': eat(); if (!ignore_string_body()) return false; break;
            case '[':
            case '{':
                if (enclosing != 0) frames += static_cast<char>(enclosing);
                enclosing = 0;
                eat();
                frame = c;
                break;
            default:
                if (!is_digit(c)) return fail_peek(Syntax::ExpectedSomeValue);
                if (!ignore_number()) return false;
        }

        bool accept_comma;
        if (frame != 0) {
            // Right after an opening bracket no comma is allowed, but an immediate close is, which
            // covers empty containers.
            accept_comma = false;
        } else if (enclosing != 0) {
            frame = enclosing;
            enclosing = 0;
            // After a scalar inside a container, a comma or that container's close must follow.
            accept_comma = true;
        } else if (!frames.empty()) {
            frame = static_cast<unsigned char>(frames.back());
            frames.pop_back();
            accept_comma = true;
        } else {
            return true;
        }

        for (;;) {
            c = skip_whitespace();
            if (c == ',' && accept_comma) {
                eat();
                break;
            }
            bool closes = (c == ']' && frame == '[') || (c == '}' && frame == '{');
            if (!closes) {
                if (c == kEof) {
                    return fail_peek(frame == '[' ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject);
                }
                if (accept_comma) {
                    return fail_peek(frame == '[' ? Syntax::ExpectedListCommaOrEnd
                                                  : Syntax::ExpectedObjectCommaOrEnd);
                }
                // No close right after an opening bracket, so a first element follows.
                break;
            }
            eat();
            // Closing the outermost bracket ends the whole value.
            if (frames.empty()) return true;
            frame = static_cast<unsigned char>(frames.back());
            frames.pop_back();
            // After a close, the parent container in turn expects a comma or its own close.
            accept_comma = true;
        }

        // Inside an object each member starts with its key and colon, read here so the top of the
        // loop only ever sees a value.
        if (frame == '{') {
            c = skip_whitespace();
            if (c == kEof) return fail_peek(Syntax::EofWhileParsingObject);
            if (c != '"') return fail_peek(Syntax::KeyMustBeAString);
            eat();
            if (!ignore_string_body()) return false;
            c = skip_whitespace();
            if (c == kEof) return fail_peek(Syntax::EofWhileParsingObject);
            if (c != ':') return fail_peek(Syntax::ExpectedColon);
            eat();
        }
        if (enclosing != 0) frames += static_cast<char>(enclosing);
        enclosing = frame;
    }
}

// Consumes the colon after a key; end of input reports an unfinished object rather than a missing
// colon.
bool Reader::parse_object_colon() {
    int c = skip_whitespace();
    if (c == ':') {
        eat();
        return true;
    }
    return fail_peek(c == kEof ? Syntax::EofWhileParsingObject : Syntax::ExpectedColon);
}

// Reads the whole unexpected scalar to name it in the message, e.g. "invalid type: boolean `true`,
// expected a string", positioned after the value.
bool Reader::invalid_type_at_peek(std::string_view expected) {
    std::string found;
    int c = peek();
    switch (c) {
        case 'n':
            eat();
            if (!parse_ident("ull")) return false;
            found = "unit value";
            break;
        case 't':
            eat();
            if (!parse_ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            if (!parse_ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '-': {
            eat();
            Number number;
            if (!parse_number(false, number)) return false;
            found = describe_number(number);
            break;
        }
        case '"':
            eat();
            // scratch_ is reused as the buffer for the string being described.
            if (!parse_string_body(scratch_)) return false;
            found = "string " + quote_debug(scratch_);
            break;
        // Containers are named but not consumed, so the error stays at the opening bracket.
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            // A byte that starts no value is a syntax error, not a type error.
            if (!is_digit(c)) return fail_peek(Syntax::ExpectedSomeValue);
            Number number;
            if (!parse_number(true, number)) return false;
            found = describe_number(number);
        }
    }
    // fail_data leaves the failure unpositioned, and fix_position then pins it just past the
    // consumed value.
    fail_data("invalid type: " + found + ", expected " + std::string(expected));
    fix_position();
    return false;
}

// One step of a list: End at ']' without consuming it, More when an element follows, with the
// comma consumed for every element but the first.
Reader::Next Reader::next_element(bool& first) {
    int c = skip_whitespace();
    if (c == kEof) {
        fail_peek(Syntax::EofWhileParsingList);
        return Next::Error;
    }
    if (c == ']') return Next::End;
    // The first call accepts an element without a comma; clearing first makes later calls demand
    // one.
    if (first) {
        first = false;
        return Next::More;
    }
    if (c != ',') {
        fail_peek(Syntax::ExpectedListCommaOrEnd);
        return Next::Error;
    }
    eat();
    c = skip_whitespace();
    // "[1,]" fails here as a trailing comma.
    if (c == ']') {
        fail_peek(Syntax::TrailingComma);
        return Next::Error;
    }
    if (c == kEof) {
        fail_peek(Syntax::EofWhileParsingValue);
        return Next::Error;
    }
    return Next::More;
}

// On More, key holds the decoded name and the caller reads the colon and value next; '}' is left
// unconsumed for finish_map.
Reader::Next Reader::next_key(bool& first, std::string& key) {
    int c = skip_whitespace();
    if (c == '}') return Next::End;
    // A comma is accepted only between members; followed by '}' as in {"a":1,} it reports a
    // trailing comma.
    if (c == ',' && !first) {
        eat();
        c = skip_whitespace();
    } else if (c == kEof) {
        fail_peek(Syntax::EofWhileParsingObject);
        return Next::Error;
    } else if (first) {
        first = false;
    } else {
        fail_peek(Syntax::ExpectedObjectCommaOrEnd);
        return Next::Error;
    }
    switch (c) {
        case '"':
            eat();
            return parse_string_body(key) ? Next::More : Next::Error;
        case ',':
        case '}': fail_peek(Syntax::TrailingComma); return Next::Error;
        case kEof: fail_peek(Syntax::EofWhileParsingValue); return Next::Error;
        default: fail_peek(Syntax::KeyMustBeAString); return Next::Error;
    }
}

// Consumes the closing bracket; a comma in its place means more elements follow, reported as
// trailing comma when ']' comes next and trailing characters otherwise.
bool Reader::end_seq() {
    int c = skip_whitespace();
    if (c == ']') {
        eat();
        return true;
    }
    if (c == ',') {
        eat();
        return fail_peek(skip_whitespace() == ']' ? Syntax::TrailingComma : Syntax::TrailingCharacters);
    }
    return fail_peek(c == kEof ? Syntax::EofWhileParsingList : Syntax::TrailingCharacters);
}

// Consumes the closing brace; a comma there is a trailing comma and anything else is trailing
// characters.
bool Reader::end_map() {
    int c = skip_whitespace();
    if (c == '}') {
        eat();
        return true;
    }
    if (c == ',') return fail_peek(Syntax::TrailingComma);
    return fail_peek(c == kEof ? Syntax::EofWhileParsingObject : Syntax::TrailingCharacters);
}

// On success the list must close; on a failure without a position yet, the reader steps over a
// following ']' or a comma and whitespace before pinning the position.
bool Reader::finish_seq(bool ok) {
    if (ok) return end_seq();
    if (has_unpositioned_error()) {
        int c = skip_whitespace();
        if (c == ']') {
            eat();
        } else if (c == ',') {
            eat();
            skip_whitespace();
        }
        fix_position();
    }
    return false;
}

// As finish_seq, but only a closing brace is stepped over before the position is pinned.
bool Reader::finish_map(bool ok) {
    if (ok) return end_map();
    if (has_unpositioned_error()) {
        if (skip_whitespace() == '}') eat();
        fix_position();
    }
    return false;
}

// For use once the top value is read: only whitespace may remain.
bool Reader::end() {
    if (skip_whitespace() == kEof) return true;
    return fail_peek(Syntax::TrailingCharacters);
}

// --- Typed values ------------------------------------------------------------------------------

bool Reader::read_string(std::string& out) {
    // A value of any other kind is consumed and named through invalid_type_at_peek.
    int c = skip_whitespace();
    if (c == kEof) return fail_peek(Syntax::EofWhileParsingValue);
    if (c != '"') return invalid_type_at_peek("a string");
    eat();
    return parse_string_body(out);
}

bool Reader::read_identifier(std::string& out) {
    int c = skip_whitespace();
    if (c == kEof) return fail_peek(Syntax::EofWhileParsingValue);
    // Same as read_string except for the wanted kind named in the type error.
    if (c != '"') return invalid_type_at_peek("variant identifier");
    eat();
    return parse_string_body(out);
}

bool Reader::read_bool(bool& out) {
    int c = skip_whitespace();
    if (c == kEof) return fail_peek(Syntax::EofWhileParsingValue);
    // out is set before the rest of the keyword is checked, so it can hold a value even when false
    // is returned.
    if (c == 't') {
        eat();
        out = true;
        return parse_ident("rue");
    }
    if (c == 'f') {
        eat();
        out = false;
        return parse_ident("alse");
    }
    return invalid_type_at_peek("a boolean");
}

// Accepts only null; expected names the wanted type in the error.
bool Reader::read_unit(std::string_view expected) {
    int c = skip_whitespace();
    if (c == kEof) return fail_peek(Syntax::EofWhileParsingValue);
    if (c == 'n') {
        eat();
        return parse_ident("ull");
    }
    return invalid_type_at_peek(expected);
}

namespace {

// Reads the number at the next byte, or fails as a value of the wrong kind for `expected`.
bool read_number(Reader& reader, std::string_view expected, Number& out) {
    // A '-' is eaten here, so parse_number receives positive as false with the digits next.
    int c = reader.skip_whitespace();
    if (c == Reader::kEof) return reader.fail_peek(Syntax::EofWhileParsingValue);
    if (c == '-') {
        reader.eat();
        return reader.parse_number(false, out);
    }
    if (is_digit(c)) return reader.parse_number(true, out);
    return reader.invalid_type_at_peek(expected);
}

// Negative integers fail as invalid values and any double, even 1.0, as an invalid type; a U64
// above T's maximum, such as 4294967296 for u32, is an invalid value.
template <class T>
bool read_unsigned(Reader& reader, std::string_view expected, T& out) {
    Number number;
    if (!read_number(reader, expected, number)) return false;
    switch (number.kind) {
        case Number::Kind::U64:
            if (number.u <= std::numeric_limits<T>::max()) {
                out = static_cast<T>(number.u);
                return true;
            }
            reader.fail_data("invalid value: " + describe_number(number) + ", expected " + std::string(expected));
            break;
        case Number::Kind::I64:
            reader.fail_data("invalid value: " + describe_number(number) + ", expected " + std::string(expected));
            break;
        case Number::Kind::F64:
            reader.fail_data("invalid type: " + describe_number(number) + ", expected " + std::string(expected));
            break;
    }
    // Each data failure above is pinned just past the number that caused it.
    reader.fix_position();
    return false;
}

}  // namespace

bool Reader::read_u32(std::uint32_t& out) { return read_unsigned(*this, "u32", out); }

bool Reader::read_u64(std::uint64_t& out) { return read_unsigned(*this, "u64", out); }

// Every number kind is accepted: integers convert by cast and doubles through narrow_to_f32, so no
// f32 read fails on range.
bool Reader::read_f32(float& out) {
    Number number;
    if (!read_number(*this, "f32", number)) return false;
    switch (number.kind) {
        case Number::Kind::U64: out = static_cast<float>(number.u); break;
        case Number::Kind::I64: out = static_cast<float>(number.i); break;
        case Number::Kind::F64: out = narrow_to_f32(number.f); break;
    }
    return true;
}

// Recursive body shared by read_content and read_value; the helper overloads picked by Out's type
// decide how each value is stored.
template <class Out>
bool Reader::parse_any(Out& out) {
    int c = skip_whitespace();
    if (c == kEof) return fail_peek(Syntax::EofWhileParsingValue);
    switch (c) {
        case 'n':
            eat();
            if (!parse_ident("ull")) return false;
            set_null(out);
            return true;
        case 't':
        case 'f':
            eat();
            if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
            set_bool(out, c == 't');
            return true;
        case '"': {
            eat();
            std::string text;
            if (!parse_string_body(text)) return false;
            set_string(out, std::move(text));
            return true;
        }
        case '[': {
            // enter may refuse, and then the call fails before the bracket is consumed.
            if (!enter()) return false;
            eat();
            begin_array(out);
            // The element index passed to the lambda is unused; each element is appended and then
            // parsed in place.
            return read_elements([&](std::size_t) { return parse_any(append_element(out)); });
        }
        case '{': {
            if (!enter()) return false;
            eat();
            begin_object(out);
            bool ok = true;
            bool first = true;
            std::string key;
            for (;;) {
                Next next = next_key(first, key);
                if (next == Next::End) break;
                if (next == Next::Error || !parse_object_colon()) {
                    ok = false;
                    break;
                }
                // The key goes on the path before it is moved into the slot, so a failure inside
                // the value is reported under its name.
                push_key(key);
                ok = parse_any(entry_slot(out, std::move(key)));
                pop();
                if (!ok) break;
            }
            // leave runs on success and failure alike, before finish_map deals with the closing
            // brace.
            leave();
            return finish_map(ok);
        }
        default: break;
    }
    // Numbers come last: a '-' or a digit starts one, and any other byte is not a value.
    Number number;
    if (c == '-') {
        eat();
        if (!parse_number(false, number)) return false;
    } else if (is_digit(c)) {
        if (!parse_number(true, number)) return false;
    } else {
        return fail_peek(Syntax::ExpectedSomeValue);
    }
    set_number(out, number);
    return true;
}

// Content keeps every repeated key with its own value.
bool Reader::read_content(Content& out) { return parse_any(out); }

// nlohmann::json keeps only the last value of a repeated key.
bool Reader::read_value(nlohmann::json& out) { return parse_any(out); }

}  // namespace quorvell::json
