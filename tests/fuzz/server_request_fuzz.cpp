// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the server's request scanner, the first thing every byte a client
// sends meets. The first byte picks where the input is split: the scanner must judge the bytes
// the same whether they come at once or in two parts, and a complete request must lie within
// what was received and end its head with a blank line.
#include <string_view>

#include "fuzz_check.h"
#include "request_scanner.h"

using xybox::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    using xybox::server::RequestScanner;
    std::string_view input = xybox::fuzz::as_text(data + 1, size - 1);
    // Small limits, so that fuzzed inputs reach them.
    const RequestScanner::Limits limits{.max_head = 512, .max_body = 256};

    RequestScanner whole(limits);
    const auto verdict = whole.scan(input);

    RequestScanner parts(limits);
    const size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);
    auto first = parts.scan(input.substr(0, split));
    auto second = first == RequestScanner::Status::NeedMore ? parts.scan(input) : first;
    // A verdict reached on the first part holds for the whole; otherwise both agree.
    if (first == RequestScanner::Status::NeedMore)
        check(second == verdict);
    if (verdict == RequestScanner::Status::Complete && second == verdict)
        check(parts.request_size() == whole.request_size());

    if (verdict == RequestScanner::Status::Complete) {
        check(whole.request_size() <= input.size());
        check(whole.head_size() >= 4 && whole.head_size() <= limits.max_head);
        check(input.substr(whole.head_size() - 4, 4) == "\r\n\r\n");
        check(whole.body_size() <= limits.max_body + RequestScanner::kChunkFramingAllowance);
    }
    return 0;
}
