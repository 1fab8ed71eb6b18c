// The pull reader under every typed JSON read: one pass over the bytes with the position, the
// field path, the nesting counter and the first error. Record readers (src/types) drive it with
// the primitives below; the free-form value and the buffer of untagged alternatives are built on
// the same primitives, so every reader reports malformed JSON with the same texts and positions.
//
// Positions follow the convention of strict readers: an error noticed after consuming bytes
// reports the bytes consumed on the current line, an error noticed by peeking reports the column
// of the peeked byte. Data errors raised by a visitor carry no position yet; the enclosing
// record, list or value read fixes it where it stands after finishing its closing punctuation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/content.hpp"
#include "json/error.hpp"

namespace quorvell::json {

// The reader's own texts for malformed JSON (the syntax class).
enum class Syntax : std::uint8_t {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};

std::string_view syntax_message(Syntax code);

// A number as the text decides its kind: an integer without fraction or exponent that fits u64
// is unsigned, a negative one that fits i64 signed, anything else (and -0) a double.
struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 };
    Kind kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

// "integer `5`", "floating point `1.5`".
std::string describe_number(const Number& number);

// One record as the readers see it: its names in messages and its fields in declared order.
struct RecordShape {
    std::string_view name;        // "struct ChatMessage"
    std::string_view array_name;  // "struct ChatMessage with 5 elements"
    std::span<const std::string_view> fields;
    std::uint32_t required = 0;  // bit i set: field i must occur
};

class Reader {
public:
    static constexpr int kEof = -1;
    static constexpr int kDepthLimit = 128;

    // `track_path`: whether errors carry the field path of the failing value.
    Reader(std::string_view input, bool track_path) : input_(input), track_path_(track_path) {}

    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // --- The error -------------------------------------------------------------------------
    // Every failing operation returns false and leaves the first error here.
    Error error() const;
    bool fail_peek(Syntax code);                 // at the column of the next byte
    bool fail_here(Syntax code);                 // at the bytes consumed so far
    bool fail_data(std::string message);         // position fixed by the enclosing read
    void fix_position();
    bool has_unpositioned_error() const { return failed_ && !positioned_; }

    // --- Bytes -----------------------------------------------------------------------------
    int peek() const {
        return index_ < input_.size() ? static_cast<unsigned char>(input_[index_]) : kEof;
    }
    void eat() { ++index_; }
    // Skips space, tab, LF and CR; returns the next byte or kEof.
    int skip_whitespace() {
        while (index_ < input_.size()) {
            char c = input_[index_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++index_;
        }
        return kEof;
    }

    // --- Field path ------------------------------------------------------------------------
    void push_key(std::string_view key) {
        if (track_path_) path_.push_back(Segment{std::string(key), 0, false});
    }
    void push_index(std::size_t index) {
        if (track_path_) path_.push_back(Segment{{}, index, true});
    }
    void pop() {
        if (track_path_) path_.pop_back();
    }

    // --- Nesting ---------------------------------------------------------------------------
    // Called with '[' or '{' as the next byte, before it is eaten.
    bool enter() {
        if (--remaining_depth_ == 0) return fail_peek(Syntax::RecursionLimitExceeded);
        return true;
    }
    void leave() { ++remaining_depth_; }

    // --- Tokens ----------------------------------------------------------------------------
    bool parse_ident(std::string_view rest);
    // After the opening quote: the unescaped, UTF-8 checked text into `out`.
    bool parse_string_body(std::string& out);
    bool ignore_string_body();
    // At the first digit; for a negative number the '-' has been eaten.
    bool parse_number(bool positive, Number& out);
    // Skips one well-formed value of any depth without recursion.
    bool ignore_value();
    bool parse_object_colon();
    // The value at the next byte is of the wrong kind: scans it and fails with
    // "invalid type: {found}, expected {expected}" (or with the syntax error met on the way).
    bool invalid_type_at_peek(std::string_view expected);

    enum class Next : std::uint8_t { More, End, Error };
    Next next_element(bool& first);
    Next next_key(bool& first, std::string& key);
    bool end_seq();
    bool end_map();
    // Only whitespace may follow the value.
    bool end();

    // --- Typed values ----------------------------------------------------------------------
    bool read_string(std::string& out);
    bool read_bool(bool& out);
    bool read_u32(std::uint32_t& out);
    bool read_u64(std::uint64_t& out);
    bool read_f32(float& out);
    bool read_unit(std::string_view expected);
    // The variant name of a unit-only enumeration given as a JSON string ("variant identifier").
    bool read_identifier(std::string& out);
    // Any value, buffered with key order, repeated keys and number kinds kept.
    bool read_content(Content& out);
    // Any value as the free-form value: sorted keys, the last of repeated keys.
    bool read_value(nlohmann::json& out);

    // null is absent; anything else is read by `read`.
    template <class T, class F>
    bool read_option(std::optional<T>& out, F&& read) {
        if (skip_whitespace() == 'n') {
            eat();
            out.reset();
            return parse_ident("ull");
        }
        out.emplace();
        return read(*out);
    }

    // A JSON array; `element(i)` reads element i.
    template <class F>
    bool read_seq(F&& element) {
        int c = skip_whitespace();
        if (c == kEof) return fail_peek(Syntax::EofWhileParsingValue);
        if (c != '[') return invalid_type_at_peek("a sequence");
        if (!enter()) return false;
        eat();
        return read_elements(element);
    }

    // The elements of an array whose '[' has been read (and its level entered), up to and with
    // its ']'; `element(i)` reads element i.
    template <class F>
    bool read_elements(F&& element) {
        bool ok = true;
        bool first = true;
        for (std::size_t i = 0;; ++i) {
            Next next = next_element(first);
            if (next == Next::End) break;
            if (next == Next::Error) {
                ok = false;
                break;
            }
            push_index(i);
            ok = element(i);
            pop();
            if (!ok) break;
        }
        leave();
        return finish_seq(ok);
    }

    // A record in object form (keys matched exactly, unknown keys skipped, repeated keys refused,
    // the first missing required field reported) or in array form (one element per field).
    // `read_field(i)` reads the value of field i at the next byte.
    template <class F>
    bool read_record(const RecordShape& shape, F&& read_field) {
        int c = skip_whitespace();
        if (c == kEof) return fail_peek(Syntax::EofWhileParsingValue);
        if (c == '[') {
            if (!enter()) return false;
            eat();
            bool ok = record_elements(shape, read_field);
            leave();
            return finish_seq(ok);
        }
        if (c == '{') {
            if (!enter()) return false;
            eat();
            bool ok = record_entries(shape, read_field);
            leave();
            return finish_map(ok);
        }
        return invalid_type_at_peek(shape.name);
    }

private:
    struct Segment {
        std::string key;
        std::size_t index;
        bool is_index;
    };

    template <class F>
    bool record_elements(const RecordShape& shape, F& read_field) {
        bool first = true;
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            Next next = next_element(first);
            if (next == Next::Error) return false;
            if (next == Next::End) return fail_invalid_length(i, shape.array_name);
            push_index(i);
            bool ok = read_field(i);
            pop();
            if (!ok) return false;
        }
        return true;
    }

    template <class F>
    bool record_entries(const RecordShape& shape, F& read_field) {
        std::uint32_t seen = 0;
        bool first = true;
        for (;;) {
            Next next = next_key(first, key_);
            if (next == Next::End) break;
            if (next == Next::Error) return false;
            std::size_t field = field_index(shape, key_);
            if (field == shape.fields.size()) {
                if (!parse_object_colon()) return false;
                push_key(key_);
                bool ok = ignore_value();
                pop();
                if (!ok) return false;
                continue;
            }
            std::uint32_t bit = 1u << field;
            if (seen & bit) return fail_duplicate(shape.fields[field]);
            seen |= bit;
            if (!parse_object_colon()) return false;
            push_key(shape.fields[field]);
            bool ok = read_field(field);
            pop();
            if (!ok) return false;
        }
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            if ((shape.required >> i & 1u) && !(seen >> i & 1u)) return fail_missing(shape.fields[i]);
        }
        return true;
    }

    static std::size_t field_index(const RecordShape& shape, std::string_view key) {
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            if (shape.fields[i] == key) return i;
        }
        return shape.fields.size();
    }

    // After the inner read of a list or object: on success the closing punctuation must follow;
    // on a failure without position, the closing punctuation is passed over first, so that the
    // error stands where a strict reader reports it.
    bool finish_seq(bool ok);
    bool finish_map(bool ok);

    bool fail_invalid_length(std::size_t count, std::string_view expected);
    bool fail_duplicate(std::string_view field);
    bool fail_missing(std::string_view field);

    void record_failure(std::string message, ErrorClass cls, std::size_t at, bool positioned);
    bool parse_escape(std::string& out);
    bool ignore_escape();
    bool decode_hex_escape(std::uint16_t& out);
    bool ignore_number();
    bool ignore_decimal();
    bool ignore_exponent();
    bool finish_number(bool positive, std::size_t start, Number& out);
    bool parse_exponent(bool positive, std::size_t start, bool nonzero, Number& out);

    template <class Out>
    bool parse_any(Out& out);

    int next_char() {
        if (index_ >= input_.size()) return kEof;
        return static_cast<unsigned char>(input_[index_++]);
    }

    std::string_view input_;
    std::size_t index_ = 0;
    int remaining_depth_ = kDepthLimit;
    bool track_path_;
    std::vector<Segment> path_;
    std::string key_;      // the key being matched against a record's fields
    std::string scratch_;  // texts that are only described in messages

    bool failed_ = false;
    bool positioned_ = false;
    std::size_t error_index_ = 0;
    std::string message_;
    ErrorClass class_ = ErrorClass::Syntax;
    std::string error_path_;
};

}  // namespace quorvell::json
