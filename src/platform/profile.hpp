#pragma once
// The business's own identity (the seller on sales documents, the buyer on purchase documents, the
// entity on reports) and its GST registrations under one PAN.
//
// The first half is pure: functions over the profile record, the registrations list and the signed-in
// scope. The second half reads and writes through the request context, whose profile accessors pick the
// key of the identity in force; nothing here ever falls back to another identity's profile.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "platform/store_keys.hpp"

namespace kovira::platform {
class RequestContext;
}

namespace kovira::sales {

inline constexpr const char* kSignInBeforeProfileSave = "⚠ Sign in before saving a business profile.";
inline constexpr const char* kDefaultProfileState = "Tamil Nadu";
inline constexpr const char* kProfileNotSet =
    "⚠️ Business Profile not set. Go to Settings → Business Profile and save your details.";
inline constexpr const char* kProfileAddressMissing =
    "⚠️ Address missing in Business Profile. Go to Settings → Business Profile and fill address.";
inline constexpr const char* kMultiGstNotGranted = "⚠️ Multiple GST registrations must be enabled by your advisor.";
inline constexpr const char* kMultiGstOn =
    "✓ Multiple GST registrations enabled — add each GSTIN below, then map your branches to them";
inline constexpr const char* kMultiGstOff = "Switched off — a single GSTIN applies to every document";

// A message for the page: a toast of `ms` milliseconds; type "", "success", "warn" or "error".
struct Notice {
    std::string text;
    std::string type;
    int ms = 4000;
};

// ---- The profile record --------------------------------------------------------------------

// The text fields of the settings form, in the order the record keeps them. The record also writes
// `address` beside `addr` and `pincode` beside `pin`, and keeps `bizNature` (a list) from elsewhere.
const std::vector<std::string>& bizFormFields();

// A field as readers see it: `address` stands in for `addr`, `pincode` for `pin`, and `businessName`,
// `legalName` or `tradeName` for `name`. Trimmed; "" when absent.
std::string bizField(const json& profile, std::string_view field);
// The profile names the business: it has a name or a GSTIN.
bool bizProfileSet(const json& profile);
// The state to show when none is stored: the state of the GSTIN's code when the GSTIN names one
// (so a Karnataka GSTIN never prints Tamil Nadu), else "Tamil Nadu".
std::string bizStateOrDefault(const json& profile);

// bizSaveFromForm, pure part: every form field trimmed, `addr`/`address` and `pin`/`pincode` written
// with the same value; fields the form does not carry (bizNature, ...) are kept from `stored`.
json bizProfileFromForm(const json& form, const json& stored);
// "✅ Saved: {name} | Addr ✓ | PIN: {pin}" with the warnings for what is empty; success with a name,
// else a warning; 6 seconds.
Notice bizSavedNotice(const json& profile);
// bizLoadToForm: every form field (empty ones as ""), the state defaulted as bizStateOrDefault().
json bizLoadToForm(const json& profile);

// bizGetActive: the summary report headers use.
json bizGetActive(const json& profile, std::string_view businessId);

// The roles that prepare and file returns see no "profile not set" warning on the invoice form.
bool isFilingStaffRole(std::string_view role);

// bizAutoFillSeller: the seller and bank blocks of the sales invoice. `reg` is the supplying
// registration when one is active: its GSTIN and state (when it has one) stand in for the profile's.
struct SellerFill {
    bool profileSet = false;
    json seller;  // name, gstin, addr, city, pin, state, phone, email
    json bank;    // bank, acc, ifsc, upi (empty values too, so nothing of an earlier profile survives)
    std::vector<Notice> notices;
};
SellerFill bizAutoFillSeller(const json& profile, std::string_view role, const json* reg = nullptr);

// bizFillSelfFields: the own-company slots of other forms (name, gstin, addr, city, state, pin, phone,
// email, pan, cin). Only non-empty values are given, so a form field is never cleared; `addr` joins the
// non-empty parts of address, city, state and PIN with ", ". Without a profile only the name (the user's
// business name, else name) and GSTIN slots are filled from the signed-in user.
json bizFillSelfFields(const json& profile, std::string_view userBusinessName, std::string_view userName,
                       std::string_view userGstin);

// ---- GST registrations ("gst_regs", "multi_gstin") -----------------------------------------

// The firm's grant of multiple registrations: staff have every module; a client login (and agent mode,
// which acts as the client) only when its entitlement in the users map has `modules.multigst` exactly
// true. Nobody signed in has no grant.
bool multiGstGranted(const platform::Scope& scope, const json& usersMap);
// kovaRegsOn: granted, and the business switched the feature on ("1").
bool kovaRegsOn(bool granted, const std::optional<std::string>& switchValue);

// The first two characters of the GSTIN; never stored.
std::string kovaRegStateCode(const json& reg);
// "{trade name, else state, else GSTIN}".
std::string regDisplayName(const json& reg);
// The selector's entry: "{trade name, else state, else GSTIN} · {GSTIN}".
std::string regOptionLabel(const json& reg);
// "Supplying from {…} — GST worked out from this registration".
std::string regSupplyingMessage(const json& reg);

// kovaSaveRegsForm: rows without a GSTIN are dropped; a GSTIN entered twice (upper case) or not 15
// characters long refuses the save; the first row becomes principal when none is, and only one stays
// principal. New rows get the id "G" + `nowMs` (made unique within the save).
struct RegsSaveResult {
    bool ok = false;
    Notice notice;  // the refusal, or "✓ {n} GST registration(s) saved"
    json regs = json::array();
};
RegsSaveResult kovaSaveRegsForm(const json& rows, int64_t nowMs);

// kovaActiveReg: none when the feature is off; else the document's chosen registration; else the
// registration of the chosen cost-centre branch (`regId` of the branch in `branches`); else the
// principal; else the first.
std::optional<json> kovaActiveReg(bool on, const json& regs, std::string_view chosenId = {},
                                  std::string_view branchId = {}, const json& branches = json::array());

// ---- Over the request context (the identity in force) --------------------------------------

// The profile key of the identity in force; nullopt with nobody signed in, and for a staff login
// without e-mail or name.
std::optional<std::string> bizProfileKeyFor(const platform::RequestContext& ctx);
// bizGetProfile: the stored profile, or {} without a key, without a profile, or when it is unreadable.
json bizGetProfile(const platform::RequestContext& ctx);
// bizSaveProfile: without a key the warning is shown and nothing is stored (false).
bool bizSaveProfile(platform::RequestContext& ctx, const json& profile);
// bizSaveFromForm: stores the trimmed form and adds the saved notice. nullopt when nothing was stored.
std::optional<json> bizSaveFromForm(platform::RequestContext& ctx, const json& form);

bool multiGstGrantedNow(const platform::RequestContext& ctx);
bool kovaRegsOnNow(const platform::RequestContext& ctx);
json kovaGetRegs(const platform::RequestContext& ctx);
// The active registration of a document: `chosenId` is its selector's choice, `branchId` the branch of
// its cost-centre bar.
std::optional<json> kovaActiveRegNow(const platform::RequestContext& ctx, std::string_view chosenId = {},
                                     std::string_view branchId = {});

}  // namespace kovira::sales
