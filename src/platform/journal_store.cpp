/*
 * Stores each book's journal entries and their lines in two SQLite tables, and keeps a cache of
 * loaded books in a component attached to the LocalStore. Writes inside a StoreTxn only record
 * append, replace and remove operations on a Pending participant. Reads in the same txn replay
 * those operations over the cached committed book with simulate and applyNet, so the txn sees its
 * own changes. At commit, Pending::write turns each book's net change into row deletes and
 * inserts, and Pending::published brings the cache up to date once the commit holds.
 */
#include "platform/journal_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "common/dates.hpp"
#include "platform/local_store.hpp"

namespace kovira::books::journal_store {

namespace {

using platform::LocalStore;
using platform::StoreTxn;
using EntryPtr = std::shared_ptr<const JournalEntry>;

// Entries are keyed by (book, id) and carry their posting position. The unique (book, pos) index
// keeps two entries of one book from sharing a position. Lines are keyed by their entry and their
// index n within it.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS journal_entries(book TEXT NOT NULL, id TEXT NOT NULL, pos INTEGER NOT NULL,"
    " seq INTEGER, date TEXT NOT NULL, narration TEXT NOT NULL, ref TEXT NOT NULL, source TEXT NOT NULL,"
    " src_id TEXT, doc_type TEXT, doc_id TEXT, extra TEXT, PRIMARY KEY(book, id)) WITHOUT ROWID;"
    "CREATE UNIQUE INDEX IF NOT EXISTS journal_entries_pos ON journal_entries(book, pos);"
    "CREATE INDEX IF NOT EXISTS journal_entries_date ON journal_entries(book, date);"
    "CREATE INDEX IF NOT EXISTS journal_entries_source ON journal_entries(book, source);"
    "CREATE INDEX IF NOT EXISTS journal_entries_doc ON journal_entries(book, doc_type, doc_id);"
    "CREATE TABLE IF NOT EXISTS journal_lines(book TEXT NOT NULL, entry_id TEXT NOT NULL, n INTEGER NOT NULL,"
    " ledger TEXT NOT NULL, grp TEXT NOT NULL, dr INTEGER NOT NULL, cr INTEGER NOT NULL, extra TEXT,"
    " PRIMARY KEY(book, entry_id, n)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS journal_lines_ledger ON journal_lines(book, ledger);";

struct SqlError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// SQLITE_DONE and SQLITE_ROW also count as success, so the same check fits prepare, bind and step
// results.
void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw SqlError(sqlite3_errmsg(db));
}

// A prepared statement finalised with its scope.
struct Stmt {
    sqlite3* db;
    sqlite3_stmt* st = nullptr;
    Stmt(sqlite3* d, const char* sql) : db(d) { check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr)); }
    ~Stmt() { sqlite3_finalize(st); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the bound view need not outlive the call.
    void text(int i, std::string_view s) {
        check(db, sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT));
    }
    void optText(int i, const json& v) {
        if (v.is_string()) text(i, v.get_ref<const std::string&>());
        else check(db, sqlite3_bind_null(st, i));
    }
    // An empty object is stored as NULL, the same as null, so entries without extras leave the
    // column empty.
    void jsonOrNull(int i, const json& v) {
        if (v.is_null() || (v.is_object() && v.empty())) check(db, sqlite3_bind_null(st, i));
        else text(i, jsonText(v));
    }
    void num(int i, int64_t v) { check(db, sqlite3_bind_int64(st, i, v)); }
    void null(int i) { check(db, sqlite3_bind_null(st, i)); }
    // Resets the statement and clears its bindings before checking the result, so one prepared
    // insert or delete can be run once per row and stays usable after a failure.
    void run() {
        const int rc = sqlite3_step(st);
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        if (rc != SQLITE_DONE) throw SqlError(sqlite3_errmsg(db));
    }
    bool step() {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) throw SqlError(sqlite3_errmsg(db));
        return false;
    }
    // Uses the byte count rather than a terminator, so text with embedded NUL bytes comes back
    // whole. A NULL column reads as an empty string.
    std::string col(int i) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
    }
    bool isNull(int i) const { return sqlite3_column_type(st, i) == SQLITE_NULL; }
    int64_t i64(int i) const { return sqlite3_column_int64(st, i); }
};

// std::hash can map different fingerprints to one value, so lookups through this hash compare the
// full fingerprint before accepting a match.
uint64_t fpHash(const std::string& s) { return std::hash<std::string>{}(s); }

// Reads the first ten characters as an ISO date and packs them into year*10000+month*100+day, so
// integer order follows date order. A shorter or unreadable date gives 0, which the ledger totals
// count in every range.
int32_t dayNumber(std::string_view date) {
    if (date.size() < 10) return 0;
    auto d = parseIsoDate(date.substr(0, 10));
    return d ? d->y * 10000 + d->m * 100 + d->d : 0;
}

// The committed state of one book.
struct Book {
    // Kept sorted by ascending pos: readBook sorts on load, and published keeps the order.
    std::vector<EntryPtr> entries;  // posting order
    std::vector<int64_t> pos;       // parallel to entries
    std::unordered_map<std::string, size_t> byId;
    // One past the highest position used. Appends take positions from here, so new entries sort
    // after every committed one.
    int64_t nextPos = 0;
    uint64_t version = 0;  // committed changes since read
    JournalView view;  // cached snapshot of `entries`

    // The fingerprint and line indexes are built on first use and reset by invalidate whenever the
    // entries are rebuilt. A book that is never searched or totalled never builds them.
    bool fpBuilt = false;
    std::unordered_multimap<uint64_t, std::string> fp;  // fingerprint hash -> id

    bool linesBuilt = false;
    // lineDay, lineLedger, lineDr and lineCr are parallel columns with one row per line, in
    // posting order. lineLedger indexes ledgerNames, and ledgerIds maps a name back to that index.
    std::vector<int32_t> lineDay;  // 0: no date (every range)
    std::vector<uint32_t> lineLedger;
    std::vector<int64_t> lineDr, lineCr;
    std::vector<std::string> ledgerNames;
    std::unordered_map<std::string, uint32_t> ledgerIds;

    const EntryPtr* get(const std::string& id) const {
        auto it = byId.find(id);
        return it == byId.end() ? nullptr : &entries[it->second];
    }
    void indexLines(const JournalEntry& e) {
        const int32_t day = dayNumber(e.date);
        for (const auto& l : e.lines) {
            // A ledger seen for the first time gets the next free index. For example, lines on
            // Cash, Sales, Cash get indexes 0, 1, 0, and ledgerNames becomes [Cash, Sales].
            auto [it, fresh] = ledgerIds.try_emplace(l.ledger, static_cast<uint32_t>(ledgerNames.size()));
            if (fresh) ledgerNames.push_back(l.ledger);
            lineDay.push_back(day);
            lineLedger.push_back(it->second);
            lineDr.push_back(l.dr.v);
            lineCr.push_back(l.cr.v);
        }
    }
    void buildLines() {
        if (linesBuilt) return;
        // invalidate only resets the flag, so the old columns are cleared here before the rebuild.
        lineDay.clear();
        lineLedger.clear();
        lineDr.clear();
        lineCr.clear();
        ledgerNames.clear();
        ledgerIds.clear();
        for (const auto& e : entries) indexLines(*e);
        linesBuilt = true;
    }
    void buildFp() {
        if (fpBuilt) return;
        fp.clear();
        fp.reserve(entries.size());
        for (const auto& e : entries) fp.emplace(fpHash(entryFingerprint(*e)), e->id);
        fpBuilt = true;
    }
    // Called after the entries change by anything other than plain appends. The line columns are
    // left in place until buildLines clears them.
    void invalidate() {
        view.reset();
        fpBuilt = false;
        fp.clear();
        linesBuilt = false;
    }
};

// Remove uses only id. Append and Replace take the id from entry.
struct Op {
    enum Kind { Append, Replace, Remove } kind;
    EntryPtr entry;  // Append, Replace
    std::string id;
};

// What a book becomes: id -> new (pos, entry), or nullptr entry for a removal.
struct Touched {
    int64_t pos = 0;
    EntryPtr entry;  // null: removed
};
struct Net {
    std::unordered_map<std::string, Touched> touched;
    std::vector<std::string> order;  // first-touch order
    int64_t nextPos = 0;
};

// Replays a txn's operations over the committed book without changing it, and returns each touched
// id's final state. Append always takes a fresh position, even for an id already present. Replace
// keeps the current position and does nothing for an id that is absent or was removed earlier in
// the txn. Remove also ignores absent ids. Example: committed A at 0, B at 1, nextPos 2; the ops
// Replace A', Remove B, Append C give A:(0, A'), B:removed, C:(2, C), order A, B, C, and nextPos
// 3.
Net simulate(const Book& b, const std::vector<Op>& ops) {
    Net n;
    n.nextPos = b.nextPos;
    auto current = [&](const std::string& id) -> std::optional<Touched> {
        if (auto it = n.touched.find(id); it != n.touched.end()) {
            // This txn's earlier operations are checked first, so a removal made earlier in the
            // txn hides the committed entry.
            if (!it->second.entry) return std::nullopt;
            return it->second;
        }
        if (auto it = b.byId.find(id); it != b.byId.end()) return Touched{b.pos[it->second], b.entries[it->second]};
        return std::nullopt;
    };
    auto put = [&](const std::string& id, Touched t) {
        auto [it, fresh] = n.touched.insert_or_assign(id, std::move(t));
        if (fresh) n.order.push_back(id);
    };
    for (const auto& op : ops) {
        switch (op.kind) {
            case Op::Append:
                put(op.entry->id, Touched{n.nextPos++, op.entry});
                break;
            case Op::Replace:
                if (auto cur = current(op.entry->id)) put(op.entry->id, Touched{cur->pos, op.entry});
                break;
            case Op::Remove:
                if (current(op.id)) put(op.id, Touched{0, nullptr});
                break;
        }
    }
    return n;
}

// Builds the entry list as it stands after the txn. Untouched committed entries stay in place, and
// one replaced at its own position takes its new content there. Removed or moved entries drop out,
// and appended or moved ones follow in position order; their positions come from nextPos, so they
// sort after every committed one. The simulate example gives [A', C].
std::vector<EntryPtr> applyNet(const Book& b, const Net& n) {
    std::vector<EntryPtr> out;
    out.reserve(b.entries.size() + n.touched.size());
    for (size_t i = 0; i < b.entries.size(); ++i) {
        auto it = n.touched.find(b.entries[i]->id);
        if (it == n.touched.end()) out.push_back(b.entries[i]);
        else if (it->second.entry && it->second.pos == b.pos[i]) out.push_back(it->second.entry);
    }
    std::vector<const Touched*> moved;
    for (const auto& id : n.order) {
        const Touched& t = n.touched.at(id);
        if (!t.entry) continue;
        auto cur = b.byId.find(id);
        if (cur == b.byId.end() || b.pos[cur->second] != t.pos) moved.push_back(&t);
    }
    std::sort(moved.begin(), moved.end(), [](const Touched* a, const Touched* c) { return a->pos < c->pos; });
    for (const auto* t : moved) out.push_back(t->entry);
    return out;
}

class Component;

// One txn's changes to the journal store.
class Pending final : public platform::StoreParticipant {
public:
    explicit Pending(std::shared_ptr<Component> c) : comp(std::move(c)) {}
    bool empty() const override { return ops.empty(); }
    void write(sqlite3* db) override;
    void published() noexcept override;
    // A discarded commit clears only the plans. The recorded ops stay on this object.
    void discarded() noexcept override {
        plans.clear();
    }

    std::shared_ptr<Component> comp;
    // A std::map, so write handles the books in key order.
    std::map<std::string, std::vector<Op>> ops;  // by book
    // Filled by write with each book's net change, and read and cleared by published.
    std::vector<std::pair<std::string, Net>> plans;
};

class Component {
public:
    explicit Component(LocalStore& s) : store(s) {}

    LocalStore& store;
    std::mutex mu;  // taken after the store's lock, never before it
    // Committed state by book key. A book is loaded on first read, and the cache is emptied only
    // by dropCache.
    std::unordered_map<std::string, std::unique_ptr<Book>> books;
    bool schemaReady = false;

    // Checks the flag under mu, then releases mu before withConnection takes the store's lock. Two
    // callers may both run the schema script; its IF NOT EXISTS clauses make running it again
    // leave the tables as they are.
    void ensureSchema() {
        {
            std::lock_guard lk(mu);
            if (schemaReady) return;
        }
        store.withConnection([&](sqlite3* db) {
            check(db, sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr));
            std::lock_guard lk(mu);
            schemaReady = true;
        });
    }

    // Reads one book from the tables and returns it in posting order, with nextPos one past the
    // last position, or 0 for an empty book.
    static std::unique_ptr<Book> readBook(sqlite3* db, const std::string& key) {
        auto b = std::make_unique<Book>();
        // Entries and lines both come in key order (the entry id), so lines are matched to their entry by
        // walking the two in step.
        std::vector<std::pair<int64_t, std::shared_ptr<JournalEntry>>> rows;
        {
            Stmt q(db,
                   "SELECT id, pos, seq, date, narration, ref, source, src_id, doc_type, doc_id, extra "
                   "FROM journal_entries WHERE book=?1 ORDER BY id");
            q.text(1, key);
            while (q.step()) {
                auto e = std::make_shared<JournalEntry>();
                e->id = q.col(0);
                if (!q.isNull(2)) e->seq = q.i64(2);
                e->date = q.col(3);
                e->narration = q.col(4);
                e->ref = q.col(5);
                e->source = q.col(6);
                if (!q.isNull(7)) e->srcId = q.col(7);
                if (!q.isNull(8)) e->docType = q.col(8);
                if (!q.isNull(9)) e->docId = q.col(9);
                if (!q.isNull(10)) e->extra = parseJson(q.col(10));
                rows.emplace_back(q.i64(1), std::move(e));
            }
        }
        {
            Stmt q(db, "SELECT entry_id, ledger, grp, dr, cr, extra FROM journal_lines WHERE book=?1 ORDER BY entry_id, n");
            q.text(1, key);
            size_t i = 0;
            while (q.step()) {
                // The id is read as a view of SQLite's buffer, which stays valid until the next
                // step, so no copy is made per line.
                const auto* idp = reinterpret_cast<const char*>(sqlite3_column_text(q.st, 0));
                const std::string_view id(idp ? idp : "", static_cast<size_t>(sqlite3_column_bytes(q.st, 0)));
                while (i < rows.size() && std::string_view(rows[i].second->id) < id) ++i;
                // The line above moves i past entries with smaller ids. Both queries sort by id,
                // so each entry and line is visited once, and lines past the last entry end the
                // loop.
                if (i == rows.size()) break;
                if (std::string_view(rows[i].second->id) != id) continue;  // a line without its entry
                JournalLine l;
                l.ledger = q.col(1);
                l.group = q.col(2);
                l.dr = Paise{q.i64(3)};
                l.cr = Paise{q.i64(4)};
                if (!q.isNull(5)) l.extra = parseJson(q.col(5));
                rows[i].second->lines.push_back(std::move(l));
            }
        }
        // Entries were read in id order for the merge. Sorting by pos restores posting order.
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& c) { return a.first < c.first; });
        b->entries.reserve(rows.size());
        b->pos.reserve(rows.size());
        b->byId.reserve(rows.size());
        for (auto& [pos, e] : rows) {
            b->byId.emplace(e->id, b->entries.size());
            b->pos.push_back(pos);
            b->entries.push_back(std::move(e));
        }
        // The rows are sorted, so the last position is the largest.
        b->nextPos = b->pos.empty() ? 0 : b->pos.back() + 1;
        return b;
    }

    // Caller holds the store's lock (inside withConnection or a commit) and `mu`.
    Book& loadedLocked(sqlite3* db, const std::string& key) {
        auto it = books.find(key);
        if (it != books.end()) return *it->second;
        return *books.emplace(key, readBook(db, key)).first->second;
    }

    // Makes sure the book is in memory. Never called with `mu` held.
    void ensureLoaded(const std::string& key) {
        // The component lock is taken twice, once to check and once inside withConnection, because
        // it must not be held when the store's lock is taken. loadedLocked checks again in case
        // another caller loaded the book in between.
        ensureSchema();
        {
            std::lock_guard lk(mu);
            if (books.count(key)) return;
        }
        store.withConnection([&](sqlite3* db) {
            std::lock_guard lk(mu);
            loadedLocked(db, key);
        });
    }
};

std::shared_ptr<Component> componentOf(LocalStore& s) {
    // Asks the store for its "journal" component, passing a factory for when it has none. Once the
    // schema exists, ensureSchema is only a flag check.
    auto c = s.component<Component>("journal", [&] { return std::make_shared<Component>(s); });
    c->ensureSchema();
    return c;
}

const Pending* pendingOf(const StoreTxn& txn) {
    return dynamic_cast<const Pending*>(txn.participant("journal"));
}

Pending& pendingFor(StoreTxn& txn) {
    // The first write of a txn adds its Pending participant, and later writes reuse it, so all of
    // a txn's operations reach one commit.
    if (auto* p = dynamic_cast<Pending*>(txn.participant("journal"))) return *p;
    if (!txn.store()) throw std::logic_error("journal write outside a store txn");
    auto p = std::make_unique<Pending>(componentOf(*txn.store()));
    Pending& ref = *p;
    txn.addParticipant("journal", std::move(p));
    return ref;
}

const std::vector<Op>* opsOf(const StoreTxn& txn, const std::string& book) {
    const Pending* p = pendingOf(txn);
    if (!p) return nullptr;
    auto it = p->ops.find(book);
    // A book with no operations in the txn gives null, which sends reads to the committed state
    // and its cached indexes.
    return it == p->ops.end() || it->second.empty() ? nullptr : &it->second;
}

// Binds the twelve entry columns, then writes each line with n counting from 0, which readBook's
// ORDER BY n uses to restore line order. A missing seq and absent optional ids are stored as NULL.
void insertEntry(sqlite3* db, Stmt& ins, Stmt& line, const std::string& book, int64_t pos, const JournalEntry& e) {
    ins.text(1, book);
    ins.text(2, e.id);
    ins.num(3, pos);
    if (e.seq) ins.num(4, *e.seq);
    else ins.null(4);
    ins.text(5, e.date);
    ins.text(6, e.narration);
    ins.text(7, e.ref);
    ins.text(8, e.source);
    ins.optText(9, e.srcId);
    ins.optText(10, e.docType);
    ins.optText(11, e.docId);
    ins.jsonOrNull(12, e.extra);
    ins.run();
    int64_t n = 0;
    for (const auto& l : e.lines) {
        line.text(1, book);
        line.text(2, e.id);
        line.num(3, n++);
        line.text(4, l.ledger);
        line.text(5, l.group);
        line.num(6, l.dr.v);
        line.num(7, l.cr.v);
        line.jsonOrNull(8, l.extra);
        line.run();
    }
    (void)db;
}

// Runs inside the store's commit and writes only each book's net result. Every touched entry that
// already existed loses its lines, and removed ones also lose their row. Every remaining entry is
// written with INSERT OR REPLACE on its (book, id) key, together with its new lines. An entry
// appended and removed in the same txn writes nothing.
void Pending::write(sqlite3* db) {
    // Cleared first, so plans only ever hold the result of the latest write.
    plans.clear();
    if (ops.empty()) return;
    Stmt ins(db,
             "INSERT OR REPLACE INTO journal_entries(book, id, pos, seq, date, narration, ref, source, src_id,"
             " doc_type, doc_id, extra) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    Stmt line(db,
              "INSERT INTO journal_lines(book, entry_id, n, ledger, grp, dr, cr, extra) "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    Stmt delEntry(db, "DELETE FROM journal_entries WHERE book=?1 AND id=?2");
    Stmt delLines(db, "DELETE FROM journal_lines WHERE book=?1 AND entry_id=?2");
    // Taken after the statements are prepared. The caller's commit already holds the store's lock,
    // as the lock order requires.
    std::lock_guard lk(comp->mu);
    for (const auto& [book, list] : ops) {
        // Loads the book from the same connection if it is not cached, so simulate compares
        // against what the file held before this commit.
        Book& b = comp->loadedLocked(db, book);
        Net net = simulate(b, list);
        for (const auto& id : net.order) {
            const Touched& t = net.touched.at(id);
            const bool existed = b.byId.count(id) > 0;
            // Lines are deleted and reinserted for every existing touched entry, because a
            // replaced entry may have a different number of lines.
            if (existed) {
                delLines.text(1, book);
                delLines.text(2, id);
                delLines.run();
                if (!t.entry) {
                    delEntry.text(1, book);
                    delEntry.text(2, id);
                    delEntry.run();
                }
            }
            if (t.entry) insertEntry(db, ins, line, book, t.pos, *t.entry);
        }
        plans.emplace_back(book, std::move(net));
    }
}

// Brings each cached book in line with what write stored, then clears both ops and plans so this
// participant holds nothing.
void Pending::published() noexcept {
    std::lock_guard lk(comp->mu);
    for (auto& [book, net] : plans) {
        auto it = comp->books.find(book);
        if (it == comp->books.end()) continue;  // read again from the file when next needed
        Book& b = *it->second;
        // When no touched id was committed before, the change is only appends. These go on the
        // end, the fingerprint and line indexes are extended in place, and only the cached view is
        // dropped.
        bool onlyNewAppends = true;
        for (const auto& id : net.order)
            if (b.byId.count(id)) onlyNewAppends = false;
        if (onlyNewAppends) {
            for (const auto& id : net.order) {
                const Touched& t = net.touched.at(id);
                if (!t.entry) continue;
                b.byId.emplace(id, b.entries.size());
                b.entries.push_back(t.entry);
                b.pos.push_back(t.pos);
                if (b.fpBuilt) b.fp.emplace(fpHash(entryFingerprint(*t.entry)), id);
                if (b.linesBuilt) b.indexLines(*t.entry);
            }
            b.view.reset();
        } else {
            // Otherwise the list is rebuilt with applyNet. Touched entries take their positions
            // from the net and the rest keep their old ones, and the derived indexes are dropped.
            std::vector<EntryPtr> next = applyNet(b, net);
            std::unordered_map<std::string, int64_t> posOf;
            for (const auto& id : net.order)
                if (net.touched.at(id).entry) posOf[id] = net.touched.at(id).pos;
            std::vector<int64_t> nextPos;
            nextPos.reserve(next.size());
            for (const auto& e : next) {
                auto p = posOf.find(e->id);
                nextPos.push_back(p != posOf.end() ? p->second : b.pos[b.byId.at(e->id)]);
            }
            b.entries = std::move(next);
            b.pos = std::move(nextPos);
            b.byId.clear();
            for (size_t i = 0; i < b.entries.size(); ++i) b.byId.emplace(b.entries[i]->id, i);
            b.invalidate();
        }
        // nextPos only grows, so a position freed by a removal is not reused.
        b.nextPos = std::max(b.nextPos, net.nextPos);
        // Counts each published change to this book. stamp adds the txn's pending op count to it.
        ++b.version;
    }
    plans.clear();
    ops.clear();
}

// Runs fn on the cached book under the component lock and returns what fn returns. The book is
// loaded first, without holding that lock.
template <class Fn>
auto withBook(const StoreTxn& txn, const std::string& book, Fn&& fn) {
    if (!txn.store()) throw std::logic_error("journal read outside a store txn");
    auto comp = componentOf(*txn.store());
    comp->ensureLoaded(book);
    std::lock_guard lk(comp->mu);
    auto it = comp->books.find(book);
    if (it == comp->books.end()) {
        // Dropped between loading and locking: read it again without the component lock.
        Book empty;
        return fn(empty);
    }
    return fn(*it->second);
}

// The snapshot holds its own vector of entry pointers, while the entries themselves are shared
// with the book.
JournalView snapshotOf(std::vector<EntryPtr> entries) {
    auto s = std::make_shared<JournalSnapshot>();
    s->entries = std::move(entries);
    return s;
}

}  // namespace

// With no pending ops, the committed snapshot is built once and shared until the book changes.
// With ops, each call builds a fresh merged snapshot that is not cached.
JournalView view(const StoreTxn& txn, const std::string& book) {
    const auto* ops = opsOf(txn, book);
    return withBook(txn, book, [&](Book& b) -> JournalView {
        if (!ops) {
            if (!b.view) b.view = snapshotOf(b.entries);
            return b.view;
        }
        return snapshotOf(applyNet(b, simulate(b, *ops)));
    });
}

// Counts committed entries only. Operations pending in the txn are not reflected.
size_t committedSize(const StoreTxn& txn, const std::string& book) {
    return withBook(txn, book, [&](Book& b) { return b.entries.size(); });
}

bool hasPending(const StoreTxn& txn, const std::string& book) { return opsOf(txn, book) != nullptr; }

// An id touched by the txn resolves to its state there, which is null when removed. Otherwise it
// resolves to the committed entry, or null when the id is unknown.
std::shared_ptr<const JournalEntry> find(const StoreTxn& txn, const std::string& book, const std::string& id) {
    const auto* ops = opsOf(txn, book);
    return withBook(txn, book, [&](Book& b) -> EntryPtr {
        if (ops) {
            Net n = simulate(b, *ops);
            if (auto it = n.touched.find(id); it != n.touched.end()) return it->second.entry;
        }
        const EntryPtr* e = b.get(id);
        return e ? *e : nullptr;
    });
}

// Returns the first entry in posting order whose fingerprint equals fp. Candidates come from the
// hash index and are confirmed by full comparison. Committed entries the txn replaced at their own
// position are judged by their new content, and removed or moved ones are skipped. Only when no
// committed entry matches are the txn's appended or moved entries tried, lowest position first.
std::shared_ptr<const JournalEntry> findFingerprint(const StoreTxn& txn, const std::string& book,
                                                    const std::string& fp) {
    const auto* ops = opsOf(txn, book);
    return withBook(txn, book, [&](Book& b) -> EntryPtr {
        std::optional<Net> n;
        if (ops) n = simulate(b, *ops);
        b.buildFp();
        // Committed entries first (posting order), skipping those this txn removed or changed.
        EntryPtr best;
        // Index in entries of the best match so far, SIZE_MAX until one is found. A hash bucket's
        // ids need not come in posting order.
        size_t bestIdx = SIZE_MAX;
        auto range = b.fp.equal_range(fpHash(fp));
        for (auto it = range.first; it != range.second; ++it) {
            auto idx = b.byId.find(it->second);
            if (idx == b.byId.end()) continue;
            const EntryPtr& e = b.entries[idx->second];
            if (n) {
                auto t = n->touched.find(e->id);
                if (t != n->touched.end() && (!t->second.entry || t->second.pos != b.pos[idx->second])) continue;
                if (t != n->touched.end()) {
                    if (entryFingerprint(*t->second.entry) == fp && idx->second < bestIdx) {
                        best = t->second.entry;
                        bestIdx = idx->second;
                    }
                    continue;
                }
            }
            if (idx->second < bestIdx && entryFingerprint(*e) == fp) {
                best = e;
                bestIdx = idx->second;
            }
        }
        // Without pending ops, the committed search is the whole answer.
        if (best || !n) return best;
        std::vector<const Touched*> added;
        for (const auto& id : n->order) {
            const Touched& t = n->touched.at(id);
            if (!t.entry) continue;
            auto cur = b.byId.find(id);
            if (cur != b.byId.end() && b.pos[cur->second] == t.pos) continue;  // checked above
            added.push_back(&t);
        }
        std::sort(added.begin(), added.end(), [](const Touched* a, const Touched* c) { return a->pos < c->pos; });
        for (const auto* t : added)
            if (entryFingerprint(*t->entry) == fp) return t->entry;
        return nullptr;
    });
}

// Only records the operation. The entry reaches the tables at commit, but view, find and the
// totals of the same txn already see it.
void append(StoreTxn& txn, const std::string& book, JournalEntry e) {
    pendingFor(txn).ops[book].push_back(Op{Op::Append, std::make_shared<const JournalEntry>(std::move(e)), {}});
}

void replace(StoreTxn& txn, const std::string& book, JournalEntry e) {
    pendingFor(txn).ops[book].push_back(Op{Op::Replace, std::make_shared<const JournalEntry>(std::move(e)), {}});
}

// A removal of an id the book does not hold is dropped by simulate.
void remove(StoreTxn& txn, const std::string& book, const std::string& id) {
    pendingFor(txn).ops[book].push_back(Op{Op::Remove, nullptr, id});
}

// Records one removal for each entry the txn currently sees, including its own pending appends.
void removeBook(StoreTxn& txn, const std::string& book) {
    for (auto snap = view(txn, book); const auto& e : snap->entries) remove(txn, book, e->id);
}

// Gives a summary that changes whenever the book does. version adds the committed change count to
// the txn's pending op count. The totals, highest seq and latest editedAt come from the merged
// view, with editedAt values compared as strings.
BookStamp stamp(const StoreTxn& txn, const std::string& book) {
    BookStamp s;
    const auto* ops = opsOf(txn, book);
    auto snap = view(txn, book);
    s.version = withBook(txn, book, [&](Book& b) { return b.version; }) + (ops ? ops->size() : 0);
    s.count = snap->entries.size();
    for (const auto& e : snap->entries) {
        s.drPaise += e->totalDr().v;
        s.crPaise += e->totalCr().v;
        if (e->seq && *e->seq > s.maxSeq) s.maxSeq = *e->seq;
        auto it = e->extra.find("editedAt");
        if (it != e->extra.end() && it->is_string() && it->get<std::string>() > s.lastEditedAt)
            s.lastEditedAt = it->get<std::string>();
    }
    return s;
}

// Sums debits and credits per ledger over entries dated from to to inclusive, in ledger name
// order. An empty bound is open, and an undated entry counts in any range. An unreadable bound
// becomes day 0, so an unreadable to keeps only undated lines.
std::vector<LedgerTotal> ledgerTotals(const StoreTxn& txn, const std::string& book, std::string_view from,
                                      std::string_view to) {
    const int32_t lo = from.empty() ? 0 : dayNumber(from);
    const int32_t hi = to.empty() ? INT32_MAX : dayNumber(to);
    std::vector<LedgerTotal> out;
    // With pending ops, the sums run over the merged view, and the map keeps ledgers sorted by
    // name.
    if (opsOf(txn, book)) {
        std::map<std::string, LedgerTotal> acc;
        for (auto snap = view(txn, book); const auto& e : snap->entries) {
            const int32_t d = dayNumber(e->date);
            if (d != 0 && (d < lo || d > hi)) continue;
            for (const auto& l : e->lines) {
                auto& t = acc[l.ledger];
                t.ledger = l.ledger;
                t.drPaise += l.dr.v;
                t.crPaise += l.cr.v;
            }
        }
        for (auto& [k, v] : acc) out.push_back(std::move(v));
        return out;
    }
    withBook(txn, book, [&](Book& b) {
        // Without pending ops, the cached line columns are scanned. seen leaves out ledgers that
        // have no line in the range.
        b.buildLines();
        const size_t nl = b.ledgerNames.size();
        std::vector<int64_t> dr(nl, 0), cr(nl, 0);
        std::vector<char> seen(nl, 0);
        const size_t n = b.lineDay.size();
        const int32_t* day = b.lineDay.data();
        const uint32_t* led = b.lineLedger.data();
        const int64_t* d = b.lineDr.data();
        const int64_t* c = b.lineCr.data();
        for (size_t i = 0; i < n; ++i) {
            const int32_t x = day[i];
            if (x != 0 && (x < lo || x > hi)) continue;
            dr[led[i]] += d[i];
            cr[led[i]] += c[i];
            seen[led[i]] = 1;
        }
        for (size_t i = 0; i < nl; ++i)
            if (seen[i]) out.push_back({b.ledgerNames[i], dr[i], cr[i]});
        return 0;
    });
    std::sort(out.begin(), out.end(), [](const LedgerTotal& a, const LedgerTotal& c) { return a.ledger < c.ledger; });
    return out;
}

// Forgets every cached book. The next read of each loads it from the tables again, with version
// starting from 0.
void dropCache(LocalStore& store) {
    auto comp = componentOf(store);
    std::lock_guard lk(comp->mu);
    comp->books.clear();
}

}  // namespace kovira::books::journal_store
