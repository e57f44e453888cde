// Cloud history, restores, backup files, the local dump and the connection test.
//
// A restore builds its whole write plan first and writes it in the request's transaction, so it commits
// as one or not at all; the cloud save that follows the request carries it to the backend through the
// sync's write guard. Journal entries (and the audit log that records them) are not rewritten by a
// restore: they change only through posting and removal, which reach the server entry by entry, and a
// restore must never write to the server by itself.
#include <algorithm>
#include <string>
#include <vector>

#include "books/journal_engine.hpp"
#include "ledger/journal.hpp"
#include "platform/journal_store.hpp"
#include "cloud/cloud_client.hpp"
#include "common/dates.hpp"
#include "common/text.hpp"
#include "platform/api_router.hpp"
#include "platform/auth_gateway.hpp"
#include "platform/cloud_document.hpp"
#include "platform/cloud_sync.hpp"
#include "platform/history.hpp"
#include "platform/modules.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"

#ifndef KOVIRA_VERSION
#define KOVIRA_VERSION "dev"
#endif

namespace kovira::platform {

namespace {

constexpr const char* kNoBooksInForce = "⚠️ Open a client's books first — a backup holds a client's books.";
constexpr const char* kUnchanged = "\n\nYour local data is unchanged.";
constexpr const char* kAppVersion = "KOVIRA " KOVIRA_VERSION;

int64_t nowMs(const RequestContext& ctx) { return ctx.ws.clock().nowMs(); }

std::string loginEmail(const RequestContext& ctx) { return toLower(trim(ctx.ws.user()->email)); }

std::string restoreFailed(const std::string& reason) { return "Restore failed: " + reason + kUnchanged; }

std::string reasonOf(const cloud::CloudReply& r) {
    if (r.status == 0) return "the server could not be reached" + (r.error.empty() ? "" : " (" + r.error + ")");
    const std::string m = r.message();
    return m.empty() ? "HTTP " + std::to_string(r.status) : m;
}

bool confirmedIn(const json& body) {
    auto it = body.find("confirmed");
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

int64_t versionOf(const json& body) {
    auto it = body.find("version");
    if (it != body.end()) {
        if (it->is_number_integer() && it->get<int64_t>() > 0) return it->get<int64_t>();
        if (it->is_string()) {
            const std::string s = trim(it->get<std::string>());
            if (!s.empty() && s.size() < 12 && std::all_of(s.begin(), s.end(), ::isdigit) && std::stoll(s) > 0)
                return std::stoll(s);
        }
    }
    throw ApiError(400, "bad_version", "Give the snapshot's \"version\" number.");
}

json journalEntries(const RequestContext& ctx) {
    json out = json::array();
    if (auto book = books::accJournals(ctx))
        for (const auto& e : book->entries)
            if (e) out.push_back(books::entryToJson(*e));
    return out;
}

// The books in force by logical key, for backup files.
json readBooks(const RequestContext& ctx) {
    json books = json::object();
    for (auto key : {keys::kInvSavedList, keys::kPiSavedList, keys::kCnSavedList, keys::kDnSavedList, keys::kPoSavedList,
                     keys::kPartyMaster, keys::kRecurringList, keys::kAccAuditLog, keys::kStkItems, keys::kStkMovements})
        books[std::string(key)] = ctx.getList(key);
    for (auto key : {keys::kAccLedgerMap, keys::kRecSnapshot, keys::kInvBrandSettings})
        books[std::string(key)] = ctx.get(key, json());
    const json profile = ctx.readBizProfile();
    books[std::string(keys::kBizProfile)] = profile.empty() ? json() : profile;
    books[std::string(keys::kAccJournals)] = journalEntries(ctx);
    return books;
}

// Writes the plan; a write that cannot be made fails the request, and with it every write of the plan.
void applyPlan(RequestContext& ctx, const history::RestorePlan& plan) {
    using Kind = history::KeyWrite::Kind;
    for (const auto& w : plan.writes) {
        bool ok = false;
        switch (w.kind) {
            case Kind::List: ok = ctx.setList(w.key, w.value); break;
            case Kind::Value: ok = ctx.set(w.key, w.value); break;
            case Kind::Text: ok = ctx.setText(w.key, w.value.get<std::string>()); break;
            case Kind::Profile: ok = ctx.bizRestoreProfile(w.value); break;
        }
        if (!ok) throw ApiError(507, "restore_failed", restoreFailed("the " + w.label + " could not be written"));
    }
}

json planAnswer(const history::RestorePlan& plan) {
    return json{{"restored", history::planSummary(plan)}, {"kept", plan.kept}, {"skipped", plan.skipped}};
}

json askFirst(RequestContext& ctx, const std::string& module, const std::string& action, const json& body,
              const std::string& question) {
    ctx.effects.add({{"kind", "confirm"},
                     {"text", question},
                     {"repeat", {{"module", module}, {"action", action}, {"body", body}}}});
    return json{{"done", false}, {"needsConfirm", true}, {"question", question}};
}

std::string restoreQuestion(int64_t n) {
    return "Restore your data from snapshot v" + std::to_string(n) +
           "?\n\nThis will OVERWRITE your current local data with the chosen historical version.\n\nA safety backup "
           "of your CURRENT state will be downloaded as a JSON file before the restore proceeds. Continue?";
}

json listVersions(const RequestContext& ctx, const CloudLink& link) {
    auto r = link.cloud->rpc(link.token, "list_versions",
                             {{"p_user_email", loginEmail(ctx)}, {"p_owner", partitionSegment(*ctx.ws.user())},
                              {"p_limit", 50}});
    if (!r.ok() || !r.body.is_array()) throw ApiError(502, "history_unavailable", reasonOf(r));
    return r.body;
}

// A parsed backup file, or the refusal the page shows as a toast.
json backupOrRefuse(RequestContext& ctx, const json& body) {
    auto it = body.find("text");
    const std::string text = it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    auto parsed = history::parseBackup(text);
    if (!parsed.doc) {
        ctx.effects.toast(parsed.error, 5000, "error");
        throw ApiError(400, "invalid_backup", parsed.error);
    }
    return std::move(*parsed.doc);
}

history::RestorePlan backupPlanOrRefuse(RequestContext& ctx, const json& doc) {
    auto plan = history::backupPlan(doc);
    if (!plan.plan) {
        const std::string text = "❌ Invalid backup file: " + plan.error;
        ctx.effects.toast(text, 5000, "error");
        throw ApiError(400, "invalid_backup", text);
    }
    return std::move(*plan.plan);
}

// The keys of the identity in force, by logical name: a client's partition, the client's books an agent
// works in, or a staff login's own keys. The journal book rides along as "acc_journals".
std::vector<std::pair<std::string, std::string>> ownEntries(const RequestContext& ctx) {
    const Identity& user = *ctx.ws.user();
    const std::string seg = partitionSegment(user);
    std::string prefix;
    bool strict = !isPartitionId(user.supabaseUserId);
    if (ctx.ws.agentMode()) {
        prefix = "agent_" + *ctx.ws.scope().agentClientOwnerId + "_";
        strict = false;
    } else if (ownsBooks(user.role)) {
        prefix = "u_" + seg + "_";
    } else {
        prefix = "staff_" + seg + "_";
    }
    std::vector<std::pair<std::string, std::string>> physical;
    for (const auto& k : ctx.txn.keysWithPrefix(prefix)) {
        if (ctx.txn.isList(k)) physical.emplace_back(k, jsonText(ctx.txn.getList(k)));
        else if (auto v = ctx.txn.get(k)) physical.emplace_back(k, *v);
    }
    for (const std::string& book : {prefix + std::string(keys::kAccJournals), books::accBookKey(ctx)}) {
        if (!book.starts_with(prefix) || std::any_of(physical.begin(), physical.end(),
                                                     [&](const auto& p) { return p.first == book; }))
            continue;
        json entries = json::array();
        for (auto snap = books::journal_store::view(ctx.txn, book); const auto& e : snap->entries)
            if (e) entries.push_back(books::entryToJson(*e));
        if (!entries.empty()) physical.emplace_back(book, jsonText(entries));
    }
    return history::partitionEntries(physical, prefix, strict);
}

RawAnswer jsonFile(const std::string& name, const json& doc) {
    return RawAnswer{"application/json; charset=utf-8", name, jsonText(doc, 2)};
}

std::string storageQuestion(const std::string& mode) {
    if (mode == sync::document::kBlob)
        return "Keep your books in the cloud as one document?\n\nEvery save then sends the whole of your books, "
               "and the cloud keeps the last 50 versions of it. Saves of a large book take longer.";
    if (mode == sync::document::kDual)
        return "Keep your books in the cloud as records and as one document?\n\nEvery save sends the records it "
               "changed and then the whole document, which is checked against the records at each sign-in.";
    return "Keep your books in the cloud as records only?\n\nEvery save sends only the records it changed.";
}

json saveNowFailed(const std::string& diagnosis) {
    return json{{"saved", false}, {"button", "⚠️ Snapshot not saved"}, {"diagnosis", diagnosis}};
}

// history/list {} -> {key, rows}: the login's snapshots, newest first.
json onHistoryList(RequestContext& ctx, const json&) {
    CloudLink link = cloudLinkOrFail(ctx.ws, ctx.ws.auth);
    return json{{"key", loginEmail(ctx)},
                {"rows", history::historyRows(listVersions(ctx, link))},
                {"storage", sync::document::currentMode(ctx)}};
}

// history/storage {mode, confirmed} -> asks first; then the login's books are kept in the cloud this way.
json onHistoryStorage(RequestContext& ctx, const json& body) {
    const std::string mode = body.value("mode", json("")).is_string() ? body["mode"].get<std::string>() : "";
    if (!sync::document::isMode(mode))
        throw ApiError(400, "bad_mode", "Choose \"records\", \"dual\" or \"blob\".");
    if (mode == sync::document::currentMode(ctx)) return json{{"done", true}, {"mode", mode}};
    if (!confirmedIn(body))
        return askFirst(ctx, "history", "storage", {{"mode", mode}}, storageQuestion(mode));
    const std::string why = sync::document::setMode(ctx, mode);
    if (!why.empty()) throw ApiError(502, "storage_not_changed", "The storage was not changed: " + why);
    ctx.effects.toast("✅ Storage: " + mode, 4000, "success");
    return json{{"done", true}, {"mode", mode}};
}

// history/save-now {} -> {saved, version, count} or {saved: false, button, diagnosis}: a cloud save and a
// numbered snapshot at once.
json onHistorySaveNow(RequestContext& ctx, const json&) {
    CloudLink link = cloudLinkOrFail(ctx.ws, ctx.ws.auth);
    const auto slice = [&] { return history::sizeKb(static_cast<double>(jsonText(readBooks(ctx)).size())); };
    const sync::Status pushed = sync::push(ctx);
    if (pushed.state == "failed" || pushed.state == "blocked")
        return saveNowFailed("Supabase error: " + (pushed.detail.empty() ? pushed.state : pushed.detail) +
                             " (slice was " + slice() + ").");
    std::string error;
    const auto version = sync::snapshot(ctx, &error);
    if (!version && !error.empty()) return saveNowFailed("Supabase error: " + error + " (slice was " + slice() + ").");
    if (!version) return saveNowFailed("Sync ran but no snapshot registered. Check console for details.");
    const size_t count = listVersions(ctx, link).size();
    ctx.effects.toast("✅ Snapshot saved to Supabase! You now have " + std::to_string(count) + " restore point(s).",
                      5000, "success");
    return json{{"saved", true}, {"version", *version}, {"count", count}};
}

// history/safety-backup {version} -> the current state as a file, downloaded before a restore.
RawAnswer onHistorySafetyBackup(RequestContext& ctx, const json& body) {
    const int64_t n = versionOf(body);
    const std::string iso = isoTimestamp(nowMs(ctx));
    return jsonFile(history::safetyBackupFileName(n, iso),
                    history::safetyBackupDocument(readBooks(ctx), iso, loginEmail(ctx)));
}

// history/restore {version, confirmed} -> asks first; then the snapshot's documents and settings replace
// the local ones, all in this request's commit.
json onHistoryRestore(RequestContext& ctx, const json& body) {
    const int64_t n = versionOf(body);
    if (!confirmedIn(body)) return askFirst(ctx, "history", "restore", {{"version", n}}, restoreQuestion(n));
    // Snapshots hold the main business; writing one into another business would mix two sets of books.
    if (!activeBusiness(ctx.ws.scope(), ctx.rawReader()).empty())
        throw ApiError(409, "restore_failed",
                       restoreFailed("snapshots hold the main business — switch to it before restoring"));
    CloudLink link = cloudLinkOrFail(ctx.ws, ctx.ws.auth);
    auto got = link.cloud->rpc(link.token, "get_version",
                               {{"p_user_email", loginEmail(ctx)},
                                {"p_owner", partitionSegment(*ctx.ws.user())},
                                {"p_version_no", n}});
    if (!got.ok()) throw ApiError(502, "restore_failed", restoreFailed(reasonOf(got)));
    const json row = got.body.is_array() && !got.body.empty() ? got.body[0] : json();
    if (!row.is_object() || row.value("data", json()).is_null())
        throw ApiError(404, "restore_failed",
                       restoreFailed("Snapshot v" + std::to_string(n) + " not found in Supabase"));
    json doc = row["data"];
    if (doc.is_string()) {
        try {
            doc = parseJson(doc.get<std::string>());
        } catch (const std::exception& e) {
            throw ApiError(422, "restore_failed", restoreFailed(std::string("the snapshot is unreadable: ") + e.what()));
        }
    }
    auto plan = history::snapshotPlan(doc);
    if (!plan.plan) throw ApiError(422, "restore_failed", restoreFailed(plan.error));
    applyPlan(ctx, *plan.plan);
    ctx.effects.toast("✅ Restored from v" + std::to_string(n) + " — reloading...", 4000, "success");
    json answer = planAnswer(*plan.plan);
    answer["done"] = true;
    answer["version"] = n;
    answer["reloadMs"] = 1500;
    return answer;
}

// backup/status -> {line {text, amber}, lastBackupAt, ownBooks}
json onBackupStatus(RequestContext& ctx, const json&) {
    const auto last = ctx.getText(keys::kLastBackupAt);
    return json{{"line", history::backupLine(last, nowMs(ctx))},
                {"lastBackupAt", last ? json(*last) : json()},
                {"ownBooks", ownsBooks(ctx.ws.user()->role) && !ctx.ws.agentMode()}};
}

// backup/download {} -> the backup file of the books in force; stamps "last_backup_at".
RawAnswer onBackupDownload(RequestContext& ctx, const json&) {
    if (!ownsBooks(ctx.ws.user()->role) && !ctx.ws.agentMode()) throw ApiError(403, "no_books", kNoBooksInForce);
    const int64_t now = nowMs(ctx);
    const std::string iso = isoTimestamp(now);
    const json doc = history::backupDocument(readBooks(ctx), iso, loginEmail(ctx), kAppVersion);
    if (!ctx.ws.auditMode() && !writeRefusal(ctx)) ctx.setText(keys::kLastBackupAt, iso);
    ctx.effects.toast(history::backupDownloadedToast(doc), 5000, "success");
    return jsonFile(history::backupFileName(ctx.ws.user()->email, isoDate(localDateFromMs(now))), doc);
}

// backup/preview {text} -> what the file holds and what a restore would write.
json onBackupPreview(RequestContext& ctx, const json& body) {
    const json doc = backupOrRefuse(ctx, body);
    const auto plan = backupPlanOrRefuse(ctx, doc);
    json answer = history::backupPreview(doc);
    answer.update(planAnswer(plan));
    return answer;
}

// backup/restore {text, confirmed} -> asks first; then every section of the file replaces the local one.
json onBackupRestore(RequestContext& ctx, const json& body) {
    const json doc = backupOrRefuse(ctx, body);
    const auto plan = backupPlanOrRefuse(ctx, doc);
    if (!confirmedIn(body))
        return askFirst(ctx, "backup", "restore", {{"text", body["text"]}},
                        "⚠️ This will OVERWRITE current data in this login.\n\nProceed?");
    applyPlan(ctx, plan);
    ctx.effects.toast("✅ Restored: " + history::planSummary(plan) + " — reloading...", 4000, "success");
    json answer = planAnswer(plan);
    answer["done"] = true;
    answer["reloadMs"] = 1500;
    return answer;
}

// backup/inspect {} -> the keys of the identity in force that look like business data.
json onBackupInspect(RequestContext& ctx, const json&) {
    return history::inspectReport(ownEntries(ctx));
}

// backup/dump {} -> every key of the identity in force with its stored text (credentials left out).
RawAnswer onBackupDump(RequestContext& ctx, const json&) {
    const std::string iso = isoTimestamp(nowMs(ctx));
    ctx.effects.toast("📥 Local storage dump saved. Send this file to recover your data.", 6000, "success");
    return jsonFile(history::dumpFileName(iso), history::localDump(ownEntries(ctx)));
}

// backup/connection-test {} -> {ok, lines}: reads the login's documents, versions and the shared settings,
// then writes and removes a test document, all with the login's own rights.
json onBackupConnectionTest(RequestContext& ctx, const json&) {
    json lines = json::array();
    auto failed = [&](const std::string& reason) {
        lines.push_back("❌ Test failed: " + reason);
        lines.push_back("Common causes:");
        lines.push_back("  • the database schema has not been run");
        lines.push_back("  • row-level policies are blocking the publishable key");
        lines.push_back("  • a network or cross-origin (CORS) issue");
        return json{{"ok", false}, {"lines", lines}};
    };
    lines.push_back("🔗 Cloud backend — signed in as " + loginEmail(ctx));
    auto link = cloudLinkFor(ctx.ws, ctx.ws.auth);
    if (!link) return failed("no session with the backend — sign in again");
    const std::string owner = partitionSegment(*ctx.ws.user());

    lines.push_back("1️⃣ Reading practice_data…");
    auto docs = link->cloud->select(link->token, "practice_data",
                                    {{"select", "user_email,size_bytes"}, {"order", "updated_at.desc"}, {"limit", "10"}});
    if (!docs.ok() || !docs.body.is_array()) return failed("practice_data: " + reasonOf(docs));
    lines.push_back("   ✅ " + std::to_string(docs.body.size()) + " row(s)");
    for (const auto& row : docs.body)
        lines.push_back("   • " + textField(row, "user_email") + " — " +
                        history::sizeKb(row.value("size_bytes", json()).is_number() ? row["size_bytes"].get<double>() : 0));

    lines.push_back("2️⃣ Reading practice_data_versions (latest 10)…");
    auto versions = link->cloud->select(
        link->token, "practice_data_versions",
        {{"select", "user_email,version_no,synced_at,size_bytes"}, {"order", "id.desc"}, {"limit", "10"}});
    if (!versions.ok() || !versions.body.is_array()) return failed("practice_data_versions: " + reasonOf(versions));
    lines.push_back("   ✅ " + std::to_string(versions.body.size()) + " version(s)");
    for (const auto& row : versions.body)
        lines.push_back("   • v" + jsonText(row.value("version_no", json())) + " — " + textField(row, "synced_at"));

    lines.push_back("3️⃣ Reading the shared settings…");
    auto settings = link->cloud->select(link->token, "app_settings",
                                        {{"select", "key"}, {"is_sensitive", "eq.false"}, {"limit", "10"}});
    if (!settings.ok() || !settings.body.is_array()) return failed("app_settings: " + reasonOf(settings));
    lines.push_back("   ✅ " + std::to_string(settings.body.size()) + " shared setting(s)");

    // The access rules let a login write only documents keyed by its own e-mail (or e-mail + "::b" + a
    // business), so the test document lives there.
    const std::string key = loginEmail(ctx) + "::b__connection_test_" + std::to_string(nowMs(ctx));
    lines.push_back("4️⃣ Writing and deleting a test document (" + key + ")…");
    auto put = link->cloud->insert(link->token, "practice_data",
                                   json::array({json{{"user_email", key},
                                                     {"owner_id", owner},
                                                     {"data", {{"connectionTest", true}}},
                                                     {"synced_from", "KOVIRA connection test"}}}));
    if (!put.ok()) return failed("insert into practice_data: " + reasonOf(put));
    auto del = link->cloud->remove(link->token, "practice_data", {{"user_email", "eq." + key}});
    if (!del.ok()) return failed("delete from practice_data: " + reasonOf(del));
    lines.push_back("   ✅ Insert and delete OK");
    lines.push_back("✅✅✅ All tests passed. Supabase is ready.");
    return json{{"ok", true}, {"lines", lines}};
}

}  // namespace

void registerHistoryApi(ApiRouter& r) {
    r.post("history/list", Access::OwnBooks, onHistoryList);
    r.post("history/storage", Access::OwnBooksWrite, onHistoryStorage);
    r.post("history/save-now", Access::OwnBooksWrite, onHistorySaveNow);
    r.postRaw("history/safety-backup", Access::OwnBooks, onHistorySafetyBackup);
    r.post("history/restore", Access::OwnBooksWrite, onHistoryRestore);
    r.get("backup/status", Access::SignedIn, onBackupStatus);
    r.postRaw("backup/download", Access::SignedIn, onBackupDownload);
    r.post("backup/preview", Access::SignedIn, onBackupPreview);
    r.post("backup/restore", Access::OwnBooksWrite, onBackupRestore);
    r.post("backup/inspect", Access::SignedIn, onBackupInspect);
    r.postRaw("backup/dump", Access::SignedIn, onBackupDump);
    r.post("backup/connection-test", Access::SignedIn, onBackupConnectionTest);
}

}  // namespace kovira::platform
