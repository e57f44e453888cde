/*
 * Turns an invoice form, sent as JSON, into the record that is saved, and turns a saved record
 * back into a form, with the 194Q helpers and a plain HTML preview alongside. buildInvoice runs
 * the readers in a fixed order (lines, charges, parties, export, TDS, dates), each filling one
 * SalesInput. They share one AmountReader, which appends every unreadable or out-of-range amount
 * to the build's problems. computeSales then gives the figures, and the record is assembled in
 * invoiceRecordFields order: engine figures win, and the form supplies the rest. invoiceForForm
 * goes the other way, filling older field names, row defaults and the consumer-sale choice.
 */
#include "sales/invoice.hpp"

#include <cmath>

#include "common/json_fields.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "gst/gst_state.hpp"

namespace kovira::sales {

namespace {

// Copied into the record in this order; only sellerGstin is normalised (trimmed and upper-cased),
// the rest are kept as formText gives them.
const std::vector<std::string> kSellerFields = {"sellerGstin", "sellerName", "sellerAddr",  "sellerCity",
                                                "sellerPin",   "sellerState", "sellerPhone", "sellerEmail"};
// Read through aliasedText, so a blank current field can be filled from an older name; buyerGstin
// is trimmed and upper-cased instead.
const std::vector<std::string> kBuyerFields = {"buyerGstin", "buyerName",  "buyerAddr", "buyerCity",
                                               "buyerPin",   "buyerState", "buyerPhone"};
// Stored exactly as typed, without trimming.
const std::vector<std::string> kBankTextFields = {"bank", "acc", "ifsc", "upi", "terms", "notes"};
// shipGstin is trimmed and upper-cased; the other ship fields are stored as typed.
const std::vector<std::string> kShipFields = {"shipName", "shipAddr", "shipCity", "shipPin", "shipGstin"};

// Older names: the current field, then the names it once had.
struct Alias {
    const char* field;
    std::vector<const char*> older;
};
// Older names are tried in the listed order and the first non-blank one wins: with buyerPhone and
// mobile blank and phone set, phone is used. Both aliasedText and invoiceForForm walk this table.
const std::vector<Alias> kAliases = {
    {"buyerAddr", {"buyerAddress", "address"}},
    {"buyerCity", {"city"}},
    {"buyerPhone", {"mobile", "phone"}},
};

// Text of a form field: strings as they are, numbers as JavaScript writes them, absent or null as "";
// a list or an object is refused.
std::string formText(const json& form, const std::string& key) {
    auto it = form.find(key);
    if (it == form.end() || it->is_null()) return {};
    // A list or object aborts the whole build with an exception, rather than becoming a problem
    // the user can correct on the form.
    if (it->is_object() || it->is_array())
        throw InvoiceInputError("The field \"" + key + "\" must be text, not a list or an object.");
    return strField(form, key.c_str());
}

// The current field, else its older names.
std::string aliasedText(const json& form, const std::string& key) {
    std::string v = formText(form, key);
    if (!trim(v).empty()) return v;
    for (const auto& a : kAliases) {
        if (key != a.field) continue;
        for (const char* o : a.older) {
            std::string w = formText(form, o);
            if (!trim(w).empty()) return w;
        }
    }
    // When the current field and all its older names are blank, the current field's own text is
    // returned untrimmed, so whitespace survives.
    return v;
}

// JavaScript Number() grammar without the oddities: optional sign, digits with an optional point,
// optional exponent. Surrounding blanks are allowed.
bool isNumberText(std::string_view raw) {
    const std::string_view s = trimView(raw);
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // At least one digit is needed before or after the point: "12." and ".5" pass, "." and "+"
    // fail.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
        // An exponent marker needs digits after it: "1e5" passes, "1e" and "1e+" fail.
        if (exp == 0) return false;
    }
    // Anything left over rejects the text, so "0x10", "12abc" and "Infinity" are not numbers.
    return i == s.size();
}

// Reads an amount field; an empty or absent field gives `dflt`. A value that is not a number is noted
// as a problem (and reads as 0 so the figures still paint).
class AmountReader {
public:
    explicit AmountReader(std::vector<InvoiceProblem>& problems) : problems_(problems) {}

    // nullopt (absent, null or a blank string) lets the caller apply its default. A present but
    // bad value is noted and reads as 0, so the default does not apply. A finite number goes on to
    // the range check. A boolean is noted, and a list or object throws.
    std::optional<double> read(const json& holder, const char* key, const std::string& fieldName,
                               const std::string& label) {
        auto it = holder.find(key);
        if (it == holder.end() || it->is_null()) return std::nullopt;
        if (it->is_number()) {
            const double v = it->get<double>();
            if (std::isfinite(v)) return inRange(v, fieldName, label, jsonText(*it));
            note(fieldName, label, jsonText(*it));
            return 0.0;
        }
        if (it->is_string()) {
            const std::string& s = it->get_ref<const std::string&>();
            if (trim(s).empty()) return std::nullopt;
            if (isNumberText(s)) {
                const double v = parseAmount(s);
                // Text that passes the grammar but whose parsed value is not finite falls through
                // to the note below.
                if (std::isfinite(v)) return inRange(v, fieldName, label, trim(s));
            }
            note(fieldName, label, s);
            return 0.0;
        }
        if (it->is_boolean()) {
            note(fieldName, label, it->get<bool>() ? "true" : "false");
            return 0.0;
        }
        throw InvoiceInputError("The field \"" + fieldName + "\" must be a number, not a list or an object.");
    }

private:
    void note(const std::string& field, const std::string& label, const std::string& entered) {
        problems_.push_back({field, "❌ " + label + " must be a number (entered: " + entered + ")"});
    }
    // No figure of an invoice is negative (a reduction is a credit note), and none is beyond any real
    // business (above 10^12), where the paise arithmetic of the books stops being exact.
    double inRange(double v, const std::string& field, const std::string& label, const std::string& entered) {
        // A negative value reads as 0 with its own message: a qty of "-2" becomes 0 and the
        // problem says "cannot be negative (entered: -2)".
        if (v < 0) {
            problems_.push_back({field, "❌ " + label + " cannot be negative (entered: " + entered + ")"});
            return 0.0;
        }
        if (v > kMaxInvoiceAmount) {
            problems_.push_back({field, "❌ " + label + " is too large (entered: " + entered + ")"});
            return 0.0;
        }
        return v;
    }
    // Holds a reference to the caller's list, so the reader must not outlive it; in buildInvoice
    // this is the InvoiceBuild's problems.
    std::vector<InvoiceProblem>& problems_;
};

void checkDate(const std::string& value, const std::string& field, const std::string& label,
               std::vector<InvoiceProblem>& problems) {
    const std::string v = trim(value);
    // An empty date is allowed; only a non-empty text that does not parse as an ISO date is
    // reported.
    if (v.empty() || parseIsoDate(v)) return;
    problems.push_back({field, "❌ " + label + " is not a valid date (YYYY-MM-DD): " + v});
}

std::string lineLabel(size_t i, const char* what) { return "Line " + std::to_string(i + 1) + ": " + what; }

// The charge texts keep what the user typed; an empty one is stored as "0".
std::string chargeText(const json& form, const char* key) {
    // Because a blank charge becomes "0", the record never stores an empty charge, and the amount
    // check in readCharges then passes.
    std::string v = trim(formText(form, key));
    return v.empty() ? "0" : v;
}

std::string rateChoiceText(const json& form, const char* key) {
    // "auto" is the one value readCharges exempts from the number check.
    std::string v = trim(formText(form, key));
    return v.empty() ? "auto" : v;
}

// The first non-blank of the four names, in this order, trimmed; an empty result leaves the
// record's seller name alone.
std::string profileName(const json& profile) {
    for (const char* k : {"name", "businessName", "legalName", "tradeName"}) {
        std::string v = trim(strField(profile, k));
        if (!v.empty()) return v;
    }
    return {};
}

// Indian grouping with up to two decimals, no forced zeros ("48,00,000", "1,234.5").
std::string indianPlain(double x) {
    // Trailing zeros are stripped only after a decimal point, so an integer text such as "1,000"
    // keeps its zeros; 1234.50 gives "1,234.5".
    std::string t = formatIndian(round2(x), 2);
    if (auto dot = t.find('.'); dot != std::string::npos) {
        while (!t.empty() && t.back() == '0') t.pop_back();
        if (!t.empty() && t.back() == '.') t.pop_back();
    }
    return t;
}

bool rowCounts(const json& row) {
    // A row appears in the preview only if it has a non-zero amount or a non-blank description.
    return numField(row, "amt") != 0 || !trim(strField(row, "desc")).empty();
}

}  // namespace

// ---- field catalogue ------------------------------------------------------------------------------

const std::vector<std::string>& invoiceCarriedFields() {
    // A fixed list of fourteen fields, built once as a function-local static. None of them is in
    // invoiceRecordFields, so buildInvoice's record never contains them.
    static const std::vector<std::string> f = {"posted",    "filed",         "filedArn",  "filedAt",
                                               "paymentStatus", "paidAt",    "paidAmount", "paymentMode",
                                               "paymentRef", "balanceDue",   "irn",       "ackNo",
                                               "ackDt",     "signedQR"};
    return f;
}

const std::vector<std::string>& invoiceRecordFields() {
    // The order of the saved record. Keys that formRecordFields does not set (itemType, currency,
    // grand, tds, rows and the tax figures among them) must come from salesRecordFields, or the
    // own.at lookup in buildInvoice throws.
    static const std::vector<std::string> f = [] {
        std::vector<std::string> v = {"id",        "savedAt",  "invNo",        "invDate",   "invDue",
                                      "itemType",  "isExport", "exportPay",    "currency",  "exchangeRate",
                                      "supplyType"};
        v.insert(v.end(), kSellerFields.begin(), kSellerFields.end());
        v.insert(v.end(), kBuyerFields.begin(), kBuyerFields.end());
        for (const char* k : {"discount", "discType", "freight", "freightGst", "loadunload", "loadunloadGst", "reimb"})
            v.push_back(k);
        v.insert(v.end(), kBankTextFields.begin(), kBankTextFields.end());
        for (const char* k : {"grand", "grandNum", "payTerms", "ewayBill", "vehicleNo", "refNo", "posDisplay", "tds",
                              "shipSame"})
            v.push_back(k);
        v.insert(v.end(), kShipFields.begin(), kShipFields.end());
        for (const char* k : {"taxable", "rows", "taxLines", "totalTax", "cgst", "sgst", "igst", "sameState", "b2c",
                              "b2cIntra"})
            v.push_back(k);
        return v;
    }();
    return f;
}

const std::vector<std::string>& invoiceLegacyFields() {
    // The same five older names that kAliases lists.
    static const std::vector<std::string> f = {"buyerAddress", "address", "city", "mobile", "phone"};
    return f;
}

// A finite non-zero number is true, and NaN or infinity is false. Recognised words are read
// case-insensitively after trimming, and an empty string is false. An unrecognised string
// ("maybe"), null, a list or an object gives dflt.
bool flagValue(const json& v, bool dflt) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) && d != 0;
    }
    if (v.is_string()) {
        const std::string s = toLower(trim(v.get_ref<const std::string&>()));
        if (s == "true" || s == "1" || s == "yes" || s == "on") return true;
        if (s == "false" || s == "0" || s == "no" || s == "off" || s.empty()) return false;
    }
    return dflt;
}

bool recordFlag(const json& record, const char* key) {
    // A non-object record or a missing key reads as false; a present value goes through flagValue
    // with false as its default.
    if (!record.is_object()) return false;
    auto it = record.find(key);
    return it != record.end() && flagValue(*it, false);
}

// Only digits and points are kept, so commas and currency symbols drop out. A minus counts only
// before the first digit: "-₹1,000.00" gives -1000, while a trailing minus is ignored.
double displayedGrandValue(std::string_view grand) {
    std::string digits;
    bool negative = false;
    for (char c : grand) {
        if ((c >= '0' && c <= '9') || c == '.') digits += c;
        else if (c == '-' && digits.empty()) negative = true;  // "-₹1,000.00"
    }
    const double v = parseAmount(digits);
    return negative ? -v : v;
}

// ---- 194Q -----------------------------------------------------------------------------------------

int inv194qFyStart(std::string_view date, const Date& today) {
    // A blank or unparsable date falls back to today, so an undated invoice is counted in the
    // current financial year.
    const auto d = parseIsoDate(trim(date));
    return financialYearStart(d ? *d : today);
}

double inv194qInvoiceTaxable(const json& inv) {
    // A stored taxable always wins. Otherwise rows are summed, preferring amt, then amount, then
    // qty × rate. Rows with amt 1000 and with qty 2 at rate 250 sum to 1500; a pct discount of 10
    // takes 150, giving 1350, and any other discType subtracts the discount as a flat amount.
    if (hasValue(inv, "taxable")) return numField(inv, "taxable");
    double sum = 0;
    if (inv.contains("rows") && inv["rows"].is_array()) {
        for (const auto& r : inv["rows"]) {
            if (hasValue(r, "amt")) sum += numField(r, "amt");
            else if (hasValue(r, "amount")) sum += numField(r, "amount");
            else sum += numField(r, "qty") * numField(r, "rate");
        }
    }
    double disc = numField(inv, "discount");
    if (toLower(trim(strField(inv, "discType"))) == "pct") disc = sum * disc / 100;
    return round2(sum - disc);
}

double inv194qCumPriorSales(const json& saved, std::string_view buyerGstin, std::string_view buyerName,
                            std::string_view date, std::string_view excludeNo, const Date& today) {
    // A buyer is matched by trimmed, case-insensitive GSTIN when one is given, otherwise by exact,
    // untrimmed buyerName. With both blank nothing matches and the sum is 0. The invoice being
    // edited (excludeNo) is skipped so it is not counted twice.
    if (!saved.is_array()) return 0;
    const int fy = inv194qFyStart(date, today);
    const std::string gstin = toUpper(trim(buyerGstin));
    const std::string name(buyerName);
    const std::string exclude = toUpper(trim(excludeNo));
    double sum = 0;
    for (const auto& inv : saved) {
        if (!inv.is_object()) continue;
        if (!exclude.empty() && toUpper(trim(strField(inv, "invNo"))) == exclude) continue;
        const bool same = !gstin.empty() ? toUpper(trim(strField(inv, "buyerGstin"))) == gstin
                                         : !name.empty() && strField(inv, "buyerName") == name;
        if (!same) continue;
        if (inv194qFyStart(strField(inv, "invDate"), today) != fy) continue;
        sum += inv194qInvoiceTaxable(inv);
    }
    return round2(sum);
}

// Four cases, in order. A buyer not liable gives base 0. Prior sales at or above kInv194qLimit tax
// the whole base. Crossing the limit on this invoice taxes only the excess: with prior = limit −
// 1,00,000 and base 3,00,000, the excess is 2,00,000. Otherwise the base is 0, including when
// prior + base exactly equals the limit.
Q194Result inv194qEffectiveBase(double base, const Q194Context& c) {
    if (!c.liable)
        return {0, "194Q not applied — buyer not marked liable (turnover > ₹10cr). Tick the box if the buyer must deduct."};
    if (c.prior >= kInv194qLimit)
        return {base, "Cumulative FY sales to this buyer already exceed ₹50L (₹" + indianPlain(c.prior) +
                          " prior) — 0.1% on the full taxable."};
    if (c.prior + base > kInv194qLimit) {
        const double excess = round2(c.prior + base - kInv194qLimit);
        return {excess, "₹50L threshold crossed on this invoice — 0.1% only on ₹" + indianPlain(excess) +
                            " above ₹50L (prior FY sales to this buyer ₹" + indianPlain(c.prior) + ")."};
    }
    return {0, "No 194Q yet — cumulative FY sales to this buyer ₹" + indianPlain(c.prior + base) +
                   " is under the ₹50L threshold."};
}

bool inv194qLiableFlag(const json& liableMap, std::string_view buyerGstin) {
    // The map is looked up by the trimmed, upper-cased GSTIN, so only upper-case keys can match; a
    // blank GSTIN or a non-object map gives false.
    const std::string g = toUpper(trim(buyerGstin));
    if (g.empty() || !liableMap.is_object()) return false;
    auto it = liableMap.find(g);
    return it != liableMap.end() && flagValue(*it, false);
}

// ---- the record from the form -----------------------------------------------------------------------

namespace {

// One line of the form as the engine reads it; each amount checked as the user typed it.
// Whether it is goods, and so whether `qr` counts, is settled once the form's choice is read.
SalesLineInput readLine(const json& r, size_t i, AmountReader& amounts) {
    if (!r.is_object())
        throw InvoiceInputError("Line " + std::to_string(i + 1) + " must be an object with the line's fields.");
    const std::string base = "rows[" + std::to_string(i) + "].";
    SalesLineInput l;
    // The description is the first non-blank of these four keys; a whitespace-only result is
    // cleared below.
    for (const char* k : {"desc", "description", "item", "name"}) {
        l.desc = formText(r, k);
        if (!trim(l.desc).empty()) break;
    }
    if (trim(l.desc).empty()) l.desc.clear();
    // A subDesc list may hold only text or nulls. Any other subDesc goes through formText, which
    // is called only so that an object throws; linesText reads the text itself.
    if (hasValue(r, "subDesc") && r["subDesc"].is_array()) {
        for (const auto& s : r["subDesc"])
            if (!s.is_string() && !s.is_null())
                throw InvoiceInputError("The field \"" + base + "subDesc\" must hold text lines.");
    } else {
        formText(r, "subDesc");
    }
    l.subDesc = linesText(r, "subDesc");
    l.hsn = trim(formText(r, "hsn"));
    l.unit = trim(formText(r, "unit"));
    if (l.unit.empty()) l.unit = "Nos";
    const auto qty = amounts.read(r, "qty", base + "qty", lineLabel(i, "Qty"));
    const auto rate = amounts.read(r, "rate", base + "rate", lineLabel(i, "Rate"));
    const auto gst = amounts.read(r, "gst", base + "gst", lineLabel(i, "GST%"));
    const auto amt = amounts.read(r, "amt", base + "amt", lineLabel(i, "Amount"));
    // Absent qty means 1, absent gst means 18, and absent rate or amount means 0. A value noted as
    // a problem reads as 0, so a bad qty is 0, not 1.
    l.qty = qty ? *qty : 1;
    l.rate = rate.value_or(0);
    l.gst = gst ? *gst : 18;
    l.amt = amt.value_or(0);
    // Taken from the row here; readLines clears it again for any goods line.
    l.qr = hasValue(r, "qr") && flagValue(r["qr"], false);
    return l;
}

// The lines and the goods/services choice: a form without the choice is read line by line (goods when a
// rate is above zero).
void readLines(const json& form, SalesInput& in, AmountReader& amounts) {
    if (hasValue(form, "rows")) {
        if (!form["rows"].is_array()) throw InvoiceInputError("The field \"rows\" must be a list of lines.");
        size_t i = 0;
        for (const auto& r : form["rows"]) in.rows.push_back(readLine(r, i++, amounts));
    }
    const std::string itemType = toLower(trim(formText(form, "itemType")));
    const bool typeKnown = itemType == "goods" || itemType == "services";
    bool anyGoods = false;
    for (auto& l : in.rows) {
        // A known choice applies to every line. Without one, each line decides alone (goods when
        // its rate is above 0), so a form can mix goods and service lines.
        l.isGoods = typeKnown ? itemType == "goods" : l.rate > 0;
        l.qr = !l.isGoods && l.qr;
        anyGoods = anyGoods || l.isGoods;
    }
    // Without a known choice the invoice is goods if any line is goods, or if there are no lines
    // at all.
    in.itemType = typeKnown ? itemType : ((anyGoods || in.rows.empty()) ? "goods" : "services");
}

// The charges as typed (the record keeps the text), each checked as an amount.
struct FormCharges {
    std::string discount, discType, freight, freightGst, loadunload, loadunloadGst, reimb;
};

FormCharges readCharges(const json& form, SalesInput& in, AmountReader& amounts) {
    FormCharges c;
    c.discount = chargeText(form, "discount");
    c.freight = chargeText(form, "freight");
    c.loadunload = chargeText(form, "loadunload");
    c.reimb = chargeText(form, "reimb");
    // Each charge text is wrapped in a one-key object so that the reader's string path checks it
    // and notes any problem; the value it returns is discarded.
    amounts.read(json{{"v", c.discount}}, "v", "discount", "Discount");
    amounts.read(json{{"v", c.freight}}, "v", "freight", "Freight");
    amounts.read(json{{"v", c.loadunload}}, "v", "loadunload", "Loading & Unloading");
    amounts.read(json{{"v", c.reimb}}, "v", "reimb", "Reimbursement");
    // Any discType other than "pct" (case-insensitive) is stored as "flat".
    c.discType = toLower(trim(formText(form, "discType"))) == "pct" ? "pct" : "flat";
    c.freightGst = rateChoiceText(form, "freightGst");
    c.loadunloadGst = rateChoiceText(form, "loadunloadGst");
    // "auto" in any case skips the check; any other rate text is checked but is still stored as
    // typed.
    if (toLower(c.freightGst) != "auto") amounts.read(json{{"v", c.freightGst}}, "v", "freightGst", "Freight GST%");
    if (toLower(c.loadunloadGst) != "auto")
        amounts.read(json{{"v", c.loadunloadGst}}, "v", "loadunloadGst", "Loading & Unloading GST%");
    // The engine reads the typed texts leniently; the problems above already name what is unreadable.
    in.discount = parseAmount(c.discount);
    in.discPct = c.discType == "pct";
    in.freight = parseAmount(c.freight);
    in.freightGst = c.freightGst;
    in.loadunload = parseAmount(c.loadunload);
    in.loadunloadGst = c.loadunloadGst;
    in.reimb = parseAmount(c.reimb);
    return c;
}

// Both parties' GSTINs and states, and the consumer-sale choice.
void readParties(const json& form, const json& profile, const InvoiceBuildOptions& opt, SalesInput& in,
                 InvoiceBuild& out) {
    // GSTINs are normalised for comparison and storage, while states are passed through as typed.
    in.sellerGstin = toUpper(trim(formText(form, "sellerGstin")));
    in.buyerGstin = toUpper(trim(formText(form, "buyerGstin")));
    in.sellerState = formText(form, "sellerState");
    in.buyerState = formText(form, "buyerState");
    in.profileGstin = strField(profile, "gstin");
    in.profileState = strField(profile, "state");

    // b2c defaults to false. b2cIntra defaults to true when absent, and an unrecognised value also
    // reads as true through flagValue.
    out.b2c = hasValue(form, "b2c") && flagValue(form["b2c"], false);
    out.b2cIntra = !hasValue(form, "b2cIntra") || flagValue(form["b2cIntra"], true);
    if (hasValue(form, "b2cIntra") && form["b2cIntra"].is_string()) {
        // The choice may arrive as its option text.
        const std::string c = toLower(trim(form["b2cIntra"].get<std::string>()));
        // The option texts are not flag words, so "inter" first reads as true through flagValue
        // and is only set to false here.
        if (c == "intra") out.b2cIntra = true;
        else if (c == "inter") out.b2cIntra = false;
    }
    // A place of supply just chosen for a consumer sale decides the choice (invSetPOS); otherwise the
    // choice stays as sent, so one made by hand afterwards holds.
    if (out.b2c && hasValue(form, "b2cPosChosen") && flagValue(form["b2cPosChosen"], false)) {
        const std::string pos = trim(formText(form, "b2cPos"));
        if (!pos.empty())
            out.b2cIntra = b2cIntraForPos(
                pos, in.sellerState, opt.sellerHome ? opt.sellerHome->state : strField(profile, "state"),
                opt.sellerHome ? opt.sellerHome->gstin : strField(profile, "gstin"), out.b2cIntra);
    }
    // Copied into the engine input only after every override above, so the engine and the saved
    // record agree.
    in.b2c = out.b2c;
    in.b2cIntra = out.b2cIntra;
}

// The export flag, its payment choice and the billing currency; returns the choice as stored.
std::string readExport(const json& form, SalesInput& in, AmountReader& amounts) {
    in.isExport = hasValue(form, "isExport") && flagValue(form["isExport"], false);
    std::string exportPay = toUpper(trim(formText(form, "exportPay")));
    // Anything but "WPAY" after trimming and upper-casing is stored as "WOPAY", including a blank
    // value.
    if (exportPay != "WPAY") exportPay = "WOPAY";
    in.exportWpay = exportPay == "WPAY";
    in.currency = toUpper(trim(formText(form, "currency")));
    if (in.currency.empty()) in.currency = "INR";
    // An absent exchange rate reads as 0; a bad one is noted and also reads as 0.
    in.exchangeRate = amounts.read(form, "exchangeRate", "exchangeRate", "Exchange rate").value_or(0);
    // An export never carries a special supply type.
    in.specialSupply = in.isExport ? "" : specialSupplyOf(formText(form, "supplyType"));
    return exportPay;
}

// The TDS/TCS block: on when the form sends it as an object. The 194Q rule, when its facts are known,
// replaces the base of 194Q and leaves its note.
void readTds(const json& form, const InvoiceBuildOptions& opt, SalesInput& in, AmountReader& amounts,
             std::string* q194Note) {
    // An absent field or false turns the block off. Any other non-object value throws, including
    // true.
    if (!hasValue(form, "tds") || (form["tds"].is_boolean() && !form["tds"].get<bool>())) return;
    const json& t = form["tds"];
    if (!t.is_object()) throw InvoiceInputError("The field \"tds\" must be an object or null.");
    in.tds.on = true;
    in.tds.key = trim(formText(t, "key"));
    in.tds.label = formText(t, "label");
    in.tds.tcs = toLower(trim(formText(t, "type"))) == "tcs";
    in.tds.traces = formText(t, "traces");
    in.tds.rate = amounts.read(t, "rate", "tds.rate", "TDS/TCS rate").value_or(0);
    // A typed base counts when it is a positive amount; an empty box keeps the automatic base.
    const double typed = amounts.read(t, "base", "tds.base", "TDS/TCS taxable value").value_or(0);
    // A typed base of 0 or a problem value leaves typedBase unset, so the engine's automatic base
    // is used.
    if (typed > 0) in.tds.typedBase = typed;
    if (opt.q194) {
        const Q194Context q = *opt.q194;
        // The context is copied into the callback, but the note pointer is buildInvoice's
        // out.q194Note, so the callback is only valid while that InvoiceBuild lives; each call
        // overwrites the note.
        in.tds.q194Base = [q, q194Note](double base) {
            Q194Result r = inv194qEffectiveBase(base, q);
            *q194Note = r.note;
            return r.base;
        };
    }
}

// The fields the form owns, as saved; the engine's figures are added by the caller.
json formRecordFields(const json& form, const SalesInput& in, const FormCharges& c, const std::string& exportPay,
                      const InvoiceBuildOptions& opt, const InvoiceBuild& out) {
    // For a services invoice, as decided by the engine, the e-way bill and vehicle number are
    // stored blank.
    const bool services = out.result.itemType == "services";
    json own = json::object();
    const std::string invNo = trim(formText(form, "invNo"));
    std::string id = trim(opt.editingId);
    // The id is opt.editingId when given, else the trimmed invoice number, else "INV-" plus nowMs:
    // nowMs 12345 gives "INV-12345".
    if (id.empty()) id = !invNo.empty() ? invNo : "INV-" + std::to_string(opt.nowMs);
    own["id"] = id;
    own["savedAt"] = isoTimestamp(opt.nowMs);
    own["invNo"] = invNo;
    own["invDate"] = trim(formText(form, "invDate"));
    own["invDue"] = trim(formText(form, "invDue"));
    own["exportPay"] = exportPay;
    for (const auto& k : kSellerFields) own[k] = k == "sellerGstin" ? in.sellerGstin : formText(form, k);
    for (const auto& k : kBuyerFields) own[k] = k == "buyerGstin" ? in.buyerGstin : aliasedText(form, k);
    own["discount"] = c.discount;
    own["discType"] = c.discType;
    own["freight"] = c.freight;
    own["freightGst"] = c.freightGst;
    own["loadunload"] = c.loadunload;
    own["loadunloadGst"] = c.loadunloadGst;
    own["reimb"] = c.reimb;
    for (const auto& k : kBankTextFields) own[k] = formText(form, k);
    own["payTerms"] = trim(formText(form, "payTerms"));
    own["ewayBill"] = services ? "" : trim(formText(form, "ewayBill"));
    own["vehicleNo"] = services ? "" : trim(formText(form, "vehicleNo"));
    own["refNo"] = formText(form, "refNo");
    std::string pos = formText(form, "posDisplay");
    // For an export, as the engine decided, the displayed place of supply passes through
    // exportPosOn.
    if (out.result.exportInfo.isExport) pos = exportPosOn(pos);
    own["posDisplay"] = pos;
    const std::string shipName = formText(form, "shipName");
    // An explicit shipSame is read with true as its default; without one, shipping counts as the
    // same when no ship name was typed.
    own["shipSame"] = hasValue(form, "shipSame") ? flagValue(form["shipSame"], true) : trim(shipName).empty();
    for (const auto& k : kShipFields) own[k] = k == "shipGstin" ? toUpper(trim(formText(form, k))) : formText(form, k);
    own["b2c"] = out.b2c;
    own["b2cIntra"] = out.b2cIntra;
    return own;
}

}  // namespace

InvoiceBuild buildInvoice(const json& form, const json& profile, const InvoiceBuildOptions& opt) {
    // Rejected before any reading, so a non-object form yields no problems list at all.
    if (!form.is_object()) throw InvoiceInputError("The invoice must be a JSON object.");
    InvoiceBuild out;
    // One reader for the whole build, so problems appear in reading order: lines, charges,
    // exchange rate, TDS, the two dates, then the discount check.
    AmountReader amounts(out.problems);

    SalesInput in;
    readLines(form, in, amounts);
    const FormCharges charges = readCharges(form, in, amounts);
    readParties(form, profile, opt, in, out);
    const std::string exportPay = readExport(form, in, amounts);
    readTds(form, opt, in, amounts, &out.q194Note);
    checkDate(trim(formText(form, "invDate")), "invDate", "Invoice Date", out.problems);
    checkDate(trim(formText(form, "invDue")), "invDue", "Due Date", out.problems);

    // Must come after every reader, since formRecordFields needs the engine's item type and export
    // decision.
    out.result = computeSales(in);
    const SalesResult& r = out.result;
    // A discount larger than what it is taken from would make a negative tax invoice.
    if (std::isfinite(r.discount) && r.discount > 0 && round2(r.discount) > round2(r.subtotal))
        out.problems.push_back({"discount", kDiscountAboveSubtotal});

    // The record, in its own field order: the figures from the engine, everything else from the form.
    const json figures = salesRecordFields(r);
    const json own = formRecordFields(form, in, charges, exportPay, opt, out);
    json rec = json::object();
    // Engine figures replace form values for any shared key; a key found in neither throws via at.
    for (const auto& k : invoiceRecordFields()) rec[k] = figures.contains(k) ? figures[k] : own.at(k);
    out.record = std::move(rec);
    return out;
}

// ---- the form from the record -----------------------------------------------------------------------

json invoiceForForm(const json& recordIn, const json& profile) {
    // A non-object record becomes an empty object and still receives every default below.
    json rec = recordIn.is_object() ? recordIn : json::object();
    for (const auto& a : kAliases) {
        // An older name fills only a blank current field; the older key is left in the record.
        if (!trim(strField(rec, a.field)).empty()) continue;
        for (const char* o : a.older) {
            const std::string w = strField(rec, o);
            if (!trim(w).empty()) {
                rec[a.field] = w;
                break;
            }
        }
    }

    const std::string itemType = toLower(trim(strField(rec, "itemType")));
    const bool typeKnown = itemType == "goods" || itemType == "services";
    std::string exportPay = toUpper(trim(strField(rec, "exportPay")));
    // A stored value other than WPAY or WOPAY is replaced: supplyType "export_wpay" gives WPAY,
    // anything else WOPAY.
    if (exportPay != "WPAY" && exportPay != "WOPAY")
        exportPay = trim(strField(rec, "supplyType")) == "export_wpay" ? "WPAY" : "WOPAY";
    const bool isExport = recordFlag(rec, "isExport");
    // An export without payment of tax zeroes every row's GST below, overriding whatever the row
    // stored.
    const bool lut = isExport && exportPay == "WOPAY";

    json rows = json::array();
    bool anyGoods = false;
    if (rec.contains("rows") && rec["rows"].is_array()) {
        for (const auto& rIn : rec["rows"]) {
            // Rows that are not objects are dropped from the form.
            if (!rIn.is_object()) continue;
            json row = rIn;
            if (trim(strField(row, "desc")).empty()) {
                for (const char* k : {"description", "item", "name"}) {
                    const std::string d = strField(row, k);
                    if (!trim(d).empty()) {
                        row["desc"] = d;
                        break;
                    }
                }
            }
            // The same per-line rule as readLines when the record has no known item type.
            const bool goods = typeKnown ? itemType == "goods" : numField(row, "rate") > 0;
            anyGoods = anyGoods || goods;
            // GST defaults to 18 only when missing; qty defaults to 1 only for goods rows.
            if (!hasValue(row, "gst")) row["gst"] = 18;
            if (goods && !hasValue(row, "qty")) row["qty"] = 1;
            if (lut) row["gst"] = 0;
            row["isGoods"] = goods;
            rows.push_back(std::move(row));
        }
    }
    rec["rows"] = std::move(rows);
    // The item type is written only when the record lacked a known one, using the same rule as
    // readLines.
    if (!typeKnown) rec["itemType"] = (anyGoods || rec["rows"].empty()) ? "goods" : "services";
    rec["exportPay"] = exportPay;
    // Stays false only when the stored flag is falsy and a ship name is present.
    rec["shipSame"] = recordFlag(rec, "shipSame") || trim(strField(rec, "shipName")).empty();
    // When tdsBlockOnWhenLoading says no, the block is nulled so the form shows it off.
    if (!tdsBlockOnWhenLoading(rec)) rec["tds"] = nullptr;
    // A blank seller name is filled from the profile's first non-blank name field.
    if (trim(strField(rec, "sellerName")).empty()) {
        const std::string name = profileName(profile);
        if (!name.empty()) rec["sellerName"] = name;
    }

    // The consumer-sale box and its choice. Records saved before they were kept: a business sale always
    // needed a buyer GSTIN, so a non-export record without one was a consumer sale, and its stored state
    // decision was the choice.
    if (hasValue(rec, "b2c")) {
        // A stored b2c is normalised to a bool; a missing b2cIntra becomes true.
        rec["b2c"] = recordFlag(rec, "b2c");
        rec["b2cIntra"] = hasValue(rec, "b2cIntra") ? flagValue(rec["b2cIntra"], true) : true;
    } else {
        // Without a stored choice, a non-export record with a blank buyer GSTIN is a consumer
        // sale.
        const bool b2c = !isExport && trim(strField(rec, "buyerGstin")).empty();
        rec["b2c"] = b2c;
        // The stored sameState becomes the intra-state choice, with true when it is missing.
        rec["b2cIntra"] = hasValue(rec, "sameState") ? flagValue(rec["sameState"], true) : true;
    }
    return rec;
}

// ---- the plain preview --------------------------------------------------------------------------------

std::string invoiceSummaryHtml(const json& rec) {
    // Every text from the record passes through this escape before entering the HTML.
    const auto e = [](const std::string& s) { return htmlEscape(s); };
    const auto s = [&](const char* k) { return e(strField(rec, k)); };
    const std::string currency = strField(rec, "currency");
    const auto money = [&](double x) {
        // Rupee amounts, including those with no stored currency, use fmt; any other currency uses
        // its symbol with Indian grouping to two decimals.
        if (currency.empty() || currency == "INR") return e(fmt(x));
        return e(currencySymbol(currency) + formatIndian(x, 2));
    };
    std::string h;
    h.reserve(4096);
    h += "<table class=\"inv-summary\">";
    h += "<tr><th>Invoice No</th><td>" + s("invNo") + "</td></tr>";
    h += "<tr><th>Date</th><td>" + e(fmtDate(strField(rec, "invDate"))) + "</td></tr>";
    h += "<tr><th>Seller</th><td>" + s("sellerName") + "</td></tr>";
    h += "<tr><th>Seller GSTIN</th><td>" + s("sellerGstin") + "</td></tr>";
    h += "<tr><th>Buyer</th><td>" + s("buyerName") + "</td></tr>";
    h += "<tr><th>Buyer GSTIN</th><td>" + s("buyerGstin") + "</td></tr>";
    h += "<tr><th>Place of Supply</th><td>" + s("posDisplay") + "</td></tr>";
    h += "</table>";
    h += "<table class=\"inv-summary-lines\"><thead><tr><th>#</th><th>Description</th><th>HSN</th><th>Qty</th>"
         "<th>Rate</th><th>GST%</th><th>Amount</th></tr></thead><tbody>";
    size_t n = 0;
    if (rec.contains("rows") && rec["rows"].is_array()) {
        for (const auto& row : rec["rows"]) {
            // Skipped rows do not advance n, so the numbering has no gaps.
            if (!row.is_object() || !rowCounts(row)) continue;
            ++n;
            h += "<tr><td>" + std::to_string(n) + "</td><td>" + e(strField(row, "desc"));
            const std::string sub = strField(row, "subDesc");
            if (!trim(sub).empty()) h += "<br><small>" + e(sub) + "</small>";
            std::string hsn = strField(row, "hsn");
            h += "</td><td>" + (trim(hsn).empty() ? std::string("—") : e(hsn)) + "</td>";
            h += "<td>" + e(jsNumberText(numField(row, "qty"))) + " " + e(strField(row, "unit")) + "</td>";
            h += "<td>" + money(numField(row, "rate")) + "</td>";
            h += "<td>" + e(jsNumberText(numField(row, "gst"))) + "%</td>";
            h += "<td>" + money(numField(row, "amt")) + "</td></tr>";
        }
    }
    // The colspan matches the seven header columns.
    if (n == 0) h += "<tr><td colspan=\"7\">No items added</td></tr>";
    h += "</tbody></table><table class=\"inv-summary-totals\">";
    h += "<tr><th>Taxable Amount</th><td>" + money(numField(rec, "taxable")) + "</td></tr>";
    // Each stored tax line gives one row with its own label, so the rows shown depend on what the
    // engine stored.
    if (rec.contains("taxLines") && rec["taxLines"].is_array())
        for (const auto& t : rec["taxLines"])
            h += "<tr><th>" + e(strField(t, "label")) + "</th><td>" + money(numField(t, "amount")) + "</td></tr>";
    // Shown as the stored display text, escaped but not re-formatted, unlike the other totals.
    h += "<tr><th>Grand Total</th><td>" + s("grand") + "</td></tr>";
    h += "</table>";
    return h;
}

}  // namespace kovira::sales
