// The one upstream leg of every chat road: a chat request written as JSON and sent to a back end,
// its answer read whole or handed over as a stream. The roads decide where a request goes and
// what its answer means; how the call is made and read is written here once, so every road sends
// the same way and meets every read failure (a broken body, one over the client's size limit)
// as a failure of the read stage.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/app_error.hpp"
#include "net/http_client.hpp"
#include "types/chat.hpp"
#include "util/function_ref.hpp"

namespace quorvell {

// Where a call goes and which credentials go with it. A target for the local model cannot
// carry the client's authorization: it is sent to the remote endpoint only.
class UpstreamTarget {
public:
    // llm.endpoint as the complete URL, without credentials.
    static UpstreamTarget local_model(const Config& config);
    // server.upstream_url followed directly by "/chat/completions", with the authorization
    // when the client gave one.
    static UpstreamTarget remote(const Config& config, std::optional<std::string> authorization);

    const std::string& url() const { return url_; }
    const std::optional<std::string>& authorization() const { return authorization_; }

private:
    UpstreamTarget(std::string url, std::optional<std::string> authorization)
        : url_(std::move(url)), authorization_(std::move(authorization)) {}

    std::string url_;
    std::optional<std::string> authorization_;
};

// The stage a call failed at: before the answer's head arrived, or while its body was read.
enum class UpstreamStage { Send, Read };

struct UpstreamFailure {
    UpstreamStage stage = UpstreamStage::Send;
    net::HttpError error;
    // The call was given up because the road was cancelled: its client went away. Nothing failed
    // that a log line or a probe should report.
    bool client_gone = false;
};

// What a road does when its call could not be sent: its own failure line (and, for a remote
// stream, the reachability probe). The upstream leg calls it only while the road's client is
// still there: a call given up because the client went away is no failure worth a line.
using SendFailureReport = FunctionRef<void(const net::HttpError&)>;

template <class T>
using UpstreamResult = std::expected<T, UpstreamFailure>;

// A whole answer: the head (status and headers) and the body bytes as received.
struct UpstreamAnswer {
    net::ClientResponse head;
    std::string body;

    int status() const { return head.status(); }
};

// A road's texts for its failures, one per stage; each becomes the 502 "<text>: <the HTTP
// client's one-line description of the failure>".
struct UpstreamFailureTexts {
    std::string_view send;
    std::string_view read;

    AppError error_for(const UpstreamFailure& failure) const;
};

AppError upstream_error(std::string_view text, const net::HttpError& error);

// Sends the request and reads the answer's body to its end, against the ledger of the client's
// connection (ClientResponse::bytes); without one only the process's held bodies count it.
boost::asio::awaitable<UpstreamResult<UpstreamAnswer>> call_upstream_whole(net::HttpClient& client,
                                                                           const UpstreamTarget& target,
                                                                           const ChatCompletionRequest& request,
                                                                           net::AnswerLedger* ledger,
                                                                           SendFailureReport report_send_failure);

// Sends the request and hands the answer over once its head has arrived; the body is the
// caller's to read (as a stream, or whole with read_upstream_body).
boost::asio::awaitable<UpstreamResult<net::ClientResponse>> call_upstream_streamed(
    net::HttpClient& client, const UpstreamTarget& target, const ChatCompletionRequest& request,
    SendFailureReport report_send_failure);

// For a road that reports no failed send of its own.
inline constexpr auto no_send_failure_line = [](const net::HttpError&) {};

// The rest of an answer's body, whole, read as call_upstream_whole reads it.
boost::asio::awaitable<UpstreamResult<std::string>> read_upstream_body(net::ClientResponse& answer,
                                                                       net::AnswerLedger* ledger);

}  // namespace quorvell
