// Sizes an HTTP/1.1 client controls: whatever it sends, the worst outcome is its connection
// closed with a status, and the server goes on serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "net/http_server.hpp"
#include "support/raw_http.hpp"
#include "support/server_fixture.hpp"

namespace quorvell::net {
namespace {

using test::expect_still_serving;
using test::get_request;
using test::RawClient;
using test::read_whole;
using test::Recorder;
using test::ServerFixture;
using ::testing::StartsWith;

const std::string k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\ndate: <DATE>\r\n\r\n";

std::string request_with(const std::string& header_lines) {
    return "GET /h HTTP/1.1\r\nHost: x\r\n" + header_lines + "\r\n";
}

TEST(HttpServerFieldLimits, FieldsBeyondTheBoundAreAnswered431AndTheServerGoesOn) {
    std::string many_headers;
    for (int i = 0; i < 300; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    struct Case {
        const char* name;
        std::string request;
    };
    const std::vector<Case> cases = {
        // Beast keeps field sizes in 16 bits; these once made it throw.
        {"value of 65,534 bytes", request_with("X-Big: " + std::string(65'534, 'v') + "\r\n")},
        {"name of 70,000 bytes", request_with(std::string(70'000, 'n') + ": v\r\n")},
        // Name and value one byte over 64 KiB together.
        {"field one byte over the bound", request_with("X-B: " + std::string(65'534, 'v') + "\r\n")},
        {"many headers over the head limit", request_with(many_headers)},
    };
    Recorder recorder;
    ServerFixture fixture(test::recording(recorder));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(fixture.port());
        client.send(c.request);
        EXPECT_EQ(test::normalize_date(client.read_head()), k431);
        EXPECT_TRUE(client.closed_by_server());
        expect_still_serving(fixture);
    }
    // Only the requests that checked the server afterwards reached the handler.
    EXPECT_EQ(recorder.all().size(), cases.size());
}

TEST(HttpServerFieldLimits, AFieldOfExactlyTheBoundIsKeptWhole) {
    Recorder recorder;
    ServerFixture fixture(test::recording(recorder));
    RawClient client(fixture.port());
    // 3 bytes of name and 65,533 of value: 64 KiB together.
    client.send(request_with("X-B: " + std::string(65'533, 'v') + "\r\n"));
    EXPECT_EQ(read_whole(client).second, "ok:/h");
    auto request = recorder.last();
    auto value = request.header("x-b");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, std::string(65'533, 'v'));
}

std::string chunked_with_trailer(const std::string& trailer_lines) {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5\r\nhello\r\n0\r\n" +
           trailer_lines + "\r\n";
}

// A trailer arrives with the body, before any answer: a trailer that cannot be held is a body that
// cannot be read, and the handler answers it as such.
TEST(HttpServerFieldLimits, OversizedTrailersAreAFailedBodyRead) {
    std::string many_trailers;
    for (int i = 0; i < 500; ++i) many_trailers += "X-T-" + std::to_string(i) + ": " + std::string(1000, 't') + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"one trailer field of 70,000 bytes", chunked_with_trailer("X-Trailer: " + std::string(70'000, 't') + "\r\n"),
         "error reading a body from connection: header limit exceeded"},
        {"trailers beyond what a connection buffers", chunked_with_trailer(many_trailers),
         "error reading a body from connection: buffer overflow"},
    };
    Recorder recorder;
    ServerFixture fixture(test::size_reporting(recorder));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(fixture.port());
        client.send(c.request);
        auto [head, body] = read_whole(client);
        EXPECT_THAT(head, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
        EXPECT_EQ(body, c.reason);
        EXPECT_EQ(recorder.last().body_status, ServerRequest::BodyStatus::Failed);
        EXPECT_TRUE(client.closed_by_server());
    }
    RawClient client(fixture.port());
    client.send(get_request("/after"));
    EXPECT_EQ(read_whole(client).second, "0");
}

TEST(HttpServerFieldLimits, ASmallTrailerIsReadAndNotTakenForAHeader) {
    Recorder recorder;
    ServerFixture fixture(test::size_reporting(recorder));
    RawClient client(fixture.port());
    client.send(chunked_with_trailer("X-Checksum: abc\r\n"));
    EXPECT_EQ(read_whole(client).second, "5");
    auto request = recorder.last();
    EXPECT_EQ(request.body, "hello");
    EXPECT_EQ(request.header("x-checksum"), std::nullopt);
    // The connection stays usable.
    client.send(get_request("/next"));
    EXPECT_EQ(read_whole(client).second, "0");
}

// A chunked body may arrive in pieces of any size, down to single bytes, also when its first
// chunk is the last one and a trailer follows.
TEST(HttpServerFieldLimits, AChunkedBodyArrivingByteByByteIsRead) {
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
    };
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::vector<Case> cases = {
        {"data, then the last chunk and a trailer", chunked_with_trailer("X-Checksum: abc\r\n"), "5"},
        {"only the last chunk and a trailer", head + "0\r\nX-Checksum: abc\r\n\r\n", "0"},
        {"only the last chunk", head + "0\r\n\r\n", "0"},
    };
    Recorder recorder;
    ServerFixture fixture(test::size_reporting(recorder));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(fixture.port());
        client.send(head);
        for (std::size_t i = head.size(); i < c.request.size(); ++i) {
            client.send(c.request.substr(i, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        EXPECT_EQ(read_whole(client).second, c.answer);
        // A body that ends before its trailer does is a failed read, not a wait.
        RawClient cut(fixture.port());
        cut.send(c.request.substr(0, c.request.size() - 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cut.shutdown_sending();
        EXPECT_EQ(read_whole(cut).second, "error reading a body from connection: partial message");
    }
}

}  // namespace
}  // namespace quorvell::net
