#pragma once
// The decision of a post: given an entry and the facts of the books it would go into, either the entry as
// it will be stored or the reason it is refused. Nothing here reads the store, the session or the clock;
// the journal engine reads those facts, asks planPost, then stores the plan (books/journal_engine.hpp).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "common/json.hpp"
#include "ledger/journal.hpp"

namespace kovira::books {

// Why the books did not take a post. Callers answer on the kind, never on the text.
enum class Refusal {
    NotEnabled,     // the session lacks the Accounting module
    ReadOnly,       // audit mode, a frozen account, rights that could not be read
    MonthLocked,    // the entry, or the entry it amends, is dated in a locked month
    FiledPeriod,    // the entry it amends hits sales in a filed GSTR-1 period
    Unbalanced,     // debits and credits differ by more than the rounding tolerance
    BadInput,       // the request cannot be read as an entry (date, amount, lines)
    Unpostable,     // the document lacks what an entry needs (buyer, amount, export rate)
    StorageFailed,  // the store could not take the entry
    ServerRefused,  // the cloud table refused it; the post was taken back
};

inline constexpr const char* kRoundingLedger = "Rounding Off";
inline constexpr const char* kRoundingGroup = "Indirect Expenses";
inline constexpr const char* kNotEnabledText = "📒 Accounting is not enabled for your account. Nothing was posted.";
// The stored mark of an entry posted with `allowDuplicate` (a deliberate repeat, such as a second receipt).
inline constexpr const char* kDuplicateAllowedMark = "duplicateAllowed";
// Texts of the guards on changing or removing a posted entry.
inline constexpr const char* kAccEditLocked = "🔒 Locked month — unlock it to change this entry.";
inline constexpr const char* kAccEditFiled =
    "🔒 Return filed (ARN on record) — this entry hits a Sales ledger in a FILED GSTR-1 period and cannot be "
    "edited. Correct via a Credit/Debit Note.";

// The stored entry a post amends in place (`__forceId`), where it stands now.
struct AmendedEntry {
    std::string date;
    std::string source;
    bool filedSales = false;  // it hits a Sales ledger in a filed GSTR-1 period
};

// The input-only options of a post: `__forceId`, `__forceSeq` and `allowDuplicate` of a request.
struct PostOptions {
    std::string forceId;  // amend the entry of this id in place
    std::optional<int64_t> forceSeq;
    bool allowDuplicate = false;  // a deliberate repeat (a second receipt of the same amount)
};

// What the engine knows when an entry is posted: the session, the books and the request's own options.
struct PostFacts {
    bool canAccount = false;
    std::optional<std::string> readOnly;  // the session's read-only reason, if any
    std::string today;                    // "YYYY-MM-DD": the date of an entry that names none
    std::set<std::string> lockedMonths;   // "YYYY-MM"
    // Input-only fields of the request.
    std::string forceId;  // "__forceId": amend the entry of this id in place
    std::optional<int64_t> forceSeq;
    bool allowDuplicate = false;
    std::optional<AmendedEntry> amended;  // the stored entry of `forceId`, when one is held
    std::string activeGstin;              // several registrations on: the active one, for lines naming none
    std::string newId;                    // the id a new entry takes
};

// The entry as it will be stored: groups normalised, rounding line added, registration filled, id set.
struct PostPlan {
    JournalEntry entry;
    Paise rounding;  // Dr − Cr before the rounding line (0: none added)
    bool allowDuplicate = false;
};

struct PostRefusal {
    Refusal kind;
    std::string text;  // the user's message
};

using PostDecision = std::variant<PostPlan, PostRefusal>;

// The input-only fields of a posting request (`__forceId`, `__forceSeq`, `allowDuplicate`).
PostOptions readPostOptions(const json& request);
// The options into the facts of a post.
void applyPostOptions(const PostOptions& o, PostFacts& f);

// Decides a post of an entry already read.
PostDecision planPost(JournalEntry e, const PostFacts& f);
// Decides a post of a request in its JSON shape: the session's gates, then the reading of the entry.
PostDecision planPost(const json& request, const PostFacts& f);

// "🔒 2026-06 is locked — unlock the month to post entries dated in it."
std::string monthLockedText(std::string_view month);
// The month of the date is locked for this source (a year-end closing is exempt).
bool monthLockHolds(const std::set<std::string>& lockedMonths, std::string_view date, std::string_view source);

}  // namespace kovira::books
