#pragma once
// Cloud history, restores and backup files of a login's books: the pure parts. File names, the backup and
// safety-backup documents, the validation of an uploaded file, the restore plan (a document or file turned
// into the list of key writes, built whole before anything is written), the local dump and its inspection.
// The handlers (history_api.cpp) read the store, call the backend and apply a plan inside one request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace kovira::platform::history {

// ---- file names --------------------------------------------------------------------------------------
// "kovira_backup_" + e-mail (every character outside A-Z, a-z, 0-9 as "_", one per UTF-16 unit) + "_" +
// local date "YYYY-MM-DD" + ".json".
std::string backupFileName(std::string_view email, std::string_view localDate);
// "kovira_pre_restore_v" + version + "_" + ISO time with ":" and "." as "-" + ".json".
std::string safetyBackupFileName(int64_t version, std::string_view isoTime);
// "kovira_localstorage_dump_" + first 16 characters of the ISO time with ":" and "T" as "-" + ".json".
std::string dumpFileName(std::string_view isoTime);

// ---- the history list ----------------------------------------------------------------------------------
// 2048 -> "2.0 KB".
std::string sizeKb(double bytes);
// The snapshots as the backend lists them -> rows for the dialog, newest first: {version, label ("v3"),
// syncedAt, syncedBy, sizeBytes, size, latest, counts {invoices, pibills, notes, parties, journals, stockItems}}.
json historyRows(const json& versions);

// ---- backup files -----------------------------------------------------------------------------------------
// What the handler read of the books in force, by logical key: lists as arrays, other keys as their values
// ("biz_profile" the profile or null, "acc_journals" the journal entries).
json backupDocument(const json& books, const std::string& isoNow, const std::string& email,
                    const std::string& appVersion);
// The copy of the current state downloaded before a restore.
json safetyBackupDocument(const json& books, const std::string& isoNow, const std::string& email);
// "✅ Backup downloaded (...)" with the counts of invoices, purchase bills, parties, journals, stock items.
std::string backupDownloadedToast(const json& doc);

// A backup file's text as an object, or the refusal "❌ Invalid backup file: " + reason.
struct ParsedBackup {
    std::optional<json> doc;
    std::string error;
};
ParsedBackup parseBackup(const std::string& text);
// What the file holds, for the question before a restore: {exportedAt, exportedBy, appVersion, counts, lines}.
json backupPreview(const json& doc);

// ---- restore plans -----------------------------------------------------------------------------------------
struct KeyWrite {
    enum class Kind { List, Value, Text, Profile };
    Kind kind = Kind::Value;
    std::string key;  // logical key
    json value;       // Text: the stored text as a string
    std::string label;
};
struct RestorePlan {
    std::vector<KeyWrite> writes;
    std::vector<std::string> kept;     // sections present that a restore leaves as they are
    std::vector<std::string> skipped;  // "invoices (not a list)"
};
struct PlanResult {
    std::optional<RestorePlan> plan;
    std::string error;  // why nothing may be written
};
// A cloud snapshot's document: the document lists only when they are lists, the other sections when
// present (from its "x" map of keys, or the older field names).
PlanResult snapshotPlan(const json& doc);
// A backup file (or a safety backup, whose sections may be stored texts): every section present.
PlanResult backupPlan(const json& doc);
// "2 invoices, 3 parties, business profile"
std::string planSummary(const RestorePlan& plan);

// ---- the local store, for support -------------------------------------------------------------------------
// Keys that hold sign-in sessions, tokens, passwords or service keys never leave in a dump or a listing.
bool isCredentialKey(std::string_view key);
// The keys of one partition ("u_<id>_", "agent_<id>_"...) by their logical names (what follows the
// prefix) with their stored texts; other keys and credential keys are left out. With `strictRest` a key
// counts only when what follows the prefix is a key of that login itself (segments that are not ids).
std::vector<std::pair<std::string, std::string>> partitionEntries(
    const std::vector<std::pair<std::string, std::string>>& physical, std::string_view prefix, bool strictRest);
// One object of key -> stored text (credential keys left out).
json localDump(const std::vector<std::pair<std::string, std::string>>& entries);
// The keys that look like business data, largest first: {rows [{key, length, marker, fields}], lines, found,
// footer}.
json inspectReport(const std::vector<std::pair<std::string, std::string>>& entries);

// The backup line of the settings: {text, amber}. `lastBackupAt` is the stored ISO time, if any.
json backupLine(const std::optional<std::string>& lastBackupAt, int64_t nowMs);

// An ISO-8601 UTC time ("2026-04-05T10:20:30.123Z") as milliseconds since the epoch.
std::optional<int64_t> parseIsoMs(std::string_view iso);

}  // namespace kovira::platform::history
