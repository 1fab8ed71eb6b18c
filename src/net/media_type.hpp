// The media-type grammar of a content-type header (RFC 9110): type "/" subtype, then
// "; name=value" parameters with token or quoted values.
#pragma once

#include <string_view>

namespace quorvell::net {

// Whether a content-type value announces JSON: a well-formed media type application/json or
// application/<anything>+json, type and subtype compared without case, parameters allowed.
bool is_json_media_type(std::string_view value);

}  // namespace quorvell::net
