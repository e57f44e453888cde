/*
 * Exercises the role table, the route gate, the gate summary and the security log. The helpers in
 * the anonymous namespace build a signed-in Scope, test one page against hiddenPages, look up the
 * Access a route declares in a fully registered router, and build a users map the way the sign-in
 * stores it. Most tests run pure functions on a Scope and a users JSON: hiddenPages,
 * moduleGranted, userModule, roleConfig and gateDecision. The summary and log tests first write
 * JSON into a LocalStore in a temporary folder through a committed transaction. They then read it
 * back through a Workspace and a RequestContext.
 */
#include "platform/roles.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/csv.hpp"
#include "common/text.hpp"
#include "platform/modules.hpp"
#include "platform/sec_log.hpp"
#include "platform/workspace.hpp"
#include "shell/app_routes.hpp"
#include "store_test_dir.hpp"

using namespace kovira;
using namespace kovira::platform;

namespace {

Scope as(const std::string& role, const std::string& email = "ann@example.in") {
    Scope s;
    s.user = Identity{email, "Ann", role, "uid-" + email};
    return s;
}

// Computes the whole hidden list on every call and searches it linearly, so a page counts as
// hidden only if it appears in the list exactly as spelled.
bool hidden(const Scope& s, const json& users, const std::string& page) {
    const auto h = hiddenPages(s, users);
    return std::find(h.begin(), h.end(), page) != h.end();
}

// The access a route declares where it is registered.
Access declared(const std::string& route, const std::string& method = "POST") {
    // The router is built once, the first time declared runs, by registering every shell API. The
    // cases therefore test the access each route really declares, not a copy kept in the test.
    static const ApiRouter router = [] {
        ApiRouter r;
        shell::registerAllApis(r);
        return r;
    }();
    // A null result means no route is registered for this method and path. The failure is
    // recorded, but Access::Open is returned so the remaining table rows still run.
    const Access* a = router.access(method, route);
    if (!a) ADD_FAILURE() << method << " " << route << " is not registered";
    return a ? *a : Access::Open;
}

// The users map as the sign-in leaves it: keyed by lower-case e-mail.
json usersWith(const json& record) {
    json users = json::object();
    users[toLower(record.value("email", std::string()))] = record;
    return users;
}

}  // namespace

// The users map is empty, so no client record can switch modules off. Each row checks the table's
// own result for that role and page.
TEST(RoleTable, HiddenPagesByRole) {
    const json none = json::object();
    struct Case {
        const char* role;
        const char* page;
        bool hidden;
    };
    const Case cases[] = {
        {"admin", "billing", true},          {"admin", "clients", false},       {"admin", "users", false},
        {"admin", "cn", true},               {"super_admin", "accounts", true}, {"superuser", "cn", false},
        {"superuser", "gstliab", false},     {"superuser", "billing", true},    {"return_preparer", "settings", true},
        {"return_preparer", "compliance", false}, {"return_preparer", "users", true},
        {"return_preparer", "audittrail", false}, {"client", "clients", true}, {"client", "compliance", true},
        {"client", "billing", false},        {"client", "accounts", false},     {"client", "users", true},
        {"client", "audittrail", true},      {"client", "opsdash", true},       {"client_agent", "users", true},
        {"auditor", "billing", true},        {"auditor", "settings", false},    {"auditor", "cn", false},
        {"ca", "accounts", true},            {"l1_operator", "accounts", true}, {"assistant", "accounts", false},
        {"ops", "clients", true},            {"ops", "dashboard", false},
    };
    // The role and page are streamed into the failure message so a failing row can be told apart
    // in the loop.
    for (const auto& c : cases) EXPECT_EQ(hidden(as(c.role), none, c.page), c.hidden) << c.role << " " << c.page;
}

// These pages are decided by separate lists on top of the per-role table, so a role that sees a
// page in the table can still lose it here, and the reverse.
TEST(RoleTable, RulesOnTopOfTheTable) {
    const json none = json::object();
    // The ITC tab and the agent grants follow their own lists; consent is for nobody.
    EXPECT_FALSE(hidden(as("return_preparer"), none, "itc-tab"));
    EXPECT_FALSE(hidden(as("client_agent"), none, "itc-tab"));
    EXPECT_TRUE(hidden(as("client"), none, "itc-tab"));
    EXPECT_TRUE(hidden(as("auditor"), none, "itc-tab"));
    EXPECT_FALSE(hidden(as("super_admin"), none, "agent-grants"));
    EXPECT_TRUE(hidden(as("admin"), none, "agent-grants"));
    EXPECT_TRUE(hidden(as("super_admin"), none, "agent-consent"));
    EXPECT_TRUE(hidden(as("client"), none, "role-matrix"));
    EXPECT_FALSE(hidden(as("auditor"), none, "role-matrix"));
    EXPECT_FALSE(hidden(as("superuser"), none, "opsdash"));
}

TEST(RoleTable, AgentModeUsesTheClientGates) {
    // An admin becomes an agent once agentClientOwnerId is set. The users record whose owner_id
    // matches "owner-c" is the client whose role then decides the pages.
    Scope s = as("admin", "staff@firm.in");
    s.agentClientOwnerId = "owner-c";
    const json users = usersWith({{"email", "c@example.in"}, {"role", "client"}, {"owner_id", "owner-c"}});
    EXPECT_FALSE(hidden(s, users, "billing"));
    EXPECT_TRUE(hidden(s, users, "clients"));
    // Firm items leave in agent mode even for an admin.
    EXPECT_TRUE(hidden(s, users, "users"));
    EXPECT_TRUE(hidden(s, users, "audittrail"));
    EXPECT_TRUE(hidden(s, users, "opsdash"));

    // The client's entitlement governs the agent's Accounts.
    const json noAcc = usersWith(
        {{"email", "c@example.in"}, {"role", "client"}, {"owner_id", "owner-c"}, {"modules", {{"accounting", false}}}});
    // The agent's Accounts page follows the matched client's accounting module: accounting false
    // hides it even for an admin.
    EXPECT_TRUE(hidden(s, noAcc, "accounts"));
    // A client agent outside agent mode sees no Users & Roles either.
    EXPECT_TRUE(hidden(as("client_agent"), json::object(), "users"));
}

// Module lookup for a client login. A missing record, or one without "modules", leaves the modules
// on.
TEST(RoleTable, ClientModules) {
    const Scope s = as("client", "c@example.in");
    // No record, or a record without modules: Accounts and invoicing on.
    EXPECT_FALSE(hidden(s, json::object(), "accounts"));
    EXPECT_FALSE(hidden(s, usersWith({{"email", "C@example.in"}, {"role", "client"}}), "accounts"));
    const json off = usersWith({{"email", "C@Example.in"}, {"role", "client"}, {"modules", {{"accounting", false}}}});
    EXPECT_TRUE(hidden(s, off, "accounts"));
    // Turning accounting off leaves invoicing granted, so each module is switched separately.
    EXPECT_TRUE(moduleGranted(s, off, "invoicing"));

    // multigst only when exactly true; unknown keys count as on.
    const json text = {{"modules", {{"multigst", "true"}}}};
    // The string "true" is not the boolean true, so multigst stays off. Only a JSON true turns it
    // on.
    EXPECT_FALSE(userModule(text, "multigst"));
    EXPECT_TRUE(userModule(json{{"modules", {{"multigst", true}}}}, "multigst"));
    EXPECT_FALSE(userModule(json::object(), "multigst"));
    // A key other than multigst is off only when it is exactly false: "no" still counts as on,
    // while invoicing false below is off.
    EXPECT_TRUE(userModule(json{{"modules", {{"reports", "no"}}}}, "reports"));
    EXPECT_FALSE(userModule(json{{"modules", {{"invoicing", false}}}}, "invoicing"));
    // Staff hold every module.
    EXPECT_TRUE(moduleGranted(as("return_preparer"), off, "multigst"));
}

TEST(RoleTable, ConfigAndUnknownRole) {
    // Fields of the role configuration are compared as stored, including the label's dash and the
    // icon.
    EXPECT_EQ(roleConfig("client").label, "Client — Billing");
    EXPECT_EQ(roleConfig("client").home, "clienthome");
    EXPECT_EQ(roleConfig("return_preparer").colour, "#3b82f6");
    EXPECT_EQ(roleConfig("client_agent").icon, "🤝");
    EXPECT_EQ(roleConfig("ops").label, "Data Entry");
    EXPECT_EQ(roleConfig("ca").label, "Senior Filer");
    EXPECT_EQ(roleConfig("superuser").label, "Admin");
    // An unknown role falls back to the admin's configuration, and the checks below show it also
    // gets the admin's hidden pages.
    const RoleConfig& unknown = roleConfig("wizard");
    EXPECT_EQ(unknown.label, "Admin");
    EXPECT_EQ(unknown.home, "clients");
    // Its pages are the admin's: no books.
    EXPECT_TRUE(hidden(as("wizard"), json::object(), "billing"));
    EXPECT_FALSE(hidden(as("wizard"), json::object(), "clients"));
    // Every role lands on a page it sees.
    for (const char* r : {"super_admin", "admin", "return_preparer", "client", "auditor", "client_agent", "superuser",
                          "assistant", "ops", "filer", "ca"})
        EXPECT_FALSE(hidden(as(r), json::object(), std::string(roleConfig(r).home))) << r;
}

// gateDecision returns an empty result when a request may go ahead, or a refusal that carries a
// code and an HTTP status. The boolean argument tells whether logins exist in this folder. False
// is a trial folder, in which the books stay open to nobody.
TEST(RouteGate, Decisions) {
    const json none = json::object();
    const json noAcc = usersWith({{"email", "c@example.in"}, {"role", "client"}, {"modules", {{"accounting", false}}}});
    const Scope client = as("client", "c@example.in");
    struct Case {
        Scope scope;
        const json* users;
        bool accounts;
        const char* route;
        const char* method;
        const char* code;  // "" when allowed
    };
    // A default Scope has no user, which is how "nobody signed in" is modelled.
    const Scope nobody;
    const Case cases[] = {
        // A trial folder keeps working with nobody signed in; once logins exist, books need one.
        {nobody, &none, false, "inv/save", "POST", ""},
        {nobody, &none, false, "acc/post", "POST", ""},
        {nobody, &none, true, "inv/save", "POST", "sign_in_required"},
        {nobody, &none, true, "party/list", "POST", "sign_in_required"},
        {nobody, &none, true, "session", "GET", ""},
        {nobody, &none, true, "auth/signin", "POST", ""},
        {nobody, &none, true, "prefs/theme", "POST", ""},
        {nobody, &none, true, "platform/ping", "POST", ""},
        {nobody, &none, true, "users/refresh", "POST", ""},  // another family gates itself
        // Client roles keep their books; without accounting the accounts family is the module's refusal.
        {client, &none, true, "inv/save", "POST", ""},
        {client, &none, true, "acc/post", "POST", ""},
        {client, &noAcc, true, "acc/post", "POST", "module_refused"},
        {client, &noAcc, true, "accounts/trial", "POST", "module_refused"},
        {client, &noAcc, true, "coa/ledgers", "POST", "module_refused"},
        {client, &noAcc, true, "inv/post", "POST", "module_refused"},
        {client, &noAcc, true, "inv/save", "POST", ""},
        {client, &noAcc, true, "biz/save", "POST", ""},
        // Staff outside agent mode have no books.
        {as("return_preparer"), &none, true, "inv/save", "POST", "role_refused"},
        {as("return_preparer"), &none, true, "biz/save", "POST", "role_refused"},
        {as("return_preparer"), &none, true, "party/list", "POST", "role_refused"},
        {as("admin"), &none, true, "acc/post", "POST", "role_refused"},
        {as("admin"), &none, true, "reg/history", "POST", "role_refused"},
        {as("admin"), &none, true, "biz/save", "POST", ""},       // the settings' business panel
        {as("admin"), &none, true, "print/color", "POST", ""},    // the brand panel
        {as("admin"), &none, true, "gstin/validate", "POST", ""},
        {as("auditor"), &none, true, "acc/post", "POST", "role_refused"},
        {as("assistant"), &none, true, "acc/post", "POST", ""},
    };
    for (const auto& c : cases) {
        // The access passed in is what the route declares at registration, so these rows test the
        // real route table.
        auto r = gateDecision(c.scope, *c.users, c.accounts, c.route, declared(c.route, c.method));
        // An allowed request compares as the empty code. The message shows "-" when no user is
        // set.
        EXPECT_EQ(r ? r->code : std::string(), c.code) << c.route << " as " << (c.scope.user ? c.scope.user->role : "-");
        if (r) {
            // Only sign_in_required answers 401. Every other refusal in this table must answer
            // 403.
            EXPECT_EQ(r->status, r->code == "sign_in_required" ? 401 : 403) << c.route;
        }
    }
}

TEST(RouteGate, FrozenAndAuditModeRefuseWritesNotReads) {
    // The client's record carries frozen true. The loops below check that every listed write is
    // refused and every listed read passes.
    const json frozen = usersWith({{"email", "c@example.in"}, {"role", "client"}, {"frozen", true}});
    const Scope client = as("client", "c@example.in");
    for (const char* w : {"inv/save", "party/save", "biz/save", "inv/settings-save", "print/color", "party/import"}) {
        auto r = gateDecision(client, frozen, true, w, declared(w));
        ASSERT_TRUE(r) << w;
        EXPECT_EQ(r->code, "read_only");
        // what() on the refusal is the message shown to the user, which must be the frozen toast
        // constant itself.
        EXPECT_STREQ(r->what(), kFrozenToast);
    }
    for (const char* read : {"inv/list", "party/list", "biz/profile", "inv/calc", "inv/workbook"})
        EXPECT_FALSE(gateDecision(client, frozen, true, read, declared(read))) << read;

    // An admin working in a client's books in audit mode. The empty users map shows that the
    // refusal comes from audit mode, not from a client record.
    Scope audit = as("admin", "staff@firm.in");
    audit.agentClientOwnerId = "owner-c";
    audit.auditMode = true;
    auto r = gateDecision(audit, json::object(), true, "party/delete", declared("party/delete"));
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->what(), kAuditReadOnlyToast);
    // Frozen is the client's; another client's login is not.
    EXPECT_FALSE(gateDecision(as("client", "other@example.in"), frozen, true, "inv/save", declared("inv/save")));
}

// The gate by declared access alone: who asks, in which state, for what kind of action.
TEST(RouteGate, AccessLevelsTable) {
    // Unlike Decisions, each row passes its Access directly. The same route can then be judged at
    // another level, for example inv/save as Write and as WriteBooks.
    const json none = json::object();
    const json frozen = usersWith({{"email", "c@example.in"}, {"role", "client"}, {"frozen", true}});
    const json unknown = usersWith({{"email", "c@example.in"}, {"role", "client"}, {"rightsUnknown", true}});
    const json noAcc = usersWith({{"email", "c@example.in"}, {"role", "client"}, {"modules", {{"accounting", false}}}});
    const Scope nobody, client = as("client", "c@example.in");
    // Audit mode with no user signed in: reads still pass, but writes are refused as
    // audit_readonly.
    Scope trialAudit;
    trialAudit.auditMode = true;
    Scope agentAudit = as("admin", "staff@firm.in");
    agentAudit.agentClientOwnerId = "owner-c";
    agentAudit.auditMode = true;
    using A = Access;
    struct Case {
        const char* who;
        Scope scope;
        const json* users;
        bool accounts;
        const char* route;
        Access access;
        int status;        // 0 when allowed
        const char* code;
        const char* text;  // nullptr: not checked
    };
    const Case cases[] = {
        // Nobody signed in in a trial folder: the books are open, the login's own copies are not.
        {"trial", nobody, &none, false, "inv/list", A::Read, 0, "", nullptr},
        {"trial", nobody, &none, false, "inv/save", A::Write, 0, "", nullptr},
        {"trial", nobody, &none, false, "acc/post", A::WriteBooks, 0, "", nullptr},
        {"trial", nobody, &none, false, "history/list", A::OwnBooks, 401, "sign_in_required", "Please sign in"},
        {"trial", nobody, &none, false, "backup/status", A::SignedIn, 401, "sign_in_required", "Please sign in"},
        {"trial in audit mode", trialAudit, &none, false, "inv/list", A::Read, 0, "", nullptr},
        {"trial in audit mode", trialAudit, &none, false, "inv/save", A::Write, 403, "audit_readonly",
         kAuditReadOnlyToast},
        // Once logins exist the books need one; open actions stay open.
        {"nobody", nobody, &none, true, "inv/list", A::Read, 401, "sign_in_required", "Please sign in"},
        {"nobody", nobody, &none, true, "auth/signin", A::Open, 0, "", nullptr},
        // A client keeps its books and its own copies.
        {"client", client, &none, true, "inv/save", A::Write, 0, "", nullptr},
        {"client", client, &none, true, "acc/post", A::WriteBooks, 0, "", nullptr},
        {"client", client, &none, true, "history/restore", A::OwnBooksWrite, 0, "", nullptr},
        // A frozen account or one whose rights are unknown reads but does not write.
        {"frozen", client, &frozen, true, "inv/list", A::Read, 0, "", nullptr},
        {"frozen", client, &frozen, true, "history/list", A::OwnBooks, 0, "", nullptr},
        {"frozen", client, &frozen, true, "reg/delete", A::Write, 403, "read_only", kFrozenToast},
        {"frozen", client, &frozen, true, "coa/save", A::WriteBooks, 403, "read_only", kFrozenToast},
        {"frozen", client, &frozen, true, "history/restore", A::OwnBooksWrite, 403, "read_only", kFrozenToast},
        {"rights unknown", client, &unknown, true, "party/save", A::Write, 403, "read_only", kRightsUnknownToast},
        // Without the accounting module the books of account are refused, whatever page the action is on.
        {"no accounting", client, &noAcc, true, "inv/save", A::Write, 0, "", nullptr},
        {"no accounting", client, &noAcc, true, "inv/save", A::WriteBooks, 403, "module_refused",
         kAccountingNotForAccount},
        {"no accounting", client, &noAcc, true, "acc/post", A::WriteBooks, 403, "module_refused",
         kAccountingNotForAccount},
        // Staff in a client's books in audit mode: reads pass, writes are audit mode's; the copies are the client's.
        {"agent in audit mode", agentAudit, &none, true, "reg/page", A::Read, 0, "", nullptr},
        {"agent in audit mode", agentAudit, &none, true, "reg/delete", A::Write, 403, "audit_readonly",
         kAuditReadOnlyToast},
        {"agent in audit mode", agentAudit, &none, true, "history/restore", A::OwnBooksWrite, 403, "own_books_only",
         kOwnBooksOnly},
        // The auditor reads the settings it sees and changes none; the page refuses before the write does.
        {"auditor", as("auditor"), &none, true, "biz/profile", A::Read, 0, "", nullptr},
        {"auditor", as("auditor"), &none, true, "biz/save", A::Write, 403, "read_only", kAuditorReadOnly},
        {"auditor", as("auditor"), &none, true, "reg/delete", A::Write, 403, "role_refused",
         "⚠️ Sales Invoices is not available for your role."},
        {"auditor", as("auditor"), &none, true, "backup/status", A::SignedIn, 0, "", nullptr},
        {"admin", as("admin"), &none, true, "history/list", A::OwnBooks, 403, "own_books_only", kOwnBooksOnly},
        {"admin", as("admin"), &none, true, "print/color", A::Write, 0, "", nullptr},
        // The practice's administration: admins only, whoever else asks.
        {"admin", as("admin"), &none, true, "clientaccess/set", A::AdminOnly, 0, "", nullptr},
        {"super admin", as("super_admin"), &none, true, "clientaccess/list", A::AdminOnly, 0, "", nullptr},
        {"staff", as("staff"), &none, true, "clientaccess/list", A::AdminOnly, 403, "admin_required",
         "⚠️ Admin access required"},
        {"client", client, &none, true, "clientaccess/view", A::AdminOnly, 403, "admin_required", nullptr},
        {"nobody", nobody, &none, true, "clientaccess/remove", A::AdminOnly, 403, "admin_required", nullptr},
    };
    for (const auto& c : cases) {
        // Each row checks the status (0 when allowed) and the code, and checks the message text
        // only when the row gives one.
        auto r = gateDecision(c.scope, *c.users, c.accounts, c.route, c.access);
        const std::string at = std::string(c.who) + " " + c.route;
        EXPECT_EQ(r ? r->status : 0, c.status) << at;
        EXPECT_EQ(r ? r->code : std::string(), c.code) << at;
        if (r && c.text) {
            EXPECT_STREQ(r->what(), c.text) << at;
        }
    }
}

TEST(RouteGate, SummaryOfTheGates) {
    // The users map is saved as JSON text under keys::kUsers and committed before the workspace
    // reads it. The committed record has accounting off, multigst given as text, and frozen and
    // allowClearAll set.
    kovira::testing::TempDir dir;
    auto store = LocalStore::open(dir / "store.db");
    {
        auto t = store->begin();
        t.set(keys::kUsers, jsonText(usersWith({{"email", "c@example.in"},
                                                 {"role", "client"},
                                                 {"modules", {{"accounting", false}, {"multigst", "true"}}},
                                                 {"frozen", true},
                                                 {"allowClearAll", true}})));
        ASSERT_TRUE(t.commit().ok);
    }
    Workspace ws;
    ws.setUser(Identity{"c@example.in", "C", "client", "uid-c"});
    RequestContext ctx(ws, *store);
    json summary = json::object();
    // addGateSummary adds to the object passed in. It reads the signed-in user's record from the
    // store through the context.
    addGateSummary(ctx, summary);
    EXPECT_EQ(summary["roleConfig"]["label"], "Client — Billing");
    EXPECT_EQ(summary["roleConfig"]["home"], "clienthome");
    // The summary gives the resolved modules, not the raw record: invoicing defaults to true,
    // accounting is false, and the text "true" for multigst becomes false.
    EXPECT_EQ(summary["modules"], (json{{"invoicing", true}, {"accounting", false}, {"multigst", false}}));
    EXPECT_EQ(summary["frozen"], true);
    EXPECT_EQ(summary["allowClearAll"], true);
    EXPECT_EQ(summary["isClientRole"], true);
    const auto& h = summary["hidden"];
    EXPECT_NE(std::find(h.begin(), h.end(), "accounts"), h.end());

    // Nobody signed in: the trial's frame, nothing of the books hidden.
    Workspace nobodyWs;
    RequestContext ctx2(nobodyWs, *store);
    json s2 = json::object();
    addGateSummary(ctx2, s2);
    EXPECT_EQ(s2["isClientRole"], false);
    EXPECT_EQ(s2["frozen"], false);
    for (const char* p : {"billing", "accounts", "customers", "settings", "clients"})
        EXPECT_EQ(std::find(s2["hidden"].begin(), s2["hidden"].end(), p), s2["hidden"].end()) << p;
}

TEST(SecLog, EntriesTrimAndExport) {
    // The arguments are epoch milliseconds, user, role, action and details. Time 0 prints as the
    // 1970 epoch, an empty user becomes "anonymous", an empty role "unknown", and ip is fixed at
    // "client".
    json e = secLogEntry(0, "", "", "login_failed", json{{"reason", "sb_invalid"}});
    EXPECT_EQ(jsonText(e), R"({"ts":"1970-01-01T00:00:00.000Z","user":"anonymous","role":"unknown","action":"login_failed","details":{"reason":"sb_invalid"},"ip":"client"})");

    // RFC 4180 quoting, details as JSON, and no cell a spreadsheet would run.
    json rows = json::array({secLogEntry(0, "=cmd@x.in", "client", "settings_changed", json{{"a", "x,\"y\""}})});
    const auto parsed = parseCsv(secLogCsv(rows));
    // One header row plus one data row.
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].fields, (std::vector<std::string>{"Timestamp", "User", "Role", "Action", "Details"}));
    EXPECT_EQ(parsed[1].fields[1], "'=cmd@x.in");
    EXPECT_EQ(parseJson(parsed[1].fields[4]), (json{{"a", "x,\"y\""}}));
}

TEST(SecLog, WritesTheSharedListAndSurvivesBadStoredText) {
    kovira::testing::TempDir dir;
    auto store = LocalStore::open(dir / "store.db");
    {
        auto t = store->begin();
        // The log key holds text that is not JSON, and secLog must still write a fresh list rather
        // than fail.
        t.set(keys::kFirmAuditLog, "not json");
        ASSERT_TRUE(t.commit().ok);
    }
    Workspace ws;
    // The fixed clock stands at 86400000 ms, exactly one day after the epoch, hence the expected
    // "1970-01-02T00:00:00.000Z".
    FixedClock clock(86400000);
    ws.setClock(clock);
    ws.setUser(Identity{"ann@example.in", "Ann", "client", "uid"});
    {
        RequestContext ctx(ws, *store);
        secLog(ctx, "invoice_saved", json{{"invNo", "INV-1"}});
        // Entries are written through the context and reach the store only when it commits.
        ASSERT_TRUE(ctx.commit());
    }
    {
        auto t = store->begin();
        json list = t.getList(keys::kFirmAuditLog);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]["user"], "ann@example.in");
        EXPECT_EQ(list[0]["role"], "client");
        EXPECT_EQ(list[0]["ts"], "1970-01-02T00:00:00.000Z");
    }
    // The newest 500 stay, newest first.
    {
        RequestContext ctx(ws, *store);
        // With the first entry that makes 506. Keeping the newest kSecLogKeep leaves n504 first
        // and n5 last: the entries n5 to n504 make 500, so the first entry and n0 to n4 drop off.
        for (int i = 0; i < 505; ++i) secLog(ctx, "n" + std::to_string(i));
        ASSERT_TRUE(ctx.commit());
    }
    auto t = store->begin();
    json list = t.getList(keys::kFirmAuditLog);
    ASSERT_EQ(list.size(), kSecLogKeep);
    EXPECT_EQ(list[0]["action"], "n504");
    EXPECT_EQ(list[kSecLogKeep - 1]["action"], "n5");
}

TEST(SecSanitize, SixReplacements) {
    // Six characters are replaced: < > & " ' and /. Each becomes its HTML entity, as the expected
    // string shows.
    EXPECT_EQ(secSanitize(R"(<a href="x">Tom & 'Jerry'</a>)"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#x27;Jerry&#x27;&lt;&#x2F;a&gt;");
    // Text outside the six characters, including non-ASCII text, passes unchanged.
    EXPECT_EQ(secSanitize("₹ plain"), "₹ plain");
}
