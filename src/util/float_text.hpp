// Floating-point numbers as the shortest decimal text that reads back as the same value, in the
// few layouts the gateway writes: JSON output, the readers' error messages, the routing trace.
#pragma once

#include <climits>
#include <string>

namespace quorvell {

// Where the decimal point goes. A value whose decimal exponent (that of its first significant
// digit) lies in [min_positional, max_positional] is written positionally, any other as
// d.ddde-x / d.ddde+x.
struct FloatLayout {
    int min_positional = INT_MIN;
    int max_positional = INT_MAX;
    bool plus_in_exponent = false;    // 1.5e+13 rather than 1.5e13
    bool point_zero_for_whole = true;  // 3.0 rather than 3
};

// Appends the shortest round-trip digits of a finite value in the layout.
void append_shortest(std::string& out, double value, const FloatLayout& layout);
void append_shortest(std::string& out, float value, const FloatLayout& layout);

// Positional, whole values with ".0": 1.5, 2000.0, 0.0000001, -0.0; NaN, inf, -inf.
std::string float_display(double value);

// The shortest text that reads back as the same 32-bit float, positional, without ".0": 0.75,
// 0.0000001, 1, 100000000000000000000; NaN, inf, -inf.
std::string f32_display(float value);

}  // namespace quorvell
