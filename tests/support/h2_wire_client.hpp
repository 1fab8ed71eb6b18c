// An HTTP/2 client at the level of frames, for sending what no well-behaved client sends: header
// blocks built byte by byte (HPACK without Huffman coding), frames in any order, windows held at
// zero. Answers are decoded with nghttp2's HPACK inflater. Blocking, on 127.0.0.1, with a receive
// time-out as a safety net so that a server that never answers fails the test instead of hanging.
#pragma once

#include <nghttp2/nghttp2.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/raw_client.hpp"

namespace quorvell::test {

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kDefaultMaxFrameSize = 16384;

// ---- frames -------------------------------------------------------------------------------

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
    std::string out;
    const auto length = static_cast<std::uint32_t>(payload.size());
    out.push_back(static_cast<char>((length >> 16) & 0xff));
    out.push_back(static_cast<char>((length >> 8) & 0xff));
    out.push_back(static_cast<char>(length & 0xff));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((stream >> shift) & 0xff));
    out.append(payload);
    return out;
}

inline std::string be32(std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
    return out;
}

inline std::uint32_t read_be32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
    return value;
}

using Setting = std::pair<std::uint16_t, std::uint32_t>;

inline std::string settings_frame(const std::vector<Setting>& settings) {
    std::string payload;
    for (auto [id, value] : settings) {
        payload.push_back(static_cast<char>(id >> 8));
        payload.push_back(static_cast<char>(id & 0xff));
        payload += be32(value);
    }
    return frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_NONE, 0, payload);
}

inline std::string rst_stream_frame(std::int32_t stream, std::uint32_t error_code) {
    return frame(NGHTTP2_RST_STREAM, NGHTTP2_FLAG_NONE, stream, be32(error_code));
}

inline std::string data_frame(std::int32_t stream, std::string_view data, bool end_stream) {
    return frame(NGHTTP2_DATA, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, stream, data);
}

// DATA with `padding` bytes of padding after the data (the pad length byte counts too).
inline std::string padded_data_frame(std::int32_t stream, std::string_view data, std::uint8_t padding,
                                     bool end_stream) {
    std::string payload(1, static_cast<char>(padding));
    payload.append(data);
    payload.append(padding, '\0');
    const std::uint8_t flags = NGHTTP2_FLAG_PADDED | (end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE);
    return frame(NGHTTP2_DATA, flags, stream, payload);
}

inline std::string window_update_frame(std::int32_t stream, std::uint32_t increment) {
    return frame(NGHTTP2_WINDOW_UPDATE, NGHTTP2_FLAG_NONE, stream, be32(increment));
}

// One header block as a HEADERS frame followed by as many CONTINUATION frames as it needs.
inline std::string header_frames(std::int32_t stream, std::string_view block, bool end_stream) {
    std::string out;
    bool first = true;
    do {
        std::string_view piece = block.substr(0, kDefaultMaxFrameSize);
        block.remove_prefix(piece.size());
        std::uint8_t flags = block.empty() ? NGHTTP2_FLAG_END_HEADERS : NGHTTP2_FLAG_NONE;
        if (first && end_stream) flags |= NGHTTP2_FLAG_END_STREAM;
        out += frame(first ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, stream, piece);
        first = false;
    } while (!block.empty());
    return out;
}

// ---- HPACK, without Huffman coding --------------------------------------------------------

inline std::string hpack_int(std::uint8_t pattern, int prefix_bits, std::size_t value) {
    std::string out;
    const std::size_t max_prefix = (std::size_t{1} << prefix_bits) - 1;
    if (value < max_prefix) {
        out.push_back(static_cast<char>(pattern | value));
        return out;
    }
    out.push_back(static_cast<char>(pattern | max_prefix));
    value -= max_prefix;
    while (value >= 128) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

inline std::string hpack_string(std::string_view text) { return hpack_int(0x00, 7, text.size()) + std::string(text); }

// A field from the static or dynamic table.
inline std::string hpack_indexed(std::size_t index) { return hpack_int(0x80, 7, index); }

// A literal field with a new name; `remember` adds it to the dynamic table (index 62 next).
inline std::string hpack_literal(std::string_view name, std::string_view value, bool remember = false) {
    return std::string(1, static_cast<char>(remember ? 0x40 : 0x00)) + hpack_string(name) + hpack_string(value);
}

// A literal value under a name of the static table, not remembered.
inline std::string hpack_literal_value(std::size_t name_index, std::string_view value) {
    return hpack_int(0x00, 4, name_index) + hpack_string(value);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The pseudo-headers of a request (static table: 1 :authority, 2 GET, 3 POST, 4 :path, 6 http)
// and then `fields`, none of them remembered: every block stands on its own.
inline std::string request_block(std::string_view method, std::string_view path, const Fields& fields = {}) {
    std::string block = hpack_indexed(method == "POST" ? 3 : 2);
    block += hpack_indexed(6);
    block += hpack_literal_value(4, path);
    block += hpack_literal_value(1, "127.0.0.1");
    for (const auto& [name, value] : fields) block += hpack_literal(name, value);
    return block;
}

inline std::string get_request(std::int32_t stream, std::string_view path, const Fields& fields = {}) {
    return header_frames(stream, request_block("GET", path, fields), true);
}

// ---- the connection -----------------------------------------------------------------------

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::int32_t stream = 0;
    std::string payload;
};

// What the client saw of one stream.
struct StreamOutcome {
    int status = 0;
    std::string body;
    bool ended = false;                  // END_STREAM from the server
    std::optional<std::uint32_t> reset;  // RST_STREAM from the server, with its error code
    bool over() const { return ended || reset.has_value(); }
};

class WireClient {
public:
    // receive_buffer > 0 shrinks the socket's receive buffer before connecting, so that a client
    // that stops reading stops the server's writes early.
    explicit WireClient(std::uint16_t port, const std::vector<Setting>& settings = {}, int receive_buffer = 0,
                        bool send_preface = true)
        : socket_(port, receive_buffer) {
        nghttp2_hd_inflate_new(&inflater_);
        // A client that writes its own preface acknowledges nothing before it: its first frame
        // must be its SETTINGS.
        acknowledge_settings_ = send_preface;
        if (send_preface) send(std::string(kClientPreface) + settings_frame(settings));
    }
    ~WireClient() { nghttp2_hd_inflate_del(inflater_); }
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    void send(std::string_view bytes) { socket_.send(bytes); }

    // Handles frames until `done` holds; false when the server closed the connection first.
    bool read_until(const std::function<bool()>& done) {
        while (!done()) {
            auto next = next_frame();
            if (!next) return false;
            handle(*next);
        }
        return true;
    }

    // Frames until the server has closed the connection.
    void read_to_close() {
        read_until([] { return false; });
    }

    StreamOutcome await_stream(std::int32_t stream) {
        if (!read_until([&] { return streams_[stream].over(); })) {
            throw std::runtime_error("connection closed before stream " + std::to_string(stream) + " ended");
        }
        return streams_[stream];
    }

    const StreamOutcome& outcome(std::int32_t stream) { return streams_[stream]; }
    const std::map<std::int32_t, StreamOutcome>& outcomes() const { return streams_; }
    std::optional<std::uint32_t> goaway_code() const { return goaway_code_; }
    const std::vector<Setting>& server_settings() const { return server_settings_; }
    bool settings_seen() const { return settings_seen_; }

    // Waits, without reading, until the server has closed or reset the connection.
    bool wait_for_hangup() {
        pollfd p{socket_.fd(), POLLRDHUP, 0};
        return ::poll(&p, 1, 10'000) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

    // Handles the frames that arrive within `wait`; false when the server closed the connection.
    bool read_for(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            while (auto next = complete_frame()) handle(*next);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            pollfd p{socket_.fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
            if (!fill()) return false;
        }
    }

    // The client's send windows, as the server's SETTINGS and WINDOW_UPDATE frames have opened them
    // and the DATA sent by send_within_windows() has used them.
    std::int64_t connection_window() const { return connection_window_; }
    std::int64_t stream_window(std::int32_t stream) const {
        auto it = stream_windows_.find(stream);
        return initial_window_ + (it == stream_windows_.end() ? 0 : it->second);
    }

    // Sends as much of `data` as both windows allow, in frames of the default size (with
    // `padding` bytes of padding each, which count against the windows too); returns how much of
    // `data` it sent. END_STREAM goes with the last byte of `data` when `end_stream`.
    std::size_t send_within_windows(std::int32_t stream, std::string_view data, bool end_stream,
                                    std::uint8_t padding = 0) {
        const std::size_t overhead = padding > 0 ? padding + 1u : 0u;
        std::size_t sent = 0;
        std::string frames;
        while (sent < data.size()) {
            const std::int64_t room = std::min(connection_window_, stream_window(stream)) - static_cast<std::int64_t>(overhead);
            if (room <= 0) break;
            const std::size_t n =
                std::min({data.size() - sent, kDefaultMaxFrameSize - overhead, static_cast<std::size_t>(room)});
            const bool last = end_stream && sent + n == data.size();
            frames += padding > 0 ? padded_data_frame(stream, data.substr(sent, n), padding, last)
                                  : data_frame(stream, data.substr(sent, n), last);
            connection_window_ -= static_cast<std::int64_t>(n + overhead);
            stream_windows_[stream] -= static_cast<std::int64_t>(n + overhead);
            sent += n;
        }
        if (!frames.empty()) send(frames);
        return sent;
    }

    // Raw bytes until the server closes or resets the connection, without looking at them.
    std::size_t drain() {
        std::size_t total = pending_.size();
        pending_.clear();
        while (fill()) {
            total += pending_.size();
            pending_.clear();
        }
        return total;
    }

private:
    std::optional<Frame> next_frame() {
        for (;;) {
            if (auto next = complete_frame()) return next;
            if (!fill()) return std::nullopt;
        }
    }

    // The first frame of what has been received, when all of it is there.
    std::optional<Frame> complete_frame() {
        if (pending_.size() < 9 || pending_.size() < 9 + frame_length()) return std::nullopt;
        Frame f;
        std::size_t length = frame_length();
        f.type = static_cast<std::uint8_t>(pending_[3]);
        f.flags = static_cast<std::uint8_t>(pending_[4]);
        f.stream = static_cast<std::int32_t>(read_be32(std::string_view(pending_).substr(5)) & 0x7fffffffu);
        f.payload = pending_.substr(9, length);
        pending_.erase(0, 9 + length);
        return f;
    }

    std::size_t frame_length() const {
        return (std::size_t(std::uint8_t(pending_[0])) << 16) | (std::size_t(std::uint8_t(pending_[1])) << 8) |
               std::uint8_t(pending_[2]);
    }

    void handle(const Frame& f) {
        switch (f.type) {
            case NGHTTP2_SETTINGS:
                if (f.flags & NGHTTP2_FLAG_ACK) return;
                settings_seen_ = true;
                for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
                    auto id = static_cast<std::uint16_t>((std::uint8_t(f.payload[at]) << 8) | std::uint8_t(f.payload[at + 1]));
                    server_settings_.emplace_back(id, read_be32(std::string_view(f.payload).substr(at + 2)));
                    if (id == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) initial_window_ = server_settings_.back().second;
                }
                if (acknowledge_settings_) send(frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""));
                return;
            case NGHTTP2_HEADERS:
            case NGHTTP2_CONTINUATION:
                if (f.type == NGHTTP2_HEADERS) {
                    block_.clear();
                    block_ends_stream_ = f.flags & NGHTTP2_FLAG_END_STREAM;
                }
                block_ += f.payload;
                if (f.flags & NGHTTP2_FLAG_END_HEADERS) {
                    streams_[f.stream].status = decode_status(block_);
                    if (block_ends_stream_) streams_[f.stream].ended = true;
                }
                return;
            case NGHTTP2_DATA:
                streams_[f.stream].body += f.payload;
                if (f.flags & NGHTTP2_FLAG_END_STREAM) streams_[f.stream].ended = true;
                return;
            case NGHTTP2_RST_STREAM: streams_[f.stream].reset = read_be32(f.payload); return;
            case NGHTTP2_GOAWAY: goaway_code_ = read_be32(std::string_view(f.payload).substr(4)); return;
            case NGHTTP2_WINDOW_UPDATE: {
                const std::int64_t increment = read_be32(f.payload) & 0x7fffffffu;
                if (f.stream == 0) {
                    connection_window_ += increment;
                } else {
                    stream_windows_[f.stream] += increment;
                }
                return;
            }
            default: return;
        }
    }

    // Every block goes through the one inflater, so that its dynamic table follows the server's.
    int decode_status(const std::string& block) {
        int status = 0;
        auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
        std::size_t left = block.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            auto used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            if (used < 0) throw std::runtime_error("bad header block from the server");
            in += used;
            left -= static_cast<std::size_t>(used);
            if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
                if (name == ":status") status = std::stoi(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
            }
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater_);
                return status;
            }
            if (left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) return status;
        }
    }

    // False at the end of the connection (closed or reset); throws when nothing comes in time.
    bool fill() { return socket_.receive(pending_); }

    RawClient socket_;
    std::string pending_;
    nghttp2_hd_inflater* inflater_ = nullptr;
    std::string block_;
    bool block_ends_stream_ = false;
    std::map<std::int32_t, StreamOutcome> streams_;
    std::optional<std::uint32_t> goaway_code_;
    std::vector<Setting> server_settings_;
    bool settings_seen_ = false;
    bool acknowledge_settings_ = true;
    std::int64_t connection_window_ = 65535;
    std::int64_t initial_window_ = 65535;
    std::map<std::int32_t, std::int64_t> stream_windows_;  // change from the initial window
};

}  // namespace quorvell::test
