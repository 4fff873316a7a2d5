// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/pages/unpacking.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/files.h"
#include "plugins/archive/archive_extraction.h"
#include "plugins/pages/progress_window.h"
#include "util/shutdown.h"

namespace xybox {
namespace {

std::atomic<bool> g_cancel{false};

}  // namespace

void request_unpack_cancel() {
    g_cancel = true;
}

bool unpack_cancel_requested() {
    return g_cancel;
}

// Runs one extraction with the progress window's display. Updates are coalesced to a few dozen a
// second: a package of twenty thousand small files would otherwise send the window two updates
// per file.
int unpack_with_display(const std::string& archive_path, const std::string& destination,
                        std::string* write_error, std::vector<std::string>* written_files,
                        bool cancellable, ExtractReport* report) {
    if (cancellable)
        g_cancel = false;
    ExtractionRequest request;
    request.archive_path = archive_path;
    request.destination = destination;
    request.write_error = write_error;
    request.written_files = written_files;
    request.report = report;
    int shown_percent = -1, last_percent = -1;
    bool prepared = false;
    std::chrono::steady_clock::time_point last_shown{};
    auto show = [&](int percent) {
        if (!prepared)
            prepare_extraction_display(cancellable);
        prepared = true;
        show_extraction_percent(percent);
        shown_percent = percent;
    };
    request.progress = [&](int state, std::uint64_t written, std::uint64_t size) {
        // The box is closing: stop here (the caller removes what was unpacked).
        if (shutdown_requested() || (cancellable && g_cancel))
            return false;
        if (state == kArchiveEnd) {
            // The last state reached is always shown, however quickly it came.
            if (last_percent >= 0 && last_percent != shown_percent)
                show(last_percent);
            return true;
        }
        last_percent = progress_percent(written, size);
        const auto now = std::chrono::steady_clock::now();
        if (last_percent != shown_percent && now - last_shown >= std::chrono::milliseconds(30)) {
            show(last_percent);
            last_shown = now;
        }
        return true;
    };
    return archive_command(request);
}

Outcome unpack_data_file(const std::string& archive_path, const std::string& destination) {
    open_progress_window();
    Outcome outcome = Outcome::done();
    if (destination.empty() || !create_directory_chain(destination)) {
        outcome = Outcome::failed(Why::FolderUnwritable, {}, destination);
    } else {
        std::string write_error;
        const int result = unpack_with_display(archive_path, destination, &write_error, nullptr);
        if (result == kExtractAborted)
            outcome = Outcome::cancelled();
        else if (result != kExtractOk)
            outcome = write_error.empty() ? Outcome::failed(Why::BadLayout)
                                          : Outcome::failed(Why::Disk, {}, write_error);
    }
    close_progress_window();
    return outcome;
}

}  // namespace xybox
