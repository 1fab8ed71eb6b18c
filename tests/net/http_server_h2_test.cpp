// HTTP/2 with prior knowledge, driven by a real HTTP/2 client: curl on 127.0.0.1.
#include "net/http_server.hpp"

#include <nghttp2/nghttp2.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/gate.hpp"
#include "support/raw_http.hpp"
#include "support/server_fixture.hpp"
#include "support/temp_dir.hpp"

// The child is given the test's own environment, so curl sees PATH (which posix_spawnp also
// searches for "curl") and any QUORVELL_CURL_STDERR setting.
extern char** environ;

namespace quorvell::net {
namespace {

using test::Recorder;
using test::chunk_item;
using test::end_item;
using test::error_item;
using test::normalize_date;
using test::ServerFixture;
using ::testing::Contains;
using ::testing::Pair;

// The largest request body PostBodiesUpToTheLimit expects to be served whole: 2,097,152 bytes come
// back as {"size":2097152}, while one byte more must give 413.
// ManyConcurrentStreamsOnOneConnection hands it to the fixture explicitly.
constexpr std::size_t kLimit = 2'097'152;
// curl's code for a stream that the server reset.
constexpr int kCurlHttp2StreamError = 92;

// curl as a child process whose standard output the test reads as it arrives.
class Curl {
public:
    // "-q" must come first to stop curl from reading a config file, "-s -S" silences progress but
    // keeps error messages, and "--noproxy *" keeps proxy settings in the environment away from
    // the loopback server.
    explicit Curl(std::vector<std::string> args) {
        std::vector<std::string> full = {"curl", "-q", "-s", "-S", "--noproxy", "*", "--http2-prior-knowledge"};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers point into `full`, which stays alive and unchanged until posix_spawnp has
        // copied the arguments.
        for (auto& a : full) argv.push_back(a.data());
        argv.push_back(nullptr);

        // curl writes to pipe_fds[1] as its standard output; the test keeps pipe_fds[0] and reads
        // from it through fill().
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        // QUORVELL_CURL_STDERR=1 keeps curl's messages, for debugging a failing test.
        if (!std::getenv("QUORVELL_CURL_STDERR")) {
            // Without the variable, curl's standard error goes to /dev/null, so only the body (and
            // the headers where -D - is used) reach the pipe.
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        int rv = posix_spawnp(&pid_, "curl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        out_ = pipe_fds[0];
        if (rv != 0) throw std::runtime_error("curl could not be started");
    }
    // A child that has not been waited for yet is killed and reaped. After wait() sets pid_ to -1,
    // only the descriptor is closed.
    ~Curl() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (out_ >= 0) ::close(out_);
    }

    // Output up to and including `marker`; fails after a generous safety time-out.
    std::string read_through(std::string_view marker) {
        // Text after the marker stays in pending_ for the next call. For example, with
        // "chunk-0chunk-1" buffered and marker "chunk-0", the call returns "chunk-0" and keeps
        // "chunk-1".
        for (;;) {
            auto at = pending_.find(marker);
            if (at != std::string::npos) {
                std::string out = pending_.substr(0, at + marker.size());
                pending_.erase(0, at + marker.size());
                return out;
            }
            // fill() returns false only at end of output; a silent pipe throws from fill() itself
            // after ten seconds.
            if (!fill()) throw std::runtime_error("curl output ended before " + std::string(marker));
        }
    }

    // Returns everything up to end of output, including any leftovers from read_through.
    std::string read_all() {
        while (fill()) {
        }
        return std::exchange(pending_, {});
    }

    // Returns curl's exit code, or -1 when curl died from a signal. A second call returns 0,
    // because status stays 0 and WIFEXITED(0) holds.
    int wait() {
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Used to make the client vanish mid-response, as in ClientLeavingMidStreamDestroysTheStream.
    void kill() {
        ::kill(pid_, SIGKILL);
        wait();
    }

private:
    // Waits up to ten seconds for output, then appends at most 64 KiB. A read of 0 (end of file)
    // or an error reports false.
    bool fill() {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0) throw std::runtime_error("curl output timed out");
        char buffer[65536];
        auto n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

struct Result {
    int exit_code;
    std::string output;
};

// All output is read before waiting. Waiting first could block for ever once curl fills the pipe,
// for example with the 5 MiB /big body.
Result run_curl(std::vector<std::string> args) {
    Curl curl(std::move(args));
    std::string output = curl.read_all();
    return {curl.wait(), std::move(output)};
}

std::string url(const ServerFixture& fixture, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(fixture.port()) + std::string(path);
}

// Paths: /stream* answer with the stream `make_stream` gives; /abandon abandons; /big is 5 MiB;
// anything else reports the body's size and status.
Handler test_handler(Recorder& recorder, std::function<std::unique_ptr<BodyStream>()> make_stream = nullptr) {
    // make_stream is captured by value; the recorder is held by reference and must outlive the
    // server. Every request is recorded before dispatch, including /throw. The TooLarge check
    // comes after the path checks, so it only shapes answers for the other paths.
    return [&recorder, make_stream](ServerRequest& request) -> boost::asio::awaitable<ServerResponse> {
        recorder.add(request);
        ServerResponse response;
        if (request.path.starts_with("/stream")) {
            response.headers = {{"content-type", "text/event-stream"}};
            response.stream = make_stream();
            co_return response;
        }
        if (request.path == "/throw") throw std::runtime_error("handler failed");
        if (request.path == "/abandon") {
            response.abandon = true;
            co_return response;
        }
        if (request.path == "/big") {
            response.body = std::string(5 * 1024 * 1024, 'b');
            co_return response;
        }
        if (request.body_status == ServerRequest::BodyStatus::TooLarge) {
            response.status = 413;
            response.body = "too large";
            co_return response;
        }
        // Mixed-case names and a "connection" header. WholeBodyWithRequestDataAndHeaders expects
        // them lowercased on the wire and the connection header gone from the HTTP/2 answer.
        response.headers = {{"Content-Type", "application/json"}, {"connection", "keep-alive"}, {"X-Trace", "t1"}};
        // The body length for an empty request is 10 bytes, {"size":0}, which is the
        // content-length the header tests expect.
        response.body = R"({"size":)" + std::to_string(request.body.size()) + "}";
        co_return response;
    };
}

TEST(HttpServerHttp2, WholeBodyWithRequestDataAndHeaders) {
    Recorder recorder;
    ServerFixture fixture(test_handler(recorder));
    // "-D -" writes the response head to standard output ahead of the body. The doubled space in
    // the header value must reach the handler unchanged.
    auto result = run_curl({"-D", "-", "-H", "X-Test: Value  two", url(fixture, "/health?x=1")});
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(normalize_date(result.output),
              "HTTP/2 200 \r\ncontent-type: application/json\r\nx-trace: t1\r\ncontent-length: 10\r\n"
              "date: <DATE>\r\n\r\n{\"size\":0}");

    auto request = recorder.last();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/health?x=1");
    EXPECT_EQ(request.path, "/health");
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : request.headers) headers.emplace_back(h.name, h.value);
    EXPECT_THAT(headers, Contains(Pair("x-test", "Value  two")));
    EXPECT_THAT(headers, Contains(Pair("accept", "*/*")));
    // Pseudo-headers such as :method and :path must not appear among request.headers.
    for (const auto& [name, value] : headers) EXPECT_NE(name.front(), ':') << name;
}

TEST(HttpServerHttp2, HeadAndLargeWholeBody) {
    Recorder recorder;
    ServerFixture fixture(test_handler(recorder));
    // "-I" sends HEAD. The expected head still carries content-length 10, but no body follows it.
    auto head = run_curl({"-I", url(fixture, "/health")});
    ASSERT_EQ(head.exit_code, 0);
    EXPECT_EQ(normalize_date(head.output),
              "HTTP/2 200 \r\ncontent-type: application/json\r\nx-trace: t1\r\ncontent-length: 10\r\n"
              "date: <DATE>\r\n\r\n");
    EXPECT_EQ(recorder.last().method, "HEAD");

    // Far beyond every flow-control window: the client's WINDOW_UPDATEs must keep it moving.
    auto big = run_curl({"-o", "/dev/null", "-w", "%{size_download}", url(fixture, "/big")});
    ASSERT_EQ(big.exit_code, 0);
    EXPECT_EQ(big.output, std::to_string(5 * 1024 * 1024));
}

TEST(HttpServerHttp2, PostBodiesUpToTheLimit) {
    Recorder recorder;
    ServerFixture fixture(test_handler(recorder));
    auto small = run_curl({"--data-binary", "hello", url(fixture, "/v1/chat/completions")});
    ASSERT_EQ(small.exit_code, 0);
    EXPECT_EQ(small.output, R"({"size":5})");
    EXPECT_EQ(recorder.last().method, "POST");
    EXPECT_EQ(recorder.last().body, "hello");

    const test::TempDir files;
    auto exact = files.write("exact", std::string(kLimit, 'p'));
    auto over = files.write("over", std::string(kLimit + 1, 'p'));
    auto at_limit = run_curl({"--data-binary", "@" + exact.string(), url(fixture, "/v1/chat/completions")});
    EXPECT_EQ(at_limit.exit_code, 0);
    EXPECT_EQ(at_limit.output, R"({"size":2097152})");
    EXPECT_EQ(recorder.last().body, std::string(kLimit, 'p'));

    // "-w" appends " 413" after the body "too large". The exit code is not checked here.
    auto too_large = run_curl(
        {"--data-binary", "@" + over.string(), "-w", " %{http_code}", url(fixture, "/v1/chat/completions")});
    EXPECT_EQ(too_large.output, "too large 413");
    EXPECT_EQ(recorder.last().body_status, ServerRequest::BodyStatus::TooLarge);
    EXPECT_TRUE(recorder.last().body.empty());

    // The same without a declared length: found while the body arrives.
    auto chunked_over = run_curl({"--data-binary", "@" + over.string(), "-H", "Content-Length:", "-w",
                                  " %{http_code}", url(fixture, "/v1/chat/completions")});
    EXPECT_EQ(chunked_over.output, "too large 413");
    EXPECT_EQ(recorder.last().body_status, ServerRequest::BodyStatus::TooLarge);
}

TEST(HttpServerHttp2, StreamedBody) {
    Recorder recorder;
    ServerFixture fixture(test_handler(recorder, [&] {
        // The empty chunk between the two events must add nothing to the output.
        return std::make_unique<test::ScriptedStream>(
            std::vector{chunk_item("data: 1\n\n"), chunk_item(""), chunk_item("data: 2\n\n"), end_item()});
    }));
    auto result = run_curl({"-D", "-", url(fixture, "/stream")});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(normalize_date(result.output),
              "HTTP/2 200 \r\ncontent-type: text/event-stream\r\ndate: <DATE>\r\n\r\ndata: 1\n\ndata: 2\n\n");
}

TEST(HttpServerHttp2, StreamFailureAndAbandonResetTheStream) {
    Recorder recorder;
    test::Gate gate;
    ServerFixture fixture(test_handler(recorder, [&] {
        // After the first chunk the stream ends in an error once the gate opens. The test expects
        // curl to see that as a stream reset (exit 92).
        return std::make_unique<test::GatedStream>(gate, 1, nullptr, StreamItem::Kind::Error);
    }));
    {
        // "-N" turns off curl's output buffering, so each chunk reaches the pipe as soon as it
        // arrives.
        Curl curl({"-N", url(fixture, "/stream")});
        // What was produced before the failure reaches the client; the failure is a reset.
        EXPECT_EQ(curl.read_through("chunk-0"), "chunk-0");
        gate.open();
        // Nothing follows chunk-0: the failure must not be answered with a clean end of body.
        EXPECT_EQ(curl.read_all(), "");
        EXPECT_EQ(curl.wait(), kCurlHttp2StreamError);
    }
    auto abandoned = run_curl({url(fixture, "/abandon")});
    EXPECT_EQ(abandoned.exit_code, kCurlHttp2StreamError);
    EXPECT_EQ(abandoned.output, "");
}

TEST(HttpServerHttp2, EachChunkReachesTheClientBeforeTheNextIsProduced) {
    Recorder recorder;
    test::Gate gate;
    ServerFixture fixture(
        test_handler(recorder, [&] { return std::make_unique<test::GatedStream>(gate, 3, nullptr); }));
    // The gate opens only after chunk-k has been read from curl, so each chunk is proven to reach
    // the client before the next one is let through.
    Curl curl({"-N", url(fixture, "/stream")});
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(curl.read_through("chunk-" + std::to_string(k)), "chunk-" + std::to_string(k));
        gate.open();
    }
    EXPECT_EQ(curl.read_all(), "");
    EXPECT_EQ(curl.wait(), 0);
}

TEST(HttpServerHttp2, ClientLeavingMidStreamDestroysTheStream) {
    Recorder recorder;
    std::promise<void> destroyed;
    auto destroyed_future = destroyed.get_future();
    test::Gate gate;
    ServerFixture fixture(test_handler(recorder, [&] {
        // The callback fulfils the promise when the stream object is destroyed. The test waits up
        // to ten seconds for it after killing curl.
        return std::make_unique<test::GatedStream>(gate, 5, [&] { destroyed.set_value(); });
    }));
    {
        Curl curl({"-N", url(fixture, "/stream")});
        EXPECT_EQ(curl.read_through("chunk-0"), "chunk-0");
        curl.kill();
    }
    ASSERT_EQ(destroyed_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A small HTTP/2 client on nghttp2 that opens many streams at once on one connection (curl
// 7.88 cannot multiplex with prior knowledge).
class MultiplexClient {
public:
    // A request with an empty body is sent as a GET with END_STREAM on its HEADERS; any other body
    // makes it a POST.
    struct Request {
        std::string path;
        std::string body;
    };
    // status stays 0 when no :status header arrived, as for a stream reset before its head.
    // error_code is 0 for a normal close, otherwise the RST_STREAM code.
    struct Answer {
        int status = 0;
        std::string body;
        bool closed = false;
        std::uint32_t error_code = 0;
    };

    // `this` becomes the session's user data, which each static callback casts back. The empty
    // SETTINGS frame is only queued here and goes out on the first nghttp2_session_send inside
    // run().
    explicit MultiplexClient(std::uint16_t port) : connection_(port) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_send_callback(callbacks, &MultiplexClient::on_send);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &MultiplexClient::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &MultiplexClient::on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &MultiplexClient::on_close);
        nghttp2_session_client_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~MultiplexClient() { nghttp2_session_del(session_); }

    // Sends every request at once and waits until all streams have closed.
    std::vector<Answer> run(const std::vector<Request>& requests) {
        // Every stream of the previous run has closed by now, so no data provider still points
        // into bodies_.
        bodies_.clear();
        answers_.assign(requests.size(), Answer{});
        for (std::size_t i = 0; i < requests.size(); ++i) {
            std::string method = requests[i].body.empty() ? "GET" : "POST";
            std::vector<nghttp2_nv> nva = {nv(":method", method), nv(":scheme", "http"),
                                           nv(":authority", "127.0.0.1"), nv(":path", requests[i].path)};
            // bodies_ is a deque, so push_back leaves earlier Body objects where they are and each
            // provider.source.ptr stays valid while its stream sends.
            bodies_.push_back({requests[i].body, 0});
            nghttp2_data_provider provider{};
            provider.source.ptr = &bodies_.back();
            provider.read_callback = &MultiplexClient::read_body;
            // nghttp2 copies the name/value pairs, so `nva` and `method` may go out of scope after
            // this call. A null provider means the request has no body.
            std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                     requests[i].body.empty() ? nullptr : &provider, nullptr);
            index_of_[id] = i;
        }
        // on_close decrements open_ for each stream run() submitted, so the loop ends once every
        // request has closed, whether normally or by reset.
        open_ = requests.size();
        while (open_ > 0) {
            // Queued frames, including nghttp2's own WINDOW_UPDATEs, are sent before each blocking
            // read. Without them the server's large bodies would stall at the flow-control window.
            if (int rv = nghttp2_session_send(session_); rv != 0) {
                throw std::runtime_error(std::string("send failed: ") + nghttp2_strerror(rv));
            }
            std::string data = connection_.read_some();
            if (data.empty()) throw std::runtime_error("server closed the connection");
            if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data.data()),
                                         data.size()) < 0) {
                throw std::runtime_error("bad HTTP/2 input");
            }
        }
        return answers_;
    }

private:
    struct Body {
        std::string data;
        std::size_t offset;
    };

    // The raw socket, reached through the wire-level client.
    class Connection : public test::RawClient {
    public:
        using RawClient::RawClient;
        // read_exact(1) blocks until at least one byte arrives, and read_buffered()'s bytes are
        // appended to it. A runtime_error from the socket becomes an empty string, which run()
        // reports as a closed connection.
        std::string read_some() {
            try {
                std::string first = read_exact(1);
                return first + read_buffered();
            } catch (const std::runtime_error&) {
                return {};
            }
        }
    };

    // nghttp2_nv takes non-const pointers, hence the casts. The strings only have to live until
    // nghttp2_submit_request has copied them.
    static nghttp2_nv nv(std::string_view name, std::string_view value) {
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                          value.size(), NGHTTP2_NV_FLAG_NONE};
    }

    // A failed socket write becomes NGHTTP2_ERR_CALLBACK_FAILURE, which makes nghttp2_session_send
    // return an error that run() throws.
    static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
        try {
            static_cast<MultiplexClient*>(user)->connection_.send(
                std::string_view(reinterpret_cast<const char*>(data), length));
        } catch (const std::runtime_error&) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return static_cast<ssize_t>(length);
    }

    // Copies at most `length` bytes per call and sets EOF once the offset reaches the end. A 1 MiB
    // upload read 16,384 bytes at a time takes 64 calls, and the last one sets EOF.
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto& body = *static_cast<Body*>(source->ptr);
        std::size_t n = std::min(length, body.data.size() - body.offset);
        std::memcpy(buf, body.data.data() + body.offset, n);
        body.offset += n;
        if (body.offset == body.data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    // Returns nullptr for stream ids that run() did not submit, so frames on other streams are
    // ignored.
    Answer* answer(std::int32_t id) {
        auto it = index_of_.find(id);
        return it == index_of_.end() ? nullptr : &answers_[it->second];
    }

    // Only :status is kept; the other response headers are ignored.
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_len,
                         const std::uint8_t* value, std::size_t value_len, std::uint8_t, void* user) {
        auto* a = static_cast<MultiplexClient*>(user)->answer(frame->hd.stream_id);
        if (a && std::string_view(reinterpret_cast<const char*>(name), name_len) == ":status") {
            a->status = std::stoi(std::string(reinterpret_cast<const char*>(value), value_len));
        }
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* user) {
        if (auto* a = static_cast<MultiplexClient*>(user)->answer(id)) {
            a->body.append(reinterpret_cast<const char*>(data), len);
        }
        return 0;
    }

    // Counts the close once per submitted stream and stores its code.
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
        auto& self = *static_cast<MultiplexClient*>(user);
        if (auto* a = self.answer(id)) {
            a->closed = true;
            a->error_code = error_code;
            --self.open_;
        }
        return 0;
    }

    // connection_ is declared first, so it is built before the constructor creates the session
    // that sends through it.
    Connection connection_;
    nghttp2_session* session_ = nullptr;
    std::deque<Body> bodies_;
    std::vector<Answer> answers_;
    std::map<std::int32_t, std::size_t> index_of_;
    std::size_t open_ = 0;
};

TEST(HttpServerHttp2, ManyConcurrentStreamsOnOneConnection) {
    Recorder recorder;
    ServerFixture fixture(test_handler(recorder, [] {
        return std::make_unique<test::ScriptedStream>(std::vector{chunk_item("s1 "), chunk_item("s2"), end_item()});
    }), kLimit, 4);
    std::vector<MultiplexClient::Request> requests;
    for (int i = 0; i < 40; ++i) {
        switch (i % 4) {
            case 0: requests.push_back({"/r" + std::to_string(i), ""}); break;
            // Uploads and downloads far beyond the windows, interleaved on one connection.
            case 1: requests.push_back({"/up", std::string(1 << 20, 'u')}); break;
            case 2: requests.push_back({"/big", ""}); break;
            case 3: requests.push_back({"/stream", ""}); break;
        }
    }
    MultiplexClient client(fixture.port());
    auto answers = client.run(requests);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(requests[i].path);
        EXPECT_TRUE(answers[i].closed);
        EXPECT_EQ(answers[i].error_code, 0u);
        EXPECT_EQ(answers[i].status, 200);
        switch (i % 4) {
            case 0: EXPECT_EQ(answers[i].body, R"({"size":0})"); break;
            case 1: EXPECT_EQ(answers[i].body, R"({"size":1048576})"); break;
            case 2: EXPECT_EQ(answers[i].body.size(), 5u * 1024 * 1024); break;
            case 3: EXPECT_EQ(answers[i].body, "s1 s2"); break;
        }
    }
    EXPECT_EQ(recorder.all().size(), 40u);
}

TEST(HttpServerHttp2, ThrowingHandlerResetsOnlyItsStream) {
    Recorder recorder;
    ServerFixture fixture(test_handler(recorder));
    // The second /throw carries a body, so it goes out as a POST: the handler must fail while
    // other streams are mid-transfer, with or without request data.
    std::vector<MultiplexClient::Request> requests = {{"/throw", ""}, {"/r1", ""}, {"/throw", "body"}, {"/r2", ""}};
    MultiplexClient client(fixture.port());
    auto answers = client.run(requests);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(requests[i].path);
        EXPECT_TRUE(answers[i].closed);
        if (requests[i].path == "/throw") {
            // The handler throws before any head is sent, so the stream closes with INTERNAL_ERROR
            // and no :status.
            EXPECT_EQ(answers[i].error_code, std::uint32_t{NGHTTP2_INTERNAL_ERROR});
            EXPECT_EQ(answers[i].status, 0);
        } else {
            EXPECT_EQ(answers[i].error_code, 0u);
            EXPECT_EQ(answers[i].body, R"({"size":0})");
        }
    }
    // The connection outlives the failures.
    auto again = client.run({{"/r3", ""}});
    EXPECT_EQ(again[0].body, R"({"size":0})");
}

TEST(HttpServerHttp2, BrokenFramingEndsTheConnectionWithGoaway) {
    Recorder recorder;
    ServerFixture fixture(test_handler(recorder));
    test::RawClient client(fixture.port());
    // A SETTINGS frame whose length is not a multiple of six is a connection error.
    const std::string bad_settings("\x00\x00\x01\x04\x00\x00\x00\x00\x00\x00", 10);
    client.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bad_settings);
    std::string received = client.read_to_eof();
    std::vector<int> frame_types;
    // Walks the 9-byte frame headers: a 24-bit big-endian length, then the type byte at offset 3,
    // then a skip past header and payload. The walk stops when fewer than nine bytes remain.
    for (std::size_t at = 0; at + 9 <= received.size();) {
        std::size_t length = (std::size_t(std::uint8_t(received[at])) << 16) |
                             (std::size_t(std::uint8_t(received[at + 1])) << 8) | std::uint8_t(received[at + 2]);
        frame_types.push_back(std::uint8_t(received[at + 3]));
        at += 9 + length;
    }
    EXPECT_THAT(frame_types, Contains(NGHTTP2_GOAWAY));
    // The handler must never see a request on a connection that failed during the preface.
    EXPECT_TRUE(recorder.all().empty());
}

}  // namespace
}  // namespace quorvell::net
