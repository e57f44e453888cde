/*
 * Serves the sales register: searching, sorting and paging saved invoices, the status badges and
 * row data of the history list, the prompts and messages of lock, delete and restore, payment
 * arithmetic, and WhatsApp share links. Search and sort never copy records; they work on positions
 * into the saved JSON array. invFilterHistory yields matching positions in list order and
 * invSortHistory reorders that vector in place. invQueryPage does filtering, a financial-year
 * window, ordering and paging in one pass. The payment functions share one chain: invoiceTotal,
 * then invoiceReceivable (TDS/TCS adjusted), then invoiceBalanceDue. invApplyPayment returns a
 * changed copy that the caller must store.
 */
#include "sales/register.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "sales/invoice.hpp"

namespace kovira::sales {

namespace {


// The trailing digits of a text, when it ends in one.
std::optional<std::string_view> trailingDigits(std::string_view s) {
    // Walks back from the end over ASCII digits, so "A1B23" gives "23" and "INV" gives nullopt.
    // The result is a view into `s`, so `s` must outlive it.
    size_t i = s.size();
    while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
    if (i == s.size()) return std::nullopt;
    return s.substr(i);
}

// Compares two digit strings as numbers of any length.
int compareDigits(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // Leading zeros are stripped, keeping one, so "000" becomes "0". A shorter digit run is then
    // the smaller number: "007" against "10" is "7" against "10", which is -1 by length. Runs of
    // equal length compare as text.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// Only A–Z change, so bytes of multi-byte UTF-8 text pass through untouched.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `hay`, lower-cased (ASCII, as toLower does), contains the already lower-cased `needle`,
// without making a lower-cased copy of every field of every row.
bool containsFolded(std::string_view hay, std::string_view needle) {
    // An empty needle matches everything. The needle is not folded here, so a needle holding
    // upper-case letters never matches.
    if (needle.empty()) return true;
    if (hay.size() < needle.size()) return false;
    const char first = needle.front();
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        if (lowerAscii(hay[i]) != first) continue;
        size_t j = 1;
        while (j < needle.size() && lowerAscii(hay[i + j]) == needle[j]) ++j;
        if (j == needle.size()) return true;
    }
    return false;
}

// A field's text without a copy when it is a string (the usual case); other values through strField.
bool fieldContains(const json& rec, const char* key, std::string_view needle, bool fold) {
    // String values are searched in place. Any other value, such as a numeric grand total, is
    // first turned into text by strField.
    const auto it = rec.find(key);
    if (it == rec.end()) return false;
    if (it->is_string()) {
        const std::string& v = it->get_ref<const std::string&>();
        return fold ? containsFolded(v, needle) : v.find(needle) != std::string::npos;
    }
    const std::string v = strField(rec, key);
    return fold ? containsFolded(v, needle) : v.find(needle) != std::string::npos;
}

int cmpText(const std::string& a, const std::string& b) { return a < b ? -1 : a > b ? 1 : 0; }
int cmpNum(double a, double b) { return a < b ? -1 : a > b ? 1 : 0; }

// A missing or blank payment status counts as "unpaid" everywhere it is read: sort, badges, the
// payment dialog and share data.
std::string statusOf(const json& rec) {
    std::string s = trimmedText(rec, "paymentStatus");
    return s.empty() ? "unpaid" : s;
}

// Falls back to savedAt when invDate is blank. Keys are compared as text, which puts YYYY-MM-DD
// dates in time order.
std::string dateKey(const json& rec) {
    std::string d = trimmedText(rec, "invDate");
    return d.empty() ? trimmedText(rec, "savedAt") : d;
}

// A sort key computed once per row, so a sort of many rows does not re-read the records.
struct Key {
    // Only the member that fits the sort key is filled: `digits` for "invno" only, `num` for
    // "amount" only, `text` for the others.
    std::string text;
    std::optional<std::string> digits;
    double num = 0;
};

Key keyOf(const json& rec, const std::string& sortKey) {
    Key k;
    if (sortKey == "invno") {
        k.text = trimmedText(rec, "invNo");
        // The digits are copied before `k.text` is lowered and reassigned, because the view points
        // into the old text. Two numbers with digits compare by them alone, prefix ignored:
        // "INV-9" comes before "INV-10", and "B-3" before "A-5".
        if (auto d = trailingDigits(k.text)) k.digits = std::string(*d);
        k.text = toLower(k.text);
    } else if (sortKey == "buyer") {
        k.text = toLower(trimmedText(rec, "buyerName"));
    } else if (sortKey == "amount") {
        k.num = invRupeeAmount(rec);
    } else if (sortKey == "status") {
        k.text = statusOf(rec);
    } else {
        k.text = dateKey(rec);
    }
    return k;
}

int compareKeys(const Key& a, const Key& b, const std::string& sortKey) {
    if (sortKey == "amount") return cmpNum(a.num, b.num);
    // When either number lacks trailing digits, both fall back to the lower-cased text.
    if (sortKey == "invno" && a.digits && b.digits) return compareDigits(*a.digits, *b.digits);
    return cmpText(a.text, b.text);
}

// A stable merge sort that needs nothing of the comparison but an answer.
template <class Less>
void mergeSort(std::vector<size_t>& v, Less less) {
    // A bottom-up merge in passes of doubling width. Each pass writes every position into `tmp`,
    // then swaps it in. The right run's element is taken only when strictly less, so ties keep
    // their earlier order.
    std::vector<size_t> tmp(v.size());
    for (size_t width = 1; width < v.size(); width *= 2) {
        for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
            const size_t mid = std::min(lo + width, v.size());
            const size_t hi = std::min(lo + 2 * width, v.size());
            size_t i = lo, j = mid, o = lo;
            while (i < mid && j < hi) tmp[o++] = less(v[j], v[i]) ? v[j++] : v[i++];
            while (i < mid) tmp[o++] = v[i++];
            while (j < hi) tmp[o++] = v[j++];
        }
        v.swap(tmp);
    }
}

// 2024 gives "2024-25", 2008 gives "2008-09", and 2099 gives "2099-00".
std::string fyLabel(int start) {
    const int next = (start + 1) % 100;
    return std::to_string(start) + "-" + (next < 10 ? "0" : "") + std::to_string(next);
}

}  // namespace

// ---- search and sort --------------------------------------------------------------------------------

bool isSortKey(std::string_view key) {
    return key == "date" || key == "invno" || key == "buyer" || key == "amount" || key == "status";
}

HistorySort invSortBy(const HistorySort& current, std::string_view key) {
    // An unknown key leaves the sort as it was. Clicking the current column flips its direction. A
    // new column starts descending for date and amount, and ascending for the others.
    if (!isSortKey(key)) return current;
    if (current.key == key) return HistorySort{current.key, !current.desc};
    return HistorySort{std::string(key), key == "date" || key == "amount"};
}

std::string sortIndicator(const HistorySort& s, std::string_view column) {
    // Columns other than the sorted one show the neutral arrow.
    if (s.key != column) return "↕";
    return s.desc ? "▼" : "▲";
}

bool invMatchesSearch(const json& rec, std::string_view q) {
    // `q` must already be lower-cased (invFilterHistory does this). invDate is matched without
    // folding because dates have no letters to fold.
    if (q.empty()) return true;
    if (!rec.is_object()) return false;
    for (const char* f : {"invNo", "buyerName", "sellerName", "grand"})
        if (fieldContains(rec, f, q, true)) return true;
    return fieldContains(rec, "invDate", q, false);
}

std::vector<size_t> invFilterHistory(const json& list, std::string_view query) {
    std::vector<size_t> out;
    if (!list.is_array()) return out;
    // The query is lowered once here rather than once per row. The returned positions keep list
    // order.
    const std::string q = toLower(query);
    out.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].is_object() && invMatchesSearch(list[i], q)) out.push_back(i);
    return out;
}

void invSortHistory(const json& list, std::vector<size_t>& pos, const HistorySort& sort) {
    if (pos.size() < 2) return;
    // An unknown sort key sorts by date.
    const std::string key = isSortKey(sort.key) ? sort.key : "date";
    // Sized to the whole list and indexed by position. Only the positions being sorted get a key,
    // computed once each.
    std::vector<Key> keys(list.size());
    for (size_t p : pos) keys[p] = keyOf(list[p], key);
    const bool desc = sort.desc;
    mergeSort(pos, [&](size_t a, size_t b) {
        const int c = compareKeys(keys[a], keys[b], key);
        // Descending uses c > 0 rather than reversing the result, so equal keys keep their list
        // order in both directions.
        return desc ? c > 0 : c < 0;
    });
}

double invRupeeAmount(const json& rec) {
    const double amount = displayedGrandValue(strField(rec, "grand"));
    const std::string cur = trimmedText(rec, "currency");
    const double rate = numField(rec, "exchangeRate");
    // A foreign-currency invoice is converted with its exchange rate: 100 at rate 83.5 gives 8350.
    // When the currency is blank or exactly "INR", or the rate is missing or not positive, the
    // displayed amount is returned as it is.
    if (!cur.empty() && cur != "INR" && rate > 0) return round2(amount * rate);
    return amount;
}

// ---- rows and badges --------------------------------------------------------------------------------

InvoiceBadges invBadges(const json& rec, bool hasSalesJournal) {
    InvoiceBadges b;
    const std::string status = statusOf(rec);
    if (status == "paid") {
        b.payment = "paid";
        b.paymentText = "✅ Paid";
    } else if (status == "partial") {
        b.payment = "partial";
        b.paymentText = "⚡ Partial";
        // A stored, non-blank balanceDue is formatted as a number. Otherwise the grand total's own
        // text is shown as the balance.
        if (rec.contains("balanceDue") && !rec["balanceDue"].is_null() && trimmedText(rec, "balanceDue") != "")
            b.balanceText = "Bal: " + fmt(numField(rec, "balanceDue"));
        else
            b.balanceText = "Bal: " + trimmedText(rec, "grand");
    } else {
        b.payment = "unpaid";
        b.paymentText = "🔴 Unpaid";
    }
    // Filed takes precedence over posted. A sales journal marks the invoice posted even without
    // the "posted" flag.
    if (recordFlag(rec, "filed")) {
        b.life = "filed";
        b.lifeText = "🔒 Filed";
    } else if (recordFlag(rec, "posted") || hasSalesJournal) {
        b.life = "posted";
        b.lifeText = "📊 Posted";
    } else {
        b.life = "draft";
        b.lifeText = "💾 Saved";  // a saved invoice is issued, never a draft; "draft" stays its code
    }
    return b;
}

json historyRow(const json& rec, bool hasSalesJournal) {
    const InvoiceBadges b = invBadges(rec, hasSalesJournal);
    json r = json::object();
    r["id"] = strField(rec, "id");
    r["invNo"] = strField(rec, "invNo");
    r["invDate"] = strField(rec, "invDate");
    // "date" is the formatted display date; "invDate" keeps the raw stored value.
    r["date"] = fmtDate(trimmedText(rec, "invDate"));
    r["buyerName"] = strField(rec, "buyerName");
    r["buyerPhone"] = strField(rec, "buyerPhone");
    r["grand"] = strField(rec, "grand");
    r["paymentStatus"] = b.payment;
    r["paymentText"] = b.paymentText;
    r["balanceText"] = b.balanceText;
    r["life"] = b.life;
    r["lifeText"] = b.lifeText;
    // These flags come from the badges, so an unrecognised status shows as unpaid.
    r["filed"] = b.life == "filed";
    r["paid"] = b.payment == "paid";
    return r;
}

std::string historyCountText(size_t n, bool serverPage) {
    return std::to_string(n) + (serverPage ? " shown" : " invoices saved");
}

// ---- server-paged history ---------------------------------------------------------------------------

PageResult invQueryPage(const json& list, const PageQuery& q) {
    PageResult out;
    // A list that is not an array gives an empty, finished page.
    if (!list.is_array()) {
        out.done = true;
        return out;
    }
    // Indian financial year, April 1 to March 31, compared as text. A blank or missing date sorts
    // below `from`, so such invoices never appear in a server page.
    const std::string from = std::to_string(q.fyStart) + "-04-01";
    const std::string to = std::to_string(q.fyStart + 1) + "-03-31";
    const std::string needle = toLower(trim(q.search));
    std::optional<double> total;
    {
        // Every digit and point is pulled from the whole search. "Rs 1,250.50" gives 1250.50, but
        // "INV 12" also gives 12, so that search matches invoices totalling exactly 12 as well.
        // "1.2.3" (two points) and a lone "." give no amount.
        std::string digits;
        for (char c : q.search)
            if ((c >= '0' && c <= '9') || c == '.') digits += c;
        // A number: digits with at most one point, and at least one digit.
        if (!digits.empty() && std::count(digits.begin(), digits.end(), '.') <= 1 && digits != ".")
            total = parseAmount(digits);
    }
    std::vector<size_t> hits;
    for (size_t i = 0; i < list.size(); ++i) {
        const json& r = list[i];
        if (!r.is_object()) continue;
        const std::string date = trimmedText(r, "invDate");
        if (date < from || date > to) continue;
        if (!needle.empty()) {
            const bool text = fieldContains(r, "buyerName", needle, true) || fieldContains(r, "invNo", needle, true) ||
                              fieldContains(r, "buyerGstin", needle, true) || containsFolded(date, needle);
            const double amount = r.contains("grandNum") ? numField(r, "grandNum") : displayedGrandValue(strField(r, "grand"));
            // A row passes a search when any text field contains it or its total equals the parsed
            // amount exactly.
            if (!text && !(total && amount == *total)) continue;
        }
        hits.push_back(i);
    }
    // The column of the sort, then the sequence in the same direction: a total order.
    const std::string& k = q.sort.key;
    const bool desc = q.sort.desc;
    // "status" and any unrecognised key fall through to invDate. Unlike invSortHistory, invoice
    // numbers are compared here as plain case-sensitive text, with no digit ordering.
    const auto column = [&](const json& r, double& num) -> std::string {
        if (k == "invno") return strField(r, "invNo");
        if (k == "buyer") return strField(r, "buyerName");
        if (k == "amount") {
            num = r.contains("grandNum") ? numField(r, "grandNum") : displayedGrandValue(strField(r, "grand"));
            return {};
        }
        return trimmedText(r, "invDate");
    };
    struct Row {
        size_t pos;
        std::string text;
        double num = 0;
    };
    std::vector<Row> rows;
    rows.reserve(hits.size());
    for (size_t p : hits) {
        Row row{p, {}, 0};
        row.text = column(list[p], row.num);
        rows.push_back(std::move(row));
    }
    // A page size below 1 counts as 1 and a negative page as page 0.
    const size_t size = static_cast<size_t>(std::max(1, q.pageSize));
    const size_t first = static_cast<size_t>(std::max(0, q.page)) * size;
    const auto less = [&](const Row& a, const Row& b) {
        int c = k == "amount" ? cmpNum(a.num, b.num) : cmpText(a.text, b.text);
        // Ties are broken by list position in the sort's own direction. This makes the order
        // total, so the unstable partial_sort still gives the same page every time.
        if (c == 0) c = a.pos < b.pos ? -1 : a.pos > b.pos ? 1 : 0;
        return desc ? c > 0 : c < 0;
    };
    if (first < rows.size()) {
        const size_t last = std::min(rows.size(), first + size);
        // Only the first `last` rows are ordered. A page past the end leaves `positions` empty.
        std::partial_sort(rows.begin(), rows.begin() + static_cast<long>(last), rows.end(), less);
        for (size_t i = first; i < last; ++i) out.positions.push_back(rows[i].pos);
    }
    // For "status" the page is chosen in date order, and then only that page is reordered by
    // status. The stable merge sort keeps date order within each status.
    if (k == "status") {
        std::vector<std::string> st(list.size());
        for (size_t p : out.positions) st[p] = statusOf(list[p]);
        mergeSort(out.positions, [&](size_t a, size_t b) { return desc ? st[a] > st[b] : st[a] < st[b]; });
    }
    // A page that is exactly full reports not done, even when no rows follow it.
    out.done = out.positions.size() < size;
    return out;
}

std::string pagerText(int page, size_t count, bool done) {
    // `page` is zero-based, so page 0 shows "Page 1".
    return "Page " + std::to_string(page + 1) + " · " + std::to_string(count) + " shown" + (done ? " (end)" : "");
}

std::string emptyServerPageText(int fyStart, std::string_view search) {
    std::string s = "No invoices for FY " + fyLabel(fyStart);
    if (!trim(search).empty()) s += " matching “" + std::string(trim(search)) + "”";
    return s + ".";
}

std::vector<std::pair<int, std::string>> fyChoices(int current) {
    std::vector<std::pair<int, std::string>> out;
    // Each year the shared helper returns is paired with its "FY 2024-25" style label.
    for (int y : kovira::fyChoices(current, kRegisterYearChoices)) out.emplace_back(y, "FY " + fyLabel(y));
    return out;
}

bool serverQueryMode(const std::optional<std::string>& sw, const std::optional<std::string>& storage, bool subBusiness) {
    // The switch set to "0", a sub-business, or "blob" storage each turn server paging off. With
    // neither switch nor storage set, it is on.
    if (sw && trim(*sw) == "0") return false;
    if (subBusiness) return false;
    return !(storage && trim(*storage) == "blob");
}

// ---- filed periods ----------------------------------------------------------------------------------

bool invoiceInFiledPeriod(const json& invoice, const json& filings, const std::optional<std::string>& clientId) {
    // Checks the invoice's seller GSTIN and date against the GSTR-1 filings recorded for the
    // client.
    return gst::covers(gst::filedGstr1(filings, clientId), trimmedText(invoice, "sellerGstin"), trimmedText(invoice, "invDate"));
}

// ---- lock, delete -----------------------------------------------------------------------------------

std::string lockQuestion(const std::string& n) {
    return "Mark invoice " + n +
           " as FILED?\n\nOnce filed it is LOCKED — it cannot be edited or deleted. Any correction must be made "
           "through a Credit/Debit Note (as per GST rules).\n\nProceed?";
}

std::string unlockQuestion(const std::string& n) {
    return "Unlock invoice " + n +
           "? (Only if it was marked filed by mistake — not after it is genuinely filed in GSTR-1.)";
}

std::string lockedMessage(const std::string& n) { return "🔒 Invoice " + n + " marked FILED and locked."; }
std::string unlockedMessage(const std::string& n) { return "🔓 Invoice " + n + " unlocked."; }

std::string bulkLockQuestion(size_t n) {
    return "🔒 Lock " + std::to_string(n) +
           " invoice(s) as FILED in GSTR-1?\n\nUse this for invoices whose GSTR-1 is already filed. Once locked:\n"
           "• They CANNOT be edited or deleted (by anyone, incl. admin)\n• Their sales journal is protected too\n"
           "• Corrections must go through a Credit/Debit Note\n\nThis is permanent. Proceed?";
}

std::string bulkLockedMessage(size_t locked, size_t already) {
    std::string s = "🔒 Locked " + std::to_string(locked) + " invoice(s) as FILED";
    if (already) s += " (" + std::to_string(already) + " already were)";
    return s + ". They can no longer be edited or deleted.";
}

std::string deleteQuestion(const json& rec) {
    std::string s = "Delete invoice " + trimmedText(rec, "invNo");
    const std::string buyer = trimmedText(rec, "buyerName"), grand = trimmedText(rec, "grand");
    if (!buyer.empty()) s += " for " + buyer;
    if (!grand.empty()) s += " (" + grand + ")";
    return s + "?\n\nThis will also REVERSE the journal entries posted to Accounts.\nThis cannot be undone.";
}

std::string filedNoDeleteMessage(const std::string& n) {
    return "🔒 Invoice " + n + " is marked FILED and cannot be deleted. Issue a Credit/Debit Note for any correction.";
}

std::string deletedMessage(int n) {
    std::string s = "✅ Invoice deleted";
    // Zero or a negative count adds nothing; one reversal uses the singular wording.
    if (n > 0) s += " + " + std::to_string(n) + (n == 1 ? " journal entry reversed" : " journal entries reversed");
    return s;
}

// ---- clear all with a one-time undo -----------------------------------------------------------------

std::string restoreQuestion(const RestorePlan& p, const std::string& localTime) {
    return "Restore \"" + p.label + "\" backed up " + localTime + "?\n\nThis brings back the records you cleared.";
}

json mergeRestored(const json& current, const json& restored) {
    // Restored rows replace current rows with the same id. A restored row with an empty id removes
    // every current row whose id is empty. Current rows that are not objects are dropped; every
    // restored entry is appended after the kept rows.
    std::unordered_set<std::string> ids;
    for (const auto& r : restored)
        if (r.is_object()) ids.insert(strField(r, "id"));
    json out = json::array();
    if (current.is_array())
        for (const auto& r : current)
            if (r.is_object() && !ids.count(strField(r, "id"))) out.push_back(r);
    for (const auto& r : restored) out.push_back(r);
    return out;
}

std::string restoreNumberClash(const json& current, const json& restored) {
    // `emplace` keeps the first id seen for each upper-cased number.
    std::unordered_map<std::string, std::string> held;  // number (upper case) -> identity
    if (current.is_array())
        for (const auto& r : current)
            if (r.is_object()) held.emplace(toUpper(trimmedText(r, "invNo")), trimmedText(r, "id"));
    if (restored.is_array())
        for (const auto& r : restored) {
            if (!r.is_object()) continue;
            const std::string no = trimmedText(r, "invNo");
            auto it = held.find(toUpper(no));
            // A clash is a non-empty restored number, matched without regard to case, that a
            // different current record holds. The number is returned as the restored record spells
            // it. An empty result means no clash.
            if (!no.empty() && it != held.end() && it->second != trimmedText(r, "id")) return no;
        }
    return {};
}

std::string restoreClashMessage(const std::string& number) {
    return "❌ Undo refused — invoice " + number +
           " was saved again after the clear. Rename or delete the new one, then Undo.";
}

std::string filedKeptMessage(size_t n) {
    return "🔒 " + std::to_string(n) + (n == 1 ? " filed invoice" : " filed invoices") +
           " kept — filed invoices are never cleared.";
}

// ---- payments ---------------------------------------------------------------------------------------

double invoiceTotal(const json& rec) {
    // A stored, non-null grandNum is preferred to parsing the displayed grand text.
    if (rec.contains("grandNum") && !rec["grandNum"].is_null()) return numField(rec, "grandNum");
    return displayedGrandValue(strField(rec, "grand"));
}

double invoiceReceivable(const json& rec) {
    double total = invoiceTotal(rec);
    if (rec.is_object() && rec.contains("tds") && rec["tds"].is_object()) {
        const json& t = rec["tds"];
        const double amt = round2(numField(t, "amt"));
        // TDS lowers the receivable and TCS raises it; the type is matched without regard to case.
        // On a total of 1000 with 20 withheld, TDS gives 980 and TCS gives 1020. A zero or
        // negative amount is ignored.
        if (amt > 0) total += toLower(trim(trimmedText(t, "type"))) == "tcs" ? amt : -amt;
    }
    return round2(total);
}

double invoiceBalanceDue(const json& rec) {
    // Clamped at zero, so an overpaid invoice shows nothing due.
    return std::max(0.0, round2(invoiceReceivable(rec) - numField(rec, "paidAmount")));
}

void invRederivePayment(json& rec) {
    if (!rec.is_object()) return;
    const double paid = numField(rec, "paidAmount");
    // With nothing paid, the stored status is left as it is. Within one paisa of the receivable
    // counts as fully paid.
    if (!(paid > 0)) return;
    const double balance = round2(invoiceReceivable(rec) - paid);
    rec["paymentStatus"] = balance <= 0.01 ? "paid" : "partial";
    rec["balanceDue"] = balance < 0 ? 0.0 : balance;
}

PaymentDecision invApplyPayment(const json& rec, const PaymentInput& in) {
    PaymentDecision d;
    // NaN, infinity, and amounts that round to zero or below are refused before any balance is
    // read.
    if (!std::isfinite(in.amount) || round2(in.amount) <= 0) {
        d.error = kEnterPaymentAmount;
        return d;
    }
    const double due = invoiceBalanceDue(rec);
    if (due <= 0.01) {
        d.error = "✅ Invoice " + trimmedText(rec, "invNo") + " is already fully paid — nothing further to record.";
        return d;
    }
    // One paisa over the balance is tolerated. With 1000 receivable and 400 paid, the balance is
    // 600; 600.01 is accepted, the balance becomes -0.01, the status becomes "paid", and the
    // balance is stored as 0.
    if (round2(in.amount) > round2(due + 0.01)) {
        d.error = "⚠️ " + fmt(in.amount) + " is more than the balance due of " + fmt(due) +
                  " — enter at most the balance.";
        return d;
    }
    // Only paidAmount accumulates. Date, mode and reference are replaced by this payment's values,
    // and the result is a copy the caller must save.
    d.paidTotal = round2(numField(rec, "paidAmount") + in.amount);
    d.balance = round2(invoiceReceivable(rec) - d.paidTotal);
    d.status = d.balance <= 0.01 ? "paid" : "partial";
    if (d.balance < 0) d.balance = 0;
    d.record = rec;
    d.record["paymentStatus"] = d.status;
    d.record["paidAt"] = in.date;
    d.record["paidAmount"] = d.paidTotal;
    d.record["paymentMode"] = in.mode;
    d.record["paymentRef"] = in.ref;
    d.record["balanceDue"] = d.balance;
    d.ok = true;
    return d;
}

namespace {
std::string paymentStatusText(const PaymentDecision& d, const PaymentInput& in) {
    // Mode and reference are added only when they are non-blank.
    std::string s = d.status == "paid" ? "✅ Fully Paid" : "⚡ Partial — " + fmt(d.balance) + " pending";
    if (!trim(in.mode).empty()) s += " — " + trim(in.mode);
    if (!trim(in.ref).empty()) s += " | Ref: " + trim(in.ref);
    return s;
}
}  // namespace

std::string paymentMessage(const PaymentDecision& d, const PaymentInput& in, bool posted) {
    return paymentStatusText(d, in) + (posted ? " · posted to ledger" : " · ⚠️ not posted to ledger (post invoice first)");
}

std::string paymentMessageWithoutBooks(const PaymentDecision& d, const PaymentInput& in) {
    return paymentStatusText(d, in) + kNotPostedNoBooks;
}

json invMarkUnpaid(const json& rec) {
    // Clears the paid amount, the date and the stored balance. The payment mode and reference stay
    // on the record.
    json r = rec;
    r["paymentStatus"] = "unpaid";
    r["paidAt"] = "";
    r["paidAmount"] = 0;
    r.erase("balanceDue");
    return r;
}

std::vector<std::string> pmGetBankAccounts(const json& profile, const std::vector<std::string>& ledgers) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    const auto add = [&](const std::string& name) {
        const std::string t = trim(name);
        if (t.empty()) return;
        // Duplicates are found without regard to case. The first spelling is kept, and the
        // profile's account comes first.
        if (seen.insert(toLower(t)).second) out.push_back(t);
    };
    const std::string bank = trimmedText(profile, "bank"), acc = trimmedText(profile, "acc");
    // Only the last four characters of the account number are shown: bank "Main" with account
    // "123456789" gives "Main - 6789". A number of four characters or fewer is shown whole.
    if (!bank.empty()) add(bank + " - " + (acc.size() > 4 ? acc.substr(acc.size() - 4) : acc));
    for (const auto& l : ledgers) add(l);
    // With no bank on the profile and no ledgers, one generic choice is still offered.
    if (out.empty()) add("Bank Account");
    return out;
}

json paymentDialog(const json& rec, const json& profile, const std::vector<std::string>& ledgers) {
    const std::string status = statusOf(rec);
    const double due = invoiceBalanceDue(rec);
    json d = json::object();
    d["title"] = "💰 Record Payment";
    d["id"] = strField(rec, "id");
    d["invNo"] = strField(rec, "invNo");
    d["heading"] = "Invoice " + trimmedText(rec, "invNo") + " — Total: " + fmt(invoiceTotal(rec));
    d["status"] = status;
    // The amount field is pre-filled with the full balance due as two-decimal text.
    d["amount"] = toFixed(due, 2);
    d["balanceText"] = fmt(due);
    d["paidAmount"] = numField(rec, "paidAmount");
    d["paidAt"] = strField(rec, "paidAt");
    d["paymentMode"] = strField(rec, "paymentMode");
    d["paymentRef"] = strField(rec, "paymentRef");
    d["modes"] = {"UPI", "Bank Transfer (NEFT/RTGS)", "Cheque", "Cash", "Other"};
    d["banks"] = pmGetBankAccounts(profile, ledgers);
    d["canMarkUnpaid"] = status == "paid" || status == "partial";
    return d;
}

// ---- WhatsApp ---------------------------------------------------------------------------------------

std::string waSellerName(const json& profile) {
    for (const char* f : {"legalName", "name", "tradeName"}) {
        std::string v = trimmedText(profile, f);
        if (!v.empty()) return v;
    }
    // Used in the message's "from *…*" line and sign-off when the profile has no name.
    return "us";
}

std::string waPhoneDigits(std::string_view phone) {
    std::string d;
    for (char c : phone)
        if (c >= '0' && c <= '9') d += c;
    // Only digits count. No digits gives an empty result, which makes a wa.me link without a
    // number.
    if (d.empty()) return d;
    if (d.size() == 12 && startsWith(d, "91")) return d;
    // A 12-digit number already starting "91" is kept. An 11-digit number with a leading 0 loses
    // the 0. Anything else, 10 digits or another length, gets "91" put in front.
    if (d.size() == 11 && d[0] == '0') d.erase(0, 1);
    return "91" + d;
}

std::string waMessage(const WaShare& s, const std::string& seller, bool footerOff) {
    const std::string buyer = trim(s.buyerName).empty() ? "Sir/Madam" : trim(s.buyerName);
    std::string m = "Hey " + buyer + ",\n\nThank you for your business 🙏\n\nYour invoice *" + trim(s.number) + "*";
    if (!trim(s.date).empty()) m += " dated " + fmtDate(trim(s.date));
    m += " for *₹" + s.amount + "* from *" + seller + "* is ready.";
    // A missing or zero balance adds no balance line.
    if (s.balance && *s.balance != 0) m += "\nBalance Due: " + fmt(*s.balance);
    m += "\n\nHappy to serve you,\n" + seller;
    if (!footerOff) m += "\n\n— Made with KOVIRA™ · GST, Invoicing & Accounting";
    return m;
}

std::string waShareUrl(const WaShare& s, const std::string& seller, bool footerOff) {
    static const char* hex = "0123456789ABCDEF";
    std::string enc;
    for (unsigned char c : waMessage(s, seller, footerOff)) {
        // Letters, digits and -_.!~*'() are kept, as JavaScript's encodeURIComponent keeps them.
        // Every other byte, including each byte of multi-byte UTF-8 such as "₹", becomes %XX: a
        // space becomes %20 and a newline %0A.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos)
            enc += static_cast<char>(c);
        else {
            enc += '%';
            enc += hex[c >> 4];
            enc += hex[c & 15];
        }
    }
    return "https://wa.me/" + waPhoneDigits(s.phone) + "?text=" + enc;
}

WaShare waShareOfSaved(const json& rec) {
    WaShare s;
    s.number = trimmedText(rec, "invNo");
    s.phone = strField(rec, "buyerPhone");
    s.buyerName = trimmedText(rec, "buyerName");
    const std::string rupee = "₹";
    // Spaces and every "₹" are removed from the grand text, so "₹ 1,180.00" becomes "1,180.00".
    // waMessage puts its own "₹" back in front.
    for (char c : strField(rec, "grand"))
        if (c != ' ') s.amount += c;
    for (size_t at; (at = s.amount.find(rupee)) != std::string::npos;) s.amount.erase(at, rupee.size());
    s.date = trimmedText(rec, "invDate");
    // A balance is shared only for an invoice that is not paid and has a stored balanceDue.
    if (statusOf(rec) != "paid" && rec.contains("balanceDue") && !rec["balanceDue"].is_null())
        s.balance = numField(rec, "balanceDue");
    return s;
}

}  // namespace kovira::sales
