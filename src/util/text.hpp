// Small text helpers shared by every module: the quoted (debug) form of a text, URL masking,
// HTTP status texts.
#pragma once

#include <string>
#include <string_view>

namespace quorvell {

// The quoted form used by debug renderings and log lines: wrapped in double quotes, `"` and `\`
// escaped with a backslash, TAB/CR/LF/NUL as \t \r \n \0, other non-printable characters as
// \u{hex}; invalid UTF-8 bytes as \x{hex}.
std::string quote_debug(std::string_view text);

// The same escapes without the surrounding quotes.
std::string escape_debug(std::string_view text);

// Replaces the user information of a URL ("user:secret@") with "***@": everything after "://"
// up to the last '@' before the first '/'. A '?' or '#' there does not end it, since a password
// may hold one; so a URL without a path whose query holds an '@' is masked up to that '@' too,
// which hides more than needed but never less. Texts that are not URLs pass unchanged. Used
// everywhere a configured or requested URL reaches a log line, an error text or the statistics
// report.
std::string mask_url(std::string_view url);

// The standard reason phrase of an HTTP status code, or nullptr when there is none.
const char* reason_phrase(int status);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(int status);

}  // namespace quorvell
