#pragma once
// The decision of saving a note, over the saved list of its kind. Pure: the caller stores the record.
#include <optional>
#include <string>

#include "common/json.hpp"
#include "notes/note_calc.hpp"

namespace kovira::notes {

struct NoteSaveInput {
    json form;              // the record's own field names
    std::string editingId;  // the saved note being edited; "" for a new note
    std::optional<NoteSource> source;
    std::string savedAt;    // ISO time of the save
};

struct NoteSaveDecision {
    bool ok = false;
    int httpStatus = 400;
    std::string code;     // refusal code
    std::string field;    // the form field at fault, when one is
    std::string message;  // the refusal, or the saved text
    json record;          // what to store (ok)
    NoteCalc calc;
    bool replaces = false;    // a saved note of the same identity is replaced
    std::string renamedFrom;  // the edited note was saved under another number: that record goes
};

// "Enter Credit Note number"
std::string enterNumberText(const NoteKind& k);
// "✅ Credit Note {number} saved ☁️ (use “Post to Accounts” to record in books)"
std::string savedText(const NoteKind& k, const std::string& number);

// The checks in order: the number, what the computation refused (unreadable date, negative figures, the
// 16-character limit, more than the source document's balance), a number another saved note already has,
// then the record, with the fields other operations added to the note it replaces (`posted`).
NoteSaveDecision noteSaveDecide(const NoteKind& k, const json& savedNotes, const NoteSaveInput& in);

}  // namespace kovira::notes
