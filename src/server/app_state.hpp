// The application state shared by every request.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace quorvell
