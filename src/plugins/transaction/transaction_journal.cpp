// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/transaction/transaction_journal.h"

#include "platform/fs.h"
#include "util/crash_point.h"
#include "util/text.h"

namespace xybox::txn {
namespace {

constexpr const char* kJournalFile = "transaction.journal";

}  // namespace

std::string journal_path(const PluginPaths& paths) {
    return paths.box_dir + "\\" + kJournalFile;
}

bool write_journal(const PluginPaths& paths, const std::vector<std::string>& lines) {
    crash_point();
    // The magic line comes first, ahead of the caller's kind line and that kind's fields.
    std::string text = std::string(kJournalMagic) + "\n";
    for (const std::string& l : lines)
        text += l + "\n";
    // The write is atomic, so a kill leaves either the previous journal or this one whole.
    return fs::write_file_atomic(journal_path(paths), text);
}

bool remove_journal(const PluginPaths& paths) {
    crash_point();
    // Success when the file was removed or no longer exists.
    return fs::remove_file(journal_path(paths)) || !fs::stat(journal_path(paths));
}

std::string escape_field(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Control characters, including line breaks and tabs, are escaped, and so is '%' itself so
        // that decoding is unambiguous. For example, "a\tb%" becomes "a%09b%25".
        if (c < 0x20 || c == 0x7f || c == '%') {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string unescape_field(std::string_view text) {
    return percent_decode(text, false);
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    // A final "\n" adds no empty entry, while an empty line in the middle is kept: "a\n\nb\n"
    // gives "a", "", "b".
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

}  // namespace xybox::txn
