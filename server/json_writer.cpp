// SPDX-License-Identifier: GPL-3.0-or-later
#include "json_writer.h"

#include <cassert>

#include "text_util.h"

namespace xybox::server {

// Every key, value and opening bracket passes through here first. Right after a key, the value
// follows its colon with no comma. Otherwise a comma goes out unless the open container has no
// member yet: begin_array, number(1), number(2) writes "[1,2". A pending line break comes after
// that comma.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back())
            out_ += ',';
        first_.back() = false;
    }
    flush_break();
}

void JsonWriter::flush_break() {
    if (pending_break_)
        out_ += '\n';
    pending_break_ = false;
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    first_.push_back(true);
    return *this;
}

// A pending break goes before the closing brace, so a line_break after the last member puts "}" on
// a line of its own.
JsonWriter& JsonWriter::end_object() {
    assert(!first_.empty());
    first_.pop_back();
    flush_break();
    out_ += '}';
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    assert(!first_.empty());
    first_.pop_back();
    flush_break();
    out_ += ']';
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    before_value();
    out_ += json_quote(name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    before_value();
    out_ += json_quote(text);
    return *this;
}

JsonWriter& JsonWriter::number(long long value) {
    before_value();
    out_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::number_or_string(std::string_view text) {
    before_value();
    out_ += is_plain_integer(text) ? std::string(text) : json_quote(text);
    return *this;
}

JsonWriter& JsonWriter::line_break() {
    pending_break_ = true;
    return *this;
}

// The text is moved out of out_, so finish ends the writer's use.
std::string JsonWriter::finish() {
    assert(first_.empty() && !after_key_);
    flush_break();
    out_ += '\n';
    return std::move(out_);
}

}  // namespace xybox::server
