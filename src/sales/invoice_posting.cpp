// Posting of sales invoices and their receipts, and the removal of their entries.
#include "sales/invoice_posting.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "books/journal_engine.hpp"
#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "platform/profile.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "gst/gst_state.hpp"
#include "sales/tax_engine.hpp"

namespace kovira::books {

namespace {

// Group of the buyer's ledger in both the sales and the receipt entries; isDebtorLine finds such
// lines by "DEBTOR" in the group.
constexpr const char* kDebtorsGroup = "Sundry Debtors";
constexpr const char* kReimbLedger = "Reimbursement of Expenses (pure agent)";
constexpr const char* kReimbGroup = "Current Liabilities";
// Reason given to accPostReplacing for reversing earlier entries on a repost.
constexpr const char* kRepostReason = "Auto-reversed for invoice repost (amount changed)";

// Anything that is not a string, null included, reads as empty, which is how a null srcId or docId
// is read.
std::string jsonStr(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Both names count when searching and removing, though entries built here are tagged "sales".
bool isSalesSource(std::string_view s) { return s == "sales" || s == "sales_invoice"; }



// The entry of a document: dated, referenced and owned by the document's number.
JournalEntry documentEntry(std::string date, std::string narration, const std::string& docNo, std::string source,
                           const std::string& srcId, std::vector<JournalLine> lines) {
    JournalEntry e;
    e.date = std::move(date);
    e.narration = std::move(narration);
    e.ref = docNo;
    e.source = std::move(source);
    // An empty id or number is stored as null, not as an empty string; receipts are typed
    // "invoice" too.
    e.srcId = srcId.empty() ? json(nullptr) : json(srcId);
    e.docType = "invoice";
    e.docId = docNo.empty() ? json(nullptr) : json(docNo);
    e.lines = std::move(lines);
    return e;
}

bool rowIsService(const SalesPostingInput& in, const json& row, const StockServiceTest& stock) {
    const std::string desc = strField(row, "desc");
    // The stock master is asked only when a test is given and the description is not blank.
    const bool stockSays = stock && !trim(desc).empty() && stock(desc);
    return sales::lineIsService(in.itemType, strField(row, "itemType"), trim(strField(row, "hsn")), stockSays);
}

// The debtor line of an entry: a debit to a ledger posted under a debtors group.
bool isDebtorLine(const JournalLine& l) {
    // Needs a positive debit, so a receipt's credit to the same ledger does not count.
    return l.dr > Paise{} && toUpper(l.group).find("DEBTOR") != std::string::npos;
}

std::string invNoOf(const json& invoice) { return trim(strField(invoice, "invNo")); }

// The stock master's answer for a row description: the item of the same trimmed, lower-case name is a
// service when it says so, else when its code is a SAC.
StockServiceTest stockServiceTest(const RequestContext& ctx) {
    // The item list is read once into a shared copy, so the returned test can be called per row
    // without re-reading.
    auto items = std::make_shared<json>(ctx.getList(platform::keys::kStkItems));
    return [items](std::string_view desc) {
        const std::string want = toLower(trim(desc));
        for (const auto& it : *items) {
            // The first item with the same name decides: an explicit boolean isService wins over
            // the HSN check. No match means not a service.
            if (!it.is_object() || toLower(trim(strField(it, "name"))) != want) continue;
            if (it.contains("isService") && it["isService"].is_boolean()) return it["isService"].get<bool>();
            return sales::hsnIsService(trim(strField(it, "hsn")));
        }
        return false;
    };
}

RoleResolver ctxResolver(RequestContext& ctx) {
    // Captures ctx by reference, so the resolver must not be used after ctx is gone.
    return [&ctx](std::string_view role, const ResolveContext& rc) { return coaResolve(ctx, role, rc); };
}

void toast(RequestContext& ctx, const std::string& text, int ms, const char* type) {
    ctx.effects.toast(text, ms, type);
}

// An amount the books cannot hold, refused as the books refuse an unreadable entry.
DocPostOutcome unreadable(RequestContext& ctx, const std::string& text) {
    // Shown for 5 seconds and reported as BadInput, unlike an incomplete invoice, which is
    // Unpostable.
    toast(ctx, text, 5000, "error");
    return DocPostOutcome{false, false, "", text, Refusal::BadInput};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Pure parts

SalesInputBuild salesPostingInput(const json& invoice, const json& profile) {
    SalesInputBuild b;
    SalesPostingInput& in = b.input;
    // All amounts come from computeSales on the saved invoice and profile; on failure only the
    // error is returned and the input stays default.
    const sales::SalesResult r = sales::computeSales(sales::salesInputOfSaved(invoice, profile));
    if (!r.posting.ok) {
        b.error = r.posting.error;
        return b;
    }
    const sales::PostingAmounts& p = r.posting;
    in.invNo = invNoOf(invoice);
    in.srcId = trim(strField(invoice, "id"));
    in.date = trim(strField(invoice, "invDate"));
    const std::string due = trim(strField(invoice, "invDue"));
    // A blank due date falls back to the invoice date; a given one keeps its first ten characters,
    // the date part of an ISO timestamp.
    in.dueDate = due.empty() ? in.date : due.substr(0, 10);
    in.buyerName = trim(strField(invoice, "buyerName"));
    in.taxable = p.taxable;
    in.cgst = p.cgst;
    in.sgst = p.sgst;
    in.igst = p.igst;
    in.freight = p.freight;
    in.loadunload = p.loadunload;
    in.reimb = p.reimb;
    in.total = p.total;
    in.itemType = r.itemType;
    // The withholding as saved (its base may have been typed, or follow the buyer's earlier sales), in
    // rupees on an export billed in another currency.
    if (invoice.contains("tds") && invoice["tds"].is_object()) {
        const json& t = invoice["tds"];
        // For example, 100 at rate 83.25 gives 8325.00; an amount of zero or below posts no
        // withholding.
        const double amt = round2(numField(t, "amt") * p.rate);
        if (amt > 0) {
            // Any type other than "tcs", blank included, is taken as TDS.
            if (toLower(trim(strField(t, "type"))) == "tcs") {
                in.tcsAmt = amt;
                in.tcsSection = trim(strField(t, "key"));
            } else {
                in.tdsAmt = amt;
                in.tdsSection = trim(strField(t, "key"));
            }
        }
    }
    // Keeps only the description, goods/services flag and HSN of each row, which is all the entry
    // reads to choose the sales role.
    for (const auto& row : r.rows)
        in.rows.push_back(json{{"desc", row.desc}, {"itemType", row.isGoods ? "goods" : "services"}, {"hsn", row.hsn}});
    // The error is set after the input is filled, so callers see both; a reimbursement alone keeps
    // the invoice from counting as zero.
    if (round2(in.total + in.reimb) == 0) b.error = kInvoiceZero;
    return b;
}

JournalEntry buildSalesInvoiceEntry(const SalesPostingInput& in, const RoleResolver& resolve,
                                    const StockServiceTest& stockIsService) {
    std::vector<JournalLine> lines;
    // For total 1180 with TDS 20, the buyer is debited 1160 and TDS receivable 20, so debits still
    // equal the 1180 credited.
    const double debtor = round2(in.total + in.reimb - in.tdsAmt + in.tcsAmt);
    JournalLine dr = rupeeLine(in.buyerName, kDebtorsGroup, debtor, 0);
    // Opens a new bill under the invoice number for the absolute amount; the receipt entry settles
    // it by the same reference.
    dr.extra["bills"] = json::array({json{{"ref", in.invNo}, {"type", "new"}, {"amount", std::fabs(round2(debtor))},
                                    {"dueDate", in.dueDate.empty() ? in.date : in.dueDate}}});
    lines.push_back(std::move(dr));
    addRoleLine(lines, resolve, "tds_receivable", in.tdsAmt, 0);
    addRoleLine(lines, resolve, "tcs_payable", 0, in.tcsAmt);

    // Rows count as all services only if there is at least one row and each one tests as a
    // service.
    bool allService = in.rows.is_array() && !in.rows.empty();
    std::string commonDesc;
    // Starts true only for a non-empty row list, then turns false at the first description that
    // differs from the first row's.
    bool sameDesc = allService;
    if (in.rows.is_array())
        for (size_t i = 0; i < in.rows.size(); ++i) {
            const json& row = in.rows[i];
            allService = allService && rowIsService(in, row, stockIsService);
            const std::string desc = trim(strField(row, "desc"));
            if (i == 0) commonDesc = desc;
            else if (desc != commonDesc) sameDesc = false;
        }
    // An invoice marked services, or one whose every row is a service, credits the services role;
    // otherwise the goods role is used.
    const bool services = toLower(trim(in.itemType)) == "services" || allService;
    ResolveContext item;
    // Only a description shared by every row is passed to the resolver as the item.
    if (sameDesc && !commonDesc.empty()) item.item = commonDesc;
    addRoleLine(lines, resolve, services ? "sales_services" : "sales_goods", 0, in.taxable, item);
    addRoleLine(lines, resolve, "freight_collected", 0, in.freight);
    addRoleLine(lines, resolve, "loading_collected", 0, in.loadunload);
    // The reimbursement goes to a fixed liability ledger rather than a role, and only when it
    // rounds above zero.
    if (round2(in.reimb) > 0) lines.push_back(rupeeLine(kReimbLedger, kReimbGroup, 0, in.reimb));
    addRoleLine(lines, resolve, "output_cgst", 0, in.cgst);
    addRoleLine(lines, resolve, "output_sgst", 0, in.sgst);
    addRoleLine(lines, resolve, "output_igst", 0, in.igst);

    return documentEntry(in.date, "Sales Invoice " + in.invNo + " to " + in.buyerName, in.invNo, "sales", in.srcId,
                         std::move(lines));
}

std::vector<std::shared_ptr<const JournalEntry>> findSalesInvoiceEntries(const JournalSnapshot& book,
                                                                         const SalesPostingInput& in) {
    std::vector<std::shared_ptr<const JournalEntry>> out;
    for (const auto& e : book.entries) {
        if (!e || !isSalesSource(e->source)) continue;
        const std::string src = trim(jsonStr(e->srcId));
        bool match;
        // When both sides carry an id, identity alone decides, so a renumbered invoice still finds
        // its entry; otherwise the reference must equal the number and a debit line must name the
        // buyer.
        if (!src.empty() && !in.srcId.empty()) {
            match = src == in.srcId;
        } else {
            match = trim(e->ref) == in.invNo &&
                    std::any_of(e->lines.begin(), e->lines.end(),
                                [&](const JournalLine& l) { return l.dr > Paise{} && sameNameIgnoringCase(l.ledger, in.buyerName); });
        }
        if (match) out.push_back(e);
    }
    return out;
}

bool salesEntriesUnchanged(const std::vector<std::shared_ptr<const JournalEntry>>& existing,
                           const SalesPostingInput& in) {
    // No existing entry means there is something to post.
    if (existing.empty()) return false;
    Paise totalDr, debtorDr, igst, cgst, sgst;
    std::string buyer;
    bool buyerSeen = false;
    for (const auto& e : existing) {
        if (e->date != in.date) return false;  // a moved date moves the entry to its month and return
        // A new number must reach the entry: its reference, its document and the debtor's bill.
        if (trim(e->ref) != in.invNo || trim(jsonStr(e->docId)) != in.invNo) return false;
        totalDr += e->totalDr();
        for (const auto& l : e->lines) {
            if (isDebtorLine(l)) {
                debtorDr += l.dr;
                // The buyer is the ledger of the first debtor line met across all entries.
                if (!buyerSeen) buyer = l.ledger, buyerSeen = true;
            }
            if (const auto head = ledgerTaxHead(l.ledger)) {
                Paise& net = *head == sales::TaxHead::IGST ? igst : *head == sales::TaxHead::CGST ? cgst : sgst;
                // Tax is summed net, credit minus debit, for each head.
                net += l.cr - l.dr;
            }
        }
    }
    // A one-paisa tolerance keeps per-amount rounding from counting as a change.
    const auto near = [](Paise p, double amount) { return abs(p - toPaise(amount)) <= Paise{1}; };
    // Total debits are the invoice, the reimbursement and the TCS (the TDS line only splits the debtor).
    return near(totalDr, in.total + in.reimb + in.tcsAmt) &&
           near(debtorDr, in.total + in.reimb - in.tdsAmt + in.tcsAmt) && trim(buyer) == trim(in.buyerName) &&
           near(igst, in.igst) && near(cgst, in.cgst) && near(sgst, in.sgst);
}

bool salesEntryLinesMatch(const JournalEntry& existing, const JournalEntry& built) {
    // Ledger and amount of every line; the Rounding Off line the posting adds is not part of the document.
    const auto key = [](const JournalLine& l) {
        // A line's key is its lowered ledger name plus debit and credit in paise; sorting both
        // lists makes line order irrelevant, while duplicate lines still count.
        return toLower(trim(l.ledger)) + "|" + std::to_string(l.dr.v) + "|" + std::to_string(l.cr.v);
    };
    std::vector<std::string> a, b;
    for (const auto& l : existing.lines)
        if (l.ledger != kRoundingLedger) a.push_back(key(l));
    for (const auto& l : built.lines) b.push_back(key(l));
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b && trim(existing.ref) == trim(built.ref);
}

std::optional<sales::TaxHead> ledgerTaxHead(std::string_view ledger) {
    // IGST first: a ledger naming both is an IGST ledger.
    const std::string up = toUpper(ledger);
    // Matches by substring in the upper-cased name, so "Output IGST 18%" is IGST.
    if (up.find("IGST") != std::string::npos) return sales::TaxHead::IGST;
    if (up.find("CGST") != std::string::npos) return sales::TaxHead::CGST;
    if (up.find("SGST") != std::string::npos) return sales::TaxHead::SGST;
    return std::nullopt;
}

double invoiceInrRate(const json& invoice) {
    const std::string cur = toUpper(trim(strField(invoice, "currency")));
    // Only an export billed in a named currency other than INR is converted; a missing or
    // non-positive rate falls back to 1, leaving amounts as entered.
    if (!trueField(invoice, "isExport") || cur.empty() || cur == "INR") return 1;
    const double rate = numField(invoice, "exchangeRate");
    return rate > 0 ? rate : 1;
}

JournalEntry buildInvoiceReceiptEntry(const json& invoice, const json& payment) {
    const std::string invNo = invNoOf(invoice);
    const std::string buyer = trim(strField(invoice, "buyerName"));
    // The amount is in the invoice's currency; the books hold rupees at the invoice's rate.
    const double amount = round2(numField(payment, "amount") * invoiceInrRate(invoice));
    const std::string mode = trim(strField(payment, "mode"));
    const std::string ref = trim(strField(payment, "ref"));
    std::string bank = trim(strField(payment, "bank"));
    std::vector<JournalLine> lines;
    // Any mode containing "cash" debits Cash in Hand; every other mode debits the named bank, or
    // "Bank Account" when none is given.
    if (toLower(mode).find("cash") != std::string::npos) lines.push_back(rupeeLine("Cash in Hand", "Cash in Hand", amount, 0));
    else lines.push_back(rupeeLine(bank.empty() ? "Bank Account" : bank, "Bank Accounts", amount, 0));
    JournalLine cr = rupeeLine(buyer, kDebtorsGroup, 0, amount);
    // Settles the bill the sales entry opened under the same invoice number.
    cr.extra["bills"] = json::array({json{{"ref", invNo}, {"type", "against"}, {"amount", amount}}});
    lines.push_back(std::move(cr));

    std::string narration = "Payment received from " + buyer + " against " + invNo;
    if (!ref.empty()) narration += " [" + ref + "]";
    if (!mode.empty()) narration += " (" + mode + ")";
    // Carries no source id, so isInvoicePaymentEntry later finds receipts by reference and buyer
    // credit.
    return documentEntry(trim(strField(payment, "date")), narration, invNo, "payment", "", std::move(lines));
}

bool isInvoiceSalesEntry(const JournalEntry& e, const json& invoice) {
    if (!isSalesSource(e.source)) return false;
    // An entry that names its invoice by identity belongs to that invoice only, under whatever number; an
    // earlier invoice of the same number (cleared, deleted) keeps its own.
    const std::string id = trim(strField(invoice, "id"));
    const std::string src = trim(jsonStr(e.srcId));
    if (!src.empty() && !id.empty()) return src == id;
    const std::string invNo = invNoOf(invoice);
    // Without ids on both sides, the reference is compared ignoring case and a debit line must
    // name the buyer.
    if (invNo.empty() || toUpper(trim(e.ref)) != toUpper(invNo)) return false;
    const std::string buyer = strField(invoice, "buyerName");
    return std::any_of(e.lines.begin(), e.lines.end(),
                       [&](const JournalLine& l) { return l.dr > Paise{} && sameNameIgnoringCase(l.ledger, buyer); });
}

bool isInvoicePaymentEntry(const JournalEntry& e, const json& invoice) {
    if (e.source != "payment") return false;
    const std::string invNo = invNoOf(invoice);
    if (invNo.empty() || toUpper(trim(e.ref)) != toUpper(invNo)) return false;
    // A payment made to a supplier may carry the same text as its reference: the receipt credits the buyer.
    const std::string buyer = strField(invoice, "buyerName");
    return std::any_of(e.lines.begin(), e.lines.end(),
                       [&](const JournalLine& l) { return l.cr > Paise{} && sameNameIgnoringCase(l.ledger, buyer); });
}

// ---------------------------------------------------------------------------------------------------------
// With the books

DocPostOutcome accPostSalesInvoice(RequestContext& ctx, const json& invoice) {
    // Default options are not silent, so results and refusals are toasted.
    return accPostSalesInvoice(ctx, invoice, SalesPostOptions{});
}

DocPostOutcome accPostSalesInvoice(RequestContext& ctx, const json& invoice, const SalesPostOptions& opt) {
    const auto refuse = [&](const std::string& text, const char* type) {
        if (!opt.silent) toast(ctx, text, 4000, type);
        return DocPostOutcome{false, false, "", text, Refusal::Unpostable};
    };
    const SalesInputBuild b = salesPostingInput(invoice, sales::bizGetProfile(ctx));
    const SalesPostingInput& in = b.input;
    // A missing buyer is checked before the build error, so such an invoice reports as incomplete
    // even if it also totals zero.
    if (in.buyerName.empty()) return refuse(kInvoiceIncomplete, "error");
    if (!b.error.empty()) return refuse(b.error, "error");

    const JournalView book = accJournals(ctx);
    std::vector<std::shared_ptr<const JournalEntry>> existing;
    if (book) existing = findSalesInvoiceEntries(*book, in);
    JournalEntry entry;
    try {
        // Built before the unchanged check because salesEntryLinesMatch compares its lines.
        entry = buildSalesInvoiceEntry(in, ctxResolver(ctx), stockServiceTest(ctx));
    } catch (const JournalInputError& ex) {
        return unreadable(ctx, ex.what());
    }
    // Skips only when exactly one entry exists and its date, number, buyer, totals, taxes and
    // lines all agree; two entries for one invoice always go through the replacing post.
    if (salesEntriesUnchanged(existing, in) && existing.size() == 1 && salesEntryLinesMatch(*existing.front(), entry)) {
        const std::string text =
            "⚠️ Invoice " + in.invNo + " to " + in.buyerName + " already posted (no changes). Skipped.";
        if (!opt.silent) toast(ctx, text, 4000, "warn");
        // Counted as ok with posted false, carrying the existing entry's id.
        return DocPostOutcome{true, false, existing.front()->id, text, std::nullopt};
    }

    // Every entry found is handed over together with the new one, along with the three reason
    // texts.
    const ReplacingPost rp = accPostReplacing(
        ctx, std::move(entry), existing,
        {kRepostReason, "Posted as replacement after invoice edit", "Initial post from sales invoice"});
    const PostResult& res = rp.result;
    if (!res.ok) return DocPostOutcome{false, false, "", res.message, res.refusal};
    const bool repost = rp.repost;
    std::string warning;
    // A leftover older entry replaces the result text with a warning shown for 7 seconds, even in
    // silent mode.
    if (rp.olderLeft) warning = "⚠️ Invoice " + in.invNo + " has older entries that could not be removed from the server.";
    std::string text = repost ? "🔄 Invoice " + in.invNo + " updated in books — previous entry reversed, new entry posted"
                              : "📒 Posted to Accounts — Dr: " + in.buyerName + " | Cr: Sales + GST";
    if (!opt.silent) toast(ctx, text, 4000, "success");
    if (!warning.empty()) {
        toast(ctx, warning, 7000, "warn");
        text = warning;
    }
    // posted is false when the books report the new entry as a duplicate.
    return DocPostOutcome{true, !res.duplicate, res.id, text, std::nullopt};
}

bool accInvoiceHasSalesEntry(const RequestContext& ctx, const json& invoice) {
    const JournalView book = accJournals(ctx);
    if (!book) return false;
    // Fills only the number, id and buyer that findSalesInvoiceEntries reads; no amounts are
    // computed.
    SalesPostingInput in;
    in.invNo = invNoOf(invoice);
    in.srcId = trim(strField(invoice, "id"));
    in.buyerName = trim(strField(invoice, "buyerName"));
    return !findSalesInvoiceEntries(*book, in).empty();
}

int accRemoveInvoiceJournals(RequestContext& ctx, const json& invoice, std::string_view why, std::string* refusal) {
    // Removes every entry isInvoiceSalesEntry accepts and returns what accRemoveJournals returns.
    return accRemoveJournals(ctx, [&](const JournalEntry& e) { return isInvoiceSalesEntry(e, invoice); }, why,
                             refusal);
}

DocPostOutcome accPostInvoicePayment(RequestContext& ctx, const json& invoice, const json& payment) {
    // The negated test also refuses a NaN amount and any amount that rounds to 0.00 or below.
    if (!(round2(numField(payment, "amount")) > 0))
        return DocPostOutcome{false, false, "", kEnterPaymentAmount, Refusal::Unpostable};
    if (trim(strField(invoice, "buyerName")).empty() || invNoOf(invoice).empty())
        return DocPostOutcome{false, false, "", kInvoiceIncomplete, Refusal::Unpostable};
    JournalEntry entry;
    try {
        entry = buildInvoiceReceiptEntry(invoice, payment);
    } catch (const JournalInputError& ex) {
        return unreadable(ctx, ex.what());
    }
    // A receipt with no date is dated with today's local date from the workspace clock.
    if (trim(entry.date).empty()) entry.date = isoDate(localDateFromMs(ctx.ws.clock().nowMs()));
    PostOptions options;
    options.allowDuplicate = true;  // a second receipt of the same amount is a receipt of its own
    const PostResult res = accPost(ctx, std::move(entry), options);
    if (!res.ok) return DocPostOutcome{false, false, "", res.message, res.refusal};
    return DocPostOutcome{true, true, res.id, "", std::nullopt};
}

int accRemoveInvoicePayments(RequestContext& ctx, const json& invoice, std::string_view why, std::string* refusal) {
    // Removes every receipt isInvoicePaymentEntry accepts: payment entries whose reference is the
    // invoice number and which credit the buyer.
    return accRemoveJournals(ctx, [&](const JournalEntry& e) { return isInvoicePaymentEntry(e, invoice); }, why,
                             refusal);
}

}  // namespace kovira::books
