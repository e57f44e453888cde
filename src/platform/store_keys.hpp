#pragma once
// The catalogue of local-store keys, and the rule that turns a logical key into the physical key of the
// identity and business in force. Nothing else in the program spells these key literals.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kovira::platform {

// ---------------------------------------------------------------------------------------------------------
// Namespaced keys: always passed through storeKey().
namespace keys {
inline constexpr std::string_view kInvSavedList = "inv_saved_list";
inline constexpr std::string_view kCnSavedList = "cn_saved_list";
inline constexpr std::string_view kDnSavedList = "dn_saved_list";
inline constexpr std::string_view kPiSavedList = "pi_saved_list";
inline constexpr std::string_view kPoSavedList = "po_saved_list";
inline constexpr std::string_view kPcnSavedList = "pcn_saved_list";
inline constexpr std::string_view kPdnSavedList = "pdn_saved_list";
inline constexpr std::string_view kDcSavedList = "dc_saved_list";
inline constexpr std::string_view kEwbList = "ewb_list";
inline constexpr std::string_view kEwbIntraLimit = "ewb_intra_limit";
inline constexpr std::string_view kPartyMaster = "party_master";
inline constexpr std::string_view kStkItems = "stk_items";
inline constexpr std::string_view kStkMovements = "stk_movements";
inline constexpr std::string_view kStkInventoryMode = "stk_inventory_mode";
inline constexpr std::string_view kStkIntegrate = "stk_integrate";
inline constexpr std::string_view kInvSeq = "inv_seq";
inline constexpr std::string_view kCnSeq = "cn_seq";
inline constexpr std::string_view kDnSeq = "dn_seq";
inline constexpr std::string_view kPiSeq = "pi_seq";
inline constexpr std::string_view kPoSeq = "po_seq";
inline constexpr std::string_view kDcSeq = "dc_seq";
inline constexpr std::string_view kInvBrandSettings = "inv_brand_settings";
inline constexpr std::string_view kInvColor = "inv_color";
inline constexpr std::string_view kWaFooterOff = "wa_footer_off";
inline constexpr std::string_view kRecSnapshot = "rec_snapshot";
inline constexpr std::string_view kBizProfile = "biz_profile";  // only through bizProfileKey()
inline constexpr std::string_view kRecurringList = "recurring_list";
inline constexpr std::string_view kAccJournals = "acc_journals";
inline constexpr std::string_view kAccLedgerMap = "acc_ledger_map";
inline constexpr std::string_view kKovaPostingMap = "kova_posting_map";
inline constexpr std::string_view kKovaItemGroupLedgers = "kova_item_group_ledgers";
inline constexpr std::string_view kAccAuditLog = "acc_audit_log";
inline constexpr std::string_view kBrsState = "brs_state";
inline constexpr std::string_view kFaAssets = "fa_assets";
inline constexpr std::string_view kFaSettings = "fa_settings";
inline constexpr std::string_view kCcProjects = "cc_projects";
inline constexpr std::string_view kCcBranches = "cc_branches";
inline constexpr std::string_view kCcDivisions = "cc_divisions";
inline constexpr std::string_view kCcConfig = "cc_config";
inline constexpr std::string_view kCcEnabled = "cc_enabled";
inline constexpr std::string_view kGstRegs = "gst_regs";
inline constexpr std::string_view kMultiGstin = "multi_gstin";
inline constexpr std::string_view kInv194qLiable = "inv_194q_liable";
inline constexpr std::string_view kTdsRemittances = "tds_remittances";
inline constexpr std::string_view kTdsDeductor = "tds_deductor";
inline constexpr std::string_view kGstReconReversed = "gst_recon_reversed";
inline constexpr std::string_view kWfData = "wf_data";
inline constexpr std::string_view kSubscriptions = "subscriptions";
inline constexpr std::string_view kClientList = "client_list";
inline constexpr std::string_view kAtResolved = "at_resolved";
inline constexpr std::string_view kLastBackupAt = "last_backup_at";
// Per-month workflow marks: "wf_" + "YYYY-MM".
std::string wfMonth(std::string_view yyyyMm);

// ---------------------------------------------------------------------------------------------------------
// Keys outside the namespaces: the same for every identity (never passed through storeKey()).
inline constexpr std::string_view kCurrentUser = "kovira_currentUser";
inline constexpr std::string_view kUsers = "kovira_users";
inline constexpr std::string_view kUserDeleted = "kovira_user_deleted";
inline constexpr std::string_view kAuthSession = "kovira-supabase-auth";
inline constexpr std::string_view kSessionStart = "kova_session_start";
inline constexpr std::string_view kTabLock = "kova_tab_lock";
inline constexpr std::string_view kSid = "kova_sid";  // per-tab session store
inline constexpr std::string_view kClientGroups = "kova_client_groups";
inline constexpr std::string_view kStorageMode = "kova_storage_mode";
inline constexpr std::string_view kJournalServerWrite = "kova_journal_server_write";
inline constexpr std::string_view kLazyHydrate = "kova_lazy_hydrate";
inline constexpr std::string_view kQueryMode = "kova_query_mode";
inline constexpr std::string_view kBigClientThreshold = "kova_bigclient_threshold";
inline constexpr std::string_view kBlobJournalsCut = "kova_blob_journals_cut";
inline constexpr std::string_view kP1Device = "kova_p1_device";
inline constexpr std::string_view kP1Journals = "kova_p1_journals";
inline constexpr std::string_view kP1Docs = "kova_p1_docs";
inline constexpr std::string_view kTheme = "kova_theme";
inline constexpr std::string_view kFirmClientList = "firm_client_list";
inline constexpr std::string_view kFirmClientDeleted = "firm_client_deleted";
inline constexpr std::string_view kFirmComplianceFilings = "firm_compliance_filings";
inline constexpr std::string_view kFirmWorkflowData = "firm_workflow_data";
inline constexpr std::string_view kFirmErpErrors = "firm_erp_errors";
inline constexpr std::string_view kFirmInvColor = "firm_inv_color";
inline constexpr std::string_view kFirmAuditLog = "firm_audit_log";
inline constexpr std::string_view kFirmBizProfileLegacy = "firm_biz_profile";  // never read
inline constexpr std::string_view kEjsService = "ejs_service";
inline constexpr std::string_view kEjsTemplate = "ejs_template";
inline constexpr std::string_view kEjsPubkey = "ejs_pubkey";
inline constexpr std::string_view kTarviApiKey = "tarvi_api_key";
inline constexpr std::string_view kTarviApiKeyB64 = "tarvi_api_key_b64";
inline constexpr std::string_view kTarviServerKey = "tarvi_server_key";
inline constexpr std::string_view kAccPlFmt = "acc_pl_fmt";
inline constexpr std::string_view kAccBsFmt = "acc_bs_fmt";
inline constexpr std::string_view kBsLearnMap = "bs_learn_map";
inline constexpr std::string_view kFirmLeakPurgedMark = "kova_firm_leak_purged_v258";
inline constexpr std::string_view kBizIdMark = "kova_bizid_v385";
// Leftovers of earlier versions that the start-up scrub removes.
inline constexpr std::string_view kClientBackupPrefix = "client_backup_";
inline constexpr std::string_view kJbBinId = "jb_bin_id";
inline constexpr std::string_view kJbApiKey = "jb_api_key";
// The dead key that business-profile writes reach when nobody is signed in.
inline constexpr std::string_view kNobodyBizProfile = "_nobody_biz_profile";

std::string forcePwChange(std::string_view email);                      // "force_pw_change_" + e-mail
std::string loginCounter(std::string_view email);                       // "login_" + lower-case e-mail
std::string consentOk(std::string_view email, std::string_view version);  // "consent_ok_" + e-mail + "_" + version
std::string userBizReg(std::string_view segment);                       // "u_" + segment + "_bizreg"
std::string userBizActive(std::string_view segment);                    // "u_" + segment + "_bizactive"
std::string agentBizActive(std::string_view clientOwnerId);             // "agent_" + id + "_bizactive"
// "kova_jseqfp_" + owner, plus "_b" + business when a sub-business is meant.
std::string journalSeqFingerprint(std::string_view ownerId, std::string_view businessId = {});
std::string journalPending(std::string_view ownerId);                   // "kova_jpend_" + owner
std::string firmIms(std::string_view clientSegment);                    // "firm_ims_" + client segment
std::string staffBizProfile(std::string_view segment);                  // "staff_" + segment + "_biz_profile"
}  // namespace keys

// Every namespaced key of the catalogue ("wf_" + month is matched by isNamespacedKey()).
extern const std::array<std::string_view, 51> kNamespacedKeys;
// The books of a client that staff outside agent mode may not use: they resolve to "nobooks_".
extern const std::array<std::string_view, 28> kClientBookKeys;

bool isClientBookKey(std::string_view key);
// A catalogue key, or "wf_" followed by a "YYYY-MM" month.
bool isNamespacedKey(std::string_view key);

// ---------------------------------------------------------------------------------------------------------
// Who is signed in and what is open.
struct Identity {
    std::string email;
    std::string name;
    std::string role;
    std::string supabaseUserId;
};

struct Scope {
    std::optional<Identity> user;                   // nobody signed in when empty
    std::optional<std::string> agentClientOwnerId;  // agent mode: the client's owner id
    bool auditMode = false;                         // read-only session; does not change the namespace
};

// Roles that keep books of their own in the local store.
bool ownsBooks(std::string_view role);

// Reads an unnamespaced key (the active-business keys); absent gives nullopt.
using KeyReader = std::function<std::optional<std::string>(std::string_view)>;

// The e-mail segment: the e-mail, else the name, else "default", with every character outside A-Z, a-z
// and 0-9 turned into "_" (one per UTF-16 unit, as the keys were first made), then lower-cased.
std::string emailSegment(const Identity& user);
std::string emailSegment(std::string_view emailOrName);

// The segment of a login's own keys ("u_" + segment + "_"): its immutable user id, so that no e-mail text
// can reach another login's books. Only an identity without an id (none is signed in to a backend) falls
// back to the e-mail segment.
std::string partitionSegment(const Identity& user);
bool isPartitionId(std::string_view id);

// The sub-business in force ("" for the main business).
std::string activeBusiness(const Scope& scope, const KeyReader& raw);

std::string storeKey(const Scope& scope, std::string_view key, const KeyReader& raw);
// The physical key of the business profile, or nullopt when nobody is signed in.
std::optional<std::string> bizProfileKey(const Scope& scope, const KeyReader& raw);
// As bizProfileKey(), with the dead key "_nobody_biz_profile" in place of nullopt.
std::string bizPKey(const Scope& scope, const KeyReader& raw);

}  // namespace kovira::platform
