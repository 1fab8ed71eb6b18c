// Core-schema resolution of plain scalars and the wording shared by every reader error: how a
// found value is described ("integer `7`", "string \"x\"", ...) and the path prefix of a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "yaml/error.hpp"

namespace quorvell::yaml {

// An integer as the core schema writes it (decimal, 0o octal, 0x hexadecimal), kept as sign and
// magnitude so that the whole unsigned 64-bit range survives; larger values are flagged.
struct Integer {
    bool negative = false;
    std::uint64_t magnitude = 0;
    bool overflow = false;  // does not fit in 64 bits
    std::string written;    // the scalar as written, shown when the value overflows

    // The value in decimal ("-5", "300"), or the written text when it overflows.
    std::string display() const;
    // The value when it lies in 0..max.
    std::optional<std::uint64_t> to_unsigned(std::uint64_t max) const;
    // The nearest 32-bit float.
    float to_f32() const;
};

enum class ScalarKind : std::uint8_t { Null, Bool, Int, Float, Text };

struct Resolved {
    ScalarKind kind = ScalarKind::Text;
    bool boolean = false;
    Integer integer;
    double real = 0;  // Float
};

// YAML 1.2 core schema: null (~, null, Null, NULL, empty), true/True/TRUE/false/False/FALSE,
// [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+, decimal floats, [-+]?.inf and .nan in three spellings;
// anything else is text.
Resolved resolve_plain(std::string_view text);

bool is_null_spelling(std::string_view text);

// A float-resolving text read straight into a 32-bit float (no rounding through double);
// out-of-range magnitudes become infinity or zero.
float parse_f32(std::string_view text);

// Descriptions of a found value inside "invalid type: {found}, expected {what}".
std::string describe_text(std::string_view text);      // string "x"
std::string describe_resolved(const Resolved& value, std::string_view text);
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kMap = "map";

// "invalid type: {found}, expected {expected}"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: integer `300`, expected u8"
std::string invalid_integer(const Integer& value, std::string_view expected);

// An error whose message carries the path of keys leading to the failing node as a prefix
// ("llm.model: ..."); the root has no prefix.
Error error_at(std::string_view path, std::string message, std::optional<Mark> mark);

// The reader's own refusal of a key written twice in one mapping.
Error duplicate_key(std::string_view path, std::string_view key, Mark mark);

// Path of a child: "server" + "bind" -> "server.bind"; "list" + 2 -> "list[2]".
std::string child_path(std::string_view path, std::string_view key);
std::string item_path(std::string_view path, std::size_t index);

}  // namespace quorvell::yaml
