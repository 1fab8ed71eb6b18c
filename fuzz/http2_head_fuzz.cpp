// HTTP/2 frames after the client preface (settings, header blocks, data, resets, ...) through the
// real server on 127.0.0.1.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "loopback_server.hpp"

namespace {
constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorvell::fuzz::exchange(kClientPreface, std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
