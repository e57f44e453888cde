#pragma once
// The local store: string keys and string values, served from memory and made durable in SQLite.
//
// Every read is served from the in-memory mirror. Writes are buffered in a StoreTxn and reach disk and
// memory together when the txn commits (one SQLite transaction, WAL, synchronous=FULL), so a change the user
// was told is saved is on disk.
//
// A key is either plain (one text value) or a list. Lists are kept record by record (one row per record,
// with its position), so saving one record into a long list writes one row, not the list.
//  - setList()/listUpsert()/listRemove() make or keep a key a list.
//  - set() on a key that is a list, with a JSON array as value, replaces the list (it stays a list);
//    set() with any other value makes the key plain. set() on a plain key always stores the text as is.
//  - get() on a list key returns the list as JSON array text; getList() on a plain key parses its text
//    (a value that is not an array reads as []), and the first record-level change turns it into a list.
//  - A record's id is its "id" field (a string as is, a number or boolean as its JSON text). Records
//    without one, and later records repeating an id already in the list, are kept under a private
//    positional id so nothing is lost; listGet() finds the first record holding an id.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"

struct sqlite3;

namespace kovira::platform {

// The store file cannot be used; the message is one sentence naming the file. The file is left as it was.
class StoreOpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CommitResult {
    struct Write {
        std::string key;
        size_t length = 0;  // bytes of the text written (0 for a removal)
        std::string kind;   // "set", "remove", "list", "record", "record-remove"
    };
    bool ok = true;
    std::string error;           // why the commit failed
    std::vector<Write> writes;   // what the txn held: keys and lengths, never values
    int64_t rowChanges = 0;      // rows changed in the database by this commit
    int failureStreak = 0;       // failed commits since the last clean one, this one included
    bool reopenFailed = false;   // the connection could not be re-established after the failure
};

namespace detail {
struct Row {
    int64_t pos = 0;
    json rec;
};
// Row ids by a record's text: the first non-empty text among `fields`, trimmed, in upper case.
struct TextIndex {
    std::vector<std::string> fields;
    std::unordered_map<std::string, std::vector<std::string>> ids;
};
// One stored list: order by position plus an index by row id, and the text indexes asked for so far
// (built on first use, kept up to date by every record change after that).
struct ListData {
    std::map<int64_t, std::string> order;          // position -> row id
    std::unordered_map<std::string, Row> rows;     // row id -> record
    mutable std::map<std::string, TextIndex> textIndexes;  // by the fields joined with '|'
};
struct ListOp {
    bool remove = false;
    bool atFront = false;
    std::optional<std::string> id;  // the record id (upsert without one appends under a positional id)
    json rec;
};
struct PendingList {
    bool replaced = false;  // `base` replaces the stored list; else `ops` apply to the stored list
    ListData base;
    std::vector<ListOp> ops;
};
struct Db;
}  // namespace detail

class LocalStore;

// A component that keeps rows of its own in the store file (in tables of its own) and commits them in the
// same database transaction as the txn's keys. The txn owns it from addParticipant() until commit or discard.
class StoreParticipant {
public:
    virtual ~StoreParticipant() = default;
    virtual bool empty() const = 0;
    // Inside the commit's database transaction, with the store locked. Throwing fails the whole commit.
    virtual void write(sqlite3* db) = 0;
    // The transaction is durable: make the change visible in memory. Still under the store's lock.
    virtual void published() noexcept = 0;
    // The commit failed or the txn was dropped: nothing of this reached disk.
    virtual void discarded() noexcept {}
};

// One request's writes. Reads see the txn's own writes first, then the committed state.
// Destroying a txn without commit() discards its writes.
class StoreTxn {
public:
    StoreTxn(StoreTxn&&) noexcept;
    StoreTxn& operator=(StoreTxn&&) noexcept;
    StoreTxn(const StoreTxn&) = delete;
    StoreTxn& operator=(const StoreTxn&) = delete;
    ~StoreTxn();

    std::optional<std::string> get(std::string_view key) const;
    void set(std::string_view key, std::string value);
    void remove(std::string_view key);
    bool contains(std::string_view key) const;
    std::vector<std::string> keys() const;  // sorted
    std::vector<std::string> keysWithPrefix(std::string_view prefix) const;

    bool isList(std::string_view key) const;
    json getList(std::string_view key) const;
    void setList(std::string_view key, const json& arr);  // a value that is not an array stores []
    std::optional<json> listGet(std::string_view key, std::string_view id) const;
    // The record with its position in the list (positions order the list and stay with a record for life).
    std::optional<std::pair<int64_t, json>> listEntry(std::string_view key, std::string_view id) const;
    // Replaces the record with the same id in place, else inserts it at the front or the back.
    void listUpsert(std::string_view key, const json& record, bool atFront);
    bool listRemove(std::string_view key, std::string_view id);  // false when no record has the id
    size_t listSize(std::string_view key) const;
    // The records whose first non-empty text among `fields` equals `value` (trimmed, ignoring ASCII case),
    // in list order: a lookup by a field other than the id (a document number) through an index, so its
    // cost does not grow with the list.
    std::vector<json> listWithText(std::string_view key, const std::vector<std::string>& fields,
                                   std::string_view value) const;

    // The participant registered under `name`, or null.
    StoreParticipant* participant(std::string_view name) const;
    void addParticipant(std::string name, std::unique_ptr<StoreParticipant> p);
    LocalStore* store() const { return store_; }

    // What the txn changes, key by key: plain keys, lists replaced whole, and record ids upserted or
    // removed (records without an id are left out).
    struct Change {
        std::string key;
        enum class Kind { Plain, ListReplaced, ListRecords } kind = Kind::Plain;
        std::vector<std::pair<std::string, bool>> records;  // id, removed
    };
    std::vector<Change> changes() const;

    bool empty() const;  // nothing buffered
    // Drops every buffered write except those of `keep` (participants are dropped too): what a refused
    // request may still store.
    void retainOnly(const std::vector<std::string>& keep);
    // Writes everything in one database transaction, then publishes it to memory. On failure nothing
    // reaches memory or disk. The txn is empty afterwards either way.
    CommitResult commit();
    void discard();

private:
    friend class LocalStore;
    explicit StoreTxn(LocalStore* store) : store_(store) {}
    // The pending change of a list key, created from the committed state on first use.
    detail::PendingList& pendingList(std::string_view key);

    LocalStore* store_ = nullptr;
    std::map<std::string, std::optional<std::string>, std::less<>> plain_;  // nullopt: removed
    std::map<std::string, detail::PendingList, std::less<>> lists_;
    std::map<std::string, std::unique_ptr<StoreParticipant>, std::less<>> participants_;
};

class LocalStore {
public:
    // Opens the store file, creating it when absent. Throws StoreOpenError for a file that is not a
    // readable store of ours (damaged, another program's, read-only, in use); such a file is not modified.
    static std::unique_ptr<LocalStore> open(const std::filesystem::path& file);
    // Runs the checks of open() on an existing file and closes it again, changing nothing (its write-ahead
    // log included); throws StoreOpenError as open() does. Nothing when the file does not exist.
    static void verify(const std::filesystem::path& file);
    ~LocalStore();
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    StoreTxn begin() { return StoreTxn(this); }

    // Committed state.
    std::optional<std::string> get(std::string_view key) const;
    bool isList(std::string_view key) const;
    json getList(std::string_view key) const;
    size_t listSize(std::string_view key) const;
    std::vector<std::string> keys() const;
    const std::filesystem::path& file() const { return file_; }

    // A component's state shared by every txn of this store, made by `make` on first use.
    template <class T>
    std::shared_ptr<T> component(std::string_view name, const std::function<std::shared_ptr<T>()>& make) {
        std::lock_guard lk(mu_);
        auto it = components_.find(name);
        if (it == components_.end()) it = components_.emplace(std::string(name), make()).first;
        return std::static_pointer_cast<T>(it->second);
    }
    // Runs `fn` on the open connection with the store locked and no transaction open (a component's
    // schema, loading its rows). Commits cannot run meanwhile. Throws std::runtime_error when the file
    // cannot be used.
    void withConnection(const std::function<void(sqlite3*)>& fn);

    int failureStreak() const;
    // Test hooks: the next `n` commits fail (and roll back); reopening after a failure fails.
    void setFailNextCommits(int n);
    void setFailReopen(bool fail);

private:
    friend class StoreTxn;
    explicit LocalStore(std::filesystem::path file);
    void load();
    // Opens the file again after the connection was dropped (honours the reopen test hook).
    void reconnect();
    CommitResult commit(StoreTxn& txn);

    std::filesystem::path file_;
    mutable std::mutex mu_;
    std::unique_ptr<detail::Db> db_;
    std::map<std::string, std::string, std::less<>> plain_;
    std::map<std::string, detail::ListData, std::less<>> lists_;
    std::map<std::string, std::shared_ptr<void>, std::less<>> components_;
    int failureStreak_ = 0;
    bool reopenTried_ = false;
    int failNext_ = 0;
    bool failReopen_ = false;
};

}  // namespace kovira::platform
