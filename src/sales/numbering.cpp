/*
 * Derives the next number for sales invoices and other document types, and checks a candidate
 * number before it is saved. Invoice settings are read into an InvSeries. invFullPrefix builds
 * "PREFIX-" with an optional financial-year segment, and invNextNumber scans saved invoices for
 * the highest sequence under that exact prefix and adds one. Sequences are kept as decimal digit
 * strings throughout, so arbitrarily long numbers are compared and incremented without overflow.
 * The other document types use a fixed table and a calendar-year prefix. docNumberClash finds a
 * record already holding a number, and invSaveGuard adds the length limit before that search.
 */
#include "sales/numbering.hpp"

#include <algorithm>
#include <optional>

#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/text.hpp"

namespace kovira::sales {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isDigit(c); });
}

// At least one digit is always kept: "000" becomes "0" and "007" becomes "7".
std::string stripLeadingZeros(std::string_view digits) {
    size_t i = 0;
    while (i + 1 < digits.size() && digits[i] == '0') ++i;
    return std::string(digits.substr(i));
}

// Digit strings compared as whole numbers of any length (no overflow, no floating point).
bool digitsLess(const std::string& a, const std::string& b) {
    // This relies on both strings being free of leading zeros. "99" is less than "100" by length,
    // and equal lengths compare character by character.
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

// Carries from the right: "129" becomes "130", and "999" becomes "1000" via the final prefix.
std::string incrementDigits(std::string d) {
    for (size_t i = d.size(); i-- > 0;) {
        if (d[i] != '9') {
            ++d[i];
            return d;
        }
        d[i] = '0';
    }
    return "1" + d;
}

// Only pads, never truncates: at width 4, "7" becomes "0007" but "12345" stays as it is.
std::string padDigits(const std::string& digits, int width) {
    if (static_cast<int>(digits.size()) >= width) return digits;
    return std::string(static_cast<size_t>(width) - digits.size(), '0') + digits;
}

// parseInt of a whole number as a digit string without leading zeros; nullopt for NaN, zero or less.
std::optional<std::string> positiveWholeNumber(std::string_view text) {
    // Like parseInt, only the leading run of digits counts: "12abc" gives "12", while "-5", "0"
    // and "abc" all give nullopt.
    std::string_view s = trimView(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    size_t n = 0;
    while (n < s.size() && isDigit(s[n])) ++n;
    if (n == 0) return std::nullopt;
    const std::string d = stripLeadingZeros(s.substr(0, n));
    if (negative || d == "0") return std::nullopt;
    return d;
}

// Largest sequence among the numbers of `list` that are exactly `fullPrefix` followed by digits,
// the prefix compared literally and without regard to case.
std::optional<std::string> highestInSeries(const json& list, std::string_view fullPrefix, const char* field) {
    if (!list.is_array()) return std::nullopt;  // an unreadable list counts as empty
    const std::string want = toLower(fullPrefix);
    std::optional<std::string> best;
    for (const auto& rec : list) {
        if (!rec.is_object()) continue;
        const std::string no = trim(strField(rec, field));
        // At least one character must follow the prefix. With prefix "inv-", "INV-0042" yields
        // "42", but "INV-42A" and "INV-" are skipped.
        if (no.size() <= want.size()) continue;
        if (toLower(std::string_view(no).substr(0, want.size())) != want) continue;
        const std::string_view rest = std::string_view(no).substr(want.size());
        if (!allDigits(rest)) continue;
        std::string seq = stripLeadingZeros(rest);
        if (!best || digitsLess(*best, seq)) best = std::move(seq);
    }
    return best;
}

std::string upperTrim(std::string_view s) { return toUpper(trim(s)); }

std::string recordId(const json& rec) { return trim(strField(rec, "id")); }

}  // namespace

// ---- Sales invoice series -------------------------------------------------------------------

json invGetSettings(const json& stored, std::string_view registrationPrefix) {
    json s = stored.is_object() ? stored : json::object();
    const std::string reg = trim(registrationPrefix);
    // A non-empty registration prefix overrides the stored one; all other stored settings pass
    // through unchanged.
    if (!reg.empty()) s["prefix"] = reg;
    return s;
}

InvSeries invSeries(const json& settings) {
    InvSeries s;
    // A blank prefix, or an unreadable nextSeq or padding, leaves InvSeries's own default in
    // place.
    const std::string prefix = upperTrim(strField(settings, "prefix"));
    if (!prefix.empty()) s.prefix = prefix;
    if (auto start = positiveWholeNumber(strField(settings, "nextSeq"))) s.startSeq = *start;
    if (auto pad = positiveWholeNumber(strField(settings, "padding")))
        // A sequence wider than the portal's limit can never be saved; the cap keeps the text bounded.
        s.padding = pad->size() > 2 ? static_cast<int>(kMaxInvoiceNumberLength)
                                    : std::min(std::stoi(*pad), static_cast<int>(kMaxInvoiceNumberLength));
    if (settings.is_object() && settings.contains("includeFY")) {
        const json& f = settings["includeFY"];
        // Only a true boolean, or the strings "true" and "1", turn the financial year on; anything
        // else turns it off.
        s.includeFY = f.is_boolean() ? f.get<bool>() : (f.is_string() && (f == "true" || f == "1"));
    }
    return s;
}

std::string invCurrentFY(const Date& today) { return financialYearOf(today); }

std::string invFullPrefix(const json& settings, const Date& today) {
    const InvSeries s = invSeries(settings);
    return s.prefix + (s.includeFY ? "-" + invCurrentFY(today) : std::string()) + "-";
}

std::string invNextNumber(const json& settings, const json& savedInvoices, const Date& today) {
    const InvSeries s = invSeries(settings);
    const std::string full = invFullPrefix(settings, today);
    const auto top = highestInSeries(savedInvoices, full, "invNo");
    // For example, with saved numbers "INV-0041" and "INV-0009" and padding 4, the top is "41", so
    // the result is "INV-0042". With no match, startSeq is padded as it is.
    const std::string seq = top ? incrementDigits(*top) : s.startSeq;
    return full + padDigits(seq, s.padding);
}

size_t numberLength(std::string_view number) {
    size_t n = 0;
    for (char c : number)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string invPatternWarning(const json& settings, const json& savedInvoices, const Date& today) {
    const std::string next = invNextNumber(settings, savedInvoices, today);
    const size_t n = numberLength(next);
    if (n <= kMaxInvoiceNumberLength) return {};
    return "⚠️ This pattern gives " + std::to_string(n) + "-character numbers such as " + next +
           "; an invoice number can have at most 16 characters";
}

std::string invNumberLengthError(std::string_view invNo) {
    return numberLength(trim(invNo)) > kMaxInvoiceNumberLength ? kInvoiceNumberTooLong : "";
}

// Gives true for a blank value, an "INV-" start, or a "PREFIX-" start. Otherwise the value must be
// letters, an optional hyphen, then digits: "ABC-12" and "ABC12" pass, while "12" and "ABC-" fail.
bool invNumberLooksAutomatic(std::string_view current, std::string_view prefix) {
    const std::string cur = trim(current);
    if (cur.empty()) return true;
    if (current.starts_with("INV-")) return true;
    const std::string p = upperTrim(prefix);
    if (!p.empty() && current.starts_with(p + "-")) return true;
    // letters, an optional hyphen, digits
    size_t i = 0;
    while (i < current.size() && ((current[i] >= 'A' && current[i] <= 'Z') || (current[i] >= 'a' && current[i] <= 'z')))
        ++i;
    if (i == 0) return false;
    if (i < current.size() && current[i] == '-') ++i;
    return allDigits(current.substr(i));
}

std::string invFallbackNumber(int64_t nowMs) {
    // Keeps the last six digits of the absolute value: 1234567890 gives "INV-567890".
    const std::string ms = std::to_string(nowMs < 0 ? -nowMs : nowMs);
    return "INV-" + (ms.size() > 6 ? ms.substr(ms.size() - 6) : ms);
}

json invSettingsFromForm(const json& form, const json& stored) {
    json s = stored.is_object() ? stored : json::object();
    const std::string prefix = upperTrim(strField(form, "prefix"));
    // Blank fields fall back to "INV" and "1". Padding is limited to 3, 4 or 5, otherwise "4". The
    // includeFY check also accepts a checkbox's "on", and other stored keys are kept.
    s["prefix"] = prefix.empty() ? "INV" : prefix;
    const std::string start = trim(strField(form, "nextSeq"));
    s["nextSeq"] = start.empty() ? "1" : start;
    const std::string pad = trim(strField(form, "padding"));
    s["padding"] = (pad == "3" || pad == "4" || pad == "5") ? pad : "4";
    bool fy = false;
    if (form.is_object() && form.contains("includeFY")) {
        const json& f = form["includeFY"];
        fy = f.is_boolean() ? f.get<bool>() : (f.is_string() && (f == "true" || f == "1" || f == "on"));
    }
    s["includeFY"] = fy;
    return s;
}

std::string invSettingsSavedMessage(const std::string& nextNumber) {
    return "✅ Invoice settings saved — next number: " + nextNumber;
}

// ---- Other document types -------------------------------------------------------------------

const std::vector<DocSeries>& docSeries() {
    // The first value of each entry is the list key that docSeriesByListKey matches on.
    static const std::vector<DocSeries> t = {
        {"cn_saved_list", "CN", "cnNo", "Credit Note"},
        {"dn_saved_list", "DN", "dnNo", "Debit Note"},
        {"pdn_saved_list", "PDN", "pdnNo", "Purchase Debit Note"},
        {"pcn_saved_list", "PCN", "pcnNo", "Purchase Credit Note"},
        {"po_saved_list", "PO", "poNo", "Purchase Order"},
        {"pi_saved_list", "PI", "billNo", "Purchase Bill"},
        {"dc_saved_list", "DC", "dcNo", "Delivery Challan"},
    };
    return t;
}

const DocSeries* docSeriesByListKey(std::string_view listKey) {
    for (const auto& s : docSeries())
        if (listKey == s.listKey) return &s;
    return nullptr;
}

std::string deriveNextDocNumber(const json& savedList, std::string_view prefix, std::string_view numberField,
                                const Date& today) {
    // The prefix carries the four-digit calendar year, for example "CN-YYYY-". The sequence
    // therefore starts again at "0001" when the year changes, because earlier numbers no longer
    // match.
    const std::string full = std::string(prefix) + "-" + padDigits(std::to_string(today.y), 4) + "-";
    const std::string field(numberField);
    const auto top = highestInSeries(savedList, full, field.c_str());
    return full + padDigits(top ? incrementDigits(*top) : "1", 4);
}

// ---- Uniqueness at save ---------------------------------------------------------------------

const json* docNumberClash(const json& savedList, std::string_view numberField, std::string_view number,
                           std::string_view ownId) {
    const std::string want = upperTrim(number);
    // Matching is trimmed and case-insensitive; a blank number never clashes.
    if (want.empty() || !savedList.is_array()) return nullptr;
    const std::string own = trim(ownId);
    const std::string field(numberField);
    for (const auto& rec : savedList) {
        if (!rec.is_object()) continue;
        std::string no = trim(strField(rec, field.c_str()));
        // A record without a number is compared by its id instead.
        if (no.empty()) no = recordId(rec);
        if (toUpper(no) != want) continue;
        // With an empty ownId, as for a new document, any match counts as a clash.
        if (!own.empty() && recordId(rec) == own) continue;  // the document itself, being edited
        return &rec;
    }
    return nullptr;
}

std::string docClashMessage(std::string_view label, std::string_view number, const json& clash) {
    std::string party;
    // The first non-empty party field in this order is used, then an amount from grand or total.
    // Numbers are formatted with fmt, and text is trimmed.
    for (const char* k : {"recipient", "buyer", "buyerName", "supplier", "supplierName", "party", "toName"}) {
        party = trim(strField(clash, k));
        if (!party.empty()) break;
    }
    std::string amount;
    for (const char* k : {"grand", "total"}) {
        if (!clash.contains(k) || clash[k].is_null()) continue;
        amount = clash[k].is_number() ? fmt(numField(clash, k)) : trim(strField(clash, k));
        if (!amount.empty()) break;
    }
    std::string detail = party;
    if (!amount.empty()) detail += (detail.empty() ? "" : " ") + amount;
    const std::string savedAt = trim(strField(clash, "savedAt"));
    if (!savedAt.empty()) {
        // Only the first ten characters of savedAt are formatted. When fmtDate returns "—", the
        // raw value is shown instead.
        const std::string day = fmtDate(savedAt.substr(0, 10));
        detail += " saved " + (day == "—" ? savedAt : day);
    }
    std::string msg = std::string(label) + " " + trim(number) + " ALREADY EXISTS.";
    if (!detail.empty()) msg += "\n\n" + detail;
    return msg;
}

SaveGuardResult docSaveGuard(const json& savedList, std::string_view numberField, std::string_view number,
                             std::string_view label, std::string_view ownId) {
    SaveGuardResult r;
    if (const json* c = docNumberClash(savedList, numberField, number, ownId)) {
        r.ok = false;
        r.clash = c;
        r.message = docClashMessage(label, number, *c);
    }
    return r;
}

SaveGuardResult invSaveGuard(const json& savedInvoices, std::string_view invNo, std::string_view ownId) {
    // The length check runs first and reports no clash record, so an overlong number is refused
    // before the list is searched.
    if (std::string err = invNumberLengthError(invNo); !err.empty()) return {false, std::move(err), nullptr};
    return docSaveGuard(savedInvoices, "invNo", invNo, "Invoice", ownId);
}

}  // namespace kovira::sales
