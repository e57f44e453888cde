#include "platform/roles.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/auth_gateway.hpp"
#include "platform/modules.hpp"
#include "platform/sec_log.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

using PageSet = std::set<std::string, std::less<>>;

const RoleConfig kAdmin{"Admin", "#E8842B", "👑", "all", "clients",
                        "Practice management — client onboarding & platform settings"};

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

PageSet minus(PageSet s, std::initializer_list<std::string_view> drop) {
    for (auto d : drop) s.erase(std::string(d));
    return s;
}

const PageSet& roleHidden(std::string_view role) {
    static const PageSet assistant = minus(kL1Hidden, {"accounts", "stock"});
    static const PageSet superuser = minus(kAdminHidden, {"cn", "dn", "purchasecn", "purchasedn", "gstliab", "tds"});
    if (role == "super_admin" || role == "admin") return kAdminHidden;
    if (role == "return_preparer") return kPreparerHidden;
    if (role == "client" || role == "client_agent" || role == "client_a" || role == "client_b") return kClientHidden;
    if (role == "auditor" || role == "filer" || role == "ca" || role == "l3_filer" || role == "l2_validator")
        return kAuditorHidden;
    if (role == "l1_operator") return kL1Hidden;
    if (role == "assistant" || role == "ops") return assistant;
    if (role == "superuser") return superuser;
    // A role without an entry gets the admin configuration.
    return kAdminHidden;
}

const char* pageLabel(std::string_view page) {
    if (page == "billing") return "Sales Invoices";
    if (page == "accounts") return "Accounts";
    if (page == "customers") return "Customer Master";
    if (page == "vendors") return "Vendor Master";
    if (page == "settings") return "Settings";
    return "This page";
}

const char* const kAuditorReadOnly = "🔎 The auditor role is read-only — nothing was changed.";

std::string_view familyOf(std::string_view route) {
    auto slash = route.find('/');
    return slash == std::string_view::npos ? route : route.substr(0, slash);
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

std::mutex probeMu;
std::function<bool()> accountsProbe;

bool accountsExistNow() {
    std::function<bool()> f;
    {
        std::lock_guard lk(probeMu);
        f = accountsProbe;
    }
    return f ? f() : false;
}

}  // namespace

const RoleConfig& roleConfig(std::string_view role) {
    const auto& t = roleTable();
    auto it = t.find(role);
    return it == t.end() ? kAdmin : it->second;
}

bool isAdminRole(std::string_view role) { return role == "admin" || role == "super_admin" || role == "superuser"; }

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
    hideUnless("users", scope.user && isAdminRole(role) && !agent);
    hideUnless("audittrail", !client && !agent);
    hideUnless("opsdash", scope.user && isAdminRole(role) && !agent);
    if (client && !moduleGranted(scope, users, "accounting")) hidden.insert("accounts");
    hideUnless("itc-tab", oneOf(gateRole, {"super_admin", "admin", "return_preparer", "client_agent", "l1_operator",
                                           "l2_validator", "l3_filer"}));
    hideUnless("agent-grants", gateRole == "super_admin");
    hidden.insert("agent-consent");  // agents are appointed by the practice
    hideUnless("role-matrix", !client);
    return {hidden.begin(), hidden.end()};
}

std::vector<std::string_view> routePages(std::string_view route) {
    const std::string_view fam = familyOf(route);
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

bool isBookRoute(std::string_view route) {
    return oneOf(familyOf(route),
                 {"inv", "print", "reg", "party", "biz", "gstin", "acc", "accounts", "coa", "sec", "trail"});
}

bool isUngatedWriteRoute(std::string_view route) {
    return oneOf(route, {"inv/save", "inv/csv-import", "inv/settings-save", "print/color", "print/image",
                         "print/image-remove", "print/ship-always", "party/save", "party/delete", "party/dedupe",
                         "party/sync", "party/fix-types", "party/import", "party/undo-add", "biz/save",
                         "biz/regs-switch", "biz/regs-save"});
}

std::optional<ApiError> gateDecision(const Scope& scope, const json& users, bool accountsExist,
                                     std::string_view route, std::string_view method) {
    if (!isBookRoute(route)) return std::nullopt;
    if (!scope.user) {
        // A folder without any login runs as a trial with nobody signed in.
        if (!accountsExist) return std::nullopt;
        return ApiError(401, "sign_in_required", "Please sign in");
    }
    const auto pages = routePages(route);
    if (!pages.empty()) {
        const auto hidden = hiddenPages(scope, users);
        auto shown = [&](std::string_view p) { return !std::binary_search(hidden.begin(), hidden.end(), p); };
        if (std::none_of(pages.begin(), pages.end(), shown)) {
            const bool agent = scope.agentClientOwnerId.has_value();
            const std::string gateRole = agent ? "client" : scope.user->role;
            // Only the entitlement stands between this role and the page: the module is what is missing.
            if (pages.front() == "accounts" && isClientRole(gateRole) && !roleHidden(gateRole).count("accounts"))
                return ApiError(403, "module_refused",
                                "⚠️ Accounting is not enabled for this account — ask your advisor to turn it on.");
            return ApiError(403, "role_refused",
                            std::string("⚠️ ") + pageLabel(pages.front()) + " is not available for your role.");
        }
    }
    if (method != "GET" && isUngatedWriteRoute(route)) {
        // The auditor observes: it may open the settings pages but change nothing the practice uses.
        if (scope.user->role == "auditor" && !scope.agentClientOwnerId)
            return ApiError(403, "read_only", kAuditorReadOnly);
        if (auto why = writeRefusal(scope, users)) return ApiError(403, "read_only", *why);
    }
    return std::nullopt;
}

std::optional<ApiError> routeGate(RequestContext& ctx, const std::string& route, const std::string& method) {
    if (!isBookRoute(route)) return std::nullopt;
    const Scope& scope = ctx.ws.scope();
    // Only asked when it decides something: the probe may reach the backend.
    const bool accountsExist = !scope.user && accountsExistNow();
    auto refusal = gateDecision(scope, usersMap(ctx), accountsExist, route, method);
    if (refusal) ctx.effects.toast(refusal->what(), 5000, refusal->code == "read_only" ? "warn" : "error");
    return refusal;
}

void addGateSummary(RequestContext& ctx, json& summary) {
    const Scope& scope = ctx.ws.scope();
    const json users = usersMap(ctx);
    const bool agent = scope.agentClientOwnerId.has_value();
    const std::string role = scope.user ? scope.user->role : std::string();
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
    summary["frozen"] = rec && rec->is_object() && rec->value("frozen", json(false)) == json(true);
    // A client whose rights could not be read works read-only until they can.
    summary["rightsUnknown"] = scope.user && !agent && isClientRole(role) &&
                               (!rec || !rec->is_object() || rec->value("rightsUnknown", false));
    summary["allowClearAll"] =
        staff || (rec && rec->is_object() && rec->value("allowClearAll", json(false)) == json(true));
    summary["isClientRole"] = scope.user && (agent || isClientRole(role));
    if (scope.user) summary["home"] = cfg.home;
}

void setAccountsProbe(std::function<bool()> probe) {
    std::lock_guard lk(probeMu);
    accountsProbe = std::move(probe);
}

void registerGateApi(ApiRouter& r, AuthGateway* auth) {
    if (auth) setAccountsProbe([auth] { return auth->accountsExist(); });
    registerSecLogApi(r);
}

}  // namespace kovira::platform
