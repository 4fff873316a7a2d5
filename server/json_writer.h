// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one place the server's JSON answers are written: strings are escaped here and nowhere
// else (json_quote), and commas and brackets follow from the calls, so no answer can come out
// malformed whatever text a content folder or a client put in it.
#include <string>
#include <string_view>
#include <vector>

namespace xybox::server {

class JsonWriter {
  public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    // The name of the next member of the object being written.
    JsonWriter& key(std::string_view name);
    JsonWriter& string(std::string_view text);
    JsonWriter& number(long long value);
    // A value that is a plain integer (is_plain_integer) goes out as a number, anything else as
    // a string.
    JsonWriter& number_or_string(std::string_view text);
    // A line break before the next value (after its comma) or the closing bracket, for answers a
    // person reads.
    JsonWriter& line_break();

    // The text written, with a line break after it. Every object and array must be closed.
    std::string finish();

  private:
    void before_value();
    void flush_break();

    std::string out_;
    std::vector<bool> first_;  // per open container: no member written yet
    bool after_key_ = false;
    bool pending_break_ = false;
};

}  // namespace xybox::server
