// Reading a document into Config: the direct pass over the text as written, and the tree pass
// (with merge keys) that runs only when the direct pass fails.
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "util/float_text.hpp"
#include "util/text.hpp"

namespace quorvell {
namespace {

// Appended to a document, this section makes the direct pass fail (a null section) while the
// tree pass reads it as empty: the document is then read by the tree pass alone.
constexpr std::string_view kTreeOnly = "text-compression: ~\n";

// The repr overloads turn each setting type into one string form, so a single table column can
// hold texts, numbers, lists and error messages alike and be compared with EXPECT_EQ. Texts are
// quoted with escapes, so a block scalar shows as "two\nlines\n".
std::string repr(const std::string& v) { return quote_debug(v); }
// An empty optional prints as a bare none. This keeps an absent value apart from the text null,
// which prints quoted as "null".
std::string repr(const std::optional<std::string>& v) { return v ? quote_debug(*v) : "none"; }
std::string repr(bool v) { return v ? "true" : "false"; }
std::string repr(std::uint64_t v) { return std::to_string(v); }
std::string repr(std::uint32_t v) { return std::to_string(v); }
// std::to_string has no uint8_t overload, so the value is promoted to int and 255 prints as the
// digits 255 rather than as a character.
std::string repr(std::uint8_t v) { return std::to_string(v); }
std::string repr(float v) { return f32_display(v); }
std::string repr(const std::vector<std::string>& v) {
    std::string out = "[";
    // The comma goes before every element except the first, so {"a","7","~"} renders as
    // ["a","7","~"] and an empty list renders as [].
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + quote_debug(v[i]);
    return out + "]";
}

// The outcome of reading a document: the chosen setting, or "error: " and the message.
std::string outcome(std::string_view text, const std::function<std::string(const Config&)>& setting) {
    // Success and failure both come back as one string, so a single expected value per column
    // covers either result.
    auto config = Config::from_yaml(text);
    // message() carries the setting path but no line and column, which keeps the table rows free
    // of positions.
    if (!config) return "error: " + config.error().message();
    return setting(*config);
}

// Each read helper checks the outcome without stopping the test. On failure it still returns a
// default Config, so the later comparisons run and report what differs.
Config read(std::string_view text) {
    auto config = Config::from_yaml(text);
    // gtest evaluates the streamed message only when the check fails, so config.error() is reached
    // only when there is no value.
    EXPECT_TRUE(config.has_value()) << text << ": " << config.error().display();
    return config ? std::move(*config) : Config{};
}

// This is the reverse of read: it expects a failure and returns display(), which adds " at line L
// column C" to the message. It returns an empty string if the document unexpectedly reads.
std::string failure(std::string_view text) {
    auto config = Config::from_yaml(text);
    EXPECT_FALSE(config.has_value()) << text;
    return config ? std::string() : config.error().display();
}

// Builds a non-capturing lambda that picks one member path and renders it. repr's overload is
// chosen by the member's type, so one macro serves every row.
#define SETTING(expr) [](const Config& c) { return repr(c.expr); }

// Each row is read twice: once as written, and once with kTreeOnly appended, which forces the tree
// pass. The direct and tree columns can then pin where the two passes differ.
TEST(ValueRules, DirectPassAndTreePass) {
    // A row holds the document, the setting to observe, and the expected outcome for each pass.
    struct Case {
        std::string_view text;
        std::function<std::string(const Config&)> setting;
        std::string_view direct;  // the document as it is
        std::string_view tree;    // the same document read by the tree pass only
    };
    // Where both columns are the same error, the direct pass already fails, so the tree pass's
    // error is the one reported.
    const Case cases[] = {
        // Text: the direct pass keeps any scalar as written; the tree pass wants a text node.
        {"server:\n  bind: ~\n", SETTING(server.bind), R"("~")",
         "error: server.bind: invalid type: unit value, expected a string"},
        {"image-pipeline:\n  ocr-engine:\n", SETTING(image_pipeline.ocr_engine), R"("")",
         "error: image-pipeline.ocr-engine: invalid type: unit value, expected a string"},
        {"llm:\n  model: 7\n", SETTING(llm.model), R"("7")",
         "error: llm.model: invalid type: integer `7`, expected a string"},
        {"llm:\n  model: 1.50\n", SETTING(llm.model), R"("1.50")",
         "error: llm.model: invalid type: floating point `1.5`, expected a string"},
        {"llm:\n  model: true\n", SETTING(llm.model), R"("true")",
         "error: llm.model: invalid type: boolean `true`, expected a string"},
        {"llm:\n  model: \"7\"\n", SETTING(llm.model), R"("7")", R"("7")"},
        {"llm:\n  model: |\n    two\n    lines\n", SETTING(llm.model), R"("two\nlines\n")", R"("two\nlines\n")"},
        {"llm:\n  model: [a]\n", SETTING(llm.model), "error: llm.model: invalid type: sequence, expected a string",
         "error: llm.model: invalid type: sequence, expected a string"},
        {"llm:\n  model: {a: 1}\n", SETTING(llm.model), "error: llm.model: invalid type: map, expected a string",
         "error: llm.model: invalid type: map, expected a string"},
        // List of text.
        {"routing:\n  fast-local-intents: [a, 7, ~]\n", SETTING(routing.fast_local_intents), R"(["a","7","~"])",
         "error: routing.fast-local-intents[1]: invalid type: integer `7`, expected a string"},
        {"routing:\n  fast-local-intents:\n", SETTING(routing.fast_local_intents), "[]", "[]"},
        {"routing:\n  fast-local-intents: []\n", SETTING(routing.fast_local_intents), "[]", "[]"},
        // `~` fails the direct pass; the tree pass reads it as an empty list.
        {"routing:\n  fast-local-intents: ~\n", SETTING(routing.fast_local_intents), "[]", "[]"},
        {"routing:\n  fast-local-intents: SHELL\n", SETTING(routing.fast_local_intents),
         R"(error: routing.fast-local-intents: invalid type: string "SHELL", expected a sequence)",
         R"(error: routing.fast-local-intents: invalid type: string "SHELL", expected a sequence)"},
        {"routing:\n  local-only-intents: [[a]]\n", SETTING(routing.local_only_intents),
         "error: routing.local-only-intents[0]: invalid type: sequence, expected a string",
         "error: routing.local-only-intents[0]: invalid type: sequence, expected a string"},
        // Optional text.
        {"logging:\n  file: null\n", SETTING(logging.file), "none", "none"},
        {"logging:\n  file:\n", SETTING(logging.file), "none", "none"},
        {"logging:\n  file: ~\n", SETTING(logging.file), "none", "none"},
        {"logging:\n  file: NULL\n", SETTING(logging.file), "none", "none"},
        {"logging:\n  file: \"null\"\n", SETTING(logging.file), R"("null")", R"("null")"},
        {"logging:\n  file: app.log\n", SETTING(logging.file), R"("app.log")", R"("app.log")"},
        {"logging:\n  file: 7\n", SETTING(logging.file), R"("7")",
         "error: logging.file: invalid type: integer `7`, expected a string"},
        {"logging:\n  file: [a]\n", SETTING(logging.file), "error: logging.file: invalid type: sequence, expected a string",
         "error: logging.file: invalid type: sequence, expected a string"},
        // Unsigned integers by width.
        {"image-pipeline:\n  jpeg-quality: 255\n", SETTING(image_pipeline.jpeg_quality), "255", "255"},
        {"image-pipeline:\n  jpeg-quality: 0\n", SETTING(image_pipeline.jpeg_quality), "0", "0"},
        {"image-pipeline:\n  jpeg-quality: 0x10\n", SETTING(image_pipeline.jpeg_quality), "16", "16"},
        {"image-pipeline:\n  jpeg-quality: 0o17\n", SETTING(image_pipeline.jpeg_quality), "15", "15"},
        {"image-pipeline:\n  jpeg-quality: 300\n", SETTING(image_pipeline.jpeg_quality),
         "error: image-pipeline.jpeg-quality: invalid value: integer `300`, expected u8",
         "error: image-pipeline.jpeg-quality: invalid value: integer `300`, expected u8"},
        {"image-pipeline:\n  jpeg-quality: -1\n", SETTING(image_pipeline.jpeg_quality),
         "error: image-pipeline.jpeg-quality: invalid value: integer `-1`, expected u8",
         "error: image-pipeline.jpeg-quality: invalid value: integer `-1`, expected u8"},
        {"image-pipeline:\n  jpeg-quality: \"75\"\n", SETTING(image_pipeline.jpeg_quality),
         R"(error: image-pipeline.jpeg-quality: invalid type: string "75", expected u8)",
         R"(error: image-pipeline.jpeg-quality: invalid type: string "75", expected u8)"},
        {"image-pipeline:\n  jpeg-quality: 1.5\n", SETTING(image_pipeline.jpeg_quality),
         "error: image-pipeline.jpeg-quality: invalid type: floating point `1.5`, expected u8",
         "error: image-pipeline.jpeg-quality: invalid type: floating point `1.5`, expected u8"},
        {"image-pipeline:\n  jpeg-quality: ~\n", SETTING(image_pipeline.jpeg_quality),
         "error: image-pipeline.jpeg-quality: invalid type: unit value, expected u8",
         "error: image-pipeline.jpeg-quality: invalid type: unit value, expected u8"},
        {"image-pipeline:\n  max-dimension: 4294967295\n", SETTING(image_pipeline.max_dimension), "4294967295",
         "4294967295"},
        {"image-pipeline:\n  max-dimension: 4294967296\n", SETTING(image_pipeline.max_dimension),
         "error: image-pipeline.max-dimension: invalid value: integer `4294967296`, expected u32",
         "error: image-pipeline.max-dimension: invalid value: integer `4294967296`, expected u32"},
        {"llm:\n  top-k: \"40\"\n", SETTING(llm.top_k), R"(error: llm.top-k: invalid type: string "40", expected u32)",
         R"(error: llm.top-k: invalid type: string "40", expected u32)"},
        {"llm:\n  max-context: 18446744073709551615\n", SETTING(llm.max_context), "18446744073709551615",
         "18446744073709551615"},
        {"llm:\n  max-context: 18446744073709551616\n", SETTING(llm.max_context),
         "error: llm.max-context: invalid value: integer `18446744073709551616`, expected u64",
         "error: llm.max-context: invalid value: integer `18446744073709551616`, expected u64"},
        {"cache:\n  ttl-minutes: true\n", SETTING(cache.ttl_minutes),
         "error: cache.ttl-minutes: invalid type: boolean `true`, expected u64",
         "error: cache.ttl-minutes: invalid type: boolean `true`, expected u64"},
        // 32-bit floats: integers convert to the nearest float; decimals are read as floats.
        {"llm:\n  temperature: 0.5\n", SETTING(llm.temperature), "0.5", "0.5"},
        {"llm:\n  temperature: 1\n", SETTING(llm.temperature), "1", "1"},
        {"llm:\n  temperature: 16777217\n", SETTING(llm.temperature), "16777216", "16777216"},
        {"llm:\n  temperature: 1.0000000596046447753906251\n", SETTING(llm.temperature), "1.0000001", "1.0000001"},
        {"llm:\n  temperature: 1e40\n", SETTING(llm.temperature), "inf", "inf"},
        {"llm:\n  temperature: -.INF\n", SETTING(llm.temperature), "-inf", "-inf"},
        {"llm:\n  temperature: .nan\n", SETTING(llm.temperature), "NaN", "NaN"},
        {"llm:\n  temperature: \"0.5\"\n", SETTING(llm.temperature),
         R"(error: llm.temperature: invalid type: string "0.5", expected f32)",
         R"(error: llm.temperature: invalid type: string "0.5", expected f32)"},
        {"llm:\n  top-p: ~\n", SETTING(llm.top_p), "error: llm.top-p: invalid type: unit value, expected f32",
         "error: llm.top-p: invalid type: unit value, expected f32"},
        // Booleans.
        {"server:\n  sanitize-tools: True\n", SETTING(server.sanitize_tools), "true", "true"},
        {"server:\n  sanitize-tools: yes\n", SETTING(server.sanitize_tools),
         R"(error: server.sanitize-tools: invalid type: string "yes", expected a boolean)",
         R"(error: server.sanitize-tools: invalid type: string "yes", expected a boolean)"},
        {"server:\n  sanitize-tools: 'true'\n", SETTING(server.sanitize_tools),
         R"(error: server.sanitize-tools: invalid type: string "true", expected a boolean)",
         R"(error: server.sanitize-tools: invalid type: string "true", expected a boolean)"},
        {"server:\n  sanitize-tools: 1\n", SETTING(server.sanitize_tools),
         "error: server.sanitize-tools: invalid type: integer `1`, expected a boolean",
         "error: server.sanitize-tools: invalid type: integer `1`, expected a boolean"},
        // Sections.
        {"server:\n", SETTING(server.bind), R"("127.0.0.1:8080")", R"("127.0.0.1:8080")"},
        {"server: {}\n", SETTING(server.bind), R"("127.0.0.1:8080")", R"("127.0.0.1:8080")"},
        {"server: ~\n", SETTING(server.bind), R"("127.0.0.1:8080")", R"("127.0.0.1:8080")"},
        {"server: []\n", SETTING(server.bind), "error: server: invalid type: sequence, expected struct ServerConfig",
         "error: server: invalid type: sequence, expected struct ServerConfig"},
        {"server: \"\"\n", SETTING(server.bind),
         R"(error: server: invalid type: string "", expected struct ServerConfig)",
         R"(error: server: invalid type: string "", expected struct ServerConfig)"},
        {"cache: 7\n", SETTING(cache.ttl_minutes), "error: cache: invalid type: integer `7`, expected struct CacheConfig",
         "error: cache: invalid type: integer `7`, expected struct CacheConfig"},
        // Keys: exact, kebab-case only; anything else is skipped.
        {"image-pipeline:\n  jpeg_quality: 5\n  JPEG-QUALITY: 6\n", SETTING(image_pipeline.jpeg_quality), "75", "75"},
        {"server:\n  [a]: 1\n", SETTING(server.bind), "error: server: invalid type: sequence, expected field identifier",
         "error: server: invalid type: sequence, expected field identifier"},
        {"7: x\n", SETTING(server.bind), R"("127.0.0.1:8080")",
         "error: invalid type: integer `7`, expected field identifier"},
        {"server:\n  ~: x\n", SETTING(server.bind), R"("127.0.0.1:8080")",
         "error: server: invalid type: unit value, expected field identifier"},
    };
    // Every row runs both readings even if the first one mismatches, so one run shows all the
    // differences.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.text, c.setting), c.direct) << c.text;
        // The section is appended after the case text, so the case's own keys and their nesting
        // are unchanged and only the pass taken differs.
        std::string tree_only = std::string(c.text) + std::string(kTreeOnly);
        EXPECT_EQ(outcome(tree_only, c.setting), c.tree) << tree_only;
    }
}

// Only the root shape is checked here: any empty or null root gives exactly the
// default-constructed Config.
TEST(Root, EmptyDocumentsGiveTheBuiltInDefaults) {
    // The inputs are, in order: no text, only a comment, a bare document start, the null scalar in
    // two spellings, and an empty flow mapping.
    for (std::string_view text : {"", "# comment only\n\n", "---\n", "~\n", "null\n", "{}\n"}) {
        EXPECT_EQ(read(text), Config{}) << text;
    }
    // A root that is not a mapping is refused with the position of its first character.
    EXPECT_EQ(failure("[1]\n"), "invalid type: sequence, expected struct Config at line 1 column 1");
    EXPECT_EQ(failure("hello\n"), "invalid type: string \"hello\", expected struct Config at line 1 column 1");
    // A quoted ~ is a string, not null, so unlike the bare ~ above it is refused.
    EXPECT_EQ(failure("'~'\n"), "invalid type: string \"~\", expected struct Config at line 1 column 1");
    EXPECT_EQ(failure("server: {}\n---\nllm: {}\n"), "more than one document in the text at line 2 column 1");
    EXPECT_EQ(failure("server: [\n"), "did not find expected node content while parsing a flow node at line 2 column 1");
}

TEST(Root, ALeadingByteOrderMarkReadsLikeTheTextWithoutIt) {
    constexpr std::string_view text = "server:\n  bind: 127.0.0.1:9\nllm:\n  model: m\nlogging:\n  level: debug\n";
    // The reading without the prefix sets the reference value.
    const Config expected = read(text);
    // This check keeps the comparisons below from passing trivially between two default Configs.
    EXPECT_EQ(expected.server.bind, "127.0.0.1:9");
    // With the byte order mark prefixed, the same bytes must give an equal Config through the
    // direct pass.
    EXPECT_EQ(read("\xEF\xBB\xBF" + std::string(text)), expected);
    // Also through the tree pass.
    EXPECT_EQ(read("\xEF\xBB\xBF" + std::string(text) + std::string(kTreeOnly)), expected);
}

// One document sets every key of every section, and the result is compared as a whole against a
// Config built by hand.
TEST(Root, EveryKeyReachesItsSetting) {
    const char* text = R"(
server:
  bind: "0.0.0.0:9000"
  upstream-url: "https://other.example/v2"
  upstream-timeout-secs: 7
  sanitize-tools: true
llm:
  endpoint: "http://127.0.0.1:1/x"
  model: m
  max-context: 100
  temperature: 0.25
  top-p: 0.5
  top-k: 3
  repeat-penalty: 2
  timeout-secs: 4
routing:
  local-only-intents: [SHELL]
  remote-only-intents: [DEBUG, REVIEW]
  fast-local-intents: [META]
  confidence-threshold: 0.75
  uncertain-fallback-to-remote: false
text-compression:
  max-files-in-listing: 1
  max-lines-per-file: 2
  max-diff-hunks: 3
  include-file-sizes: false
  include-timestamps: true
image-pipeline:
  enabled: false
  max-dimension: 5
  jpeg-quality: 6
  strip-metadata: false
  ocr-engine: none
  ocr-fallback-threshold: 0.125
  vision-caption-max-tokens: 8
  drop-decorative: false
  allowed-extensions: [.tif]
  ignored-directories: [vendor]
tool-execution:
  enabled: false
  allowed-commands: [ls]
  command-timeout-sec: 9
  max-output-bytes: 10
  require-confirmation-for: [rm, mv]
cache:
  enabled: false
  ttl-minutes: 11
  similarity-threshold: 0.5
  image-hash-cache: false
  cache-dir: /tmp/c
logging:
  level: debug
  format: json
  file: q.log
  include-request-id: false
)";
    // The braced lists are positional: each value fills a member by its place, so they must follow
    // the field order of the section types.
    Config want;
    want.server = {"0.0.0.0:9000", "https://other.example/v2", 7, true};
    // repeat-penalty is written as the integer 2 and arrives as 2.0f. The fractions used here
    // (0.25, 0.5, 0.75, 0.125) are exact in binary, so float equality holds.
    want.llm = {"http://127.0.0.1:1/x", "m", 100, 0.25f, 0.5f, 3, 2.0f, 4};
    want.routing = {{"SHELL"}, {"DEBUG", "REVIEW"}, {"META"}, 0.75f, false};
    want.text_compression = {1, 2, 3, false, true};
    want.image_pipeline = {false, 5, 6, false, "none", 0.125f, 8, false, {".tif"}, {"vendor"}};
    want.tool_execution = {false, {"ls"}, 9, 10, {"rm", "mv"}};
    want.cache = {false, 11, 0.5f, false, "/tmp/c"};
    want.logging = {"debug", "json", "q.log", false};
    EXPECT_EQ(read(text), want);
}

TEST(Root, OrderOfSectionsAndKeysDoesNotMatter) {
    // Flow mappings with sections and keys reordered must read to the same Config.
    Config a = read("llm: {model: m, top-k: 1}\nserver: {bind: b}\nlogging: {file: f}\n");
    Config b = read("logging: {file: f}\nserver: {bind: b}\nllm: {top-k: 1, model: m}\n");
    EXPECT_EQ(a, b);
    // The field checks show that the equal Configs actually carry the written values.
    EXPECT_EQ(a.llm.model, "m");
    EXPECT_EQ(a.llm.top_k, 1u);
}

TEST(Defaults, MissingKeysAndMissingSections) {
    // A section with only some keys keeps the key defaults of the others.
    Config only_model = read("llm:\n  model: other\n");
    // A default-constructed LlmConfig holds every key default. Comparing the whole section proves
    // that setting model left the other keys untouched.
    LlmConfig llm;
    llm.model = "other";
    EXPECT_EQ(only_model.llm, llm);
    // This pins one key default to a concrete value, so both sides cannot agree on a wrong
    // default.
    EXPECT_EQ(only_model.llm.endpoint, "http://localhost:8081/v1/chat/completions");

    // The one setting whose key default and section default differ.
    struct Case {
        std::string_view text;
        std::vector<std::string> confirmation;
    };
    // require-confirmation-for is {"rm"} when the tool-execution section is absent, as in the
    // server-only row. It is empty when the section is present but leaves the key out, whether the
    // section is empty, null or sets only other keys.
    const Case cases[] = {
        {"server: {}\n", {"rm"}},
        {"tool-execution:\n  enabled: false\n", {}},
        {"tool-execution:\n", {}},
        {"tool-execution: {}\n", {}},
        {"tool-execution: ~\n", {}},  // through the tree pass
        {"tool-execution:\n  require-confirmation-for: [rm, dd]\n", {"rm", "dd"}},
    };
    // Each row reads as a valid document; only the list that results is compared.
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.text).tool_execution.require_confirmation_for, c.confirmation) << c.text;
    }
}

// Repeated keys are refused at every level: inside a section, among unknown root keys, and among
// sections.
TEST(Duplicates, AreRefusedWhereverTheReaderLooks) {
    struct Case {
        std::string_view text;
        std::string_view display;
    };
    // Each position points at the second occurrence of the key, which is where the repeat is
    // found.
    const Case cases[] = {
        {"server:\n  bind: a\n  bind: b\n", "server: duplicate entry with key \"bind\" at line 3 column 3"},
        {"extra: 1\nextra: 2\n", "duplicate entry with key \"extra\" at line 2 column 1"},
        {"server: {}\nserver: {}\n", "duplicate entry with key \"server\" at line 2 column 1"},
        // The same key in another written form is the same key.
        {"server:\n  bind: a\n  \"bind\": b\n", "server: duplicate entry with key \"bind\" at line 3 column 3"},
        {"k: &k bind\nserver:\n  bind: a\n  *k : b\n", "server: duplicate entry with key \"bind\" at line 4 column 3"},
    };
    // The last two rows spell bind with quotes and through an alias anchored on another key's
    // value. Each resolves to the same key text, so each counts as a repeat.
    for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.display) << c.text;

    // The direct pass does not look inside values it skips; the tree pass refuses a repeated key
    // anywhere, so once the tree pass runs the same document fails.
    constexpr std::string_view skipped = "extra:\n  a: 1\n  a: 2\nserver:\n  bind: b\n";
    // The direct pass reads the known server section and passes over the extra value without
    // looking inside it.
    EXPECT_EQ(read(skipped).server.bind, "b");
    // The path in the error names the unknown extra section, and the position is the second a.
    EXPECT_EQ(failure(std::string(skipped) + std::string(kTreeOnly)),
              "extra: duplicate entry with key \"a\" at line 3 column 3");
}

// Anchors, aliases and merge keys can give different results in the two passes, and each case
// below pins one difference.
TEST(AnchorsAndMerges, TakeEffectAsThePassesDefine) {
    // An anchor in a key outside the schema serves an alias elsewhere, in either pass.
    constexpr std::string_view aliased = "defaults: &d\n  ttl-minutes: 5\ncache: *d\n";
    // The alias *d stands for the whole mapping anchored under the unknown key defaults, so cache
    // reads ttl-minutes 5.
    EXPECT_EQ(read(aliased).cache.ttl_minutes, 5u);
    EXPECT_EQ(read(std::string(aliased) + std::string(kTreeOnly)).cache.ttl_minutes, 5u);

    // In a document that reads directly, `<<` is an unknown key and merges nothing.
    constexpr std::string_view merged = "defaults: &d\n  ttl-minutes: 5\n  enabled: true\n"
                                        "cache:\n  <<: *d\n  enabled: false\n";
    // With no merge applied, ttl-minutes keeps its key default of 60.
    Config direct = read(merged);
    EXPECT_EQ(direct.cache.ttl_minutes, 60u);
    EXPECT_FALSE(direct.cache.enabled);
    // Once the direct pass fails, the merge applies and the key written beside it wins.
    Config tree = read(std::string(merged) + "logging: ~\n");
    // The merge brings in ttl-minutes 5, while enabled: false written beside it overrides the
    // merged true.
    EXPECT_EQ(tree.cache.ttl_minutes, 5u);
    EXPECT_FALSE(tree.cache.enabled);

    // A malformed merge matters only to the tree pass.
    constexpr std::string_view bad_merge = "cache:\n  <<: 5\n";
    // The direct pass skips the << key entirely, so the document reads to the defaults.
    EXPECT_EQ(read(bad_merge), Config{});
    // Column 7 is where the integer 5 starts on the second line.
    EXPECT_EQ(failure(std::string(bad_merge) + std::string(kTreeOnly)),
              "cache.<<: invalid merge: expected a mapping or a sequence of mappings for `<<`, found integer `5` at "
              "line 2 column 7");
}

// The direct pass fails on the null server section. The tree pass then fails on the integer model,
// and its error is the one returned.
TEST(BothPassesFail, TheTreePassErrorIsReported) {
    constexpr std::string_view text = "llm:\n  model: 7\nserver: ~\n";
    auto config = Config::from_yaml(text);
    ASSERT_FALSE(config.has_value());
    // Column 10 is the 7 in "  model: 7": two spaces of indent, six characters for model:, a
    // space, then the value.
    EXPECT_EQ(config.error().display(), "llm.model: invalid type: integer `7`, expected a string at line 2 column 10");
    // debug() carries the message and the position as separate fields instead of one sentence.
    EXPECT_EQ(config.error().debug(),
              "Error(\"llm.model: invalid type: integer `7`, expected a string\", line: 2, column: 10)");
    // A `~` list fails the direct pass; the tree pass then trips over the `~` text.
    EXPECT_EQ(failure("routing:\n  fast-local-intents: ~\nserver:\n  bind: ~\n"),
              "server.bind: invalid type: unit value, expected a string at line 4 column 9");
}

// Both documents are small but would cost huge memory or deep recursion if read without limits.
TEST(Limits, HostileDocumentsFailWithoutExhaustingResources) {
    // Level a holds ten scalars, and levels b through i each list ten aliases to the level before.
    // Fully expanded, level i stands for 10^9 scalars.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char level = 'b'; level <= 'i'; ++level) {
        bomb += std::string(1, level) + ": &" + level + " [";
        // The first alias is written without a leading comma, and every later one gets ", *".
        for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + static_cast<char>(level - 1);
        bomb += "]\n";
    }
    // Read directly, the aliases are never expanded: the document reads.
    EXPECT_EQ(read(bomb), Config{});
    // The tree pass expands them and stops at the cap.
    EXPECT_NE(failure(bomb + std::string(kTreeOnly)).find("alias expansion limit exceeded"), std::string::npos);
    // This is a hundred thousand nested flow sequences under one key.
    std::string deep = "x: " + std::string(100'000, '[') + std::string(100'000, ']') + "\n";
    // No kTreeOnly is appended: the plain document already fails with the depth message.
    EXPECT_NE(failure(deep).find("nesting depth limit exceeded"), std::string::npos);
}

// Read directly, a list setting copies every text its aliases point at: a small file whose list
// settings alias one long list of aliases to a long scalar would take gigabytes. The copies are
// weighed against the document's length and the alias budget, and the tree pass refuses it.
TEST(Limits, TextsCopiedThroughAliasesAreBoundedInTheDirectPassToo) {
    // x is a 32,000-byte scalar, and l lists it through a hundred aliases, so one copy of l is 3.2
    // million bytes.
    std::string text = "x: &s " + std::string(32'000, 'y') + "\nl: &l [*s";
    for (int i = 1; i < 100; ++i) text += ", *s";
    // Seven list settings alias l. Copied in full, that is 7 × 3.2 million = 22.4 million bytes,
    // past the 16,777,216-byte budget named below.
    text += "]\nrouting:\n  local-only-intents: *l\n  remote-only-intents: *l\n  fast-local-intents: *l\n";
    text += "image-pipeline:\n  allowed-extensions: *l\n  ignored-directories: *l\n";
    text += "tool-execution:\n  allowed-commands: *l\n  require-confirmation-for: *l\n";
    // The document stays under 40,000 bytes, so the refusal comes from the copying and not from
    // the document's size.
    ASSERT_LT(text.size(), 40'000u);
    // The second failure(text) call runs only if the check fails, and shows the start of the
    // message that was actually produced.
    EXPECT_NE(failure(text).find("alias expansion limit exceeded: aliases expand to more than 16777216 bytes"),
              std::string::npos)
        << failure(text).substr(0, 200);
    // One list of them still reads: the budget is far above what an ordinary file copies.
    std::string one = "x: &s " + std::string(32'000, 'y') + "\nl: &l [*s, *s]\nrouting:\n  local-only-intents: *l\n";
    // Two aliased copies of the 32,000-byte scalar total 64,000 bytes, well within the budget, so
    // the list reads with both entries.
    EXPECT_EQ(read(one).routing.local_only_intents.size(), 2u);
}

}  // namespace
}  // namespace quorvell
