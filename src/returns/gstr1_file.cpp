/*
 * Assembles the GSTR-1 upload from prepared return sections. It writes a header with the seller's
 * GSTIN, the filing period and the turnover, then each non-empty table in turn: registered sales
 * grouped by buyer, large unregistered sales by place of supply, exports by type, small
 * unregistered sales summed by place and rate, notes to registered and unregistered buyers, the
 * HSN summary and the documents issued. Every amount passes through fileAmount, every date through
 * fileDate, and document numbers through alnum. gstr1File throws FileError when the period or the
 * seller's GSTIN is missing; the other functions give the file's name, its text and the findings.
 */
#include "returns/gstr1_file.hpp"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <utility>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "common/money.hpp"
#include "common/text.hpp"

namespace kovira::returns {

namespace {

// Each line's taxable value is multiplied by the document's sign before tax, and a document under
// LUT is filed with no tax. Interstate tax goes wholly to IGST; otherwise it is halved into CGST
// and SGST, each rounded on its own, so 1000 at 18% intrastate files 90 and 90. Lines are numbered
// from 1 within each document.
json itemsOf(const RetDoc& d, bool inter) {
    json items = json::array();
    int num = 0;
    for (const auto& l : d.lines) {
        const double txval = l.taxable * d.sign;
        const double tax = d.lut ? 0 : txval * l.rate / 100;
        json det = json::object();
        det["txval"] = fileAmount(txval);
        det["rt"] = l.rate;
        det["iamt"] = inter ? fileAmount(tax) : 0.0;
        det["camt"] = inter ? 0.0 : fileAmount(tax / 2);
        det["samt"] = inter ? 0.0 : fileAmount(tax / 2);
        det["csamt"] = 0;
        items.push_back(json{{"num", ++num}, {"itm_det", std::move(det)}});
    }
    return items;
}

// Notes are filed with a positive value whatever the sign of their total.
double absTotal(const RetDoc& d) { return std::abs(d.total); }

json hsnList(const std::vector<HsnRow>& rows, int which /* 1 registered, 0 unregistered, -1 all */) {
    struct Merged {
        std::string code;
        double rate = 0, qty = 0, taxable = 0, igst = 0, cgst = 0, sgst = 0;
        std::vector<std::pair<std::string, int>> votes;
    };
    std::vector<Merged> out;
    std::map<std::pair<std::string, double>, size_t> at;
    for (const auto& r : rows) {
        // which selects registered rows (1), unregistered rows (0) or all rows (-1).
        if (which >= 0 && r.registered != (which == 1)) continue;
        if (r.hsn == "(no HSN)") continue;
        const std::string code = alnum(r.hsn);
        // Rows without an HSN, or whose code has no digit once passed through alnum, are left out
        // of the summary.
        if (code.empty() || std::none_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // There is one summary row per code and rate, in the order first seen: the same code at 5%
        // and at 18% gives two rows.
        auto key = std::make_pair(code, r.rate);
        auto it = at.find(key);
        if (it == at.end()) {
            it = at.emplace(key, out.size()).first;
            out.push_back(Merged{code, r.rate, 0, 0, 0, 0, 0, {}});
        }
        Merged& m = out[it->second];
        m.qty += r.qty;
        m.taxable += r.taxable;
        m.igst += r.igst;
        m.cgst += r.cgst;
        m.sgst += r.sgst;
        // Units are compared upper-cased, trimmed and cut to five characters, with "NA" when there
        // is none.
        std::string unit = toUpper(trim(r.unit)).substr(0, 5);
        if (unit.empty()) unit = "NA";
        auto v = std::find_if(m.votes.begin(), m.votes.end(), [&](const auto& p) { return p.first == unit; });
        if (v == m.votes.end()) m.votes.emplace_back(unit, 1);
        else ++v->second;
    }
    json list = json::array();
    int num = 0;
    for (const auto& m : out) {
        std::string unit = "NA";
        int best = 0;
        // The unit used by the most merged lines wins; because the comparison is strict, a tie
        // goes to the unit seen first.
        for (const auto& [u, n] : m.votes)
            if (n > best) {
                best = n;
                unit = u;
            }
        // Codes beginning with 99 are services, filed with unit NA and quantity 0.
        const bool service = m.code.starts_with("99");
        json row = json::object();
        row["num"] = ++num;
        row["hsn_sc"] = m.code;
        row["uqc"] = service ? "NA" : unit;
        row["qty"] = service ? 0.0 : fileAmount(m.qty);
        row["rt"] = m.rate;
        // Sums are rounded only after merging, so the roundings of single lines do not add up.
        row["txval"] = fileAmount(m.taxable);
        row["iamt"] = fileAmount(m.igst);
        row["samt"] = fileAmount(m.sgst);
        row["camt"] = fileAmount(m.cgst);
        row["csamt"] = 0;
        list.push_back(std::move(row));
    }
    return list;
}

// Document numbers are cut to 16 characters after alnum.
std::string docNo(const std::string& n) { return alnum(n).substr(0, 16); }

}  // namespace

double fileAmount(double v) {
    // A NaN or infinite amount is filed as 0.
    if (!std::isfinite(v)) return 0;
    // Away from a tie the nearest hundredth of the scaled value is the answer, and n / 100 is the same double
    // the two-decimal text reads back as; near a tie the exact decimal expansion decides.
    const double scaled = v * 100;
    const double frac = std::abs(scaled - std::trunc(scaled));
    const double tol = std::abs(scaled) * 1e-15 + 1e-9;
    double r;
    // For example, 12.344 scales to 1234.4, far from a tie, and gives 12.34; a value whose scaled
    // fraction lies within the tolerance of one half, or one too large to scale, is rounded from
    // its two-decimal text instead.
    if (std::abs(scaled) < 9e15 && std::abs(frac - 0.5) > tol) r = std::round(scaled) / 100;
    else r = std::stod(toFixed(v, 2));
    return r == 0 ? 0.0 : r;  // never "-0"
}

std::string fileDate(const std::string& date) {
    // Empty stays empty, and a text without exactly two dashes is returned unchanged; "2026-03-05"
    // becomes "05-03-2026".
    if (date.empty()) return "";
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= date.size(); ++i)
        if (i == date.size() || date[i] == '-') {
            parts.push_back(date.substr(start, i - start));
            start = i + 1;
        }
    if (parts.size() != 3) return date;
    return parts[2] + "-" + parts[1] + "-" + parts[0];
}

json gstr1File(const Sections& s, const json& profile) {
    const auto fp = portalPeriod(s.period.key);
    // An unknown period key refuses the whole file rather than writing a period the portal cannot
    // read.
    if (!fp) throw FileError(kInvalidPeriod);
    std::string gstin = s.sellerGstin;
    // When the sections carry no seller GSTIN, the first registered sale that has one supplies it.
    if (gstin.empty())
        for (const auto& d : s.b2b)
            if (!d.sellerGstin.empty()) {
                gstin = d.sellerGstin;
                break;
            }
    if (gstin.empty()) throw FileError(kNoSellerGstin);
    // The first two characters of the GSTIN are the seller's state code; small sales and
    // unregistered notes compare their place of supply against it.
    const std::string sellerCode = gstin.substr(0, 2);

    json f = json::object();
    f["gstin"] = gstin;
    f["fp"] = *fp;
    const double curGt = fileAmount(s.grand.total);
    double gt = numField(profile, "aggTurnoverPriorFY");
    // Without a positive prior-year turnover in the profile, twelve times this period's total is
    // filed (50000 gives 600000), and failing that the period's total itself; the negated test
    // also sends a NaN to the fallback.
    if (!(gt > 0)) gt = curGt * 12;
    if (!(gt > 0)) gt = curGt;
    f["gt"] = fileAmount(gt);
    f["cur_gt"] = curGt;
    f["version"] = "GST3.2.4";
    f["hash"] = "hash";

    if (!s.b2b.empty()) {
        json groups = json::array();
        std::map<std::string, size_t> at;
        for (const auto& d : s.b2b) {
            // Buyers are grouped by upper-cased GSTIN in the order first seen, so the lower-case
            // and upper-case spellings of one GSTIN share a group.
            const std::string ctin = toUpper(d.buyerGstin);
            auto it = at.find(ctin);
            if (it == at.end()) {
                it = at.emplace(ctin, groups.size()).first;
                groups.push_back(json{{"ctin", ctin}, {"inv", json::array()}});
            }
            json inv = json::object();
            inv["inum"] = alnum(d.number);
            inv["idt"] = fileDate(d.date);
            inv["val"] = fileAmount(d.total);
            inv["pos"] = d.posCode;
            inv["rchrg"] = "N";
            // The invoice type defaults to "R" when blank.
            inv["inv_typ"] = d.invType.empty() ? "R" : d.invType;
            inv["itms"] = itemsOf(d, d.inter);
            groups[it->second]["inv"].push_back(std::move(inv));
        }
        f["b2b"] = std::move(groups);
    }
    if (!s.b2cl.empty()) {
        json groups = json::array();
        std::map<std::string, size_t> at;
        for (const auto& d : s.b2cl) {
            // A large unregistered sale with no place of supply is left out; the items of the rest
            // are always filed as interstate.
            if (d.posCode.empty()) continue;
            auto it = at.find(d.posCode);
            if (it == at.end()) {
                it = at.emplace(d.posCode, groups.size()).first;
                groups.push_back(json{{"pos", d.posCode}, {"inv", json::array()}});
            }
            json inv = json::object();
            inv["inum"] = alnum(d.number);
            inv["idt"] = fileDate(d.date);
            inv["val"] = fileAmount(d.total);
            inv["itms"] = itemsOf(d, true);
            groups[it->second]["inv"].push_back(std::move(inv));
        }
        // The table is written only if at least one sale had a place of supply.
        if (!groups.empty()) f["b2cl"] = std::move(groups);
    }
    if (!s.exp.empty()) {
        json groups = json::array();
        for (const auto& g : s.exp) {
            json invs = json::array();
            // Only exports with payment (WPAY) keep their rate and IGST; every other export type
            // is filed at rate 0 with no tax.
            const bool wpay = g.type == "WPAY";
            for (const auto& d : g.inv) {
                json inv = json::object();
                inv["inum"] = alnum(d.number);
                inv["idt"] = fileDate(d.date);
                inv["val"] = fileAmount(d.total);
                json items = json::array();
                for (const auto& l : d.lines) {
                    const double rt = wpay ? l.rate : 0;
                    items.push_back(json{{"txval", fileAmount(l.taxable)},
                                         {"rt", rt},
                                         {"iamt", wpay ? fileAmount(l.taxable * rt / 100) : 0.0},
                                         {"csamt", 0}});
                }
                inv["itms"] = std::move(items);
                // Shipping bill details are written only when the port code, the number and the
                // date are all present.
                if (!d.portCode.empty() && !d.sbNo.empty() && !d.sbDate.empty()) {
                    inv["sbpcode"] = d.portCode;
                    inv["sbnum"] = d.sbNo;
                    inv["sbdt"] = fileDate(d.sbDate);
                }
                invs.push_back(std::move(inv));
            }
            groups.push_back(json{{"exp_typ", g.type}, {"inv", std::move(invs)}});
        }
        f["exp"] = std::move(groups);
    }
    if (!s.b2cs.empty()) {
        struct Row {
            std::string type, pos;
            double rt = 0, txval = 0, iamt = 0, camt = 0, samt = 0;
        };
        std::vector<Row> rows;
        std::map<std::tuple<std::string, double, std::string>, size_t> at;
        // Rows are keyed by place, rate and supply type. Interstate tax goes to IGST, intrastate
        // tax is halved into CGST and SGST, and everything is summed before rounding.
        auto addTo = [&](const std::string& place, const std::string& type, double rate, double amount) {
            auto key = std::make_tuple(place, rate, type);
            auto it = at.find(key);
            if (it == at.end()) {
                it = at.emplace(key, rows.size()).first;
                rows.push_back(Row{type, place, rate});
            }
            Row& r = rows[it->second];
            const double tax = amount * rate / 100;
            r.txval += amount;
            if (type == "INTER") r.iamt += tax;
            else {
                r.camt += tax / 2;
                r.samt += tax / 2;
            }
        };
        for (const auto& d : s.b2cs) {
            // With no place of supply, the sale is taken as made in the seller's state and is
            // therefore intrastate.
            const std::string place = d.posCode.empty() ? sellerCode : d.posCode;
            const std::string type = place != sellerCode ? "INTER" : "INTRA";
            bool added = false;
            for (const auto& l : d.lines) {
                const double amount = l.taxable * d.sign;
                if (amount == 0) continue;
                // Signed amounts let returns reduce the sales of the same place and rate; lines of
                // zero are skipped.
                addTo(place, type, d.lut ? 0 : l.rate, amount);
                added = true;
            }
            // A document with no non-zero line but with a taxable value or tax is added whole, at
            // its first line's rate, or at 0 when it has no lines.
            if (!added && (d.taxable != 0 || d.tax != 0)) {
                const double rate = d.lines.empty() ? 0 : d.lines.front().rate;
                addTo(place, type, rate, d.taxable);
            }
        }
        json list = json::array();
        for (const auto& r : rows) {
            // A period's returns above its sales at one place and rate are carried to a later period.
            if (fileAmount(r.txval) <= 0) continue;
            json row = json::object();
            row["sply_ty"] = r.type;
            row["pos"] = r.pos;
            row["typ"] = "OE";
            row["rt"] = r.rt;
            row["txval"] = fileAmount(r.txval);
            row["iamt"] = fileAmount(r.iamt);
            row["camt"] = fileAmount(r.camt);
            row["samt"] = fileAmount(r.samt);
            row["csamt"] = 0;
            list.push_back(std::move(row));
        }
        if (!list.empty()) f["b2cs"] = std::move(list);
    }
    auto noteJson = [&](const RetDoc& d) {
        json n = json::object();
        n["ntty"] = d.kind == DocKind::CreditNote ? "C" : "D";
        n["nt_num"] = alnum(d.number);
        n["nt_dt"] = fileDate(d.date);
        return n;
    };
    if (!s.cdnr.empty()) {
        json groups = json::array();
        std::map<std::string, size_t> at;
        for (const auto& d : s.cdnr) {
            // Registered notes are grouped by the buyer GSTIN as given, in the order first seen.
            auto it = at.find(d.buyerGstin);
            if (it == at.end()) {
                it = at.emplace(d.buyerGstin, groups.size()).first;
                groups.push_back(json{{"ctin", d.buyerGstin}, {"nt", json::array()}});
            }
            json n = noteJson(d);
            n["pos"] = d.posCode;
            n["rchrg"] = "N";
            n["inv_typ"] = "R";
            n["val"] = fileAmount(absTotal(d));
            n["itms"] = itemsOf(d, d.inter);
            groups[it->second]["nt"].push_back(std::move(n));
        }
        f["cdnr"] = std::move(groups);
    }
    if (!s.cdnur.empty()) {
        json list = json::array();
        for (const auto& d : s.cdnur) {
            json n = json::object();
            n["typ"] = "B2CL";
            // The note's C or D type, number and date come from the same noteJson used for
            // registered notes.
            for (auto& [k, v] : noteJson(d).items()) n[k] = v;
            n["pos"] = d.posCode.empty() ? sellerCode : d.posCode;
            n["val"] = fileAmount(absTotal(d));
            // Interstate is judged from the filed place of supply, which defaults to the seller's
            // state.
            n["itms"] = itemsOf(d, n["pos"].get<std::string>() != sellerCode);
            list.push_back(std::move(n));
        }
        f["cdnur"] = std::move(list);
    }
    // The portal splits Table 12 into supplies to registered and unregistered persons from May 2025.
    const bool split = s.period.start >= "2025-05-01";
    json hsn = json::object();
    if (split) {
        hsn["hsn_b2b"] = hsnList(s.hsn, 1);
        hsn["hsn_b2c"] = hsnList(s.hsn, 0);
    } else {
        hsn["data"] = hsnList(s.hsn, -1);
    }
    bool anyHsn = false;
    // The HSN table is left out when every list in it is empty.
    for (const auto& [k, v] : hsn.items()) anyHsn = anyHsn || !v.empty();
    if (anyHsn) f["hsn"] = std::move(hsn);

    json det = json::array();
    auto entry = [&](int num, const char* typ, const DocRange& r) {
        // A range with no documents files an empty first and last number.
        const std::string from = r.total ? docNo(r.from) : "";
        const std::string to = r.total ? docNo(r.to) : "";
        det.push_back(json{{"doc_num", num},
                           {"doc_typ", typ},
                           {"docs", json::array({json{{"num", 1},
                                                      {"from", from},
                                                      {"to", to},
                                                      {"totnum", r.total},
                                                      {"cancel", 0},
                                                      {"net_issue", r.total}}})}});
    };
    // The invoice entry is always written, even for zero invoices; credit notes (doc_num 5) and
    // debit notes (doc_num 4) are written only when some were issued. No cancellations are filed,
    // so the net issued equals the total.
    entry(1, "Invoices for outward supply", s.sales);
    if (s.creditNotes.total) entry(5, "Credit Note", s.creditNotes);
    if (s.debitNotes.total) entry(4, "Debit Note", s.debitNotes);
    f["doc_issue"] = json{{"doc_det", std::move(det)}};
    return f;
}

std::string gstr1FileName(const std::string& legalName, const std::string& periodKey) {
    std::string n;
    // Each byte that is not an ASCII letter or digit becomes '_', so "A&B Traders" gives
    // "A_B_Traders"; the name is cut to 40 bytes before the suffix, giving for example
    // "A_B_Traders_GSTR1_apr-2026.json".
    for (char c : legalName) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n.substr(0, 40) + "_GSTR1_" + periodKey + ".json";
}

// The file's text is indented by two spaces.
std::string gstr1FileText(const json& file) { return jsonText(file, 2); }

json findingsJson(const std::vector<Finding>& fs) {
    json a = json::array();
    for (const auto& f : fs) a.push_back(json{{"level", f.level}, {"sec", f.sec}, {"msg", f.msg}});
    return a;
}

}  // namespace kovira::returns
