// The client's pure parts: URL checks, header checks, failure texts, charset decoding.
#include <gtest/gtest.h>

#include <limits>

#include "net/http_client.hpp"
#include "net/http_client_detail.hpp"

namespace quorvell::net {
namespace {

using detail::CurlOutcome;

TEST(NormalizeUrl, AcceptsAbsoluteWebUrlsInTheirSentForm) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8081/v1/chat/completions", "http://127.0.0.1:8081/v1/chat/completions"},
        {"http://127.0.0.1:9", "http://127.0.0.1:9/"},
        {"HTTP://Host.Example:80/A", "http://host.example/A"},
        {"https://h.example:443//chat/completions", "https://h.example//chat/completions"},
        {"http://[::1]:8080/x?q=1#frag", "http://[::1]:8080/x?q=1#frag"},
        {"http://u:p@127.0.0.1/x", "http://u:p@127.0.0.1/x"},
        {"http://127.0.0.1/a b/\xc3\xa9", "http://127.0.0.1/a%20b/%C3%A9"},
        {"  http://127.0.0.1/x \n", "http://127.0.0.1/x"},
        // The backslash ends the authority for the check and for curl alike.
        {"http://127.0.0.1\\@127.0.0.2/v1", "http://127.0.0.1/@127.0.0.2/v1"},
    };
    for (const auto& c : cases) {
        auto url = detail::normalize_url(c.in);
        ASSERT_TRUE(url) << c.in << ": " << url.error().debug();
        EXPECT_EQ(*url, c.out) << c.in;
    }
}

TEST(NormalizeUrl, RefusesWhatIsNotAnAbsoluteWebUrl) {
    struct Case {
        std::string_view in;
        std::string_view cause;
        std::string_view display;
    };
    const Case cases[] = {
        {"", "relative URL without a base", "builder error"},
        {"/v1/chat/completions", "relative URL without a base", "builder error"},
        {"not a url", "relative URL without a base", "builder error"},
        {"ftp://127.0.0.1/x", "URL scheme is not allowed", "builder error for url (ftp://127.0.0.1/x)"},
        {"localhost:8081/v1", "URL scheme is not allowed", "builder error for url (localhost:8081/v1)"},
        {"http://", "empty host", "builder error"},
        {"http://:80/x", "empty host", "builder error"},
        {"http://127.0.0.1:99999/", "invalid port number", "builder error"},
        {"http://exa mple.com/", "invalid domain character", "builder error"},
        // A percent escape in a host would be decoded after the check.
        {"http://%7Fhost/v1", "invalid domain character", "builder error"},
        {"http:%30", "invalid domain character", "builder error"},
        {"http://u:p%40@127.0.%30.1/", "invalid domain character", "builder error"},
    };
    for (const auto& c : cases) {
        auto url = detail::normalize_url(c.in);
        ASSERT_FALSE(url) << c.in << " gave " << *url;
        EXPECT_EQ(url.error().kind(), HttpErrorKind::Builder) << c.in;
        EXPECT_EQ(url.error().causes(), std::vector<std::string>{std::string(c.cause)}) << c.in;
        EXPECT_EQ(url.error().display(), c.display) << c.in;
        EXPECT_FALSE(url.error().is_connect());
    }
}

TEST(CheckHeaders, RefusesBytesThatWouldSplitTheRequest) {
    EXPECT_FALSE(detail::check_headers({{"authorization", "Bearer a\tb"}, {"x-empty", ""}}));
    auto value = detail::check_headers({{"authorization", "Bearer x\r\nx-injected: 1"}});
    ASSERT_TRUE(value);
    EXPECT_EQ(value->causes(), std::vector<std::string>{"failed to parse header value"});
    EXPECT_EQ(value->display(), "builder error");
    auto name = detail::check_headers({{"bad name", "v"}});
    ASSERT_TRUE(name);
    EXPECT_EQ(name->causes(), std::vector<std::string>{"invalid HTTP header name"});
}

TEST(ErrorFromOutcome, MirrorsTheUsualTexts) {
    const std::string url = "http://127.0.0.1:9/v1/chat/completions";
    struct Case {
        CurlOutcome outcome;
        HttpErrorKind kind;
        bool connect;
        bool timeout;
        std::vector<std::string> causes;
    };
    auto outcome = [](CURLcode code, long os, bool sent, bool head, bool connect_first = false) {
        CurlOutcome o;
        o.code = code;
        o.os_errno = os;
        o.request_sent = sent;
        o.head_received = head;
        o.connect_timeout_first = connect_first;
        o.message = "curl says no";
        return o;
    };
    const std::string refused = "Connection refused (os error 111)";
    const std::string lookup = "failed to lookup address information: Name or service not known";
    const std::string reset = "Connection reset by peer (os error 104)";
    const Case cases[] = {
        {outcome(CURLE_COULDNT_CONNECT, 111, false, false), HttpErrorKind::Request, true, false,
         {"client error (Connect)", "tcp connect error: " + refused, refused}},
        {outcome(CURLE_COULDNT_RESOLVE_HOST, 0, false, false), HttpErrorKind::Request, true, false,
         {"client error (Connect)", "dns error: " + lookup, lookup}},
        {outcome(CURLE_OPERATION_TIMEDOUT, 0, true, false), HttpErrorKind::Request, false, true,
         {"operation timed out"}},
        {outcome(CURLE_OPERATION_TIMEDOUT, 0, false, false, false), HttpErrorKind::Request, false, true,
         {"operation timed out"}},
        {outcome(CURLE_OPERATION_TIMEDOUT, 0, false, false, true), HttpErrorKind::Request, true, true,
         {"client error (Connect)", "operation timed out"}},
        {outcome(CURLE_GOT_NOTHING, 0, true, false), HttpErrorKind::Request, false, false,
         {"client error (SendRequest)", "connection closed before message completed"}},
        {outcome(CURLE_RECV_ERROR, 104, true, false), HttpErrorKind::Request, false, false,
         {"client error (SendRequest)", "connection error: " + reset, reset}},
        {outcome(CURLE_PEER_FAILED_VERIFICATION, 0, false, false), HttpErrorKind::Request, true, false,
         {"client error (Connect)", "curl says no"}},
        {outcome(CURLE_PARTIAL_FILE, 0, true, true), HttpErrorKind::Body, false, false,
         {"error reading a body from connection", "end of file before message completed"}},
        {outcome(CURLE_RECV_ERROR, 104, true, true), HttpErrorKind::Body, false, false,
         {"error reading a body from connection", reset}},
        {outcome(CURLE_OPERATION_TIMEDOUT, 0, true, true), HttpErrorKind::Body, false, true,
         {"operation timed out"}},
    };
    for (const auto& c : cases) {
        auto e = detail::error_from_outcome(url, c.outcome);
        SCOPED_TRACE(e.debug());
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.is_connect(), c.connect);
        EXPECT_EQ(e.is_timeout(), c.timeout);
        EXPECT_EQ(e.causes(), c.causes);
        EXPECT_EQ(e.url(), url);
    }
}

TEST(ErrorFromOutcome, ChainAndDebugMaskUserInformation) {
    CurlOutcome o;
    o.code = CURLE_COULDNT_CONNECT;
    o.os_errno = 111;
    auto e = detail::error_from_outcome("http://user:secret@127.0.0.1:9/x", o);
    EXPECT_EQ(format_error_chain(e),
              "error sending request for url (http://***@127.0.0.1:9/x) \u2192 client error (Connect) \u2192 tcp "
              "connect error: Connection refused (os error 111) \u2192 Connection refused (os error 111)");
    EXPECT_EQ(e.debug().find("secret"), std::string::npos);
    EXPECT_EQ(e.debug().find('\n'), std::string::npos);
}

TEST(SaturatingSeconds, ClampsInsteadOfWrapping) {
    EXPECT_EQ(saturating_seconds(30).count(), 30);
    EXPECT_EQ(saturating_seconds(std::numeric_limits<std::uint64_t>::max()).count(),
              std::numeric_limits<std::chrono::seconds::rep>::max());
}

TEST(DecodeText, FollowsTheCharsetParameter) {
    struct Case {
        std::string_view bytes;
        std::string_view content_type;
        std::string_view text;
    };
    const Case cases[] = {
        {"caf\xc3\xa9", "", "caf\xc3\xa9"},
        {"caf\xc3\xa9", "application/json", "caf\xc3\xa9"},
        {"caf\xe9", "text/plain; charset=ISO-8859-1", "caf\xc3\xa9"},
        {"caf\xe9", "text/plain;charset=\"latin1\"", "caf\xc3\xa9"},
        {"\x80 \x9f", "text/plain; charset=windows-1252", "\xe2\x82\xac \xc5\xb8"},
        {"\x80", "text/plain; charset=us-ascii", "\xe2\x82\xac"},
        {"caf\xe9", "text/plain; charset=x-unknown", "caf\xef\xbf\xbd"},
        {std::string_view("h\0i\0", 4), "text/plain; charset=utf-16le", "hi"},
        {std::string_view("\0h\0i", 4), "text/plain; charset=UTF-16BE", "hi"},
        {"\xef\xbb\xbfok", "text/plain; charset=latin1", "ok"},  // a byte-order mark wins
        {std::string_view("\xff\xfeh\0", 4), "", "h"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_text(c.bytes, c.content_type), c.text) << c.content_type;
}

}  // namespace
}  // namespace quorvell::net
