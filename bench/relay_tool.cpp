// The two ends of the stream-relay benchmark, on 127.0.0.1 only.
//
//   relay_tool serve <interval-ms> <chunks>
//       An event-stream back end: prints its port, then answers every POST with a chunked
//       event stream of <chunks> data lines, one every <interval-ms> (each stream at a phase of
//       its own), each carrying the monotonic time at which it was written
//       ("data: {"t":<ns>,"i":<n>}").
//   relay_tool measure <port> <streams> <body>
//       Opens <streams> connections at once, POSTs <body> on each and reads the streams to
//       their end; prints how long each data line took from being written to being read
//       (median, p90, p99 in microseconds) and how many streams ended regularly.
//
// A few threads with an epoll each on both sides, so that the figures are the relay's and not the
// tool's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Threads on each side: one would become the bottleneck at a thousand streams.
constexpr int kThreads = 4;

// CLOCK_MONOTONIC is one clock for the whole host, so a time stamped by serve can be subtracted
// from one read by measure; e.g. 2 s and 500 ns give 2'000'000'500.
std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ORs O_NONBLOCK into the current flags, keeping the others.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Turns off Nagle's algorithm, so each small event frame leaves at once instead of waiting to be
// coalesced, which would add to the measured latency.
void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// ---- serve ----------------------------------------------------------------------------------

struct Stream {
    int fd = -1;
    // Received bytes; only read until the request is complete.
    std::string in;
    // Bytes not yet taken by send; kept across events until the socket drains.
    std::string out;
    bool streaming = false;
    int sent = 0;
    // Monotonic time in ns at which the next data line is due.
    std::int64_t next_due = 0;
    // Set once the terminal chunk is queued: no more lines are written, and the fd is closed as
    // soon as out is empty.
    bool closing = false;
};

// Stops at the first send that returns zero or less (EAGAIN or an error); what is left stays in
// out for the next writable edge or tick. MSG_NOSIGNAL turns a write to a closed peer into an
// error instead of SIGPIPE.
void flush(Stream& s) {
    while (!s.out.empty()) {
        ssize_t n = ::send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        s.out.erase(0, static_cast<std::size_t>(n));
    }
}

// A request is complete once its head and its declared body have arrived.
bool request_complete(const std::string& in) {
    auto head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::size_t length = 0;
    std::string head = in.substr(0, head_end);
    // The head is lowercased so the header name matches in any case.
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = head.find("content-length:");
    // 15 is the length of "content-length:"; strtoull skips the spaces after it. Without the
    // header the length stays 0 and the head alone completes the request; e.g. head_end 100 with
    // length 50 needs 154 bytes.
    if (at != std::string::npos) length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
    return in.size() >= head_end + 4 + length;
}

// One listener per thread on the same port (SO_REUSEPORT): the kernel spreads the streams, and
// no single thread of the tool becomes the bottleneck of the measurement.
int listen_on(std::uint16_t port) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // SO_REUSEPORT has to be set on every listener before bind for them to share the port.
    setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr = loopback(port);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4096) != 0) {
        std::perror("listen");
        return -1;
    }
    // Non-blocking, so the accept loop can drain pending connections until accept fails.
    set_nonblocking(listener);
    return listener;
}

void serve_loop(int listener, int interval_ms, int chunks, std::int64_t phase_seed);

int serve(int interval_ms, int chunks) {
    // Port 0 lets the kernel pick a port; getsockname then reads it back, and the other listeners
    // bind to that same port.
    int first = listen_on(0);
    if (first < 0) return 1;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(first, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);
    std::vector<std::thread> threads;
    for (int t = 1; t < kThreads; ++t) {
        int listener = listen_on(port);
        if (listener < 0) return 1;
        // Each thread gets its own listener, epoll and stream map, and its index as phase seed;
        // the threads share no state.
        threads.emplace_back([=] { serve_loop(listener, interval_ms, chunks, t); });
    }
    // Printed and flushed only after every listener is bound, so a reader of stdout can connect at
    // once and have its connections spread over all threads.
    std::printf("%u\n", port);
    std::fflush(stdout);
    serve_loop(first, interval_ms, chunks, 0);
    for (auto& thread : threads) thread.join();
    return 0;
}

void serve_loop(int listener, int interval_ms, int chunks, std::int64_t phase_seed) {
    int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::unordered_map<int, std::unique_ptr<Stream>> streams;
    // Counts the streams started by this thread, beginning at its seed, to give each one a phase
    // offset.
    std::int64_t started = phase_seed;
    const std::int64_t interval = static_cast<std::int64_t>(interval_ms) * 1'000'000;
    std::vector<epoll_event> events(1024);

    for (;;) {
        std::int64_t now = now_ns();
        // The wait ends at the nearest due line among live streams, and is never longer than one
        // interval.
        std::int64_t wait_ns = interval;
        for (auto& [fd, s] : streams) {
            if (s->streaming && !s->closing) wait_ns = std::min(wait_ns, std::max<std::int64_t>(0, s->next_due - now));
        }
        // Rounded up to whole milliseconds so the wait does not end before a line is due; e.g. 2.3
        // ms waits 3 ms, and 0 returns at once.
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), static_cast<int>((wait_ns + 999'999) / 1'000'000));
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                for (;;) {
                    int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                    if (c < 0) break;
                    set_nodelay(c);
                    auto s = std::make_unique<Stream>();
                    s->fd = c;
                    epoll_event cev{};
                    // Edge-triggered, with EPOLLOUT so a socket that becomes writable again wakes
                    // the loop to flush; this needs the read loop below to drain until EAGAIN.
                    cev.events = EPOLLIN | EPOLLOUT | EPOLLET;
                    cev.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    streams.emplace(c, std::move(s));
                }
                continue;
            }
            auto it = streams.find(fd);
            // An fd closed earlier in this batch of events is skipped.
            if (it == streams.end()) continue;
            Stream& s = *it->second;
            char buffer[16384];
            bool gone = false;
            for (;;) {
                ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
                if (r > 0) {
                    s.in.append(buffer, static_cast<std::size_t>(r));
                    continue;
                }
                // r == 0 is the peer's close; any error other than EAGAIN also drops the stream.
                if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) gone = true;
                break;
            }
            if (!s.streaming && request_complete(s.in)) {
                s.streaming = true;
                // Streams that start together would write in lockstep, one burst of every
                // stream's event each interval; real streams drift apart. Each is given its own
                // phase within the interval, so the relay is measured, not the burst's queue.
                s.next_due = now_ns() + interval + (started++ * 7'919'000) % interval;
                // Chunked, so each data line goes out as a chunk of its own and the end is a
                // zero-size chunk.
                s.out += "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
            }
            flush(s);
            // The closing case covers a stream whose last bytes drained on a writable event.
            if (gone || (s.closing && s.out.empty())) {
                ::close(fd);
                streams.erase(it);
            }
        }
        now = now_ns();
        std::vector<int> done;
        // Each due stream gets at most one line per pass; next_due advances by a whole interval,
        // so the schedule keeps to the first due time instead of drifting with lateness.
        for (auto& [fd, s] : streams) {
            if (!s->streaming || s->closing || s->next_due > now) continue;
            char line[128];
            int body = std::snprintf(line, sizeof line, "data: {\"t\":%lld,\"i\":%d}\n\n",
                                     static_cast<long long>(now_ns()), s->sent);
            char frame[160];
            // The chunk size is the line's length in hex; e.g. a 30-byte line becomes "1e\r\n" +
            // line + "\r\n".
            int framed = std::snprintf(frame, sizeof frame, "%x\r\n%s\r\n", body, line);
            s->out.append(frame, static_cast<std::size_t>(framed));
            s->next_due += interval;
            if (++s->sent == chunks) {
                s->out += "0\r\n\r\n";
                s->closing = true;
            }
            flush(*s);
            // Closed fds are collected and erased after the loop, since erasing during the
            // range-for would invalidate its iterator.
            if (s->closing && s->out.empty()) done.push_back(fd);
        }
        for (int fd : done) {
            ::close(fd);
            streams.erase(fd);
        }
    }
}

// ---- measure --------------------------------------------------------------------------------

struct Reader {
    int fd = -1;
    // Raw received bytes: the head, then the chunked body still to decode.
    std::string data;
    bool head_done = false;
    std::size_t at = 0;  // parse position in the de-chunked body
    std::string body;
    bool finished = false;
    // Set only when the terminal chunk was read, as opposed to a close or error.
    bool complete = false;
};

// Consumes whole chunks from `data`; returns false when the terminal chunk was read.
bool dechunk(Reader& r) {
    // The size line is read as hex from the start of data, and a chunk is taken only once its data
    // and trailing CRLF are all there; e.g. "1e\r\n", 30 bytes and "\r\n" consume 36 bytes.
    for (;;) {
        auto eol = r.data.find("\r\n");
        if (eol == std::string::npos) return true;
        std::size_t size = std::strtoull(r.data.c_str(), nullptr, 16);
        if (r.data.size() < eol + 2 + size + 2) return true;
        if (size == 0) return false;
        r.body.append(r.data, eol + 2, size);
        r.data.erase(0, eol + 2 + size + 2);
    }
}

void take_lines(Reader& r, std::vector<double>& latencies_us) {
    for (;;) {
        auto eol = r.body.find('\n', r.at);
        if (eol == std::string::npos) break;
        // Blank separator lines hold no "t" and only advance at; the latency is the read time
        // minus the writer's stamp, in microseconds.
        auto t = r.body.find("\"t\":", r.at);
        if (t != std::string::npos && t < eol) {
            long long sent = std::strtoll(r.body.c_str() + t + 4, nullptr, 10);
            latencies_us.push_back(static_cast<double>(now_ns() - sent) / 1000.0);
        }
        r.at = eol + 1;
    }
    // Consumed text is cut away only after 64 KiB, which bounds the body on long streams without
    // an erase for every line.
    if (r.at > 65536) {
        r.body.erase(0, r.at);
        r.at = 0;
    }
}

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    // Takes the element at floor(p * (n - 1)); e.g. n = 1001 and p = 0.99 give k = 990.
    // nth_element reorders values, and each call selects its rank anew on the reordered vector.
    std::size_t k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

struct Measured {
    std::vector<double> latencies;
    int complete = 0;
    bool failed = false;
};

void measure_some(std::uint16_t port, int count, const std::string& body, Measured& out) {
    std::string request = "POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                          "content-length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    int ep = epoll_create1(0);
    std::unordered_map<int, std::unique_ptr<Reader>> readers;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::perror("connect");
            out.failed = true;
            return;
        }
        set_nodelay(fd);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Non-blocking only after the request is sent, so that send may block until the whole
        // request is written.
        set_nonblocking(fd);
        auto r = std::make_unique<Reader>();
        r->fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        readers.emplace(fd, std::move(r));
    }
    std::vector<double>& latencies = out.latencies;
    int open = count;
    int& complete = out.complete;
    std::vector<epoll_event> events(1024);
    while (open > 0) {
        // 30 s without any event ends the wait; streams still open then stay out of the complete
        // count.
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 30'000);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            Reader& r = *readers[events[i].data.fd];
            if (r.finished) continue;
            char buffer[16384];
            bool ended = false;
            for (;;) {
                ssize_t got = ::recv(r.fd, buffer, sizeof buffer, 0);
                if (got > 0) {
                    r.data.append(buffer, static_cast<std::size_t>(got));
                    continue;
                }
                if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
                break;
            }
            if (!r.head_done) {
                auto head_end = r.data.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    r.head_done = true;
                    r.data.erase(0, head_end + 4);
                }
            }
            // Until the head has been cut away, no chunk is decoded and more stays true.
            bool more = !r.head_done || dechunk(r);
            take_lines(r, latencies);
            if (!more) {
                r.complete = true;
                ended = true;
            }
            if (ended) {
                r.finished = true;
                // A stream ended by close or error is finished but not counted as complete.
                complete += r.complete ? 1 : 0;
                --open;
                ::close(r.fd);
            }
        }
    }
}

int measure(std::uint16_t port, int count, const std::string& body) {
    std::vector<Measured> parts(static_cast<std::size_t>(kThreads));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Spreads the remainder over the first threads; e.g. 10 streams on 4 threads give 3, 3, 2,
        // 2.
        const int share = count / kThreads + (t < count % kThreads ? 1 : 0);
        // Each thread writes only its own element of parts, and the results are read only after
        // every join, so no lock is needed.
        threads.emplace_back([&, t, share] { measure_some(port, share, body, parts[static_cast<std::size_t>(t)]); });
    }
    for (auto& thread : threads) thread.join();
    std::vector<double> latencies;
    int complete = 0;
    for (auto& part : parts) {
        // A connect failure in any thread makes the run fail without printing figures.
        if (part.failed) return 1;
        latencies.insert(latencies.end(), part.latencies.begin(), part.latencies.end());
        complete += part.complete;
    }
    std::printf("streams %d complete %d lines %zu median_us %.1f p90_us %.1f p99_us %.1f\n", count, complete,
                latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.9), percentile(latencies, 0.99));
    // The exit status is 0 only if every stream reached its terminal chunk.
    return complete == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for non-numeric arguments; the request body is taken as given from the command
    // line.
    if (argc == 4 && std::strcmp(argv[1], "serve") == 0) return serve(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "measure") == 0) {
        return measure(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), argv[4]);
    }
    std::fprintf(stderr, "usage: relay_tool serve <interval-ms> <chunks> | measure <port> <streams> <body>\n");
    return 2;
}
