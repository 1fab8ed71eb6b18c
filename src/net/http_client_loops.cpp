// Where a client's engines live: one per event loop, kept by a service of that loop's io_context
// (so that they go when the loop goes) and found by the loop's thread through a thread-local
// cache, without locks. A client going away reaches each of its engines through the engine's
// own loop.
#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "net/http_client_detail.hpp"
#include "net/http_client_engine.hpp"

namespace quorvell::net::detail {
namespace asio = boost::asio;

namespace {

std::atomic<std::uint64_t> next_client_id{1};

// The engines of every client on one io_context. Being a service of the io_context, it is shut
// down when the io_context is destroyed, before the reactor and the scheduler that its engines'
// sockets and timers use.
class LoopEngines final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit LoopEngines(asio::execution_context& context) : service(context) {
        // The services behind timers and curl's sockets exist before this one, so that they are
        // shut down after it.
        auto& loop = static_cast<asio::io_context&>(context);
        asio::steady_timer timer(loop);
        asio::use_service<asio::detail::reactor>(loop);
    }

    std::shared_ptr<Engine>& slot(std::uint64_t client) { return engines_[client]; }

    void forget(std::uint64_t client, const Engine* engine) {
        auto found = engines_.find(client);
        if (found != engines_.end() && found->second.get() == engine) engines_.erase(found);
    }

private:
    // The loop is going away: it will run nothing more, so each engine is shut down here and
    // taken off its client's list before the io_context becomes unusable.
    void shutdown() override {
        auto engines = std::move(engines_);
        engines_.clear();
        for (auto& [client, engine] : engines) {
            {
                auto& core = *engine->core();
                std::lock_guard lock(core.mutex);
                std::erase_if(core.engines, [&](const ClientCore::Registration& r) { return r.loop == &engine->loop(); });
            }
            engine->shut_down();
        }
    }

    std::unordered_map<std::uint64_t, std::shared_ptr<Engine>> engines_;
};

// On the engine's own loop: off the loop's list, then shut down.
void retire(Engine& engine) {
    auto hold = engine.shared_from_this();
    asio::use_service<LoopEngines>(engine.loop()).forget(engine.core()->id, &engine);
    engine.shut_down();
}

struct CachedEngine {
    std::uint64_t client;
    const asio::io_context* loop;
    std::weak_ptr<Engine> engine;  // an engine gone with its loop or its client fails to lock
};

constexpr std::size_t kCachedEngines = 16;
thread_local std::vector<CachedEngine> cached_engines;

void remember(std::uint64_t client, const asio::io_context& loop, const std::shared_ptr<Engine>& engine) {
    std::erase_if(cached_engines, [&](const CachedEngine& c) { return c.client == client && c.loop == &loop; });
    if (cached_engines.size() >= kCachedEngines) cached_engines.erase(cached_engines.begin());
    cached_engines.push_back(CachedEngine{client, &loop, engine});
}

std::expected<std::shared_ptr<Engine>, HttpError> make_engine(const std::shared_ptr<ClientCore>& core,
                                                              asio::io_context& loop) {
    auto& slot = asio::use_service<LoopEngines>(loop).slot(core->id);
    if (!slot || slot->closed()) {
        std::lock_guard lock(core->mutex);
        if (core->closed) {
            return std::unexpected(HttpError(HttpErrorKind::Request, std::nullopt,
                                             {"client error (SendRequest)", "the HTTP client was shut down"}));
        }
        slot = std::make_shared<Engine>(loop, core);
        core->engines.push_back(ClientCore::Registration{&loop, slot});
    }
    remember(core->id, loop, slot);
    return slot;
}

}  // namespace

ClientCore::ClientCore(ClientOptions options)
    : id(next_client_id.fetch_add(1, std::memory_order_relaxed)), options(options) {}

void ClientCore::close() {
    std::vector<std::shared_ptr<Engine>> here;
    {
        std::lock_guard lock(mutex);
        closed = true;
        for (auto& registration : engines) {
            if (registration.loop->get_executor().running_in_this_thread()) {
                if (auto engine = registration.engine.lock()) here.push_back(std::move(engine));
                continue;
            }
            // Under the lock: the loop cannot be destroyed meanwhile, as its engines' service
            // takes this lock to leave the list first.
            asio::post(*registration.loop, [weak = registration.engine] {
                if (auto engine = weak.lock()) retire(*engine);
            });
        }
        engines.clear();
    }
    for (auto& engine : here) retire(*engine);
}

asio::io_context* loop_of(const asio::any_io_executor& executor) {
    using LoopExecutor = asio::io_context::executor_type;
    if (const auto* plain = executor.target<LoopExecutor>()) return &plain->context();
    if (const auto* strand = executor.target<asio::strand<LoopExecutor>>()) return &strand->get_inner_executor().context();
    return nullptr;
}

std::expected<std::shared_ptr<Engine>, HttpError> engine_for(const std::shared_ptr<ClientCore>& core,
                                                             const asio::any_io_executor& executor) {
    asio::io_context* loop = loop_of(executor);
    if (!loop) {
        return std::unexpected(
            HttpError(HttpErrorKind::Builder, std::nullopt, {"the HTTP client needs an io_context event loop"}));
    }
    for (const auto& cached : cached_engines) {
        if (cached.client != core->id || cached.loop != loop) continue;
        if (auto engine = cached.engine.lock(); engine && !engine->closed()) return engine;
        break;
    }
    return make_engine(core, *loop);
}

}  // namespace quorvell::net::detail
