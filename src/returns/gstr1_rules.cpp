/*
 * Runs pre-filing checks over the GSTR-1 sections in two independent passes. The first is thirteen
 * compliance rules, each a function from RuleInput to findings, listed in complianceRules and run
 * in that order by runRules; runRules stamps each finding with its rule's label, and
 * sortedFindings and complianceJson order and shape the results. The second is runValidation,
 * which walks invoices and notes and records R-coded issues of block, warn or info severity; its
 * summary decides canProceed, and validationJson and validationCsv render the issues. HSN rates
 * resolve by longest digit prefix, through the in-file knowledge base first and then the stock HSN
 * master.
 */
#include "returns/gstr1_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

#include "common/csv.hpp"
#include "common/log.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "gst/gst_state.hpp"
#include "stock/hsn_master.hpp"

namespace kovira::returns {

namespace {

// The cast to unsigned char keeps bytes above 0x7F, such as UTF-8 text in names, from reaching the
// ctype functions as negative values.
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Keeps digits only, so "1404 90.70" gives "14049070"; spaces, dots and letters are dropped.
std::string digitsOf(std::string_view s) {
    std::string o;
    for (char c : s)
        if (isDigit(c)) o += c;
    return o;
}

std::string num(double v) { return jsNumberText(v); }

// Joins the rates with "/", so {5, 12} gives "5/12"; an empty list gives "".
std::string ratesText(const std::vector<double>& rates) {
    std::string o;
    for (double r : rates) o += (o.empty() ? "" : "/") + num(r);
    return o;
}

// Item lines only: freight and loading are charges of the document, not rows of it.
template <typename F>
void eachItem(const RetDoc& d, F&& f) {
    // n counts item lines only, starting at 1, so a freight line between two items does not shift
    // the row numbers that callers report.
    size_t n = 0;
    for (const auto& l : d.lines)
        if (!l.charge) f(l, ++n);
}

// The rate of an entry: its first row's.
double entryRate(const RetDoc& d) {
    // Takes the first non-charge line's rate. If every line is a charge, the first line's rate is
    // used; a document with no lines counts as 0 %.
    for (const auto& l : d.lines)
        if (!l.charge) return l.rate;
    return d.lines.empty() ? 0 : d.lines.front().rate;
}

// Exempt or nil: at 0 % and not a zero-rated supply (a supply under LUT is zero-rated, not exempt).
bool exemptEntry(const RetDoc& d) { return entryRate(d) == 0 && !d.lut; }

// Sums of the tax heads as the saved document stores them, kept apart from the computed d.tax so
// that rules can compare the two.
struct Recorded {
    double igst = 0, cgst = 0, sgst = 0;
    double total() const { return igst + cgst + sgst; }
};
// The tax heads the saved document records.
Recorded recorded(const RetDoc& d) {
    Recorded r;
    // With no source object, all three heads stay 0, so the document counts as untaxed in every
    // rule that reads recorded().
    if (d.src && d.src->is_object()) {
        r.igst = numField(*d.src, "igst");
        r.cgst = numField(*d.src, "cgst");
        r.sgst = numField(*d.src, "sgst");
    }
    return r;
}

// Returns "" when there is no source object, so a caller cannot tell a missing field from a
// document with no source.
std::string rawStr(const RetDoc& d, const char* k) { return d.src && d.src->is_object() ? trim(strField(*d.src, k)) : ""; }

// Visits B2B, then B2C-Large, then B2C-Small. With skipNetted set, netted notes are passed over,
// so per-invoice rules see invoices only while the totalling rules still include the notes.
template <typename F>
void eachLineEntry(const Sections& s, bool skipNetted, F&& f) {
    for (const auto* list : {&s.b2b, &s.b2cl, &s.b2cs})
        for (const auto& d : *list)
            if (!(skipNetted && d.netNote)) f(d);
}

RuleFinding finding(const char* sev, std::string inv, std::string hsn, std::string msg) {
    return RuleFinding{sev, std::move(inv), std::move(hsn), std::move(msg), ""};
}

// The dash stands in for a blank number so that every finding still has something in its invoice
// column.
std::string invOf(const RetDoc& d) { return d.number.empty() ? "—" : d.number; }

// ---- the thirteen rules ------------------------------------------------------------------------

std::vector<RuleFinding> rateCrossCheck(const RuleInput& in) {
    // Looks at each item row of each non-netted invoice and reports at most one finding per row:
    // info when the HSN is unresolved, nothing when the reported rate is one of the resolved
    // rates, otherwise an error or a warning as described below.
    std::vector<RuleFinding> out;
    eachLineEntry(in.s, true, [&](const RetDoc& d) {
        eachItem(d, [&](const RetLine& l, size_t) {
            const std::string hsn = trim(l.hsn);
            const std::string r = num(l.rate);
            // The HSN is trimmed here, and resolveHsn also strips non-digits, so "7326 " and
            // "73-26" resolve alike.
            const auto res = resolveHsn(hsn);
            if (!res) {
                out.push_back(finding("info", invOf(d), hsn.empty() ? "(none)" : hsn,
                                      "HSN not in rate master — reported " + r +
                                          "% is unverified. Add to knowledge base once confirmed."));
                return;
            }
            // An exact match against any listed rate passes. With KB rates {18}, a row at 18 %
            // passes, while a row at 12 % goes on to the error branch and reads "expected 18%".
            if (std::find(res->rates.begin(), res->rates.end(), l.rate) != res->rates.end()) return;
            const bool positive = std::any_of(res->rates.begin(), res->rates.end(), [](double x) { return x > 0; });
            // Reporting 0 % is an error only when the resolution is not exempt and lists at least
            // one rate above 0. A 0 % row against an HSN that resolves to {0} has already passed
            // at the exact-match check.
            if (l.rate == 0 && !res->exempt && positive) {
                if (d.lut) return;  // zero-rated under LUT: 0 % is right whatever the tariff
                out.push_back(finding("error", invOf(d), hsn,
                                      std::string("Reported 0%/exempt, but ") + (res->source == "KB" ? "firm KB" : "tariff") +
                                          " rate for " + hsn + " is " + ratesText(res->rates) +
                                          "% — confirm the exemption basis before filing."));
            } else if (res->exempt && l.rate > 0) {
                out.push_back(finding("warn", invOf(d), hsn,
                                      "Reported " + r + "%, but " + hsn + " is exempt (" + res->note + ") — verify."));
            } else {
                // This branch takes every remaining mismatch, which includes a positive reported
                // rate that differs from a non-exempt resolution.
                out.push_back(finding("error", invOf(d), hsn,
                                      "Reported " + r + "%, expected " + ratesText(res->rates) + "% for " + hsn +
                                          " — verify."));
            }
        });
    });
    return out;
}

std::vector<RuleFinding> exemptNil(const RuleInput& in) {
    double sum = 0;
    int lines = 0;
    // Netted notes are included here (skipNetted is false), so they adjust the exempt sum, but
    // only non-netted entries are counted in the line count.
    eachLineEntry(in.s, false, [&](const RetDoc& d) {
        if (!exemptEntry(d)) return;
        sum += d.taxable;
        if (!d.netNote) ++lines;
    });
    // When the exempt sum is zero or has been netted below zero, the rule reports nothing.
    if (sum <= 0) return {};
    return {finding("warn", "—", "exempt",
                    "Exempt / nil outward of " + fmt(sum) + " across " + std::to_string(lines) +
                        " line(s). Confirm it is carried to GSTR-3B 3.1(c) and (ideally) Table 8 — it will NOT "
                        "auto-flow from a 0% Table 7 row. Exempt supplies carry no tax and no TCS, and block ITC on "
                        "related inputs (see Rule 42 check).")};
}

std::vector<RuleFinding> itcRule42(const RuleInput& in) {
    double total = 0, exempt = 0;
    // Both totals include netted notes, so returns reduce the numerator and the denominator alike.
    eachLineEntry(in.s, false, [&](const RetDoc& d) {
        total += d.taxable;
        if (exemptEntry(d)) exempt += d.taxable;
    });
    if (total <= 0 || exempt <= 0) return {};
    // Rounded to one decimal place: 50,000 exempt out of 200,000 total gives "25.0".
    const std::string p = toFixed(exempt / total * 100, 1);
    return {finding("warn", "—", "exempt",
                    p + "% of outward turnover (" + fmt(exempt) + " of " + fmt(total) +
                        ") is exempt. Common input ITC — including marketplace commission/shipping GST — must be "
                        "reversed proportionally under Rule 42 (~" + p +
                        "% of common ITC). ITC directly tied to exempt supplies is fully blocked. Confirm the "
                        "reversal for this period.")};
}

std::vector<RuleFinding> tcsRecon(const RuleInput& in) {
    struct Op {
        std::string etin;
        double taxable = 0, exempt = 0;
    };
    // Operators are kept in first-seen order, with a linear search by the trimmed, upper-cased
    // e-commerce GSTIN. Entries with no operator GSTIN are skipped.
    std::vector<Op> ops;
    eachLineEntry(in.s, false, [&](const RetDoc& d) {
        const std::string etin = toUpper(trim(d.ecoGstin));
        if (etin.empty()) return;
        auto it = std::find_if(ops.begin(), ops.end(), [&](const Op& o) { return o.etin == etin; });
        if (it == ops.end()) it = ops.insert(ops.end(), Op{etin});
        // The split uses the entry's first item rate, not the LUT flag, so an LUT supply at 0 % is
        // added to the exempt bucket here.
        if (entryRate(d) > 0) it->taxable += d.taxable;
        else it->exempt += d.taxable;
    });
    std::vector<RuleFinding> out;
    for (const auto& o : ops) {
        // Expected TCS is 0.5 % of the taxable sum: 100,000 through one operator gives 500. An
        // operator whose sums net to zero or below gets no finding.
        if (o.taxable > 0) {
            std::string msg = "Taxable supplies through this operator " + fmt(o.taxable) + " → expected TCS ≈ " +
                              fmt(o.taxable * 0.005) +
                              " (0.5%). Reconcile against the operator’s GSTR-8 and claim the credit in the cash ledger.";
            if (o.exempt > 0) msg += " (" + fmt(o.exempt) + " exempt is excluded from TCS.)";
            out.push_back(finding("warn", o.etin, "TCS", msg));
        } else if (o.exempt > 0) {
            out.push_back(finding("warn", o.etin, "TCS",
                                  "Supplies through this operator (" + fmt(o.exempt) +
                                      ") are exempt → TCS should be NIL. Verify the operator did not collect TCS on "
                                      "exempt value; if it did, reconcile/claim."));
        }
    }
    return out;
}

std::vector<RuleFinding> cnRouting(const RuleInput& in) {
    struct Group {
        std::string key, place;
        double rate = 0, taxable = 0;
    };
    std::vector<Group> groups;
    // Groups B2C-Small entries, netted notes included, by place and rate, because a credit note
    // netted into a group can push that group's total below zero.
    for (const auto& d : in.s.b2cs) {
        const double rate = entryRate(d);
        // One place however it is written ("32-Kerala", "Kerala").
        const std::string key = (d.posCode.empty() ? toLower(d.pos) : d.posCode) + "|" + num(rate);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
        // The place shown in the message is the pos text of the first entry that created the
        // group.
        if (it == groups.end()) it = groups.insert(groups.end(), Group{key, d.pos, rate});
        it->taxable += d.taxable;
    }
    std::vector<RuleFinding> out;
    // The -0.01 margin keeps rounding dust, such as -0.004 after netting, from being reported as a
    // negative group.
    for (const auto& g : groups)
        if (g.taxable < -0.01)
            out.push_back(finding("error", "—", num(g.rate) + "%",
                                  "Table 7 group " + g.place + " @ " + num(g.rate) + "% is NEGATIVE (" + fmt(g.taxable) +
                                      ") after netting a return — a credit note exceeds the period’s sales there. "
                                      "Carry the excess forward or verify."));
    // Only intra-state CDNUR notes are flagged. Inter-state notes in CDNUR are left alone.
    for (const auto& d : in.s.cdnur)
        if (!d.inter)
            out.push_back(finding("warn", invOf(d), "9B",
                                  "Intra-state unregistered note is in CDNUR (9B). B2C credit notes should net into "
                                  "Table 7, not 9B — verify routing."));
    return out;
}

std::vector<RuleFinding> posTaxType(const RuleInput& in) {
    std::vector<RuleFinding> out;
    // Checks only entries that record some tax. An untaxed or LUT entry with all heads at zero
    // never reaches the place-of-supply tests.
    eachLineEntry(in.s, true, [&](const RetDoc& d) {
        const Recorded r = recorded(d);
        if (r.total() <= 0) return;
        if (d.pos.empty()) {
            out.push_back(finding("warn", invOf(d), "POS",
                                  "Place of supply missing on a taxable line — cannot determine IGST vs CGST+SGST."));
        } else if (d.inter && (r.cgst > 0 || r.sgst > 0)) {
            out.push_back(finding("error", invOf(d), "POS",
                                  "Inter-state supply (" + d.pos + ") but CGST/SGST charged — should be IGST."));
        } else if (!d.inter && r.igst > 0) {
            out.push_back(finding("error", invOf(d), "POS",
                                  "Intra-state supply (" + d.pos + ") but IGST charged — should be CGST + SGST."));
        }
    });
    return out;
}

std::vector<RuleFinding> amendmentWatch(const RuleInput& in) {
    // Gives one of three outcomes: no review date set, a review older than kKbReviewDays, or an
    // info finding that names the next due date.
    const auto reviewed = parseIsoDate(kKbReviewedAsOf);
    if (!reviewed)
        return {finding("warn", "—", "DATA",
                        "Rules base has no review date set — record when it was last checked against GST notifications.")};
    // The day count runs from the review date to in.today, so a change to today's date alone can
    // change the outcome to the stale branch.
    const int days = daysBetween(*reviewed, in.today);
    if (days > kKbReviewDays)
        return {finding("warn", "—", "DATA",
                        std::string("Rules base last reviewed ") + kKbReviewedAsOf + " (" + std::to_string(days) +
                            " days ago). Review CBIC notifications, circulars and council changes since then and "
                            "update the knowledge base before relying on these checks.")};
    return {finding("info", "—", "DATA",
                    std::string("Knowledge base current as of ") + kKbReviewedAsOf + ". Next amendment review due ~" +
                        isoDate(addDays(*reviewed, kKbReviewDays)) +
                        ". (Server-side CBIC monitor is a separate scheduled job.)")};
}

std::vector<RuleFinding> b2clThreshold(const RuleInput& in) {
    std::vector<RuleFinding> out;
    // Only B2C-Small is searched: an inter-state, non-netted entry above the limit belongs in
    // B2C-Large instead.
    for (const auto& d : in.s.b2cs) {
        if (d.netNote || !d.inter) continue;
        const auto dt = parseIsoDate(d.date);
        // An unparseable date is tested against the limit in force at a far-future date, so such
        // an invoice is still checked rather than skipped.
        const double limit = b2clLimit(dt ? *dt : Date{2100, 1, 1});
        // The comparison is strict: an invoice total exactly at the limit stays in B2C-Small.
        if (d.total <= limit) continue;
        out.push_back(finding("error", invOf(d), "B2CL",
                              "Inter-state B2C invoice " + fmt(d.total) + " exceeds Rs " +
                                  (limit >= 250000 ? "2.5L" : "1L") +
                                  " — must be reported invoice-wise in Table 5 (B2C-Large), not B2C-Small."));
    }
    return out;
}

std::vector<RuleFinding> gstinValid(const RuleInput& in) {
    std::vector<RuleFinding> out;
    std::set<std::string> seen;
    for (const auto* list : {&in.s.b2b, &in.s.cdnr})
        for (const auto& d : *list) {
            const std::string g = toUpper(trim(d.buyerGstin));
            // Each distinct GSTIN is checked once, at its first document across B2B and then CDNR.
            // Later documents with the same GSTIN are skipped even when the checksum fails, so at
            // most one finding is raised per GSTIN.
            if (g.empty() || !seen.insert(g).second || kovaGstinCheck(g)) continue;
            out.push_back(finding("error", invOf(d), "GSTIN",
                                  "Buyer GSTIN " + g +
                                      " fails the checksum — almost certainly a typo. The buyer will not get ITC and "
                                      "it can trigger a mismatch notice. Verify."));
        }
    return out;
}

std::vector<RuleFinding> invoiceHygiene(const RuleInput& in) {
    std::vector<RuleFinding> out;
    std::set<std::string> seen;
    eachLineEntry(in.s, true, [&](const RetDoc& d) {
        const std::string no = trim(d.number);
        if (no.empty()) {
            out.push_back(finding("error", "(blank)", "DOC", "A sale has no invoice number."));
            return;
        }
        // The key is buyer name plus number, both upper-cased and joined by the 0x1F unit
        // separator, so "A" + "B1" and "AB" + "1" cannot form the same key. The same number used
        // for two different buyers is not flagged here.
        if (!seen.insert(toUpper(trim(d.buyerName)) + "\x1F" + toUpper(no)).second)
            out.push_back(finding("error", no, "DOC", "Duplicate invoice number for the same buyer — GSTN will reject. Make it unique."));
        // The 16-character limit is measured on alnum(no), not on the raw text.
        if (alnum(no).size() > 16)
            out.push_back(finding("error", no, "DOC", "Invoice number exceeds 16 characters — GSTN limit. Shorten."));
        // Only letters, digits, "/" and "-" pass. A space, a dot or a non-ASCII byte each raises
        // this warning.
        if (std::any_of(no.begin(), no.end(), [](char c) { return !isAlnum(c) && c != '/' && c != '-'; }))
            out.push_back(finding("warn", no, "DOC",
                                  "Invoice number has characters other than letters, digits, / and - — GSTN strips "
                                  "them; confirm it stays unique afterwards."));
    });
    return out;
}

std::vector<RuleFinding> arithmetic(const RuleInput& in) {
    std::vector<RuleFinding> out;
    eachLineEntry(in.s, true, [&](const RetDoc& d) {
        const double rec = recorded(d).total();
        // Tax on a supply under LUT is the export rules' finding.
        if (rec <= 0 || d.lut) return;
        // Up to 1.0 of difference between recorded heads and computed tax is allowed, so
        // paise-level rounding on each head does not raise a warning.
        if (std::abs(rec - d.tax) > 1.0)
            out.push_back(finding("warn", invOf(d), "CALC",
                                  "Recorded tax " + fmt(rec) + " does not match taxable × rate (" + fmt(d.tax) +
                                      ") — verify."));
    });
    return out;
}

std::vector<RuleFinding> coverage(const RuleInput& in) {
    std::vector<std::string> missing;
    // Each missing data feed adds one entry, and the entries are joined with "; " into a single
    // info finding. The rule reports nothing when all three feeds are present.
    if (!in.gstr2b) missing.push_back("ITC vs GSTR-2B reconciliation + supplier non-filer risk");
    if (!in.gstr3b) missing.push_back("GSTR-1 ↔ GSTR-3B liability reconciliation");
    if (!in.purchases) missing.push_back("Section 17(5) blocked credits, Rule 37 (180-day reversal), RCM ITC");
    if (missing.empty()) return {};
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : "; ") + m;
    return {finding("info", "—", "DATA",
                    "Awaiting data to run: " + list +
                        ". Download the client’s GSTR-2B / GSTR-3B JSON from their GST login and upload it to enable "
                        "these (interim, until GSP).")};
}

std::vector<RuleFinding> exportSez(const RuleInput& in) {
    std::vector<RuleFinding> out;
    for (const auto& g : in.s.exp)
        for (const auto& d : g.inv) {
            // WOPAY exports are judged by the tax heads the document records; every other type is
            // judged by the computed d.tax. Both are compared against 0.5, so sub-rupee residues
            // are ignored.
            const double charged = g.type == "WOPAY" ? recorded(d).total() : d.tax;
            if (g.type == "WOPAY" && charged > 0.5)
                out.push_back(finding("error", invOf(d), "EXP",
                                      "Export marked WITHOUT payment (LUT) but IGST " + fmt(charged) +
                                          " is charged — under LUT it must be zero. Remove the tax, or move it to WITH "
                                          "payment."));
            if (g.type == "WPAY" && charged <= 0.5)
                out.push_back(finding("error", invOf(d), "EXP",
                                      "Export marked WITH payment but no IGST is charged — charge IGST, or move it to "
                                      "WITHOUT payment (LUT)."));
            // Every WOPAY export gets this info finding, whether or not its tax check above
            // passed.
            if (g.type == "WOPAY")
                out.push_back(finding("info", invOf(d), "LUT",
                                      "Zero-rated export under LUT — confirm a valid LUT (Form RFD-11) is on file for the "
                                      "year; without it, exports must be on payment of IGST."));
            std::string firstHsn;
            eachItem(d, [&](const RetLine& l, size_t n) {
                if (n == 1) firstHsn = trim(l.hsn);
            });
            // An export counts as a service when its itemType contains "serv" in any case, or when
            // its first item HSN starts with "99". Goods exports without a shipping bill number
            // get the warning.
            const bool service = toLower(rawStr(d, "itemType")).find("serv") != std::string::npos || firstHsn.starts_with("99");
            if (service)
                out.push_back(finding("info", invOf(d), "EXP",
                                      "Export of services — no shipping bill required. Retain the FIRC/BRC (foreign "
                                      "inward remittance / bank realisation certificate) as proof of export realisation."));
            else if (d.sbNo.empty())
                out.push_back(finding("warn", invOf(d), "EXP",
                                      "No shipping bill number — required for export of goods and for the IGST refund. "
                                      "Add the shipping bill no/date and port code."));
        }
    for (const auto& d : in.s.b2b) {
        // SEWOP is judged by recorded heads and SEWP by computed tax, mirroring the WOPAY and WPAY
        // split used for exports.
        if (d.invType == "SEWOP" && recorded(d).total() > 0.5)
            out.push_back(finding("error", invOf(d), "SEZ",
                                  "SEZ supply marked WITHOUT payment but tax is charged — SEZ under LUT is zero-rated. "
                                  "Remove tax, or mark WITH payment."));
        if (d.invType == "SEWP" && d.tax <= 0.5)
            out.push_back(finding("warn", invOf(d), "SEZ", "SEZ supply marked WITH payment but no IGST charged — verify."));
    }
    return out;
}

}  // namespace

// ---- HSN rates ---------------------------------------------------------------------------------

const std::vector<KbEntry>& hsnKnowledgeBase() {
    // Built once on first use. Overlapping prefixes such as "1404", "140490" and "14049070" can
    // coexist because resolveHsn always picks the longest matching one.
    static const std::vector<KbEntry> kKb = {
        {"14049070", {0}, true, "Rudraksha seeds — exempt puja samagri, Notif 2/2017-CT(R) (overrides 5% tariff)"},
        {"140490", {0}, true, "Rudraksha mala — exempt puja samagri, Notif 2/2017-CT(R)"},
        {"1404", {0}, true, "Rudraksha / rudraksha mala — exempt puja samagri, Notif 2/2017-CT(R)"},
        {"7326", {18}, false, "Articles of iron or steel, not elsewhere specified"},
        {"05080030", {5}, false, "Shells / marble-type articles"},
        {"0508", {5}, false, "Coral & similar materials; molluscs/crustacean shells; cuttle-bone"},
    };
    return kKb;
}

std::optional<HsnResolution> resolveHsn(std::string_view hsn) {
    // Input with no digits at all, such as "N/A", resolves to nothing, and rateCrossCheck then
    // reports it as unverified.
    const std::string code = digitsOf(hsn);
    if (code.empty()) return std::nullopt;
    const KbEntry* best = nullptr;
    // Longest prefix wins: "14049070" matches all three rudraksha prefixes and resolves to the
    // 8-digit entry. A tie in length keeps the earlier entry, because only a strictly longer
    // prefix replaces it.
    for (const auto& e : hsnKnowledgeBase())
        if (code.starts_with(e.prefix) && (!best || std::string_view(e.prefix).size() > std::string_view(best->prefix).size()))
            best = &e;
    if (best) return HsnResolution{"KB", best->prefix, best->rates, best->exempt, best->note};
    // The master is consulted only when no KB prefix matches. Empty master codes are skipped,
    // since an empty prefix would match every code.
    const stock::HsnCode* m = nullptr;
    for (const auto& c : stock::hsnMaster())
        if (!c.code.empty() && code.starts_with(c.code) && (!m || c.code.size() > m->code.size())) m = &c;
    if (!m) return std::nullopt;
    // A master entry carries a single rate, and it counts as exempt exactly when that rate is 0.
    return HsnResolution{"MASTER", m->code, {m->rate}, m->rate == 0, m->desc};
}

bool kovaGstinCheck(std::string_view raw) {
    const std::string g = toUpper(trim(raw));
    // The shape is checked position by position before the checksum: two digits, five letters,
    // four digits, one letter, then three characters that may be letters or digits. Lower case is
    // accepted because the input is upper-cased first.
    if (g.size() != 15) return false;
    auto alpha = [](char c) { return c >= 'A' && c <= 'Z'; };
    for (int i = 0; i < 15; ++i) {
        const char c = g[i];
        const bool ok = i < 2 ? isDigit(c) : i < 7 ? alpha(c) : i < 11 ? isDigit(c) : i == 11 ? alpha(c) : (alpha(c) || isDigit(c));
        if (!ok) return false;
    }
    // Only a string that passes the shape test reaches the checksum call, whose result becomes the
    // final answer.
    return sales::cpVerifyGSTINChecksum(g);
}

// ---- Compliance rules --------------------------------------------------------------------------

const std::vector<ComplianceRule>& complianceRules() {
    // The order of this list is the order in which rules run, and so the order of findings within
    // each severity after the stable sort.
    static const std::vector<ComplianceRule> kRules = {
        {"rate-xcheck", "HSN ↔ rate cross-check", rateCrossCheck},
        {"exempt-nil", "Exempt / nil correctness", exemptNil},
        {"itc-rule42", "ITC eligibility (Rule 42)", itcRule42},
        {"tcs-recon", "TCS reconciliation (u/s 52)", tcsRecon},
        {"cn-routing", "Return / credit-note routing", cnRouting},
        {"pos-taxtype", "Place of supply / tax type", posTaxType},
        {"amendment-watch", "Amendment watch", amendmentWatch},
        {"b2cl-threshold", "B2C-Large threshold (Table 5)", b2clThreshold},
        {"gstin-valid", "GSTIN validity (checksum)", gstinValid},
        {"invoice-hygiene", "Invoice number hygiene", invoiceHygiene},
        {"arithmetic", "Arithmetic integrity", arithmetic},
        {"coverage", "Coverage — data-gated checks", coverage},
        {"export-sez", "Exports / SEZ / LUT", exportSez},
    };
    return kRules;
}

std::vector<RuleFinding> runRules(const std::vector<ComplianceRule>& rules, const RuleInput& in) {
    std::vector<RuleFinding> all;
    for (const auto& rule : rules) {
        // Findings are added only after rule.run returns. A rule that throws therefore adds
        // nothing, and the rules after it still run.
        try {
            for (auto& f : rule.run(in)) {
                f.rule = rule.label;
                all.push_back(std::move(f));
            }
        } catch (const std::exception& e) {
            logLine("compliance rule " + rule.id + " failed: " + e.what());
        } catch (...) {
            logLine("compliance rule " + rule.id + " failed");
        }
    }
    return all;
}

std::string findingTag(const std::string& sev) {
    // Any severity other than "error" or "warn", including "info", is tagged UNVERIFIED.
    return sev == "error" ? "MUST FIX" : sev == "warn" ? "VERIFY" : "UNVERIFIED";
}

std::vector<RuleFinding> sortedFindings(std::vector<RuleFinding> findings) {
    // The sort is stable, so within one severity the findings keep the rule order and the order
    // each rule produced them in; unknown severities rank with info.
    auto order = [](const std::string& sev) { return sev == "error" ? 0 : sev == "warn" ? 1 : 2; };
    std::stable_sort(findings.begin(), findings.end(),
                     [&](const RuleFinding& a, const RuleFinding& b) { return order(a.sev) < order(b.sev); });
    return findings;
}

json complianceJson(const std::vector<RuleFinding>& findings, size_t activeRules) {
    int e = 0, w = 0, i = 0;
    json list = json::array();
    for (const auto& f : sortedFindings(findings)) {
        // The info count matches "info" exactly. A finding with some other severity is listed but
        // counted under none of the three.
        e += f.sev == "error";
        w += f.sev == "warn";
        i += f.sev == "info";
        list.push_back(json{{"sev", f.sev}, {"tag", findingTag(f.sev)}, {"inv", f.inv}, {"hsn", f.hsn},
                            {"rule", f.rule}, {"msg", f.msg}});
    }
    json counts = json{{"error", e},
                       {"warn", w},
                       {"info", i},
                       {"texts", json::array({std::to_string(e) + " must-fix", std::to_string(w) + " verify",
                                              std::to_string(i) + " unverified"})}};
    // Info findings alone do not block this line, and the badge counts only errors and warnings.
    if (e == 0 && w == 0) counts["clears"] = "— clears the active checks ✅";
    json j = json{{"findings", list},
                  {"heading", "Strict pre-file checks — every line is validated before the return is built. " +
                                  std::to_string(activeRules) + " rule(s) active."},
                  {"counts", counts},
                  {"badge", e + w}};
    // "empty" is set only when there are no findings at all, including info ones such as the
    // amendment-watch note.
    if (findings.empty()) j["empty"] = "All lines pass the active compliance checks.";
    return j;
}

// ---- Numbered validator ------------------------------------------------------------------------

namespace {

struct Issues {
    // Holds a reference to the Validation's issue list, so an Issues value must not outlive the
    // Validation it writes into.
    std::vector<ValidationIssue>& v;
    void add(const RetDoc* d, const char* sev, const char* rule, std::string msg, std::string fix = "") {
        ValidationIssue i;
        if (d) {
            // The invoice id falls back to the invoice number when the document has no id. A null
            // document yields a blank id and a "—" number.
            i.invoiceId = !d->id.empty() ? d->id : d->number;
            i.invNo = d->number.empty() ? "—" : d->number;
            i.buyerName = d->buyerName;
        } else {
            i.invNo = "—";
        }
        i.severity = sev;
        i.ruleId = rule;
        i.msg = std::move(msg);
        i.fix = std::move(fix);
        v.push_back(std::move(i));
    }
};

// A GSTIN's check character alone: any fifteen characters of 0-9 and A-Z.
bool checkCharOk(const std::string& g) {
    if (g.size() != 15) return false;
    // A zero from gstinCheckChar counts as a failure, so a 14-character prefix the function cannot
    // compute never passes.
    const char c = sales::gstinCheckChar(std::string_view(g).substr(0, 14));
    return c != 0 && c == g[14];
}

bool standardState(const std::string& code) {
    if (code.size() != 2 || !isDigit(code[0]) || !isDigit(code[1])) return false;
    const int n = std::stoi(code);
    // Accepts two-digit codes 01 to 38 and 96, 97 and 98. Single-digit text such as "7" is
    // rejected by the size check.
    return (n >= 1 && n <= 38) || n == 96 || n == 97 || n == 98;
}

bool rateValid(double r, const std::string& date) {
    static const std::set<double> kRates{0, 0.1, 0.25, 1, 1.5, 3, 5, 6, 7.5, 12, 18, 28};
    // NaN and infinities fail before the set lookup. The set matches exact doubles, so 17.999 is
    // reported as unusual.
    if (!std::isfinite(r)) return false;
    if (kRates.count(r)) return true;
    // The 40 % rate is in force from 22 September 2025.
    return r == 40 && date >= "2025-09-22";
}

}  // namespace

Validation runValidation(const Sections& s, const Date& today) {
    Validation v;
    Issues out{v.issues};
    // Scales the period's taxable value by 12: 500,000 for the period gives 6,000,000, which sets
    // need4 but not need6.
    const double turnover = s.grand.taxable * 12;
    const bool need6 = turnover >= 50000000;
    const bool need4 = turnover >= 5000000;
    const std::string todayIso = isoDate(today);

    // Netted notes are left out, so the invoice checks and the duplicate-number check see
    // standalone invoices only.
    std::vector<const RetDoc*> invoices;
    for (const auto* list : {&s.b2b, &s.b2cl, &s.b2cs})
        for (const auto& d : *list)
            if (!d.netNote) invoices.push_back(&d);

    for (const RetDoc* d : invoices) {
        const bool b2b = d->category == "b2b";
        if (trim(d->number).empty()) out.add(d, "block", "R001", "Invoice has no invoice number", "Set invNo");
        if (d->date.empty()) {
            out.add(d, "block", "R002", "Invoice has no date", "Set invDate");
        } else {
            // The range check compares strings against the period bounds, which works when both
            // use the same ISO format. An invoice dated on either bound passes.
            if (d->date < s.period.start || d->date > s.period.end)
                out.add(d, "block", "R003",
                        "Invoice date " + d->date + " is outside the filing period (" + s.period.start + " to " +
                            s.period.end + ")",
                        "Either fix the invoice date OR file in the correct period");
            if (d->date > todayIso)
                out.add(d, "warn", "R004", "Invoice is future-dated (" + d->date + " is after today)", "Verify invoice date");
        }
        if (d->total <= 0) out.add(d, "warn", "R005", "Invoice total is ₹0 -- verify before filing");
        size_t items = 0;
        // Only non-charge lines count, so an invoice carrying freight alone is still blocked as
        // having no items.
        eachItem(*d, [&](const RetLine&, size_t) { ++items; });
        if (items == 0) out.add(d, "block", "R006", "Invoice has no line items", "Add at least one item row");

        const std::string g = toUpper(trim(d->buyerGstin));
        if (b2b) {
            // The check-character test runs only on B2B invoices with a GSTIN; a blank GSTIN there
            // is not blocked by this rule.
            if (!g.empty() && !checkCharOk(g))
                out.add(d, "block", "R011", "Buyer GSTIN failed checksum verification (" + g + ") -- likely typo",
                        "Verify GSTIN");
            // The mismatch warning needs both state codes. A POS or GSTIN that yields no code
            // skips the comparison silently.
            const std::string gCode = stateCode(g), pCode = stateCode(d->pos);
            if (!g.empty() && !gCode.empty() && !pCode.empty() && gCode != pCode)
                out.add(d, "warn", "R012",
                        "POS state (" + pCode + ") doesn't match buyer GSTIN state (" + gCode +
                            ") -- check if it's \"ship to\" a different state from buyer registration",
                        "Confirm with buyer if billing/shipping is to a different state");
            if (trim(d->buyerName).empty())
                out.add(d, "warn", "R013", "Buyer name is empty on B2B invoice", "Add buyer legal name");
        }
        // The GSTIN's state takes precedence over the POS. The message shows the POS text when
        // there is one, and the GSTIN otherwise.
        const std::string code = !g.empty() ? stateCode(g) : stateCode(d->pos);
        if (!code.empty() && !standardState(code))
            out.add(d, "warn", "R030", "Place of supply \"" + (d->pos.empty() ? g : d->pos) + "\" is not a standard state/UT",
                    "Use a standard state or 2-digit code");

        eachItem(*d, [&](const RetLine& l, size_t n) {
            const std::string row = "Row " + std::to_string(n);
            if (!rateValid(l.rate, d->date))
                out.add(d, "warn", "R040",
                        row + " has unusual GST rate " + num(l.rate) +
                            "% -- valid rates are 0/0.1/0.25/1/1.5/3/5/6/7.5/12/18/28%",
                        "Verify rate");
            const std::string hsn = trim(l.hsn);
            if (hsn.empty()) {
                out.add(d, "warn", "R041", row + " (" + l.desc + ") has no HSN/SAC code", "Add HSN/SAC");
            } else {
                const size_t digits = digitsOf(hsn).size();
                // Only one of R042, R043 and R044 can fire per row. R043 applies only to B2B
                // invoices below the 6-digit threshold, and R044 tests raw length, so "7" gets
                // R044 while "12" passes it.
                if (need6 && digits < 6)
                    out.add(d, "warn", "R042", row + " HSN \"" + hsn + "\" should be 6+ digits (turnover > ₹5Cr)",
                            "Use 6-digit HSN");
                else if (!need6 && need4 && b2b && digits < 4)
                    out.add(d, "warn", "R043", row + " HSN \"" + hsn + "\" should be 4+ digits for B2B (turnover > ₹50L)",
                            "Use 4-digit HSN");
                else if (hsn.size() < 2)
                    out.add(d, "warn", "R044", row + " HSN \"" + hsn + "\" is too short", "Use proper HSN/SAC code");
                // Independent of the length checks: "99A1" passes because it has the SAC prefix,
                // while "12A4" warns.
                if (digitsOf(hsn).size() != hsn.size() && !hsn.starts_with("99"))
                    out.add(d, "warn", "R045", row + " HSN \"" + hsn + "\" should be numeric (HSN) or 99-prefix (SAC)",
                            "Use proper HSN/SAC");
            }
            // A NaN or infinite amount is reported along with negative ones. A zero amount passes
            // this check.
            if (!std::isfinite(l.taxable) || l.taxable < 0)
                out.add(d, "block", "R050", row + " has invalid amount (" + num(l.taxable) + ")", "Fix amount");
            if (trim(l.desc).empty()) out.add(d, "info", "R051", row + " has no description");
        });
    }

    for (const auto* list : {&s.cdnr, &s.cdnur})
        for (const auto& n : *list) {
            // A note with no date gets R060 only; the continue skips its period and reference
            // checks.
            if (n.date.empty()) {
                out.add(&n, "block", "R060", "Note has no date", "Set date");
                continue;
            }
            // Notes use the same inclusive, string-compared period bounds as invoices.
            if (n.date < s.period.start || n.date > s.period.end)
                out.add(&n, "block", "R061", "Note date " + n.date + " is outside filing period", "Move to correct period");
            // The note's own reference fields: the note's number alone is no reference to an invoice.
            if (rawStr(n, "againstInv").empty() && rawStr(n, "refInvNo").empty() && rawStr(n, "origInvNo").empty())
                out.add(&n, "warn", "R062",
                        std::string(n.kind == DocKind::DebitNote ? "Debit" : "Credit") +
                            " note has no original invoice reference -- required by GSTR-1 schema",
                        "Add original invoice number");
        }

    // Unlike invoiceHygiene, this check keys on the number alone, so the same number used for two
    // different buyers is also blocked here.
    std::map<std::string, std::string> firstDate;
    for (const RetDoc* d : invoices) {
        const std::string key = toUpper(trim(d->number));
        if (key.empty()) continue;
        // The first occurrence keeps its date and is not flagged. Each later invoice with the same
        // upper-cased number is flagged and names that first date.
        auto [it, fresh] = firstDate.emplace(key, d->date);
        if (!fresh)
            out.add(d, "block", "R070", "Duplicate invoice number \"" + key + "\" -- already used on " + it->second,
                    "Renumber one of them");
    }

    // Any document of the period, a note netted into B2C-Small or an export included, makes it no NIL return.
    if (s.grand.count == 0)
        out.add(nullptr, "info", "R080", "No invoices in this period -- you can still file a NIL return");

    // The summary is tallied from the finished issue list, so an issue added after this loop would
    // be missing from the counts.
    for (const auto& i : v.issues) {
        ++v.summary.total;
        v.summary.block += i.severity == "block";
        v.summary.warn += i.severity == "warn";
        v.summary.info += i.severity == "info";
    }
    // Warn and info issues never stop filing; only a block issue does.
    v.summary.canProceed = v.summary.block == 0;
    return v;
}

json validationJson(const Validation& v) {
    json issues = json::array();
    for (const auto& i : v.issues)
        issues.push_back(json{{"invoiceId", i.invoiceId}, {"invNo", i.invNo},   {"buyerName", i.buyerName},
                              {"severity", i.severity},   {"ruleId", i.ruleId}, {"msg", i.msg},
                              {"fix", i.fix}});
    const auto& s = v.summary;
    return json{{"issues", issues},
                {"summary", json{{"total", s.total}, {"block", s.block}, {"warn", s.warn}, {"info", s.info},
                                 {"canProceed", s.canProceed}}}};
}

std::string validationCsv(const std::vector<ValidationIssue>& issues) {
    std::vector<std::vector<std::string>> rows{{"Severity", "Rule", "Invoice", "Buyer", "Issue", "Suggested Fix"}};
    // Severity is only upper-cased, while every other column passes through neutraliseFormula
    // before it is written to the CSV.
    for (const auto& i : issues)
        rows.push_back({toUpper(i.severity), neutraliseFormula(i.ruleId), neutraliseFormula(i.invNo),
                        neutraliseFormula(i.buyerName), neutraliseFormula(i.msg), neutraliseFormula(i.fix)});
    // Rows are joined with CRLF line endings.
    return writeCsv(rows, "\r\n");
}

std::string validationCsvName(const std::string& legalName, const std::string& periodKey) {
    std::string name;
    // Works byte by byte over the name. An ASCII letter or digit is kept, any other ASCII byte
    // becomes "_", and a multi-byte character gives a single "_" from its lead byte; the name is
    // not shortened.
    for (char c : legalName) {
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // one "_" for a whole non-ASCII character
        name += isAlnum(c) ? c : '_';
    }
    return name + "_GSTR1_" + periodKey + "_validation_issues.csv";
}

}  // namespace kovira::returns
