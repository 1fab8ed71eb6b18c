#include "util/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/io_error.hpp"

namespace quorvell {
namespace {

TEST(Quoted, EscapesLikeADebugRendering) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"quorvell.yaml", "\"quorvell.yaml\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
        {std::string_view("z\0z", 3), "\"z\\0z\""},
        {"\x1b[0m", "\"\\u{1b}[0m\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xff", "\"\\xFF\""},
        {"C:\\dir\\f.yaml", "\"C:\\\\dir\\\\f.yaml\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_debug(c.in), c.out) << c.in;
    // Quoting twice escapes the inner quotes, as the NotFound debug form shows.
    EXPECT_EQ(quote_debug(quote_debug("q.yaml")), R"("\"q.yaml\"")");
}

TEST(MaskUrl, HidesUserInformationOnly) {
    EXPECT_EQ(mask_url("https://user:secret@host.example/v1"), "https://***@host.example/v1");
    EXPECT_EQ(mask_url("http://tok@127.0.0.1:9/x?a=b@c"), "http://***@127.0.0.1:9/x?a=b@c");
    EXPECT_EQ(mask_url("http://127.0.0.1:9/x?a=b@c"), "http://127.0.0.1:9/x?a=b@c");
    EXPECT_EQ(mask_url("not a url"), "not a url");
}

TEST(MaskUrl, UserInformationRunsToTheLastAtBeforeThePath) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"http://alice:pa#ss@host/v1", "http://***@host/v1"},
        {"http://alice:pa?ss@127.0.0.1:9/v1?k=v", "http://***@127.0.0.1:9/v1?k=v"},
        {"http://alice:p@ss@127.0.0.1:9/v1", "http://***@127.0.0.1:9/v1"},
        {"http://alice:p#@?@127.0.0.1", "http://***@127.0.0.1"},
        {"http://alice:secret@127.0.0.1:9", "http://***@127.0.0.1:9"},
        {"http://@127.0.0.1/v1", "http://***@127.0.0.1/v1"},
        {"http://127.0.0.1:9#a@b", "http://***@b"},  // no path: more is hidden, never less
        {"http://127.0.0.1:9/#a@b", "http://127.0.0.1:9/#a@b"},
        // Every spelling the HTTP client takes for a web URL: no slashes, three, backslashes.
        {"http:alice:secret@127.0.0.1/v1", "http:***@127.0.0.1/v1"},
        {"http:///alice:secret@127.0.0.1/v1", "http:///***@127.0.0.1/v1"},
        {"https:\\\\alice:secret@127.0.0.1", "https:\\\\***@127.0.0.1"},
        {"127.0.0.1:9/a@b", "127.0.0.1:9/a@b"},  // no scheme
        {" \thttp://alice:secret@127.0.0.1", " \thttp://***@127.0.0.1"},  // the client trims blanks
    };
    for (const auto& c : cases) EXPECT_EQ(mask_url(c.in), c.out) << c.in;
}

TEST(UrlAuthority, HostPortAndUserInformation) {
    struct Case {
        std::string_view url;
        std::optional<std::string_view> user_info;
        std::string_view host;
        std::optional<std::string_view> port;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9/v1", std::nullopt, "127.0.0.1", "9"},
        {"https://u:p@[::1]:8443/v1", "u:p", "[::1]", "8443"},
        {"https://[::1]/v1", std::nullopt, "[::1]", std::nullopt},
        {"http://host:/v1", std::nullopt, "host", ""},
        {"http:host?q=1", std::nullopt, "host?q=1", std::nullopt},
        {"HTTP://a@b@c:1", "a@b", "c", "1"},
    };
    for (const auto& c : cases) {
        const auto start = url_authority_start(c.url);
        ASSERT_TRUE(start) << c.url;
        const UrlAuthority parts = split_url_authority(c.url.substr(*start));
        EXPECT_EQ(parts.user_info, c.user_info) << c.url;
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
    }
    EXPECT_FALSE(url_authority_start("not a url"));
    EXPECT_FALSE(url_authority_start("1http://x"));
}

TEST(StatusText, StandardPhraseOrUnknown) {
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(IoError, DisplayAndDebugForms) {
    auto e = IoError::from_errno(2);
    EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
    EXPECT_EQ(e.debug(), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
    auto c = IoError::custom("Other", "Server error: boom");
    EXPECT_EQ(c.display(), "Server error: boom");
    EXPECT_EQ(c.debug(), R"(Custom { kind: Other, error: "Server error: boom" })");
}

}  // namespace
}  // namespace quorvell
