// The save decision of a note.
#include "notes/note_save.hpp"

#include "common/text.hpp"
#include "sales/numbering.hpp"

namespace kovira::notes {

std::string enterNumberText(const NoteKind& k) { return std::string("Enter ") + k.label + " number"; }

std::string savedText(const NoteKind& k, const std::string& number) {
    return std::string("✅ ") + k.label + " " + number + " saved ☁️ (use “Post to Accounts” to record in books)";
}

// Each check returns at its first failure, so a note without a number is never computed and the
// number-taken check sees only notes that computed cleanly; only the first computation problem is
// reported, with its field.
NoteSaveDecision noteSaveDecide(const NoteKind& k, const json& savedNotes, const NoteSaveInput& in) {
    NoteSaveDecision d;
    const std::string number = trim(strField(in.form, k.numberField));
    if (number.empty()) {
        d.code = "number_required";
        d.field = k.numberField;
        d.message = enterNumberText(k);
        return d;
    }
    d.calc = computeNote(k, in.form, in.source);
    if (!d.calc.problems.empty()) {
        d.code = "bad_input";
        d.field = d.calc.problems.front().field;
        d.message = d.calc.problems.front().text;
        return d;
    }
    const sales::SaveGuardResult g = sales::docSaveGuard(savedNotes, k.numberField, number, k.label, in.editingId);
    // A number held by another saved note is a conflict, answered with HTTP 409.
    if (!g.ok) {
        d.httpStatus = 409;
        d.code = "number_taken";
        d.field = k.numberField;
        d.message = g.message;
        return d;
    }
    d.record = noteRecord(k, in.form, d.calc, in.source, in.savedAt);
    // The note it replaces: the one being edited, else the one of this number.
    const json* replaced = nullptr;
    const std::string own = trim(in.editingId);
    if (savedNotes.is_array())
        for (const auto& n : savedNotes) {
            if (!n.is_object()) continue;
            const std::string id = trim(strField(n, "id"));
            // Without editingId only a record whose id equals the number counts; the loop keeps
            // the last match when several qualify.
            if ((!own.empty() && id == own) || (own.empty() && id == number)) replaced = &n;
        }
    if (replaced) {
        d.replaces = true;
        // Fields the form never sets survive a re-save.
        for (auto it = replaced->begin(); it != replaced->end(); ++it)
            if (!d.record.contains(it.key())) d.record[it.key()] = it.value();
        const std::string oldId = trim(strField(*replaced, "id"));
        // E.g. editing record "CN-1" and saving it as "CN-2" sets renamedFrom to "CN-1" so the
        // caller drops the old record.
        if (oldId != number) d.renamedFrom = oldId;
    }
    d.ok = true;
    d.httpStatus = 200;
    d.message = savedText(k, number);
    return d;
}

}  // namespace kovira::notes
