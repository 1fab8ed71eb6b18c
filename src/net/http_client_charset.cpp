// Decoding an answer's body to UTF-8 by the charset its content type names.
#include <algorithm>
#include <array>
#include <cstdint>

#include "net/http_client.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace quorvell::net {
namespace {

// The four decodings this file knows; a missing or unrecognised label always ends up as Utf8.
enum class Charset { Utf8, Windows1252, Utf16Le, Utf16Be };

// Appended in place of a broken UTF-16 sequence or a trailing odd byte.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// windows-1252 at 0x80..0x9F; the five unassigned bytes map to the C1 controls.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Returns a lowered copy with blanks trimmed from both ends, so " Latin1 " compares equal to the
// table entry "latin1".
std::string lower_trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return ascii_lower_copy(text);
}

// The labels browsers accept for the encodings decoded here; anything else reads as UTF-8.
Charset charset_for_label(std::string_view label) {
    static constexpr std::string_view kWindows1252[] = {
        "ansi_x3.4-1968", "ascii",   "cp1252",      "cp819",           "csisolatin1", "ibm819",
        "iso-8859-1",     "iso-ir-100", "iso8859-1", "iso88591",       "iso_8859-1",  "iso_8859-1:1987",
        "l1",             "latin1",  "us-ascii",    "windows-1252",    "x-cp1252",
    };
    static constexpr std::string_view kUtf16Le[] = {
        "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le",
    };
    static constexpr std::string_view kUtf16Be[] = {"unicodefffe", "utf-16be"};
    // An empty label matches no table, so it falls through to Utf8.
    std::string key = lower_trimmed(label);
    // The lists are searched in order: Windows1252, then Utf16Le, then Utf16Be.
    auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), key) != std::end(list); };
    if (in(kWindows1252)) return Charset::Windows1252;
    // "utf-16" with no byte order mark is read as little-endian.
    if (in(kUtf16Le)) return Charset::Utf16Le;
    if (in(kUtf16Be)) return Charset::Utf16Be;
    return Charset::Utf8;
}

// The charset parameter of a media type ("text/plain; charset=\"latin1\""), if any.
std::string_view charset_parameter(std::string_view content_type) {
    // pos is always the absolute index of the ';' that opens the parameter being examined.
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        std::size_t next = rest.find(';');
        std::string_view param = rest.substr(0, next);
        auto eq = param.find('=');
        // A parameter without '=' is skipped; the name is matched case-insensitively, and the
        // first charset parameter wins.
        if (eq != std::string_view::npos && lower_trimmed(param.substr(0, eq)) == "charset") {
            std::string_view value = trim_blanks(param.substr(eq + 1));
            // Quotes are removed only when both ends carry one. The result is a view into
            // content_type, so it lives only as long as that text.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return value;
        }
        // next is relative to rest. For "text/plain; a=b; charset=x", pos 10 gives next 4, so the
        // following ';' sits at 10 + 1 + 4 = 15.
        pos = next == std::string_view::npos ? next : pos + 1 + next;
    }
    return {};
}

std::string decode_windows1252(std::string_view bytes) {
    std::string out;
    // Bytes from 0x80 up grow to two or three UTF-8 bytes, so this reserve is a guess, not a
    // bound.
    out.reserve(bytes.size() + bytes.size() / 4);
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else if (b < 0xA0) {
            quorvell::append_utf8(out, kWindows1252High[b - 0x80]);
        } else {
            // Bytes 0xA0..0xFF have the same value as their code point.
            quorvell::append_utf8(out, b);
        }
    }
    return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    // The caller guarantees that i + 1 is in range.
    auto unit = [&](std::size_t i) -> char16_t {
        auto a = static_cast<unsigned char>(bytes[i]);
        auto b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
    };
    std::size_t i = 0;
    while (i + 1 < bytes.size()) {
        char16_t u = unit(i);
        i += 2;
        if (u < 0xD800 || u > 0xDFFF) {
            quorvell::append_utf8(out, u);
            continue;
        }
        // A high surrogate followed by a low one forms one code point. For D83D DE00: 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (u <= 0xDBFF && i + 1 < bytes.size()) {
            char16_t low = unit(i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 2;
                quorvell::append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00));
                continue;
            }
        }
        // A lone low surrogate, or a high surrogate with no low one after it, yields one
        // replacement. A unit that is not a low surrogate stays unconsumed and is decoded on the
        // next pass.
        out += kReplacement;
    }
    if (i < bytes.size()) out += kReplacement;  // an odd byte at the end
    return out;
}

}  // namespace


std::string decode_text(std::string_view bytes, std::string_view content_type) {
    // A byte order mark overrides the content type's charset and is dropped from the output.
    if (bytes.starts_with("\xEF\xBB\xBF")) return quorvell::utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
    // Without a byte order mark the charset label decides, and a missing parameter reads as UTF-8.
    switch (charset_for_label(charset_parameter(content_type))) {
        case Charset::Windows1252: return decode_windows1252(bytes);
        case Charset::Utf16Le: return decode_utf16(bytes, false);
        case Charset::Utf16Be: return decode_utf16(bytes, true);
        case Charset::Utf8: break;
    }
    return quorvell::utf8_lossy(bytes);
}

}  // namespace quorvell::net
