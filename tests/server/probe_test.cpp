// The address that the reachability probe tries for a remote base URL.
#include "server/probe.hpp"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

TEST(ProbeAddress, KeepsTheUrlsPortAndDropsUserInformation) {
    struct Case {
        const char* url;
        const char* address;
    };
    const Case cases[] = {
        {"https://api.example.test/v1", "api.example.test:443"},
        {"https://https://api.example.test/v1", "api.example.test:443"},
        {"http://127.0.0.1:9000/v1", "127.0.0.1:9000"},
        {"https://127.0.0.1:8443", "127.0.0.1:8443"},
        {"http://[::1]:8080/v1", "[::1]:8080"},
        {"https://[::1]/v1", "[::1]:443"},
        {"https://user:secret@api.example.test/v1", "api.example.test:443"},
        {"https://user:secret@127.0.0.1:9000/v1", "127.0.0.1:9000"},
        {"https://api.example.test:/v1", "api.example.test:443"},
        {"api.example.test", "api.example.test:443"},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_address_for(c.url), c.address) << c.url;
}

}  // namespace
}  // namespace quorvell
