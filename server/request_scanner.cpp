// SPDX-License-Identifier: GPL-3.0-or-later
#include "request_scanner.h"

#include <algorithm>
#include <string>

#include "text_util.h"

namespace xybox::server {
namespace {

// Case-insensitive only for ASCII letters; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

// The first find skips the request line; each pass then takes one header line, and lines without a
// colon are ignored.
Framing framing_of(std::string_view head) {
    Framing f;
    bool coded = false;
    size_t pos = head.find("\r\n");
    // The loop stops when only the final CRLF of the blank line is left.
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        pos += 2;
        size_t eol = head.find("\r\n", pos);
        if (eol == std::string_view::npos)
            eol = head.size();
        std::string_view line = head.substr(pos, eol - pos);
        pos = eol;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = trim_view(line.substr(0, colon), kSpacesTabs);
        std::string_view value = trim_view(line.substr(colon + 1), kSpacesTabs);
        if (iequals(name, "content-length")) {
            unsigned long long n = 0;
            // Up to 19 digits always fit in unsigned long long; n is still accumulated for
            // non-digits, but valid is cleared then.
            bool digits = !value.empty() && value.size() <= 19;
            for (char c : value) {
                digits = digits && c >= '0' && c <= '9';
                n = n * 10 + static_cast<unsigned long long>(c - '0');
            }
            // Two lengths that disagree leave the body's end in doubt.
            if (!digits || (f.has_length && f.length != n))
                f.valid = false;
            // Repeated equal lengths, such as two lines of "5", are accepted.
            f.has_length = true;
            f.length = n;
        } else if (iequals(name, "transfer-encoding")) {
            // One coding, once: "gzip, chunked" or a second line would need a decoder we do
            // not have, and a front that reads them differently could slip a request past us.
            if (iequals(value, "chunked") && !coded)
                f.chunked = true;
            else
                f.unsupported = true;
            // After the first Transfer-Encoding line, any further one, even "chunked", is
            // unsupported.
            coded = true;
        } else if (iequals(name, "expect")) {
            // The last Expect line decides.
            f.expects_continue = iequals(value, "100-continue");
        }
    }
    // A length beside a coding: which one ends the body is exactly what request smuggling
    // plays on.
    if (f.has_length && coded)
        f.valid = false;
    if (f.unsupported)
        f.chunked = false;
    return f;
}

// A status other than NeedMore is sticky; the caller passes the growing buffer from its start
// every time.
RequestScanner::Status RequestScanner::scan(std::string_view bytes) {
    if (status_ != Status::NeedMore)
        return status_;
    if (!head_complete()) {
        status_ = scan_head(bytes);
        if (status_ != Status::NeedMore || !head_complete())
            return status_;
    }
    std::string_view body = bytes.substr(head_size_);
    if (framing_.chunked) {
        status_ = scan_chunked(body);
    } else if (framing_.has_length) {
        // For example, a length of 5 with 8 bytes after the head is Complete with a body of 5; the
        // remaining 3 stay in the buffer as the next request's start.
        if (body.size() >= framing_.length) {
            body_size_ = static_cast<size_t>(framing_.length);
            status_ = Status::Complete;
        }
    } else {
        // Without a length a request has no body.
        status_ = Status::Complete;
    }
    return status_;
}

// Searches at most max_head bytes and resumes 3 bytes before the last end searched, so a
// "\r\n\r\n" split across reads is still found: after 100 bytes, the next search starts at 97.
RequestScanner::Status RequestScanner::scan_head(std::string_view bytes) {
    const size_t avail = std::min(bytes.size(), limits_.max_head);
    const size_t from = searched_ >= 3 ? searched_ - 3 : 0;
    size_t end = bytes.substr(0, avail).find("\r\n\r\n", from);
    if (end == std::string_view::npos) {
        searched_ = avail;
        return avail >= limits_.max_head ? Status::HeadTooLarge : Status::NeedMore;
    }
    // The head size includes the blank line's CRLF, so the body starts right after it.
    head_size_ = end + 4;
    framing_ = framing_of(bytes.substr(0, head_size_));
    if (!framing_.valid)
        return Status::BadFraming;
    if (framing_.unsupported)
        return Status::Unsupported;
    if (framing_.has_length && framing_.length > limits_.max_body)
        return Status::BodyTooLarge;
    return Status::NeedMore;
}

// chunk_pos_ is the offset in the body of the next line to read, and chunk_data_ is the data bytes
// counted so far; their difference is framing overhead, which may not exceed
// kChunkFramingAllowance.
RequestScanner::Status RequestScanner::scan_chunked(std::string_view body) {
    while (true) {
        std::string_view rest = body.substr(std::min(chunk_pos_, body.size()));
        // A size line longer than kMaxChunkLine with no CRLF is BadChunk rather than an endless
        // wait.
        size_t eol = rest.substr(0, kMaxChunkLine + 2).find("\r\n");
        if (eol == std::string_view::npos) {
            return rest.size() >= kMaxChunkLine + 2 ? Status::BadChunk : Status::NeedMore;
        }
        std::string_view line = rest.substr(0, eol);
        // Trailer lines are stepped over until the empty line ends the body.
        if (in_trailers_) {
            chunk_pos_ += eol + 2;
            if (chunk_pos_ - chunk_data_ > kChunkFramingAllowance)
                return Status::BodyTooLarge;
            if (line.empty()) {
                body_size_ = chunk_pos_;
                return Status::Complete;
            }
            continue;
        }
        // A size in hex, then nothing or an extension (";name=value", blanks before it).
        size_t size = 0;
        size_t digits = 0;
        for (; digits < line.size(); ++digits) {
            int v = hex_value(line[digits]);
            if (v < 0)
                break;
            size = size * 16 + static_cast<size_t>(v);
            // Checking after each digit also keeps size from overflowing.
            if (size > limits_.max_body)
                return Status::BodyTooLarge;
        }
        if (digits == 0)
            return Status::BadChunk;
        if (digits < line.size()) {
            std::string_view tail = trim_view(line.substr(digits), kSpacesTabs);
            if (!tail.empty() && tail.front() != ';')
                return Status::BadChunk;
        }
        if (chunk_data_ + size > limits_.max_body)
            return Status::BodyTooLarge;
        if (size == 0) {
            in_trailers_ = true;
            chunk_pos_ += eol + 2;
            if (chunk_pos_ - chunk_data_ > kChunkFramingAllowance)
                return Status::BodyTooLarge;
            continue;
        }
        // The chunk's data and the line end after it; until they are here the size line is
        // read again next time (it is short).
        if (rest.size() < eol + 2 + size + 2)
            return Status::NeedMore;
        if (rest.substr(eol + 2 + size, 2) != "\r\n")
            return Status::BadChunk;
        // For example, the line "5" needs 1 + 2 + 5 + 2 = 10 bytes before chunk_pos_ moves past
        // it.
        chunk_pos_ += eol + 2 + size + 2;
        chunk_data_ += size;
        if (chunk_pos_ - chunk_data_ > kChunkFramingAllowance)
            return Status::BodyTooLarge;
    }
}

}  // namespace xybox::server
