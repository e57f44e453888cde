/*
 * Builds an account's ledger view, the sales and purchase registers and the parties' ageing, each
 * from one pass over the book's entries in posting order, with amounts read only through drOf and
 * crOf. The ledger view splits an account's lines into an opening sum and a range of rows carrying
 * a running balance. The register buckets each line of a sales-side or purchase-side entry into
 * taxable value or a GST head. The ageing puts each party's whole balance into one bucket, chosen
 * by the date of its latest charge.
 */
#include "books/statements.hpp"
#include "books/statements_internal.hpp"

#include <algorithm>
#include <unordered_map>

namespace kovira::books {

using namespace detail;

// ---- ledger view -------------------------------------------------------------------------------------

LedgerView accGetLedger(const Book& b, const std::string& name, const Period& p, const LedgerOptions& o) {
    LedgerView v;
    v.name = name;
    // Setting either bound switches to a custom range that can cross years; an empty other bound
    // widens to a sentinel that every ISO date string falls inside, e.g. dateTo "2025-06-30" alone
    // gives 0000-01-01 .. 2025-06-30.
    const bool custom = !o.dateFrom.empty() || !o.dateTo.empty();
    v.from = custom ? (o.dateFrom.empty() ? "0000-01-01" : o.dateFrom) : p.from;
    v.to = custom ? (o.dateTo.empty() ? "9999-12-31" : o.dateTo) : p.to;

    std::string firstGroup;
    struct Hit {
        const JournalEntry* e;
        const JournalLine* l;
    };
    std::vector<Hit> hits;
    int64_t before = 0;
    for (const JournalEntry* e : b.entries) {
        if (!e) continue;
        for (const auto& l : e->lines) {
            if (l.ledger != name) continue;
            // The classifier gets the group of the first of this account's lines that names one,
            // in posting order.
            if (firstGroup.empty() && !l.group.empty()) firstGroup = l.group;
            // Dated lines before the range only feed the opening sum; undated lines always become
            // rows, in every range, and lines dated after the range are dropped.
            if (dated(*e) && e->date < v.from)
                before += drOf(l) - crOf(l);
            else if (!dated(*e) || e->date <= v.to)
                hits.push_back({e, &l});
        }
    }
    // With no classifier the account counts as a balance-sheet account with an unknown side.
    const Classification c = b.classify ? b.classify(name, firstGroup) : Classification{"BS", "", firstGroup};
    v.isPL = c.type == "PL";
    // An income or expense account starts each range at zero, so its earlier lines are left out
    // altogether; a balance-sheet account carries them as the opening.
    v.opening = v.isPL ? 0 : before;
    // Dates compare as strings, so undated rows (empty date) come first; stable_sort keeps posting
    // order within a day.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.e->date < b.e->date; });
    int64_t bal = v.opening;
    // The search drops rows after the opening is fixed, and the running balance adds only the kept
    // rows, so a filtered view's balance is the opening plus the matching lines.
    for (const auto& h : hits) {
        if (!o.search.empty() && !icontains(h.e->date, o.search) && !icontains(h.e->ref, o.search) &&
            !icontains(h.e->narration, o.search))
            continue;
        bal += drOf(*h.l) - crOf(*h.l);
        v.rows.push_back({h.e->date, h.e->narration, h.e->ref, h.e->id, drOf(*h.l), crOf(*h.l), bal});
    }
    return v;
}

// ---- registers and ageing ----------------------------------------------------------------------------

std::vector<RegisterRow> accRegister(const Book& b, const Period& p, std::string_view side, const RegisterOptions& o) {
    // Any side other than "sales" reads as the purchase side.
    const bool sales = side == "sales";
    static const char* const kSales[] = {"sales", "credit_note", "debit_note"};
    static const char* const kPurchase[] = {"purchase", "purchase_credit_note", "purchase_debit_note"};
    const auto wanted = [&](const std::string& src) {
        for (const char* s : sales ? kSales : kPurchase)
            if (src == s) return true;
        return false;
    };
    // Matches lower-case words inside the lower-cased name, so the word lists must be lower case.
    const auto has = [](const std::string& name, std::initializer_list<const char*> words) {
        const std::string n = toLower(name);
        for (const char* w : words)
            if (n.find(w) != std::string::npos) return true;
        return false;
    };
    const auto isIncome = [](const Classification& c) {
        if (c.side == "Income") return true;
        const std::string g = toLower(trim(c.group));
        return g == "sales accounts" || g == "direct incomes" || g == "direct income" || g == "indirect incomes" ||
               g == "indirect income";
    };
    std::vector<RegisterRow> out;
    for (const JournalEntry* e : b.entries) {
        // inYear keeps undated entries; a set dateFrom then drops them, since the empty date sorts
        // before it, while dateTo alone keeps them.
        if (!e || !inYear(*e, p) || !wanted(e->source)) continue;
        if (!o.dateFrom.empty() && e->date < o.dateFrom) continue;
        if (!o.dateTo.empty() && e->date > o.dateTo) continue;
        RegisterRow r;
        r.date = e->date;
        r.ref = e->ref;
        r.source = e->source;
        r.jid = e->id;
        std::string party, fallback, debtor;
        for (const auto& l : e->lines) {
            const int64_t amount = drOf(l) + crOf(l);
            const std::string u = toUpper(l.ledger);
            // On the sales side a line is the sale (goods, services, freight and loading recovered) by its
            // ledger's group, never by words in its name: "Anand Sales Corp" is a debtor.
            const Classification c =
                sales && b.classify ? b.classify(l.ledger, l.group) : Classification{};
            // Tax heads are found by name, CGST tested before SGST and IGST; a line in none of the
            // four buckets, such as the party or cash line, adds nothing to the total.
            if (u.find("CGST") != std::string::npos)
                r.cgst += amount;
            else if (u.find("SGST") != std::string::npos)
                r.sgst += amount;
            else if (u.find("IGST") != std::string::npos)
                r.igst += amount;
            else if (sales && !(c.side.empty() && c.group.empty()) ? isIncome(c)
                                                                    : has(l.ledger, {"sales", "purchase", "returns", "income", "revenue"}))
                r.taxable += amount;
            // The party is sought among the debit lines of a sale and the credit lines of a
            // purchase: a Sundry Debtors line wins, then the first whose name lacks the listed
            // words, then the first such line at all.
            const bool partySide = sales ? drOf(l) > 0 : crOf(l) > 0;
            if (!partySide) continue;
            if (fallback.empty()) fallback = l.ledger;
            if (sales && debtor.empty() && c.group == "Sundry Debtors") debtor = l.ledger;
            if (party.empty() &&
                !has(l.ledger, {"gst", "sales", "purchase", "returns", "income", "revenue", "cash", "bank"}))
                party = l.ledger;
        }
        if (!debtor.empty()) party = debtor;
        r.party = party.empty() ? fallback : party;
        r.total = r.taxable + r.cgst + r.sgst + r.igst;
        if (e->source == "sales")
            r.type = "Invoice";
        else if (e->source == "purchase")
            r.type = "Bill";
        else if (e->source.find("credit_note") != std::string::npos)
            r.type = "Credit Note";
        else
            r.type = "Debit Note";
        if (!o.search.empty() && !icontains(r.party, o.search) && !icontains(r.ref, o.search)) continue;
        out.push_back(std::move(r));
    }
    // Ties keep posting order; when newestFirst, undated rows sort last.
    std::stable_sort(out.begin(), out.end(), [&](const RegisterRow& a, const RegisterRow& b) {
        return o.newestFirst ? a.date > b.date : a.date < b.date;
    });
    return out;
}

namespace {

std::vector<AgingRow> aging(const Book& b, const Period& p, const Date& today, bool debtors) {
    const std::string wantGroup = debtors ? "Sundry Debtors" : "Sundry Creditors";
    std::unordered_map<std::string, size_t> idx;
    std::vector<std::string> parties;
    for (const auto& n : b.mapNames) {
        if (idx.count(n)) continue;
        // Parties are classified by name alone, with no line group, and kept once each in map
        // order.
        const Classification c = b.classify ? b.classify(n, "") : Classification{};
        if (c.group != wantGroup) continue;
        idx.emplace(n, parties.size());
        parties.push_back(n);
    }
    std::vector<int64_t> bal(parties.size(), 0);
    std::vector<std::string> last(parties.size());
    for (const JournalEntry* e : b.entries) {
        if (!e || !upToEnd(*e, p)) continue;
        for (const auto& l : e->lines) {
            auto it = idx.find(l.ledger);
            if (it == idx.end()) continue;
            bal[it->second] += drOf(l) - crOf(l);
            // The latest dated line moving towards what the party owes, a debit for a debtor and a
            // credit for a creditor, dates the balance; ISO strings compare as dates.
            const bool towards = debtors ? drOf(l) > 0 : crOf(l) > 0;
            if (towards && dated(*e) && e->date > last[it->second]) last[it->second] = e->date;
        }
    }
    std::vector<AgingRow> out;
    for (size_t i = 0; i < parties.size(); ++i) {
        // Only a debtor's debit balance or a creditor's credit balance is listed; zero and
        // opposite balances drop out.
        const int64_t owed = debtors ? bal[i] : -bal[i];
        if (owed <= 0) continue;
        AgingRow r;
        r.name = parties[i];
        r.total = owed;
        const auto d = parseIsoDate(last[i]);
        // When the last charge's date does not parse, the age is set far past 90 days. The whole
        // balance goes in one bucket, e.g. 45 days between the last charge and today puts it all
        // in 31-60.
        const int age = d ? daysBetween(*d, today) : 1 << 30;
        if (age <= 30)
            r.b0_30 = owed;
        else if (age <= 60)
            r.b31_60 = owed;
        else if (age <= 90)
            r.b61_90 = owed;
        else
            r.b90 = owed;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

std::vector<AgingRow> accDebtorsAging(const Book& b, const Period& p, const Date& today) {
    return aging(b, p, today, true);
}
std::vector<AgingRow> accCreditorsAging(const Book& b, const Period& p, const Date& today) {
    return aging(b, p, today, false);
}

}  // namespace kovira::books
