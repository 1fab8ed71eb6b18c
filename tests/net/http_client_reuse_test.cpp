// What one answer of a back end must not leave behind for the next call on the same client: bytes
// past its body in the pooled connection, a header the next answer folds into, a header name that
// would break a head it is copied into. Scripted servers on 127.0.0.1.
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/client_calls.hpp"
#include "support/raw_http_server.hpp"

namespace quorvell::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RawConnection;
using test::RawHttpServer;
using test::get;
using test::make_client;
using test::run;

struct Answer {
    int status = 0;
    std::string body;
    std::vector<Header> headers;
};

// Sends the requests one after another on one client and loop, each answer read whole.
std::vector<Answer> answers_of(HttpClient& client, const std::vector<std::string>& urls) {
    std::vector<Answer> answers;
    run([&]() -> asio::awaitable<void> {
        for (const auto& url : urls) {
            Answer answer;
            auto response = co_await client.send(get(url));
            if (response) {
                answer.status = response->status();
                answer.headers = response->headers();
                answer.body = (co_await response->bytes()).value_or("<failed read>");
            } else {
                answer.body = "<failed send: " + response.error().display() + ">";
            }
            answers.push_back(std::move(answer));
        }
    });
    return answers;
}

// A back end that writes more than its Content-Length announces: the extra bytes read like a
// whole answer. curl reads a body no further than its length says, so past its first read they
// stay in the connection; kept in the pool, it would hand them to the next call as its answer,
// whoever made that call.
TEST(HttpClientReuse, BytesPastABodyNeverBecomeTheNextCallsAnswer) {
    const std::string body(40'000, 'b');
    RawHttpServer server([&](RawConnection& c) {
        if (!c.read_request()) return;
        if (c.index() == 0) {
            c.write(test::response(200, body) + test::response(201, "smuggled"));
            // Whatever else comes on this connection is answered with the smuggled bytes.
            while (c.read_request()) c.write(test::response(201, "smuggled"));
            return;
        }
        do {
            if (!c.write(test::response(200, "fresh"))) return;
        } while (c.read_request());
    });
    auto client = make_client({.pool_idle_timeout = 30s});
    const auto answers = answers_of(*client, {server.url("/first"), server.url("/second")});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, body);
    EXPECT_EQ(answers[1].status, 200);
    EXPECT_EQ(answers[1].body, "fresh");
    EXPECT_EQ(server.connections(), 2u);
}

// An answer whose first header line is a folded continuation, after an answer with headers on
// the same client: there is no header to fold it into, and nothing of the first answer's head
// is reused (curl 7.88 kept a pointer to it in a reused handle and unfolded the line into freed
// memory; the AddressSanitizer build shows the use after free). The answer is refused.
TEST(HttpClientReuse, AFoldedFirstHeaderLineAfterAnotherAnswerReadsAsANewHead) {
    RawHttpServer server([](RawConnection& c) {
        while (auto request = c.read_request()) {
            if (request->find("GET /first") == 0) {
                c.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-First: one\r\n\r\nfirst");
            } else {
                c.write("HTTP/1.1 200 OK\r\n x: y\r\nContent-Length: 6\r\nX-Second: two\r\n\r\nsecond");
            }
        }
    });
    auto client = make_client({.pool_idle_timeout = 30s});
    const auto answers = answers_of(*client, {server.url("/first"), server.url("/second")});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].body, "first");
    EXPECT_EQ(answers[1].status, 0);
    EXPECT_TRUE(answers[1].body.starts_with("<failed send: error sending request for url")) << answers[1].body;
}

// A header whose name is no token (a control byte in it) is dropped like one whose value holds
// a control byte: a name passed on would break the head it went into.
TEST(HttpClientReuse, HeadersWithoutATokenForANameAreDropped) {
    RawHttpServer server([](RawConnection& c) {
        if (!c.read_request()) return;
        c.write(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-\x04" "Bad: 1\r\nX Space: 2\r\nX-Good: 3\r\n\r\nok"));
    });
    auto client = make_client();
    const auto answers = answers_of(*client, {server.url("/")});
    ASSERT_EQ(answers.size(), 1u);
    std::vector<std::string> names;
    for (const auto& header : answers[0].headers) names.push_back(header.name);
    EXPECT_EQ(names, (std::vector<std::string>{"content-length", "x-good"}));
}

}  // namespace
}  // namespace quorvell::net
