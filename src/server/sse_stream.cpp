#include "server/sse_stream.hpp"


#include "log/log.hpp"
#include "net/cancellation.hpp"
#include "server/usage.hpp"

namespace quorvell {
namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDoneMarker = "[DONE]";

net::StreamItem end_item() { return net::StreamItem{net::StreamItem::Kind::End, {}}; }

}  // namespace

SseStream::SseStream(net::ClientResponse inner, std::shared_ptr<Metrics> metrics, std::string model, bool local)
    : model_(std::move(model)),
      started_(SteadyClock::now()),
      inner_(std::move(inner)),
      metrics_(std::move(metrics)),
      local_(local) {}

boost::asio::awaitable<net::StreamItem> SseStream::next() {
    if (finished_) co_return end_item();
    for (;;) {
        auto item = co_await inner_.next_chunk();
        if (!item) {
            finished_ = true;
            // The connection gives up the wait when its client has gone: that is no failure of
            // the back end, and the relay is about to be dropped without a word.
            if (co_await net::cancellation_requested()) co_return net::StreamItem{net::StreamItem::Kind::Error, {}};
            report_failure(item.error());
            co_return net::StreamItem{net::StreamItem::Kind::Error, {}};
        }
        if (!*item) {
            finished_ = true;
            log::info(kServerTarget, "Stream complete (model={} elapsed={:.1f}s bytes={})", model_,
                      seconds_since(started_), bytes_);
            co_return end_item();
        }
        std::string& chunk = **item;
        // An empty chunk would read as the end of a chunked body; there is nothing to pass on.
        if (chunk.empty()) continue;
        bytes_ += chunk.size();
        line_buffer_.feed(chunk, [this](std::string_view line) { handle_line(line); });
        co_return net::StreamItem{net::StreamItem::Kind::Chunk, std::move(chunk)};
    }
}

void SseStream::handle_line(std::string_view line) {
    if (!line.starts_with(kDataPrefix)) return;
    const std::string_view payload = line.substr(kDataPrefix.size());
    if (payload == kDoneMarker) return;
    if (auto usage = usage_of_stream_payload(payload)) book_usage(usage->prompt, usage->completion);
}

void SseStream::book_usage(std::uint64_t prompt, std::uint64_t completion) {
    if (local_) {
        metrics_->record_llm_stream_usage(model_, prompt, completion);
    } else {
        metrics_->record_remote_stream_usage(model_, prompt, completion);
    }
}

void SseStream::report_failure(const net::HttpError& error) {
    log::error(kServerTarget, "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
               model_, seconds_since(started_), bytes_, error.is_connect(), error.is_timeout(),
               net::format_error_chain(error));
    metrics_->record_stream_mid_error();
}

}  // namespace quorvell
