// The typed read and the writer of a ~1 MiB chat request, next to a generic DOM parse and dump of
// the same body for comparison.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/value.hpp"
#include "types/chat_json.hpp"

namespace {

using namespace quorvell;

// A long conversation: text and part contents, code with escapes, tool calls, a few tools with
// nested parameter schemas.
std::string build_request_body(std::size_t target_bytes) {
    // Appends messages until the written size of the request reaches target_bytes, then returns
    // the written JSON of the whole request.
    ChatCompletionRequest request;
    request.model = "qwen2-vl-7b-instruct-q4_k_m";
    request.temperature = 0.7f;
    request.max_tokens = 4096;
    request.stream = true;
    // The sample holds escaped backslashes, quotes, a newline, a tab and a two-byte UTF-8
    // sequence, so every message that carries it gives the writer and the readers escapes and
    // multibyte text to handle.
    const std::string code =
        "fn main() {\n    let path = \"C:\\\\work\\\\src\";\n    println!(\"{}\", path);\t// \"quoted\" \xc3\xa9\n}\n";
    for (int i = 0; i < 3; ++i) {
        Tool tool;
        tool.type = "function";
        tool.function.name = "tool_" + std::to_string(i);
        tool.function.description = "Runs a command in the workspace and returns its output";
        tool.function.parameters = nlohmann::json::parse(R"({
            "type": "object",
            "properties": {
                "command": {"type": "string", "description": "the command line"},
                "timeout": {"type": "number", "minimum": 0.5, "maximum": 600, "default": 30},
                "env": {"type": "array", "items": {"type": "object", "properties": {
                    "name": {"type": "string"}, "value": {"type": "string"}}}}
            },
            "required": ["command"]
        })");
        request.tools.emplace().push_back(std::move(tool));
    }
    std::string body;
    // body.size() is refreshed only every 64 messages, so the final request can run past
    // target_bytes by up to 63 messages.
    for (int i = 0; body.size() < target_bytes; ++i) {
        ChatMessage message;
        // Roles alternate; every third message (i = 0, 3, 6, ...) is three parts: text with the
        // code, an image URL unique to i, and text; the others carry the code four times as plain
        // text.
        message.role = i % 2 == 0 ? Role::user : Role::assistant;
        if (i % 3 == 0) {
            message.content = MessageContent::make_parts(
                {ContentPart::make_text("Please look at this file, line " + std::to_string(i) + ":\n" + code),
                 ContentPart::make_image({"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB" + std::to_string(i), "low"}),
                 ContentPart::make_text("And explain what it prints.")});
        } else {
            std::string text = "Message " + std::to_string(i) + ": ";
            for (int k = 0; k < 4; ++k) text += code;
            message.content = MessageContent::make_text(std::move(text));
        }
        // i = 6, 13, 20, ... become assistant messages with one tool call whatever their parity; i
        // = 6 is also a parts message.
        if (i % 7 == 6) {
            message.role = Role::assistant;
            message.tool_calls = std::vector<ToolCall>{
                {"call_" + std::to_string(i), "function", {"tool_0", R"({"command":"cargo build","timeout":30})"}}};
        }
        request.messages.push_back(std::move(message));
        // At i = 0 this writes the one-message request, so the loop runs on until a later refresh
        // at i = 64, 128, ... finds the size reached.
        if (i % 64 == 0) body = write_chat_request(request);  // the size so far, now and then
    }
    return write_chat_request(request);
}

const std::string& body() {
    // Built once, on the first call, as a function-local static, and then shared by every
    // benchmark, so the first call of body() pays for building it.
    static const std::string text = build_request_body(1 << 20);
    return text;
}

void BM_TypedRead(benchmark::State& state) {
    for (auto _ : state) {
        auto request = read_chat_request(body());
        benchmark::DoNotOptimize(request);
    }
    // Every benchmark reports throughput against the input body's size, so all six compare per
    // byte of the same request.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_TypedRead)->Unit(benchmark::kMicrosecond);

void BM_Write(benchmark::State& state) {
    // Read once before the loop, so only the writing is timed.
    auto request = read_chat_request(body());
    for (auto _ : state) {
        std::string out = write_chat_request(*request);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMicrosecond);

void BM_ReadAndWrite(benchmark::State& state) {
    for (auto _ : state) {
        auto request = read_chat_request(body());
        std::string out = write_chat_request(*request);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_ReadAndWrite)->Unit(benchmark::kMicrosecond);

// Parses into the project's generic JSON value without mapping onto the request types, as the
// baseline for the typed read.
void BM_GenericParseValue(benchmark::State& state) {
    for (auto _ : state) {
        auto value = json::parse_value(body());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_GenericParseValue)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParse(benchmark::State& state) {
    for (auto _ : state) {
        auto value = nlohmann::json::parse(body());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMicrosecond);

void BM_NlohmannDump(benchmark::State& state) {
    // Parsed once outside the loop, so only the dump is timed, as in BM_Write.
    auto value = nlohmann::json::parse(body());
    for (auto _ : state) {
        std::string out = value.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
