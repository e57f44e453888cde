/*
 * Serves the books' sync as remote procedures: pushing record changes into the "rec_" tables,
 * pulling what changed after a client's mark, counting rows, and saving the whole document with
 * numbered snapshots that can be listed and fetched. Each procedure first reads its JSON arguments
 * through the small readers here, which throw DbError for bad input, and then checks the caller's
 * AccessContext. Only then does it build parameterised SQL. Procedures that write run inside
 * `retrying`, so a lost race re-runs the whole transaction from the start. addSyncProcedures
 * registers them all on a RestService.
 */
#include "cloud/sync_procs.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloud/access.hpp"
#include "cloud/rec_index.hpp"
#include "cloud/rest.hpp"
#include "cloud/schema.hpp"
#include "cloud/uuid_text.hpp"
#include "common/text.hpp"

namespace kovira::cloud {

namespace {

// ---------------------------------------------------------------------------------------------------------
// Arguments. A POST body carries JSON types; a GET query carries text, so integers and flags are read from
// text too. Absent and null mean the same.

[[noreturn]] void invalid(const std::string& message) { throw DbError("22023", message); }
// Both helpers throw a DbError and never return: `invalid` reports a bad argument and `refused` a
// denied access, each with its own error code.
[[noreturn]] void refused(const std::string& message) { throw DbError("42501", message); }

std::string lower(std::string_view s) { return toLower(s); }

// Binds `value` into `params` and returns its placeholder text. Placeholders are numbered in call
// order, so the SQL text and the params must be built in the same sequence.
std::string ph(Params& params, json value) { return bindParam(params, std::move(value)); }

// Returns nullptr both for a missing key and for a JSON null, so every reader below treats the two
// alike.
const json* arg(const json& args, const char* name) {
    auto it = args.find(name);
    return it == args.end() || it->is_null() ? nullptr : &*it;
}

// Reads an integer from any JSON form. Unsigned values are taken up to INT64_MAX. A float is taken
// only if it is finite and whole and its magnitude stays below 9.0e15, a range where a double
// holds integers exactly: 4.0 gives 4, and 4.5 gives nullopt. Text must be plain decimal: "42"
// gives 42, while "12abc" and "4.0" give nullopt.
std::optional<int64_t> intValue(const json& v) {
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) return static_cast<int64_t>(d);
        return std::nullopt;
    }
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        // strtoll would also accept leading spaces and a "+" sign; checking the first character
        // rejects " 5" and "+5".
        if (s.empty() || !(s[0] == '-' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
        errno = 0;
        char* end = nullptr;
        const long long n = std::strtoll(s.c_str(), &end, 10);
        // errno catches an out-of-range value such as "99999999999999999999". A non-zero *end
        // catches trailing text, and also a lone "-", where nothing is parsed and `end` stays at
        // the sign.
        if (errno || *end) return std::nullopt;
        return static_cast<int64_t>(n);
    }
    return std::nullopt;
}

// The owner must be uuid text. It is lower-cased so that comparisons with stored owner ids (see
// saveDocument) do not depend on letter case. Its error code differs from that of `invalid`.
std::string ownerArg(const json& args) {
    const json* v = arg(args, "p_owner");
    if (!v || !v->is_string() || !detail::isUuid(v->get<std::string>()))
        throw DbError("22P02", "p_owner must be a user id (uuid)");
    return lower(v->get<std::string>());
}

// Passing std::nullopt as `fallback` makes the argument required. An empty-string fallback makes
// it optional with "" as the default.
std::string textArg(const json& args, const char* name, const std::optional<std::string>& fallback) {
    const json* v = arg(args, name);
    if (!v) {
        if (fallback) return *fallback;
        invalid(std::string(name) + " is required");
    }
    if (!v->is_string()) invalid(std::string(name) + " must be text");
    return v->get<std::string>();
}

// Absent or null gives `fallback`. A value that is present but not integer-like is an error, never
// silently defaulted.
int64_t intArg(const json& args, const char* name, int64_t fallback) {
    const json* v = arg(args, name);
    if (!v) return fallback;
    auto n = intValue(*v);
    if (!n) invalid(std::string(name) + " must be an integer");
    return *n;
}

// Accepts a JSON boolean, or exactly the text "true" or "false" as a GET query sends it. Anything
// else, such as 1 or "yes", is rejected. The final `invalid` never returns, so no return statement
// is missing.
bool boolArg(const json& args, const char* name, bool fallback) {
    const json* v = arg(args, name);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_string() && (*v == "true" || *v == "false")) return *v == "true";
    invalid(std::string(name) + " must be true or false");
}

// The business: "" for the main one, else "b" and its id.
std::string bizArg(const json& args) {
    // Absent, null or "" all select the main business.
    std::string biz = textArg(args, "p_biz", std::string());
    if (biz.empty()) return biz;
    // Length 2 to 65 means "b" plus 1 to 64 characters: "b_7" passes, while "b" alone and "x1"
    // fail.
    bool ok = biz.size() >= 2 && biz.size() <= 65 && biz[0] == 'b';
    for (size_t i = 1; ok && i < biz.size(); ++i) {
        const char c = biz[i];
        ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }
    if (!ok) invalid("p_biz must be \"\" or \"b\" followed by 1 to 64 letters, digits, \"_\" or \"-\"");
    return biz;
}

// ---------------------------------------------------------------------------------------------------------
// Access

// The same rules as a REST write of the row: no writes in audit mode or by an auditor, the owner the caller's
// own or an actively appointed agent's client, not frozen; a document key bound to its owner's login.
void requireWriter(const AccessContext& access, const TableInfo& t, json row) {
    // All three verbs are checked because a single push may insert, update or delete. The probe
    // row carries only the owner (and for documents the key), which is enough for the ownership
    // and key checks.
    for (Verb v : {Verb::Insert, Verb::Update, Verb::Delete}) access.checkVerb(t, v);
    access.prepareNewRow(t, row);
}

// A read needs only read rights on the owner's books, so an appointed reader can pull, count and
// list without being allowed to push.
void requireReader(const AccessContext& access, const std::string& owner) {
    if (!access.mayReadBooksOf(owner)) refused("permission denied: these books are not yours to read");
}

// Runs `fn` in one transaction, again from the start when it lost a race a fresh attempt can win: a busy or
// serialisation failure, or a clash on `clashIndex` (a number another writer took meanwhile).
template <class Fn>
json retrying(CloudDb& db, const std::string& clashIndex, Fn&& fn) {
    // Five retries means at most six attempts: the attempt numbered 5 rethrows on failure. A clash
    // is recognised by finding the index name in the error text. Any other DbError is rethrown at
    // once.
    constexpr int kRetries = 5;
    for (int attempt = 0;; ++attempt) {
        try {
            // `fn` runs again from scratch on every attempt, so it must build its results afresh
            // each time and keep no state between attempts.
            return db.transaction(fn);
        } catch (const DbError& e) {
            const bool clash = e.isUniqueViolation() && std::string(e.what()).find(clashIndex) != std::string::npos;
            if (attempt >= kRetries || !(e.isRetryable() || clash)) throw;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Record tables

struct RecTable {
    // `coll` comes from findRecordCollection and `info` from the REST schema description. `biz` is
    // true exactly when the table has a "biz" column.
    const RecordCollection* coll = nullptr;
    std::string name;  // "rec_" + kind
    const TableInfo* info = nullptr;
    bool biz = false;  // kept per business
    bool journals = false;
};

// Turns a collection name into its table. An unknown collection is a bad argument, and a table
// missing from the schema description is an internal error. A non-empty `biz` is refused for
// per-owner tables, which is why the pull and count procedures pass "" here.
RecTable recTable(const std::string& collection, const std::string& biz) {
    const RecordCollection* c = findRecordCollection(collection);
    if (!c) invalid("unknown collection \"" + collection + "\"");
    RecTable t;
    t.coll = c;
    t.name = "rec_" + std::string(c->kind);
    t.info = findRestTable(t.name);
    if (!t.info) throw DbError("XX000", "the record table " + t.name + " is not described");
    t.biz = t.info->column("biz") != nullptr;
    t.journals = c->kind == "journals";
    if (!t.biz && !biz.empty())
        invalid(collection + " is kept per owner, not per business: p_biz must be \"\" for it");
    return t;
}

// "owner_id = $n [AND biz = $m]": the leading columns of the owner indexes.
std::string scopeOf(const RecTable& t, const std::string& owner, const std::string& biz, Params& p) {
    // For a per-owner table no biz is bound, so the scope matches the owner's rows whatever
    // business is open.
    std::string s = "owner_id = " + ph(p, owner);
    if (t.biz) s += " AND biz = " + ph(p, biz);
    return s;
}

// A numeric id becomes its JSON text, so 7 and "7" name the same record. Other types give "",
// which parseChange rejects.
std::string idText(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return jsonText(v);
    return {};
}

struct Change {
    RecTable table;
    std::string id;     // the record's own id
    std::string recId;  // recordId(collection, id)
    json jid;           // a journal's id as its payload holds it (what the journal-id index compares)
    // `base` is the version the client last saw; when given, it must equal the stored version or
    // the change is answered as a conflict. `seq` is read only for non-journal tables.
    std::optional<int64_t> seq, base;
    json payload;
    bool deleted = false;
};

// Every message is prefixed with the change's position, e.g. "p_changes[3]: ". Errors from
// recTable, including its internal one, are re-raised as bad arguments with that prefix.
Change parseChange(const json& c, size_t i, const std::string& biz) {
    const std::string at = "p_changes[" + std::to_string(i) + "]: ";
    if (!c.is_object()) invalid(at + "a change is an object");
    const json* coll = arg(c, "collection");
    if (!coll || !coll->is_string()) invalid(at + "collection is required");
    Change ch;
    try {
        ch.table = recTable(coll->get<std::string>(), biz);
    } catch (const DbError& e) {
        invalid(at + e.what());
    }
    const json* id = arg(c, "id");
    ch.id = id ? idText(*id) : std::string();
    if (ch.id.empty()) invalid(at + "id must be a non-empty text or a number");
    ch.recId = recordId(ch.table.coll->collection, ch.id);
    // `jid` starts as the id text. It is replaced by the payload's own id value, which may be a
    // number, because the fallback journal lookup compares against the stored payload's value.
    ch.jid = ch.id;

    if (const json* d = arg(c, "deleted")) {
        if (!d->is_boolean()) invalid(at + "deleted must be true or false");
        ch.deleted = d->get<bool>();
    }
    if (const json* b = arg(c, "base_version")) {
        ch.base = intValue(*b);
        if (!ch.base) invalid(at + "base_version must be an integer");
    }
    // A deletion needs no payload or seq, so their checks are skipped.
    if (ch.deleted) return ch;

    const json* payload = arg(c, "payload");
    if (!payload || !payload->is_object()) invalid(at + "payload must be an object");
    ch.payload = *payload;
    // The record id is derived from `id`; a payload naming another record would be stored under the wrong one.
    if (const json* pid = arg(*payload, "id")) {
        if (idText(*pid) != ch.id) invalid(at + "the payload's id differs from the change's id");
        ch.jid = *pid;
    }
    // A journal's seq is its posting number and is never taken from the client.
    if (!ch.table.journals) {
        if (const json* s = arg(c, "seq")) {
            ch.seq = intValue(*s);
            if (!ch.seq) invalid(at + "seq must be an integer");
        }
    }
    return ch;
}

// Finds the stored row by owner scope and rec_id. On Postgres it locks the row for the rest of the
// transaction, so a concurrent push cannot change it between the version check and the write.
std::optional<json> findRow(CloudDb& db, const Change& c, const std::string& owner, const std::string& biz) {
    const RecTable& t = c.table;
    const bool pg = db.engine() == Engine::Postgres;
    const std::string lock = pg ? " FOR UPDATE" : "";  // SQLite's writer already holds the whole database
    Params p;
    std::string where = scopeOf(t, owner, biz, p);
    auto row = db.queryOne("SELECT id, version, seq, payload FROM " + t.name + " WHERE " + where +
                               " AND rec_id = " + ph(p, c.recId) + lock,
                           p);
    // Only journals have the fallback lookup by the payload's id.
    if (row || !t.journals) return row;
    // Journals posted before record ids existed are found by their id, unique per owner and business.
    Params q;
    where = scopeOf(t, owner, biz, q);
    const std::string jid = pg ? "(payload ->> 'id')" : "json_extract(payload, '$.id')";
    return db.queryOne("SELECT id, version, seq, payload FROM " + t.name + " WHERE " + where + " AND " + jid + " = " +
                           ph(q, c.jid) + lock,
                       q);
}

// Nothing is written. The client gets the server's version and payload so it can reconcile before
// pushing again.
json conflictResult(const Change& c, const json& row) {
    return {{"status", "conflict"}, {"rec_id", c.recId},
            {"server", {{"version", row["version"]}, {"payload", row["payload"]}}}};
}

json optText(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Index column values in the order of kIndexColumns.
const char* const kIndexColumns[] = {"doc_no", "doc_date", "party", "gstin", "total", "name", "ref"};
// The values must stay in the order of kIndexColumns, because applyUpsert pairs them by position.
std::vector<json> indexValues(const Change& c) {
    RecordIndex ix = recordIndex(c.table.coll->kind, c.payload);
    return {optText(ix.docNo), optText(ix.docDate), optText(ix.party), optText(ix.gstin),
            ix.total ? json(*ix.total) : json(nullptr), optText(ix.name), optText(ix.ref)};
}

// A missing row answers "absent" rather than failing. Without `base` the row is deleted whatever
// its version.
json applyDelete(CloudDb& db, const Change& c, const std::string& owner, const std::string& biz) {
    auto row = findRow(db, c, owner, biz);
    if (!row) return {{"status", "absent"}, {"rec_id", c.recId}};
    if (c.base && *c.base != (*row)["version"].get<int64_t>()) return conflictResult(c, *row);
    // A plain DELETE, so that a journal's removal reaches the audit trail like any other.
    db.exec("DELETE FROM " + c.table.name + " WHERE id = $1", {(*row)["id"]});
    return {{"status", "deleted"}, {"rec_id", c.recId}};
}

// An update bumps `version` by one, and an insert starts it at 1. Setting rec_id on update gives a
// journal that was found by its payload id its record id from then on.
json applyUpsert(CloudDb& db, const Change& c, const std::string& owner, const std::string& biz,
                 const std::string& now) {
    const RecTable& t = c.table;
    const std::vector<json> index = indexValues(c);
    std::optional<json> row = findRow(db, c, owner, biz);
    std::optional<json> written;
    if (row) {
        if (c.base && *c.base != (*row)["version"].get<int64_t>()) return conflictResult(c, *row);
        Params p;
        std::string set = "payload = " + ph(p, jsonText(c.payload));
        for (size_t i = 0; i < index.size(); ++i) set += std::string(", ") + kIndexColumns[i] + " = " + ph(p, index[i]);
        // A journal keeps its place in the posting order; another record moves to where the list has it.
        if (!t.journals && c.seq) set += ", seq = " + ph(p, *c.seq);
        set += ", rec_id = " + ph(p, c.recId) + ", version = version + 1, updated_at = " + ph(p, now);
        written = db.queryOne("UPDATE " + t.name + " SET " + set + " WHERE id = " + ph(p, (*row)["id"]) +
                                  " RETURNING version, seq",
                              p);
    } else {
        // A new row takes the client's seq, except for journals, which always take the next number
        // in scope. For example, a stored maximum of 41 gives 42, and an empty scope gives -1 + 1
        // = 0. Two concurrent pushes can pick the same journal number; the unique key then rejects
        // one, and `retrying` re-runs it.
        int64_t seq = 0;
        if (!t.journals && c.seq) {
            seq = *c.seq;
        } else {
            Params q;
            auto top = db.queryOne("SELECT coalesce(max(seq), -1) + 1 AS n FROM " + t.name + " WHERE " +
                                       scopeOf(t, owner, biz, q),
                                   q);
            // 0 applies only if the aggregate returned no row.
            seq = top ? (*top)["n"].get<int64_t>() : 0;
        }
        Params p;
        std::string cols = "owner_id", values = ph(p, owner);
        if (t.biz) {
            cols += ", biz";
            values += ", " + ph(p, biz);
        }
        cols += ", seq, payload";
        values += ", " + ph(p, seq) + ", " + ph(p, jsonText(c.payload));
        for (size_t i = 0; i < index.size(); ++i) {
            cols += std::string(", ") + kIndexColumns[i];
            values += ", " + ph(p, index[i]);
        }
        cols += ", rec_id, version, created_at, updated_at";
        // One bound value serves both created_at and updated_at.
        const std::string at = ph(p, now);
        values += ", " + ph(p, c.recId) + ", 1, " + at + ", " + at;
        written = db.queryOne("INSERT INTO " + t.name + " (" + cols + ") VALUES (" + values + ") RETURNING version, seq",
                              p);
    }
    // The insert or update returned no row.
    if (!written) throw DbError("XX000", "the record " + c.id + " was not written");
    return {{"status", "applied"}, {"rec_id", c.recId}, {"version", (*written)["version"]}, {"seq", (*written)["seq"]}};
}

// Counts every row in the owner's scope (and the business's, for per-business tables) and returns
// 0 if the query yields nothing.
int64_t countRows(CloudDb& db, const RecTable& t, const std::string& owner, const std::string& biz) {
    Params p;
    auto r = db.queryOne("SELECT count(*) AS n FROM " + t.name + " WHERE " + scopeOf(t, owner, biz, p), p);
    return r ? (*r)["n"].get<int64_t>() : 0;
}

// Pushes a batch in one transaction. Whole collections in p_replace are emptied first; then the
// per-record changes are applied; then, optionally, row counts are returned per touched
// collection.
json syncPush(CloudDb& db, const AccessContext& access, const json& args) {
    const std::string owner = ownerArg(args);
    const std::string biz = bizArg(args);

    // Everything is checked before anything is written.
    std::vector<Change> changes;
    if (const json* list = arg(args, "p_changes")) {
        if (!list->is_array()) invalid("p_changes must be an array");
        for (size_t i = 0; i < list->size(); ++i) changes.push_back(parseChange((*list)[i], i, biz));
    }
    std::vector<RecTable> replace;
    if (const json* list = arg(args, "p_replace")) {
        if (!list->is_array()) invalid("p_replace must be an array of collection names");
        for (const auto& name : *list) {
            if (!name.is_string()) invalid("p_replace must be an array of collection names");
            RecTable t = recTable(name.get<std::string>(), biz);
            // The posted journals are the books of record: they change one entry at a time, each in the trail.
            if (t.journals) invalid("journals cannot be replaced wholesale; push each entry instead");
            // A collection named twice in p_replace is emptied only once.
            bool seen = false;
            for (const auto& r : replace) seen = seen || r.name == t.name;
            if (!seen) replace.push_back(std::move(t));
        }
    }
    const json* countsArg = arg(args, "p_counts");
    // Counts are on by default. Only a JSON false turns them off; the text "false" still asks for
    // them.
    const bool wantCounts = !countsArg || !countsArg->is_boolean() || countsArg->get<bool>();
    std::vector<RecTable> touched;
    // Collects each collection touched by a replacement or a change, once, in the order of
    // recordCollections.
    for (const auto& rc : recordCollections()) {
        bool hit = false;
        for (const auto& r : replace) hit = hit || r.coll == &rc;
        for (const auto& c : changes) hit = hit || c.table.coll == &rc;
        if (hit) touched.push_back(recTable(std::string(rc.collection), biz));
    }
    if (touched.empty()) touched.push_back(recTable("journals", biz));  // still answers who may write here
    // The writer check runs before the early return below, so even an empty push from a caller
    // without write rights is refused.
    for (const auto& t : touched) requireWriter(access, *t.info, {{"owner_id", owner}});
    if (changes.empty() && replace.empty()) return {{"results", json::array()}, {"counts", json::object()}};

    const std::string now = access.now();
    // Only a clash on the journal posting-number key counts as a race worth retrying.
    return retrying(db, "rec_journals_owner_biz_seq_key", [&]() -> json {
        // One push per owner at a time: each sees the other's versions and journal numbers.
        if (db.engine() == Engine::Postgres)
            db.exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {"kovira.sync:" + owner});
        // Replacements run first, so changes in the same push can refill a collection that was
        // just emptied.
        for (const auto& t : replace) {
            Params p;
            db.exec("DELETE FROM " + t.name + " WHERE " + scopeOf(t, owner, biz, p), p);
        }
        json results = json::array();
        // Each result sits at its change's index. All deletions run before any upsert, whatever
        // their order in p_changes.
        for (size_t i = 0; i < changes.size(); ++i) results.push_back(nullptr);
        for (size_t i = 0; i < changes.size(); ++i)
            if (changes[i].deleted) results[i] = applyDelete(db, changes[i], owner, biz);
        for (size_t i = 0; i < changes.size(); ++i)
            if (!changes[i].deleted) results[i] = applyUpsert(db, changes[i], owner, biz, now);
        // Counting reads every row of the owner: a save of one record asks for none (p_counts false).
        json counts = json::object();
        if (wantCounts)
            for (const auto& t : touched) counts[std::string(t.coll->collection)] = countRows(db, t, owner, biz);
        return {{"results", std::move(results)}, {"counts", std::move(counts)}};
    });
}

// Counts every collection for the owner and needs only read rights. Passing "" to recTable avoids
// its per-owner rejection, while countRows still scopes per-business tables by `biz`.
json syncCounts(CloudDb& db, const AccessContext& access, const json& args) {
    const std::string owner = ownerArg(args);
    const std::string biz = bizArg(args);
    requireReader(access, owner);
    json counts = json::object();
    for (const auto& rc : recordCollections()) {
        // A table kept per owner holds the same rows whichever business is open.
        RecTable t = recTable(std::string(rc.collection), "");
        counts[std::string(rc.collection)] = countRows(db, t, owner, biz);
    }
    return counts;
}

// What changed after a copy's mark: every record written or removed after `p_after`, in the order of the
// server's change counter, a page at a time. A removal comes as a tombstone (`deleted`, no payload).
json syncPull(CloudDb& db, const AccessContext& access, const json& args) {
    // With p_after absent the pull starts from the beginning. The page is capped at
    // RestService::kMaxRows, so a p_limit of 5000 returns at most 1000 changes. A client pages on
    // by passing the last server_seq it received.
    const std::string owner = ownerArg(args);
    const std::string biz = bizArg(args);
    const int64_t after = intArg(args, "p_after", 0);
    const int64_t limit = intArg(args, "p_limit", 500);
    if (limit < 1) invalid("p_limit must be at least 1");
    requireReader(access, owner);

    Params p;
    std::string where = "owner_id = " + ph(p, owner) + " AND server_seq > " + ph(p, after);
    if (biz.empty()) {
        where += " AND biz = ''";
    } else {
        // A sub-business sees its own rows of the tables kept per business, and the owner's other tables.
        std::string shared;
        // Collects the collections whose tables have no biz column; their rows belong to the owner
        // across all businesses.
        for (const auto& rc : recordCollections()) {
            const TableInfo* t = findRestTable("rec_" + std::string(rc.kind));
            if (t && !t->column("biz")) shared += (shared.empty() ? "" : ", ") + ph(p, std::string(rc.collection));
        }
        where += " AND (biz = " + ph(p, biz) + " OR collection IN (" + shared + "))";
    }
    Rows changes = db.query("SELECT collection, rec_key, rec_id, rid, server_seq, deleted FROM rec_changes WHERE " +
                                where + " ORDER BY server_seq LIMIT " +
                                ph(p, std::min<int64_t>(limit, RestService::kMaxRows)),
                            p);
    // The deleted flag may come back as a boolean or as an integer, depending on the engine.
    auto flag = [](const json& v) { return v.is_boolean() ? v.get<bool>() : v.is_number() && v.get<int64_t>() != 0; };
    auto text = [](const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };

    // The live rows' payloads, one query per table.
    std::map<std::string, std::map<std::string, json>> live;  // collection -> rec_key -> row
    {
        // Only live changes need payloads; tombstones are answered from the change log alone.
        std::map<std::string, std::vector<std::string>> keys;
        for (const auto& c : changes)
            if (!flag(c["deleted"])) keys[text(c["collection"])].push_back(text(c["rec_key"]));
        for (const auto& [collection, list] : keys) {
            RecTable t = recTable(collection, "");
            Params q;
            std::string recIds, rowIds;
            for (const auto& k : list) {
                // A key of the form "row:<n>" names a row without a rec_id by its numeric row id.
                // A key whose id part is not an integer is dropped.
                if (k.rfind("row:", 0) == 0) {
                    auto n = intValue(json(k.substr(4)));
                    if (n) rowIds += (rowIds.empty() ? "" : ", ") + ph(q, *n);
                } else {
                    recIds += (recIds.empty() ? "" : ", ") + ph(q, k);
                }
            }
            std::string match;
            if (!recIds.empty()) match = "rec_id IN (" + recIds + ")";
            if (!rowIds.empty()) match += (match.empty() ? "" : " OR ") + std::string("(rec_id IS NULL AND id IN (") + rowIds + "))";
            std::string scope = "owner_id = " + ph(q, owner);
            if (t.biz) scope += " AND biz = " + ph(q, biz);
            Rows rows = db.query("SELECT id, rec_id, version, seq, payload FROM " + t.name + " WHERE " + scope +
                                     " AND (" + match + ")",
                                 q);
            // Each row is keyed the same way as the change log's rec_key, so the lookup below
            // finds it.
            for (auto& r : rows) {
                const std::string key = r["rec_id"].is_string() ? r["rec_id"].get<std::string>()
                                                                : "row:" + jsonText(r["id"]);
                live[collection][key] = std::move(r);
            }
        }
    }

    json out = json::array();
    for (const auto& c : changes) {
        const std::string collection = text(c["collection"]);
        // When the log holds no rec_id, it is derived from the collection and the log's rid.
        const std::string recId = c["rec_id"].is_string() ? c["rec_id"].get<std::string>()
                                                          : recordId(collection, text(c["rid"]));
        json row = {{"id", recId}, {"collection", collection}, {"server_seq", c["server_seq"]}};
        if (flag(c["deleted"])) {
            row["payload"] = nullptr;
            row["version"] = nullptr;
            row["deleted"] = true;
        } else {
            auto it = live[collection].find(text(c["rec_key"]));
            if (it == live[collection].end()) continue;  // cannot happen: a row's removal logs its tombstone
            json payload = it->second["payload"];
            // A payload that comes back as text is parsed, so the client always gets an object.
            if (payload.is_string()) payload = parseJson(payload.get<std::string>());
            row["payload"] = std::move(payload);
            row["version"] = it->second["version"];
            row["deleted"] = false;
            row["seq"] = it->second["seq"];
        }
        out.push_back(std::move(row));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// The document and its snapshots

json saveDocument(CloudDb& db, const AccessContext& access, const json& args) {
    // Saves the whole document under its key, p_user_email, and by default also stores a numbered
    // snapshot, keeping the newest p_keep snapshots (50 unless given).
    const std::string key = textArg(args, "p_user_email", std::nullopt);
    if (key.empty()) invalid("p_user_email must not be empty");
    const std::string owner = ownerArg(args);
    const json* data = arg(args, "p_data");
    if (!data || !data->is_object()) invalid("p_data must be an object");
    const json* from = arg(args, "p_synced_from");
    if (from && !from->is_string()) invalid("p_synced_from must be text");
    const bool snapshot = boolArg(args, "p_version", true);
    const int64_t keep = intArg(args, "p_keep", 50);
    if (keep < 1) invalid("p_keep must be at least 1");

    const TableInfo& docs = *findRestTable("practice_data");
    const TableInfo& versions = *findRestTable("practice_data_versions");
    requireWriter(access, docs, {{"owner_id", owner}, {"user_email", key}});
    // Rights on the versions table are needed only when a snapshot is taken.
    if (snapshot) requireWriter(access, versions, {{"owner_id", owner}, {"user_email", key}});

    const std::string now = access.now();
    const std::string text = jsonText(*data);
    return retrying(db, "practice_data_versions_user_version_key", [&]() -> json {
        // A key already held by another owner is refused; owners are compared in lower case. A
        // missing row, or a row of the same owner, passes.
        auto existing = db.queryOne("SELECT owner_id FROM practice_data WHERE user_email = $1", {key});
        if (existing && (!(*existing)["owner_id"].is_string() || lower((*existing)["owner_id"].get<std::string>()) != owner))
            refused("This document belongs to another account.");
        // $4 fills both synced_at and updated_at. size_bytes is read back from the database.
        auto saved = db.queryOne(
            "INSERT INTO practice_data (user_email, owner_id, data, synced_at, synced_from, updated_at) "
            "VALUES ($1, $2, $3, $4, $5, $4) ON CONFLICT (user_email) DO UPDATE SET data = excluded.data, "
            "synced_at = excluded.synced_at, synced_from = excluded.synced_from, owner_id = excluded.owner_id, "
            "updated_at = excluded.updated_at RETURNING size_bytes",
            {key, owner, text, now, from ? *from : json(nullptr)});
        json versionNo = nullptr;
        if (snapshot) {
            // The next snapshot number is the highest plus one, so the first snapshot is 1.
            // Concurrent saves can pick the same number; the unique key then rejects one, and
            // `retrying` re-runs it.
            auto top = db.queryOne(
                "SELECT coalesce(max(version_no), 0) + 1 AS n FROM practice_data_versions WHERE user_email = $1", {key});
            versionNo = top ? (*top)["n"].get<int64_t>() : 1;
            db.exec("INSERT INTO practice_data_versions (user_email, owner_id, version_no, data, synced_at, synced_by) "
                    "VALUES ($1, $2, $3, $4, $5, $6)",
                    {key, owner, versionNo, text, now, key});
            // Keeps the `keep` newest snapshots. With keep = 50 and a 51st snapshot saved,
            // snapshot 1 is removed.
            db.exec("DELETE FROM practice_data_versions WHERE user_email = $1 AND id NOT IN (SELECT id FROM "
                    "practice_data_versions WHERE user_email = $1 ORDER BY version_no DESC LIMIT $2)",
                    {key, keep});
        }
        return {{"version_no", versionNo}, {"size_bytes", saved ? (*saved)["size_bytes"] : json(nullptr)}};
    });
}

// The lists a snapshot's summary counts, by their field in the document.
const char* const kCountedLists[] = {"invoices", "pibills", "cnotes", "dnotes", "parties", "journals", "stockItems"};

// Builds SQL for a list's length, using Postgres or SQLite JSON functions. A missing or non-array
// field counts 0. `field` is pasted into the SQL text, and here it only ever comes from
// kCountedLists.
std::string listLength(Engine e, const std::string& field) {
    if (e == Engine::Postgres)
        return "CASE WHEN json_typeof(data -> '" + field + "') = 'array' THEN json_array_length(data -> '" + field +
               "') ELSE 0 END";
    return "CASE WHEN json_type(data, '$." + field + "') = 'array' THEN json_array_length(data, '$." + field +
           "') ELSE 0 END";
}

// Lists snapshots newest first, capped at kMaxRows, with each list's length computed in SQL under
// the aliases n0, n1, …, which are mapped back to names by index.
json listVersions(CloudDb& db, const AccessContext& access, const json& args) {
    const std::string key = textArg(args, "p_user_email", std::nullopt);
    const std::string owner = ownerArg(args);
    const int64_t limit = intArg(args, "p_limit", 50);
    if (limit < 1) invalid("p_limit must be at least 1");
    requireReader(access, owner);
    std::string cols = "version_no, synced_at, synced_by, size_bytes";
    for (size_t i = 0; i < std::size(kCountedLists); ++i)
        cols += ", " + listLength(db.engine(), kCountedLists[i]) + " AS n" + std::to_string(i);
    Rows rows = db.query("SELECT " + cols +
                             " FROM practice_data_versions WHERE user_email = $1 AND owner_id = $2 "
                             "ORDER BY version_no DESC, id DESC LIMIT $3",
                         {key, owner, std::min<int64_t>(limit, RestService::kMaxRows)});
    json out = json::array();
    for (auto& r : rows) {
        json counts = json::object();
        for (size_t i = 0; i < std::size(kCountedLists); ++i) counts[kCountedLists[i]] = r["n" + std::to_string(i)];
        out.push_back({{"version_no", r["version_no"]}, {"synced_at", r["synced_at"]}, {"synced_by", r["synced_by"]},
                       {"size_bytes", r["size_bytes"]}, {"counts", std::move(counts)}});
    }
    return out;
}

// Returns the matching snapshot rows with their data, as an array that is empty when no such
// version exists.
json getVersion(CloudDb& db, const AccessContext& access, const json& args) {
    const std::string key = textArg(args, "p_user_email", std::nullopt);
    const std::string owner = ownerArg(args);
    const json* no = arg(args, "p_version_no");
    const std::optional<int64_t> versionNo = no ? intValue(*no) : std::nullopt;
    if (!versionNo) invalid("p_version_no must be an integer");
    requireReader(access, owner);
    Rows rows = db.query("SELECT version_no, synced_at, data FROM practice_data_versions "
                         "WHERE user_email = $1 AND owner_id = $2 AND version_no = $3",
                         {key, owner, *versionNo});
    json out = json::array();
    for (auto& r : rows) out.push_back(std::move(r));
    return out;
}

}  // namespace

// Each procedure becomes reachable as "rpc/<name>", replacing any earlier one of the same name.
void addSyncProcedures(RestService& rest) {
    rest.addProcedure("sync_pull", syncPull);
    rest.addProcedure("sync_push", syncPush);
    rest.addProcedure("sync_counts", syncCounts);
    rest.addProcedure("save_document", saveDocument);
    rest.addProcedure("list_versions", listVersions);
    rest.addProcedure("get_version", getVersion);
}

}  // namespace kovira::cloud
