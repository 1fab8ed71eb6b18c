// The curl side of the client: setting up an easy handle, the header and body callbacks with
// their flow control, and the thread that drives the multi handle.
#include <algorithm>
#include <cctype>
#include <climits>

#include "net/http_client_detail.hpp"

namespace quorvell::net::detail {
namespace {

// The engine whose thread this is, while it runs a round; wakes are then deferred to its end.
thread_local Engine* round_engine = nullptr;

constexpr long kMaxKeepaliveSeconds = 32767;  // the largest idle time Linux accepts

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return ascii_iequals(h.name, name); });
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Milliseconds for curl's time-outs; 0 (curl's "no limit") for values curl cannot hold.
long timeout_ms(std::chrono::seconds value) {
    constexpr long long kMaxSeconds = INT_MAX / 1000;
    if (value.count() > kMaxSeconds) return 0;
    return static_cast<long>(value.count() * 1000);
}

long clamp_seconds(std::chrono::seconds value, long max) {
    if (value.count() < 0) return 0;
    return value.count() > max ? max : static_cast<long>(value.count());
}

bool fires_first(const ClientOptions& options) {
    if (!options.connect_timeout) return false;
    long connect = timeout_ms(*options.connect_timeout);
    if (connect == 0) return false;
    if (!options.timeout) return true;
    long overall = timeout_ms(*options.timeout);
    return overall == 0 || connect <= overall;
}

// Adds what the caller gave, and blanks the headers curl would otherwise add by itself: nothing
// goes out that the caller did not ask for, apart from Host and Content-Length.
curl_slist* build_header_list(const std::vector<Header>& headers) {
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    };
    for (const auto& header : headers) {
        auto value = trim_ows(header.value);
        // "name;" is curl's way to send a header with an empty value ("name:" would remove it).
        std::string line = value.empty() ? header.name + ";" : header.name + ": " + std::string(value);
        if (!append(line)) {
            curl_slist_free_all(list);
            return nullptr;
        }
    }
    for (const char* implicit : {"Accept", "Expect", "Content-Type"}) {
        if (has_header(headers, implicit)) continue;
        if (!append(std::string(implicit) + ":")) {
            curl_slist_free_all(list);
            return nullptr;
        }
    }
    return list;
}

HttpError setup_error(std::string_view what) {
    return HttpError(HttpErrorKind::Builder, std::nullopt, {std::string(what)});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Transfer

Transfer::Transfer(std::string url, std::weak_ptr<Engine> engine) : url_(std::move(url)), engine_(std::move(engine)) {}

Transfer::~Transfer() {
    if (easy_) curl_easy_cleanup(easy_);
    if (header_list_) curl_slist_free_all(header_list_);
}

std::expected<std::shared_ptr<Transfer>, HttpError> Transfer::create(ClientRequest request, std::string url,
                                                                     const ClientOptions& options,
                                                                     std::weak_ptr<Engine> engine) {
    std::shared_ptr<Transfer> t(new Transfer(std::move(url), std::move(engine)));
    t->easy_ = curl_easy_init();
    if (!t->easy_) return std::unexpected(setup_error("failed to create a transfer"));
    t->header_list_ = build_header_list(request.headers);
    if (!t->header_list_) return std::unexpected(setup_error("failed to build the request headers"));
    t->body_ = std::move(request.body);
    t->connect_timeout_first_ = fires_first(options);

    CURL* e = t->easy_;
    bool ok = curl_easy_setopt(e, CURLOPT_URL, t->url_.c_str()) == CURLE_OK;
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer_);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list_);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (t->url_.starts_with("http://")) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));

    const std::string& method = request.method;
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && t->body_.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST" || method == "PUT" || method == "PATCH" || !t->body_.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_.size()));
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (options.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms(*options.timeout));
    if (options.connect_timeout)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms(*options.connect_timeout));
    if (options.pool_idle_timeout)
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, clamp_seconds(*options.pool_idle_timeout, LONG_MAX));
    if (options.tcp_keepalive) {
        long seconds = std::max(1L, clamp_seconds(*options.tcp_keepalive, kMaxKeepaliveSeconds));
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, seconds);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, seconds);
    }
    if (!ok) return std::unexpected(setup_error("failed to set the request URL"));
    return t;
}

void Transfer::arm(std::uint64_t id, WaitFor what, Waiter waiter) {
    {
        std::lock_guard lock(mutex_);
        if (!ready_locked(what)) {
            waiter_ = std::move(waiter);
            waiter_id_ = id;
            waiting_for_ = what;
            return;
        }
    }
    waiter(false);
}

void Transfer::abort_wait(std::uint64_t id) {
    Waiter waiter;
    {
        std::lock_guard lock(mutex_);
        if (!waiter_ || waiter_id_ != id) return;
        waiter = std::move(waiter_);
        waiter_ = nullptr;
    }
    waiter(true);
}

bool Transfer::ready_locked(WaitFor what) const {
    if (finished_) return true;
    if (what == WaitFor::Head) return head_ready_;
    return !buffer_.empty();
}

void Transfer::wake() {
    if (Engine* engine = round_engine) {
        if (wake_queued_) return;
        wake_queued_ = true;
        engine->wakes_.push_back(shared_from_this());
        return;
    }
    wake_now();
}

void Transfer::wake_now() {
    Waiter waiter;
    {
        std::lock_guard lock(mutex_);
        if (!waiter_ || !ready_locked(waiting_for_)) return;
        waiter = std::move(waiter_);
        waiter_ = nullptr;
    }
    waiter(false);
}

void Transfer::start() {
    if (auto engine = engine_.lock()) {
        engine->add(shared_from_this());
        return;
    }
    finish(HttpError(HttpErrorKind::Request, url_,
                     {"client error (SendRequest)", "the HTTP client was shut down"}));
}

void Transfer::cancel() {
    {
        std::lock_guard lock(mutex_);
        if (finished_ || cancelled_) return;
        cancelled_ = true;
        buffer_.clear();
    }
    if (auto engine = engine_.lock()) engine->cancel(shared_from_this());
}

bool Transfer::head_ready() const {
    std::lock_guard lock(mutex_);
    return head_ready_;
}

std::optional<HttpError> Transfer::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::optional<Transfer::Taken> Transfer::take() {
    bool resume = false;
    Taken taken;
    {
        std::lock_guard lock(mutex_);
        if (!buffer_.empty()) {
            taken.data.swap(buffer_);
            if (paused_ && !resume_requested_ && !finished_) {
                resume_requested_ = true;
                resume = true;
            }
        } else if (finished_) {
            taken.end = !error_;
            taken.error = error_;
        } else {
            return std::nullopt;
        }
    }
    if (resume) {
        if (auto engine = engine_.lock()) engine->resume(shared_from_this());
    }
    return taken;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->body_data(std::string_view(data, size * count));
}

std::size_t Transfer::header_line(std::string_view line) {
    const std::size_t consumed = line.size();
    if (head_seen_) return consumed;  // trailers of a chunked body
    if (line.starts_with("HTTP/")) {
        parsing_.clear();  // a new head: an interim (1xx) one came before
        return consumed;
    }
    auto content = trim_ows(line);
    if (content.empty() && (line.empty() || line.front() == '\r' || line.front() == '\n')) {
        long code = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200) {
            parsing_.clear();
            return consumed;
        }
        head_seen_ = true;
        {
            std::lock_guard lock(mutex_);
            status_ = static_cast<int>(code);
            headers_ = std::move(parsing_);
            head_ready_ = true;
        }
        parsing_.clear();
        wake();
        return consumed;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded continuation of the previous header's value.
        if (!parsing_.empty()) {
            auto& value = parsing_.back().value;
            if (!value.empty()) value += ' ';
            value += content;
        }
        return consumed;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return consumed;
    parsing_.push_back(Header{lower(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    return consumed;
}

std::size_t Transfer::body_data(std::string_view data) {
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return data.size();  // dropped by the reader; the engine removes it soon
        if (buffer_.size() >= kPauseThreshold) {
            paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        buffer_.append(data);
    }
    wake();
    return data.size();
}

void Transfer::finish(std::optional<HttpError> error) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        error_ = std::move(error);
        if (cancelled_ && !error_) {
            error_ = HttpError(head_ready_ ? HttpErrorKind::Body : HttpErrorKind::Request, url_,
                               {"operation was canceled"});
        }
    }
    wake();
}

// ---------------------------------------------------------------------------------------------
// Engine

Engine::Engine(CURLM* multi) : multi_(multi) {}

std::expected<std::shared_ptr<Engine>, HttpError> Engine::start() {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return std::unexpected(setup_error(curl_easy_strerror(global)));
    CURLM* multi = curl_multi_init();
    if (!multi) return std::unexpected(setup_error("failed to create the transfer engine"));
    std::shared_ptr<Engine> engine(new Engine(multi));
    try {
        engine->thread_ = std::thread([raw = engine.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(setup_error(e.what()));
    }
    return engine;
}

Engine::~Engine() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (thread_.joinable()) {
        curl_multi_wakeup(multi_);
        thread_.join();
    }
    std::vector<Command> pending;
    {
        std::lock_guard lock(mutex_);
        pending.swap(commands_);
    }
    auto shut_down = [](Transfer& t) {
        bool body = t.head_ready();
        t.finish(HttpError(body ? HttpErrorKind::Body : HttpErrorKind::Request, t.url(),
                           {body ? "error reading a body from connection" : "client error (SendRequest)",
                            "the HTTP client was shut down"}));
    };
    auto active = std::move(active_);
    active_.clear();
    for (auto& [easy, transfer] : active) {
        curl_multi_remove_handle(multi_, easy);
        curl_easy_cleanup(easy);
        transfer->easy_ = nullptr;
        shut_down(*transfer);
    }
    for (auto& command : pending) {
        if (command.op == Op::Add) shut_down(*command.transfer);
    }
    curl_multi_cleanup(multi_);
}

void Engine::add(std::shared_ptr<Transfer> transfer) { push(Op::Add, std::move(transfer)); }
void Engine::cancel(std::shared_ptr<Transfer> transfer) { push(Op::Cancel, std::move(transfer)); }
void Engine::resume(std::shared_ptr<Transfer> transfer) { push(Op::Resume, std::move(transfer)); }

void Engine::push(Op op, std::shared_ptr<Transfer> transfer) {
    bool first;
    {
        std::lock_guard lock(mutex_);
        first = commands_.empty();
        commands_.push_back(Command{op, std::move(transfer)});
    }
    // A queue that was not empty already has a wake-up on its way: the thread takes the whole
    // queue at once.
    if (first) curl_multi_wakeup(multi_);
}

void Engine::run() {
    std::vector<Command> commands;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            commands.swap(commands_);
        }
        round_engine = this;
        for (auto& command : commands) apply(command);
        commands.clear();
        int running = 0;
        curl_multi_perform(multi_, &running);
        collect_finished();
        round_engine = nullptr;
        flush_wakes();
        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
}

void Engine::flush_wakes() {
    for (auto& transfer : wakes_) {
        transfer->wake_queued_ = false;
        transfer->wake_now();
    }
    wakes_.clear();
}

void Engine::apply(Command& command) {
    Transfer& t = *command.transfer;
    switch (command.op) {
        case Op::Add: {
            bool dropped;
            {
                std::lock_guard lock(t.mutex_);
                dropped = t.cancelled_;
            }
            if (dropped) {
                t.finish(std::nullopt);  // dropped before it started
                return;
            }
            if (curl_multi_add_handle(multi_, t.easy_) != CURLM_OK) {
                t.finish(HttpError(HttpErrorKind::Request, t.url(), {"client error (SendRequest)", "failed to start the transfer"}));
                return;
            }
            active_.emplace(t.easy_, std::move(command.transfer));
            return;
        }
        case Op::Cancel: {
            if (!active_.contains(t.easy_)) return;
            remove(t);
            t.finish(std::nullopt);
            return;
        }
        case Op::Resume: {
            if (!active_.contains(t.easy_)) return;
            {
                std::lock_guard lock(t.mutex_);
                t.resume_requested_ = false;
                if (!t.paused_) return;
                t.paused_ = false;
            }
            // May call the body callback right away with the data held back.
            curl_easy_pause(t.easy_, CURLPAUSE_CONT);
            return;
        }
    }
}

void Engine::collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        CURLcode code = message->data.result;
        auto found = active_.find(easy);
        if (found == active_.end()) continue;
        std::shared_ptr<Transfer> transfer = found->second;
        Transfer& t = *transfer;

        std::optional<HttpError> error;
        if (code != CURLE_OK || !t.head_seen_) {
            CurlOutcome outcome;
            outcome.code = code == CURLE_OK ? CURLE_GOT_NOTHING : code;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &outcome.os_errno);
            long request_size = 0;
            curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_size);
            outcome.request_sent = request_size > 0;
            outcome.head_received = t.head_seen_;
            outcome.connect_timeout_first = t.connect_timeout_first_;
            outcome.message = t.error_buffer_[0] ? t.error_buffer_ : curl_easy_strerror(outcome.code);
            error = error_from_outcome(t.url(), outcome);
        }
        remove(t);
        t.finish(std::move(error));
    }
}

// Takes the transfer out of the multi handle. The easy handle, no longer shared with the multi
// handle, is freed with the transfer, mostly on the consumer's thread: this thread drives every
// transfer and has better things to do.
void Engine::remove(Transfer& t) {
    auto found = active_.find(t.easy_);
    curl_multi_remove_handle(multi_, t.easy_);
    if (found != active_.end()) active_.erase(found);  // may release the transfer: keep last
}

}  // namespace quorvell::net::detail
