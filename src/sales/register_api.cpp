// The invoice register's actions: the history list (local and server-paged), lock and unlock, bulk
// lock, delete, clear all with its one-time undo, the workbook of all invoices, receipts and mark
// unpaid, and the WhatsApp share link. Every write is refused in audit mode; the books are changed
// only through the posting operations, and an invoice leaves only after its entries did.
#include <ctime>
#include <unordered_set>

#include "books/coa.hpp"
#include "books/journal_engine.hpp"
#include "sales/invoice_posting.hpp"
#include "stock/stock_moves.hpp"
#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "platform/api_router.hpp"
#include "platform/filing_scope.hpp"
#include "platform/modules.hpp"
#include "platform/profile.hpp"
#include "platform/refusals.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "sales/invoice.hpp"
#include "sales/invoice_save.hpp"
#include "sales/invoice_xlsx.hpp"
#include "sales/register.hpp"
#include "sales/register_xlsx.hpp"

namespace kovira::platform {

namespace {

using namespace kovira::sales;


int64_t nowMs(const RequestContext& ctx) { return ctx.ws.clock().nowMs(); }

bool confirmed(const json& body) { return body.is_object() && body.contains("confirmed") && flagValue(body["confirmed"], false); }

// Asks the page to confirm and repeat the call; the answer for now says nothing was done.
json ask(RequestContext& ctx, const std::string& action, const json& body, const std::string& question) {
    ctx.effects.add(json{{"kind", "confirm"}, {"text", question}, {"repeat", {{"module", "reg"}, {"action", action}, {"body", body}}}});
    return json{{"done", false}, {"needsConfirm", true}, {"question", question}};
}

std::string idOf(const json& body) {
    std::string id = trim(strField(body, "id"));
    if (id.empty()) throw ApiError(400, "bad_request", "Give the invoice's \"id\".");
    return id;
}

json findInvoice(RequestContext& ctx, const std::string& id) {
    if (auto rec = ctx.listGet(keys::kInvSavedList, id)) return *rec;
    refuse(ctx, 404, "not_found", kInvoiceNotFound);
}

void store(RequestContext& ctx, const json& rec) {
    if (!ctx.listUpsert(keys::kInvSavedList, rec, true))
        refuse(ctx, 507, "storage_write_failed", kStorageFailed);
}

// What the sales entries of the books refer to: the identity of their invoice ("#" + id), or, for an
// entry without one, its invoice number (trimmed, upper case).
std::unordered_set<std::string> salesJournalRefs(const RequestContext& ctx) {
    std::unordered_set<std::string> refs;
    const books::JournalView book = books::accJournals(ctx);
    if (!book) return refs;
    for (const auto& e : book->entries) {
        if (!e || (e->source != "sales" && e->source != "sales_invoice")) continue;
        const std::string src = e->srcId.is_string() ? trim(e->srcId.get<std::string>()) : "";
        refs.insert(src.empty() ? toUpper(trim(e->ref)) : "#" + src);
    }
    return refs;
}

bool hasSalesJournal(const std::unordered_set<std::string>& refs, const json& rec) {
    return !refs.empty() &&
           (refs.count("#" + trim(strField(rec, "id"))) || refs.count(toUpper(trim(strField(rec, "invNo")))));
}

// meCanClearAll: staff and administrators hold every right; a client (and staff working in a client's
// books) only with the client's allowClearAll.
bool canClearAll(const RequestContext& ctx) {
    const Scope& scope = ctx.ws.scope();
    if (!scope.user) return false;
    if (!scope.agentClientOwnerId && !isClientRole(scope.user->role)) return true;
    const auto rec = governingRecord(scope, usersMap(ctx));
    return rec && trueField(*rec, "allowClearAll");
}

// A filed GSTR-1 closes the invoice's period for the books in force.
bool filedPeriodCovers(RequestContext& ctx, const json& rec) {
    return gst::covers(filedPeriodsInForce(ctx), strField(rec, "sellerGstin"), strField(rec, "invDate"));
}

HistorySort sortOf(const json& body) {
    HistorySort s;
    if (body.contains("sort") && body["sort"].is_object()) {
        const std::string k = strField(body["sort"], "key");
        if (isSortKey(k)) s.key = k;
        if (body["sort"].contains("desc")) s.desc = flagValue(body["sort"]["desc"], true);
    }
    return s;
}

json sortJson(const HistorySort& s) {
    json ind = json::object();
    for (const char* c : {"invno", "date", "buyer", "amount", "status"}) ind[c] = sortIndicator(s, c);
    return json{{"key", s.key}, {"desc", s.desc}, {"indicators", ind}};
}

int currentFyStart(const RequestContext& ctx) { return financialYearStart(localDateFromMs(nowMs(ctx))); }

bool serverModeNow(const RequestContext& ctx) {
    const KeyReader raw = ctx.rawReader();
    return serverQueryMode(raw(keys::kQueryMode), raw(keys::kStorageMode), !activeBusiness(ctx.ws.scope(), raw).empty());
}

json fyJson(const RequestContext& ctx) {
    json a = json::array();
    for (const auto& [y, label] : fyChoices(currentFyStart(ctx))) a.push_back(json{{"fyStart", y}, {"label", label}});
    return a;
}

// invShowHistory / invRenderHistory: the whole filtered, sorted local list, or the switches and year
// choice of the server-paged list (whose rows come from reg/page).
json history(RequestContext& ctx, const json& body) {
    const HistorySort sort = sortOf(body);
    const bool server = serverModeNow(ctx) && !(body.contains("local") && flagValue(body["local"], false));
    json out = json::object();
    out["serverMode"] = server;
    out["sort"] = sortJson(sort);
    out["canClearAll"] = canClearAll(ctx);
    out["hasRecovery"] = !ctx.get(recoveryKey(kInvRecoveryId)).is_null();
    out["fyChoices"] = fyJson(ctx);
    out["fyStart"] = currentFyStart(ctx);
    if (server) return out;
    const json saved = ctx.getList(keys::kInvSavedList);
    std::vector<size_t> pos = invFilterHistory(saved, strField(body, "search"));
    invSortHistory(saved, pos, sort);
    const auto refs = salesJournalRefs(ctx);
    json rows = json::array();
    for (size_t p : pos) rows.push_back(historyRow(saved[p], hasSalesJournal(refs, saved[p])));
    out["countText"] = historyCountText(pos.size(), false);
    out["emptyText"] = pos.empty() ? kNoSavedInvoices : "";
    out["rows"] = std::move(rows);
    return out;
}

// invRenderHistoryServer: one page of the owner's invoices of a financial year.
json page(RequestContext& ctx, const json& body) {
    PageQuery q;
    q.fyStart = body.contains("fyStart") && body["fyStart"].is_number_integer() ? body["fyStart"].get<int>()
                                                                              : currentFyStart(ctx);
    q.search = strField(body, "search");
    q.sort = sortOf(body);
    q.page = body.contains("page") && body["page"].is_number_integer() ? std::max(0, body["page"].get<int>()) : 0;
    const json saved = ctx.getList(keys::kInvSavedList);
    const PageResult r = invQueryPage(saved, q);
    const auto refs = salesJournalRefs(ctx);
    json rows = json::array();
    for (size_t p : r.positions) rows.push_back(historyRow(saved[p], hasSalesJournal(refs, saved[p])));
    json out = json::object();
    if (body.contains("seq")) out["seq"] = body["seq"];
    out["page"] = q.page;
    out["pageSize"] = q.pageSize;
    out["done"] = r.done;
    out["fyStart"] = q.fyStart;
    out["sort"] = sortJson(q.sort);
    out["countText"] = historyCountText(r.positions.size(), true);
    out["pagerText"] = pagerText(q.page, r.positions.size(), r.done);
    out["emptyText"] = r.positions.empty() && q.page == 0 ? emptyServerPageText(q.fyStart, q.search) : "";
    out["rows"] = std::move(rows);
    return out;
}

// kovaSetQueryMode
json queryMode(RequestContext& ctx, const json& body) {
    const bool on = body.contains("on") && flagValue(body["on"], false);
    ctx.txn.set(keys::kQueryMode, on ? "1" : "0");
    const std::string text = on ? "Document lists: SERVER (query-on-demand)" : "Document lists: LOCAL (hydrated)";
    ctx.effects.toast(text, 3000);
    return json{{"on", on}, {"serverMode", serverModeNow(ctx)}, {"message", text}};
}

// invToggleFiled
json toggleFiled(RequestContext& ctx, const json& body) {
    json rec = findInvoice(ctx, idOf(body));
    const std::string no = trim(strField(rec, "invNo"));
    const bool filed = recordFlag(rec, "filed");
    if (filed && filedPeriodCovers(ctx, rec)) refuse(ctx, 409, "return_filed", kReturnFiledNoUnlock, 6000);
    if (!confirmed(body)) return ask(ctx, "lock", body, filed ? unlockQuestion(no) : lockQuestion(no));
    rec["filed"] = !filed;
    store(ctx, rec);
    const std::string text = filed ? unlockedMessage(no) : lockedMessage(no);
    ctx.effects.toast(text, 4000, "success");
    return json{{"done", true}, {"filed", !filed}, {"message", text}};
}

// invLockSelected
json lockSelected(RequestContext& ctx, const json& body) {
    std::vector<std::string> ids;
    if (body.contains("ids") && body["ids"].is_array())
        for (const auto& v : body["ids"])
            if (v.is_string() && !trim(v.get<std::string>()).empty()) ids.push_back(trim(v.get<std::string>()));
    if (ids.empty()) refuse(ctx, 400, "nothing_selected", kTickToLock, 3000, "warn");
    std::vector<json> recs;
    for (const auto& id : ids) {
        auto r = ctx.listGet(keys::kInvSavedList, id);
        if (!r) refuse(ctx, 404, "not_resolved", kCannotResolveSelected, 6000, "warn");
        recs.push_back(*r);
    }
    size_t already = 0;
    for (const auto& r : recs) already += recordFlag(r, "filed") ? 1 : 0;
    if (already == recs.size()) refuse(ctx, 409, "already_locked", kAllAlreadyLocked, 3000, "warn");
    if (!confirmed(body)) return ask(ctx, "lock-selected", body, bulkLockQuestion(recs.size()));
    const std::string now = isoTimestamp(nowMs(ctx));
    size_t locked = 0;
    for (auto& r : recs) {
        if (recordFlag(r, "filed")) continue;
        r["filed"] = true;
        if (trim(strField(r, "filedAt")).empty()) r["filedAt"] = now;
        store(ctx, r);
        ++locked;
    }
    const std::string text = bulkLockedMessage(locked, already);
    ctx.effects.toast(text, 5000, "success");
    return json{{"done", true}, {"locked", locked}, {"already", already}, {"message", text}};
}

// invDeleteSaved: the filed lock and the filed period first, then the question, then the books (an
// entry that cannot be removed keeps the invoice), then the invoice and its stock movements.
json deleteSaved(RequestContext& ctx, const json& body) {
    const json rec = findInvoice(ctx, idOf(body));
    const std::string no = trim(strField(rec, "invNo"));
    if (recordFlag(rec, "filed")) refuse(ctx, 409, "filed", filedNoDeleteMessage(no), 6000);
    if (filedPeriodCovers(ctx, rec)) refuse(ctx, 409, "return_filed", kReturnFiledNoDelete, 6000);
    if (!confirmed(body)) return ask(ctx, "delete", body, deleteQuestion(rec));
    int reversed = 0;
    if (recordFlag(rec, "posted") || books::accInvoiceHasSalesEntry(ctx, rec)) {
        std::string why;
        reversed = books::accRemoveInvoiceJournals(ctx, rec, "Auto-deleted with Sales Invoice " + no, &why);
        if (reversed < 0) {
            if (why.rfind("🔒", 0) == 0) throw ApiError(409, "locked", why);  // already toasted
            refuse(ctx, 502, "journal_not_removed", kJournalNotRemoved, 7000);
        }
    }
    if (!ctx.listRemove(keys::kInvSavedList, strField(rec, "id")))
        refuse(ctx, 507, "storage_write_failed", kStorageFailed);
    const size_t movements = static_cast<size_t>(stock::stockRemoveDocMovements(ctx, no, "sale"));
    const std::string text = deletedMessage(reversed);
    ctx.effects.toast(text, 4000, "success");
    return json{{"done", true}, {"journalsReversed", reversed}, {"stockMovementsRemoved", movements}, {"message", text}};
}

// invClearAll through safeClearAll: without `typed` it answers the prompt; with it, the typed count
// must match. The whole list is kept once under the recovery key before it is emptied.
json clearAll(RequestContext& ctx, const json& body) {
    if (!canClearAll(ctx)) refuse(ctx, 403, "not_allowed", kClearAllNotAllowed, 5000);
    // A filed invoice (marked, or in a period filed with an ARN) is part of a return and is never cleared.
    const json all = ctx.getList(keys::kInvSavedList);
    json saved = json::array(), kept = json::array();
    for (const auto& r : all) {
        if (r.is_object() && (recordFlag(r, "filed") || filedPeriodCovers(ctx, r))) kept.push_back(r);
        else saved.push_back(r);
    }
    if (saved.empty()) refuse(ctx, 409, "nothing_to_clear", kNothingToClear, 3000, "warn");
    const std::string count = std::to_string(saved.size());
    if (!body.contains("typed") || body["typed"].is_null())
        return json{{"done", false}, {"count", saved.size()}, {"expected", count}, {"kept", kept.size()},
                    {"prompt", clearPrompt(saved.size(), kSavedInvoicesLabel)}};
    if (!body["typed"].is_string() || !clearConfirmationMatches(body["typed"].get<std::string>(), count))
        refuse(ctx, 409, "confirmation_mismatch", kClearMismatch, 4000, "warn");
    if (!ctx.set(recoveryKey(kInvRecoveryId), recoverySnapshot(saved, kSavedInvoicesLabel, nowMs(ctx))) ||
        !ctx.setList(keys::kInvSavedList, kept))
        refuse(ctx, 507, "clear_failed", "Clear failed: storage error");
    // A confirmed clear is the one save that may shrink the backend's invoices.
    ctx.ws.sync.forceNext = true;
    const std::string text = clearedMessage(saved.size(), kSavedInvoicesLabel);
    ctx.effects.toast(text, 7000, "success");
    if (!kept.empty()) ctx.effects.toast(filedKeptMessage(kept.size()), 6000, "info");
    return json{{"done", true}, {"cleared", saved.size()}, {"kept", kept.size()}, {"message", text}};
}

std::string localDateTime(int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d-%m-%Y %H:%M", &tm);
    return buf;
}

// invDoRestore through safeRestore: the one-time undo of the last clear.
json restore(RequestContext& ctx, const json& body) {
    const std::string key = recoveryKey(kInvRecoveryId);
    const json snap = ctx.get(key);
    const RestorePlan plan = readRecovery(snap.is_null() ? std::nullopt : std::optional<json>(snap));
    if (!plan.ok) refuse(ctx, plan.error == kNoRecovery ? 404 : 409, plan.error == kNoRecovery ? "no_recovery" : "unreadable",
                         plan.error, 4000, "warn");
    const json current = ctx.getList(keys::kInvSavedList);
    // Two invoices under one number would both reach the return: an invoice saved since the clear under a
    // cleared number stops the undo, and nothing changes.
    if (const std::string clash = restoreNumberClash(current, plan.data); !clash.empty())
        refuse(ctx, 409, "number_reused", restoreClashMessage(clash), 8000, "warn");
    if (!confirmed(body)) return ask(ctx, "restore", body, restoreQuestion(plan, localDateTime(plan.timeMs)));
    const json merged = mergeRestored(current, plan.data);
    if (!ctx.setList(keys::kInvSavedList, merged) || !ctx.remove(key))
        refuse(ctx, 507, "storage_write_failed", kStorageFailed);
    ctx.effects.toast(kRestored, 4000, "success");
    return json{{"done", true}, {"restored", plan.data.size()}, {"count", merged.size()}, {"message", kRestored}};
}

json recovery(RequestContext& ctx, const json&) {
    return json{{"hasRecovery", !ctx.get(recoveryKey(kInvRecoveryId)).is_null()}, {"canClearAll", canClearAll(ctx)}};
}

// invExportAllExcel
RawAnswer exportAll(RequestContext& ctx, const json&) {
    const json saved = ctx.getList(keys::kInvSavedList);
    if (saved.empty()) refuse(ctx, 404, "nothing_to_export", kNoInvoicesToExport, 3000, "warn");
    RawAnswer a;
    a.contentType = kXlsxContentType;
    a.fileName = invoicesWorkbookFileName(isoDate(localDateFromMs(nowMs(ctx))));
    try {
        a.body = invoicesWorkbook(saved);
    } catch (const WorkbookError& e) {
        refuse(ctx, 500, "workbook_failed", std::string("❌ Export failed: ") + e.what());
    }
    ctx.effects.toast(kInvoicesExported, 3000, "success");
    return a;
}

// invMarkPayment → showPaymentModal
json paymentDialogAction(RequestContext& ctx, const json& body) {
    const json rec = findInvoice(ctx, idOf(body));
    return paymentDialog(rec, bizGetProfile(ctx), books::accBankLedgers(ctx));
}

// submitPayment: the receipt reaches the books first; the invoice's payment fields change only when
// the books hold it, so the badge and the ledger never tell different stories.
json submitPayment(RequestContext& ctx, const json& body) {
    const json rec = findInvoice(ctx, idOf(body));
    PaymentInput in;
    in.amount = body.contains("amount") && body["amount"].is_number() ? body["amount"].get<double>()
                                                                       : parseAmount(strField(body, "amount"));
    in.date = trim(strField(body, "date"));
    if (in.date.empty()) in.date = isoDate(localDateFromMs(nowMs(ctx)));
    if (!parseIsoDate(in.date)) refuse(ctx, 400, "bad_date", "Enter a valid payment date", 4000, "warn");
    in.mode = trim(strField(body, "mode"));
    if (in.mode.empty()) in.mode = "UPI";
    in.ref = trim(strField(body, "ref"));
    in.bank = in.mode == "Cash" ? "" : trim(strField(body, "bank"));
    const PaymentDecision d = invApplyPayment(rec, in);
    if (!d.ok) refuse(ctx, 400, d.error == kEnterPaymentAmount ? "no_amount" : "amount_refused", d.error, 5000, "warn");
    const json payment{{"amount", round2(in.amount)}, {"date", in.date}, {"mode", in.mode}, {"ref", in.ref},
                       {"bank", in.bank.empty() && in.mode != "Cash" ? "Bank Account" : in.bank}};
    PaymentDecision rec2 = d;
    const bool books = meCanAccounting(ctx);
    if (books) {
        // The sale is in the books before the money received for it, so the debtor never shows a receipt
        // against nothing.
        if (!books::accInvoiceHasSalesEntry(ctx, rec)) {
            const books::DocPostOutcome sale = books::accPostSalesInvoice(ctx, rec, books::SalesPostOptions{true});
            if (!sale.ok)
                refuse(ctx, 409, "invoice_not_posted",
                       "❌ Payment not recorded — the invoice could not be posted to the books first (" +
                           sale.message + ").",
                       7000);
            rec2.record["posted"] = true;
        }
        const books::DocPostOutcome posted = books::accPostInvoicePayment(ctx, rec, payment);
        if (!posted.ok)
            refuse(ctx, 502, "receipt_not_posted",
                   "❌ Payment not recorded — the receipt could not be posted to the books (" + posted.message + ").",
                   7000);
    }
    store(ctx, rec2.record);
    // Invoicing only (no Accounting module): the receipt is recorded on the invoice and not posted.
    const std::string text = books ? paymentMessage(d, in, true) : paymentMessageWithoutBooks(d, in);
    ctx.effects.toast(text, 5000, "success");
    return json{{"done", true}, {"invoice", historyRow(rec2.record, books)}, {"status", d.status},
                {"paidAmount", d.paidTotal}, {"balanceDue", d.balance}, {"message", text}};
}

// markUnpaid: the receipts leave the books first; a refusal changes nothing.
json markUnpaid(RequestContext& ctx, const json& body) {
    const json rec = findInvoice(ctx, idOf(body));
    std::string why;
    const int removed = books::accRemoveInvoicePayments(ctx, rec, "Receipt reversed (invoice marked unpaid)", &why);
    if (removed < 0) {
        if (why.rfind("🔒", 0) == 0) throw ApiError(409, "locked", why);  // already toasted
        refuse(ctx, 502, "receipt_not_removed", kReceiptNotRemoved, 7000);
    }
    store(ctx, invMarkUnpaid(rec));
    ctx.effects.toast(kMarkedUnpaid, 4000, "success");
    return json{{"done", true}, {"receiptsReversed", removed}, {"message", kMarkedUnpaid}};
}

bool footerOff(const RequestContext& ctx) {
    auto t = ctx.getText(keys::kWaFooterOff);
    if (!t) return false;
    std::string v = trim(*t);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v == "1";
}

json waAnswer(RequestContext& ctx, const WaShare& s) {
    const std::string seller = waSellerName(bizGetProfile(ctx));
    const bool off = footerOff(ctx);
    ctx.effects.toast(kWaOpened, 5000);
    return json{{"url", waShareUrl(s, seller, off)}, {"message", waMessage(s, seller, off)}};
}

// waShareSavedInvoice
json waSaved(RequestContext& ctx, const json& body) { return waAnswer(ctx, waShareOfSaved(findInvoice(ctx, idOf(body)))); }

// waShareCurrentInvoice: the form's number, buyer, phone, displayed total and date; no balance.
json waCurrent(RequestContext& ctx, const json& body) {
    WaShare s;
    s.number = trim(strField(body, "invNo"));
    s.buyerName = trim(strField(body, "buyerName"));
    if (s.number.empty()) refuse(ctx, 400, "no_number", kEnterNumberFirst, 3000, "warn");
    if (s.buyerName.empty()) refuse(ctx, 400, "no_buyer", kEnterBuyerFirst, 3000, "warn");
    s.phone = strField(body, "buyerPhone");
    json g{{"grand", strField(body, "grand")}};
    s.amount = waShareOfSaved(g).amount;
    s.date = trim(strField(body, "invDate"));
    return waAnswer(ctx, s);
}

}  // namespace

void registerRegisterApi(ApiRouter& r) {
    r.post("reg/history", Access::Read, history);
    r.post("reg/page", Access::Read, page);
    r.post("reg/query-mode", Access::Read, queryMode);
    r.post("reg/lock", Access::Write, toggleFiled);
    r.post("reg/lock-selected", Access::Write, lockSelected);
    r.post("reg/delete", Access::Write, deleteSaved);
    r.post("reg/clear-all", Access::Write, clearAll);
    r.post("reg/restore", Access::Write, restore);
    r.post("reg/recovery", Access::Read, recovery);
    r.postRaw("reg/export", Access::Read, exportAll);
    r.post("reg/payment-dialog", Access::Read, paymentDialogAction);
    r.post("reg/payment", Access::Write, submitPayment);
    r.post("reg/unpaid", Access::Write, markUnpaid);
    r.post("reg/wa", Access::Read, waSaved);
    r.post("reg/wa-current", Access::Read, waCurrent);
}

}  // namespace kovira::platform
