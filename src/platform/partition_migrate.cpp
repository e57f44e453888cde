/*
 * Renames store keys that name a login's data by an e-mail segment so they name the login's
 * partition id instead. newName decides one key; planPartitionMigration maps e-mail segments to
 * the partition segments of the given logins and refuses renames whose target already exists or is
 * claimed twice. migrateLegacyPartitions gathers candidate names from the kv, lists and
 * journal_entries tables, plans, and applies every rename in one immediate transaction, then logs
 * a summary.
 */
#include "platform/partition_migrate.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include "common/log.hpp"
#include "platform/cloud_sync.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

// A bare connection closed with sqlite3_close; it caches no statements, so each method finalizes
// its own before returning.
struct Db {
    sqlite3* h = nullptr;
    ~Db() {
        if (h) sqlite3_close(h);
    }
    // The message SQLite allocates is copied before it is freed, then thrown.
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "unknown error";
            sqlite3_free(err);
            throw std::runtime_error(msg);
        }
    }
    bool hasTable(const std::string& name) {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(h, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", -1, &q, nullptr);
        sqlite3_bind_text(q, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        const bool found = sqlite3_step(q) == SQLITE_ROW;
        sqlite3_finalize(q);
        return found;
    }
    // Reads only the first column of every row; a NULL value becomes an empty string.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &q, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(h));
        while (sqlite3_step(q) == SQLITE_ROW) {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
            out.emplace_back(t ? t : "");
        }
        sqlite3_finalize(q);
        return out;
    }
    // Table and column are spliced into the SQL text and only the values are bound, so both must
    // be fixed names; every caller in this file passes literals.
    void rename(const std::string& table, const std::string& col, const std::string& from, const std::string& to) {
        sqlite3_stmt* q = nullptr;
        const std::string sql = "UPDATE " + table + " SET " + col + " = ? WHERE " + col + " = ?";
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &q, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(h));
        sqlite3_bind_text(q, 1, to.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(q, 2, from.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(q);
        sqlite3_finalize(q);
        // An update that matches no row still ends in SQLITE_DONE, so a table without the key is
        // not an error.
        if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(h));
    }
};

// The key under the new name, when exactly one login owns it; "" when it is not a key of the old form.
// `ambiguous` is set for a key of the old form whose owner cannot be decided.
std::string newName(const std::string& key, const std::map<std::string, std::set<std::string>>& bySegment,
                    bool& ambiguous) {
    // Cleared first so the flag describes only this key.
    ambiguous = false;
    std::string prefix, suffix;
    if (key.starts_with("u_")) {
        // A key already in partition form returns "", so it is neither moved nor kept.
        if (sync::parsePartitionKey(key)) return {};  // already under an id
        std::vector<std::pair<std::string, std::string>> owners;  // segment, rest
        // Every segment is tried because one key can carry several prefixes: with segments "a" and
        // "a_b", key "u_a_b_books" gives rest "b_books" for the first and "books" for the second,
        // two owners if isOwnUserKeyRest accepts both.
        for (const auto& [seg, ids] : bySegment) {
            const std::string p = "u_" + seg + "_";
            if (key.size() > p.size() && key.starts_with(p) && isOwnUserKeyRest(std::string_view(key).substr(p.size())))
                owners.emplace_back(seg, key.substr(p.size()));
        }
        // Ambiguous when no segment or several segments claim the key, or when the single segment
        // is shared by more than one login id.
        if (owners.size() != 1 || bySegment.at(owners[0].first).size() != 1) {
            ambiguous = true;
            return {};
        }
        return "u_" + *bySegment.at(owners[0].first).begin() + "_" + owners[0].second;
    }
    if (key.starts_with("staff_") && key.ends_with("_biz_profile")) {
        // 6 and 12 are the lengths of "staff_" and "_biz_profile": "staff_abc_biz_profile" has 21
        // characters, 21 - 6 - 12 = 3, giving "abc".
        const std::string seg = key.substr(6, key.size() - 6 - 12);
        if (seg.empty() || isPartitionId(seg)) return {};
        auto it = bySegment.find(seg);
        // A segment that no login has is also reported as ambiguous, not skipped.
        if (it == bySegment.end() || it->second.size() != 1) {
            ambiguous = true;
            return {};
        }
        return "staff_" + *it->second.begin() + "_biz_profile";
    }
    return {};
}

}  // namespace

PartitionMigration planPartitionMigration(const std::vector<std::string>& keys,
                                          const std::vector<std::pair<std::string, std::string>>& logins) {
    // Logins whose id fails isPartitionId are left out; the set collapses logins that give the
    // same partition segment.
    std::map<std::string, std::set<std::string>> bySegment;
    for (const auto& [email, id] : logins)
        if (isPartitionId(id)) bySegment[emailSegment(email)].insert(partitionSegment(Identity{email, "", "", id}));
    const std::set<std::string> existing(keys.begin(), keys.end());
    PartitionMigration plan;
    // Holds targets already claimed by this plan, so when two old keys map to one new name the
    // first in `keys` order moves and the later one is kept.
    std::set<std::string> taken;
    for (const auto& key : keys) {
        bool ambiguous = false;
        std::string to = newName(key, bySegment, ambiguous);
        if (ambiguous) {
            plan.kept.push_back(key);
            continue;
        }
        if (to.empty()) continue;
        // A target that exists in the store already is never overwritten; the old key stays and is
        // reported.
        if (existing.count(to) || taken.count(to)) {
            plan.kept.push_back(key);
            continue;
        }
        taken.insert(to);
        plan.moved.push_back({key, to});
    }
    return plan;
}

PartitionMigration migrateLegacyPartitions(const std::filesystem::path& storeFile,
                                           const std::vector<std::pair<std::string, std::string>>& logins) {
    std::error_code ec;
    // A missing file, or an error while checking, returns an empty plan without creating anything.
    if (!std::filesystem::exists(storeFile, ec)) return {};
    Db db;
    // Opened read-write without SQLITE_OPEN_CREATE, so the file is never created here.
    if (sqlite3_open_v2(storeFile.c_str(), &db.h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        throw std::runtime_error("The store " + storeFile.string() + " cannot be opened.");
    // Waits up to 5000 ms for a lock held by another connection before a statement gives up busy.
    sqlite3_busy_timeout(db.h, 5000);
    const bool journals = db.hasTable("journal_entries");
    // Journal tables are optional, but without kv or lists there is nothing to plan.
    if (!db.hasTable("kv") || !db.hasTable("lists")) return {};
    // The underscore is a LIKE wildcard, so it is escaped to match a literal "u_" or "staff_";
    // `staff_` keys are taken from kv only, and UNION drops names found in both tables.
    std::vector<std::string> names = db.column(
        "SELECT key FROM kv WHERE key LIKE 'u\\_%' ESCAPE '\\' OR key LIKE 'staff\\_%' ESCAPE '\\' "
        "UNION SELECT key FROM lists WHERE key LIKE 'u\\_%' ESCAPE '\\'");
    if (journals)
        for (auto& b : db.column("SELECT DISTINCT book FROM journal_entries WHERE book LIKE 'u\\_%' ESCAPE '\\'"))
            names.push_back(std::move(b));
    PartitionMigration plan = planPartitionMigration(names, logins);
    if (!plan.moved.empty()) {
        // IMMEDIATE takes the write lock before the first rename, so no other writer can slip in
        // between the renames.
        db.exec("BEGIN IMMEDIATE");
        try {
            // Each move is applied to kv, lists and list_rows, and to both journal tables when
            // they exist.
            for (const auto& m : plan.moved) {
                db.rename("kv", "key", m.from, m.to);
                db.rename("lists", "key", m.from, m.to);
                db.rename("list_rows", "key", m.from, m.to);
                if (journals) {
                    db.rename("journal_entries", "book", m.from, m.to);
                    db.rename("journal_lines", "book", m.from, m.to);
                }
            }
            db.exec("COMMIT");
        } catch (...) {
            // Any failing rename rolls back every earlier one before the error is passed on.
            db.exec("ROLLBACK");
            throw;
        }
        logLine("[store] moved " + std::to_string(plan.moved.size()) +
                " key(s) of logins' books from their e-mail segment to their own partition");
    }
    if (!plan.kept.empty()) {
        std::string some;
        // Names at most the first five kept keys; "..." marks that there are more.
        for (size_t i = 0; i < plan.kept.size() && i < 5; ++i) some += (i ? ", " : "") + plan.kept[i];
        logLine("[store] kept " + std::to_string(plan.kept.size()) +
                " key(s) of an earlier version where they are, since no single login owns them (" + some +
                (plan.kept.size() > 5 ? ", ..." : "") + ")");
    }
    // The plan comes back even when nothing moved, so the caller can see what was kept.
    return plan;
}

}  // namespace kovira::platform
