// The GST returns' actions: the periods to choose from, the GSTR-1 tables of a period and its file.
#include "common/dates.hpp"
#include "common/text.hpp"
#include "platform/api_router.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "returns/gst_periods.hpp"
#include "returns/gstr1_file.hpp"
#include "returns/gstr1_sections.hpp"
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

void registerReturnsApi(ApiRouter& r) {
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
