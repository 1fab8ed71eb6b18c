// The body of every streamed chat answer: the back end's event-stream bytes passed to the client
// as they arrive, with the usage figures of its data lines booked into the statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "server/metrics.hpp"
#include "server/server_log.hpp"

namespace quorvell {

// Rebuilds lines across chunks. A line ends at LF; a CR right before it is dropped. An unfinished
// rest longer than kMaxPending bytes is thrown away, so a back end that never ends its line
// cannot make the buffer grow without bound. What follows such a cut up to the next LF is the
// rest of the line that was cut and is skipped too: only whole lines are ever handed out, so a
// tail that happens to read as a data line is never taken for one.
class SseLineBuffer {
public:
    static constexpr std::size_t kMaxPending = 65'536;

    // Appends the chunk and calls on_line(std::string_view) for every line it completes.
    template <class OnLine>
    void feed(std::string_view chunk, OnLine&& on_line) {
        if (skipping_to_line_end_ && !skip_to_line_end(chunk)) return;
        // The bytes kept from earlier chunks hold no LF, so the search starts at the new ones.
        std::size_t search_from = pending_.size();
        pending_.append(chunk);
        std::size_t line_start = 0;
        for (std::size_t lf = pending_.find('\n', search_from); lf != std::string::npos;
             lf = pending_.find('\n', line_start)) {
            std::string_view line(pending_.data() + line_start, lf - line_start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            on_line(line);
            line_start = lf + 1;
        }
        if (pending_.size() - line_start > kMaxPending) {
            pending_.clear();
            skipping_to_line_end_ = true;
        } else {
            pending_.erase(0, line_start);
        }
    }

    std::string_view pending() const { return pending_; }

private:
    // Drops the chunk's bytes up to and including its first LF; false when it has none.
    bool skip_to_line_end(std::string_view& chunk) {
        const std::size_t lf = chunk.find('\n');
        if (lf == std::string_view::npos) return false;
        chunk.remove_prefix(lf + 1);
        skipping_to_line_end_ = false;
        return true;
    }

    std::string pending_;
    bool skipping_to_line_end_ = false;
};

class SseStream final : public net::BodyStream {
public:
    // `started` is taken now, once the back end's answer head has arrived.
    SseStream(net::ClientResponse inner, std::shared_ptr<Metrics> metrics, std::string model, bool local);

    boost::asio::awaitable<net::StreamItem> next() override;

private:
    void handle_line(std::string_view line);
    void book_usage(std::uint64_t prompt, std::uint64_t completion);
    void report_failure(const net::HttpError& error);

    SseLineBuffer line_buffer_;
    std::string model_;
    SteadyClock::time_point started_;
    net::ClientResponse inner_;
    std::shared_ptr<Metrics> metrics_;
    std::uint64_t bytes_ = 0;
    bool local_ = false;
    bool finished_ = false;
};

}  // namespace quorvell
