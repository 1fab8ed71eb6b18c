// The process as a user meets it: the real binary run in a temporary working folder, its exit
// code, standard output and standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/args.hpp"
#include "support/log_lines.hpp"
#include "support/raw_client.hpp"
#include "support/raw_http.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"

#ifndef QUORVELL_BINARY
#error "QUORVELL_BINARY must name the gateway binary"
#endif

namespace {

using quorvell::test::chunk;
using quorvell::test::chunked_head;
using quorvell::test::kLastChunk;
using quorvell::test::post_request;
using quorvell::test::raw_get;
using quorvell::test::raw_post;
using quorvell::test::RawClient;
using quorvell::test::RawConnection;
using quorvell::test::RawHttpServer;
using quorvell::test::RawResponse;
using quorvell::test::re_escape;
using quorvell::test::refused_port;
using quorvell::test::sse_event;
using quorvell::test::TakenPort;
using quorvell::test::TempDir;

// The working folders' names begin with this.
constexpr std::string_view kFolderPrefix = "quorvell-bin-";

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// A child process with both output streams on pipes. It is killed (by its own pid) if it is still
// running when the object goes.
class Child {
public:
    // `descriptors`, when given, is the child's descriptor limit (soft and hard alike).
    Child(const TempDir& folder, const std::vector<std::string>& args, rlim_t descriptors = 0) {
        int out_pipe[2], err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return;
        const std::string home = folder.path().string();
        const std::string xdg = (folder.path() / "xdg").string();
        std::vector<std::string> env_text = {"NO_COLOR=1", "HOME=" + home, "XDG_CONFIG_HOME=" + xdg,
                                             "PATH=/usr/bin:/bin"};
        std::vector<std::string> argv_text = {QUORVELL_BINARY};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ == 0) {
            if (descriptors > 0) {
                const rlimit limit{descriptors, descriptors};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
            }
            ::dup2(out_pipe[1], 1);
            ::dup2(err_pipe[1], 2);
            if (::chdir(home.c_str()) != 0) ::_exit(127);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
    }

    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
        if (err_fd_ >= 0) ::close(err_fd_);
    }

    // Reads both streams until they end, or until standard output holds `needle` (when given).
    // The deadline only keeps a broken build from hanging the suite.
    bool read(const std::string& needle = {}) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (out_fd_ >= 0 || err_fd_ >= 0) {
            if (!needle.empty() && outcome.out.find(needle) != std::string::npos) return true;
            std::vector<pollfd> fds;
            if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
            if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
            for (const auto& p : fds) {
                if (p.revents == 0) continue;
                char buf[4096];
                const ssize_t n = ::read(p.fd, buf, sizeof buf);
                std::string& sink = p.fd == out_fd_ ? outcome.out : outcome.err;
                int& fd = p.fd == out_fd_ ? out_fd_ : err_fd_;
                if (n <= 0) {
                    ::close(fd);
                    fd = -1;
                } else {
                    sink.append(buf, static_cast<std::size_t>(n));
                }
            }
        }
        return needle.empty() || outcome.out.find(needle) != std::string::npos;
    }

    void wait() {
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) {
            reaped_ = true;
            outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }

    // The reader of standard output goes away, as when the gateway's output is piped into a
    // program that has ended.
    void close_output() {
        if (out_fd_ >= 0) ::close(out_fd_);
        out_fd_ = -1;
    }

    // Still running, not ended by a signal or an exit.
    bool running() {
        int status = 0;
        return pid_ > 0 && !reaped_ && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    // Takes in what the child has written so far without waiting, so that a child that logs a lot
    // never blocks on a full pipe while the test is busy elsewhere.
    void pump() {
        for (int* fd : {&out_fd_, &err_fd_}) {
            std::string& sink = fd == &out_fd_ ? outcome.out : outcome.err;
            for (;;) {
                pollfd p{*fd, POLLIN, 0};
                if (*fd < 0 || ::poll(&p, 1, 0) <= 0) break;
                char buf[4096];
                const ssize_t n = ::read(*fd, buf, sizeof buf);
                if (n <= 0) break;
                sink.append(buf, static_cast<std::size_t>(n));
            }
        }
    }

    // What the child has written to standard error so far, without waiting for its end.
    std::string error_text() {
        for (;;) {
            pollfd p{err_fd_, POLLIN, 0};
            if (err_fd_ < 0 || ::poll(&p, 1, 200) <= 0) break;
            char buf[4096];
            const ssize_t n = ::read(err_fd_, buf, sizeof buf);
            if (n <= 0) break;
            outcome.err.append(buf, static_cast<std::size_t>(n));
        }
        return outcome.err;
    }

    Outcome outcome;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

Outcome run(const TempDir& folder, const std::vector<std::string>& args) {
    Child child(folder, args);
    EXPECT_TRUE(child.read()) << "the gateway did not end";
    child.wait();
    return child.outcome;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// One console line without colours: time, level, thread, target and message.
std::regex info_line(const std::string& target, const std::string& message) {
    return std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO ThreadId\(\d{2,}\) )" + target + ": " +
                      re_escape(message));
}

void expect_lines(const std::string& out, const std::vector<std::regex>& expected) {
    const auto got = lines(out);
    ASSERT_EQ(got.size(), expected.size()) << out;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(std::regex_match(got[i], expected[i])) << "line " << i << ": " << got[i];
    }
}

// Configuration that keeps every back end on a closed loopback port.
std::string config_yaml(const std::string& bind, const std::string& extra = {}) {
    return "server:\n  bind: \"" + bind + "\"\n  upstream-url: \"http://127.0.0.1:9/v1\"\n" +
           "llm:\n  endpoint: \"http://127.0.0.1:9/v1/chat/completions\"\n" + extra;
}

// Waits until the gateway on the port answers /health.
void wait_until_serving(std::uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!raw_get(port, "/health").head.starts_with("HTTP/1.1 200 ")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the gateway did not answer";
        ::usleep(20'000);
    }
}

TEST(BinaryTest, HelpAndVersionEndAtOnceWithoutConfiguration) {
    TempDir folder(kFolderPrefix);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"-V"}, "quorvell 0.1.0\n"},
        {{"--version"}, "quorvell 0.1.0\n"},
        {{"-h"}, std::string(quorvell::help_text())},
        {{"--help"}, std::string(quorvell::help_text())},
        {{"--help", "--bogus"}, std::string(quorvell::help_text())},
    };
    for (const auto& c : cases) {
        const Outcome o = run(folder, c.args);
        EXPECT_EQ(o.exit_code, 0) << c.args[0];
        EXPECT_EQ(o.out, c.out) << c.args[0];
        EXPECT_EQ(o.err, "") << c.args[0];
    }
}

TEST(BinaryTest, RejectedCommandLineExitsWith2BeforeReadingConfiguration) {
    TempDir folder(kFolderPrefix);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--foo"}, {"stray"}, {"--config"}, {"-c", "a.yaml", "-c", "b.yaml"}}) {
        const Outcome o = run(folder, args);
        EXPECT_EQ(o.exit_code, 2) << args[0];
        EXPECT_EQ(o.out, "") << args[0];
        EXPECT_NE(o.err.find("Usage: quorvell [OPTIONS]"), std::string::npos) << o.err;
    }
    EXPECT_NE(run(folder, {"--foo"}).err.find("error: unexpected argument '--foo' found"), std::string::npos);
}

TEST(BinaryTest, ConfigurationErrorsPrintOneErrorLineAndExit1) {
    TempDir folder(kFolderPrefix);
    folder.write("empty-bind.yaml", "server:\n  bind: \"\"\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        // The path is quoted inside the text, so the debug form escapes those quotes once more.
        {{}, R"(Error: NotFound("Configuration file not found: \"quorvell.yaml\". Create one from config/default.yaml"))"
             "\n"},
        {{"-c", "missing.yaml"},
         R"(Error: NotFound("Configuration file not found: \"missing.yaml\". Create one from config/default.yaml"))"
         "\n"},
        {{"--config=empty-bind.yaml"}, "Error: Validation(\"server.bind must not be empty\")\n"},
    };
    for (const auto& c : cases) {
        const Outcome o = run(folder, c.args);
        EXPECT_EQ(o.exit_code, 1) << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
    }
}

// The bind address is checked after logging is up: both start-up lines come first, the path in
// its quoted form exactly as given.
TEST(BinaryTest, HostNameBindAddressFailsAfterTheStartLines) {
    TempDir folder(kFolderPrefix);
    folder.write("odd \"dir\"/q.yaml", config_yaml("localhost:8080"));
    const Outcome o = run(folder, {"--config", "odd \"dir\"/q.yaml"});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.err, "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n");
    expect_lines(o.out, {info_line("quorvell", "Starting QUORVELL v0.1.0"),
                         info_line("quorvell", R"(Configuration loaded from: "odd \"dir\"/q.yaml")")});
}

TEST(BinaryTest, AddressInUseFailsAfterTheAddressLine) {
    TempDir folder(kFolderPrefix);
    TakenPort taken;
    ASSERT_NE(taken.port(), 0);
    const std::string address = "127.0.0.1:" + std::to_string(taken.port());
    folder.write("quorvell.yaml", config_yaml(address));
    const Outcome o = run(folder, {});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.err, "Error: Io(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" })\n");
    expect_lines(o.out, {info_line("quorvell", "Starting QUORVELL v0.1.0"),
                         info_line("quorvell", R"(Configuration loaded from: "quorvell.yaml")"),
                         info_line("quorvell::server", "Starting QUORVELL proxy server on " + address)});
}

// The command line's level wins over the file's; a text that is no filter means info.
TEST(BinaryTest, LevelFromCommandLineElseFile) {
    TempDir folder(kFolderPrefix);
    TakenPort taken;
    const std::string address = "127.0.0.1:" + std::to_string(taken.port());
    folder.write("info.yaml", config_yaml(address));
    folder.write("warn.yaml", config_yaml(address, "logging:\n  level: warn\n"));
    struct Case {
        std::vector<std::string> args;
        std::size_t lines;
    };
    const std::vector<Case> cases = {
        {{"-c", "info.yaml"}, 3},
        {{"-c", "warn.yaml"}, 0},
        {{"-c", "warn.yaml", "-l", "info"}, 3},
        {{"-c", "info.yaml", "--log-level", "warn"}, 0},
        {{"-c", "warn.yaml", "-l", "verbose"}, 3},
    };
    for (const auto& c : cases) {
        const Outcome o = run(folder, c.args);
        EXPECT_EQ(o.exit_code, 1) << o.err;
        EXPECT_EQ(lines(o.out).size(), c.lines) << c.args.back() << "\n" << o.out;
        EXPECT_EQ(o.err.rfind("Error: Io(", 0), 0u) << o.err;
    }
}

// Port 0 binds an ephemeral port; the line shows the address as configured.
TEST(BinaryTest, EphemeralPortIsLoggedAsConfigured) {
    TempDir folder(kFolderPrefix);
    folder.write("quorvell.yaml", config_yaml("127.0.0.1:0"));
    Child child(folder, {});
    const std::string line = "quorvell::server: Starting QUORVELL proxy server on 127.0.0.1:0\n";
    ASSERT_TRUE(child.read(line)) << child.outcome.out << child.outcome.err;
    EXPECT_EQ(child.outcome.err, "");
}

// With nobody reading standard output, log lines are lost, standard error says so once, and the
// gateway goes on serving.
TEST(BinaryTest, AClosedStandardOutputLosesLinesButNotTheGateway) {
    TempDir folder(kFolderPrefix);
    const std::uint16_t port = refused_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    folder.write("quorvell.yaml", config_yaml(address));
    Child child(folder, {});
    ASSERT_TRUE(child.read("Starting QUORVELL proxy server on " + address + "\n")) << child.outcome.err;
    // The line comes before the listener is bound: wait until it answers.
    wait_until_serving(port);
    child.close_output();
    // The local model is down: each request writes an error line.
    const std::string chat_body = R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})";
    for (int i = 0; i < 3; ++i) {
        const RawResponse answer = raw_post(port, "/v1/chat/completions", chat_body);
        EXPECT_TRUE(answer.head.starts_with("HTTP/1.1 502 ")) << answer.head;
    }
    const RawResponse health = raw_get(port, "/health");
    EXPECT_TRUE(health.head.starts_with("HTTP/1.1 200 ")) << health.head;
    EXPECT_TRUE(child.running());
    EXPECT_EQ(child.error_text(), "quorvell: cannot write a log line to standard output: Broken pipe\n");
}

// A gateway whose remote endpoint is its own address: each request would come back as a new
// one and go round until descriptors run out. It is refused at its first turn instead, and the
// gateway serves on.
TEST(BinaryTest, ABackEndThatNamesTheGatewayItselfEndsAtTheFirstTurn) {
    TempDir folder(kFolderPrefix);
    const std::uint16_t port = refused_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string self = "http://" + address + "/v1";
    folder.write("quorvell.yaml", "server:\n  bind: \"" + address + "\"\n  upstream-url: \"" + self +
                                      "\"\nllm:\n  endpoint: \"http://127.0.0.1:9/v1/chat/completions\"\n");
    Child child(folder, {});
    ASSERT_TRUE(child.read("Starting QUORVELL proxy server on " + address + "\n")) << child.outcome.err;
    wait_until_serving(port);
    EXPECT_TRUE(child.read("refuses them as a loop\n"));
    EXPECT_NE(child.outcome.out.find(" WARN ThreadId(01) quorvell::server: server.upstream_url (" + self +
                                     ") names the gateway's own address " + address +
                                     ": requests sent there come back to the gateway, which refuses them as a loop\n"),
              std::string::npos)
        << child.outcome.out;

    const std::string loop_body =
        R"({"error":{"code":"LOOP_ERROR","message":"Request loop: the request came back to the gateway through its )"
        R"(own back-end connection; server.upstream_url or llm.endpoint names the gateway itself"}})";
    // The bypass road relays the second turn's answer as it came.
    const RawResponse whole = raw_post(port, "/v1/chat/completions",
                                       R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})",
                                       {{"content-type", "application/json"}, {"x-quorvell-bypass", "true"}});
    EXPECT_TRUE(whole.head.starts_with("HTTP/1.1 508 Loop Detected\r\n")) << whole.head;
    EXPECT_EQ(whole.body, loop_body);
    // A stream's answer head carries the status of the second turn.
    const RawResponse streamed =
        raw_post(port, "/v1/chat/completions", R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}],"stream":true})");
    EXPECT_TRUE(streamed.head.starts_with("HTTP/1.1 508 Loop Detected\r\n")) << streamed.head;
    EXPECT_NE(streamed.body.find(loop_body), std::string::npos) << streamed.body;

    const RawResponse health = raw_get(port, "/health");
    EXPECT_TRUE(health.head.starts_with("HTTP/1.1 200 ")) << health.head;
    EXPECT_TRUE(child.running());
    child.read("Request loop refused");
    EXPECT_EQ(child.outcome.out.find("Too many open files"), std::string::npos);
}

// Every client connection keeps a descriptor for its back-end call: with 512 descriptors, 300
// streamed requests at once all complete (some wait to be accepted) and none fails to connect.
TEST(BinaryTest, ManyStreamsAgainstFewDescriptorsAllComplete) {
    constexpr int kStreams = 300;
    RawHttpServer backend([](RawConnection& c) {
        while (c.read_request()) {
            if (!c.write(chunked_head(200, {{"content-type", "text/event-stream"}}))) return;
            for (int i = 0; i < 5; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (!c.write(chunk(sse_event(R"({"choices":[{"delta":{"content":"x"}}]})")))) return;
            }
            if (!c.write(kLastChunk)) return;
        }
    });
    TempDir folder(kFolderPrefix);
    const std::uint16_t port = refused_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    folder.write("quorvell.yaml", "server:\n  bind: \"" + address +
                                      "\"\n  upstream-url: \"http://127.0.0.1:9/v1\"\nllm:\n  endpoint: \"" +
                                      backend.url("/v1/chat/completions") + "\"\n  model: \"local-q4\"\n");
    Child child(folder, {}, 512);
    ASSERT_TRUE(child.read("Starting QUORVELL proxy server on " + address + "\n")) << child.outcome.err;
    wait_until_serving(port);

    const std::string body = R"({"model":"local-q4","messages":[{"role":"user","content":"hi"}],"stream":true})";
    const std::string request = post_request(port, "/v1/chat/completions", body, {{"content-type", "application/json"}});
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<pollfd> ready;
    std::vector<std::string> answers(kStreams);
    for (int i = 0; i < kStreams; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        clients.back()->send(request);
        ready.push_back({clients.back()->fd(), POLLIN, 0});
    }
    std::size_t open = clients.size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        child.pump();
        if (::poll(ready.data(), ready.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < ready.size(); ++i) {
            if (ready[i].fd < 0 || ready[i].revents == 0) continue;
            if (clients[i]->receive_into(answers[i])) continue;
            clients[i]->close();
            ready[i].fd = -1;
            --open;
        }
    }
    clients.clear();
    int complete = 0;
    for (const auto& answer : answers) {
        if (answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("\r\n0\r\n\r\n")) ++complete;
    }
    EXPECT_EQ(complete, kStreams);
    EXPECT_TRUE(child.running());
    child.pump();
    EXPECT_EQ(child.outcome.out.find("Too many open files"), std::string::npos) << child.outcome.out;
    EXPECT_EQ(child.outcome.out.find("accept error"), std::string::npos);
    EXPECT_EQ(child.outcome.out.find("Local LLM stream failed"), std::string::npos);
}

}  // namespace
