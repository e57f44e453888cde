#pragma once
// GSTIN lookup in a taxpayer directory, behind a small interface: the fetch action of the document forms
// asks it for a registration's name, state and address. The HTTP client is configured from the server's
// environment (never from the page); without settings every lookup answers "not configured".
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace kovira::sales {

// What a directory knows about one registration (the lookup answer's fields).
struct GstinLookupAnswer {
    std::string legalName, tradeName, type, state, status, regDate, address, pincode, source;
};

enum class GstinLookupOutcome {
    Found,          // the directory named the registration
    NotFound,       // it answered, but with no name
    NotConfigured,  // this server has no directory settings
    Unavailable,    // no usable answer: unreachable, timed out, an HTTP error, not JSON
};

struct GstinLookup {
    GstinLookupOutcome outcome = GstinLookupOutcome::NotFound;
    GstinLookupAnswer answer;  // Found only
    std::string detail;        // why there is no answer, in words; "" when found
};

class GstinDirectory {
public:
    virtual ~GstinDirectory() = default;
    // `gstin`: 15 upper-case letters and digits. Never throws.
    virtual GstinLookup lookup(const std::string& gstin) const = 0;
};

inline constexpr const char* kGstinUrlEnv = "KOVIRA_GSTIN_URL";
inline constexpr const char* kGstinKeyEnv = "KOVIRA_GSTIN_KEY";
inline constexpr int kGstinLookupTimeoutSeconds = 8;

struct GstinDirectorySettings {
    std::string url;  // the lookup address, e.g. "https://directory.example/api/gstin"
    std::string key;  // sent as "Authorization: Bearer <key>" when set
    int timeoutSeconds = kGstinLookupTimeoutSeconds;
    bool configured() const { return !url.empty(); }
};
// KOVIRA_GSTIN_URL and KOVIRA_GSTIN_KEY, trimmed; an unset URL leaves the directory unconfigured.
GstinDirectorySettings gstinDirectorySettingsFromEnv();

// GET <url>?gstin=<GSTIN> with "Accept: application/json"; a 404 means the directory has no such
// registration. Each lookup is abandoned after the timeout.
class HttpGstinDirectory final : public GstinDirectory {
public:
    explicit HttpGstinDirectory(GstinDirectorySettings settings);
    GstinLookup lookup(const std::string& gstin) const override;

private:
    GstinDirectorySettings settings_;
    std::string origin_;      // scheme, host and port
    std::string pathPrefix_;  // the rest of the address, without its query
    std::string query_;       // the address's own query, kept in front of the GSTIN
};

std::unique_ptr<GstinDirectory> makeGstinDirectory(GstinDirectorySettings settings);

// A directory's JSON answer read into the lookup answer. Two shapes are understood: the lookup answer
// itself (`legalName`, `tradeName`, `state`, ...) and a taxpayer record (`lgnm`, `tradeNam`, `dty`, `ctb`,
// `stj`, `sts`, `rgdt`, `pradr`), possibly under `data`. nullopt when the answer names nobody: only an
// answer with a legal name counts.
std::optional<GstinLookupAnswer> readGstinDirectoryAnswer(const json& body);

// The state a failed lookup falls back on: six codes only (33, 27, 29, 07, 09, 19); "" for any other.
std::string gstinFetchFallbackState(std::string_view gstin);

// The fetch action's answer for one block of the form: {found, legalName, tradeName, name, state, address,
// source, type, status, regDate, pincode, reason, detail, message}. Without an answer the name is empty
// and the state is the fallback's; `reason` is "", "not_found", "not_configured" or "unavailable".
json gstinFetchJson(const GstinLookup& lookup, std::string_view gstin, bool sellerSide);

}  // namespace kovira::sales
