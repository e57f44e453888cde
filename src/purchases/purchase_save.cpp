/*
 * Decides whether a submitted purchase bill form may be stored, and builds the record to store.
 * billSaveDecide keeps only described lines, recomputes the bill, and refuses on calculation
 * problems, a non-finite total or a number clash. It then builds the record with billRecord. An
 * edit keeps the edited bill's identity and carries over its foreign fields through
 * carryBillFields, while a new bill gets a fresh identity. billForForm turns a stored record back
 * into form fields and recovers the TDS choice, and the message helpers give the texts shown
 * around saving and deleting.
 */
#include "purchases/purchase_save.hpp"

#include <cmath>
#include <unordered_set>

#include "common/json_fields.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "sales/invoice_save.hpp"
#include "sales/numbering.hpp"

namespace kovira::purchases {

namespace {

std::string idOf(const json& rec) { return trim(strField(rec, "id")); }

// Returns a pointer into `list`, valid only while that list is unchanged. An empty id or a
// non-array list never matches.
const json* findById(const json& list, const std::string& id) {
    if (id.empty() || !list.is_array()) return nullptr;
    for (const auto& r : list)
        if (r.is_object() && idOf(r) == id) return &r;
    return nullptr;
}

// The fields the bill form owns; everything else on a saved bill was added by another operation.
const std::vector<std::string>& billFields() {
    // carryBillFields treats these names as the form's own, so a re-save always writes them fresh
    // and never keeps the old bill's values for them.
    static const std::vector<std::string> f = {
        "id",       "type",      "billNo",  "billDate", "dueDate",  "supInv",     "poRef",
        "vehicle",  "supName",   "supGstin", "supAddr", "supCity",  "supState",   "buyerName",
        "buyerGstin", "grand",   "rows",    "notes",    "itemType", "rcmOn",      "rcmCat",
        "rcmRate",  "tdsAmt",    "tdsSection", "paymentStatus", "savedAt"};
    return f;
}

// A line counts only when its description, as text or number, is not blank; a whitespace-only
// description drops the whole line.
bool described(const json& row) { return row.is_object() && !trim(textOrNumber(row, "desc")).empty(); }

// The form with only its described lines: what is stored is what is computed.
json describedOnly(const json& form) {
    // A non-object form becomes an empty object. The result always has a rows array, possibly
    // empty, so later `form["rows"]` reads are safe.
    json f = form.is_object() ? form : json::object();
    json rows = json::array();
    if (f.contains("rows") && f["rows"].is_array())
        for (const auto& r : f["rows"])
            if (described(r)) rows.push_back(r);
    f["rows"] = std::move(rows);
    return f;
}

// Keeps the computed result and any warnings already gathered, so a refusal still carries the HSN
// notice.
BillSaveDecision refused(BillSaveDecision d, std::string code, int status, std::string message) {
    d.ok = false;
    d.code = std::move(code);
    d.httpStatus = status;
    d.message = std::move(message);
    return d;
}

}  // namespace

const std::vector<std::string>& billUnits() {
    static const std::vector<std::string> u = {"KGS", "PCS", "BOX", "MTR", "NOS", "LTR"};
    return u;
}

const std::vector<std::string>& billGstRates() {
    static const std::vector<std::string> g = {"0", "5", "18", "12", "28"};
    return g;
}

// Record lines are matched to the computed lines by position. This holds because billSaveDecide
// passes a form already filtered to described lines, so the i-th kept row is r.rows[i]. A computed
// row that is missing gives "0.00".
json billRecord(const json& form, const PurchaseResult& r, const std::string& savedAt) {
    json rec = json::object();
    const auto text = [&](const char* k) { return textOrNumber(form, k); };
    rec["id"] = trim(text("id"));
    rec["type"] = "purchase";
    rec["billNo"] = trim(text("billNo"));
    rec["billDate"] = trim(text("billDate"));
    rec["dueDate"] = trim(text("dueDate"));
    for (const char* k : {"supInv", "poRef", "vehicle", "supName", "supGstin", "supAddr", "supCity", "supState",
                          "buyerName", "buyerGstin"})
        rec[k] = trim(text(k));
    // GSTINs are stored upper-case whatever case was typed.
    rec["supGstin"] = toUpper(rec["supGstin"].get<std::string>());
    rec["buyerGstin"] = toUpper(rec["buyerGstin"].get<std::string>());
    rec["grand"] = r.grand;
    json rows = json::array();
    size_t i = 0;
    if (form.contains("rows") && form["rows"].is_array())
        for (const auto& row : form["rows"]) {
            if (!described(row)) continue;
            json o = json::object();
            o["desc"] = trim(textOrNumber(row, "desc"));
            o["subDesc"] = linesText(row, "subDesc");
            o["hsn"] = trim(textOrNumber(row, "hsn"));
            o["qty"] = trim(textOrNumber(row, "qty"));
            o["unit"] = trim(textOrNumber(row, "unit")).empty() ? "KGS" : trim(textOrNumber(row, "unit"));
            o["rate"] = trim(textOrNumber(row, "rate"));
            o["gst"] = trim(textOrNumber(row, "gst"));
            o["amt"] = i < r.rows.size() ? toFixed(r.rows[i].amt, 2) : "0.00";
            rows.push_back(std::move(o));
            ++i;
        }
    rec["rows"] = std::move(rows);
    rec["notes"] = text("notes");
    // Any itemType other than "services", in any case, is stored as "goods".
    rec["itemType"] = toLower(trim(text("itemType"))) == "services" ? "services" : "goods";
    rec["rcmOn"] = r.rcm.on;
    // The reverse-charge category is kept as typed even when reverse charge is off, while the rate
    // is zeroed then.
    rec["rcmCat"] = r.rcm.on ? r.rcm.cat : trim(text("rcmCat"));
    rec["rcmRate"] = r.rcm.on ? r.rcm.rate : 0;
    // TDS amount and section are stored only when the computation has TDS on; otherwise they are 0
    // and "".
    rec["tdsAmt"] = r.tds.on ? round2(r.tds.amt) : 0;
    rec["tdsSection"] = r.tds.on ? r.tds.section : "";
    // paymentStatus is one of the form's own fields, so carryBillFields never restores the old
    // value: every save, an edit included, stores "unpaid".
    rec["paymentStatus"] = "unpaid";
    rec["savedAt"] = savedAt;
    return rec;
}

void carryBillFields(json& record, const json& replaced) {
    if (!replaced.is_object()) return;
    // Copies a field only when it is outside the form's list and absent from the new record. For
    // example, a field added to the old bill by another operation survives an edit.
    static const std::unordered_set<std::string> own(billFields().begin(), billFields().end());
    for (const auto& [k, v] : replaced.items())
        if (!own.count(k) && !record.contains(k)) record[k] = v;
}

BillSaveDecision billSaveDecide(const json& saved, const json& formIn, const json& profile, std::string_view editingIdIn,
                                int64_t nowMs) {
    BillSaveDecision d;
    const json form = describedOnly(formIn);
    const PurchaseInput in = purchaseInputFromForm(form, profile);
    d.result = computePurchase(in);
    const std::string number = trim(in.billNo);
    const std::string editingId = trim(editingIdIn);

    // The HSN notice comes first and never blocks.
    if (std::string hsn = sales::hsnMissingNotice(form["rows"]); !hsn.empty()) d.warnings.push_back({hsn, "warn", 5000});

    // Unreadable or negative figures, dates, the number and its length: nothing is stored.
    if (!d.result.problems.empty()) {
        std::string text;
        for (size_t i = 0; i < d.result.problems.size(); ++i) text += (i ? "\n" : "") + d.result.problems[i].text;
        // The "required" code is used only when the missing bill number is the sole problem; any
        // mix of problems is "invalid_input", with all texts joined by newlines.
        const bool noNumber = d.result.problems.size() == 1 && d.result.problems[0].text == kEnterBillNumber;
        return refused(std::move(d), noNumber ? "required" : "invalid_input", 400, text);
    }
    if (!std::isfinite(d.result.total)) return refused(std::move(d), "invalid_input", 400, "❌ Amounts are too large");

    // A number another saved bill holds is never taken over.
    if (const auto guard = sales::docSaveGuard(saved, "billNo", number, kPurchaseBillLabel, editingId); !guard.ok)
        return refused(std::move(d), "number_clash", 409, guard.message);

    d.record = billRecord(form, d.result, isoTimestamp(nowMs));
    // The save counts as an edit only when editingId names a bill in `saved`; an unknown editingId
    // saves as a new bill.
    if (const json* editing = findById(saved, editingId)) {
        d.record["id"] = editingId;
        d.replaces = true;
        carryBillFields(d.record, *editing);
    } else {
        // A new bill takes its number as identity unless a renumbered bill still holds that identity.
        std::string id = number;
        // The bill number is used as the identity unless a saved bill already holds it. In that
        // case "P-" plus a millisecond count is tried, stepping up from nowMs until free. For
        // example, if the number and P-1700 are both taken, the id becomes P-1701.
        for (int64_t ms = nowMs; findById(saved, id); ++ms) id = "P-" + std::to_string(ms);
        d.record["id"] = id;
    }
    d.ok = true;
    d.httpStatus = 200;
    return d;
}

json billForForm(const json& record) {
    json f = record.is_object() ? record : json::object();
    const std::string section = trim(strField(f, "tdsSection"));
    const double tds = numField(f, "tdsAmt");
    // TDS counts as on when either a positive amount or a section is stored.
    f["tdsOn"] = tds > 0 || !section.empty();
    // The choice of the section whose rate gives the stored amount on the bill's taxable value.
    double taxable = 0;
    // The taxable value is rebuilt as the sum of qty × rate over the stored lines. std::atof reads
    // unreadable text as 0, and a non-finite product is skipped.
    if (f.contains("rows") && f["rows"].is_array())
        for (const auto& r : f["rows"]) {
            const double q = std::atof(textOrNumber(r, "qty").c_str()), p = std::atof(textOrNumber(r, "rate").c_str());
            if (std::isfinite(q * p)) taxable += q * p;
        }
    std::string choice;
    // The first choice carrying the stored section is the default. A later choice whose rate
    // reproduces the stored amount within half a paisa wins. For example, on taxable 10000 with
    // stored TDS 200, a 2% choice of that section is picked over a 1% one.
    for (const auto& c : tdsChoices()) {
        if (tdsSectionOf(c.choice) != section) continue;
        if (choice.empty()) choice = c.choice;
        if (std::fabs(round2(round2(taxable) * c.rate / 100) - tds) < 0.005) {
            choice = c.choice;
            break;
        }
    }
    // The form reads its choice ("194C|1") from `tdsSection`.
    const bool decl = !section.empty() && tds == 0 && section == "194C";
    // The section is replaced by the form's choice text only when a choice was found; an unknown
    // section stays as stored.
    if (!choice.empty()) f["tdsSection"] = choice;
    f["tdsRate"] = decl ? 0 : tdsChoiceRate(choice).value_or(0);
    f["tdsTransporterDecl"] = decl;
    return f;
}

std::string billSavedMessage(const std::string& number, bool inBooks) {
    if (inBooks) return "✅ Purchase bill " + number + " saved — and posted to your books 📒";
    return "💾 Purchase bill " + number +
           " saved — but it is NOT in your books yet.\nUntil you post it, the purchase stays out of your P&L and the "
           "input tax credit is unclaimed.";
}

std::string billDeleteQuestion(const json& rec) {
    std::string total = trim(strField(rec, "grand"));
    // A bill with no stored grand total asks about fmt(0) instead of empty brackets.
    if (total.empty()) total = fmt(0);
    return "Delete bill " + trim(strField(rec, "billNo")) + " from " + trim(strField(rec, "supName")) + " (" + total +
           ")?\n\nThis will also REVERSE the journal entries posted to Accounts.\nThis cannot be undone.";
}

std::string billDeletedMessage(int n) {
    std::string s = "✅ Invoice deleted";
    // One entry reads in the singular. Zero, or the -1 that a refused removal returns, adds
    // nothing to the message.
    if (n > 0) s += " + " + std::to_string(n) + (n == 1 ? " journal entry reversed" : " journal entries reversed");
    return s;
}

}  // namespace kovira::purchases
