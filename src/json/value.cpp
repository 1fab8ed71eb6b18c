/*
 * Parses one JSON value with a reader that tracks no field path, then requires that only
 * whitespace follows it.
 */
#include "json/value.hpp"

#include "json/reader.hpp"

namespace quorvell::json {

std::expected<nlohmann::json, Error> parse_value(std::string_view text) {
    Reader reader(text, /*track_path=*/false);
    nlohmann::json value;
    if (!reader.read_value(value) || !reader.end()) return std::unexpected(reader.error());
    return value;
}

}  // namespace quorvell::json
