/*
 * Keeps the cached users map, with records keyed by trimmed lower-case e-mail, in step with the
 * cloud. loadRemoteUsers is the entry point. A client login fetches only its own entitlement
 * through get-client-access and folds it in with applyOwnEntitlement. A staff login pages through
 * user_profiles and client_roster with selectAll and merges them with mergeStaffUsers. A separate
 * tombstone list, written by forgetUser, keeps deleted e-mails out of every later merge. Failed
 * reads are recorded as swallowed and either mark the client's rights unknown or leave the stored
 * map as it was.
 */
#include "platform/users_db.hpp"

#include <map>

#include "common/text.hpp"
#include "platform/modules.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

// A page shorter than this ends a read.
constexpr int64_t kPage = 1000;       // rows the REST layer answers at most per request
// 200 pages of 1000 is 200,000 rows.
constexpr int kMaxPages = 200;        // a list longer than this is not read as complete

// The role filters use the REST layer's "in." list syntax. The staff list names the same eight
// roles as isListedStaffRole.
const char* const kClientRoles = "in.(client,client_a,client_b)";
const char* const kStaffRoles =
    "in.(super_admin,admin,superuser,return_preparer,l3_filer,l2_validator,l1_operator,client_agent)";

std::string emailKey(const std::string& email) { return toLower(trim(email)); }

// Every row of a table the caller may read, page by page; nullopt when any page failed.
std::optional<json> selectAll(cloud::CloudClient& cloud, const std::string& token, const std::string& table,
                              cloud::QueryList query, const std::string& order, std::string& why) {
    // Each page copies the caller's query and appends order, limit and offset, so paging runs over
    // a stable order. For example, 2,500 rows take offsets 0, 1000 and 2000. On failure why is set
    // to "table: reason".
    json all = json::array();
    for (int page = 0; page < kMaxPages; ++page) {
        cloud::QueryList q = query;
        q.push_back({"order", order});
        q.push_back({"limit", std::to_string(kPage)});
        q.push_back({"offset", std::to_string(page * kPage)});
        cloud::CloudReply r = cloud.select(token, table, q);
        if (!r.ok() || !r.body.is_array()) {
            why = table + ": " + (r.message().empty() ? "HTTP " + std::to_string(r.status) : r.message());
            return std::nullopt;
        }
        for (auto& row : r.body) all.push_back(std::move(row));
        if (static_cast<int64_t>(r.body.size()) < kPage) return all;
    }
    why = table + ": more rows than can be read";
    return std::nullopt;
}

// A record of the map, started from what is stored so fields this code does not know survive.
json& recordFor(json& users, const std::string& email) {
    // users[email] inserts a null entry when absent. That entry, or any existing non-object value,
    // becomes an empty object.
    json& rec = users[email];
    if (!rec.is_object()) rec = json::object();
    return rec;
}

}  // namespace

bool isListedStaffRole(const std::string& role) {
    static const std::set<std::string> roles = {"super_admin",  "admin",       "superuser",   "return_preparer",
                                                "l3_filer",     "l2_validator", "l1_operator", "client_agent"};
    return roles.count(role) > 0;
}

// Array entries without an e-mail are dropped. Object entries are keyed by their e-mail field, or
// by their map key when that field is empty. When two entries normalise to the same e-mail, the
// later one in iteration wins.
json readUsersMap(const RequestContext& ctx) {
    json raw = usersMap(ctx);
    json out = json::object();
    // Older caches may hold a list of records; the map is keyed by e-mail either way.
    if (raw.is_array()) {
        for (const auto& r : raw) {
            const std::string e = emailKey(textField(r, "email"));
            if (!e.empty()) out[e] = r;
        }
        return out;
    }
    // Any other value gives an empty map.
    if (!raw.is_object()) return out;
    for (auto& [k, v] : raw.items()) {
        std::string e = emailKey(textField(v, "email"));
        if (e.empty()) e = emailKey(k);
        if (!e.empty()) out[e] = v;
    }
    return out;
}

void storeUsersMap(RequestContext& ctx, const json& users) { ctx.txn.set(ctx.browserKey(keys::kUsers), jsonText(users)); }

// A missing or unparsable value gives an empty set because the exception is swallowed, so a
// damaged list hides nobody.
std::set<std::string> userTombstones(const RequestContext& ctx) {
    std::set<std::string> out;
    try {
        auto raw = ctx.txn.get(keys::kUserDeleted);
        if (!raw) return out;
        json list = parseJson(*raw);
        if (list.is_array())
            for (const auto& e : list)
                if (e.is_string() && !trim(e.get<std::string>()).empty()) out.insert(emailKey(e.get<std::string>()));
    } catch (const std::exception&) {
    }
    return out;
}

// The login is removed from the map first, then its e-mail is added to the tombstones. An empty
// key changes nothing.
void forgetUser(RequestContext& ctx, const std::string& email) {
    const std::string key = emailKey(email);
    if (key.empty()) return;
    json users = readUsersMap(ctx);
    users.erase(key);
    storeUsersMap(ctx, users);
    std::set<std::string> tombs = userTombstones(ctx);
    tombs.insert(key);
    ctx.txn.set(std::string(keys::kUserDeleted), jsonText(json(tombs)));
}

// This is a linear scan over object values or array elements. It returns the first record whose
// owner_id matches case-insensitively.
std::optional<json> findUserByOwner(const json& users, const std::string& ownerId) {
    if (ownerId.empty() || (!users.is_object() && !users.is_array())) return std::nullopt;
    const std::string want = toLower(ownerId);
    for (const auto& r : users)
        if (r.is_object() && toLower(textField(r, "owner_id")) == want) return r;
    return std::nullopt;
}

json mergeStaffUsers(const json& local, const StaffUserReads& reads, const std::set<std::string>& tombstones,
                     const std::string& keepEmail) {
    json users = local.is_object() ? local : json::object();
    std::set<std::string> seen;
    // Clients merge only when both the profiles and the roster read as arrays. Staff merge
    // independently.
    const bool clientsRead = reads.clientProfiles && reads.roster && reads.clientProfiles->is_array() &&
                             reads.roster->is_array();
    const bool staffRead = reads.staffProfiles && reads.staffProfiles->is_array();

    if (clientsRead) {
        std::map<std::string, const json*> roster;
        for (const auto& r : *reads.roster)
            if (!textField(r, "owner_id").empty()) roster[toLower(textField(r, "owner_id"))] = &r;
        for (const auto& p : *reads.clientProfiles) {
            const std::string email = emailKey(textField(p, "email"));
            if (email.empty() || tombstones.count(email)) continue;
            seen.insert(email);
            const std::string id = toLower(textField(p, "id"));
            auto it = roster.find(id);
            const json* row = it == roster.end() ? nullptr : it->second;
            json& rec = recordFor(users, email);
            // The name falls back from the roster display_name to the profile display_name, then
            // to the e-mail.
            std::string name = row ? textField(*row, "display_name") : std::string();
            if (name.empty()) name = textField(p, "display_name");
            if (name.empty()) name = email;
            rec["email"] = email;
            rec["name"] = name;
            rec["role"] = textField(p, "role").empty() ? std::string("client") : textField(p, "role");
            rec["owner_id"] = id;
            // The roster holds the entitlement; a login without a row has the defaults.
            rec["modules"] = row && row->contains("modules") && (*row)["modules"].is_object() ? (*row)["modules"]
                                                                                             : json::object();
            rec["allowClearAll"] = row ? trueField(*row, "allow_clear_all") : false;
            rec["frozen"] = row ? trueField(*row, "frozen") : false;
            rec["gstin"] = row ? textField(*row, "gstin") : std::string();
        }
    }
    if (staffRead) {
        for (const auto& p : *reads.staffProfiles) {
            const std::string email = emailKey(textField(p, "email"));
            const std::string role = textField(p, "role");
            if (email.empty() || tombstones.count(email) || !isListedStaffRole(role)) continue;
            seen.insert(email);
            json& rec = recordFor(users, email);
            rec["email"] = email;
            rec["name"] = textField(p, "display_name").empty() ? email : textField(p, "display_name");
            rec["role"] = role;
            rec["owner_id"] = toLower(textField(p, "id"));
            // Staff hold every module and right; a staff login carries no client entitlement.
            rec.erase("modules");
            rec.erase("allowClearAll");
            rec.erase("frozen");
            rec.erase("gstin");
        }
    }

    // Cached records not seen in the cloud are dropped only when both reads succeeded. The
    // signed-in user's own record always survives. For example, a client deleted in the cloud
    // vanishes only if the staff read also worked.
    const std::string keep = emailKey(keepEmail);
    json out = json::object();
    for (auto& [k, v] : users.items()) {
        // The output is re-keyed by normalised e-mail, so a stray key on a record is corrected
        // here.
        const std::string email = emailKey(textField(v, "email").empty() ? k : textField(v, "email"));
        if (email.empty() || tombstones.count(email)) continue;
        // A read that failed says nothing about who is gone.
        if (clientsRead && staffRead && !seen.count(email) && email != keep) continue;
        out[email] = v;
    }
    return out;
}

// Identity fields are filled only when empty, and modules are replaced only by an object. The two
// flags always follow the answer, missing meaning false. rightsUnknown is cleared.
json applyOwnEntitlement(const json& local, const Identity& me, const json& answer) {
    json users = local.is_object() ? local : json::object();
    const std::string email = emailKey(me.email);
    json& rec = recordFor(users, email);
    if (textField(rec, "email").empty()) rec["email"] = email;
    if (textField(rec, "name").empty()) rec["name"] = me.name.empty() ? email : me.name;
    if (textField(rec, "role").empty()) rec["role"] = me.role;
    if (textField(rec, "owner_id").empty()) rec["owner_id"] = toLower(me.supabaseUserId);
    auto m = answer.find("modules");
    if (m != answer.end() && m->is_object()) rec["modules"] = *m;
    else if (!rec.contains("modules") || !rec["modules"].is_object()) rec["modules"] = json::object();
    rec["allowClearAll"] = trueField(answer, "allowClearAll");
    rec["frozen"] = trueField(answer, "frozen");
    rec.erase("rightsUnknown");
    if (!rec.contains("gstin")) rec["gstin"] = "";
    return users;
}

namespace {
void markRightsUnknown(RequestContext& ctx, const Identity& me) {
    json users = readUsersMap(ctx);
    if (!users.is_object()) users = json::object();
    json& rec = recordFor(users, emailKey(me.email));
    rec["rightsUnknown"] = true;
    storeUsersMap(ctx, users);
}
}  // namespace

// Returns true only when the answer was applied and stored. It returns false with no user, with no
// token, or on any failure.
bool caFetchMyEntitlement(RequestContext& ctx, cloud::CloudClient& cloud, const std::string& accessToken) {
    const auto& user = ctx.ws.user();
    if (!user || accessToken.empty()) return false;
    try {
        cloud::CloudReply r = cloud.callFunction(accessToken, "get-client-access", "GET");
        if (!r.ok() || !r.body.is_object() || r.body.value("ok", json(false)) != json(true)) {
            std::string why = r.body.is_object() && r.body.value("error", json()).is_string()
                                  ? r.body["error"].get<std::string>()
                                  : r.message();
            ctx.ws.recordSwallowed("users/entitlement", "get-client-access: " +
                                                            (why.empty() ? "HTTP " + std::to_string(r.status) : why));
            markRightsUnknown(ctx, *user);
            return false;
        }
        storeUsersMap(ctx, applyOwnEntitlement(readUsersMap(ctx), *user, r.body));
        return true;
    } catch (const std::exception& e) {
        ctx.ws.recordSwallowed("users/entitlement", e.what());
        markRightsUnknown(ctx, *user);
        return false;
    }
}

bool refreshOwnRightsIfDue(RequestContext& ctx, cloud::CloudClient& cloud, const std::string& accessToken,
                           int64_t everyMs) {
    const auto& user = ctx.ws.user();
    // Only client logins outside agent mode are refreshed.
    if (!user || !isClientRole(user->role) || ctx.ws.agentMode()) return false;
    const int64_t now = ctx.ws.clock().nowMs();
    // For example, everyMs 60,000 with the last read at 10,000 and now at 50,000 gives 40,000 <
    // 60,000, so the call is skipped.
    if (now - ctx.ws.guard.rightsReadMs < everyMs) return false;
    // The stamp is set before fetching, so a failing fetch is not retried until the next interval.
    // The result is true whenever a refresh was due.
    ctx.ws.guard.rightsReadMs = now;
    if (accessToken.empty()) {
        markRightsUnknown(ctx, *user);
        return true;
    }
    caFetchMyEntitlement(ctx, cloud, accessToken);
    return true;
}

void loadRemoteUsers(RequestContext& ctx, cloud::CloudClient& cloud, const std::string& accessToken) {
    const auto& user = ctx.ws.user();
    if (!user || accessToken.empty()) return;
    if (isClientRole(user->role)) {
        caFetchMyEntitlement(ctx, cloud, accessToken);
        // Stamping here makes refreshOwnRightsIfDue wait a full interval after a load.
        ctx.ws.guard.rightsReadMs = ctx.ws.clock().nowMs();
        return;
    }
    try {
        StaffUserReads reads;
        std::string why;
        reads.clientProfiles = selectAll(cloud, accessToken, "user_profiles",
                                         {{"select", "id,email,display_name,role"}, {"role", kClientRoles}}, "id", why);
        // The roster is read only when client profiles succeeded, so why keeps the first failure.
        if (reads.clientProfiles)
            reads.roster = selectAll(cloud, accessToken, "client_roster",
                                     {{"select", "owner_id,display_name,modules,allow_clear_all,frozen,gstin"}},
                                     "owner_id", why);
        if (!reads.clientProfiles || !reads.roster) ctx.ws.recordSwallowed("users/clients", why);
        std::string whyStaff;
        reads.staffProfiles = selectAll(cloud, accessToken, "user_profiles",
                                        {{"select", "id,email,display_name,role"}, {"role", kStaffRoles}}, "id",
                                        whyStaff);
        if (!reads.staffProfiles) ctx.ws.recordSwallowed("users/staff", whyStaff);
        // Nothing is stored when both halves failed. With one half the merge still runs, and
        // mergeStaffUsers then prunes nobody.
        if (!(reads.clientProfiles && reads.roster) && !reads.staffProfiles) return;
        storeUsersMap(ctx, mergeStaffUsers(readUsersMap(ctx), reads, userTombstones(ctx), user->email));
    } catch (const std::exception& e) {
        ctx.ws.recordSwallowed("users/load", e.what());
    }
}

}  // namespace kovira::platform
