#include "member_area.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "text_util.h"
#include "util/codepage.h"

namespace xybox::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSessionCookie = "xybox_member";
constexpr size_t kMaxSessions = 10000;
constexpr auto kVisitorLifetime = std::chrono::minutes(30);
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
    auto value = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        int h = value(text[i]);
        int l = value(text[i + 1]);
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
    return codepage::sanitize_utf8(text) == text;
}

// Form fields of the query and, for a POST, of the body; a later field of the same name wins.
std::map<std::string, std::string> params_of(const httplib::Request& req) {
    std::map<std::string, std::string> out;
    size_t q = req.target.find('?');
    if (q != std::string::npos) {
        for (auto& [k, v] : parse_form(std::string_view(req.target).substr(q + 1)))
            out[k] = v;
    }
    if (req.method == "POST") {
        for (auto& [k, v] : parse_form(req.body))
            out[k] = v;
    }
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

void session_cookie(httplib::Response& res, const std::string& sid, long long max_age) {
    std::string cookie = std::string(kSessionCookie) + "=" + sid + "; Path=/; HttpOnly";
    if (max_age > 0)
        cookie += "; Max-Age=" + std::to_string(max_age);
    res.set_header("Set-Cookie", cookie);
}

// --- captcha image ------------------------------------------------------------------------

// 5×7 glyphs, one byte per row, bit 4 the leftmost pixel.
struct Glyph {
    char c;
    std::array<unsigned char, 7> rows;
};
constexpr Glyph kGlyphs[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
};

const Glyph* glyph_of(char c) {
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    for (const auto& g : kGlyphs) {
        if (g.c == c)
            return &g;
    }
    return nullptr;
}

void put_le(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Letters and digits a reader cannot mix up (no 0/O, 1/I/L).
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr size_t kCodeLength = 4;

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

// --- captcha image ------------------------------------------------------------------------

std::string captcha_bmp(const std::string& code) {
    constexpr int W = 79, H = 27;
    std::vector<std::array<unsigned char, 3>> px(W * H);  // r, g, b; row 0 at the top
    std::mt19937 rng(std::random_device{}());
    auto rnd = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    for (auto& p : px)
        p = {static_cast<unsigned char>(rnd(225, 250)), static_cast<unsigned char>(rnd(230, 250)),
             static_cast<unsigned char>(rnd(225, 250))};
    // Largest whole scale at which the code fits, each glyph 5 wide with a 1-pixel gap.
    int n = std::max<int>(1, static_cast<int>(code.size()));
    int scale = 1;
    for (int s = 3; s >= 1; --s) {
        if (n * 6 * s - s + 6 <= W && 7 * s + 4 <= H) {
            scale = s;
            break;
        }
    }
    int x = (W - (n * 6 * scale - scale)) / 2;
    for (char c : code) {
        const Glyph* g = glyph_of(c);
        int y0 = (H - 7 * scale) / 2 + rnd(-1, 1);
        std::array<unsigned char, 3> ink = {static_cast<unsigned char>(rnd(0, 110)),
                                            static_cast<unsigned char>(rnd(0, 90)),
                                            static_cast<unsigned char>(rnd(40, 140))};
        for (int row = 0; g != nullptr && row < 7; ++row) {
            for (int col = 0; col < 5; ++col) {
                if (((g->rows[row] >> (4 - col)) & 1) == 0)
                    continue;
                for (int dy = 0; dy < scale; ++dy) {
                    for (int dx = 0; dx < scale; ++dx) {
                        int px_x = x + col * scale + dx, px_y = y0 + row * scale + dy;
                        if (px_x >= 0 && px_x < W && px_y >= 0 && px_y < H)
                            px[px_y * W + px_x] = ink;
                    }
                }
            }
        }
        x += 6 * scale;
    }
    // A little noise so the image is not a clean font rendering.
    for (int i = 0; i < 60; ++i) {
        auto& p = px[rnd(0, H - 1) * W + rnd(0, W - 1)];
        p = {static_cast<unsigned char>(rnd(80, 200)), static_cast<unsigned char>(rnd(80, 200)),
             static_cast<unsigned char>(rnd(80, 200))};
    }

    const int row_size = (W * 3 + 3) & ~3;
    const std::uint32_t pixels = static_cast<std::uint32_t>(row_size * H);
    std::string out;
    out.reserve(54 + pixels);
    out += "BM";
    put_le(out, 54 + pixels, 4);
    put_le(out, 0, 4);
    put_le(out, 54, 4);
    put_le(out, 40, 4);  // BITMAPINFOHEADER
    put_le(out, W, 4);
    put_le(out, H, 4);  // positive: rows stored bottom-up
    put_le(out, 1, 2);
    put_le(out, 24, 2);
    put_le(out, 0, 4);  // BI_RGB
    put_le(out, pixels, 4);
    put_le(out, 2835, 4);
    put_le(out, 2835, 4);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    for (int y = H - 1; y >= 0; --y) {
        for (int xx = 0; xx < W; ++xx) {
            const auto& p = px[y * W + xx];
            out += static_cast<char>(p[2]);
            out += static_cast<char>(p[1]);
            out += static_cast<char>(p[0]);
        }
        out.append(static_cast<size_t>(row_size - W * 3), '\0');
    }
    return out;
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

std::unique_ptr<MemberArea> MemberArea::open(MemberAreaOptions options, std::string& error) {
    std::unique_ptr<MemberArea> area(new MemberArea(std::move(options)));
    if (sqlite3_open_v2(area->options_.database.c_str(), &area->db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        error = "cannot open the member database " + area->options_.database + ": " +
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
        error = "cannot prepare the member database " + area->options_.database + ": " +
                sqlite3_errmsg(area->db_);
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

std::int64_t MemberArea::add_member(const std::string& userid, const std::string& password,
                                    const std::string& email, bool locked) {
    std::string hash = hash_password(password);
    if (hash.empty())
        return 0;
    Stmt s = prepare(db_,
                     "INSERT INTO members (userid, password_hash, email, locked, created) "
                     "VALUES (?, ?, ?, ?, ?)");
    if (!s)
        return 0;
    bind_text(s.get(), 1, userid);
    bind_text(s.get(), 2, hash);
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

// --- sessions -----------------------------------------------------------------------------

MemberArea::Session* MemberArea::session_of(const httplib::Request& req, std::string* sid_out) {
    std::string sid = cookie_value(req, kSessionCookie);
    auto it = sessions_.find(sid);
    if (sid.empty() || it == sessions_.end())
        return nullptr;
    if (it->second.expires <= Clock::now()) {
        sessions_.erase(it);
        return nullptr;
    }
    if (sid_out != nullptr)
        *sid_out = sid;
    return &it->second;
}

std::string MemberArea::new_session(Session session) {
    if (sessions_.size() >= kMaxSessions) {
        auto now = Clock::now();
        std::erase_if(sessions_, [now](const auto& kv) { return kv.second.expires <= now; });
    }
    // Still full: visitors who only looked at a captcha go first, then the oldest logins.
    while (sessions_.size() >= kMaxSessions) {
        auto victim = std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
            if ((a.second.member_id == 0) != (b.second.member_id == 0))
                return a.second.member_id == 0;
            return a.second.expires < b.second.expires;
        });
        sessions_.erase(victim);
    }
    std::string sid = random_hex(16);
    sessions_[sid] = std::move(session);
    return sid;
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
        code += kCodeAlphabet[b % kCodeAlphabet.size()];
    return code;
}

// --- pages --------------------------------------------------------------------------------

void MemberArea::user_info(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Session* s = session_of(req);
    std::optional<Member> m;
    if (s != nullptr && s->member_id != 0)
        m = find_member_by_id(s->member_id);
    std::string body;
    if (!m) {
        // A visitor: no "msg" at all, so the box's member state stays empty.
        body = "{\"uun\":\"\",\"uug\":\"\",\"email\":\"\"}\n";
    } else {
        body = "{\"msg\":\"ok\",\"uun\":" + json_quote(m->userid) + ",\"uug\":\"" +
               (m->locked ? "0" : "1") + "\",\"email\":" + json_quote(m->email) + "}\n";
    }
    res.set_content(body, "application/json; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
}

void MemberArea::captcha(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    std::string code = new_captcha_code();
    Session* s = session_of(req);
    if (s != nullptr) {
        s->captcha = code;
        if (s->member_id == 0)
            s->expires = Clock::now() + kVisitorLifetime;
    } else {
        Session fresh;
        fresh.captcha = code;
        fresh.expires = Clock::now() + kVisitorLifetime;
        session_cookie(res, new_session(std::move(fresh)), 0);
    }
    res.set_content(captcha_bmp(code), "image/bmp");
    res.set_header("Cache-Control", "no-store");
}

void MemberArea::denglu(const httplib::Request& req, httplib::Response& res) {
    std::string dopost = param(params_of(req), "dopost");
    if (dopost == "login")
        return login(req, res);
    if (dopost == "exit")
        return logout(req, res);
    if (dopost == "checkuser")
        return check_user(req, res);
    if (dopost == "checkmail")
        return check_mail(req, res);
    message(res, "请使用盒子登录会员中心。");
}

void MemberArea::login(const httplib::Request& req, httplib::Response& res) {
    auto p = params_of(req);
    std::lock_guard lock(mutex_);
    std::string sid;
    Session* s = session_of(req, &sid);
    if (!take_captcha(s, param(p, "vdcode")))
        return message(res, "验证码错误！");
    std::string userid = trim(param(p, "userid"));
    std::string pwd = param(p, "pwd");
    if (userid.empty())
        return message(res, "用户名不能为空！");
    if (pwd.empty())
        return message(res, "密码不能为空！");
    auto m = find_member_by_name(userid);
    if (!m)
        return message(res, "用户名不存在！");
    if (!verify_password(pwd, m->password_hash))
        return message(res, "密码错误！");
    if (m->locked)
        return message(res, "你的帐号已被锁定，不能登录！");

    // A new session id at login: an id a visitor was handed before cannot ride on the login.
    long long keep = std::strtoll(param(p, "keeptime").c_str(), nullptr, 10);
    keep = std::clamp<long long>(keep, 0, kMaxKeepSeconds);
    sessions_.erase(sid);
    Session fresh;
    fresh.member_id = m->id;
    fresh.expires = Clock::now() + std::chrono::seconds(keep > 0 ? keep : 24 * 3600);
    session_cookie(res, new_session(std::move(fresh)), keep);
    message(res, "成功登录，正在转向会员中心！");
}

void MemberArea::logout(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    std::string sid;
    if (session_of(req, &sid) != nullptr)
        sessions_.erase(sid);
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=deleted; Path=/; Max-Age=0");
    message(res, "成功退出登录！");
}

void MemberArea::check_user(const httplib::Request& req, httplib::Response& res) {
    // The box sends the name percent-encoded in code page 936; a browser would send UTF-8.
    std::string raw = param(params_of(req), "uid");
    std::string userid = valid_utf8(raw) ? raw : codepage::cp936_to_utf8(raw);
    std::string problem = userid_problem(userid);
    if (!problem.empty())
        return fragment(res, problem);
    std::lock_guard lock(mutex_);
    if (find_member_by_name(userid))
        return fragment(res, "×用户名已经存在！");
    fragment(res, "√用户名可以使用！");
}

void MemberArea::check_mail(const httplib::Request& req, httplib::Response& res) {
    std::string email = trim(param(params_of(req), "email"));
    if (!email_well_formed(email))
        return fragment(res, "×Email格式有误！");
    std::lock_guard lock(mutex_);
    if (email_taken(email, 0))
        return fragment(res, "×Email已经被另一个帐号占用！");
    fragment(res, "√可以使用！");
}

void MemberArea::register_member(const httplib::Request& req, httplib::Response& res) {
    auto p = params_of(req);
    std::lock_guard lock(mutex_);
    std::string sid;
    Session* s = session_of(req, &sid);
    if (s != nullptr && s->member_id != 0 && find_member_by_id(s->member_id))
        return message(res, "你已经登录系统，无需重新注册！");
    if (!take_captcha(s, param(p, "vdcode")))
        return message(res, "验证码错误！");
    std::string userid = param(p, "userid");
    std::string problem = userid_problem(userid);
    if (!problem.empty())
        return message(res, "注册失败：" + problem.substr(std::string("×").size()));
    if (find_member_by_name(userid))
        return message(res, "注册失败：用户名已经存在，请换一个！");
    std::string pwd = param(p, "userpwd");
    if (pwd != param(p, "userpwdok"))
        return message(res, "两次输入的密码不一致！");
    if (pwd.size() < 5)
        return message(res, "密码不能少于5个字符！");
    std::string email = trim(param(p, "email"));
    if (!email_well_formed(email))
        return message(res, "Email格式不正确！");
    if (email_taken(email, 0))
        return message(res, "Email已经被另一帐号注册，请换一个！");
    std::int64_t id = add_member(userid, pwd, email, false);
    if (id == 0)
        return message(res, "注册失败：系统繁忙，请稍后再试！");

    // New members are logged in at once.
    sessions_.erase(sid);
    Session fresh;
    fresh.member_id = id;
    fresh.expires = Clock::now() + std::chrono::hours(24);
    session_cookie(res, new_session(std::move(fresh)), 0);
    message(res, "注册成功，欢迎你成为本站会员！");
}

void MemberArea::edit_profile(const httplib::Request& req, httplib::Response& res) {
    auto p = params_of(req);
    std::lock_guard lock(mutex_);
    Session* s = session_of(req);
    std::optional<Member> m;
    if (s != nullptr && s->member_id != 0)
        m = find_member_by_id(s->member_id);
    if (!m)
        return message(res, "请先登录会员中心！");
    if (!take_captcha(s, param(p, "vdcode")))
        return message(res, "验证码错误！");
    if (m->locked)
        return message(res, "你的帐号已被封停，不能修改资料！");
    if (!verify_password(param(p, "oldpwd"), m->password_hash))
        return message(res, "旧密码错误！");
    std::string pwd = param(p, "userpwd");
    if (pwd != param(p, "userpwdok"))
        return message(res, "两次输入的新密码不一致！");
    if (!pwd.empty() && pwd.size() < 5)
        return message(res, "新密码不能少于5个字符！");
    std::string email = trim(param(p, "email"));
    if (!email_well_formed(email))
        return message(res, "Email格式不正确！");
    if (email_taken(email, m->id))
        return message(res, "Email已经被另一个帐号占用！");
    if (!pwd.empty()) {
        std::string hash = hash_password(pwd);
        if (hash.empty())
            return message(res, "系统繁忙，请稍后再试！");
        m->password_hash = hash;
    }
    m->email = email;
    if (!update_member(*m))
        return message(res, "系统繁忙，请稍后再试！");
    message(res, "成功更新你的基本资料！");
}

// Test mode: creates an account, or changes the given fields of an existing one (a member who
// is logged in can be locked this way).
void MemberArea::test_account(const httplib::Request& req, httplib::Response& res) {
    auto p = params_of(req);
    std::string userid = param(p, "userid");
    std::lock_guard lock(mutex_);
    auto m = find_member_by_name(userid);
    bool ok = false;
    if (!m) {
        ok = !userid.empty() && p.count("pwd") != 0 &&
             add_member(userid, param(p, "pwd"), param(p, "email"), param(p, "locked") == "1") != 0;
    } else {
        if (p.count("pwd") != 0)
            m->password_hash = hash_password(param(p, "pwd"));
        if (p.count("email") != 0)
            m->email = param(p, "email");
        if (p.count("locked") != 0)
            m->locked = param(p, "locked") == "1";
        ok = !m->password_hash.empty() && update_member(*m);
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
