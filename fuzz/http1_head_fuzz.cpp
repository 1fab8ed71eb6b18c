// HTTP/1.1 request heads (and whatever follows them) through the real server on 127.0.0.1.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "loopback_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorvell::fuzz::exchange({}, std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
