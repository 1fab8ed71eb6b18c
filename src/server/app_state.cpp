#include "server/app_state.hpp"

#include "log/fatal.hpp"

namespace quorvell {

AppState AppState::clone() const {
    auto pipeline = Pipeline::create(config.clone());
    // The same configuration built a pipeline once already; failing now is no user error.
    if (!pipeline) log::fatal_stop("Failed to clone pipeline", pipeline.error().debug());
    return AppState{
        .config = config.clone(),
        .pipeline = std::move(*pipeline),
        .http_client = http_client,
        .requests_processed = requests_processed,
        .metrics = metrics,
        .backend_slots = backend_slots,
    };
}

}  // namespace quorvell
