// The routes of the gateway behind one cross-origin policy, and the small handlers answered here.
#pragma once

#include <memory>

#include "net/http_server.hpp"
#include "server/app_state.hpp"

namespace quorvell {

// The one handler for every request. OPTIONS on any path is answered by the cross-origin policy
// itself; everything else is routed by exact path (every method) and gets
// access-control-allow-origin and vary added to its answer, 404s included.
net::Handler make_router(std::shared_ptr<AppState> state);

// /health: the fixed service description.
net::ServerResponse health();
// /v1/models: the one local model.
net::ServerResponse list_models(const AppState& state);
// /stats: the statistics report.
net::ServerResponse stats(const AppState& state);

}  // namespace quorvell
