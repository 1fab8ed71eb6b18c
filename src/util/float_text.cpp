/*
 * Renders float and double values as text, keeping the shortest decimal digits that read back to
 * the same value. shortest() splits std::to_chars scientific output into sign, digit string and
 * decimal exponent. lay_out then places the digits positionally or in exponent form, as a
 * FloatLayout decides. float_display and f32_display add NaN and infinity names on top of this.
 */
#include "util/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorvell {
namespace {

// The shortest decimal digits that read back as the same value, and the decimal exponent of the
// first of them.
struct Shortest {
    bool negative = false;
    // A double's shortest round-trip form needs at most 17 significant digits, so 24 slots leave
    // room.
    char digits[24] = {};
    int count = 0;
    int exponent = 0;
};

template <class F>
Shortest shortest(F value) {
    char buf[64];
    // Scientific format with no precision makes to_chars emit the shortest round-trip digits, e.g.
    // 123.45 becomes "1.2345e+02".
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
    const bool negative_exponent = *p == '-';
    // The exponent from to_chars always carries a sign character, so it is skipped here after its
    // direction is noted.
    ++p;  // sign
    int exponent = 0;
    std::from_chars(p, result.ptr, exponent);
    s.exponent = negative_exponent ? -exponent : exponent;
    return s;
}

void lay_out(std::string& out, const Shortest& s, const FloatLayout& layout) {
    if (s.negative) out += '-';
    const int n = s.count;
    const int e = s.exponent;
    // Positional layout is used only when the exponent lies in the layout's range, e.g. digits
    // "12345" with e = 2.
    if (e >= layout.min_positional && e <= layout.max_positional) {
        // Whole number case, e.g. digits "15" with e = 3 gives "15" plus one zero, "1500", with
        // ".0" added if the layout asks for it.
        if (e >= n - 1) {
            out.append(s.digits, static_cast<std::size_t>(n));
            out.append(static_cast<std::size_t>(e - (n - 1)), '0');
            if (layout.point_zero_for_whole) out += ".0";
        } else if (e >= 0) {
            // The point falls inside the digits: "12345" with e = 2 gives "123.45".
            out.append(s.digits, static_cast<std::size_t>(e + 1));
            out += '.';
            out.append(s.digits + e + 1, static_cast<std::size_t>(n - e - 1));
        } else {
            // Negative exponent: "15" with e = -3 gives "0." then two zeros then "15", that is
            // "0.0015".
            out += "0.";
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out.append(s.digits, static_cast<std::size_t>(n));
        }
        return;
    }
    // Exponent form, e.g. "15" with e = -7 gives "1.5e-7"; a plus sign is written only if the
    // layout asks for it.
    out += s.digits[0];
    if (n > 1) {
        out += '.';
        out.append(s.digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'e';
    if (e < 0) {
        out += '-';
    } else if (layout.plus_in_exponent) {
        out += '+';
    }
    char buf[8];
    auto result = std::to_chars(buf, buf + sizeof buf, std::abs(e));
    out.append(buf, result.ptr);
}

template <class F>
std::string display(F value, const FloatLayout& layout) {
    // NaN and the infinities are named before shortest() runs.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out;
    lay_out(out, shortest(value), layout);
    return out;
}

}  // namespace

void append_shortest(std::string& out, double value, const FloatLayout& layout) {
    lay_out(out, shortest(value), layout);
}

void append_shortest(std::string& out, float value, const FloatLayout& layout) {
    lay_out(out, shortest(value), layout);
}

std::string float_display(double value) { return display(value, FloatLayout{}); }

std::string f32_display(float value) { return display(value, FloatLayout{.point_zero_for_whole = false}); }

}  // namespace quorvell
