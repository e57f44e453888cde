/*
 * Turns saved sales invoices and credit or debit notes into the RetDoc records the returns read.
 * Alongside it sit helpers for state codes, GSTIN shape and supply type. invoiceDoc runs the sales
 * tax engine on the saved invoice, spreads the discount over the lines and converts foreign
 * currency at the invoice's rate. It then resolves the supply type, which can zero the tax, and
 * picks the table: exp, b2b, b2cl or b2cs. noteDoc sums the note's own rows, or falls back to its
 * stored totals. Both share fillCommon, which decides inter-state by comparing the place code with
 * the seller's code.
 */
#include "returns/return_docs.hpp"

#include <cctype>

#include "common/text.hpp"
#include "returns/gst_periods.hpp"
#include "sales/tax_engine.hpp"

namespace kovira::returns {

namespace {

// Trimming here means a field holding only spaces counts as empty, so firstOf moves on to the next
// key.
std::string str(const json& r, const char* k) { return trim(strField(r, k)); }

// Keys are tried in the order given, and the first non-empty trimmed value wins. For example,
// {"posDisplay": " ", "pos": "Delhi"} with keys posDisplay, pos gives "Delhi". When no key holds a
// value the result is "".
std::string firstOf(const json& r, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        std::string v = str(r, k);
        if (!v.empty()) return v;
    }
    return "";
}

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A two-digit number standing alone in the text ("Place 07").
std::string standaloneTwoDigits(const std::string& s) {
    // A pair counts only when neither neighbour is a digit. So "Place 07" gives "07" (i=6, a space
    // before it and the end after it), while "2026" and "123" give "". The first qualifying pair
    // is returned.
    for (size_t i = 0; i + 1 < s.size(); ++i) {
        if (!isDigit(s[i]) || !isDigit(s[i + 1])) continue;
        const bool before = i > 0 && isDigit(s[i - 1]);
        const bool after = i + 2 < s.size() && isDigit(s[i + 2]);
        if (!before && !after) return s.substr(i, 2);
    }
    return "";
}

// Uses the same isolation rule as standaloneTwoDigits, but for a given pair. "96-Foreign" matches
// "96"; "1996" does not.
bool hasStandalone(const std::string& s, const char* two) {
    for (size_t i = 0; i + 1 < s.size(); ++i) {
        if (s.compare(i, 2, two) != 0) continue;
        const bool before = i > 0 && isDigit(s[i - 1]);
        const bool after = i + 2 < s.size() && isDigit(s[i + 2]);
        if (!before && !after) return true;
    }
    return false;
}

// Key order makes a display text win over a bare code, and the buyer's state is the last resort.
std::string placeOf(const json& doc) { return firstOf(doc, {"posDisplay", "pos", "placeOfSupply", "buyerState"}); }

// Keeps only letters, lowercased, and drops digits, spaces and punctuation. "Export (W-PAY)"
// becomes "exportwpay", which lets the supply-type markers match however they were typed.
std::string letters(std::string_view s) {
    std::string o;
    for (char c : s)
        if (std::isalpha(static_cast<unsigned char>(c))) o += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
}

// Place of supply code: the place itself, else the buyer's registration.
std::string posCodeOf(const std::string& pos, const std::string& buyerGstin) {
    // The GSTIN is used only when the place yields no code and its first two characters are both
    // digits.
    std::string c = stateCode(pos);
    if (c.empty() && buyerGstin.size() >= 2 && isDigit(buyerGstin[0]) && isDigit(buyerGstin[1])) c = buyerGstin.substr(0, 2);
    return c;
}

// d.src stores the address of r, so the caller's record must outlive the RetDoc.
void fillCommon(RetDoc& d, const json& r, const std::string& sellerCode) {
    d.src = &r;
    d.id = str(r, "id");
    if (auto dt = docDate(r)) d.date = isoDate(*dt);
    d.buyerGstin = toUpper(str(r, "buyerGstin"));
    d.buyerName = firstOf(r, {"buyerName", "buyer"});
    d.pos = placeOf(r);
    d.posCode = posCodeOf(d.pos, d.buyerGstin);
    d.sellerGstin = toUpper(str(r, "sellerGstin"));
    d.ecoGstin = toUpper(str(r, "ecoGstin"));
    // The document's own seller GSTIN takes precedence over the caller's sellerCode. inter is true
    // only when both codes are known and differ, so an unknown place is treated as intra-state.
    std::string own = stateCode(d.sellerGstin);
    if (own.empty()) own = sellerCode;
    d.inter = !d.posCode.empty() && !own.empty() && d.posCode != own;
}

}  // namespace

// The code is tried in order: leading digits (a code or a GSTIN such as "27ABC…" gives "27"), then
// an isolated pair, then name fragments. Fragments match as case-insensitive substrings, and the
// first in table order wins. "Daman & Diu" misses "andaman" and "a&n", then hits "daman" and gives
// "26".
std::string stateCode(std::string_view value) {
    const std::string v = trim(std::string(value));
    if (v.empty()) return "";
    if (v.size() >= 2 && isDigit(v[0]) && isDigit(v[1])) return v.substr(0, 2);
    if (std::string n = standaloneTwoDigits(v); !n.empty()) return n;
    const std::string low = toLower(v);
    // Andaman before Daman: the one name contains the other.
    static const std::pair<const char*, const char*> kFragments[] = {
        {"jammu", "01"},          {"kashmir", "01"},       {"himachal", "02"},     {"punjab", "03"},
        {"chandigarh", "04"},     {"uttarakhand", "05"},   {"uttaranchal", "05"},  {"haryana", "06"},
        {"delhi", "07"},          {"rajasthan", "08"},     {"uttar pradesh", "09"}, {"bihar", "10"},
        {"sikkim", "11"},         {"arunachal", "12"},     {"nagaland", "13"},     {"manipur", "14"},
        {"mizoram", "15"},        {"tripura", "16"},       {"meghalaya", "17"},    {"assam", "18"},
        {"west bengal", "19"},    {"jharkhand", "20"},     {"odisha", "21"},       {"orissa", "21"},
        {"chhattisgarh", "22"},   {"chhatisgarh", "22"},   {"madhya pradesh", "23"}, {"gujarat", "24"},
        {"andaman", "35"},        {"a&n", "35"},           {"daman", "26"},        {"dadra", "26"},
        {"maharashtra", "27"},    {"karnataka", "29"},     {"goa", "30"},          {"lakshadweep", "31"},
        {"kerala", "32"},         {"tamil nadu", "33"},    {"tamilnadu", "33"},    {"puducherry", "34"},
        {"pondicherry", "34"},    {"telangana", "36"},     {"telengana", "36"},    {"andhra pradesh", "37"},
        {"andhra", "37"},         {"ladakh", "38"},        {"other territory", "97"}, {"foreign", "96"},
        {"overseas", "96"},       {"outside india", "96"}};
    for (const auto& [frag, code] : kFragments)
        if (low.find(frag) != std::string::npos) return code;
    return "";
}

// Checks shape only, after trimming and uppercasing: length, the character class at each position,
// and the fourteenth character. Lowercase input therefore passes.
bool isValidGstin(std::string_view raw) {
    const std::string g = toUpper(trim(std::string(raw)));
    if (g.size() != 15) return false;
    for (int i = 0; i < 2; ++i)
        if (!isDigit(g[i])) return false;
    for (int i = 2; i < 13; ++i)
        if (!isAlnum(g[i])) return false;
    if (g[13] != 'Z' && g[13] != 'D' && g[13] != 'C') return false;
    return isAlnum(g[14]);
}

// Keeps ASCII letters and digits in their original case, so "27-ab c" becomes "27abc".
std::string alnum(std::string_view s) {
    std::string o;
    for (char c : s)
        if (isAlnum(c)) o += c;
    return o;
}

// Documents dated before the date in this code get a limit of 250000; documents on or after it get
// 100000.
double b2clLimit(const Date& d) { return d < Date{2024, 8, 1} ? 250000.0 : 100000.0; }

// The tests run in order. A supply type naming wpay means false. wopay together with exp or sez
// means true. An isExport flag is true unless exportPay says otherwise. A non-INR currency is true
// unless exportPay is WPAY. Anything else is false. For example, "EXP_WOPAY" lowercases to
// "exp_wopay" and returns true at the second test.
bool isLutSupply(const json& doc) {
    const std::string st = toLower(firstOf(doc, {"supplyType", "supply_type"}));
    if (st.find("wpay") != std::string::npos && st.find("wopay") == std::string::npos) return false;
    if (st.find("wopay") != std::string::npos && (st.find("exp") != std::string::npos || st.find("sez") != std::string::npos))
        return true;
    const std::string pay = toUpper(str(doc, "exportPay"));
    if (trueField(doc, "isExport")) return pay.empty() || pay == "WOPAY";
    const std::string cur = toUpper(str(doc, "currency"));
    if (!cur.empty() && cur != "INR") return pay != "WPAY";
    return false;
}

std::string resolveSupplyType(const json& doc, double tax) {
    // More than half a rupee of tax counts as tax paid. This decides only the bare "export" and
    // "sez" markers and the place-based exports.
    const bool paid = tax > 0.5;
    const std::string st = letters(firstOf(doc, {"supplyType", "supply_type"}));
    // The explicit wpay and wopay spellings are tested before the bare "export" and "sez", so a
    // stated payment choice overrides the tax-based guess.
    if (!st.empty()) {
        if (st.find("exportwpay") != std::string::npos || st == "expwpay" || st == "exportwithpayment") return "export_wpay";
        if (st.find("exportwopay") != std::string::npos || st == "expwopay" || st == "exportwithoutpayment") return "export_wopay";
        if (st.find("sezwpay") != std::string::npos || st == "sezwithpayment") return "sez_wpay";
        if (st.find("sezwopay") != std::string::npos || st == "sezwithoutpayment") return "sez_wopay";
        if (st.find("deemed") != std::string::npos || st == "de") return "deemed";
        if (st == "export" || st == "exp") return paid ? "export_wpay" : "export_wopay";
        if (st == "sez") return paid ? "sez_wpay" : "sez_wopay";
    }
    // With no recognised marker, the following make it an export: place code 96 or 97, a
    // foreign-sounding place, or a buyer country that does not contain "india". After that come
    // the isExport flag and then a non-INR currency, where exportPay alone picks WPAY.
    const std::string pos = toLower(placeOf(doc));
    const std::string country = toLower(str(doc, "buyerCountry"));
    if (hasStandalone(pos, "96") || hasStandalone(pos, "97") || pos.find("other territory") != std::string::npos ||
        pos.find("foreign") != std::string::npos || pos.find("overseas") != std::string::npos ||
        pos.find("outside india") != std::string::npos || (!country.empty() && country.find("india") == std::string::npos))
        return paid ? "export_wpay" : "export_wopay";
    if (trueField(doc, "isExport")) return toUpper(str(doc, "exportPay")) == "WPAY" ? "export_wpay" : "export_wopay";
    const std::string cur = toUpper(str(doc, "currency"));
    if (!cur.empty() && cur != "INR") return toUpper(str(doc, "exportPay")) == "WPAY" ? "export_wpay" : "export_wopay";
    return "regular";
}

RetDoc invoiceDoc(const json& inv, const json& profile, const std::string& sellerCode) {
    RetDoc d;
    d.kind = DocKind::Invoice;
    fillCommon(d, inv, sellerCode);
    d.number = str(inv, "invNo");
    d.portCode = firstOf(inv, {"portCode", "sbpcode"});
    d.sbNo = firstOf(inv, {"sbNo", "sbnum"});
    d.sbDate = firstOf(inv, {"sbDate", "sbdt"});

    // The engine's result is the source of every figure, so the return reports what the invoice
    // charged.
    const sales::SalesResult r = sales::computeSales(sales::salesInputOfSaved(inv, profile));
    const std::string cur = toUpper(str(inv, "currency"));
    const double rate = numField(inv, "exchangeRate");
    // Only a non-INR currency with a positive exchange rate converts. INR, a blank currency or a
    // missing rate leave the amounts as they are.
    const double fx = !cur.empty() && cur != "INR" && rate > 0 ? rate : 1;
    d.lut = isLutSupply(inv);
    // Spreads the invoice discount over the lines in proportion. With a subtotal of 1000 and a
    // taxable value of 900, every line is scaled by 0.9. With a subtotal of 0, lines stay
    // unscaled.
    const double factor = r.subtotal > 0 ? r.taxable / r.subtotal : 1;
    for (const auto& l : r.rows)
        d.lines.push_back(RetLine{l.hsn, l.unit, l.desc, l.qty, d.lut ? 0 : l.gst, l.amt * factor * fx, false});
    // Charges become lines of their own, at their own rates, with no HSN and quantity 0. Under LUT
    // their rate is 0.
    if (r.freight != 0) d.lines.push_back(RetLine{"", "", "Freight", 0, d.lut ? 0 : r.freightRate, r.freight * fx, true});
    if (r.loadunload != 0)
        d.lines.push_back(RetLine{"", "", "Loading/unloading", 0, d.lut ? 0 : r.loadunloadRate, r.loadunload * fx, true});
    // The reimbursement as pure agent is not a supply of the seller: it stays out.
    d.taxable = (r.taxable + r.freight + r.loadunload) * fx;
    // Tax is converted at the same fx as the taxable value, so total stays in rupees.
    d.tax = d.lut ? 0 : r.totalTax * fx;
    d.total = d.taxable + d.tax;

    // This must follow the tax computation, because the bare "export" and "sez" markers decide
    // payment from d.tax.
    d.supplyType = resolveSupplyType(inv, d.tax);
    // A supply that resolves as zero-rated without payment carries no tax, whatever its lines' rates.
    if (!d.lut && (d.supplyType == "export_wopay" || d.supplyType == "sez_wopay")) {
        d.lut = true;
        for (auto& l : d.lines) l.rate = 0;
        d.tax = 0;
        d.total = d.taxable;
    }
    // Exports return early as always inter-state, with category exp and no invType.
    if (d.supplyType.starts_with("export")) {
        d.category = "exp";
        d.inter = true;
        return d;
    }
    if (d.supplyType == "sez_wpay") d.invType = "SEWP";
    else if (d.supplyType == "sez_wopay") d.invType = "SEWOP";
    else if (d.supplyType == "deemed") d.invType = "DE";
    if (d.supplyType.starts_with("sez")) d.inter = true;
    // Any invType (SEZ or deemed) makes the document B2B even without a valid buyer GSTIN.
    // Otherwise the buyer GSTIN's shape decides.
    if (!d.invType.empty() || isValidGstin(d.buyerGstin)) {
        d.category = "b2b";
    } else {
        const auto dt = docDate(inv);
        // An undated invoice gets a far-future date, and so the lower 100000 limit. For example,
        // an inter-state total of 150000 dated after the cutover goes to b2cl; the same invoice
        // intra-state goes to b2cs.
        const double limit = b2clLimit(dt ? *dt : Date{2100, 1, 1});
        d.category = d.inter && d.total > limit ? "b2cl" : "b2cs";
    }
    return d;
}

RetDoc noteDoc(const json& note, DocKind kind, const std::string& sellerCode) {
    RetDoc d;
    d.kind = kind;
    fillCommon(d, note, sellerCode);
    // invNo ends both key lists, so a note carrying only invNo gets that value as both its number
    // and its original invoice.
    d.number = firstOf(note, {"cnNo", "dnNo", "noteNo", "invNo"});
    d.againstInv = firstOf(note, {"againstInv", "refInvNo", "origInvNo", "invNo", "invRef"});
    if (note.contains("rows") && note["rows"].is_array())
        for (const auto& row : note["rows"]) {
            if (!row.is_object()) continue;
            // Rows with zero taxable value and no description are skipped. Tax is taxable times
            // the row rate over 100, left unrounded.
            RetLine l{str(row, "hsn"), str(row, "unit"), str(row, "desc"), numField(row, "qty"), numField(row, "gst"),
                      numField(row, "amt"), false};
            if (l.taxable == 0 && l.desc.empty()) continue;
            d.taxable += l.taxable;
            d.tax += l.taxable * l.rate / 100;
            d.lines.push_back(std::move(l));
        }
    // When no row is usable, the stored taxable and totalTax fields are used instead.
    if (d.lines.empty()) {
        d.taxable = numField(note, "taxable");
        d.tax = numField(note, "totalTax");
    }
    d.total = d.taxable + d.tax;
    // Notes are always "regular" and get no category here.
    d.supplyType = "regular";
    return d;
}

}  // namespace kovira::returns
