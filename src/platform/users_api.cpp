// The users map refresh, and the administrators' client access panel: the client logins with their modules,
// rights and freeze, changed through the backend's set-client-access function and confirmed by its read-back.
#include <algorithm>
#include <set>

#include "cloud/cloud_client.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "platform/api_router.hpp"
#include "platform/auth_gateway.hpp"
#include "platform/modules.hpp"
#include "platform/users_db.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

// Appended to a set-client-access error whose text contains "roster" in any case, so the toast
// tells the admin what to do next.
const char* const kRosterHint =
    " — this login has no Client Master record, so there is nothing to grant the entitlement to. Create the client "
    "record first.";

// The rights one toggle of the panel changes.
const char* const kToggleKeys[] = {"invoicing", "accounting", "multigst", "allowClearAll", "frozen"};
// 36 characters of hexadecimal digits and hyphens, as the backend takes identifiers from a body.
bool isUuidText(const std::string& s) {
    if (s.size() != 36) return false;
    // Only the length and the character set are checked, not where the hyphens fall. Each char is
    // cast to unsigned char before isxdigit because a negative value is undefined behaviour there.
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; });
}

// These three of the five toggle keys travel inside a "modules" object, both in the
// set-client-access request and in the read-back. allowClearAll and frozen are top-level fields.
bool isModuleKey(const std::string& k) { return k == "invoicing" || k == "accounting" || k == "multigst"; }



// The rights of a record as the panel shows them.
json rightsOf(const json& rec) {
    // Module rights go through userModule. allowClearAll and frozen go through trueField on the
    // record itself.
    return {{"invoicing", userModule(rec, "invoicing")},
            {"accounting", userModule(rec, "accounting")},
            {"multigst", userModule(rec, "multigst")},
            {"allowClearAll", trueField(rec, "allowClearAll")},
            {"frozen", trueField(rec, "frozen")}};
}

// The orphan flag is decided by the caller. Only the list runs isOrphan; clientaccess/set always
// passes false. An empty name falls back to the e-mail.
json panelRow(const json& rec, bool orphan) {
    return {{"owner_id", textField(rec, "owner_id")}, {"email", textField(rec, "email")},
            {"name", textField(rec, "name").empty() ? textField(rec, "email") : textField(rec, "name")},
            {"gstin", textField(rec, "gstin")},         {"role", textField(rec, "role")},
            {"rights", rightsOf(rec)},             {"orphan", orphan}};
}

// The client master for orphan detection; nullopt when it cannot be read (then nothing is an orphan).
std::optional<json> readClientMaster(RequestContext& ctx, cloud::CloudClient& cloud, const std::string& token) {
    // Rows are gathered across pages. A failing page discards what was already read, so a partial
    // master can never make a login look orphaned.
    json all = json::array();
    constexpr int64_t page = 1000;
    // Pages of 1000 are ordered by kova_code, and the read stops at the first short page. For
    // example, 2,350 rows take requests at offsets 0, 1000 and 2000, and the third returns 350.
    // Exactly 1000 rows need a fourth request, which returns 0.
    for (int64_t offset = 0; offset < 200 * page; offset += page) {
        cloud::CloudReply r = cloud.select(token, "firm_clients",
                                           {{"select", "id,email,gstin,kova_code"},
                                            {"order", "kova_code"},
                                            {"limit", std::to_string(page)},
                                            {"offset", std::to_string(offset)}});
        if (!r.ok() || !r.body.is_array()) {
            ctx.ws.recordSwallowed("clientaccess/master", r.message().empty() ? "HTTP " + std::to_string(r.status)
                                                                               : r.message());
            return std::nullopt;
        }
        for (auto& row : r.body) all.push_back(std::move(row));
        if (static_cast<int64_t>(r.body.size()) < page) return all;
    }
    // After 200 full pages (200,000 rows) no short page was seen, so the master counts as
    // unreadable.
    return std::nullopt;
}

// A login is adopted when any master row has its e-mail (trimmed, case-insensitive) or its GSTIN
// (trimmed, upper-cased). Empty values never match, so a login with neither field is an orphan
// whenever a master was read, even an empty one.
bool isOrphan(const json& rec, const std::optional<json>& master) {
    if (!master) return false;
    const std::string email = toLower(trim(textField(rec, "email")));
    const std::string gstin = toUpper(trim(textField(rec, "gstin")));
    for (const auto& c : *master) {
        if (!email.empty() && toLower(trim(textField(c, "email"))) == email) return false;
        if (!gstin.empty() && toUpper(trim(textField(c, "gstin"))) == gstin) return false;
    }
    return true;
}

// The client logins of the users map, tombstoned e-mails left out.
std::vector<json> clientLogins(const json& users, const std::set<std::string>& tombstones) {
    // Only object records with a client role are kept. A login is dropped when either its
    // normalised e-mail or its map key is tombstoned.
    std::vector<json> out;
    for (const auto& [k, rec] : users.items()) {
        if (!rec.is_object() || !isClientRole(textField(rec, "role"))) continue;
        if (tombstones.count(toLower(trim(textField(rec, "email")))) || tombstones.count(k)) continue;
        out.push_back(rec);
    }
    // The sort uses the raw lower-cased name, so records with an empty name come first even though
    // the panel shows their e-mail. stable_sort keeps equal names in map order.
    std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
        return toLower(textField(a, "name")) < toLower(textField(b, "name"));
    });
    return out;
}

// The function's own "error" string is preferred, then the reply message, then for example "HTTP
// 500".
std::string functionError(const cloud::CloudReply& r) {
    if (r.body.is_object() && r.body.value("error", json()).is_string()) return r.body["error"].get<std::string>();
    if (!r.message().empty()) return r.message();
    return "HTTP " + std::to_string(r.status);
}

}  // namespace

// One login removed everywhere through the backend; the toast says what was done, or why it was not.
static json removeLogin(RequestContext& ctx, const CloudLink& link, const std::string& email) {
    // Success needs an ok reply, an object body and "ok" exactly true. On anything else the error
    // is returned and local state is left untouched.
    cloud::CloudReply reply = link.cloud->callFunction(link.token, "delete-client-login", "POST", {{"email", email}});
    if (!reply.ok() || !reply.body.is_object() || reply.body.value("ok", json(false)) != json(true))
        return json{{"ok", false}, {"email", email}, {"error", functionError(reply)}};
    // On success forgetUser drops the login from the cached map and tombstones it, so a later
    // cloud merge does not bring it back.
    forgetUser(ctx, email);
    std::vector<std::string> done;
    if (trueField(reply.body, "authDeleted")) done.push_back("login deleted");
    if (trueField(reply.body, "profileDeleted")) done.push_back("profile cleaned");
    if (trueField(reply.body, "rosterRemoved")) done.push_back("roster cleaned");
    // The backend reported none of the three steps, so the login existed only in the local map.
    if (done.empty()) done.push_back("was a local-only entry");
    std::string what;
    // Steps are joined with commas. For example, authDeleted plus rosterRemoved gives "login
    // deleted, roster cleaned".
    for (const auto& d : done) what += (what.empty() ? "" : ", ") + d;
    return json{{"ok", true}, {"email", email}, {"done", what}};
}

namespace {

// Launch and refresh: the users map (and a client's own entitlement) from the cloud. The page re-reads
// the session afterwards so its gates follow.
json onUsersRefresh(RequestContext& ctx, const json&, AuthGateway* auth) {
    // With no signed-in user it reports ok without contacting the cloud.
    if (!ctx.ws.user()) return json{{"ok", true}};
    CloudLink link = cloudLinkOrFail(ctx.ws, auth);
    loadRemoteUsers(ctx, *link.cloud, link.token);
    return json{{"ok", true}};
}

// The users map is reloaded from the cloud before the master is read, so the rows reflect the
// current roster. When masterLoaded is false, no row was tested and every orphan flag is false.
json onClientaccessList(RequestContext& ctx, const json&, AuthGateway* auth) {
    CloudLink link = cloudLinkOrFail(ctx.ws, auth);
    loadRemoteUsers(ctx, *link.cloud, link.token);
    std::optional<json> master = readClientMaster(ctx, *link.cloud, link.token);
    json rows = json::array();
    int orphans = 0;
    for (const auto& rec : clientLogins(readUsersMap(ctx), userTombstones(ctx))) {
        const bool orphan = isOrphan(rec, master);
        orphans += orphan ? 1 : 0;
        rows.push_back(panelRow(rec, orphan));
    }
    return json{{"ok", true}, {"masterLoaded", master.has_value()}, {"orphans", orphans}, {"rows", rows}};
}

// clientaccess/remove {email} -> {ok, email, done|error}
json onClientaccessRemove(RequestContext& ctx, const json& body, AuthGateway* auth) {
    // Normalised like the map keys, so the removal and the tombstone match the cached record.
    const std::string email = toLower(trim(body.value("email", std::string())));
    if (email.empty()) throw ApiError(400, "bad_email", "email required");
    CloudLink link = cloudLinkOrFail(ctx.ws, auth);
    json out = removeLogin(ctx, link, email);
    if (out["ok"] == json(true))
        ctx.effects.toast("✅ Removed " + email + " — " + out["done"].get<std::string>(), 5000, "success");
    else
        ctx.effects.toast("⚠️ Could not remove: " + out["error"].get<std::string>() + " — login may still be active.",
                          9000, "error");
    return out;
}

// clientaccess/remove-orphans {emails:[...]} -> {removed, failed, errors, kept}: the logins the admin
// confirmed, and of those only the ones no client master record adopts now; the others are kept and
// named in `kept`.
json onClientaccessRemoveOrphans(RequestContext& ctx, const json& body, AuthGateway* auth) {
    // Non-string and blank entries are skipped. The set collapses duplicates and case variants.
    const json& list = body.value("emails", json());
    if (!list.is_array()) throw ApiError(400, "bad_list", "emails (the orphaned logins shown) required");
    std::set<std::string> confirmed;
    for (const auto& e : list)
        if (e.is_string() && !trim(e.get<std::string>()).empty()) confirmed.insert(toLower(trim(e.get<std::string>())));
    // Orphan status is recomputed here from freshly loaded users and master rather than taken from
    // the page. Unlike the list, an unreadable master aborts before any deletion.
    CloudLink link = cloudLinkOrFail(ctx.ws, auth);
    loadRemoteUsers(ctx, *link.cloud, link.token);
    std::optional<json> master = readClientMaster(ctx, *link.cloud, link.token);
    if (!master)
        throw ApiError(502, "master_unreadable",
                       "⚠️ The Client Master could not be read, so nothing was removed. Try again.");
    int ok = 0;
    json errors = json::array();
    std::set<std::string> orphaned;
    for (const auto& rec : clientLogins(readUsersMap(ctx), userTombstones(ctx)))
        if (isOrphan(rec, master)) orphaned.insert(toLower(trim(textField(rec, "email"))));
    json kept = json::array();
    // Each confirmed e-mail is either removed or kept. Kept means it is no longer orphaned, or it
    // is no longer a non-tombstoned client login in the map. For example, confirmed {a, b} with
    // orphaned {a} removes a and keeps b.
    for (const auto& email : confirmed) {
        if (!orphaned.count(email)) {
            kept.push_back(email);
            continue;
        }
        json one = removeLogin(ctx, link, email);
        if (one["ok"] == json(true)) ++ok;
        else errors.push_back(one["email"].get<std::string>() + ": " + one["error"].get<std::string>());
    }
    const std::string plural = ok == 1 ? "" : "s";
    std::string keptNote;
    // Only the first kept e-mail is named. Three kept gives " 3 kept: no longer orphaned (first,
    // …)."
    if (!kept.empty())
        keptNote = " " + std::to_string(kept.size()) + " kept: no longer orphaned (" +
                   kept[0].get<std::string>() + (kept.size() > 1 ? ", …" : "") + ").";
    // A clean run still toasts "warn" rather than "success" when anything was kept.
    if (errors.empty()) {
        ctx.effects.toast("✅ Removed " + std::to_string(ok) + " orphaned login" + plural + keptNote, 5000,
                          kept.empty() ? "success" : "warn");
    } else {
        // Only the first two error strings go into the toast, joined by "; ". The full list is
        // returned in errors.
        std::string firstTwo;
        for (size_t i = 0; i < errors.size() && i < 2; ++i)
            firstTwo += (i ? "; " : "") + errors[i].get<std::string>();
        ctx.effects.toast("Removed " + std::to_string(ok) + ", failed " + std::to_string(errors.size()) + ". " +
                              firstTwo + keptNote,
                          9000, "error");
    }
    return json{{"removed", ok}, {"failed", errors.size()}, {"errors", errors}, {"kept", kept}};
}

json onClientaccessSet(RequestContext& ctx, const json& body, AuthGateway* auth) {
    // The client id is only trimmed and lower-cased here; the backend function receives it as
    // given.
    const std::string clientId = toLower(trim(body.value("client_id", std::string())));
    const std::string key = body.value("key", std::string());
    if (std::find(std::begin(kToggleKeys), std::end(kToggleKeys), key) == std::end(kToggleKeys))
        throw ApiError(400, "bad_key", "Unknown right \"" + key + "\".");
    // "on" must be a JSON boolean, so the string "true" or the number 1 is rejected.
    if (!body.contains("on") || !body["on"].is_boolean())
        throw ApiError(400, "bad_value", "\"on\" must be true or false.");
    const bool on = body["on"].get<bool>();
    CloudLink link = cloudLinkOrFail(ctx.ws, auth);

    json users = readUsersMap(ctx);
    // The cached record supplies the name for toasts and the base for the stored record. An
    // uncached login is named by its id.
    std::optional<json> rec = findUserByOwner(users, clientId);
    const std::string name = rec ? (textField(*rec, "name").empty() ? textField(*rec, "email") : textField(*rec, "name"))
                                 : clientId;

    json request{{"client_id", clientId}};
    // For example, key "multigst" with on false sends {client_id, modules:{multigst:false}}, while
    // key "frozen" with on true sends {client_id, frozen:true}.
    if (isModuleKey(key)) request["modules"] = json{{key, on}};
    else request[key] = on;
    cloud::CloudReply reply = link.cloud->callFunction(link.token, "set-client-access", "POST", request);

    // It re-reads the map on each call, so after storeUsersMap it returns the stored record. It
    // gives null when the login is not cached.
    auto rowNow = [&]() -> json {
        auto cur = findUserByOwner(readUsersMap(ctx), clientId);
        return cur ? panelRow(*cur, false) : json(nullptr);
    };
    if (!reply.ok() || !reply.body.is_object() || reply.body.value("ok", json(false)) != json(true)) {
        // Nothing was changed locally: the panel puts back the rights it remembered.
        std::string reason = functionError(reply);
        if (toLower(reason).find("roster") != std::string::npos) reason += kRosterHint;
        ctx.effects.toast("⚠️ NOT saved — " + reason + ". The setting has been put back as it was.", 9000, "error");
        return json{{"ok", false}, {"outcome", "failed"}, {"error", reason}, {"row", rowNow()}};
    }

    // The panel shows what the database holds: the read-back goes into the users map whatever it says.
    const json& back = reply.body;
    // An uncached login gets a stub with an empty e-mail. It is never stored, and the returned row
    // is built from it directly.
    json stored = rec ? *rec : json{{"email", ""}, {"owner_id", clientId}, {"role", "client"}};
    // The read-back modules object replaces the cached one whole. Flags missing from the read-back
    // are stored as false.
    if (back.contains("modules") && back["modules"].is_object()) stored["modules"] = back["modules"];
    else if (!stored.contains("modules")) stored["modules"] = json::object();
    stored["allowClearAll"] = trueField(back, "allowClearAll");
    stored["frozen"] = trueField(back, "frozen");
    const std::string email = toLower(trim(textField(stored, "email")));
    if (!email.empty()) {
        users[email] = stored;
        storeUsersMap(ctx, users);
    }

    // The stored value of the key is compared with the request. A mismatch yields not_persisted
    // and ok false even though the call itself succeeded.
    const bool readBack = isModuleKey(key) ? userModule(json{{"modules", stored["modules"]}}, key)
                                           : trueField(stored, key.c_str());
    const std::string onOff = [](bool v) { return v ? std::string("ON") : std::string("OFF"); }(readBack);
    std::string outcome;
    if (readBack == on) {
        outcome = "confirmed";
        ctx.effects.toast("✅ " + name + " — " + key + " " + onOff + " · confirmed in cloud", 3500, "success");
    } else {
        outcome = "not_persisted";
        ctx.effects.toast("⚠️ The cloud did NOT persist this. It still reads " + key + "=" + onOff +
                              ". The panel now shows what the database really holds.",
                          9000, "error");
    }
    json row = email.empty() ? panelRow(stored, false) : rowNow();
    return json{{"ok", outcome == "confirmed"}, {"outcome", outcome}, {"row", row}};
}

// A read-only look at a client's synced books: its main-business cloud document, summarised.
json onClientaccessView(RequestContext& ctx, const json& body, AuthGateway* auth) {
    const std::string clientId = toLower(trim(body.value("client_id", std::string())));
    if (!isUuidText(clientId)) throw ApiError(400, "bad_client", "client_id (UUID) required");
    CloudLink link = cloudLinkOrFail(ctx.ws, auth);
    cloud::CloudReply r = link.cloud->select(
        link.token, "practice_data",
        {{"select", "user_email,data,synced_at"}, {"owner_id", "eq." + clientId}, {"order", "user_email"}});
    if (!r.ok() || !r.body.is_array())
        throw ApiError(502, "view_failed", "slice read failed HTTP " + std::to_string(r.status));
    const json* doc = nullptr;
    for (const auto& row : r.body)
        if (textField(row, "user_email").find("::b") == std::string::npos) {
            doc = &row;
            break;
        }
    if (!doc && !r.body.empty()) doc = &r.body[0];
    if (!doc) return json{{"ok", true}, {"client_id", clientId}, {"empty", true}};

    // A missing or non-object data field gives an empty document, so every count is zero.
    const json data = doc->contains("data") && (*doc)["data"].is_object() ? (*doc)["data"] : json::object();
    auto list = [&](const char* k) { return data.contains(k) && data[k].is_array() ? data[k] : json::array(); };
    const json invoices = list("invoices");
    double sales = 0;
    std::vector<const json*> order;
    // Non-object invoices are skipped. All others add grandNum to the total and join the list.
    for (const auto& inv : invoices) {
        if (!inv.is_object()) continue;
        sales += numField(inv, "grandNum");
        order.push_back(&inv);
    }
    // Newest first: invDate descending as strings, with ties broken by savedAt descending. String
    // order follows time only for sortable forms such as ISO dates.
    std::stable_sort(order.begin(), order.end(), [](const json* a, const json* b) {
        const std::string da = strField(*a, "invDate"), db = strField(*b, "invDate");
        return da != db ? da > db : strField(*a, "savedAt") > strField(*b, "savedAt");
    });
    json shown = json::array();
    // At most 200 invoices are returned, while invoiceCount and totalSales cover all of them.
    for (size_t i = 0; i < order.size() && i < 200; ++i) {
        const json& inv = *order[i];
        shown.push_back({{"invNo", strField(inv, "invNo")},
                         {"invDate", strField(inv, "invDate")},
                         {"buyerName", strField(inv, "buyerName")},
                         {"grandNum", numField(inv, "grandNum")}});
    }
    return json{{"ok", true},
                {"client_id", clientId},
                {"empty", false},
                {"syncedAt", doc->value("synced_at", json())},
                {"invoiceCount", order.size()},
                {"totalSales", round2(sales)},
                {"partyCount", list("parties").size()},
                {"invoices", shown}};
}

}  // namespace

// Only users/refresh is Open. Every client-access route is AdminOnly.
void registerUsersApi(ApiRouter& r, AuthGateway* auth) {
    r.post("users/refresh", Access::Open,
           [auth](RequestContext& ctx, const json& body) { return onUsersRefresh(ctx, body, auth); });
    r.post("clientaccess/list", Access::AdminOnly,
           [auth](RequestContext& ctx, const json& body) { return onClientaccessList(ctx, body, auth); });
    r.post("clientaccess/remove", Access::AdminOnly,
           [auth](RequestContext& ctx, const json& body) { return onClientaccessRemove(ctx, body, auth); });
    r.post("clientaccess/remove-orphans", Access::AdminOnly,
           [auth](RequestContext& ctx, const json& body) { return onClientaccessRemoveOrphans(ctx, body, auth); });
    r.post("clientaccess/set", Access::AdminOnly,
           [auth](RequestContext& ctx, const json& body) { return onClientaccessSet(ctx, body, auth); });
    r.post("clientaccess/view", Access::AdminOnly,
           [auth](RequestContext& ctx, const json& body) { return onClientaccessView(ctx, body, auth); });
}

}  // namespace kovira::platform
