// Answers of a back end. The input is served on 127.0.0.1 as the whole HTTP/1.1 response to the
// gateway's own HttpClient and read twice on one event loop: once whole, as the model client and
// the roads read it (head, charset decoding, the chat response reader, usage, the classifier's
// answer reader), and once as a stream through the relay, with the usage of its event lines.
//
// Checked beyond "no crash": no header the client exposes holds a control byte and every name is
// in lower case; decoded text is UTF-8; both reads of one answer end alike, and the relay passes
// on exactly the body bytes of the whole read; the relay books the usage of the body's event
// lines whatever the network's cuts, and counts a broken stream once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "llm/intent_classifier.hpp"
#include "log/log.hpp"
#include "net/http_client.hpp"
#include "net/http_client_detail.hpp"
#include "server/metrics.hpp"
#include "server/sse_stream.hpp"
#include "server/usage.hpp"
#include "types/chat_json.hpp"
#include "util/utf8.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using quorvell::net::ClientResponse;
using quorvell::net::HttpError;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The body of a classification call, as the model client sends one.
constexpr std::string_view kRequestBody =
    R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"ls"}],"stream":false})";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

[[noreturn]] void mismatch(const char* what, std::string_view first, std::string_view second) {
    std::fprintf(stderr, "%s\nfirst:  %zu bytes\nsecond: %zu bytes\n", what, first.size(), second.size());
    std::abort();
}

// Every event is formatted, as with logging installed, and then dropped: the log lines that
// carry a back end's texts are part of what is read.
class FormatOnly final : public quorvell::log::Backend {
public:
    bool enabled(quorvell::log::Level, std::string_view) const override { return true; }
    void write(quorvell::log::Level, std::string_view, std::string_view) override {}
};

// Serves every connection the current answer: it reads the request (head and body), writes the
// answer and closes, so that no read waits for more than the answer holds.
class AnswerServer {
public:
    explicit AnswerServer(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io, accept_all(), asio::detached);
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void serve(std::string_view answer) { answer_ = answer; }
    // Connections accepted and not yet closed.
    std::size_t open() const { return open_; }

private:
    asio::awaitable<void> accept_all() {
        for (;;) {
            auto [error, socket] = co_await acceptor_.async_accept(kUseTuple);
            if (error) fail("the answer server could not accept");
            ++open_;
            asio::co_spawn(acceptor_.get_executor(), answer_one(std::move(socket), std::string(answer_)),
                           asio::detached);
        }
    }

    asio::awaitable<void> answer_one(tcp::socket socket, std::string answer) {
        std::string request;
        char buffer[4096];
        for (;;) {
            const auto head_end = request.find("\r\n\r\n");
            if (head_end != std::string::npos && request.size() >= head_end + 4 + kRequestBody.size()) break;
            auto [error, got] = co_await socket.async_read_some(asio::buffer(buffer), kUseTuple);
            if (error) break;
            request.append(buffer, got);
        }
        co_await asio::async_write(socket, asio::buffer(answer), kUseTuple);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
        --open_;
    }

    tcp::acceptor acceptor_;
    std::string answer_;
    std::size_t open_ = 0;
};

// Every read goes through one client, as the gateway's do: what one answer leaves behind (in a
// pooled connection, in curl's handles) must not reach the next.

struct Harness {
    // Never destroyed: transfers may still be pooled when the fuzzer ends the process.
    static Harness& get() {
        static auto* harness = new Harness;
        return *harness;
    }

    std::shared_ptr<quorvell::net::HttpClient> client_for_read() {
        if (!shared_client) shared_client = make_client();
        return shared_client;
    }

    asio::io_context io;
    AnswerServer server{io};
    std::shared_ptr<quorvell::net::HttpClient> shared_client;
    std::string url;

private:
    Harness() {
        quorvell::log::install_backend(std::make_shared<FormatOnly>());
        url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/chat/completions";
    }

    static std::shared_ptr<quorvell::net::HttpClient> make_client() {
        // The server closes after each answer, so no read waits on it; the time-out only
        // bounds a fault of the client itself.
        quorvell::net::ClientOptions options;
        options.timeout = std::chrono::seconds(5);
        options.connect_timeout = std::chrono::seconds(5);
        auto created = quorvell::net::HttpClient::create(options);
        if (!created) fail("the HTTP client could not be built");
        return std::move(*created);
    }
};

quorvell::net::ClientRequest classification_request() {
    quorvell::net::ClientRequest request;
    request.url = Harness::get().url;
    request.headers.push_back({"content-type", "application/json"});
    request.body = std::string(kRequestBody);
    return request;
}

// What one read of the answer came to.
struct Outcome {
    bool head = false;      // status and headers arrived
    bool complete = false;  // and the body to its end
    int status = 0;
    std::vector<quorvell::net::Header> headers;
    std::string body;
};

void check_head(const ClientResponse& response) {
    for (const auto& header : response.headers()) {
        for (char c : header.name) {
            if (quorvell::net::detail::is_header_control(c)) {
                fail("a header name holds a control byte");
            }
            if (c >= 'A' && c <= 'Z') fail("a header name is not in lower case");
        }
        for (char c : header.value) {
            if (quorvell::net::detail::is_header_control(c)) fail("a header value holds a control byte");
        }
        auto first = response.header(header.name);
        if (!first) fail("a listed header is not found by its name");
    }
}

asio::awaitable<std::optional<ClientResponse>> send(quorvell::net::HttpClient& client) {
    auto response = co_await client.send(classification_request());
    if (!response) {
        // The server always accepts: a connect failure is the harness's own.
        if (response.error().is_connect()) fail("the answer server refused a connection");
        co_return std::nullopt;
    }
    co_return std::move(*response);
}

// The whole answer as the model client and the roads take it.
asio::awaitable<Outcome> read_whole() {
    Outcome outcome;
    auto client = Harness::get().client_for_read();
    auto response = co_await send(*client);
    if (!response) co_return outcome;
    check_head(*response);
    outcome.head = true;
    outcome.status = response->status();
    outcome.headers = response->headers();
    auto body = co_await response->bytes();
    if (!body) co_return outcome;
    outcome.complete = true;
    outcome.body = std::move(*body);

    const std::string text =
        quorvell::net::decode_text(outcome.body, response->header("content-type").value_or(std::string_view()));
    if (!quorvell::is_valid_utf8(text)) fail("the decoded text is not UTF-8");
    // A failed answer's text goes to the log; any text may be a model's answer to classify.
    [[maybe_unused]] auto classified = quorvell::IntentClassifier::parse_llm_response(text);
    if (auto answer = quorvell::read_chat_response(outcome.body); answer && !answer->choices.empty()) {
        const std::string content = answer->choices.front().message.content.to_text();
        [[maybe_unused]] auto from_content = quorvell::IntentClassifier::parse_llm_response(content);
    }
    [[maybe_unused]] auto usage = quorvell::usage_of_body(outcome.body);
    co_return outcome;
}

struct Relayed {
    Outcome outcome;
    quorvell::MetricsSnapshot booked;
};

// The answer as a stream through the relay, which books into a store of its own.
asio::awaitable<Relayed> read_relayed() {
    Relayed relayed;
    auto client = Harness::get().client_for_read();
    auto response = co_await send(*client);
    if (!response) co_return relayed;
    relayed.outcome.head = true;
    relayed.outcome.status = response->status();
    relayed.outcome.headers = response->headers();
    auto metrics = std::make_shared<quorvell::Metrics>();
    quorvell::SseStream relay(std::move(*response), metrics, "fuzz-model", false);
    for (;;) {
        auto item = co_await relay.next();
        if (item.kind == quorvell::net::StreamItem::Kind::Chunk) {
            if (item.data.empty()) fail("the relay yielded an empty chunk");
            relayed.outcome.body += item.data;
            continue;
        }
        relayed.outcome.complete = item.kind == quorvell::net::StreamItem::Kind::End;
        break;
    }
    relayed.booked = metrics->snapshot();
    co_return relayed;
}

bool same_headers(const std::vector<quorvell::net::Header>& a, const std::vector<quorvell::net::Header>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
    }
    return true;
}

// The usage the relay must book for a body, taken from the body whole: as long as no line is
// longer than the relay's bound, where the network cut the body changes nothing.
std::optional<quorvell::TokenUsage> expected_usage(std::string_view body) {
    std::size_t line_start = 0;
    for (std::size_t lf = body.find('\n'); lf != std::string_view::npos; lf = body.find('\n', line_start)) {
        if (lf - line_start > quorvell::SseLineBuffer::kMaxPending) return std::nullopt;
        line_start = lf + 1;
    }
    if (body.size() - line_start > quorvell::SseLineBuffer::kMaxPending) return std::nullopt;
    quorvell::TokenUsage total;
    quorvell::SseLineBuffer lines;
    lines.feed(body, [&](std::string_view line) {
        constexpr std::string_view kDataPrefix = "data: ";
        if (!line.starts_with(kDataPrefix) || line.substr(kDataPrefix.size()) == "[DONE]") return;
        if (auto usage = quorvell::usage_of_stream_payload(line.substr(kDataPrefix.size()))) {
            total.prompt += usage->prompt;
            total.completion += usage->completion;
        }
    });
    return total;
}

void compare(const Outcome& whole, const Relayed& relayed) {
    using quorvell::Counter;
    const Outcome& streamed = relayed.outcome;
    if (whole.head != streamed.head) fail("one read of the answer got its head and the other did not");
    if (!whole.head) return;
    if (whole.status != streamed.status) fail("the two reads of the answer differ in status");
    if (!same_headers(whole.headers, streamed.headers)) fail("the two reads of the answer differ in headers");
    if (whole.complete != streamed.complete) fail("one read of the answer ended and the other failed");
    const std::uint64_t broken = relayed.booked[Counter::remote_stream_mid_errors];
    if (broken != (streamed.complete ? 0u : 1u)) fail("a broken stream is not counted exactly once");
    if (!whole.complete) return;
    if (whole.body != streamed.body) mismatch("the relay passed on other bytes than the body", whole.body, streamed.body);
    if (auto usage = expected_usage(whole.body)) {
        if (relayed.booked[Counter::remote_stream_input_tokens] != usage->prompt ||
            relayed.booked[Counter::remote_stream_output_tokens] != usage->completion) {
            fail("the relay booked other usage than the body's event lines hold");
        }
    }
}

asio::awaitable<void> exercise() {
    const Outcome whole = co_await read_whole();
    const Relayed relayed = co_await read_relayed();
    compare(whole, relayed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    Harness& harness = Harness::get();
    harness.server.serve(answer);
    bool done = false;
    asio::co_spawn(harness.io, exercise(), [&](std::exception_ptr error) {
        if (error) fail("an exception escaped a read of the answer");
        done = true;
    });
    // Until both reads are over and the server has closed every connection of this answer, so
    // that none of them is taken for the next input's.
    while (!done || harness.server.open() > 0) {
        if (harness.io.run_one() == 0) harness.io.restart();
    }
    return 0;
}
