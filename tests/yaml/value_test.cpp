#include "yaml/value.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/float_text.hpp"

namespace quorvell::yaml {
namespace {

Value loaded(std::string_view text) {
    auto value = load(text);
    EXPECT_TRUE(value.has_value()) << text << ": " << value.error().display();
    return value ? std::move(*value) : Value{};
}

std::string failure(std::string_view text, const Limits& limits = {}) {
    auto value = load(text, limits);
    EXPECT_FALSE(value.has_value()) << text;
    return value ? std::string() : value.error().display();
}

// Compact rendering of a tree: mappings as {k=v,...}, sequences as [..], scalars by kind.
std::string render(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return v.boolean ? "true" : "false";
        case Value::Kind::Int: return "i:" + v.integer.display();
        case Value::Kind::Float: return "f:" + float_display(v.real);
        case Value::Kind::Text: return "'" + v.text + "'";
        case Value::Kind::Sequence: {
            std::string out = "[";
            for (std::size_t i = 0; i < v.items.size(); ++i) out += (i ? "," : "") + render(v.items[i]);
            return out + "]";
        }
        case Value::Kind::Mapping: {
            std::string out = "{";
            for (std::size_t i = 0; i < v.entries.size(); ++i) {
                out += (i ? "," : "") + render(v.entries[i].key) + "=" + render(v.entries[i].value);
            }
            return out + "}";
        }
    }
    return "?";
}

TEST(Tree, ResolvesPlainScalarsOnly) {
    EXPECT_EQ(render(loaded("")), "null");
    EXPECT_EQ(render(loaded("[~, '~', 7, \"7\", 0x10, 1.50, true, 'true', x]")),
              "[null,'~',i:7,'7',i:16,f:1.5,true,'true','x']");
    EXPECT_EQ(render(loaded("- |\n  7\n- >-\n  7\n- !!str 7\n")), "['7\n','7',i:7]");  // tags are dropped
    EXPECT_EQ(render(loaded("a: &v [1]\nb: *v\n")), "{'a'=[i:1],'b'=[i:1]}");
}

TEST(Tree, MergeKeys) {
    struct Case {
        std::string_view text;
        std::string_view tree;
    };
    const Case cases[] = {
        // A mapping written in place, and an alias to one.
        {"m: {<<: {a: 1, b: 2}, b: 3}", "{'m'={'b'=i:3,'a'=i:1}}"},
        {"d: &d {a: 1}\nm: {<<: *d, c: 2}", "{'d'={'a'=i:1},'m'={'c'=i:2,'a'=i:1}}"},
        // Keys of the mapping itself win wherever they stand.
        {"d: &d {a: 1}\nm: {a: 0, <<: *d}", "{'d'={'a'=i:1},'m'={'a'=i:0}}"},
        // In a sequence of mappings the earlier wins.
        {"x: &x {a: 1, b: 1}\ny: &y {b: 2, c: 2}\nm:\n  <<: [*x, *y]\n",
         "{'x'={'a'=i:1,'b'=i:1},'y'={'b'=i:2,'c'=i:2},'m'={'a'=i:1,'b'=i:1,'c'=i:2}}"},
        // A merged mapping brings its own merges along.
        {"x: &x {a: 1}\ny: &y {<<: *x, b: 2}\nm: {<<: *y}",
         "{'x'={'a'=i:1},'y'={'b'=i:2,'a'=i:1},'m'={'b'=i:2,'a'=i:1}}"},
        // Only a plain `<<` merges; a quoted one is an ordinary key.
        {"m: {\"<<\": {a: 1}}", "{'m'={'<<'={'a'=i:1}}}"},
        {"<<: {a: 1}\nb: 2", "{'b'=i:2,'a'=i:1}"},
        {"m: {<<: []}", "{'m'={}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(loaded(c.text)), c.tree) << c.text;
}

TEST(Tree, MalformedMerges) {
    struct Case {
        std::string_view text;
        std::string_view display;
    };
    const Case cases[] = {
        {"m: {<<: 1}", "m.<<: invalid merge: expected a mapping or a sequence of mappings for `<<`, found integer `1` "
                       "at line 1 column 9"},
        {"m:\n  <<:\n", "m.<<: invalid merge: expected a mapping or a sequence of mappings for `<<`, found unit value "
                        "at line 2 column 6"},
        {"m: {<<: [{a: 1}, x]}", "m.<<: invalid merge: expected a mapping or a sequence of mappings for `<<`, found "
                                 "string \"x\" at line 1 column 18"},
        {"m: {<<: [[{a: 1}]]}", "m.<<: invalid merge: expected a mapping or a sequence of mappings for `<<`, found "
                                "sequence at line 1 column 10"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.display) << c.text;
}

TEST(Tree, RefusesRepeatedKeysAnywhere) {
    struct Case {
        std::string_view text;
        std::string_view display;
    };
    const Case cases[] = {
        {"a: 1\na: 2\n", "duplicate entry with key \"a\" at line 2 column 1"},
        {"x:\n  y: [{k: 1, k: 2}]\n", "x.y[0]: duplicate entry with key \"k\" at line 2 column 14"},
        // Keys are compared by their scalar text, whatever their quoting or resolved kind.
        {"a: 1\n\"a\": 2\n", "duplicate entry with key \"a\" at line 2 column 1"},
        {"7: 1\n'7': 2\n", "duplicate entry with key \"7\" at line 2 column 1"},
        {"k: &k a\n*k : 1\na: 2\n", "duplicate entry with key \"a\" at line 3 column 1"},
        {"<<: {a: 1}\n<<: {b: 1}\n", "duplicate entry with key \"<<\" at line 2 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.display) << c.text;
    // Equal values written differently are different keys.
    EXPECT_EQ(render(loaded("0x10: a\n16: b\n")), "{i:16='a',i:16='b'}");
}

TEST(Tree, AliasExpansionIsCapped) {
    // Nine levels of ten aliases each would expand to a billion nodes.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char level = 'b'; level <= 'j'; ++level) {
        std::string previous(1, static_cast<char>(level - 1));
        bomb += std::string(1, level) + ": &" + level + " [";
        for (int i = 0; i < 10; ++i) bomb += (i ? ", *" : "*") + previous;
        bomb += "]\n";
    }
    EXPECT_NE(failure(bomb).find("alias expansion limit exceeded"), std::string::npos);
    // Within the cap the same shape expands.
    Value small = loaded("a: &a [1, 2]\nb: [*a, *a, *a]\n");
    EXPECT_EQ(render(small), "{'a'=[i:1,i:2],'b'=[[i:1,i:2],[i:1,i:2],[i:1,i:2]]}");
    EXPECT_NE(failure("a: &a [1, 2]\nb: [*a, *a, *a]\n", Limits{256, 8}).find("alias expansion limit exceeded"),
              std::string::npos);
}

// A scalar of `length` bytes anchored as `a`, then `levels` sequences of ten aliases each to the
// level before.
std::string aliased_scalar(std::size_t length, char levels) {
    std::string text = "a: &a " + std::string(length, 'x') + "\n";
    for (char level = 'b'; level < 'b' + levels; ++level) {
        const char previous = static_cast<char>(level - 1);
        text += std::string(1, level) + ": &" + level + " [";
        for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + previous;
        text += "]\n";
    }
    return text;
}

TEST(Tree, AliasExpansionIsCappedInBytes) {
    // 20 KB of text that would expand to 2 GB through 100,000 copies of one scalar; the node cap
    // would stop it only some 90,000 copies (1.8 GB) in. Refused by what the copies weigh, before
    // they are made.
    const std::string bomb = aliased_scalar(20'000, 5);
    EXPECT_EQ(failure(bomb),
              "d[7][2][0]: alias expansion limit exceeded: aliases expand to more than 16777216 bytes at line 1 "
              "column 4");
    // Within the budget the same shape expands: 100 copies of the scalar.
    Value fits = loaded(aliased_scalar(20'000, 2));
    ASSERT_EQ(fits.entries.size(), 3u);
    EXPECT_EQ(fits.entries[2].value.items.size(), 10u);
    EXPECT_EQ(fits.entries[2].value.items[9].items[9].text, std::string(20'000, 'x'));
    // Mappings merged through aliases are copies too and count alike.
    std::string merged = "d: &d {k: " + std::string(1 << 20, 'y') + "}\n";
    for (int i = 0; i < 20; ++i) merged += "m" + std::to_string(i) + ": {<<: *d}\n";
    EXPECT_EQ(failure(merged),
              "m15.<<.k: alias expansion limit exceeded: aliases expand to more than 16777216 bytes at line 1 "
              "column 11");
    // The budget is a limit of its own, beside the node cap.
    EXPECT_NE(failure("a: &a [1, 2]\nb: [*a, *a, *a]\n", Limits{256, 100, 1'000})
                  .find("aliases expand to more than 1000 bytes"),
              std::string::npos);
}

TEST(Tree, DepthThroughAliasesIsCapped) {
    // Each anchored level is 200 deep; an alias inside another such level nests beyond 256.
    std::string deep = "a: &a " + std::string(200, '[') + std::string(200, ']') + "\n";
    deep += "b: " + std::string(100, '[') + "*a" + std::string(100, ']') + "\n";
    EXPECT_NE(failure(deep).find("nesting depth limit exceeded"), std::string::npos);
    std::string fits = "a: &a " + std::string(100, '[') + std::string(100, ']') + "\n";
    fits += "b: " + std::string(100, '[') + "*a" + std::string(100, ']') + "\n";
    EXPECT_TRUE(load(fits).has_value());
}

TEST(Tree, FindsTextKeys) {
    Value v = loaded("a: 1\n7: 2\n");
    ASSERT_NE(v.find("a"), nullptr);
    EXPECT_EQ(v.find("a")->integer.magnitude, 1u);
    EXPECT_EQ(v.find("7"), nullptr);  // an integer key, not text
}

}  // namespace
}  // namespace quorvell::yaml
