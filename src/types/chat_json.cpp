/*
 * Turns chat request and response bodies into the records declared in types/chat.hpp and turns a
 * request back into compact JSON. Each record kind has a RecordShape listing its field names in
 * declared order plus a bitmask of the fields that must appear. The Reader-based read_* functions
 * stream most fields straight from the text. Message content and tool choice may take more than
 * one form, so they are first buffered into a json::Content tree. The take_* helpers then try to
 * fit that tree, and any mismatch collapses into one "did not match any variant" error. The
 * writers emit keys in the same order as the shapes.
 */
#include "types/chat_json.hpp"

#include <algorithm>
#include <span>

#include "json/content.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace quorvell {
namespace {

using json::Content;
using json::Reader;
using json::RecordShape;

// --- Record shapes: the names in messages and the fields in declared order ----------------------

constexpr std::string_view kRequestFields[] = {"model",  "messages",       "temperature", "top_p",
                                               "max_tokens", "stream",     "stream_options", "tools",
                                               "tool_choice", "stop"};
// Required mask 0b11 sets bits 0 and 1, so only "model" and "messages" must appear; the other
// eight fields may be missing.
constexpr RecordShape kRequest{"struct ChatCompletionRequest", "struct ChatCompletionRequest with 10 elements",
                               kRequestFields, 0b11};

constexpr std::string_view kMessageFields[] = {"role", "content", "name", "tool_call_id", "tool_calls"};
// Bits 0 and 1: "role" and "content" are required, while name, tool_call_id and tool_calls are
// optional.
constexpr RecordShape kMessage{"struct ChatMessage", "struct ChatMessage with 5 elements", kMessageFields, 0b11};

constexpr std::string_view kToolCallFields[] = {"id", "type", "function"};
constexpr RecordShape kToolCall{"struct ToolCall", "struct ToolCall with 3 elements", kToolCallFields, 0b111};

constexpr std::string_view kToolCallFunctionFields[] = {"name", "arguments"};
constexpr RecordShape kToolCallFunction{"struct ToolCallFunction", "struct ToolCallFunction with 2 elements",
                                        kToolCallFunctionFields, 0b11};

constexpr std::string_view kToolFields[] = {"type", "function"};
constexpr RecordShape kTool{"struct Tool", "struct Tool with 2 elements", kToolFields, 0b11};

constexpr std::string_view kToolFunctionFields[] = {"name", "description", "parameters"};
constexpr RecordShape kToolFunction{"struct ToolFunction", "struct ToolFunction with 3 elements",
                                    kToolFunctionFields, 0b111};

constexpr std::string_view kStreamOptionsFields[] = {"include_usage"};
constexpr RecordShape kStreamOptions{"struct StreamOptions", "struct StreamOptions with 1 element",
                                     kStreamOptionsFields, 0b1};

constexpr std::string_view kResponseFields[] = {"id", "object", "created", "model", "choices", "usage"};
// All six bits are set, so a response body missing even "usage" is rejected.
constexpr RecordShape kResponse{"struct ChatCompletionResponse", "struct ChatCompletionResponse with 6 elements",
                                kResponseFields, 0b111111};

constexpr std::string_view kChoiceFields[] = {"index", "message", "finish_reason"};
constexpr RecordShape kChoice{"struct ChatCompletionChoice", "struct ChatCompletionChoice with 3 elements",
                              kChoiceFields, 0b111};

constexpr std::string_view kUsageFields[] = {"prompt_tokens", "completion_tokens", "total_tokens"};
constexpr RecordShape kUsage{"struct Usage", "struct Usage with 3 elements", kUsageFields, 0b111};

// Records that are only read from a buffered untagged value; their failures never surface, since
// the untagged value fails as a whole.
constexpr std::string_view kImageUrlFields[] = {"url", "detail"};
// Mask 0b01 requires only "url"; "detail" may be left out and then stays as the caller left it.
constexpr RecordShape kImageUrl{"struct ImageUrl", "struct ImageUrl with 2 elements", kImageUrlFields, 0b01};

constexpr std::string_view kTextPartFields[] = {"text"};
constexpr RecordShape kTextPart{"struct variant ContentPart::Text", "struct variant ContentPart::Text with 1 element",
                                kTextPartFields, 0b1};

constexpr std::string_view kImagePartFields[] = {"image_url"};
constexpr RecordShape kImagePart{"struct variant ContentPart::ImageUrl",
                                 "struct variant ContentPart::ImageUrl with 1 element", kImagePartFields, 0b1};

constexpr std::string_view kToolChoiceObjectFields[] = {"type", "function"};
constexpr RecordShape kToolChoiceObject{"struct ToolChoiceObject", "struct ToolChoiceObject with 2 elements",
                                        kToolChoiceObjectFields, 0b11};

constexpr std::string_view kToolChoiceFunctionFields[] = {"name"};
constexpr RecordShape kToolChoiceFunction{"struct ToolChoiceFunction", "struct ToolChoiceFunction with 1 element",
                                          kToolChoiceFunctionFields, 0b1};

// The content part itself ("internally tagged enum ContentPart") is told apart by this key.
constexpr std::string_view kContentTag = "type";

// --- Buffered alternatives: does a value fit, and if so take it --------------------------------

bool take_string(Content& value, std::string& out) {
    // Only a string fits; the text is moved out of the buffered tree, which is not reused
    // afterwards.
    if (!value.is_string()) return false;
    out = std::move(value.text);
    return true;
}

bool take_optional_string(Content& value, std::optional<std::string>& out) {
    // JSON null fits and clears the option; any other value must be a string.
    if (value.kind == Content::Kind::Null) {
        out.reset();
        return true;
    }
    return take_string(value, out.emplace());
}

// A record from a buffered value: array form with exactly one element per field, or object form
// with each field at most once, the required ones present and other keys ignored.
template <class F>
bool take_record(Content& value, const RecordShape& shape, F&& take_field) {
    if (value.kind == Content::Kind::Seq) {
        // Array form must have exactly one item per field in declared order, e.g. ["hi"] fits the
        // one-field text part but ["hi","x"] does not.
        if (value.items.size() != shape.fields.size()) return false;
        for (std::size_t i = 0; i < value.items.size(); ++i) {
            if (!take_field(i, value.items[i])) return false;
        }
        return true;
    }
    if (value.kind != Content::Kind::Map) return false;
    std::uint32_t seen = 0;
    for (std::size_t entry = 0; entry < value.keys.size(); ++entry) {
        std::size_t field = 0;
        while (field < shape.fields.size() && shape.fields[field] != value.keys[entry]) ++field;
        // Keys that are not fields are skipped without reading their values.
        if (field == shape.fields.size()) continue;
        // One bit per field index, the same numbering as the required mask, so a shape must have
        // no more than 32 fields.
        std::uint32_t bit = 1u << field;
        // A field named twice rejects the whole record rather than letting the later value win.
        if (seen & bit) return false;
        seen |= bit;
        if (!take_field(field, value.items[entry])) return false;
    }
    // Worked case: an image_url object holding only "detail" gives seen = 0b10, and 0b10 & 0b01 =
    // 0 differs from 0b01, so it fails.
    return (seen & shape.required) == shape.required;
}

bool take_image_url(Content& value, ImageUrl& out) {
    // Field index 0 is "url" and index 1 is "detail", as listed in kImageUrlFields.
    return take_record(value, kImageUrl, [&](std::size_t field, Content& v) {
        return field == 0 ? take_string(v, out.url) : take_optional_string(v, out.detail);
    });
}

// The tag of a content part: its name, or its index among the alternatives.
bool take_tag(const Content& value, ContentPart::Kind& out) {
    if (value.kind == Content::Kind::String) {
        if (value.text == "text") return out = ContentPart::Kind::Text, true;
        if (value.text == "image_url") return out = ContentPart::Kind::ImageUrl, true;
        return false;
    }
    // Index form: 0 means text and 1 means image_url; any larger number, or a negative or
    // fractional one, does not fit.
    if (value.kind == Content::Kind::U64 && value.u64 <= 1) {
        out = value.u64 == 0 ? ContentPart::Kind::Text : ContentPart::Kind::ImageUrl;
        return true;
    }
    return false;
}

bool take_part_fields(Content& fields, ContentPart::Kind kind, ContentPart& out) {
    // The kind is set before the fields are read, so it tells which member the caller should look
    // at even while filling is under way.
    out.kind = kind;
    if (kind == ContentPart::Kind::Text) {
        return take_record(fields, kTextPart, [&](std::size_t, Content& v) { return take_string(v, out.text); });
    }
    return take_record(fields, kImagePart, [&](std::size_t, Content& v) { return take_image_url(v, out.image_url); });
}

// Internally tagged: object form with "type" among the keys (exactly once), or array form
// [tag, field]. In object form the tag key is not a field of either alternative, so the record
// read passes over it like any other foreign key.
bool take_part(Content& value, ContentPart& out) {
    // Object form: every key is scanned so that a second "type" key can be caught, not just the
    // first one found.
    if (value.kind == Content::Kind::Map) {
        std::optional<ContentPart::Kind> tag;
        for (std::size_t entry = 0; entry < value.keys.size(); ++entry) {
            if (value.keys[entry] != kContentTag) continue;
            if (tag) return false;
            ContentPart::Kind kind;
            if (!take_tag(value.items[entry], kind)) return false;
            tag = kind;
        }
        // A map with no "type" key fails, e.g. {"text":"hi"}; the same map, tag included, is then
        // read as the record.
        return tag && take_part_fields(value, *tag, out);
    }
    if (value.kind == Content::Kind::Seq) {
        // An empty array has no tag and cannot be a part.
        if (value.items.empty()) return false;
        ContentPart::Kind kind;
        if (!take_tag(value.items.front(), kind)) return false;
        Content rest;
        rest.kind = Content::Kind::Seq;
        // The tag item is dropped and the rest become the field list, so ["text","hi"] reads as a
        // text part "hi", while ["text"] fails the item count in take_record.
        rest.items.assign(std::make_move_iterator(value.items.begin() + 1),
                          std::make_move_iterator(value.items.end()));
        return take_part_fields(rest, kind, out);
    }
    return false;
}

bool take_parts(Content& value, std::vector<ContentPart>& out) {
    if (value.kind != Content::Kind::Seq) return false;
    // Any earlier parts are dropped; each part is appended before being filled, and the loop stops
    // at the first part that does not fit.
    out.clear();
    out.reserve(value.items.size());
    for (Content& item : value.items) {
        if (!take_part(item, out.emplace_back())) return false;
    }
    return true;
}

bool take_tool_choice(Content& value, ToolChoice& out) {
    // A string is a mode; anything else must be an object or array shaped as {type,
    // function:{name}}.
    if (value.is_string()) {
        out.kind = ToolChoice::Kind::Mode;
        out.mode = std::move(value.text);
        return true;
    }
    out.kind = ToolChoice::Kind::Object;
    ToolChoiceObject& object = out.object;
    return take_record(value, kToolChoiceObject, [&](std::size_t field, Content& v) {
        if (field == 0) return take_string(v, object.type);
        // Field 1 is itself a one-field record whose single field is the function name.
        return take_record(v, kToolChoiceFunction,
                           [&](std::size_t, Content& name) { return take_string(name, object.function.name); });
    });
}

// --- Typed reads ---------------------------------------------------------------------------------

bool read_string(Reader& r, std::string& out) { return r.read_string(out); }

bool read_optional_string(Reader& r, std::optional<std::string>& out) {
    // Null versus value is decided by Reader::read_option; only a present value reaches
    // read_string.
    return r.read_option(out, [&](std::string& s) { return r.read_string(s); });
}

template <class T, class F>
bool read_list(Reader& r, std::vector<T>& out, F read_one) {
    // Clears earlier contents so the list holds exactly the elements of this array; each element
    // is appended and then read in place by read_one.
    out.clear();
    return r.read_seq([&](std::size_t) { return read_one(r, out.emplace_back()); });
}

bool match_role(Reader& r, std::string_view name, Role& out) {
    // The name is compared against role_name of each of the four roles, so reading accepts exactly
    // the spellings the writer emits.
    for (Role role : {Role::system, Role::user, Role::assistant, Role::tool}) {
        if (role_name(role) == name) {
            out = role;
            return true;
        }
    }
    // On failure the message names all four accepted variants, and fix_position settles where the
    // error is reported before the caller sees it.
    r.fail_data("unknown variant `" + std::string(name) +
                "`, expected one of `system`, `user`, `assistant`, `tool`");
    r.fix_position();
    return false;
}

// A role is its name as a string, or an object holding the name as its one key with null.
bool read_role(Reader& r, Role& out) {
    // Reads the role from either a JSON string or a one-key object such as {"user":null};
    // whitespace is skipped first to choose the form.
    int c = r.skip_whitespace();
    std::string name;
    if (c == '"') {
        r.eat();
        return r.parse_string_body(name) && match_role(r, name, out);
    }
    if (c == Reader::kEof) return r.fail_peek(json::Syntax::EofWhileParsingValue);
    if (c != '{') return r.fail_peek(json::Syntax::ExpectedSomeValue);
    // enter and leave bracket the nested object; leave runs on both the success and the failure
    // path below.
    if (!r.enter()) return false;
    r.eat();
    // The name is matched before the colon is required, so an unknown role is reported ahead of a
    // missing colon.
    bool ok = r.read_identifier(name) && match_role(r, name, out) && r.parse_object_colon();
    if (ok) {
        // The role name is pushed as a key so that an error in its value carries it in the path;
        // pop undoes the push whatever the result.
        r.push_key(name);
        ok = r.read_unit("unit");
        r.pop();
    }
    r.leave();
    if (!ok) return false;
    c = r.skip_whitespace();
    // Only one key is allowed: {"user":null,"x":1} reaches ',' here and fails with
    // ExpectedSomeValue.
    if (c == '}') {
        r.eat();
        return true;
    }
    // Running out of input inside the object is reported as an unfinished object rather than a bad
    // value.
    return r.fail_here(c == Reader::kEof ? json::Syntax::EofWhileParsingObject : json::Syntax::ExpectedSomeValue);
}

bool read_content(Reader& r, MessageContent& out) {
    // A string can only be the text alternative; read it in place instead of buffering it.
    if (r.skip_whitespace() == '"') {
        r.eat();
        out.kind = MessageContent::Kind::Text;
        return r.parse_string_body(out.text);
    }
    Content buffered;
    // Anything other than a string is buffered whole so it can be tried against the parts form
    // without leaving the reader mid-value.
    if (!r.read_content(buffered)) return false;
    out.kind = MessageContent::Kind::Parts;
    // Only an array of parts fits; a buffered number or object, e.g. "content": 5, ends in the
    // untagged-enum error.
    if (take_parts(buffered, out.parts)) return true;
    return r.fail_data("data did not match any variant of untagged enum MessageContent");
}

bool read_tool_choice(Reader& r, ToolChoice& out) {
    // Same split as read_content: a string is read directly as the mode, and any other value is
    // buffered and tried against the object form.
    if (r.skip_whitespace() == '"') {
        r.eat();
        out.kind = ToolChoice::Kind::Mode;
        return r.parse_string_body(out.mode);
    }
    Content buffered;
    if (!r.read_content(buffered)) return false;
    if (take_tool_choice(buffered, out)) return true;
    return r.fail_data("data did not match any variant of untagged enum ToolChoice");
}

bool read_tool_call_function(Reader& r, ToolCallFunction& out) {
    return r.read_record(kToolCallFunction, [&](std::size_t field) {
        // Index 0 is "name" and index 1 is "arguments"; both are required by the shape's mask.
        return r.read_string(field == 0 ? out.name : out.arguments);
    });
}

bool read_tool_call(Reader& r, ToolCall& out) {
    // Cases follow kToolCallFields order: id, type, then the nested function record.
    return r.read_record(kToolCall, [&](std::size_t field) {
        switch (field) {
            case 0: return r.read_string(out.id);
            case 1: return r.read_string(out.type);
            default: return read_tool_call_function(r, out.function);
        }
    });
}

bool read_message(Reader& r, ChatMessage& out) {
    // Cases follow kMessageFields order; read_record enforces the required role and content.
    return r.read_record(kMessage, [&](std::size_t field) {
        switch (field) {
            case 0: return read_role(r, out.role);
            case 1: return read_content(r, out.content);
            case 2: return read_optional_string(r, out.name);
            case 3: return read_optional_string(r, out.tool_call_id);
            default:
                // tool_calls may be null, which read_option handles, or an array of tool-call
                // records.
                return r.read_option(out.tool_calls,
                                     [&](std::vector<ToolCall>& calls) { return read_list(r, calls, read_tool_call); });
        }
    });
}

bool read_tool_function(Reader& r, ToolFunction& out) {
    return r.read_record(kToolFunction, [&](std::size_t field) {
        switch (field) {
            case 0: return r.read_string(out.name);
            case 1: return r.read_string(out.description);
            // "parameters" is kept as an arbitrary JSON value rather than mapped onto a record.
            default: return r.read_value(out.parameters);
        }
    });
}

bool read_tool(Reader& r, Tool& out) {
    return r.read_record(kTool, [&](std::size_t field) {
        return field == 0 ? r.read_string(out.type) : read_tool_function(r, out.function);
    });
}

bool read_stream_options(Reader& r, StreamOptions& out) {
    return r.read_record(kStreamOptions, [&](std::size_t) { return r.read_bool(out.include_usage); });
}

bool read_request(Reader& r, ChatCompletionRequest& out) {
    // Case numbers are indices into kRequestFields, so reordering that array requires reordering
    // these cases; every field after "messages" goes through read_option.
    return r.read_record(kRequest, [&](std::size_t field) {
        switch (field) {
            case 0: return r.read_string(out.model);
            case 1: return read_list(r, out.messages, read_message);
            case 2: return r.read_option(out.temperature, [&](float& v) { return r.read_f32(v); });
            case 3: return r.read_option(out.top_p, [&](float& v) { return r.read_f32(v); });
            case 4: return r.read_option(out.max_tokens, [&](std::uint32_t& v) { return r.read_u32(v); });
            case 5: return r.read_option(out.stream, [&](bool& v) { return r.read_bool(v); });
            case 6: return r.read_option(out.stream_options, [&](StreamOptions& v) { return read_stream_options(r, v); });
            case 7:
                return r.read_option(out.tools, [&](std::vector<Tool>& tools) { return read_list(r, tools, read_tool); });
            case 8: return r.read_option(out.tool_choice, [&](ToolChoice& v) { return read_tool_choice(r, v); });
            default:
                return r.read_option(out.stop,
                                     [&](std::vector<std::string>& stop) { return read_list(r, stop, read_string); });
        }
    });
}

bool read_usage(Reader& r, Usage& out) {
    // Cases follow kUsageFields; each count must fit an unsigned 32-bit integer.
    return r.read_record(kUsage, [&](std::size_t field) {
        switch (field) {
            case 0: return r.read_u32(out.prompt_tokens);
            case 1: return r.read_u32(out.completion_tokens);
            default: return r.read_u32(out.total_tokens);
        }
    });
}

bool read_choice(Reader& r, ChatCompletionChoice& out) {
    return r.read_record(kChoice, [&](std::size_t field) {
        switch (field) {
            case 0: return r.read_u32(out.index);
            case 1: return read_message(r, out.message);
            default: return r.read_string(out.finish_reason);
        }
    });
}

bool read_response(Reader& r, ChatCompletionResponse& out) {
    // Cases follow kResponseFields; "created" is read as a 64-bit unsigned number while the token
    // counts use 32 bits.
    return r.read_record(kResponse, [&](std::size_t field) {
        switch (field) {
            case 0: return r.read_string(out.id);
            case 1: return r.read_string(out.object);
            case 2: return r.read_u64(out.created);
            case 3: return r.read_string(out.model);
            case 4: return read_list(r, out.choices, read_choice);
            default: return read_usage(r, out.usage);
        }
    });
}

// --- Writing -------------------------------------------------------------------------------------

void write_key(std::string& out, std::string_view key) {
    // The key is appended without escaping; callers here pass only fixed names.
    out += '"';
    out += key;
    out += "\":";
}

void write_image_url(std::string& out, const ImageUrl& image) {
    // "url" is always written, and "detail" only when it holds a value.
    out += "{\"url\":";
    json::write_string(out, image.url);
    if (image.detail) {
        out += ",\"detail\":";
        json::write_string(out, *image.detail);
    }
    out += '}';
}

// The "type" tag is written as the first key of the object, which is the object form that
// take_part accepts.
void write_part(std::string& out, const ContentPart& part) {
    if (part.kind == ContentPart::Kind::Text) {
        out += "{\"type\":\"text\",\"text\":";
        json::write_string(out, part.text);
    } else {
        out += "{\"type\":\"image_url\",\"image_url\":";
        write_image_url(out, part.image_url);
    }
    out += '}';
}

// Text goes out as a bare string and parts as an array, the two forms read_content accepts.
void write_content(std::string& out, const MessageContent& content) {
    if (content.kind == MessageContent::Kind::Text) {
        json::write_string(out, content.text);
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < content.parts.size(); ++i) {
        if (i != 0) out += ',';
        write_part(out, content.parts[i]);
    }
    out += ']';
}

void write_tool_call(std::string& out, const ToolCall& call) {
    out += "{\"id\":";
    json::write_string(out, call.id);
    out += ",\"type\":";
    json::write_string(out, call.type);
    out += ",\"function\":{\"name\":";
    json::write_string(out, call.function.name);
    out += ",\"arguments\":";
    json::write_string(out, call.function.arguments);
    out += "}}";
}

void write_message(std::string& out, const ChatMessage& message) {
    // The role name is placed between quotes as it is, not passed through write_string.
    out += "{\"role\":\"";
    out += role_name(message.role);
    out += "\",\"content\":";
    write_content(out, message.content);
    if (message.name) {
        out += ",\"name\":";
        json::write_string(out, *message.name);
    }
    if (message.tool_call_id) {
        out += ",\"tool_call_id\":";
        json::write_string(out, *message.tool_call_id);
    }
    // A present but empty list is still written, as "tool_calls":[].
    if (message.tool_calls) {
        out += ",\"tool_calls\":[";
        for (std::size_t i = 0; i < message.tool_calls->size(); ++i) {
            if (i != 0) out += ',';
            write_tool_call(out, (*message.tool_calls)[i]);
        }
        out += ']';
    }
    out += '}';
}

void write_tool(std::string& out, const Tool& tool) {
    out += "{\"type\":";
    json::write_string(out, tool.type);
    out += ",\"function\":{\"name\":";
    json::write_string(out, tool.function.name);
    out += ",\"description\":";
    json::write_string(out, tool.function.description);
    out += ",\"parameters\":";
    // Written with json::write_value, matching read_value on the reading side.
    json::write_value(out, tool.function.parameters);
    out += "}}";
}

void write_tool_choice(std::string& out, const ToolChoice& choice) {
    if (choice.kind == ToolChoice::Kind::Mode) {
        json::write_string(out, choice.mode);
        return;
    }
    out += "{\"type\":";
    json::write_string(out, choice.object.type);
    out += ",\"function\":{\"name\":";
    json::write_string(out, choice.object.function.name);
    out += "}}";
}

// The leading comma is safe because "model" is always written first.
void write_float_field(std::string& out, std::string_view key, const std::optional<float>& value) {
    if (!value) return;
    out += ',';
    write_key(out, key);
    json::write_f32(out, *value);
}

// Roughly the written size, so that a large body is laid out in one buffer instead of being
// copied at every doubling of a small one.
std::size_t estimated_size(const ChatCompletionRequest& request) {
    // Worked example: model "gpt" plus one text message of 100 bytes gives 256 + 3 + 48 + 100 =
    // 407.
    std::size_t size = 256 + request.model.size();
    for (const ChatMessage& message : request.messages) {
        size += 48;
        if (message.content.kind == MessageContent::Kind::Text) {
            size += message.content.text.size();
        } else {
            // Both the text size and the URL size are counted for each part, whatever the part's
            // kind.
            for (const ContentPart& part : message.content.parts) size += 48 + part.text.size() + part.image_url.url.size();
        }
        if (message.tool_calls) {
            for (const ToolCall& call : *message.tool_calls) size += 64 + call.function.arguments.size();
        }
    }
    // Tools are counted at a flat 512 bytes each, since parameter sizes are not measured.
    if (request.tools) size += request.tools->size() * 512;
    // Continuing the example, 407 + 407 / 16 = 407 + 25 = 432 bytes.
    return size + size / 16;  // room for escapes
}

}  // namespace

std::expected<ChatCompletionRequest, json::Error> read_chat_request(std::string_view body) {
    // The request reader records the field path so errors name where in the body they occurred.
    Reader reader(body, /*track_path=*/true);
    ChatCompletionRequest request;
    if (!read_request(reader, request)) {
        // fix_position is called before the error is taken, so the reported position is settled.
        reader.fix_position();
        return std::unexpected(reader.error());
    }
    return request;
}

std::expected<ChatCompletionResponse, json::Error> read_chat_response(std::string_view body) {
    Reader reader(body, /*track_path=*/false);
    ChatCompletionResponse response;
    // A value that parses but is followed by anything other than whitespace is still rejected, via
    // reader.end().
    if (!read_response(reader, response) || !reader.end()) {
        reader.fix_position();
        return std::unexpected(reader.error());
    }
    return response;
}

std::expected<ChatCompletionResponse, json::Error> ChatCompletionResponse::from_slice(std::string_view bytes) {
    // Same result as read_chat_response, including the trailing-input check.
    return read_chat_response(bytes);
}

std::string write_chat_request(const ChatCompletionRequest& request) {
    std::string out;
    // Reserves the estimate up front so appending a large body does not reallocate repeatedly.
    out.reserve(std::max<std::size_t>(128, estimated_size(request)));
    // Keys follow kRequestFields order; optional fields are omitted entirely when absent rather
    // than written as null.
    out += "{\"model\":";
    json::write_string(out, request.model);
    out += ",\"messages\":[";
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
        if (i != 0) out += ',';
        write_message(out, request.messages[i]);
    }
    out += ']';
    write_float_field(out, "temperature", request.temperature);
    write_float_field(out, "top_p", request.top_p);
    if (request.max_tokens) {
        out += ",\"max_tokens\":";
        out += std::to_string(*request.max_tokens);
    }
    // A present stream flag is written even when false.
    if (request.stream) out += *request.stream ? ",\"stream\":true" : ",\"stream\":false";
    if (request.stream_options) {
        out += request.stream_options->include_usage ? ",\"stream_options\":{\"include_usage\":true}"
                                                     : ",\"stream_options\":{\"include_usage\":false}";
    }
    if (request.tools) {
        out += ",\"tools\":[";
        for (std::size_t i = 0; i < request.tools->size(); ++i) {
            if (i != 0) out += ',';
            write_tool(out, (*request.tools)[i]);
        }
        out += ']';
    }
    if (request.tool_choice) {
        out += ",\"tool_choice\":";
        write_tool_choice(out, *request.tool_choice);
    }
    if (request.stop) {
        out += ",\"stop\":[";
        for (std::size_t i = 0; i < request.stop->size(); ++i) {
            if (i != 0) out += ',';
            json::write_string(out, (*request.stop)[i]);
        }
        out += ']';
    }
    out += '}';
    return out;
}

}  // namespace quorvell
