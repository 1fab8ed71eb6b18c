// One transfer: setting its easy handle up, the header and body callbacks with their flow
// control, and what its reader takes and waits for.
#include <algorithm>
#include <climits>

#include "net/http_client_detail.hpp"
#include "net/http_client_engine.hpp"
#include "util/ascii.hpp"

namespace quorvell::net::detail {
namespace {

constexpr long kMaxKeepaliveSeconds = 32767;  // the largest idle time Linux accepts

// Enough for the head of a usual answer, so that reading it does not regrow the list.
constexpr std::size_t kExpectedHeaders = 12;

// The headers curl would add by itself unless the request names them; each goes out blanked.
constexpr std::string_view kImplicitHeaders[] = {"Accept", "Expect", "Content-Type"};

bool has_header(const std::vector<Header>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return ascii_iequals(h.name, name); });
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool has_control_byte(std::string_view value) { return std::any_of(value.begin(), value.end(), is_header_control); }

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

HttpError setup_error(std::string_view what) {
    return HttpError(HttpErrorKind::Builder, std::nullopt, {std::string(what)});
}

}  // namespace

Transfer::~Transfer() = default;

// Nothing goes out that the caller did not ask for, apart from Host and Content-Length: the
// caller's lines as given, then the implicit headers blanked. The list lives in this transfer's
// own storage (curl only reads it), which saves two allocations per line.
void Transfer::build_header_list(const std::vector<Header>& headers) {
    std::size_t size = 0;
    for (const auto& header : headers) size += header.name.size() + header.value.size() + 3;
    for (auto name : kImplicitHeaders) size += name.size() + 2;
    header_text_.clear();
    header_text_.reserve(size);
    std::size_t lines = 0;
    for (const auto& header : headers) {
        auto value = trim_ows(header.value);
        header_text_ += header.name;
        if (value.empty()) {
            header_text_ += ';';  // curl's way to send an empty value ("name:" would remove it)
        } else {
            header_text_ += ": ";
            header_text_ += value;
        }
        header_text_ += '\0';
        ++lines;
    }
    for (auto name : kImplicitHeaders) {
        if (has_header(headers, name)) continue;
        header_text_ += name;
        header_text_ += ":";
        header_text_ += '\0';
        ++lines;
    }
    // The text no longer moves: the nodes can point into it, one line after the other.
    header_list_.resize(lines);
    char* line = header_text_.data();
    for (std::size_t i = 0; i < lines; ++i) {
        header_list_[i].data = line;
        header_list_[i].next = i + 1 < lines ? &header_list_[i + 1] : nullptr;
        line += std::char_traits<char>::length(line) + 1;
    }
}

std::optional<HttpError> Transfer::prepare(CURL* e, ClientRequest& request, const ClientOptions& options) {
    easy_ = e;
    build_header_list(request.headers);
    parsing_.reserve(kExpectedHeaders);
    body_ = std::move(request.body);
    connect_timeout_first_ = fires_first(options);

    bool ok = curl_easy_setopt(e, CURLOPT_URL, url_.c_str()) == CURLE_OK;
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_.empty() ? nullptr : header_list_.data());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    if (url_.starts_with("http://")) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));

    const std::string& method = request.method;
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && body_.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST" || method == "PUT" || method == "PATCH" || !body_.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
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
    if (!ok) return setup_error("failed to set the request URL");
    return std::nullopt;
}

void Transfer::arm(std::uint64_t id, WaitFor what, Waiter waiter) {
    waiter_ = std::move(waiter);
    waiter_id_ = id;
    waiting_for_ = what;
    // Never resumes the caller from inside its own initiation.
    if (ready(what)) fire(Delivery::Deferred);
}

void Transfer::abort_wait(std::uint64_t id) {
    if (!waiter_ || waiter_id_ != id) return;
    auto waiter = std::move(waiter_);
    waiter_ = nullptr;
    waiter(Delivery::Deferred, true);
}

bool Transfer::ready(WaitFor what) const {
    if (finished_) return true;
    if (what == WaitFor::Head) return head_ready_;
    return !buffer_.empty();
}

void Transfer::wake() {
    if (engine_) {
        engine_->queue_wake(*this);
        return;
    }
    fire(Delivery::Deferred);
}

void Transfer::fire(Delivery how) {
    if (!waiter_ || !ready(waiting_for_)) return;
    auto waiter = std::move(waiter_);
    waiter_ = nullptr;
    waiter(how, false);
}

void Transfer::cancel() {
    if (finished_ || cancelled_) return;
    cancelled_ = true;
    std::string().swap(buffer_);
    if (engine_) engine_->abandon(*this);
}

std::optional<Transfer::Taken> Transfer::take() {
    Taken taken;
    if (!buffer_.empty()) {
        taken.data.swap(buffer_);
        if (paused_ && engine_) engine_->unpause(*this);
        return taken;
    }
    if (!finished_) return std::nullopt;
    taken.end = !error_;
    taken.error = error_;
    return taken;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->body_data(std::string_view(data, size * count));
}

// A header whose name is no token, or whose value holds a control byte, is dropped: passed on (a
// relayed request identifier), it would break the head of the answer it went into.
std::size_t Transfer::header_line(std::string_view line) {
    const std::size_t consumed = line.size();
    if (head_seen_) return consumed;  // trailers of a chunked body
    if (line.starts_with("HTTP/")) {
        parsing_.clear();  // a new head: an interim (1xx) one came before
        dropping_header_ = false;
        return consumed;
    }
    auto content = trim_ows(line);
    if (content.empty() && (line.empty() || line.front() == '\r' || line.front() == '\n')) {
        end_of_head();
        return consumed;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded continuation of the previous header's value.
        if (dropping_header_ || parsing_.empty()) return consumed;
        if (has_control_byte(content)) {
            parsing_.pop_back();
            dropping_header_ = true;
            return consumed;
        }
        auto& value = parsing_.back().value;
        if (!value.empty()) value += ' ';
        value += content;
        return consumed;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return consumed;
    auto name = line.substr(0, colon);
    auto value = trim_ows(line.substr(colon + 1));
    dropping_header_ = !is_token(name) || has_control_byte(value);
    if (!dropping_header_) parsing_.push_back(Header{ascii_lower_copy(name), std::string(value)});
    return consumed;
}

void Transfer::end_of_head() {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    dropping_header_ = false;
    if (code >= 100 && code < 200) {
        parsing_.clear();
        return;
    }
    head_seen_ = true;
    status_ = static_cast<int>(code);
    headers_ = std::move(parsing_);
    parsing_.clear();
    head_ready_ = true;
    wake();
}

std::size_t Transfer::body_data(std::string_view data) {
    if (cancelled_) return data.size();
    if (buffer_.size() >= kPauseThreshold) {
        paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    buffer_.append(data);
    wake();
    return data.size();
}

void Transfer::finish(std::optional<HttpError> error) {
    if (finished_) return;
    finished_ = true;
    error_ = std::move(error);
    if (cancelled_ && !error_) {
        error_ = HttpError(head_ready_ ? HttpErrorKind::Body : HttpErrorKind::Request, url_, {"operation was canceled"});
    }
    wake();
}

}  // namespace quorvell::net::detail
