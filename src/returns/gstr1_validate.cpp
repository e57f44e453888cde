// The structural checks of a GSTR-1 file, over any JSON (a file built here or one brought in).
#include <cmath>
#include <cstdio>
#include <regex>
#include <set>

#include "common/money.hpp"
#include "common/text.hpp"
#include "returns/gstr1_file.hpp"

namespace kovira::returns {

namespace {

// Place-of-supply codes "01" to "38", zero-padded by snprintf, plus "97" and "99"; they are
// compared as text, so "7" fails where "07" passes.
const std::set<std::string> kStates = [] {
    std::set<std::string> s{"97", "99"};
    for (int i = 1; i <= 38; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02d", i);
        s.insert(b);
    }
    return s;
}();
// Rates are matched as exact doubles, so 18 passes and 18.00001 does not; rateOk also requires a
// JSON number, so "18" as a string fails.
const std::set<double> kRates{0, 0.1, 0.25, 1, 1.5, 3, 5, 6, 7.5, 12, 18, 28};
const std::set<std::string> kInvTypes{"R", "SEWP", "SEWOP", "DE", "CBW"};
const std::set<std::string> kUqc{"BAG", "BAL", "BDL", "BKL", "BOU", "BOX", "BTL", "BUN", "CAN", "CBM", "CCM", "CMS",
                                 "CTN", "DOZ", "DRM", "GGK", "GMS", "GRS", "GYD", "KGS", "KLR", "KME", "LTR", "MLT",
                                 "MTR", "MTS", "NOS", "PAC", "PCS", "PRS", "QTL", "ROL", "SET", "SQF", "SQM", "SQY",
                                 "TBS", "TGM", "THD", "TON", "TUB", "UGS", "UNT", "YDS", "OTH", "NA"};

// A missing key or a non-object reads as 0, so an absent amount adds nothing to a sum; checkItems
// reports the absence separately.
double num(const json& o, const char* k) {
    if (!o.is_object() || !o.contains(k)) return 0;
    return numField(o, k);
}
// The value as found, for the messages.
std::string shown(const json& o, const char* k) {
    // A null or missing value gives "", which fails both the presence tests and the set lookups
    // below.
    if (!o.is_object() || !o.contains(k) || o[k].is_null()) return "";
    if (o[k].is_string()) return o[k].get<std::string>();
    return jsonText(o[k]);
}
bool has(const json& o, const char* k) { return o.is_object() && o.contains(k) && !o[k].is_null(); }
const json& arr(const json& o, const char* k) {
    static const json kEmpty = json::array();
    return o.is_object() && o.contains(k) && o[k].is_array() ? o[k] : kEmpty;
}
bool dmy(const std::string& s) { return static_cast<bool>(parseDmyDate(s)); }
bool rateOk(const json& item, const char* k = "rt") { return has(item, k) && item[k].is_number() && kRates.count(item[k].get<double>()); }
// Amounts tie within 2.0 either way: val 1180 against a sum of 1181.5 passes, against 1182.5 it
// fails.
bool tie(double a, double b) { return std::abs(a - b) <= 2.0; }
std::string two(double v) { return toFixed(v, 2); }
// Amounts may sit under itm_det or flat on the item, and both shapes are read.
const json& det(const json& item) { return item.is_object() && item.contains("itm_det") && item["itm_det"].is_object() ? item["itm_det"] : item; }

// Appends to the caller's vector; the levels "err", "warn" and "ok" are the strings verdictText
// counts.
struct Out {
    std::vector<Finding>& f;
    void err(const char* sec, std::string m) { f.push_back({"err", sec, std::move(m)}); }
    void warn(const char* sec, std::string m) { f.push_back({"warn", sec, std::move(m)}); }
    void ok(const char* sec, std::string m) { f.push_back({"ok", sec, std::move(m)}); }
};

// Items of a B2B invoice or a note: txval, the four tax keys, the rate; answers the sum of value and taxes.
double checkItems(Out& o, const char* sec, const std::string& no, const json& items, bool needAllTaxes) {
    // A missing field is reported but summed as 0, so the caller's value check may fail as well.
    // needAllTaxes changes only the wording of the message.
    double sum = 0;
    for (const auto& item : items) {
        const json& d = det(item);
        const std::string n = shown(item, "num");
        if (!has(d, "txval")) o.err(sec, std::string(sec) + " " + no + ": item " + n + " missing txval");
        for (const char* k : {"iamt", "camt", "samt", "csamt"})
            if (!has(d, k))
                o.err(sec, std::string(sec) + " " + no + ": item " + n + " missing " + k +
                               (needAllTaxes ? " in itm_det (all four tax fields required, 0 where N/A)" : ""));
        if (!rateOk(d)) o.err(sec, std::string(sec) + " " + no + ": item rate " + shown(d, "rt") + " not in valid GST set");
        sum += num(d, "txval") + num(d, "iamt") + num(d, "camt") + num(d, "samt") + num(d, "csamt");
    }
    return sum;
}

void checkNote(Out& o, const char* sec, const json& n, bool registered) {
    // Messages name the note "?" when nt_num is absent or empty.
    const std::string no = has(n, "nt_num") && !shown(n, "nt_num").empty() ? shown(n, "nt_num") : "?";
    const std::string pre = std::string(sec) + " " + no + ": ";
    // Unregistered notes need typ B2CL, EXPWP or EXPWOP, and only B2CL ones need a valid pos;
    // registered notes need pos, rchrg and inv_typ.
    if (!registered) {
        const std::string typ = shown(n, "typ");
        if (typ != "B2CL" && typ != "EXPWP" && typ != "EXPWOP") o.err(sec, pre + "typ \"" + typ + "\" must be B2CL/EXPWP/EXPWOP");
    }
    const std::string ntty = shown(n, "ntty");
    if (ntty != "C" && ntty != "D") o.err(sec, pre + "ntty must be C or D");
    if (shown(n, "nt_num").empty()) o.err(sec, pre + "nt_num missing");
    if (!dmy(shown(n, "nt_dt"))) o.err(sec, pre + "nt_dt \"" + shown(n, "nt_dt") + "\" must be DD-MM-YYYY");
    if (registered) {
        if (!kStates.count(shown(n, "pos"))) o.err(sec, pre + "pos \"" + shown(n, "pos") + "\" missing/invalid — REQUIRED in current schema");
        const std::string r = shown(n, "rchrg");
        if (r != "Y" && r != "N") o.err(sec, pre + "rchrg missing — must be Y or N (required in current schema)");
        if (!kInvTypes.count(shown(n, "inv_typ")))
            o.err(sec, pre + "inv_typ \"" + shown(n, "inv_typ") + "\" missing/invalid — REQUIRED in current schema");
    } else if (shown(n, "typ") == "B2CL" && !kStates.count(shown(n, "pos"))) {
        o.err(sec, pre + "pos \"" + shown(n, "pos") + "\" missing/invalid — REQUIRED for B2CL");
    }
    // Tested with contains, so these keys are flagged even when their value is null.
    if (n.is_object() && n.contains("p_gst")) o.err(sec, pre + "legacy field p_gst present — removed from schema, delete it");
    if (n.is_object() && n.contains("rsn")) o.err(sec, pre + "legacy field rsn present — removed from schema, delete it");
    // Items are checked for both kinds, but only registered notes are tied to their val.
    const double sum = checkItems(o, sec, no, arr(n, "itms"), false);
    if (registered && !tie(num(n, "val"), sum))
        o.err(sec, pre + "note val " + shown(n, "val") + " ≠ Σ(txval+tax) " + two(sum));
}

}  // namespace

std::vector<Finding> validateGstr1(const json& file) {
    std::vector<Finding> found;
    Out o{found};
    // An empty object or a non-object returns at once with a single finding.
    if (!file.is_object() || file.empty()) {
        o.err("Envelope", "JSON is empty or not an object");
        return found;
    }
    const std::string g = shown(file, "gstin");
    if (!isValidGstin(g)) o.err("Envelope", "gstin \"" + g + "\" is not a valid 15-char GSTIN");
    else o.ok("Envelope", "gstin " + g + " valid");
    const std::string fp = shown(file, "fp");
    // Month 01 to 12, then any four digits: 122025 passes, while 002025 and 12025 fail.
    static const std::regex kFp("(0[1-9]|1[0-2])[0-9]{4}");
    if (!std::regex_match(fp, kFp)) o.err("Envelope", "fp \"" + fp + "\" must be MMYYYY (e.g. 052026)");
    else o.ok("Envelope", "fp " + fp + " valid");
    if (!has(file, "gt")) o.err("Envelope", "gt (gross turnover) missing — absence causes \"File could not be uploaded\"");
    else o.ok("Envelope", "gt present (" + shown(file, "gt") + ")");
    if (!has(file, "cur_gt")) o.err("Envelope", "cur_gt (current turnover) missing — required envelope field");
    else o.ok("Envelope", "cur_gt present (" + shown(file, "cur_gt") + ")");
    // Only the presence of a section key is tested; an empty array still counts.
    bool any = false;
    for (const char* k : {"b2b", "b2cl", "b2cs", "cdnr", "cdnur", "exp", "at", "txpd", "nil", "hsn", "doc_issue"})
        any = any || has(file, k);
    if (!any) o.err("Envelope", "No data sections present (b2b/exp/hsn/...)");

    // Groups are numbered from 1 in file order, for the messages about a bad ctin.
    int groupNo = 0;
    for (const auto& grp : arr(file, "b2b")) {
        ++groupNo;
        if (!isValidGstin(shown(grp, "ctin")))
            o.err("B2B", "group #" + std::to_string(groupNo) + ": ctin \"" + shown(grp, "ctin") + "\" invalid GSTIN");
        for (const auto& inv : arr(grp, "inv")) {
            const std::string inum = shown(inv, "inum");
            const std::string pre = "B2B " + inum + ": ";
            // One to 16 letters, digits, slashes or hyphens; an empty inum is an error, any other
            // mismatch only a warning.
            static const std::regex kInum("[A-Za-z0-9/-]{1,16}");
            if (inum.empty()) o.err("B2B", pre + "inum missing");
            else if (!std::regex_match(inum, kInum))
                o.warn("B2B", inum + ": invoice no. should be ≤16 chars, alphanumeric incl / and - only");
            if (!dmy(shown(inv, "idt"))) o.err("B2B", pre + "idt \"" + shown(inv, "idt") + "\" must be DD-MM-YYYY");
            if (!kStates.count(shown(inv, "pos"))) o.err("B2B", pre + "pos \"" + shown(inv, "pos") + "\" not a valid 2-digit state code");
            const std::string r = shown(inv, "rchrg");
            if (r != "Y" && r != "N") o.err("B2B", pre + "rchrg must be Y or N");
            // An inv_typ outside the set only warns here, while for registered notes it is an
            // error.
            if (!kInvTypes.count(shown(inv, "inv_typ")))
                o.warn("B2B", pre + "inv_typ \"" + shown(inv, "inv_typ") + "\" unusual (expected R/SEWP/SEWOP/DE)");
            // B2B items must carry all four tax keys, and val must tie with taxable plus every
            // tax: txval 1000 with iamt 180 and zero otherwise sums to 1180.
            const double sum = checkItems(o, "B2B", inum, arr(inv, "itms"), true);
            if (!tie(num(inv, "val"), sum))
                o.err("B2B", pre + "invoice val " + shown(inv, "val") + " ≠ Σ(txval+tax) " + two(sum) + " — value-tie failure");
        }
    }
    groupNo = 0;
    for (const auto& grp : arr(file, "cdnr")) {
        ++groupNo;
        if (!isValidGstin(shown(grp, "ctin")))
            o.err("CDNR", "group #" + std::to_string(groupNo) + ": ctin \"" + shown(grp, "ctin") + "\" invalid GSTIN");
        for (const auto& n : arr(grp, "nt")) checkNote(o, "CDNR", n, true);
    }
    for (const auto& n : arr(file, "cdnur")) checkNote(o, "CDNUR", n, false);

    for (const auto& grp : arr(file, "exp")) {
        const std::string typ = shown(grp, "exp_typ");
        if (typ != "WPAY" && typ != "WOPAY") o.err("EXP", "exp_typ \"" + typ + "\" must be WPAY or WOPAY");
        for (const auto& inv : arr(grp, "inv")) {
            const std::string pre = "EXP " + shown(inv, "inum") + ": ";
            if (!dmy(shown(inv, "idt"))) o.err("EXP", pre + "idt must be DD-MM-YYYY");
            // These fields are checked only when present; a key with blank text is an error, an
            // absent key passes.
            for (const char* k : {"sbpcode", "sbnum", "sbdt"})
                if (inv.is_object() && inv.contains(k) && trim(shown(inv, k)).empty())
                    o.err("EXP", pre + "empty " + k + " \"\" is rejected — omit shipping-bill fields entirely for services exports");
            double sum = 0;
            for (const auto& item : arr(inv, "itms")) {
                const json& d = det(item);
                if (!rateOk(d)) o.err("EXP", pre + "rate " + shown(d, "rt") + " invalid");
                // WOPAY items need IGST of exactly 0; WPAY IGST must tie to txval × rt / 100, so
                // 1000 at 18% expects 180, and 181.5 still passes.
                if (typ == "WOPAY" && num(d, "iamt") != 0)
                    o.err("EXP", pre + "WOPAY (under LUT) must have iamt 0, found " + shown(d, "iamt"));
                if (typ == "WPAY" && !tie(num(d, "iamt"), num(d, "txval") * num(d, "rt") / 100))
                    o.warn("EXP", pre + "WPAY iamt " + shown(d, "iamt") + " ≠ txval×rate");
                // The export sum reads txval, iamt and csamt only; camt and samt are ignored for
                // exports.
                sum += num(d, "txval") + num(d, "iamt") + num(d, "csamt");
            }
            if (!tie(num(inv, "val"), sum))
                o.err("EXP", pre + "val " + shown(inv, "val") + " ≠ Σ txval " + two(sum) +
                                 " (taxable must be in INR, not foreign currency)");
        }
    }

    const json hsn = has(file, "hsn") ? file["hsn"] : json::object();
    if (!has(hsn, "hsn_b2b") && !has(hsn, "hsn_b2c") && !has(hsn, "data"))
        o.warn("HSN", "No HSN summary present (Table 12 is mandatory for most taxpayers)");
    // Before May 2025 the portal read the single list.
    const bool splitPeriod = fp.size() == 6 && fp.substr(2) + fp.substr(0, 2) >= "202505";
    // MMYYYY is reordered as YYYYMM so that text order follows time: 052025 becomes 202505 and
    // counts as split, 122024 becomes 202412 and does not; an fp that is not six characters never
    // counts.
    if (has(hsn, "data") && !has(hsn, "hsn_b2b") && splitPeriod)
        o.warn("HSN", "Using legacy hsn.data; from May-2025 HSN must be split into hsn_b2b / hsn_b2c");
    // All three lists get the same checks; a row without hsn_sc gets one error and nothing more.
    for (const char* list : {"hsn_b2b", "hsn_b2c", "data"}) {
        for (const auto& row : arr(hsn, list)) {
            if (!has(row, "hsn_sc")) {
                o.err("HSN", std::string(list) + ": a row is missing hsn_sc");
                continue;
            }
            const std::string code = shown(row, "hsn_sc");
            const std::string u = shown(row, "uqc");
            // Codes starting with 99 are taken as services and need uqc NA; other codes need a
            // master unit other than NA, and since NA is in the master list, goods with NA get
            // exactly one error.
            if (code.starts_with("99")) {
                if (u != "NA")
                    o.err("HSN", "HSN " + code + " (service): uqc must be \"NA\" for SAC 99xx, found \"" + u +
                                     "\" (OTH triggers RET191353)");
                if (num(row, "qty") != 0) o.warn("HSN", "HSN " + code + " (service): qty should be 0 for services");
            } else {
                if (!kUqc.count(u)) o.err("HSN", "HSN " + code + ": uqc \"" + u + "\" not in UQC master list");
                if (u == "NA") o.err("HSN", "HSN " + code + ": \"NA\" not allowed for goods — use a real unit (NOS/KGS/…)");
            }
            if (!rateOk(row)) o.err("HSN", "HSN " + code + ": rate " + shown(row, "rt") + " invalid");
            // desc and val are tested with contains, so even a null value is flagged.
            if (row.contains("desc"))
                o.err("HSN", "HSN " + code + ": desc not allowed in hsn_b2b (additionalProperties:false) — remove it");
            if (row.contains("val")) o.warn("HSN", "HSN " + code + ": val present — GSTN portal rejects HSN rows with val; remove it");
        }
    }
    const json di = has(file, "doc_issue") ? file["doc_issue"] : json::object();
    // Only entries carrying net_issue are checked, with a missing totnum or cancel read as 0:
    // totnum 50 and cancel 2 expect net_issue 48.
    for (const auto& d : arr(di, "doc_det"))
        for (const auto& e : arr(d, "docs"))
            if (has(e, "net_issue") && num(e, "net_issue") != num(e, "totnum") - num(e, "cancel"))
                o.warn("Docs", "doc " + shown(e, "from") + "-" + shown(e, "to") + ": net_issue should equal totnum−cancel");
    return found;
}

std::string verdictText(const std::vector<Finding>& fs) {
    // Only "err" and "warn" findings are counted, so "ok" findings never change the verdict; a
    // single error makes it a failure, worded singular or plural by count.
    int errors = 0, warnings = 0;
    for (const auto& f : fs) {
        errors += f.level == "err";
        warnings += f.level == "warn";
    }
    const std::string warn =
        warnings ? " · " + std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings") : "";
    if (!errors) return "✅ PASS — no blocking errors" + warn + ". Conforms to the schema checks.";
    return "❌ " + std::to_string(errors) + (errors == 1 ? " blocking error" : " blocking errors") + warn +
           ". Fix before uploading to the portal.";
}

}  // namespace kovira::returns
