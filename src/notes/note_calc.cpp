// The note engine's pure computation: the kind table, the lines, the tax split, the totals and the checks.
#include "notes/note_calc.hpp"

#include <cmath>
#include <cstdlib>
#include <map>

#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "gst/gst_state.hpp"
#include "sales/invoice.hpp"

namespace kovira::notes {

namespace {

std::string str(const json& r, const char* k) { return trim(strField(r, k)); }

std::string rateText(double r) { return jsNumberText(r); }

// The first two characters of a GSTIN, when it has them.
std::string gstinState(const std::string& gstin) { return gstin.size() >= 2 ? gstin.substr(0, 2) : ""; }

// For problem messages, entered text is shown as typed. Any other JSON value is shown as its
// serialised form.
std::string enteredText(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

// Built once as a function-local static and never changed, so references and pointers into it stay
// valid. noteKind indexes it by the Kind value, so the entries must stay in enum order.
const std::vector<NoteKind>& noteKinds() {
    static const std::vector<NoteKind> t = {
        {Kind::Cn, "cn", "cn_saved_list", "cnNo", "cnDate", "CN", "Credit Note", "credit", true, "buyer",
         "buyerGstin", "seller", "sellerGstin", "invNo", "invRef", "inv_saved_list", "Invoice", "credit_note", true,
         false, "sales_return", "in", "CREDIT NOTE", "Credit Total", "#6f4fd6", "No credit notes saved yet.",
         "credit notes",
         {"Sales Return", "Post Sale Discount", "Deficiency in Services", "Correction of Invoice", "Change in POS",
          "Other"}},
        {Kind::Dn, "dn", "dn_saved_list", "dnNo", "dnDate", "DN", "Debit Note", "debit", true, "buyer", "buyerGstin",
         "seller", "sellerGstin", "invNo", "invRef", "inv_saved_list", "Invoice", "debit_note", false, true, "", "",
         "DEBIT NOTE", "Debit Total", "#6f4fd6", "No debit notes saved yet.", "debit notes",
         {"Price Increase", "Goods Shortfall", "Quality Issue", "Additional Services", "Correction of Invoice",
          "Other"}},
        {Kind::Pcn, "pcn", "pcn_saved_list", "pcnNo", "pcnDate", "PCN", "Purchase Credit Note", "purchase_credit",
         false, "supplier", "supGstin", "buyer", "buyerGstin", "billNo", "billRef", "pi_saved_list", "Bill",
         "purchase_credit_note", false, false, "", "", "CREDIT NOTE", "Credit Total", "#E8842B",
         "No purchase credit notes saved yet.", "purchase credit notes",
         {"Supplier Debit Note / Under-billing", "Price Increase", "Additional Goods Received", "Rate Difference",
          "Correction of Bill", "Other"}},
        {Kind::Pdn, "pdn", "pdn_saved_list", "pdnNo", "pdnDate", "PDN", "Purchase Debit Note", "purchase_debit",
         false, "supplier", "supGstin", "buyer", "buyerGstin", "billNo", "billRef", "pi_saved_list", "Bill",
         "purchase_debit_note", true, false, "purchase_return", "out", "DEBIT NOTE", "Debit Total", "#E8842B",
         "No purchase debit notes saved yet.", "purchase debit notes",
         {"Purchase Return", "Goods Rejected / Defective", "Short Receipt", "Rate Difference",
          "Post-purchase Discount", "Other"}},
    };
    return t;
}

const NoteKind& noteKind(Kind k) { return noteKinds()[static_cast<size_t>(k)]; }

// A linear search by route code. An unknown code gives nullptr.
const NoteKind* noteKindByCode(std::string_view code) {
    for (const auto& k : noteKinds())
        if (code == k.code) return &k;
    return nullptr;
}

// Accepts JSON numbers and numeric text. Text is trimmed and must be consumed whole by strtod, so
// "  1e3 " gives 1000, while "12abc" and blank text give nullopt. NaN and infinities are rejected
// in both forms.
std::optional<double> numberOf(const json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    const std::string s = trim(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

// A missing rate gives 18. Otherwise the rate snaps to the nearest value in kNoteRates. On a tie
// within 1e-9, 18 wins if it is among the tied values; failing that, the first tied value in table
// order wins.
double snapRate(std::optional<double> rate) {
    if (!rate) return 18;
    double best = 1e18;
    for (double r : kNoteRates) best = std::min(best, std::fabs(*rate - r));
    std::optional<double> lowest;
    for (double r : kNoteRates) {
        if (std::fabs(std::fabs(*rate - r) - best) > 1e-9) continue;
        if (r == 18) return 18;
        if (!lowest) lowest = r;
    }
    return *lowest;
}

// Problems are collected rather than thrown, so the form can show all of them at once. Line
// amounts are summed unrounded, then taxable and tax are each rounded, and grand is their rounded
// sum. Example: qty 2, rate 500, gst 18 gives taxable 1000, tax 180 and grand 1180.
NoteCalc computeNote(const NoteKind& k, const json& form, const std::optional<NoteSource>& source) {
    NoteCalc c;
    const std::string label = k.label;
    const std::string number = str(form, k.numberField);
    const std::string date = str(form, k.dateField);
    if (!date.empty() && !parseIsoDate(date))
        c.problems.push_back({k.dateField, "❌ " + label + " date is not a valid date (YYYY-MM-DD): " + date});
    // The portal's limit on a document number, counted in characters.
    size_t chars = 0;
    // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so "₹" counts as one
    // character, not three.
    for (unsigned char ch : number) chars += (ch & 0xC0) != 0x80;
    if (chars > kMaxNoteNumberLength)
        c.problems.push_back({k.numberField, "❌ " + label + " number can have at most 16 characters"});

    // Missing rows, or rows that are not an array, yield no lines and zero totals.
    const json rows = form.contains("rows") && form["rows"].is_array() ? form["rows"] : json::array();
    double taxable = 0, tax = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const json& row = rows[i];
        if (!row.is_object()) continue;
        NoteLine l;
        l.desc = str(row, "desc");
        l.hsn = str(row, "hsn");
        l.unit = str(row, "unit");
        // A missing, null or blank value takes the fallback silently. Non-numeric text records a
        // problem and takes the fallback. A negative value records a problem but is kept. The
        // problem's field index is zero-based, while its text says "Line i+1".
        auto num = [&](const char* key, const char* what, double fallback) {
            if (!row.contains(key) || row[key].is_null() || (row[key].is_string() && trim(row[key].get<std::string>()).empty()))
                return fallback;
            const auto v = numberOf(row[key]);
            const std::string where = "Line " + std::to_string(i + 1) + ": " + what;
            const std::string field = "rows[" + std::to_string(i) + "]." + key;
            if (!v) {
                c.problems.push_back({field, "❌ " + where + " must be a number (entered: " + enteredText(row[key]) + ")"});
                return fallback;
            }
            if (*v < 0)
                c.problems.push_back({field, "❌ " + where + " cannot be negative (entered: " + jsNumberText(*v) + ")"});
            return *v;
        };
        l.gst = num("gst", "GST rate", 18);
        // Amount-keyed kinds use amt only when it parses as a number. Otherwise the amount is qty
        // × rate.
        if (k.amountKeyed && row.contains("amt") && numberOf(row["amt"])) {
            l.amt = num("amt", "Amount", 0);
            l.qty = num("qty", "Quantity", 0);
            l.rate = num("rate", "Rate", 0);
        } else {
            l.qty = num("qty", "Quantity", 0);
            l.rate = num("rate", "Rate", 0);
            l.amt = l.qty * l.rate;
        }
        // A row with zero amount and no description is dropped. A described row worth zero is
        // kept.
        if (l.amt == 0 && l.desc.empty()) continue;
        taxable += l.amt;
        tax += l.amt * l.gst / 100;
        c.lines.push_back(l);
    }
    c.taxable = round2(taxable);
    c.totalTax = round2(tax);
    c.grandNum = round2(c.taxable + c.totalTax);
    c.grand = fmt(c.grandNum);
    c.words = numToWords(c.grandNum);

    // What the form and the print show: the two parties' states.
    if (k.sales) {
        const std::string a = gstinState(str(form, "sellerGstin")), b = gstinState(str(form, "buyerGstin"));
        // The note is inter-state only when both GSTINs yield a state code and the codes differ. A
        // missing GSTIN on either side means halves.
        c.interState = !a.empty() && !b.empty() && a != b;
    } else {
        const std::string sup = sales::gstSideCode(str(form, "supGstin"), str(form, "supState"));
        const std::string own = sales::gstSideCode(str(form, "buyerGstin"), str(form, "buyerState"));
        c.interState = !sup.empty() && !own.empty() && sup != own;
    }
    // SGST takes the remainder after the rounded half, so CGST plus SGST always equals totalTax
    // exactly.
    const double half = round2(c.totalTax / 2);
    if (c.interState) {
        c.showIgst = c.totalTax;
    } else {
        c.showCgst = half;
        c.showSgst = round2(c.totalTax - half);
    }
    // What the record keeps: a sales note follows the split of its invoice (an IGST invoice gives an IGST
    // note, anything else halves); a note without an invoice, and a purchase note, follow the states, so the
    // record, the books and the returns say what the printed note says.
    const bool fromInvoice = k.sales && source && source->found;
    // The invoice counts as IGST when its igst is above zero and its cgst is exactly zero.
    const bool igstSaved = fromInvoice ? (source->igst > 0 && source->cgst == 0) : c.interState;
    if (igstSaved) {
        c.igst = c.totalTax;
    } else {
        c.cgst = half;
        c.sgst = round2(c.totalTax - half);
    }

    // The tax lines of the form.
    auto add = [&](std::string lbl, double amount) { c.taxLines.push_back({std::move(lbl), amount, fmt(round2(amount))}); };
    // Credit notes get one label per line, split into CGST/SGST halves per line when intra-state.
    // Debit notes get one unsplit label per line. Purchase notes get one label per rate, in
    // ascending rate order from the map.
    if (k.kind == Kind::Cn) {
        for (const auto& l : c.lines) {
            const double t = l.amt * l.gst / 100;
            if (t == 0) continue;
            if (c.interState) {
                add("IGST @" + rateText(l.gst) + "%", t);
            } else {
                const double h = round2(t / 2);
                add("CGST @" + rateText(l.gst / 2) + "%", h);
                add("SGST @" + rateText(l.gst / 2) + "%", t - h);
            }
        }
    } else if (k.kind == Kind::Dn) {
        for (const auto& l : c.lines)
            if (l.amt * l.gst != 0) add("GST @" + rateText(l.gst) + "%", l.amt * l.gst / 100);
    } else {
        std::map<double, double> byRate;
        for (const auto& l : c.lines)
            if (l.amt * l.gst != 0) byRate[l.gst] += l.amt * l.gst / 100;
        for (const auto& [r, t] : byRate) add("GST @" + rateText(r) + "%", t);
    }

    // Applies only to kinds that reduce their source. The 0.004 margin lets a total that equals
    // the rounded balance pass: a balance of 1000 accepts 1000.00 but flags 1000.01.
    if (k.reducesSource && source && source->found && c.grandNum > round2(source->balance) + 0.004)
        c.problems.push_back({"grandNum", "❌ " + label + " total " + fmt(c.grandNum) + " is more than the balance of " +
                                              k.againstWord + " " + source->number + " (" +
                                              fmt(std::max(0.0, round2(source->balance))) + ")"});
    return c;
}

// The record's id is the note number, so saving under a new number changes its identity. refNo
// falls back from the source's number to the reference id, then to the note's own number.
json noteRecord(const NoteKind& k, const json& form, const NoteCalc& c, const std::optional<NoteSource>& source,
                const std::string& savedAt) {
    const std::string number = str(form, k.numberField);
    const bool hasSource = source && source->found;
    const std::string refId = hasSource ? source->id : str(form, k.refIdField);
    std::string refNo = hasSource ? source->number : "";
    if (refNo.empty()) refNo = refId.empty() ? number : refId;
    json rec = json::object();
    rec["id"] = number;
    rec["type"] = k.type;
    rec["savedAt"] = savedAt;
    rec[k.numberField] = number;
    rec[k.dateField] = str(form, k.dateField);
    rec[k.refIdField] = refId;
    rec[k.refNoField] = refNo;
    // The date of the original document: the returns report a note with it.
    rec[k.sales ? "invDate" : "billDate"] = hasSource ? source->date : str(form, k.sales ? "invDate" : "billDate");
    rec[k.ownField] = str(form, k.ownField);
    rec[k.ownGstinField] = str(form, k.ownGstinField);
    rec[k.partyField] = str(form, k.partyField);
    rec[k.partyGstinField] = toUpper(str(form, k.partyGstinField));
    if (!k.sales) {
        rec["supState"] = str(form, "supState");
        rec["buyerState"] = str(form, "buyerState");
    }
    // Registered (a GSTIN on record) or not: the returns route a note by it.
    rec["registered"] = str(form, k.partyGstinField).size() == 15;
    rec["interState"] = c.interState;
    rec["reason"] = str(form, "reason");
    rec["notes"] = strField(form, "notes");
    json rows = json::array();
    for (const auto& l : c.lines) {
        json r = {{"desc", l.desc}, {"hsn", l.hsn}};
        if (!l.unit.empty()) r["unit"] = l.unit;
        // Amount-keyed lines whose qty and rate are both zero store neither field.
        if (!k.amountKeyed || l.qty != 0 || l.rate != 0) {
            r["qty"] = l.qty;
            r["rate"] = l.rate;
        }
        r["gst"] = l.gst;
        r["amt"] = l.amt;
        rows.push_back(r);
    }
    rec["rows"] = rows;
    rec["taxable"] = c.taxable;
    rec["cgst"] = c.cgst;
    rec["sgst"] = c.sgst;
    rec["igst"] = c.igst;
    rec["totalTax"] = c.totalTax;
    rec["grandNum"] = c.grandNum;
    rec["grand"] = c.grand;
    return rec;
}

namespace {

// Takes the first available of: grandNum as a number, the displayed "grand" text, or the rows
// summed as qty × rate × (1 + gst/100) and rounded.
double recordTotal(const json& r) {
    if (auto g = numberOf(r.contains("grandNum") ? r["grandNum"] : json())) return *g;
    // The displayed total ("₹1,180.00"): its digits, as the registers read it.
    const std::string g = strField(r, "grand");
    if (!trim(g).empty()) return sales::displayedGrandValue(g);
    double t = 0;
    if (r.contains("rows") && r["rows"].is_array())
        for (const auto& row : r["rows"]) {
            const double q = numberOf(row.value("qty", json())).value_or(0);
            const double rt = numberOf(row.value("rate", json())).value_or(0);
            const double g2 = numberOf(row.value("gst", json())).value_or(0);
            t += q * rt * (1 + g2 / 100);
        }
    return round2(t);
}

}  // namespace

// A non-object record gives found false. The balance is the total minus the grandNum of every
// other note that points at this source, by identity or by case-insensitive number, skipping
// ownId. Example: a total of 1180 with another note of 500 gives a balance of 680.
NoteSource sourceOf(const NoteKind& k, const json& record, const json& otherNotes, std::string_view ownId) {
    NoteSource s;
    if (!record.is_object()) return s;
    s.found = true;
    s.id = str(record, "id");
    if (k.sales) {
        s.number = str(record, "invNo");
        s.date = str(record, "invDate");
        s.party = str(record, "buyerName");
        s.partyGstin = str(record, "buyerGstin");
        s.igst = numberOf(record.value("igst", json())).value_or(0);
        s.cgst = numberOf(record.value("cgst", json())).value_or(0);
    } else {
        s.number = str(record, "billNo");
        s.date = str(record, "billDate");
        s.party = str(record, "supName");
        s.partyGstin = str(record, "supGstin");
    }
    // A source without a number is shown, and matched against other notes, by its identity.
    if (s.number.empty()) s.number = s.id;
    s.total = recordTotal(record);
    double taken = 0;
    const std::string want = toUpper(s.number);
    if (otherNotes.is_array())
        for (const auto& n : otherNotes) {
            if (!n.is_object() || str(n, "id") == ownId) continue;
            if ((!s.id.empty() && str(n, k.refIdField) == s.id) || toUpper(str(n, k.refNoField)) == want)
                taken += numberOf(n.value("grandNum", json())).value_or(0);
        }
    s.balance = round2(s.total - taken);
    return s;
}

// Prefills note rows from a source document, with each GST rate snapped to the nearest rate in
// kNoteRates. A missing or zero quantity becomes 1, except on credit-note goods lines. A missing
// rate is derived as amt / qty, so amt 900 with qty 3 gives 300.
json sourceLinesForNote(const NoteKind& k, const json& record) {
    json out = json::array();
    if (!record.is_object() || !record.contains("rows") || !record["rows"].is_array()) return out;
    // Any document not marked "services" is treated as goods.
    const bool goodsDoc = str(record, "itemType") != "services";
    for (const auto& row : record["rows"]) {
        if (!row.is_object()) continue;
        const double gst = snapRate(numberOf(row.value("gst", json())));
        const auto qtyStored = numberOf(row.value("qty", json()));
        const auto rateStored = numberOf(row.value("rate", json()));
        const auto amtStored = numberOf(row.value("amt", json()));
        json l = {{"desc", str(row, "desc")}, {"hsn", str(row, "hsn")}};
        if (!str(row, "unit").empty()) l["unit"] = str(row, "unit");
        if (k.amountKeyed) {
            const double q = qtyStored && *qtyStored != 0 ? *qtyStored : 1;
            l["amt"] = amtStored ? *amtStored : q * rateStored.value_or(0);
        } else {
            double qty = qtyStored && *qtyStored != 0 ? *qtyStored : 1;
            // A goods line of an invoice keyed with quantity 0 keeps it.
            if (k.kind == Kind::Cn && qtyStored && *qtyStored == 0 && goodsDoc && str(row, "itemType") != "services")
                qty = 0;
            double rate = rateStored.value_or(0);
            if (rate == 0) rate = (amtStored && qty != 0) ? *amtStored / qty : 0;
            l["qty"] = qty;
            l["rate"] = rate;
        }
        l["gst"] = gst;
        out.push_back(l);
    }
    return out;
}

}  // namespace kovira::notes
