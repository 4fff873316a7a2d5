// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What an action a front end can start came to, and the one result type of the core.
//
// An Outcome says how an action ended (done, refused before it changed anything, cancelled by
// the player, failed), why (a code a front end can act on without reading any text), the message
// the player is shown for it and, for a failure, the system's own error. The GUI shows the
// message; the console prints it and maps the outcome to its exit status. Nobody learns an
// outcome by reading a message text or a caption.
//
// Result<T> is a value or the Outcome that says why there is none (never a Done one).
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace xybox {

enum class OutcomeKind { Done, Refused, Cancelled, Failed };

// Why an action did not end as asked. A front end maps these, never the message's words.
enum class Why {
    None,              // done, or nothing more specific to say
    GameRunning,       // the player kept the game running
    Busy,              // another plugin operation or download has the game folder or the file
    NoGameFolder,      // no game folder is set
    NotFound,          // what the action names does not exist (plugin ID, file, program)
    BadLayout,         // a package of the wrong shape
    BadAddress,        // an address that is wrong or not allowed
    FolderUnwritable,  // the game folder or a file in it cannot be written
    Network,           // the server did not answer, or answered something unusable
    Disk,              // the disk refused a write or has no room
    Declined,          // the site or the server refused (a login, a registration)
    Invalid,           // the player's input does not pass the checks
    Internal,          // anything else: a step failed, see the system's error
};

struct [[nodiscard]] Outcome {
    OutcomeKind kind = OutcomeKind::Done;
    Why why = Why::None;
    std::string message;       // what the player was told; "" when nothing was shown
    std::string system_error;  // the system's words for a failure (strerror, curl), may be ""

    static Outcome done(std::string message = {}) {
        return {OutcomeKind::Done, Why::None, std::move(message), {}};
    }
    static Outcome refused(Why why, std::string message = {}) {
        return {OutcomeKind::Refused, why, std::move(message), {}};
    }
    static Outcome cancelled(std::string message = {}) {
        return {OutcomeKind::Cancelled, Why::None, std::move(message), {}};
    }
    static Outcome failed(Why why, std::string message = {}, std::string system_error = {}) {
        return {OutcomeKind::Failed, why, std::move(message), std::move(system_error)};
    }

    bool ok() const { return kind == OutcomeKind::Done; }
    explicit operator bool() const { return ok(); }
};

// Readable names for logs and test failures ("refused(busy)").
const char* outcome_kind_name(OutcomeKind kind);
const char* why_name(Why why);
std::string describe(const Outcome& outcome);

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::move(value)) {}       // NOLINT: a value converts implicitly
    Result(Outcome error) : v_(std::move(error)) {  // NOLINT: so does the reason for none
        assert(!std::get<Outcome>(v_).ok());
    }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // Why there is no value; only when !ok().
    const Outcome& error() const { return std::get<Outcome>(v_); }

  private:
    std::variant<T, Outcome> v_;
};

}  // namespace xybox
