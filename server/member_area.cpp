// SPDX-License-Identifier: GPL-3.0-or-later
#include "member_area.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "box_http_server.h"
#include "captcha.h"
#include "json_writer.h"
#include "text_util.h"

namespace xybox::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSessionCookie = "xybox_member";
constexpr size_t kMaxSessions = 10000;
// One address cannot push out everybody else's sessions; a house or an office behind one
// address still has plenty.
constexpr size_t kMaxSessionsPerClient = 256;
constexpr auto kVisitorLifetime = std::chrono::minutes(30);
constexpr auto kLimitWindow = std::chrono::seconds(60);
constexpr size_t kCodeLength = 4;
constexpr long long kMaxKeepSeconds = 30LL * 24 * 3600;
constexpr int kPbkdf2Iterations = 100000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

// --- small helpers ------------------------------------------------------------------------

std::string to_hex(const unsigned char* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

bool from_hex(std::string_view text, std::vector<unsigned char>& out) {
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int h = hex_value(text[i]);
        int l = hex_value(text[i + 1]);
        if (h < 0 || l < 0)
            return false;
        out.push_back(static_cast<unsigned char>(h * 16 + l));
    }
    return true;
}

std::string random_hex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
        // OpenSSL's generator does not fail on Linux; should it, a session id must still never
        // be guessable from the clock, so fall back on the kernel's generator.
        std::random_device rd;
        for (auto& b : buf)
            b = static_cast<unsigned char>(rd());
    }
    return to_hex(buf.data(), buf.size());
}

bool iequals(std::string_view a, std::string_view b) {
    return to_lower(a) == to_lower(b);
}

bool valid_utf8(std::string_view text) {
    return is_valid_utf8(text);
}

// The fields of a request, from the query and, for a POST, a form body; a later field of the same
// name wins. The box sends its forms in code page 936, as sites of its kind read them; `cp936`
// turns the values into the server's UTF-8 (ASCII stays as it is). Without it the bytes are kept
// as sent.
std::map<std::string, std::string> params_of(const httplib::Request& req, bool cp936 = true) {
    std::map<std::string, std::string> out;
    auto take = [&](std::string_view form) {
        for (auto& [k, v] : parse_form(form))
            out[k] = cp936 ? cp936_to_utf8(v) : v;
    };
    size_t q = req.target.find('?');
    if (q != std::string::npos)
        take(std::string_view(req.target).substr(q + 1));
    if (req.method == "POST")
        take(req.body);
    return out;
}

// The fields of a form that carries a password: from a POST body only. A password in the address
// would end in access logs and browser history, so the query is not read for such a form.
std::map<std::string, std::string> body_params_of(const httplib::Request& req) {
    std::map<std::string, std::string> out;
    if (req.method != "POST")
        return out;
    for (auto& [k, v] : parse_form(req.body))
        out[k] = cp936_to_utf8(v);
    return out;
}

std::string param(const std::map<std::string, std::string>& p, const std::string& key) {
    auto it = p.find(key);
    return it == p.end() ? std::string() : it->second;
}

std::string cookie_value(const httplib::Request& req, const std::string& name) {
    for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
        std::string header = req.get_header_value("Cookie", i);
        size_t pos = 0;
        while (pos < header.size()) {
            size_t end = header.find(';', pos);
            if (end == std::string::npos)
                end = header.size();
            std::string item = trim(std::string_view(header).substr(pos, end - pos));
            size_t eq = item.find('=');
            if (eq != std::string::npos && trim(item.substr(0, eq)) == name)
                return trim(item.substr(eq + 1));
            pos = end + 1;
        }
    }
    return {};
}

// The member pages answer with a short page carrying one message; the box searches its text.
void message(httplib::Response& res, const std::string& text) {
    res.set_content(
        "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head><meta charset=\"utf-8\"><title>提示信息"
        "</title></head>\n<body>\n<div class=\"msg\">" +
            html_escape(text) + "</div>\n</body>\n</html>\n",
        "text/html; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
}

void fragment(httplib::Response& res, const std::string& text) {
    res.set_content(text, "text/html; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
}

// A locked-out client or account gets the answer the box shows for a locked account: it tells
// the user that logging in is refused for now and closes the login window without fetching
// another captcha (see server/README.md).
constexpr const char* kLockedOut = "你的帐号已被锁定，不能登录！";
// The checks over their limit answer with a text the box knows none of, so it shows its own
// "try again" hint.
constexpr const char* kCheckRefused = "×查询过于频繁，请稍后再试！";

// An unknown account name is checked against this hash, so that its answer takes as long as
// a wrong password's and the time does not tell which names exist.
constexpr const char* kDummyHash =
    "pbkdf2-sha256$100000$9f86d081884c7d659a2feaa0c55ad015$"
    "a3bf4f1b2b0b822cd15d6c15b0f00a089f86d081884c7d659a2feaa0c55ad015";

// The server speaks plain HTTP; behind a TLS front on the same machine the front says so.
bool over_https(const httplib::Request& req) {
    return to_lower(trim(req.get_header_value("X-Forwarded-Proto"))) == "https";
}

// Scripts cannot read the session cookie, other sites' pages cannot send it along with their
// forms, and over https it never travels in clear text.
std::string cookie_attributes(const httplib::Request& req) {
    return std::string("; Path=/; HttpOnly; SameSite=Lax") + (over_https(req) ? "; Secure" : "");
}

void session_cookie(const httplib::Request& req, httplib::Response& res, const std::string& sid,
                    long long max_age) {
    std::string cookie = std::string(kSessionCookie) + "=" + sid + cookie_attributes(req);
    if (max_age > 0)
        cookie += "; Max-Age=" + std::to_string(max_age);
    res.set_header("Set-Cookie", cookie);
}

}  // namespace

// --- passwords ----------------------------------------------------------------------------

std::string hash_password(const std::string& password) {
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) {
        std::random_device rd;
        for (auto& b : salt)
            b = static_cast<unsigned char>(rd());
    }
    unsigned char hash[kHashBytes];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt,
                          kPbkdf2Iterations, EVP_sha256(), sizeof hash, hash) != 1) {
        return {};
    }
    return "pbkdf2-sha256$" + std::to_string(kPbkdf2Iterations) + "$" + to_hex(salt, sizeof salt) +
           "$" + to_hex(hash, sizeof hash);
}

bool verify_password(const std::string& password, const std::string& stored) {
    // pbkdf2-sha256$<iterations>$<salt>$<hash>
    std::vector<std::string> parts;
    size_t pos = 0;
    while (true) {
        size_t d = stored.find('$', pos);
        parts.push_back(stored.substr(pos, d == std::string::npos ? std::string::npos : d - pos));
        if (d == std::string::npos)
            break;
        pos = d + 1;
    }
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256" || !is_plain_integer(parts[1]))
        return false;
    long iterations = std::strtol(parts[1].c_str(), nullptr, 10);
    std::vector<unsigned char> salt, expected;
    if (iterations < 1 || iterations > 10000000 || !from_hex(parts[2], salt) ||
        !from_hex(parts[3], expected) || expected.empty() || expected.size() > 64) {
        return false;
    }
    std::vector<unsigned char> actual(expected.size());
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(actual.size()), actual.data()) != 1) {
        return false;
    }
    return CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) == 0;
}

// --- field rules --------------------------------------------------------------------------

std::string userid_problem(const std::string& userid) {
    if (userid.empty())
        return "×用户名不能为空！";
    for (unsigned char c : userid) {
        if (c >= 0x80 || c < 0x20 || c == 0x7F)
            return "×用户名可能含有乱码，建议你改用英文字母和数字组合！";
    }
    for (char c : userid) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '@' || c == '-';
        if (!ok)
            return "×用户名不能含有特殊符号！";
    }
    if (userid.size() < 4 || userid.size() > 20)
        return "×用户名长度应为4到20个字符！";
    for (const char* reserved :
         {"admin", "administrator", "root", "system", "webmaster", "guest"}) {
        if (iequals(userid, reserved))
            return "×用户名为系统禁止的标识！";
    }
    return {};
}

bool email_well_formed(const std::string& email) {
    if (email.size() < 5 || email.size() > 100)
        return false;
    size_t at = email.find('@');
    if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos)
        return false;
    std::string_view local(email.data(), at);
    std::string_view domain(email.data() + at + 1, email.size() - at - 1);
    for (char c : local) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("._%+-").find(c) != std::string_view::npos;
        if (!ok)
            return false;
    }
    // Labels of letters, digits and "-", at least two of them.
    int labels = 0;
    size_t pos = 0;
    while (pos <= domain.size()) {
        size_t dot = domain.find('.', pos);
        if (dot == std::string_view::npos)
            dot = domain.size();
        std::string_view label = domain.substr(pos, dot - pos);
        if (label.empty())
            return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
            if (!ok)
                return false;
        }
        ++labels;
        pos = dot + 1;
    }
    return labels >= 2;
}

// --- database -----------------------------------------------------------------------------

namespace {

struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

Stmt prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return nullptr;
    }
    return Stmt(s);
}

void bind_text(sqlite3_stmt* s, int index, const std::string& text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string column_text(sqlite3_stmt* s, int col) {
    const unsigned char* t = sqlite3_column_text(s, col);
    return t == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(t),
                                      static_cast<size_t>(sqlite3_column_bytes(s, col)));
}

std::optional<Member> read_member(sqlite3_stmt* s) {
    if (s == nullptr || sqlite3_step(s) != SQLITE_ROW)
        return std::nullopt;
    Member m;
    m.id = sqlite3_column_int64(s, 0);
    m.userid = column_text(s, 1);
    m.password_hash = column_text(s, 2);
    m.email = column_text(s, 3);
    m.locked = sqlite3_column_int(s, 4) != 0;
    return m;
}

}  // namespace

MemberArea::MemberArea(MemberAreaOptions options)
    : options_(std::move(options)),
      login_by_client_(options_.login_limit, kLimitWindow, options_.lock_time),
      login_by_account_(options_.login_limit, std::max(kLimitWindow, options_.lock_time)),
      checks_by_client_(options_.check_limit, kLimitWindow, options_.lock_time) {}

std::unique_ptr<MemberArea> MemberArea::open(MemberAreaOptions options, std::string& error) {
    std::unique_ptr<MemberArea> area(new MemberArea(std::move(options)));
    const std::string& path = area->options_.database;
    if (path != ":memory:") {
        // The file holds every member's password hash and e-mail address: it is made for its
        // owner alone before SQLite sees it (SQLite would create it readable by all, and makes
        // its journal with the database's own mode).
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
        } else if (errno == EEXIST) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
                std::cerr << "xybox-server: warning: other users can read the member database "
                          << path << "; chmod 600 it\n";
            }
        }
    }
    if (sqlite3_open_v2(path.c_str(), &area->db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        error = "cannot open the member database " + path + ": " +
                (area->db_ ? sqlite3_errmsg(area->db_) : "out of memory");
        return nullptr;
    }
    sqlite3_busy_timeout(area->db_, 5000);
    if (!area->exec("CREATE TABLE IF NOT EXISTS members ("
                    " id INTEGER PRIMARY KEY,"
                    " userid TEXT NOT NULL UNIQUE COLLATE NOCASE,"
                    " password_hash TEXT NOT NULL,"
                    " email TEXT NOT NULL COLLATE NOCASE,"
                    " locked INTEGER NOT NULL DEFAULT 0,"
                    " created INTEGER NOT NULL)")) {
        error = "cannot prepare the member database " + path + ": " + sqlite3_errmsg(area->db_);
        return nullptr;
    }
    return area;
}

MemberArea::~MemberArea() {
    if (db_ != nullptr)
        sqlite3_close_v2(db_);
}

bool MemberArea::exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::optional<Member> MemberArea::find_member_by_name(const std::string& userid) {
    Stmt s = prepare(
        db_, "SELECT id, userid, password_hash, email, locked FROM members WHERE userid = ?");
    if (!s)
        return std::nullopt;
    bind_text(s.get(), 1, userid);
    return read_member(s.get());
}

std::optional<Member> MemberArea::find_member_by_id(std::int64_t id) {
    Stmt s =
        prepare(db_, "SELECT id, userid, password_hash, email, locked FROM members WHERE id = ?");
    if (!s)
        return std::nullopt;
    sqlite3_bind_int64(s.get(), 1, id);
    return read_member(s.get());
}

bool MemberArea::email_taken(const std::string& email, std::int64_t except_id) {
    Stmt s = prepare(db_, "SELECT 1 FROM members WHERE email = ? AND id <> ?");
    if (!s)
        return true;
    bind_text(s.get(), 1, email);
    sqlite3_bind_int64(s.get(), 2, except_id);
    return sqlite3_step(s.get()) == SQLITE_ROW;
}

std::int64_t MemberArea::add_member(const std::string& userid, const std::string& password_hash,
                                    const std::string& email, bool locked) {
    if (password_hash.empty())
        return 0;
    Stmt s = prepare(db_,
                     "INSERT INTO members (userid, password_hash, email, locked, created) "
                     "VALUES (?, ?, ?, ?, ?)");
    if (!s)
        return 0;
    bind_text(s.get(), 1, userid);
    bind_text(s.get(), 2, password_hash);
    bind_text(s.get(), 3, email);
    sqlite3_bind_int(s.get(), 4, locked ? 1 : 0);
    sqlite3_bind_int64(s.get(), 5, static_cast<sqlite3_int64>(std::time(nullptr)));
    if (sqlite3_step(s.get()) != SQLITE_DONE)
        return 0;
    return sqlite3_last_insert_rowid(db_);
}

bool MemberArea::update_member(const Member& m) {
    Stmt s =
        prepare(db_, "UPDATE members SET password_hash = ?, email = ?, locked = ? WHERE id = ?");
    if (!s)
        return false;
    bind_text(s.get(), 1, m.password_hash);
    bind_text(s.get(), 2, m.email);
    sqlite3_bind_int(s.get(), 3, m.locked ? 1 : 0);
    sqlite3_bind_int64(s.get(), 4, m.id);
    return sqlite3_step(s.get()) == SQLITE_DONE;
}

std::string MemberArea::client_of(const httplib::Request& req) const {
    return client_key(client_address(req.remote_addr, req.get_header_value("X-Forwarded-For"),
                                     options_.trust_front));
}

// --- sessions -----------------------------------------------------------------------------

MemberArea::Session* MemberArea::session_of(const httplib::Request& req, std::string* sid_out) {
    std::string sid = cookie_value(req, kSessionCookie);
    if (sid.empty())
        return nullptr;
    auto it = sessions_.find(sid);
    if (it == sessions_.end())
        return nullptr;
    auto now = Clock::now();
    if (it->second.expires <= now) {
        erase_session(it);
        return nullptr;
    }
    it->second.last_used = now;
    if (sid_out != nullptr)
        *sid_out = sid;
    return &it->second;
}

std::optional<Member> MemberArea::member_of(Session& s) {
    if (s.member_id == 0)
        return std::nullopt;
    auto m = find_member_by_id(s.member_id);
    // Over: the member is gone, the password changed since this login, or the account was
    // locked during it and has been unlocked again before the login heard of the lock.
    bool over = !m || (s.locked_out ? !m->locked : m->password_hash != s.credential);
    if (over) {
        s.member_id = 0;
        s.credential.clear();
        s.locked_out = false;
        s.expires = std::min(s.expires, Clock::now() + kVisitorLifetime);
        return std::nullopt;
    }
    if (m->locked)
        s.locked_out = true;
    return m;
}

MemberArea::SessionMap::iterator MemberArea::erase_session(SessionMap::iterator it) {
    auto count = sessions_per_client_.find(it->second.client);
    if (count != sessions_per_client_.end() && --count->second == 0)
        sessions_per_client_.erase(count);
    return sessions_.erase(it);
}

std::string MemberArea::new_session(Session session) {
    auto now = Clock::now();
    session.last_used = now;
    // Visitors who only looked at a captcha go before members, the least recently seen first.
    auto evict_one = [this](const std::string* client) {
        auto victim = sessions_.end();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            if (client != nullptr && it->second.client != *client)
                continue;
            if (victim == sessions_.end()) {
                victim = it;
                continue;
            }
            bool visitor = it->second.member_id == 0,
                 victim_visitor = victim->second.member_id == 0;
            if (visitor != victim_visitor ? visitor
                                          : it->second.last_used < victim->second.last_used) {
                victim = it;
            }
        }
        if (victim != sessions_.end())
            erase_session(victim);
    };
    auto per_client = sessions_per_client_.find(session.client);
    if (per_client != sessions_per_client_.end() && per_client->second >= kMaxSessionsPerClient)
        evict_one(&session.client);
    if (sessions_.size() >= kMaxSessions) {
        for (auto it = sessions_.begin(); it != sessions_.end();)
            it = it->second.expires <= now ? erase_session(it) : std::next(it);
    }
    while (sessions_.size() >= kMaxSessions)
        evict_one(nullptr);
    std::string sid = random_hex(16);
    ++sessions_per_client_[session.client];
    sessions_[sid] = std::move(session);
    return sid;
}

void MemberArea::end_logins(std::int64_t member_id, bool locked, const std::string& keep_sid) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second.member_id != member_id || it->first == keep_sid) {
            ++it;
        } else if (locked) {
            it->second.locked_out = true;
            ++it;
        } else {
            it = erase_session(it);
        }
    }
}

bool MemberArea::take_captcha(Session* session, const std::string& answer) {
    if (session == nullptr || session->captcha.empty())
        return false;
    bool ok = iequals(trim(answer), session->captcha);
    session->captcha.clear();
    return ok;
}

std::string MemberArea::new_captcha_code() {
    if (!options_.fixed_captcha.empty())
        return options_.fixed_captcha;
    unsigned char buf[kCodeLength];
    if (RAND_bytes(buf, sizeof buf) != 1) {
        std::random_device rd;
        for (auto& b : buf)
            b = static_cast<unsigned char>(rd());
    }
    std::string code;
    for (unsigned char b : buf)
        code += kCaptchaAlphabet[b % kCaptchaAlphabet.size()];
    return code;
}

// --- pages --------------------------------------------------------------------------------

void MemberArea::user_info(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Session* s = session_of(req);
    std::optional<Member> m;
    if (s != nullptr)
        m = member_of(*s);
    JsonWriter json;
    json.begin_object();
    if (!m) {
        // A visitor: no "msg" at all, so the box's member state stays empty.
        json.key("uun").string("").key("uug").string("").key("email").string("");
    } else {
        json.key("msg").string("ok").key("uun").string(m->userid);
        json.key("uug").string(m->locked ? "0" : "1").key("email").string(m->email);
        if (m->locked) {
            // Told once that the account is locked, the box logs out; the login ends here
            // whether it does or not, so an unlock later does not bring it back.
            s->member_id = 0;
            s->credential.clear();
            s->locked_out = false;
            s->expires = std::min(s->expires, Clock::now() + kVisitorLifetime);
        }
    }
    res.set_content(json.end_object().finish(), "application/json; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
}

void MemberArea::captcha(const httplib::Request& req, httplib::Response& res) {
    // Drawing takes a moment and needs nothing shared: done before taking the lock.
    std::string code = new_captcha_code();
    // A fixed code is for tests and demos: its pictures are drawn from a known sequence, so a
    // check on them gives the same figure in every run.
    std::optional<std::uint32_t> seed;
    if (!options_.fixed_captcha.empty())
        seed = captchas_drawn_.fetch_add(1) + 1;
    std::string image = captcha_bmp(code, seed);
    {
        std::lock_guard lock(mutex_);
        Session* s = session_of(req);
        if (s != nullptr) {
            s->captcha = code;
            if (s->member_id == 0)
                s->expires = Clock::now() + kVisitorLifetime;
        } else {
            Session fresh;
            fresh.captcha = code;
            fresh.client = client_of(req);
            fresh.expires = Clock::now() + kVisitorLifetime;
            session_cookie(req, res, new_session(std::move(fresh)), 0);
        }
    }
    res.set_content(image, "image/bmp");
    res.set_header("Cache-Control", "no-store");
}

void MemberArea::denglu(const httplib::Request& req, httplib::Response& res) {
    std::string dopost = param(params_of(req), "dopost");
    // A login carries a password: only as a POST, whose body holds it. A GET gets the page a
    // browser opening the address gets.
    if (dopost == "login" && req.method == "POST")
        return login(req, res);
    if (dopost == "exit")
        return logout(req, res);
    if (dopost == "checkuser")
        return check_user(req, res);
    if (dopost == "checkmail")
        return check_mail(req, res);
    message(res, "请使用盒子登录会员中心。");
}

void MemberArea::slow_down(const std::string& account) {
    std::chrono::milliseconds wait;
    {
        std::lock_guard lock(mutex_);
        wait = login_by_account_.delay(account, Clock::now());
    }
    if (wait.count() <= 0)
        return;
    // The answer waits, not a worker: a worker asleep for each guess would let a handful of
    // guessers at a slowed account stop the whole site.
    if (auto* strm = BoxHttpServer::current_stream())
        strm->hold_answer(Clock::now() + wait);
    else
        std::this_thread::sleep_for(wait);
}

void MemberArea::login(const httplib::Request& req, httplib::Response& res) {
    auto p = body_params_of(req);
    const std::string client = client_of(req);
    std::string userid = trim(param(p, "userid"));
    // Names are unique ignoring case; no name is longer than 20 characters, so longer ones
    // may share a key, and a flood of long made-up names cannot fill the limiter.
    const std::string account = to_lower(userid.substr(0, 32));
    std::string pwd = param(p, "pwd");
    std::optional<Member> m;
    {
        std::lock_guard lock(mutex_);
        Session* s = session_of(req);
        if (!take_captcha(s, param(p, "vdcode")))
            return message(res, "验证码错误！");
        if (userid.empty())
            return message(res, "用户名不能为空！");
        if (pwd.empty())
            return message(res, "密码不能为空！");
        // Both limits apply whether the name exists or not, so they tell nothing either. The
        // client's address locks; the account only slows down, so that guessing at it from
        // elsewhere never keeps its owner out.
        if (!login_by_client_.begin(client, Clock::now()))
            return message(res, kLockedOut);
    }
    slow_down(account);
    {
        std::lock_guard lock(mutex_);
        m = find_member_by_name(userid);
    }

    bool good = verify_password(pwd, m ? m->password_hash : kDummyHash) && m.has_value();

    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    login_by_client_.end(client, !good, now);
    if (!good)
        login_by_account_.failed(account, now);
    if (!m)
        return message(res, "用户名不存在！");
    if (!good)
        return message(res, "密码错误！");
    // The account may have changed while the password was being checked.
    auto current = find_member_by_id(m->id);
    if (!current || current->password_hash != m->password_hash)
        return message(res, "密码错误！");
    if (current->locked)
        return message(res, "你的帐号已被锁定，不能登录！");
    login_by_account_.clear(account);

    // A new session id at login: an id a visitor was handed before cannot ride on the login.
    long long keep = std::strtoll(param(p, "keeptime").c_str(), nullptr, 10);
    keep = std::clamp<long long>(keep, 0, kMaxKeepSeconds);
    std::string sid;
    if (session_of(req, &sid) != nullptr)
        erase_session(sessions_.find(sid));
    Session fresh;
    fresh.member_id = current->id;
    fresh.credential = current->password_hash;
    fresh.client = client;
    fresh.expires = now + std::chrono::seconds(keep > 0 ? keep : 24 * 3600);
    fresh.persistent = keep > 0;
    session_cookie(req, res, new_session(std::move(fresh)), keep);
    message(res, "成功登录，正在转向会员中心！");
}

void MemberArea::logout(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    std::string sid;
    if (session_of(req, &sid) != nullptr)
        erase_session(sessions_.find(sid));
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=deleted" + cookie_attributes(req) +
                                     "; Max-Age=0");
    message(res, "成功退出登录！");
}

bool MemberArea::check_allowed(const httplib::Request& req) {
    const std::string client = client_of(req);
    auto now = Clock::now();
    if (!checks_by_client_.begin(client, now))
        return false;
    checks_by_client_.end(client, true, now);
    return true;
}

void MemberArea::check_user(const httplib::Request& req, httplib::Response& res) {
    // The box sends the name percent-encoded in code page 936; a browser would send UTF-8.
    std::string raw = param(params_of(req, false), "uid");
    std::string userid = valid_utf8(raw) ? raw : cp936_to_utf8(raw);
    std::string problem = userid_problem(userid);
    if (!problem.empty())
        return fragment(res, problem);
    std::lock_guard lock(mutex_);
    if (!check_allowed(req))
        return fragment(res, kCheckRefused);
    if (find_member_by_name(userid))
        return fragment(res, "×用户名已经存在！");
    fragment(res, "√用户名可以使用！");
}

void MemberArea::check_mail(const httplib::Request& req, httplib::Response& res) {
    std::string email = trim(param(params_of(req), "email"));
    if (!email_well_formed(email))
        return fragment(res, "×Email格式有误！");
    std::lock_guard lock(mutex_);
    if (!check_allowed(req))
        return fragment(res, kCheckRefused);
    if (email_taken(email, 0))
        return fragment(res, "×Email已经被另一个帐号占用！");
    fragment(res, "√可以使用！");
}

void MemberArea::register_member(const httplib::Request& req, httplib::Response& res) {
    auto p = body_params_of(req);
    std::string userid = param(p, "userid");
    std::string pwd = param(p, "userpwd");
    std::string email = trim(param(p, "email"));
    {
        std::lock_guard lock(mutex_);
        Session* s = session_of(req);
        if (s != nullptr && member_of(*s))
            return message(res, "你已经登录系统，无需重新注册！");
        if (!take_captcha(s, param(p, "vdcode")))
            return message(res, "验证码错误！");
        std::string problem = userid_problem(userid);
        if (!problem.empty())
            return message(res, "注册失败：" + problem.substr(std::string("×").size()));
        if (find_member_by_name(userid))
            return message(res, "注册失败：用户名已经存在，请换一个！");
        if (pwd != param(p, "userpwdok"))
            return message(res, "两次输入的密码不一致！");
        if (pwd.size() < 5)
            return message(res, "密码不能少于5个字符！");
        if (!email_well_formed(email))
            return message(res, "Email格式不正确！");
        if (email_taken(email, 0))
            return message(res, "Email已经被另一帐号注册，请换一个！");
    }

    std::string hash = hash_password(pwd);
    if (hash.empty())
        return message(res, "注册失败：系统繁忙，请稍后再试！");

    std::lock_guard lock(mutex_);
    // Someone may have taken the name or the address while the password was being hashed.
    if (find_member_by_name(userid))
        return message(res, "注册失败：用户名已经存在，请换一个！");
    if (email_taken(email, 0))
        return message(res, "Email已经被另一帐号注册，请换一个！");
    std::int64_t id = add_member(userid, hash, email, false);
    if (id == 0)
        return message(res, "注册失败：系统繁忙，请稍后再试！");

    // New members are logged in at once.
    std::string sid;
    if (session_of(req, &sid) != nullptr)
        erase_session(sessions_.find(sid));
    Session fresh;
    fresh.member_id = id;
    fresh.credential = hash;
    fresh.client = client_of(req);
    fresh.expires = Clock::now() + std::chrono::hours(24);
    session_cookie(req, res, new_session(std::move(fresh)), 0);
    message(res, "注册成功，欢迎你成为本站会员！");
}

void MemberArea::edit_profile(const httplib::Request& req, httplib::Response& res) {
    auto p = body_params_of(req);
    const std::string client = client_of(req);
    std::string sid;
    Member m;
    std::string account;
    {
        std::lock_guard lock(mutex_);
        Session* s = session_of(req, &sid);
        std::optional<Member> found;
        if (s != nullptr)
            found = member_of(*s);
        if (!found)
            return message(res, "请先登录会员中心！");
        if (!take_captcha(s, param(p, "vdcode")))
            return message(res, "验证码错误！");
        if (found->locked)
            return message(res, "你的帐号已被封停，不能修改资料！");
        m = *found;
        // The old password is a password guess like a login's, and counts the same way.
        account = to_lower(m.userid.substr(0, 32));
        if (!login_by_client_.begin(client, Clock::now()))
            return message(res, "你的帐号已被封停，不能修改资料！");
    }
    slow_down(account);

    bool old_ok = verify_password(param(p, "oldpwd"), m.password_hash);
    {
        std::lock_guard lock(mutex_);
        auto now = Clock::now();
        login_by_client_.end(client, !old_ok, now);
        if (!old_ok)
            login_by_account_.failed(account, now);
    }
    if (!old_ok)
        return message(res, "旧密码错误！");
    std::string pwd = param(p, "userpwd");
    if (pwd != param(p, "userpwdok"))
        return message(res, "两次输入的新密码不一致！");
    if (!pwd.empty() && pwd.size() < 5)
        return message(res, "新密码不能少于5个字符！");
    std::string email = trim(param(p, "email"));
    if (!email_well_formed(email))
        return message(res, "Email格式不正确！");
    std::string hash;
    if (!pwd.empty()) {
        hash = hash_password(pwd);
        if (hash.empty())
            return message(res, "系统繁忙，请稍后再试！");
    }

    std::lock_guard lock(mutex_);
    auto current = find_member_by_id(m.id);
    // Changed meanwhile: the old password that was checked may no longer be the password.
    if (!current || current->password_hash != m.password_hash)
        return message(res, "旧密码错误！");
    if (current->locked)
        return message(res, "你的帐号已被封停，不能修改资料！");
    if (email_taken(email, m.id))
        return message(res, "Email已经被另一个帐号占用！");
    if (!hash.empty())
        current->password_hash = hash;
    current->email = email;
    if (!update_member(*current))
        return message(res, "系统繁忙，请稍后再试！");
    if (!hash.empty()) {
        // A new password ends every other login of the member (a stolen session among them).
        // The session that made the change stays logged in, as the box expects to show the
        // changed profile right after, but under a new id: whoever learnt the old one has
        // nothing now.
        end_logins(m.id, false, sid);
        auto own = sessions_.find(sid);
        if (own != sessions_.end()) {
            Session renewed = own->second;
            renewed.credential = hash;
            erase_session(own);
            const auto left = renewed.expires - Clock::now();
            long long keep = std::chrono::duration_cast<std::chrono::seconds>(left).count();
            bool persistent = renewed.persistent;
            session_cookie(req, res, new_session(std::move(renewed)),
                           persistent ? std::max(keep, 1LL) : 0);
        }
    }
    message(res, "成功更新你的基本资料！");
}

// Test mode: creates an account, or changes the given fields of an existing one (a member who
// is logged in can be locked this way). "hash" stores a password hash as given, e.g. one of many
// iterations whose check takes long enough to watch.
void MemberArea::test_account(const httplib::Request& req, httplib::Response& res) {
    // The tests' own call: UTF-8 as sent.
    auto p = params_of(req, false);
    std::string userid = param(p, "userid");
    bool new_password = p.count("pwd") != 0 || p.count("hash") != 0;
    std::string hash;
    if (p.count("hash") != 0)
        hash = param(p, "hash");
    else if (new_password)
        hash = hash_password(param(p, "pwd"));
    std::lock_guard lock(mutex_);
    auto m = find_member_by_name(userid);
    bool ok = false;
    if (!m) {
        ok = !userid.empty() && new_password &&
             add_member(userid, hash, param(p, "email"), param(p, "locked") == "1") != 0;
    } else {
        if (new_password)
            m->password_hash = hash;
        if (p.count("email") != 0)
            m->email = param(p, "email");
        if (p.count("locked") != 0)
            m->locked = param(p, "locked") == "1";
        ok = !m->password_hash.empty() && update_member(*m);
        if (ok && new_password)
            end_logins(m->id, false);
        if (ok && m->locked)
            end_logins(m->id, true);
    }
    res.status = ok ? 200 : 400;
    res.set_content(ok ? "ok\n" : "refused\n", "text/plain");
}

void MemberArea::install(httplib::Server& server) {
    using Req = const httplib::Request&;
    using Res = httplib::Response&;
    server.Get("/member/user-huiyuanxinxi.php", [this](Req q, Res r) { user_info(q, r); });
    server.Get("/include/vdimgck.php", [this](Req q, Res r) { captcha(q, r); });
    server.Get("/member/user-denglu.php", [this](Req q, Res r) { denglu(q, r); });
    server.Post("/member/user-denglu.php", [this](Req q, Res r) { denglu(q, r); });
    server.Post("/member/user-zhuce.php", [this](Req q, Res r) { register_member(q, r); });
    server.Get("/member/user-zhuce.php", [](Req, Res r) { message(r, "请使用盒子注册会员。"); });
    server.Post("/member/edit_baseinfo.php", [this](Req q, Res r) { edit_profile(q, r); });
    server.Get("/member/edit_baseinfo.php", [](Req, Res r) { message(r, "请使用盒子修改资料。"); });
    server.Get("/member/resetpassword.php", [](Req, Res r) {
        r.set_content(
            "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head><meta charset=\"utf-8\">"
            "<title>找回密码</title></head>\n<body>\n<h1>找回密码</h1>\n"
            "<p>本站不发送邮件。忘记密码时，请在QQ交流群联系管理员，凭注册邮箱重置密码。</p>\n"
            "</body>\n</html>\n",
            "text/html; charset=utf-8");
    });
    if (options_.test_mode)
        server.Post("/__test/account", [this](Req q, Res r) { test_account(q, r); });
}

}  // namespace xybox::server
