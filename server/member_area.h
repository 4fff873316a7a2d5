// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The web site's member area: accounts kept in SQLite with salted PBKDF2-HMAC-SHA256 password
// hashes, visitor sessions held in memory behind one cookie, a captcha image per session, and the
// member pages the box talks to (user information, captcha, login and logout, the account and
// e-mail checks, registration, profile edit, the password-reset page). Answers are small UTF-8
// pages whose wording the box searches for, so the texts below are part of the contract.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "attempt_limiter.h"

struct sqlite3;

namespace xybox::server {

struct MemberAreaOptions {
    std::string database = ":memory:";  // SQLite file; ":memory:" keeps accounts for one run
    std::string fixed_captcha;          // non-empty: every captcha shows and expects this code
    bool test_mode = false;             // adds POST /__test/account
    // Failed logins a minute per client address before a lock; failed logins of one account
    // (from anywhere) before its further logins are slowed down.
    int login_limit = 5;
    int check_limit = 20;                 // account and e-mail checks a minute per client
    std::chrono::seconds lock_time{300};  // how long a client is locked out
    // Behind a front on this machine: the client is the one its X-Forwarded-For names
    // (client_address in attempt_limiter.h).
    bool trust_front = false;
};

struct Member {
    std::int64_t id = 0;
    std::string userid;
    std::string password_hash;
    std::string email;
    bool locked = false;
};

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" with a fresh random salt.
std::string hash_password(const std::string& password);
bool verify_password(const std::string& password, const std::string& stored);

// What the account check says about a name, "" when the name may be registered as far as its
// form goes (existence is checked separately).
std::string userid_problem(const std::string& userid);
bool email_well_formed(const std::string& email);

class MemberArea {
  public:
    static std::unique_ptr<MemberArea> open(MemberAreaOptions options, std::string& error);
    ~MemberArea();
    MemberArea(const MemberArea&) = delete;
    MemberArea& operator=(const MemberArea&) = delete;

    void install(httplib::Server& server);

  private:
    explicit MemberArea(MemberAreaOptions options);

    using Clock = std::chrono::steady_clock;

    struct Session {
        std::string captcha;         // the code of the last image shown, "" once used
        std::int64_t member_id = 0;  // 0: a visitor
        // The member's password hash when the login began: once it differs the login is over,
        // whoever changed the password and however.
        std::string credential;
        // The member was locked while logged in: the next "who am I" says so (so the box tells
        // the user and logs out), and nothing else treats the session as logged in.
        bool locked_out = false;
        std::string client;       // client_key of the address that opened it
        bool persistent = false;  // its cookie outlives the browser (the login's "keep me")
        Clock::time_point expires;
        Clock::time_point last_used;
    };
    using SessionMap = std::unordered_map<std::string, Session>;

    // --- accounts (callers hold mutex_) ---------------------------------------------------
    bool exec(const char* sql);
    std::optional<Member> find_member_by_name(const std::string& userid);
    std::optional<Member> find_member_by_id(std::int64_t id);
    bool email_taken(const std::string& email, std::int64_t except_id);
    std::int64_t add_member(const std::string& userid, const std::string& password_hash,
                            const std::string& email, bool locked);
    bool update_member(const Member& member);

    // The key the limits and the session shares count this request's client by.
    std::string client_of(const httplib::Request& req) const;

    // --- sessions (callers hold mutex_) ----------------------------------------------------
    Session* session_of(const httplib::Request& req, std::string* sid = nullptr);
    // The member logged in by this session, if the login still holds: ended when the password
    // changed, turned into a lock-out when the account was locked.
    std::optional<Member> member_of(Session& session);
    std::string new_session(Session session);
    SessionMap::iterator erase_session(SessionMap::iterator it);
    // A member's password changed or the account was locked: every login of that member ends
    // (all but keep_sid, the session that changed the password itself).
    void end_logins(std::int64_t member_id, bool locked, const std::string& keep_sid = {});
    // Compares the answer with the session's code; the code is used up either way, so one
    // image buys exactly one try.
    bool take_captcha(Session* session, const std::string& answer);
    std::string new_captcha_code();

    void user_info(const httplib::Request& req, httplib::Response& res);
    void captcha(const httplib::Request& req, httplib::Response& res);
    void denglu(const httplib::Request& req, httplib::Response& res);
    // Holds the answer back for the account's slowdown: it goes out that much later, and no
    // worker waits for it meanwhile.
    void slow_down(const std::string& account);
    void login(const httplib::Request& req, httplib::Response& res);
    void logout(const httplib::Request& req, httplib::Response& res);
    // The two checks say whether a name or an address is taken, as they must for the
    // registration form; the check limit keeps them from serving as a list of the members.
    bool check_allowed(const httplib::Request& req);
    void check_user(const httplib::Request& req, httplib::Response& res);
    void check_mail(const httplib::Request& req, httplib::Response& res);
    void register_member(const httplib::Request& req, httplib::Response& res);
    void edit_profile(const httplib::Request& req, httplib::Response& res);
    void test_account(const httplib::Request& req, httplib::Response& res);

    MemberAreaOptions options_;
    // Guards the database handle, the sessions and the limiters. Never held while a password
    // is hashed: a hash takes tens of milliseconds, and every member page waits for this lock.
    std::mutex mutex_;
    std::atomic<std::uint32_t> captchas_drawn_{0};  // pictures of a fixed code drawn so far
    sqlite3* db_ = nullptr;
    SessionMap sessions_;
    std::unordered_map<std::string, size_t> sessions_per_client_;
    AttemptLimiter login_by_client_;
    LoginSlowdown login_by_account_;
    AttemptLimiter checks_by_client_;
};

}  // namespace xybox::server
