// Small text helpers shared by every module: the quoted (debug) form of a text, URL masking,
// HTTP status texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvell {

// The quoted form used by debug renderings and log lines: wrapped in double quotes, `"` and `\`
// escaped with a backslash, TAB/CR/LF/NUL as \t \r \n \0, other non-printable characters as
// \u{hex}; invalid UTF-8 bytes as \x{hex}.
std::string quote_debug(std::string_view text);

// The same escapes without the surrounding quotes.
std::string escape_debug(std::string_view text);

// Where a URL's authority begins: after its scheme (a letter, then letters, digits, '+', '-' or
// '.'), the colon and any run of slashes or backslashes, as the HTTP client reads every spelling
// of a web URL (controls and blanks before it skipped, as the client trims them). Nothing for a
// text without a scheme.
std::optional<std::size_t> url_authority_start(std::string_view url);

// The authority at the start of `rest` (the text after the scheme's slashes): up to the first '/'
// (a password written without percent-encoding may hold '?' or '#', so neither ends it), the
// user information up to its last '@', the port after the host's last colon outside the
// brackets of an IPv6 literal.
struct UrlAuthority {
    std::optional<std::string_view> user_info;  // without its '@'
    std::string_view host_port;                 // the rest of the authority
    std::string_view host;                      // as written, brackets kept
    std::optional<std::string_view> port;       // after the colon; empty for "host:"
};
UrlAuthority split_url_authority(std::string_view rest);

// Replaces the user information of a URL ("user:secret@") with "***@": from where the authority
// begins up to the last '@' before the first '/'. A '?' or '#' there does not end it, since a
// password may hold one; so a URL without a path whose query holds an '@' is masked up to that
// '@' too, which hides more than needed but never less. Texts that are not URLs pass unchanged.
// Used everywhere a configured or requested URL reaches a log line, an error text or the
// statistics report.
std::string mask_url(std::string_view url);

// The standard reason phrase of an HTTP status code, or nullptr when there is none.
const char* reason_phrase(int status);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(int status);

}  // namespace quorvell
