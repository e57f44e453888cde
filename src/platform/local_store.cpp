/*
 * Keeps a local SQLite store of plain text values and of lists of JSON records, mirrored in memory
 * after load() so that reads never touch the database. A StoreTxn buffers plain writes, whole-list
 * replacements and per-record list operations; its reads build a ListView over the stored data
 * with those operations replayed by simulate(), without copying the stored list.
 * LocalStore::commit plans each changed list as a full rewrite or as the touched rows only, writes
 * everything inside one SQLite transaction, and publishes to the memory mirror only after COMMIT
 * succeeds. The store mutex guards the mirror and the connection, and every txn read that looks at
 * stored data takes it.
 */
#include "platform/local_store.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/local_store_internal.hpp"

namespace kovira::platform {

namespace fs = std::filesystem;
using detail::ListData;
using detail::ListOp;
using detail::PendingList;
using detail::Row;
using detail::Db;
using namespace store_file;

namespace {

// Gives the key a record is stored under: its "id" when it is a string, or the JSON text of any
// other non-null id. A non-object record, or one with a missing or null id, gets nullopt, and the
// caller then assigns a positional id.
std::optional<std::string> recordId(const json& rec) {
    if (!rec.is_object()) return std::nullopt;
    auto it = rec.find("id");
    if (it == rec.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return jsonText(*it);
}

// The private id of a record stored without a usable id of its own.
template <class Taken>
std::string positionalId(int64_t pos, const Taken& taken) {
    // Builds "\x1f" followed by the position, and keeps prepending "\x1f" until `taken` rejects
    // it. For position 3 that is "\x1f3", or "\x1f\x1f3" when "\x1f3" is already in use.
    std::string id = "\x1f" + std::to_string(pos);
    while (taken(id)) id.insert(0, "\x1f");
    return id;
}

// Positions are 0..n-1 in array order. A record whose id is missing or already used gets a
// positional id, so no record is lost. For example, [{id:"a"},{id:"a"},{}] is stored under "a",
// "\x1f1" and "\x1f2". A non-array yields an empty list.
ListData listFromArray(const json& arr) {
    ListData d;
    if (!arr.is_array()) return d;
    int64_t pos = 0;
    for (const auto& rec : arr) {
        auto id = recordId(rec);
        if (!id || d.rows.count(*id))
            id = positionalId(pos, [&](const std::string& s) { return d.rows.count(s) > 0; });
        d.order.emplace(pos, *id);
        d.rows.emplace(*id, Row{pos, rec});
        ++pos;
    }
    return d;
}

// Text that does not parse gives an empty list rather than an error, so a plain value that is not
// JSON reads as [].
ListData listFromText(const std::string& text) {
    try {
        return listFromArray(parseJson(text));
    } catch (const std::exception&) {
        return {};
    }
}

// The effect of a txn's record operations on a stored list, without copying the list.
struct Overlay {
    // Holds only ids whose row differs from the base; any id not found here reads from the base
    // unchanged.
    std::unordered_map<std::string, std::optional<Row>> touched;  // row id -> new row, or nullopt: removed
    // The record count after the operations: the base count, minus each removal that found a row,
    // plus each new record.
    size_t size = 0;
};

// The overlay wins over the base, so an id removed by the txn returns null even while the base
// still holds it.
const Row* findRow(const ListData& base, const Overlay& ov, const std::string& id) {
    auto t = ov.touched.find(id);
    if (t != ov.touched.end()) return t->second ? &*t->second : nullptr;
    auto b = base.rows.find(id);
    return b != base.rows.end() ? &b->second : nullptr;
}

// Replays the operations in order. Removing an id that is not present does nothing. An upsert of a
// present id keeps that id's position. Any other record goes one past the current lowest or
// highest position. With base positions 0..4, an append gets 5, a following prepend gets -1, and a
// record re-added after being removed in the same run goes to the new end.
Overlay simulate(const ListData& base, const std::vector<ListOp>& ops) {
    Overlay ov;
    ov.size = base.rows.size();
    std::optional<int64_t> lo, hi;  // positions only grow outward, so gaps left by removals are harmless
    if (!base.order.empty()) {
        lo = base.order.begin()->first;
        hi = base.order.rbegin()->first;
    }
    for (const auto& op : ops) {
        if (op.remove) {
            if (findRow(base, ov, *op.id)) {
                ov.touched[*op.id] = std::nullopt;
                --ov.size;
            }
            continue;
        }
        const Row* cur = op.id ? findRow(base, ov, *op.id) : nullptr;
        if (cur) {
            ov.touched[*op.id] = Row{cur->pos, op.rec};
            continue;
        }
        int64_t pos = 0;
        // An empty list starts at position 0 in either direction.
        if (op.atFront) pos = lo ? *lo - 1 : 0;
        else pos = hi ? *hi + 1 : 0;
        if (!lo || pos < *lo) lo = pos;
        if (!hi || pos > *hi) hi = pos;
        // A new record without an id gets a positional id that is checked against both the base
        // and the overlay, so it cannot collide with a stored id or with an id added earlier in
        // the same run.
        std::string id = op.id ? *op.id
                               : positionalId(pos, [&](const std::string& s) {
                                     return ov.touched.count(s) > 0 || base.rows.count(s) > 0;
                                 });
        ov.touched[id] = Row{pos, op.rec};
        ++ov.size;
    }
    return ov;
}

// With no overlay, returns the base records in position order. Otherwise, surviving overlay rows
// are sorted by position and merged in before each base row with a higher position; base rows the
// overlay touched are skipped, because their new version, if any, comes from the sorted rows. A
// replaced row keeps its base position, so it lands at the same spot.
json materialise(const ListData& base, const Overlay* ov) {
    json out = json::array();
    if (!ov || ov->touched.empty()) {
        for (const auto& [pos, id] : base.order) out.push_back(base.rows.at(id).rec);
        return out;
    }
    std::vector<const Row*> added;
    for (const auto& [id, row] : ov->touched)
        if (row) added.push_back(&*row);
    std::sort(added.begin(), added.end(), [](const Row* a, const Row* b) { return a->pos < b->pos; });
    auto a = added.begin();
    for (const auto& [pos, id] : base.order) {
        while (a != added.end() && (*a)->pos < pos) out.push_back((*a++)->rec);
        if (!ov->touched.count(id)) out.push_back(base.rows.at(id).rec);
    }
    while (a != added.end()) out.push_back((*a++)->rec);
    return out;
}

// The text a record is indexed under: its first non-empty text among the fields, trimmed, upper-cased.
std::string upperTrimmed(std::string_view v) {
    // Strips spaces, tabs, CR and LF from both ends; an all-whitespace value gives "". The
    // unsigned char cast keeps toupper defined for bytes above 127.
    const size_t b = v.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    std::string out(v.substr(b, v.find_last_not_of(" \t\r\n") - b + 1));
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Takes the first listed field that is a string and is non-empty after trimming; non-string fields
// are passed over. An empty result means the record is left out of that index.
std::string textKey(const json& rec, const std::vector<std::string>& fields) {
    if (!rec.is_object()) return {};
    for (const auto& f : fields) {
        const auto it = rec.find(f);
        if (it == rec.end() || !it->is_string()) continue;
        if (std::string k = upperTrimmed(it->get_ref<const std::string&>()); !k.empty()) return k;
    }
    return {};
}

// Keeps only the indexes already built on this list in step with a row being removed (add=false)
// or added. A bucket left empty is erased, so a lookup misses instead of finding an empty vector.
void indexRow(ListData& d, const std::string& id, const json& rec, bool add) {
    for (auto& [spec, ix] : d.textIndexes) {
        const std::string k = textKey(rec, ix.fields);
        if (k.empty()) continue;
        auto& ids = ix.ids[k];
        if (add) ids.push_back(id);
        else std::erase(ids, id);
        if (ids.empty()) ix.ids.erase(k);
    }
}

// The index of a list by the fields, built on first use.
const detail::TextIndex& textIndex(const ListData& d, const std::vector<std::string>& fields) {
    // The cache key is the field names each followed by "|": {"name","code"} gives "name|code|".
    // The same fields in another order therefore build a separate index.
    std::string spec;
    for (const auto& f : fields) spec += f + "|";
    auto it = d.textIndexes.find(spec);
    if (it != d.textIndexes.end()) return it->second;
    detail::TextIndex ix{fields, {}};
    // Built from the list's rows on first request; afterwards applyOverlay keeps it current
    // through indexRow.
    for (const auto& [id, row] : d.rows)
        if (std::string k = textKey(row.rec, fields); !k.empty()) ix.ids[k].push_back(id);
    return d.textIndexes.emplace(spec, std::move(ix)).first->second;
}

// For each touched id, the old row leaves the position map, the row map and the indexes before the
// new row goes in. This order is needed because the position map is keyed by position, and a
// re-added id can move to a new position.
void applyOverlay(ListData& target, Overlay&& ov) {
    for (auto& [id, row] : ov.touched) {
        auto it = target.rows.find(id);
        if (it != target.rows.end()) {
            indexRow(target, id, it->second.rec, false);
            target.order.erase(it->second.pos);
            target.rows.erase(it);
        }
        if (row) {
            target.order[row->pos] = id;
            indexRow(target, id, row->rec, true);
            target.rows.emplace(id, std::move(*row));
        }
    }
}

// A read-only view of one list key as a txn sees it: a stored (or owned) list plus the txn's record changes.
struct ListView {
    // Points into the store's or the txn's maps, so a view holding this pointer is valid only
    // while the store mutex is held and the txn is unchanged.
    const ListData* stored = nullptr;  // null: the view owns its list
    // Filled when the base came from parsed plain text.
    ListData owned;
    // Set only when the txn has record operations on this key.
    std::optional<Overlay> ov;

    const ListData& base() const { return stored ? *stored : owned; }
    const Row* find(const std::string& id) const {
        if (ov) return findRow(base(), *ov, id);
        auto it = base().rows.find(id);
        return it == base().rows.end() ? nullptr : &it->second;
    }
    size_t size() const { return ov ? ov->size : base().rows.size(); }
    json array() const { return materialise(base(), ov ? &*ov : nullptr); }
};

}  // namespace

// ------------------------------------------------------------------------------------------------------
// LocalStore

LocalStore::LocalStore(fs::path file) : file_(std::move(file)) {}
LocalStore::~LocalStore() = default;

// A dangling symlink also counts as existing, so no store is created over it. Whether the log file
// existed before opening is noted, so that a failed load removes only a log this open created.
// Checkpoint-on-close is turned on only after the data loaded.
std::unique_ptr<LocalStore> LocalStore::open(const fs::path& file) {
    std::error_code ec;
    const bool exists = fs::exists(fs::symlink_status(file, ec)) || fs::exists(file, ec);
    if (!exists) createStore(file);
    std::unique_ptr<LocalStore> store(new LocalStore(file));
    const bool hadLog = fs::exists(logOf(file), ec);
    store->db_ = openExisting(file);
    try {
        store->load();
    } catch (...) {
        store->db_.reset();
        dropLogWeMade(file, hadLog);
        throw;
    }
    store->db_->checkpointOnClose(true);
    return store;
}

// Opens and closes an existing store only to learn whether it opens; errors from opening
// propagate. A missing file returns without error.
void LocalStore::verify(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec)) && !fs::exists(file, ec)) return;
    const bool hadLog = fs::exists(logOf(file), ec);
    openExisting(file).reset();
    dropLogWeMade(file, hadLog);
}

// Reads all three tables into the mirror. A key in `lists` with no rows becomes an empty list, and
// rows under a key missing from `lists` still create the list. Two rows of one list at the same
// position, or a record that is not JSON, mark the file damaged; a busy or locked database is
// reported as in use.
void LocalStore::load() {
    Db& db = *db_;
    auto text = [](sqlite3_stmt* q, int col) {
        // The length comes from column_bytes, so text with embedded NULs is kept whole; a NULL
        // column reads as "".
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(q, col));
        return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(q, col)));
    };
    auto each = [&](const char* sql, auto&& fn) {
        sqlite3_stmt* q = nullptr;
        int rc = sqlite3_prepare_v2(db.h, sql, -1, &q, nullptr);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(q)) == SQLITE_ROW) fn(q);
        }
        sqlite3_finalize(q);
        if (rc != SQLITE_DONE) {
            if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) throw inUse(file_);
            throw damaged(file_);
        }
    };
    try {
        each("SELECT key, value FROM kv", [&](sqlite3_stmt* q) { plain_.emplace(text(q, 0), text(q, 1)); });
        each("SELECT key FROM lists", [&](sqlite3_stmt* q) { lists_.emplace(text(q, 0), ListData{}); });
        each("SELECT key, id, pos, rec FROM list_rows", [&](sqlite3_stmt* q) {
            auto it = lists_.find(text(q, 0));
            if (it == lists_.end()) it = lists_.emplace(text(q, 0), ListData{}).first;
            const int64_t pos = sqlite3_column_int64(q, 2);
            std::string id = text(q, 1);
            if (it->second.order.count(pos)) throw damaged(file_);
            it->second.order.emplace(pos, id);
            it->second.rows.emplace(std::move(id), Row{pos, parseJson(text(q, 3))});
        });
    } catch (const StoreOpenError&) {
        throw;
    } catch (const std::exception&) {
        throw damaged(file_);  // a stored record that is not JSON
    }
}

// A plain value is returned as stored; a list is rendered as the text of its JSON array.
std::optional<std::string> LocalStore::get(std::string_view key) const {
    std::lock_guard lk(mu_);
    if (auto it = plain_.find(key); it != plain_.end()) return it->second;
    if (auto it = lists_.find(key); it != lists_.end()) return jsonText(materialise(it->second, nullptr));
    return std::nullopt;
}

bool LocalStore::isList(std::string_view key) const {
    std::lock_guard lk(mu_);
    return lists_.find(key) != lists_.end();
}

// A plain value is parsed as a list, so text that is not a JSON array reads as [].
json LocalStore::getList(std::string_view key) const {
    std::lock_guard lk(mu_);
    if (auto it = lists_.find(key); it != lists_.end()) return materialise(it->second, nullptr);
    if (auto it = plain_.find(key); it != plain_.end()) return materialise(listFromText(it->second), nullptr);
    return json::array();
}

size_t LocalStore::listSize(std::string_view key) const {
    std::lock_guard lk(mu_);
    if (auto it = lists_.find(key); it != lists_.end()) return it->second.rows.size();
    if (auto it = plain_.find(key); it != plain_.end()) return listFromText(it->second).rows.size();
    return 0;
}

// The set merges and sorts both key spaces and drops duplicates.
std::vector<std::string> LocalStore::keys() const {
    std::lock_guard lk(mu_);
    std::set<std::string> all;
    for (const auto& [k, v] : plain_) all.insert(k);
    for (const auto& [k, v] : lists_) all.insert(k);
    return {all.begin(), all.end()};
}

// Reopens the connection lazily when a failed commit left it dropped. StoreOpenError is turned
// into runtime_error for the callback's caller.
void LocalStore::withConnection(const std::function<void(sqlite3*)>& fn) {
    std::lock_guard lk(mu_);
    if (!db_) {
        if (failReopen_) throw std::runtime_error("the store connection cannot be re-established");
        try {
            db_ = openExisting(file_);
            db_->checkpointOnClose(true);
        } catch (const StoreOpenError& e) {
            throw std::runtime_error(e.what());
        }
    }
    fn(db_->h);
}

int LocalStore::failureStreak() const {
    std::lock_guard lk(mu_);
    return failureStreak_;
}

// That many commits will fail with a simulated I/O error after all their writes and before COMMIT,
// so the rollback path runs.
void LocalStore::setFailNextCommits(int n) {
    std::lock_guard lk(mu_);
    failNext_ = n;
}

void LocalStore::setFailReopen(bool fail) {
    std::lock_guard lk(mu_);
    failReopen_ = fail;
}

namespace {

using PlainOps = std::map<std::string, std::optional<std::string>, std::less<>>;
using ListOps = std::map<std::string, PendingList, std::less<>>;
using Participants = std::map<std::string, std::unique_ptr<StoreParticipant>, std::less<>>;
using PlainMap = std::map<std::string, std::string, std::less<>>;
using ListMap = std::map<std::string, ListData, std::less<>>;

// What each list key becomes: a whole new list, or record changes to the stored one.
struct ListPlan {
    std::string key;
    // True when the list is rewritten from `data`; false when only `overlay` rows are written.
    bool whole = false;
    ListData data;   // whole
    Overlay overlay; // record changes
    std::vector<std::pair<std::string, std::string>> texts;  // row id -> record text (whole)
};

// A list is rewritten whole when the txn replaced it, or when the key is not a stored list (plain
// text or absent). Its start is then the replaced base, the stored plain text parsed, or empty,
// with the operations applied. Only a stored list that the txn did not replace is planned as an
// overlay. The replaced base is moved out of `listOps`.
std::vector<ListPlan> planLists(ListOps& listOps, const ListMap& lists, const PlainMap& plain) {
    std::vector<ListPlan> plans;
    plans.reserve(listOps.size());
    for (auto& [key, pl] : listOps) {
        ListPlan plan;
        plan.key = key;
        auto stored = lists.find(key);
        if (!pl.replaced && stored != lists.end()) {
            plan.overlay = simulate(stored->second, pl.ops);
        } else {
            plan.whole = true;
            if (pl.replaced) plan.data = std::move(pl.base);
            else if (auto p = plain.find(key); p != plain.end()) plan.data = listFromText(p->second);
            Overlay ov = simulate(plan.data, pl.ops);
            applyOverlay(plan.data, std::move(ov));
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

// The plain keys' rows, inside the open SQLite transaction.
void writePlain(Db& db, const PlainOps& plainOps, const ListMap& lists, const PlainMap& plain, CommitResult& res) {
    for (const auto& [key, value] : plainOps) {
        const bool wasList = lists.find(key) != lists.end();
        const bool wasPlain = plain.find(key) != plain.end();
        if (wasList) {
            db.run("DELETE FROM list_rows WHERE key=?1", {key});
            db.run("DELETE FROM lists WHERE key=?1", {key});
        }
        if (value) {
            db.run("INSERT INTO kv(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                   {key, *value});
            res.writes.push_back({key, value->size(), "set"});
        } else {
            if (wasPlain) db.run("DELETE FROM kv WHERE key=?1", {key});
            res.writes.push_back({key, 0, "remove"});
        }
    }
}

// The list keys' rows, inside the open SQLite transaction: a whole list, or only the records changed.
void writeLists(Db& db, const std::vector<ListPlan>& plans, const ListMap& lists, const PlainMap& plain,
                CommitResult& res) {
    for (auto& plan : plans) {
        const std::string& key = plan.key;
        // A stored list has its rows deleted but keeps its `lists` row; a new list gets one. Any
        // kv row for the key is dropped, because the key is now a list.
        if (plan.whole) {
            if (lists.find(key) != lists.end()) db.run("DELETE FROM list_rows WHERE key=?1", {key});
            else db.run("INSERT INTO lists(key) VALUES(?1)", {key});
            if (plain.find(key) != plain.end()) db.run("DELETE FROM kv WHERE key=?1", {key});
            size_t length = 0;
            for (const auto& [pos, id] : plan.data.order) {
                const std::string text = jsonText(plan.data.rows.at(id).rec);
                length += text.size();
                db.run("INSERT INTO list_rows(key, id, pos, rec) VALUES(?1, ?2, ?3, ?4)", {key, id, text}, pos, 3);
            }
            res.writes.push_back({key, length, "list"});
        } else {
            // Only touched rows are written: an upsert on (key, id) carries the new position and
            // record, and a removal deletes the row.
            for (const auto& [id, row] : plan.overlay.touched) {
                if (row) {
                    const std::string text = jsonText(row->rec);
                    db.run("INSERT INTO list_rows(key, id, pos, rec) VALUES(?1, ?2, ?3, ?4) "
                           "ON CONFLICT(key, id) DO UPDATE SET pos=excluded.pos, rec=excluded.rec",
                           {key, id, text}, row->pos, 3);
                    res.writes.push_back({key, text.size(), "record"});
                } else {
                    db.run("DELETE FROM list_rows WHERE key=?1 AND id=?2", {key, id});
                    res.writes.push_back({key, 0, "record-remove"});
                }
            }
        }
    }
}

// Durable: publish to memory.
void publish(PlainOps& plainOps, std::vector<ListPlan>& plans, PlainMap& plain, ListMap& lists) {
    // Runs only after COMMIT, so the mirror changes exactly as the database did; a plain write
    // drops any list under the key.
    for (auto& [key, value] : plainOps) {
        if (auto it = lists.find(key); it != lists.end()) lists.erase(it);
        if (value) plain.insert_or_assign(key, std::move(*value));
        else if (auto it = plain.find(key); it != plain.end()) plain.erase(it);
    }
    for (auto& plan : plans) {
        if (plan.whole) {
            if (auto it = plain.find(plan.key); it != plain.end()) plain.erase(it);
            lists.insert_or_assign(plan.key, std::move(plan.data));
        } else {
            // Non-whole plans exist only for lists found stored at planning time, and the mutex is
            // held since then, so the find succeeds.
            applyOverlay(lists.find(plan.key)->second, std::move(plan.overlay));
        }
    }
}

}  // namespace

// Called with the store mutex held. The failReopen_ flag refuses the reopen with the same error
// type a real failure raises.
void LocalStore::reconnect() {
    if (failReopen_) throw StoreOpenError("reopen refused");
    db_ = openExisting(file_);
    db_->checkpointOnClose(true);
}

// The txn's contents are moved out and its maps cleared, since moved-from maps are unspecified, so
// the txn is empty whether the commit succeeds or fails. Null or empty participants are dropped.
// With nothing left, the result returns without locking or touching the database.
CommitResult LocalStore::commit(StoreTxn& txn) {
    CommitResult res;
    auto plainOps = std::move(txn.plain_);
    auto listOps = std::move(txn.lists_);
    auto parts = std::move(txn.participants_);
    txn.plain_.clear();
    txn.lists_.clear();
    txn.participants_.clear();
    std::erase_if(parts, [](const auto& p) { return !p.second || p.second->empty(); });
    if (plainOps.empty() && listOps.empty() && parts.empty()) return res;

    // Held through planning, writing and publishing, so no reader sees the mirror half-updated.
    std::lock_guard lk(mu_);

    std::vector<ListPlan> plans = planLists(listOps, lists_, plain_);

    // Participants are told their work was dropped and the failure streak grows. Only the first
    // failure of a run drops and reopens the connection; later failures just report whether a
    // connection is missing. A successful commit resets both the streak and the reopen flag.
    auto fail = [&](const std::string& why) {
        for (auto& [name, p] : parts) p->discarded();
        ++failureStreak_;
        res.ok = false;
        res.error = why;
        res.rowChanges = 0;
        res.failureStreak = failureStreak_;
        // Re-establish the connection once per run of failures; the memory mirror stays as it is.
        if (!reopenTried_) {
            reopenTried_ = true;
            db_.reset();
            try {
                reconnect();
            } catch (const StoreOpenError&) {
                res.reopenFailed = true;
            }
        } else if (!db_) {
            res.reopenFailed = true;
        }
        return res;
    };

    // A connection lost in an earlier run is tried again on each commit.
    if (!db_) {
        try {
            reconnect();
        } catch (const StoreOpenError& e) {
            return fail(e.what());
        }
    }
    Db& db = *db_;
    // The difference in total changes after COMMIT is the number of rows this commit touched.
    const int64_t before = sqlite3_total_changes64(db.h);
    try {
        // IMMEDIATE takes the write lock at the start, so a busy database fails here before any
        // row is written.
        db.exec("BEGIN IMMEDIATE");
        writePlain(db, plainOps, lists_, plain_, res);
        writeLists(db, plans, lists_, plain_, res);
        for (auto& [name, p] : parts) {
            p->write(db.h);
            res.writes.push_back({name, 0, "component"});
        }
        if (failNext_ > 0) {
            --failNext_;
            throw DbError(SQLITE_IOERR, "simulated write failure");
        }
        db.exec("COMMIT");
    } catch (const std::exception& e) {
        // Autocommit off means the transaction is still open, so it is rolled back. When BEGIN
        // itself failed, there is nothing to roll back.
        if (!sqlite3_get_autocommit(db.h)) sqlite3_exec(db.h, "ROLLBACK", nullptr, nullptr, nullptr);
        return fail(e.what());
    }
    res.rowChanges = sqlite3_total_changes64(db.h) - before;

    // Publishing happens only now that the writes are durable; on any failure above, the mirror
    // keeps its old contents.
    publish(plainOps, plans, plain_, lists_);
    for (auto& [name, p] : parts) p->published();
    failureStreak_ = 0;
    reopenTried_ = false;
    return res;
}

// ------------------------------------------------------------------------------------------------------
// StoreTxn

StoreTxn::StoreTxn(StoreTxn&& o) noexcept
    : store_(o.store_), plain_(std::move(o.plain_)), lists_(std::move(o.lists_)),
      participants_(std::move(o.participants_)) {
    // The source is left without a store, so its commit() does nothing.
    o.store_ = nullptr;
}

StoreTxn& StoreTxn::operator=(StoreTxn&& o) noexcept {
    if (this == &o) return *this;
    // Pending changes of this txn are dropped, and its participants told, before taking the
    // other's.
    discard();
    store_ = o.store_;
    plain_ = std::move(o.plain_);
    lists_ = std::move(o.lists_);
    participants_ = std::move(o.participants_);
    o.store_ = nullptr;
    return *this;
}

// Uncommitted changes are dropped, and each participant receives discarded().
StoreTxn::~StoreTxn() { discard(); }

// Participants that are present but empty do not count as changes.
bool StoreTxn::empty() const {
    if (!plain_.empty() || !lists_.empty()) return false;
    for (const auto& [name, p] : participants_)
        if (p && !p->empty()) return false;
    return true;
}

void StoreTxn::discard() {
    plain_.clear();
    lists_.clear();
    for (auto& [name, p] : participants_)
        if (p) p->discarded();
    participants_.clear();
}

// Keeps plain and list changes only for the named keys; every participant is discarded, whatever
// its name.
void StoreTxn::retainOnly(const std::vector<std::string>& keep) {
    auto kept = [&](const std::string& k) { return std::find(keep.begin(), keep.end(), k) != keep.end(); };
    std::erase_if(plain_, [&](const auto& kv) { return !kept(kv.first); });
    std::erase_if(lists_, [&](const auto& kv) { return !kept(kv.first); });
    for (auto& [name, p] : participants_)
        if (p) p->discarded();
    participants_.clear();
}

StoreParticipant* StoreTxn::participant(std::string_view name) const {
    auto it = participants_.find(name);
    return it == participants_.end() ? nullptr : it->second.get();
}

void StoreTxn::addParticipant(std::string name, std::unique_ptr<StoreParticipant> p) {
    // Replaces any participant already registered under the name.
    participants_.insert_or_assign(std::move(name), std::move(p));
}

CommitResult StoreTxn::commit() {
    if (!store_) return {};
    return store_->commit(*this);
}

namespace {

// Builds the view of `key` as the txn sees it. Caller holds the store mutex.
std::optional<ListView> viewOf(const std::map<std::string, std::optional<std::string>, std::less<>>& plain,
                               const std::map<std::string, PendingList, std::less<>>& lists,
                               const std::map<std::string, std::string, std::less<>>& storedPlain,
                               const std::map<std::string, ListData, std::less<>>& storedLists,
                               std::string_view key) {
    // Cases, in order: a pending plain value is parsed, and a pending removal gives no view.
    // Pending list changes sit on the replaced list, the stored list, or parsed stored plain text
    // (empty if none). With no pending change, the stored list is used by pointer or stored plain
    // text is parsed. An absent key gives no view.
    std::optional<ListView> v(std::in_place);
    auto ownStoredPlain = [&] {
        if (auto sp = storedPlain.find(key); sp != storedPlain.end()) v->owned = listFromText(sp->second);
    };
    if (auto p = plain.find(key); p != plain.end()) {
        if (!p->second) return std::nullopt;
        v->owned = listFromText(*p->second);
        return v;
    }
    auto stored = storedLists.find(key);
    if (auto l = lists.find(key); l != lists.end()) {
        if (l->second.replaced) v->stored = &l->second.base;
        else if (stored != storedLists.end()) v->stored = &stored->second;
        else ownStoredPlain();
        if (!l->second.ops.empty()) v->ov = simulate(v->base(), l->second.ops);
        return v;
    }
    if (stored != storedLists.end()) {
        v->stored = &stored->second;
        return v;
    }
    if (storedPlain.find(key) == storedPlain.end()) return std::nullopt;
    ownStoredPlain();
    return v;
}

}  // namespace

// A pending removal returns nullopt here without asking the store. A pending list is rendered
// through getList.
std::optional<std::string> StoreTxn::get(std::string_view key) const {
    if (auto p = plain_.find(key); p != plain_.end()) return p->second;
    if (lists_.find(key) != lists_.end()) return jsonText(getList(key));
    return store_ ? store_->get(key) : std::nullopt;
}

// A key that is a list stays one when the value parses as a JSON array: "[1,2]" becomes a list
// replacement. "hello", or a non-array such as "{}", makes the key plain.
void StoreTxn::set(std::string_view key, std::string value) {
    if (isList(key)) {
        try {
            json arr = parseJson(value);
            if (arr.is_array()) {
                setList(key, arr);
                return;
            }
        } catch (const std::exception&) {
            // not JSON: the key becomes plain
        }
    }
    if (auto l = lists_.find(key); l != lists_.end()) lists_.erase(l);
    plain_.insert_or_assign(std::string(key), std::move(value));
}

void StoreTxn::remove(std::string_view key) {
    if (auto l = lists_.find(key); l != lists_.end()) lists_.erase(l);
    // Recorded as nullopt, so commit deletes the stored value or list.
    plain_.insert_or_assign(std::string(key), std::nullopt);
}

bool StoreTxn::contains(std::string_view key) const {
    if (auto p = plain_.find(key); p != plain_.end()) return p->second.has_value();
    if (lists_.find(key) != lists_.end()) return true;
    if (!store_) return false;
    std::lock_guard lk(store_->mu_);
    return store_->plain_.find(key) != store_->plain_.end() || store_->lists_.find(key) != store_->lists_.end();
}

// lower_bound plus a prefix compare walks only the keys that begin with the prefix. Pending plain
// removals take keys out of the set, and pending lists add theirs; the empty prefix gives every
// key.
std::vector<std::string> StoreTxn::keysWithPrefix(std::string_view prefix) const {
    std::set<std::string> all;
    if (store_) {
        std::lock_guard lk(store_->mu_);
        for (auto it = store_->plain_.lower_bound(prefix);
             it != store_->plain_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            all.insert(it->first);
        for (auto it = store_->lists_.lower_bound(prefix);
             it != store_->lists_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            all.insert(it->first);
    }
    for (auto it = plain_.lower_bound(prefix);
         it != plain_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        if (it->second) all.insert(it->first);
        else all.erase(it->first);
    }
    for (auto it = lists_.lower_bound(prefix);
         it != lists_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        all.insert(it->first);
    return {all.begin(), all.end()};
}

std::vector<std::string> StoreTxn::keys() const { return keysWithPrefix(""); }

bool StoreTxn::isList(std::string_view key) const {
    // A pending plain entry wins, even a removal, so the key reads as not a list.
    if (plain_.find(key) != plain_.end()) return false;
    if (lists_.find(key) != lists_.end()) return true;
    return store_ && store_->isList(key);
}

json StoreTxn::getList(std::string_view key) const {
    if (!store_) return json::array();
    std::lock_guard lk(store_->mu_);
    auto v = viewOf(plain_, lists_, store_->plain_, store_->lists_, key);
    return v ? v->array() : json::array();
}

// Drops any pending plain value and any earlier record operations on the key; a non-array replaces
// the list with an empty one.
void StoreTxn::setList(std::string_view key, const json& arr) {
    if (auto p = plain_.find(key); p != plain_.end()) plain_.erase(p);
    PendingList pl;
    pl.replaced = true;
    pl.base = listFromArray(arr.is_array() ? arr : json::array());
    lists_.insert_or_assign(std::string(key), std::move(pl));
}

// When the key was written or removed as plain in this txn, the list starts as a replacement built
// from that text, or empty after a removal. Otherwise the operations apply to whatever is stored
// at commit.
PendingList& StoreTxn::pendingList(std::string_view key) {
    if (auto l = lists_.find(key); l != lists_.end()) return l->second;
    PendingList pl;
    if (auto p = plain_.find(key); p != plain_.end()) {
        // Written as plain text earlier in this txn: start from that text.
        pl.replaced = true;
        if (p->second) pl.base = listFromText(*p->second);
        plain_.erase(p);
    }
    return lists_.emplace(std::string(key), std::move(pl)).first->second;
}

// Matching is on the trimmed, upper-cased value, so " acme " finds a record whose first indexed
// field is "Acme"; a blank value finds nothing. Index hits for rows the txn touched are skipped
// and those rows are checked again with their new values, then all hits are sorted by position.
std::vector<json> StoreTxn::listWithText(std::string_view key, const std::vector<std::string>& fields,
                                        std::string_view value) const {
    std::vector<json> out;
    if (!store_) return out;
    const std::string want = upperTrimmed(value);
    if (want.empty()) return out;
    std::lock_guard lk(store_->mu_);
    auto v = viewOf(plain_, lists_, store_->plain_, store_->lists_, key);
    if (!v) return out;
    const ListData& base = v->base();
    std::vector<const Row*> hits;
    const auto& ix = textIndex(base, fields);
    if (auto it = ix.ids.find(want); it != ix.ids.end())
        for (const auto& id : it->second)
            if (!v->ov || !v->ov->touched.count(id)) hits.push_back(&base.rows.at(id));
    // Records this txn changed are read as it sees them.
    if (v->ov)
        for (const auto& [id, row] : v->ov->touched)
            if (row && textKey(row->rec, fields) == want) hits.push_back(&*row);
    std::sort(hits.begin(), hits.end(), [](const Row* a, const Row* b) { return a->pos < b->pos; });
    for (const Row* r : hits) out.push_back(r->rec);
    return out;
}

std::optional<json> StoreTxn::listGet(std::string_view key, std::string_view id) const {
    auto e = listEntry(key, id);
    if (!e) return std::nullopt;
    return std::move(e->second);
}

// Returns the record's position and its record as the txn sees them.
std::optional<std::pair<int64_t, json>> StoreTxn::listEntry(std::string_view key, std::string_view id) const {
    if (!store_) return std::nullopt;
    std::lock_guard lk(store_->mu_);
    auto v = viewOf(plain_, lists_, store_->plain_, store_->lists_, key);
    if (!v) return std::nullopt;
    const Row* r = v->find(std::string(id));
    if (!r) return std::nullopt;
    return std::make_pair(r->pos, r->rec);
}

// Plain changes do not tell a set from a removal. For record changes, only operations that carry
// an id are listed, so new records without an id do not appear.
std::vector<StoreTxn::Change> StoreTxn::changes() const {
    std::vector<Change> out;
    for (const auto& [k, v] : plain_) out.push_back(Change{k, Change::Kind::Plain, {}});
    for (const auto& [k, pl] : lists_) {
        Change c{k, pl.replaced ? Change::Kind::ListReplaced : Change::Kind::ListRecords, {}};
        if (!pl.replaced)
            for (const auto& op : pl.ops)
                if (op.id) c.records.emplace_back(*op.id, op.remove);
        out.push_back(std::move(c));
    }
    return out;
}

void StoreTxn::listUpsert(std::string_view key, const json& record, bool atFront) {
    PendingList& pl = pendingList(key);
    // The id comes from the record itself; a record without one is added as new under a positional
    // id.
    pl.ops.push_back(ListOp{false, atFront, recordId(record), record});
}

bool StoreTxn::listRemove(std::string_view key, std::string_view id) {
    // Checks existence as the txn sees it, and queues nothing when the id is absent.
    if (!listGet(key, id)) return false;
    PendingList& pl = pendingList(key);
    pl.ops.push_back(ListOp{true, false, std::string(id), json()});
    return true;
}

size_t StoreTxn::listSize(std::string_view key) const {
    if (!store_) return 0;
    std::lock_guard lk(store_->mu_);
    auto v = viewOf(plain_, lists_, store_->plain_, store_->lists_, key);
    return v ? v->size() : 0;
}

}  // namespace kovira::platform
