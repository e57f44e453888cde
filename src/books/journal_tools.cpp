/*
 * Compares a local journal book with the server's copy by content rather than by id, so the same
 * voucher matches on both sides. compareBooks counts each side's entries and debits, finds the
 * entries the other side lacks through missingFrom's one-to-one matching of fingerprints, and
 * lists repeated ids. planPush reuses the fingerprint counts to pick the local entries the server
 * still lacks. The text helpers cut UTF-8 by characters, and restorablePayload unwraps an audit
 * row's before image, which may arrive as JSON text at either level.
 */
#include "books/journal_tools.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace kovira::books::tools {

// The lines are sorted before they are joined, so line order does not matter: date "2026-04-01",
// ref "R1" with lines Sales 0/500 and Cash 500/0 gives "2026-04-01##R1##Cash|500|0;Sales|0|500".
std::string compareFingerprint(const JournalEntry& e) {
    std::vector<std::string> lines;
    lines.reserve(e.lines.size());
    for (const auto& l : e.lines)
        lines.push_back(l.ledger + "|" + std::to_string(l.dr.v) + "|" + std::to_string(l.cr.v));
    std::sort(lines.begin(), lines.end());
    std::string fp = e.date + "##" + e.ref + "##";
    for (size_t i = 0; i < lines.size(); ++i) fp += (i ? ";" : "") + lines[i];
    return fp;
}

bool BooksComparison::identical() const {
    // The gap must be strictly under 100 paise either way, so a difference of exactly one rupee
    // already counts as a divergence.
    const int64_t d = drDifferencePaise();
    return onlyLocal.empty() && onlyServer.empty() && d < 100 && d > -100 && localDuplicateIds.empty() &&
           serverDuplicateIds.empty();
}

namespace {

std::vector<std::string> duplicateIds(const std::vector<JournalEntry>& list) {
    std::set<std::string> seen, dup;
    for (const auto& e : list)
        if (!seen.insert(e.id).second) dup.insert(e.id);
    // Each repeated id is listed once, in sorted order, however often it repeats.
    return {dup.begin(), dup.end()};
}

// The entries of `a` left over once every fingerprint of `b` has been matched once.
std::vector<const JournalEntry*> missingFrom(const std::vector<JournalEntry>& a, const std::vector<JournalEntry>& b) {
    // Matching against counts pairs copies one to one: if `a` holds a fingerprint three times and
    // `b` holds it once, two of `a`'s entries are reported.
    std::map<std::string, int> counts;
    for (const auto& e : b) ++counts[compareFingerprint(e)];
    std::vector<const JournalEntry*> out;
    for (const auto& e : a) {
        auto it = counts.find(compareFingerprint(e));
        if (it != counts.end() && it->second > 0) --it->second;
        else out.push_back(&e);
    }
    return out;
}

}  // namespace

BooksComparison compareBooks(const std::vector<JournalEntry>& local, const std::vector<JournalEntry>& server) {
    BooksComparison c;
    c.localCount = local.size();
    c.serverCount = server.size();
    for (const auto& e : local) c.localDrPaise += e.totalDr().v;
    for (const auto& e : server) c.serverDrPaise += e.totalDr().v;
    c.onlyLocal = missingFrom(local, server);
    c.onlyServer = missingFrom(server, local);
    c.localDuplicateIds = duplicateIds(local);
    c.serverDuplicateIds = duplicateIds(server);
    return c;
}

std::string firstChars(const std::string& s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Steps over the whole sequence that the lead byte announces (2, 3 or 4 bytes); a
        // continuation byte or an invalid lead byte counts as one character of one byte.
        i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        ++count;
    }
    // A last sequence can claim more bytes than remain, so `i` is capped at the text's length.
    return s.substr(0, std::min(i, s.size()));
}

std::string sampleText(const JournalEntry& e) {
    return firstChars(e.date + " · " + e.ref + " · " + e.narration, 70);
}

json unsavedBar(const std::vector<JournalEntry>& waiting) {
    if (waiting.empty()) return nullptr;
    const size_t n = waiting.size();
    std::string items;
    // Only the first three entries are named; "more" counts the rest, so five waiting entries give
    // "…and 2 more".
    for (size_t i = 0; i < n && i < 3; ++i) {
        if (i) items += " | ";
        items += waiting[i].ref + " · " + waiting[i].date + " · " + firstChars(waiting[i].narration, 30);
    }
    return {{"count", n},
            {"title", std::to_string(n) + (n == 1 ? " entry is" : " entries are") + " NOT saved to the server."},
            {"note",
             "They appear in your day book but they are not in your P&L, trial balance or GST return. Do not rely on "
             "any report until this is cleared."},
            {"items", items},
            {"more", n > 3 ? "…and " + std::to_string(n - 3) + " more" : std::string()}};
}

PushPlan planPush(const std::vector<JournalEntry>& local, const std::vector<JournalEntry>& server) {
    PushPlan plan;
    // Every entry the server holds must be here first, or a push would build on an incomplete book.
    const size_t missing = missingFrom(server, local).size();
    if (missing > 0) {
        plan.refusal = "⚠️ Refused: this browser is missing " + std::to_string(missing) +
                       " entries the server has. Reload so the books load properly, then try again.";
        return plan;
    }
    // The server's fingerprints are kept as counts, so each server row can absorb only one local
    // entry.
    std::map<std::string, int> held;
    for (const auto& e : server) ++held[compareFingerprint(e)];
    // Entries stamped with a server sequence are the server's own rows: they match first.
    for (const auto& e : local)
        if (e.seq) {
            auto it = held.find(compareFingerprint(e));
            if (it != held.end() && it->second > 0) --it->second;
        }
    for (const auto& e : local) {
        // Entries that carry a sequence were matched above; they are neither counted as unsynced
        // nor pushed.
        if (e.seq) continue;
        ++plan.unsynced;
        auto it = held.find(compareFingerprint(e));
        // A seq-less entry that meets an unclaimed server copy is taken as already there. If the
        // server holds F twice and one local F has a seq, the first seq-less F is absorbed and a
        // second one is pushed.
        if (it != held.end() && it->second > 0) --it->second;
        else plan.push.push_back(&e);
    }
    return plan;
}

std::optional<json> restorablePayload(const json& auditRow) {
    if (!auditRow.is_object()) return std::nullopt;
    json img = auditRow.value("before_img", json());
    // A JSON column may come back as its text.
    if (img.is_string()) {
        try {
            img = parseJson(img.get<std::string>());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (!img.is_object()) return std::nullopt;
    json payload = img.value("payload", json());
    if (payload.is_string()) {
        try {
            payload = parseJson(payload.get<std::string>());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (!payload.is_object() || payload.empty()) return std::nullopt;
    // Both sequence keys are dropped, so the restored post does not carry the deleted row's server
    // sequence.
    payload.erase("__seq");
    payload.erase("seq");
    return payload;
}

}  // namespace kovira::books::tools
