// Reading a configuration document into Config. The text is first read straight from the
// document as written (scalars keep their written text, merge keys are ordinary unknown keys);
// only when that fails is it read again through the generic tree with merge keys applied, and
// that second outcome is final.
#include <array>
#include <limits>
#include <span>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "config/config.hpp"
#include "yaml/document.hpp"
#include "yaml/scalar.hpp"
#include "yaml/value.hpp"

namespace quorvell {
namespace {

using yaml::Error;

// Expectation phrases for type-mismatch messages. Both passes share them, so an error reads the
// same whichever pass produced it.
constexpr std::string_view kFieldIdentifier = "field identifier";
constexpr std::string_view kString = "a string";
constexpr std::string_view kSequenceOf = "a sequence";
constexpr std::string_view kBoolean = "a boolean";
constexpr std::string_view kF32 = "f32";

// The type name shown in integer errors. The three unsigned widths in the schema map to u8, u32
// and u64, and any other type falls to u64.
template <class T>
constexpr std::string_view unsigned_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    return "u64";
}

// The key/value pairs of one mapping, in document order, as pointers to whichever node type the
// pass reads.
template <class Node>
using Entries = std::vector<std::pair<Node, Node>>;

// The document as written: a scalar is read by its text wherever a text is expected, and only
// where a number or boolean is expected is a plain scalar resolved.
//
// Texts reached through aliases are copied once per alias, so a short file can ask for far more
// than it holds. What this pass copies is bounded by the document's own length plus the budget of
// alias expansion; past it the pass fails, and the generic tree, which weighs every alias copy
// against the same budget, gives the final refusal.
class DirectPass {
public:
    using Node = const yaml::Node*;

    // The budget is fixed for the pass. A 2,000-byte file may copy 2,000 bytes plus the alias
    // allowance before charges start failing.
    DirectPass(const yaml::Document& doc, std::size_t text_size)
        : doc_(doc), copy_budget_(text_size + yaml::Limits{}.max_alias_bytes) {}

    Node root() const { return doc_.root(); }

    // A mapping; a plain empty scalar and an empty document stand for one with no entries.
    std::expected<Entries<Node>, Error> record_entries(Node node, std::string_view expectation,
                                                       const std::string& path) const {
        Entries<Node> entries;
        // A null node is an empty document, read as a root with no sections.
        if (!node) return entries;
        if (node->kind == yaml::Node::Kind::Mapping) {
            // A mapping's children alternate key, value. Each is resolved, so an alias is read as
            // the node it refers to.
            for (std::size_t i = 0; i + 1 < node->children.size(); i += 2) {
                entries.emplace_back(&doc_.resolve(node->children[i]), &doc_.resolve(node->children[i + 1]));
            }
            return entries;
        }
        // For example, `server:` with nothing after it reads as a present section with no keys, so
        // that section gets its key defaults.
        if (node->is_plain_scalar() && node->text.empty()) return entries;
        return std::unexpected(wrong_kind(node, expectation, path));
    }

    // Any scalar is taken as a key by its text, so `1:` gives the key "1". Mappings and sequences
    // used as keys are refused. Key text is charged against the budget like any value.
    std::expected<std::string, Error> key_text(Node key, const std::string& path) const {
        if (!key->is_scalar()) return std::unexpected(wrong_kind(key, kFieldIdentifier, path));
        if (auto r = charge(key, path); !r) return std::unexpected(std::move(r.error()));
        return key->text;
    }

    // Quoted or plain, a scalar is taken as written: `bind: 8080` yields "8080" and `model: true`
    // yields "true", never a number or boolean.
    std::expected<void, Error> read(Node node, std::string& out, const std::string& path) const {
        if (!node->is_scalar()) return std::unexpected(wrong_kind(node, kString, path));
        if (auto r = charge(node, path); !r) return r;
        out = node->text;
        return {};
    }

    std::expected<void, Error> read(Node node, std::vector<std::string>& out, const std::string& path) const {
        // An empty plain value clears the list, replacing its default with nothing.
        if (node->is_plain_scalar() && node->text.empty()) {
            out.clear();
            return {};
        }
        if (node->kind != yaml::Node::Kind::Sequence) return std::unexpected(wrong_kind(node, kSequenceOf, path));
        // Items collect in a local vector and replace `out` only after every item has read, so a
        // bad item leaves the member as it was.
        std::vector<std::string> items;
        items.reserve(node->children.size());
        for (std::size_t i = 0; i < node->children.size(); ++i) {
            std::string item;
            if (auto r = read(&doc_.resolve(node->children[i]), item, yaml::item_path(path, i)); !r) return r;
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return {};
    }

    std::expected<void, Error> read(Node node, std::optional<std::string>& out, const std::string& path) const {
        if (!node->is_scalar()) return std::unexpected(wrong_kind(node, kString, path));
        // Only an unquoted null spelling clears the value; a quoted one is kept as text. The null
        // case copies nothing, so it is not charged.
        if (node->plain && yaml::is_null_spelling(node->text)) {
            out.reset();
            return {};
        }
        if (auto r = charge(node, path); !r) return r;
        out = node->text;
        return {};
    }

    template <class T>
    std::expected<void, Error> read_unsigned(Node node, T& out, const std::string& path) const {
        constexpr std::string_view name = unsigned_name<T>();
        // Numbers must be plain: a quoted "75" is refused even though its text is numeric.
        if (!node->is_plain_scalar()) return std::unexpected(wrong_kind(node, name, path));
        yaml::Resolved value = yaml::resolve_plain(node->text);
        if (value.kind != yaml::ScalarKind::Int) return std::unexpected(wrong_kind(node, name, path));
        // The resolved integer must fit the member's width. For example, `jpeg-quality: 300`
        // exceeds 255 for u8 and fails with an integer error instead of wrapping.
        auto fitted = value.integer.to_unsigned(std::numeric_limits<T>::max());
        if (!fitted) return std::unexpected(yaml::error_at(path, yaml::invalid_integer(value.integer, name), node->mark));
        out = static_cast<T>(*fitted);
        return {};
    }

    std::expected<void, Error> read(Node node, float& out, const std::string& path) const {
        if (!node->is_plain_scalar()) return std::unexpected(wrong_kind(node, kF32, path));
        yaml::Resolved value = yaml::resolve_plain(node->text);
        // An integer is accepted for a float field, so `temperature: 1` gives 1.0. A float is
        // parsed again from its written text.
        if (value.kind == yaml::ScalarKind::Int) {
            out = value.integer.to_f32();
            return {};
        }
        if (value.kind == yaml::ScalarKind::Float) {
            out = yaml::parse_f32(node->text);
            return {};
        }
        return std::unexpected(wrong_kind(node, kF32, path));
    }

    std::expected<void, Error> read(Node node, bool& out, const std::string& path) const {
        // Only a plain scalar that resolves as a boolean is accepted; a quoted "true" is refused.
        if (!node->is_plain_scalar()) return std::unexpected(wrong_kind(node, kBoolean, path));
        yaml::Resolved value = yaml::resolve_plain(node->text);
        if (value.kind != yaml::ScalarKind::Bool) return std::unexpected(wrong_kind(node, kBoolean, path));
        out = value.boolean;
        return {};
    }

    // A null node (the empty document) has no position and reports the default mark.
    static yaml::Mark mark(Node node) { return node ? node->mark : yaml::Mark{}; }

private:
    // Names what was found, for a mismatch message: a container by its kind, a quoted scalar as
    // text, and a plain scalar by the kind it resolves to.
    static std::string describe(const yaml::Node& node) {
        switch (node.kind) {
            case yaml::Node::Kind::Sequence: return std::string(yaml::kSequence);
            case yaml::Node::Kind::Mapping: return std::string(yaml::kMap);
            default: break;
        }
        if (!node.plain) return yaml::describe_text(node.text);
        return yaml::describe_resolved(yaml::resolve_plain(node.text), node.text);
    }

    static Error wrong_kind(Node node, std::string_view expectation, const std::string& path) {
        return yaml::error_at(path, yaml::invalid_type(describe(*node), expectation), node->mark);
    }

    // Counted before the copy is made, with the string's own size.
    std::expected<void, Error> charge(Node node, const std::string& path) const {
        // The running total spans the whole pass, keys and values alike. Where sizeof(std::string)
        // is 32, a 10-byte text adds 42. Once the sum passes the budget, every later charge fails
        // too, because the total never falls.
        copied_ += sizeof(std::string) + node->text.size();
        if (copied_ <= copy_budget_) return {};
        return std::unexpected(yaml::error_at(
            path,
            fmt::format("alias expansion limit exceeded: aliases expand to more than {} bytes",
                        yaml::Limits{}.max_alias_bytes),
            node->mark));
    }

    const yaml::Document& doc_;
    const std::size_t copy_budget_;
    // Mutable so the const readers can keep the running total. One DirectPass serves one
    // read_config call.
    mutable std::size_t copied_ = 0;
};

// The generic tree: every value is taken by its resolved kind only.
class TreePass {
public:
    using Node = const yaml::Value*;
    using Kind = yaml::Value::Kind;

    // Borrows the root, so the tree must outlive the pass; from_yaml keeps it alive as a local.
    explicit TreePass(const yaml::Value& root) : root_(root) {}

    Node root() const { return &root_; }

    std::expected<Entries<Node>, Error> record_entries(Node node, std::string_view expectation,
                                                       const std::string& path) const {
        Entries<Node> entries;
        // A null value, such as an empty section or empty document, stands for a mapping with no
        // entries.
        if (node->kind == Kind::Null) return entries;
        if (node->kind != Kind::Mapping) return std::unexpected(wrong_kind(node, expectation, path));
        entries.reserve(node->entries.size());
        for (const auto& entry : node->entries) entries.emplace_back(&entry.key, &entry.value);
        return entries;
    }

    std::expected<std::string, Error> key_text(Node key, const std::string& path) const {
        // Only a text key is accepted here. `1:` resolves to an integer in the tree and is refused
        // as a field identifier, though the direct pass would take it.
        if (key->kind == Kind::Text) return key->text;
        return std::unexpected(wrong_kind(key, kFieldIdentifier, path));
    }

    std::expected<void, Error> read(Node node, std::string& out, const std::string& path) const {
        // Only resolved text is accepted: `bind: 8080` is an integer here and is refused. That
        // makes this fallback stricter about texts than the direct pass.
        if (node->kind != Kind::Text) return std::unexpected(wrong_kind(node, kString, path));
        out = node->text;
        return {};
    }

    std::expected<void, Error> read(Node node, std::vector<std::string>& out, const std::string& path) const {
        // Null clears the list, matching the direct pass's rule for an empty plain value.
        if (node->kind == Kind::Null) {
            out.clear();
            return {};
        }
        if (node->kind != Kind::Sequence) return std::unexpected(wrong_kind(node, kSequenceOf, path));
        std::vector<std::string> items;
        items.reserve(node->items.size());
        for (std::size_t i = 0; i < node->items.size(); ++i) {
            std::string item;
            if (auto r = read(&node->items[i], item, yaml::item_path(path, i)); !r) return r;
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return {};
    }

    std::expected<void, Error> read(Node node, std::optional<std::string>& out, const std::string& path) const {
        if (node->kind == Kind::Null) {
            out.reset();
            return {};
        }
        if (node->kind != Kind::Text) return std::unexpected(wrong_kind(node, kString, path));
        out = node->text;
        return {};
    }

    template <class T>
    std::expected<void, Error> read_unsigned(Node node, T& out, const std::string& path) const {
        constexpr std::string_view name = unsigned_name<T>();
        // The value must already have resolved to an integer. A width overflow gives the same
        // error as in the direct pass.
        if (node->kind != Kind::Int) return std::unexpected(wrong_kind(node, name, path));
        auto fitted = node->integer.to_unsigned(std::numeric_limits<T>::max());
        if (!fitted) return std::unexpected(yaml::error_at(path, yaml::invalid_integer(node->integer, name), node->mark));
        out = static_cast<T>(*fitted);
        return {};
    }

    std::expected<void, Error> read(Node node, float& out, const std::string& path) const {
        // Integers widen to f32, as in the direct pass.
        if (node->kind == Kind::Int) {
            out = node->integer.to_f32();
            return {};
        }
        if (node->kind == Kind::Float) {
            out = yaml::parse_f32(node->text);
            return {};
        }
        return std::unexpected(wrong_kind(node, kF32, path));
    }

    std::expected<void, Error> read(Node node, bool& out, const std::string& path) const {
        if (node->kind != Kind::Bool) return std::unexpected(wrong_kind(node, kBoolean, path));
        out = node->boolean;
        return {};
    }

    // Every tree value carries a mark, so no null check is needed.
    static yaml::Mark mark(Node node) { return node->mark; }

private:
    static Error wrong_kind(Node node, std::string_view expectation, const std::string& path) {
        return yaml::error_at(path, yaml::invalid_type(node->describe(), expectation), node->mark);
    }

    const yaml::Value& root_;
};

// One setting of a section: its file key and the member it fills.
template <class Record>
using Member = std::variant<std::string Record::*, std::vector<std::string> Record::*,
                            std::optional<std::string> Record::*, std::uint8_t Record::*,
                            std::uint32_t Record::*, std::uint64_t Record::*, float Record::*, bool Record::*>;

// One schema row. Its position in its table is the index that for_each_field hands to the reader
// and uses for its flags.
template <class Record>
struct Field {
    std::string_view key;
    Member<Record> member;
};

// A root key. Its position in kSections selects the branch in read_config.
struct Section {
    std::string_view key;
};

// Keys are the hyphenated spellings written in the file. Each member pointer's type picks the
// reader in read_member.
const Field<ServerConfig> kServerFields[] = {
    {"bind", &ServerConfig::bind},
    {"upstream-url", &ServerConfig::upstream_url},
    {"upstream-timeout-secs", &ServerConfig::upstream_timeout_secs},
    {"sanitize-tools", &ServerConfig::sanitize_tools},
};

const Field<LlmConfig> kLlmFields[] = {
    {"endpoint", &LlmConfig::endpoint},
    {"model", &LlmConfig::model},
    {"max-context", &LlmConfig::max_context},
    {"temperature", &LlmConfig::temperature},
    {"top-p", &LlmConfig::top_p},
    {"top-k", &LlmConfig::top_k},
    {"repeat-penalty", &LlmConfig::repeat_penalty},
    {"timeout-secs", &LlmConfig::timeout_secs},
};

const Field<RoutingConfig> kRoutingFields[] = {
    {"local-only-intents", &RoutingConfig::local_only_intents},
    {"remote-only-intents", &RoutingConfig::remote_only_intents},
    {"fast-local-intents", &RoutingConfig::fast_local_intents},
    {"confidence-threshold", &RoutingConfig::confidence_threshold},
    {"uncertain-fallback-to-remote", &RoutingConfig::uncertain_fallback_to_remote},
};

const Field<TextCompressionConfig> kTextCompressionFields[] = {
    {"max-files-in-listing", &TextCompressionConfig::max_files_in_listing},
    {"max-lines-per-file", &TextCompressionConfig::max_lines_per_file},
    {"max-diff-hunks", &TextCompressionConfig::max_diff_hunks},
    {"include-file-sizes", &TextCompressionConfig::include_file_sizes},
    {"include-timestamps", &TextCompressionConfig::include_timestamps},
};

// The largest table. for_each_field sizes its per-field flags from it, so any longer table must
// become the new bound.
const Field<ImagePipelineConfig> kImagePipelineFields[] = {
    {"enabled", &ImagePipelineConfig::enabled},
    {"max-dimension", &ImagePipelineConfig::max_dimension},
    {"jpeg-quality", &ImagePipelineConfig::jpeg_quality},
    {"strip-metadata", &ImagePipelineConfig::strip_metadata},
    {"ocr-engine", &ImagePipelineConfig::ocr_engine},
    {"ocr-fallback-threshold", &ImagePipelineConfig::ocr_fallback_threshold},
    {"vision-caption-max-tokens", &ImagePipelineConfig::vision_caption_max_tokens},
    {"drop-decorative", &ImagePipelineConfig::drop_decorative},
    {"allowed-extensions", &ImagePipelineConfig::allowed_extensions},
    {"ignored-directories", &ImagePipelineConfig::ignored_directories},
};

const Field<ToolExecutionConfig> kToolExecutionFields[] = {
    {"enabled", &ToolExecutionConfig::enabled},
    {"allowed-commands", &ToolExecutionConfig::allowed_commands},
    {"command-timeout-sec", &ToolExecutionConfig::command_timeout_sec},
    {"max-output-bytes", &ToolExecutionConfig::max_output_bytes},
    {"require-confirmation-for", &ToolExecutionConfig::require_confirmation_for},
};

const Field<CacheConfig> kCacheFields[] = {
    {"enabled", &CacheConfig::enabled},
    {"ttl-minutes", &CacheConfig::ttl_minutes},
    {"similarity-threshold", &CacheConfig::similarity_threshold},
    {"image-hash-cache", &CacheConfig::image_hash_cache},
    {"cache-dir", &CacheConfig::cache_dir},
};

const Field<LoggingConfig> kLoggingFields[] = {
    {"level", &LoggingConfig::level},
    {"format", &LoggingConfig::format},
    {"file", &LoggingConfig::file},
    {"include-request-id", &LoggingConfig::include_request_id},
};

// Order must match the switch in read_config: index 0 is server, through index 7 for logging.
const Section kSections[] = {
    {"server"}, {"llm"}, {"routing"}, {"text-compression"},
    {"image-pipeline"}, {"tool-execution"}, {"cache"}, {"logging"},
};

// Walks a record's mapping in document order: refuses a key written twice (any key, in the
// schema or not), refuses a field given twice, skips keys outside the schema, and hands every
// known field to `read_field(index, value, path)`.
template <class Pass, class Table, class ReadField>
std::expected<void, Error> for_each_field(const Pass& pass, typename Pass::Node node, std::string_view expectation,
                                          const Table& table, const std::string& path, ReadField read_field) {
    auto entries = pass.record_entries(node, expectation, path);
    if (!entries) return std::unexpected(std::move(entries.error()));
    // Holds every key text seen in this mapping, known or not, so a repeated unknown key is still
    // refused.
    std::unordered_set<std::string> seen;
    // One flag per schema row, zero-initialised. It is sized to the largest table so one array
    // type fits every section and the root.
    std::array<bool, std::size(kImagePipelineFields)> given{};
    // Stops compilation if a table gets more rows than the flag array holds.
    static_assert(std::extent_v<Table> <= std::size(kImagePipelineFields));
    for (const auto& [key_node, value_node] : *entries) {
        auto key = pass.key_text(key_node, path);
        if (!key) return std::unexpected(std::move(key.error()));
        // The duplicate check runs before the schema lookup, so it also covers keys that are then
        // skipped.
        if (!seen.insert(*key).second) return std::unexpected(yaml::duplicate_key(path, *key, Pass::mark(key_node)));
        std::size_t index = 0;
        while (index < std::size(table) && table[index].key != *key) ++index;
        // Unknown keys are ignored, so a misspelled key silently leaves its default in place.
        if (index == std::size(table)) continue;
        if (given[index]) {
            return std::unexpected(yaml::error_at(path, fmt::format("duplicate field `{}`", *key), Pass::mark(key_node)));
        }
        given[index] = true;
        // The first failing field stops the walk and its error is returned.
        if (auto r = read_field(index, value_node, yaml::child_path(path, *key)); !r) return r;
    }
    return {};
}

template <class Pass, class Record>
std::expected<void, Error> read_member(const Pass& pass, typename Pass::Node node, const Member<Record>& member,
                                       Record& record, const std::string& path) {
    return std::visit(
        [&](auto pointer) -> std::expected<void, Error> {
            auto& target = record.*pointer;
            using T = std::remove_reference_t<decltype(target)>;
            // bool is an integral type, so it is excluded here to reach the boolean reader instead
            // of read_unsigned.
            if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
                return pass.read_unsigned(node, target, path);
            } else {
                return pass.read(node, target, path);
            }
        },
        member);
}

// A section present in the document starts from its key defaults.
template <class Pass, class Record, std::size_t N>
std::expected<void, Error> read_section(const Pass& pass, typename Pass::Node node, const Field<Record> (&fields)[N],
                                        std::string_view expectation, Record& out, const std::string& path) {
    // For example, `tool-execution: {enabled: false}` ends with an empty require_confirmation_for,
    // not the section default's list holding "rm".
    Record record{};
    auto read = for_each_field(pass, node, expectation, fields, path,
                               [&](std::size_t index, typename Pass::Node value, const std::string& field_path) {
                                   return read_member(pass, value, fields[index].member, record, field_path);
                               });
    // On failure `out` keeps what it held and the partly filled record is dropped.
    if (!read) return read;
    out = std::move(record);
    return {};
}

template <class Pass>
std::expected<Config, Error> read_config(const Pass& pass) {
    // Sections absent from the document keep the section defaults from Config's member
    // initialisers.
    Config config;
    auto section = [&](std::size_t index, typename Pass::Node value,
                       const std::string& path) -> std::expected<void, Error> {
        switch (index) {
            case 0: return read_section(pass, value, kServerFields, "struct ServerConfig", config.server, path);
            case 1: return read_section(pass, value, kLlmFields, "struct LlmConfig", config.llm, path);
            case 2: return read_section(pass, value, kRoutingFields, "struct RoutingConfig", config.routing, path);
            case 3:
                return read_section(pass, value, kTextCompressionFields, "struct TextCompressionConfig",
                                    config.text_compression, path);
            case 4:
                return read_section(pass, value, kImagePipelineFields, "struct ImagePipelineConfig",
                                    config.image_pipeline, path);
            case 5:
                return read_section(pass, value, kToolExecutionFields, "struct ToolExecutionConfig",
                                    config.tool_execution, path);
            case 6: return read_section(pass, value, kCacheFields, "struct CacheConfig", config.cache, path);
            // The default branch handles index 7, logging; for_each_field passes only indices
            // inside kSections.
            default: return read_section(pass, value, kLoggingFields, "struct LoggingConfig", config.logging, path);
        }
    };
    // The root's path is empty, so each section's path starts from its own key.
    auto read = for_each_field(pass, pass.root(), "struct Config", kSections, std::string(), section);
    if (!read) return std::unexpected(std::move(read.error()));
    return config;
}

}  // namespace

std::expected<Config, yaml::Error> Config::from_yaml(std::string_view text) {
    // Syntax errors end here, before either pass runs.
    auto document = yaml::parse(text);
    if (!document) return std::unexpected(std::move(document.error()));
    // The direct pass's error is discarded; a failure there only triggers the tree pass.
    if (auto direct = read_config(DirectPass(*document, text.size()))) return direct;
    // Building the tree can itself fail, for example when alias copies pass their budget. That
    // error is returned as it is.
    auto tree = yaml::to_value(*document);
    if (!tree) return std::unexpected(std::move(tree.error()));
    // Whatever the tree pass returns, config or error, is final.
    return read_config(TreePass(*tree));
}

}  // namespace quorvell
