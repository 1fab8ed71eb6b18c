/*
 * Tests the YAML document parser. `parse` builds a Document whose nodes are reached through
 * `root()`, `node(index)` and `resolve(index)`; a mapping's `children` holds key and value indices
 * alternately. The helpers `parsed` and `failure` wrap `parse` and return a neutral result when
 * the outcome is wrong, so a case reports its mismatch and the test goes on. The cases cover empty
 * texts, scalar text and quoting, anchors and aliases, positioned error messages, a leading byte
 * order mark and the nesting cap.
 */
#include "yaml/document.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvell::yaml {
namespace {

Document parsed(std::string_view text) {
    auto doc = parse(text);
    // GoogleTest evaluates the streamed message only when the expectation fails, so `error()` is
    // read only when there is no document.
    EXPECT_TRUE(doc.has_value()) << text << ": " << doc.error().display();
    return doc ? std::move(*doc) : Document{};
}

// Returns the error's display text, or an empty string if parsing unexpectedly succeeded, so the
// caller's comparison fails with a readable difference.
std::string failure(std::string_view text, const Limits& limits = {}) {
    auto doc = parse(text, limits);
    EXPECT_FALSE(doc.has_value()) << text;
    return doc ? std::string() : doc.error().display();
}

TEST(Parse, EmptyTextsAreOneEmptyDocument) {
    // Both texts contain no node at all, so the root index is absent rather than an empty scalar.
    for (std::string_view text : {"", "# only a comment\n\n   \n# another\n"}) {
        EXPECT_EQ(parsed(text).root(), nullptr) << text;
    }
    // A start marker alone holds one plain empty scalar.
    Document marker = parsed("---\n");
    ASSERT_NE(marker.root(), nullptr);
    EXPECT_TRUE(marker.root()->is_plain_scalar());
    EXPECT_EQ(marker.root()->text, "");
}

TEST(Parse, KeepsScalarTextAndQuoting) {
    // Seven keys `a` to `g`. Their values are a null tilde, a quoted tilde, an escaped tab, a
    // literal block, a folded block, a tagged plain scalar and an empty value.
    Document doc = parsed("a: ~\nb: '~'\nc: \"x\\ty\"\nd: |\n  lit\ne: >\n  fold\nf: !!str 7\ng:\n");
    const Node& root = *doc.root();
    ASSERT_EQ(root.kind, Node::Kind::Mapping);
    ASSERT_EQ(root.entry_count(), 7u);
    struct Expect {
        std::string_view key;
        std::string_view text;
        bool plain;
    };
    const Expect expected[] = {
        {"a", "~", true}, {"b", "~", false}, {"c", "x\ty", false}, {"d", "lit\n", false},
        {"e", "fold\n", false}, {"f", "7", true},  // the tag is dropped
        {"g", "", true},
    };
    // Entry `i` has its key at child `2*i` and its value at `2*i+1`. `plain` is false for every
    // quoted or block value, so a later resolver can tell plain `~` from quoted `'~'`.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Node& key = doc.node(root.children[2 * i]);
        const Node& value = doc.node(root.children[2 * i + 1]);
        EXPECT_EQ(key.text, expected[i].key);
        EXPECT_EQ(value.text, expected[i].text) << expected[i].key;
        EXPECT_EQ(value.plain, expected[i].plain) << expected[i].key;
    }
}

TEST(Parse, AliasesPointAtTheirAnchor) {
    Document doc = parsed("base: &b {x: 1}\nuse: *b\nlist: [&s one, *s]\n");
    const Node& root = *doc.root();
    // Child 1 is the value of `base` and child 3 the alias under `use`. The address comparison
    // shows that `resolve` returns the anchored node itself.
    const Node& use = doc.node(root.children[3]);
    ASSERT_EQ(use.kind, Node::Kind::Alias);
    EXPECT_EQ(&doc.resolve(root.children[3]), &doc.node(root.children[1]));
    EXPECT_EQ(doc.resolve(root.children[3]).kind, Node::Kind::Mapping);
    const Node& list = doc.node(root.children[5]);
    EXPECT_EQ(doc.resolve(list.children[1]).text, "one");
    // A later anchor of the same name replaces the earlier one.
    Document redefined = parsed("a: &x 1\nb: &x 2\nc: *x\n");
    // Child 5 is the value of `c`.
    EXPECT_EQ(redefined.resolve(redefined.root()->children[5]).text, "2");
}

TEST(Parse, Failures) {
    struct Case {
        std::string_view text;
        std::string_view display;
    };
    // Columns are 1-based. In `a: &r [*r]` the inner `*` is the eighth character, so the position
    // is column 8.
    const Case cases[] = {
        {"a: *nowhere\n", "unknown anchor \"nowhere\" at line 1 column 4"},
        // An anchor is usable only after its node is complete: no node can contain itself.
        {"a: &r [*r]\n", "unknown anchor \"r\" at line 1 column 8"},
        {"a: 1\n---\nb: 2\n", "more than one document in the text at line 2 column 1"},
        {"a: 1\n...\n---\n", "more than one document in the text at line 3 column 1"},
        {"a: [1, 2\n", "did not find expected ',' or ']' while parsing a flow sequence at line 2 column 1"},
        {"a: b: c\n", "mapping values are not allowed in this context at line 1 column 5"},
        {"a: \"unterminated\n", "found unexpected end of stream while scanning a quoted scalar at line 2 column 1"},
        {"a: \"\xff\"\n", "invalid leading UTF-8 octet at line 1 column 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.display) << c.text;
}

TEST(Parse, ALeadingByteOrderMarkIsNoPartOfTheDocument) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // The key `a` is reported at column 1, so the three mark bytes do not advance the column.
    Document doc = parsed(std::string(kBom) + "a: 1\nb: [x]\nc:\n  d: 2\n");
    const Node& root = *doc.root();
    ASSERT_EQ(root.kind, Node::Kind::Mapping);
    ASSERT_EQ(root.entry_count(), 3u);
    EXPECT_EQ(doc.node(root.children[0]).text, "a");
    EXPECT_EQ(doc.node(root.children[0]).mark.column, 1u);
    // Child 4 is the third key.
    EXPECT_EQ(doc.node(root.children[4]).text, "c");
    // Nothing but the mark is an empty document; errors are placed as in the text without it.
    EXPECT_EQ(parsed(kBom).root(), nullptr);
    EXPECT_EQ(failure(std::string(kBom) + "a: b: c\n"), "mapping values are not allowed in this context at line 1 column 5");
    EXPECT_EQ(failure(std::string(kBom) + "a: \"\xff\"\n"), "invalid leading UTF-8 octet at line 1 column 5");
    // Elsewhere the mark is left to the reader: inside a quoted scalar it is text.
    Document inside = parsed("a: \"x\xEF\xBB\xBFy\"\n");
    EXPECT_EQ(inside.node(inside.root()->children[1]).text, "x\xEF\xBB\xBFy");
}

TEST(Parse, NestingIsCapped) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 256 brackets deep is allowed by the default limits. The 257th `[` is the first one refused,
    // at column 257.
    EXPECT_TRUE(parse(nested(256)).has_value());
    EXPECT_EQ(failure(nested(257)), "nesting depth limit exceeded at line 1 column 257");
    // The error is raised at the first excess bracket, so a far deeper input gives the same
    // position.
    EXPECT_EQ(failure(nested(100'000)), "nesting depth limit exceeded at line 1 column 257");
    // Block style nests the same way.
    std::string block;
    // Each line is indented one space more than the last, so each `k:` opens a mapping inside the
    // previous one, 300 levels deep.
    for (int i = 0; i < 300; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
    EXPECT_NE(failure(block).find("nesting depth limit exceeded"), std::string::npos);
    // A caller-supplied depth of 10 refuses 20 nested brackets that the default would accept.
    EXPECT_NE(failure(nested(20), Limits{10, 100}).find("nesting depth limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace quorvell::yaml
