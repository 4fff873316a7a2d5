// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where one request ends in the bytes a connection has received: its head up to the blank line,
// then its body as the head frames it (Content-Length or chunked). It looks at bytes only, no
// socket, so the connection's owner can wait for a whole request before any worker takes it,
// and so that every odd input can be tried on it directly. Called again with more bytes (the
// same start, more at the end) it goes on from where it stopped: a request trickled in one byte
// at a time costs no more than one sent at once.
#include <cstddef>
#include <string_view>

namespace xybox::server {

// How a request head frames its body.
struct Framing {
    bool valid = true;         // false: lengths that disagree, a length that is no number, or
                               // both a length and a transfer coding (the end would be in doubt)
    bool unsupported = false;  // a transfer coding other than chunked
    bool chunked = false;
    bool has_length = false;
    unsigned long long length = 0;
    bool expects_continue = false;  // "Expect: 100-continue": the client waits before its body
};

// The framing of a head (request line and header lines, with or without the blank line).
Framing framing_of(std::string_view head);

class RequestScanner {
  public:
    struct Limits {
        size_t max_head = 64 * 1024;
        size_t max_body = 1024 * 1024;  // data bytes; a chunked body's framing may add a little
    };
    // Size lines, extensions and trailers may add this much to a chunked body's data.
    static constexpr size_t kChunkFramingAllowance = 64 * 1024;
    // A chunk-size line or trailer line longer than this is malformed.
    static constexpr size_t kMaxChunkLine = 4096;

    enum class Status {
        NeedMore,      // the request is not complete yet
        Complete,      // head_size() + body_size() bytes make the request
        HeadTooLarge,  // no blank line within max_head
        BadFraming,    // see Framing::valid
        Unsupported,   // a transfer coding other than chunked
        BodyTooLarge,  // more than max_body (announced or sent)
        BadChunk,      // a chunked body that breaks its own rules
    };

    RequestScanner() = default;
    explicit RequestScanner(Limits limits) : limits_(limits) {}

    // `bytes`: everything received from the request's first byte on. Once a status other than
    // NeedMore is returned, it stays.
    Status scan(std::string_view bytes);

    bool head_complete() const { return head_size_ > 0; }
    size_t head_size() const { return head_size_; }
    // The body's bytes on the wire (chunked: sizes, data, trailers and the closing blank line).
    size_t body_size() const { return body_size_; }
    size_t request_size() const { return head_size_ + body_size_; }
    const Framing& framing() const { return framing_; }

  private:
    Status scan_head(std::string_view bytes);
    Status scan_chunked(std::string_view body);

    Limits limits_;
    Status status_ = Status::NeedMore;
    size_t searched_ = 0;  // bytes of the head already searched for its end
    size_t head_size_ = 0;
    size_t body_size_ = 0;
    Framing framing_;
    // The chunked body: where its next line starts (relative to the body) and the data so far.
    size_t chunk_pos_ = 0;
    size_t chunk_data_ = 0;
    bool in_trailers_ = false;
};

}  // namespace xybox::server
