#include "sales/invoice_save.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/text.hpp"
#include "gst/gst_state.hpp"
#include "sales/numbering.hpp"
#include "sales/register.hpp"

namespace kovira::sales {

namespace {

std::string upperTrim(std::string_view s) { return toUpper(trim(s)); }
std::string idOf(const json& rec) { return trim(strField(rec, "id")); }

std::string alnumUpper(std::string_view s) {
    std::string out;
    for (char c : s) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) out += c;
        else if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

const json* findById(const json& list, const std::string& id) {
    if (id.empty() || !list.is_array()) return nullptr;
    for (const auto& r : list)
        if (r.is_object() && idOf(r) == id) return &r;
    return nullptr;
}

SaveDecision refuse(SaveDecision d, std::string code, int status, std::string message, int ms = 5000) {
    d.status = SaveStatus::Refuse;
    d.code = std::move(code);
    d.httpStatus = status;
    d.message = std::move(message);
    d.ms = ms;
    return d;
}

}  // namespace

std::string hsnMissingNotice(const json& rows) {
    std::vector<std::string> names;
    if (rows.is_array())
        for (const auto& r : rows) {
            const std::string desc = trim(strField(r, "desc"));
            if (!desc.empty() && trim(strField(r, "hsn")).empty()) names.push_back(desc);
        }
    if (names.empty()) return {};
    std::string text = "HSN missing for: " + names[0];
    if (names.size() > 1) text += ", " + names[1];
    if (names.size() > 2) text += " +" + std::to_string(names.size() - 2) + " more";
    return text;
}

std::string requiredNotice(const json& record) {
    std::vector<std::string> missing;
    if (trim(strField(record, "invNo")).empty()) missing.push_back("Invoice Number");
    if (trim(strField(record, "invDate")).empty()) missing.push_back("Invoice Date");
    if (!record.contains("rows") || !record["rows"].is_array() || record["rows"].empty())
        missing.push_back("at least one item line");
    if (missing.empty()) return {};
    std::string text = "⚠️ Required: ";
    for (size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
    return text;
}

std::string filedMessage(const std::string& number) {
    return "🔒 Invoice " + number +
           " is marked FILED and cannot be edited. Issue a Credit/Debit Note for any correction.";
}

std::string savedMessage(const std::string& number, const std::string& booksNote) {
    return "💾 Invoice " + number + " saved successfully!" + booksNote;
}

void carryForward(json& record, const json& replaced) {
    if (!replaced.is_object()) return;
    static const std::unordered_set<std::string> own = [] {
        std::unordered_set<std::string> s;
        for (const auto& f : invoiceRecordFields()) s.insert(f);
        for (const auto& f : invoiceLegacyFields()) s.insert(f);
        return s;
    }();
    // The named fields of other operations first, in their order, then anything else they added.
    for (const auto& f : invoiceCarriedFields())
        if (auto it = replaced.find(f); it != replaced.end()) record[f] = *it;
    for (const auto& [k, v] : replaced.items())
        if (!own.count(k) && !record.contains(k)) record[k] = v;
    // What was paid stays paid; what is due follows the invoice's new figures.
    invRederivePayment(record);
}

SaveDecision invSaveDecide(const json& saved, const SaveInput& in) {
    SaveDecision d;
    const json& rec = in.record;
    const std::string number = trim(strField(rec, "invNo"));
    const std::string editingId = trim(in.editingId);

    // 1. The collected record: every amount a number, every date a date, the engine's figures finite.
    if (!in.problems.empty()) {
        std::string text;
        for (size_t i = 0; i < in.problems.size(); ++i) text += (i ? "\n" : "") + in.problems[i].text;
        return refuse(std::move(d), "invalid_input", 400, text);
    }
    if (!in.finite) return refuse(std::move(d), "amounts_too_large", 400, in.engineError);

    // 2. Stock: a sale beyond what is held is refused when the client keeps stock.
    if (!in.stockRefusal.empty()) return refuse(std::move(d), "stock_short", 409, in.stockRefusal, 10000);

    // 3. HSN: a notice only.
    if (std::string hsn = hsnMissingNotice(rec.value("rows", json::array())); !hsn.empty())
        d.warnings.push_back({hsn, "warn", 5000});

    // 4. Required fields, then the portal's length limit.
    if (std::string req = requiredNotice(rec); !req.empty()) return refuse(std::move(d), "required", 400, req);
    if (std::string len = invNumberLengthError(number); !len.empty())
        return refuse(std::move(d), "number_too_long", 400, len);

    // 5. Buyer GSTIN: required and valid on a business sale; only a warning on a consumer sale or export.
    const bool b2c = recordFlag(rec, "b2c");
    const bool isExport = recordFlag(rec, "isExport");
    const std::string buyerGstin = trim(strField(rec, "buyerGstin"));
    const GstinCheck g = validateGstin(buyerGstin);
    if (!b2c && !isExport) {
        if (buyerGstin.empty()) return refuse(std::move(d), "buyer_gstin_required", 400, kBuyerGstinRequired);
        if (!g.valid) return refuse(std::move(d), "buyer_gstin_invalid", 400, "Invalid buyer GSTIN: " + g.message);
    } else if (!buyerGstin.empty() && !g.valid) {
        d.warnings.push_back({"⚠️ " + g.message + " — verify before filing", "warn", 5000});
    }

    // 6. Filed lock: a filed invoice under this number, or the filed invoice being edited (renumbering it
    // must not get round the lock).
    const json* editing = findById(saved, editingId);
    if (editing && recordFlag(*editing, "filed")) {
        std::string no = trim(strField(*editing, "invNo"));
        return refuse(std::move(d), "filed", 409, filedMessage(no.empty() ? number : no), 7000);
    }
    const std::string wanted = upperTrim(number);
    if (saved.is_array())
        for (const auto& r : saved)
            if (r.is_object() && upperTrim(strField(r, "invNo")) == wanted && recordFlag(r, "filed"))
                return refuse(std::move(d), "filed", 409, filedMessage(number), 7000);

    // 7. A number another saved invoice holds is never taken over: only the invoice being edited may keep
    // its own number.
    if (SaveGuardResult guard = invSaveGuard(saved, number, editingId); !guard.ok)
        return refuse(std::move(d), "number_clash", 409, guard.message, 8000);

    // 8. A zero total asks first.
    if (displayedGrandValue(strField(rec, "grand")) == 0 && !in.confirmedZero) {
        d.status = SaveStatus::Ask;
        d.code = "confirm_zero_total";
        d.httpStatus = 200;
        d.message = kZeroTotalQuestion;
        return d;
    }

    // 9. The record to replace: the invoice being edited (by identity; after step 7 no other invoice can
    // hold this number). A new invoice takes its number as identity unless another record, the books or
    // the clear-all backup already use that identity, then a time-based one: an identity is never reused,
    // so a new invoice never takes over an earlier invoice's entry.
    d.record = rec;
    if (editing) {
        d.record["id"] = editingId;
        d.replaces = true;
        d.replacedPosted = recordFlag(*editing, "posted");
        carryForward(d.record, *editing);
    } else {
        std::string id = editingId.empty() ? trim(strField(rec, "id")) : editingId;
        if (id.empty()) id = number;
        for (int64_t ms = in.nowMs; findById(saved, id) || in.takenIds.count(id); ++ms)
            id = "INV-" + std::to_string(ms);
        d.record["id"] = id;
    }
    d.status = SaveStatus::Save;
    d.httpStatus = 200;
    d.message = savedMessage(number, d.replacedPosted ? kRepostNeeded : "");
    d.ms = 5000;
    return d;
}

long findInvoiceForEdit(const json& saved, const std::string& keyIn) {
    if (!saved.is_array()) return -1;
    const std::string key = trim(keyIn);
    if (key.empty()) return -1;
    const auto find = [&](auto pred) -> long {
        for (size_t i = 0; i < saved.size(); ++i)
            if (saved[i].is_object() && pred(saved[i])) return static_cast<long>(i);
        return -1;
    };
    long i = find([&](const json& r) { return strField(r, "id") == keyIn || idOf(r) == key; });
    if (i < 0) i = find([&](const json& r) { return upperTrim(strField(r, "invNo")) == toUpper(key); });
    if (i < 0) i = find([&](const json& r) { return toUpper(idOf(r)) == toUpper(key); });
    if (i < 0) {
        const std::string k = alnumUpper(key);
        if (!k.empty())
            i = find([&](const json& r) {
                return alnumUpper(strField(r, "id")) == k || alnumUpper(strField(r, "invNo")) == k;
            });
    }
    return i;
}

EditBanner editBanner(const json& rec) {
    EditBanner b;
    b.title = "✏️ Editing invoice " + trim(strField(rec, "invNo"));
    if (recordFlag(rec, "filed")) {
        b.state = "filed";
        b.stateText =
            "🔒 Filed & locked. Editing is blocked once filed in GSTR-1 — issue a Credit/Debit Note for corrections. "
            "(Unlock from History only if it was locked by mistake.)";
    } else if (recordFlag(rec, "posted")) {
        b.state = "posted";
        b.stateText =
            "📊 Posted to Accounts. Edit anything and click Save Changes — your books re-sync automatically (old "
            "entry reversed, new one posted).";
    } else {
        b.state = "draft";
        b.stateText = "💾 Saved. Not yet posted to accounts — edit freely and Save.";
    }
    return b;
}

std::string loadedMessage(const std::string& number) {
    return "✅ Invoice " + number + " loaded for editing — change anything, then Save Changes";
}

}  // namespace kovira::sales
