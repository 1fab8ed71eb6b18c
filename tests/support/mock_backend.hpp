// A scripted chat back end on the product's own HTTP server, on 127.0.0.1 with an ephemeral port:
// it records every request it receives and answers each with the reply its script gives, whole or
// as a stream whose chunks come after delays or gates. It speaks HTTP as the product does; for
// answers no well-behaved server writes (cut heads, bodies broken off, exact bytes) the tests use
// RawHttpServer instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "support/gate.hpp"
#include "support/sse.hpp"

namespace quorvell::test {

// One piece of a streamed reply. A gate lets a test hold the body until it has seen what came
// before.
struct Chunk {
    Chunk(std::chrono::milliseconds wait, std::string bytes, std::shared_ptr<Gate> hold = nullptr)
        : delay(wait), data(std::move(bytes)), gate(std::move(hold)) {}

    std::chrono::milliseconds delay{0};  // waited before the chunk is written
    std::string data;
    std::shared_ptr<Gate> gate;  // when set, the chunk waits until it opens
};

struct MockReply {
    int status = 200;
    std::vector<net::Header> headers;
    std::string body;  // the whole body unless streamed
    bool streamed = false;
    std::vector<Chunk> chunks;
    bool cut = false;  // end the streamed body abnormally after the chunks
    std::chrono::milliseconds head_delay{0};

    static MockReply json(int status, std::string body);
    static MockReply sse(std::vector<Chunk> chunks, int status = 200);
};

struct Received {
    std::string method;
    std::string path;
    std::vector<net::Header> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

class MockBackend {
public:
    MockBackend();
    ~MockBackend();
    MockBackend(const MockBackend&) = delete;
    MockBackend& operator=(const MockBackend&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(std::string_view path) const;

    // Every request is answered by the script; the default answers 200 with "{}".
    void script(std::function<MockReply(const Received&)> script);
    void always(MockReply reply);

    std::vector<Received> received() const;
    // Waits (at most `limit`) until `count` requests have arrived.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Streamed bodies that have written their last item or were dropped by the peer.
    std::size_t finished_streams() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace quorvell::test
