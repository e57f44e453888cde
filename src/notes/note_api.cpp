// The notes' actions, one set per kind (cn/, dn/, pcn/, pdn/): new, calc, save, load, list, delete, post,
// print and the lookup of the source document; post-all for the sales notes. Every amount the page shows
// comes formatted from here.
#include <optional>

#include "books/journal_engine.hpp"
#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "gst/filed_periods.hpp"
#include "notes/note_calc.hpp"
#include "notes/note_posting.hpp"
#include "notes/note_save.hpp"
#include "platform/api_router.hpp"
#include "platform/filing_scope.hpp"
#include "platform/profile.hpp"
#include "platform/refusals.hpp"
#include "platform/workspace.hpp"
#include "sales/numbering.hpp"
#include "stock/stock_moves.hpp"

namespace kovira::platform {

namespace {

using notes::NoteKind;

// Every field read in this file goes through this helper and is trimmed, so padded input compares
// equal to clean stored values, including in number lookups and the filed-period check.
std::string str(const json& r, const char* k) { return trim(strField(r, k)); }
// Only a real JSON boolean true counts as confirmation. A string "true", the number 1 or a missing
// field all read as unconfirmed, and the action asks its question again.
bool confirmed(const json& body) {
    return body.is_object() && body.contains("confirmed") && body["confirmed"].is_boolean() && body["confirmed"].get<bool>();
}
// Today's date is read from the workspace clock that the request carries, not from the machine's
// own clock.
Date today(const RequestContext& ctx) { return localDateFromMs(ctx.ws.clock().nowMs()); }

// The note's fields must arrive as an object under "note". Anything else is refused with 400
// before any lookup or write happens.
json formOf(const json& body) {
    if (body.is_object() && body.contains("note") && body["note"].is_object()) return body["note"];
    throw ApiError(400, "bad_request", "Give the note's fields as \"note\".");
}

// The saved source document named by the form (its identity, else its number).
std::optional<json> findSource(RequestContext& ctx, const NoteKind& k, const std::string& idOrNo) {
    // An empty key finds nothing, so a form with no reference never matches a source whose number
    // is blank.
    if (idOrNo.empty()) return std::nullopt;
    // The key is first tried as the record's identity. Only when that fails is the source list
    // scanned by number, without regard to case, so "inv-7" finds a record numbered "INV-7". When
    // numbers repeat, the first match in list order wins.
    if (auto r = ctx.listGet(k.sourceListKey, idOrNo)) return r;
    const std::string want = toUpper(idOrNo);
    // Sales notes refer to invoices, which are numbered by invNo. Purchase notes refer to bills,
    // which are numbered by billNo.
    const char* noField = k.sales ? "invNo" : "billNo";
    for (const auto& r : ctx.getList(k.sourceListKey))
        if (r.is_object() && toUpper(str(r, noField)) == want) return r;
    return std::nullopt;
}

// The form's reference identity is preferred, with its reference number as the fallback. ownId is
// the note being edited; sourceOf skips it, so re-saving a note does not count its own amount
// against the source's balance.
std::optional<notes::NoteSource> sourceFor(RequestContext& ctx, const NoteKind& k, const json& form,
                                           const std::string& ownId) {
    std::string key = str(form, k.refIdField);
    if (key.empty()) key = str(form, k.refNoField);
    const auto rec = findSource(ctx, k, key);
    if (!rec) return std::nullopt;
    return notes::sourceOf(k, *rec, ctx.getList(k.listKey), ownId);
}

json problemsJson(const std::vector<notes::NoteProblem>& ps) {
    json a = json::array();
    for (const auto& p : ps) a.push_back(json{{"field", p.field}, {"text", p.text}});
    return a;
}

// Builds the calc payload the page shows, with every amount formatted here. Each line's total is
// amt × (1 + gst/100), rounded to two places, so amt 1000 at 18 gives 1180.00. The tax split
// follows c.interState, the parties' states, and not the igst/cgst figures that are stored on the
// record.
json calcJson(const NoteKind& k, const notes::NoteCalc& c) {
    json lines = json::array();
    for (const auto& l : c.lines) {
        const double withTax = l.amt * (1 + l.gst / 100);
        lines.push_back(json{{"desc", l.desc}, {"amount", fmt(round2(l.amt))}, {"total", fmt(round2(withTax))}});
    }
    json tax = json::array();
    for (const auto& t : c.taxLines) tax.push_back(json{{"label", t.label}, {"amount", t.text}});
    json split = json::array();
    // Differing states show one IGST line. Otherwise the tax shows as CGST and SGST halves.
    if (c.interState)
        split.push_back(json{{"label", "IGST"}, {"amount", fmt(c.showIgst)}});
    else
        split = json::array({json{{"label", "CGST"}, {"amount", fmt(c.showCgst)}}, json{{"label", "SGST"}, {"amount", fmt(c.showSgst)}}});
    // "grand" is text that computeNote has already formatted. "grandNum" is the same figure as a
    // number.
    return json{{"lines", lines},        {"taxLines", tax},           {"split", split},
                {"taxable", fmt(c.taxable)}, {"totalTax", fmt(c.totalTax)}, {"grand", c.grand},
                {"grandNum", c.grandNum},    {"words", c.words},          {"interState", c.interState},
                {"totalLabel", k.totalLabel}, {"problems", problemsJson(c.problems)}};
}

// Builds one picker entry for each object in the source list. The entry text is the number, or the
// identity when the number is blank, then the party. Credit notes also show the source's stored
// grand total.
json sourceChoices(RequestContext& ctx, const NoteKind& k) {
    json out = json::array();
    for (const auto& r : ctx.getList(k.sourceListKey)) {
        if (!r.is_object()) continue;
        const std::string no = str(r, k.sales ? "invNo" : "billNo");
        const std::string party = str(r, k.sales ? "buyerName" : "supName");
        std::string text = (no.empty() ? str(r, "id") : no) + " — " + party;
        if (k.kind == notes::Kind::Cn) text += " — " + str(r, "grand");
        out.push_back(json{{"id", str(r, "id")}, {"no", no}, {"text", text}});
    }
    return out;
}

// Builds a blank form. It takes the next number from the saved list using the kind's prefix and
// today's date, sets today as the date, fills own name and GSTIN from the business profile, picks
// the first reason and adds one empty row at 18% GST. It also returns the kind's field names, so
// one page can bind its form to any of the four kinds.
json newNote(RequestContext& ctx, const NoteKind& k) {
    const json profile = sales::bizGetProfile(ctx);
    json note = json::object();
    note[k.numberField] = sales::deriveNextDocNumber(ctx.getList(k.listKey), k.prefix, k.numberField, today(ctx));
    note[k.dateField] = isoDate(today(ctx));
    note[k.ownField] = sales::bizField(profile, "name");
    note[k.ownGstinField] = sales::bizField(profile, "gstin");
    // In a purchase note the business is the buyer, so its own state goes in buyerState.
    // computeNote compares that state with the supplier's to choose the tax split.
    if (!k.sales) note["buyerState"] = sales::bizField(profile, "state");
    note["reason"] = k.reasons.front();
    note["rows"] = json::array({json{{"desc", ""}, {"hsn", ""}, {"qty", 1}, {"rate", 0}, {"gst", 18}}});
    return json{{"note", note},
                {"reasons", k.reasons},
                {"sources", sourceChoices(ctx, k)},
                {"label", k.label},
                {"numberField", k.numberField},
                {"dateField", k.dateField},
                {"partyField", k.partyField},
                {"partyGstinField", k.partyGstinField},
                {"ownField", k.ownField},
                {"ownGstinField", k.ownGstinField},
                {"refIdField", k.refIdField},
                {"amountKeyed", k.amountKeyed},
                {"sales", k.sales},
                {"emptyList", k.emptyList}};
}

// A read-only recompute. The source is found from the form's reference, and the note named by
// "editingId" is left out of the source's balance.
json calc(RequestContext& ctx, const NoteKind& k, const json& body) {
    const json form = formOf(body);
    const auto src = sourceFor(ctx, k, form, str(body, "editingId"));
    return calcJson(k, notes::computeNote(k, form, src));
}

// Goods that come back (a sales return) or go back (a purchase return) move stock; other notes do not.
void moveStock(RequestContext& ctx, const NoteKind& k, const json& rec) {
    // A kind with no stock kind set moves no stock.
    if (!*k.stockKind) return;
    const std::string number = str(rec, k.numberField);
    const std::string reason = str(rec, "reason");
    // Only these reasons move goods. A credit note needs "Sales Return". The other stock-moving
    // kind needs "Purchase Return" or "Goods Rejected / Defective".
    const bool returned = k.kind == notes::Kind::Cn
                              ? reason == "Sales Return"
                              : (reason == "Purchase Return" || reason == "Goods Rejected / Defective");
    if (!returned) {
        // Any other reason clears the movements recorded under this number. A note edited away
        // from a return therefore stops moving stock.
        stock::stockRemoveDocMovements(ctx, number, k.stockKind);
        return;
    }
    stock::StockDoc doc{number, k.stockType, k.stockKind, str(rec, k.partyField), str(rec, k.dateField), {}};
    // Each saved row becomes a stock line. A quantity or rate that is not a number counts as 0.
    for (const auto& r : rec["rows"]) {
        stock::StockDocLine l;
        l.desc = str(r, "desc");
        l.hsn = str(r, "hsn");
        l.unit = str(r, "unit");
        l.qty = notes::numberOf(r.value("qty", json())).value_or(0);
        l.rate = notes::numberOf(r.value("rate", json())).value_or(0);
        l.service = startsWith(l.hsn, "99");  // a SAC code names a service
        doc.lines.push_back(l);
    }
    // The call replaces the movements rather than adding to them, so saving the same note twice
    // does not count its goods twice.
    stock::stockReplaceDocMovements(ctx, doc);
}

// The order of steps matters. noteSaveDecide first validates and builds the record without writing
// anything. A refusal stops the save at that point. On a rename, the old record, its ledger
// entries and its stock are removed. Only then is the new record upserted, and stock moves last.
// quiet suppresses the success toast; post uses it to save before posting.
json saveNote(RequestContext& ctx, const NoteKind& k, const json& body, bool quiet) {
    const json form = formOf(body);
    notes::NoteSaveInput in;
    in.form = form;
    in.editingId = str(body, "editingId");
    in.source = sourceFor(ctx, k, form, in.editingId);
    in.savedAt = isoTimestamp(ctx.ws.clock().nowMs());
    const json saved = ctx.getList(k.listKey);
    const notes::NoteSaveDecision d = notes::noteSaveDecide(k, saved, in);
    if (!d.ok) refuse(ctx, d.httpStatus, d.code, d.message, 5000);
    if (!d.renamedFrom.empty()) {
        // Saved under a new number: the old record and its entry go with the old number.
        const auto old = ctx.listGet(k.listKey, d.renamedFrom);
        // If the old record is already gone there is nothing to remove, and the save goes on under
        // the new number.
        if (old) {
            std::string why;
            // A negative count means the ledger entry could not be removed. The rename stops
            // before the old record is deleted, so a record is never dropped while its entry stays
            // in the books.
            if (notes::accRemoveNoteJournals(ctx, k, *old, &why) < 0)
                refuse(ctx, 409, "journal_not_removed",
                       std::string(k.label) + " NOT deleted — its ledger entry could not be removed from the server.", 7000);
            ctx.listRemove(k.listKey, d.renamedFrom);
            if (*k.stockKind) stock::stockRemoveDocMovements(ctx, str(*old, k.numberField), k.stockKind);
        }
    }
    // A failed write is refused with 507. moveStock runs only after the record is stored, so stock
    // never moves for a note that was not saved.
    if (!ctx.listUpsert(k.listKey, d.record, true)) refuse(ctx, 507, "storage_write_failed", kStorageFailed);
    moveStock(ctx, k, d.record);
    if (!quiet) ctx.effects.toast(d.message, 4000, "success");
    // The returned editingId is the record's id, which noteRecord sets to the note number. The
    // page's next save therefore edits this record.
    return json{{"saved", true}, {"note", d.record}, {"replaced", d.replaces}, {"message", d.message},
                {"editingId", str(d.record, "id")}, {"calc", calcJson(k, d.calc)}};
}

// Needs a non-empty "id" and gives 400 without one. The lookup is by identity only, never by
// number, and an unknown id is refused with 404.
json findNote(RequestContext& ctx, const NoteKind& k, const json& body) {
    const std::string id = str(body, "id");
    if (id.empty()) throw ApiError(400, "bad_request", "Give the note's \"id\".");
    if (auto r = ctx.listGet(k.listKey, id)) return *r;
    refuse(ctx, 404, "not_found", std::string(k.label) + " " + id + " not found");
}

json load(RequestContext& ctx, const NoteKind& k, const json& body) {
    json rec = findNote(ctx, k, body);
    // A record with no rows, or whose rows are not an array, gets the same blank row as a new
    // note, so the form always has a line to edit.
    if (!rec.contains("rows") || !rec["rows"].is_array() || rec["rows"].empty())
        rec["rows"] = json::array({json{{"desc", ""}, {"hsn", ""}, {"qty", 1}, {"rate", 0}, {"gst", 18}}});
    const std::string number = str(rec, k.numberField);
    const std::string text = std::string("✅ ") + k.label + " " + number + " loaded — edit & Save to update";
    ctx.effects.toast(text, 4000, "success");
    // The source comes from the record's own reference, and the record's id is left out of that
    // source's balance.
    const auto src = sourceFor(ctx, k, rec, str(rec, "id"));
    return json{{"note", rec}, {"editingId", str(rec, "id")}, {"calc", calcJson(k, notes::computeNote(k, rec, src))}, {"message", text}};
}

// Reads the journal view once per call. A note is marked posted when findNoteEntries finds at
// least one entry for its number. Without a journal view, every note lists as not posted.
json list(RequestContext& ctx, const NoteKind& k, const json&) {
    json rows = json::array();
    const books::JournalView book = books::accJournals(ctx);
    for (const auto& n : ctx.getList(k.listKey)) {
        if (!n.is_object()) continue;
        const std::string number = str(n, k.numberField);
        const bool inBooks = book && !notes::findNoteEntries(*book, k, number).empty();
        rows.push_back(json{{"id", str(n, "id")},
                            {"no", number},
                            {"date", fmtDate(str(n, k.dateField))},
                            {"against", str(n, k.refNoField)},
                            {"party", str(n, k.partyField)},
                            {"amount", fmt(notes::noteGrand(n))},
                            {"reason", str(n, "reason")},
                            {"posted", inBooks}});
    }
    return json{{"rows", rows}, {"empty", k.emptyList}};
}

std::string filedText(const NoteKind& k) {
    return std::string("🔒 Return filed — this ") + (k.kind == notes::Kind::Cn ? "credit note" : "debit note") +
           " is in a GSTR-1 period already FILED and cannot be deleted. Issue a corrective note in the current "
           "period instead.";
}

// The wording differs by kind, but del removes the ledger entries for every kind in the same way.
std::string deleteQuestion(const NoteKind& k, const json& rec) {
    const std::string no = str(rec, k.numberField), party = str(rec, k.partyField);
    switch (k.kind) {
        case notes::Kind::Cn:
            return "⚠️ Delete Credit Note \"" + no + " (" + party + ")\" permanently?\n\nThis cannot be undone.";
        case notes::Kind::Dn:
            return "⚠️ Delete Debit Note \"" + no + "\" (" + party + ") permanently?\n\nThis also removes its ledger entry. Cannot be undone.";
        default:
            return std::string("⚠️ Delete ") + k.label + " \"" + no + "\" permanently?\n\nThis also removes its ledger entry. Cannot be undone.";
    }
}

// Adds a confirm effect whose "repeat" holds the kind's code, the action and the untouched
// original body, so the same request can be sent again. del and postAll proceed only when the body
// has "confirmed" set to true.
json ask(RequestContext& ctx, const NoteKind& k, const std::string& action, const json& body, const std::string& q) {
    ctx.effects.add(json{{"kind", "confirm"}, {"text", q}, {"repeat", {{"module", k.code}, {"action", action}, {"body", body}}}});
    return json{{"done", false}, {"needsConfirm", true}, {"question", q}};
}

// Steps run in this order: find the note, check filed periods, confirm, remove its journals,
// remove the record, then remove its stock. The filed check comes before the question, so a locked
// note is refused without asking. Only sales notes are checked, by seller GSTIN and note date.
json del(RequestContext& ctx, const NoteKind& k, const json& body) {
    const json rec = findNote(ctx, k, body);
    const std::string no = str(rec, k.numberField);
    if (k.sales && gst::covers(filedPeriodsInForce(ctx), str(rec, "sellerGstin"), str(rec, k.dateField)))
        refuse(ctx, 409, "return_filed", filedText(k), 6000);
    if (!confirmed(body)) return ask(ctx, k, "delete", body, deleteQuestion(k, rec));
    std::string why;
    // The journals are removed before the record. If that fails, the refusal leaves the note and
    // its entry in place together.
    const int removed = notes::accRemoveNoteJournals(ctx, k, rec, &why);
    if (removed < 0)
        refuse(ctx, 409, "journal_not_removed",
               std::string(k.label) + " NOT deleted — its ledger entry could not be removed from the server.", 7000);
    // At this point the ledger entries are already gone, so a failed record removal is refused
    // with 507 while the record stays.
    if (!ctx.listRemove(k.listKey, str(rec, "id"))) refuse(ctx, 507, "storage_write_failed", kStorageFailed);
    if (*k.stockKind) stock::stockRemoveDocMovements(ctx, no, k.stockKind);
    const std::string text = std::string("🗑️ ") + k.label + " " + no + " deleted";
    ctx.effects.toast(text, 4000, "success");
    return json{{"done", true}, {"journalsRemoved", removed}, {"message", text}};
}

// With a "note" in the body, the note is quietly saved first and the stored record is posted, so
// any refusal from the save stops the post. Otherwise an already-saved note is posted by id.
// Unpostable or BadInput refusals map to 400 "cannot_post"; every other failure maps to 409
// "not_posted".
json post(RequestContext& ctx, const NoteKind& k, const json& body) {
    json rec;
    if (body.is_object() && body.contains("note")) {
        rec = saveNote(ctx, k, body, true)["note"];  // saved first, always
    } else {
        const std::string id = str(body, "id");
        // An empty id skips the lookup and goes straight to the "save the note first" refusal.
        const auto r = id.empty() ? std::nullopt : ctx.listGet(k.listKey, id);
        if (!r) refuse(ctx, 404, "not_found", notes::kSaveNoteFirst, 4000, "warn");
        rec = *r;
    }
    const books::DocPostOutcome o = notes::accPostNote(ctx, k, rec);
    if (!o.ok) {
        const bool input = o.refusal == books::Refusal::Unpostable || o.refusal == books::Refusal::BadInput;
        throw ApiError(input ? 400 : 409, input ? "cannot_post" : "not_posted", o.message);
    }
    return json{{"posted", true}, {"journalId", o.journalId}, {"message", o.message}, {"note", rec}};
}

// Counts the objects whose grand total is above zero and asks before posting when there are any.
// With none, it calls accPostAllNotes without asking; r.empty then gives a warning toast and done
// false.
json postAll(RequestContext& ctx, const NoteKind& k, const json& body) {
    const json saved = ctx.getList(k.listKey);
    size_t postable = 0;
    // The bool adds 0 or 1 per note. Example: saved grands 500, 0 and 120 give postable 2.
    for (const auto& n : saved) postable += n.is_object() && notes::noteGrand(n) > 0;
    if (postable && !confirmed(body)) {
        // Only sales kinds register post-all, so the non-Cn branch always describes debit notes.
        const std::string plural = k.kind == notes::Kind::Cn ? "credit note(s)" : "debit note(s)";
        const std::string each = k.kind == notes::Kind::Cn ? "Each records: Dr Sales Returns + Dr GST Output, Cr Debtor."
                                                           : "Each records: Dr Debtor, Cr Sales + Cr GST Output.";
        return ask(ctx, k, "post-all", body,
                   "Post " + std::to_string(postable) + " " + plural + " to Accounts?\n\n" + each +
                       "\nAlready-posted notes are refreshed, not duplicated.");
    }
    const notes::NotePostAll r = notes::accPostAllNotes(ctx, k, true);
    ctx.effects.toast(r.message, 4000, r.empty ? "warn" : "success");
    // The reply's "skipped" figure includes failed notes as well as skipped ones.
    return json{{"done", !r.empty}, {"posted", r.result.posted}, {"skipped", r.result.skipped + r.result.failed}, {"message", r.message}};
}

// Looks up the source by "id", else by "no". An unknown source returns found false instead of an
// error. "fill" maps the source's fields onto this kind's own form field names.
json source(RequestContext& ctx, const NoteKind& k, const json& body) {
    std::string key = str(body, "id");
    if (key.empty()) key = str(body, "no");
    const auto rec = findSource(ctx, k, key);
    if (!rec) return json{{"found", false}};
    const notes::NoteSource s = notes::sourceOf(k, *rec, ctx.getList(k.listKey), str(body, "editingId"));
    json fill = json::object();
    fill[k.refIdField] = s.id;
    fill[k.refNoField] = s.number;
    fill[k.partyField] = s.party;
    fill[k.partyGstinField] = s.partyGstin;
    if (k.sales) {
        fill["seller"] = str(*rec, "sellerName");
        fill["sellerGstin"] = str(*rec, "sellerGstin");
    } else {
        std::string supState = str(*rec, "supState");
        // A missing supplier state falls back to the first two characters of the supplier GSTIN.
        if (supState.empty() && s.partyGstin.size() >= 2) supState = s.partyGstin.substr(0, 2);
        fill["supState"] = supState;
        const std::string own = str(*rec, "buyerGstin");
        // buyerState is set only when the business's GSTIN on the bill has at least two
        // characters, and is left alone otherwise.
        if (own.size() >= 2) fill["buyerState"] = own.substr(0, 2);
        fill["ownName"] = str(*rec, "buyerName");
        fill["ownGstin"] = own;
    }
    fill["rows"] = notes::sourceLinesForNote(k, *rec);
    // "balanceNum" is the unformatted balance, for the page's own checks.
    return json{{"found", true}, {"fill", fill}, {"number", s.number}, {"date", s.date}, {"party", s.party},
                {"total", fmt(s.total)}, {"balance", fmt(s.balance)}, {"balanceNum", s.balance}};
}

// ---- print --------------------------------------------------------------------------------------------

std::string esc(const std::string& s) { return htmlEscape(s); }

// Returns body markup and a title. Addresses and contact details appear only when the source
// document is found. A sales note uses the profile's address and contact plus the invoice's buyer
// address. A purchase note uses the bill's supplier address plus the profile's address. Totals
// come from computeNote without a source, so the printed split follows the states.
json print(RequestContext& ctx, const NoteKind& k, const json& body) {
    const json n = findNote(ctx, k, body);
    const json profile = sales::bizGetProfile(ctx);
    const std::string no = str(n, k.numberField);
    // The source is found by reference identity when one is stored, else by reference number.
    const auto src = findSource(ctx, k, str(n, k.refIdField).empty() ? str(n, k.refNoField) : str(n, k.refIdField));
    // From-party: the seller of a sales note, the supplier of a purchase note.
    const std::string fromName = k.sales ? str(n, "seller") : str(n, "supplier");
    const std::string fromGstin = k.sales ? str(n, "sellerGstin") : str(n, "supGstin");
    const std::string toName = str(n, "buyer"), toGstin = str(n, "buyerGstin");
    // Joins the non-empty fields with ", ". For example, addr "12 Road", an empty city, state "MH"
    // and pin "400001" give "12 Road, MH, 400001".
    auto addrOf = [](const json& r, const char* a, const char* c, const char* s, const char* p) {
        std::string out;
        for (const char* f : {a, c, s, p}) {
            const std::string v = trim(strField(r, f));
            if (!v.empty()) out += (out.empty() ? "" : ", ") + v;
        }
        return out;
    };
    std::string fromAddr, toAddr, contact;
    if (src) {
        if (k.sales) {
            fromAddr = addrOf(profile, "addr", "city", "state", "pin");
            std::string ph = sales::bizField(profile, "phone"), em = sales::bizField(profile, "email");
            // The " · " separator appears only when both phone and email are present.
            contact = ph + (!ph.empty() && !em.empty() ? " · " : "") + em;
            toAddr = addrOf(*src, "buyerAddr", "buyerCity", "buyerState", "buyerPin");
        } else {
            fromAddr = addrOf(*src, "supAddr", "supCity", "supState", "supPin");
            toAddr = addrOf(profile, "addr", "city", "state", "pin");
        }
    }
    const notes::NoteCalc c = notes::computeNote(k, n, std::nullopt);
    std::string rows;
    for (const auto& r : n.value("rows", json::array())) {
        // A stored amt is used when it is a number. Otherwise the amount is qty × rate, with a
        // missing part counting as 0, so qty 3 and rate 250 give 750.
        const double amt = notes::numberOf(r.value("amt", json())).value_or(
            notes::numberOf(r.value("qty", json())).value_or(0) * notes::numberOf(r.value("rate", json())).value_or(0));
        const auto rate = notes::numberOf(r.value("rate", json()));
        const double gst = notes::numberOf(r.value("gst", json())).value_or(0);
        // The QTY cell is empty when the row has no qty. The RATE cell shows the rate, or the
        // amount when the rate is missing or zero, as on amount-keyed lines. TOTAL is amt × (1 +
        // gst/100), rounded.
        rows += "<tr><td>" + esc(str(r, "desc")) + "</td><td>" +
                esc(r.contains("qty") ? jsNumberText(notes::numberOf(r["qty"]).value_or(0)) : "") + "</td><td>" +
                esc(fmt(rate && *rate != 0 ? *rate : amt)) + "</td><td>" + jsNumberText(gst) + "%</td><td>" +
                esc(fmt(round2(amt * (1 + gst / 100)))) + "</td></tr>";
    }
    std::string tax;
    if (c.interState)
        tax = "<tr><td>IGST</td><td>" + fmt(c.showIgst) + "</td></tr>";
    else
        tax = "<tr><td>CGST</td><td>" + fmt(c.showCgst) + "</td></tr><tr><td>SGST</td><td>" + fmt(c.showSgst) + "</td></tr>";
    const std::string title = std::string(k.pdfTitle) + " " + no;
    // Body markup only: the page writes it into its print window with the notes' style sheet (the app's
    // content policy allows no inline styles or handlers). The kind's colour travels as a class.
    const std::string html =
        "<div class=\"nt-doc " + std::string(k.sales ? "nt-doc-sales" : "nt-doc-purchase") + "\">"
        "<div class=\"nt-doc-hd\"><div><b>" + esc(fromName) + "</b><br>GSTIN: " +
        esc(fromGstin.empty() ? "—" : fromGstin) + (fromAddr.empty() ? "" : "<br>" + esc(fromAddr)) +
        (contact.empty() ? "" : "<br>" + esc(contact)) + "</div><div class=\"nt-doc-right\"><b>" + esc(k.pdfTitle) +
        "</b><br>" + esc(no) + "<br>" + esc(fmtDate(str(n, k.dateField))) + "</div></div>"
        "<div class=\"nt-doc-blk\"><div><small>FROM</small><br><b>" + esc(fromName) + "</b><br>" + esc(fromAddr) +
        "</div><div><small>TO</small><br><b>" + esc(toName) + "</b><br>GSTIN: " + esc(toGstin.empty() ? "—" : toGstin) +
        "<br>" + esc(toAddr) + "</div></div><div class=\"nt-doc-against\">Against " + k.againstWord + ": " +
        esc(str(n, k.refNoField)) + "</div><table class=\"nt-doc-lines\"><thead><tr><th>DESCRIPTION</th><th>QTY</th>"
        "<th>RATE</th><th>GST</th><th>TOTAL</th></tr></thead><tbody>" + rows +
        "</tbody></table><table class=\"nt-doc-tot\"><tr><td>Taxable</td><td>" + fmt(c.taxable) + "</td></tr>" + tax +
        "<tr><td><b>" + k.totalLabel + "</b></td><td><b>" + fmt(c.grandNum) +
        "</b></td></tr></table><div class=\"nt-doc-ft\">Reason: " + esc(str(n, "reason")) +
        "</div><p class=\"nt-noprint\"><button type=\"button\" id=\"nt-print-pdf\">📄 Save as PDF</button></p></div>";
    return json{{"html", html}, {"title", title}};
}

}  // namespace

// Each kind's routes are its code, "/" and the action, for example "cn/save". k points into the
// static table that noteKinds returns, so the pointer each lambda captures stays valid. Viewing
// routes need Read access, saving and deleting need Write, and posting needs WriteBooks.
void registerNoteApi(ApiRouter& r) {
    for (const NoteKind& kind : notes::noteKinds()) {
        const NoteKind* k = &kind;
        const std::string p = std::string(k->code) + "/";
        r.post(p + "new", Access::Read, [k](RequestContext& ctx, const json&) { return newNote(ctx, *k); });
        r.post(p + "calc", Access::Read, [k](RequestContext& ctx, const json& b) { return calc(ctx, *k, b); });
        r.post(p + "save", Access::Write, [k](RequestContext& ctx, const json& b) { return saveNote(ctx, *k, b, false); });
        r.post(p + "load", Access::Read, [k](RequestContext& ctx, const json& b) { return load(ctx, *k, b); });
        r.post(p + "list", Access::Read, [k](RequestContext& ctx, const json& b) { return list(ctx, *k, b); });
        r.post(p + "delete", Access::Write, [k](RequestContext& ctx, const json& b) { return del(ctx, *k, b); });
        r.post(p + "post", Access::WriteBooks, [k](RequestContext& ctx, const json& b) { return post(ctx, *k, b); });
        r.post(p + "print", Access::Read, [k](RequestContext& ctx, const json& b) { return print(ctx, *k, b); });
        r.post(p + "source", Access::Read, [k](RequestContext& ctx, const json& b) { return source(ctx, *k, b); });
        // post-all is registered only for the sales kinds, Cn and Dn.
        if (k->sales)
            r.post(p + "post-all", Access::WriteBooks, [k](RequestContext& ctx, const json& b) { return postAll(ctx, *k, b); });
    }
    notes::registerNoteDocSweeps();
}

}  // namespace kovira::platform
