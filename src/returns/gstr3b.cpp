/*
 * Computes the GSTR-3B figures of a period and renders them as findings, portal JSON and display
 * JSON. Outward supplies (3.1) and inter-state supplies to unregistered persons (3.2) are rebuilt
 * from the documents that GSTR-1 routed into Sections. Reverse charge and input tax credit come
 * from the period's purchase bills, run through the purchase calculator. validateGstr3b and
 * compareWithGstr1 read a finished Gstr3b and report findings. gstr3bFile rounds each amount with
 * amount3b for the portal file, while gstr3bJson pairs each raw amount with its fmt text. Blocked
 * credit is detected by scanning bill lines against the static blockedKb table.
 */
#include "returns/gstr3b.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "common/money.hpp"
#include "common/text.hpp"
#include "purchases/purchase_calc.hpp"

namespace kovira::returns {

namespace {

std::string str(const json& r, const char* k) { return trim(strField(r, k)); }

// A non-array value reads as an empty array. The static empty array lets a reference be returned
// in every case.
const json& listOf(const json& j) {
    static const json kEmpty = json::array();
    return j.is_array() ? j : kEmpty;
}

// A member's list; an empty one when the member is absent or not a list.
const json& listAt(const json& j, const char* k) {
    static const json kEmpty = json::array();
    if (!j.is_object()) return kEmpty;
    auto it = j.find(k);
    return it == j.end() ? kEmpty : listOf(*it);
}

// Intra-state tax is split in half. For example, tax 36 adds 18 to camt and 18 to samt.
void addTax(TaxRow& row, double tax, bool inter) {
    if (inter) {
        row.iamt += tax;
    } else {
        row.camt += tax / 2;
        row.samt += tax / 2;
    }
}

// A document's taxable value at rate 0 (nil-rated or exempt lines).
double nilTaxable(const RetDoc& d, double magnitude, double magnitudeTax) {
    if (d.lines.empty()) return magnitudeTax == 0 ? magnitude : 0;
    double nil = 0;
    for (const auto& l : d.lines)
        if (l.rate == 0) nil += l.taxable;
    return nil;
}

// The date that places a bill in a period: when it was booked, else the supplier's date.
std::optional<Date> billPeriodDate(const json& bill) {
    // Keys are tried in this order, skipping values that are missing, null or blank after
    // trimming. The first remaining key's parse result is returned as is, and later keys are not
    // tried even if parsing fails.
    for (const char* k : {"piDate", "billDate", "invDate", "date"}) {
        auto it = bill.find(k);
        if (it == bill.end() || it->is_null() || (it->is_string() && trim(it->get<std::string>()).empty())) continue;
        return parseDocDate(*it);
    }
    return std::nullopt;
}

// The supplier's date, which the time limit runs from.
std::optional<Date> billOwnDate(const json& bill) {
    // The lookup works like billPeriodDate, but billDate comes first and the bare date key is
    // never consulted.
    for (const char* k : {"billDate", "piDate", "invDate"}) {
        auto it = bill.find(k);
        if (it == bill.end() || it->is_null() || (it->is_string() && trim(it->get<std::string>()).empty())) continue;
        return parseDocDate(*it);
    }
    return std::nullopt;
}

std::string digitsOf(const std::string& s) {
    std::string o;
    for (char c : s)
        if (std::isdigit(static_cast<unsigned char>(c))) o += c;
    return o;
}

}  // namespace

// The table is built on the first call and lives for the rest of the program, so the pointers that
// blockedHit returns into it stay valid. Entries are tested in this order and the first match
// wins.
const std::vector<BlockedEntry>& blockedKb() {
    static const std::vector<BlockedEntry> kb = {
        {"17(5)(a)", "Motor vehicle (≤13 seats)", {"8702", "8703", "8711"},
         {"motor car", "motor vehicle", "two wheeler", "motorcycle", "scooter"},
         "Allowed only if used for further supply of vehicles, passenger transport, or driving school."},
        {"17(5)(ab)", "Vehicle insurance / servicing / repair", {},
         {"vehicle insurance", "car insurance", "vehicle service", "car service", "vehicle repair"},
         "Blocked when it relates to a blocked motor vehicle."},
        {"17(5)(b)(i)", "Food & beverages / outdoor catering", {"2106"},
         {"restaurant", "outdoor catering", "catering", "beverage", "snacks"},
         "Allowed only if it is an inward leg of the same outward taxable supply, or statutorily obligatory for "
         "employees."},
        {"17(5)(b)(ii)", "Club / health / fitness membership", {},
         {"club membership", "health club", "gym membership", "fitness centre", "fitness center"}, "Blocked."},
        {"17(5)(b)(i)", "Health / life insurance", {},
         {"health insurance", "life insurance", "medical insurance", "mediclaim"},
         "Allowed only where statutorily obligatory for employees."},
        {"17(5)(b)(i)", "Beauty / cosmetic / health service", {},
         {"beauty treatment", "cosmetic surgery", "plastic surgery"},
         "Allowed only as an inward leg of the same outward taxable supply."},
        {"17(5)(c)/(d)", "Works contract / construction (immovable)", {"9954"},
         {"works contract", "civil construction", "building construction", "interior work"},
         "Allowed for plant & machinery, or where it is an input to a further works-contract supply."},
    };
    return kb;
}

// Lines are scanned in order; non-object lines are skipped. For each entry, the line's HSN,
// reduced to digits, is prefix-matched, then its lower-cased desc (else description) is
// substring-matched against the keywords. The first line with any match decides. For example, HSN
// "8703.23" becomes "870323", which starts with "8703" and hits the motor-vehicle entry.
const BlockedEntry* blockedHit(const json& rows) {
    for (const auto& line : listOf(rows)) {
        if (!line.is_object()) continue;
        const std::string hsn = digitsOf(str(line, "hsn"));
        std::string desc = str(line, "desc");
        if (desc.empty()) desc = str(line, "description");
        desc = toLower(desc);
        for (const auto& e : blockedKb()) {
            for (const char* p : e.hsnPrefixes)
                if (!hsn.empty() && hsn.starts_with(p)) return &e;
            for (const char* k : e.keywords)
                if (desc.find(k) != std::string::npos) return &e;
        }
    }
    return nullptr;
}

// The deadline is 30 November of the year after the financial year starts. A bill in April or
// later belongs to the year ending the next calendar year. For example, 2024-05-10 gives
// 2025-11-30, and 2024-02-01 gives 2024-11-30.
Date itcDeadline(const Date& billDate) {
    const int fyEnd = billDate.m >= 4 ? billDate.y + 1 : billDate.y;
    return Date{fyEnd, 11, 30};
}

// A trimmed, lower-case key of 7 characters with a digit first and '-' at index 4 (such as
// "2024-05") is returned as is. An 8-character key that periodOf recognises and that does not
// start with 'q' becomes the first 7 characters of its period's start. Anything else is returned
// untrimmed, in its original case.
std::string canonicalPeriod(const std::string& key) {
    const std::string k = toLower(trim(key));
    if (k.size() == 7 && k[4] == '-' && std::isdigit(static_cast<unsigned char>(k[0]))) return k;
    if (const auto p = periodOf(k); p && k.size() == 8 && k[0] != 'q') return p->start.substr(0, 7);
    return key;
}

// Builds the sections for the period and computes from them, leaving the reconciliation snapshot
// at its default.
Gstr3b computeGstr3b(const Slice& slice, const Period& period, const std::string& gstin) {
    return computeGstr3b(slice, buildSections(slice, period, gstin));
}

Gstr3b computeGstr3b(const Slice& slice, const Sections& s, const std::optional<RecSnapshot>& snapshot) {
    Gstr3b r;
    r.period = s.period;
    r.sellerGstin = s.sellerGstin;
    r.sellerState = s.sellerState;
    r.counts.inv = s.sales.total;
    r.counts.cn = s.creditNotes.total;
    r.counts.dn = s.debitNotes.total;

    // ---- 3.1 and 3.2 from the documents GSTR-1 routed ----
    std::map<std::string, InterStateRow> unreg;
    auto outward = [&](const RetDoc& d, bool unregistered) {
        const double sign = d.kind == DocKind::CreditNote ? -1 : 1;
        // A netted credit note already carries negative figures: take its magnitude.
        const double taxable = d.taxable * d.sign, tax = d.tax * d.sign;
        // Export and SEZ documents go only to 3.1(b), with all their tax as IGST. They add nothing
        // to 3.1(a), 3.1(c) or 3.2.
        if (d.invType == "SEWP" || d.invType == "SEWOP" || d.category == "exp") {
            r.b.txval += sign * taxable;
            r.b.iamt += sign * tax;
            return;
        }
        // Taxable value splits into a nil part for 3.1(c) and the rest for 3.1(a). For example, a
        // credit note with taxable 1000 of which 200 is nil adds −200 to c and −800 to a.txval.
        const double nil = nilTaxable(d, taxable, tax);
        r.c += sign * nil;
        r.a.txval += sign * (taxable - nil);
        TaxRow t;
        addTax(t, sign * tax, d.inter);
        r.a.iamt += t.iamt;
        r.a.camt += t.camt;
        r.a.samt += t.samt;
        // 3.2 takes only unregistered inter-state documents with a place code. They are keyed by
        // posCode, so notes net against invoices of the same place.
        if (unregistered && d.inter && !d.posCode.empty()) {
            InterStateRow& row = unreg[d.posCode];
            row.pos = d.posCode;
            row.txval += sign * (taxable - nil);
            row.iamt += sign * tax;
        }
    };
    for (const auto& d : s.b2b) outward(d, false);
    for (const auto& d : s.b2cl) outward(d, true);
    for (const auto& d : s.b2cs) outward(d, true);
    for (const auto& g : s.exp)
        for (const auto& d : g.inv) outward(d, false);
    for (const auto& d : s.cdnr) outward(d, false);
    for (const auto& d : s.cdnur) outward(d, true);
    // A place is dropped when both its taxable value and its IGST are below 0.005 in magnitude.
    // Map order leaves the rows sorted by place code.
    for (auto& [pos, row] : unreg)
        if (std::abs(row.txval) >= 0.005 || std::abs(row.iamt) >= 0.005) r.unreg.push_back(row);

    // ---- Inward: reverse charge and input tax credit from the period's purchase bills ----
    const json& profile = slice.bizProfile.is_object() ? slice.bizProfile : json::object();
    const Date claimDate = parseIsoDate(s.period.end).value_or(Date{2100, 1, 1});
    double rev175 = 0, rev164 = 0;
    for (const auto& bill : listOf(slice.pibills)) {
        if (!bill.is_object()) continue;
        const auto when = billPeriodDate(bill);
        if (!when) continue;
        const std::string iso = isoDate(*when);
        // ISO date strings compare in date order, so only bills dated from start to end inclusive
        // are kept.
        if (iso < s.period.start || iso > s.period.end) continue;
        // A bill addressed to another registration of the business is not this return's.
        const std::string to = toUpper(str(bill, "buyerGstin"));
        // A bill with no buyer GSTIN is kept, as is every bill when the return has no seller
        // GSTIN.
        if (!to.empty() && !s.sellerGstin.empty() && to != s.sellerGstin) continue;
        ++r.counts.pi;

        purchases::PurchaseInput in = purchases::purchaseInputFromForm(bill, profile);
        const bool eligible = in.itcEligible;
        in.itcEligible = true;  // the gross credit first; what is not eligible is reversed below
        // The gross credit of each bill counted is added to gI, gC and gS. Reverse-charge bills
        // also add to 3.1(d) and to the IMPS head when IGST is forced, otherwise to the ISRC head.
        const purchases::PurchaseResult pr = purchases::computePurchase(in);
        const double billTax = pr.itcIgst + pr.itcCgst + pr.itcSgst;
        r.itc.gI += pr.itcIgst;
        r.itc.gC += pr.itcCgst;
        r.itc.gS += pr.itcSgst;
        if (pr.rcm.on) {
            r.d.txval += pr.taxable;
            r.d.iamt += pr.rcm.igst;
            r.d.camt += pr.rcm.cgst;
            r.d.samt += pr.rcm.sgst;
            TaxRow& head = pr.rcm.forcedIgst ? r.itc.imps : r.itc.rcm;
            head.txval += pr.taxable;
            head.iamt += pr.itcIgst;
            head.camt += pr.itcCgst;
            head.samt += pr.itcSgst;
        }

        // A bill's credit is reversed once: not eligible or blocked first, else past its time limit.
        const std::string number = str(bill, "billNo");
        const auto own = billOwnDate(bill);
        // A bill without a supplier date is never late.
        const bool late = own && itcDeadline(*own) < claimDate;
        // A late bill is listed as time-barred even when its credit is reversed under 17(5) rather
        // than as late.
        if (late) r.timeBarred.push_back(number);
        if (!eligible) {
            rev175 += billTax;
            r.blocked.push_back({number, "17(5)", "Marked not eligible for ITC", ""});
        } else if (const BlockedEntry* hit = blockedHit(listAt(bill, "rows"))) {
            rev175 += billTax;
            r.blocked.push_back({number, hit->section, hit->label, hit->note});
        } else if (late) {
            rev164 += billTax;
        }
    }
    r.itc.gross = r.itc.gI + r.itc.gC + r.itc.gS;
    // A reconciliation snapshot replaces both reversal totals. The blocked and timeBarred lists
    // are still filled from the bills.
    if (snapshot) {
        r.itc.rev175 = snapshot->rev175;
        r.itc.rev164 = snapshot->rev164;
        r.itc.fromRecon = true;
    } else {
        r.itc.rev175 = rev175;
        r.itc.rev164 = rev164;
    }
    r.itc.net = std::max(0.0, r.itc.gross - r.itc.rev164 - r.itc.rev175);

    // ---- 6.1 ----
    r.outTax = r.a.iamt + r.a.camt + r.a.samt;
    r.rcmTax = r.d.iamt + r.d.camt + r.d.samt;
    // IGST paid on zero-rated supplies is a liability too (refunded later); reverse-charge tax is paid in cash.
    r.payable = r.rcmTax + std::max(0.0, r.outTax + r.b.iamt - r.itc.net);
    return r;
}

std::vector<Finding3b> validateGstr3b(const Gstr3b& r) {
    std::vector<Finding3b> f;
    // Finding levels are "block", "warn" and "info".
    if (r.outTax > 0 && r.counts.inv == 0)
        f.push_back({"block", "Output tax is non-zero but no invoices fall in this period — verify the period."});
    const double rev = r.itc.rev164 + r.itc.rev175;
    // Exactly one of the three reconciliation messages is added.
    if (!r.itc.fromRecon && rev > 0)
        f.push_back({"warn", "4B reversals (" + fmt(rev) +
                                 ") are auto-detected from the books, not from a finalised ITC Reconciliation. "
                                 "Finalise the reconciliation for this period so 4B reflects a reviewed, signed-off "
                                 "decision against 2B."});
    else if (!r.itc.fromRecon)
        f.push_back({"warn", "No finalised ITC Reconciliation for this period. Confirm there are genuinely no "
                             "17(5)/16(4)/mismatch reversals before filing."});
    else
        f.push_back({"info", "4B reversals come from the finalised ITC Reconciliation for this period."});
    // Zero-rated IGST of 0.5 or less raises no warning.
    if (r.b.iamt > 0.5)
        f.push_back({"warn", "Zero-rated IGST " + fmt(r.b.iamt) +
                                 " (WPAY exports/SEZ) — ensure the refund claim is tracked."});
    f.push_back({"info", "3.1 outward supplies tie to GSTR-1 by construction (" + std::to_string(r.counts.inv) +
                             " invoice(s), " + std::to_string(r.counts.cn) + " credit / " +
                             std::to_string(r.counts.dn) + " debit note(s))."});
    if (r.payable > 0.005) f.push_back({"info", "Cash payable: " + fmt(r.payable) + "."});
    else f.push_back({"info", "No cash payable for this period."});
    return f;
}

namespace {

void sumItems(const json& items, double sign, double& txval, double& tax) {
    for (const auto& it : listOf(items)) {
        // An item's itm_det object is read when present, else the item itself. Tax is IGST + CGST
        // + SGST, with cess left out.
        const json& det = it.is_object() && it.contains("itm_det") ? it["itm_det"] : it;
        txval += sign * numField(det, "txval");
        tax += sign * (numField(det, "iamt") + numField(det, "camt") + numField(det, "samt"));
    }
}

}  // namespace

// Totals the GSTR-1 file, with notes whose ntty is "C" counted as negative and every other note as
// positive. The totals are compared with 3.1(a)+(b)+(c) and outTax plus zero-rated IGST. If both
// differ by at most 1.0, no finding is returned.
std::optional<Finding3b> compareWithGstr1(const Gstr3b& r, const json& file) {
    double txval = 0, tax = 0;
    for (const char* k : {"b2b", "b2cl", "exp"})
        for (const auto& g : listAt(file, k))
            for (const auto& inv : listAt(g, "inv"))
                sumItems(listAt(inv, "itms"), 1, txval, tax);
    for (const auto& row : listAt(file, "b2cs"))
        sumItems(json::array({row}), 1, txval, tax);
    auto note = [&](const json& n) {
        const double sign = str(n, "ntty") == "C" ? -1 : 1;
        sumItems(listAt(n, "itms"), sign, txval, tax);
    };
    for (const auto& g : listAt(file, "cdnr"))
        for (const auto& n : listAt(g, "nt")) note(n);
    for (const auto& n : listAt(file, "cdnur")) note(n);

    const double ourTxval = r.a.txval + r.b.txval + r.c;
    const double ourTax = r.outTax + r.b.iamt;
    if (std::abs(ourTxval - txval) <= 1.0 && std::abs(ourTax - tax) <= 1.0) return std::nullopt;
    return Finding3b{"warn", "3.1 differs from the GSTR-1 file of this period: taxable value " + fmt(ourTxval) +
                                 " against " + fmt(txval) + ", tax " + fmt(ourTax) + " against " + fmt(tax) +
                                 ". The portal fills 3.1 from GSTR-1 — correct the documents before filing."};
}

double amount3b(double v) { return round2(v); }

json gstr3bFile(const Gstr3b& r) {
    json f = json::object();
    f["gstin"] = r.sellerGstin;
    // ret_period is empty when portalPeriod gives no value.
    f["ret_period"] = portalPeriod(r.period.key).value_or("");
    auto a = amount3b;
    json sup = json::object();
    sup["osup_det"] = json{{"txval", a(r.a.txval)}, {"iamt", a(r.a.iamt)}, {"camt", a(r.a.camt)},
                           {"samt", a(r.a.samt)},   {"csamt", 0}};
    sup["osup_zero"] = json{{"txval", a(r.b.txval)}, {"iamt", a(r.b.iamt)}, {"csamt", 0}};
    sup["osup_nil_exmp"] = json{{"txval", a(r.c)}};
    sup["isup_rev"] = json{{"txval", a(r.d.txval)}, {"iamt", a(r.d.iamt)}, {"camt", a(r.d.camt)},
                           {"samt", a(r.d.samt)},   {"csamt", 0}};
    sup["osup_nongst"] = json{{"txval", a(r.e)}};
    f["sup_details"] = std::move(sup);

    json unreg = json::array();
    for (const auto& row : r.unreg) unreg.push_back(json{{"pos", row.pos}, {"txval", a(row.txval)}, {"iamt", a(row.iamt)}});
    f["inter_sup"] = json{{"unreg_details", std::move(unreg)}, {"comp_details", json::array()}, {"uin_details", json::array()}};

    const Itc& c = r.itc;
    auto head = [&](const char* ty, double i, double cg, double sg) {
        return json{{"ty", ty}, {"iamt", a(i)}, {"camt", a(cg)}, {"samt", a(sg)}, {"csamt", 0}};
    };
    json avl = json::array();
    // The IMPG and ISD heads and all cess values are always 0.
    avl.push_back(head("IMPG", 0, 0, 0));
    avl.push_back(head("IMPS", c.imps.iamt, c.imps.camt, c.imps.samt));
    avl.push_back(head("ISRC", c.rcm.iamt, c.rcm.camt, c.rcm.samt));
    avl.push_back(head("ISD", 0, 0, 0));
    // OTH is the gross credit less the ISRC and IMPS parts.
    avl.push_back(head("OTH", c.gI - c.rcm.iamt - c.imps.iamt, c.gC - c.rcm.camt - c.imps.camt,
                       c.gS - c.rcm.samt - c.imps.samt));
    // The reversal shared among the heads in the ratio of the gross credit.
    const double rev = c.rev164 + c.rev175;
    double shI = 0, shC = 0, shS = 0;
    // Each share is rounded on its own, so the three may not add up exactly to rev. For example,
    // rev 100 with gI 600, gC 200 and gS 200 of gross 1000 gives 60, 20 and 20. With no gross
    // credit, nothing is reversed.
    if (c.gross > 0) {
        shI = a(rev * c.gI / c.gross);
        shC = a(rev * c.gC / c.gross);
        shS = a(rev * c.gS / c.gross);
    }
    json elg = json::object();
    elg["itc_avl"] = std::move(avl);
    elg["itc_rev"] = json::array({head("OTH", shI, shC, shS)});
    // The portal refuses a negative net credit.
    elg["itc_net"] = json{{"iamt", std::max(0.0, a(c.gI - shI))},
                          {"camt", std::max(0.0, a(c.gC - shC))},
                          {"samt", std::max(0.0, a(c.gS - shS))},
                          {"csamt", 0}};
    // Ineligible credit is always written as an empty list.
    elg["itc_inelg"] = json::array();
    f["itc_elg"] = std::move(elg);
    return f;
}

// alnum strips the GSTIN, and an empty result becomes "client". The period part is empty when
// portalPeriod gives no value.
std::string gstr3bFileName(const Gstr3b& r) {
    std::string g = alnum(r.sellerGstin);
    if (g.empty()) g = "client";
    return "GSTR3B_" + g + "_" + portalPeriod(r.period.key).value_or("") + ".json";
}

std::string gstr3bFileText(const json& file) { return jsonText(file); }

namespace {

json rowJson(const TaxRow& t) {
    return json{{"txval", t.txval}, {"iamt", t.iamt}, {"camt", t.camt}, {"samt", t.samt},
                {"txvalText", fmt(t.txval)}, {"iamtText", fmt(t.iamt)}, {"camtText", fmt(t.camt)},
                {"samtText", fmt(t.samt)}};
}

// Shadows nothing outside this namespace. Each amount is written as its raw value plus its fmt
// text.
json amt(double v) { return json{{"value", v}, {"text", fmt(v)}}; }

}  // namespace

// Unlike gstr3bFile, amounts here are not rounded by amount3b, and each is paired with its
// formatted text.
json gstr3bJson(const Gstr3b& r, const std::vector<Finding3b>& findings) {
    json j = json::object();
    j["period"] = periodJson(r.period);
    j["sellerGstin"] = r.sellerGstin;
    j["sellerState"] = r.sellerState;
    json s31 = json::object();
    s31["a"] = rowJson(r.a);
    // 3.1(b), (c) and (e) fill only the columns they carry, and the others are 0.
    s31["b"] = rowJson(TaxRow{r.b.txval, r.b.iamt, 0, 0});
    s31["c"] = rowJson(TaxRow{r.c, 0, 0, 0});
    s31["d"] = rowJson(r.d);
    s31["e"] = rowJson(TaxRow{r.e, 0, 0, 0});
    j["s31"] = std::move(s31);
    json unreg = json::array();
    for (const auto& row : r.unreg)
        unreg.push_back(json{{"pos", row.pos}, {"txval", row.txval}, {"iamt", row.iamt},
                             {"txvalText", fmt(row.txval)}, {"iamtText", fmt(row.iamt)}});
    j["s32"] = std::move(unreg);
    const Itc& c = r.itc;
    j["itc"] = json{{"gI", amt(c.gI)},         {"gC", amt(c.gC)},         {"gS", amt(c.gS)},
                    {"gross", amt(c.gross)},   {"rcm", rowJson(c.rcm)},   {"imps", rowJson(c.imps)},
                    {"rev175", amt(c.rev175)}, {"rev164", amt(c.rev164)}, {"net", amt(c.net)},
                    {"fromRecon", c.fromRecon}};
    j["outTax"] = amt(r.outTax);
    j["zeroRatedTax"] = amt(r.b.iamt);
    j["rcmTax"] = amt(r.rcmTax);
    j["payable"] = amt(r.payable);
    j["counts"] = json{{"inv", r.counts.inv}, {"cn", r.counts.cn}, {"dn", r.counts.dn}, {"pi", r.counts.pi}};
    json blocked = json::array();
    for (const auto& b : r.blocked)
        blocked.push_back(json{{"bill", b.bill}, {"section", b.section}, {"label", b.label}, {"note", b.note}});
    j["blocked"] = std::move(blocked);
    j["timeBarred"] = r.timeBarred;
    json fs = json::array();
    for (const auto& f : findings) fs.push_back(json{{"level", f.level}, {"msg", f.msg}});
    j["findings"] = std::move(fs);
    return j;
}

}  // namespace kovira::returns
