/*
 * Pins AppError's formatting to exact strings. For every plain kind it checks the display text,
 * HTTP status and code, and that no source is carried. For wrapped config, IO, HTTP and JSON
 * errors it checks the layered display, the debug form and the source text. Further cases check
 * debug escaping, the compact JSON body with its escapes, and how net::format_error_chain joins an
 * HTTP error's causes while masking URL credentials.
 */
#include "error/app_error.hpp"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using Kind = AppError::Kind;

// Each row pairs a kind with the display text for payload "t", its status and its code, and the
// loop checks all of them in one pass.
TEST(AppError, KindTable) {
    struct Row {
        Kind kind;
        const char* display;
        int status;
        const char* code;
    };
    const Row rows[] = {
        {Kind::Llm, "LLM inference error: t", 502, "LLM_ERROR"},
        {Kind::Intent, "Intent classification error: t", 500, "INTENT_ERROR"},
        {Kind::Image, "Image processing error: t", 422, "IMAGE_ERROR"},
        {Kind::Timeout, "Timeout error: t", 504, "TIMEOUT_ERROR"},
        {Kind::InvalidRequest, "Invalid request: t", 400, "INVALID_REQUEST"},
        {Kind::Upstream, "Upstream error: t", 502, "UPSTREAM_ERROR"},
        {Kind::Routing, "Routing error: t", 500, "ROUTING_ERROR"},
        {Kind::ToolExecution, "Tool execution error: t", 500, "TOOL_EXECUTION_ERROR"},
    };
    for (const auto& r : rows) {
        auto e = AppError::text(r.kind, "t");
        EXPECT_EQ(e.display(), r.display);
        EXPECT_EQ(e.status(), r.status);
        EXPECT_STREQ(e.code(), r.code);
        // Text kinds wrap no inner error, so source_display is empty for each of them.
        EXPECT_FALSE(e.source_display().has_value()) << r.display;
    }
}

TEST(AppError, WrappedKinds) {
    auto config = AppError::config(ConfigError::validation("Invalid bind address: invalid socket address syntax"));
    // The display stacks the prefixes of both layers, while source_display gives only the inner
    // error's text.
    EXPECT_EQ(config.display(), "Configuration error: Invalid configuration: Invalid bind address: invalid socket address syntax");
    EXPECT_EQ(config.debug(), R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
    EXPECT_EQ(config.status(), 500);
    EXPECT_STREQ(config.code(), "CONFIG_ERROR");
    EXPECT_EQ(config.source_display(), "Invalid configuration: Invalid bind address: invalid socket address syntax");

    auto io = AppError::io(IoError::from_errno(98));
    EXPECT_EQ(io.display(), "IO error: Address already in use (os error 98)");
    // The debug form shows the code, kind and message of the inner error.
    EXPECT_EQ(io.debug(), R"(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))");
    EXPECT_EQ(io.source_display(), "Address already in use (os error 98)");

    auto http = AppError::http(net::HttpError(net::HttpErrorKind::Request, "http://127.0.0.1:9/x",
                                              {"client error (Connect)"}, true, false));
    // The display names the URL but none of the causes passed in; those appear through
    // format_error_chain.
    EXPECT_EQ(http.display(), "HTTP request error: error sending request for url (http://127.0.0.1:9/x)");
    EXPECT_EQ(http.status(), 502);
    EXPECT_STREQ(http.code(), "HTTP_ERROR");

    auto json = AppError::json(json::Error("expected value", 1, 1, json::ErrorClass::Syntax));
    EXPECT_EQ(json.display(), "JSON error: expected value at line 1 column 1");
    // Unlike the other kinds shown here, JSON errors map to status 400.
    EXPECT_EQ(json.status(), 400);
}

TEST(AppError, DebugFormQuotesTextPayload) {
    // Quotes and the newline in the payload come back escaped inside the quoted debug argument.
    EXPECT_EQ(AppError::upstream("a \"b\"\n").debug(), R"(Upstream("a \"b\"\n"))");
    EXPECT_EQ(AppError::text(Kind::ToolExecution, "x").debug(), R"(ToolExecution("x"))");
}

TEST(AppError, BodyIsCompactSortedAndEscaped) {
    // An empty payload still keeps the prefix with its trailing space, and "code" comes before
    // "message".
    EXPECT_EQ(AppError::upstream("").body(), R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: "}})");
    // Quote, backslash and newline are escaped, while UTF-8 bytes and the slash pass through
    // unchanged.
    EXPECT_EQ(AppError::upstream("q\" b\\ n\n caf\xc3\xa9 /").body(),
              "{\"error\":{\"code\":\"UPSTREAM_ERROR\",\"message\":\"Upstream error: q\\\" b\\\\ n\\n caf\xc3\xa9 /\"}}");
    EXPECT_EQ(AppError::text(Kind::Image, "\x01").body(),
              R"({"error":{"code":"IMAGE_ERROR","message":"Image processing error: \u0001"}})");
}

TEST(ErrorChain, JoinsCausesWithArrows) {
    net::HttpError e(net::HttpErrorKind::Request, "http://u:p@127.0.0.1:9/x",
                     {"client error (Connect)", "tcp connect error: Connection refused (os error 111)"}, true);
    // The user and password in the URL are masked in the output, and the causes follow the top
    // message in the order given.
    EXPECT_EQ(net::format_error_chain(e),
              "error sending request for url (http://***@127.0.0.1:9/x) \xe2\x86\x92 client error (Connect) "
              "\xe2\x86\x92 tcp connect error: Connection refused (os error 111)");
    // A builder error with no URL and no causes prints only its own message.
    EXPECT_EQ(net::format_error_chain(net::HttpError(net::HttpErrorKind::Builder, std::nullopt, {})), "builder error");
}

}  // namespace
}  // namespace quorvell
