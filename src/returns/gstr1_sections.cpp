/*
 * Builds the GSTR-1 tables for one registration and period out of the raw invoice and note JSON,
 * then turns them into JSON. buildSections settles the seller GSTIN, state and state code first,
 * because the ownership filter and every document conversion (invoiceDoc, noteDoc) depend on them.
 * Invoices are then placed by category into B2B, B2CL, B2CS or export groups, and their lines feed
 * the HSN summary. Notes go to CDNR or CDNUR, or are netted into B2CS. Only after every document
 * is placed are the table totals, e-commerce operator groups and grand totals summed, and docJson
 * and sectionsJson serialise the result.
 */
#include "returns/gstr1_sections.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "common/text.hpp"

namespace kovira::returns {

namespace {

// Trimmed so that a value made only of spaces counts as empty in the emptiness checks below.
std::string str(const json& r, const char* k) { return trim(strField(r, k)); }

// Anything that is not an array (null, an object, a missing list) reads as an empty list, so the
// loops simply skip it; the static keeps the returned reference valid after the call.
const json& listOf(const json& j) {
    static const json kEmpty = json::array();
    return j.is_array() ? j : kEmpty;
}

// Folds one document into a table total; credit notes netted into B2CS arrive already negated, so
// they lower the sums.
void add(TableTotal& t, const RetDoc& d) {
    ++t.count;
    t.taxable += d.taxable;
    t.tax += d.tax;
    t.total += d.total;
}

// Whether the document belongs to the registration: a document naming another seller GSTIN does not.
bool ownDoc(const json& doc, const std::string& gstin) {
    // A document without a seller GSTIN, or a build with no registration chosen, is kept; only an
    // explicit mismatch drops it, compared in upper case because buildSections upper-cases its own
    // GSTIN.
    const std::string own = toUpper(str(doc, "sellerGstin"));
    return own.empty() || gstin.empty() || own == gstin;
}

// One row per distinct (registered, HSN, rate, unit); `at` maps that key to the row's index, so
// rows stay in first-seen order. Tax is recomputed from each line's taxable value and rate:
// taxable 1000 at 18% gives 180, all IGST when the document is inter-state, else 90 CGST and 90
// SGST.
void addHsn(std::vector<HsnRow>& rows, std::map<std::tuple<bool, std::string, double, std::string>, size_t>& at,
            const RetDoc& d, bool registered) {
    for (const auto& l : d.lines) {
        HsnRow key;
        key.registered = registered;
        // Blank HSN and unit are grouped under "(no HSN)" and "NA" so such lines still appear in
        // the summary.
        key.hsn = trim(l.hsn).empty() ? "(no HSN)" : trim(l.hsn);
        key.unit = trim(l.unit).empty() ? "NA" : trim(l.unit);
        key.rate = l.rate;
        auto k = std::make_tuple(registered, key.hsn, key.rate, key.unit);
        auto it = at.find(k);
        if (it == at.end()) {
            it = at.emplace(k, rows.size()).first;
            rows.push_back(key);
        }
        HsnRow& r = rows[it->second];
        r.qty += l.qty;
        r.taxable += l.taxable;
        const double tax = l.taxable * l.rate / 100;
        if (d.inter) r.igst += tax;
        else {
            r.cgst += tax / 2;
            r.sgst += tax / 2;
        }
    }
}

}  // namespace

Sections buildSections(const Slice& slice, const Period& period, const std::string& gstinOverride) {
    Sections s;
    s.period = period;
    const json& profile = slice.bizProfile.is_object() ? slice.bizProfile : json::object();
    const json& invoices = listOf(slice.invoices);
    // The GSTIN falls back from the override to the profile to the first invoice; the state code
    // comes from the GSTIN, and from the state name only when that gives nothing.
    s.sellerGstin = toUpper(trim(gstinOverride));
    if (s.sellerGstin.empty()) s.sellerGstin = toUpper(str(profile, "gstin"));
    if (s.sellerGstin.empty() && !invoices.empty()) s.sellerGstin = toUpper(str(invoices[0], "sellerGstin"));
    s.sellerState = str(profile, "state");
    if (s.sellerState.empty() && !invoices.empty()) s.sellerState = str(invoices[0], "sellerState");
    s.sellerCode = stateCode(s.sellerGstin);
    if (s.sellerCode.empty()) s.sellerCode = stateCode(s.sellerState);

    std::map<std::tuple<bool, std::string, double, std::string>, size_t> hsnAt;
    std::vector<std::string> numbers;
    for (const auto& inv : invoices) {
        // Skipped invoices are not counted in the sales range or any table.
        if (!inv.is_object() || !inPeriod(inv, period) || !ownDoc(inv, s.sellerGstin)) continue;
        RetDoc d = invoiceDoc(inv, profile, s.sellerCode);
        ++s.sales.total;
        if (!d.number.empty()) numbers.push_back(d.number);
        // Every invoice's lines reach the HSN summary, exports and B2C included; only B2B lines
        // are marked registered.
        addHsn(s.hsn, hsnAt, d, d.category == "b2b");
        if (d.category == "exp") {
            // Any supply type other than export_wpay is filed as WOPAY. Groups are created on
            // first use, so there is at most one of each type. Export totals are added here
            // because exports live in groups rather than a flat list summed later.
            const std::string typ = d.supplyType == "export_wpay" ? "WPAY" : "WOPAY";
            auto g = std::find_if(s.exp.begin(), s.exp.end(), [&](const ExpGroup& e) { return e.type == typ; });
            if (g == s.exp.end()) g = s.exp.insert(s.exp.end(), ExpGroup{typ, {}});
            add(s.tExp, d);
            g->inv.push_back(std::move(d));
        } else if (d.category == "b2b") {
            s.b2b.push_back(std::move(d));
        } else if (d.category == "b2cl") {
            s.b2cl.push_back(std::move(d));
        } else {
            s.b2cs.push_back(std::move(d));
        }
    }
    // Numbers are sorted as text, so "INV-10" comes before "INV-9" in the range.
    std::sort(numbers.begin(), numbers.end());
    if (!numbers.empty()) {
        s.sales.from = numbers.front();
        s.sales.to = numbers.back();
    }

    // Each note is counted in its range, whose from and to are the first and last notes in list
    // order, not sorted like the sales range.
    auto notes = [&](const json& list, DocKind kind, DocRange& range) {
        for (const auto& n : listOf(list)) {
            if (!n.is_object() || !inPeriod(n, period) || !ownDoc(n, s.sellerGstin)) continue;
            RetDoc d = noteDoc(n, kind, s.sellerCode);
            if (range.total == 0) range.from = d.number;
            range.to = d.number;
            ++range.total;
            // A valid buyer GSTIN sends the note to CDNR whatever its size.
            if (isValidGstin(d.buyerGstin)) {
                s.cdnr.push_back(std::move(d));
                continue;
            }
            // Unregistered: a large inter-state note is reported on its own, the rest is netted into B2C-Small.
            const auto invDate = parseDocDate(n.contains("invDate") ? n["invDate"] : json());
            // The B2CL limit is looked up at the original invoice's date when it parses, else at
            // the note's date, else at 2100-01-01 when the note has no date.
            const double limit = b2clLimit(invDate ? *invDate : (d.date.empty() ? Date{2100, 1, 1} : *parseIsoDate(d.date)));
            if (d.inter && std::abs(d.total) > limit) {
                s.cdnur.push_back(std::move(d));
                continue;
            }
            // The remaining unregistered notes are netted into B2CS: a credit note is negated
            // (sign -1) so that adding it lowers the B2CS total, while a debit note keeps positive
            // amounts.
            d.netNote = true;
            if (kind == DocKind::CreditNote) {
                d.sign = -1;
                d.taxable = -d.taxable;
                d.tax = -d.tax;
                d.total = -d.total;
            }
            s.b2cs.push_back(std::move(d));
        }
    };
    notes(slice.cnotes, DocKind::CreditNote, s.creditNotes);
    notes(slice.dnotes, DocKind::DebitNote, s.debitNotes);

    // Summed only now, because netted notes join B2CS during the note pass and must be counted in
    // its total.
    for (const auto& d : s.b2b) add(s.tB2b, d);
    for (const auto& d : s.b2cl) add(s.tB2cl, d);
    for (const auto& d : s.b2cs) add(s.tB2cs, d);
    for (const auto& d : s.cdnr) add(s.tCdnr, d);
    for (const auto& d : s.cdnur) add(s.tCdnur, d);

    // Operator groups are keyed by operator GSTIN across B2B, B2CL and B2CS. A netted note adds
    // its possibly negative values but not to the count, so the count covers invoices only.
    for (const auto* list : {&s.b2b, &s.b2cl, &s.b2cs})
        for (const auto& d : *list) {
            if (d.ecoGstin.empty()) continue;
            auto g = std::find_if(s.eco.begin(), s.eco.end(), [&](const EcoGroup& e) { return e.etin == d.ecoGstin; });
            if (g == s.eco.end()) g = s.eco.insert(s.eco.end(), EcoGroup{d.ecoGstin});
            g->suppval += d.taxable;
            if (d.inter) g->igst += d.tax;
            else {
                g->cgst += d.tax / 2;
                g->sgst += d.tax / 2;
            }
            if (!d.netNote) ++g->count;
        }
    for (const auto& g : s.eco) {
        s.tEco.count += g.count;
        s.tEco.taxable += g.suppval;
        s.tEco.tax += g.igst + g.cgst + g.sgst;
        s.tEco.total += g.suppval + g.igst + g.cgst + g.sgst;
    }

    // The count covers every invoice and note, but the amounts sum only B2B, B2CL, B2CS (with its
    // netted notes) and exports; CDNR and CDNUR amounts are not included.
    s.grand.count = s.sales.total + s.creditNotes.total + s.debitNotes.total;
    for (const auto* t : {&s.tB2b, &s.tB2cl, &s.tB2cs, &s.tExp}) {
        s.grand.taxable += t->taxable;
        s.grand.tax += t->tax;
        s.grand.total += t->total;
    }
    return s;
}

json docJson(const RetDoc& d) {
    json j = json::object();
    j["id"] = d.id;
    j["kind"] = d.kind == DocKind::Invoice ? "invoice" : d.kind == DocKind::CreditNote ? "credit_note" : "debit_note";
    j["number"] = d.number;
    j["date"] = d.date;
    j["buyerGstin"] = d.buyerGstin;
    j["buyerName"] = d.buyerName;
    j["pos"] = d.pos;
    j["posCode"] = d.posCode;
    j["inter"] = d.inter;
    j["supplyType"] = d.supplyType;
    j["category"] = d.category;
    j["invType"] = d.invType;
    j["netNote"] = d.netNote;
    j["ecoGstin"] = d.ecoGstin;
    // Only notes carry the invoice they are raised against.
    if (d.kind != DocKind::Invoice) j["againstInv"] = d.againstInv;
    j["taxable"] = d.taxable;
    j["tax"] = d.tax;
    j["total"] = d.total;
    return j;
}

namespace {
json docsJson(const std::vector<RetDoc>& v) {
    json a = json::array();
    for (const auto& d : v) a.push_back(docJson(d));
    return a;
}
json totalJson(const TableTotal& t) {
    return json{{"count", t.count}, {"taxable", t.taxable}, {"tax", t.tax}, {"total", t.total}};
}
json rangeJson(const DocRange& r) {
    // Cancelled is always written as 0.
    return json{{"from", r.from}, {"to", r.to}, {"total", r.total}, {"cancelled", 0}};
}
}  // namespace

json sectionsJson(const Sections& s) {
    json j = json::object();
    j["period"] = periodJson(s.period);
    j["sellerGstin"] = s.sellerGstin;
    j["sellerState"] = s.sellerState;
    j["sellerCode"] = s.sellerCode;
    j["b2b"] = docsJson(s.b2b);
    j["b2cl"] = docsJson(s.b2cl);
    j["b2cs"] = docsJson(s.b2cs);
    j["cdnr"] = docsJson(s.cdnr);
    j["cdnur"] = docsJson(s.cdnur);
    json exp = json::array();
    for (const auto& g : s.exp) exp.push_back(json{{"exp_typ", g.type}, {"inv", docsJson(g.inv)}});
    j["exp"] = exp;
    json eco = json::array();
    for (const auto& g : s.eco)
        eco.push_back(json{{"etin", g.etin}, {"suppval", g.suppval}, {"igst", g.igst}, {"cgst", g.cgst},
                           {"sgst", g.sgst}, {"cess", 0}, {"count", g.count}});
    j["eco"] = eco;
    json hsn = json::array();
    for (const auto& h : s.hsn)
        hsn.push_back(json{{"hsn", h.hsn}, {"gstRate", h.rate}, {"unit", h.unit}, {"totalQty", h.qty},
                           {"taxable", h.taxable}, {"igst", h.igst}, {"cgst", h.cgst}, {"sgst", h.sgst},
                           {"registered", h.registered}});
    j["hsn"] = hsn;
    j["docSummary"] = json{{"sales", rangeJson(s.sales)},
                           {"creditNotes", rangeJson(s.creditNotes)},
                           {"debitNotes", rangeJson(s.debitNotes)}};
    j["totals"] = json{{"b2b", totalJson(s.tB2b)},   {"b2cl", totalJson(s.tB2cl)}, {"b2cs", totalJson(s.tB2cs)},
                       {"cdnr", totalJson(s.tCdnr)}, {"cdnur", totalJson(s.tCdnur)}, {"eco", totalJson(s.tEco)},
                       {"exp", totalJson(s.tExp)},   {"grand", totalJson(s.grand)}};
    return j;
}

}  // namespace kovira::returns
