// The generic JSON value (nlohmann::json: objects as ordered maps in ascending byte order,
// unsigned / signed / float number kinds) with our reader and writer around it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/error.hpp"

namespace quorvell::json {

// Parses exactly one JSON value; only space, tab, LF and CR may follow it. Nesting is limited to
// 128 levels ("recursion limit exceeded"); a repeated key keeps its last value; integers that fit
// u64 are unsigned, negative ones that fit i64 signed, every other number a double.
std::expected<nlohmann::json, Error> parse_value(std::string_view text);

// Compact writer: keys in the map's (ascending byte) order, minimal escaping, numbers in their
// kind's form (doubles shortest round-trip with ".0" for whole values, exponents as 1e-7 / 1.5e+13,
// non-finite as null).
void write_value(std::string& out, const nlohmann::json& value);
std::string to_string(const nlohmann::json& value);

// Building blocks for the record writers.
void write_string(std::string& out, std::string_view text);
void write_f32(std::string& out, float value);
void write_f64(std::string& out, double value);

}  // namespace quorvell::json
