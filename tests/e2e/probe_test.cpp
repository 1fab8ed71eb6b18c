// The reachability probe on 127.0.0.1: reachable, refused, malformed address and time-out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "server/probe.hpp"
#include "support/raw_client.hpp"

namespace quorvell {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;

const tcp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

std::vector<log::Capture::Event> probe_once(std::string address, milliseconds limit = kProbeLimit) {
    log::Capture capture;
    asio::io_context io;
    asio::co_spawn(io, tcp_probe(std::move(address), limit), asio::detached);
    io.run();
    return capture.events();
}

TEST(TcpProbe, ReachableHostSeesAConnectionWithoutData) {
    asio::io_context peer_io;
    tcp::acceptor acceptor(peer_io, kLoopback);
    const std::uint16_t port = acceptor.local_endpoint().port();
    const auto events = probe_once(fmt::format("127.0.0.1:{}", port));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(events[0].target, "quorvell::server");
    EXPECT_EQ(events[0].message, fmt::format("TCP probe 127.0.0.1:{} \u2192 reachable", port));

    tcp::socket accepted = acceptor.accept();
    char byte;
    boost::system::error_code error;
    EXPECT_EQ(asio::read(accepted, asio::buffer(&byte, 1), error), 0u);
    EXPECT_EQ(error, asio::error::eof);
}

TEST(TcpProbe, FailuresAreOneErrorLine) {
    const std::uint16_t closed = test::refused_port();
    struct Case {
        std::string address;
        std::string message;
    };
    const Case cases[] = {
        {fmt::format("127.0.0.1:{}", closed),
         fmt::format("TCP probe 127.0.0.1:{} \u2192 unreachable: Connection refused (os error 111)", closed)},
        {fmt::format("[::1]:{}", closed), ""},  // refused, or no IPv6 loopback: either way unreachable
        {"127.0.0.1", "TCP probe 127.0.0.1 \u2192 unreachable: invalid socket address"},
        {"127.0.0.1:https", "TCP probe 127.0.0.1:https \u2192 unreachable: invalid socket address"},
        {"", "TCP probe  \u2192 unreachable: invalid socket address"},
    };
    for (const auto& c : cases) {
        const auto events = probe_once(c.address);
        ASSERT_EQ(events.size(), 1u) << c.address;
        EXPECT_EQ(events[0].level, log::Level::Error);
        if (c.message.empty()) {
            EXPECT_TRUE(events[0].message.starts_with(fmt::format("TCP probe {} \u2192 unreachable: ", c.address)))
                << events[0].message;
        } else {
            EXPECT_EQ(events[0].message, c.message);
        }
    }
}

// A listener whose accept queue is full drops further connection attempts unanswered, like a
// host whose packets are dropped.
TEST(TcpProbe, LimitRunningOutIsReportedAsTimedOut) {
    asio::io_context peer_io;
    tcp::acceptor acceptor(peer_io);
    acceptor.open(tcp::v4());
    acceptor.bind(kLoopback);
    acceptor.listen(0);
    const tcp::endpoint target = acceptor.local_endpoint();
    // Plain non-blocking connects: the first fills the queue, the rest stay unanswered.
    std::vector<int> fillers;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(target.port());
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        fillers.push_back(fd);
    }

    log::Capture capture;
    asio::io_context io;
    const std::string address = fmt::format("127.0.0.1:{}", target.port());
    spawn_tcp_probe(io.get_executor(), address, milliseconds(300));
    // Nothing is written before the probe task runs: the caller never waits for it.
    EXPECT_TRUE(capture.events().empty());
    io.run();
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(events[0].message, fmt::format("TCP probe {} \u2192 timed out (300ms)", address));
    for (int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace quorvell
