// The generic tree of a document: null, boolean, integer, float, text, sequence and mapping
// nodes, with aliases expanded and merge keys (`<<`) applied.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/document.hpp"
#include "yaml/error.hpp"
#include "yaml/scalar.hpp"

namespace quorvell::yaml {

struct Entry;

struct Value {
    enum class Kind : std::uint8_t { Null, Bool, Int, Float, Text, Sequence, Mapping };

    Kind kind = Kind::Null;
    Mark mark;
    // Scalars: the text as written (for Text, its content). Keys are told apart by this text.
    std::string text;
    bool boolean = false;
    Integer integer;
    double real = 0;
    std::vector<Value> items;    // Sequence
    std::vector<Entry> entries;  // Mapping, in document order, merged entries last

    bool is_scalar() const { return kind != Kind::Sequence && kind != Kind::Mapping; }
    // The value at a text key of a mapping, or nullptr.
    const Value* find(std::string_view key) const;
    // "unit value", "integer `7`", "string \"x\"", "sequence", "map", ...
    std::string describe() const;
};

struct Entry {
    Value key;
    Value value;
};

// Builds the tree of a parsed document (an empty document is a null). Every mapping is checked
// for keys repeated by their scalar text, values skipped by later readers included. A `<<` key
// (written plain) merges a mapping, an alias to one, or a sequence of them: keys of the mapping
// itself win, and among merged mappings the earlier wins.
std::expected<Value, Error> to_value(const Document& document, const Limits& limits = {});

// Parses and builds in one step.
std::expected<Value, Error> load(std::string_view text, const Limits& limits = {});

}  // namespace quorvell::yaml
