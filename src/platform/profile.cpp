/*
 * Reads and builds a business's profile record and its GST registrations. The profile helpers go
 * through bizField, which accepts several alias keys for the name, address and PIN, so the form,
 * the seller block of an invoice and the "self" fields all agree on one value. The registration
 * helpers check the `multigst` grant, validate and normalize a registrations form, and choose the
 * registration in force for a sale. The functions taking a RequestContext read and write the
 * stored profile and lists, and refuse when the session has no profile key.
 */
#include "platform/profile.hpp"

#include <functional>
#include <set>

#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "platform/workspace.hpp"
#include "gst/gst_state.hpp"

namespace kovira::sales {

namespace {

// Returns the first name, in the order given, whose trimmed text is not empty; "" when none is.
std::string firstNonEmpty(const json& rec, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        std::string v = trimmedText(rec, n);
        if (!v.empty()) return v;
    }
    return {};
}

// Characters as a person counts them (UTF-8 sequences, not bytes).
size_t charCount(std::string_view text) {
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so only lead bytes count: "é" is two
    // bytes and counts as one.
    size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Booleans stand as they are; strings count when, trimmed and lowercased, they are "true", "1" or
// "on"; numbers when not zero; null, arrays and objects never.
bool truthy(const json& rec, const char* key) {
    if (!rec.is_object()) return false;
    auto it = rec.find(key);
    if (it == rec.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) {
        const std::string v = toLower(trim(it->get<std::string>()));
        return v == "true" || v == "1" || v == "on";
    }
    if (it->is_number()) return it->get<double>() != 0;
    return false;
}

// An empty id matches nothing, so a record with a blank id is never found by a blank search; the
// record's field is trimmed, the id is compared as passed.
const json* findById(const json& list, std::string_view id, const char* field = "id") {
    if (!list.is_array() || id.empty()) return nullptr;
    for (const auto& r : list)
        if (r.is_object() && trimmedText(r, field) == id) return &r;
    return nullptr;
}

// The users map is keyed by login; its records carry `email` and `owner_id`. Lists are accepted too.
const json* findUser(const json& usersMap, const std::function<bool(const json&)>& match) {
    if (!usersMap.is_object() && !usersMap.is_array()) return nullptr;
    for (const auto& r : usersMap)
        if (r.is_object() && match(r)) return &r;
    return nullptr;
}

// Reads the `modules` object itself, so a record lacking it, or a null record, grants nothing.
bool grantsMultiGst(const json* rec) {
    if (!rec) return false;
    auto m = rec->find("modules");
    if (m == rec->end() || !m->is_object()) return false;
    auto g = m->find("multigst");
    return g != m->end() && g->is_boolean() && g->get<bool>();  // exactly true: "true" does not grant
}

}  // namespace

// ---- The profile record --------------------------------------------------------------------

const std::vector<std::string>& bizFormFields() {
    // The order is the form's field order, and both bizProfileFromForm and bizLoadToForm walk it.
    static const std::vector<std::string> f = {"name", "gstin", "gstUsername", "addr",  "city", "pin",
                                               "state", "phone", "email",      "bank",  "acc",  "ifsc",
                                               "upi",  "pan",   "cin",        "bizHsn"};
    return f;
}

// For name, address and PIN the first non-empty alias wins: an empty "name" with a "legalName" of
// "Acme" gives "Acme".
std::string bizField(const json& profile, std::string_view field) {
    if (field == "name") return firstNonEmpty(profile, {"name", "businessName", "legalName", "tradeName"});
    if (field == "addr") return firstNonEmpty(profile, {"addr", "address"});
    if (field == "pin") return firstNonEmpty(profile, {"pin", "pincode"});
    const std::string f(field);
    return trimmedText(profile, f.c_str());
}

bool bizProfileSet(const json& profile) {
    return !bizField(profile, "name").empty() || !bizField(profile, "gstin").empty();
}

// An empty state falls back to the state named by the GSTIN's first two characters, then to
// kDefaultProfileState.
std::string bizStateOrDefault(const json& profile) {
    std::string state = bizField(profile, "state");
    if (!state.empty()) return state;
    const std::string gstin = bizField(profile, "gstin");
    if (gstin.size() >= 2) {
        std::string fromCode = validatorStateName(std::string_view(gstin).substr(0, 2));
        if (!fromCode.empty()) return fromCode;
    }
    return kDefaultProfileState;
}

json bizProfileFromForm(const json& form, const json& stored) {
    const json old = stored.is_object() ? stored : json::object();
    json p = json::object();
    for (const auto& f : bizFormFields()) {
        const std::string v = bizField(form, f);
        // Every form field is written even when empty, so clearing a field on the form clears it
        // in the record; `address` and `pincode` get the same value so they never disagree with
        // `addr` and `pin`.
        p[f] = v;
        if (f == "addr") p["address"] = v;
        if (f == "pin") p["pincode"] = v;
        // bizNature is settled at the `cin` step: the form's array wins, then the stored one, else
        // an empty array.
        if (f == "cin") {
            // The nature-of-business keys are ticked on another panel; the form may carry them too.
            if (form.is_object() && form.contains("bizNature") && form["bizNature"].is_array())
                p["bizNature"] = form["bizNature"];
            else if (old.contains("bizNature") && old["bizNature"].is_array())
                p["bizNature"] = old["bizNature"];
            else
                p["bizNature"] = json::array();
        }
    }
    // Whatever else the stored profile holds stays.
    for (auto it = old.begin(); it != old.end(); ++it)
        if (!p.contains(it.key())) p[it.key()] = it.value();
    // The name aliases are not written above, so stored businessName, legalName or tradeName
    // values survive the merge and bizField falls back to them when the form's name is empty.
    return p;
}

Notice bizSavedNotice(const json& profile) {
    const std::string name = bizField(profile, "name");
    const std::string addr = bizField(profile, "addr");
    const std::string pin = bizField(profile, "pin");
    std::string text = "✅ Saved: ";
    text += name.empty() ? "⚠️ NAME EMPTY — fill company name field" : name;
    text += addr.empty() ? " | ⚠️ ADDRESS EMPTY" : " | Addr ✓";
    text += pin.empty() ? " | ⚠️ PIN EMPTY" : " | PIN: " + pin;
    // The notice is a warning only when the name is empty; a missing address or PIN is flagged in
    // the text but still reports success.
    return {text, name.empty() ? "warn" : "success", 6000};
}

json bizLoadToForm(const json& profile) {
    json form = json::object();
    // The state shown is the derived one, so the form never opens with a blank state.
    for (const auto& f : bizFormFields()) form[f] = f == "state" ? bizStateOrDefault(profile) : bizField(profile, f);
    json nature = json::array();
    if (profile.is_object() && profile.contains("bizNature") && profile["bizNature"].is_array())
        nature = profile["bizNature"];
    form["bizNature"] = nature;
    return form;
}

json bizGetActive(const json& profile, std::string_view businessId) {
    // Unlike bizLoadToForm, `state` here is the stored value with no default, and `profile` echoes
    // the whole record.
    const json p = profile.is_object() ? profile : json::object();
    return {{"businessId", std::string(businessId)},
            {"name", bizField(p, "name")},
            {"gstin", bizField(p, "gstin")},
            {"pan", bizField(p, "pan")},
            {"address", bizField(p, "addr")},
            {"city", bizField(p, "city")},
            {"state", bizField(p, "state")},
            {"pin", bizField(p, "pin")},
            {"email", bizField(p, "email")},
            {"profile", p}};
}

bool isFilingStaffRole(std::string_view role) {
    for (const char* r : {"return_preparer", "admin", "super_admin", "superuser", "l3_filer", "l2_validator",
                          "l1_operator"})
        if (role == r) return true;
    return false;
}

SellerFill bizAutoFillSeller(const json& profile, std::string_view role, const json* reg) {
    SellerFill out;
    out.profileSet = bizProfileSet(profile);
    out.seller = json::object();
    out.bank = json::object();
    // An unset profile gives blank seller and bank blocks with the same keys, and warns only
    // sessions outside the filing staff roles.
    if (!out.profileSet) {
        for (const char* f : {"name", "gstin", "addr", "city", "pin", "state", "phone", "email"}) out.seller[f] = "";
        for (const char* f : {"bank", "acc", "ifsc", "upi"}) out.bank[f] = "";
        if (!isFilingStaffRole(role)) out.notices.push_back({kProfileNotSet, "warn", 5000});
        return out;
    }
    // A missing address warns but the fill goes on.
    if (bizField(profile, "addr").empty()) out.notices.push_back({kProfileAddressMissing, "warn", 5000});
    for (const char* f : {"name", "gstin", "addr", "city", "pin"}) out.seller[f] = bizField(profile, f);
    out.seller["state"] = bizStateOrDefault(profile);
    for (const char* f : {"phone", "email"}) out.seller[f] = bizField(profile, f);
    for (const char* f : {"bank", "acc", "ifsc", "upi"}) out.bank[f] = bizField(profile, f);
    // A registration's non-empty GSTIN and state override the profile's, so a sale from a branch
    // registration shows that branch's number.
    if (reg && reg->is_object()) {
        const std::string g = trimmedText(*reg, "gstin");
        if (!g.empty()) out.seller["gstin"] = g;
        const std::string s = trimmedText(*reg, "state");
        if (!s.empty()) out.seller["state"] = s;
    }
    return out;
}

json bizFillSelfFields(const json& profile, std::string_view userBusinessName, std::string_view userName,
                       std::string_view userGstin) {
    json out = json::object();
    auto put = [&](const char* slot, const std::string& v) {
        // Empty values are left out, so the result holds only the slots that have something to
        // fill.
        if (!v.empty()) out[slot] = v;
    };
    if (!bizProfileSet(profile)) {
        const std::string biz = trim(userBusinessName);
        // Without a profile, the user's business name is used, else the user's own name.
        put("name", biz.empty() ? trim(userName) : biz);
        put("gstin", trim(userGstin));
        return out;
    }
    put("name", bizField(profile, "name"));
    put("gstin", bizField(profile, "gstin"));
    std::string addr;
    // Joins the non-empty parts with ", ": "12 Road", "", "KA", "560001" gives "12 Road, KA,
    // 560001"; the state here is the stored one with no default.
    for (const char* part : {"addr", "city", "state", "pin"}) {
        const std::string v = bizField(profile, part);
        if (v.empty()) continue;
        if (!addr.empty()) addr += ", ";
        addr += v;
    }
    put("addr", addr);
    for (const char* f : {"city", "state", "pin", "phone", "email", "pan", "cin"}) put(f, bizField(profile, f));
    return out;
}

// ---- GST registrations ---------------------------------------------------------------------

bool multiGstGranted(const platform::Scope& scope, const json& usersMap) {
    // Nobody signed in has no registrations; agent mode looks up the client by owner_id,
    // book-owning roles by e-mail, and every other role is granted.
    if (!scope.user) return false;
    if (scope.agentClientOwnerId) {
        const std::string owner = *scope.agentClientOwnerId;
        return grantsMultiGst(findUser(usersMap, [&](const json& r) { return trimmedText(r, "owner_id") == owner; }));
    }
    if (platform::ownsBooks(scope.user->role)) {
        const std::string email = toLower(trim(scope.user->email));
        // A book owner without an e-mail matches no record and is refused.
        if (email.empty()) return false;
        return grantsMultiGst(
            findUser(usersMap, [&](const json& r) { return toLower(trimmedText(r, "email")) == email; }));
    }
    return true;  // staff and administrators hold every module
}

bool kovaRegsOn(bool granted, const std::optional<std::string>& switchValue) {
    // The switch counts only as "1" after trimming; an absent switch is off.
    return granted && switchValue && trim(*switchValue) == "1";
}

std::string kovaRegStateCode(const json& reg) {
    const std::string g = trimmedText(reg, "gstin");
    // The first two characters of the trimmed GSTIN, or "" when it is shorter.
    return g.size() >= 2 ? g.substr(0, 2) : std::string();
}

std::string regDisplayName(const json& reg) { return firstNonEmpty(reg, {"tradeName", "state", "gstin"}); }

std::string regOptionLabel(const json& reg) { return regDisplayName(reg) + " · " + trimmedText(reg, "gstin"); }

std::string regSupplyingMessage(const json& reg) {
    return "Supplying from " + regDisplayName(reg) + " — GST worked out from this registration";
}

// Rows that are not objects or have a blank GSTIN are dropped; a `rows` value that is not an array
// saves zero registrations and still succeeds.
RegsSaveResult kovaSaveRegsForm(const json& rows, int64_t nowMs) {
    RegsSaveResult r;
    std::vector<json> kept;
    std::vector<std::string> typed;  // each kept row's GSTIN as entered (trimmed), for the messages
    if (rows.is_array()) {
        for (const auto& row : rows) {
            if (!row.is_object()) continue;
            const std::string g = trimmedText(row, "gstin");
            if (g.empty()) continue;
            typed.push_back(g);
            // GSTIN and invoice prefix are stored uppercased; `isPrincipal` accepts whatever
            // truthy accepts.
            kept.push_back(json{{"id", trimmedText(row, "id")},
                                {"gstin", toUpper(g)},
                                {"state", trimmedText(row, "state")},
                                {"tradeName", trimmedText(row, "tradeName")},
                                {"invPrefix", toUpper(trimmedText(row, "invPrefix"))},
                                {"isPrincipal", truthy(row, "isPrincipal")}});
        }
    }
    std::set<std::string> seen;
    for (size_t i = 0; i < kept.size(); ++i) {
        // Compared after uppercasing, so the same GSTIN typed in two cases is a duplicate; the
        // message quotes the later row as typed and returns without setting `ok` or `regs`.
        if (!seen.insert(kept[i]["gstin"].get<std::string>()).second) {
            r.notice = {"⚠️ " + typed[i] + " is entered twice. Each registration must be unique.", "warn", 4000};
            return r;
        }
    }
    // Duplicates are checked first, so a list with both faults reports only the duplicate; the
    // length is counted in characters of the trimmed text.
    for (size_t i = 0; i < kept.size(); ++i) {
        if (charCount(typed[i]) != 15) {
            r.notice = {"⚠️ A GSTIN must be 15 characters. Check " + typed[i], "warn", 4000};
            return r;
        }
    }
    // Exactly one principal place of business.
    bool principal = false;
    for (auto& reg : kept) {
        // The first row marked principal keeps the mark and every later one loses it; with none
        // marked the first row becomes principal.
        if (reg["isPrincipal"].get<bool>() && !principal) principal = true;
        else reg["isPrincipal"] = false;
    }
    if (!principal && !kept.empty()) kept.front()["isPrincipal"] = true;
    // Ids stay; new rows (and a repeated id) get "G" + the time, kept unique within the list.
    std::set<std::string> ids;
    // With nowMs 1000, two rows without ids become "G1000" and "G1001"; a repeated id keeps its
    // first row and the later copy gets a new id.
    int64_t next = nowMs;
    for (auto& reg : kept) {
        std::string id = reg["id"].get<std::string>();
        if (id.empty() || ids.count(id)) {
            do id = "G" + std::to_string(next++);
            while (ids.count(id));
            reg["id"] = id;
        }
        ids.insert(id);
    }
    for (auto& reg : kept) r.regs.push_back(std::move(reg));
    const size_t n = r.regs.size();
    r.ok = true;
    // "registration" is plural unless exactly one was saved.
    r.notice = {"✓ " + std::to_string(n) + " GST registration" + (n == 1 ? "" : "s") + " saved", "success", 4000};
    return r;
}

std::optional<json> kovaActiveReg(bool on, const json& regs, std::string_view chosenId, std::string_view branchId,
                                  const json& branches) {
    // With the gate off or no registrations there is none in force.
    if (!on || !regs.is_array() || regs.empty()) return std::nullopt;
    // The order is: the chosen id, then the registration the branch points to by `regId`, then the
    // principal, then the first object row.
    if (const json* r = findById(regs, trim(chosenId))) return *r;
    if (const json* b = findById(branches, trim(branchId)))
        if (const json* r = findById(regs, trimmedText(*b, "regId"))) return *r;
    for (const auto& r : regs)
        if (r.is_object() && truthy(r, "isPrincipal")) return r;
    for (const auto& r : regs)
        if (r.is_object()) return r;
    return std::nullopt;
}

// ---- Over the request context --------------------------------------------------------------

std::optional<std::string> bizProfileKeyFor(const platform::RequestContext& ctx) {
    // No key from the context means the session has no profile to read or write.
    auto k = ctx.bizProfileKey();
    if (!k) return std::nullopt;
    const auto& u = ctx.ws.user();
    // A staff key is made of the login's e-mail or name; without either there is no identity to key on.
    if (u && !ctx.ws.agentMode() && !platform::ownsBooks(u->role) && u->email.empty() && u->name.empty())
        return std::nullopt;
    return k;
}

json bizGetProfile(const platform::RequestContext& ctx) {
    // Without a key the profile reads as an empty object.
    if (!bizProfileKeyFor(ctx)) return json::object();
    return ctx.readBizProfile();
}

bool bizSaveProfile(platform::RequestContext& ctx, const json& profile) {
    if (!bizProfileKeyFor(ctx)) {
        ctx.effects.toast(kSignInBeforeProfileSave, 4000, "warn");
        return false;
    }
    // A profile that is not an object is saved as an empty one.
    return ctx.writeBizProfile(profile.is_object() ? profile : json::object());
}

std::optional<json> bizSaveFromForm(platform::RequestContext& ctx, const json& form) {
    if (!bizProfileKeyFor(ctx)) {
        ctx.effects.toast(kSignInBeforeProfileSave, 4000, "warn");
        return std::nullopt;
    }
    // The form is merged over the stored record, saved, and toasted; a failed write returns
    // nullopt without the saved notice.
    json profile = bizProfileFromForm(form, bizGetProfile(ctx));
    if (!bizSaveProfile(ctx, profile)) return std::nullopt;
    const Notice n = bizSavedNotice(profile);
    ctx.effects.toast(n.text, n.ms, n.type);
    return profile;
}

bool multiGstGrantedNow(const platform::RequestContext& ctx) {
    json users = json::object();
    try {
        if (auto text = ctx.txn.get(ctx.browserKey(platform::keys::kUsers))) users = parseJson(*text);
    } catch (const std::exception&) {
        // An empty map still grants staff, since multiGstGranted returns true for them without
        // reading it.
        users = json::object();  // an unreadable cache grants nothing
    }
    return multiGstGranted(ctx.ws.scope(), users);
}

bool kovaRegsOnNow(const platform::RequestContext& ctx) {
    // Both the grant and the stored switch must allow registrations.
    return kovaRegsOn(multiGstGrantedNow(ctx), ctx.getText(platform::keys::kMultiGstin));
}

json kovaGetRegs(const platform::RequestContext& ctx) { return ctx.getList(platform::keys::kGstRegs); }

std::optional<json> kovaActiveRegNow(const platform::RequestContext& ctx, std::string_view chosenId,
                                     std::string_view branchId) {
    if (!kovaRegsOnNow(ctx)) return std::nullopt;
    // The branch list is read only when a branch id is given.
    const json branches = trim(branchId).empty() ? json::array() : ctx.getList(platform::keys::kCcBranches);
    // The gate was checked just above, so it is passed as on.
    return kovaActiveReg(true, kovaGetRegs(ctx), chosenId, branchId, branches);
}

}  // namespace kovira::sales
