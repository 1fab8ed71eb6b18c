/*
 * Turns YAML text into a Document whose nodes live in one vector and refer to each other by
 * NodeId. parse drops a byte order mark and runs a DocumentBuilder, which pulls libyaml events
 * through the Parser and Event wrappers and appends a node per scalar, collection start or alias.
 * A stack of open collections gives each new node its parent, and a map of anchor names resolves
 * aliases to earlier ids. The first failure ends the build with an Error carrying a position when
 * one is known.
 */
#include "yaml/document.hpp"

#include <unordered_map>

#include <fmt/format.h>
#include <yaml.h>

#include "util/text.hpp"

namespace quorvell::yaml {
namespace {

// libyaml counts lines and columns from 0; messages show them from 1, while index keeps libyaml's
// offset.
Mark to_mark(const yaml_mark_t& mark) { return Mark{mark.index, mark.line + 1, mark.column + 1}; }

// Reader errors carry a byte offset only; the position is counted here in characters, like the
// parser's own marks.
Mark mark_at_offset(std::string_view text, std::size_t offset) {
    Mark mark{0, 1, 1};
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;  // continuation byte
        ++mark.index;
        if (byte == '\n') {
            ++mark.line;
            mark.column = 1;
        } else {
            ++mark.column;
        }
    }
    return mark;
}

class Parser {
public:
    explicit Parser(std::string_view text) {
        // If initialization fails, ok_ stays false and the destructor skips yaml_parser_delete, so
        // only a parser that was set up is released.
        ok_ = yaml_parser_initialize(&parser_) != 0;
        if (!ok_) return;
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
        // libyaml reads the caller's bytes in place, so the text behind text_ must outlive the
        // Parser.
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~Parser() {
        if (ok_) yaml_parser_delete(&parser_);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    bool ok() const { return ok_; }
    bool next(yaml_event_t& event) { return yaml_parser_parse(&parser_, &event) != 0; }
    const yaml_parser_t& raw() const { return parser_; }

private:
    yaml_parser_t parser_{};
    bool ok_ = false;
};

class Event {
public:
    Event() = default;
    // Each Event is declared inside the read loop and freed before the next parse; handle copies
    // scalar text and anchor names out before that.
    ~Event() { yaml_event_delete(&event_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    yaml_event_t& raw() { return event_; }

private:
    yaml_event_t event_{};
};

// A byte order mark at the start of the text tells its encoding and is no part of the document.
// libyaml drops it only when it detects the encoding itself, which the fixed UTF-8 input turns
// off; left in, it shifts the first line by one column and breaks a block mapping there.
// Positions in messages are those of the text after the mark.
std::string_view without_byte_order_mark(std::string_view text) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    return text;
}

std::string anchor_name(const yaml_char_t* anchor) {
    return anchor ? std::string(reinterpret_cast<const char*>(anchor)) : std::string();
}

}  // namespace

class DocumentBuilder {
public:
    DocumentBuilder(std::string_view text, const Limits& limits) : text_(text), limits_(limits) {}

    std::expected<Document, Error> run() {
        Parser parser(text_);
        if (!parser.ok()) return std::unexpected(Error("out of memory", std::nullopt));
        for (;;) {
            Event event;
            if (!parser.next(event.raw())) return std::unexpected(syntax_error(parser.raw()));
            const yaml_event_t& e = event.raw();
            if (e.type == YAML_STREAM_END_EVENT) break;
            // On any failure doc_ is dropped with the builder; only the Error reaches the caller.
            if (auto failed = handle(e); !failed) return std::unexpected(std::move(failed.error()));
        }
        return std::move(doc_);
    }

private:
    struct Open {
        NodeId id;
        std::string anchor;
    };

    std::expected<void, Error> handle(const yaml_event_t& e) {
        const Mark mark = to_mark(e.start_mark);
        switch (e.type) {
            case YAML_DOCUMENT_START_EVENT:
                // The count rises on every document start, so the error carries the start mark of
                // the second document.
                if (++documents_ > 1) return std::unexpected(Error("more than one document in the text", mark));
                return {};
            case YAML_SCALAR_EVENT: {
                Node node;
                node.kind = Node::Kind::Scalar;
                // plain is true only for unquoted scalars; quoted, literal and folded scalars get
                // false.
                node.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                node.mark = mark;
                node.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
                NodeId id = add(std::move(node));
                // A scalar is complete at once, so its anchor is usable straight away; a reused
                // anchor name overwrites the entry, so later aliases refer to the newest node.
                if (e.data.scalar.anchor) anchors_[anchor_name(e.data.scalar.anchor)] = id;
                return {};
            }
            case YAML_SEQUENCE_START_EVENT:
                return open(Node::Kind::Sequence, mark, e.data.sequence_start.anchor);
            case YAML_MAPPING_START_EVENT:
                return open(Node::Kind::Mapping, mark, e.data.mapping_start.anchor);
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                close();
                return {};
            case YAML_ALIAS_EVENT: {
                std::string name = anchor_name(e.data.alias.anchor);
                auto found = anchors_.find(name);
                if (found == anchors_.end()) {
                    return std::unexpected(Error(fmt::format("unknown anchor {}", quote_debug(name)), mark));
                }
                Node node;
                node.kind = Node::Kind::Alias;
                node.mark = mark;
                // The alias node stores only its target's id; the target's subtree is not copied,
                // so each alias costs one node.
                node.target = found->second;
                add(std::move(node));
                return {};
            }
            default:
                return {};
        }
    }

    std::expected<void, Error> open(Node::Kind kind, Mark mark, const yaml_char_t* anchor) {
        // The check comes before the push: with max_depth 2 a mapping inside a mapping opens, but
        // a third nested collection fails because two are already open.
        if (stack_.size() >= limits_.max_depth) return std::unexpected(Error("nesting depth limit exceeded", mark));
        Node node;
        node.kind = kind;
        node.mark = mark;
        // The node is added before it is pushed, so it becomes a child of the enclosing collection
        // rather than of itself.
        NodeId id = add(std::move(node));
        stack_.push_back(Open{id, anchor_name(anchor)});
        return {};
    }

    // An anchor on a collection becomes usable once the collection is complete, so an alias
    // can never point into a node that contains it.
    void close() {
        if (stack_.empty()) return;
        Open done = std::move(stack_.back());
        stack_.pop_back();
        // anchor_name yields an empty name for a collection without an anchor, so only named
        // anchors are registered.
        if (!done.anchor.empty()) anchors_[done.anchor] = done.id;
    }

    NodeId add(Node node) {
        auto id = static_cast<NodeId>(doc_.nodes_.size());
        doc_.nodes_.push_back(std::move(node));
        if (stack_.empty()) {
            doc_.root_ = id;
            doc_.has_root_ = true;
        } else {
            // The parent is reached by index into nodes_, not by a held reference, since the
            // push_back above may move the vector's elements.
            doc_.nodes_[stack_.back().id].children.push_back(id);
        }
        return id;
    }

    Error syntax_error(const yaml_parser_t& parser) const {
        if (parser.error == YAML_MEMORY_ERROR) return Error("out of memory", std::nullopt);
        std::string message = parser.problem ? parser.problem : "invalid YAML";
        if (parser.context) message = fmt::format("{} {}", message, parser.context);
        // A reader error carries only a byte offset, turned into a character position over text_,
        // which already lacks the byte order mark.
        if (parser.error == YAML_READER_ERROR) return Error(message, mark_at_offset(text_, parser.problem_offset));
        return Error(message, to_mark(parser.problem_mark));
    }

    std::string_view text_;
    Limits limits_;
    Document doc_;
    std::vector<Open> stack_;
    std::unordered_map<std::string, NodeId> anchors_;
    int documents_ = 0;
};

std::expected<Document, Error> parse(std::string_view text, const Limits& limits) {
    // The mark is removed before both parsing and any offset conversion, so every reported
    // position counts from the byte after it.
    return DocumentBuilder(without_byte_order_mark(text), limits).run();
}

}  // namespace quorvell::yaml
