// A JSON value held exactly as it was read: object keys in their order, repeated keys kept,
// numbers with their kind. Untagged alternatives are read into it first and then tried one after
// the other, so that a failed alternative has consumed nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvell::json {

struct Content {
    enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Seq, Map };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    double f64 = 0.0;
    std::string text;             // String
    std::vector<Content> items;   // Seq elements, Map values
    std::vector<std::string> keys;  // Map keys, keys[i] belongs to items[i]

    bool is_string() const { return kind == Kind::String; }
};

}  // namespace quorvell::json
