/*
 * Scans the headers in order, comparing names without regard to case; the first match wins, later
 * duplicates are ignored.
 */
#include "net/http_message.hpp"

#include "util/ascii.hpp"

namespace quorvell::net {

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& header : headers) {
        // The view points into the stored value, so it lives only as long as that header.
        if (ascii_iequals(header.name, name)) return std::string_view(header.value);
    }
    return std::nullopt;
}

}  // namespace quorvell::net
