/*
 * Keeps the customer and vendor master, one JSON array of party records with new parties inserted
 * at the front, and derives every add, merge, repair and search from that array. The pure
 * functions take the list, change it in place or report on it, and read fields through partyField,
 * so the aliases address, pincode and mobile count as addr, pin and phone everywhere. Parties are
 * matched by GSTIN first and then by name, both compared trimmed and upper case, so the form, the
 * silent add, the add with undo and the invoice sync agree on what counts as the same party. The
 * functions at the end load the stored list from the request context, run the pure functions on
 * that copy, and write back only the records that changed through listUpsert.
 */
#include "parties/party.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "books/journal_engine.hpp"
#include "common/dates.hpp"
#include "common/text.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "gst/gst_state.hpp"

namespace kovira::parties {

namespace keys = platform::keys;

namespace {

// True only for the exact lower-case constant; callers that may hold other spellings go through
// partyTypeOf first.
bool isPrefixedCustomer(std::string_view t) { return t == kCustomer; }

// Adds "s" unless n is exactly 1, so a count of 0 also reads as plural: ("vendor", 0) gives
// "vendors".
std::string plural(std::string_view type, long n) { return std::string(type) + (n == 1 ? "" : "s"); }

// A field counts as blank when it is missing, empty, whitespace only, or a JSON type text() turns
// into "", such as null, an object or an array.
bool blank(const json& rec, const char* key) { return trim(partyField(rec, key)).empty(); }

// A field as text; numbers (credit days, rates) keep their JSON text.
std::string text(const json& v) {
    // Strings come back untrimmed; callers trim them where it matters.
    if (v.is_string()) return v.get<std::string>();
    // Numbers and booleans keep their JSON text, so a creditDays of 30 reads as "30" and is not
    // lost as blank.
    if (v.is_number() || v.is_boolean()) return jsonText(v);
    return {};
}

// The needle must already be lower case; only the haystack is lowered here.
bool containsCi(std::string_view hay, const std::string& needleLower) {
    return toLower(hay).find(needleLower) != std::string::npos;
}

// The full record in the order the master gives its fields, with the defaults.
json newRecord(std::string id, std::string_view type, int64_t nowMs) {
    // Every field the master knows is written, so readers never meet a missing key on a new
    // record; the blanks are "" rather than null so they read as blank text.
    json r = json::object();
    r["id"] = std::move(id);
    r["type"] = std::string(type);
    r["savedAt"] = isoTimestamp(nowMs);
    for (const char* k : {"name", "gstin", "pan"}) r[k] = "";
    r["regtype"] = "regular";
    r["gstcat"] = "b2b";
    for (const char* k : {"addr", "city", "state", "pin"}) r[k] = "";
    r["country"] = "India";
    r["pos"] = "";
    for (const char* k : {"contact", "phone", "phone2", "email", "website", "group", "tags", "bank", "acc", "ifsc",
                          "upi", "creditLimit"})
        r[k] = "";
    // Stored as a number, while pmSaveParty writes the form's value back as text, so creditDays
    // can hold either type.
    r["creditDays"] = 30;
    r["payterms"] = "net30";
    r["notes"] = "";
    r["tdsApplicable"] = "no";
    r["tdsSection"] = "";
    r["tdsRate"] = "";
    r["active"] = true;
    return r;
}

// Any type other than the customer constant, including "", gets "V".
std::string typeLetter(std::string_view type) { return isPrefixedCustomer(type) ? "C" : "V"; }

// Exact, case-sensitive comparison of the stored type with `type`, which is always expected to be
// one of the two constants.
bool sameType(const json& p, std::string_view type) { return p.is_object() && strField(p, "type") == type; }

// Fields a silent merge fills when blank.
constexpr const char* kSilentFill[] = {"gstin", "addr", "city", "state", "pin", "phone", "email", "contact", "pos", "pan"};
// Fields counted to choose the base of a merge, and the ones the base takes when blank.
constexpr const char* kDedupeCount[] = {"gstin", "phone", "email", "contact", "addr", "city", "state",
                                        "pin",   "pan",   "bank",  "acc",     "ifsc", "upi"};
// Besides the contact fields, the merge base also takes notes, credit days, pay terms and regtype
// from the duplicate when its own are blank.
constexpr const char* kDedupeFill[] = {"gstin", "pan", "addr", "city", "state", "pin",  "phone",      "email",   "contact",
                                       "pos",   "bank", "acc", "ifsc", "upi",  "notes", "creditDays", "payterms", "regtype"};

// The canonical key for a field read through an alias: the record then holds the field under its own name.
void setField(json& rec, const char* key, const std::string& value) {
    // Writing the canonical key and then dropping the alias leaves one copy of the value, so later
    // reads and merges do not find a stale alias behind a changed field.
    rec[key] = value;
    static const std::map<std::string, const char*> aliasOf = {{"addr", "address"}, {"pin", "pincode"}, {"phone", "mobile"}};
    if (auto it = aliasOf.find(key); it != aliasOf.end() && rec.contains(it->second)) rec.erase(it->second);
}

}  // namespace

// Public wrapper so other modules build records with the same fields and defaults.
json pmNewRecord(std::string id, std::string_view type, int64_t nowMs) { return newRecord(std::move(id), type, nowMs); }

// Only object entries are checked; the id comparison is exact.
std::string uniqueIdIn(const json& list, const std::string& base) {
    auto taken = [&](const std::string& id) {
        for (const auto& p : list)
            if (p.is_object() && strField(p, "id") == id) return true;
        return false;
    };
    // Worked example: with "PM-C-100" and "PM-C-100-2" taken, the loop tries "-2" and then returns
    // "PM-C-100-3". The loop has no upper bound and ends at the first free suffix.
    if (!taken(base)) return base;
    for (int i = 2;; ++i)
        if (!taken(base + "-" + std::to_string(i))) return base + "-" + std::to_string(i);
}

// Case and surrounding spaces are ignored, so " Vendor " gives "vendor"; any other text gives "".
std::string partyTypeOf(std::string_view t) {
    const std::string s = toLower(trim(t));
    if (s == kCustomer) return kCustomer;
    if (s == kVendor) return kVendor;
    return {};
}

// Anything that is not exactly the customer constant is labelled "Vendor".
std::string partyTypeLabel(std::string_view type) { return isPrefixedCustomer(type) ? "Customer" : "Vendor"; }

// Non-objects read as "" so callers can pass any JSON value.
std::string partyField(const json& rec, const char* key) {
    if (!rec.is_object()) return {};
    auto read = [&](const char* k) -> std::string {
        auto it = rec.find(k);
        return it == rec.end() ? std::string() : text(*it);
    };
    std::string v = read(key);
    // The canonical key wins whenever it holds non-blank text; the alias is read only when it is
    // missing or blank.
    if (!trim(v).empty()) return v;
    const std::string_view k(key);
    if (k == "addr") return read("address");
    if (k == "pin") return read("pincode");
    if (k == "phone") return read("mobile");
    // When the canonical value is whitespace only and the key has no alias, that whitespace is
    // returned as it stands.
    return v;
}

std::string panFromGstin(std::string_view gstin) {
    const std::string g = partyKeyText(gstin);
    // The GSTIN is trimmed and upper-cased before the length test, and any length other than 15
    // gives "". substr(2, 10) takes the ten characters after the first two.
    return g.size() == 15 ? g.substr(2, 10) : std::string();
}

std::string partyKeyText(std::string_view s) { return toUpper(trim(s)); }


json pmSearch(const json& list, std::string_view query, std::string_view type) {
    json out = json::array();
    if (!list.is_array()) return out;
    // "all" turns off the type filter; any other value keeps only parties whose stored type equals
    // it exactly.
    const bool all = type == "all";
    const std::string q = trim(query);
    const std::string ql = toLower(q);
    for (const auto& p : list) {
        if (!p.is_object() || (!all && strField(p, "type") != type)) continue;
        // An empty query returns parties in list order, newest first, up to 50.
        if (q.empty()) {
            out.push_back(p);
            if (out.size() >= 50) break;
            continue;
        }
        // Text fields match ignoring case; the phone is searched with the trimmed query as typed,
        // so digits must appear exactly as stored.
        const bool hit = containsCi(partyField(p, "name"), ql) || containsCi(partyField(p, "gstin"), ql) ||
                         containsCi(partyField(p, "city"), ql) || containsCi(partyField(p, "contact"), ql) ||
                         containsCi(partyField(p, "email"), ql) || partyField(p, "phone").find(q) != std::string::npos;
        if (!hit) continue;
        out.push_back(p);
        // A non-empty query caps the result at 30 matches.
        if (out.size() >= 30) break;
    }
    return out;
}

long pmFindMatch(const json& list, std::string_view type, std::string_view gstin, std::string_view name) {
    // A non-array list never matches.
    if (!list.is_array()) return -1;
    const std::string g = partyKeyText(gstin);
    // The GSTIN pass scans the whole list before any name is tried, so a GSTIN match wins even
    // when a record earlier in the list has the same name.
    if (!g.empty()) {
        for (size_t i = 0; i < list.size(); ++i)
            if (sameType(list[i], type) && partyKeyText(partyField(list[i], "gstin")) == g) return static_cast<long>(i);
    }
    const std::string n = partyKeyText(name);
    // With no usable GSTIN match and a blank name the result is -1; the name is compared trimmed
    // and upper case on both sides.
    if (n.empty()) return -1;
    for (size_t i = 0; i < list.size(); ++i)
        if (sameType(list[i], type) && partyKeyText(partyField(list[i], "name")) == n) return static_cast<long>(i);
    return -1;
}

namespace {

// A new party from document data: the fields given, PAN from the data or the GSTIN, `pos` the given
// place of supply or the state.
json partyFromData(std::string id, std::string_view type, const json& data, int64_t nowMs) {
    // Starts from the full default record, so fields the data lacks keep their defaults.
    json r = newRecord(std::move(id), type, nowMs);
    r["name"] = trim(partyField(data, "name"));
    r["gstin"] = partyKeyText(partyField(data, "gstin"));
    for (const char* k : {"addr", "city", "state", "pin", "contact", "phone", "phone2", "email", "website", "bank",
                          "acc", "ifsc", "upi"})
        r[k] = trim(partyField(data, k));
    std::string pan = partyKeyText(partyField(data, "pan"));
    // A PAN given in the data wins; otherwise it is taken from a 15-character GSTIN, or left "".
    r["pan"] = pan.empty() ? panFromGstin(r["gstin"].get<std::string>()) : pan;
    // A given regtype is kept as written; without one, a party with no GSTIN becomes
    // "unregistered" and one with a GSTIN keeps the default "regular".
    if (const std::string rt = trim(partyField(data, "regtype")); !rt.empty()) r["regtype"] = rt;
    else if (r["gstin"].get<std::string>().empty()) r["regtype"] = "unregistered";
    const std::string pos = trim(partyField(data, "pos"));
    // The place of supply falls back to the state, which may itself be "".
    r["pos"] = pos.empty() ? r["state"] : json(pos);
    return r;
}

std::string uniqueId(const json& list, const std::string& base) { return uniqueIdIn(list, base); }

std::string docId(const json& list, std::string_view type, const Clock& clock, RandomSource& rnd) {
    // Builds "PM-{C|V}-{ms}-{3 base-36}"; this shape is what pmUndoAllowed parses to find the
    // add's time.
    return uniqueId(list, "PM-" + typeLetter(type) + "-" + std::to_string(clock.nowMs()) + "-" + randomBase36(rnd, 3));
}

}  // namespace

SilentResult pmAddOrUpdateSilent(json& list, std::string_view type, const json& data, const Clock& clock,
                                 RandomSource& rnd) {
    SilentResult out;
    // A list that is not an array is replaced by an empty array, so the caller's value changes
    // even when nothing is added.
    if (!list.is_array()) list = json::array();
    const std::string name = trim(partyField(data, "name"));
    // Without a name nothing is matched or added: changed and added stay false and party stays
    // null.
    if (name.empty()) return out;
    const long at = pmFindMatch(list, type, partyField(data, "gstin"), name);
    if (at >= 0) {
        json& p = list[static_cast<size_t>(at)];
        // Only blanks are filled, so a field the stored party already holds is never overwritten
        // by the document's value.
        for (const char* k : kSilentFill) {
            if (!blank(p, k)) continue;
            std::string v = trim(partyField(data, k));
            // GSTIN and PAN are stored trimmed and upper case like the match keys; the other
            // fields are only trimmed.
            if (std::string_view(k) == "gstin" || std::string_view(k) == "pan") v = partyKeyText(v);
            if (v.empty()) continue;
            setField(p, k, v);
            out.changed = true;
        }
        // The returned party is a copy of the matched record; changed tells the caller whether it
        // must be stored.
        out.party = p;
        return out;
    }
    json rec = partyFromData(docId(list, type, clock, rnd), type, data, clock.nowMs());
    // New parties go to the front, so the list stays newest first.
    list.insert(list.begin(), rec);
    out.added = out.changed = true;
    out.party = std::move(rec);
    return out;
}

std::optional<json> pmAutoAddIfMissing(json& list, std::string_view type, const json& data, const Clock& clock,
                                       RandomSource& rnd) {
    if (!list.is_array()) list = json::array();
    const std::string name = trim(partyField(data, "name"));
    if (name.empty()) return std::nullopt;
    // An existing match is left untouched, unlike pmAddOrUpdateSilent, which fills its blanks.
    if (pmFindMatch(list, type, partyField(data, "gstin"), name) >= 0) return std::nullopt;
    json rec = partyFromData(docId(list, type, clock, rnd), type, data, clock.nowMs());
    list.insert(list.begin(), rec);
    return rec;
}

bool pmUndoAllowed(const json& party, int64_t nowMs) {
    if (!party.is_object()) return false;
    const std::string id = strField(party, "id");
    // "PM-C-{ms}-{3 base-36}": the add's own identity carries its time.
    if (id.size() < 10 || id.rfind("PM-", 0) != 0 || (id[3] != 'C' && id[3] != 'V') || id[4] != '-') return false;
    const size_t dash = id.find('-', 5);
    // The digits must be followed by exactly three characters. Worked example: "PM-V-1000-ab1" has
    // its dash at 9 and length 13 = 9 + 4, so it passes and ms is 1000.
    if (dash == std::string::npos || id.size() != dash + 4) return false;
    int64_t ms = 0;
    for (size_t i = 5; i < dash; ++i) {
        if (id[i] < '0' || id[i] > '9') return false;
        ms = ms * 10 + (id[i] - '0');
    }
    // Edited since: the form's save stamps a later time.
    if (strField(party, "savedAt") != isoTimestamp(ms)) return false;
    // The window is 7000 + 8000 ms, so the party from the example above may be undone at any time
    // from 1000 through 16000; a clock earlier than the add also refuses.
    return nowMs >= ms && nowMs - ms <= kUndoWindowMs + kUndoGraceMs;
}

SaveOutcome pmSaveParty(json& list, std::string_view type, const json& form, const Clock& clock) {
    SaveOutcome out;
    if (!list.is_array()) list = json::array();
    const std::string name = trim(partyField(form, "name"));
    // Name and state are checked first; on failure ok stays false and the list is untouched.
    if (name.empty()) {
        out.error = "⚠️ Party name is required";
        return out;
    }
    const std::string state = trim(partyField(form, "state"));
    if (state.empty()) {
        out.error = "State is required for this party";
        return out;
    }
    const std::string id = trim(strField(form, "id"));
    long at = -1;
    // The lookup does not stop at the first hit, so with repeated ids the last one is updated. An
    // id that is not found creates a new party with a generated id instead of the form's.
    if (!id.empty())
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].is_object() && strField(list[i], "id") == id) at = static_cast<long>(i);
    const int64_t now = clock.nowMs();
    json rec;
    if (at >= 0) {
        // The type is overwritten from the argument, so a save can move a party between customers
        // and vendors.
        rec = list[static_cast<size_t>(at)];  // keeps fields the form does not show
        rec["type"] = std::string(type);
        rec["savedAt"] = isoTimestamp(now);
    } else {
        // The id has no random part, which both keeps pmUndoAllowed from accepting it and leaves
        // uniqueId to separate two saves in the same millisecond.
        rec = newRecord(uniqueId(list, "PM-" + typeLetter(type) + "-" + std::to_string(now)), type, now);
    }
    for (const char* k : {"name", "gstin", "pan", "regtype", "gstcat", "addr", "city", "state", "pin", "country", "pos",
                          "contact", "phone", "phone2", "email", "website", "group", "tags", "bank", "acc", "ifsc", "upi",
                          "creditLimit", "creditDays", "payterms", "notes", "tdsApplicable", "tdsSection", "tdsRate"}) {
        const std::string_view key(k);
        const bool given = form.contains(k) || (key == "addr" && form.contains("address")) ||
                           (key == "pin" && form.contains("pincode")) || (key == "phone" && form.contains("mobile"));
        // Only fields the form sends, under their own key or its alias, are written, so an absent
        // key keeps the stored value while a key sent blank clears it.
        if (!given) continue;
        std::string v = trim(partyField(form, k));
        // GSTIN, PAN and IFSC are stored upper case.
        if (key == "gstin" || key == "pan" || key == "ifsc") v = toUpper(v);
        // A blank credit-days value is reset to the numeric default of 30 instead of being stored
        // as "".
        if (key == "creditDays" && v.empty()) {
            rec[k] = 30;
            continue;
        }
        setField(rec, k, v);
    }
    // These defaults refill fields the form cleared, so a saved party never has them blank; pos
    // falls back to the state, which is known to be non-empty here.
    if (trim(strField(rec, "country")).empty()) rec["country"] = "India";
    if (trim(strField(rec, "pos")).empty()) rec["pos"] = rec["state"];
    if (trim(strField(rec, "regtype")).empty()) rec["regtype"] = "regular";
    if (trim(strField(rec, "gstcat")).empty()) rec["gstcat"] = "b2b";
    if (trim(strField(rec, "payterms")).empty()) rec["payterms"] = "net30";
    if (trim(strField(rec, "tdsApplicable")).empty()) rec["tdsApplicable"] = "no";
    // Saving always marks the party active, even when the stored record was inactive.
    rec["active"] = true;
    if (at >= 0) list[static_cast<size_t>(at)] = rec;
    else list.insert(list.begin(), rec);
    out.ok = true;
    out.isNew = at < 0;
    out.party = std::move(rec);
    return out;
}

std::string pmSavedMessage(std::string_view type, std::string_view name, bool fromQuickAdd) {
    const std::string who = partyTypeLabel(type) + " \"" + std::string(name) + "\"";
    return fromQuickAdd ? "✅ " + who + " added to master & loaded into form" : "✅ " + who + " saved";
}

DedupeOutcome pmDedupe(const json& list, std::string_view type) {
    DedupeOutcome out;
    out.list = json::array();
    std::vector<json> merged;
    std::map<std::string, size_t> byKey;
    // Counts the non-blank fields among kDedupeCount, used to pick the fuller record as the base
    // of a merge.
    auto filled = [](const json& p) {
        int n = 0;
        for (const char* k : kDedupeCount) n += blank(p, k) ? 0 : 1;
        return n;
    };
    // A non-array list is treated as empty, so the result is an empty list with both counts zero.
    for (const auto& p : list.is_array() ? list : json::array()) {
        if (!sameType(p, type)) {
            // Parties of the other type keep their order and come first in the result, ahead of
            // the merged ones.
            out.list.push_back(p);
            continue;
        }
        std::string key = partyKeyText(partyField(p, "gstin"));
        // The fallback key is the name upper-cased without trimming.
        if (key.empty()) key = toUpper(partyField(p, "name"));
        // A party with neither a GSTIN nor a name has an empty key, so it is never merged and is
        // kept as it is.
        auto it = key.empty() ? byKey.end() : byKey.find(key);
        if (it == byKey.end()) {
            if (!key.empty()) byKey[key] = merged.size();
            merged.push_back(p);
            continue;
        }
        json& kept = merged[it->second];
        // The record with more filled fields becomes the base; on a tie the one seen first stays.
        // Worked example: kept has 3 filled, p has 5, so p is the base and kept only fills p's
        // blanks.
        json base = filled(p) > filled(kept) ? p : kept;
        const json& other = filled(p) > filled(kept) ? kept : p;
        for (const char* k : kDedupeFill) {
            // Only fields blank in the base and non-blank in the other record are copied.
            if (!blank(base, k) || blank(other, k)) continue;
            auto src = other.find(k);
            // A non-blank raw value is copied as it is, which keeps numbers such as creditDays
            // numeric. When the raw key is blank, the value read through its alias is written
            // under the canonical key instead.
            if (src != other.end() && !text(*src).empty() && !trim(text(*src)).empty()) base[k] = *src;
            else setField(base, k, partyField(other, k));
        }
        // The merged record takes the position of the first-seen one, so the result keeps
        // first-seen order.
        kept = std::move(base);
        ++out.duplicates;
    }
    // unique is the number of records of the type left; duplicates plus unique equals the number
    // of records of the type that were given.
    out.unique = static_cast<int>(merged.size());
    for (auto& p : merged) out.list.push_back(std::move(p));
    return out;
}

std::string pmDedupeNoneMessage(std::string_view type) { return "No duplicates found in the " + std::string(type) + " master"; }

std::string pmDedupeQuestion(std::string_view type, int n) {
    // Worked example: ("vendor", 1) reads "1 duplicate vendor found", and ("vendor", 3) reads "3
    // duplicate vendors found".
    return std::to_string(n) + " duplicate " + plural(type, n) +
           " found (matched by GSTIN, or by name where GSTIN is blank).\n\n"
           "Merge each set into one record (blank fields filled from the duplicates) and remove the extras?";
}

std::string pmDedupeDoneMessage(std::string_view type, int n, int m) {
    return "🧹 Merged " + std::to_string(n) + " duplicate " + plural(type, n) + " — " + std::to_string(m) + " unique " +
           plural(type, m) + " remain";
}

std::string billSupplierName(const json& bill) {
    // The first of these keys holding non-blank text wins, and it is returned untrimmed.
    for (const char* k : {"supplierName", "supName", "supplier"}) {
        std::string v = strField(bill, k);
        if (!trim(v).empty()) return v;
    }
    return {};
}

std::string billSupplierGstin(const json& bill) {
    // As billSupplierName, but with only two keys to try.
    for (const char* k : {"supplierGstin", "supGstin"}) {
        std::string v = strField(bill, k);
        if (!trim(v).empty()) return v;
    }
    return {};
}

namespace {

void syncOne(json& list, std::string_view type, const std::string& docName, const std::string& docGstin,
             SyncOutcome& out, const Clock& clock, RandomSource& rnd) {
    // Documents without a buyer or supplier name are skipped entirely, even when they carry a
    // GSTIN.
    if (trim(docName).empty()) return;
    const std::string g = partyKeyText(docGstin);
    long at = -1;
    // GSTIN matching compares trimmed, upper-case keys and stops at the first match.
    if (!g.empty())
        for (size_t i = 0; i < list.size() && at < 0; ++i)
            if (sameType(list[i], type) && partyKeyText(partyField(list[i], "gstin")) == g) at = static_cast<long>(i);
    // A party known by name only picks up the GSTIN an invoice gives it.
    if (at < 0)
        for (size_t i = 0; i < list.size() && at < 0; ++i)
            if (sameType(list[i], type) && strField(list[i], "name") == docName) at = static_cast<long>(i);
    // A matched party changes only when the document gives a GSTIN and the party has none;
    // otherwise it is left alone and not counted as updated.
    if (at >= 0) {
        json& p = list[static_cast<size_t>(at)];
        if (!g.empty() && blank(p, "gstin")) {
            p["gstin"] = g;
            // The state is derived from the GSTIN only when the party has none; regtype becomes
            // "regular" in either case.
            if (blank(p, "state")) p["state"] = sales::pmStateFromGstin(g);
            p["regtype"] = "regular";
            ++out.updated;
        }
        return;
    }
    // Parties the sync creates use ids "CUST_{ms}_{5 base-36}" or "VEND_…", which pmUndoAllowed
    // never accepts.
    const std::string prefix = isPrefixedCustomer(type) ? "CUST_" : "VEND_";
    json rec = newRecord(uniqueId(list, prefix + std::to_string(clock.nowMs()) + "_" + randomBase36(rnd, 5)), type,
                         clock.nowMs());
    rec["name"] = docName;
    rec["gstin"] = g;
    rec["pan"] = panFromGstin(g);
    // Without a GSTIN the new party has no state and no PAN, and is marked "unregistered".
    rec["state"] = g.empty() ? std::string() : sales::pmStateFromGstin(g);
    rec["pos"] = rec["state"];
    rec["regtype"] = g.empty() ? "unregistered" : "regular";
    rec["creditDays"] = 30;
    rec["payterms"] = "net30";
    // Inserted at the front of the same list, so a later document with the same party matches this
    // record and does not add it again.
    list.insert(list.begin(), std::move(rec));
    ++out.added;
}

}  // namespace

SyncOutcome pmAutoSyncFromInvoices(json& list, const json& invoices, const json& bills, bool customers, bool vendors,
                                   const Clock& clock, RandomSource& rnd) {
    SyncOutcome out;
    if (!list.is_array()) list = json::array();
    // Invoices are handled before bills, each only when its flag is set and the value is an array;
    // non-object entries are skipped.
    if (customers && invoices.is_array())
        for (const auto& inv : invoices)
            if (inv.is_object())
                syncOne(list, kCustomer, trim(strField(inv, "buyerName")), strField(inv, "buyerGstin"), out, clock, rnd);
    if (vendors && bills.is_array())
        for (const auto& b : bills)
            if (b.is_object()) syncOne(list, kVendor, trim(billSupplierName(b)), billSupplierGstin(b), out, clock, rnd);
    return out;
}

std::string pmSyncMessage(const SyncOutcome& s) {
    // Only all-zero counts produce the "up to date" text.
    if (s.added == 0 && s.updated == 0) return "Party Master is already up to date — no new customers/vendors found";
    return "✅ Party Master updated: " + std::to_string(s.added) + " added, " + std::to_string(s.updated) +
           " updated from invoices";
}

int pmFixWrongTypes(json& list, const json& invoices, const json& bills) {
    std::set<std::string> buyerG, buyerN, supG, supN;
    // Each set holds trimmed, upper-case keys; blank GSTINs and names are left out, so they never
    // count as evidence.
    for (const auto& i : invoices.is_array() ? invoices : json::array()) {
        if (auto g = partyKeyText(strField(i, "buyerGstin")); !g.empty()) buyerG.insert(g);
        if (auto n = partyKeyText(strField(i, "buyerName")); !n.empty()) buyerN.insert(n);
    }
    for (const auto& b : bills.is_array() ? bills : json::array()) {
        if (auto g = partyKeyText(billSupplierGstin(b)); !g.empty()) supG.insert(g);
        if (auto n = partyKeyText(billSupplierName(b)); !n.empty()) supN.insert(n);
    }
    int fixed = 0;
    for (auto& p : list) {
        if (!p.is_object()) continue;
        const std::string g = partyKeyText(partyField(p, "gstin"));
        const std::string n = partyKeyText(partyField(p, "name"));
        // A party counts as seen on a side when either its GSTIN or its name appears there.
        const bool isCustomer = (!g.empty() && buyerG.count(g)) || (!n.empty() && buyerN.count(n));
        const bool isVendor = (!g.empty() && supG.count(g)) || (!n.empty() && supN.count(n));
        const std::string t = strField(p, "type");
        // A party is retyped only when it appears on exactly one side; a party found both as buyer
        // and as supplier, or on neither side, keeps its type.
        if (t == kVendor && isCustomer && !isVendor) {
            p["type"] = kCustomer;
            ++fixed;
        } else if (t == kCustomer && isVendor && !isCustomer) {
            p["type"] = kVendor;
            ++fixed;
        }
    }
    return fixed;
}

std::string pmFixTypesMessage(int fixed) {
    // Zero gives the "no mismatches" text; any other count gives the "fixed" text.
    return fixed ? "✅ Fixed " + std::to_string(fixed) + " party records — types corrected" : "No type mismatches found";
}

bool pmHasPostings(std::string_view name, const std::vector<std::string>& ledgers, const json& invoices,
                   const json& bills, const std::vector<json>& otherDocs) {
    const std::string n = toLower(trim(name));
    // A blank name never blocks a delete.
    if (n.empty()) return false;
    // Journal ledgers are checked first, then bills, then invoices, then each list of other
    // documents; the first hit returns true, and every comparison is trimmed and ignores case.
    for (const auto& l : ledgers)
        if (toLower(trim(l)) == n) return true;
    for (const auto& b : bills.is_array() ? bills : json::array())
        if (toLower(trim(billSupplierName(b))) == n) return true;
    for (const auto& i : invoices.is_array() ? invoices : json::array())
        if (toLower(trim(strField(i, "buyerName"))) == n) return true;
    for (const json& docs : otherDocs)
        for (const auto& d : docs.is_array() ? docs : json::array())
            if (toLower(trim(strField(d, "buyerName"))) == n || toLower(trim(billSupplierName(d))) == n) return true;
    return false;
}

std::string pmDeleteBlockedMessage(std::string_view name) {
    return "⛔ Cannot delete \"" + std::string(name) +
           "\".\n\nThis party has journal entries or saved bills/invoices in their name. Delete or reassign those "
           "first.\n\nDeleting a party that has postings would orphan the ledger.";
}
std::string pmDeleteQuestion(std::string_view name) {
    // Only builds the confirmation text; nothing is deleted here.
    return "Delete \"" + std::string(name) + "\"? This cannot be undone.";
}
std::string pmDeletedMessage(std::string_view name) { return "🗑️ Deleted: " + std::string(name); }

json pmFilter(const json& list, std::string_view type, std::string_view query, std::string_view regtype,
              std::string_view state) {
    // The page lists every match of the filter, not the search's first 30.
    json out = json::array();
    // The query is matched like pmSearch, with the phone compared as typed and the other fields
    // ignoring case.
    const std::string q = trim(query);
    const std::string ql = toLower(q);
    const std::string st = toLower(trim(state));
    // The registration type must match exactly; the state matches as a substring ignoring case, so
    // "pra" finds "Uttar Pradesh".
    const std::string rt = trim(regtype);
    for (const auto& p : list.is_array() ? list : json::array()) {
        // Every match of the type is returned, without pmSearch's "all" option and without its
        // caps.
        if (!sameType(p, type)) continue;
        if (!q.empty()) {
            const bool hit = containsCi(partyField(p, "name"), ql) || containsCi(partyField(p, "gstin"), ql) ||
                             containsCi(partyField(p, "city"), ql) || containsCi(partyField(p, "contact"), ql) ||
                             containsCi(partyField(p, "email"), ql) || partyField(p, "phone").find(q) != std::string::npos;
            if (!hit) continue;
        }
        if (!rt.empty() && strField(p, "regtype") != rt) continue;
        if (!st.empty() && toLower(partyField(p, "state")).find(st) == std::string::npos) continue;
        out.push_back(p);
    }
    return out;
}

std::vector<std::string> pmStates(const json& list, std::string_view type) {
    // std::set removes duplicates and sorts by byte value, so states differing only in case are
    // listed separately.
    std::set<std::string> s;
    for (const auto& p : list.is_array() ? list : json::array())
        if (sameType(p, type))
            if (std::string st = trim(partyField(p, "state")); !st.empty()) s.insert(st);
    return {s.begin(), s.end()};
}

// ---------------------------------------------------------------------------------------------------------

json partyList(const RequestContext& ctx) { return ctx.getList(keys::kPartyMaster); }

// One name per journal line, duplicates included; null entries are skipped, and an empty view
// gives an empty list.
std::vector<std::string> journalLedgerNames(const RequestContext& ctx) {
    std::vector<std::string> out;
    const books::JournalView view = books::accJournals(ctx);
    if (!view) return out;
    for (const auto& e : view->entries)
        if (e)
            for (const auto& l : e->lines) out.push_back(l.ledger);
    return out;
}

namespace {

// A party a saved document names joins the master when it is new, with the offer to undo it (null when
// nothing was added).
json addWithUndo(RequestContext& ctx, json& list, const char* type, const char* label, const json& party) {
    // Works on the caller's copy of the list, so a later add in the same request sees this party.
    auto added = pmAutoAddIfMissing(list, type, party, ctx.ws.clock(), systemRandom());
    // Null is returned both when the party already exists and when storing it fails; in either
    // case no banner is added.
    if (!added || !ctx.listUpsert(keys::kPartyMaster, *added, true)) return nullptr;
    const std::string id = strField(*added, "id");
    const std::string text = std::string("✅ ") + label + " \"" + strField(*added, "name") + "\" added to your master";
    // The undo action sends the new party's id back; pmUndoAllowed then decides whether that undo
    // is still allowed.
    const json undo = {{"module", "party"}, {"action", "undo-add"}, {"body", {{"id", id}}}};
    // The banner stays for the undo window, 7000 ms, and its Undo button repeats the undo action.
    ctx.effects.add(json{{"kind", "banner"},
                         {"id", "party-undo"},
                         {"text", text},
                         {"type", "success"},
                         {"show", true},
                         {"ms", kUndoWindowMs},
                         {"actions", json::array({{{"label", "Undo"}, {"repeat", undo}}})}});
    // The page gets the same text and undo action as the banner, so it can offer the undo itself.
    return json{{"id", id}, {"type", type}, {"name", strField(*added, "name")}, {"text", text}, {"ms", kUndoWindowMs},
                {"undo", undo}};
}

}  // namespace

json partyAddFromInvoice(RequestContext& ctx, const json& inv, InvoicePartyMode mode) {
    try {
        if (!inv.is_object()) return nullptr;
        // A copy of the stored list: additions made below only reach the store through listUpsert.
        json list = partyList(ctx);
        const json buyer = {{"name", strField(inv, "buyerName")},   {"gstin", strField(inv, "buyerGstin")},
                            {"addr", strField(inv, "buyerAddr")},   {"city", strField(inv, "buyerCity")},
                            {"pin", strField(inv, "buyerPin")},     {"state", strField(inv, "buyerState")},
                            {"phone", strField(inv, "buyerPhone")}, {"email", strField(inv, "buyerEmail")}};
        json offer = nullptr;
        // Interactive adds a new buyer with an undo offer and leaves an existing one untouched;
        // Silent also fills blanks of an existing buyer and never makes an offer.
        if (mode == InvoicePartyMode::Interactive) {
            offer = addWithUndo(ctx, list, kCustomer, "Customer", buyer);
        } else {
            SilentResult r = pmAddOrUpdateSilent(list, kCustomer, buyer, ctx.ws.clock(), systemRandom());
            // Only a changed party is written, flagged new when it was added.
            if (r.changed) ctx.listUpsert(keys::kPartyMaster, r.party, r.added);
        }
        // The consignee, when it is another party than the buyer, takes the buyer's state.
        const bool shipSame = inv.contains("shipSame") && inv["shipSame"].is_boolean() && inv["shipSame"].get<bool>();
        const std::string shipName = trim(strField(inv, "shipName"));
        // The consignee is skipped when it has no name or shares the buyer's name ignoring case.
        // Because the buyer is already in the local list, a consignee with the buyer's GSTIN
        // merges into it.
        if (!shipSame && !shipName.empty() && !sameNameIgnoringCase(shipName, strField(inv, "buyerName"))) {
            const json ship = {{"name", shipName},
                               {"gstin", strField(inv, "shipGstin")},
                               {"addr", strField(inv, "shipAddr")},
                               {"city", strField(inv, "shipCity")},
                               {"pin", strField(inv, "shipPin")},
                               {"state", strField(inv, "buyerState")}};
            SilentResult r = pmAddOrUpdateSilent(list, kCustomer, ship, ctx.ws.clock(), systemRandom());
            if (r.changed) ctx.listUpsert(keys::kPartyMaster, r.party, r.added);
        }
        return offer;
    } catch (const std::exception& e) {
        // Any std::exception is recorded under this tag and swallowed, so the invoice save that
        // called this still stands.
        ctx.kovaSwallowed("party/add-from-invoice", e);
        // After a failure nothing is offered, though parties written before the throw stay stored.
        return nullptr;
    }
}

json partyAddVendorFromBill(RequestContext& ctx, const json& bill) {
    try {
        if (!bill.is_object()) return nullptr;
        json list = partyList(ctx);
        // Only the bill's supName and supGstin keys are read here, not the other keys
        // billSupplierName and billSupplierGstin accept.
        const json vendor = {{"name", strField(bill, "supName")}, {"gstin", strField(bill, "supGstin")},
                             {"addr", strField(bill, "supAddr")}, {"city", strField(bill, "supCity")},
                             {"state", strField(bill, "supState")}};
        // An existing vendor is left untouched and null is returned.
        return addWithUndo(ctx, list, kVendor, "Vendor", vendor);
    } catch (const std::exception& e) {
        // Failures are recorded under their own tag and give null, so the bill save still stands.
        ctx.kovaSwallowed("party/add-from-bill", e);
        return nullptr;
    }
}

}  // namespace kovira::parties
