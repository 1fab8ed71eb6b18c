// The one reader of answers that the server, end-to-end and process tests share, against answers
// of the scripted server: whole, chunked, pipelined and broken off.
#include "support/raw_http.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/raw_client.hpp"
#include "support/raw_http_server.hpp"

namespace quorvell::test {
namespace {

// Two answers arrive in one write. read_response must stop after the first one's declared 5 body
// bytes, keep its head byte for byte (the spacing of "X-Trace:  t1 " included), and leave the 404
// buffered for read_whole. Header lookup ignores the name's case and trims the value's spaces. In
// the head read_whole returns, <DATE> stands where the date value was sent.
TEST(RawHttp, AWholeAnswerKeepsItsHeadAsSentAndLeavesTheNextAnswerBuffered) {
    const std::string first = "HTTP/1.1 201 Created\r\nX-Trace:  t1 \r\nContent-Length: 5\r\n\r\nhello";
    const std::string second = response(404, "gone", {{"date", "Tue, 16 Dec 2025 22:02:00 GMT"}});
    RawHttpServer server(answer_and_close(first + second));
    RawClient client(server.port());
    client.send(get_request("/"));

    const RawResponse answer = read_response(client);
    EXPECT_EQ(answer.status, 201);
    EXPECT_EQ(answer.head, "HTTP/1.1 201 Created\r\nX-Trace:  t1 \r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(answer.header("x-trace"), "t1");
    EXPECT_EQ(answer.header("X-TRACE"), "t1");
    EXPECT_EQ(answer.header_count("content-length"), 1u);
    EXPECT_EQ(answer.content_length, 5u);
    EXPECT_EQ(answer.body, "hello");
    EXPECT_TRUE(answer.complete);

    const auto [head, body] = read_whole(client);
    EXPECT_EQ(head, "HTTP/1.1 404 Not Found\r\ndate: <DATE>\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(body, "gone");
    EXPECT_TRUE(client.closed_by_server());
}

// The first write carries the head and the chunk "ab", the second "cde" and the last chunk.
// next_chunk gives each chunk's data without its size line, then nullopt after the last chunk, by
// which point body holds all five bytes. The request RawStream sent is checked too: a JSON body
// "{}" with Connection: close.
TEST(RawHttp, AChunkedAnswerIsReadChunkByChunkWithoutItsFraming) {
    RawHttpServer server([](RawConnection& c) {
        if (!c.read_request()) return;
        c.write(chunked_head(200, {{"content-type", "text/event-stream"}}) + chunk("ab"));
        c.write(chunk("cde") + std::string(kLastChunk));
    });
    RawStream stream(server.port(), "/v1/chat/completions", "{}");
    EXPECT_EQ(stream.response().status, 200);
    EXPECT_TRUE(stream.response().chunked);
    EXPECT_EQ(stream.next_chunk(), "ab");
    EXPECT_EQ(stream.next_chunk(), "cde");
    EXPECT_EQ(stream.next_chunk(), std::nullopt);
    EXPECT_TRUE(stream.response().complete);
    EXPECT_EQ(stream.response().body, "abcde");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(header_of(requests[0].bytes, "content-type"), "application/json");
    EXPECT_EQ(header_of(requests[0].bytes, "connection"), "close");
    EXPECT_EQ(body_of(requests[0].bytes), "{}");
}

// An answer that breaks off is told apart from a whole one, with what came of it.
TEST(RawHttp, AnAnswerThatBreaksOffIsIncomplete) {
    // Status stays 0 until a whole head has arrived, and body keeps only the bytes of whole
    // chunks. In the cut chunk, the declared hex 10 (16 bytes) never arrives, so only "abc"
    // counts. raw_post reports each case as incomplete while read_whole throws, and each reader
    // gets a server of its own.
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"no answer at all", "", 0, ""},
        {"half a head", "HTTP/1.1 200 OK\r\nContent-Le", 0, ""},
        {"a short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", 200, "01234"},
        {"chunks without the last one", chunked_head(200) + chunk("abc"), 200, "abc"},
        {"a chunk cut in the middle", chunked_head(502) + chunk("abc") + "10\r\nshort", 502, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server(answer_and_close(c.bytes));
        const RawResponse answer = raw_post(server.port(), "/", "{}");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_FALSE(answer.complete);

        RawHttpServer again(answer_and_close(c.bytes));
        RawClient client(again.port());
        client.send(get_request("/"));
        EXPECT_THROW(read_whole(client), std::runtime_error);
    }
}

// A refused connection is not an exception for raw_get; it comes back as an answer with status 0.
TEST(RawHttp, AConnectionThatFailsIsAnAnswerWithoutStatus) {
    const RawResponse answer = raw_get(refused_port(), "/health");
    EXPECT_EQ(answer.status, 0);
    EXPECT_TRUE(answer.head.empty());
    EXPECT_FALSE(answer.complete);
}

}  // namespace
}  // namespace quorvell::test
