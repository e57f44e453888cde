// Posting of notes to the books and the removal of their entries.
#include "notes/note_posting.hpp"

#include <cmath>
#include <unordered_set>

#include "books/entry_lines.hpp"
#include "books/journal_engine.hpp"
#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "platform/refusals.hpp"
#include "platform/workspace.hpp"

namespace kovira::notes {

using namespace kovira::books;

namespace {

// Field text with surrounding spaces trimmed, so the empty checks in noteRef and numberOfNote
// treat blank text as absent.
std::string str(const json& r, const char* k) { return trim(strField(r, k)); }

// Zero when the note isn't an object, lacks the field, or holds something numberOf can't read, so
// a malformed amount posts as nothing rather than throwing.
double num(const json& r, const char* k) {
    return r.is_object() && r.contains(k) ? numberOf(r[k]).value_or(0) : 0;
}


// The entry's reference falls back from the source document's number to its id, then to the note's
// own number; e.g. a credit note with no invNo but invRef "INV-7" refers to "INV-7".
std::string noteRef(const NoteKind& k, const json& note) {
    std::string ref = str(note, k.refNoField);
    if (ref.empty()) ref = str(note, k.refIdField);
    if (ref.empty()) ref = str(note, k.numberField);
    return ref;
}

// This number, not the record id alone, is the key stored in entry.extra and matched by
// isNoteEntry, so posting, removal and the unposted scan must all derive it the same way.
std::string numberOfNote(const NoteKind& k, const json& note) {
    std::string n = str(note, k.numberField);
    return n.empty() ? str(note, "id") : n;
}

std::string todayIso(const RequestContext& ctx) { return isoDate(localDateFromMs(ctx.ws.clock().nowMs())); }

}  // namespace

// A grandNum of exactly zero counts as absent and the total is rebuilt, e.g. taxable 1000, cgst
// 90, sgst 90 gives 1180; a negative grandNum is returned unchanged and callers refuse it as not
// above zero.
double noteGrand(const json& note) {
    const double g = num(note, "grandNum");
    if (g != 0) return round2(g);
    return round2(num(note, "taxable") + num(note, "cgst") + num(note, "sgst") + num(note, "igst"));
}

std::string noteNarration(const NoteKind& k, const json& note) {
    return std::string(k.label) + " " + numberOfNote(k, note) + " against " + k.againstWord + " " + noteRef(k, note) +
           " — " + str(note, k.partyField);
}

std::string notePostedText(const NoteKind& k, const std::string& number) {
    switch (k.kind) {
        case Kind::Pdn: return "📒 Purchase Debit Note " + number + " posted — ITC reversed ☁️";
        case Kind::Pcn: return "📒 Purchase Credit Note " + number + " posted — purchase & ITC reversed ☁️";
        default: return std::string("📒 ") + k.label + " " + number + " posted to Accounts ☁️";
    }
}

JournalEntry buildNoteEntry(const NoteKind& k, const json& note, const std::string& today) {
    const double taxable = round2(num(note, "taxable"));
    const double grand = noteGrand(note);
    std::string party = str(note, k.partyField);
    const char* partyGroup = k.sales ? "Sundry Debtors" : "Sundry Creditors";
    if (party.empty()) party = partyGroup;  // a note without a party posts to the group itself
    std::vector<JournalLine> lines;
    // For a credit note of taxable 1000 with 90 + 90 tax: Dr Sales Returns 1000, Dr each tax head
    // 90, Cr party 1180. Other kinds mirror it: Dr party grand, Cr sales or purchase taxable, Cr
    // each tax. The two sides match only when the grand total equals taxable plus taxes after
    // rounding.
    const bool taxDebit = k.kind == Kind::Cn;  // a credit note takes back output tax; the others credit tax
    const char* taxPrefix = k.sales ? "GST Output - " : "GST Input - ";
    const char* taxGroup = k.sales ? "Current Liabilities" : "Current Assets";
    if (taxDebit) {
        lines.push_back(rupeeLine("Sales Returns", "Direct Income", taxable, 0));
    } else {
        lines.push_back(rupeeLine(party, partyGroup, grand, 0));
        if (k.sales)
            lines.push_back(rupeeLine("Sales - Goods", "Direct Income", 0, taxable));
        else
            lines.push_back(rupeeLine("Purchase - Goods", "Direct Expenses", 0, taxable));
    }
    // Zero, negative or unreadable heads add no line; the ledger is the prefix plus the
    // upper-cased head, e.g. "GST Output - CGST".
    for (const char* head : {"cgst", "sgst", "igst"}) {
        const double t = round2(num(note, head));
        if (!(t > 0)) continue;
        const std::string ledger = taxPrefix + toUpper(head);
        lines.push_back(taxDebit ? rupeeLine(ledger, taxGroup, t, 0) : rupeeLine(ledger, taxGroup, 0, t));
    }
    // The party credit is added after the tax debits so a credit note's entry lists returns,
    // taxes, then party.
    if (taxDebit) lines.push_back(rupeeLine(party, partyGroup, 0, grand));

    JournalEntry e;
    const std::string date = str(note, k.dateField);
    // The note's own date wins; today is used only when it is blank.
    e.date = date.empty() ? today : date;
    e.narration = noteNarration(k, note);
    e.ref = noteRef(k, note);
    e.source = k.journalSource;
    e.lines = std::move(lines);
    e.extra = json::object();
    // This number is what isNoteEntry and notesUnposted read back to tie the entry to its note.
    e.extra[k.numberField] = numberOfNote(k, note);
    return e;
}

bool isNoteEntry(const NoteKind& k, const JournalEntry& e, std::string_view number) {
    if (e.source != k.journalSource || !e.extra.is_object()) return false;
    // Spaces and case are ignored, so "cn-1 " matches an entry saved under "CN-1"; an entry
    // without an object extra never matches.
    return toUpper(trim(strField(e.extra, k.numberField))) == toUpper(trim(number));
}

std::vector<std::shared_ptr<const JournalEntry>> findNoteEntries(const JournalSnapshot& book, const NoteKind& k,
                                                                 std::string_view number) {
    std::vector<std::shared_ptr<const JournalEntry>> out;
    // Null entries are skipped; the book's order is kept, and accPostNote amends the first match
    // and removes the rest.
    for (const auto& e : book.entries)
        if (e && isNoteEntry(k, *e, number)) out.push_back(e);
    return out;
}

DocPostOutcome accPostNote(RequestContext& ctx, const NoteKind& k, const json& note, const NotePostOptions& o) {
    const std::string number = numberOfNote(k, note);
    auto refuseWith = [&](const std::string& text, Refusal why) {
        // Unpostable refusals toast as a warning; every other refusal toasts as an error.
        ctx.effects.toast(text, 5000, why == Refusal::Unpostable ? "warn" : "error");
        return DocPostOutcome{false, false, "", text, why};
    };
    // The total is checked before any entry is built, so a zero or negative note never reaches the
    // books.
    if (!(noteGrand(note) > 0)) return refuseWith(kNothingToPost, Refusal::Unpostable);
    JournalEntry entry;
    try {
        entry = buildNoteEntry(k, note, todayIso(ctx));
    } catch (const JournalInputError& ex) {
        // An amount the books can't hold becomes a BadInput outcome instead of escaping the call.
        return refuseWith(ex.what(), Refusal::BadInput);
    }
    const JournalView book = accJournals(ctx);
    std::vector<std::shared_ptr<const JournalEntry>> existing;
    // With no journal view nothing is found and the note posts as a new entry.
    if (book) existing = findNoteEntries(*book, k, number);
    PostOptions options;
    if (!existing.empty()) {
        // One note, one entry: the entry it has is amended in place (same id, same server row).
        options.forceId = existing.front()->id;
        options.forceSeq = existing.front()->seq;
    }
    const PostResult res = accPost(ctx, std::move(entry), options);
    if (!res.ok) {
        if (res.refusal == Refusal::Unbalanced)
            ctx.effects.toast(k.sales ? "Ledger post skipped — entry unbalanced" : "Ledger post skipped — unbalanced",
                              5000, "error");
        return DocPostOutcome{false, false, "", res.message, res.refusal};
    }
    // The audit line is written only for a post that was not a duplicate and whose entry can be
    // read back by its id.
    if (!res.duplicate)
        if (auto now = accFindJournal(ctx, res.id))
            accLogAudit(ctx, "CREATE", *now, std::string(o.bulk ? "Bulk-posted from " : "Posted from ") + k.label + " " + number);
    // Older entries carrying the same number (all but the first, never the one just posted) are
    // removed, so the note ends with a single entry.
    if (existing.size() > 1) {
        std::unordered_set<std::string> extra;
        for (size_t i = 1; i < existing.size(); ++i)
            if (existing[i]->id != res.id) extra.insert(existing[i]->id);
        if (!extra.empty())
            accRemoveJournals(ctx, [&](const JournalEntry& e) { return extra.count(e.id) > 0; },
                              std::string("Auto-removed with ") + k.label + " " + number);
    }
    const std::string text = notePostedText(k, number);
    if (!o.silent) ctx.effects.toast(text, 4000, "success");
    return DocPostOutcome{true, true, res.id, text, std::nullopt};
}

int accRemoveNoteJournals(RequestContext& ctx, const NoteKind& k, const json& note, std::string* why) {
    const std::string number = numberOfNote(k, note);
    const JournalView book = accJournals(ctx);
    // Returns 0 without asking the books to remove anything when there is no journal or no
    // matching entry; otherwise the count or -1 from accRemoveJournals, with its reason in why.
    if (!book || findNoteEntries(*book, k, number).empty()) return 0;
    return accRemoveJournals(ctx, [&](const JournalEntry& e) { return isNoteEntry(k, e, number); },
                             std::string("Auto-removed with ") + k.label + " " + number, why);
}

std::vector<UnpostedDoc> notesUnposted(const RequestContext& ctx, const NoteKind& k) {
    std::vector<UnpostedDoc> out;
    std::unordered_set<std::string> inBooks;
    // Numbers already in the books are collected trimmed and upper-cased once, so each saved note
    // is a set lookup; numberOfNote has already trimmed the note's side.
    if (const JournalView book = accJournals(ctx))
        for (const auto& e : book->entries)
            if (e && e->source == k.journalSource && e->extra.is_object())
                inBooks.insert(toUpper(trim(strField(e->extra, k.numberField))));
    for (const auto& n : ctx.getList(k.listKey)) {
        if (!n.is_object()) continue;
        const double amount = noteGrand(n);
        if (!(amount > 0)) continue;
        const std::string number = numberOfNote(k, n);
        if (inBooks.count(toUpper(number))) continue;
        out.push_back(UnpostedDoc{k.journalSource, str(n, "id"), number, str(n, k.partyField), amount});
    }
    return out;
}

// Two early exits set empty: no saved notes, or none with a positive total; otherwise each note is
// posted silently with the bulk audit wording.
NotePostAll accPostAllNotes(RequestContext& ctx, const NoteKind& k, bool quiet) {
    NotePostAll out;
    json list = ctx.getList(k.listKey);
    const std::string plural = k.pluralLower;
    if (list.empty()) {
        out.empty = true;
        out.message = "No " + plural + " to post";
        return out;
    }
    size_t postable = 0;
    for (const auto& n : list) postable += n.is_object() && noteGrand(n) > 0;
    if (!postable) {
        out.empty = true;
        out.message = "No " + plural + " with a postable amount";
        return out;
    }
    for (auto& n : list) {
        if (!n.is_object() || !(noteGrand(n) > 0)) {
            ++out.result.skipped;
            continue;
        }
        const DocPostOutcome o = accPostNote(ctx, k, n, NotePostOptions{true, true});
        if (!o.ok) {
            ++out.result.failed;
            continue;
        }
        ++out.result.posted;
        // The flag goes on the local copy, which is written back in one setList only when at least
        // one note posted; failed notes stay unmarked.
        n["posted"] = true;
        out.result.postedIds.push_back(str(n, "id"));
    }
    if (out.result.posted) ctx.setList(k.listKey, list);
    const std::string singular = k.kind == Kind::Cn ? "credit note" : "debit note";
    out.message = "📒 Posted " + std::to_string(out.result.posted) + " " + singular + "(s) to Accounts";
    // Failures are counted with skips in the message, e.g. 3 posted, 1 skipped and 1 failed reads
    // "Posted 3 … · 2 skipped".
    const int skipped = out.result.skipped + out.result.failed;
    if (skipped) out.message += " · " + std::to_string(skipped) + " skipped";
    out.message += " ☁️";
    if (!quiet) ctx.effects.toast(out.message, 4000, "success");
    return out;
}

void registerNoteDocSweeps() {
    // Only the sales kinds are registered; the lambdas capture the reference k, so the NoteKind
    // that noteKind returns must stay alive as long as the sweep.
    for (Kind kind : {Kind::Cn, Kind::Dn}) {
        const NoteKind& k = noteKind(kind);
        registerDocSweep(DocSweep{k.journalSource, kind == Kind::Cn ? "Credit Notes" : "Debit Notes",
                                  kind == Kind::Cn ? 30 : 40,
                                  [&k](const RequestContext& ctx) { return notesUnposted(ctx, k); },
                                  [&k](RequestContext& ctx) { return accPostAllNotes(ctx, k, true).result; }});
    }
}

}  // namespace kovira::notes
