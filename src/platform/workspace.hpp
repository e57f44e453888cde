#pragma once
// The workspace of one signed-in browser session, and the context of one request inside it.
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "platform/effects.hpp"
#include "platform/local_store.hpp"
#include "platform/store_keys.hpp"

namespace kovira::books {
class JournalServer;
}

namespace kovira::platform {

// A programming error rather than a condition of the outside world. Defects are std::logic_error and its
// family, plus the JSON library's type and out-of-range errors; only they raise the "Internal error" toast.
class DefectError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};
bool isDefect(const std::exception& e);

// The signed-in session's life (session_guard.cpp): read and written with the workspace locked.
struct SessionGuardState {
    int64_t identityEpoch = 0;   // bumped by every sign-in and sign-out
    int64_t windowStartMs = 0;   // 0: no window
    std::string claimId;         // this workspace's id in the user's session row
    std::string claimState = "none";  // "claimed", "conflict" or "none"
    json claimExisting;          // the other session of a conflict {ip, device, since}
    int64_t lastTouchMs = 0;
    int64_t lastPollMs = 0;
    std::string tabHolder;       // the tab that holds the books
    int64_t tabBeatMs = 0;
    std::string userAgent;       // of the latest request, for the session row
    std::string address;
    int64_t rightsReadMs = 0;    // when a client's own rights were last read from the backend
};

// Where the cloud copy of the signed-in login's books stands (cloud_sync.cpp).
struct SyncState {
    std::string state = "ready";  // ready, ok, pending, failed, blocked, skipped
    std::string detail;
    std::string lastOkAt;
    bool forceNext = false;    // the next push passes the write guard once
    bool applying = false;     // a pull from the backend is writing: not a change to send back
    int64_t lastSnapshotMs = 0;
    bool sentSinceSnapshot = false;  // a push carried changes since the last version was written
    int64_t lastTryMs = 0;           // the last push tried by the watch (a failed one is retried)
    std::string blockedAt;           // the newest outbox stamp when the guard refused
};

class AuthGateway;

class Workspace {
public:
    Workspace() = default;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // Held by the server while one request of this workspace runs, so requests run one at a time.
    std::mutex& mutex() { return mu_; }

    // The identity in force. Read on every call by storeKey(); never taken from a request body.
    const Scope& scope() const { return scope_; }
    const std::optional<Identity>& user() const { return scope_.user; }
    // Signing out (nullopt) also leaves agent and audit mode.
    void setUser(std::optional<Identity> user);
    bool agentMode() const { return scope_.agentClientOwnerId.has_value(); }
    void enterAgentMode(std::string clientOwnerId) { scope_.agentClientOwnerId = std::move(clientOwnerId); }
    void exitAgentMode() { scope_.agentClientOwnerId.reset(); }
    bool auditMode() const { return scope_.auditMode; }
    void setAuditMode(bool on) { scope_.auditMode = on; }

    // Errors caught so the session keeps running: rows {where, msg, at}.
    void recordSwallowed(std::string where, std::string msg);
    json swallowedList() const;

    // The reload overlay was raised and no clean commit has happened since.
    bool reloadOverlayPending() const { return reloadOverlayPending_; }
    void setReloadOverlayPending(bool v) { reloadOverlayPending_ = v; }
    // The legacy shared business profile warning is given once per session.
    bool legacyProfileWarned() const { return legacyProfileWarned_; }
    void setLegacyProfileWarned() { legacyProfileWarned_ = true; }

    // The browser this workspace serves (a long-lived id of its own cookie); "" when unknown. The keys the
    // page once kept per browser (theme, failed sign-ins, users map, current user) live under it.
    const std::string& browserId() const { return browserId_; }
    void setBrowserId(std::string id) { browserId_ = std::move(id); }

    const Clock& clock() const { return *clock_; }
    void setClock(const Clock& clock) { clock_ = &clock; }

    SessionGuardState guard;
    SyncState sync;
    AuthGateway* auth = nullptr;  // the server's link to the backend, when it has one
    // Where e-mails wait when no mail server is configured (one .eml file per message).
    std::filesystem::path outboxDir = std::filesystem::path("kovira-data") / "outbox";

    // Where the books' posts are confirmed: the server's write-through to the backend's journal table,
    // else this store alone (platform/journal_server.hpp). `s` must outlive the workspace; null restores
    // the local one.
    books::JournalServer& journalServer() const;
    void setJournalServer(books::JournalServer* s) { journalServer_ = s; }

private:
    std::mutex mu_;
    Scope scope_;
    mutable std::mutex swallowedMu_;  // timers may report outside a request
    std::vector<json> swallowed_;
    bool reloadOverlayPending_ = false;
    bool legacyProfileWarned_ = false;
    const Clock* clock_ = &systemClock();
    std::string browserId_;
    books::JournalServer* journalServer_ = nullptr;
};

// One request: the workspace (locked by the caller), the request's store txn and the effects of the answer.
// The caller runs the handler, then commit(), then sends the answer with `effects`.
class HeldBooks;

class RequestContext {
public:
    RequestContext(Workspace& ws, LocalStore& store) : ws(ws), txn(store.begin()) {}

    Workspace& ws;
    StoreTxn txn;
    Effects effects;
    // The writes of this request come from the backend (a pull) or clear a local copy the backend holds:
    // they are not changes to send to it.
    bool syncQuiet = false;
    // The book locks of a writing request (none for a read): a handler that comes to write another login's
    // books (a sign-in) takes that book's lock through it before it reads them.
    HeldBooks* books = nullptr;

    // The physical key of a logical key for the identity and business in force (derived on every call).
    std::string storeKey(std::string_view key) const;
    // The physical key of a key kept per browser ("br_" + browser id + "_" + key).
    std::string browserKey(std::string_view key) const;
    // Reads an unnamespaced key through this request's txn.
    KeyReader rawReader() const;

    // JSON accessors over namespaced keys. Reads never throw: an absent key or unreadable value gives the
    // fallback. A write that cannot be made returns false, and the caller must not report it as saved.
    // set() over a value that get() found unreadable in this request is refused, and so is the request's
    // whole commit: the stored value stays for someone to recover.
    json get(std::string_view key, const json& fallback = json()) const;
    bool set(std::string_view key, const json& value);
    bool remove(std::string_view key);
    json getList(std::string_view key) const;              // [] unless the stored value is an array
    bool setList(std::string_view key, const json& arr);  // a value that is not an array stores []
    std::optional<json> listGet(std::string_view key, std::string_view id) const;
    bool listUpsert(std::string_view key, const json& record, bool atFront);
    bool listRemove(std::string_view key, std::string_view id);
    size_t listSize(std::string_view key) const;
    // The records whose first non-empty text among `fields` equals `value` (trimmed, any ASCII case), in
    // list order, found through an index of the list.
    std::vector<json> listWithText(std::string_view key, const std::vector<std::string>& fields,
                                   std::string_view value) const;
    // Namespaced plain text (sequence counters, "1" switches): stored as is, not as JSON.
    std::optional<std::string> getText(std::string_view key) const;
    bool setText(std::string_view key, std::string value);

    // The business profile: never from a shared namespace.
    std::optional<std::string> bizProfileKey() const;
    std::string bizPKey() const;
    json readBizProfile() const;                 // {} with nobody signed in or no profile
    bool writeBizProfile(const json& profile);  // with nobody signed in, lands in the dead key
    // A profile restored from the cloud is taken only in agent mode or by a client role.
    bool bizRestoreProfile(const json& profile);
    // When the legacy shared profile exists and this login has none: warns once per session and adds the
    // delayed toast. True when it did.
    bool warnLegacyBizProfile();

    // Reports an error that was caught so the session keeps running. Logs it, keeps it in the session's
    // list, and for a defect adds the "Internal error" toast.
    void kovaSwallowed(std::string_view where, const std::exception& e);
    void kovaSwallowed(std::string_view where, std::exception_ptr e);
    json kovaSwallowedList() const;

    // Commits the txn. On failure: the storage toast (and the reload overlay on a second failure before a
    // clean commit, once while it is pending), success toasts of this answer are withdrawn since what they
    // announced is not stored, and false is returned.
    bool commit();
    bool commitFailed() const { return commitFailed_; }
    // Why the commit was refused although storage works ("" otherwise): a write over a stored value this
    // request could not read.
    const std::string& commitRefusal() const { return refusal_; }

    // A physical key whose write stands even when the request ends in an error (the failed-sign-in
    // counter, the security log). Every other write of a refused request is dropped.
    void keepOnRefusal(std::string physicalKey) { keepOnRefusal_.push_back(std::move(physicalKey)); }
    // The request ended in an error: only the writes marked to survive it remain to be committed.
    void refused() { txn.retainOnly(keepOnRefusal_); }

private:
    bool commitFailed_ = false;
    std::vector<std::string> keepOnRefusal_;
    // Physical keys whose stored text get() could not read. A set() of one would put a value built from the
    // fallback over the stored one (a one-entry log over a long one): it is refused and the value kept.
    mutable std::set<std::string, std::less<>> unreadable_;
    std::string refusal_;
};

// The accounting panels' cached copies of the identity in force ("acc_journals" only when lazy journal
// reading is off: in lazy mode it may hold entries the server has not confirmed yet).
void purgeAccountingCache(RequestContext& ctx, bool lazyJournals);
// The signed-in identity's local data and every agent key. A client login loses only its own keys (not
// another login's whose segment merely starts with its own). Staff lose the practice's "firm_" keys except
// the security log and the practice data that exists on this device only.
void purgeUserLocalData(RequestContext& ctx);
// On every load: no password or old backup copy is ever kept locally.
void scrubLocalCredentials(RequestContext& ctx);
// The two one-time clean-ups, each behind its mark.
void runOneTimeCleanups(RequestContext& ctx);
// The purge at sign-out, each removal guarded on its own. `clearUsersMap` empties the in-memory users map.
void signOutPurge(RequestContext& ctx, bool lazyJournals, const std::function<void()>& clearUsersMap = {});
// Its first step alone: the browser's session keys and the practice's caches, never a login's books.
void signOutPurgeSessionOnly(RequestContext& ctx, const std::function<void()>& clearUsersMap = {});

// Keys a staff sign-out keeps although they start with "firm_".
bool keptAtStaffSignOut(std::string_view key);
// Whether `rest` (what follows "u_" + segment + "_") is a key of that login itself.
bool isOwnUserKeyRest(std::string_view rest);

}  // namespace kovira::platform
