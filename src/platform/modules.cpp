/*
 * Decides which modules a session may use and whether it may write books, from the device's users
 * map of entitlement records. usersMap reads and parses that map from the request's transaction,
 * and governingRecord picks the record that rules the session: in agent mode the one whose
 * owner_id matches, for a client role the one whose e-mail matches, else none. userModule then
 * reads that record's `modules` object. writeRefusal turns audit mode, unreadable rights or a
 * frozen account into a toast text.
 */
#include "platform/modules.hpp"

#include "common/text.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

std::optional<json> findRecord(const json& users, const std::function<bool(const json&)>& match) {
    // Iterating an object visits its values, so a map keyed by login and a plain list are searched
    // the same way; anything else matches nothing.
    if (!users.is_object() && !users.is_array()) return std::nullopt;
    for (const auto& r : users)
        if (r.is_object() && match(r)) return r;
    return std::nullopt;
}

}  // namespace

bool isClientRole(std::string_view role) {
    return role == "client" || role == "client_a" || role == "client_b" || role == "client_agent";
}

bool userModule(const json& record, std::string_view module) {
    // A record that is not an object holds every module except `multigst`.
    if (!record.is_object()) return module != "multigst";
    auto m = record.find("modules");
    const json* v = nullptr;
    if (m != record.end() && m->is_object()) {
        auto it = m->find(std::string(module));
        if (it != m->end()) v = &*it;
    }
    if (module == "multigst") return v && v->is_boolean() && v->get<bool>();
    return !(v && v->is_boolean() && !v->get<bool>());
}

std::optional<json> governingRecord(const Scope& scope, const json& users) {
    if (!scope.user) return std::nullopt;
    // Agent mode wins over the role, and the owner id is compared exactly, without trimming or
    // case folding.
    if (scope.agentClientOwnerId) {
        const std::string owner = *scope.agentClientOwnerId;
        return findRecord(users, [&](const json& r) { return textField(r, "owner_id") == owner; });
    }
    if (!isClientRole(scope.user->role)) return std::nullopt;
    const std::string email = toLower(trim(scope.user->email));
    auto rec = findRecord(users, [&](const json& r) { return toLower(trim(textField(r, "email"))) == email; });
    // The record falls back to the signed-in user itself, which carries no modules: all on.
    return rec ? rec : std::optional<json>(json::object());
}

bool moduleGranted(const Scope& scope, const json& users, std::string_view module) {
    if (!scope.user) return false;
    if (!scope.agentClientOwnerId && !isClientRole(scope.user->role)) return true;
    auto rec = governingRecord(scope, users);
    // Only an agent-mode lookup that matches nothing gives nullopt here; it is read as an empty
    // record, so every module but `multigst` is granted.
    return userModule(rec ? *rec : json::object(), module);
}

json usersMap(const RequestContext& ctx) {
    try {
        // A missing key or a parse failure both yield the empty map.
        if (auto text = ctx.txn.get(ctx.browserKey(keys::kUsers))) return parseJson(*text);
    } catch (const std::exception&) {
    }
    return json::object();
}

bool meCanAccounting(const RequestContext& ctx) {
    return moduleGranted(ctx.ws.scope(), usersMap(ctx), "accounting");
}

std::optional<std::string> writeRefusal(const Scope& scope, const json& users) {
    if (scope.auditMode) return std::string(kAuditReadOnlyToast);
    if (scope.user && (scope.agentClientOwnerId || isClientRole(scope.user->role))) {
        auto rec = governingRecord(scope, users);
        // Gates fail closed: rights that could not be read allow reading only.
        if (!scope.agentClientOwnerId && (!rec || !rec->is_object() || rec->value("rightsUnknown", false)))
            return std::string(kRightsUnknownToast);
        // Only a boolean true freezes; a string "true" or a 1 does not.
        if (rec && rec->is_object() && rec->value("frozen", json(false)) == json(true))
            return std::string(kFrozenToast);
    }
    return std::nullopt;
}

std::optional<std::string> writeRefusal(const RequestContext& ctx) {
    const auto& scope = ctx.ws.scope();
    if (scope.auditMode) return std::string(kAuditReadOnlyToast);
    // Audit mode and the staff case are decided without reading and parsing the users map.
    if (!scope.user || !(scope.agentClientOwnerId || isClientRole(scope.user->role))) return std::nullopt;
    return writeRefusal(scope, usersMap(ctx));
}

}  // namespace kovira::platform
