/*
 * Computes a sales invoice's totals from a SalesInput and converts them to JSON. computeSales runs
 * fixed stages on one SalesResult: lines, taxable value, place-of-supply decision, rate groups,
 * freight and loading charges, grand total, and export settings. Only when the amounts are finite
 * does it go on to display texts, TDS/TCS and rupee posting amounts. Order matters: charges at
 * "auto" take the predominant rate found by the rate groups, and every tax line must exist before
 * computeGrand sums them by head. salesInputFromRecord and salesInputOfSaved build the input from
 * a stored record, while applySalesResult and salesTotalsJson write the result back as JSON.
 */
#include "sales/tax_engine.hpp"

#include <cmath>
#include <map>

#include "common/json_fields.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "gst/gst_state.hpp"

namespace kovira::sales {
namespace {

constexpr const char* kAmountsTooLarge = "❌ Amounts are too large to compute";

// Non-finite inputs such as NaN or infinity count as zero, so one bad field cannot make every
// later total non-finite.
double fin(double x) { return std::isfinite(x) ? x : 0; }

// Amount in a billing currency: the symbol after the sign, Indian grouping, two decimals.
std::string moneyText(const std::string& currency, double x) {
    // Rupee amounts use fmt. Other currencies are built here, and the sign is moved ahead of the
    // symbol so a negative amount reads "-", then the symbol, then the digits.
    if (currency == "INR") return fmt(x);
    std::string digits = formatIndian(x, 2);
    if (!digits.empty() && digits.front() == '-') return "-" + currencySymbol(currency) + digits.substr(1);
    return currencySymbol(currency) + digits;
}

// "auto" (or nothing chosen) takes the predominant rate; anything else is read as a rate.
double chargeRate(const std::string& choice, double predominant) {
    const std::string c = toLower(trim(choice));
    // The choice is trimmed and lower-cased first, so " AUTO " also picks the predominant rate.
    // Any other text goes to parseAmount, so "12" gives 12.
    if (c.empty() || c == "auto") return predominant;
    return parseAmount(c);
}

// Charge tax is rounded to paise; only a positive charge at a positive rate is taxed, so the
// stored CGST/SGST/IGST (summed from the lines) always agree with the total tax.
double chargeTax(double amount, double rate) {
    // Negated comparisons also reject NaN, so a NaN amount or rate yields no tax.
    if (!(amount > 0) || !(rate > 0)) return 0;
    // For example, freight of 1000 at 18 gives 180.
    return round2(amount * rate / 100);
}

// Within one state, the tax is split into a CGST line and an SGST line, each labelled at half the
// rate and carrying half the tax. For example, rate 18 and tax 90 give two "@ 9%" lines of 45
// each. Otherwise there is a single IGST line at the full rate. Every line keeps the full rate in
// its rate field, and the halves are not rounded.
void addSplitLines(std::vector<TaxLine>& out, bool sameState, const std::string& what, double rate,
                   double tax, TaxLineKind kind) {
    if (sameState) {
        const std::string half = jsNumberText(rate / 2);
        out.push_back({"CGST " + what + "@ " + half + "%", tax / 2, kind, rate, TaxHead::CGST});
        out.push_back({"SGST " + what + "@ " + half + "%", tax / 2, kind, rate, TaxHead::SGST});
    } else {
        out.push_back({"IGST " + what + "@ " + jsNumberText(rate) + "%", tax, kind, rate, TaxHead::IGST});
    }
}

// Adds the unrounded amounts of the lines under one head; computeGrand uses it for the CGST, SGST
// and IGST totals.
double sumHead(const std::vector<TaxLine>& lines, TaxHead head) {
    double s = 0;
    for (const auto& l : lines)
        if (l.head == head) s += l.amount;
    return s;
}

}  // namespace

namespace {

// Lines: quantity x rate for goods and per-quantity services, the keyed amount for a flat fee.
void computeLines(const SalesInput& in, bool wopay, SalesResult& r) {
    for (const auto& row : in.rows) {
        SalesLine l;
        l.desc = row.desc;
        l.subDesc = row.subDesc;
        l.hsn = row.hsn;
        l.unit = trim(row.unit).empty() ? "Nos" : row.unit;
        l.isGoods = row.isGoods;
        // The quantity-rate flag applies only to services; goods always use quantity × rate.
        l.qr = !row.isGoods && row.qr;
        l.gst = wopay ? 0 : fin(row.gst);  // under LUT the whole document is zero-rated
        // Goods and per-quantity services multiply quantity by rate. A flat fee takes the keyed
        // amount and is shown as quantity 1 at that amount, so qty × rate still equals amt.
        if (row.isGoods || l.qr) {
            l.qty = fin(row.qty);
            l.rate = fin(row.rate);
            l.amt = l.qty * l.rate;
        } else {
            l.amt = fin(row.amt);
            l.qty = 1;
            l.rate = l.amt;
        }
        // Every input row is recorded here, including empty rows dropped below, so lineAmounts
        // stays indexed like in.rows rather than r.rows.
        r.lineAmounts.push_back(l.amt);
        if (l.amt == 0 && trim(l.desc).empty()) continue;  // an empty row does not count
        r.rows.push_back(std::move(l));
    }
}

// Subtotal, discount, taxable value.
void computeTaxable(const SalesInput& in, SalesResult& r) {
    for (const auto& l : r.rows) r.subtotal += l.amt;
    const double discValue = fin(in.discount);
    // A percentage discount applies to the subtotal, so 10 on 5000 gives 500; otherwise the value
    // is a flat amount.
    r.discount = in.discPct ? r.subtotal * discValue / 100 : discValue;
    r.taxable = r.subtotal - r.discount;
    // The unrounded taxable value feeds the later sums, and only the stored copy is rounded to
    // paise.
    r.taxableStored = round2(r.taxable);
}

// State decision: exports are inter-state; a consumer sale follows its explicit choice.
void decideSameState(const SalesInput& in, SalesResult& r) {
    // A supply to an SEZ unit or developer is an inter-state supply wherever the unit is.
    if (in.isExport || in.specialSupply.starts_with("sez")) r.sameState = false;
    else if (in.storedSameState) r.sameState = *in.storedSameState;
    else if (auto o = b2cSameStateOverride(in.b2c, in.b2cIntra)) r.sameState = *o;
    else
        r.sameState = gstSameState(in.sellerGstin, in.buyerGstin, in.sellerState, in.buyerState, in.profileGstin,
                                   in.profileState);
}

// Groups by rate, ascending; the discount is shared across them in proportion to their bases.
void computeRateGroups(SalesResult& r) {
    // std::map keeps the rates in ascending order, which the tie rule below relies on. Rows at the
    // same rate pool their amounts.
    std::map<double, double> bases;
    for (const auto& l : r.rows) bases[l.gst] += l.amt;
    // The ratio of taxable value to subtotal spreads the discount across the groups. For example,
    // subtotal 1000 with discount 100 gives 0.9, so a 600 base at 18% is taxed 600 × 0.9 × 0.18 =
    // 97.2. A zero subtotal uses 1.
    const double share = r.subtotal != 0 ? r.taxable / r.subtotal : 1;
    std::optional<double> bestBase;
    for (const auto& [rate, base] : bases) {
        RateGroup g{rate, base, 0};
        // Zero-rate groups are still listed, but they add no tax lines and never become the
        // predominant rate.
        if (rate > 0) {
            g.tax = base * share * rate / 100;
            r.totalTax += g.tax;
            addSplitLines(r.taxLines, r.sameState, "", rate, g.tax, TaxLineKind::Rate);
            if (!bestBase || base > *bestBase) {  // ascending order: equal bases keep the lower rate
                bestBase = base;
                r.predominantRate = rate;
            }
        }
        r.groups.push_back(g);
    }
}

// Freight and loading/unloading, each at its own choice of rate.
void computeCharges(const SalesInput& in, bool wopay, SalesResult& r) {
    r.freight = fin(in.freight);
    r.loadunload = fin(in.loadunload);
    r.reimb = fin(in.reimb);
    // Under a without-payment supply both charge rates are forced to 0, so chargeTax yields
    // nothing.
    r.freightRate = wopay ? 0 : chargeRate(in.freightGst, r.predominantRate);
    r.loadunloadRate = wopay ? 0 : chargeRate(in.loadunloadGst, r.predominantRate);
    r.freightTax = chargeTax(r.freight, r.freightRate);
    r.loadunloadTax = chargeTax(r.loadunload, r.loadunloadRate);
    // A tax line is added only for a positive charge tax, which keeps the head sums equal to
    // totalTax.
    if (r.freightTax > 0)
        addSplitLines(r.taxLines, r.sameState, "on freight ", r.freightRate, r.freightTax, TaxLineKind::Freight);
    if (r.loadunloadTax > 0)
        addSplitLines(r.taxLines, r.sameState, "on loading/unloading ", r.loadunloadRate, r.loadunloadTax,
                      TaxLineKind::LoadUnload);
    r.totalTax += r.freightTax;
    r.totalTax += r.loadunloadTax;
}

// The unrounded sums the posting converts.
struct GrandSums {
    double beforeReimb = 0;
    double cgst = 0, sgst = 0, igst = 0;
};

// Grand total, unrounded; the reimbursement carries no GST and is outside the taxable value.
GrandSums computeGrand(SalesResult& r) {
    GrandSums g;
    // beforeReimb is the total the posting converts. The reimbursement is added only to grandNum.
    g.beforeReimb = r.taxable + r.freight + r.loadunload + r.totalTax;
    r.grandNum = g.beforeReimb + r.reimb;

    g.cgst = sumHead(r.taxLines, TaxHead::CGST);
    g.sgst = sumHead(r.taxLines, TaxHead::SGST);
    g.igst = sumHead(r.taxLines, TaxHead::IGST);
    // Each head is rounded once, after summing its unrounded lines.
    r.cgst = round2(g.cgst);
    r.sgst = round2(g.sgst);
    r.igst = round2(g.igst);
    return g;
}

// Export settings. Answers the rate that converts the billing currency to rupees.
double computeExport(const SalesInput& in, SalesResult& r) {
    ExportResult& ex = r.exportInfo;
    ex.isExport = in.isExport;
    ex.wpay = in.isExport && in.exportWpay;
    std::string cur = toUpper(trim(in.currency));
    // A non-export invoice is always INR, whatever currency the input names.
    if (cur.empty() || !in.isExport) cur = "INR";
    ex.currency = cur;
    ex.symbol = currencySymbol(cur);
    ex.foreign = in.isExport && cur != "INR";
    // A non-positive or non-finite rate becomes 0.
    const double givenRate = fin(in.exchangeRate) > 0 ? fin(in.exchangeRate) : 0;
    // The stored rate is 0 for a domestic invoice, 1 for an INR export, and the given rate for a
    // foreign one.
    ex.exchangeRate = !in.isExport ? 0 : (ex.foreign ? givenRate : 1);
    // When a foreign export has no usable rate, toInr is 0, and computePosting later refuses to
    // post.
    ex.rateNeeded = ex.foreign && givenRate <= 0;
    const double toInr = ex.foreign ? givenRate : 1;
    r.supplyType = in.isExport ? (ex.wpay ? "export_wpay" : "export_wopay") : in.specialSupply;
    if (r.supplyType == "sez_wpay") ex.printLine = "🏭 Supply to SEZ unit / developer with payment of IGST.";
    else if (r.supplyType == "sez_wopay")
        ex.printLine = "🏭 Supply to SEZ unit / developer for authorised operations under LUT without payment of IGST.";
    else if (r.supplyType == "deemed") ex.printLine = "📦 Deemed export.";
    // The export line is assigned after the SEZ and deemed lines, so on an export it replaces any
    // of them.
    if (in.isExport) {
        ex.status = exportStatusText(ex.wpay);
        ex.printLine = std::string("🌐 ") +
                       (ex.wpay ? "Export with payment of IGST"
                                : "Supply meant for export under LUT without payment of IGST (zero-rated)") +
                       ".";
    }
    return toInr;
}

// The amounts as shown: the grand total and subtotal in the billing currency, the rupee value, the words.
void computeTexts(double toInr, SalesResult& r) {
    ExportResult& ex = r.exportInfo;
    const std::string& cur = ex.currency;
    // For example, a grand total of 1000.5 at rate 83 gives 83041.5.
    ex.inrValue = round2(r.grandNum * toInr);
    r.grand = moneyText(cur, r.grandNum);
    r.subtotalText = moneyText(cur, r.subtotal);
    if (ex.foreign)
        ex.conversionLine =
            ex.rateNeeded ? kExportRateWarning : r.grand + " = " + fmt(ex.inrValue) + " used for GST & GSTR-1";

    // Amount in words on the grand total rounded to whole rupees (or units of the billing currency).
    if (r.grandNum > 0) {
        // Words are built from grandNum rounded with jsRound. A zero or negative total leaves
        // words empty.
        const std::string w = numToWords(jsRound(r.grandNum));
        if (!ex.foreign) r.words = w + " Rupees Only";
        else if (ex.rateNeeded) r.words = cur + " " + w;
        else r.words = cur + " " + w + "  (\u2248 " + fmt(ex.inrValue) + ")";
    }
}

// TDS / TCS: recorded beside the invoice; the grand total itself never changes.
void computeTds(const SalesInput& in, SalesResult& r) {
    if (!in.tds.on) return;
    TdsResult& t = r.tds;
    t.on = true;
    t.tcs = in.tds.tcs;
    t.key = in.tds.key;
    // A blank label falls back to the section key.
    t.label = trim(in.tds.label).empty() ? in.tds.key : in.tds.label;
    t.traces = in.tds.traces;
    t.rate = fin(in.tds.rate);
    // TCS uses the full grand total. TDS uses subtotal less discount plus freight and loading
    // charges, leaving out tax and the reimbursement, rounded to paise.
    t.autoBase = t.tcs ? r.grandNum : round2(r.subtotal - r.discount + r.freight + r.loadunload);
    // A positive typed base replaces the automatic one; salesInputFromRecord sets it only for
    // values above 0.
    t.base = in.tds.typedBase ? fin(*in.tds.typedBase) : t.autoBase;
    // Only for section 194Q, and only when a callback is supplied, it may change the base it is
    // given.
    if (trim(t.key) == "194Q" && in.tds.q194Base) t.base = fin(in.tds.q194Base(t.base));
    // For example, a base of 100000 at 0.1% gives 100.
    t.amt = round2(t.base * t.rate / 100);
    // TCS is added to the amount due and TDS is deducted from it; only net reflects this.
    t.net = t.tcs ? r.grandNum + t.amt : r.grandNum - t.amt;
    t.rowLabel = std::string(t.tcs ? "TCS" : "TDS") + " u/s " + t.key + " @" + jsNumberText(t.rate) + "%";
}

// Posting input: every amount to paise, converted at the exchange rate on an export.
void computePosting(const GrandSums& sums, double toInr, SalesResult& r) {
    PostingAmounts& p = r.posting;
    // With the rate missing, posting is marked failed and every amount keeps its default.
    if (r.exportInfo.rateNeeded) {
        p.ok = false;
        p.error = kExportRateMissing;
    } else {
        p.rate = toInr;
        // Each amount is converted from its unrounded value and rounded separately.
        p.taxable = round2(r.taxable * toInr);
        p.cgst = round2(sums.cgst * toInr);
        p.sgst = round2(sums.sgst * toInr);
        p.igst = round2(sums.igst * toInr);
        p.freight = round2(r.freight * toInr);
        p.loadunload = round2(r.loadunload * toInr);
        p.reimb = round2(r.reimb * toInr);
        // The total leaves out the reimbursement, which is posted on its own line.
        p.total = round2(sums.beforeReimb * toInr);
    }
}

}  // namespace

std::string specialSupplyOf(std::string_view supplyType) {
    const std::string t = toLower(trim(supplyType));
    // Only the three special kinds survive, lower-cased; anything else becomes empty, meaning an
    // ordinary supply.
    return t == "sez_wpay" || t == "sez_wopay" || t == "deemed" ? t : "";
}

SalesResult computeSales(const SalesInput& in) {
    SalesResult r;
    // Any item type other than "services" is treated as goods.
    r.itemType = toLower(trim(in.itemType)) == "services" ? "services" : "goods";
    // An export follows its payment choice. Otherwise only an SEZ supply without payment is
    // zero-rated.
    const bool wopay = in.isExport ? !in.exportWpay : in.specialSupply == "sez_wopay";

    computeLines(in, wopay, r);
    computeTaxable(in, r);
    decideSameState(in, r);
    computeRateGroups(r);
    computeCharges(in, wopay, r);
    const GrandSums sums = computeGrand(r);
    const double toInr = computeExport(in, r);

    // The converted total is checked separately because grandNum can be finite while grandNum ×
    // toInr overflows.
    r.finite = std::isfinite(r.subtotal) && std::isfinite(r.discount) && std::isfinite(r.grandNum) &&
               std::isfinite(r.grandNum * toInr);
    // On overflow the texts, TDS and posting are skipped, so grand, words and tds keep their
    // defaults.
    if (!r.finite) {
        r.posting.ok = false;
        r.posting.error = kAmountsTooLarge;
        return r;
    }

    computeTexts(toInr, r);
    computeTds(in, r);
    computePosting(sums, toInr, r);
    return r;
}

SalesInput salesInputFromRecord(const json& invoice, const json& profile) {
    SalesInput in;
    // The static empty object lets a non-object invoice read as a record with no fields.
    static const json kEmpty = json::object();
    const json& inv = invoice.is_object() ? invoice : kEmpty;
    const std::string itemType = toLower(trim(strField(inv, "itemType")));
    const bool typeKnown = itemType == "goods" || itemType == "services";

    bool anyGoods = false;
    if (inv.contains("rows") && inv["rows"].is_array()) {
        for (const auto& row : inv["rows"]) {
            if (!row.is_object()) continue;
            SalesLineInput l;
            // The description is the first non-blank of these keys. If all are blank, the value of
            // the last key tried is kept.
            for (const char* k : {"desc", "description", "item", "name"}) {
                l.desc = strField(row, k);
                if (!trim(l.desc).empty()) break;
            }
            l.subDesc = linesText(row, "subDesc");
            l.hsn = trim(strField(row, "hsn"));
            l.unit = trim(strField(row, "unit"));
            if (l.unit.empty()) l.unit = "Nos";
            l.rate = numField(row, "rate");
            // Quantity defaults to 1 and GST to 18 only when hasValue reports the field absent.
            l.qty = hasValue(row, "qty") ? numField(row, "qty") : 1;
            l.gst = hasValue(row, "gst") ? numField(row, "gst") : 18;
            l.amt = numField(row, "amt");
            // A known item type decides for every row. Otherwise a row with a positive rate counts
            // as goods.
            l.isGoods = typeKnown ? itemType == "goods" : l.rate > 0;
            l.qr = !l.isGoods && boolField(row, "qr", false);
            anyGoods = anyGoods || l.isGoods;
            in.rows.push_back(std::move(l));
        }
    }
    // An unknown type becomes goods when any row is goods or there are no rows at all.
    in.itemType = typeKnown ? itemType : ((anyGoods || in.rows.empty()) ? "goods" : "services");

    in.discount = numField(inv, "discount");
    in.discPct = toLower(trim(strField(inv, "discType"))) == "pct";
    in.freight = numField(inv, "freight");
    // Charge rates default to "auto", which chargeRate resolves to the predominant rate.
    in.freightGst = hasValue(inv, "freightGst") ? strField(inv, "freightGst") : "auto";
    in.loadunload = numField(inv, "loadunload");
    in.loadunloadGst = hasValue(inv, "loadunloadGst") ? strField(inv, "loadunloadGst") : "auto";
    in.reimb = numField(inv, "reimb");

    in.sellerGstin = strField(inv, "sellerGstin");
    in.sellerState = strField(inv, "sellerState");
    in.buyerGstin = strField(inv, "buyerGstin");
    in.buyerState = strField(inv, "buyerState");
    in.profileGstin = strField(profile, "gstin");
    in.profileState = strField(profile, "state");
    in.b2c = boolField(inv, "b2c", false);
    in.b2cIntra = boolField(inv, "b2cIntra", true);

    in.isExport = boolField(inv, "isExport", false);
    const std::string pay = toUpper(trim(strField(inv, "exportPay")));
    // An explicit exportPay decides, with "WPAY" meaning with payment. A blank one falls back to a
    // supplyType of "export_wpay".
    in.exportWpay = pay.empty() ? trim(strField(inv, "supplyType")) == "export_wpay" : pay == "WPAY";
    // An export never carries an SEZ or deemed kind.
    in.specialSupply = in.isExport ? "" : specialSupplyOf(strField(inv, "supplyType"));
    in.currency = toUpper(trim(strField(inv, "currency")));
    if (in.currency.empty()) in.currency = "INR";
    in.exchangeRate = numField(inv, "exchangeRate");

    if (inv.contains("tds") && inv["tds"].is_object()) {
        const json& t = inv["tds"];
        in.tds.on = true;
        in.tds.tcs = toLower(trim(strField(t, "type"))) == "tcs";
        in.tds.key = trim(strField(t, "key"));
        in.tds.label = strField(t, "label");
        in.tds.traces = strField(t, "traces");
        in.tds.rate = numField(t, "rate");
        // A typed base counts when it is a positive amount; an empty box keeps the automatic base.
        const double typed = numField(t, "base");
        if (typed > 0) in.tds.typedBase = typed;
    }
    return in;
}

SalesInput salesInputOfSaved(const json& invoice, const json& profile) {
    // A stored boolean sameState is pinned, so recomputing a saved invoice keeps its earlier state
    // decision. A non-boolean value is ignored and the state is decided again.
    SalesInput in = salesInputFromRecord(invoice, profile);
    if (invoice.is_object() && invoice.contains("sameState") && invoice["sameState"].is_boolean())
        in.storedSameState = invoice["sameState"].get<bool>();
    return in;
}

json salesLineJson(const SalesLine& l) {
    json j = json::object();
    j["desc"] = l.desc;
    j["subDesc"] = l.subDesc;
    j["hsn"] = l.hsn;
    j["qty"] = l.qty;
    j["unit"] = l.unit;
    j["rate"] = l.rate;
    j["gst"] = l.gst;
    j["amt"] = l.amt;
    j["isGoods"] = l.isGoods;
    j["qr"] = l.qr;
    return j;
}

json taxLinesJson(const std::vector<TaxLine>& lines) {
    json a = json::array();
    for (const auto& l : lines) a.push_back(json{{"label", l.label}, {"amount", l.amount}});
    return a;
}

json tdsJson(const TdsResult& t) {
    // A disabled block serialises as JSON null.
    if (!t.on) return nullptr;
    json j = json::object();
    j["key"] = t.key;
    j["label"] = t.label;
    j["rate"] = t.rate;
    j["amt"] = t.amt;
    j["net"] = t.net;
    j["type"] = t.tcs ? "tcs" : "tds";
    j["traces"] = t.traces;
    return j;
}

// The record stores the rounded taxable value and heads alongside the unrounded grandNum and
// totalTax.
json salesRecordFields(const SalesResult& r) {
    json j = json::object();
    j["itemType"] = r.itemType;
    j["isExport"] = r.exportInfo.isExport;
    j["currency"] = r.exportInfo.currency;
    j["exchangeRate"] = r.exportInfo.exchangeRate;
    j["supplyType"] = r.supplyType;
    j["tds"] = tdsJson(r.tds);
    j["taxable"] = r.taxableStored;
    json rows = json::array();
    for (const auto& l : r.rows) rows.push_back(salesLineJson(l));
    j["rows"] = std::move(rows);
    j["taxLines"] = taxLinesJson(r.taxLines);
    j["totalTax"] = r.totalTax;
    j["cgst"] = r.cgst;
    j["sgst"] = r.sgst;
    j["igst"] = r.igst;
    j["grandNum"] = r.grandNum;
    j["grand"] = r.grand;
    j["sameState"] = r.sameState;
    return j;
}

void applySalesResult(json& invoice, const SalesResult& r) {
    // A non-object invoice is replaced by an empty object. Computed keys then overwrite their
    // fields, and all other fields are kept.
    if (!invoice.is_object()) invoice = json::object();
    const json fields = salesRecordFields(r);
    for (const auto& [k, v] : fields.items()) invoice[k] = v;
}

// A fuller view than the record fields, adding subtotal, rate groups, charge details, words,
// export settings, posting amounts and the finite flag.
json salesTotalsJson(const SalesResult& r) {
    const auto kindText = [](TaxLineKind k) {
        return k == TaxLineKind::Freight ? "freight" : k == TaxLineKind::LoadUnload ? "loadunload" : "rate";
    };
    json j = json::object();
    j["itemType"] = r.itemType;
    j["subtotal"] = r.subtotal;
    j["subtotalText"] = r.subtotalText;
    j["discount"] = r.discount;
    j["taxable"] = r.taxableStored;
    json groups = json::array();
    for (const auto& g : r.groups) groups.push_back(json{{"rate", g.rate}, {"base", g.base}, {"tax", g.tax}});
    j["groups"] = std::move(groups);
    j["predominantRate"] = r.predominantRate;
    json lines = json::array();
    for (const auto& l : r.taxLines)
        lines.push_back(json{{"label", l.label}, {"amount", l.amount}, {"kind", kindText(l.kind)}, {"rate", l.rate}});
    j["taxLines"] = std::move(lines);
    j["freight"] = json{{"amount", r.freight}, {"rate", r.freightRate}, {"tax", r.freightTax}};
    j["loadunload"] = json{{"amount", r.loadunload}, {"rate", r.loadunloadRate}, {"tax", r.loadunloadTax}};
    j["reimb"] = r.reimb;
    j["totalTax"] = r.totalTax;
    j["cgst"] = r.cgst;
    j["sgst"] = r.sgst;
    j["igst"] = r.igst;
    j["grandNum"] = r.grandNum;
    j["grand"] = r.grand;
    j["words"] = r.words;
    j["sameState"] = r.sameState;
    j["supplyType"] = r.supplyType;
    const ExportResult& ex = r.exportInfo;
    j["export"] = json{{"isExport", ex.isExport},
                       {"exportPay", ex.wpay ? "WPAY" : "WOPAY"},
                       {"currency", ex.currency},
                       {"symbol", ex.symbol},
                       {"exchangeRate", ex.exchangeRate},
                       {"foreign", ex.foreign},
                       {"rateNeeded", ex.rateNeeded},
                       {"inrValue", ex.inrValue},
                       {"conversionLine", ex.conversionLine},
                       {"status", ex.status},
                       {"printLine", ex.printLine}};
    json tds = tdsJson(r.tds);
    // Base and row label appear only in this view, not in the saved record.
    if (r.tds.on) {
        tds["base"] = r.tds.base;
        tds["rowLabel"] = r.tds.rowLabel;
    }
    j["tds"] = std::move(tds);
    const PostingAmounts& p = r.posting;
    j["posting"] = json{{"ok", p.ok},           {"error", p.error},     {"rate", p.rate},
                        {"taxable", p.taxable}, {"cgst", p.cgst},       {"sgst", p.sgst},
                        {"igst", p.igst},       {"freight", p.freight}, {"loadunload", p.loadunload},
                        {"reimb", p.reimb},     {"total", p.total}};
    j["finite"] = r.finite;
    return j;
}

std::optional<std::string> invDueDate(const std::string& invDate, const std::string& payTerms) {
    const std::string t = trim(payTerms);
    // Terms must be 1 to 5 digits, which keeps std::stoi within int range. For example, "30" adds
    // 30 days.
    if (t.empty() || t.size() > 5) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;  // "custom" and no choice leave the date alone
    const auto d = parseIsoDate(trim(invDate));
    if (!d) return std::nullopt;
    return isoDate(addDays(*d, std::stoi(t)));
}

bool tdsBlockOnWhenLoading(const json& invoice) {
    if (!invoice.is_object() || !invoice.contains("tds") || !invoice["tds"].is_object()) return false;
    // The block is on only when the stored TDS object has a positive amount.
    return numField(invoice["tds"], "amt") > 0;
}

}  // namespace kovira::sales
