// The GST returns' actions: the periods to choose from, the GSTR-1 tables of a period and its file.
#include <optional>

#include "common/dates.hpp"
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

Slice sliceOf(const platform::RequestContext& ctx) {
    Slice s;
    s.invoices = ctx.getList(platform::keys::kInvSavedList);
    s.cnotes = ctx.getList(platform::keys::kCnSavedList);
    s.dnotes = ctx.getList(platform::keys::kDnSavedList);
    s.bizProfile = ctx.readBizProfile();
    if (!s.bizProfile.is_object()) s.bizProfile = json::object();
    return s;
}

Gstr1Download gstr1Download(const Slice& slice, const std::string& periodKey, const std::string& gstin) {
    const auto period = periodOf(periodKey);
    if (!period) throw FileError(kInvalidPeriod);
    const Sections s = buildSections(slice, *period, gstin);
    Gstr1Download d;
    d.file = gstr1File(s, slice.bizProfile);
    d.text = gstr1FileText(d.file);
    std::string name;
    for (const char* k : {"legalName", "name", "businessName", "tradeName"})
        if (name.empty()) name = trim(strField(slice.bizProfile, k));
    d.fileName = gstr1FileName(name, period->key);
    d.findings = validateGstr1(d.file);
    return d;
}

}  // namespace kovira::returns

namespace kovira::platform {

namespace {

std::string bodyText(const json& body, const char* k) { return body.is_object() ? trim(strField(body, k)) : ""; }

returns::Period periodFrom(const json& body) {
    const auto p = returns::periodOf(bodyText(body, "period"));
    if (!p) throw ApiError(400, "bad_request", returns::kInvalidPeriod);
    return *p;
}

}  // namespace

// ---- GSTR-1 checks: the compliance rules, the numbered validator, its CSV and the workbook ----
namespace {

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
    auto check = [](RequestContext& ctx, const json& body, Checked& c) {
        const returns::Period period = periodFrom(body);
        c.slice = returns::sliceOf(ctx);
        c.s.emplace(returns::buildSections(c.slice, period, bodyText(body, "gstin")));
        c.today = localDateFromMs(ctx.ws.clock().nowMs());
    };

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
        if (v.issues.empty()) throw ApiError(400, "nothing_to_export", returns::kNoIssuesToExport);
        return RawAnswer{"text/csv; charset=utf-8",
                         returns::validationCsvName(clientName(c.slice.bizProfile), c.s->period.key),
                         returns::validationCsv(v.issues)};
    };
    r.postRaw("gst/gstr1/rules-csv", Access::Read, csv);
    r.getRaw("gst/gstr1/rules-csv", Access::Read, csv);

    auto workbook = [check](RequestContext& ctx, const json& body) {
        Checked c;
        check(ctx, body, c);
        const std::string name = clientName(c.slice.bizProfile);
        RawAnswer a;
        a.contentType = kXlsxContentType;
        a.fileName = returns::gstr1WorkbookName(name, returns::gstr1WorkbookTitle(*c.s));
        try {
            a.body = returns::gstr1Workbook(*c.s, name, returns::runRules(returns::RuleInput{*c.s, c.today}));
        } catch (const WorkbookError& e) {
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
        for (const auto& g : s.exp) expCount += g.inv.size();
        j["counts"] = json{{"b2b", s.b2b.size()},   {"b2cl", s.b2cl.size()},   {"b2cs", s.b2cs.size()},
                           {"cdnr", s.cdnr.size()}, {"cdnur", s.cdnur.size()}, {"exp", expCount},
                           {"eco", s.eco.size()},   {"hsn", s.hsn.size()},     {"notes", s.cdnr.size() + s.cdnur.size()}};
        return j;
    });

    r.post("gst/gstr1/file", Access::Read, [](RequestContext& ctx, const json& body) {
        periodFrom(body);
        try {
            const returns::Gstr1Download d =
                returns::gstr1Download(returns::sliceOf(ctx), bodyText(body, "period"), bodyText(body, "gstin"));
            int errors = 0, warnings = 0;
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
            throw ApiError(400, "bad_request", e.what());
        }
    });
}

}  // namespace kovira::platform
