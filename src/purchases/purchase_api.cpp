// The purchase bill actions of the purchase page: a new bill's defaults, the calculation with every text
// the totals panel shows, the transport helper, save, open, the register, delete, posting, print and the
// register's files. The page shows what these answer; it neither rounds nor formats an amount itself.
#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_set>

#include "books/coa.hpp"
#include "books/journal_engine.hpp"
#include "common/csv.hpp"
#include "common/dates.hpp"
#include "common/json_fields.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "common/xlsx_file.hpp"
#include "gst/gst_state.hpp"
#include "parties/party.hpp"
#include "platform/api_router.hpp"
#include "platform/modules.hpp"
#include "platform/profile.hpp"
#include "platform/refusals.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "purchases/purchase_calc.hpp"
#include "purchases/purchase_files.hpp"
#include "purchases/purchase_payment.hpp"
#include "purchases/purchase_posting.hpp"
#include "purchases/purchase_print.hpp"
#include "purchases/purchase_scan.hpp"
#include "platform/ai_provider.hpp"
#include "purchases/purchase_save.hpp"
#include "sales/invoice.hpp"
#include "sales/invoice_save.hpp"
#include "sales/numbering.hpp"
#include "sales/register.hpp"
#include "stock/stock_moves.hpp"

namespace kovira::platform {

namespace {

using namespace kovira::purchases;

int64_t nowMs(const RequestContext& ctx) { return ctx.ws.clock().nowMs(); }
Date today(const RequestContext& ctx) { return localDateFromMs(nowMs(ctx)); }

// Only an explicit truthy "confirmed" counts. A missing key or a non-object body reads as
// unconfirmed, which makes a delete ask first.
bool confirmed(const json& body) {
    return body.is_object() && body.contains("confirmed") && sales::flagValue(body["confirmed"], false);
}

// The business as the bill's recipient and the calculation read it.
json profileView(const RequestContext& ctx) {
    // Calc, save, load, list, posting, payment and printing all read the business through this one
    // view, so they agree on the recipient's fields.
    const json p = sales::bizGetProfile(ctx);
    json v = json::object();
    for (const char* f : {"name", "gstin", "addr", "city", "pin"}) v[f] = sales::bizField(p, f);
    v["state"] = sales::bizStateOrDefault(p);
    v["logo"] = trimmedText(p, "logo");
    return v;
}

std::string editingIdOf(const json& body) {
    // A non-blank editingId wins; otherwise the body's id is used, so a body that names the bill
    // only by id still edits it.
    std::string id = trim(strField(body, "editingId"));
    return id.empty() ? trim(strField(body, "id")) : id;
}

json findBill(RequestContext& ctx, const json& body) {
    // The id is tried first, then billNo. The key goes to the identity index first, then to a scan
    // of every saved bill's number regardless of case, so "pb-12" finds " PB-12 ".
    std::string key = trim(strField(body, "id"));
    if (key.empty()) key = trim(strField(body, "billNo"));
    if (key.empty()) throw ApiError(400, "bad_request", "Give the bill's \"id\" or \"billNo\".");
    if (auto rec = ctx.listGet(keys::kPiSavedList, key)) return *rec;
    for (const auto& r : ctx.getList(keys::kPiSavedList))
        if (r.is_object() && toUpper(trim(strField(r, "billNo"))) == toUpper(key)) return r;
    // An unknown key is refused as a 404 warning.
    refuse(ctx, 404, "not_found", kBillNotFound, 4000, "warn");
}

json message(const std::string& level, const std::string& field, const std::string& text) {
    return json{{"level", level}, {"field", field}, {"text", text}};
}

// The form's fixed choices travel with both a new and a loaded bill: units, GST rates, rcm
// categories with their rate and IGST flag, TDS choices, and the GTA questions.
json choicesJson() {
    json cats = json::array();
    for (const auto& c : rcmCategories())
        cats.push_back(json{{"key", c.key}, {"label", c.label}, {"rate", c.rate}, {"alwaysIgst", c.alwaysIgst}});
    json tds = json::array();
    for (const auto& c : tdsChoices()) tds.push_back(json{{"choice", c.choice}, {"label", c.label}, {"rate", c.rate}});
    return json{{"units", billUnits()},
                {"gstRates", billGstRates()},
                {"rcmCategories", std::move(cats)},
                {"tdsChoices", std::move(tds)},
                {"transporterDeclLabel", kTransporterDeclLabel},
                {"gta",
                 {{"title", kGtaTitle},
                  {"intro", kGtaIntro},
                  {"questions", json::array({kGtaQuestion1, kGtaQuestion2, kGtaQuestion3})}}}};
}

// piInit / piNew: today, the next number of the series, the business as recipient, one empty line.
json newBill(RequestContext& ctx, const json&) {
    const json p = profileView(ctx);
    const Date d = today(ctx);
    json bill = json::object();
    // The next number is derived from every saved bill under the bill prefix for today's date.
    bill["billNo"] = sales::deriveNextDocNumber(ctx.getList(keys::kPiSavedList), kBillPrefix, "billNo", d);
    bill["billDate"] = isoDate(d);
    bill["dueDate"] = "";
    bill["buyerName"] = p["name"];
    bill["buyerGstin"] = p["gstin"];
    // Only the address is trimmed here; the other recipient fields pass through as the profile
    // view holds them.
    std::string addr = trim(p["addr"].get<std::string>());
    bill["buyerAddr"] = addr;
    bill["buyerCity"] = p["city"];
    bill["buyerState"] = p["state"];
    bill["itemType"] = "goods";
    bill["rcmOn"] = false;
    // The one starting line defaults to KGS and GST 18. Its quantity and rate are empty strings,
    // not zeros.
    bill["rows"] = json::array({json{{"desc", ""}, {"hsn", ""}, {"qty", ""}, {"unit", "KGS"}, {"rate", ""}, {"gst", "18"}}});
    json out = choicesJson();
    out["bill"] = std::move(bill);
    return out;
}

// Every text of the totals panel, made here.
json calc(RequestContext& ctx, const json& body) {
    const json profile = profileView(ctx);
    const PurchaseResult r = computePurchase(purchaseInputFromForm(body, profile));
    json d = json::object();
    // Taxable amount and net payable are formatted here, while grand, words and the rcm and TDS
    // texts arrive ready-made from the result.
    d["taxableText"] = fmt(r.taxable);
    json lines = json::array();
    for (const auto& t : r.taxLines)
        lines.push_back(json{{"label", t.label}, {"text", fmt(t.amount)}, {"amount", round2(t.amount)}, {"rcm", t.rcm}});
    d["taxLines"] = std::move(lines);
    d["grandText"] = r.grand;
    d["words"] = r.words;
    d["rcmNote"] = r.rcmNote;
    d["rcmLine"] = r.rcmLine;
    d["rcmWarning"] = r.rcmWarning;
    d["tdsLine"] = r.tdsLine;
    // With TDS off, the TDS amount text is blank rather than a formatted zero.
    d["tdsAmtText"] = r.tds.on ? fmt(r.tds.amt) : "";
    d["netPayableText"] = fmt(r.netPayable);
    d["sameState"] = r.sameState;
    // One entry per line of the form, in its order (lines without a description too).
    json amounts = json::array();
    const PurchaseInput in = purchaseInputFromForm(body, profile);
    for (const auto& row : in.rows) {
        // Line amounts are worked from each row independently of the result: qty 2, rate 50 and
        // GST 18 give base 100, tax 18 and the text "118.00".
        const double base = row.qty * row.rate;
        const double amt = base + base * row.gst / 100;
        // A non-finite amount gets blank text instead of a printed non-number; the tax text is
        // formatted either way.
        amounts.push_back(json{{"text", std::isfinite(amt) ? toFixed(amt, 2) : ""}, {"tax", fmt(base * row.gst / 100)}});
    }
    d["lineAmounts"] = std::move(amounts);
    json m = json::array();
    for (const auto& p : r.problems) m.push_back(message("error", p.field, p.text));
    // HSN marks are warnings, not errors, keyed as rows[i].hsn by the row's position in the body,
    // so the page can attach each one to its row.
    if (body.contains("rows") && body["rows"].is_array()) {
        size_t i = 0;
        for (const auto& row : body["rows"]) {
            if (std::string mark = sales::hsnMark(trim(textOrNumber(row, "hsn"))); !mark.empty())
                m.push_back(message("warn", "rows[" + std::to_string(i) + "].hsn", mark));
            ++i;
        }
    }
    json out = json::object();
    if (body.contains("seq")) out["seq"] = body["seq"];
    out["display"] = std::move(d);
    out["messages"] = std::move(m);
    // The raw rcm and TDS figures go out unformatted beside the display texts, for the page to
    // keep with the form.
    out["rcm"] = json{{"on", r.rcm.on},     {"rate", r.rcm.rate}, {"gst", r.rcm.gst},     {"cgst", r.rcm.cgst},
                      {"sgst", r.rcm.sgst}, {"igst", r.rcm.igst}, {"cat", r.rcm.cat},     {"label", r.rcm.label},
                      {"forcedIgst", r.rcm.forcedIgst}};
    out["tds"] = json{{"on", r.tds.on}, {"section", r.tds.section}, {"rate", r.tds.rate}, {"amt", r.tds.amt}};
    // Only taxable is rounded here; the tax parts, the stored total and net payable go out as the
    // result holds them.
    out["figures"] = json{{"taxable", round2(r.taxable)}, {"cgst", r.cgst},   {"sgst", r.sgst},
                          {"igst", r.igst},               {"total", r.totalStored}, {"netPayable", r.netPayable}};
    return out;
}

json gta(RequestContext&, const json& body) {
    // A question counts as yes only when it is present and truthy; an absent question is no.
    const auto yes = [&](const char* k) { return body.contains(k) && sales::flagValue(body[k], false); };
    // The verdict decides whether rcm applies and, if so, its category and rate.
    const GtaVerdict v = gtaResolve(yes("consignmentNote"), yes("specifiedRecipient"), yes("forwardChargeOpted"));
    return json{{"rcmOn", v.rcmOn}, {"rcmCat", v.rcmCat}, {"rcmRate", v.rcmRate}, {"verdict", v.verdict}};
}

// The saved bills a save decision reads: the bill being edited, every bill holding the number (in any case),
// and those holding the identities a new bill could take. Reading only these keeps a save's cost flat
// however long the register grows.
json billsForSave(RequestContext& ctx, const json& body, const std::string& editingId, int64_t now) {
    json out = json::array();
    std::unordered_set<std::string> seen;
    // The set of seen identities passes each bill on once, even when the editing, number and
    // identity lookups find the same bill.
    const auto add = [&](const json& r) {
        if (seen.insert(trimmedText(r, "id")).second) out.push_back(r);
    };
    if (!editingId.empty())
        if (auto r = ctx.listGet(keys::kPiSavedList, editingId)) add(*r);
    const std::string number = trim(strField(body, "billNo"));
    if (!number.empty()) {
        // The number as the clash rule reads it: the bill's number, else its identity.
        for (const json& r : ctx.listWithText(keys::kPiSavedList, {"billNo", "id"}, number)) add(r);
        if (auto r = ctx.listGet(keys::kPiSavedList, number)) add(*r);
        // From the current millisecond upward, each taken P-<ms> identity is collected until the
        // first free one. With now 1000 and P-1000 and P-1001 taken, both are read and the loop
        // stops at P-1002.
        for (int64_t ms = now;; ++ms) {
            auto r = ctx.listGet(keys::kPiSavedList, "P-" + std::to_string(ms));
            if (!r) break;
            add(*r);
        }
    }
    return out;
}

json save(RequestContext& ctx, const json& body) {
    const std::string editingId = editingIdOf(body);
    const json saved = billsForSave(ctx, body, editingId, nowMs(ctx));
    BillSaveDecision d = billSaveDecide(saved, body, profileView(ctx), editingId, nowMs(ctx));
    // Warnings are toasted before the verdict is checked, so they reach the page even when the
    // save is refused.
    for (const auto& w : d.warnings) ctx.effects.toast(w.text, w.ms, w.type);
    // A refusal uses the decision's own status, code and message.
    if (!d.ok) refuse(ctx, d.httpStatus, d.code, d.message, 6000);

    json& rec = d.record;
    const std::string number = trim(strField(rec, "billNo"));
    // A bill already in the books is re-posted with what is saved (an unchanged one posts nothing).
    bool inBooks = accBillInBooks(ctx, rec);
    // When the new record is not found in the books but replaces a stored bill, the stored version
    // is checked as well. This has to happen before the upsert below, which overwrites that copy
    // under the same identity.
    if (!inBooks && d.replaces)
        if (auto before = ctx.listGet(keys::kPiSavedList, strField(rec, "id"))) inBooks = accBillInBooks(ctx, *before);
    if (!ctx.listUpsert(keys::kPiSavedList, rec, true)) refuse(ctx, 507, "storage_write_failed", kStorageFailed);

    // The goods come into stock before anything else can fail; a re-save replaces the movements.
    stock::StockDoc doc{number, "in", kPurchaseKind, trim(strField(rec, "supName")), trim(strField(rec, "billDate")), {}};
    for (const auto& l : d.result.rows) {
        stock::StockDocLine sl;
        sl.desc = trim(l.desc);
        sl.hsn = trim(l.hsn);
        sl.unit = l.unit;
        sl.qty = l.qty;
        sl.rate = l.rate;
        sl.service = sales::lineIsService(strField(rec, "itemType"), "", sl.hsn, false);
        doc.lines.push_back(std::move(sl));
    }
    int moved = 0;
    // A stock failure is logged and does not undo the save; moved stays 0 and no stock toast
    // appears.
    try {
        moved = stock::stockReplaceDocMovements(ctx, doc);
    } catch (const std::exception& e) {
        ctx.kovaSwallowed("purchase stock", e);
    }
    if (moved > 0) ctx.effects.toast("Stock updated: " + std::to_string(moved) + " item(s) added to inventory", 3000, "success");

    // The supplier is passed to the parties as a vendor, and the answer is returned as
    // vendorAdded.
    const json vendorAdded = kovira::parties::partyAddVendorFromBill(ctx, rec);

    bool posted = false;
    // Only a bill already in the books is re-posted here; a bill not yet booked is saved without
    // posting.
    if (inBooks) {
        // Refusals other than a locked month, a filed period or read-only books leave the save
        // standing with posted false.
        const books::DocPostOutcome o = accPostPurchaseInvoice(ctx, rec, PurchasePostOptions{true});
        if (o.ok) posted = true;
        else if (o.refusal == books::Refusal::MonthLocked || o.refusal == books::Refusal::FiledPeriod ||
                 o.refusal == books::Refusal::ReadOnly)
            // The books hold: the save is refused and its writes are discarded.
            throw ApiError(409, "locked", o.message);
    }
    // The books are asked again rather than relying on posted alone, so a bill whose re-post was
    // refused can still count as booked.
    const bool booked = posted || accBillInBooks(ctx, rec);
    const std::string text = billSavedMessage(number, booked);
    // A bill not in the books gets an 8-second warning instead of a 4-second success.
    ctx.effects.toast(text, booked ? 4000 : 8000, booked ? "success" : "warn");
    return json{{"saved", true},   {"bill", rec},       {"replaced", d.replaces}, {"message", text},
                {"inBooks", booked}, {"vendorAdded", vendorAdded}, {"stockMoved", moved}};
}

json load(RequestContext& ctx, const json& body) {
    const json rec = findBill(ctx, body);
    ctx.effects.toast(kBillLoaded, 4000, "success");
    // The recipient's address block as the form shows it: the bill keeps name and GSTIN; the rest is the
    // business's own.
    json form = billForForm(rec);
    const json p = profileView(ctx);
    if (!form.contains("buyerAddr")) form["buyerAddr"] = p["addr"];
    if (!form.contains("buyerCity")) form["buyerCity"] = p["city"];
    if (!form.contains("buyerState")) form["buyerState"] = p["state"];
    json out = choicesJson();
    out["bill"] = std::move(form);
    out["editingId"] = strField(rec, "id");
    // inBooks tells the page whether the loaded bill is already posted.
    out["inBooks"] = accBillInBooks(ctx, rec);
    return out;
}

// The financial year "2025-26" (April to March) or a calendar year "2026" a bill date falls in.
bool inYear(const std::string& date, const std::string& year) {
    if (year.empty()) return true;
    // A seven-character year with a dash at position 4 is a financial year: "2025-26" accepts
    // 2025-04-01 through 2026-03-31 and rejects 2026-04-01. Only the first four digits are read.
    if (year.size() == 7 && year[4] == '-') {
        const int y = std::atoi(year.substr(0, 4).c_str());
        const auto d = parseIsoDate(date);
        // An unparsable date falls outside every financial year, while an empty year lets every
        // date through.
        if (!d) return false;
        return (d->y == y && d->m >= 4) || (d->y == y + 1 && d->m <= 3);
    }
    // Any other year is a prefix test on the date text, so "2026" matches "2026-02-10".
    return date.rfind(year, 0) == 0;
}

json list(RequestContext& ctx, const json& body) {
    const json saved = ctx.getList(keys::kPiSavedList);
    const std::string q = toLower(trim(strField(body, "q")));
    const std::string year = trim(strField(body, "year"));
    std::unordered_set<std::string> refs, srcIds;
    const json profile = profileView(ctx);
    // The journal is read once. Each purchase-sourced entry adds its upper-cased ref and its
    // string source id, so the per-bill test below is a pair of set lookups instead of a journal
    // scan per bill.
    const books::JournalView book = books::accJournals(ctx);
    if (book)
        for (const auto& e : book->entries)
            if (e && isPurchaseSource(e->source)) {
                refs.insert(toUpper(trim(e->ref)));
                if (e->srcId.is_string()) srcIds.insert(trim(e->srcId.get<std::string>()));
            }
    // Settlements are built from the same journal view only when one exists; without it, every
    // bill counts as having nothing paid.
    const std::optional<BillSettlements> settlements =
        book ? std::optional<BillSettlements>(std::in_place, *book) : std::nullopt;
    json rows = json::array();
    for (const auto& r : saved) {
        if (!r.is_object()) continue;
        const std::string no = trim(strField(r, "billNo")), sup = trim(strField(r, "supName"));
        const std::string gstin = trim(strField(r, "supGstin")), date = trim(strField(r, "billDate"));
        // The search is a substring test, ignoring case, on number, supplier or GSTIN: q "abc"
        // matches the supplier "ABC Traders".
        if (!q.empty() && toLower(no).find(q) == std::string::npos && toLower(sup).find(q) == std::string::npos &&
            toLower(gstin).find(q) == std::string::npos)
            continue;
        if (!inYear(date, year)) continue;
        const std::string id = trim(strField(r, "id"));
        // A bill is in the books when its identity appears as a source id, or its number as a ref
        // in any case; an empty number never matches a ref.
        const bool inBooks = srcIds.count(id) || (!no.empty() && refs.count(toUpper(no)));
        // The pay state compares the bill's net payable with what the journal settles against its
        // number and supplier.
        const BillPayState pay = billPayState(billNetPayable(r, profile), settlements ? settlements->of(no, sup) : 0);
        const auto d = parseIsoDate(date);
        rows.push_back(json{{"id", id},
                            {"billNo", no},
                            {"billDate", date},
                            {"dateText", d ? dmyDate(*d) : date},
                            {"supName", sup},
                            {"supGstin", gstin},
                            {"grand", strField(r, "grand")},
                            {"status", pay.status == "unpaid" ? "Unpaid" : pay.status == "paid" ? "Paid" : "Partly paid"},
                            {"paymentStatus", pay.status},
                            {"paidText", fmt(pay.paid)},
                            {"balanceText", fmt(pay.balance)},
                            {"inBooks", inBooks},
                            {"booksText", inBooks ? "in books" : "NOT IN BOOKS"},
                            {"booksHint", inBooks ? ""
                                                  : "This purchase is missing from your P&L and its input tax credit "
                                                    "is unclaimed — post it to your books."}});
    }
    // count covers the whole register, not the filtered rows; the empty text is set only when
    // nothing is saved at all.
    json out = json{{"bills", std::move(rows)}, {"count", saved.size()}};
    if (saved.empty()) out["empty"] = kNoPurchaseInvoices;
    return out;
}

// piDeleteFromHistory: the question, then the books (an entry that cannot be removed keeps the bill),
// then the bill and its stock movements.
json deleteBill(RequestContext& ctx, const json& body) {
    const json rec = findBill(ctx, body);
    const std::string no = trim(strField(rec, "billNo"));
    // Without confirmation nothing changes. A confirm effect carries this same body under the pi
    // module's delete action, so repeating it runs this action again.
    if (!confirmed(body)) {
        const std::string question = billDeleteQuestion(rec);
        ctx.effects.add(json{{"kind", "confirm"},
                             {"text", question},
                             {"repeat", {{"module", "pi"}, {"action", "delete"}, {"body", body}}}});
        return json{{"done", false}, {"needsConfirm", true}, {"question", question}};
    }
    int reversed = 0;
    if (accBillInBooks(ctx, rec)) {
        std::string why;
        reversed = accRemovePurchaseJournals(ctx, rec, "Auto-deleted with Purchase Invoice " + no, &why);
        // A negative count means the entries stayed, so the bill is kept. A lock reason is
        // answered as 409; any other failure is 502 journal_not_removed.
        if (reversed < 0) {
            if (why.rfind("🔒", 0) == 0) throw ApiError(409, "locked", why);  // already toasted
            refuse(ctx, 502, "journal_not_removed", kBillJournalNotRemoved, 7000);
        }
    }
    // The bill is removed only once its journals are gone.
    if (!ctx.listRemove(keys::kPiSavedList, strField(rec, "id"))) refuse(ctx, 507, "storage_write_failed", kStorageFailed);
    int movements = 0;
    // Stock movements are removed after the bill; a failure there is logged, and the delete still
    // succeeds with 0 movements counted.
    try {
        movements = stock::stockRemoveDocMovements(ctx, no, kPurchaseKind);
    } catch (const std::exception& e) {
        ctx.kovaSwallowed("purchase stock removal", e);
    }
    const std::string text = billDeletedMessage(reversed);
    ctx.effects.toast(text, 4000, "success");
    return json{{"done", true}, {"journalsReversed", reversed}, {"stockMovementsRemoved", movements}, {"message", text}};
}

// piPostToAccounts of a saved bill: its one purchase entry, amended in place when the bill changed.
json postBill(RequestContext& ctx, const json& body) {
    const json rec = findBill(ctx, body);
    const books::DocPostOutcome o = accPostPurchaseInvoice(ctx, rec);
    if (!o.ok) {
        // When posting fails and accounting is off for this user, the answer is 403 whatever the
        // refusal was.
        if (!meCanAccounting(ctx)) throw ApiError(403, "accounting_disabled", o.message);
        // An unpostable bill counts as bad input (400); every other refusal is 409 not_posted.
        const bool input = o.refusal == books::Refusal::Unpostable;
        throw ApiError(input ? 400 : 409, input ? "cannot_post" : "not_posted", o.message);
    }
    // The summary toast appears only when the entry was created or amended; re-posting an
    // unchanged bill stays quiet.
    if (o.changed) {
        const PurchasePostingInput in = purchasePostingInput(rec, profileView(ctx));
        std::string text = "Posted to Accounts: Dr Purchase " + fmt(in.total);
        // With TDS, the supplier is credited the total less TDS: a total of 10,000 with TDS of 100
        // credits 9,900.
        if (in.tdsAmt > 0)
            text += " | TDS " + fmt(in.tdsAmt) + " | Cr " + in.supplierName + " " + fmt(round2(in.total - in.tdsAmt));
        else
            text += " | Cr " + in.supplierName;
        ctx.effects.toast(text, 4000, "success");
    }
    return json{{"posted", true}, {"changed", o.changed}, {"journalId", o.journalId}, {"message", o.message}};
}

// ---- payments to the supplier ----------------------------------------------------------------------

// The saved bill a payment is made against: by identity, else by number. Without one there is nothing
// for the payment to settle.
json billToPay(RequestContext& ctx, const json& body) {
    // Unlike findBill, a missing key is not a bad request: both no key and no match refuse with
    // save_first.
    std::string key = editingIdOf(body);
    if (key.empty()) key = trim(strField(body, "billNo"));
    if (!key.empty()) {
        if (auto rec = ctx.listGet(keys::kPiSavedList, key)) return *rec;
        for (const auto& r : ctx.getList(keys::kPiSavedList))
            if (r.is_object() && toUpper(trim(strField(r, "billNo"))) == toUpper(key)) return r;
    }
    refuse(ctx, 409, "save_first", kSaveBillFirst, 4000, "warn");
}

double settledOn(const RequestContext& ctx, const json& bill) {
    const books::JournalView book = books::accJournals(ctx);
    // Without journals, nothing counts as settled.
    return book ? billSettledInBooks(*book, trim(strField(bill, "billNo")), trim(strField(bill, "supName"))) : 0;
}

// piRecordPayment / piMarkPayment: the form's (or the saved bill's) refusals, then the payment dialog of
// the saved bill with the amount to pay.
json payDialog(RequestContext& ctx, const json& body) {
    const json profile = profileView(ctx);
    // Any from value other than "record" is treated as mark.
    const PayFrom from = strField(body, "from") == "record" ? PayFrom::Record : PayFrom::Mark;
    // The unsaved form is checked first; the saved bill it names is then looked up and checked
    // again on its own.
    if (body.contains("form") && body["form"].is_object())
        if (const std::string why = billPaymentRefusal(body["form"], profile, from); !why.empty())
            refuse(ctx, 400, "cannot_pay", why, 4000, "warn");
    const json bill = billToPay(ctx, body.contains("form") && body["form"].is_object() ? body["form"] : body);
    if (const std::string why = billPaymentRefusal(bill, profile, from); !why.empty())
        refuse(ctx, 400, "cannot_pay", why, 4000, "warn");
    const double net = billNetPayable(bill, profile);
    const BillPayState s = billPayState(net, settledOn(ctx, bill));
    const std::string no = trim(strField(bill, "billNo"));
    return json{{"title", "💰 Record Payment"},
                {"id", strField(bill, "id")},
                {"billNo", no},
                {"supplier", trim(strField(bill, "supName"))},
                {"heading", "Bill " + no + " — " + trim(strField(bill, "supName")) + " — Net payable: " + fmt(net)},
                {"amount", toFixed(net, 2)},
                {"paidText", fmt(s.paid)},
                {"balanceText", fmt(s.balance)},
                {"status", s.status},
                {"date", isoDate(today(ctx))},
                {"ref", no},
                {"modes", {"UPI", "Bank Transfer (NEFT/RTGS)", "Cheque", "Cash", "Other"}},
                {"banks", sales::pmGetBankAccounts(sales::bizGetProfile(ctx), books::accBankLedgers(ctx))}};
}

// The payment voucher for "a supplier I owe", against a saved bill: the bill reaches the books first, so
// the creditor never shows a payment against nothing; then the payment; then the bill's paid state.
json pay(RequestContext& ctx, const json& body) {
    json bill = billToPay(ctx, body);
    const json profile = profileView(ctx);
    if (const std::string why = billPaymentRefusal(bill, profile, PayFrom::Record); !why.empty())
        refuse(ctx, 400, "cannot_pay", why, 4000, "warn");
    const double net = billNetPayable(bill, profile);
    BillPayment p;
    p.billNo = trim(strField(bill, "billNo"));
    if (p.billNo.empty()) p.billNo = trim(strField(bill, "id"));
    p.supplier = trim(strField(bill, "supName"));
    // A missing, null or blank amount pays the full net payable; a number is taken as given, and
    // text goes through parseAmount.
    p.amount = !body.contains("amount") || body["amount"].is_null() || trim(textOrNumber(body, "amount")).empty()
                   ? net
                   : body["amount"].is_number() ? body["amount"].get<double>() : parseAmount(strField(body, "amount"));
    // Non-finite amounts, and amounts that round to zero or below, are refused: 0.004 rounds to 0
    // and is refused.
    if (!std::isfinite(p.amount) || !(round2(p.amount) > 0)) refuse(ctx, 400, "no_amount", kEnterPayAmount, 4000, "warn");
    p.amount = round2(p.amount);
    p.date = trim(strField(body, "date"));
    if (p.date.empty()) p.date = isoDate(today(ctx));
    if (!parseIsoDate(p.date)) refuse(ctx, 400, "bad_date", "Enter a valid payment date", 4000, "warn");
    p.mode = trim(strField(body, "mode"));
    if (p.mode.empty()) p.mode = "Bank Transfer (NEFT/RTGS)";
    // Any mode mentioning cash, in any case, drops the bank, as "Petty Cash" does.
    p.bank = toLower(p.mode).find("cash") != std::string::npos ? "" : trim(strField(body, "bank"));
    p.ref = trim(strField(body, "ref"));

    if (!accBillInBooks(ctx, bill)) {
        const books::DocPostOutcome o = accPostPurchaseInvoice(ctx, bill, PurchasePostOptions{true});
        // A bill that cannot be posted stops the payment before any voucher is made.
        if (!o.ok)
            refuse(ctx, 409, "bill_not_posted",
                   "❌ Payment not recorded — the bill could not be posted to the books first (" + o.message + ").", 7000);
    }
    // The settled amount is read after the bill's posting and before the payment. Net minus that
    // amount is the outstanding figure handed to the poster: net 1,000 with 400 settled passes
    // 600.
    const double before = settledOn(ctx, bill);
    const books::DocPostOutcome posted = accPostBillPayment(ctx, p, round2(net - before));
    if (!posted.ok) {
        // Locked or read-only books answer 409; any other failure is 502 with the poster's
        // message.
        if (posted.refusal == books::Refusal::MonthLocked || posted.refusal == books::Refusal::ReadOnly)
            throw ApiError(409, "locked", posted.message);
        refuse(ctx, 502, "payment_not_posted",
               "❌ Payment not recorded — the payment could not be posted to the books (" + posted.message + ").", 7000);
    }
    // The paid state is read back from the journal after the payment, so paidAmount includes this
    // voucher and every earlier one.
    const BillPayState s = billPayState(net, settledOn(ctx, bill));
    bill["paidAmount"] = s.paid;
    bill["balanceDue"] = s.balance;
    bill["paymentStatus"] = s.status;
    bill["paidAt"] = p.date;
    // A missing or non-array payments field starts a fresh list.
    if (!bill.contains("payments") || !bill["payments"].is_array()) bill["payments"] = json::array();
    bill["payments"].push_back(json{{"date", p.date}, {"amount", p.amount}, {"ref", p.ref.empty() ? p.billNo : p.ref},
                                    {"voucherId", posted.journalId}});
    if (!ctx.listUpsert(keys::kPiSavedList, bill, false)) refuse(ctx, 507, "storage_write_failed", kStorageFailed);

    sales::PaymentDecision d;
    // The message uses the sales payment wording, and anything short of paid is reported as
    // partial.
    d.status = s.status == "paid" ? "paid" : "partial";
    d.balance = s.balance;
    sales::PaymentInput in;
    in.mode = p.mode;
    in.ref = p.ref;
    const std::string text = sales::paymentMessage(d, in, true);
    ctx.effects.toast(text, 5000, "success");
    return json{{"done", true},        {"journalId", posted.journalId}, {"amount", p.amount},
                {"paidAmount", s.paid}, {"balanceDue", s.balance},      {"status", s.status},
                {"message", text}};
}

// ---- the AI scan of a bill --------------------------------------------------------------------------

const AiProvider& aiProvider() {
    // The provider is built on first use from the environment settings and shared by every later
    // scan.
    static const std::unique_ptr<AiProvider> ai = makeAiProvider(aiSettingsFromEnv());
    return *ai;
}

// piProcessUpload: the file goes to the AI provider; its answer comes back as the form's fields for the page
// to fill. Nothing is saved.
json scan(RequestContext& ctx, const json& body) {
    // The media type comes from the file name or the stated type; an empty result means an
    // unsupported file and a 415.
    const std::string mediaType = scanMediaType(strField(body, "fileName"), strField(body, "mediaType"));
    if (mediaType.empty())
        refuse(ctx, 415, "unsupported_file", std::string(kScanFailed) + "\nUse a PDF, JPG, PNG or WebP file.", 6000);
    const std::string data = strField(body, "dataBase64");
    if (data.empty()) refuse(ctx, 400, "no_file", std::string(kScanFailed) + "\nChoose a file to scan.", 6000);
    // The size is checked on the decoded byte count, before anything is sent to the provider.
    if (const std::string why = scanSizeRefusal(base64DecodedSize(data)); !why.empty())
        refuse(ctx, 413, "file_too_large", why, 8000);
    const AiReply reply = aiProvider().complete(billScanRequest(mediaType, data));
    if (const std::string why = scanFailureText(reply); !why.empty()) {
        // A provider that is not configured gives 503, a provider's own 413 passes through as 413,
        // and every other failure is 502.
        const int status = reply.outcome == AiOutcome::NotConfigured ? 503
                           : reply.outcome == AiOutcome::HttpError && reply.status == 413 ? 413
                                                                                          : 502;
        refuse(ctx, status, reply.outcome == AiOutcome::NotConfigured ? "ai_not_configured" : "ai_failed", why, 8000);
    }
    const ScanReading r = readBillScan(reply.text);
    // A reply that cannot be read as a bill is refused as 502 ai_unreadable.
    if (!r.ok) refuse(ctx, 502, "ai_unreadable", r.error, 8000);
    const std::string text = scanFilledMessage(r.items);
    ctx.effects.toast(text, 5000, "success");
    // status is the provider reply's own status.
    return json{{"fields", r.fields}, {"items", r.items}, {"status", reply.status}, {"message", text}};
}

json postAll(RequestContext& ctx, const json&) {
    // The sweep's posted, skipped and failed counts go back together with its report text.
    const books::SweepResult r = regPostAllPurchase(ctx);
    return json{{"posted", r.posted}, {"skipped", r.skipped}, {"failed", r.failed}, {"message", regPostAllPurchaseReport(r)}};
}

json print(RequestContext& ctx, const json& body) {
    const json rec = findBill(ctx, body);
    return json{{"html", billPrintHtml(rec, profileView(ctx))}, {"title", billPrintTitle(rec)}};
}

RawAnswer csvFile(RequestContext& ctx, const json&) {
    // Both files read the whole register unfiltered and carry today's date in the file name.
    return RawAnswer{"text/csv; charset=utf-8", billsFileName(isoDate(today(ctx)), "csv"),
                     billsCsv(ctx.getList(keys::kPiSavedList))};
}

RawAnswer workbookFile(RequestContext& ctx, const json&) {
    RawAnswer a;
    a.contentType = kXlsxContentType;
    a.fileName = billsFileName(isoDate(today(ctx)), "xlsx");
    try {
        a.body = billsWorkbook(ctx.getList(keys::kPiSavedList));
    } catch (const WorkbookError& e) {
        refuse(ctx, 500, "workbook_failed", std::string("❌ Export failed: ") + e.what());
    }
    return a;
}

}  // namespace

void registerPurchaseApi(ApiRouter& r) {
    r.post("pi/new", Access::Read, newBill);
    r.post("pi/calc", Access::Read, calc);
    r.post("pi/gta", Access::Read, gta);
    r.post("pi/save", Access::Write, save);
    r.post("pi/load", Access::Read, load);
    r.post("pi/list", Access::Read, list);
    r.post("pi/delete", Access::Write, deleteBill);
    // Posting, paying and the post-all sweep need access to write the books; save, delete and scan
    // need write access. Both files answer GET as well as POST.
    r.post("pi/post", Access::WriteBooks, postBill);
    r.post("pi/pay-dialog", Access::Read, payDialog);
    r.post("pi/pay", Access::WriteBooks, pay);
    r.post("pi/scan", Access::Write, scan);
    r.post("acc/post-all-purchase", Access::WriteBooks, postAll);
    r.post("pi/print", Access::Read, print);
    r.getRaw("pi/csv", Access::Read, csvFile);
    r.postRaw("pi/csv", Access::Read, csvFile);
    r.getRaw("pi/workbook", Access::Read, workbookFile);
    r.postRaw("pi/workbook", Access::Read, workbookFile);
    registerPurchaseDocSweep();
}

}  // namespace kovira::platform
