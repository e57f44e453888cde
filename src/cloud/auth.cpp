#include "cloud/auth.hpp"
#include "common/private_files.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <semaphore>
#include <sstream>
#include <thread>

#include "cloud/functions.hpp"
#include "cloud/http_bridge.hpp"
#include "cloud/uuid_text.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"

namespace kovira::cloud {

namespace {

// ---------------------------------------------------------------------------------------------------------
// Small helpers

constexpr size_t kMinPassword = 6;       // what the administration interface accepts
constexpr size_t kMinSetupPassword = 8;  // the operator's own forms ask more
constexpr size_t kMaxPassword = 1024;

[[noreturn]] void refuse(int status, const std::string& code, const std::string& message) {
    throw AuthError(status, code, message);
}

struct RateLimited {
    int64_t retryAfterSeconds;
};

using detail::isUuid;

// Trimmed, lower case; nullopt when it is not a plausible address (one "@", no spaces or control characters).
std::optional<std::string> normaliseEmail(const json& v) {
    if (!v.is_string()) return std::nullopt;
    std::string e = toLower(trim(v.get<std::string>()));
    if (e.empty() || e.size() > 254) return std::nullopt;
    size_t at = e.find('@');
    if (at == 0 || at == std::string::npos || at + 1 >= e.size() || e.find('@', at + 1) != std::string::npos)
        return std::nullopt;
    for (unsigned char c : e)
        if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '\\')
            return std::nullopt;
    return e;
}

void checkPassword(const std::string& pw, size_t minLength) {
    if (pw.size() < minLength)
        refuse(422, "weak_password", "Password should be at least " + std::to_string(minLength) + " characters.");
    if (pw.size() > kMaxPassword) refuse(422, "weak_password", "Password is too long.");
}

// A user's own new password follows the rule the application's forms apply: at least 8 characters, with
// letters and digits.
void checkOwnPassword(const std::string& pw) {
    checkPassword(pw, kMinSetupPassword);
    bool letter = false, digit = false;
    for (unsigned char c : pw) {
        if (std::isalpha(c)) letter = true;
        if (std::isdigit(c)) digit = true;
    }
    if (!letter || !digit) refuse(422, "weak_password", "Password should contain both letters and numbers.");
}

std::string queryValue(const RestRequest& req, const std::string& key) {
    for (const auto& [k, v] : req.query)
        if (k == key) return v;
    return {};
}

std::string headerValue(const RestRequest& req, const std::string& lowerName) {
    auto it = req.headers.find(lowerName);
    return it == req.headers.end() ? std::string() : it->second;
}

json bodyObject(const RestRequest& req) {
    if (trim(req.body).empty()) return json::object();
    json b = parseJson(req.body);
    if (!b.is_object()) refuse(400, "validation_failed", "The request body must be a JSON object.");
    return b;
}

// The token of "Bearer <token>"; nullopt for any other scheme.
std::optional<std::string> bearerToken(const std::string& header) {
    std::string h = trim(header);
    if (h.size() < 7 || toLower(h.substr(0, 7)) != "bearer ") return std::nullopt;
    std::string t = trim(h.substr(7));
    if (t.empty()) return std::nullopt;
    return t;
}

RestResponse jsonReply(int status, const json& body) {
    RestResponse r;
    r.status = status;
    if (status != 204) {
        r.body = jsonText(body);
        r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    }
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

RestResponse errorReply(int status, const std::string& code, const std::string& msg) {
    return jsonReply(status, {{"code", status}, {"error_code", code}, {"msg", msg}});
}

std::string base64UrlDecode(std::string_view s, bool& ok) {
    ok = true;
    std::string out;
    uint32_t buf = 0;
    int bits = 0;
    for (char c : s) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        else {
            ok = false;
            return {};
        }
        buf = (buf << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buf >> bits) & 0xff);
        }
    }
    if (bits >= 6) ok = false;  // a lone trailing character is no byte
    return out;
}

// Claims of a token whose signature holds, expired or not.
std::optional<json> signedClaims(const std::string& token, const std::string& secret) {
    size_t d1 = token.find('.');
    if (d1 == std::string::npos) return std::nullopt;
    size_t d2 = token.find('.', d1 + 1);
    if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos) return std::nullopt;
    const std::string expected = base64UrlEncode(hmacSha256Raw(secret, std::string_view(token).substr(0, d2)));
    if (!secretEquals(expected, std::string_view(token).substr(d2 + 1))) return std::nullopt;
    bool ok1 = false, ok2 = false;
    std::string header = base64UrlDecode(std::string_view(token).substr(0, d1), ok1);
    std::string payload = base64UrlDecode(std::string_view(token).substr(d1 + 1, d2 - d1 - 1), ok2);
    if (!ok1 || !ok2) return std::nullopt;
    try {
        json h = parseJson(header);
        if (!h.is_object() || h.value("alg", json()) != json("HS256")) return std::nullopt;
        json claims = parseJson(payload);
        if (!claims.is_object()) return std::nullopt;
        return claims;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Passwords

void ensureSodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium cannot be initialised.");
}

// Argon2id takes 64 MiB per computation: a few at a time keep a burst of sign-ins from exhausting memory.
std::counting_semaphore<256>& hashSlots() {
    static std::counting_semaphore<256> slots(
        static_cast<std::ptrdiff_t>(std::clamp(std::thread::hardware_concurrency(), 2u, 256u)));
    return slots;
}

struct HashSlot {
    HashSlot() { hashSlots().acquire(); }
    ~HashSlot() { hashSlots().release(); }
};

// A hash no password matches, verified in place of a missing account so that an unknown e-mail costs the same.
const std::string& dummyHash() {
    static const std::string h = hashPassword(randomHex(32));
    return h;
}

// ---------------------------------------------------------------------------------------------------------
// Users

const char* const kUserSelect =
    "SELECT u.id, u.email, u.password_hash, u.app_metadata, u.user_metadata, u.created_at, u.updated_at, "
    "u.last_sign_in_at, p.role AS profile_role FROM auth_users u LEFT JOIN user_profiles p ON p.id = u.id ";

std::optional<json> userByEmail(CloudDb& db, const std::string& email) {
    return db.queryOne(std::string(kUserSelect) + "WHERE u.email = $1", {email});
}

std::optional<json> userById(CloudDb& db, const std::string& id) {
    if (!isUuid(id)) return std::nullopt;
    return db.queryOne(std::string(kUserSelect) + "WHERE u.id = $1", {toLower(id)});
}

json objectOr(const json& v) { return v.is_object() ? v : json::object(); }

// The profile's role rules; the application metadata's copy stands in when there is no profile.
std::string roleOf(const json& row) {
    if (row.contains("profile_role") && row["profile_role"].is_string() &&
        !row["profile_role"].get<std::string>().empty())
        return row["profile_role"].get<std::string>();
    json app = objectOr(row.value("app_metadata", json()));
    return app.contains("role") && app["role"].is_string() ? app["role"].get<std::string>() : std::string();
}

json publicUser(const json& row) {
    return {{"id", row["id"]},
            {"aud", "authenticated"},
            {"role", roleOf(row)},
            {"email", row["email"]},
            {"app_metadata", objectOr(row.value("app_metadata", json()))},
            {"user_metadata", objectOr(row.value("user_metadata", json()))},
            {"created_at", row["created_at"]},
            {"updated_at", row["updated_at"]},
            {"last_sign_in_at", row["last_sign_in_at"]}};
}

bool hasPassword(const json& row) {
    return row.contains("password_hash") && row["password_hash"].is_string() &&
           !row["password_hash"].get<std::string>().empty();
}

// Inserts the authentication row; AuthError 422 when the e-mail is taken.
json insertAuthUser(CloudDb& db, const std::string& email, const json& passwordHash, const json& appMeta,
                    const json& userMeta) {
    try {
        auto r = db.queryOne(
            "INSERT INTO auth_users (email, password_hash, app_metadata, user_metadata) VALUES ($1, $2, $3, $4) "
            "RETURNING id",
            {email, passwordHash, appMeta, userMeta});
        return (*r)["id"];
    } catch (const DbError& e) {
        if (e.isUniqueViolation())
            refuse(422, "email_exists", "A user with this email address has already been registered");
        throw;
    }
}

bool isUuidText(const json& v) { return v.is_string() && isUuid(v.get<std::string>()); }

}  // namespace

// -------------------------------------------------------------------------------------------------------------
// Public helpers

const std::vector<std::string>& knownRoles() {
    static const std::vector<std::string> roles = {"super_admin", "admin",  "return_preparer",
                                                   "auditor",     "client", "client_agent"};
    return roles;
}

bool isKnownRole(const std::string& role) {
    const auto& r = knownRoles();
    return std::find(r.begin(), r.end(), role) != r.end();
}

std::string hashPassword(const std::string& password) {
    ensureSodium();
    char out[crypto_pwhash_STRBYTES];
    HashSlot slot;
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("Not enough memory to hash a password.");
    return out;
}

bool verifyPassword(const std::string& hash, const std::string& password) {
    ensureSodium();
    HashSlot slot;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string signJwt(const json& claims, const std::string& secret) {
    std::string input = base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64UrlEncode(jsonText(claims));
    return input + "." + base64UrlEncode(hmacSha256Raw(secret, input));
}

std::optional<json> verifyJwt(const std::string& token, const std::string& secret, int64_t nowSeconds) {
    auto claims = signedClaims(token, secret);
    if (!claims) return std::nullopt;
    const json& exp = (*claims)["exp"];
    if (!exp.is_number() || exp.get<double>() <= static_cast<double>(nowSeconds)) return std::nullopt;
    return claims;
}

bool isLoopbackAddress(const std::string& a) {
    return a.rfind("127.", 0) == 0 || a == "::1" || a.rfind("::ffff:127.", 0) == 0 || a == "0:0:0:0:0:0:0:1";
}

int64_t countUsers(CloudDb& db) {
    auto r = db.queryOne("SELECT count(*) AS n FROM auth_users");
    return r ? (*r)["n"].get<int64_t>() : 0;
}

Rows listUsers(CloudDb& db) {
    Rows out;
    for (auto& row : db.query(std::string(kUserSelect) + "ORDER BY u.email")) {
        out.push_back({{"id", row["id"]},
                       {"email", row["email"]},
                       {"role", roleOf(row)},
                       {"created_at", row["created_at"]},
                       {"last_sign_in_at", row["last_sign_in_at"]}});
    }
    return out;
}

json addUser(CloudDb& db, const std::string& emailText, const std::string& password, const std::string& role,
             const Clock& clock, bool onlyIfFirst) {
    auto email = normaliseEmail(emailText);
    if (!email) refuse(400, "validation_failed", "Enter a valid e-mail address.");
    if (!isKnownRole(role)) refuse(400, "validation_failed", "Unknown role \"" + role + "\".");
    checkPassword(password, kMinSetupPassword);
    const std::string hash = hashPassword(password);  // outside the transaction: it is slow
    const std::string now = timestampFromMs(clock.nowMs());
    return db.transaction([&] {
        if (onlyIfFirst) {
            // Two first starts against one PostgreSQL must not both create an administrator.
            if (db.engine() == Engine::Postgres) db.execScript("LOCK TABLE auth_users IN EXCLUSIVE MODE");
            if (countUsers(db) > 0) refuse(409, "already_set_up", "KOVIRA cloud is already set up.");
        }
        json id = insertAuthUser(db, *email, hash, json{{"role", role}}, json{{"pw_set_at", now}});
        db.exec("INSERT INTO user_profiles (id, email, display_name, role) VALUES ($1, $2, $3, $4)",
                {id, *email, *email, role});
        return publicUser(*userById(db, id.get<std::string>()));
    });
}

// -------------------------------------------------------------------------------------------------------------
// Secrets

namespace {

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("The secrets file " + p.string() + " cannot be read.");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes fresh secrets under a temporary name and links them into place: link() refuses an existing file, so a
// file in place is never replaced and never seen half written.
void createSecretsFile(const std::filesystem::path& file) {
    const std::filesystem::path tmp = file.parent_path() / ("." + file.filename().string() + "." + randomHex(6));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("The secrets file " + file.string() + " cannot be created.");
    const std::string text =
        jsonText(json{{"jwt_secret", randomHex(32)}, {"service_key", randomHex(32)}}, 2) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    int linked = ok ? ::link(tmp.c_str(), file.c_str()) : -1;
    int err = errno;
    ::unlink(tmp.c_str());
    if (linked != 0 && !(ok && err == EEXIST))
        throw std::runtime_error("The secrets file " + file.string() + " cannot be created.");
}

}  // namespace

DeploymentSecrets loadDeploymentSecrets(const std::filesystem::path& dataDir) {
    DeploymentSecrets s;
    const char* envJwt = std::getenv("KOVIRA_JWT_SECRET");
    const char* envKey = std::getenv("KOVIRA_SERVICE_KEY");
    if (envJwt && *envJwt) s.jwtSecret = envJwt;
    if (envKey && *envKey) s.serviceKey = envKey;
    if (s.jwtSecret.empty() || s.serviceKey.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dataDir, ec);
        const std::filesystem::path file = dataDir / "cloud-secrets.json";
        if (!std::filesystem::exists(file, ec)) createSecretsFile(file);
        json stored;
        try {
            stored = json::parse(readFile(file));
        } catch (const json::exception&) {
        }
        auto field = [&](const char* key) -> std::string {
            if (!stored.is_object() || !stored.contains(key) || !stored[key].is_string())
                throw std::runtime_error("The secrets file " + file.string() + " is damaged (no " + key +
                                         "). Restore it from a backup, or remove it to start with new secrets "
                                         "(everybody then signs in again).");
            return stored[key].get<std::string>();
        };
        if (s.jwtSecret.empty()) s.jwtSecret = field("jwt_secret");
        if (s.serviceKey.empty()) s.serviceKey = field("service_key");
    }
    if (s.jwtSecret.size() < 32)
        throw std::runtime_error("The token signing secret (KOVIRA_JWT_SECRET) must be at least 32 characters.");
    if (s.serviceKey.size() < 32)
        throw std::runtime_error("The service key (KOVIRA_SERVICE_KEY) must be at least 32 characters.");
    return s;
}

// -------------------------------------------------------------------------------------------------------------
// The service

struct AuthService::Impl {
    CloudDbPool& pool;
    DeploymentSecrets secrets;
    Mailer& mailer;
    const Clock& clock;
    AuthOptions opts;
    std::mutex setupMu;
    std::string setupToken;  // empty: no set-up open
    std::atomic<uint32_t> bucketWrites{0};
    CaptchaVerifier captcha{opts.captcha};

    int64_t nowMs() const { return clock.nowMs(); }
    int64_t nowSec() const { return clock.nowMs() / 1000; }
    std::string nowIso() const { return timestampFromMs(clock.nowMs()); }

    bool isServiceKey(const std::string& token) const {
        return secretEquals(sha256Raw(token), sha256Raw(secrets.serviceKey));
    }

    // ---- rate limits: token buckets in auth_rate_limits

    struct Bucket {
        std::string key;
        double capacity;
    };

    double refill(const json& row, double capacity, int64_t now) const {
        double tokens = row["tokens"].get<double>();
        int64_t last = row["updated_ms"].get<int64_t>();
        double perMs = capacity / (static_cast<double>(opts.rateWindowSeconds) * 1000.0);
        return std::min(capacity, tokens + static_cast<double>(std::max<int64_t>(0, now - last)) * perMs);
    }

    // Takes one token from every bucket, or none at all: throws RateLimited with the wait when one is empty.
    void take(CloudDb& db, const std::vector<Bucket>& buckets) {
        const int64_t now = nowMs();
        const std::string lock = db.engine() == Engine::Postgres ? " FOR UPDATE" : "";
        int64_t waitMs = 0;
        db.transaction([&] {
            std::vector<double> levels;
            for (const auto& b : buckets) {
                db.exec("INSERT INTO auth_rate_limits (bucket, tokens, updated_ms) VALUES ($1, $2, $3) "
                        "ON CONFLICT (bucket) DO NOTHING",
                        {b.key, b.capacity, now});
                auto row = db.queryOne("SELECT tokens, updated_ms FROM auth_rate_limits WHERE bucket = $1" + lock,
                                       {b.key});
                double level = refill(*row, b.capacity, now);
                if (level < 1.0) {
                    double perMs = b.capacity / (static_cast<double>(opts.rateWindowSeconds) * 1000.0);
                    waitMs = std::max(waitMs, static_cast<int64_t>(std::ceil((1.0 - level) / perMs)));
                }
                levels.push_back(level);
            }
            if (waitMs > 0) return;  // nothing taken
            for (size_t i = 0; i < buckets.size(); ++i)
                db.exec("UPDATE auth_rate_limits SET tokens = $1, updated_ms = $2 WHERE bucket = $3",
                        {levels[i] - 1.0, now, buckets[i].key});
            // Buckets untouched for a whole window are full again: their rows can go.
            if (++bucketWrites % 128 == 0)
                db.exec("DELETE FROM auth_rate_limits WHERE updated_ms < $1",
                        {now - opts.rateWindowSeconds * 1000});
        });
        if (waitMs > 0) throw RateLimited{(waitMs + 999) / 1000};
    }

    void giveBack(CloudDb& db, const Bucket& b) {
        const int64_t now = nowMs();
        auto row = db.queryOne("SELECT tokens, updated_ms FROM auth_rate_limits WHERE bucket = $1", {b.key});
        if (!row) return;
        db.exec("UPDATE auth_rate_limits SET tokens = $1, updated_ms = $2 WHERE bucket = $3",
                {std::min(b.capacity, refill(*row, b.capacity, now) + 1.0), now, b.key});
    }

    // Counted per address and account: a stranger's guesses slow the stranger, never the owner signing in
    // from elsewhere, and the address bucket still slows one address spraying many accounts.
    Bucket accountBucket(const std::string& email, const std::string& addr) const {
        return {"signin:" + addr + "|" + email, opts.accountFailures};
    }
    Bucket addressBucket(const std::string& addr) const { return {"addr:" + addr, opts.addressFailures}; }

    // ---- sessions

    // Stores a new refresh token of `sessionId` and answers the session. The caller holds the transaction.
    json issueSession(CloudDb& db, const json& user, const std::string& sessionId, const json& parent) {
        const int64_t now = nowSec();
        const std::string refresh = randomHex(32);
        db.exec("INSERT INTO auth_refresh_tokens (token_hash, user_id, session_id, expires_at, parent) "
                "VALUES ($1, $2, $3, $4, $5)",
                {sha256Hex(refresh), user["id"], sessionId, timestampFromMs((now + opts.refreshTtlSeconds) * 1000),
                 parent});
        const int64_t exp = now + opts.accessTtlSeconds;
        json claims = {{"aud", "authenticated"},
                       {"exp", exp},
                       {"iat", now},
                       {"sub", user["id"]},
                       {"email", user["email"]},
                       {"role", roleOf(user)},
                       {"app_metadata", objectOr(user.value("app_metadata", json()))},
                       {"user_metadata", objectOr(user.value("user_metadata", json()))},
                       {"session_id", sessionId}};
        return {{"access_token", signJwt(claims, secrets.jwtSecret)},
                {"token_type", "bearer"},
                {"expires_in", opts.accessTtlSeconds},
                {"expires_at", exp},
                {"refresh_token", refresh},
                {"user", publicUser(user)}};
    }

    json newSession(CloudDb& db, const json& user) {
        return db.transaction([&] {
            db.exec("DELETE FROM auth_refresh_tokens WHERE user_id = $1 AND expires_at < $2", {user["id"], nowIso()});
            db.exec("UPDATE auth_users SET last_sign_in_at = $1 WHERE id = $2", {nowIso(), user["id"]});
            json fresh = *userById(db, user["id"].get<std::string>());
            return issueSession(db, fresh, randomHex(16), nullptr);
        });
    }

    // The caller's user row and token claims from a full check of its access token; AuthError 401 otherwise.
    std::pair<json, json> caller(const RestRequest& req) {
        auto token = bearerToken(headerValue(req, "authorization"));
        if (!token) refuse(401, "no_authorization", "This endpoint requires a Bearer token");
        auto claims = verifyJwt(*token, secrets.jwtSecret, nowSec());
        if (!claims || !isUuidText((*claims)["sub"]) || !(*claims)["session_id"].is_string())
            refuse(401, "bad_jwt", "Invalid or expired token");
        auto lease = pool.lease();
        auto row = sessionUser(*lease, (*claims)["sub"].get<std::string>(), (*claims)["session_id"].get<std::string>());
        if (!row) refuse(401, "bad_jwt", "Invalid or expired token");
        return {*row, *claims};
    }

    // The user of a live session (not signed out, not revoked).
    std::optional<json> sessionUser(CloudDb& db, const std::string& userId, const std::string& sessionId) {
        return db.queryOne(std::string(kUserSelect) +
                               "WHERE u.id = $1 AND EXISTS (SELECT 1 FROM auth_refresh_tokens t WHERE t.user_id = u.id "
                               "AND t.session_id = $2 AND NOT t.revoked AND t.expires_at > $3)",
                           {toLower(userId), sessionId, nowIso()});
    }

    // ---- endpoints

    // Before anything is counted or looked up: a request that fails the captcha spends no attempt.
    void checkCaptcha(const json& body, const std::string& addr) const {
        if (!captcha.configured()) return;
        std::string token;
        const json meta = body.value("gotrue_meta_security", json());
        if (meta.is_object() && meta.value("captcha_token", json()).is_string())
            token = meta["captcha_token"].get<std::string>();
        CaptchaCheck check = captcha.verify(token, addr);
        if (!check.passed) refuse(400, "captcha_failed", "captcha verification process failed: " + check.detail);
    }

    RestResponse signIn(const RestRequest& req, const std::string& addr) {
        json body = bodyObject(req);
        checkCaptcha(body, addr);
        auto email = normaliseEmail(body.value("email", json()));
        if (!email || !body.value("password", json()).is_string())
            refuse(400, "validation_failed", "An e-mail address and a password are required.");
        const std::string password = body["password"].get<std::string>();
        std::optional<json> user;
        {
            auto lease = pool.lease();
            // A token is taken before the check and given back on success, so parallel guesses cannot slip
            // past an almost empty bucket.
            take(*lease, {accountBucket(*email, addr), addressBucket(addr)});
            user = userByEmail(*lease, *email);
        }
        const bool known = user && hasPassword(*user);
        bool ok = verifyPassword(known ? (*user)["password_hash"].get<std::string>() : dummyHash(), password);
        if (!ok || !known) refuse(400, "invalid_credentials", "Invalid login credentials");
        auto lease = pool.lease();
        lease->exec("DELETE FROM auth_rate_limits WHERE bucket = $1", {accountBucket(*email, addr).key});
        giveBack(*lease, addressBucket(addr));
        return jsonReply(200, newSession(*lease, *user));
    }

    RestResponse refresh(const RestRequest& req) {
        json body = bodyObject(req);
        if (!body.value("refresh_token", json()).is_string())
            refuse(400, "validation_failed", "A refresh_token is required.");
        const std::string hash = sha256Hex(body["refresh_token"].get<std::string>());
        auto lease = pool.lease();
        CloudDb& db = *lease;
        const std::string lock = db.engine() == Engine::Postgres ? " FOR UPDATE" : "";
        db.begin();
        try {
            auto row = db.queryOne(
                "SELECT id, user_id, session_id, revoked, expires_at FROM auth_refresh_tokens WHERE token_hash = $1" +
                    lock,
                {hash});
            if (!row) refuse(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
            if ((*row)["revoked"].get<bool>()) {
                // A spent token came back: whoever holds the session's tokens may not be its owner. End it.
                db.exec("UPDATE auth_refresh_tokens SET revoked = TRUE WHERE user_id = $1 AND session_id = $2",
                        {(*row)["user_id"], (*row)["session_id"]});
                db.commit();
                refuse(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
            }
            if ((*row)["expires_at"].get<std::string>() <= nowIso())
                refuse(400, "session_expired", "Invalid Refresh Token: Session Expired");
            auto user = userById(db, (*row)["user_id"].get<std::string>());
            if (!user) refuse(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
            db.exec("UPDATE auth_refresh_tokens SET revoked = TRUE WHERE id = $1", {(*row)["id"]});
            json session = issueSession(db, *user, (*row)["session_id"].get<std::string>(), hash);
            db.commit();
            return jsonReply(200, session);
        } catch (...) {
            db.rollback();
            throw;
        }
    }

    RestResponse verify(const RestRequest& req) {
        json body = bodyObject(req);
        if (body.value("type", json()) != json("recovery") || !body.value("token", json()).is_string())
            refuse(400, "validation_failed", "A recovery token is required.");
        auto lease = pool.lease();
        CloudDb& db = *lease;
        const std::string now = nowIso();
        auto spent = db.transaction([&] {
            return db.queryOne("UPDATE auth_recovery_tokens SET used_at = $2 WHERE token_hash = $1 AND used_at IS NULL "
                               "AND expires_at > $2 RETURNING user_id",
                               {sha256Hex(body["token"].get<std::string>()), now});
        });
        std::optional<json> user = spent ? userById(db, (*spent)["user_id"].get<std::string>()) : std::nullopt;
        if (!user) refuse(403, "otp_expired", "Email link is invalid or has expired");
        return jsonReply(200, newSession(db, *user));
    }

    RestResponse recover(const RestRequest& req, const std::string& addr) {
        json body = bodyObject(req);
        checkCaptcha(body, addr);
        auto email = normaliseEmail(body.value("email", json()));
        if (!email) refuse(400, "validation_failed", "Enter a valid e-mail address.");
        auto lease = pool.lease();
        CloudDb& db = *lease;
        // Keyed by the address asked for, known or not, so the answer says nothing about the account.
        take(db, {{"recover:" + *email, opts.recoveryMails}, addressBucket(addr)});
        auto user = userByEmail(db, *email);
        if (user) {
            const std::string token = randomHex(32);
            db.transaction([&] {
                // Only the newest link works.
                db.exec("DELETE FROM auth_recovery_tokens WHERE user_id = $1", {(*user)["id"]});
                db.exec("INSERT INTO auth_recovery_tokens (token_hash, user_id, expires_at) VALUES ($1, $2, $3)",
                        {sha256Hex(token), (*user)["id"],
                         timestampFromMs(nowMs() + opts.recoveryTtlSeconds * 1000)});
            });
            std::string site = opts.siteUrl;
            while (!site.empty() && site.back() == '/') site.pop_back();
            const std::string link = site + "/platform.html#access_token=" + token +
                                     "&expires_in=" + std::to_string(opts.recoveryTtlSeconds) + "&type=recovery";
            const int64_t minutes = opts.recoveryTtlSeconds / 60;
            MailMessage msg;
            msg.from = opts.mailFrom;
            msg.to = *email;
            msg.subject = "Reset your KOVIRA password";
            msg.text = "Hello,\n\nSomebody asked to reset the password of the KOVIRA login " + *email +
                       ".\nOpen this link within " + std::to_string(minutes) +
                       " minutes to choose a new password. It works once.\n\n" + link +
                       "\n\nIf you did not ask for this, ignore this e-mail: your password stays as it is.\n";
            try {
                mailer.send(msg);
            } catch (const std::exception&) {
                db.exec("DELETE FROM auth_recovery_tokens WHERE user_id = $1", {(*user)["id"]});
                refuse(500, "email_send_failed", "The recovery e-mail could not be sent. Please try again later.");
            }
        }
        return jsonReply(200, json::object());
    }

    RestResponse logout(const RestRequest& req) {
        auto token = bearerToken(headerValue(req, "authorization"));
        if (!token) refuse(401, "no_authorization", "This endpoint requires a Bearer token");
        // An expired access token still names its session: signing out must not fail for want of a refresh.
        auto claims = signedClaims(*token, secrets.jwtSecret);
        if (!claims || !isUuidText((*claims)["sub"]) || !(*claims)["session_id"].is_string())
            refuse(401, "bad_jwt", "Invalid or expired token");
        std::string scope = queryValue(req, "scope");
        if (scope.empty()) scope = "global";
        std::string sql = "UPDATE auth_refresh_tokens SET revoked = TRUE WHERE user_id = $1";
        Params p{toLower((*claims)["sub"].get<std::string>())};
        if (scope == "local" || scope == "others") {
            sql += scope == "local" ? " AND session_id = $2" : " AND session_id <> $2";
            p.push_back((*claims)["session_id"]);
        } else if (scope != "global") {
            refuse(400, "validation_failed", "scope must be global, local or others.");
        }
        auto lease = pool.lease();
        lease->exec(sql, p);
        return jsonReply(204, nullptr);
    }

    // Applies {password?, data?} (the user's own change) or the administrator's {password?, email?,
    // user_metadata?, app_metadata?} to `row`.
    json updateUser(const json& row, const json& body, bool admin) {
        if (!admin && body.contains("email"))
            refuse(400, "validation_failed", "The e-mail address of a login is changed by an administrator.");
        if (admin && body.contains("role"))
            refuse(400, "validation_failed", "The role is kept in app_metadata.role and in the user's profile.");
        json userMeta = objectOr(row.value("user_metadata", json()));
        json appMeta = objectOr(row.value("app_metadata", json()));
        const char* metaKey = admin ? "user_metadata" : "data";
        if (body.contains(metaKey)) {
            if (!body[metaKey].is_object()) refuse(400, "validation_failed", std::string(metaKey) + " must be an object.");
            // The password's age is the server's stamp of the last change: a user cannot reset its own clock.
            if (!admin && body[metaKey].contains("pw_set_at"))
                refuse(400, "validation_failed", "pw_set_at is set when the password changes.");
            userMeta.merge_patch(body[metaKey]);
        }
        if (admin && body.contains("app_metadata")) {
            if (!body["app_metadata"].is_object()) refuse(400, "validation_failed", "app_metadata must be an object.");
            appMeta.merge_patch(body["app_metadata"]);
        }
        json hash = row["password_hash"];
        if (body.contains("password")) {
            if (!body["password"].is_string()) refuse(400, "validation_failed", "password must be text.");
            if (admin) checkPassword(body["password"].get<std::string>(), kMinPassword);
            else checkOwnPassword(body["password"].get<std::string>());
            hash = hashPassword(body["password"].get<std::string>());
            if (!admin) userMeta["pw_set_at"] = nowIso();
        }
        std::string email = row["email"].get<std::string>();
        if (admin && body.contains("email")) {
            auto e = normaliseEmail(body["email"]);
            if (!e) refuse(400, "validation_failed", "Enter a valid e-mail address.");
            email = *e;
        }
        auto lease = pool.lease();
        try {
            lease->exec("UPDATE auth_users SET email = $1, password_hash = $2, user_metadata = $3, app_metadata = $4, "
                        "updated_at = $5 WHERE id = $6",
                        {email, hash, userMeta, appMeta, nowIso(), row["id"]});
        } catch (const DbError& e) {
            if (e.isUniqueViolation())
                refuse(422, "email_exists", "A user with this email address has already been registered");
            throw;
        }
        auto fresh = userById(*lease, row["id"].get<std::string>());
        if (!fresh) refuse(404, "user_not_found", "User not found");
        return publicUser(*fresh);
    }

    void requireService(const RestRequest& req) {
        auto token = bearerToken(headerValue(req, "authorization"));
        if (!token) refuse(401, "no_authorization", "This endpoint requires a Bearer token");
        if (isServiceKey(*token)) return;
        if (verifyJwt(*token, secrets.jwtSecret, nowSec()))
            refuse(403, "not_admin", "User not allowed");
        refuse(401, "bad_jwt", "Invalid or expired token");
    }

    RestResponse admin(const RestRequest& req, const std::vector<std::string>& parts) {
        requireService(req);
        const std::string& m = req.method;
        if (parts.size() == 2) {
            if (m == "GET") {
                auto number = [&](const char* key, int64_t def, int64_t max) {
                    std::string v = queryValue(req, key);
                    if (v.empty()) return def;
                    try {
                        size_t used = 0;
                        long long n = std::stoll(v, &used);
                        if (used == v.size() && n >= 1) return std::min<int64_t>(n, max);
                    } catch (...) {
                    }
                    refuse(400, "validation_failed", std::string(key) + " must be a positive number.");
                };
                const int64_t perPage = number("per_page", 50, 1000), page = number("page", 1, 1000000);
                std::string where;
                Params p;
                if (std::string e = queryValue(req, "email"); !e.empty()) {
                    where = "WHERE u.email = $1 ";
                    p.push_back(toLower(trim(e)));
                }
                auto lease = pool.lease();
                auto total = lease->queryOne("SELECT count(*) AS n FROM auth_users u " + where, p);
                p.push_back(perPage);
                p.push_back((page - 1) * perPage);
                json users = json::array();
                for (auto& row : lease->query(std::string(kUserSelect) + where + "ORDER BY u.created_at, u.email LIMIT $" +
                                                  std::to_string(p.size() - 1) + " OFFSET $" + std::to_string(p.size()),
                                              p))
                    users.push_back(publicUser(row));
                return jsonReply(200, {{"users", users}, {"total", (*total)["n"]}});
            }
            if (m == "POST") {
                json body = bodyObject(req);
                auto email = normaliseEmail(body.value("email", json()));
                if (!email) refuse(400, "validation_failed", "Enter a valid e-mail address.");
                json hash = nullptr;
                if (body.contains("password") && !body["password"].is_null()) {
                    if (!body["password"].is_string()) refuse(400, "validation_failed", "password must be text.");
                    checkPassword(body["password"].get<std::string>(), kMinPassword);
                    hash = hashPassword(body["password"].get<std::string>());
                }
                for (const char* k : {"app_metadata", "user_metadata"})
                    if (body.contains(k) && !body[k].is_object())
                        refuse(400, "validation_failed", std::string(k) + " must be an object.");
                auto lease = pool.lease();
                json id = insertAuthUser(*lease, *email, hash, objectOr(body.value("app_metadata", json())),
                                         objectOr(body.value("user_metadata", json())));
                return jsonReply(200, publicUser(*userById(*lease, id.get<std::string>())));
            }
            refuse(405, "method_not_allowed", "Method not allowed");
        }
        if (parts.size() == 3) {
            std::optional<json> row;
            {
                auto lease = pool.lease();
                row = userById(*lease, parts[2]);
            }
            if (!row) refuse(404, "user_not_found", "User not found");
            if (m == "GET") return jsonReply(200, publicUser(*row));
            if (m == "PUT") return jsonReply(200, updateUser(*row, bodyObject(req), true));
            if (m == "DELETE") {
                auto lease = pool.lease();
                lease->exec("DELETE FROM auth_users WHERE id = $1", {(*row)["id"]});
                return jsonReply(200, json::object());
            }
            refuse(405, "method_not_allowed", "Method not allowed");
        }
        refuse(404, "not_found", "Not found");
    }

    RestResponse route(const RestRequest& req, const std::string& addr) {
        std::vector<std::string> parts;
        std::string path = req.path;
        while (!path.empty() && path.front() == '/') path.erase(0, 1);
        while (!path.empty() && path.back() == '/') path.pop_back();
        for (size_t pos = 0; pos <= path.size();) {
            size_t slash = path.find('/', pos);
            if (slash == std::string::npos) slash = path.size();
            parts.push_back(path.substr(pos, slash - pos));
            pos = slash + 1;
        }
        const std::string& m = req.method;
        const std::string head = parts.empty() ? "" : parts[0];
        if (parts.size() == 1) {
            if (head == "token" && m == "POST") {
                std::string grant = queryValue(req, "grant_type");
                if (grant == "password") return signIn(req, addr);
                if (grant == "refresh_token") return refresh(req);
                refuse(400, "unsupported_grant_type", "grant_type must be password or refresh_token.");
            }
            if (head == "verify" && m == "POST") return verify(req);
            if (head == "recover" && m == "POST") return recover(req, addr);
            if (head == "logout" && m == "POST") return logout(req);
            if (head == "user" && m == "GET") return jsonReply(200, publicUser(caller(req).first));
            if (head == "user" && m == "PUT") return jsonReply(200, updateUser(caller(req).first, bodyObject(req), false));
        }
        if (parts.size() >= 2 && head == "admin" && parts[1] == "users") return admin(req, parts);
        refuse(404, "not_found", "Not found");
    }
};

AuthService::AuthService(CloudDbPool& pool, DeploymentSecrets secrets, Mailer& mailer, AuthOptions opts,
                         const Clock& clock)
    : impl_(new Impl{pool, std::move(secrets), mailer, clock, opts, {}, {}, {}}), opts_(opts) {
    ensureSodium();
}

AuthService::~AuthService() = default;

RestResponse AuthService::handle(const RestRequest& req, const std::string& clientAddress) {
    try {
        return impl_->route(req, clientAddress);
    } catch (const AuthError& e) {
        return errorReply(e.status(), e.code(), e.what());
    } catch (const RateLimited& r) {
        RestResponse resp = errorReply(429, "over_request_rate_limit",
                                       "Too many attempts. Try again in " + std::to_string(r.retryAfterSeconds) +
                                           " seconds.");
        resp.headers.emplace_back("Retry-After", std::to_string(r.retryAfterSeconds));
        return resp;
    } catch (const json::exception&) {
        return errorReply(400, "validation_failed", "The request body is not valid JSON.");
    } catch (const DbError& e) {
        if (e.isRetryable() || e.code() == "08006")
            return errorReply(503, "unavailable", "The authentication service is busy. Please try again.");
        return errorReply(500, "unexpected_failure", "The authentication service failed.");
    } catch (const std::exception&) {
        return errorReply(500, "unexpected_failure", "The authentication service failed.");
    }
}

std::optional<Identity> AuthService::identityFromAuthorization(const std::string& header) {
    if (trim(header).empty()) return Identity{};
    auto token = bearerToken(header);
    if (!token) return std::nullopt;
    if (impl_->isServiceKey(*token)) return Identity::serviceRole();
    auto claims = verifyJwt(*token, impl_->secrets.jwtSecret, impl_->nowSec());
    if (!claims || !isUuidText((*claims)["sub"]) || !(*claims)["session_id"].is_string()) return std::nullopt;
    auto lease = impl_->pool.lease();
    auto row = impl_->sessionUser(*lease, (*claims)["sub"].get<std::string>(),
                                  (*claims)["session_id"].get<std::string>());
    if (!row) return std::nullopt;
    Identity who;
    who.userId = toLower((*row)["id"].get<std::string>());
    who.email = toLower((*row)["email"].get<std::string>());
    who.role = roleOf(*row);
    who.appMetadata = objectOr(row->value("app_metadata", json()));
    return who;
}

IdentityResolver AuthService::resolver() {
    return [this](const httplib::Request& req) { return identityFromAuthorization(req.get_header_value("Authorization")); };
}

// -------------------------------------------------------------------------------------------------------------
// First start: the set-up page

namespace {

const char* const kSetupStyle =
    "body{font-family:system-ui,sans-serif;max-width:28rem;margin:3rem auto;padding:0 1rem;color:#1f2937}"
    "label{display:block;margin:1rem 0}input{display:block;width:100%;padding:.5rem;margin-top:.25rem;box-sizing:border-box}"
    "button{padding:.6rem 1.2rem}.error{color:#b91c1c}";

RestResponse htmlPage(int status, const std::string& body) {
    RestResponse r;
    r.status = status;
    r.body = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
             "content=\"width=device-width, initial-scale=1\"><title>KOVIRA cloud set-up</title><style>" +
             std::string(kSetupStyle) + "</style></head><body><main><h1>KOVIRA cloud set-up</h1>" + body +
             "</main></body></html>\n";
    r.headers = {{"Content-Type", "text/html; charset=utf-8"},
                 {"Cache-Control", "no-store"},
                 {"Content-Security-Policy", "default-src 'none'; style-src '" + cspHash(kSetupStyle) +
                                                 "'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
                 {"X-Frame-Options", "DENY"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Referrer-Policy", "no-referrer"}};
    return r;
}

std::string setupForm(const std::string& token, const std::string& email, const std::string& error) {
    std::string s = "<p>Create the super administrator of this KOVIRA cloud. This page works once.</p>";
    if (!error.empty()) s += "<p class=\"error\">" + htmlEscape(error) + "</p>";
    s += "<form method=\"post\" action=\"/setup/" + htmlEscape(token) +
         "\"><label>E-mail <input type=\"email\" name=\"email\" required autocomplete=\"username\" value=\"" +
         htmlEscape(email) +
         "\"></label><label>Password (at least 8 characters) <input type=\"password\" name=\"password\" "
         "minlength=\"8\" required autocomplete=\"new-password\"></label>"
         "<button type=\"submit\">Create administrator</button></form>";
    return s;
}

std::string formDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string formField(const std::string& body, const std::string& name) {
    size_t pos = 0;
    while (pos <= body.size()) {
        size_t amp = body.find('&', pos);
        if (amp == std::string::npos) amp = body.size();
        std::string_view pair(body.data() + pos, amp - pos);
        size_t eq = pair.find('=');
        if (formDecode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
        pos = amp + 1;
    }
    return {};
}

}  // namespace

std::string AuthService::openFirstRunSetup() {
    std::lock_guard lock(impl_->setupMu);
    auto lease = impl_->pool.lease();
    if (countUsers(*lease) > 0) {
        impl_->setupToken.clear();
        return {};
    }
    if (impl_->setupToken.empty()) impl_->setupToken = randomHex(32);
    return "/setup/" + impl_->setupToken;
}

RestResponse AuthService::setupPage(const std::string& token, const std::string& method, const std::string& formBody,
                                    const std::string& clientAddress) {
    if (!isLoopbackAddress(clientAddress))
        return htmlPage(403, "<p>The set-up page answers only on the machine that runs KOVIRA cloud.</p>");
    std::lock_guard lock(impl_->setupMu);
    if (impl_->setupToken.empty() || !secretEquals(sha256Raw(token), sha256Raw(impl_->setupToken)))
        return htmlPage(404, "<p>This set-up address is not valid (it works once).</p>");
    if (method != "POST") return htmlPage(200, setupForm(token, "", ""));
    const std::string email = formField(formBody, "email");
    const std::string password = formField(formBody, "password");
    try {
        auto lease = impl_->pool.lease();
        json user = addUser(*lease, email, password, "super_admin", impl_->clock, true);
        impl_->setupToken.clear();
        // The way back to the application, whose address differs from this page's.
        std::string site = impl_->opts.siteUrl;
        while (!site.empty() && site.back() == '/') site.pop_back();
        return htmlPage(200, "<p>The super administrator " + htmlEscape(user["email"].get<std::string>()) +
                                 " was created. Sign in from the KOVIRA application; this page is closed now.</p>"
                                 "<p><a href=\"" + htmlEscape(site + "/platform") + "\">Open KOVIRA and sign in →</a></p>");
    } catch (const AuthError& e) {
        if (e.status() == 409) {
            impl_->setupToken.clear();
            return htmlPage(410, "<p>KOVIRA cloud is already set up.</p>");
        }
        std::string msg = e.code() == "weak_password" ? "The password must be at least 8 characters." : e.what();
        return htmlPage(400, setupForm(token, email, msg));
    } catch (const std::exception&) {
        return htmlPage(500, setupForm(token, email, "The administrator could not be created. Please try again."));
    }
}

// -------------------------------------------------------------------------------------------------------------
// HTTP

namespace {

RestRequest fromHttp(const httplib::Request& req, std::string path) {
    return detail::toRestRequest(req, std::move(path), detail::RepeatedHeaders::KeepFirst);
}

}  // namespace

bool isIpAddress(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string callerAddress(const std::string& peer, const std::string& forwardedFor,
                          const std::vector<std::string>& trustedProxies) {
    auto trusted = [&](const std::string& a) {
        return std::find(trustedProxies.begin(), trustedProxies.end(), a) != trustedProxies.end();
    };
    if (!trusted(peer) || forwardedFor.empty()) return peer;
    std::vector<std::string> hops;
    for (std::string_view rest = forwardedFor; !rest.empty();) {
        size_t comma = rest.find(',');
        hops.push_back(trim(std::string(rest.substr(0, comma))));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        // A hop that is not an address cannot be counted against anyone: the last trusted sender is.
        if (!isIpAddress(*it)) return peer;
        if (!trusted(*it)) return *it;
    }
    return peer;
}

std::vector<std::string> trustedProxiesFromEnvironment() {
    std::vector<std::string> out;
    const char* v = std::getenv("KOVIRA_TRUSTED_PROXIES");
    if (!v) return out;
    std::string cur;
    for (const char* p = v;; ++p) {
        if (*p == '\0' || *p == ',' || std::isspace(static_cast<unsigned char>(*p))) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return out;
}

void mountAuthRoutes(httplib::Server& server, AuthService& auth, std::vector<std::string> trustedProxies) {
    auto api = [&auth, trusted = std::move(trustedProxies)](const httplib::Request& req, httplib::Response& res) {
        const std::string caller =
            callerAddress(req.remote_addr, req.get_header_value("X-Forwarded-For"), trusted);
        detail::writeHttpResponse(auth.handle(fromHttp(req, req.matches[1].str()), caller), res);
    };
    const std::string pattern = R"(/auth/v1/([A-Za-z0-9_/\-]+))";
    server.Get(pattern, api);
    server.Post(pattern, api);
    server.Put(pattern, api);
    server.Delete(pattern, api);
    auto setup = [&auth](const httplib::Request& req, httplib::Response& res) {
        detail::writeHttpResponse(auth.setupPage(req.matches[1].str(), req.method, req.body, req.remote_addr), res);
    };
    server.Get(R"(/setup/([0-9a-f]{1,128}))", setup);
    server.Post(R"(/setup/([0-9a-f]{1,128}))", setup);
}

// -------------------------------------------------------------------------------------------------------------
// The standalone backend

CloudBackend::CloudBackend(CloudBackendOptions opts, const Clock& clock) : opts_(std::move(opts)), clock_(clock) {
    if (opts_.db.empty()) opts_.db = "sqlite:" + (opts_.dataDir / "cloud.db").string();
}

CloudBackend::~CloudBackend() { stop(); }

void CloudBackend::start() {
    if (!opts_.auth.captcha.configured()) opts_.auth.captcha = CaptchaSettings::fromEnvironment();
    if (opts_.auth.trustedProxies.empty()) opts_.auth.trustedProxies = trustedProxiesFromEnvironment();
    DeploymentSecrets secrets = loadDeploymentSecrets(opts_.dataDir);
    makeDataFolderPrivate(opts_.dataDir);
    mailer_ = std::make_unique<OutboxMailer>(opts_.dataDir / "outbox", clock_);
    server_ = std::make_unique<CloudServer>(
        CloudServerOptions{opts_.db, opts_.host, opts_.port, opts_.poolSize},
        [this](const httplib::Request& req) { return auth_->identityFromAuthorization(req.get_header_value("Authorization")); });
    server_->start();
    auth_ = std::make_unique<AuthService>(server_->pool(), std::move(secrets), *mailer_, opts_.auth, clock_);
    mountAuthRoutes(server_->http(), *auth_, opts_.auth.trustedProxies);
    functions_ = std::make_unique<FunctionService>(server_->pool(), *auth_, clock_);
    mountFunctionRoutes(server_->http(), *functions_);
    setupUrl_.clear();
    const std::string& h = opts_.host;
    const bool loopbackReachable = h == "0.0.0.0" || h == "::" || h == "localhost" || isLoopbackAddress(h);
    if (loopbackReachable) {
        std::string path = auth_->openFirstRunSetup();
        if (!path.empty()) {
            std::string host = (h == "::1" || h == "::") ? "[::1]" : (h.rfind("127.", 0) == 0 ? h : "127.0.0.1");
            setupUrl_ = "http://" + host + ":" + std::to_string(server_->port()) + path;
        }
    }
}

void CloudBackend::runInBackground() { server_->runInBackground(); }
void CloudBackend::run() { server_->run(); }
void CloudBackend::stop() {
    if (server_) server_->stop();
}
int CloudBackend::port() const { return server_->port(); }
FunctionService& CloudBackend::functions() { return *functions_; }
std::string CloudBackend::baseUrl() const { return server_->baseUrl(); }

}  // namespace kovira::cloud
