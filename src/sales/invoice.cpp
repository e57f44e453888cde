#include "sales/invoice.hpp"

#include <cmath>

#include "common/money.hpp"
#include "common/text.hpp"
#include "sales/gst_state.hpp"

namespace kovira::sales {

namespace {

const json kEmptyObject = json::object();

const std::vector<std::string> kSellerFields = {"sellerGstin", "sellerName", "sellerAddr",  "sellerCity",
                                                "sellerPin",   "sellerState", "sellerPhone", "sellerEmail"};
const std::vector<std::string> kBuyerFields = {"buyerGstin", "buyerName",  "buyerAddr", "buyerCity",
                                               "buyerPin",   "buyerState", "buyerPhone"};
const std::vector<std::string> kBankTextFields = {"bank", "acc", "ifsc", "upi", "terms", "notes"};
const std::vector<std::string> kShipFields = {"shipName", "shipAddr", "shipCity", "shipPin", "shipGstin"};

// Older names: the current field, then the names it once had.
struct Alias {
    const char* field;
    std::vector<const char*> older;
};
const std::vector<Alias> kAliases = {
    {"buyerAddr", {"buyerAddress", "address"}},
    {"buyerCity", {"city"}},
    {"buyerPhone", {"mobile", "phone"}},
};

const json& obj(const json& v) { return v.is_object() ? v : kEmptyObject; }

bool present(const json& rec, const char* key) {
    auto it = rec.find(key);
    return it != rec.end() && !it->is_null();
}

// Text of a form field: strings as they are, numbers as JavaScript writes them, absent or null as "".
std::string textOf(const json& form, const std::string& key) {
    auto it = form.find(key);
    if (it == form.end() || it->is_null()) return {};
    if (it->is_object() || it->is_array())
        throw InvoiceInputError("The field \"" + key + "\" must be text, not a list or an object.");
    return strField(form, key.c_str());
}

// The current field, else its older names.
std::string aliasedText(const json& form, const std::string& key) {
    std::string v = textOf(form, key);
    if (!trim(v).empty()) return v;
    for (const auto& a : kAliases) {
        if (key != a.field) continue;
        for (const char* o : a.older) {
            std::string w = textOf(form, o);
            if (!trim(w).empty()) return w;
        }
    }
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
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
        if (exp == 0) return false;
    }
    return i == s.size();
}

// Reads an amount field; an empty or absent field gives `dflt`. A value that is not a number is noted
// as a problem (and reads as 0 so the figures still paint).
class AmountReader {
public:
    explicit AmountReader(std::vector<InvoiceProblem>& problems) : problems_(problems) {}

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
    std::vector<InvoiceProblem>& problems_;
};

void checkDate(const std::string& value, const std::string& field, const std::string& label,
               std::vector<InvoiceProblem>& problems) {
    const std::string v = trim(value);
    if (v.empty() || parseIsoDate(v)) return;
    problems.push_back({field, "❌ " + label + " is not a valid date (YYYY-MM-DD): " + v});
}

std::string lineLabel(size_t i, const char* what) { return "Line " + std::to_string(i + 1) + ": " + what; }

// The charge texts keep what the user typed; an empty one is stored as "0".
std::string chargeText(const json& form, const char* key) {
    std::string v = trim(textOf(form, key));
    return v.empty() ? "0" : v;
}

std::string rateChoiceText(const json& form, const char* key) {
    std::string v = trim(textOf(form, key));
    return v.empty() ? "auto" : v;
}

std::string profileName(const json& profile) {
    for (const char* k : {"name", "businessName", "legalName", "tradeName"}) {
        std::string v = trim(strField(profile, k));
        if (!v.empty()) return v;
    }
    return {};
}

// Indian grouping with up to two decimals, no forced zeros ("48,00,000", "1,234.5").
std::string indianPlain(double x) {
    std::string t = formatIndian(round2(x), 2);
    if (auto dot = t.find('.'); dot != std::string::npos) {
        while (!t.empty() && t.back() == '0') t.pop_back();
        if (!t.empty() && t.back() == '.') t.pop_back();
    }
    return t;
}

bool rowCounts(const json& row) {
    return numField(row, "amt") != 0 || !trim(strField(row, "desc")).empty();
}

}  // namespace

// ---- field catalogue ------------------------------------------------------------------------------

const std::vector<std::string>& invoiceCarriedFields() {
    static const std::vector<std::string> f = {"posted",    "filed",         "filedArn",  "filedAt",
                                               "paymentStatus", "paidAt",    "paidAmount", "paymentMode",
                                               "paymentRef", "balanceDue",   "irn",       "ackNo",
                                               "ackDt",     "signedQR"};
    return f;
}

const std::vector<std::string>& invoiceRecordFields() {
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
    static const std::vector<std::string> f = {"buyerAddress", "address", "city", "mobile", "phone"};
    return f;
}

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
    if (!record.is_object()) return false;
    auto it = record.find(key);
    return it != record.end() && flagValue(*it, false);
}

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
    const auto d = parseIsoDate(trim(date));
    return financialYearStart(d ? *d : today);
}

double inv194qInvoiceTaxable(const json& inv) {
    if (present(obj(inv), "taxable")) return numField(inv, "taxable");
    double sum = 0;
    if (inv.contains("rows") && inv["rows"].is_array()) {
        for (const auto& r : inv["rows"]) {
            if (present(obj(r), "amt")) sum += numField(r, "amt");
            else if (present(obj(r), "amount")) sum += numField(r, "amount");
            else sum += numField(r, "qty") * numField(r, "rate");
        }
    }
    double disc = numField(inv, "discount");
    if (toLower(trim(strField(inv, "discType"))) == "pct") disc = sum * disc / 100;
    return round2(sum - disc);
}

double inv194qCumPriorSales(const json& saved, std::string_view buyerGstin, std::string_view buyerName,
                            std::string_view date, std::string_view excludeNo, const Date& today) {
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
    const std::string g = toUpper(trim(buyerGstin));
    if (g.empty() || !liableMap.is_object()) return false;
    auto it = liableMap.find(g);
    return it != liableMap.end() && flagValue(*it, false);
}

// ---- the record from the form -----------------------------------------------------------------------

InvoiceBuild buildInvoice(const json& formIn, const json& profile, const InvoiceBuildOptions& opt) {
    if (!formIn.is_object()) throw InvoiceInputError("The invoice must be a JSON object.");
    const json& form = formIn;
    InvoiceBuild out;
    AmountReader amounts(out.problems);

    // Lines, in the shape the engine reads; each amount checked as the user typed it.
    json rows = json::array();
    if (present(form, "rows")) {
        if (!form["rows"].is_array()) throw InvoiceInputError("The field \"rows\" must be a list of lines.");
        size_t i = 0;
        for (const auto& r : form["rows"]) {
            if (!r.is_object())
                throw InvoiceInputError("Line " + std::to_string(i + 1) + " must be an object with the line's fields.");
            const std::string base = "rows[" + std::to_string(i) + "].";
            json row = json::object();
            std::string desc;
            for (const char* k : {"desc", "description", "item", "name"}) {
                desc = textOf(r, k);
                if (!trim(desc).empty()) break;
            }
            row["desc"] = desc;
            if (present(r, "subDesc")) {
                if (r["subDesc"].is_array()) {
                    for (const auto& s : r["subDesc"])
                        if (!s.is_string() && !s.is_null())
                            throw InvoiceInputError("The field \"" + base + "subDesc\" must hold text lines.");
                    row["subDesc"] = r["subDesc"];
                } else {
                    row["subDesc"] = textOf(r, "subDesc");
                }
            }
            row["hsn"] = trim(textOf(r, "hsn"));
            row["unit"] = trim(textOf(r, "unit"));
            if (auto v = amounts.read(r, "qty", base + "qty", lineLabel(i, "Qty"))) row["qty"] = *v;
            if (auto v = amounts.read(r, "rate", base + "rate", lineLabel(i, "Rate"))) row["rate"] = *v;
            if (auto v = amounts.read(r, "gst", base + "gst", lineLabel(i, "GST%"))) row["gst"] = *v;
            if (auto v = amounts.read(r, "amt", base + "amt", lineLabel(i, "Amount"))) row["amt"] = *v;
            if (present(r, "qr")) row["qr"] = flagValue(r["qr"], false);
            rows.push_back(std::move(row));
            ++i;
        }
    }

    // The form's text fields.
    const std::string itemTypeIn = toLower(trim(textOf(form, "itemType")));
    json engineIn = json::object();
    if (itemTypeIn == "goods" || itemTypeIn == "services") engineIn["itemType"] = itemTypeIn;
    engineIn["rows"] = rows;

    const std::string discount = chargeText(form, "discount");
    const std::string freight = chargeText(form, "freight");
    const std::string loadunload = chargeText(form, "loadunload");
    const std::string reimb = chargeText(form, "reimb");
    amounts.read(json{{"v", discount}}, "v", "discount", "Discount");
    amounts.read(json{{"v", freight}}, "v", "freight", "Freight");
    amounts.read(json{{"v", loadunload}}, "v", "loadunload", "Loading & Unloading");
    amounts.read(json{{"v", reimb}}, "v", "reimb", "Reimbursement");
    const std::string discType = toLower(trim(textOf(form, "discType"))) == "pct" ? "pct" : "flat";
    const std::string freightGst = rateChoiceText(form, "freightGst");
    const std::string loadunloadGst = rateChoiceText(form, "loadunloadGst");
    if (toLower(freightGst) != "auto") amounts.read(json{{"v", freightGst}}, "v", "freightGst", "Freight GST%");
    if (toLower(loadunloadGst) != "auto")
        amounts.read(json{{"v", loadunloadGst}}, "v", "loadunloadGst", "Loading & Unloading GST%");
    engineIn["discount"] = discount;
    engineIn["discType"] = discType;
    engineIn["freight"] = freight;
    engineIn["freightGst"] = freightGst;
    engineIn["loadunload"] = loadunload;
    engineIn["loadunloadGst"] = loadunloadGst;
    engineIn["reimb"] = reimb;

    const std::string sellerGstin = toUpper(trim(textOf(form, "sellerGstin")));
    const std::string buyerGstin = toUpper(trim(textOf(form, "buyerGstin")));
    engineIn["sellerGstin"] = sellerGstin;
    engineIn["sellerState"] = textOf(form, "sellerState");
    engineIn["buyerGstin"] = buyerGstin;
    engineIn["buyerState"] = textOf(form, "buyerState");

    out.b2c = present(form, "b2c") && flagValue(form["b2c"], false);
    out.b2cIntra = !present(form, "b2cIntra") || flagValue(form["b2cIntra"], true);
    if (present(form, "b2cIntra") && form["b2cIntra"].is_string()) {
        // The choice may arrive as its option text.
        const std::string c = toLower(trim(form["b2cIntra"].get<std::string>()));
        if (c == "intra") out.b2cIntra = true;
        else if (c == "inter") out.b2cIntra = false;
    }
    // A place of supply just chosen for a consumer sale decides the choice (invSetPOS); otherwise the
    // choice stays as sent, so one made by hand afterwards holds.
    if (out.b2c && present(form, "b2cPosChosen") && flagValue(form["b2cPosChosen"], false)) {
        const std::string pos = trim(textOf(form, "b2cPos"));
        if (!pos.empty())
            out.b2cIntra = b2cIntraForPos(
                pos, textOf(form, "sellerState"),
                opt.sellerHome ? opt.sellerHome->state : strField(profile, "state"),
                opt.sellerHome ? opt.sellerHome->gstin : strField(profile, "gstin"), out.b2cIntra);
    }
    engineIn["b2c"] = out.b2c;
    engineIn["b2cIntra"] = out.b2cIntra;

    const bool isExport = present(form, "isExport") && flagValue(form["isExport"], false);
    std::string exportPay = toUpper(trim(textOf(form, "exportPay")));
    if (exportPay != "WPAY") exportPay = "WOPAY";
    engineIn["isExport"] = isExport;
    engineIn["exportPay"] = exportPay;
    engineIn["currency"] = toUpper(trim(textOf(form, "currency")));
    if (auto v = amounts.read(form, "exchangeRate", "exchangeRate", "Exchange rate")) engineIn["exchangeRate"] = *v;

    // The TDS/TCS block: on when the form sends it as an object.
    if (present(form, "tds") && !(form["tds"].is_boolean() && !form["tds"].get<bool>())) {
        const json& t = form["tds"];
        if (!t.is_object()) throw InvoiceInputError("The field \"tds\" must be an object or null.");
        json tds = json::object();
        tds["key"] = trim(textOf(t, "key"));
        tds["label"] = textOf(t, "label");
        tds["type"] = toLower(trim(textOf(t, "type"))) == "tcs" ? "tcs" : "tds";
        tds["traces"] = textOf(t, "traces");
        if (auto v = amounts.read(t, "rate", "tds.rate", "TDS/TCS rate")) tds["rate"] = *v;
        if (auto v = amounts.read(t, "base", "tds.base", "TDS/TCS taxable value")) tds["base"] = *v;
        engineIn["tds"] = std::move(tds);
    }

    const std::string invDate = trim(textOf(form, "invDate"));
    const std::string invDue = trim(textOf(form, "invDue"));
    checkDate(invDate, "invDate", "Invoice Date", out.problems);
    checkDate(invDue, "invDue", "Due Date", out.problems);

    // The engine.
    SalesInput in = salesInputFromRecord(engineIn, profile);
    if (in.tds.on) {
        if (opt.q194) {
            const Q194Context q = *opt.q194;
            std::string* note = &out.q194Note;
            in.tds.q194Base = [q, note](double base) {
                Q194Result r = inv194qEffectiveBase(base, q);
                *note = r.note;
                return r.base;
            };
        }
    }
    out.result = computeSales(in);
    const SalesResult& r = out.result;
    // A discount larger than what it is taken from would make a negative tax invoice.
    if (std::isfinite(r.discount) && r.discount > 0 && round2(r.discount) > round2(r.subtotal))
        out.problems.push_back({"discount", kDiscountAboveSubtotal});
    const bool services = r.itemType == "services";

    // The record, in its own field order.
    json rec = json::object();
    std::string invNo = trim(textOf(form, "invNo"));
    std::string id = trim(opt.editingId);
    if (id.empty()) id = !invNo.empty() ? invNo : "INV-" + std::to_string(opt.nowMs);
    rec["id"] = id;
    rec["savedAt"] = isoTimestamp(opt.nowMs);
    rec["invNo"] = invNo;
    rec["invDate"] = invDate;
    rec["invDue"] = invDue;
    rec["itemType"] = r.itemType;
    rec["isExport"] = r.exportInfo.isExport;
    rec["exportPay"] = exportPay;
    rec["currency"] = r.exportInfo.currency;
    rec["exchangeRate"] = r.exportInfo.exchangeRate;
    rec["supplyType"] = r.supplyType;
    for (const auto& k : kSellerFields) rec[k] = k == "sellerGstin" ? sellerGstin : textOf(form, k);
    for (const auto& k : kBuyerFields) rec[k] = k == "buyerGstin" ? buyerGstin : aliasedText(form, k);
    rec["discount"] = discount;
    rec["discType"] = discType;
    rec["freight"] = freight;
    rec["freightGst"] = freightGst;
    rec["loadunload"] = loadunload;
    rec["loadunloadGst"] = loadunloadGst;
    rec["reimb"] = reimb;
    for (const auto& k : kBankTextFields) rec[k] = textOf(form, k);
    rec["grand"] = r.grand;
    rec["grandNum"] = r.grandNum;
    rec["payTerms"] = trim(textOf(form, "payTerms"));
    rec["ewayBill"] = services ? "" : trim(textOf(form, "ewayBill"));
    rec["vehicleNo"] = services ? "" : trim(textOf(form, "vehicleNo"));
    rec["refNo"] = textOf(form, "refNo");
    std::string pos = textOf(form, "posDisplay");
    if (r.exportInfo.isExport) pos = exportPosOn(pos);
    rec["posDisplay"] = pos;
    rec["tds"] = tdsJson(r.tds);
    const std::string shipName = textOf(form, "shipName");
    rec["shipSame"] = present(form, "shipSame") ? flagValue(form["shipSame"], true) : trim(shipName).empty();
    for (const auto& k : kShipFields) rec[k] = k == "shipGstin" ? toUpper(trim(textOf(form, k))) : textOf(form, k);
    rec["taxable"] = r.taxableStored;
    json savedRows = json::array();
    for (const auto& l : r.rows) savedRows.push_back(salesLineJson(l));
    rec["rows"] = std::move(savedRows);
    rec["taxLines"] = taxLinesJson(r.taxLines);
    rec["totalTax"] = r.totalTax;
    rec["cgst"] = r.cgst;
    rec["sgst"] = r.sgst;
    rec["igst"] = r.igst;
    rec["sameState"] = r.sameState;
    rec["b2c"] = out.b2c;
    rec["b2cIntra"] = out.b2cIntra;
    out.record = std::move(rec);
    return out;
}

// ---- the form from the record -----------------------------------------------------------------------

json invoiceForForm(const json& recordIn, const json& profile) {
    json rec = recordIn.is_object() ? recordIn : json::object();
    for (const auto& a : kAliases) {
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
    if (exportPay != "WPAY" && exportPay != "WOPAY")
        exportPay = trim(strField(rec, "supplyType")) == "export_wpay" ? "WPAY" : "WOPAY";
    const bool isExport = recordFlag(rec, "isExport");
    const bool lut = isExport && exportPay == "WOPAY";

    json rows = json::array();
    bool anyGoods = false;
    if (rec.contains("rows") && rec["rows"].is_array()) {
        for (const auto& rIn : rec["rows"]) {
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
            const bool goods = typeKnown ? itemType == "goods" : numField(row, "rate") > 0;
            anyGoods = anyGoods || goods;
            if (!present(row, "gst")) row["gst"] = 18;
            if (goods && !present(row, "qty")) row["qty"] = 1;
            if (lut) row["gst"] = 0;
            row["isGoods"] = goods;
            rows.push_back(std::move(row));
        }
    }
    rec["rows"] = std::move(rows);
    if (!typeKnown) rec["itemType"] = (anyGoods || rec["rows"].empty()) ? "goods" : "services";
    rec["exportPay"] = exportPay;
    rec["shipSame"] = recordFlag(rec, "shipSame") || trim(strField(rec, "shipName")).empty();
    if (!tdsBlockOnWhenLoading(rec)) rec["tds"] = nullptr;
    if (trim(strField(rec, "sellerName")).empty()) {
        const std::string name = profileName(profile);
        if (!name.empty()) rec["sellerName"] = name;
    }

    // The consumer-sale box and its choice. Records saved before they were kept: a business sale always
    // needed a buyer GSTIN, so a non-export record without one was a consumer sale, and its stored state
    // decision was the choice.
    if (present(rec, "b2c")) {
        rec["b2c"] = recordFlag(rec, "b2c");
        rec["b2cIntra"] = present(rec, "b2cIntra") ? flagValue(rec["b2cIntra"], true) : true;
    } else {
        const bool b2c = !isExport && trim(strField(rec, "buyerGstin")).empty();
        rec["b2c"] = b2c;
        rec["b2cIntra"] = present(rec, "sameState") ? flagValue(rec["sameState"], true) : true;
    }
    return rec;
}

// ---- the plain preview --------------------------------------------------------------------------------

std::string invoiceSummaryHtml(const json& rec) {
    const auto e = [](const std::string& s) { return htmlEscape(s); };
    const auto s = [&](const char* k) { return e(strField(rec, k)); };
    const std::string currency = strField(rec, "currency");
    const auto money = [&](double x) {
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
    if (n == 0) h += "<tr><td colspan=\"7\">No items added</td></tr>";
    h += "</tbody></table><table class=\"inv-summary-totals\">";
    h += "<tr><th>Taxable Amount</th><td>" + money(numField(rec, "taxable")) + "</td></tr>";
    if (rec.contains("taxLines") && rec["taxLines"].is_array())
        for (const auto& t : rec["taxLines"])
            h += "<tr><th>" + e(strField(t, "label")) + "</th><td>" + money(numField(t, "amount")) + "</td></tr>";
    h += "<tr><th>Grand Total</th><td>" + s("grand") + "</td></tr>";
    h += "</table>";
    return h;
}

}  // namespace kovira::sales
