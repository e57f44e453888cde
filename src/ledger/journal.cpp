/*
 * Converts journal entries between JSON and JournalEntry, parses line amounts into paise and
 * builds a fingerprint used to spot duplicate entries. entryFromJson puts known keys into members
 * and keeps every other key in extra, for the entry and for each line. entryToJson writes the
 * members back and then extra, so unknown keys survive a round trip. Bad input throws
 * JournalInputError, and the messages thrown by entryFromJson end with "Nothing was posted."
 */
#include "ledger/journal.hpp"

#include <algorithm>
#include <cmath>

#include "common/dates.hpp"
#include "common/money.hpp"

namespace kovira::books {

namespace {

// Fields of the entry with a place of their own; input-only fields of a posting request are never kept.
bool isEntryField(const std::string& k) {
    // __forceId, __forceSeq and allowDuplicate have no member, so listing them here drops them
    // instead of storing them in extra.
    return k == "id" || k == "__seq" || k == "date" || k == "narration" || k == "ref" || k == "source" ||
           k == "srcId" || k == "docType" || k == "docId" || k == "lines" || k == "__forceId" ||
           k == "__forceSeq" || k == "allowDuplicate";
}

// Missing or null gives ""; a number goes through jsNumberText, a boolean becomes "true" or
// "false", and an array or object becomes its JSON text.
std::string textField(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return jsNumberText(it->get<double>());
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    return jsonText(*it);
}

// A document or source id: text, or null when absent or empty.
json idField(const json& j, const char* key) {
    // An id that reads as empty text is stored as null, not "".
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    std::string s = textField(j, key);
    if (s.empty()) return nullptr;
    return s;
}

}  // namespace

Paise JournalEntry::totalDr() const {
    Paise t;
    for (const auto& l : lines) t += l.dr;
    return t;
}
Paise JournalEntry::totalCr() const {
    Paise t;
    for (const auto& l : lines) t += l.cr;
    return t;
}

// Null and "" give zero, and booleans count as 1 or 0 rupees. A numeric string may end in spaces
// or tabs only: "12.5 " parses, "12.5x" throws.
Paise paiseOf(const json& v) {
    double x = 0;
    if (v.is_null()) return {};
    if (v.is_number()) {
        x = v.get<double>();
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s.empty()) return {};
        size_t used = 0;
        try {
            // stod throws on text with no number at its start and on overflow; both become the
            // same input error.
            x = std::stod(s, &used);
        } catch (const std::exception&) {
            throw JournalInputError("not a number");
        }
        while (used < s.size() && (s[used] == ' ' || s[used] == '\t')) ++used;
        if (used != s.size()) throw JournalInputError("not a number");
    } else if (v.is_boolean()) {
        x = v.get<bool>() ? 1 : 0;
    } else {
        throw JournalInputError("not a number");
    }
    // NaN, infinity and amounts beyond kMaxLineRupees are rejected before the conversion to paise.
    if (!std::isfinite(x) || std::fabs(x) > kMaxLineRupees) throw JournalInputError("not a number");
    return toPaise(x);
}

JournalEntry entryFromJson(const json& j, bool strict) {
    if (!j.is_object()) throw JournalInputError("❌ A journal entry must be an object. Nothing was posted.");
    JournalEntry e;
    e.id = textField(j, "id");
    if (auto it = j.find("__seq"); it != j.end() && it->is_number()) {
        const double s = it->get<double>();
        // Only a finite number is kept; the cast truncates toward zero, and any other type leaves
        // seq unset.
        if (std::isfinite(s)) e.seq = static_cast<int64_t>(s);
    }
    e.date = textField(j, "date");
    // Even in strict mode an empty date passes; only a non-empty one must parse.
    if (strict && !e.date.empty() && !parseIsoDate(e.date))
        throw JournalInputError("❌ Invalid date \"" + e.date + "\" — use YYYY-MM-DD. Nothing was posted.");
    e.narration = textField(j, "narration");
    e.ref = textField(j, "ref");
    e.source = textField(j, "source");
    if (e.source.empty()) e.source = "manual";
    e.srcId = idField(j, "srcId");
    e.docType = idField(j, "docType");
    e.docId = idField(j, "docId");
    auto lines = j.find("lines");
    if (lines != j.end() && !lines->is_null()) {
        if (!lines->is_array()) throw JournalInputError("❌ The entry's lines must be a list. Nothing was posted.");
        e.lines.reserve(lines->size());
        for (const auto& lj : *lines) {
            if (!lj.is_object()) throw JournalInputError("❌ Every line must name a ledger and an amount. Nothing was posted.");
            JournalLine l;
            l.ledger = textField(lj, "ledger");
            l.group = textField(lj, "group");
            try {
                l.dr = paiseOf(lj.contains("dr") ? lj["dr"] : json());
                l.cr = paiseOf(lj.contains("cr") ? lj["cr"] : json());
            } catch (const JournalInputError&) {
                throw JournalInputError("❌ Invalid amount on ledger \"" + l.ledger + "\". Nothing was posted.");
            }
            for (auto it = lj.begin(); it != lj.end(); ++it) {
                const std::string& k = it.key();
                // Every other line key is kept in the line's extra, as the entry-level keys are
                // below.
                if (k == "ledger" || k == "group" || k == "dr" || k == "cr") continue;
                l.extra[k] = it.value();
            }
            e.lines.push_back(std::move(l));
        }
    }
    for (auto it = j.begin(); it != j.end(); ++it)
        if (!isEntryField(it.key())) e.extra[it.key()] = it.value();
    return e;
}

json entryToJson(const JournalEntry& e) {
    json j = json::object();
    j["id"] = e.id;
    // __seq is written only when set, so an entry without one round-trips without it.
    if (e.seq) j["__seq"] = *e.seq;
    j["date"] = e.date;
    j["narration"] = e.narration;
    j["ref"] = e.ref;
    j["source"] = e.source;
    j["srcId"] = e.srcId;
    j["docType"] = e.docType;
    j["docId"] = e.docId;
    // extra is written after the fixed fields, so a same-named key there would replace one;
    // entryFromJson never stores such keys.
    for (auto it = e.extra.begin(); it != e.extra.end(); ++it) j[it.key()] = it.value();
    json lines = json::array();
    for (const auto& l : e.lines) {
        json lj = json::object();
        lj["ledger"] = l.ledger;
        lj["group"] = l.group;
        // Amounts go out in rupees, the unit paiseOf reads back in.
        lj["dr"] = rupees(l.dr);
        lj["cr"] = rupees(l.cr);
        for (auto it = l.extra.begin(); it != l.extra.end(); ++it) lj[it.key()] = it.value();
        lines.push_back(std::move(lj));
    }
    j["lines"] = std::move(lines);
    return j;
}

// Lines are sorted, so their order does not change the fingerprint; narration, id, groups and
// extra keys are left out. Source "sales", ref "INV-1", date D, Cash Dr 10000 paise and Sales Cr
// 10000 give "sales##INV-1##D##Cash|10000|0;Sales|0|10000". An empty source counts as "manual".
std::string entryFingerprint(const JournalEntry& e) {
    std::vector<std::string> parts;
    parts.reserve(e.lines.size());
    for (const auto& l : e.lines)
        parts.push_back(l.ledger + "|" + std::to_string(l.dr.v) + "|" + std::to_string(l.cr.v));
    std::sort(parts.begin(), parts.end());
    std::string fp = (e.source.empty() ? std::string("manual") : e.source) + "##" + e.ref + "##" + e.date + "##";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) fp += ";";
        fp += parts[i];
    }
    return fp;
}

}  // namespace kovira::books
