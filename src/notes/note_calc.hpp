#pragma once
// The four kinds of notes (sales credit and debit notes, purchase credit and debit notes) as one engine:
// a table of what differs per kind and one pure computation of a note from its form.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace kovira::notes {

enum class Kind { Cn, Dn, Pcn, Pdn };

// Everything that differs between the kinds.
struct NoteKind {
    Kind kind;
    const char* code;          // "cn": the route prefix
    const char* listKey;       // "cn_saved_list"
    const char* numberField;   // "cnNo"
    const char* dateField;     // "cnDate"
    const char* prefix;        // "CN": "CN-{year}-{seq}"
    const char* label;         // "Credit Note"
    const char* type;          // record type: "credit"
    bool sales;                // a sales note (against an invoice) or a purchase note (against a bill)
    const char* partyField;    // "buyer" / "supplier"
    const char* partyGstinField;  // "buyerGstin" / "supGstin"
    const char* ownField;      // the business: "seller" / "buyer"
    const char* ownGstinField; // "sellerGstin" / "buyerGstin"
    const char* refNoField;    // "invNo" / "billNo"
    const char* refIdField;    // "invRef" / "billRef"
    const char* sourceListKey; // "inv_saved_list" / "pi_saved_list"
    const char* againstWord;   // "Invoice" / "Bill"
    const char* journalSource; // "credit_note", ...
    bool reducesSource;        // the note takes value off its source document (capped by its balance)
    bool amountKeyed;          // lines carry the taxable amount keyed directly (sales debit note)
    const char* stockKind;     // "" when the kind never moves stock
    const char* stockType;     // "in" / "out"
    const char* pdfTitle;      // "CREDIT NOTE"
    const char* totalLabel;    // "Credit Total"
    const char* colour;
    const char* emptyList;     // "No credit notes saved yet."
    const char* pluralLower;   // "credit notes"
    std::vector<std::string> reasons;
};

const std::vector<NoteKind>& noteKinds();
const NoteKind& noteKind(Kind k);
const NoteKind* noteKindByCode(std::string_view code);

// The GST rates a note line may carry.
inline constexpr double kNoteRates[] = {0, 5, 12, 18, 28};
// A source line's rate as a note rate: missing → 18; else the nearest allowed rate (a tie goes to 18 when
// 18 is one of the nearest, else to the lower).
double snapRate(std::optional<double> rate);

struct NoteProblem {
    std::string field;
    std::string text;
};

struct NoteLine {
    std::string desc, hsn, unit;
    double qty = 0, rate = 0, gst = 18;
    double amt = 0;  // the taxable amount of the line (qty × rate, or keyed), unrounded
};

struct TaxLine {
    std::string label;  // "CGST @9%"
    double amount = 0;
    std::string text;   // "₹90.00"
};

struct NoteCalc {
    std::vector<NoteLine> lines;  // the lines that count (an amount or a description)
    double taxable = 0, totalTax = 0, grandNum = 0;
    double cgst = 0, sgst = 0, igst = 0;  // the split the record keeps
    bool interState = false;              // what the form and the print show
    double showCgst = 0, showSgst = 0, showIgst = 0;
    std::vector<TaxLine> taxLines;
    std::string grand;  // "₹1,180.00"
    std::string words;
    std::vector<NoteProblem> problems;  // empty when the note may be saved
};

// The source document a note is written against, as far as the computation needs it.
struct NoteSource {
    bool found = false;
    std::string id, number, date, party, partyGstin;
    double igst = 0, cgst = 0;  // the invoice's split
    double total = 0;           // its value including tax
    double balance = 0;         // what notes of the same kind have not yet taken off
};

inline constexpr size_t kMaxNoteNumberLength = 16;

// Computes a note from the form (the record's own field names). `source`: the saved document it is
// against, when one is chosen and found.
NoteCalc computeNote(const NoteKind& k, const json& form, const std::optional<NoteSource>& source);

// The record to store from the form and its computation (no identity checks: note_save decides).
json noteRecord(const NoteKind& k, const json& form, const NoteCalc& c, const std::optional<NoteSource>& source,
                const std::string& savedAt);

// The source document read from its saved record (an invoice for sales notes, a bill for purchase notes).
// `otherNotes`: the saved notes of the same kind; those against this source (other than `ownId`) take their
// value off the balance.
NoteSource sourceOf(const NoteKind& k, const json& record, const json& otherNotes, std::string_view ownId);
// The lines a note against the source starts with.
json sourceLinesForNote(const NoteKind& k, const json& record);

// Reading amounts of free-typed fields: a number, or numeric text; nullopt for anything else.
std::optional<double> numberOf(const json& v);

}  // namespace kovira::notes
