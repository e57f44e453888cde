#pragma once
// The journal store: every book's entries, record by record, in tables of their own inside the local
// store file, written in the same database transaction as the request's other keys.
//
// A book is named by its physical key (the namespaced "acc_journals" of the identity and business in
// force). Committed books are held in memory once read (entries in posting order, an index by id, the
// duplicate fingerprints and a column index of the lines for ledger totals); a txn's own changes are kept
// aside and seen only through that txn until its commit succeeds.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/journal.hpp"

namespace kovira::platform {
class StoreTxn;
class LocalStore;
}  // namespace kovira::platform

namespace kovira::books {

struct LedgerTotal {
    std::string ledger;
    int64_t drPaise = 0;
    int64_t crPaise = 0;
};

namespace journal_store {

// The book as `txn` sees it: committed entries with the txn's changes applied.
JournalView view(const platform::StoreTxn& txn, const std::string& book);
// Whether the committed book holds any entry (reads the book once).
size_t committedSize(const platform::StoreTxn& txn, const std::string& book);
// Whether the txn changes this book.
bool hasPending(const platform::StoreTxn& txn, const std::string& book);
// The entry with this id as the txn sees it.
std::shared_ptr<const JournalEntry> find(const platform::StoreTxn& txn, const std::string& book, const std::string& id);
// The first entry whose duplicate fingerprint equals `fp`.
std::shared_ptr<const JournalEntry> findFingerprint(const platform::StoreTxn& txn, const std::string& book,
                                                    const std::string& fp);

// Appends at the end of the book (an entry already holding the id is replaced and moves to the end).
void append(platform::StoreTxn& txn, const std::string& book, JournalEntry e);
// Replaces the entry with the same id in place; nothing when no entry has the id at commit time.
void replace(platform::StoreTxn& txn, const std::string& book, JournalEntry e);
void remove(platform::StoreTxn& txn, const std::string& book, const std::string& id);

// Removes every entry of the book (a sign-out purge of a device's copy, a business deleted).
void removeBook(platform::StoreTxn& txn, const std::string& book);

// What identifies the state of a book for caches of derived results: it changes with every committed
// change, and the totals move with any amount.
struct BookStamp {
    size_t count = 0;
    int64_t drPaise = 0;
    int64_t crPaise = 0;
    int64_t maxSeq = -1;       // highest server sequence stamped, -1 for none
    std::string lastEditedAt;  // latest `editedAt`
    uint64_t version = 0;      // committed changes since the book was read; pending changes add to it
    bool operator==(const BookStamp&) const = default;
};
BookStamp stamp(const platform::StoreTxn& txn, const std::string& book);

// Debit and credit totals per ledger of the entries dated from..to (inclusive, "YYYY-MM-DD"; an empty
// bound is open; entries without a date count in every range), sorted by ledger name.
std::vector<LedgerTotal> ledgerTotals(const platform::StoreTxn& txn, const std::string& book,
                                      std::string_view from = {}, std::string_view to = {});

// Forgets the in-memory copies of every book of this store (they are read again on next use).
void dropCache(platform::LocalStore& store);

}  // namespace journal_store
}  // namespace kovira::books
