/*
 * These tests parse bind addresses with parse_socket_addr and print them back with
 * format_socket_addr. They check that numeric IPv4 and bracketed IPv6 literals, with a port from 0
 * to 65535, are accepted and shown in a normalized form. Anything else fails with one fixed error
 * message.
 */
#include "net/socket_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvell::net {
namespace {

struct ValidAddress {
    const char* text;
    const char* shown;  // the address as the start-up line writes it
};

TEST(BindAddressTest, AcceptsSocketAddressLiterals) {
    const std::vector<ValidAddress> cases = {
        {"127.0.0.1:8080", "127.0.0.1:8080"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"127.0.0.1:08080", "127.0.0.1:8080"},
        {"10.0.0.0:1", "10.0.0.0:1"},
        {"[::1]:8080", "[::1]:8080"},
        {"[::]:0", "[::]:0"},
        {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
        {"[2001:DB8::1]:443", "[2001:db8::1]:443"},
        {"[1:0:0:1:0:0:0:1]:1", "[1:0:0:1::1]:1"},
        {"[1:0:1:0:1:0:1:0]:1", "[1:0:1:0:1:0:1:0]:1"},
        {"[1:2:3:4:5:6:7::]:2", "[1:2:3:4:5:6:7:0]:2"},
        {"[::ffff:192.168.0.1]:80", "[::ffff:192.168.0.1]:80"},
        {"[64:ff9b::10.0.0.1]:9", "[64:ff9b::a00:1]:9"},
        {"[1:2:3:4:5:6:1.2.3.4]:7", "[1:2:3:4:5:6:102:304]:7"},
        {"[fe80::1%2]:80", "[fe80::1%2]:80"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_socket_addr(c.text);
        // ASSERT stops at the first refused literal, so format_socket_addr never runs on an empty
        // result.
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(format_socket_addr(*parsed), c.shown) << c.text;
    }
}

TEST(BindAddressTest, RefusesEverythingElse) {
    // Besides names, missing parts and stray whitespace, note the asymmetries. A leading zero is
    // refused in an IPv4 octet, though allowed in the port. IPv4 inside brackets is refused. An
    // embedded IPv4 after seven groups is refused, as it would make nine groups.
    const std::vector<const char*> cases = {
        "",
        "localhost:8080",
        "example.com:80",
        "127.0.0.1",
        "127.0.0.1:",
        ":8080",
        " 127.0.0.1:8080",
        "127.0.0.1:8080 ",
        "127.0.0.1 :8080",
        "127.0.0.1: 8080",
        "127.0.0.1:+80",
        "127.0.0.1:-1",
        "127.0.0.1:65536",
        "127.0.0.1:80:80",
        "256.0.0.1:80",
        "01.2.3.4:80",
        "1.2.3:80",
        "1.2.3.4.5:80",
        "0x7f.0.0.1:80",
        "+1.2.3.4:80",
        "::1:8080",
        "[::1]",
        "[::1]:",
        "[::1]8080",
        "[::1:8080",
        "::1]:8080",
        "[127.0.0.1]:80",
        "[::1%]:80",
        "[1:2:3:4:5:6:7:8:9]:80",
        "[::1::2]:80",
        "[12345::]:80",
        "[1:2:3:4:5:6:7:1.2.3.4]:80",
        "[ ::1]:80",
        "http://127.0.0.1:80",
        "127.0.0.1:8080\n",
    };
    for (const char* text : cases) {
        auto parsed = parse_socket_addr(text);
        // gtest evaluates the streamed message only when the assertion fails, that is, when parsed
        // holds a value, so *parsed is dereferenced only then.
        ASSERT_FALSE(parsed.has_value()) << '"' << text << '"' << " parsed as " << format_socket_addr(*parsed);
        // Every refusal carries the same message, whatever the cause.
        EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    }
}

}  // namespace
}  // namespace quorvell::net
