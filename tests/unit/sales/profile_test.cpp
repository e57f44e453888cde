/*
 * Exercises the business profile: converting between the entry form and the stored record, filling
 * the seller and bank blocks of a document, and the GST registrations table with its grant and
 * switch. It also exercises the API routes that store each of these per identity. The pure helpers
 * are called directly. The ProfileStore fixture opens a LocalStore in a temporary directory, fixes
 * the workspace clock, registers the profile routes and calls them with the role gate skipped, so
 * only the profile's own scoping by identity decides what is read or written. Store keys come from
 * the signed-in identity or the agent-mode owner, and the tests check those keys directly.
 */
#include "platform/profile.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "../platform/store_test_dir.hpp"
#include "action_runner.hpp"
#include "common/json.hpp"
#include "platform/api_router.hpp"
#include "platform/workspace.hpp"

using namespace kovira;
using namespace kovira::sales;
using kovira::platform::ApiRouter;
using kovira::platform::Identity;
using kovira::platform::LocalStore;
using kovira::platform::RequestContext;
using kovira::platform::Workspace;
using kovira::testing::TempDir;
using kovira::testing::toastTexts;

namespace {

// These are two GSTINs of one business registered in different states; the tests expect the second
// to resolve to Karnataka and state code 29.
const char* const kGstinTn = "33AABCT1332L1ZL";
const char* const kGstinKa = "29AABCT1332L1ZJ";

// Values carry leading and trailing spaces so the tests can check trimming, and cin is empty to
// show that an empty field is still written.
json fullForm() {
    return {{"name", "  Acme Traders "}, {"gstin", kGstinTn}, {"gstUsername", "acme_gst"},
            {"addr", " 12 Mount Road "}, {"city", "Chennai"}, {"pin", " 600002 "},
            {"state", "Tamil Nadu"},     {"phone", "044 2345 6789"}, {"email", "accounts@acme.in"},
            {"bank", "State Bank"},      {"acc", "001234"},   {"ifsc", "SBIN0000001"},
            {"upi", "acme@sbi"},         {"pan", "AABCT1332L"}, {"cin", ""}, {"bizHsn", "8471"}};
}

}  // namespace

// ---- the record ---------------------------------------------------------------------------------

TEST(ProfileRecord, FromFormTrimsWritesBothSpellingsAndKeepsWhatTheFormDoesNotCarry) {
    // The stored record holds bizNature and logoNote, which the form does not send, so the test
    // can check that they survive the save.
    const json stored = {{"name", "Old"}, {"bizNature", {"exempt"}}, {"logoNote", "kept"}};
    const json p = bizProfileFromForm(fullForm(), stored);
    EXPECT_EQ(p["name"], "Acme Traders");
    EXPECT_EQ(p["addr"], "12 Mount Road");
    // The address is written under both addr and address, and the PIN under both pin and pincode,
    // so readers expecting either spelling find it.
    EXPECT_EQ(p["address"], "12 Mount Road");
    EXPECT_EQ(p["pin"], "600002");
    EXPECT_EQ(p["pincode"], "600002");
    EXPECT_EQ(p["bizNature"], json({"exempt"}));
    EXPECT_EQ(p["logoNote"], "kept");
    // The record keeps the field order of the profile.
    std::vector<std::string> order;
    // The order is read back by iterating the object, so the check depends on the json type
    // keeping insertion order. bizNature takes its profile slot between cin and bizHsn, while
    // logoNote, which the profile does not name, goes last.
    for (auto it = p.begin(); it != p.end(); ++it) order.push_back(it.key());
    const std::vector<std::string> want = {"name", "gstin", "gstUsername", "addr", "address", "city", "pin",
                                           "pincode", "state", "phone", "email", "bank", "acc", "ifsc", "upi",
                                           "pan", "cin", "bizNature", "bizHsn", "logoNote"};
    EXPECT_EQ(order, want);

    // A form value that is a number (a PIN typed into a numeric field) is text in the record.
    EXPECT_EQ(bizProfileFromForm({{"pin", 600002}}, json(nullptr))["pin"], "600002");
    // With nothing stored, bizNature defaults to an empty array.
    EXPECT_EQ(bizProfileFromForm(json::object(), json::object())["bizNature"], json::array());
}

TEST(ProfileRecord, ReadersAcceptTheOlderSpellings) {
    // bizField reads the current spelling first and falls back to older ones: addr to address, pin
    // to pincode, and name to legalName, then tradeName, then businessName.
    EXPECT_EQ(bizField({{"address", "1 Road"}, {"pincode", "110001"}}, "addr"), "1 Road");
    EXPECT_EQ(bizField({{"address", "1 Road"}, {"pincode", "110001"}}, "pin"), "110001");
    EXPECT_EQ(bizField({{"legalName", "Legal"}, {"tradeName", "Trade"}}, "name"), "Legal");
    EXPECT_EQ(bizField({{"tradeName", "Trade"}}, "name"), "Trade");
    // A name of only spaces counts as missing, so the fallback applies.
    EXPECT_EQ(bizField({{"name", " "}, {"businessName", "Biz"}}, "name"), "Biz");
    EXPECT_EQ(bizField(json(nullptr), "name"), "");
    // A GSTIN alone marks the profile as set, while a city alone does not.
    EXPECT_TRUE(bizProfileSet({{"gstin", kGstinTn}}));
    EXPECT_FALSE(bizProfileSet({{"city", "Chennai"}}));
}

// The notice reports name, address and PIN in turn. In these cases every notice lacking a name is
// a warning, a missing address alone still reports success, and every notice lasts 6000 ms.
TEST(ProfileRecord, SavedNoticeNamesWhatIsMissing) {
    struct Case {
        json form;
        const char* text;
        const char* type;
    };
    const Case cases[] = {
        {json::object(), "✅ Saved: ⚠️ NAME EMPTY — fill company name field | ⚠️ ADDRESS EMPTY | ⚠️ PIN EMPTY", "warn"},
        {fullForm(), "✅ Saved: Acme Traders | Addr ✓ | PIN: 600002", "success"},
        {{{"name", "Acme"}, {"pin", "600002"}}, "✅ Saved: Acme | ⚠️ ADDRESS EMPTY | PIN: 600002", "success"},
        {{{"addr", "1 Road"}}, "✅ Saved: ⚠️ NAME EMPTY — fill company name field | Addr ✓ | ⚠️ PIN EMPTY", "warn"},
        {{{"name", "   "}, {"addr", "  "}}, "✅ Saved: ⚠️ NAME EMPTY — fill company name field | ⚠️ ADDRESS EMPTY | ⚠️ PIN EMPTY",
         "warn"},
    };
    for (const auto& c : cases) {
        // The form goes through bizProfileFromForm first, so values of only spaces are trimmed to
        // empty and reported as missing.
        const Notice n = bizSavedNotice(bizProfileFromForm(c.form, json::object()));
        EXPECT_EQ(n.text, c.text);
        EXPECT_EQ(n.type, c.type) << c.text;
        EXPECT_EQ(n.ms, 6000);
    }
}

TEST(ProfileRecord, FormStateDefaultsToTheGstinsStateThenTamilNadu) {
    // With no state and no GSTIN, the form defaults to Tamil Nadu.
    EXPECT_EQ(bizLoadToForm(json::object())["state"], "Tamil Nadu");
    // When the record has no state, it is derived from the GSTIN, but a stored state wins.
    EXPECT_EQ(bizLoadToForm({{"gstin", kGstinKa}})["state"], "Karnataka");
    EXPECT_EQ(bizLoadToForm({{"gstin", kGstinKa}, {"state", "Kerala"}})["state"], "Kerala");
    // A GSTIN whose state code is not recognised falls back to the default.
    EXPECT_EQ(bizLoadToForm({{"gstin", "99XYZ"}})["state"], "Tamil Nadu");
    // Loading reads the older address spelling into addr, turns a numeric phone into text and
    // fills absent fields with empty strings.
    const json form = bizLoadToForm({{"address", "1 Road"}, {"phone", 98765}});
    EXPECT_EQ(form["addr"], "1 Road");
    EXPECT_EQ(form["phone"], "98765");
    EXPECT_EQ(form["email"], "");
}

// ---- other forms and documents ------------------------------------------------------------------

TEST(ProfileSeller, WithoutAProfileTheSellerAndBankAreClearedAndNonFilersAreWarned) {
    // The record has a city and a bank but no name or GSTIN and counts as not set, so both the
    // seller and the bank blocks come back fully blank rather than half filled.
    const SellerFill f = bizAutoFillSeller({{"city", "Chennai"}, {"bank", "Old Bank"}}, "client");
    EXPECT_FALSE(f.profileSet);
    EXPECT_EQ(f.seller, json({{"name", ""}, {"gstin", ""}, {"addr", ""}, {"city", ""}, {"pin", ""}, {"state", ""},
                              {"phone", ""}, {"email", ""}}));
    EXPECT_EQ(f.bank, json({{"bank", ""}, {"acc", ""}, {"ifsc", ""}, {"upi", ""}}));
    ASSERT_EQ(f.notices.size(), 1u);
    EXPECT_EQ(f.notices[0].text, kProfileNotSet);
    // This notice lasts 5000 ms, unlike the 6000 ms of the saved notice.
    EXPECT_EQ(f.notices[0].ms, 5000);
    // These staff roles get no notice about a missing profile, while client does.
    for (const char* role : {"return_preparer", "admin", "super_admin", "superuser", "l3_filer", "l2_validator",
                             "l1_operator"})
        EXPECT_TRUE(bizAutoFillSeller(json::object(), role).notices.empty()) << role;
}

TEST(ProfileSeller, AGstinWithoutANameFillsTheBlockAndWarnsOnlyAboutTheAddress) {
    // A GSTIN alone sets the profile. The state is derived from it, and the bank block copies the
    // one bank field present and blanks the rest.
    const SellerFill f = bizAutoFillSeller({{"gstin", kGstinKa}, {"upi", "x@y"}}, "client");
    EXPECT_TRUE(f.profileSet);
    EXPECT_EQ(f.seller["gstin"], kGstinKa);
    EXPECT_EQ(f.seller["state"], "Karnataka");
    EXPECT_EQ(f.bank, json({{"bank", ""}, {"acc", ""}, {"ifsc", ""}, {"upi", "x@y"}}));
    ASSERT_EQ(f.notices.size(), 1u);
    // Only the address warning is raised, not one for the missing name.
    EXPECT_EQ(f.notices[0].text, kProfileAddressMissing);

    // When a registration is passed, its GSTIN and state replace the profile's in the seller
    // block.
    const json reg = {{"id", "G1"}, {"gstin", kGstinKa}, {"state", "Karnataka"}};
    const SellerFill branch = bizAutoFillSeller(bizProfileFromForm(fullForm(), {}), "client", &reg);
    EXPECT_TRUE(branch.notices.empty());
    EXPECT_EQ(branch.seller["name"], "Acme Traders");  // the name is never the registration's
    EXPECT_EQ(branch.seller["gstin"], kGstinKa);
    EXPECT_EQ(branch.seller["state"], "Karnataka");
}

TEST(ProfileSeller, OwnCompanyFieldsNeverClearAFormField) {
    // The result holds only fields that have a value, so merging it into a form never overwrites a
    // field with an empty string. The address is joined with the state and PIN, separated by
    // commas.
    const json f = bizFillSelfFields({{"name", "Acme"}, {"address", "1 Road"}, {"state", "Tamil Nadu"},
                                      {"pin", "600002"}},
                                     "", "Ravi", "");
    EXPECT_EQ(f, json({{"name", "Acme"}, {"addr", "1 Road, Tamil Nadu, 600002"}, {"state", "Tamil Nadu"},
                       {"pin", "600002"}}));
    // The name comes from the second argument when it is non-empty, and the GSTIN from the fourth.
    EXPECT_EQ(bizFillSelfFields(json::object(), "Ravi Stores", "Ravi", kGstinTn),
              json({{"name", "Ravi Stores"}, {"gstin", kGstinTn}}));
    // Without a business name, the third argument becomes the name, and an empty GSTIN adds no
    // key.
    EXPECT_EQ(bizFillSelfFields(json::object(), "", "Ravi", ""), json({{"name", "Ravi"}}));
}

// ---- registrations ------------------------------------------------------------------------------

TEST(ProfileRegs, SavingTheTable) {
    // Each row set is saved with a fixed base value, and the test checks the message and whether
    // the notice is success or warn.
    struct Case {
        const char* name;
        json rows;
        bool ok;
        const char* message;
    };
    const json tn = {{"gstin", kGstinTn}, {"tradeName", "Chennai HO"}};
    const json ka = {{"gstin", kGstinKa}, {"state", "Karnataka"}};
    // Duplicates are found case-insensitively, and the message quotes the later row as typed. A
    // GSTIN must be exactly 15 characters. Rows with a blank GSTIN are dropped before counting, so
    // saving zero registrations is valid and the text switches between singular and plural.
    const Case cases[] = {
        {"same GSTIN in another case", json::array({tn, {{"gstin", "33aabct1332l1zl"}}}), false,
         "⚠️ 33aabct1332l1zl is entered twice. Each registration must be unique."},
        {"14 characters", json::array({{{"gstin", "33AABCT1332L1Z"}}}), false,
         "⚠️ A GSTIN must be 15 characters. Check 33AABCT1332L1Z"},
        {"one row", json::array({tn}), true, "✓ 1 GST registration saved"},
        {"two rows and a blank one", json::array({tn, {{"gstin", "  "}, {"tradeName", "x"}}, ka}), true,
         "✓ 2 GST registrations saved"},
        {"nothing left", json::array({{{"gstin", ""}}}), true, "✓ 0 GST registrations saved"},
    };
    for (const auto& c : cases) {
        // The second argument is the base for generated ids, as the next test shows.
        const RegsSaveResult r = kovaSaveRegsForm(c.rows, 1767225600000);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.notice.text, c.message) << c.name;
        EXPECT_EQ(r.notice.type, c.ok ? "success" : "warn") << c.name;
    }
}

TEST(ProfileRegs, SavedRowsHaveOnePrincipalUniqueIdsAndUpperCasePrefixes) {
    // The third row repeats id G5 and gives isPrincipal as the text true, to show that neither is
    // taken as given.
    const json rows = json::array({{{"gstin", "33aabct1332l1zl"}, {"invPrefix", " chn "}},
                                   {{"gstin", kGstinKa}, {"isPrincipal", true}, {"id", "G5"}},
                                   {{"gstin", "27AABCT1332L1ZN"}, {"isPrincipal", "true"}, {"id", "G5"}}});
    const RegsSaveResult r = kovaSaveRegsForm(rows, 1000);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.regs.size(), 3u);
    // A saved row has exactly these six keys. The GSTIN and prefix are trimmed and upper-cased, a
    // missing state or trade name becomes an empty string, isPrincipal is a boolean, and a row
    // without an id gets G followed by the base, here G1000.
    EXPECT_EQ(r.regs[0], json({{"id", "G1000"}, {"gstin", kGstinTn}, {"state", ""}, {"tradeName", ""},
                               {"invPrefix", "CHN"}, {"isPrincipal", false}}));
    EXPECT_EQ(r.regs[1]["id"], "G5");
    // Only the boolean true marks a principal, so the second row is the one principal and the text
    // true on the third does not count.
    EXPECT_EQ(r.regs[1]["isPrincipal"], true);
    EXPECT_EQ(r.regs[2]["id"], "G1001");  // a repeated id is not two registrations under one id
    EXPECT_EQ(r.regs[2]["isPrincipal"], false);

    // Without a principal the first row is the principal.
    const RegsSaveResult none = kovaSaveRegsForm(json::array({{{"gstin", kGstinKa}}, {{"gstin", kGstinTn}}}), 7);
    // With no row marked principal, the first row becomes the principal and the rest are false.
    EXPECT_EQ(none.regs[0]["isPrincipal"], true);
    EXPECT_EQ(none.regs[1]["isPrincipal"], false);
    // The state code is the first two characters of the GSTIN.
    EXPECT_EQ(kovaRegStateCode(none.regs[0]), "29");
}

TEST(ProfileRegs, ActiveRegistrationAndLabels) {
    // G2 is the principal, and G1 is linked to branch B1 through regId.
    const json regs = json::array({{{"id", "G1"}, {"gstin", kGstinTn}, {"state", "Tamil Nadu"}, {"tradeName", ""}},
                                   {{"id", "G2"}, {"gstin", kGstinKa}, {"tradeName", "Bengaluru"},
                                    {"isPrincipal", true}}});
    const json branches = json::array({{{"id", "B1"}, {"name", "South"}, {"regId", "G1"}}});
    auto id = [](const std::optional<json>& r) { return r ? strField(*r, "id") : std::string("none"); };
    // With registrations off, nothing is active, even when an id is given.
    EXPECT_EQ(id(kovaActiveReg(false, regs, "G1")), "none");
    EXPECT_EQ(id(kovaActiveReg(true, regs, "G1")), "G1");
    // With no chosen id, the branch's regId selects the registration.
    EXPECT_EQ(id(kovaActiveReg(true, regs, "", "B1", branches)), "G1");
    // Unknown registration and branch ids fall back to the principal.
    EXPECT_EQ(id(kovaActiveReg(true, regs, "G9", "B9", branches)), "G2");
    // A single registration without the principal flag is still chosen, and an empty table gives
    // none.
    EXPECT_EQ(id(kovaActiveReg(true, json::array({regs[0]}))), "G1");
    EXPECT_EQ(id(kovaActiveReg(true, json::array())), "none");

    // The label shows the trade name when it is non-empty, otherwise the state, and then the
    // GSTIN; with neither, the GSTIN appears in both places.
    EXPECT_EQ(regOptionLabel(regs[0]), "Tamil Nadu · 33AABCT1332L1ZL");
    EXPECT_EQ(regOptionLabel(regs[1]), "Bengaluru · 29AABCT1332L1ZJ");
    EXPECT_EQ(regOptionLabel({{"gstin", kGstinTn}}), "33AABCT1332L1ZL · 33AABCT1332L1ZL");
    // The supplying message names the registration by the same choice, here the trade name.
    EXPECT_EQ(regSupplyingMessage(regs[1]), "Supplying from Bengaluru — GST worked out from this registration");
}

TEST(ProfileRegs, TheFirmsGrant) {
    using kovira::platform::Scope;
    // User records are keyed by lower-case email, and only the first has multigst as a boolean
    // true; the second has it as text.
    const json users = {{"c@x.in", {{"email", "C@x.in"}, {"owner_id", "own-1"}, {"modules", {{"multigst", true}}}}},
                        {"d@x.in", {{"email", "d@x.in"}, {"owner_id", "own-2"}, {"modules", {{"multigst", "true"}}}}}};
    // Builds a scope whose user has the given role and email.
    auto scope = [](const char* role, const char* email) {
        Scope s;
        s.user = Identity{email, "", role, "uid"};
        return s;
    };
    // A scope with no signed-in user is not granted.
    EXPECT_FALSE(multiGstGranted(Scope{}, users));
    EXPECT_TRUE(multiGstGranted(scope("client", "c@x.in"), users));
    EXPECT_FALSE(multiGstGranted(scope("client_a", "d@x.in"), users));  // the text "true" grants nothing
    // An email with no user record is not granted.
    EXPECT_FALSE(multiGstGranted(scope("client", "e@x.in"), users));
    // A staff role outside agent mode is granted without any user record.
    EXPECT_TRUE(multiGstGranted(scope("return_preparer", "s@firm.in"), json::object()));
    Scope agent = scope("return_preparer", "s@firm.in");
    // In agent mode, the grant follows the client whose owner_id matches agentClientOwnerId: own-1
    // has the boolean grant, while own-2 has only the text.
    agent.agentClientOwnerId = "own-1";
    EXPECT_TRUE(multiGstGranted(agent, users));
    agent.agentClientOwnerId = "own-2";
    EXPECT_FALSE(multiGstGranted(agent, users));
    // kovaRegsOn needs both the grant and the stored switch value 1; a missing switch, or no
    // grant, means off.
    EXPECT_FALSE(kovaRegsOn(true, std::nullopt));
    EXPECT_FALSE(kovaRegsOn(false, "1"));
    EXPECT_TRUE(kovaRegsOn(true, "1"));
}

// ---- the identity in force ----------------------------------------------------------------------

namespace {

// Each test gets a fresh store file in its own temporary directory and its own router, so stored
// keys do not carry over between tests.
class ProfileStore : public ::testing::Test {
protected:
    void SetUp() override {
        // The store is opened inside dir, and dir is declared before store, so the store is
        // destroyed before the directory is removed.
        store = LocalStore::open(dir / "store.db");
        // The workspace reads time from the fixed clock, so financial-year results repeat; tests
        // move the time with clock.set.
        ws.setClock(clock);
        kovira::platform::registerProfileApi(router);
    }
    void signIn(const std::string& role, const std::string& email, const std::string& name = "") {
        // The display name defaults to the email when none is given. The uid is the same for every
        // sign-in, so role and email are what separate the profiles.
        ws.setUser(Identity{email, name.empty() ? email : name, role, "uid-1"});
    }
    // All pairs are written in one transaction, and the test stops if the commit fails.
    void seed(const std::map<std::string, std::string>& kv) {
        auto t = store->begin();
        for (const auto& [k, v] : kv) t.set(k, v);
        ASSERT_TRUE(t.commit().ok);
    }
    // Returns the route's JSON body, and fills effects and status only when pointers for them are
    // given.
    json call(const std::string& route, const json& body, json* effects = nullptr, int* status = nullptr) {
        // The profile's own scoping by identity, without the role gate in front of it.
        return kovira::testing::callAction(router, ws, *store, route, body, effects, status,
                                           kovira::testing::Gate::Skipped);
    }

    TempDir dir;
    std::unique_ptr<LocalStore> store;
    Workspace ws;
    FixedClock clock{1773576000000};  // 2026-03-15T12:00:00Z
    ApiRouter router;
};

}  // namespace

// The shared firm key is seeded to show that a read with nobody signed in does not fall back to
// it.
TEST_F(ProfileStore, NobodySignedInReadsEmptyAndCannotSave) {
    seed({{"firm_biz_profile", R"({"name":"Shared Firm"})"}});
    // Calling the profile functions directly on a context: the read is empty, the save returns no
    // value and queues one warn notice.
    RequestContext ctx(ws, *store);
    EXPECT_EQ(bizGetProfile(ctx), json::object());
    EXPECT_FALSE(bizSaveFromForm(ctx, fullForm()).has_value());
    ASSERT_EQ(ctx.effects.list.size(), 1u);
    EXPECT_EQ(ctx.effects.list[0]["text"], kSignInBeforeProfileSave);
    EXPECT_EQ(ctx.effects.list[0]["type"], "warn");
    // Committing the context must succeed and still write nothing.
    ASSERT_TRUE(ctx.commit());
    // Nothing stored anywhere: neither the dead key nor the shared one.
    EXPECT_EQ(store->get("_nobody_biz_profile"), std::nullopt);
    EXPECT_EQ(store->get("firm_biz_profile"), R"({"name":"Shared Firm"})");

    // Through the route, the same refusal is a 403 that carries the message both as an error and
    // as a toast.
    int status = 0;
    json fx;
    const json refused = call("biz/save", fullForm(), &fx, &status);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(refused["error"]["message"], kSignInBeforeProfileSave);
    EXPECT_EQ(toastTexts(fx), std::vector<std::string>{kSignInBeforeProfileSave});
    // The read route still answers, with an empty profile, canSave false and the default form
    // state.
    const json got = call("biz/profile", json::object());
    EXPECT_EQ(got["profile"], json::object());
    EXPECT_EQ(got["canSave"], false);
    EXPECT_EQ(got["form"]["state"], "Tamil Nadu");
}

TEST_F(ProfileStore, EachIdentityHasItsOwnProfile) {
    // The key is built from the role and the email: client emails go under u_, and staff roles,
    // including client_agent, go under staff_. The email is lower-cased, with each dot and at sign
    // replaced by an underscore.
    struct Who {
        const char* role;
        const char* email;
        const char* key;
    };
    const Who who[] = {
        {"client", "Asha@Shop.in", "u_asha_shop_in_biz_profile"},
        {"return_preparer", "Ravi.K@Firm.co.in", "staff_ravi_k_firm_co_in_biz_profile"},
        {"client_agent", "ag@firm.in", "staff_ag_firm_in_biz_profile"},
    };
    for (const auto& w : who) {
        signIn(w.role, w.email);
        json fx;
        // Each identity saves a name built from its email and an address but no PIN, so the toast
        // reports Addr ✓ and PIN empty.
        const json saved = call("biz/save", {{"name", std::string("Biz of ") + w.email}, {"addr", "1 Road"}}, &fx);
        EXPECT_EQ(saved["saved"], true) << w.email;
        EXPECT_EQ(toastTexts(fx), std::vector<std::string>{std::string("✅ Saved: Biz of ") + w.email +
                                                           " | Addr ✓ | ⚠️ PIN EMPTY"});
        // The record is read back from the exact key expected for that identity.
        const auto stored = store->get(w.key);
        ASSERT_TRUE(stored.has_value()) << w.key;
        EXPECT_EQ(parseJson(*stored)["name"], std::string("Biz of ") + w.email);
    }
    // Each reads its own.
    for (const auto& w : who) {
        signIn(w.role, w.email);
        EXPECT_EQ(call("biz/profile", json::object())["profile"]["name"], std::string("Biz of ") + w.email);
    }
    // The shared key was never written.
    EXPECT_EQ(store->get("firm_biz_profile"), std::nullopt);
}

TEST_F(ProfileStore, AgentModeReadsTheClientsProfilePerBusiness) {
    // The client's main profile lives under agent_own-7_biz_profile and one business's profile
    // under agent_own-7_b followed by its id; the staff member's own profile is separate.
    seed({{"agent_own-7_biz_profile", R"({"name":"Client Main"})"},
          {"agent_own-7_bB2x_biz_profile", R"({"name":"Client Branch Co"})"},
          {"staff_s_firm_in_biz_profile", R"({"name":"Staff Self"})"}});
    signIn("return_preparer", "s@firm.in");
    // Before agent mode, the staff member reads their own profile.
    EXPECT_EQ(call("biz/profile", json::object())["profile"]["name"], "Staff Self");
    ws.enterAgentMode("own-7");
    EXPECT_EQ(call("biz/profile", json::object())["profile"]["name"], "Client Main");
    // Once the client's active business is set to B2x, reads and saves switch to that business's
    // key.
    seed({{"agent_own-7_bizactive", "B2x"}});
    EXPECT_EQ(call("biz/profile", json::object())["profile"]["name"], "Client Branch Co");
    // The save writes only the branch key, leaving the main client profile and the staff profile
    // unchanged.
    call("biz/save", {{"name", "Renamed Branch"}});
    EXPECT_EQ(parseJson(*store->get("agent_own-7_bB2x_biz_profile"))["name"], "Renamed Branch");
    EXPECT_EQ(parseJson(*store->get("agent_own-7_biz_profile"))["name"], "Client Main");
    EXPECT_EQ(parseJson(*store->get("staff_s_firm_in_biz_profile"))["name"], "Staff Self");
}

TEST_F(ProfileStore, AStaffLoginWithoutEmailOrNameHasNoProfile) {
    // A staff_default key is seeded to show that a login with no email or name does not fall back
    // to a default key.
    seed({{"staff_default_biz_profile", R"({"name":"Somebody Else"})"}});
    ws.setUser(Identity{"", "", "return_preparer", "uid-9"});
    int status = 0;
    EXPECT_EQ(call("biz/profile", json::object())["profile"], json::object());
    // Without an identity to key by, saving is refused with 403 and the seeded record stays.
    call("biz/save", {{"name", "X"}}, nullptr, &status);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(parseJson(*store->get("staff_default_biz_profile"))["name"], "Somebody Else");
}

TEST_F(ProfileStore, ASaveKeepsTheFieldsOfOtherPanelsAndAnUnreadableProfileReadsEmpty) {
    signIn("client", "a@b.com");
    // bizNature is stored but not sent by the form, so the save must merge it from the stored
    // record.
    seed({{"u_a_b_com_biz_profile", R"({"name":"A","bizNature":["exempt"]})"}});
    const json saved = call("biz/save", fullForm());
    EXPECT_EQ(saved["profile"]["bizNature"], json({"exempt"}));
    // The reply carries the form view of the saved record, with the PIN trimmed.
    EXPECT_EQ(saved["form"]["pin"], "600002");
    // Unparseable stored text reads as an empty profile instead of failing.
    seed({{"u_a_b_com_biz_profile", "{broken"}});
    EXPECT_EQ(call("biz/profile", json::object())["profile"], json::object());
}

TEST_F(ProfileStore, NumberingSettingsDriveTheNextNumber) {
    signIn("client", "a@b.com");
    // The saved list holds two ABC numbers and one INV number, and the settings hold only a logo,
    // so the defaults apply at first.
    auto t = store->begin();
    t.setList("u_a_b_com_inv_saved_list", json::array({{{"id", "i1"}, {"invNo", "ABC-007"}},
                                                        {{"id", "i2"}, {"invNo", "abc-012"}},
                                                        {{"id", "i3"}, {"invNo", "INV-0009"}}}));
    t.set("u_a_b_com_inv_brand_settings", R"({"logo":"data:image/png;base64,AAAA"})");
    ASSERT_TRUE(t.commit().ok);

    // With the default prefix only INV-0009 matches, so 0010 follows.
    EXPECT_EQ(call("inv/next-number", json::object())["number"], "INV-0010");
    const json got = call("inv/settings", json::object());
    EXPECT_EQ(got["form"], json({{"prefix", "INV"}, {"nextSeq", "1"}, {"padding", "4"}, {"includeFY", false}}));
    EXPECT_EQ(got["next"], "INV-0010");
    EXPECT_EQ(got["warning"], "");

    // The preview follows the form without storing it.
    EXPECT_EQ(call("inv/settings-preview", {{"prefix", "abc"}, {"padding", "3"}})["next"], "ABC-013");
    EXPECT_EQ(parseJson(*store->get("u_a_b_com_inv_brand_settings")).contains("prefix"), false);

    json fx;
    // The form is normalised as by invSettingsFromForm and merged into the stored settings,
    // keeping the logo, and padding 3 is kept as given.
    const json saved = call("inv/settings-save", {{"prefix", " abc "}, {"nextSeq", ""}, {"padding", "3"}}, &fx);
    EXPECT_EQ(saved["next"], "ABC-013");
    EXPECT_EQ(toastTexts(fx), std::vector<std::string>{"✅ Invoice settings saved — next number: ABC-013"});
    const json stored = parseJson(*store->get("u_a_b_com_inv_brand_settings"));
    EXPECT_EQ(stored, json({{"logo", "data:image/png;base64,AAAA"}, {"prefix", "ABC"}, {"nextSeq", "1"},
                            {"padding", "3"}, {"includeFY", false}}));
    EXPECT_EQ(call("inv/next-number", json::object())["number"], "ABC-013");

    // With the financial year (today is 15 March 2026) the series starts again from the starting number.
    call("inv/settings-save", {{"prefix", "INV"}, {"nextSeq", "7"}, {"padding", "4"}, {"includeFY", true}});
    // No saved number carries the 2025-26 prefix, so the starting number 7 applies. After the
    // clock moves into April, the 2026-27 series is also empty and starts at 7 again.
    EXPECT_EQ(call("inv/next-number", json::object())["number"], "INV-2025-26-0007");
    clock.set(1775044800000);  // 2026-04-01T12:00:00Z
    EXPECT_EQ(call("inv/next-number", json::object())["number"], "INV-2026-27-0007");
}

TEST_F(ProfileStore, APatternLongerThanSixteenCharactersIsWarned) {
    signIn("client", "a@b.com");
    // Padding 5 with the financial year produces a 17-character next number, so the preview warns.
    const json r = call("inv/settings-preview", {{"prefix", "INV"}, {"padding", "5"}, {"includeFY", true}});
    EXPECT_EQ(r["next"], "INV-2025-26-00001");
    EXPECT_NE(r["warning"].get<std::string>(), "");
    EXPECT_EQ(call("inv/settings-preview", {{"prefix", "INV"}, {"padding", "4"}, {"includeFY", true}})["warning"], "");
    // Saving still stores it: the warning is advice, the 16-character refusal comes at invoice save.
    json fx;
    // A seven-letter prefix with the year and default padding also exceeds 16, yet the save still
    // stores it, as the next number shows.
    EXPECT_NE(call("inv/settings-save", {{"prefix", "INVOICE"}, {"includeFY", true}}, &fx)["warning"], "");
    EXPECT_EQ(call("inv/next-number", json::object())["number"], "INVOICE-2025-26-0001");
}

TEST_F(ProfileStore, RegistrationsNeedTheGrantAndGiveTheirOwnSeries) {
    // A client without the multigst grant is refused both switching on and saving rows, with 403
    // and nothing stored.
    signIn("client", "a@b.com");
    int status = 0;
    json fx;
    call("biz/regs-switch", {{"on", true}}, &fx, &status);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(toastTexts(fx), std::vector<std::string>{kMultiGstNotGranted});
    EXPECT_EQ(store->get("u_a_b_com_multi_gstin"), std::nullopt);
    call("biz/regs-save", {{"rows", json::array({{{"gstin", kGstinTn}}})}}, nullptr, &status);
    EXPECT_EQ(status, 403);

    // A boolean multigst grant in the users record lets the same client switch registrations on,
    // which is stored as 1.
    seed({{"kovira_users", R"({"a@b.com":{"email":"a@b.com","role":"client","modules":{"multigst":true}}})"}});
    json state = call("biz/regs-switch", {{"on", true}}, &fx);
    EXPECT_EQ(toastTexts(fx), std::vector<std::string>{kMultiGstOn});
    EXPECT_EQ(state["on"], true);
    EXPECT_EQ(store->get("u_a_b_com_multi_gstin"), "1");

    // Two rows with the same GSTIN in different case are refused with 400 and the duplicate
    // message.
    call("biz/regs-save", {{"rows", json::array({{{"gstin", kGstinTn}}, {{"gstin", "33aabct1332l1zl"}}})}}, &fx,
         &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(toastTexts(fx),
              std::vector<std::string>{"⚠️ 33aabct1332l1zl is entered twice. Each registration must be unique."});

    // The Karnataka row has prefix blr, which is saved upper-cased. The first row has no principal
    // flag, so it becomes the principal and the active registration.
    state = call("biz/regs-save",
                 {{"rows", json::array({{{"gstin", kGstinTn}, {"tradeName", "Chennai HO"}},
                                        {{"gstin", kGstinKa}, {"state", "Karnataka"}, {"invPrefix", "blr"}}})}},
                 &fx);
    EXPECT_EQ(toastTexts(fx), std::vector<std::string>{"✓ 2 GST registrations saved"});
    ASSERT_EQ(state["options"].size(), 2u);
    EXPECT_EQ(state["options"][0]["label"], "Chennai HO · 33AABCT1332L1ZL");
    EXPECT_EQ(state["activeId"], state["regs"][0]["id"]);
    // The generated id of the Karnataka row is read back for the later calls.
    const std::string blr = state["regs"][1]["id"];

    // The principal has no prefix of its own: the series prefix applies.
    EXPECT_EQ(call("inv/next-number", json::object())["number"], "INV-0001");
    // Selecting the registration names it by state, because it has no trade name, and returns its
    // GSTIN, its state and the next number in its own series.
    const json chosen = call("biz/regs-select", {{"regId", blr}}, &fx);
    EXPECT_EQ(toastTexts(fx),
              std::vector<std::string>{"Supplying from Karnataka — GST worked out from this registration"});
    EXPECT_EQ(chosen["seller"], json({{"gstin", kGstinKa}, {"state", "Karnataka"}}));
    EXPECT_EQ(chosen["number"], "BLR-0001");
    EXPECT_EQ(call("inv/next-number", {{"regId", blr}})["number"], "BLR-0001");
    // The invoice's seller block takes the chosen registration's GSTIN and state, the profile's name.
    call("biz/save", fullForm());
    const json seller = call("biz/seller", {{"regId", blr}})["seller"];
    EXPECT_EQ(seller["name"], "Acme Traders");
    EXPECT_EQ(seller["gstin"], kGstinKa);
    EXPECT_EQ(seller["state"], "Karnataka");
    EXPECT_EQ(call("biz/seller", json::object())["seller"]["gstin"], kGstinTn);  // the principal

    // Switched off, every document uses the single series and the profile's GSTIN again.
    call("biz/regs-switch", {{"on", false}}, &fx);
    EXPECT_EQ(toastTexts(fx), std::vector<std::string>{kMultiGstOff});
    // With the switch off, a regId is ignored for numbering, and selecting a registration gives
    // 404.
    EXPECT_EQ(call("inv/next-number", {{"regId", blr}})["number"], "INV-0001");
    call("biz/regs-select", {{"regId", blr}}, nullptr, &status);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(store->listSize("u_a_b_com_gst_regs"), 2u);  // kept, never deleted
}
