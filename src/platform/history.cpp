/*
 * Builds the documents and texts for backup, restore and storage inspection: file names, the
 * version history rows, downloadable backup and pre-restore documents, parsing and previewing an
 * uploaded backup, and restore plans. Restore plans come from buildPlan walking the kSections
 * table, which marks each section as a list, a plain value, the business profile or kept
 * untouched, and says whether snapshots and backup files carry it. The dump and inspect helpers
 * take raw key/text pairs from browser storage, drop credential-looking keys through
 * isCredentialKey, and report what looks like business data. backupLine turns the last backup time
 * into an age message.
 */
#include "platform/history.hpp"

#include "common/dates.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "common/money.hpp"
#include "common/text.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform::history {

namespace {

// Millisecond units for backupLine; integer division by them floors the age to whole hours or
// days.
constexpr int64_t kHourMs = 3600LL * 1000;
constexpr int64_t kDayMs = 24 * kHourMs;

// Each character of s found in from becomes to; with ":." and '-', "12:30:45.123" becomes
// "12-30-45-123".
std::string replaceChars(std::string s, std::string_view from, char to) {
    for (char& c : s)
        if (from.find(c) != std::string_view::npos) c = to;
    return s;
}

// Length as the page counts it: UTF-16 units.
size_t utf16Length(std::string_view s) {
    // Continuation bytes (10xxxxxx) are skipped and each lead byte counts one unit, or two for a
    // four-byte lead (0xF0 and up) whose code point needs a surrogate pair; "é€😀" counts 1 + 1 + 2
    // = 4.
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) == 0x80) continue;
        n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

// Turns a parse failure into nullopt instead of an exception.
std::optional<json> tryParse(const std::string& text) {
    try {
        return parseJson(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// nlohmann's "[json.exception.parse_error.101] parse error at ..." without the bracketed tag.
std::string parseReason(const std::exception& e) {
    std::string m = e.what();
    if (m.starts_with("[json.exception.")) {
        // Everything up to and including the first "] " is cut; a message without that closing
        // bracket is kept whole.
        const auto end = m.find("] ");
        if (end != std::string::npos) m = m.substr(end + 2);
    }
    return m;
}

// A missing or non-array key reads as an empty array, so a backup document carries a list in every
// list field.
json listOf(const json& books, std::string_view key) {
    auto it = books.find(std::string(key));
    return it != books.end() && it->is_array() ? *it : json::array();
}

// A missing key gives null json, which then stands in the document as null.
json valueOf(const json& books, std::string_view key) {
    auto it = books.find(std::string(key));
    return it != books.end() ? *it : json();
}

// An empty or non-object profile becomes null, which buildPlan later skips rather than writing an
// empty profile.
json profileOf(const json& books) {
    json p = valueOf(books, keys::kBizProfile);
    return p.is_object() && !p.empty() ? p : json();
}

// A section that may be a list or the stored text of one.
std::optional<json> asList(const json& v) {
    // A string counts only when it parses to an array; any other string or type gives nullopt.
    if (v.is_array()) return v;
    if (v.is_string())
        if (auto p = tryParse(v.get<std::string>()); p && p->is_array()) return *p;
    return std::nullopt;
}

// Zero for a non-object doc, a missing field, or a field that is neither a list nor the text of
// one, so a malformed section counts as empty.
size_t countOf(const json& doc, const char* field) {
    if (!doc.is_object() || !doc.contains(field)) return 0;
    auto l = asList(doc[field]);
    return l ? l->size() : 0;
}

// Returns the first of a and b holding a non-empty string, else empty; this lets a reader take
// either a backup's header or a safety backup's.
std::string textOr(const json& doc, const char* a, const char* b) {
    for (const char* f : {a, b})
        if (doc.contains(f) && doc[f].is_string() && !doc[f].get<std::string>().empty()) return doc[f].get<std::string>();
    return {};
}

// ---- the sections a restore knows --------------------------------------------------------------------

enum class SectionKind { List, Value, Profile, Kept };

// One row of kSections; label names the section in planSummary and in skipped notes, and
// inSnapshot and inBackup choose which document form buildPlan restores it from.
struct Section {
    const char* field;     // document / file field
    std::string_view key;  // logical key
    SectionKind kind;
    const char* label;
    bool inSnapshot;
    bool inBackup;
};

// Journal entries live in the journal book, changed only by posting and removal; their audit log records
// those changes. A restore rewrites neither, so the books and their trail stay consistent with the server.
const Section kSections[] = {
    {"invoices", keys::kInvSavedList, SectionKind::List, "invoices", true, true},
    {"pibills", keys::kPiSavedList, SectionKind::List, "purchase bills", true, true},
    {"cnotes", keys::kCnSavedList, SectionKind::List, "credit notes", true, true},
    {"dnotes", keys::kDnSavedList, SectionKind::List, "debit notes", true, true},
    {"pos", keys::kPoSavedList, SectionKind::List, "purchase orders", true, true},
    {"parties", keys::kPartyMaster, SectionKind::List, "parties", true, true},
    {"recurring", keys::kRecurringList, SectionKind::List, "recurring invoices", false, true},
    {"stockItems", keys::kStkItems, SectionKind::List, "stock items", true, true},
    {"stockMovements", keys::kStkMovements, SectionKind::List, "stock movements", true, true},
    {"bizProfile", keys::kBizProfile, SectionKind::Profile, "business profile", true, true},
    {"recSnapshot", keys::kRecSnapshot, SectionKind::Value, "reconciliation snapshot", true, true},
    {"invBrandSettings", keys::kInvBrandSettings, SectionKind::Value, "brand settings", true, true},
    {"ledgerMap", keys::kAccLedgerMap, SectionKind::Value, "ledger map", true, true},
    {"brsState", keys::kBrsState, SectionKind::Value, "bank reconciliation", true, false},
    {"journals", keys::kAccJournals, SectionKind::Kept, "journal entries", true, true},
    {"auditLog", keys::kAccAuditLog, SectionKind::Kept, "audit log", true, true},
};

// Walks kSections in table order, so writes, and planSummary's text, follow that order. A
// non-object doc fails at once, and so does a plan with no writes, even when Kept sections were
// found, since those write nothing.
PlanResult buildPlan(const json& doc, bool snapshot) {
    if (!doc.is_object()) return {std::nullopt, "the data is not a JSON object"};
    // Only snapshots read "x"; for a backup x stays empty and every value comes from the document
    // field.
    const json x = snapshot && doc.contains("x") && doc["x"].is_object() ? doc["x"] : json::object();
    RestorePlan plan;
    for (const Section& s : kSections) {
        if (!(snapshot ? s.inSnapshot : s.inBackup)) continue;
        json v;
        // A snapshot carries its plain keys in "x" by their logical names; lists travel as document fields.
        if (snapshot && s.kind != SectionKind::List && x.contains(std::string(s.key))) v = x[std::string(s.key)];
        else if (doc.contains(s.field)) v = doc[s.field];
        // Missing sections and explicit nulls are both skipped without a note in skipped.
        if (v.is_null()) continue;
        const std::string key(s.key);
        switch (s.kind) {
            // Kept sections are only recorded by field name; no write is planned for them.
            case SectionKind::Kept:
                plan.kept.push_back(s.field);
                break;
            case SectionKind::List:
                // A list held as stored text is parsed first; anything else is noted as "<field>
                // (not a list)" and not written.
                if (auto l = asList(v)) plan.writes.push_back({KeyWrite::Kind::List, key, std::move(*l), s.label});
                else plan.skipped.push_back(std::string(s.field) + " (not a list)");
                break;
            case SectionKind::Profile: {
                json p = v;
                // Profile text that fails to parse becomes null and is noted as not an object,
                // while an empty object is dropped without a note.
                if (p.is_string()) p = tryParse(p.get<std::string>()).value_or(json());
                if (!p.is_object()) plan.skipped.push_back(std::string(s.field) + " (not an object)");
                else if (!p.empty()) plan.writes.push_back({KeyWrite::Kind::Profile, key, std::move(p), s.label});
                break;
            }
            case SectionKind::Value:
                if (v.is_string()) {
                    // The stored text of the key (a safety backup's form): written back as the value it holds.
                    auto p = tryParse(v.get<std::string>());
                    // Text that is not JSON is written back as Text; text that parses to null
                    // writes nothing; "{\"a\":1}" becomes a Value write of that object.
                    if (!p) plan.writes.push_back({KeyWrite::Kind::Text, key, v, s.label});
                    else if (!p->is_null()) plan.writes.push_back({KeyWrite::Kind::Value, key, std::move(*p), s.label});
                } else {
                    plan.writes.push_back({KeyWrite::Kind::Value, key, v, s.label});
                }
                break;
        }
    }
    if (plan.writes.empty()) return {std::nullopt, "nothing in it can be restored"};
    return {std::move(plan), ""};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// File names

std::string backupFileName(std::string_view email, std::string_view localDate) {
    std::string safe;
    for (size_t i = 0; i < email.size(); ++i) {
        const auto c = static_cast<unsigned char>(email[i]);
        if (c < 0x80) {
            safe += std::isalnum(c) ? static_cast<char>(c) : '_';
        } else if ((c & 0xC0) != 0x80) {
            safe += c >= 0xF0 ? "__" : "_";  // a character beyond the BMP is two UTF-16 units
        }
    }
    return "kovira_backup_" + safe + "_" + std::string(localDate) + ".json";
}

// Colons and dots in isoTime become dashes, so the name carries neither; the version number
// follows "_v".
std::string safetyBackupFileName(int64_t version, std::string_view isoTime) {
    return "kovira_pre_restore_v" + std::to_string(version) + "_" + replaceChars(std::string(isoTime), ":.", '-') +
           ".json";
}

std::string dumpFileName(std::string_view isoTime) {
    // Only the first 16 characters are kept, date, hour and minute in an ISO text, with colons and
    // the T turned to dashes: "YYYY-MM-DDTHH:MM" becomes "YYYY-MM-DD-HH-MM".
    return "kovira_localstorage_dump_" + replaceChars(std::string(isoTime.substr(0, 16)), ":T", '-') + ".json";
}

// ---------------------------------------------------------------------------------------------------------
// History list

std::string sizeKb(double bytes) { return toFixed(bytes / 1024.0, 1) + " KB"; }

// Entries that are not objects or lack an integer version_no are dropped; the rest sort by highest
// version first, stably so equal numbers keep input order, and only the first row is flagged
// latest.
json historyRows(const json& versions) {
    std::vector<json> list;
    if (versions.is_array())
        for (const auto& v : versions)
            if (v.is_object() && v.value("version_no", json()).is_number_integer()) list.push_back(v);
    std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) {
        return a["version_no"].get<int64_t>() > b["version_no"].get<int64_t>();
    });
    // Missing or non-numeric counts read as 0; fractional numbers are cut toward zero.
    auto num = [](const json& o, const char* k) -> int64_t {
        if (!o.is_object() || !o.contains(k) || !o[k].is_number()) return 0;
        return static_cast<int64_t>(o[k].get<double>());
    };
    json rows = json::array();
    for (size_t i = 0; i < list.size(); ++i) {
        const json& v = list[i];
        // Without counts, value() gives an empty object and every count reads 0.
        const json counts = v.value("counts", json::object());
        const int64_t n = v["version_no"].get<int64_t>();
        // A missing or non-numeric size_bytes shows as a size of zero.
        const double size = v.value("size_bytes", json()).is_number() ? v["size_bytes"].get<double>() : 0.0;
        // The label is "v" plus the version number, so version 12 gives "v12"; the notes count
        // adds credit and debit notes together.
        rows.push_back({{"version", n},
                        {"label", "v" + std::to_string(n)},
                        {"syncedAt", v.value("synced_at", json())},
                        {"syncedBy", v.value("synced_by", json())},
                        {"sizeBytes", size},
                        {"size", sizeKb(size)},
                        {"latest", i == 0},
                        {"counts",
                         {{"invoices", num(counts, "invoices")},
                          {"pibills", num(counts, "pibills")},
                          {"notes", num(counts, "cnotes") + num(counts, "dnotes")},
                          {"parties", num(counts, "parties")},
                          {"journals", num(counts, "journals")},
                          {"stockItems", num(counts, "stockItems")}}}});
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------------------
// Backup files

json backupDocument(const json& books, const std::string& isoNow, const std::string& email,
                    const std::string& appVersion) {
    // Field names match kSections, so backupPlan can read a downloaded file back; brsState is left
    // out, in line with its inBackup flag being false, and the exportedAt and invoices fields
    // satisfy parseBackup's check.
    return json{{"exportedAt", isoNow},
                {"exportedBy", email},
                {"appVersion", appVersion},
                {"invoices", listOf(books, keys::kInvSavedList)},
                {"pibills", listOf(books, keys::kPiSavedList)},
                {"cnotes", listOf(books, keys::kCnSavedList)},
                {"dnotes", listOf(books, keys::kDnSavedList)},
                {"pos", listOf(books, keys::kPoSavedList)},
                {"parties", listOf(books, keys::kPartyMaster)},
                {"recurring", listOf(books, keys::kRecurringList)},
                {"journals", listOf(books, keys::kAccJournals)},
                {"ledgerMap", valueOf(books, keys::kAccLedgerMap)},
                {"auditLog", listOf(books, keys::kAccAuditLog)},
                {"stockItems", listOf(books, keys::kStkItems)},
                {"stockMovements", listOf(books, keys::kStkMovements)},
                {"bizProfile", profileOf(books)},
                {"recSnapshot", valueOf(books, keys::kRecSnapshot)},
                {"invBrandSettings", valueOf(books, keys::kInvBrandSettings)}};
}

json safetyBackupDocument(const json& books, const std::string& isoNow, const std::string& email) {
    // Carries the same sections as a backup file except recurring, with backedUpAt and backedUpBy
    // in place of the export header; its invoices field lets parseBackup accept it, and
    // backupPreview's textOr reads these header names.
    return json{{"invoices", listOf(books, keys::kInvSavedList)},
                {"cnotes", listOf(books, keys::kCnSavedList)},
                {"dnotes", listOf(books, keys::kDnSavedList)},
                {"pos", listOf(books, keys::kPoSavedList)},
                {"pibills", listOf(books, keys::kPiSavedList)},
                {"parties", listOf(books, keys::kPartyMaster)},
                {"bizProfile", profileOf(books)},
                {"recSnapshot", valueOf(books, keys::kRecSnapshot)},
                {"invBrandSettings", valueOf(books, keys::kInvBrandSettings)},
                {"journals", listOf(books, keys::kAccJournals)},
                {"ledgerMap", valueOf(books, keys::kAccLedgerMap)},
                {"auditLog", listOf(books, keys::kAccAuditLog)},
                {"stockItems", listOf(books, keys::kStkItems)},
                {"stockMovements", listOf(books, keys::kStkMovements)},
                {"backedUpAt", isoNow},
                {"backedUpBy", email}};
}

std::string backupDownloadedToast(const json& doc) {
    // Counts go through countOf, so a section stored as text still counts its entries.
    auto n = [&](const char* f) { return std::to_string(countOf(doc, f)); };
    return "✅ Backup downloaded (" + n("invoices") + " invoices, " + n("pibills") + " purchase bills, " + n("parties") +
           " parties, " + n("journals") + " journals, " + n("stockItems") + " stock items)";
}

ParsedBackup parseBackup(const std::string& text) {
    const std::string prefix = "❌ Invalid backup file: ";
    json doc;
    try {
        // Text that is not JSON fails with the parser's message stripped of its tag by
        // parseReason.
        doc = parseJson(text);
    } catch (const std::exception& e) {
        return {std::nullopt, prefix + parseReason(e)};
    }
    if (!doc.is_object()) return {std::nullopt, prefix + "the file does not hold a JSON object"};
    // Any object holding exportedAt or invoices passes, including a safety backup through its
    // invoices field.
    if (!doc.contains("exportedAt") && !doc.contains("invoices"))
        return {std::nullopt, prefix + "no exportedAt or invoices — this is not a KOVIRA backup"};
    return {std::move(doc), ""};
}

json backupPreview(const json& doc) {
    const std::string at = textOr(doc, "exportedAt", "backedUpAt");
    const std::string by = textOr(doc, "exportedBy", "backedUpBy");
    // appVersion is passed twice because textOr takes two names; a missing header shows "—" in
    // lines but stays empty in the returned fields.
    const std::string version = textOr(doc, "appVersion", "appVersion");
    json counts = json::object();
    json lines = json::array({"📅 Exported: " + (at.empty() ? "—" : at), "👤 By: " + (by.empty() ? "—" : by),
                              "🏷️ Version: " + (version.empty() ? "—" : version)});
    const std::pair<const char*, const char*> shown[] = {
        {"invoices", "🧾 Invoices"},         {"pibills", "🛒 Purchase bills"},    {"cnotes", "➕ Credit notes"},
        {"dnotes", "➖ Debit notes"},        {"pos", "📦 Purchase orders"},       {"parties", "👥 Customers/Vendors"},
        {"journals", "📒 Journal entries"}, {"stockItems", "🏷️ Stock items"}, {"stockMovements", "🔁 Stock movements"},
    };
    // counts and lines use the same countOf, so a malformed section shows 0 in both.
    for (const auto& [field, label] : shown) {
        counts[field] = countOf(doc, field);
        lines.push_back(std::string(label) + ": " + std::to_string(countOf(doc, field)));
    }
    return json{{"exportedAt", at}, {"exportedBy", by}, {"appVersion", version}, {"counts", counts}, {"lines", lines}};
}

// ---------------------------------------------------------------------------------------------------------
// Restore plans

PlanResult snapshotPlan(const json& doc) { return buildPlan(doc, true); }

PlanResult backupPlan(const json& doc) { return buildPlan(doc, false); }

// Labels are joined in plan order, list writes prefixed by their entry count: three invoices then
// a profile give "3 invoices, business profile".
std::string planSummary(const RestorePlan& plan) {
    std::string s;
    for (const auto& w : plan.writes) {
        if (!s.empty()) s += ", ";
        if (w.kind == KeyWrite::Kind::List) s += std::to_string(w.value.size()) + " ";
        s += w.label;
    }
    return s;
}

// ---------------------------------------------------------------------------------------------------------
// Dump and inspection

bool isCredentialKey(std::string_view key) {
    // The lowered key is compared with four named keys, then searched for credential words:
    // "myToken" lowers to "mytoken" and matches "token".
    const std::string k = toLower(key);
    if (k == keys::kAuthSession || k == keys::kTarviApiKey || k == keys::kTarviApiKeyB64 || k == keys::kTarviServerKey)
        return true;
    for (const char* word : {"token", "secret", "password", "passwd", "api_key", "apikey", "credential", "supabase-auth"})
        if (k.find(word) != std::string::npos) return true;
    return false;
}

std::vector<std::pair<std::string, std::string>> partitionEntries(
    const std::vector<std::pair<std::string, std::string>>& physical, std::string_view prefix, bool strictRest) {
    std::vector<std::pair<std::string, std::string>> out;
    // An empty prefix yields an empty result.
    if (prefix.empty()) return out;
    for (const auto& [key, text] : physical) {
        // A key equal to the prefix has no rest and is skipped.
        if (!key.starts_with(prefix) || key.size() == prefix.size()) continue;
        const std::string rest = key.substr(prefix.size());
        if (strictRest && !isOwnUserKeyRest(rest)) continue;
        // Credential words are checked on both the rest and the full key, so a word that sits only
        // in the prefix still drops the entry.
        if (isCredentialKey(rest) || isCredentialKey(key)) continue;
        out.emplace_back(rest, text);
    }
    return out;
}

// Each kept key maps to its stored text as a string, credential keys dropped again; a later
// duplicate key overwrites an earlier one.
json localDump(const std::vector<std::pair<std::string, std::string>>& entries) {
    json out = json::object();
    for (const auto& [key, text] : entries)
        if (!isCredentialKey(key)) out[key] = text;
    return out;
}

json inspectReport(const std::vector<std::pair<std::string, std::string>>& entries) {
    // A key is reported when its text exceeds 100 UTF-16 units or its lowered name contains one of
    // these words: a 40-unit value under "invList" is reported through "inv", the same under
    // "theme" is not.
    static const char* const kWords[] = {"inv", "acc", "stk", "pi", "cn", "dn", "po", "party", "biz",
                                         "customer", "vendor", "journal", "ledger"};
    struct Row {
        std::string key;
        size_t length;
        std::string marker, fields;
    };
    std::vector<Row> rows;
    for (const auto& [key, text] : entries) {
        if (isCredentialKey(key)) continue;
        const size_t length = utf16Length(text);
        const std::string lower = toLower(key);
        const bool named = std::any_of(std::begin(kWords), std::end(kWords),
                                       [&](const char* w) { return lower.find(w) != std::string::npos; });
        if (length <= 100 && !named) continue;
        Row r{key, length, "", ""};
        // Parseable text adds a marker: an item count for arrays, plus field names of the first
        // item when it is an object, or a key count for objects; other text gets none.
        if (auto v = tryParse(text)) {
            if (v->is_array()) {
                r.marker = "[" + std::to_string(v->size()) + " items]";
                if (!v->empty() && (*v)[0].is_object()) {
                    int n = 0;
                    for (const auto& [field, _] : (*v)[0].items()) {
                        // The check runs before the increment, so the loop stops after six names.
                        if (n++ == 6) break;
                        r.fields += (r.fields.empty() ? "" : ", ") + field;
                    }
                }
            } else if (v->is_object()) {
                r.marker = "{" + std::to_string(v->size()) + " keys}";
            }
        }
        rows.push_back(std::move(r));
    }
    // Longest first; the stable sort keeps the entries' order among equal lengths.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.length > b.length; });
    json list = json::array();
    json lines = json::array();
    for (const auto& r : rows) {
        list.push_back({{"key", r.key}, {"length", r.length}, {"marker", r.marker}, {"fields", r.fields}});
        std::string line = r.key + " — " + std::to_string(r.length) + " chars";
        if (!r.marker.empty()) line += " " + r.marker;
        if (!r.fields.empty()) line += " · " + r.fields;
        lines.push_back(line);
    }
    // found is true whenever any row is reported, including keys reported only for their length.
    const bool found = !rows.empty();
    return json{{"rows", list},
                {"lines", lines},
                {"found", found},
                {"footer", found ? "💡 Business data found. Download the full dump (📥) and send the file to support "
                                   "to recover your data."
                                 : "⚠️ No business data found in localStorage on this browser."}};
}

json backupLine(const std::optional<std::string>& lastBackupAt, int64_t nowMs) {
    // A missing or unparseable time reads as never backed up.
    std::optional<int64_t> at = lastBackupAt ? parseIsoMs(*lastBackupAt) : std::nullopt;
    if (!at) return {{"text", "⚠️ Never backed up — click ↓ Download Backup Now"}, {"amber", true}};
    // Age is floored at 0, so a time ahead of nowMs shows "just now".
    const int64_t age = std::max<int64_t>(0, nowMs - *at);
    // Only more than 7 days warns in amber; 8.5 days gives "8 days ago", exactly 7 days falls to
    // the day branch below.
    if (age > 7 * kDayMs)
        return {{"text", "⚠️ Last backup was " + std::to_string(age / kDayMs) + " days ago — download a fresh one"},
                {"amber", true}};
    if (age >= kDayMs) return {{"text", "✓ Last backed up " + std::to_string(age / kDayMs) + " day(s) ago"}, {"amber", false}};
    // From one hour to under a day shows floored hours; under an hour shows "just now".
    if (age >= kHourMs)
        return {{"text", "✓ Last backed up " + std::to_string(age / kHourMs) + " hour(s) ago"}, {"amber", false}};
    return {{"text", "✓ Backed up just now"}, {"amber", false}};
}

// Delegates to parseIsoTimestampMs, which backupLine uses to read the stored backup time.
std::optional<int64_t> parseIsoMs(std::string_view iso) { return parseIsoTimestampMs(iso); }

}  // namespace kovira::platform::history
