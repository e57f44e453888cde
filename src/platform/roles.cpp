/*
 * Decides what each role may see and call. A role table supplies the badge and landing page,
 * per-role sets and per-item rules build the hidden-page list, and routePages maps an action's
 * route to the pages it serves. gateDecision weighs the router's Access level, the signed-in scope
 * and the users map, and returns an ApiError or nothing. routeGate asks it before runRoute calls a
 * handler, and adds a toast for some refusals. addGateSummary sends the same hidden list, modules
 * and account flags to the page, and the accounts probe is shared state read under a mutex.
 */
#include "platform/roles.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/auth_gateway.hpp"
#include "platform/refusals.hpp"
#include "platform/modules.hpp"
#include "platform/sec_log.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

using PageSet = std::set<std::string, std::less<>>;

// Also the configuration for any role the table does not name.
const RoleConfig kAdmin{"Admin", "#E8842B", "👑", "all", "clients",
                        "Practice management — client onboarding & platform settings"};

// std::less<> lets roleConfig look up a string_view without building a std::string.
const std::map<std::string, RoleConfig, std::less<>>& roleTable() {
    static const std::map<std::string, RoleConfig, std::less<>> t = {
        {"super_admin",
         {"Super Admin", "#E8842B", "👑", "all", "clients",
          "Full platform access — user management, client onboarding & platform settings"}},
        {"admin", kAdmin},
        {"return_preparer",
         {"Return Preparer", "#3b82f6", "📋", "all", "compliance",
          "GST filing preparation, validation & approval for assigned clients"}},
        {"client",
         {"Client — Billing", "#a855f7", "🧾", "self", "clienthome",
          "Full billing + accounting software — your advisor handles GST filing"}},
        {"auditor",
         {"Auditor", "#6366f1", "🔎", "self", "compliance", "Read-only observer — activated per-engagement (M4)"}},
        {"client_agent",
         {"Client Agent", "#0369a1", "🤝", "self", "clienthome",
          "Acts on behalf of assigned client — writes attributed to client with agent log"}},
        // Older names still in use: the admin's look under their own label, landing on a page they see.
        {"superuser", kAdmin},
        {"assistant", {"Data Entry", kAdmin.colour, kAdmin.icon, "all", "dashboard", kAdmin.description}},
        {"ops", {"Data Entry", kAdmin.colour, kAdmin.icon, "all", "dashboard", kAdmin.description}},
        {"filer", {"Senior Filer", kAdmin.colour, kAdmin.icon, "all", "compliance", kAdmin.description}},
        {"ca", {"Senior Filer", kAdmin.colour, kAdmin.icon, "all", "compliance", kAdmin.description}},
    };
    return t;
}

const PageSet kAdminHidden = {
    "clienthome", "billing", "creditnotes", "debitnotes", "cn", "dn", "purchasecn", "purchasedn",
    "purchaseorders", "purchaseinvoice", "challan", "ewaybill", "customers", "vendors", "recurring", "accounts",
    "stock", "gstliab", "tds", "workflow", "erp", "gstr1preview", "validation", "itc", "filing", "gstr3b", "ims",
    "bridge", "ocr", "reports"};

const PageSet kPreparerHidden = {
    "clienthome", "dashboard", "workflow", "erp", "onboarding", "billing", "creditnotes", "debitnotes", "cn", "dn",
    "purchasecn", "purchasedn", "purchaseorders", "purchaseinvoice", "challan", "ewaybill", "ocr", "bridge",
    "validation", "itc", "filing", "gstr1preview", "gstr3b", "ims", "recurring", "customers", "vendors", "clients",
    "stock", "accounts", "gstliab", "tds", "settings", "reports"};

const PageSet kClientHidden = {"dashboard", "workflow", "erp", "gstr1preview", "onboarding", "ocr", "bridge",
                               "validation", "itc", "filing", "gstr3b", "ims", "clients", "compliance"};

const PageSet kAuditorHidden = {
    "clienthome", "dashboard", "workflow", "erp", "onboarding", "billing", "creditnotes", "debitnotes",
    "purchaseorders", "purchaseinvoice", "challan", "ewaybill", "ocr", "bridge", "validation", "itc", "filing",
    "gstr1preview", "gstr3b", "ims", "recurring", "customers", "vendors", "clients", "stock", "accounts"};

const PageSet kL1Hidden = {"clienthome", "validation", "itc", "filing", "reports", "clients", "ewaybill",
                           "gstr1preview", "workflow", "erp", "gstr3b", "ims", "accounts", "stock"};

// Takes the set by value, so the source set is left unchanged.
PageSet minus(PageSet s, std::initializer_list<std::string_view> drop) {
    for (auto d : drop) s.erase(std::string(d));
    return s;
}

// The assistant and superuser sets are derived once, on the first call, from the L1 and admin
// sets. For example, superuser sees cn, dn, purchasecn, purchasedn, gstliab and tds, which the
// admin set hides.
const PageSet& roleHidden(std::string_view role) {
    static const PageSet assistant = minus(kL1Hidden, {"accounts", "stock"});
    static const PageSet superuser = minus(kAdminHidden, {"cn", "dn", "purchasecn", "purchasedn", "gstliab", "tds"});
    if (role == "super_admin" || role == "admin") return kAdminHidden;
    if (role == "return_preparer") return kPreparerHidden;
    if (role == "client" || role == "client_agent" || role == "client_a" || role == "client_b") return kClientHidden;
    // filer and ca take the auditor's hidden set, while their badge in roleTable borrows the
    // admin's look.
    if (role == "auditor" || role == "filer" || role == "ca" || role == "l3_filer" || role == "l2_validator")
        return kAuditorHidden;
    if (role == "l1_operator") return kL1Hidden;
    if (role == "assistant" || role == "ops") return assistant;
    if (role == "superuser") return superuser;
    // A role without an entry gets the admin configuration.
    return kAdminHidden;
}

// Used only in the role refusal message; any page not listed reads "This page".
const char* pageLabel(std::string_view page) {
    if (page == "billing") return "Sales Invoices";
    if (page == "accounts") return "Accounts";
    if (page == "customers") return "Customer Master";
    if (page == "vendors") return "Vendor Master";
    if (page == "settings") return "Settings";
    return "This page";
}

// The family is the text before the first '/': "inv/post" gives "inv", and a route without '/' is
// its own family.
std::string_view familyOf(std::string_view route) {
    auto slash = route.find('/');
    return slash == std::string_view::npos ? route : route.substr(0, slash);
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// Guarded by probeMu because setAccountsProbe can replace the probe while requests read it.
std::mutex probeMu;
std::function<bool()> accountsProbe;

// The function is copied under the lock and called outside it, so a slow probe does not hold the
// mutex. With no probe set, the result is false.
bool accountsExistNow() {
    std::function<bool()> f;
    {
        std::lock_guard lk(probeMu);
        f = accountsProbe;
    }
    return f ? f() : false;
}

}  // namespace

// An unknown role gets the admin configuration, as roleHidden also falls back to the admin set.
const RoleConfig& roleConfig(std::string_view role) {
    const auto& t = roleTable();
    auto it = t.find(role);
    return it == t.end() ? kAdmin : it->second;
}

bool isAdminRole(std::string_view role) { return role == "admin" || role == "super_admin" || role == "superuser"; }

// With nobody signed in, the role set is skipped and only the per-item rules below can hide
// anything. For example, "users" and "opsdash" are then hidden because they need a user.
std::vector<std::string> hiddenPages(const Scope& scope, const json& users) {
    PageSet hidden;
    const bool agent = scope.agentClientOwnerId.has_value();
    std::string role = scope.user ? scope.user->role : std::string();
    // In agent mode the client's gates apply.
    const std::string gateRole = agent ? "client" : role;
    if (scope.user) hidden = roleHidden(gateRole);

    auto hideUnless = [&](const char* item, bool shown) {
        if (!shown) hidden.insert(item);
    };
    const bool client = isClientRole(gateRole);
    // users and opsdash test the login's own role, not gateRole, and stay hidden in agent mode
    // even for an admin.
    hideUnless("users", scope.user && isAdminRole(role) && !agent);
    hideUnless("audittrail", !client && !agent);
    hideUnless("opsdash", scope.user && isAdminRole(role) && !agent);
    // A client-gated login without the accounting module also loses the accounts page, beyond its
    // role set.
    if (client && !moduleGranted(scope, users, "accounting")) hidden.insert("accounts");
    hideUnless("itc-tab", oneOf(gateRole, {"super_admin", "admin", "return_preparer", "client_agent", "l1_operator",
                                           "l2_validator", "l3_filer"}));
    hideUnless("agent-grants", gateRole == "super_admin");
    // Hidden for every role and scope.
    hidden.insert("agent-consent");  // agents are appointed by the practice
    hideUnless("role-matrix", !client);
    // The result is sorted and unique because it comes from a std::set; pageDecision's
    // binary_search depends on that.
    return {hidden.begin(), hidden.end()};
}

std::vector<std::string_view> routePages(std::string_view route) {
    const std::string_view fam = familyOf(route);
    // Specific routes are matched before their family: "inv/post" serves only accounts, although
    // other "inv" routes serve billing. A route with no family listed returns empty and passes the
    // page check.
    if (route == "inv/post") return {"accounts"};
    if (oneOf(route, {"inv/settings", "inv/settings-preview", "inv/settings-save", "inv/next-number"}))
        return {"billing", "settings"};
    if (oneOf(route, {"print/brand", "print/color", "print/image", "print/image-remove", "print/ship-always"}))
        return {"billing", "settings"};
    if (fam == "inv" || fam == "print" || fam == "reg") return {"billing"};
    if (fam == "party") return {"customers", "vendors", "billing"};
    if (fam == "biz") return {"billing", "settings"};
    if (fam == "gstin") return {"billing", "settings", "customers", "vendors"};
    if (fam == "acc" || fam == "accounts" || fam == "coa") return {"accounts"};
    if (fam == "trail") return {"audittrail"};
    // The security log is read on the Settings page: a role without Settings does not read it elsewhere.
    if (fam == "sec") return {"settings"};
    return {};
}

namespace {

ApiError signInFirst() { return ApiError(401, "sign_in_required", kPleaseSignIn); }

// The read-only states of the session: audit mode, then the account's own (rights unknown, frozen).
std::optional<ApiError> readOnlyRefusal(const Scope& scope, const json& users) {
    // Audit mode is checked first, so its message wins even when the account is also frozen.
    if (scope.auditMode) return ApiError(403, "audit_readonly", kAuditReadOnlyToast);
    if (auto why = writeRefusal(scope, users)) return ApiError(403, "read_only", *why);
    return std::nullopt;
}

// The books' own copies belong to the login that keeps them, in its own session.
std::optional<ApiError> ownBooksDecision(const Scope& scope, const json& users, Access access) {
    if (!scope.user) return signInFirst();
    // SignedIn needs only a user. OwnBooks also needs a role that owns books and no agent mode,
    // and OwnBooksWrite adds the read-only checks.
    if (access == Access::SignedIn) return std::nullopt;
    if (!ownsBooks(scope.user->role) || scope.agentClientOwnerId) return ApiError(403, "own_books_only", kOwnBooksOnly);
    if (access == Access::OwnBooksWrite) return readOnlyRefusal(scope, users);
    return std::nullopt;
}

// The pages the action serves: refused when the role sees none of them.
std::optional<ApiError> pageDecision(const Scope& scope, const json& users, std::string_view route) {
    const auto pages = routePages(route);
    if (pages.empty()) return std::nullopt;
    const auto hidden = hiddenPages(scope, users);
    // A route passes when any one of its pages is shown: a "party/..." route passes for a role
    // that sees only vendors.
    auto shown = [&](std::string_view p) { return !std::binary_search(hidden.begin(), hidden.end(), p); };
    if (std::any_of(pages.begin(), pages.end(), shown)) return std::nullopt;
    const std::string gateRole = scope.agentClientOwnerId ? "client" : scope.user->role;
    // Only the entitlement stands between this role and the page: the module is what is missing.
    if (pages.front() == "accounts" && isClientRole(gateRole) && !roleHidden(gateRole).count("accounts"))
        return ApiError(403, "module_refused", kAccountingNotForAccount);
    // The label comes from the route's first page: a refused "biz" route reads "⚠️ Sales Invoices
    // is not available for your role."
    return ApiError(403, "role_refused",
                    std::string("⚠️ ") + pageLabel(pages.front()) + " is not available for your role.");
}

}  // namespace

// The checks run in order: the access level's own rule, then sign-in, then pages, then, for
// writes, the accounting module, the auditor rule and the read-only states. The first refusal
// wins.
std::optional<ApiError> gateDecision(const Scope& scope, const json& users, bool accountsExist,
                                     std::string_view route, Access access) {
    switch (access) {
        case Access::Open: return std::nullopt;
        case Access::AdminOnly:
            // Only admin and super_admin pass; superuser, which isAdminRole accepts, is refused
            // here.
            if (scope.user && (scope.user->role == "admin" || scope.user->role == "super_admin")) return std::nullopt;
            return ApiError(403, "admin_required", kAdminRequired);
        case Access::SignedIn:
        case Access::OwnBooks:
        case Access::OwnBooksWrite: return ownBooksDecision(scope, users, access);
        case Access::Read:
        case Access::Write:
        case Access::WriteBooks: break;
    }
    if (!scope.user) {
        // A folder without any login runs as a trial with nobody signed in; audit mode still writes nothing.
        if (accountsExist) return signInFirst();
        // Read still passes in audit mode, while Write and WriteBooks are refused.
        if (access != Access::Read && scope.auditMode) return ApiError(403, "audit_readonly", kAuditReadOnlyToast);
        return std::nullopt;
    }
    if (auto refusal = pageDecision(scope, users, route)) return refusal;
    if (access == Access::Read) return std::nullopt;
    if (access == Access::WriteBooks && !moduleGranted(scope, users, "accounting"))
        return ApiError(403, "module_refused", kAccountingNotForAccount);
    // The auditor observes: it may open the settings pages but change nothing the practice uses.
    if (scope.user->role == "auditor" && !scope.agentClientOwnerId) return ApiError(403, "read_only", kAuditorReadOnly);
    return readOnlyRefusal(scope, users);
}

std::optional<ApiError> routeGate(RequestContext& ctx, const ApiRouter& router, const std::string& route,
                                  const std::string& method) {
    const Access* access = router.access(method, route);
    // A route with no access entry passes the gate; runRoute then answers 404 when no handler
    // exists either.
    if (!access || *access == Access::Open) return std::nullopt;
    const Scope& scope = ctx.ws.scope();
    const bool books = *access == Access::Read || *access == Access::Write || *access == Access::WriteBooks;
    // Only asked when it decides something: the probe may reach the backend.
    const bool accountsExist = books && !scope.user && accountsExistNow();
    auto refusal = gateDecision(scope, usersMap(ctx), accountsExist, route, *access);
    // No refusal: the empty optional is returned as is.
    if (!refusal) return refusal;
    // A request that is not the own-books login's is answered without a toast; the read-only states warn.
    if (refusal->code == "audit_readonly") ctx.effects.toast(refusal->what(), 4000, "warn");
    else if (refusal->code == "read_only") ctx.effects.toast(refusal->what(), 5000, "warn");
    else if (books) ctx.effects.toast(refusal->what(), 5000, "error");
    return refusal;
}

json runRoute(const ApiRouter& router, RequestContext& ctx, const std::string& method, const std::string& route,
              const json& body) {
    // The gate runs before the handler lookup, so a refused request never reaches the 404 check.
    if (auto refusal = routeGate(ctx, router, route, method)) throw *refusal;
    const ApiHandler* h = router.find(method, route);
    if (!h) throw ApiError(404, "unknown_action", "There is no such action: " + route);
    return (*h)(ctx, body);
}

[[noreturn]] void refuse(RequestContext& ctx, int status, const std::string& code, const std::string& text, int ms,
                         const std::string& type) {
    // The toast is queued before the throw; ms and type default to 5000 and "error" in the
    // declaration.
    ctx.effects.toast(text, ms, type);
    throw ApiError(status, code, text);
}

void addGateSummary(RequestContext& ctx, json& summary) {
    const Scope& scope = ctx.ws.scope();
    const json users = usersMap(ctx);
    const bool agent = scope.agentClientOwnerId.has_value();
    const std::string role = scope.user ? scope.user->role : std::string();
    // The landing page follows the gate role (client in agent mode), while the badge shows the
    // login's own role.
    const RoleConfig& cfg = roleConfig(agent ? std::string_view("client") : std::string_view(role));
    const RoleConfig& badge = roleConfig(role);
    summary["roleConfig"] = {{"label", badge.label},
                             {"colour", badge.colour},
                             {"icon", badge.icon},
                             {"scope", badge.scope},
                             {"home", cfg.home},
                             {"description", badge.description}};
    summary["hidden"] = hiddenPages(scope, users);
    const auto rec = governingRecord(scope, users);
    const bool staff = scope.user && !agent && !isClientRole(role);
    summary["modules"] = {{"invoicing", moduleGranted(scope, users, "invoicing")},
                          {"accounting", moduleGranted(scope, users, "accounting")},
                          {"multigst", moduleGranted(scope, users, "multigst")}};
    // Only a literal true counts; a string or 1 leaves frozen false.
    summary["frozen"] = rec && rec->is_object() && rec->value("frozen", json(false)) == json(true);
    // A client whose rights could not be read works read-only until they can.
    summary["rightsUnknown"] = scope.user && !agent && isClientRole(role) &&
                               (!rec || !rec->is_object() || rec->value("rightsUnknown", false));
    // Staff may always clear all; anyone else needs allowClearAll to be literally true in its
    // record.
    summary["allowClearAll"] =
        staff || (rec && rec->is_object() && rec->value("allowClearAll", json(false)) == json(true));
    summary["isClientRole"] = scope.user && (agent || isClientRole(role));
    // Only a signed-in user gets a top-level home.
    if (scope.user) summary["home"] = cfg.home;
}

void setAccountsProbe(std::function<bool()> probe) {
    // Replaces any earlier probe.
    std::lock_guard lk(probeMu);
    accountsProbe = std::move(probe);
}

void registerGateApi(ApiRouter& r, AuthGateway* auth) {
    // Without an auth gateway the probe is left as it was; if none was ever set, accountsExistNow
    // stays false.
    if (auth) setAccountsProbe([auth] { return auth->accountsExist(); });
    registerSecLogApi(r);
}

}  // namespace kovira::platform
