/*
 * Turns a parsed Document into a Value tree. TreeBuilder walks depth-first from the root. It
 * follows each alias by building its target again, so every alias yields its own copy. Each node
 * reached through an alias is charged against the node and byte caps before it is copied. The
 * counters live in the one builder, so the caps hold for the whole document. Mappings refuse keys
 * repeated by their scalar text, hold back `<<` values, and then append the merged entries after
 * their own.
 */
#include "yaml/value.hpp"

#include <unordered_set>

#include <fmt/format.h>

namespace quorvell::yaml {
namespace {

constexpr std::string_view kMergeKey = "<<";

// What one node copied through an alias takes besides its scalar text.
constexpr std::size_t kNodeBytes = sizeof(Value);

class TreeBuilder {
public:
    TreeBuilder(const Document& doc, const Limits& limits) : doc_(doc), limits_(limits) {}

    // depth is 1 at the root and grows by one per collection level. via_alias stays true beneath
    // an alias, so an expanded subtree is charged on every expansion. A mapping with 3 scalar
    // entries reached through 4 aliases charges 4 × 7 nodes: itself, 3 keys and 3 values.
    std::expected<Value, Error> build(NodeId id, std::size_t depth, const std::string& path, bool via_alias) {
        const Node& written = doc_.node(id);
        // The alias node itself is never charged. Its target is built at the alias's depth and
        // path.
        if (written.kind == Node::Kind::Alias) return build(written.target, depth, path, true);
        if (via_alias) {
            if (++alias_nodes_ > limits_.max_alias_nodes) {
                return std::unexpected(error_at(path, "alias expansion limit exceeded", written.mark));
            }
            // Counted before the copy is made: the refusal comes while the tree is still small.
            alias_bytes_ += kNodeBytes + written.text.size();
            // Each copy also counts sizeof(Value). With the default 16 MiB cap, a 1 MiB scalar is
            // refused at its 16th aliased copy, not its 17th.
            if (alias_bytes_ > limits_.max_alias_bytes) {
                return std::unexpected(error_at(
                    path,
                    fmt::format("alias expansion limit exceeded: aliases expand to more than {} bytes",
                                limits_.max_alias_bytes),
                    written.mark));
            }
        }
        // Only collections nest; aliases can stack them deeper than the text itself does.
        if (!written.is_scalar() && depth > limits_.max_depth) {
            return std::unexpected(error_at(path, "nesting depth limit exceeded", written.mark));
        }
        switch (written.kind) {
            case Node::Kind::Scalar: return scalar(written);
            case Node::Kind::Sequence: return sequence(written, depth, path, via_alias);
            // Aliases returned above, so only mappings reach this point.
            default: return mapping(written, depth, path, via_alias);
        }
    }

private:
    // Every scalar keeps its text as written, because keys are told apart by it. Only plain
    // scalars are resolved, so a quoted "true" stays Text.
    static Value scalar(const Node& node) {
        Value value;
        value.mark = node.mark;
        value.text = node.text;
        if (!node.plain) {
            value.kind = Value::Kind::Text;
            return value;
        }
        Resolved resolved = resolve_plain(node.text);
        switch (resolved.kind) {
            case ScalarKind::Null: value.kind = Value::Kind::Null; break;
            case ScalarKind::Bool: value.kind = Value::Kind::Bool; break;
            case ScalarKind::Int: value.kind = Value::Kind::Int; break;
            case ScalarKind::Float: value.kind = Value::Kind::Float; break;
            case ScalarKind::Text: value.kind = Value::Kind::Text; break;
        }
        value.boolean = resolved.boolean;
        value.integer = std::move(resolved.integer);
        value.real = resolved.real;
        return value;
    }

    std::expected<Value, Error> sequence(const Node& node, std::size_t depth, const std::string& path, bool via_alias) {
        Value value;
        value.kind = Value::Kind::Sequence;
        value.mark = node.mark;
        value.items.reserve(node.children.size());
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            auto item = build(node.children[i], depth + 1, item_path(path, i), via_alias);
            if (!item) return item;
            value.items.push_back(std::move(*item));
        }
        return value;
    }

    std::expected<Value, Error> mapping(const Node& node, std::size_t depth, const std::string& path, bool via_alias) {
        Value value;
        value.kind = Value::Kind::Mapping;
        value.mark = node.mark;
        std::unordered_set<std::string> keys;
        std::vector<Value> merges;
        // Children alternate key and value, so a step of 2 pairs them.
        for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
            const Node& key_node = doc_.resolve(node.children[i]);
            // Duplicates are judged on the text of the resolved key, and quoting is ignored: a and
            // "a" clash. This test runs before the `<<` check, so a second `<<` is refused too.
            // Collection keys are never recorded.
            if (key_node.is_scalar() && !keys.insert(key_node.text).second) {
                // The mark comes from the written node, so a key given by an alias is reported
                // where the alias stands.
                return std::unexpected(duplicate_key(path, key_node.text, doc_.node(node.children[i]).mark));
            }
            const bool is_merge = key_node.is_plain_scalar() && key_node.text == kMergeKey;
            std::string key_path = child_path(path, key_node.is_scalar() ? std::string_view(key_node.text) : "?");
            auto key = build(node.children[i], depth + 1, key_path, via_alias);
            if (!key) return key;
            auto item = build(node.children[i + 1], depth + 1, key_path, via_alias);
            if (!item) return item;
            // Merge values wait until every own key is in keys, so own keys win wherever `<<`
            // appears among them.
            if (is_merge) {
                merges.push_back(std::move(*item));
                continue;
            }
            value.entries.push_back(Entry{std::move(*key), std::move(*item)});
        }
        const std::string merge_path = child_path(path, kMergeKey);
        for (auto& source : merges) {
            if (auto merged = merge(value, keys, std::move(source), merge_path); !merged) {
                return std::unexpected(std::move(merged.error()));
            }
        }
        return value;
    }

    // Appends the entries of a merge source whose keys the target does not hold yet; a
    // sequence merges its mappings in order, so the earlier one wins.
    static std::expected<void, Error> merge(Value& target, std::unordered_set<std::string>& keys, Value source,
                                            const std::string& path) {
        if (source.kind == Value::Kind::Mapping) {
            absorb(target, keys, std::move(source));
            return {};
        }
        if (source.kind != Value::Kind::Sequence) return std::unexpected(malformed_merge(path, source));
        // Every item is checked before any entry is absorbed.
        for (const auto& item : source.items) {
            if (item.kind != Value::Kind::Mapping) return std::unexpected(malformed_merge(path, item));
        }
        for (auto& item : source.items) absorb(target, keys, std::move(item));
        return {};
    }

    // keys is shared with the mapping being built, so a key taken from an earlier source blocks
    // later ones. Merging [{a: 1}, {a: 2, b: 3}] into a mapping that has its own b adds only a: 1.
    static void absorb(Value& target, std::unordered_set<std::string>& keys, Value source) {
        for (auto& entry : source.entries) {
            // Keys that are collections are never equal to another key.
            if (entry.key.is_scalar() && !keys.insert(entry.key.text).second) continue;
            target.entries.push_back(std::move(entry));
        }
    }

    static Error malformed_merge(const std::string& path, const Value& found) {
        return error_at(path,
                        "invalid merge: expected a mapping or a sequence of mappings for `<<`, found " +
                            found.describe(),
                        found.mark);
    }

    // Held by reference, so the builder must not outlive the Document.
    const Document& doc_;
    Limits limits_;
    std::size_t alias_nodes_ = 0;
    std::size_t alias_bytes_ = 0;
};

}  // namespace

// Scans in entry order and matches only Text keys. A plain 1 key resolves to Int, so find("1")
// does not see it.
const Value* Value::find(std::string_view key) const {
    for (const auto& entry : entries) {
        if (entry.key.kind == Kind::Text && entry.key.text == key) return &entry.value;
    }
    return nullptr;
}

std::string Value::describe() const {
    switch (kind) {
        case Kind::Null: return "unit value";
        case Kind::Bool: return describe_resolved(Resolved{ScalarKind::Bool, boolean, {}, 0}, text);
        case Kind::Int: return describe_resolved(Resolved{ScalarKind::Int, false, integer, 0}, text);
        case Kind::Float: return describe_resolved(Resolved{ScalarKind::Float, false, {}, real}, text);
        case Kind::Text: return describe_text(text);
        case Kind::Sequence: return std::string(kSequence);
        case Kind::Mapping: return std::string(kMap);
    }
    return {};
}

// An empty document gives a default Value, which is Null. The root starts at depth 1 with an empty
// path, so its errors carry no prefix.
std::expected<Value, Error> to_value(const Document& document, const Limits& limits) {
    if (!document.root()) return Value{};
    return TreeBuilder(document, limits).build(document.root_id(), 1, std::string(), false);
}

// The same limits serve the parser's depth check and the builder's caps.
std::expected<Value, Error> load(std::string_view text, const Limits& limits) {
    auto document = parse(text, limits);
    if (!document) return std::unexpected(std::move(document.error()));
    return to_value(*document, limits);
}

}  // namespace quorvell::yaml
