// Values of the configuration file that say where to listen and whom to call: the input is one
// such value (a back end's URL, the bind address), read as each kind.
//
// Checked beyond "no crash": a URL the client accepts comes out as http(s) with no byte at or
// below 0x20 and reads back as itself; its masked form, read the same way, carries no password;
// the probe address of any text ends in a port; a socket address reads back from its display
// form as the same address and gives the same display form again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "net/http_client_detail.hpp"
#include "net/socket_address.hpp"
#include "server/probe.hpp"
#include "util/text.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view value, std::string_view result) {
    std::fprintf(stderr, "%s\nvalue:  %s\nresult: %s\n", what, quorvell::quote_debug(value).c_str(),
                 quorvell::quote_debug(result).c_str());
    std::abort();
}

// The host curl sends a sent-form URL to.
std::string curl_host(const std::string& normalized) {
    CURLU* url = curl_url();
    if (!url) std::abort();
    std::string host;
    if (curl_url_set(url, CURLUPART_URL, normalized.c_str(), 0) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(url, CURLUPART_HOST, &text, 0) == CURLUE_OK && text) host = text;
        curl_free(text);
    }
    curl_url_cleanup(url);
    return host;
}

// True when curl, reading the URL as the client sends it, finds a password in it.
bool has_password(const std::string& normalized) {
    CURLU* url = curl_url();
    if (!url) std::abort();
    bool found = false;
    if (curl_url_set(url, CURLUPART_URL, normalized.c_str(), 0) == CURLUE_OK) {
        char* password = nullptr;
        if (curl_url_get(url, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK && password) {
            found = *password != '\0';
            curl_free(password);
        }
    }
    curl_url_cleanup(url);
    return found;
}

// The masked form of a text that shows the URL, read as the client reads a URL, has no password.
void check_masked(std::string_view value, std::string_view shown) {
    const std::string masked = quorvell::mask_url(shown);
    auto read = quorvell::net::detail::normalize_url(masked);
    if (read && has_password(*read)) fail("the masked URL keeps a password", value, masked);
}

void check_url(std::string_view value) {
    auto normalized = quorvell::net::detail::normalize_url(value);
    if (!normalized) return;
    const std::string& url = *normalized;
    if (!url.starts_with("http://") && !url.starts_with("https://")) fail("not an http(s) URL", value, url);
    for (char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20) fail("a byte at or below 0x20 in the URL", value, url);
    }
    auto again = quorvell::net::detail::normalize_url(url);
    if (!again || *again != url) fail("the URL does not read back as itself", value, again ? *again : "(refused)");
    // The gateway reads the sent URL's host (for its probe and its own-address check) where curl
    // finds the host it connects to.
    const auto start = quorvell::url_authority_start(url);
    const std::string read = start ? std::string(quorvell::split_url_authority(url.substr(*start)).host) : "";
    if (read != curl_host(url)) fail("the gateway and curl read different hosts", value, url);

    // Client errors show the URL as it is sent, masked; the statistics show the value as written,
    // masked.
    if (!has_password(url)) return;
    check_masked(value, url);
    check_masked(value, value);
}

void check_probe_address(std::string_view value) {
    const std::string address = quorvell::probe_address_for(value);
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 == address.size()) fail("the probe address has no port", value, address);
    for (char c : std::string_view(address).substr(colon + 1)) {
        if (c < '0' || c > '9') fail("the probe address does not end in a port", value, address);
    }
}

void check_socket_address(std::string_view value) {
    auto endpoint = quorvell::net::parse_socket_addr(value);
    if (!endpoint) return;
    const std::string shown = quorvell::net::format_socket_addr(*endpoint);
    auto again = quorvell::net::parse_socket_addr(shown);
    if (!again) fail("the display form of a socket address does not read", value, shown);
    // Addresses compare with their IPv6 scope.
    if (*again != *endpoint) fail("the display form reads as another socket address", value, shown);
    if (quorvell::net::format_socket_addr(*again) != shown) fail("the display form is not stable", value, shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    check_url(value);
    check_probe_address(value);
    check_socket_address(value);
    return 0;
}
