/*
 * Keeps a session's identity and its list of caught errors, and gives each request store accessors
 * that derive the physical key from the identity in force on every call. Accessors catch every
 * store error, log it, and return a fallback or false. A value get() could not parse is marked
 * unreadable in that request, so a later set() of it is refused and commit() keeps only the keys
 * marked to survive. commit() captures changes for sync before writing, and on failure withdraws
 * success toasts. The purge and clean-up functions route each removal through guarded(), so one
 * failure never stops the rest.
 */
#include "platform/workspace.hpp"

#include <cctype>
#include <cstdio>
#include <typeinfo>

#include "common/dates.hpp"
#include "common/log.hpp"
#include "platform/cloud_sync.hpp"

namespace kovira::platform {

namespace {

// Used by commit() when sync capture or the store commit fails, shown for 15 seconds.
const char* const kStorageFailedToast =
    "Could not save - the server's disk is full or not writable. Your last change is NOT saved. Do not close this tab.";
// Raised by warnLegacyBizProfile() for 9 seconds after a 2.5-second delay, at most once per
// session.
const char* const kLegacyProfileToast =
    "⚠ No business profile is set for this login — reports will be unnamed until you set it in Settings › "
    "Brand & Invoice.";

// A parse error becomes fixed text because its message quotes the input. Any other error gives its
// what(), or the implementation's type name when what() is empty.
std::string messageOf(const std::exception& e) {
    // A parse error quotes the text it read, and stored values may hold sessions and keys.
    if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) return "the stored value is not valid JSON";
    std::string msg = e.what();
    if (!msg.empty()) return msg;
    return typeid(e).name();
}

// Runs one removal of a purge so that a failure never skips the rest.
template <class Fn>
void guarded(RequestContext& ctx, std::string_view where, Fn&& fn) {
    // std::exception and every other thrown type both end in kovaSwallowed(), so nothing leaves
    // guarded() and a caller's loop goes on to its next key.
    try {
        fn();
    } catch (const std::exception& e) {
        ctx.kovaSwallowed(where, e);
    } catch (...) {
        ctx.kovaSwallowed(where, std::current_exception());
    }
}

// Checks only the "YYYY-MM" shape: seven characters, a dash at index 4 and digits elsewhere.
// "2024-07" passes, "2024-7" fails on length, and "2024-13" passes because the month range is not
// checked.
bool isMonth(std::string_view s) {
    if (s.size() != 7 || s[4] != '-') return false;
    for (size_t i = 0; i < 7; ++i)
        if (i != 4 && !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

}  // namespace

// std::logic_error covers DefectError and the standard invalid_argument, out_of_range,
// length_error and domain_error. The JSON library's out_of_range is its own type, so it is listed
// separately. Only these kinds make kovaSwallowed() raise the toast.
bool isDefect(const std::exception& e) {
    return dynamic_cast<const std::logic_error*>(&e) != nullptr ||
           dynamic_cast<const nlohmann::json::type_error*>(&e) != nullptr ||
           dynamic_cast<const nlohmann::json::out_of_range*>(&e) != nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Workspace

void Workspace::setUser(std::optional<Identity> user) {
    // The cloud copy's state belongs to the login it was about.
    sync = SyncState{};
    // Only a sign-out clears agent and audit mode; setting another identity directly keeps both as
    // they were.
    if (!user) {
        scope_.agentClientOwnerId.reset();
        scope_.auditMode = false;
    }
    scope_.user = std::move(user);
}

// The row is stamped with the workspace clock before the lock is taken, so the lock is held only
// for the push.
void Workspace::recordSwallowed(std::string where, std::string msg) {
    json row = {{"where", std::move(where)}, {"msg", std::move(msg)}, {"at", isoTimestamp(clock_->nowMs())}};
    std::lock_guard lk(swallowedMu_);
    swallowed_.push_back(std::move(row));
}

// The rows are copied under the lock, so callers iterate without holding it.
json Workspace::swallowedList() const {
    std::lock_guard lk(swallowedMu_);
    json a = json::array();
    for (const auto& r : swallowed_) a.push_back(r);
    return a;
}

// ---------------------------------------------------------------------------------------------------------
// Keys

std::string RequestContext::storeKey(std::string_view key) const {
    // Key derivation may read stored values, and it reads them through this request's txn.
    return platform::storeKey(ws.scope(), key, rawReader());
}

std::string RequestContext::browserKey(std::string_view key) const {
    // Without a browser id, the key is used as it is. With id "ab12", "theme" becomes
    // "br_ab12_theme".
    if (ws.browserId().empty()) return std::string(key);
    return "br_" + ws.browserId() + "_" + std::string(key);
}

KeyReader RequestContext::rawReader() const {
    // The reader holds a pointer to this context's txn, so it must not be used after the request
    // ends.
    const StoreTxn* t = &txn;
    return [t](std::string_view k) { return t->get(k); };
}

// ---------------------------------------------------------------------------------------------------------
// JSON accessors

json RequestContext::get(std::string_view key, const json& fallback) const {
    // pk is declared outside the try so the log line can name it; it is empty when storeKey()
    // itself threw.
    std::string pk;
    try {
        pk = storeKey(key);
        // A key stored as a list comes back as an array without parsing.
        if (txn.isList(pk)) return txn.getList(pk);
        auto text = txn.get(pk);
        if (!text) return fallback;
        // A parse failure records the physical key before rethrowing. The outer catch then logs it
        // and returns the fallback, while later set() calls on this key are blocked.
        try {
            return parseJson(*text);
        } catch (const std::exception&) {
            unreadable_.insert(pk);
            throw;
        }
    } catch (const std::exception& e) {
        logLine("[safeStore] get " + pk + " failed: " + messageOf(e));
        return fallback;
    }
}

bool RequestContext::set(std::string_view key, const json& value) {
    std::string pk;
    try {
        pk = storeKey(key);
        // Only the first refusal of a request sets the message shown by commit(); later ones are
        // only logged. The audit log key gets its own wording.
        if (unreadable_.count(pk)) {
            logLine("[safeStore] set " + pk + " refused: the stored value could not be read and is kept");
            if (refusal_.empty())
                refusal_ = (key == keys::kAccAuditLog ? std::string("The books' audit log")
                                                       : "The stored value \"" + std::string(key) + "\"") +
                           " on the server cannot be read, so it was kept as it is. Your last change is NOT saved. "
                           "Tell support.";
            return false;
        }
        // An array goes to list storage only when the key is already stored as a list; anything
        // else is stored as JSON text, so the existing storage kind decides.
        if (value.is_array() && txn.isList(pk)) txn.setList(pk, value);
        else txn.set(pk, jsonText(value));
        return true;
    } catch (const std::exception& e) {
        logLine("[safeStore] set " + pk + " failed: " + messageOf(e));
        return false;
    }
}

bool RequestContext::remove(std::string_view key) {
    try {
        // Removing a key does not clear its unreadable mark, so a later set() of it in this
        // request is still refused.
        txn.remove(storeKey(key));
        return true;
    } catch (const std::exception& e) {
        logLine("[safeStore] remove failed: " + messageOf(e));
        return false;
    }
}

json RequestContext::getList(std::string_view key) const {
    try {
        return txn.getList(storeKey(key));
    } catch (const std::exception& e) {
        logLine("[safeStore] getList failed: " + messageOf(e));
        return json::array();
    }
}

bool RequestContext::setList(std::string_view key, const json& arr) {
    try {
        // A non-array value stores an empty list, so the key stays a list.
        txn.setList(storeKey(key), arr.is_array() ? arr : json::array());
        return true;
    } catch (const std::exception& e) {
        logLine("[safeStore] setList failed: " + messageOf(e));
        return false;
    }
}

std::optional<json> RequestContext::listGet(std::string_view key, std::string_view id) const {
    try {
        return txn.listGet(storeKey(key), id);
    } catch (const std::exception& e) {
        logLine("[safeStore] listGet failed: " + messageOf(e));
        return std::nullopt;
    }
}

std::vector<json> RequestContext::listWithText(std::string_view key, const std::vector<std::string>& fields,
                                              std::string_view value) const {
    try {
        return txn.listWithText(storeKey(key), fields, value);
    } catch (const std::exception& e) {
        logLine("[safeStore] listWithText failed: " + messageOf(e));
        return {};
    }
}

bool RequestContext::listUpsert(std::string_view key, const json& record, bool atFront) {
    try {
        txn.listUpsert(storeKey(key), record, atFront);
        return true;
    } catch (const std::exception& e) {
        logLine("[safeStore] listUpsert failed: " + messageOf(e));
        return false;
    }
}

bool RequestContext::listRemove(std::string_view key, std::string_view id) {
    try {
        // Returns the txn's answer, so false means either that the id was absent or that the
        // removal failed.
        return txn.listRemove(storeKey(key), id);
    } catch (const std::exception& e) {
        logLine("[safeStore] listRemove failed: " + messageOf(e));
        return false;
    }
}

size_t RequestContext::listSize(std::string_view key) const {
    try {
        return txn.listSize(storeKey(key));
    } catch (const std::exception& e) {
        logLine("[safeStore] listSize failed: " + messageOf(e));
        return 0;
    }
}

std::optional<std::string> RequestContext::getText(std::string_view key) const {
    try {
        return txn.get(storeKey(key));
    } catch (const std::exception& e) {
        logLine("[safeStore] getText failed: " + messageOf(e));
        return std::nullopt;
    }
}

bool RequestContext::setText(std::string_view key, std::string value) {
    try {
        txn.set(storeKey(key), std::move(value));
        return true;
    } catch (const std::exception& e) {
        logLine("[safeStore] setText failed: " + messageOf(e));
        return false;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Business profile

std::optional<std::string> RequestContext::bizProfileKey() const {
    // nullopt means there is no profile key to read, and readBizProfile() then gives {}.
    return platform::bizProfileKey(ws.scope(), rawReader());
}

// Unlike bizProfileKey(), this always yields a key to write to.
std::string RequestContext::bizPKey() const { return platform::bizPKey(ws.scope(), rawReader()); }

json RequestContext::readBizProfile() const {
    try {
        auto k = bizProfileKey();
        if (!k) return json::object();
        auto text = txn.get(*k);
        if (!text) return json::object();
        // A stored profile that parses but is not an object reads as {}.
        json p = parseJson(*text);
        return p.is_object() ? p : json::object();
    } catch (const std::exception& e) {
        logLine("[safeStore] business profile unreadable: " + messageOf(e));
        return json::object();
    }
}

bool RequestContext::writeBizProfile(const json& profile) {
    try {
        txn.set(bizPKey(), jsonText(profile));
        return true;
    } catch (const std::exception& e) {
        logLine("[safeStore] business profile not written: " + messageOf(e));
        return false;
    }
}

bool RequestContext::bizRestoreProfile(const json& profile) {
    const auto& user = ws.user();
    // The profile is taken only by a signed-in user who is in agent mode or whose role owns books;
    // otherwise nothing is written.
    if (!user || !(ws.agentMode() || ownsBooks(user->role))) return false;
    return writeBizProfile(profile);
}

bool RequestContext::warnLegacyBizProfile() {
    // The warning fires only when the shared legacy key is stored, this login's own profile key is
    // missing or unstored, and no warning was given yet. The flag is set before the toast, so it
    // fires once per session.
    if (!ws.user() || ws.legacyProfileWarned()) return false;
    if (!txn.contains(keys::kFirmBizProfileLegacy)) return false;
    auto k = bizProfileKey();
    if (k && txn.contains(*k)) return false;
    ws.setLegacyProfileWarned();
    logLine("[biz-profile] the shared key \"firm_biz_profile\" is ignored and this login has no business "
            "profile of its own");
    effects.add({{"kind", "toast"}, {"text", kLegacyProfileToast}, {"ms", 9000}, {"type", "warn"},
                 {"delayMs", 2500}});
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Swallowed errors

void RequestContext::kovaSwallowed(std::string_view where, const std::exception& e) {
    // Every caught error is logged and kept in the session list. Only a defect adds a 12-second
    // error toast.
    const std::string msg = messageOf(e);
    logLine("[swallowed] " + std::string(where) + " -> " + msg);
    ws.recordSwallowed(std::string(where), msg);
    if (isDefect(e))
        effects.toast("Internal error at " + std::string(where) + ": " + msg +
                          " - something did not happen. Tell support.",
                      12000, "error");
}

void RequestContext::kovaSwallowed(std::string_view where, std::exception_ptr e) {
    // A null pointer is ignored. Rethrowing recovers the std::exception, if there is one, so it
    // takes the path above. Any other thrown type is recorded as "unknown error" without a toast.
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        kovaSwallowed(where, ex);
    } catch (...) {
        const std::string msg = "unknown error";
        logLine("[swallowed] " + std::string(where) + " -> " + msg);
        ws.recordSwallowed(std::string(where), msg);
    }
}

json RequestContext::kovaSwallowedList() const {
    // Each row is logged as "at  where  msg"; an empty list logs a single line instead.
    json rows = ws.swallowedList();
    if (rows.empty()) {
        logLine("Nothing failed silently this session.");
    } else {
        for (const auto& r : rows)
            logLine(r["at"].get<std::string>() + "  " + r["where"].get<std::string>() + "  " +
                    r["msg"].get<std::string>());
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------------------
// Commit

bool RequestContext::commit() {
    // Only what must survive any refusal goes on after a write over an unreadable value was refused.
    const bool refusedWrite = !refusal_.empty();
    // Dropping the refused request's writes before capture keeps sync from queueing changes that
    // will not be stored.
    if (refusedWrite) txn.retainOnly(keepOnRefusal_);
    try {
        // A capture failure discards the whole txn, so no change is stored without its outbox
        // entry.
        sync::captureChanges(*this);
    } catch (const std::exception& e) {
        // Without its outbox entry a change would never reach the backend: nothing of it is stored.
        kovaSwallowed("sync/capture", e);
        txn.discard();
        commitFailed_ = true;
        effects.toast(kStorageFailedToast, 15000, "error");
        return false;
    }
    CommitResult r = txn.commit();
    // Success toasts announced something that is now not stored, so they are removed from this
    // answer's effects.
    auto withdrawSuccess = [this] {
        std::erase_if(effects.list, [](const json& e) {
            return e.value("kind", "") == "toast" && e.value("type", "") == "success";
        });
    };
    // Storage worked but a write was refused. The answer shows the refusal text instead of the
    // storage toast and still reports failure.
    if (r.ok && refusedWrite) {
        commitFailed_ = true;
        withdrawSuccess();
        effects.toast(refusal_, 15000, "error");
        return false;
    }
    if (r.ok) {
        // Only a commit that wrote something clears the pending overlay, so a later run of
        // failures can raise it again.
        if (!r.writes.empty()) ws.setReloadOverlayPending(false);
        return true;
    }
    commitFailed_ = true;
    // Keys and lengths only: values may hold sessions and keys.
    std::string line = "[storage] WRITE FAILED";
    // The log line lists each write as key, kind and length in bytes, then the store's error.
    for (const auto& w : r.writes) line += " " + w.key + " (" + w.kind + ", " + std::to_string(w.length) + " bytes)";
    line += ": " + r.error;
    logLine(line);

    withdrawSuccess();
    effects.toast(kStorageFailedToast, 15000, "error");
    // Example: a first failure with streak 1 shows only the toast, and a second with streak 2
    // raises the overlay. A third, before any clean commit with writes, shows only the toast
    // because the overlay is still pending.
    if ((r.failureStreak >= 2 || r.reopenFailed) && !ws.reloadOverlayPending()) {
        ws.setReloadOverlayPending(true);
        logLine("[storage] Storage needs a reload: The local database connection was interrupted, so the most "
                "recent change may not have been saved to this device.");
        effects.overlay("Storage needs a reload",
                        "The local database connection was interrupted, so the most recent change may not have "
                        "been saved to this device.",
                        "Your data is safe in the cloud — reload to reconnect and restore your books.", "Reload now",
                        true);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// Purges

bool keptAtStaffSignOut(std::string_view key) {
    using namespace keys;
    // Matches whole keys. "firm_wf_data" is listed on its own because "data" is not a month.
    if (key == kFirmAuditLog || key == kFirmWorkflowData || key == kFirmErpErrors) return true;
    if (key == "firm_wf_data") return true;
    if (key.starts_with("firm_ims_") || key.starts_with("firm_gstr1_filed_") || key.starts_with("firm_arn_"))
        return true;
    // "firm_wf_" is 8 characters, so substr(8) is the month part. "firm_wf_2024-07" is kept;
    // "firm_wf_2024-07_x" is not, because its rest is longer than 7.
    return key.starts_with("firm_wf_") && isMonth(key.substr(8));
}

// "bizreg", "bizactive" and namespaced keys count as the login's own keys. Otherwise the rest must
// be "b" + id + "_" + key.
bool isOwnUserKeyRest(std::string_view rest) {
    if (rest == "bizreg" || rest == "bizactive" || isNamespacedKey(rest)) return true;
    // "b" + business id + "_" + key. Business ids are letters and digits with a capital letter; segments
    // are lower case, so such a rest cannot belong to a login whose segment extends this one.
    if (rest.size() < 3 || rest[0] != 'b') return false;
    const size_t us = rest.find('_', 1);
    // us == 1 means "b_…", an empty business id, which is rejected.
    if (us == std::string_view::npos || us == 1) return false;
    const std::string_view id = rest.substr(1, us - 1);
    bool capital = false;
    for (char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
        if (std::isupper(static_cast<unsigned char>(c))) capital = true;
    }
    // Example: "bAcme1_x" has id "Acme1", which holds a capital, and passes if "x" is a namespaced
    // key. "bacme_x" fails for lack of a capital.
    return capital && isNamespacedKey(rest.substr(us + 1));
}

void purgeAccountingCache(RequestContext& ctx, bool lazyJournals) {
    // In lazy mode "acc_journals" is kept, since it may hold posts the server has not confirmed.
    if (!lazyJournals)
        guarded(ctx, "purge/acc_journals", [&] { ctx.remove(keys::kAccJournals); });
    guarded(ctx, "purge/acc_ledger_map", [&] { ctx.remove(keys::kAccLedgerMap); });
    guarded(ctx, "purge/acc_audit_log", [&] { ctx.remove(keys::kAccAuditLog); });
}

void purgeUserLocalData(RequestContext& ctx) {
    const auto& user = ctx.ws.user();
    // The branch follows ws.user() at call time. With nobody signed in, the staff branch runs and
    // removes the "firm_" keys. The loops remove physical keys through the txn directly, because
    // keysWithPrefix() returns physical keys.
    if (user && ownsBooks(user->role)) {
        const std::string prefix = "u_" + partitionSegment(*user) + "_";
        for (const auto& k : ctx.txn.keysWithPrefix(prefix)) {
            if (!isOwnUserKeyRest(std::string_view(k).substr(prefix.size()))) continue;
            guarded(ctx, "purge/user", [&] { ctx.txn.remove(k); });
        }
    } else {
        for (const auto& k : ctx.txn.keysWithPrefix("firm_")) {
            if (keptAtStaffSignOut(k)) continue;
            guarded(ctx, "purge/firm", [&] { ctx.txn.remove(k); });
        }
    }
    // Agent keys are removed whichever branch ran.
    for (const auto& k : ctx.txn.keysWithPrefix("agent_"))
        guarded(ctx, "purge/agent", [&] { ctx.txn.remove(k); });
}

void scrubLocalCredentials(RequestContext& ctx) {
    // A parse error in the users map is reported by guarded() and leaves the map as stored.
    for (const auto& k : ctx.txn.keysWithPrefix(keys::kClientBackupPrefix))
        guarded(ctx, "scrub/client_backup", [&] { ctx.txn.remove(k); });
    guarded(ctx, "scrub/USER_DB", [&] {
        auto text = ctx.txn.get(ctx.browserKey(keys::kUsers));
        if (!text) return;
        json users = parseJson(*text);
        bool changed = false;
        // Any password field that differs from the marker is overwritten. The map is rewritten
        // only when something changed, so a scrubbed map causes no write.
        auto scrub = [&](json& u) {
            if (!u.is_object()) return;
            auto it = u.find("password");
            if (it != u.end() && *it != "SUPABASE") {
                *it = "SUPABASE";
                changed = true;
            }
        };
        if (users.is_object() || users.is_array())
            for (auto& u : users) scrub(u);
        if (changed) ctx.txn.set(ctx.browserKey(keys::kUsers), jsonText(users));
    });
    // These two keys are removed on every load, whether or not they exist.
    guarded(ctx, "scrub/jb_bin_id", [&] { ctx.txn.remove(keys::kJbBinId); });
    guarded(ctx, "scrub/jb_api_key", [&] { ctx.txn.remove(keys::kJbApiKey); });
}

void runOneTimeCleanups(RequestContext& ctx) {
    // An absent mark also differs from "1". The mark is set even when the guarded removal failed,
    // so the clean-up is never retried.
    if (ctx.txn.get(keys::kFirmLeakPurgedMark) != "1") {
        guarded(ctx, "cleanup/firm_compliance_filings", [&] { ctx.txn.remove(keys::kFirmComplianceFilings); });
        ctx.txn.set(keys::kFirmLeakPurgedMark, "1");
    }
    if (ctx.txn.get(keys::kBizIdMark) != "1") {
        for (const auto& k : ctx.txn.keysWithPrefix("staff_")) {
            // "staff_" (6 characters) plus "_biz_profile" (12 characters) is 18, so only keys with
            // something between them, such as "staff_X_biz_profile" (19), are removed.
            if (!std::string_view(k).ends_with("_biz_profile") || k.size() <= 18) continue;
            guarded(ctx, "cleanup/staff_biz_profile", [&] { ctx.txn.remove(k); });
        }
        ctx.txn.set(keys::kBizIdMark, "1");
    }
}

void signOutPurgeSessionOnly(RequestContext& ctx, const std::function<void()>& clearUsersMap) {
    using namespace keys;
    // These keys are per browser and are removed through browserKey(); the users map entry is
    // reported as "logout/USER_DB".
    const std::string_view browserKeys[] = {kAuthSession, kSessionStart, kCurrentUser, kUsers};
    for (auto k : browserKeys)
        guarded(ctx, k == kUsers ? "logout/USER_DB" : "logout/" + std::string(k),
                [&] { ctx.txn.remove(ctx.browserKey(k)); });
    const std::string_view firmCaches[] = {kFirmClientList, kFirmClientDeleted, kFirmComplianceFilings};
    // The practice caches are removed by their raw keys.
    for (auto k : firmCaches) guarded(ctx, "logout/" + std::string(k), [&] { ctx.txn.remove(k); });
    // The in-memory users map is cleared last, and only when a callback was given.
    if (clearUsersMap) guarded(ctx, "logout/USER_DB", clearUsersMap);
}

void signOutPurge(RequestContext& ctx, bool lazyJournals, const std::function<void()>& clearUsersMap) {
    // purgeUserLocalData() chooses what to remove from ws.user(), so this must run while the
    // signing-out identity is still set. With no user, a client's "u_" keys are kept and the
    // "firm_" keys are removed instead.
    signOutPurgeSessionOnly(ctx, clearUsersMap);
    purgeAccountingCache(ctx, lazyJournals);
    purgeUserLocalData(ctx);
}

}  // namespace kovira::platform
