#pragma once
// Maintenance of a login's journal book against the server's copy: the comparison of the two, the plans of
// a repair and of a push of what the server lacks, the unsaved-entries bar and the restore of a deleted
// voucher from its audit image. Pure functions of the entries; the routes fetch and apply.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "ledger/journal.hpp"

namespace kovira::books::tools {

// What identifies an entry across the two copies: date "##" ref "##" the sorted line strings
// "{ledger}|{debit paise}|{credit paise}" joined by ";". Ids and sequence numbers play no part.
std::string compareFingerprint(const JournalEntry& e);

struct BooksComparison {
    size_t localCount = 0, serverCount = 0;
    int64_t localDrPaise = 0, serverDrPaise = 0;
    // Entries whose fingerprint the other side holds fewer times (counted with multiplicity).
    std::vector<const JournalEntry*> onlyLocal, onlyServer;
    std::vector<std::string> localDuplicateIds, serverDuplicateIds;
    int64_t drDifferencePaise() const { return localDrPaise - serverDrPaise; }
    // No differences, debits within a rupee and no repeated id.
    bool identical() const;
};
BooksComparison compareBooks(const std::vector<JournalEntry>& local, const std::vector<JournalEntry>& server);

// "{date} · {ref} · {narration}" of a difference, cut to 70 characters.
std::string sampleText(const JournalEntry& e);

// The unsaved-entries bar for the entries waiting for the server; null when there are none.
// {count, title, note, items, more}
json unsavedBar(const std::vector<JournalEntry>& waiting);
// The first `n` characters (not bytes) of a UTF-8 text.
std::string firstChars(const std::string& s, size_t n);

// What a push of the entries the server lacks would do.
struct PushPlan {
    std::string refusal;                     // non-empty: nothing may be pushed
    std::vector<const JournalEntry*> push;   // in book order
    size_t unsynced = 0;                     // local entries without a server sequence
};
PushPlan planPush(const std::vector<JournalEntry>& local, const std::vector<JournalEntry>& server);

// The entry held in an audit row's before image, without its server sequence; nullopt when the row has no
// recoverable image.
std::optional<json> restorablePayload(const json& auditRow);

}  // namespace kovira::books::tools
