// Logins: the rules of e-mail addresses and passwords, the rows of auth_users and user_profiles.
#include <algorithm>
#include <cctype>

#include "cloud/auth_internal.hpp"
#include "cloud/uuid_text.hpp"
#include "common/text.hpp"

namespace kovira::cloud {

namespace auth_internal {

using detail::isUuid;

// Trimmed, lower case; nullopt when it is not a plausible address (one "@", no spaces or control characters).
std::optional<std::string> normaliseEmail(const json& v) {
    // Non-strings are refused outright.
    if (!v.is_string()) return std::nullopt;
    std::string e = toLower(trim(v.get<std::string>()));
    if (e.empty() || e.size() > 254) return std::nullopt;
    size_t at = e.find('@');
    // Exactly one "@" is allowed, with text on both sides. "@host", "ann@" and "a@b@c" are all
    // refused.
    if (at == 0 || at == std::string::npos || at + 1 >= e.size() || e.find('@', at + 1) != std::string::npos)
        return std::nullopt;
    // Bytes up to and including space, DEL and the listed separators are refused. Other bytes,
    // non-ASCII ones included, pass.
    for (unsigned char c : e)
        if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '\\')
            return std::nullopt;
    return e;
}

// Both bounds are inclusive: the length must be from minLength to 1024 bytes. Both failures use
// the code weak_password, which setupPage maps to its own message.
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
    // Characters are classified in the C library's current locale. Example: "abcdefgh" fails for
    // lack of a digit, while "abc12345" passes.
    for (unsigned char c : pw) {
        if (std::isalpha(c)) letter = true;
        if (std::isdigit(c)) digit = true;
    }
    if (!letter || !digit) refuse(422, "weak_password", "Password should contain both letters and numbers.");
}

// ---------------------------------------------------------------------------------------------------------
// Users

std::optional<json> userByEmail(CloudDb& db, const std::string& email) {
    // The e-mail is matched exactly as given, so callers pass normalised text.
    return db.queryOne(std::string(kUserSelect) + "WHERE u.email = $1", {email});
}

std::optional<json> userById(CloudDb& db, const std::string& id) {
    // Text that is not a UUID returns nullopt without a query. Valid text is lower-cased before
    // the lookup.
    if (!isUuid(id)) return std::nullopt;
    return db.queryOne(std::string(kUserSelect) + "WHERE u.id = $1", {toLower(id)});
}

json objectOr(const json& v) { return v.is_object() ? v : json::object(); }

// The profile's role rules; the application metadata's copy stands in when there is no profile.
std::string roleOf(const json& row) {
    // An empty profile role counts as none. When neither source has a string role, the result is
    // an empty string.
    if (row.contains("profile_role") && row["profile_role"].is_string() &&
        !row["profile_role"].get<std::string>().empty())
        return row["profile_role"].get<std::string>();
    json app = objectOr(row.value("app_metadata", json()));
    return app.contains("role") && app["role"].is_string() ? app["role"].get<std::string>() : std::string();
}

// Builds the outward view of a row. password_hash and profile_role are left out, and missing
// metadata becomes an empty object.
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
        // The code expects the RETURNING row to come back and dereferences it.
        auto r = db.queryOne(
            "INSERT INTO auth_users (email, password_hash, app_metadata, user_metadata) VALUES ($1, $2, $3, $4) "
            "RETURNING id",
            {email, passwordHash, appMeta, userMeta});
        return (*r)["id"];
    } catch (const DbError& e) {
        // Only a unique violation becomes a 422. Every other database error propagates unchanged.
        if (e.isUniqueViolation())
            refuse(422, "email_exists", "A user with this email address has already been registered");
        throw;
    }
}

bool isUuidText(const json& v) { return v.is_string() && isUuid(v.get<std::string>()); }

}  // namespace auth_internal

using namespace auth_internal;

// The list is built once, on first use.
const std::vector<std::string>& knownRoles() {
    static const std::vector<std::string> roles = {"super_admin", "admin",  "return_preparer",
                                                   "auditor",     "client", "client_agent"};
    return roles;
}

bool isKnownRole(const std::string& role) {
    const auto& r = knownRoles();
    return std::find(r.begin(), r.end(), role) != r.end();
}

int64_t countUsers(CloudDb& db) {
    // A missing row counts as zero.
    auto r = db.queryOne("SELECT count(*) AS n FROM auth_users");
    return r ? (*r)["n"].get<int64_t>() : 0;
}

Rows listUsers(CloudDb& db) {
    Rows out;
    // Each entry gets summary fields only, sorted by e-mail, with the role resolved as roleOf
    // does.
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
    // Checks run in the order e-mail, role, password, so the first failure is reported, and none
    // of them touches the database.
    auto email = normaliseEmail(emailText);
    if (!email) refuse(400, "validation_failed", "Enter a valid e-mail address.");
    if (!isKnownRole(role)) refuse(400, "validation_failed", "Unknown role \"" + role + "\".");
    checkPassword(password, kMinSetupPassword);
    // The wait for a hash slot also falls outside the transaction.
    const std::string hash = hashPassword(password);  // outside the transaction: it is slow
    const std::string now = timestampFromMs(clock.nowMs());
    return db.transaction([&] {
        if (onlyIfFirst) {
            // Two first starts against one PostgreSQL must not both create an administrator.
            if (db.engine() == Engine::Postgres) db.execScript("LOCK TABLE auth_users IN EXCLUSIVE MODE");
            if (countUsers(db) > 0) refuse(409, "already_set_up", "KOVIRA cloud is already set up.");
        }
        // The role is stored twice, in app_metadata and in the profile, and roleOf prefers the
        // profile. user_metadata records when the password was set.
        json id = insertAuthUser(db, *email, hash, json{{"role", role}}, json{{"pw_set_at", now}});
        db.exec("INSERT INTO user_profiles (id, email, display_name, role) VALUES ($1, $2, $3, $4)",
                {id, *email, *email, role});
        // Re-reads the new row through the join, so the answer carries the profile role and the
        // timestamps the database set.
        return publicUser(*userById(db, id.get<std::string>()));
    });
}

}  // namespace kovira::cloud
