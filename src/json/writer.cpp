/*
 * Appends JSON text to a string the caller owns and never clears what it already holds.
 * write_string copies each plain run found by the shared word-at-a-time scan in one append and
 * replaces every stop byte with its escape from the table. write_value walks a free-form value
 * recursively and hands strings and doubles to the same building blocks the record writers use.
 * Non-finite floats, and null, binary or discarded values, all come out as null.
 */
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "json/reader.hpp"
#include "json/scan.hpp"
#include "json/value.hpp"
#include "util/float_text.hpp"

namespace quorvell::json {
namespace {

// Escapes: 0 = raw byte, otherwise the letter after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> make_escapes() {
    // Zero-initialised, so every byte not set below is written raw, including bytes from 0x80 up.
    std::array<char, 256> escapes{};
    for (int b = 0; b < 0x20; ++b) escapes[static_cast<std::size_t>(b)] = 'u';
    escapes['\b'] = 'b';
    escapes['\t'] = 't';
    escapes['\n'] = 'n';
    escapes['\f'] = 'f';
    escapes['\r'] = 'r';
    escapes['"'] = '"';
    escapes['\\'] = '\\';
    return escapes;
}
constexpr std::array<char, 256> kEscapes = make_escapes();

template <class I>
void write_integer(std::string& out, I value) {
    // 24 bytes cover the longest 64-bit output: the 20 characters of the u64 maximum, or of the
    // i64 minimum with its sign.
    char buf[24];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, result.ptr);
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    const char* data = text.data();
    std::size_t start = 0;
    std::uint64_t ignored = 0;
    // Each pass stops at a quote, backslash or control byte; for a"b the first stop is at 1, so
    // "a" is copied, \" is appended, start moves to 2, and the append after the loop copies "b".
    for (std::size_t i = detail::skip_plain(data, 0, text.size(), ignored); i < text.size();
         i = detail::skip_plain(data, i, text.size(), ignored)) {
        auto byte = static_cast<unsigned char>(data[i]);
        out.append(data + start, i - start);
        start = ++i;
        char escape = kEscapes[byte];
        char buf[6] = {'\\', escape, '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
        out.append(buf, escape == 'u' ? 6 : 2);
    }
    out.append(data + start, text.size() - start);
    out += '"';
}

void write_f32(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    append_shortest(out, value, FloatLayout{.min_positional = -6, .max_positional = 12, .plus_in_exponent = true});
}

void write_f64(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    append_shortest(out, value, FloatLayout{.min_positional = -5, .max_positional = 15});
}

void write_value(std::string& out, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    // Objects come out in their map's iteration order, with keys escaped like any other string;
    // this recursion has no depth limit of its own.
    switch (value.type()) {
        case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Type::number_unsigned: write_integer(out, value.get<std::uint64_t>()); return;
        case Type::number_integer: write_integer(out, value.get<std::int64_t>()); return;
        case Type::number_float: write_f64(out, value.get<double>()); return;
        case Type::string: write_string(out, value.get_ref<const std::string&>()); return;
        case Type::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                write_value(out, element);
            }
            out += ']';
            return;
        }
        case Type::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, element] : value.get_ref<const nlohmann::json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                write_string(out, key);
                out += ':';
                write_value(out, element);
            }
            out += '}';
            return;
        }
        case Type::null:
        case Type::binary:
        case Type::discarded: break;
    }
    out += "null";
}

std::string to_string(const nlohmann::json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

}  // namespace quorvell::json
