// The GST returns' actions: the periods to choose from, the GSTR-1 tables of a period, its file and its
// checks, and GSTR-3B.
#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "common/xlsx_file.hpp"
#include "platform/api_router.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "returns/gst_periods.hpp"
#include "returns/gstr1_file.hpp"
#include "returns/gstr1_rules.hpp"
#include "returns/gstr1_sections.hpp"
#include "returns/gstr1_xlsx.hpp"
#include "returns/returns_store.hpp"

namespace kovira::returns {

// Reads the four saved lists and the business profile. A profile that is not an object is replaced
// by an empty object, so later field reads always see an object.
Slice sliceOf(const platform::RequestContext& ctx) {
    Slice s;
    s.invoices = ctx.getList(platform::keys::kInvSavedList);
    s.cnotes = ctx.getList(platform::keys::kCnSavedList);
    s.dnotes = ctx.getList(platform::keys::kDnSavedList);
    s.pibills = ctx.getList(platform::keys::kPiSavedList);
    s.bizProfile = ctx.readBizProfile();
    if (!s.bizProfile.is_object()) s.bizProfile = json::object();
    return s;
}

Gstr1Download gstr1Download(const Slice& slice, const std::string& periodKey, const std::string& gstin) {
    const auto period = periodOf(periodKey);
    // An unrecognised period key raises FileError carrying kInvalidPeriod.
    if (!period) throw FileError(kInvalidPeriod);
    const Sections s = buildSections(slice, *period, gstin);
    Gstr1Download d;
    d.file = gstr1File(s, slice.bizProfile);
    d.text = gstr1FileText(d.file);
    std::string name;
    // The first non-empty name among these keys becomes the file name's client name, in the same
    // order as clientName.
    for (const char* k : {"legalName", "name", "businessName", "tradeName"})
        if (name.empty()) name = trim(strField(slice.bizProfile, k));
    d.fileName = gstr1FileName(name, period->key);
    // The findings validate the written file, not the sections, so they reflect exactly what is
    // downloaded.
    d.findings = validateGstr1(d.file);
    return d;
}

Gstr3bDownload gstr3bDownload(const Slice& slice, const std::string& periodKey, const std::string& gstin) {
    const auto period = periodOf(periodKey);
    if (!period) throw FileError(kInvalidPeriod);
    const Sections s = buildSections(slice, *period, gstin);
    Gstr3bDownload d;
    // No reconciliation snapshot is passed, so the default empty one applies.
    d.result = computeGstr3b(slice, s);
    d.findings = validateGstr3b(d.result);
    // The portal fills 3.1 from the GSTR-1 filed for the period: compare with that file as it is written.
    try {
        // The comparison finding, when present, comes after the validator's own findings.
        if (auto diff = compareWithGstr1(d.result, gstr1File(s, slice.bizProfile))) d.findings.push_back(*diff);
    } catch (const FileError&) {
        // No GSTR-1 file without a seller GSTIN: nothing to compare.
    }
    d.file = gstr3bFile(d.result);
    d.text = gstr3bFileText(d.file);
    d.fileName = gstr3bFileName(d.result);
    return d;
}

}  // namespace kovira::returns

namespace kovira::platform {

namespace {

// A body that is not an object reads as "", so periodFrom answers a missing body with a 400.
std::string bodyText(const json& body, const char* k) { return body.is_object() ? trim(strField(body, k)) : ""; }

// Used first by each endpoint, so a bad period answers 400 before anything is loaded.
returns::Period periodFrom(const json& body) {
    const auto p = returns::periodOf(bodyText(body, "period"));
    if (!p) throw ApiError(400, "bad_request", returns::kInvalidPeriod);
    return *p;
}

// The GSTR-1 page's tables as display texts: the page never formats an amount itself.

struct Heads {
    double igst = 0, cgst = 0, sgst = 0;
};
// An inter-state document's whole tax goes to IGST; otherwise it is halved. For example, tax of
// 180 intra-state gives CGST 90 and SGST 90.
Heads headsOf(const returns::RetDoc& d) {
    Heads h;
    if (d.inter) h.igst = d.tax;
    else h.cgst = h.sgst = d.tax / 2;
    return h;
}
// Shows only the first line's rate, so a mixed-rate document displays that one rate. A document
// with no lines shows "0".
std::string rateOf(const returns::RetDoc& d) { return d.lines.empty() ? "0" : jsNumberText(d.lines[0].rate); }

// What a row opens: the document's figures.
json detailOf(const returns::RetDoc& d, const std::string& sellerCode) {
    json lines = json::array();
    for (const auto& l : d.lines)
        lines.push_back(json{{"desc", l.desc}, {"hsn", l.hsn}, {"qty", jsNumberText(l.qty)}, {"amount", fmt(l.taxable)},
                             {"rate", jsNumberText(l.rate) + "%"}, {"tax", fmt(l.taxable * l.rate / 100)}});
    const Heads h = headsOf(d);
    json taxLines = json::array();
    if (d.inter) taxLines.push_back(json{{"label", "IGST"}, {"amount", fmt(h.igst)}});
    else {
        taxLines.push_back(json{{"label", "CGST"}, {"amount", fmt(h.cgst)}});
        taxLines.push_back(json{{"label", "SGST"}, {"amount", fmt(h.sgst)}});
    }
    return json{{"title", "Invoice " + d.number},
                {"id", d.id},
                {"date", fmtDate(d.date)},
                {"supply", d.inter ? "Inter-state (IGST)" : "Intra-state (CGST+SGST)"},
                {"sellerCode", sellerCode},
                {"buyerCode", d.posCode},
                {"buyer", d.buyerName},
                {"gstin", d.buyerGstin.empty() ? "(unregistered)" : d.buyerGstin},
                {"pos", d.pos},
                {"taxable", fmt(d.taxable)},
                {"taxLines", taxLines},
                {"total", fmt(d.total)},
                {"lines", lines}};
}

json gstr1View(const returns::Sections& s) {
    using returns::RetDoc;
    json v = json::object();
    v["sellerCode"] = s.sellerCode.empty() ? "(not resolved)" : s.sellerCode;
    // The notes card counts CDNR and CDNUR together and opens on the cdnr tab.
    const int notes = static_cast<int>(s.cdnr.size() + s.cdnur.size());
    auto card = [](const char* id, const char* label, int count, double amount, const char* tab) {
        return json{{"id", id}, {"label", label}, {"count", count}, {"amount", fmt(amount)}, {"tab", tab}};
    };
    v["cards"] = json::array({card("b2b", "B2B Invoices", s.tB2b.count, s.tB2b.total, "b2b"),
                              card("b2cl", "B2C-Large", s.tB2cl.count, s.tB2cl.total, "b2cl"),
                              card("b2cs", "B2C-Small", s.tB2cs.count, s.tB2cs.total, "b2cs"),
                              card("notes", "Credit/Debit", notes, s.tCdnr.total + s.tCdnur.total, "cdnr"),
                              card("grand", "Grand Total", s.grand.count, s.grand.total, "overview")});

    auto sumHeads = [](const std::vector<RetDoc>& docs) {
        Heads t;
        for (const auto& d : docs) {
            const Heads h = headsOf(d);
            t.igst += h.igst;
            t.cgst += h.cgst;
            t.sgst += h.sgst;
        }
        return t;
    };
    // Export groups are flattened into one list. Only the WPAY group's tax is counted as IGST;
    // WOPAY adds taxable value but no tax.
    std::vector<RetDoc> exps;
    Heads expHeads;
    for (const auto& g : s.exp)
        for (const auto& d : g.inv) {
            exps.push_back(d);
            if (g.type == "WPAY") expHeads.igst += d.tax;
        }
    auto overviewRow = [](const char* label, const char* tab, const returns::TableTotal& t, const Heads& h) {
        return json{{"label", label},       {"tab", tab},          {"count", t.count},
                    {"taxable", fmt(t.taxable)}, {"igst", fmt(h.igst)}, {"cgst", fmt(h.cgst)},
                    {"sgst", fmt(h.sgst)},  {"value", fmt(t.total)}};
    };
    // ECO heads come from the group totals, not from documents.
    Heads eco;
    for (const auto& g : s.eco) {
        eco.igst += g.igst;
        eco.cgst += g.cgst;
        eco.sgst += g.sgst;
    }
    const Heads hb2b = sumHeads(s.b2b), hb2cl = sumHeads(s.b2cl), hb2cs = sumHeads(s.b2cs);
    json ov = json::array({overviewRow("B2B (Table 4)", "b2b", s.tB2b, hb2b),
                           overviewRow("B2C-L (Table 5)", "b2cl", s.tB2cl, hb2cl),
                           overviewRow("B2C-S (Table 7)", "b2cs", s.tB2cs, hb2cs),
                           overviewRow("Exports (Table 6A)", "overview", s.tExp, expHeads),
                           overviewRow("CDNR (Table 9B)", "cdnr", s.tCdnr, sumHeads(s.cdnr)),
                           overviewRow("CDNUR (Table 9B)", "cdnur", s.tCdnur, sumHeads(s.cdnur)),
                           overviewRow("ECO (Table 14)", "eco", s.tEco, eco)});
    // The grand heads sum B2B, B2C-L, B2C-S and exports; the notes and ECO heads are not added in.
    // The grand count and value come from s.grand.
    Heads g{hb2b.igst + hb2cl.igst + hb2cs.igst + expHeads.igst, hb2b.cgst + hb2cl.cgst + hb2cs.cgst,
            hb2b.sgst + hb2cl.sgst + hb2cs.sgst};
    json grand = overviewRow("GRAND TOTAL (Sales side)", "", s.grand, g);
    grand["grand"] = true;
    ov.push_back(grand);
    v["overview"] = ov;

    json b2b = json::array();
    for (const auto& d : s.b2b) {
        const Heads h = headsOf(d);
        b2b.push_back(json{{"gstin", d.buyerGstin}, {"name", d.buyerName}, {"number", d.number}, {"date", fmtDate(d.date)},
                           {"pos", d.pos}, {"taxable", fmt(d.taxable)}, {"rate", rateOf(d)}, {"igst", fmt(h.igst)},
                           {"cgst", fmt(h.cgst)}, {"sgst", fmt(h.sgst)}, {"total", fmt(d.total)},
                           {"detail", detailOf(d, s.sellerCode)}});
    }
    v["b2b"] = b2b;
    json b2cl = json::array();
    for (const auto& d : s.b2cl)
        b2cl.push_back(json{{"pos", d.pos}, {"number", d.number}, {"date", fmtDate(d.date)},
                            {"buyer", d.buyerName.empty() ? "(unregistered)" : d.buyerName},
                            {"taxable", fmt(d.taxable)}, {"rate", rateOf(d)}, {"igst", fmt(d.tax)},
                            {"total", fmt(d.total)}, {"detail", detailOf(d, s.sellerCode)}});
    v["b2cl"] = b2cl;

    // B2C-Small consolidated by place, rate and tax type.
    struct Agg {
        std::string pos, type;
        double rate = 0, taxable = 0, tax = 0, total = 0;
        int count = 0;
    };
    // The key is place text, first-line rate and tax type. std::map orders rows by place, then
    // rate, then type. For example, two intra-state Delhi invoices at 18 with seller code "07"
    // merge into one row with count 2.
    std::map<std::tuple<std::string, double, std::string>, Agg> agg;
    for (const auto& d : s.b2cs) {
        const double rate = d.lines.empty() ? 0 : d.lines[0].rate;
        // Unlike RetDoc::inter, an empty place code counts as IGST here.
        const bool igst = d.posCode.empty() || d.posCode != s.sellerCode;
        const std::string type = igst ? "IGST" : "CGST+SGST";
        Agg& a = agg[{d.pos, rate, type}];
        a.pos = d.pos;
        a.type = type;
        a.rate = rate;
        a.taxable += d.taxable;
        a.tax += d.tax;
        a.total += d.total;
        ++a.count;
    }
    json b2cs = json::array();
    for (const auto& [k, a] : agg)
        b2cs.push_back(json{{"pos", a.pos}, {"rate", jsNumberText(a.rate)}, {"type", a.type}, {"count", a.count},
                            {"taxable", fmt(a.taxable)}, {"gst", fmt(a.tax)}, {"total", fmt(a.total)}});
    v["b2cs"] = b2cs;

    auto noteType = [](const RetDoc& d) {
        return d.kind == returns::DocKind::CreditNote ? "Credit Note" : "Debit Note";
    };
    json cdnr = json::array();
    for (const auto& d : s.cdnr)
        cdnr.push_back(json{{"type", noteType(d)}, {"gstin", d.buyerGstin}, {"name", d.buyerName}, {"number", d.number},
                            {"date", fmtDate(d.date)}, {"orig", d.againstInv}, {"taxable", fmt(d.taxable)},
                            {"gst", fmt(d.tax)}, {"total", fmt(d.total)}});
    v["cdnr"] = cdnr;
    json cdnur = json::array();
    for (const auto& d : s.cdnur)
        cdnur.push_back(json{{"type", noteType(d)}, {"pos", d.pos}, {"buyer", d.buyerName}, {"number", d.number},
                             {"date", fmtDate(d.date)}, {"taxable", fmt(d.taxable)}, {"gst", fmt(d.tax)},
                             {"total", fmt(d.total)}});
    v["cdnur"] = cdnur;

    json ecoRows = json::array();
    // Running totals for the ECO total row, which is added only when there is at least one ECO
    // group. Cess is always shown as 0.
    double es = 0, ei = 0, ec = 0, esg = 0;
    int en = 0;
    for (const auto& e : s.eco) {
        ecoRows.push_back(json{{"etin", e.etin}, {"suppval", fmt(e.suppval)}, {"igst", fmt(e.igst)}, {"cgst", fmt(e.cgst)},
                               {"sgst", fmt(e.sgst)}, {"cess", fmt(0)}, {"records", e.count}});
        es += e.suppval;
        ei += e.igst;
        ec += e.cgst;
        esg += e.sgst;
        en += e.count;
    }
    if (!s.eco.empty())
        ecoRows.push_back(json{{"etin", "Total"}, {"suppval", fmt(es)}, {"igst", fmt(ei)}, {"cgst", fmt(ec)},
                               {"sgst", fmt(esg)}, {"cess", fmt(0)}, {"records", en}, {"grand", true}});
    v["eco"] = ecoRows;

    // Sorts a copy, so s.hsn keeps its order. stable_sort keeps the build order among equal
    // taxable values.
    std::vector<returns::HsnRow> hsn = s.hsn;
    std::stable_sort(hsn.begin(), hsn.end(), [](const auto& a, const auto& b) { return a.taxable > b.taxable; });
    json hsnRows = json::array();
    for (const auto& h : hsn)
        hsnRows.push_back(json{{"hsn", h.hsn}, {"unit", h.unit}, {"rate", jsNumberText(h.rate)},
                               {"qty", formatIndian(h.qty, 2)}, {"taxable", fmt(h.taxable)}, {"igst", fmt(h.igst)},
                               {"cgst", fmt(h.cgst)}, {"sgst", fmt(h.sgst)}, {"tax", fmt(h.igst + h.cgst + h.sgst)}});
    v["hsn"] = hsnRows;

    auto docRow = [](const char* label, const returns::DocRange& r) {
        // Cancelled is always 0, so net equals total.
        return json{{"label", label}, {"from", r.from}, {"to", r.to}, {"total", r.total}, {"cancelled", 0}, {"net", r.total}};
    };
    v["docs"] = json::array({docRow("Sales Invoices", s.sales), docRow("Credit Notes", s.creditNotes),
                             docRow("Debit Notes", s.debitNotes)});
    return v;
}

}  // namespace

// ---- GSTR-1 checks: the compliance rules, the numbered validator, its CSV and the workbook ----
namespace {

// Returns "" when the profile has none of the name keys.
std::string clientName(const json& profile) {
    std::string name;
    for (const char* k : {"legalName", "name", "businessName", "tradeName"})
        if (name.empty()) name = trim(strField(profile, k));
    return name;
}

void registerGstr1Checks(ApiRouter& r) {
    // Everything the checks read, built once per request; the sections point into the slice.
    struct Checked {
        returns::Slice slice;
        std::optional<returns::Sections> s;
        Date today;
    };
    // Order matters: the period is checked first, so a bad key fails before the store is read. The
    // sections are built only after the slice is stored in c, because they point into it, so c
    // must stay alive while they are used. today is the local date from the workspace clock.
    auto check = [](RequestContext& ctx, const json& body, Checked& c) {
        const returns::Period period = periodFrom(body);
        c.slice = returns::sliceOf(ctx);
        c.s.emplace(returns::buildSections(c.slice, period, bodyText(body, "gstin")));
        c.today = localDateFromMs(ctx.ws.clock().nowMs());
    };

    // Returns the compliance findings and the numbered validation in one answer.
    r.post("gst/gstr1/rules", Access::Read, [check](RequestContext& ctx, const json& body) {
        Checked c;
        check(ctx, body, c);
        const auto findings = returns::runRules(returns::RuleInput{*c.s, c.today});
        json j = returns::complianceJson(findings, returns::complianceRules().size());
        j["validation"] = returns::validationJson(returns::runValidation(*c.s, c.today));
        return j;
    });

    auto csv = [check](RequestContext& ctx, const json& body) {
        Checked c;
        check(ctx, body, c);
        const returns::Validation v = returns::runValidation(*c.s, c.today);
        // With no issues there is no CSV, and the answer is a 400 nothing_to_export.
        if (v.issues.empty()) throw ApiError(400, "nothing_to_export", returns::kNoIssuesToExport);
        return RawAnswer{"text/csv; charset=utf-8",
                         returns::validationCsvName(clientName(c.slice.bizProfile), c.s->period.key),
                         returns::validationCsv(v.issues)};
    };
    // The same handler serves both POST and GET.
    r.postRaw("gst/gstr1/rules-csv", Access::Read, csv);
    r.getRaw("gst/gstr1/rules-csv", Access::Read, csv);

    auto workbook = [check](RequestContext& ctx, const json& body) {
        Checked c;
        check(ctx, body, c);
        // The client name is read once and used for both the file name and the workbook.
        const std::string name = clientName(c.slice.bizProfile);
        RawAnswer a;
        a.contentType = kXlsxContentType;
        a.fileName = returns::gstr1WorkbookName(name, returns::gstr1WorkbookTitle(*c.s));
        try {
            a.body = returns::gstr1Workbook(*c.s, name, returns::runRules(returns::RuleInput{*c.s, c.today}));
        } catch (const WorkbookError& e) {
            // A WorkbookError becomes a 500 that carries the error's message.
            throw ApiError(500, "workbook_failed", std::string("Excel export failed: ") + e.what());
        }
        return a;
    };
    r.postRaw("gst/gstr1/workbook", Access::Read, workbook);
    r.getRaw("gst/gstr1/workbook", Access::Read, workbook);
}

}  // namespace
// ---- end of the GSTR-1 checks ----

void registerReturnsApi(ApiRouter& r) {
    registerGstr1Checks(r);
    r.post("gst/periods", Access::Read, [](RequestContext& ctx, const json&) {
        const json profile = ctx.readBizProfile();
        // A missing or non-object profile gives an empty frequency for periodsFor.
        const std::string freq = profile.is_object() ? strField(profile, "filingFreq") : "";
        json list = json::array();
        for (const auto& p : returns::periodsFor(freq, localDateFromMs(ctx.ws.clock().nowMs())))
            list.push_back(returns::periodJson(p));
        return json{{"periods", list}};
    });

    r.post("gst/gstr1/sections", Access::Read, [](RequestContext& ctx, const json& body) {
        const returns::Period period = periodFrom(body);
        const returns::Slice slice = returns::sliceOf(ctx);
        const returns::Sections s = returns::buildSections(slice, period, bodyText(body, "gstin"));
        json j = returns::sectionsJson(s);
        size_t expCount = 0;
        // Exports are stored in groups, so their count sums the invoices across the groups.
        for (const auto& g : s.exp) expCount += g.inv.size();
        j["counts"] = json{{"b2b", s.b2b.size()},   {"b2cl", s.b2cl.size()},   {"b2cs", s.b2cs.size()},
                           {"cdnr", s.cdnr.size()}, {"cdnur", s.cdnur.size()}, {"exp", expCount},
                           {"eco", s.eco.size()},   {"hsn", s.hsn.size()},     {"notes", s.cdnr.size() + s.cdnur.size()}};
        j["view"] = gstr1View(s);
        return j;
    });

    r.post("gst/gstr1/file", Access::Read, [](RequestContext& ctx, const json& body) {
        // Called only to turn a bad period into a 400 early. gstr1Download parses the raw period
        // text again.
        periodFrom(body);
        try {
            const returns::Gstr1Download d =
                returns::gstr1Download(returns::sliceOf(ctx), bodyText(body, "period"), bodyText(body, "gstin"));
            int errors = 0, warnings = 0;
            // Adding a bool counts each "err" and each "warn" finding; other levels are not
            // counted.
            for (const auto& f : d.findings) {
                errors += f.level == "err";
                warnings += f.level == "warn";
            }
            return json{{"fileName", d.fileName},
                        {"json", d.text},
                        {"findings", returns::findingsJson(d.findings)},
                        {"verdict", returns::verdictText(d.findings)},
                        {"errors", errors},
                        {"warnings", warnings}};
        } catch (const returns::FileError& e) {
            // FileError, such as the absence of a seller GSTIN, is reported as a 400 with its
            // message.
            throw ApiError(400, "bad_request", e.what());
        }
    });

    // GSTR-3B: the tables with their display texts and findings, and the offline file.
    r.post("gst/gstr3b", Access::Read, [](RequestContext& ctx, const json& body) {
        // Validates the period for the 400, then builds the result, findings and file, and answers
        // with the page's JSON only.
        periodFrom(body);
        const returns::Gstr3bDownload d =
            returns::gstr3bDownload(returns::sliceOf(ctx), bodyText(body, "period"), bodyText(body, "gstin"));
        return returns::gstr3bJson(d.result, d.findings);
    });

    r.post("gst/gstr3b/file", Access::Read, [](RequestContext& ctx, const json& body) {
        // Runs the same build as gst/gstr3b but returns only the file name and the unindented file
        // text.
        periodFrom(body);
        const returns::Gstr3bDownload d =
            returns::gstr3bDownload(returns::sliceOf(ctx), bodyText(body, "period"), bodyText(body, "gstin"));
        return json{{"fileName", d.fileName}, {"json", d.text}};
    });
}

}  // namespace kovira::platform
