// Printed documents: the invoice preview, print and PDF windows' markup, a saved invoice's PDF, the
// generic document of the other forms, the brand settings of the printout (accent colour, logo,
// signature, ship-to block) and the e-mail of an invoice. The page opens the windows and the print
// dialog; the markup comes from here, every text escaped.
#include "sales/print_api.hpp"

#include "common/text.hpp"
#include "platform/api_router.hpp"
#include "platform/profile.hpp"
#include "platform/refusals.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "sales/invoice.hpp"
#include "sales/invoice_mail.hpp"
#include "sales/invoice_render.hpp"
#include "sales/invoice_save.hpp"

namespace kovira::platform {

namespace {

using namespace kovira::sales;

// Older per-image keys, moved into the invoice settings when the settings are shown.
constexpr std::string_view kInvBrandLogo = "inv_brand_logo";
// These are the older image keys: imageOf falls back to them, and the settings routes delete them
// once the settings hold an image.
constexpr std::string_view kInvBrandESign = "inv_brand_esign";

// Refusal texts for an empty generic export and for a saved invoice that cannot be found.
constexpr const char* kNothingToExport = "Nothing to export — fill the form first";
constexpr const char* kInvoiceMissing = "Invoice not found — try re-opening the client in agent mode, then Open again";

// A stored value that is not an object reads as an empty object, so callers can assign fields to
// the result directly.
json brandSettings(const RequestContext& ctx) {
    json s = ctx.get(keys::kInvBrandSettings, json::object());
    return s.is_object() ? s : json::object();
}

// A plain-text key that an older version may have stored as JSON text.
std::string textKey(const RequestContext& ctx, std::string_view key) {
    // A value wrapped in double quotes is parsed as a JSON string, so "\"#1a2b3c\"" reads as
    // #1a2b3c. If parsing fails, the trimmed text is kept with its quotes.
    std::string v = trim(ctx.getText(key).value_or(""));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        try {
            v = parseJson(v).get<std::string>();
        } catch (const std::exception&) {
        }
    }
    return v;
}

std::string storedColor(const RequestContext& ctx) { return textKey(ctx, keys::kInvColor); }

// The settings field wins; the legacy key is read only when that field is empty. The result is
// returned only when it is a valid image data URL, otherwise "" is returned, so a malformed stored
// image never reaches the markup.
std::string imageOf(const RequestContext& ctx, const json& settings, const char* field, std::string_view legacy) {
    std::string v = strField(settings, field);
    if (v.empty()) v = textKey(ctx, legacy);
    return invImageDataUrlValid(v) ? v : "";
}

// A missing or null setting means on; any other value goes through flagValue with true as its
// default.
bool showShipAlways(const json& settings) {
    auto it = settings.find("showShipAlways");
    return it == settings.end() || it->is_null() || flagValue(*it, true);
}

// The saved invoice that carries the e-invoice fields of `number` (looked up by identity: a saved
// invoice's identity is its number unless it was saved without one).
json einvoiceOf(RequestContext& ctx, const json& record) {
    // Tries the record's identity first, then its number. A hit is discarded unless its number
    // equals the record's number (trimmed, case-insensitive), so a record cannot pick up another
    // invoice's IRN. Returns null when nothing matches.
    std::optional<json> saved;
    for (const std::string& key : {trim(strField(record, "id")), trim(strField(record, "invNo"))}) {
        if (key.empty() || saved) continue;
        saved = ctx.listGet(keys::kInvSavedList, key);
        if (saved && toUpper(trim(strField(*saved, "invNo"))) != toUpper(trim(strField(record, "invNo")))) saved.reset();
    }
    if (!saved) return nullptr;
    return json{{"irn", strField(*saved, "irn")},
                {"ackNo", strField(*saved, "ackNo")},
                {"ackDt", strField(*saved, "ackDt")},
                {"signedQR", strField(*saved, "signedQR")}};
}

// An empty theme gives the default; otherwise the id of the theme that invTheme returns for the
// name is used. Colour, images and the ship-to flag always come from the store, never from the
// body.
InvRenderOptions renderOptions(RequestContext& ctx, const json& body) {
    InvRenderOptions o;
    const std::string theme = strField(body, "theme");
    o.theme = theme.empty() ? kInvDefaultTheme : invTheme(theme).id;
    o.color = invColorOrDefault(storedColor(ctx));
    const json settings = brandSettings(ctx);
    o.logo = imageOf(ctx, settings, "logo", kInvBrandLogo);
    o.esign = imageOf(ctx, settings, "esign", kInvBrandESign);
    o.showShipAlways = showShipAlways(settings);
    return o;
}

// Every settings route answers with this state. The images pass through imageOf, so only valid
// data URLs are sent back.
json brandState(RequestContext& ctx) {
    json themes = json::array();
    for (const auto& th : invThemes())
        themes.push_back(json{{"id", th.id}, {"label", th.label}, {"accent", th.accent}, {"background", th.background}});
    const json settings = brandSettings(ctx);
    return json{{"themes", std::move(themes)},
                {"swatches", invColorSwatches()},
                {"color", invColorOrDefault(storedColor(ctx))},
                {"defaultColor", kInvDefaultColor},
                {"logo", imageOf(ctx, settings, "logo", kInvBrandLogo)},
                {"esign", imageOf(ctx, settings, "esign", kInvBrandESign)},
                {"showShipAlways", showShipAlways(settings)}};
}

// An image found only under its older key moves into the settings; one already there is kept.
void migrateLegacyImages(RequestContext& ctx) {
    // A legacy image is copied only when the settings field is empty and the image is valid. The
    // legacy key is deleted whenever the settings hold an image afterwards, so an invalid legacy
    // image with nothing to replace it stays where it is. The settings are written only if
    // something was copied.
    json settings = brandSettings(ctx);
    bool changed = false;
    for (auto [field, legacy] : {std::pair{"logo", kInvBrandLogo}, std::pair{"esign", kInvBrandESign}}) {
        const std::string old = textKey(ctx, legacy);
        if (old.empty()) continue;
        if (trim(strField(settings, field)).empty() && invImageDataUrlValid(old)) {
            settings[field] = old;
            changed = true;
        }
        if (trim(strField(settings, field)).empty()) continue;  // nothing better to keep: leave the old copy
        ctx.remove(legacy);
    }
    if (changed && !ctx.set(keys::kInvBrandSettings, settings)) throw ApiError(500, "not_saved", kNotSaved);
}

// Any kind other than "logo" or "esign" is answered with 400.
InvImageKind imageKind(RequestContext&, const json& body) {
    const std::string k = strField(body, "kind");
    if (k == "logo") return InvImageKind::Logo;
    if (k == "esign") return InvImageKind::ESign;
    throw ApiError(400, "bad_request", "Send \"kind\" as \"logo\" or \"esign\".");
}

json printed(const std::string& html, const std::string& title) {
    return json{{"html", html}, {"title", title}};
}

// A direct lookup by key comes first; failing that, findInvoiceForEdit searches the whole list,
// and a negative index means no match.
std::optional<json> savedInvoice(RequestContext& ctx, const std::string& key) {
    if (key.empty()) return std::nullopt;
    if (auto rec = ctx.listGet(keys::kInvSavedList, key)) return rec;
    const json saved = ctx.getList(keys::kInvSavedList);
    const long i = findInvoiceForEdit(saved, key);
    if (i < 0) return std::nullopt;
    return saved[static_cast<size_t>(i)];
}

}  // namespace

std::string invoicePreviewHtml(RequestContext& ctx, const json& body, const json& record) {
    InvRenderOptions o = renderOptions(ctx, body);
    o.einvoice = einvoiceOf(ctx, record);
    return invRenderRecord(record, bizGetProfile(ctx), o);
}

// inv/calc is looked up once, at registration, so it must already be registered by then; otherwise
// print/invoice answers 501 on every call.
void registerPrintApi(ApiRouter& r) {
    // The calculation of the form, as the live preview has it: the print and PDF windows of the current
    // form show exactly the preview's markup.
    const ApiHandler* calc = r.find("POST", "inv/calc");

    // This route has read access yet can still write the store, because showing the settings runs
    // the image migration first.
    r.post("print/brand", Access::Read, [](RequestContext& ctx, const json&) {
        migrateLegacyImages(ctx);
        return brandState(ctx);
    });

    r.post("print/color", Access::Write, [](RequestContext& ctx, const json& body) {
        // Removing the key makes invColorOrDefault fall back to the default colour.
        if (body.contains("reset") && flagValue(body["reset"], false)) {
            if (!ctx.remove(keys::kInvColor)) throw ApiError(500, "not_saved", kNotSaved);
            ctx.effects.toast("↺ Reset to default invoice colour", 3000);
            return brandState(ctx);
        }
        const std::string c = trim(strField(body, "color"));
        if (!invColorValid(c)) throw ApiError(400, "bad_colour", "Choose a colour as #RRGGBB.");
        // The colour is stored in lower case: "#1A2B3C" is saved as "#1a2b3c".
        if (!ctx.setText(keys::kInvColor, toLower(c))) throw ApiError(500, "not_saved", kNotSaved);
        ctx.effects.toast("✅ Invoice color updated — applies to new invoices", 3000, "success");
        return brandState(ctx);
    });

    r.post("print/image", Access::Write, [](RequestContext& ctx, const json& body) {
        const InvImageKind kind = imageKind(ctx, body);
        const std::string url = strField(body, "dataUrl");
        // A non-empty reason from invImageRefusal refuses the upload with 400 and shows that
        // reason.
        if (std::string why = invImageRefusal(kind, url); !why.empty()) refuse(ctx, 400, "bad_image", why, 4000);
        json settings = brandSettings(ctx);
        const bool logo = kind == InvImageKind::Logo;
        settings[logo ? "logo" : "esign"] = url;
        if (!ctx.set(keys::kInvBrandSettings, settings)) throw ApiError(500, "not_saved", kNotSaved);
        // The legacy key is dropped so that a later empty settings field cannot bring the old
        // image back through imageOf's fallback.
        ctx.remove(logo ? kInvBrandLogo : kInvBrandESign);
        ctx.effects.toast(logo ? "✅ Logo saved — synced to your account, appears on all invoices"
                               : "✅ E-signature saved — synced to your account, appears on all invoices",
                          3000, "success");
        return brandState(ctx);
    });

    r.post("print/image-remove", Access::Write, [](RequestContext& ctx, const json& body) {
        const bool logo = imageKind(ctx, body) == InvImageKind::Logo;
        json settings = brandSettings(ctx);
        // Here too the legacy copy is deleted; otherwise imageOf would show it again after the
        // removal.
        settings.erase(logo ? "logo" : "esign");
        if (!ctx.set(keys::kInvBrandSettings, settings)) throw ApiError(500, "not_saved", kNotSaved);
        ctx.remove(logo ? kInvBrandLogo : kInvBrandESign);
        ctx.effects.toast(logo ? "Logo removed" : "Signature removed", 2500);
        return brandState(ctx);
    });

    r.post("print/ship-always", Access::Write, [](RequestContext& ctx, const json& body) {
        json settings = brandSettings(ctx);
        // A body without "on" turns the setting off; the default of true applies only when "on" is
        // present but unreadable.
        settings["showShipAlways"] = body.contains("on") && flagValue(body["on"], true);
        if (!ctx.set(keys::kInvBrandSettings, settings)) throw ApiError(500, "not_saved", kNotSaved);
        return brandState(ctx);
    });

    // invPrint / invDownloadPDF: the current form in the chosen theme.
    r.post("print/invoice", Access::Read, [calc](RequestContext& ctx, const json& body) {
        if (!calc) throw ApiError(501, "not_available", "The invoice calculation is not available.");
        // The form goes through the same calculation as the live preview, and its preview markup
        // is returned unchanged, so the printout matches what was shown.
        const json out = (*calc)(ctx, body);
        const json& rec = out["invoice"];
        return json{{"html", out.value("preview", "")}, {"title", invPrintTitle(rec)}, {"pdfTitle", invPdfTitle(rec)}};
    });

    // invPrintSaved: a saved invoice rendered from its record; the form is left as it is.
    r.post("print/saved", Access::Read, [](RequestContext& ctx, const json& body) {
        // The identity is tried first and the number is used only when no identity is sent.
        std::string key = trim(strField(body, "id"));
        if (key.empty()) key = trim(strField(body, "invNo"));
        const auto rec = savedInvoice(ctx, key);
        if (!rec) refuse(ctx, 404, "not_found", kInvoiceMissing, 4000);
        InvRenderOptions o = renderOptions(ctx, body);
        // The e-invoice fields come straight from the saved record; no lookup by number is needed
        // as in the preview.
        o.einvoice = json{{"irn", strField(*rec, "irn")},
                          {"ackNo", strField(*rec, "ackNo")},
                          {"ackDt", strField(*rec, "ackDt")},
                          {"signedQR", strField(*rec, "signedQR")}};
        const std::string html = invRenderRecord(*rec, bizGetProfile(ctx), o);
        return json{{"html", html}, {"title", invPrintTitle(*rec)}, {"pdfTitle", invPdfTitle(*rec)}};
    });

    // genericPDF: the titled document of another form.
    r.post("print/generic", Access::Read, [](RequestContext& ctx, const json& body) {
        // The request must carry a non-empty "blocks" array; anything else is refused with 400 as
        // nothing to export.
        const bool hasBlocks = body.contains("blocks") && body["blocks"].is_array() && !body["blocks"].empty();
        if (!hasBlocks) refuse(ctx, 400, "nothing_to_export", kNothingToExport, 3000, "warn");
        // The title falls back from fileName to title to "Document".
        std::string title = trim(strField(body, "fileName"));
        if (title.empty()) title = trim(strField(body, "title"));
        if (title.empty()) title = "Document";
        return printed(genericDocumentHtml(body), title);
    });

    // invEmailInvoice: the dialog's first subject and message, from the form.
    r.post("print/email-draft", Access::Read, [](RequestContext& ctx, const json& body) {
        json profile = bizGetProfile(ctx);
        InvoiceBuildOptions opt;
        // The build takes its time from the workspace clock.
        opt.nowMs = ctx.ws.clock().nowMs();
        InvoiceBuild b;
        // Invalid form input becomes a 400 carrying the builder's own text.
        try {
            b = buildInvoice(body, profile, opt);
        } catch (const InvoiceInputError& e) {
            throw ApiError(400, "bad_request", e.what());
        }
        const InvEmailDraft d = invEmailDraft(b.record, b.result);
        return json{{"to", d.to}, {"subject", d.subject}, {"message", d.message}};
    });

    // invSendEmail: through the server's sender; without one, into the outbox.
    r.post("print/email-send", Access::Read, [](RequestContext& ctx, const json& body) {
        const std::string to = trim(strField(body, "to"));
        // The address is checked before any mailer is created.
        if (!invEmailAddressValid(to)) refuse(ctx, 400, "bad_address", kInvEmailInvalid, 3000, "warn");
        cloud::OutboxMailer outbox(ctx.ws.outboxDir, ctx.ws.clock());
        const InvMailResult res = invSendEmail(outbox, true, to, strField(body, "subject"), strField(body, "message"));
        // A send error is refused with 502 and the mailer's toast text. Otherwise the toast is a
        // success when sent and a warning when the mail was only queued.
        if (!res.error.empty()) refuse(ctx, 502, "mail_failed", res.toast, 6000);
        ctx.effects.toast(res.toast, 6000, res.sent ? "success" : "warn");
        return json{{"sent", res.sent}, {"queued", res.queued}, {"message", res.toast}};
    });
}

}  // namespace kovira::platform
