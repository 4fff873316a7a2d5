// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Counts attempts per key (a client address, an account name) and locks a key out for a while
// once it has made too many within a minute: what keeps a captcha reader from trying passwords
// or account names at machine speed. Not thread-safe: the member area calls it under its lock.
#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace xybox::server {

class AttemptLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    // limit attempts a window per key, then a lock of lock_time; a limit of 0 never locks.
    AttemptLimiter(int limit, std::chrono::seconds window, std::chrono::seconds lock_time);

    // Reserves an attempt for the key; false (nothing reserved) while the key is locked or its
    // reserved and counted attempts already reach the limit, so attempts made side by side
    // cannot slip past it.
    bool begin(const std::string& key, Clock::time_point now);
    // Ends a reserved attempt: a failed one counts towards the limit, a good one does not.
    void end(const std::string& key, bool failed, Clock::time_point now);
    // Forgets the key's past failures (a successful login clears its account).
    void clear(const std::string& key);

    // Keys kept at most; past this, keys that hold nothing but stale counts go first.
    static constexpr size_t kMaxKeys = 65536;

  private:
    struct Entry {
        std::vector<Clock::time_point> failures;  // within the window, oldest first
        int pending = 0;
        Clock::time_point locked_until{};
        Clock::time_point last_seen{};
    };
    void forget_stale(Entry& e, Clock::time_point now) const;
    void make_room(Clock::time_point now);

    int limit_;
    std::chrono::seconds window_;
    std::chrono::seconds lock_time_;
    std::unordered_map<std::string, Entry> entries_;
};

// Slows password guessing at one account down without locking its owner out: once the account
// has `free_failures` failed logins within the window (from any address), each further attempt
// waits before its password is checked, twice as long for every further failure, up to a cap.
// The right password still logs in, late; guessing from many addresses at once stays slow, and
// a captcha guards every attempt besides. Not thread-safe, as above.
class LoginSlowdown {
  public:
    using Clock = std::chrono::steady_clock;

    // free_failures 0 never slows anything down.
    LoginSlowdown(int free_failures, std::chrono::seconds window);

    static constexpr std::chrono::milliseconds kFirstDelay{1000};
    static constexpr std::chrono::milliseconds kMaxDelay{8000};

    // How long the next attempt at the key waits.
    std::chrono::milliseconds delay(const std::string& key, Clock::time_point now);
    void failed(const std::string& key, Clock::time_point now);
    // Forgets the key's failures (a successful login).
    void clear(const std::string& key);

  private:
    struct Entry {
        std::vector<Clock::time_point> failures;  // within the window, oldest first
        Clock::time_point last_seen{};
    };
    void forget_stale(Entry& e, Clock::time_point now) const;

    int free_failures_;
    std::chrono::seconds window_;
    std::unordered_map<std::string, Entry> entries_;
};

// The part of a client's address that the limits count by: the whole IPv4 address, the /64
// network of an IPv6 address (one machine is commonly handed a whole /64).
std::string client_key(const std::string& remote_addr);

// The client's address as the limits see it. Behind a front on this machine (nginx) every
// connection comes from the front, so with `trust_front` a connection from a loopback address
// is taken to be the front and the last address of its X-Forwarded-For line names the client:
// that one the front added itself, the ones before it the client may have sent. A connection
// from any other address, a missing line or an entry that is no address leaves the connection's
// own address.
std::string client_address(const std::string& remote_addr, const std::string& forwarded_for,
                           bool trust_front);

}  // namespace xybox::server
