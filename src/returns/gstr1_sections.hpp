#pragma once
// GSTR-1: the period's sales invoices, credit notes and debit notes of one registration sorted into the
// tables of the return, with the HSN summary, the documents issued and the totals. Never fails on missing
// fields: absent numbers count as 0, absent text as empty.
#include <string>
#include <vector>

#include "common/json.hpp"
#include "returns/gst_periods.hpp"
#include "returns/return_docs.hpp"

namespace kovira::returns {

// The books a return is built from. The sections point into it: keep it alive while they are used.
struct Slice {
    json invoices = json::array();
    json cnotes = json::array();
    json dnotes = json::array();
    json pibills = json::array();  // purchase bills: the inward side of GSTR-3B
    json bizProfile = json::object();
};

struct ExpGroup {
    std::string type;  // "WPAY" or "WOPAY"
    std::vector<RetDoc> inv;
};

struct EcoGroup {
    std::string etin;
    double suppval = 0, igst = 0, cgst = 0, sgst = 0;
    int count = 0;
};

struct HsnRow {
    bool registered = false;  // supplies to registered persons (the portal's B2B list)
    std::string hsn, unit;
    double rate = 0, qty = 0, taxable = 0, igst = 0, cgst = 0, sgst = 0;
};

struct DocRange {
    std::string from = "-", to = "-";
    int total = 0;
};

struct TableTotal {
    int count = 0;
    double taxable = 0, tax = 0, total = 0;
};

struct Sections {
    Period period;
    std::string sellerGstin, sellerState, sellerCode;
    std::vector<RetDoc> b2b, b2cl, b2cs, cdnr, cdnur;
    std::vector<ExpGroup> exp;
    std::vector<EcoGroup> eco;
    std::vector<HsnRow> hsn;
    DocRange sales, creditNotes, debitNotes;
    TableTotal tB2b, tB2cl, tB2cs, tCdnr, tCdnur, tEco, tExp, grand;
};

// `gstin`: the registration to build for ("" takes the profile's). Documents of another registration and
// documents outside the period are left out.
Sections buildSections(const Slice& slice, const Period& period, const std::string& gstin = "");

json docJson(const RetDoc& d);
json sectionsJson(const Sections& s);

}  // namespace kovira::returns
