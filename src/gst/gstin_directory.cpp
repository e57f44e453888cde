/*
 * Reads the directory settings from the environment, asks a configured HTTP directory about one
 * GSTIN, reads its JSON into a lookup answer and turns that into the form's fetch reply. lookup
 * checks the GSTIN's shape and sends a GET built from the origin, path and query that the
 * constructor split apart. It reports every failure as a NotConfigured, NotFound or Unavailable
 * outcome instead of throwing. readGstinDirectoryAnswer understands two answer shapes, and
 * gstinFetchJson writes the same keys for every outcome, using a fallback state when nothing was
 * found.
 */
#include "gst/gstin_directory.hpp"

#include <httplib.h>

#include <cstdlib>
#include <vector>

#include "common/text.hpp"

namespace kovira::sales {

namespace {

// The source used when a lookup-shape answer names none of its own; taxpayer records always get
// this one.
constexpr const char* kDirectorySource = "GSTN API ✓";

// An unset variable reads as ""; a set value is trimmed, so a URL of only blanks leaves the
// directory unconfigured.
std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? trim(v) : std::string();
}

// Text of a field that may hold text or a number; anything else reads as "".
std::string field(const json& obj, const char* key) {
    // A parent that is not an object, such as a missing pradr, reads as "" for every key, and so
    // do arrays, objects, booleans and null under the key.
    if (!obj.is_object()) return {};
    const auto it = obj.find(key);
    if (it == obj.end() || !(it->is_string() || it->is_number())) return {};
    return trim(strField(obj, key));
}

// The first non-empty value in list order: {"", "Regular"} gives "Regular"; all empty gives "".
std::string firstOf(std::initializer_list<std::string> values) {
    for (const auto& v : values)
        if (!v.empty()) return v;
    return {};
}

GstinLookupAnswer fromLookupShape(const json& b) {
    GstinLookupAnswer a;
    a.legalName = field(b, "legalName");
    a.tradeName = field(b, "tradeName");
    a.type = field(b, "type");
    a.state = field(b, "state");
    a.status = field(b, "status");
    a.regDate = field(b, "regDate");
    a.address = field(b, "address");
    a.pincode = field(b, "pincode");
    // The directory's own source wins when it is non-empty.
    a.source = firstOf({field(b, "source"), kDirectorySource});
    return a;
}

GstinLookupAnswer fromTaxpayer(const json& t) {
    GstinLookupAnswer a;
    const std::string lgnm = field(t, "lgnm");
    const std::string tradeNam = field(t, "tradeNam");
    // Legal and trade name each fall back on the other, so one name fills both fields.
    a.legalName = firstOf({lgnm, tradeNam});
    a.tradeName = firstOf({tradeNam, lgnm});
    a.type = firstOf({field(t, "dty"), field(t, "ctb"), "Regular"});
    // A missing or non-object pradr becomes an empty object, so the address reads below give "".
    const json pradr = t.contains("pradr") && t["pradr"].is_object() ? t["pradr"] : json::object();
    // stj is preferred; the address's stcd is used only when stj is blank.
    a.state = firstOf({field(t, "stj"), field(pradr, "stcd")});
    a.status = firstOf({field(t, "sts"), "Active"});
    a.regDate = field(t, "rgdt");
    a.address = field(pradr, "adr");
    // Without adr the address is joined from the parts in this fixed order, blanks skipped: only
    // flno "12" and loc "Anna Nagar" give "12, Anna Nagar".
    if (a.address.empty()) {
        for (const char* k : {"bnm", "flno", "st", "loc", "dst", "stcd", "pncd"}) {
            const std::string part = field(pradr, k);
            if (part.empty()) continue;
            if (!a.address.empty()) a.address += ", ";
            a.address += part;
        }
    }
    a.pincode = field(pradr, "pncd");
    a.source = kDirectorySource;
    return a;
}

GstinLookup noAnswer(GstinLookupOutcome outcome, std::string detail) {
    GstinLookup l;
    l.outcome = outcome;
    l.detail = std::move(detail);
    return l;
}

}  // namespace

GstinDirectorySettings gstinDirectorySettingsFromEnv() {
    GstinDirectorySettings s;
    s.url = envValue(kGstinUrlEnv);
    s.key = envValue(kGstinKeyEnv);
    return s;
}

std::optional<GstinLookupAnswer> readGstinDirectoryAnswer(const json& body) {
    if (!body.is_object()) return std::nullopt;
    GstinLookupAnswer a;
    // Either name key picks the lookup shape, even when taxpayer keys are present too.
    if (body.contains("legalName") || body.contains("tradeName")) {
        a = fromLookupShape(body);
    } else {
        // A taxpayer record is read under data when data is an object, else from the body itself.
        const json& t = body.contains("data") && body["data"].is_object() ? body["data"] : body;
        if (field(t, "lgnm").empty() && field(t, "tradeNam").empty()) return std::nullopt;
        a = fromTaxpayer(t);
    }
    // A lookup-shape answer with only a trade name ends here, because fromLookupShape does not
    // fall back between the names.
    if (a.legalName.empty()) return std::nullopt;
    return a;
}

std::string gstinFetchFallbackState(std::string_view gstin) {
    static const std::vector<std::pair<std::string_view, const char*>> kStates = {
        {"33", "Tamil Nadu"}, {"27", "Maharashtra"},   {"29", "Karnataka"},
        {"07", "Delhi"},      {"09", "Uttar Pradesh"}, {"19", "West Bengal"},
    };
    // Fewer than two characters cannot hold a state code.
    if (gstin.size() < 2) return {};
    for (const auto& [code, name] : kStates)
        if (gstin.substr(0, 2) == code) return name;
    return {};
}

json gstinFetchJson(const GstinLookup& lookup, std::string_view gstin, bool sellerSide) {
    const bool found = lookup.outcome == GstinLookupOutcome::Found;
    // Any outcome but Found uses an empty answer, so whatever lookup.answer holds is not shown.
    const GstinLookupAnswer a = found ? lookup.answer : GstinLookupAnswer{};
    const std::string name = firstOf({a.legalName, a.tradeName});
    json out = json::object();
    out["found"] = found;
    out["legalName"] = a.legalName;
    out["tradeName"] = a.tradeName;
    out["name"] = name;
    out["state"] = found ? a.state : gstinFetchFallbackState(gstin);
    out["address"] = a.address;
    out["source"] = a.source;
    out["type"] = a.type;
    out["status"] = a.status;
    out["regDate"] = a.regDate;
    out["pincode"] = a.pincode;
    const char* reason = "";
    switch (lookup.outcome) {
        case GstinLookupOutcome::Found: reason = ""; break;
        case GstinLookupOutcome::NotFound: reason = "not_found"; break;
        case GstinLookupOutcome::NotConfigured: reason = "not_configured"; break;
        case GstinLookupOutcome::Unavailable: reason = "unavailable"; break;
    }
    out["reason"] = reason;
    out["detail"] = found ? std::string() : lookup.detail;
    // The name is added only when known: "✅ Buyer details fetched for Acme" or just "✅ Buyer
    // details fetched".
    out["message"] = std::string("✅ ") + (sellerSide ? "Seller" : "Buyer") + " details fetched" +
                     (name.empty() ? std::string() : " for " + name);
    return out;
}

// ---- over HTTP

HttpGstinDirectory::HttpGstinDirectory(GstinDirectorySettings settings) : settings_(std::move(settings)) {
    std::string url = settings_.url;
    if (const size_t q = url.find('?'); q != std::string::npos) {
        query_ = url.substr(q + 1);
        url.erase(q);
    }
    const size_t scheme = url.find("://");
    // The search for the path's slash begins after "://", so the scheme's slashes are not taken
    // for it.
    const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    origin_ = url.substr(0, slash);
    pathPrefix_ = slash == std::string::npos ? "/" : url.substr(slash);
}

GstinLookup HttpGstinDirectory::lookup(const std::string& gstin) const {
    if (!settings_.configured())
        return noAnswer(GstinLookupOutcome::NotConfigured,
                        std::string("GSTIN lookup is not configured on this server (") + kGstinUrlEnv + " is not set).");
    // Only registration-shaped text ever reaches the address.
    bool plain = gstin.size() == 15;
    // Only exactly 15 characters from A-Z and 0-9 pass; lower case is rejected, not converted.
    // Because only letters and digits pass, the GSTIN goes into the query without escaping.
    for (char c : gstin) plain = plain && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    if (!plain) return noAnswer(GstinLookupOutcome::NotFound, "Not a 15-character GSTIN.");

    try {
        httplib::Client cli(origin_);
        if (!cli.is_valid())
            return noAnswer(GstinLookupOutcome::Unavailable, "The GSTIN directory address is not usable.");
        // The one timeout bounds connecting, reading and writing separately.
        cli.set_connection_timeout(settings_.timeoutSeconds);
        cli.set_read_timeout(settings_.timeoutSeconds);
        cli.set_write_timeout(settings_.timeoutSeconds);
        httplib::Headers headers = {{"Accept", "application/json"}, {"User-Agent", "Mozilla/5.0"}};
        if (!settings_.key.empty()) headers.emplace("Authorization", "Bearer " + settings_.key);
        // With the example address above this gives "/api/gstin?v=2&gstin=<GSTIN>"; without a
        // query it gives "/api/gstin?gstin=<GSTIN>".
        const std::string path = pathPrefix_ + "?" + (query_.empty() ? "" : query_ + "&") + "gstin=" + gstin;
        auto res = cli.Get(path, headers);
        // An empty result is a transport failure, and the library's error text goes into the
        // detail.
        if (!res)
            return noAnswer(GstinLookupOutcome::Unavailable,
                            "The GSTIN directory cannot be reached (" + httplib::to_string(res.error()) + ").");
        // Only a 404 means no such registration; every other non-2xx status counts as Unavailable.
        if (res->status == 404)
            return noAnswer(GstinLookupOutcome::NotFound, "The GSTIN directory has no such registration.");
        if (res->status < 200 || res->status > 299)
            return noAnswer(GstinLookupOutcome::Unavailable,
                            "The GSTIN directory answered HTTP " + std::to_string(res->status) + ".");
        json body;
        // The parse has its own try, so a body that is not JSON gets its own message and not the
        // general one below.
        try {
            body = parseJson(res->body);
        } catch (const std::exception&) {
            return noAnswer(GstinLookupOutcome::Unavailable, "The GSTIN directory's answer is not JSON.");
        }
        auto answer = readGstinDirectoryAnswer(body);
        // A 2xx answer that names nobody counts as NotFound, not Unavailable.
        if (!answer) return noAnswer(GstinLookupOutcome::NotFound, "The GSTIN directory has no name for this GSTIN.");
        GstinLookup l;
        l.outcome = GstinLookupOutcome::Found;
        l.answer = std::move(*answer);
        return l;
    } catch (const std::exception& e) {
        return noAnswer(GstinLookupOutcome::Unavailable, std::string("The GSTIN lookup failed: ") + e.what());
    }
}

std::unique_ptr<GstinDirectory> makeGstinDirectory(GstinDirectorySettings settings) {
    return std::make_unique<HttpGstinDirectory>(std::move(settings));
}

}  // namespace kovira::sales
