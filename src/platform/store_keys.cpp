/*
 * Turns the catalogue's logical keys into the physical keys of the local store. storeKey() picks
 * the prefix from the Scope: "firm_" when nobody is signed in, "agent_" plus the owner id in agent
 * mode, "u_" plus the partition segment for roles that own books, and "nobooks_" or "firm_" for
 * other staff. A sub-business read through the KeyReader adds "_b" plus its id. The builders in
 * keys are plain concatenations.
 */
#include "platform/store_keys.hpp"

#include <algorithm>
#include <cctype>

namespace kovira::platform {

namespace keys {

std::string wfMonth(std::string_view yyyyMm) { return "wf_" + std::string(yyyyMm); }

std::string forcePwChange(std::string_view email) { return "force_pw_change_" + std::string(email); }

std::string loginCounter(std::string_view email) {
    std::string k = "login_";
    for (char c : email) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

std::string consentOk(std::string_view email, std::string_view version) {
    return "consent_ok_" + std::string(email) + "_" + std::string(version);
}

std::string userBizReg(std::string_view segment) { return "u_" + std::string(segment) + "_bizreg"; }
std::string userBizActive(std::string_view segment) { return "u_" + std::string(segment) + "_bizactive"; }
std::string agentBizActive(std::string_view clientOwnerId) {
    return "agent_" + std::string(clientOwnerId) + "_bizactive";
}

std::string journalSeqFingerprint(std::string_view ownerId, std::string_view businessId) {
    std::string k = "kova_jseqfp_" + std::string(ownerId);
    // An empty businessId means the main business and gets no "_b" part: owner "42" gives
    // "kova_jseqfp_42".
    if (!businessId.empty()) k += "_b" + std::string(businessId);
    return k;
}

std::string journalPending(std::string_view ownerId) { return "kova_jpend_" + std::string(ownerId); }
std::string firmIms(std::string_view clientSegment) { return "firm_ims_" + std::string(clientSegment); }
std::string staffBizProfile(std::string_view segment) {
    return "staff_" + std::string(segment) + "_biz_profile";
}

}  // namespace keys

using namespace keys;

// isNamespacedKey() relies on this list, and the size 51 in the header must change with it.
const std::array<std::string_view, 51> kNamespacedKeys = {
    kInvSavedList, kCnSavedList, kDnSavedList, kPiSavedList, kPoSavedList, kPcnSavedList, kPdnSavedList,
    kDcSavedList, kEwbList, kEwbIntraLimit, kPartyMaster, kStkItems, kStkMovements, kStkInventoryMode,
    kStkIntegrate, kInvSeq, kCnSeq, kDnSeq, kPiSeq, kPoSeq, kDcSeq, kInvBrandSettings, kInvColor, kWaFooterOff,
    kRecSnapshot, kBizProfile, kRecurringList, kAccJournals, kAccLedgerMap, kKovaPostingMap,
    kKovaItemGroupLedgers, kAccAuditLog, kBrsState, kFaAssets, kFaSettings, kCcProjects, kCcBranches,
    kCcDivisions, kCcConfig, kCcEnabled, kGstRegs, kMultiGstin, kInv194qLiable, kTdsRemittances, kTdsDeductor,
    kGstReconReversed, kWfData, kSubscriptions, kClientList, kAtResolved, kLastBackupAt,
};

// Each entry also appears in kNamespacedKeys; storeKey() consults this list only for staff outside
// agent mode.
const std::array<std::string_view, 28> kClientBookKeys = {
    kInvSavedList, kCnSavedList,  kDnSavedList,     kPoSavedList,  kPiSavedList,  kPartyMaster, kRecSnapshot,
    kInvBrandSettings, kAccJournals, kAccLedgerMap, kAccAuditLog, kBrsState,    kStkItems,    kStkMovements,
    kBizProfile,   kInvSeq,       kCnSeq,           kDnSeq,        kDcSeq,       kPiSeq,       kPoSeq,
    kInvColor,     kDcSavedList,  kEwbList,         kFaAssets,     kFaSettings,  kRecurringList, kSubscriptions,
};

bool isClientBookKey(std::string_view key) {
    return std::find(kClientBookKeys.begin(), kClientBookKeys.end(), key) != kClientBookKeys.end();
}

bool isNamespacedKey(std::string_view key) {
    if (std::find(kNamespacedKeys.begin(), kNamespacedKeys.end(), key) != kNamespacedKeys.end()) return true;
    // "wf_YYYY-MM"
    if (key.size() != 10 || key.substr(0, 3) != "wf_") return false;
    // Only the shape is checked: digits at indexes 3–6 and 8–9 and '-' at 7, so the month's range
    // is not tested and "wf_1234-99" passes.
    for (size_t i = 3; i < 10; ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(key[i])) != 0;
        if (i == 7 ? key[i] != '-' : !digit) return false;
    }
    return true;
}

bool ownsBooks(std::string_view role) { return role == "client" || role == "client_a" || role == "client_b"; }

std::string emailSegment(std::string_view s) {
    // Empty input becomes "default", so emailSegment("") returns "default".
    if (s.empty()) s = "default";
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // ASCII letters and digits are lower-cased and anything else becomes "_": "A.b@C" gives
        // "a_b_c".
        if (c < 0x80) {
            out += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '_';
            ++i;
            continue;
        }
        // One "_" per UTF-16 unit of the character: two for characters beyond the basic plane.
        size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
        // A sequence cut off at the end is clipped to the bytes left, so the loop never reads past
        // s; a clipped four-byte lead then yields a single "_".
        if (i + len > s.size()) len = s.size() - i;
        out += (len == 4) ? "__" : "_";
        i += len;
    }
    return out;
}

std::string emailSegment(const Identity& user) {
    // The name is used only when the e-mail is empty; both empty give "default".
    return emailSegment(!user.email.empty() ? std::string_view(user.email) : std::string_view(user.name));
}

bool isPartitionId(std::string_view id) {
    // Up to 64 characters of hex digits and '-'; anything else sends partitionSegment() to the
    // e-mail segment.
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
    return true;
}

std::string partitionSegment(const Identity& user) {
    if (isPartitionId(user.supabaseUserId)) {
        std::string id = user.supabaseUserId;
        // Lower-cased so that one id in either case maps to one segment.
        for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return id;
    }
    return emailSegment(user);
}

namespace {
std::string businessFrom(const KeyReader& raw, const std::string& key) {
    if (!raw) return {};
    auto v = raw(key);
    // An absent, empty or "default" value all mean the main business and give "".
    if (!v || v->empty() || *v == "default") return {};
    return *v;
}
}  // namespace

std::string activeBusiness(const Scope& scope, const KeyReader& raw) {
    if (!scope.user) return {};
    // Agent mode is tested before the role, so an agent session follows the client's active
    // business and not the user's own.
    if (scope.agentClientOwnerId) return businessFrom(raw, agentBizActive(*scope.agentClientOwnerId));
    if (ownsBooks(scope.user->role)) return businessFrom(raw, userBizActive(partitionSegment(*scope.user)));
    return {};
}

std::string storeKey(const Scope& scope, std::string_view key, const KeyReader& raw) {
    const std::string k(key);
    if (!scope.user) return "firm_" + k;
    if (scope.agentClientOwnerId) {
        const std::string& id = *scope.agentClientOwnerId;
        const std::string biz = businessFrom(raw, agentBizActive(id));
        // Owner "7", active business "3" and key "inv_seq" give "agent_7_b3_inv_seq"; with no
        // business the result is "agent_7_inv_seq".
        return biz.empty() ? "agent_" + id + "_" + k : "agent_" + id + "_b" + biz + "_" + k;
    }
    if (ownsBooks(scope.user->role)) {
        const std::string seg = partitionSegment(*scope.user);
        const std::string biz = businessFrom(raw, userBizActive(seg));
        return biz.empty() ? "u_" + seg + "_" + k : "u_" + seg + "_b" + biz + "_" + k;
    }
    // For staff outside agent mode, client book keys go to "nobooks_" and all other keys to
    // "firm_", the same as when nobody is signed in.
    if (isClientBookKey(key)) return "nobooks_" + k;
    return "firm_" + k;
}

std::optional<std::string> bizProfileKey(const Scope& scope, const KeyReader& raw) {
    if (!scope.user) return std::nullopt;
    if (scope.agentClientOwnerId || ownsBooks(scope.user->role)) return storeKey(scope, kBizProfile, raw);
    // Staff keep their profile under a key of their own that ignores any active business.
    return staffBizProfile(partitionSegment(*scope.user));
}

std::string bizPKey(const Scope& scope, const KeyReader& raw) {
    auto k = bizProfileKey(scope, raw);
    return k ? *k : std::string(kNobodyBizProfile);
}

}  // namespace kovira::platform
