// The application state shared by every request, and the server that serves it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.hpp"
#include "error/app_error.hpp"
#include "net/backend_slots.hpp"
#include "net/http_client.hpp"
#include "pipeline/pipeline.hpp"
#include "server/metrics.hpp"

namespace quorvell {

struct AppState {
    Config config;
    Pipeline pipeline;
    std::shared_ptr<net::HttpClient> http_client;
    std::shared_ptr<RequestCounter> requests_processed;
    std::shared_ptr<Metrics> metrics;
    // Back-end calls running at once over the whole process; each chat request holds one.
    std::shared_ptr<net::BackendSlots> backend_slots;

    // Copies the configuration, builds a new pipeline from a second copy and shares the client,
    // the counter, the store and the slots. A pipeline that cannot be built is a fatal stop.
    AppState clone() const;
};

class Server {
public:
    // Checks the bind address, builds the pipeline, the forwarding client, the counter and the store.
    static std::expected<Server, AppError> create(Config config);
    // Logs the address, binds and serves until serving stops: listens on the awaiting coroutine's
    // executor and hands each connection to one of the workers.
    boost::asio::awaitable<std::expected<void, AppError>> run(std::vector<boost::asio::any_io_executor> workers);

    AppState state;
    boost::asio::ip::tcp::endpoint bind_addr;
};

}  // namespace quorvell
