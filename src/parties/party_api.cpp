// The customer and vendor masters, the party form and the autocomplete of the document forms.
//
// Every action is POST /api/party/<action> with a JSON body; messages reach the page as `effects`, and a
// refusal is also an HTTP error {"error":{"code","message"}} with the same text. `type` is "customer" or
// "vendor" throughout.
//
//   party/list     {type, q?, regtype?, state?}  -> {rows, shown, total, counter, states}
//                  rows: the parties shown, each with `balance` {paise, text, side ("Dr"/"Cr"/"")}, the
//                  closing balance of the ledger named like the party.
//   party/search   {q, type ("customer", "vendor" or "all")}  -> {results}   (the autocomplete's search)
//   party/get      {id}                         -> {party, mark}   the form's values; an empty PAN and state
//                                                  are filled from the GSTIN
//   party/save     {type, party:{...}, quickAdd?} -> {saved, party, message}
//   party/delete   {id, confirmed?}             -> {deleted}   a party with postings is refused (409)
//   party/dedupe   {type, confirmed?}           -> {merged, unique}
//   party/sync     {type ("customer", "vendor" or "both")}  -> {added, updated}
//   party/fix-types {}                          -> {fixed}
//   party/import   {type, csv, fileName?}       -> {added, updated, skipped, broken:[{row, reason}]}
//   party/export   {type}                       -> the workbook (or the CSV file when it cannot be written)
//   party/export-csv {type}                     -> the CSV file
//   party/template {type}                       -> the import template workbook (or CSV)
//   party/fetch-gst {gstin, form?}              -> {found, patch, pan}   patch: only the form's blank fields
//   party/undo-add {id}                         -> {removed}   the undo of the add on an invoice save
//
// Writes are refused in audit mode.
#include <map>

#include "books/journal_engine.hpp"
#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "common/xlsx_file.hpp"
#include "gst/gstin_directory.hpp"
#include "parties/party.hpp"
#include "parties/party_csv.hpp"
#include "platform/api_router.hpp"
#include "platform/refusals.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "gst/gst_state.hpp"

namespace kovira::platform {

namespace {

using namespace kovira::parties;


std::string typeOf(const json& body, bool allowAll = false, bool allowBoth = false) {
    const std::string raw = toLower(trim(strField(body, "type")));
    if (allowAll && raw == "all") return raw;
    if (allowBoth && raw == "both") return raw;
    std::string t = partyTypeOf(raw);
    if (t.empty()) throw ApiError(400, "bad_request", "Send \"type\" as \"customer\" or \"vendor\".");
    return t;
}

// Replaces the whole party master with `list`, so the caller must pass every party and not only
// the changed ones; a failed write becomes the 507 storage refusal.
void store(RequestContext& ctx, const json& list) {
    if (!ctx.setList(keys::kPartyMaster, list)) refuse(ctx, 507, "storage_write_failed", kStorageFailed);
}

// Only the JSON boolean true counts as confirmed, so a string "true" sent as `confirmed` still
// gets the question.
std::string confirmedText(const json& body) { return body.contains("confirmed") && body["confirmed"] == true ? "1" : ""; }

// `body` is taken by value, so erasing `confirmed` leaves the caller's body untouched; the effect
// carries the action and its body so the page can repeat the same call once the user agrees.
void askToConfirm(RequestContext& ctx, const std::string& text, const std::string& action, json body) {
    body.erase("confirmed");
    ctx.effects.add(json{{"kind", "confirm"},
                         {"text", text},
                         {"repeat", {{"module", "party"}, {"action", action}, {"body", body}}}});
}

// Returns the index and a copy of the first object whose `id` equals `id`; an empty id never
// matches, so a party saved without an id cannot be fetched, deleted or undone here.
std::optional<std::pair<size_t, json>> findById(const json& list, const std::string& id) {
    if (id.empty()) return std::nullopt;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].is_object() && strField(list[i], "id") == id) return std::make_pair(i, list[i]);
    return std::nullopt;
}

// Closing balances in paise by upper-case ledger name.
std::map<std::string, int64_t> ledgerBalances(const RequestContext& ctx) {
    // Each journal line adds its debit minus its credit, so a positive total is a debit balance
    // and a negative one a credit; with no journal view the map stays empty and every party reads
    // as zero.
    std::map<std::string, int64_t> out;
    const books::JournalView view = books::accJournals(ctx);
    if (!view) return out;
    for (const auto& e : view->entries)
        if (e)
            for (const auto& l : e->lines) out[toUpper(trim(l.ledger))] += (l.dr - l.cr).v;
    return out;
}

json balanceOf(const std::map<std::string, int64_t>& balances, const std::string& name) {
    // The name is trimmed and upper-cased the same way as the ledger keys. For example, -12345
    // paise gives an amount of 123.45, the text fmt(123.45) followed by " Cr", and side "Cr"; a
    // zero or missing balance gives "—" with an empty side.
    auto it = balances.find(toUpper(trim(name)));
    const int64_t paise = it == balances.end() ? 0 : it->second;
    if (paise == 0) return json{{"paise", 0}, {"text", "—"}, {"side", ""}};
    const double amount = static_cast<double>(paise < 0 ? -paise : paise) / 100.0;
    return json{{"paise", paise}, {"text", fmt(amount) + (paise > 0 ? " Dr" : " Cr")}, {"side", paise > 0 ? "Dr" : "Cr"}};
}

json listAction(RequestContext& ctx, const json& body) {
    // `total` counts every party of the type in the unfiltered list, so the counter reads like "3
    // of 10 customers" while a search is active; the states come from the unfiltered list as well,
    // and the balances are read once per request rather than once per row.
    const std::string type = typeOf(body);
    const json all = partyList(ctx);
    const json rows = pmFilter(all, type, strField(body, "q"), trim(strField(body, "regtype")), trim(strField(body, "state")));
    size_t total = 0;
    for (const auto& p : all)
        if (p.is_object() && strField(p, "type") == type) ++total;
    const auto balances = ledgerBalances(ctx);
    json out = json::array();
    for (const auto& p : rows) {
        json r = p;
        r["balance"] = balanceOf(balances, strField(p, "name"));
        out.push_back(std::move(r));
    }
    const std::string counter =
        std::to_string(out.size()) + " of " + std::to_string(total) + " " + (type == kCustomer ? "customers" : "vendors");
    return json{{"rows", std::move(out)},
                {"shown", rows.size()},
                {"total", total},
                {"counter", counter},
                {"states", pmStates(all, type)}};
}

json searchAction(RequestContext& ctx, const json& body) {
    // Unlike the other actions, "all" is accepted here and passed on to pmSearch unchanged.
    const std::string type = typeOf(body, true);
    return json{{"results", pmSearch(partyList(ctx), strField(body, "q"), type)}};
}

json getAction(RequestContext& ctx, const json& body) {
    // An unknown id is a 404; the PAN and state filled from the GSTIN exist only in the returned
    // copy and reach storage only if the form is saved later.
    const json list = partyList(ctx);
    auto found = findById(list, trim(strField(body, "id")));
    if (!found) throw ApiError(404, "not_found", "No party has this identity.");
    json p = found->second;
    // Opening for editing re-runs the GSTIN check, which fills a blank PAN and state.
    const sales::GstinFieldResult g = sales::validateGstinField(partyField(p, "gstin"), partyField(p, "state"));
    if (g.pan && trim(partyField(p, "pan")).empty()) p["pan"] = *g.pan;
    if (g.state && trim(partyField(p, "state")).empty()) p["state"] = *g.state;
    return json{{"party", p}, {"mark", g.mark}};
}

json saveAction(RequestContext& ctx, const json& body) {
    // The whole list goes to pmSaveParty, but only the resulting `s.party` is written back,
    // through listUpsert; `quickAdd` changes only the wording of the message.
    const std::string type = typeOf(body);
    if (!body.contains("party") || !body["party"].is_object())
        throw ApiError(400, "bad_request", "Send the party's fields in \"party\".");
    json list = partyList(ctx);
    const SaveOutcome s = pmSaveParty(list, type, body["party"], ctx.ws.clock());
    if (!s.ok) refuse(ctx, 400, "invalid_party", s.error, 4000, "warn");
    if (!ctx.listUpsert(keys::kPartyMaster, s.party, true))
        refuse(ctx, 507, "storage_write_failed", kStorageFailed);
    const bool quick = body.contains("quickAdd") && body["quickAdd"] == true;
    const std::string msg = pmSavedMessage(type, strField(s.party, "name"), quick);
    ctx.effects.toast(msg, 3000, "success");
    return json{{"saved", true}, {"party", s.party}, {"isNew", s.isNew}, {"message", msg}};
}

json deleteAction(RequestContext& ctx, const json& body) {
    // The checks run in a fixed order: an unknown id returns `deleted:false` without an error, a
    // party still named in journals, invoices or the six other document lists is refused before
    // any question is asked, and only a call carrying `confirmed:true` removes the record.
    const json list = partyList(ctx);
    auto found = findById(list, trim(strField(body, "id")));
    if (!found) return json{{"deleted", false}};  // an unknown party is ignored
    const std::string name = strField(found->second, "name");
    const std::vector<json> otherDocs{ctx.getList(keys::kCnSavedList),  ctx.getList(keys::kDnSavedList),
                                      ctx.getList(keys::kPcnSavedList), ctx.getList(keys::kPdnSavedList),
                                      ctx.getList(keys::kPoSavedList),  ctx.getList(keys::kDcSavedList)};
    if (pmHasPostings(name, journalLedgerNames(ctx), ctx.getList(keys::kInvSavedList), ctx.getList(keys::kPiSavedList),
                      otherDocs))
        refuse(ctx, 409, "has_postings", pmDeleteBlockedMessage(name), 7000, "error");
    if (confirmedText(body).empty()) {
        askToConfirm(ctx, pmDeleteQuestion(name), "delete", body);
        return json{{"deleted", false}, {"needsConfirm", true}};
    }
    if (!ctx.listRemove(keys::kPartyMaster, strField(found->second, "id")))
        refuse(ctx, 507, "storage_write_failed", kStorageFailed);
    ctx.effects.toast(pmDeletedMessage(name), 3000, "success");
    return json{{"deleted", true}};
}

json dedupeAction(RequestContext& ctx, const json& body) {
    // The duplicates are recomputed on each call, so the confirmed repeat merges whatever is
    // duplicated at that moment, which can differ from the count in the question; with no
    // duplicates nothing is stored, even when the call is confirmed.
    const std::string type = typeOf(body);
    const DedupeOutcome d = pmDedupe(partyList(ctx), type);
    if (d.duplicates == 0) {
        ctx.effects.toast(pmDedupeNoneMessage(type), 3000);
        return json{{"merged", 0}, {"unique", d.unique}};
    }
    if (confirmedText(body).empty()) {
        askToConfirm(ctx, pmDedupeQuestion(type, d.duplicates), "dedupe", body);
        return json{{"merged", 0}, {"needsConfirm", true}, {"duplicates", d.duplicates}};
    }
    store(ctx, d.list);
    ctx.effects.toast(pmDedupeDoneMessage(type, d.duplicates, d.unique), 4000, "success");
    return json{{"merged", d.duplicates}, {"unique", d.unique}};
}

json syncAction(RequestContext& ctx, const json& body) {
    // "both" sets both flags, "customer" syncs customers only and "vendor" syncs vendors only; the
    // list is stored only when something was added or updated, and the toast gets no success level
    // otherwise.
    const std::string type = typeOf(body, false, true);
    json list = partyList(ctx);
    const SyncOutcome s = pmAutoSyncFromInvoices(list, ctx.getList(keys::kInvSavedList), ctx.getList(keys::kPiSavedList),
                                                 type != kVendor, type != kCustomer, ctx.ws.clock(), systemRandom());
    if (s.added || s.updated) store(ctx, list);
    ctx.effects.toast(pmSyncMessage(s), 4000, s.added || s.updated ? "success" : "");
    return json{{"added", s.added}, {"updated", s.updated}};
}

json fixTypesAction(RequestContext& ctx, const json&) {
    // pmFixWrongTypes edits `list` in place and returns the number of parties changed; a count of
    // zero writes nothing.
    json list = partyList(ctx);
    const int n = pmFixWrongTypes(list, ctx.getList(keys::kInvSavedList), ctx.getList(keys::kPiSavedList));
    if (n) store(ctx, list);
    ctx.effects.toast(pmFixTypesMessage(n), 4000, n ? "success" : "");
    return json{{"fixed", n}};
}

json importAction(RequestContext& ctx, const json& body) {
    // An empty file is refused with a 400. Every broken row gets its own warning toast as well as
    // an entry in `broken`, followed by the summary toast. The list is stored only when rows were
    // added or updated, so a file of skipped or broken rows leaves storage as it was.
    const std::string type = typeOf(body);
    if (!body.contains("csv") || !body["csv"].is_string())
        throw ApiError(400, "bad_request", "Send the file's text in \"csv\".");
    json list = partyList(ctx);
    const ImportOutcome r = pmImportText(list, type, body["csv"].get_ref<const std::string&>(), ctx.ws.clock());
    if (r.empty) refuse(ctx, 400, "file_empty", pmImportMessage(type, r), 4000, "warn");
    if (r.added || r.updated) store(ctx, list);
    json broken = json::array();
    for (const auto& b : r.broken) {
        broken.push_back(json{{"row", b.row}, {"reason", b.reason}});
        ctx.effects.toast(pmBrokenRowMessage(b), 6000, "warn");
    }
    ctx.effects.toast(pmImportMessage(type, r), 4000, "success");
    return json{{"added", r.added}, {"updated", r.updated}, {"skipped", r.skipped}, {"broken", std::move(broken)}};
}

size_t countOf(const json& list, const std::string& type) {
    size_t n = 0;
    for (const auto& p : list)
        if (p.is_object() && strField(p, "type") == type) ++n;
    return n;
}

RawAnswer exportCsvAnswer(RequestContext&, const json& list, const std::string& type) {
    // The CSV name is built with an empty date and workbook false, so it carries no date.
    return RawAnswer{"text/csv; charset=utf-8", pmExportFileName(type, "", false), pmExportCsv(list, type)};
}

RawAnswer exportAction(RequestContext& ctx, const json& body) {
    // The 404 comes before any file is built. When building the workbook throws, the error is
    // recorded through kovaSwallowed and the same parties go out as CSV, so the Excel toast is
    // only added once the workbook exists. The date in the file name is the local date of the
    // workspace clock.
    const std::string type = typeOf(body);
    const json list = partyList(ctx);
    const size_t n = countOf(list, type);
    if (n == 0) refuse(ctx, 404, "nothing_to_export", "No " + type + "s to export", 4000, "warn");
    try {
        RawAnswer a{kXlsxContentType,
                    pmExportFileName(type, isoDate(localDateFromMs(ctx.ws.clock().nowMs())), true),
                    pmExportWorkbook(list, type)};
        ctx.effects.toast("Exported " + std::to_string(n) + " " + type + "s to Excel", 3000, "success");
        return a;
    } catch (const std::exception& e) {
        ctx.kovaSwallowed("party/export", e);
        ctx.effects.toast("Exported as CSV", 3000, "success");
        return exportCsvAnswer(ctx, list, type);
    }
}

RawAnswer exportCsvAction(RequestContext& ctx, const json& body) {
    const std::string type = typeOf(body);
    const json list = partyList(ctx);
    if (countOf(list, type) == 0) refuse(ctx, 404, "nothing_to_export", "No " + type + "s to export", 4000, "warn");
    ctx.effects.toast("Exported as CSV", 3000, "success");
    return exportCsvAnswer(ctx, list, type);
}

RawAnswer templateAction(RequestContext& ctx, const json& body) {
    // If building the workbook throws, the fallback is the CSV template, which holds the header
    // and sample rows but no note row.
    const std::string type = typeOf(body);
    try {
        RawAnswer a{kXlsxContentType, pmTemplateFileName(type, true), pmTemplateWorkbook(type)};
        ctx.effects.toast("Template downloaded — fill and import", 3000, "success");
        return a;
    } catch (const std::exception& e) {
        ctx.kovaSwallowed("party/template", e);
        ctx.effects.toast("CSV template downloaded", 3000, "success");
        return RawAnswer{"text/csv; charset=utf-8", pmTemplateFileName(type, false), pmTemplateCsv()};
    }
}

const sales::GstinDirectory& directory() {
    // A function-local static: the directory is built from the environment settings on the first
    // lookup, and that one instance serves every later request.
    static const std::unique_ptr<sales::GstinDirectory> dir =
        sales::makeGstinDirectory(sales::gstinDirectorySettingsFromEnv());
    return *dir;
}

json fetchGstAction(RequestContext& ctx, const json& body) {
    // Only letters and digits survive the upper-casing, so spaces or dashes typed into the GSTIN
    // are dropped before the length check. The PAN is taken from characters 3 to 12. When the
    // lookup fails or gives no legal name, the patch carries only that PAN, even over a PAN the
    // form already holds. Otherwise each field is patched only where the form's value is blank.
    std::string gstin;
    for (char c : toUpper(strField(body, "gstin")))
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) gstin.push_back(c);
    if (gstin.size() != 15) refuse(ctx, 400, "invalid_gstin", "Enter 15-digit GSTIN", 4000, "warn");
    const json form = body.contains("form") && body["form"].is_object() ? body["form"] : json::object();
    auto empty = [&](const char* k) { return trim(partyField(form, k)).empty(); };
    json patch = json::object();
    const std::string pan = gstin.substr(2, 10);
    const sales::GstinLookup l = directory().lookup(gstin);
    if (l.outcome != sales::GstinLookupOutcome::Found || l.answer.legalName.empty()) {
        patch["pan"] = pan;
        ctx.effects.toast("⚠️ GSTIN not found in directory — fill manually", 4000, "warn");
        return json{{"found", false}, {"patch", patch}, {"detail", l.detail}};
    }
    const auto& a = l.answer;
    const std::string name = !a.legalName.empty() ? a.legalName : a.tradeName;
    if (empty("name")) patch["name"] = name;
    if (empty("state") && !a.state.empty()) patch["state"] = a.state;
    if (empty("addr") && !a.address.empty()) patch["addr"] = a.address;
    if (empty("pin") && !a.pincode.empty()) patch["pin"] = a.pincode;
    if (empty("pan")) patch["pan"] = pan;
    // The directory gives no city of its own: the district part of a taxpayer address is not reliable.
    ctx.effects.toast("✅ Fetched: " + name, 3000, "success");
    return json{{"found", true}, {"patch", patch}, {"legalName", a.legalName}, {"tradeName", a.tradeName}};
}

json undoAddAction(RequestContext& ctx, const json& body) {
    // The undo banner is hidden whichever way this goes; the record is removed only when it exists
    // and pmUndoAllowed accepts it at the current time, and otherwise the call answers
    // `removed:false` with no error.
    const json list = partyList(ctx);
    auto found = findById(list, trim(strField(body, "id")));
    json hide = {{"kind", "banner"}, {"id", "party-undo"}, {"show", false}};
    if (!found || !pmUndoAllowed(found->second, ctx.ws.clock().nowMs())) {
        ctx.effects.add(hide);
        return json{{"removed", false}};
    }
    if (!ctx.listRemove(keys::kPartyMaster, strField(found->second, "id")))
        refuse(ctx, 507, "storage_write_failed", kStorageFailed);
    ctx.effects.add(hide);
    ctx.effects.toast("↩️ " + partyTypeLabel(strField(found->second, "type")) + " removed from your master", 3000);
    return json{{"removed", true}};
}

}  // namespace

void registerPartyApi(ApiRouter& r) {
    // postRaw routes return a file (RawAnswer) instead of JSON; each route is marked Read or
    // Write, which decides whether the router lets it change data.
    r.post("party/list", Access::Read, listAction);
    r.post("party/search", Access::Read, searchAction);
    r.post("party/get", Access::Read, getAction);
    r.post("party/save", Access::Write, saveAction);
    r.post("party/delete", Access::Write, deleteAction);
    r.post("party/dedupe", Access::Write, dedupeAction);
    r.post("party/sync", Access::Write, syncAction);
    r.post("party/fix-types", Access::Write, fixTypesAction);
    r.post("party/import", Access::Write, importAction);
    r.postRaw("party/export", Access::Read, exportAction);
    r.postRaw("party/export-csv", Access::Read, exportCsvAction);
    r.postRaw("party/template", Access::Read, templateAction);
    r.post("party/fetch-gst", Access::Read, fetchGstAction);
    r.post("party/undo-add", Access::Write, undoAddAction);
}

}  // namespace kovira::platform
