// The roads of a chat request. The chat handler (chat_handler.cpp) hands every request to
// exactly one of them; the first row that applies wins:
//
//   condition                        road (entry, file)                       back end
//   -------------------------------  ---------------------------------------  ---------------------
//   "stream": true                   streaming road                           local model or remote
//                                    handle_streaming, road_streaming.cpp
//   x-quorvell-bypass: true          bypass road                              remote
//                                    handle_bypass, road_bypass.cpp
//   model is llm.model               local road                               local model
//                                    forward_to_local_llm, road_local.cpp
//   fast routing fits the history    local road, with the fitted request      local model
//   anything else                    pipeline road                            remote, or the gateway
//                                    handle_with_pipeline, road_pipeline.cpp  itself
//
// Before any road the handler refuses, uncounted and without a summary line, a request that came
// back on one of the gateway's own back-end connections (508, answers.hpp) and one that finds a
// budget of the process spent (503): held bodies past their budget, or no back-end slot coming
// free in time. A request holds its back-end slot until its answer, a relayed stream included,
// has ended.
//
// Fast routing (fast_routing.hpp) is decided once for both kinds of request: the keyword intent
// is a configured fast-local one with enough confidence and the history, fitted into three
// quarters of the local context, still holds a question. It then replaces the model by llm.model
// and the messages by the fitted ones. A streaming request that it does not move stays remote.
//
// Credentials: the client's authorization goes to the remote endpoint only (bypass, pipeline
// forward, remote streams, the streaming fallback). The local model never receives it; the
// upstream leg (upstream.hpp) has no way to send it there.
//
// What each road books in the statistics (metrics.hpp) and logs (target quorvell::server):
//   streaming  the stream when it starts (record_llm_stream under llm.model, record_remote_stream
//              under the client's model, sent or not); the relay (sse_stream.hpp) books the usage
//              of whole event lines and a mid-stream break. Logs the fast-routing decision, a
//              failed send ("Local LLM stream failed", or "Stream connect failed" followed by a
//              reachability probe of the remote host), a non-2xx status, and for a local 400 the
//              body and, when it reads as a context overflow, the retry on the remote endpoint
//              under the client's own model and messages. The relay logs the end or the break.
//   bypass     record_bypass with the answer's usage (zero for a body that is not JSON), whatever
//              the status. Logs nothing.
//   local      record_llm for a JSON answer, whatever the status. Logs "Local LLM complete" or
//              "Local LLM failed"; the handler logs the non-stream fast-routing decision.
//   pipeline   logs the pipeline's verdict or its error, then by route: local_only answers by
//              itself with record_local_answer (and logs the planned commands); cached answers
//              200 with the CACHE_NOT_IMPLEMENTED body and books nothing; the remote routes, and a
//              failed pipeline with the client's request unchanged, go to the remote endpoint with
//              record_remote for a JSON answer, logging "Non-stream connect failed" when the send
//              fails. Only a successful run passes x-request-id on as x-quorvell-request-id.
// A road hands its failed-send line to the upstream leg, which writes it only while the road's
// client is still there: a call given up because the client left is no failure worth a line.
//
// Held bodies: every road receives the ledger of the client's connection (null on HTTP/1.1) and
// reads each whole answer against it (upstream.hpp), so that answers a client does not read wait
// at the back end instead of in memory.
//
// Whole answers go back with the back end's status, content-type application/json and the body
// unchanged. Every failure becomes a 502 AppError::Upstream whose text names the stage ("Failed to
// call ...", "Failed to read ..."): the local road's texts name the local LLM, the bypass and
// pipeline roads' the upstream; the streaming road says "Failed to call upstream" for a failed
// send to either back end and "Fallback to remote failed" for its fallback. Nothing is booked for
// a failed whole answer.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/app_error.hpp"
#include "net/held_bytes.hpp"
#include "net/http_server.hpp"
#include "server/answers.hpp"
#include "server/app_state.hpp"
#include "server/server_log.hpp"
#include "server/upstream.hpp"
#include "types/chat.hpp"

namespace quorvell {

// Every road yields the client's answer or an error that the chat handler turns into one.
using RoadResult = std::expected<net::ServerResponse, AppError>;

// The failure texts of the two roads that send whole requests to the remote endpoint.
inline constexpr UpstreamFailureTexts kRemoteFailureTexts{"Failed to call upstream",
                                                          "Failed to read upstream response"};

// Chooses the back end (fast routing may move the request to the local model), counts the
// stream, asks for usage in the stream when the client did not say, and answers with the back
// end's event stream passed through SseStream.
boost::asio::awaitable<RoadResult> handle_streaming(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                    std::optional<std::string> authorization,
                                                    net::AnswerLedger* ledger);

// Sends the request as it came to the remote endpoint and hands the answer back.
boost::asio::awaitable<RoadResult> handle_bypass(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                 std::optional<std::string> authorization, net::AnswerLedger* ledger);

// Sends the request, final as given, to llm.endpoint and hands the answer back.
boost::asio::awaitable<RoadResult> forward_to_local_llm(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                        net::AnswerLedger* ledger);

// Runs the pipeline and acts on its route: the gateway's own answer for local_only, the remote
// forward of the prepared messages otherwise; a failed pipeline forwards the request unchanged.
boost::asio::awaitable<RoadResult> handle_with_pipeline(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                        std::optional<std::string> authorization,
                                                        net::AnswerLedger* ledger);

}  // namespace quorvell
