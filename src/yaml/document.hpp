// A parsed YAML document as written: scalars with their text and quoting, sequences, mappings and
// aliases that point at their anchored node. Tags are dropped; nothing is resolved or merged
// here, so a reader can take scalars as written and look only at the parts it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/error.hpp"

namespace quorvell::yaml {

// Caps that keep hostile input from exhausting the stack or memory: the nesting of collections
// (also as seen through aliases), the number of nodes that aliases bring in, and the bytes those
// nodes take (each node's own size and its scalar text), so that a long scalar aliased many
// times is refused before it is copied.
struct Limits {
    std::size_t max_depth = 256;
    std::size_t max_alias_nodes = 100'000;
    std::size_t max_alias_bytes = 16 * 1024 * 1024;
};

using NodeId = std::uint32_t;

struct Node {
    enum class Kind : std::uint8_t { Scalar, Sequence, Mapping, Alias };

    Kind kind = Kind::Scalar;
    // A scalar written without quotes and not as a literal or folded block: only these are
    // resolved to null, booleans and numbers.
    bool plain = true;
    Mark mark;
    std::string text;              // scalars
    std::vector<NodeId> children;  // sequence items; mapping keys and values, alternating
    NodeId target = 0;             // aliases: the anchored node

    bool is_scalar() const { return kind == Kind::Scalar; }
    bool is_plain_scalar() const { return kind == Kind::Scalar && plain; }
    std::size_t entry_count() const { return kind == Kind::Mapping ? children.size() / 2 : 0; }
};

class Document {
public:
    // Nullptr for an empty document (an empty text, or one with only comments).
    const Node* root() const { return has_root_ ? &nodes_[root_] : nullptr; }
    NodeId root_id() const { return root_; }
    const Node& node(NodeId id) const { return nodes_[id]; }
    // The node itself, or the node an alias points at.
    const Node& resolve(NodeId id) const {
        const Node& n = nodes_[id];
        return n.kind == Node::Kind::Alias ? nodes_[n.target] : n;
    }
    std::size_t size() const { return nodes_.size(); }

private:
    friend class DocumentBuilder;
    std::vector<Node> nodes_;
    NodeId root_ = 0;
    bool has_root_ = false;
};

// Parses a text holding at most one document. Syntax errors, a second document, an alias to an
// anchor not defined before it, and nesting deeper than the limit are errors. A UTF-8 byte order
// mark at the start is skipped, and positions are counted from the byte after it.
std::expected<Document, Error> parse(std::string_view text, const Limits& limits = {});

}  // namespace quorvell::yaml
