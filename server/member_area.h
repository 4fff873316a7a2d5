#pragma once
// The web site's member area: accounts kept in SQLite with salted PBKDF2-HMAC-SHA256 password
// hashes, visitor sessions held in memory behind one cookie, a captcha image per session, and the
// member pages the box talks to (user information, captcha, login and logout, the account and
// e-mail checks, registration, profile edit, the password-reset page). Answers are small UTF-8
// pages whose wording the box searches for, so the texts below are part of the contract.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3;

namespace xybox::server {

struct MemberAreaOptions {
    std::string database = ":memory:";  // SQLite file; ":memory:" keeps accounts for one run
    std::string fixed_captcha;          // non-empty: every captcha shows and expects this code
    bool test_mode = false;             // adds POST /__test/account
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

// A 24-bit BMP of 79×27 pixels with the code drawn in it (letters and digits; others blank).
std::string captcha_bmp(const std::string& code);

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
    explicit MemberArea(MemberAreaOptions options) : options_(std::move(options)) {}

    struct Session {
        std::string captcha;         // the code of the last image shown, "" once used
        std::int64_t member_id = 0;  // 0: a visitor
        std::chrono::steady_clock::time_point expires;
    };

    // --- accounts (callers hold mutex_) ---------------------------------------------------
    bool exec(const char* sql);
    std::optional<Member> find_member_by_name(const std::string& userid);
    std::optional<Member> find_member_by_id(std::int64_t id);
    bool email_taken(const std::string& email, std::int64_t except_id);
    std::int64_t add_member(const std::string& userid, const std::string& password,
                            const std::string& email, bool locked);
    bool update_member(const Member& member);

    // --- sessions (callers hold mutex_) ----------------------------------------------------
    Session* session_of(const httplib::Request& req, std::string* sid = nullptr);
    std::string new_session(Session session);
    // Compares the answer with the session's code; the code is used up either way, so one
    // image buys exactly one try.
    bool take_captcha(Session* session, const std::string& answer);
    std::string new_captcha_code();

    void user_info(const httplib::Request& req, httplib::Response& res);
    void captcha(const httplib::Request& req, httplib::Response& res);
    void denglu(const httplib::Request& req, httplib::Response& res);
    void login(const httplib::Request& req, httplib::Response& res);
    void logout(const httplib::Request& req, httplib::Response& res);
    void check_user(const httplib::Request& req, httplib::Response& res);
    void check_mail(const httplib::Request& req, httplib::Response& res);
    void register_member(const httplib::Request& req, httplib::Response& res);
    void edit_profile(const httplib::Request& req, httplib::Response& res);
    void test_account(const httplib::Request& req, httplib::Response& res);

    MemberAreaOptions options_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::map<std::string, Session> sessions_;
};

}  // namespace xybox::server
