/*
 * Reads socket address literals into Asio TCP endpoints and writes endpoints back as text.
 * AddrParser keeps the text and a read position; each step runs inside atomically, which puts the
 * position back when the step fails, so alternatives can be tried from the same place. socket_addr
 * tries the IPv4 form and then the bracketed IPv6 form, and accepts only when the whole text is
 * used. For output, format_ipv6 builds the compressed IPv6 text and format_socket_addr adds
 * brackets, the scope and the port.
 */
#include "net/socket_address.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include <fmt/format.h>

namespace quorvell::net {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using boost::asio::ip::tcp;

// A socket address literal reader with the usual grammar: every step either succeeds and consumes
// its text or fails and consumes nothing.
class AddrParser {
public:
    // Only a view is kept, so the parsed text must outlive the parser.
    explicit AddrParser(std::string_view text) : text_(text) {}

    std::optional<tcp::endpoint> socket_addr() {
        // A failed IPv4 attempt restores pos_ to 0, so the IPv6 attempt starts from the beginning.
        std::optional<tcp::endpoint> result = atomically([&] { return socket_addr_v4(); });
        if (!result) result = atomically([&] { return socket_addr_v6(); });
        if (pos_ != text_.size()) return std::nullopt;
        return result;
    }

private:
    template <class F>
    std::invoke_result_t<F&> atomically(F inner) {
        const std::size_t saved = pos_;
        auto result = inner();
        if (!result) pos_ = saved;
        return result;
    }

    // Empty at the end of the text, so comparisons with a character there are false.
    std::optional<char> peek() const {
        if (pos_ >= text_.size()) return std::nullopt;
        return text_[pos_];
    }

    bool read_given(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }

    // Letters of either case map to 10 through 35; values at or above the radix are rejected, so
    // 'g' fails in radix 16 and every letter fails in radix 10.
    static std::optional<unsigned> digit_value(char c, unsigned radix) {
        unsigned value = 0;
        if (c >= '0' && c <= '9') value = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'z') value = static_cast<unsigned>(c - 'a') + 10;
        else if (c >= 'A' && c <= 'Z') value = static_cast<unsigned>(c - 'A') + 10;
        else return std::nullopt;
        if (value >= radix) return std::nullopt;
        return value;
    }

    // Digits in `radix` up to `max_value`; no sign is accepted. Without `allow_zero_prefix`, a
    // number of several digits must not start with 0 (no octal-looking octets).
    std::optional<std::uint64_t> read_number(unsigned radix, std::optional<std::size_t> max_digits,
                                             bool allow_zero_prefix, std::uint64_t max_value) {
        return atomically([&]() -> std::optional<std::uint64_t> {
            const bool leading_zero = peek() == '0';
            std::uint64_t result = 0;
            std::size_t digits = 0;
            while (auto c = peek()) {
                auto digit = digit_value(*c, radix);
                if (!digit) break;
                ++pos_;
                result = result * radix + *digit;
                // Checking after each digit keeps the arithmetic in range: result is at most
                // 0xFFFFFFFF before the multiply, and times 16 plus 15 still fits in 64 bits.
                if (result > max_value) return std::nullopt;
                ++digits;
                // Counted after the digit is consumed: a hex group "00000" reaches 5 digits and
                // fails.
                if (max_digits && digits > *max_digits) return std::nullopt;
            }
            if (digits == 0) return std::nullopt;
            if (!allow_zero_prefix && leading_zero && digits > 1) return std::nullopt;
            return result;
        });
    }

    template <class F>
    std::invoke_result_t<F&> read_separator(char separator, std::size_t index, F inner) {
        return atomically([&]() -> decltype(inner()) {
            if (index > 0 && !read_given(separator)) return std::nullopt;
            return inner();
        });
    }

    std::optional<std::array<unsigned char, 4>> ipv4_addr() {
        return atomically([&]() -> std::optional<std::array<unsigned char, 4>> {
            std::array<unsigned char, 4> octets{};
            for (std::size_t i = 0; i < octets.size(); ++i) {
                auto octet = read_separator('.', i, [&] { return read_number(10, 3, false, 255); });
                if (!octet) return std::nullopt;
                octets[i] = static_cast<unsigned char>(*octet);
            }
            return octets;
        });
    }

    struct Groups {
        std::size_t count = 0;
        bool ended_with_ipv4 = false;
    };

    // Reads up to groups.size() colon-separated hex groups; an embedded IPv4 address may stand
    // for the last two.
    Groups read_groups(std::span<std::uint16_t> groups) {
        const std::size_t limit = groups.size();
        for (std::size_t i = 0; i < limit; ++i) {
            if (i + 1 < limit) {
                auto v4 = read_separator(':', i, [&] { return ipv4_addr(); });
                if (v4) {
                    // The IPv4 octets fill two groups in network order: 192.168 becomes 0xC0A8.
                    groups[i] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
                    groups[i + 1] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
                    return {i + 2, true};
                }
            }
            auto group = read_separator(':', i, [&] { return read_number(16, 4, true, 0xFFFF); });
            // The count of groups read so far; the failed separator has been given back.
            if (!group) return {i, false};
            groups[i] = static_cast<std::uint16_t>(*group);
        }
        return {limit, false};
    }

    std::optional<std::array<std::uint16_t, 8>> ipv6_addr() {
        return atomically([&]() -> std::optional<std::array<std::uint16_t, 8>> {
            std::array<std::uint16_t, 8> head{};
            const Groups head_groups = read_groups(head);
            // All eight groups are present, so no "::" may appear.
            if (head_groups.count == 8) return head;
            // An embedded IPv4 address must come last, so a "::" after it is not allowed.
            if (head_groups.ended_with_ipv4) return std::nullopt;
            // For "fe80::1", the head reads fe80 and gives back the ':' of its failed second
            // group, so both colons are read here.
            if (!read_given(':') || !read_given(':')) return std::nullopt;
            std::array<std::uint16_t, 7> tail{};
            // The "::" stands for at least one zero group. For "fe80::1" the limit is 8-(1+1)=6,
            // and with 7 head groups the limit is 0, which still allows a trailing "::".
            const std::size_t limit = 8 - (head_groups.count + 1);
            const Groups tail_groups = read_groups(std::span(tail).first(limit));
            // The tail goes to the end of head and the groups between stay zero: in "fe80::1" the
            // 1 lands in group 7.
            std::copy_n(tail.begin(), tail_groups.count, head.end() - static_cast<std::ptrdiff_t>(tail_groups.count));
            return head;
        });
    }

    std::optional<std::uint16_t> port() {
        return atomically([&]() -> std::optional<std::uint16_t> {
            if (!read_given(':')) return std::nullopt;
            // No digit limit and leading zeros are allowed, but the value is capped at 65535, so
            // "80000" fails.
            auto number = read_number(10, std::nullopt, true, 0xFFFF);
            if (!number) return std::nullopt;
            return static_cast<std::uint16_t>(*number);
        });
    }

    std::optional<std::uint32_t> scope_id() {
        return atomically([&]() -> std::optional<std::uint32_t> {
            // Only a numeric scope is accepted, up to the 32-bit maximum.
            if (!read_given('%')) return std::nullopt;
            auto number = read_number(10, std::nullopt, true, std::numeric_limits<std::uint32_t>::max());
            if (!number) return std::nullopt;
            return static_cast<std::uint32_t>(*number);
        });
    }

    std::optional<tcp::endpoint> socket_addr_v4() {
        auto ip = ipv4_addr();
        if (!ip) return std::nullopt;
        auto p = port();
        if (!p) return std::nullopt;
        return tcp::endpoint(address_v4(*ip), *p);
    }

    std::optional<tcp::endpoint> socket_addr_v6() {
        if (!read_given('[')) return std::nullopt;
        auto ip = ipv6_addr();
        if (!ip) return std::nullopt;
        // With no scope, 0 is used; format_socket_addr then prints none, so the text round-trips.
        const std::uint32_t scope = scope_id().value_or(0);
        if (!read_given(']')) return std::nullopt;
        auto p = port();
        if (!p) return std::nullopt;
        address_v6::bytes_type bytes{};
        for (std::size_t i = 0; i < ip->size(); ++i) {
            // Each group is split into bytes, high byte first.
            bytes[2 * i] = static_cast<unsigned char>((*ip)[i] >> 8);
            bytes[2 * i + 1] = static_cast<unsigned char>((*ip)[i] & 0xFF);
        }
        return tcp::endpoint(address_v6(bytes, scope), *p);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The canonical text of an IPv6 address: lower-case hex, the first longest run of two or more
// zero groups written as "::", an IPv4-mapped address as ::ffff:a.b.c.d.
std::string format_ipv6(const address_v6& address) {
    // Example: 2001:db8:0:0:1:0:0:1 has two zero runs of length 2; the strict > keeps the first,
    // which gives "2001:db8::1:0:0:1".
    const auto bytes = address.to_bytes();
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < groups.size(); ++i) {
        groups[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    }
    // Mapped addresses are handled before compression and never get "::" folding of their own.
    if (address.is_v4_mapped()) {
        return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
    }
    std::size_t best_start = 0, best_len = 0, run_start = 0, run_len = 0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (groups[i] != 0) {
            run_len = 0;
            continue;
        }
        if (run_len == 0) run_start = i;
        ++run_len;
        if (run_len > best_len) {
            best_start = run_start;
            best_len = run_len;
        }
    }
    auto join = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) {
            if (i > from) out += ':';
            out += fmt::format("{:x}", groups[i]);
        }
        return out;
    };
    // A single zero group stays as "0" and is not compressed.
    if (best_len < 2) return join(0, groups.size());
    // For the all-zero address both joins are empty, which yields "::".
    return join(0, best_start) + "::" + join(best_start + best_len, groups.size());
}

}  // namespace

std::expected<tcp::endpoint, std::string> parse_socket_addr(std::string_view text) {
    AddrParser parser(text);
    if (auto endpoint = parser.socket_addr()) return *endpoint;
    // The error text is the same wherever the parse failed.
    return std::unexpected(std::string("invalid socket address syntax"));
}

std::string format_socket_addr(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), endpoint.port());
    const address_v6 v6 = address.to_v6();
    // A zero scope is omitted.
    if (v6.scope_id() == 0) return fmt::format("[{}]:{}", format_ipv6(v6), endpoint.port());
    return fmt::format("[{}%{}]:{}", format_ipv6(v6), v6.scope_id(), endpoint.port());
}

}  // namespace quorvell::net
