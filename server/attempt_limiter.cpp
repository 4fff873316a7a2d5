// SPDX-License-Identifier: GPL-3.0-or-later
#include "attempt_limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>

namespace xybox::server {

AttemptLimiter::AttemptLimiter(int limit, std::chrono::seconds window,
                               std::chrono::seconds lock_time)
    : limit_(limit), window_(window), lock_time_(lock_time) {}

// Failures are appended in time order, so the ones that have fallen out of the window always form
// a prefix, and one find_if plus one erase drops them all. With a 60 s window and failures at
// now-90, now-70 and now-10, the first two go and one is left. This relies on the same clock and a
// non-decreasing now across calls.
void AttemptLimiter::forget_stale(Entry& e, Clock::time_point now) const {
    auto keep_from = std::find_if(e.failures.begin(), e.failures.end(),
                                  [&](Clock::time_point t) { return now - t < window_; });
    e.failures.erase(e.failures.begin(), keep_from);
}

// Called only when a new key arrives at a full table. A key counts as idle with no failure left in
// the window, no reserved attempt and no lock in force. The second loop scans the whole table once
// per eviction and stops at kMaxKeys - 1, so the emplace that follows in begin leaves the table at
// most kMaxKeys. A key evicted there can still have a pending attempt or a lock, and a later end
// for it finds nothing and returns.
void AttemptLimiter::make_room(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& e = it->second;
        forget_stale(e, now);
        bool idle = e.failures.empty() && e.pending == 0 && e.locked_until <= now;
        it = idle ? entries_.erase(it) : std::next(it);
    }
    // Still full of live keys: the one idle longest goes, so the table stays bounded.
    while (entries_.size() >= kMaxKeys) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
            return a.second.last_seen < b.second.last_seen;
        });
        entries_.erase(oldest);
    }
}

// A lock in force refuses before anything else. Otherwise failures still in the window and
// attempts reserved but not yet ended both count against the limit: with a limit of 5, 3 failures
// and 2 pending, a sixth begin is refused and reserves nothing.
bool AttemptLimiter::begin(const std::string& key, Clock::time_point now) {
    if (limit_ <= 0)
        return true;
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= kMaxKeys)
            make_room(now);
        // A fresh entry's locked_until is the clock's zero point, which is never after now, so a
        // new key starts unlocked.
        it = entries_.emplace(key, Entry{}).first;
    }
    Entry& e = it->second;
    // Updated even when the attempt is refused, so a key that keeps knocking while locked stays
    // recent and is the last to be evicted.
    e.last_seen = now;
    if (now < e.locked_until)
        return false;
    forget_stale(e, now);
    if (static_cast<int>(e.failures.size()) + e.pending >= limit_)
        return false;
    ++e.pending;
    return true;
}

// Each end is meant to match one begin that returned true; the floor at zero keeps a stray end
// from driving pending negative.
void AttemptLimiter::end(const std::string& key, bool failed, Clock::time_point now) {
    if (limit_ <= 0)
        return;
    auto it = entries_.find(key);
    if (it == entries_.end())
        return;
    Entry& e = it->second;
    e.pending = std::max(0, e.pending - 1);
    e.last_seen = now;
    if (!failed)
        return;
    forget_stale(e, now);
    e.failures.push_back(now);
    // Reaching the limit starts the lock and empties the count, so once the lock expires the key
    // starts from zero. With a limit of 5, the fifth failure at time t locks the key until t +
    // lock_time.
    if (static_cast<int>(e.failures.size()) >= limit_) {
        e.locked_until = now + lock_time_;
        e.failures.clear();
    }
}

// Leaves pending and locked_until as they are: a lock already in force stays in force.
void AttemptLimiter::clear(const std::string& key) {
    auto it = entries_.find(key);
    if (it != entries_.end())
        it->second.failures.clear();
}

LoginSlowdown::LoginSlowdown(int free_failures, std::chrono::seconds window)
    : free_failures_(free_failures), window_(window) {}

void LoginSlowdown::forget_stale(Entry& e, Clock::time_point now) const {
    auto keep_from = std::find_if(e.failures.begin(), e.failures.end(),
                                  [&](Clock::time_point t) { return now - t < window_; });
    e.failures.erase(e.failures.begin(), keep_from);
}

// With free_failures 3 and five failures in the window, over is 2 and the wait doubles twice:
// 1000, 2000, 4000 ms. Exactly free_failures failures gives over 0 and the first delay; the loop
// stops once the cap is met, so a large over cannot overflow the wait.
std::chrono::milliseconds LoginSlowdown::delay(const std::string& key, Clock::time_point now) {
    auto it = entries_.find(key);
    if (free_failures_ <= 0 || it == entries_.end())
        return std::chrono::milliseconds(0);
    forget_stale(it->second, now);
    const int over = static_cast<int>(it->second.failures.size()) - free_failures_;
    if (over < 0)
        return std::chrono::milliseconds(0);
    auto wait = kFirstDelay;
    for (int i = 0; i < over && wait < kMaxDelay; ++i)
        wait *= 2;
    return std::min(wait, kMaxDelay);
}

// A new key at a full table first drops keys whose failures have all left the window, then the
// least recently seen, until there is room for one more.
void LoginSlowdown::failed(const std::string& key, Clock::time_point now) {
    if (free_failures_ <= 0)
        return;
    if (entries_.size() >= AttemptLimiter::kMaxKeys && entries_.count(key) == 0) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            forget_stale(it->second, now);
            it = it->second.failures.empty() ? entries_.erase(it) : std::next(it);
        }
        while (entries_.size() >= AttemptLimiter::kMaxKeys) {
            auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
                return a.second.last_seen < b.second.last_seen;
            });
            entries_.erase(oldest);
        }
    }
    Entry& e = entries_[key];
    forget_stale(e, now);
    // The trim below keeps the list at most free_failures + 17 long: a list at that length loses
    // its oldest before each push.
    e.last_seen = now;
    // Enough to reach the longest wait; older failures add nothing.
    if (e.failures.size() > static_cast<size_t>(free_failures_) + 16)
        e.failures.erase(e.failures.begin());
    e.failures.push_back(now);
}

// Drops the whole entry, so the next delay for the key is zero until it fails again.
void LoginSlowdown::clear(const std::string& key) {
    entries_.erase(key);
}

// An IPv4-mapped IPv6 address becomes its plain IPv4 form, so a client counts the same over either
// kind of socket. Any other IPv6 address has its low 8 bytes zeroed: 2001:db8:1:2:3:4:5:6 becomes
// 2001:db8:1:2::/64. A string that does not parse as IPv6, a plain IPv4 address included, is
// returned unchanged.
std::string client_key(const std::string& remote_addr) {
    in6_addr a6{};
    if (::inet_pton(AF_INET6, remote_addr.c_str(), &a6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, a6.s6_addr + 12, text, sizeof text);
            return text;
        }
        std::fill(a6.s6_addr + 8, a6.s6_addr + 16, 0);
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &a6, text, sizeof text);
        return std::string(text) + "/64";
    }
    return remote_addr;
}

namespace {

// IPv4 loopback is all of 127/8, tested on the top byte after ntohl. In IPv6, both ::1 and a
// mapped 127.x.y.z address count.
bool is_loopback_address(const std::string& address) {
    in_addr a4{};
    if (::inet_pton(AF_INET, address.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (::inet_pton(AF_INET6, address.c_str(), &a6) != 1)
        return false;
    return IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
}

}  // namespace

std::string client_address(const std::string& remote_addr, const std::string& forwarded_for,
                           bool trust_front) {
    if (!trust_front || !is_loopback_address(remote_addr))
        return remote_addr;
    size_t comma = forwarded_for.rfind(',');
    std::string last = forwarded_for.substr(comma == std::string::npos ? 0 : comma + 1);
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!last.empty() && blank(last.front()))
        last.erase(last.begin());
    while (!last.empty() && blank(last.back()))
        last.pop_back();
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, last.c_str(), &a4) == 1 ||
        ::inet_pton(AF_INET6, last.c_str(), &a6) == 1) {
        return last;
    }
    return remote_addr;
}

}  // namespace xybox::server
