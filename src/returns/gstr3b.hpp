#pragma once
// GSTR-3B: the monthly summary return. The outward tables come from the very documents GSTR-1 routes, so
// the two returns of a period agree; the inward side (reverse charge, input tax credit) from the period's
// purchase bills, less blocked credits and credits past their time limit. Pure: no store, no clock.
#include <optional>
#include <string>
#include <vector>

#include "common/dates.hpp"
#include "common/json.hpp"
#include "returns/gstr1_file.hpp"
#include "returns/gstr1_sections.hpp"

namespace kovira::returns {

struct TaxRow {
    double txval = 0, iamt = 0, camt = 0, samt = 0;
};

struct InterStateRow {  // 3.2: supplies to unregistered persons of one place of supply
    std::string pos;    // two-digit code
    double txval = 0, iamt = 0;
};

struct Itc {
    // Gross credit by head (4A), and the part of it from reverse-charge inward supplies (4A(3)) and
    // import of services (4A(2)); the rest is "all other ITC".
    double gI = 0, gC = 0, gS = 0, gross = 0;
    TaxRow rcm, imps;
    double rev175 = 0;    // blocked credits, including bills marked not eligible
    double rev164 = 0;    // past the time limit
    double net = 0;       // max(0, gross - reversals)
    bool fromRecon = false;
};

struct Gstr3bCounts {
    int inv = 0, cn = 0, dn = 0, pi = 0;
};

struct BlockedHit {
    std::string bill;     // bill number
    std::string section, label, note;
};

struct Gstr3b {
    Period period;
    std::string sellerGstin, sellerState;
    TaxRow a;       // 3.1(a) outward taxable, other than zero-rated, nil and exempt
    TaxRow b;       // 3.1(b) zero-rated (exports, SEZ): txval and iamt
    double c = 0;   // 3.1(c) nil-rated and exempt
    TaxRow d;       // 3.1(d) inward supplies liable to reverse charge
    double e = 0;   // 3.1(e) non-GST outward supplies (none the documents mark)
    std::vector<InterStateRow> unreg;  // 3.2
    Itc itc;
    double outTax = 0;   // 3.1(a) IGST + CGST + SGST
    double rcmTax = 0;   // 3.1(d): paid in cash, never set off against credit
    double payable = 0;  // rcmTax + max(0, outTax - net ITC)
    Gstr3bCounts counts;
    std::vector<BlockedHit> blocked;  // bills whose credit was reversed as blocked
    std::vector<std::string> timeBarred;  // bill numbers past their time limit
};

// The blocked-credit knowledge base of section 17(5), in the order it is searched.
struct BlockedEntry {
    const char* section;
    const char* label;
    std::vector<const char*> hsnPrefixes;
    std::vector<const char*> keywords;
    const char* note;
};
const std::vector<BlockedEntry>& blockedKb();
// The first entry a bill's lines hit (lines in order, entries in order): HSN digits starting with a prefix,
// or the line's description containing a keyword. nullptr when none.
const BlockedEntry* blockedHit(const json& rows);
// Section 16(4): 30 November of the calendar year in which the bill's financial year ends.
Date itcDeadline(const Date& billDate);

// A finalised reconciliation's reversals for the period, when one exists.
struct RecSnapshot {
    double rev175 = 0, rev164 = 0;
};
// "may-2026" and "2026-05" both give "2026-05"; other text is kept.
std::string canonicalPeriod(const std::string& key);

// `sections`: GSTR-1 of the same slice and period (the outward tables are read from it).
Gstr3b computeGstr3b(const Slice& slice, const Sections& sections, const std::optional<RecSnapshot>& snapshot = {});
Gstr3b computeGstr3b(const Slice& slice, const Period& period, const std::string& gstin = "");

struct Finding3b {
    std::string level;  // "block", "warn", "info"
    std::string msg;
};
std::vector<Finding3b> validateGstr3b(const Gstr3b& r);
// A warning when 3.1 does not equal what the GSTR-1 file of the period reports (taxable value or tax off by
// more than a rupee); nullopt when they agree.
std::optional<Finding3b> compareWithGstr1(const Gstr3b& r, const json& gstr1File);

// Half up on the binary product, to paise.
double amount3b(double v);
// The portal's offline file; amounts to paise, net credit heads never below 0.
json gstr3bFile(const Gstr3b& r);
// "GSTR3B_<GSTIN letters and digits, or client>_<MMYYYY>.json"
std::string gstr3bFileName(const Gstr3b& r);
// Without indentation.
std::string gstr3bFileText(const json& file);

// The result with raw figures and their display texts, and the findings, for the page.
json gstr3bJson(const Gstr3b& r, const std::vector<Finding3b>& findings);

}  // namespace kovira::returns
