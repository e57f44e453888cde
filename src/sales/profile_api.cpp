// The business profile, the supplying GST registrations and the invoice numbering settings.
//
// Every action is POST /api/<route> with a JSON body (header X-Kovira-Request: 1). The identity, and so
// every key read or written, comes from the session's workspace, never from the body. Messages reach the
// page as `effects` (toasts); a refusal is also an HTTP error {"error":{"code","message"}} whose message is
// the same text.
//
//   biz/profile        {}                          -> {profile, form, canSave}
//                      profile: the stored record ({} when there is none or nobody is signed in);
//                      form: the settings form's values (state defaulted); canSave: a profile key exists.
//   biz/save           {name, gstin, gstUsername, addr, city, pin, state, phone, email, bank, acc, ifsc,
//                       upi, pan, cin, bizHsn[, bizNature]}
//                                                  -> {saved:true, profile, form} + "✅ Saved: …" toast;
//                      nobody signed in: 403 sign_in_required, "⚠ Sign in before saving a business profile."
//                      A 15-character GSTIN decides the state: an empty state is filled from it, a known
//                      state of another code is refused (400 state_mismatch).
//   biz/active         {}                          -> {businessId, name, gstin, pan, address, city, state, pin,
//                                                      email, profile}   (report headers)
//   biz/seller         {regId?, branchId?}         -> {profileSet, seller:{name, gstin, addr, city, pin, state,
//                                                      phone, email}, bank:{bank, acc, ifsc, upi}, reg}
//                      the invoice's seller block; the active registration's GSTIN and state stand in for
//                      the profile's; warnings as toasts.
//   biz/self           {}                          -> {fields:{name, gstin, addr, city, state, pin, phone, email,
//                                                      pan, cin}}  (non-empty values only)
//   biz/regs           {regId?, branchId?}         -> {granted, on, regs, activeId, options:[{id, label,
//                                                      principal}]}
//   biz/regs-switch    {on}                        -> the same as biz/regs + the switch's toast;
//                      without the firm's grant: 403 not_granted.
//   biz/regs-save      {rows:[{id?, gstin, state, tradeName, invPrefix, isPrincipal}]}
//                                                  -> the same as biz/regs + "✓ n GST registration(s) saved";
//                      a duplicate or malformed GSTIN: 400 invalid_registrations; no grant: 403 not_granted.
//   biz/regs-select    {regId}                     -> {reg, seller:{gstin[, state]}, number}
//                      + "Supplying from …" toast; number is the next invoice number in the registration's
//                      series; an unknown registration or the feature off: 404 no_registration.
//   inv/settings       {regId?, branchId?}         -> {form:{prefix, nextSeq, padding, includeFY}, next,
//                                                      warning}
//   inv/settings-preview {prefix, nextSeq, padding, includeFY, regId?, branchId?}
//                                                  -> {next, warning}   (nothing is stored)
//   inv/settings-save  {prefix, nextSeq, padding, includeFY}
//                                                  -> {form, next, warning} + "✅ Invoice settings saved — next
//                                                      number: …" toast
//   inv/next-number    {regId?, branchId?}         -> {number}
//
// `warning` is "" or the notice that the pattern gives numbers longer than the portal's 16 characters.
#include "platform/api_router.hpp"
#include "platform/refusals.hpp"
#include "platform/sec_log.hpp"
#include "platform/workspace.hpp"
#include "common/dates.hpp"
#include "common/text.hpp"
#include "gst/gst_state.hpp"
#include "platform/api_router.hpp"
#include "platform/profile.hpp"
#include "platform/sec_log.hpp"
#include "platform/workspace.hpp"
#include "sales/numbering.hpp"

namespace kovira::platform {

namespace {

using namespace kovira::sales;

std::string bodyText(const json& body, const char* key) { return trim(strField(body, key)); }

void notify(RequestContext& ctx, const Notice& n) { ctx.effects.toast(n.text, n.ms, n.type); }

Date today(const RequestContext& ctx) { return localDateFromMs(ctx.ws.clock().nowMs()); }

json storedSettings(const RequestContext& ctx) {
    json s = ctx.get(keys::kInvBrandSettings, json::object());
    return s.is_object() ? s : json::object();
}

std::string regPrefix(const std::optional<json>& reg) {
    return reg ? toUpper(trim(strField(*reg, "invPrefix"))) : std::string();
}

// The next invoice number of `settings` as the invoice form will number it (the registration's prefix
// in place of the series prefix). A derivation that fails falls back to the time-based number.
std::string nextNumber(RequestContext& ctx, const json& settings, const std::optional<json>& reg) {
    try {
        return invNextNumber(invGetSettings(settings, regPrefix(reg)), ctx.getList(keys::kInvSavedList), today(ctx));
    } catch (const std::exception& e) {
        ctx.kovaSwallowed("inv-next-number", e);
        return invFallbackNumber(ctx.ws.clock().nowMs());
    }
}

std::string patternWarning(RequestContext& ctx, const json& settings, const std::optional<json>& reg) {
    try {
        return invPatternWarning(invGetSettings(settings, regPrefix(reg)), ctx.getList(keys::kInvSavedList),
                                 today(ctx));
    } catch (const std::exception& e) {
        ctx.kovaSwallowed("inv-pattern", e);
        return {};
    }
}

json settingsForm(const json& settings) {
    const InvSeries s = invSeries(settings);
    const std::string storedPrefix = toUpper(trim(strField(settings, "prefix")));
    const std::string storedStart = trim(strField(settings, "nextSeq"));
    const std::string storedPad = trim(strField(settings, "padding"));
    return {{"prefix", storedPrefix.empty() ? s.prefix : storedPrefix},
            {"nextSeq", storedStart.empty() ? s.startSeq : storedStart},
            {"padding", (storedPad == "3" || storedPad == "4" || storedPad == "5") ? storedPad : "4"},
            {"includeFY", s.includeFY}};
}

json regsState(RequestContext& ctx, std::string_view chosenId = {}, std::string_view branchId = {}) {
    const bool granted = multiGstGrantedNow(ctx);
    const bool on = kovaRegsOn(granted, ctx.getText(keys::kMultiGstin));
    const json regs = kovaGetRegs(ctx);
    json options = json::array();
    for (const auto& r : regs) {
        if (!r.is_object()) continue;
        options.push_back({{"id", strField(r, "id")},
                           {"label", regOptionLabel(r)},
                           {"principal", r.value("isPrincipal", false) == true}});
    }
    std::optional<json> active = on ? kovaActiveRegNow(ctx, chosenId, branchId) : std::nullopt;
    return {{"granted", granted},
            {"on", on},
            {"regs", regs},
            {"activeId", active ? json(strField(*active, "id")) : json(nullptr)},
            {"options", options}};
}

void requireGrant(RequestContext& ctx) {
    if (!multiGstGrantedNow(ctx)) refuse(ctx, 403, "not_granted", kMultiGstNotGranted, 4000, "warn");
}

json onBizProfile(RequestContext& ctx, const json&) {
    const json profile = bizGetProfile(ctx);
    return json{{"profile", profile},
                {"form", bizLoadToForm(profile)},
                {"canSave", bizProfileKeyFor(ctx).has_value()}};
}

json onBizSave(RequestContext& ctx, const json& body) {
    json form = body.is_object() ? body : json::object();
    // The seller's state follows its GSTIN: an empty state is taken from it, a different one is refused
    // (it would print on every invoice under this GSTIN).
    const std::string gstin = toUpper(trim(strField(form, "gstin")));
    const std::string code = gstin.size() == 15 ? gstin.substr(0, 2) : std::string();
    const std::string gstinState = code.empty() ? std::string() : masterStateName(code);
    if (!gstinState.empty()) {
        const std::string state = trim(strField(form, "state"));
        const std::string stateCode = state.empty() ? std::string() : gstCode(state);
        if (state.empty()) {
            form["state"] = gstinState;
        } else if (!stateCode.empty() && stateCode != code) {
            refuse(ctx, 400, "state_mismatch",
                   "⚠️ State " + state + " does not match the GSTIN: " + gstin + " is registered in " +
                       gstinState + " (" + code + "). Choose " + gstinState + " or correct the GSTIN.", 4000, "warn");
        } else if (stateCode.empty()) {
            ctx.effects.toast("⚠️ State \"" + state + "\" is not a state name this system knows; the GSTIN " +
                                  gstin + " is registered in " + gstinState + ".",
                              6000, "warn");
        }
    }
    auto saved = bizSaveFromForm(ctx, form);
    if (!saved) {
        if (!bizProfileKeyFor(ctx))
            throw ApiError(403, "sign_in_required", kSignInBeforeProfileSave);
        throw ApiError(500, "not_saved", kNotSaved);
    }
    secLog(ctx, "settings_changed", json{{"section", "business_profile"}});
    return json{{"saved", true}, {"profile", *saved}, {"form", bizLoadToForm(*saved)}};
}

json onBizActive(RequestContext& ctx, const json&) {
    return bizGetActive(bizGetProfile(ctx), activeBusiness(ctx.ws.scope(), ctx.rawReader()));
}

json onBizSeller(RequestContext& ctx, const json& body) {
    const auto reg = kovaActiveRegNow(ctx, bodyText(body, "regId"), bodyText(body, "branchId"));
    const std::string role = ctx.ws.user() ? ctx.ws.user()->role : std::string();
    const SellerFill fill = bizAutoFillSeller(bizGetProfile(ctx), role, reg ? &*reg : nullptr);
    for (const auto& n : fill.notices) notify(ctx, n);
    return json{{"profileSet", fill.profileSet},
                {"seller", fill.seller},
                {"bank", fill.bank},
                {"reg", reg ? *reg : json(nullptr)}};
}

json onBizSelf(RequestContext& ctx, const json&) {
    const std::string name = ctx.ws.user() ? ctx.ws.user()->name : std::string();
    return json{{"fields", bizFillSelfFields(bizGetProfile(ctx), "", name, "")}};
}

json onBizRegs(RequestContext& ctx, const json& body) {
    return regsState(ctx, bodyText(body, "regId"), bodyText(body, "branchId"));
}

json onBizRegsSwitch(RequestContext& ctx, const json& body) {
    const bool on = body.value("on", false) == true;
    if (on) {
        requireGrant(ctx);
        if (!ctx.setText(keys::kMultiGstin, "1"))
            throw ApiError(500, "not_saved", kNotSaved);
        ctx.effects.toast(kMultiGstOn, 4000, "success");
    } else {
        if (!ctx.remove(keys::kMultiGstin))
            throw ApiError(500, "not_saved", kNotSaved);
        ctx.effects.toast(kMultiGstOff, 4000);
    }
    return regsState(ctx);
}

json onBizRegsSave(RequestContext& ctx, const json& body) {
    requireGrant(ctx);
    const RegsSaveResult res = kovaSaveRegsForm(body.contains("rows") ? body["rows"] : json::array(),
                                                ctx.ws.clock().nowMs());
    if (!res.ok) refuse(ctx, 400, "invalid_registrations", res.notice.text, 4000, "warn");
    if (!ctx.setList(keys::kGstRegs, res.regs))
        throw ApiError(500, "not_saved", kNotSaved);
    notify(ctx, res.notice);
    return regsState(ctx);
}

json onBizRegsSelect(RequestContext& ctx, const json& body) {
    const std::string id = bodyText(body, "regId");
    const auto reg = kovaRegsOnNow(ctx) && !id.empty() ? kovaActiveRegNow(ctx, id) : std::nullopt;
    if (!reg || strField(*reg, "id") != id)
        throw ApiError(404, "no_registration", "There is no such GST registration.");
    json seller = {{"gstin", strField(*reg, "gstin")}};
    if (const std::string st = trim(strField(*reg, "state")); !st.empty()) seller["state"] = st;
    ctx.effects.toast(regSupplyingMessage(*reg), 4000);
    return json{{"reg", *reg}, {"seller", seller}, {"number", nextNumber(ctx, storedSettings(ctx), reg)}};
}

json onInvSettings(RequestContext& ctx, const json& body) {
    const json stored = storedSettings(ctx);
    const auto reg = kovaActiveRegNow(ctx, bodyText(body, "regId"), bodyText(body, "branchId"));
    return json{{"form", settingsForm(stored)},
                {"next", nextNumber(ctx, stored, reg)},
                {"warning", patternWarning(ctx, stored, reg)}};
}

json onInvSettingsPreview(RequestContext& ctx, const json& body) {
    const json candidate = invSettingsFromForm(body, storedSettings(ctx));
    const auto reg = kovaActiveRegNow(ctx, bodyText(body, "regId"), bodyText(body, "branchId"));
    return json{{"next", nextNumber(ctx, candidate, reg)}, {"warning", patternWarning(ctx, candidate, reg)}};
}

json onInvSettingsSave(RequestContext& ctx, const json& body) {
    const json settings = invSettingsFromForm(body, storedSettings(ctx));
    if (!ctx.set(keys::kInvBrandSettings, settings))
        throw ApiError(500, "not_saved", kNotSaved);
    const auto reg = kovaActiveRegNow(ctx);
    const std::string next = nextNumber(ctx, settings, reg);
    secLog(ctx, "settings_changed", json{{"section", "invoice_numbering"}});
    ctx.effects.toast(invSettingsSavedMessage(next), 4000, "success");
    return json{{"form", settingsForm(settings)}, {"next", next}, {"warning", patternWarning(ctx, settings, reg)}};
}

json onInvNextNumber(RequestContext& ctx, const json& body) {
    const auto reg = kovaActiveRegNow(ctx, bodyText(body, "regId"), bodyText(body, "branchId"));
    return json{{"number", nextNumber(ctx, storedSettings(ctx), reg)}};
}

}  // namespace

void registerProfileApi(ApiRouter& r) {
    // ---- business profile ----------------------------------------------------------------------
    r.post("biz/profile", Access::Read, onBizProfile);
    r.post("biz/save", Access::Write, onBizSave);
    r.post("biz/active", Access::Read, onBizActive);
    r.post("biz/seller", Access::Read, onBizSeller);
    r.post("biz/self", Access::Read, onBizSelf);
    // ---- registrations -------------------------------------------------------------------------
    r.post("biz/regs", Access::Read, onBizRegs);
    r.post("biz/regs-switch", Access::Write, onBizRegsSwitch);
    r.post("biz/regs-save", Access::Write, onBizRegsSave);
    r.post("biz/regs-select", Access::Read, onBizRegsSelect);
    // ---- invoice numbering ---------------------------------------------------------------------
    r.post("inv/settings", Access::Read, onInvSettings);
    r.post("inv/settings-preview", Access::Read, onInvSettingsPreview);
    r.post("inv/settings-save", Access::Write, onInvSettingsSave);
    r.post("inv/next-number", Access::Read, onInvNextNumber);
}

}  // namespace kovira::platform
