/*
 * Turns a purchase bill form into figures in two steps: purchaseInputFromForm reads the JSON into
 * a PurchaseInput, then computePurchase derives the totals from it. While reading, NumberReader
 * records any unreadable number in the input's problems. computePurchase copies those problems and
 * adds checkPurchase's. It then builds the lines and per-rate groups and decides same-state
 * against the recipient (profile fills blanks). Next it takes either the supplier's GST split or
 * the reverse charge from computeRcm, applies ITC eligibility, and finally works out TDS on the
 * rounded taxable value and the net payable.
 */
#include "purchases/purchase_calc.hpp"

#include <cmath>
#include <cstdlib>
#include <map>

#include "common/dates.hpp"
#include "common/json_fields.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "gst/gst_state.hpp"
#include "sales/numbering.hpp"

namespace kovira::purchases {
namespace {

// NaN and infinities become 0, so one bad figure cannot poison every total it feeds.
double fin(double x) { return std::isfinite(x) ? x : 0; }

// Amounts inside the panel texts: "₹" is written by the text itself.
std::string amountText(double x) { return formatIndian(x, 2); }

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "₹12" is 5 bytes but 3 code
// points.
size_t codePoints(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string lineField(size_t i, const char* key) { return "rows[" + std::to_string(i) + "]." + key; }
std::string lineLabel(size_t i, const char* what) { return "Line " + std::to_string(i + 1) + ": " + what; }

std::string negativeText(const std::string& label, double v) {
    return "❌ " + label + " cannot be negative (entered: " + jsNumberText(v) + ")";
}

// A blank date is allowed; only non-empty text that does not parse is reported.
void checkDate(const std::string& value, const char* field, const char* label, std::vector<PurchaseProblem>& out) {
    const std::string v = trim(value);
    if (v.empty() || parseIsoDate(v)) return;
    out.push_back({field, "❌ " + std::string(label) + " is not a valid date (YYYY-MM-DD): " + v});
}

void checkNotNegative(double v, const std::string& field, const std::string& label,
                      std::vector<PurchaseProblem>& out) {
    if (v < 0) out.push_back({field, negativeText(label, v)});
}

// ---- Reading the form ---------------------------------------------------------------------

// Plain decimal text only: sign, digits, one point, an exponent. No hex, no "Infinity", no grouping.
std::optional<double> strictNumber(std::string_view raw) {
    // The character filter rejects hex, "inf", "nan" and inner spaces before strtod runs. "1.2.3"
    // passes the filter, but strtod stops at the second point, so the end check rejects it.
    // "1e999" parses to infinity and is rejected too.
    const std::string s = trim(raw);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Keeps a reference to the caller's problem list, so it must not outlive that list;
// purchaseInputFromForm points it at in.problems.
class NumberReader {
public:
    explicit NumberReader(std::vector<PurchaseProblem>& problems) : problems_(problems) {}

    // An absent or blank field gives `dflt`; anything that is not a number is noted and reads as 0.
    double read(const json& holder, const char* key, double dflt, const std::string& field,
                const std::string& label) {
        // A holder that is not an object, such as a row given as a string, quietly yields the
        // default and records no problem.
        if (!holder.is_object()) return dflt;
        auto it = holder.find(key);
        if (it == holder.end() || it->is_null()) return dflt;
        if (it->is_number()) {
            const double v = it->get<double>();
            if (std::isfinite(v)) return v;
        } else if (it->is_string()) {
            const std::string& s = it->get_ref<const std::string&>();
            if (trim(s).empty()) return dflt;
            if (auto v = strictNumber(s)) return *v;
        }
        // For example, "12abc" in row 0's qty records a problem on "rows[0].qty" and reads as 0,
        // not as the default.
        problems_.push_back({field, "❌ " + label + " must be a number (entered: " + textOrJson(holder, key) + ")"});
        return 0;
    }

private:
    std::vector<PurchaseProblem>& problems_;
};

}  // namespace

// ---- Tables ---------------------------------------------------------------------------------

const std::vector<RcmCategory>& rcmCategories() {
    // Built once on first call and kept for the program's life. The order is the display order,
    // rates are in per cent, and only "import" forces IGST.
    static const std::vector<RcmCategory> t = {
        {"gta", "GTA — goods transport (road)", 5, false},
        {"legal", "Legal services — advocate / firm", 18, false},
        {"director", "Director's services to the company", 18, false},
        {"sponsor", "Sponsorship services", 18, false},
        {"import", "Import of services", 18, true},
        {"security", "Security services (to registered person)", 18, false},
        {"motorveh", "Renting of motor vehicle", 5, false},
        {"recovery", "Recovery agent / DSA", 18, false},
        {"insagent", "Insurance agent", 18, false},
        {"arbitral", "Arbitral tribunal", 18, false},
        {"govt", "Government / local authority (specified)", 18, false},
        {"unreg", "Unregistered supplier — Sec 9(4)", 18, false},
        {"other", "Other notified supply", 18, false},
    };
    return t;
}

// Linear search. The pointer refers into the static table, so it stays valid; an unknown or empty
// key gives nullptr.
const RcmCategory* findRcmCategory(std::string_view key) {
    for (const auto& c : rcmCategories())
        if (key == c.key) return &c;
    return nullptr;
}

const std::vector<TdsChoice>& tdsChoices() {
    static const std::vector<TdsChoice> t = {
        {"194C|1", "Contractor — individual/HUF", 1},  {"194C|2", "Contractor — company", 2},
        {"194J|10", "Professional fees", 10},          {"194J|2", "Technical service", 2},
        {"194I|10", "Rent — building", 10},            {"194I|2", "Rent — plant/machinery", 2},
        {"194H|2", "Commission / brokerage", 2},       {"194Q|0.1", "Goods over ₹50L", 0.1},
    };
    return t;
}

// "194J|10" gives "194J"; a bare "194J" comes back trimmed as it is.
std::string tdsSectionOf(std::string_view choice) {
    const auto bar = choice.find('|');
    return trim(bar == std::string_view::npos ? choice : choice.substr(0, bar));
}

// "194Q|0.1" gives 0.1; a bare section or a non-numeric tail such as "194J|x" gives nullopt.
std::optional<double> tdsChoiceRate(std::string_view choice) {
    const auto bar = choice.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return strictNumber(choice.substr(bar + 1));
}

// Ticking with rate 2 gives {0, remembered 2}. Unticking then gives {2, none}. Without a
// remembered rate, the choice's rate is used, else the current rate is kept.
TdsRateState tdsTransporterDecl(bool ticked, const TdsRateState& current, std::string_view choice) {
    if (ticked) return {0, current.rate};
    if (current.remembered) return {*current.remembered, std::nullopt};
    return {tdsChoiceRate(choice).value_or(current.rate), std::nullopt};
}

// Order decides the case: no consignment note wins first, then an opted forward charge wins over a
// specified recipient.
GtaVerdict gtaResolve(bool consignmentNote, bool specifiedRecipient, bool forwardChargeOpted) {
    GtaVerdict v;
    if (!consignmentNote) {
        v.kase = GtaCase::NotGta;
        v.verdict = "Not a goods transport agency: road transport of goods is exempt — no GST, no reverse charge.";
    } else if (forwardChargeOpted) {
        v.kase = GtaCase::ForwardChargeOpted;
        v.verdict = "The transporter charges 5% GST on its invoice: enter it normally and claim ITC — no reverse charge.";
    } else if (specifiedRecipient) {
        v.kase = GtaCase::ReverseCharge;
        v.rcmOn = true;
        v.rcmCat = "gta";
        // The table holds a "gta" entry, so this lookup is never null.
        v.rcmRate = findRcmCategory("gta")->rate;
        v.verdict = "Reverse charge applies: self-assess 5% GST in cash and claim it as ITC.";
    } else {
        v.kase = GtaCase::AgencyPays;
        v.verdict = "The agency pays GST under forward charge — no reverse charge for you.";
    }
    // Appended in every one of the four cases.
    v.verdict += " TDS u/s 194C still applies (1% individual/HUF, 2% others) unless the transporter owns ≤10 goods "
                 "carriages and gives PAN + declaration; without PAN the rate is 20%.";
    return v;
}

// ---- Checks ---------------------------------------------------------------------------------

std::vector<PurchaseProblem> checkPurchase(const PurchaseInput& in) {
    std::vector<PurchaseProblem> out;
    const std::string no = trim(in.billNo);
    if (no.empty()) out.push_back({"billNo", kEnterBillNumber});
    else if (codePoints(no) > sales::kMaxInvoiceNumberLength) out.push_back({"billNo", sales::kInvoiceNumberTooLong});
    checkDate(in.billDate, "billDate", "Bill Date", out);
    checkDate(in.dueDate, "dueDate", "Due Date", out);
    // A reduction on a bill is a debit note, never a negative line.
    for (size_t i = 0; i < in.rows.size(); ++i) {
        checkNotNegative(in.rows[i].qty, lineField(i, "qty"), lineLabel(i, "Qty"), out);
        checkNotNegative(in.rows[i].rate, lineField(i, "rate"), lineLabel(i, "Rate"), out);
        checkNotNegative(in.rows[i].gst, lineField(i, "gst"), lineLabel(i, "GST%"), out);
    }
    // The RCM and TDS rates are checked only when that feature is switched on.
    if (in.rcmOn) checkNotNegative(in.rcmRate, "rcmRate", "RCM rate", out);
    if (in.tds.on) checkNotNegative(in.tds.rate, "tdsRate", "TDS rate", out);
    return out;
}

// ---- Computation ----------------------------------------------------------------------------

namespace {

// Returns a default, switched-off result when reverse charge is off. The tax is taken once on the
// whole unrounded taxable value, not per line or per rate group.
RcmResult computeRcm(const PurchaseInput& in, double taxable, bool sameState) {
    RcmResult r;
    if (!in.rcmOn) return r;
    r.on = true;
    r.rate = fin(in.rcmRate);
    r.cat = in.rcmCat;
    const RcmCategory* cat = findRcmCategory(in.rcmCat);
    if (cat) r.label = cat->label;
    // An unknown category never forces IGST and leaves the label empty.
    r.forcedIgst = cat && cat->alwaysIgst;
    r.gst = round2(taxable * r.rate / 100);
    if (r.forcedIgst || !sameState) {
        r.igst = r.gst;
    } else {
        // SGST is the remainder, so CGST plus SGST always equals the rounded GST.
        r.cgst = round2(r.gst / 2);
        r.sgst = round2(r.gst - r.cgst);  // the odd paisa stays with CGST
    }
    return r;
}

}  // namespace

PurchaseResult computePurchase(const PurchaseInput& in) {
    PurchaseResult r;
    // The reader's problems come first, then the save checks; an empty list means the bill may be
    // saved.
    r.problems = in.problems;
    for (auto& p : checkPurchase(in)) r.problems.push_back(std::move(p));

    // Lines: every line counts in the totals; only those with a description are kept.
    std::map<double, PurchaseRateGroup> groups;
    for (const auto& row : in.rows) {
        PurchaseLine l;
        l.desc = row.desc;
        l.subDesc = row.subDesc;
        l.hsn = row.hsn;
        // A blank unit falls back to "KGS".
        l.unit = trim(row.unit).empty() ? "KGS" : row.unit;
        l.qty = fin(row.qty);
        l.rate = fin(row.rate);
        l.gst = fin(row.gst);
        // Nothing is rounded per line: qty 3 at 10.5 with 18% gives base 31.5, tax 5.67 and amount
        // 37.17.
        l.base = l.qty * l.rate;
        l.tax = l.base * l.gst / 100;
        l.amt = l.base + l.tax;
        r.taxable += l.base;
        // Lines with zero base and zero tax create no group, so a group exists only for rates
        // actually used.
        if (l.base != 0 || l.tax != 0) {
            auto& g = groups[l.gst];
            g.rate = l.gst;
            g.base += l.base;
            g.tax += l.tax;
        }
        // A line without a description still counts in the taxable value and the groups; it is
        // only left out of the saved rows.
        if (!trim(l.desc).empty()) r.rows.push_back(std::move(l));
    }
    for (auto& [rate, g] : groups) r.groups.push_back(g);
    r.taxableStored = round2(r.taxable);

    // The supplier against the receiving registration; the recipient's blanks come from the profile.
    const std::string& recGstin = trim(in.buyerGstin).empty() ? in.profileGstin : in.buyerGstin;
    const std::string& recState = trim(in.buyerState).empty() ? in.profileState : in.buyerState;
    r.sameState = sales::gstStateMatch(in.supGstin, in.supState, recGstin, recState);

    r.rcm = computeRcm(in, r.taxable, r.sameState);
    if (!r.rcm.on) {
        double cgst = 0, sgst = 0, igst = 0;
        for (const auto& g : r.groups) {
            // Zero-tax groups, such as 0% lines, produce no tax lines.
            if (g.tax == 0) continue;
            r.tax += g.tax;
            if (r.sameState) {
                // An 18% group becomes "CGST@9%" and "SGST@9%", each carrying half the group's
                // unrounded tax. The heads are rounded only once, after all groups are summed.
                const std::string half = jsNumberText(g.rate / 2);
                r.taxLines.push_back({"CGST@" + half + "%", g.tax / 2, g.rate, TaxHead::CGST, false});
                r.taxLines.push_back({"SGST@" + half + "%", g.tax / 2, g.rate, TaxHead::SGST, false});
                cgst += g.tax / 2;
                sgst += g.tax / 2;
            } else {
                r.taxLines.push_back({"IGST@" + jsNumberText(g.rate) + "%", g.tax, g.rate, TaxHead::IGST, false});
                igst += g.tax;
            }
        }
        r.cgst = round2(cgst);
        r.sgst = round2(sgst);
        r.igst = round2(igst);
        // The total uses the unrounded taxable value and tax; rounding happens in totalStored.
        r.total = r.taxable + r.tax;
        r.itcCgst = r.cgst;
        r.itcSgst = r.sgst;
        r.itcIgst = r.igst;
    } else {
        // The supplier is owed the taxable value only; the business pays the tax itself.
        const RcmResult& c = r.rcm;
        const std::string half = jsNumberText(c.rate / 2);
        // computeRcm fills either IGST or CGST/SGST, so only the relevant lines appear, each
        // flagged as self-assessed.
        if (c.cgst > 0) r.taxLines.push_back({"RCM CGST@" + half + "%", c.cgst, c.rate, TaxHead::CGST, true});
        if (c.sgst > 0) r.taxLines.push_back({"RCM SGST@" + half + "%", c.sgst, c.rate, TaxHead::SGST, true});
        if (c.igst > 0)
            r.taxLines.push_back({"RCM IGST@" + jsNumberText(c.rate) + "%", c.igst, c.rate, TaxHead::IGST, true});
        r.total = r.taxable;
        r.itcCgst = c.cgst;
        r.itcSgst = c.sgst;
        r.itcIgst = c.igst;
        r.rcmNote = kRcmSelfAssessedNote;
        r.rcmLine = "Self-assessed RCM GST ₹" + amountText(c.gst) + " (" + c.label + ") — pay in cash, claim ₹" +
                    amountText(c.gst) + " as ITC. Supplier paid taxable only ₹" + amountText(r.taxable) + ".";
        // The warning appears only for the "unreg" category with a taxable value of at most 5000.
        if (c.cat == "unreg" && r.taxable <= kRcm94DailyLimit)
            r.rcmWarning = "⚠ Below ₹5000/day — the Sec 9(4) small-value exemption was withdrawn 1 Feb 2019; "
                           "verify before relying on it.";
    }
    // Blocked credit zeroes only the claim; the tax, the tax lines and the total stay as computed.
    if (!in.itcEligible) r.itcCgst = r.itcSgst = r.itcIgst = 0;

    r.totalStored = round2(r.total);
    r.grand = fmt(r.total);
    // Words appear only for a positive total, using the total rounded to whole rupees.
    if (r.total > 0) r.words = numToWords(jsRound(r.total)) + " Rupees Only";

    // TDS is on the taxable value (rounded to paise first), never on the GST.
    if (in.tds.on) {
        r.tds.on = true;
        r.tds.section = tdsSectionOf(in.tds.choice);
        r.tds.transporterDecl = in.tds.transporterDecl;
        // The declaration forces rate 0. The base is the stored taxable value: 10000.004 rounds to
        // 10000.00, and 2% of that gives 200.00.
        r.tds.rate = in.tds.transporterDecl ? 0 : fin(in.tds.rate);
        r.tds.amt = round2(r.taxableStored * r.tds.rate / 100);
    }
    // This runs even with TDS off; amt is then 0, so the net equals the rounded total.
    r.netPayable = round2(r.total - r.tds.amt);
    // No preview appears when the amount is 0, as under the transporter's declaration.
    if (r.tds.on && r.tds.amt > 0)
        r.tdsLine = "TDS @ " + jsNumberText(r.tds.rate) + "% on ₹" + amountText(r.taxable) + " = ₹" +
                    amountText(r.tds.amt) + " · net payable to supplier ₹" + amountText(r.netPayable);
    return r;
}

// ---- Reading the form -----------------------------------------------------------------------

PurchaseInput purchaseInputFromForm(const json& form, const json& profile) {
    PurchaseInput in;
    // Every unreadable number found below lands in in.problems, which computePurchase carries into
    // its result.
    NumberReader num(in.problems);
    in.billNo = textOrNumber(form, "billNo");
    in.billDate = strField(form, "billDate");
    in.dueDate = strField(form, "dueDate");
    const std::string itemType = toLower(trimmedText(form, "itemType"));
    // Any item type other than "services" (trimmed, any case) is treated as goods.
    in.itemType = itemType == "services" ? "services" : "goods";
    in.supGstin = trimmedText(form, "supGstin");
    in.supState = trimmedText(form, "supState");
    in.buyerGstin = trimmedText(form, "buyerGstin");
    in.buyerState = trimmedText(form, "buyerState");
    in.profileGstin = trimmedText(profile, "gstin");
    in.profileState = trimmedText(profile, "state");

    if (form.is_object()) {
        auto rows = form.find("rows");
        if (rows != form.end() && rows->is_array()) {
            for (size_t i = 0; i < rows->size(); ++i) {
                const json& row = (*rows)[i];
                PurchaseLineInput l;
                l.desc = textOrNumber(row, "desc");
                l.subDesc = linesText(row, "subDesc");
                l.hsn = trimmedText(row, "hsn");
                const std::string unit = trimmedText(row, "unit");
                // A blank unit keeps the struct's "KGS" default.
                if (!unit.empty()) l.unit = unit;
                // An absent or blank qty reads as 1 for services but 0 for goods; an absent GST%
                // reads as 18.
                l.qty = num.read(row, "qty", in.itemType == "services" ? 1 : 0, lineField(i, "qty"), lineLabel(i, "Qty"));
                l.rate = num.read(row, "rate", 0, lineField(i, "rate"), lineLabel(i, "Rate"));
                l.gst = num.read(row, "gst", 18, lineField(i, "gst"), lineLabel(i, "GST%"));
                in.rows.push_back(std::move(l));
            }
        }
    }

    in.rcmOn = boolField(form, "rcmOn", false);
    in.rcmCat = trimmedText(form, "rcmCat");
    const RcmCategory* cat = findRcmCategory(in.rcmCat);
    // An absent RCM rate takes the category's rate, or 0 for an unknown category.
    in.rcmRate = num.read(form, "rcmRate", cat ? cat->rate : 0, "rcmRate", "RCM rate");
    in.itcEligible = boolField(form, "itcEligible", true);

    // A saved bill carries only its section and amount: TDS was on when something was withheld.
    in.tds.choice = trimmedText(form, "tdsSection");
    // An explicit tdsOn wins; otherwise TDS counts as on when a positive tdsAmt was saved.
    in.tds.on = boolField(form, "tdsOn", numField(form, "tdsAmt") > 0);
    in.tds.transporterDecl = boolField(form, "tdsTransporterDecl", false);
    // An absent TDS rate takes the rate carried by the section choice, else 0.
    in.tds.rate = num.read(form, "tdsRate", tdsChoiceRate(in.tds.choice).value_or(0), "tdsRate", "TDS rate");
    return in;
}

}  // namespace kovira::purchases
