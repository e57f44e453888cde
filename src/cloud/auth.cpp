/*
 * Serves the authentication endpoints below /auth/v1/ and turns bearer headers into row-rule
 * identities. handle passes each request to route, which dispatches on path segments and method.
 * Handlers fail by throwing (through refuse, RateLimited or database errors), and handle maps each
 * exception to a JSON error reply. A session is a session id shared by a chain of refresh tokens
 * stored only as SHA-256 hashes. Each access JWT carries that id, and caller and
 * identityFromAuthorization accept it only while an unrevoked, unexpired refresh token of the
 * session exists. Sign-in and recovery draw from token buckets kept in auth_rate_limits, so all
 * leases of the pool share the limits.
 */
#include "cloud/auth.hpp"

#include <algorithm>
#include <cmath>

#include "cloud/auth_internal.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"

namespace kovira::cloud {

using namespace auth_internal;

namespace {

// ---------------------------------------------------------------------------------------------------------
// Request helpers

struct RateLimited {
    // Whole seconds the caller must wait; thrown by take, and turned by handle into a 429 with a
    // Retry-After header.
    int64_t retryAfterSeconds;
};

// Returns the first value for the key; a missing key and an empty value both give "", which
// callers treat as absent.
std::string queryValue(const RestRequest& req, const std::string& key) {
    for (const auto& [k, v] : req.query)
        if (k == key) return v;
    return {};
}

// Looks up the header map by lower-case name, so callers pass e.g. "authorization".
std::string headerValue(const RestRequest& req, const std::string& lowerName) {
    auto it = req.headers.find(lowerName);
    return it == req.headers.end() ? std::string() : it->second;
}

json bodyObject(const RestRequest& req) {
    // A blank body counts as an empty object, so endpoints whose fields are all optional accept no
    // body. Malformed JSON throws a json exception, which handle answers with 400.
    if (trim(req.body).empty()) return json::object();
    json b = parseJson(req.body);
    if (!b.is_object()) refuse(400, "validation_failed", "The request body must be a JSON object.");
    return b;
}

// The token of "Bearer <token>"; nullopt for any other scheme.
std::optional<std::string> bearerToken(const std::string& header) {
    // The scheme is matched case-insensitively and the token trimmed, e.g. "bearer  abc" gives
    // "abc". "Bearer" with nothing after it gives nullopt.
    std::string h = trim(header);
    if (h.size() < 7 || toLower(h.substr(0, 7)) != "bearer ") return std::nullopt;
    std::string t = trim(h.substr(7));
    if (t.empty()) return std::nullopt;
    return t;
}

RestResponse jsonReply(int status, const json& body) {
    RestResponse r;
    r.status = status;
    // A 204 reply carries no body and no content type. Every reply gets Cache-Control no-store, so
    // tokens and user data are not cached.
    if (status != 204) {
        r.body = jsonText(body);
        r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    }
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

RestResponse errorReply(int status, const std::string& code, const std::string& msg) {
    // The body repeats the HTTP status as "code", next to the machine-readable error_code and the
    // message.
    return jsonReply(status, {{"code", status}, {"error_code", code}, {"msg", msg}});
}

// The segments of a path below "/auth/v1/", outer slashes dropped.
std::vector<std::string> pathParts(std::string path) {
    // "/token/" gives {"token"} and "/admin/users/42" gives {"admin","users","42"}. An empty or
    // all-slash path gives one empty segment, so route never sees an empty list.
    std::vector<std::string> parts;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    while (!path.empty() && path.back() == '/') path.pop_back();
    for (size_t pos = 0; pos <= path.size();) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        parts.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return parts;
}

}  // namespace

// -------------------------------------------------------------------------------------------------------------
// The service

void AuthService::Impl::take(CloudDb& db, const std::vector<Bucket>& buckets) {
    // Checks every bucket first and takes one token from each only when all have at least one, so
    // a refused request spends nothing.
    const int64_t now = nowMs();
    // On Postgres the FOR UPDATE row lock keeps two requests from reading the same level before
    // either writes it; SQLite runs without the clause.
    const std::string lock = db.engine() == Engine::Postgres ? " FOR UPDATE" : "";
    int64_t waitMs = 0;
    db.transaction([&] {
        std::vector<double> levels;
        for (const auto& b : buckets) {
            // Creates a full bucket the first time a key is seen and leaves an existing row as it
            // is.
            db.exec("INSERT INTO auth_rate_limits (bucket, tokens, updated_ms) VALUES ($1, $2, $3) "
                    "ON CONFLICT (bucket) DO NOTHING",
                    {b.key, b.capacity, now});
            auto row = db.queryOne("SELECT tokens, updated_ms FROM auth_rate_limits WHERE bucket = $1" + lock,
                                   {b.key});
            double level = refill(*row, b.capacity, now);
            if (level < 1.0) {
                // Capacity 5 over a 60 s window refills 5/60000 tokens per ms. A level of 0.4
                // lacks 0.6, so the wait is ceil(0.6 / (5/60000)) = 7200 ms. With several short
                // buckets the longest wait wins.
                double perMs = b.capacity / (static_cast<double>(opts.rateWindowSeconds) * 1000.0);
                waitMs = std::max(waitMs, static_cast<int64_t>(std::ceil((1.0 - level) / perMs)));
            }
            levels.push_back(level);
        }
        // Leaves without writing any level; only rows created by the INSERT above remain.
        if (waitMs > 0) return;  // nothing taken
        // Writes each bucket's level minus the token taken, with now as its refill time. Every
        // 128th successful take on this service also purges rows idle for a whole window.
        for (size_t i = 0; i < buckets.size(); ++i)
            db.exec("UPDATE auth_rate_limits SET tokens = $1, updated_ms = $2 WHERE bucket = $3",
                    {levels[i] - 1.0, now, buckets[i].key});
        // Buckets untouched for a whole window are full again: their rows can go.
        if (++bucketWrites % 128 == 0)
            db.exec("DELETE FROM auth_rate_limits WHERE updated_ms < $1",
                    {now - opts.rateWindowSeconds * 1000});
    });
    // Thrown after the transaction. The wait is rounded up to whole seconds, e.g. 7200 ms gives 8.
    if (waitMs > 0) throw RateLimited{(waitMs + 999) / 1000};
}

// Returns one token after a successful sign-in, refilling first and capping at capacity. A row
// purged meanwhile is left alone, since a recreated row starts full anyway.
void AuthService::Impl::giveBack(CloudDb& db, const Bucket& b) {
    const int64_t now = nowMs();
    auto row = db.queryOne("SELECT tokens, updated_ms FROM auth_rate_limits WHERE bucket = $1", {b.key});
    if (!row) return;
    db.exec("UPDATE auth_rate_limits SET tokens = $1, updated_ms = $2 WHERE bucket = $3",
            {std::min(b.capacity, refill(*row, b.capacity, now) + 1.0), now, b.key});
}

// Only the SHA-256 of the refresh token is stored, so the plain token exists only in this reply.
// parent holds the hash of the token it replaces (null for a new session), chaining rotations
// within sessionId. The access token is a JWT signed with the deployment secret; its session_id
// claim ties it to these rows.
json AuthService::Impl::issueSession(CloudDb& db, const json& user, const std::string& sessionId, const json& parent) {
    const int64_t now = nowSec();
    const std::string refresh = randomHex(32);
    db.exec("INSERT INTO auth_refresh_tokens (token_hash, user_id, session_id, expires_at, parent) "
            "VALUES ($1, $2, $3, $4, $5)",
            {sha256Hex(refresh), user["id"], sessionId, timestampFromMs((now + opts.refreshTtlSeconds) * 1000),
             parent});
    // exp and expires_at are Unix seconds, and expires_in is the lifetime in seconds.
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

json AuthService::Impl::newSession(CloudDb& db, const json& user) {
    // In one transaction: drops the user's expired refresh tokens, stamps last_sign_in_at, rereads
    // the user so the reply shows the new stamp, and opens a session with a new random id and no
    // parent.
    return db.transaction([&] {
        db.exec("DELETE FROM auth_refresh_tokens WHERE user_id = $1 AND expires_at < $2", {user["id"], nowIso()});
        db.exec("UPDATE auth_users SET last_sign_in_at = $1 WHERE id = $2", {nowIso(), user["id"]});
        json fresh = *userById(db, user["id"].get<std::string>());
        return issueSession(db, fresh, randomHex(16), nullptr);
    });
}

// A valid signature and expiry are not enough: the session must still have a live refresh token. A
// logout or a replayed refresh token therefore also ends access tokens already issued for it.
// Returns the user row and the claims.
std::pair<json, json> AuthService::Impl::caller(const RestRequest& req) {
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

std::optional<json> AuthService::Impl::sessionUser(CloudDb& db, const std::string& userId, const std::string& sessionId) {
    // The id is lower-cased to match stored ids, and expires_at is compared with the current ISO
    // time as text.
    return db.queryOne(std::string(kUserSelect) +
                           "WHERE u.id = $1 AND EXISTS (SELECT 1 FROM auth_refresh_tokens t WHERE t.user_id = u.id "
                           "AND t.session_id = $2 AND NOT t.revoked AND t.expires_at > $3)",
                       {toLower(userId), sessionId, nowIso()});
}

void AuthService::Impl::checkCaptcha(const json& body, const std::string& addr) const {
    // Skipped when no captcha is configured. Otherwise a missing captcha token is sent to verify
    // as an empty string and refused unless it passes.
    if (!captcha.configured()) return;
    std::string token;
    const json meta = body.value("gotrue_meta_security", json());
    if (meta.is_object() && meta.value("captcha_token", json()).is_string())
        token = meta["captcha_token"].get<std::string>();
    CaptchaCheck check = captcha.verify(token, addr);
    if (!check.passed) refuse(400, "captcha_failed", "captcha verification process failed: " + check.detail);
}

// The rate limit is taken before the user lookup and the password check. An unknown e-mail, or a
// login without a password hash, is still verified against dummyHash. Both fail with the same
// invalid_credentials reply as a wrong password.
RestResponse AuthService::Impl::signIn(const RestRequest& req, const std::string& addr) {
    json body = bodyObject(req);
    checkCaptcha(body, addr);
    auto email = normaliseEmail(body.value("email", json()));
    if (!email || !body.value("password", json()).is_string())
        refuse(400, "validation_failed", "An e-mail address and a password are required.");
    const std::string password = body["password"].get<std::string>();
    std::optional<json> user;
    {
        // This lease is released before the password is verified, and a new one is taken
        // afterwards.
        auto lease = pool.lease();
        // A token is taken before the check and given back on success, so parallel guesses cannot slip
        // past an almost empty bucket.
        take(*lease, {accountBucket(*email, addr), addressBucket(addr)});
        user = userByEmail(*lease, *email);
    }
    const bool known = user && hasPassword(*user);
    bool ok = verifyPassword(known ? (*user)["password_hash"].get<std::string>() : dummyHash(), password);
    if (!ok || !known) refuse(400, "invalid_credentials", "Invalid login credentials");
    // On success the account bucket for this e-mail and address is deleted, so its next attempt
    // starts full. The address bucket gets its token back, so an address spends tokens only on
    // failures.
    auto lease = pool.lease();
    lease->exec("DELETE FROM auth_rate_limits WHERE bucket = $1", {accountBucket(*email, addr).key});
    giveBack(*lease, addressBucket(addr));
    return jsonReply(200, newSession(*lease, *user));
}

// Rotates the refresh token inside an explicit transaction, with the token row locked on Postgres.
// A revoked token revokes every token of its session, committed before the refusal. An expired
// token or a vanished user is refused. Otherwise the presented token is revoked and a successor is
// issued in the same session, with the old hash as parent.
RestResponse AuthService::Impl::refresh(const RestRequest& req) {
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
        // expires_at and nowIso are compared as text, so both must share one timestamp format; a
        // token expiring exactly now counts as expired.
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

RestResponse AuthService::Impl::verify(const RestRequest& req) {
    json body = bodyObject(req);
    if (body.value("type", json()) != json("recovery") || !body.value("token", json()).is_string())
        refuse(400, "validation_failed", "A recovery token is required.");
    auto lease = pool.lease();
    CloudDb& db = *lease;
    const std::string now = nowIso();
    // The UPDATE with RETURNING spends the token in one statement and matches only an unused,
    // unexpired one, so a second use of the same link finds no row. Success opens a new session
    // for that user.
    auto spent = db.transaction([&] {
        return db.queryOne("UPDATE auth_recovery_tokens SET used_at = $2 WHERE token_hash = $1 AND used_at IS NULL "
                           "AND expires_at > $2 RETURNING user_id",
                           {sha256Hex(body["token"].get<std::string>()), now});
    });
    std::optional<json> user = spent ? userById(db, (*spent)["user_id"].get<std::string>()) : std::nullopt;
    if (!user) refuse(403, "otp_expired", "Email link is invalid or has expired");
    return jsonReply(200, newSession(db, *user));
}

RestResponse AuthService::Impl::recover(const RestRequest& req, const std::string& addr) {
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
        // Integer minutes for the mail text, e.g. 3600 s gives 60 and 90 s gives 1.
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
            // The token of a mail that was never sent is deleted, so no undelivered link stays
            // valid, and the caller gets 500.
            db.exec("DELETE FROM auth_recovery_tokens WHERE user_id = $1", {(*user)["id"]});
            refuse(500, "email_send_failed", "The recovery e-mail could not be sent. Please try again later.");
        }
    }
    return jsonReply(200, json::object());
}

RestResponse AuthService::Impl::logout(const RestRequest& req) {
    auto token = bearerToken(headerValue(req, "authorization"));
    if (!token) refuse(401, "no_authorization", "This endpoint requires a Bearer token");
    // An expired access token still names its session: signing out must not fail for want of a refresh.
    auto claims = signedClaims(*token, secrets.jwtSecret);
    if (!claims || !isUuidText((*claims)["sub"]) || !(*claims)["session_id"].is_string())
        refuse(401, "bad_jwt", "Invalid or expired token");
    // The default is global (every session of the user); local revokes only this token's session,
    // and others every session but this one.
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

// Serves both PUT /user (admin false) and the admin PUT. A user sends metadata under "data", must
// meet its own password rules and gets pw_set_at stamped. An admin sends user_metadata and
// app_metadata, may change the e-mail and is held to kMinPassword. Metadata are applied as JSON
// merge patches, so a null value removes a key. The whole row is rewritten, and a duplicate e-mail
// becomes 422.
json AuthService::Impl::updateUser(const json& row, const json& body, bool admin) {
    if (!admin && body.contains("email"))
        refuse(400, "validation_failed", "The e-mail address of a login is changed by an administrator.");
    // An admin update may not carry a top-level role.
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
    // Without a new password, the stored hash, possibly null, is written back unchanged.
    json hash = row["password_hash"];
    if (body.contains("password")) {
        if (!body["password"].is_string()) refuse(400, "validation_failed", "password must be text.");
        if (admin) checkPassword(body["password"].get<std::string>(), kMinPassword);
        else checkOwnPassword(body["password"].get<std::string>());
        hash = hashPassword(body["password"].get<std::string>());
        // pw_set_at is stamped only when users change their own password; an admin-set password
        // leaves it as before, unless the admin's user_metadata sets it.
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

// Only the service key passes. A valid user JWT gets 403 and anything else 401.
void AuthService::Impl::requireService(const RestRequest& req) {
    auto token = bearerToken(headerValue(req, "authorization"));
    if (!token) refuse(401, "no_authorization", "This endpoint requires a Bearer token");
    if (isServiceKey(*token)) return;
    if (verifyJwt(*token, secrets.jwtSecret, nowSec()))
        refuse(403, "not_admin", "User not allowed");
    refuse(401, "bad_jwt", "Invalid or expired token");
}

RestResponse AuthService::Impl::admin(const RestRequest& req, const std::vector<std::string>& parts) {
    // requireService runs before any path check. /admin/users takes GET to list and POST to
    // create, /admin/users/{id} goes to adminOneUser, and deeper paths are 404.
    requireService(req);
    const std::string& m = req.method;
    if (parts.size() == 2) {
        if (m == "GET") return adminListUsers(req);
        if (m == "POST") return adminCreateUser(req);
        refuse(405, "method_not_allowed", "Method not allowed");
    }
    if (parts.size() == 3) return adminOneUser(req, parts[2]);
    refuse(404, "not_found", "Not found");
}

RestResponse AuthService::Impl::adminListUsers(const RestRequest& req) {
    // Accepts only whole numbers of at least 1, clamped to max, e.g. per_page=5000 becomes 1000.
    // "0", "-1", "5x" or an out-of-range number is refused with 400.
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
    // The e-mail filter is an exact match on the trimmed, lower-cased value. The count uses the
    // same WHERE and params before LIMIT and OFFSET are appended.
    if (std::string e = queryValue(req, "email"); !e.empty()) {
        where = "WHERE u.email = $1 ";
        p.push_back(toLower(trim(e)));
    }
    auto lease = pool.lease();
    auto total = lease->queryOne("SELECT count(*) AS n FROM auth_users u " + where, p);
    // LIMIT and OFFSET take the last two placeholders: $1/$2 without an e-mail filter, $2/$3 with
    // one. Page 3 with per_page 50 skips 100 rows.
    p.push_back(perPage);
    p.push_back((page - 1) * perPage);
    json users = json::array();
    for (auto& row : lease->query(std::string(kUserSelect) + where + "ORDER BY u.created_at, u.email LIMIT $" +
                                      std::to_string(p.size() - 1) + " OFFSET $" + std::to_string(p.size()),
                                  p))
        users.push_back(publicUser(row));
    return jsonReply(200, {{"users", users}, {"total", (*total)["n"]}});
}

RestResponse AuthService::Impl::adminCreateUser(const RestRequest& req) {
    json body = bodyObject(req);
    auto email = normaliseEmail(body.value("email", json()));
    if (!email) refuse(400, "validation_failed", "Enter a valid e-mail address.");
    json hash = nullptr;
    // An absent or null password creates a login without a hash, which signIn refuses as invalid
    // credentials because hasPassword is false.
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

RestResponse AuthService::Impl::adminOneUser(const RestRequest& req, const std::string& id) {
    const std::string& m = req.method;
    std::optional<json> row;
    {
        auto lease = pool.lease();
        // The user is looked up before the method is checked, so an unknown id is 404 for every
        // method, unsupported ones included.
        row = userById(*lease, id);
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

RestResponse AuthService::Impl::route(const RestRequest& req, const std::string& addr) {
    const std::vector<std::string> parts = pathParts(req.path);
    const std::string& m = req.method;
    const std::string head = parts.empty() ? "" : parts[0];
    // Single-segment endpoints need the exact method, and token dispatches on the grant_type query
    // parameter. Any other combination, including a wrong method on a known path, is 404.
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

AuthService::AuthService(CloudDbPool& pool, DeploymentSecrets secrets, Mailer& mailer, AuthOptions opts,
                         const Clock& clock)
    : impl_(new Impl{pool, std::move(secrets), mailer, clock, opts, {}, {}, {}}), opts_(opts) {
    ensureSodium();
}

AuthService::~AuthService() = default;

// Maps exceptions to replies. AuthError keeps its own status and code, RateLimited becomes 429
// with Retry-After, and bad JSON becomes 400. Retryable database errors and SQLSTATE 08006
// (connection failure) become 503; anything else is a generic 500.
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
    // A blank header gives an anonymous Identity. A non-Bearer header, an invalid or expired JWT
    // or an ended session gives nullopt. The service key gives the service identity, which row
    // rules do not restrict.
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
    // Id and e-mail are lower-cased to match what AccessContext compares against.
    who.userId = toLower((*row)["id"].get<std::string>());
    who.email = toLower((*row)["email"].get<std::string>());
    who.role = roleOf(*row);
    who.appMetadata = objectOr(row->value("app_metadata", json()));
    return who;
}

IdentityResolver AuthService::resolver() {
    // The lambda captures this, so the service must outlive the resolver it returns.
    return [this](const httplib::Request& req) { return identityFromAuthorization(req.get_header_value("Authorization")); };
}

}  // namespace kovira::cloud
