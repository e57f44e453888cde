#pragma once
// The books' side of notes: the one entry a note posts, posting it (amending its entry in place when it is
// posted again), removing it before the note goes, and the Accounts page's sweep over sales notes.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "books/doc_sweeps.hpp"
#include "common/json.hpp"
#include "ledger/journal.hpp"
#include "notes/note_calc.hpp"
#include "sales/invoice_posting.hpp"

namespace kovira::notes {

using books::DocPostOutcome;
using books::JournalEntry;
using platform::RequestContext;

inline constexpr const char* kNothingToPost = "Nothing to post (zero amount)";
inline constexpr const char* kSaveNoteFirst = "Save the note first";

// The amount a note posts: its grand total, else taxable + the three taxes.
double noteGrand(const json& note);
// "Credit Note {no} against Invoice {ref} — {party}"
std::string noteNarration(const NoteKind& k, const json& note);
// The posting's success toast.
std::string notePostedText(const NoteKind& k, const std::string& number);

// The entry of a saved note, dated `today` when the note has no date (no id). Throws
// books::JournalInputError for an amount the books cannot hold.
JournalEntry buildNoteEntry(const NoteKind& k, const json& note, const std::string& today);

// Whether a journal entry is this note's: its source and the note number it carries.
bool isNoteEntry(const NoteKind& k, const JournalEntry& e, std::string_view number);
std::vector<std::shared_ptr<const JournalEntry>> findNoteEntries(const books::JournalSnapshot& book,
                                                                 const NoteKind& k, std::string_view number);

struct NotePostOptions {
    bool silent = false;  // no toast of its own (the sweeps)
    bool bulk = false;    // the audit says "Bulk-posted from …"
};
// Posts the saved note, or amends its entry in place (same id and sequence) when it already has one.
DocPostOutcome accPostNote(RequestContext& ctx, const NoteKind& k, const json& note, const NotePostOptions& o = {});

// Removes the note's entries before the note is deleted. The number removed, or -1 when the books refused.
int accRemoveNoteJournals(RequestContext& ctx, const NoteKind& k, const json& note, std::string* why = nullptr);

// The bulk posting of one kind's saved notes.
struct NotePostAll {
    books::SweepResult result;
    std::string message;  // the toast
    bool empty = false;   // no notes, or none postable (message says which)
};
NotePostAll accPostAllNotes(RequestContext& ctx, const NoteKind& k, bool quiet);
// The saved notes of the kind with a postable amount whose entry is not in the books.
std::vector<books::UnpostedDoc> notesUnposted(const RequestContext& ctx, const NoteKind& k);

// Adds the sales credit and debit notes to the Accounts page's sweep.
void registerNoteDocSweeps();

}  // namespace kovira::notes
