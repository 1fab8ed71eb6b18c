#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "json/reader.hpp"
#include "json/scan.hpp"
#include "json/value.hpp"

namespace quorvell::json {
namespace {

// The shortest decimal digits that read back as the same value, and the decimal exponent of the
// first of them.
struct Shortest {
    bool negative = false;
    char digits[24] = {};
    int count = 0;
    int exponent = 0;
};

template <class F>
Shortest shortest(F value) {
    char buf[64];
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    Shortest s;
    const char* p = buf;
    if (*p == '-') {
        s.negative = true;
        ++p;
    }
    for (; p < result.ptr && *p != 'e'; ++p) {
        if (*p != '.') s.digits[s.count++] = *p;
    }
    ++p;  // 'e'
    bool negative_exponent = *p == '-';
    ++p;  // sign
    int exponent = 0;
    std::from_chars(p, result.ptr, exponent);
    s.exponent = negative_exponent ? -exponent : exponent;
    return s;
}

// Positional inside [min_exponent, max_exponent] (whole values keep ".0"), otherwise d.ddde±x.
void lay_out(std::string& out, const Shortest& s, int min_exponent, int max_exponent, bool plus_sign) {
    if (s.negative) out += '-';
    const int n = s.count;
    const int e = s.exponent;
    if (e >= min_exponent && e <= max_exponent) {
        if (e >= n - 1) {
            out.append(s.digits, static_cast<std::size_t>(n));
            out.append(static_cast<std::size_t>(e - (n - 1)), '0');
            out += ".0";
        } else if (e >= 0) {
            out.append(s.digits, static_cast<std::size_t>(e + 1));
            out += '.';
            out.append(s.digits + e + 1, static_cast<std::size_t>(n - e - 1));
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out.append(s.digits, static_cast<std::size_t>(n));
        }
        return;
    }
    out += s.digits[0];
    if (n > 1) {
        out += '.';
        out.append(s.digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'e';
    if (e < 0) {
        out += '-';
    } else if (plus_sign) {
        out += '+';
    }
    char buf[8];
    auto result = std::to_chars(buf, buf + sizeof buf, std::abs(e));
    out.append(buf, result.ptr);
}

// Escapes: 0 = raw byte, otherwise the letter after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> make_escapes() {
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
    char buf[24];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, result.ptr);
}

}  // namespace

std::string float_display(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out;
    lay_out(out, shortest(value), INT_MIN, INT_MAX, false);
    return out;
}

void write_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    const char* data = text.data();
    std::size_t start = 0;
    std::uint64_t ignored = 0;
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
    lay_out(out, shortest(value), -6, 12, true);
}

void write_f64(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    lay_out(out, shortest(value), -5, 15, false);
}

void write_value(std::string& out, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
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
