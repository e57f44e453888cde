#include "books/posting_rules.hpp"

#include "books/coa.hpp"
#include "common/dates.hpp"
#include "common/json_fields.hpp"
#include "common/money.hpp"
#include "common/text.hpp"

namespace kovira::books {

namespace {

PostRefusal refusal(Refusal kind, std::string text) { return PostRefusal{kind, std::move(text)}; }

}  // namespace

std::string monthLockedText(std::string_view month) {
    return "🔒 " + std::string(month) + " is locked — unlock the month to post entries dated in it.";
}

bool monthLockHolds(const std::set<std::string>& lockedMonths, std::string_view date, std::string_view source) {
    if (date.size() < 7 || source == "closing") return false;
    return lockedMonths.count(std::string(date.substr(0, 7))) > 0;
}

PostOptions readPostOptions(const json& request) {
    PostOptions o;
    if (!request.is_object()) return o;
    o.forceId = textOrNumber(request, "__forceId");
    auto fs = request.find("__forceSeq");
    if (fs != request.end() && fs->is_number()) o.forceSeq = fs->get<int64_t>();
    o.allowDuplicate = request.value("allowDuplicate", json(false)) == json(true);
    return o;
}

void applyPostOptions(const PostOptions& o, PostFacts& f) {
    f.forceId = o.forceId;
    f.forceSeq = o.forceSeq;
    f.allowDuplicate = o.allowDuplicate;
}

PostDecision planPost(const json& request, const PostFacts& f) {
    if (!f.canAccount) return refusal(Refusal::NotEnabled, kNotEnabledText);
    if (f.readOnly) return refusal(Refusal::ReadOnly, *f.readOnly);
    try {
        return planPost(entryFromJson(request.is_object() ? request : json::object()), f);
    } catch (const JournalInputError& ex) {
        return refusal(Refusal::BadInput, ex.what());
    }
}

PostDecision planPost(JournalEntry e, const PostFacts& f) {
    // Gates: the session may post at all.
    if (!f.canAccount) return refusal(Refusal::NotEnabled, kNotEnabledText);
    if (f.readOnly) return refusal(Refusal::ReadOnly, *f.readOnly);

    // Reading: an entry that names no date is dated today.
    if (e.date.empty()) e.date = f.today;
    if (!parseIsoDate(e.date))
        return refusal(Refusal::BadInput, "❌ Invalid date \"" + e.date + "\" — use YYYY-MM-DD. Nothing was posted.");

    // Locks: the entry's month, and for an amendment in place the entry where it stands now, which may not
    // leave a locked month or a filed period either.
    if (monthLockHolds(f.lockedMonths, e.date, e.source))
        return refusal(Refusal::MonthLocked, monthLockedText(e.date.substr(0, 7)));
    if (f.amended) {
        if (monthLockHolds(f.lockedMonths, f.amended->date, f.amended->source))
            return refusal(Refusal::MonthLocked, kAccEditLocked);
        if (f.amended->filedSales) return refusal(Refusal::FiledPeriod, kAccEditFiled);
    }

    // Registration: with several registrations on, lines naming none take the active one.
    if (!f.activeGstin.empty())
        for (auto& l : e.lines) {
            auto it = l.extra.find("gstin");
            if (it != l.extra.end() && it->is_string() && !it->get<std::string>().empty()) continue;
            l.extra["gstin"] = f.activeGstin;
            l.extra["gstinAuto"] = true;
        }

    // Balance: groups normalised, then a difference within the tolerance goes to the rounding ledger.
    for (auto& l : e.lines) l.group = accNormaliseGroup(l.group);
    const Paise dr = e.totalDr(), cr = e.totalCr();
    const Paise diff = dr - cr;
    if (abs(diff) > kBalanceTolerance)
        return refusal(Refusal::Unbalanced, "Journal entry not balanced! Dr=" + paiseText(dr) + " Cr=" +
                                                paiseText(cr) + " — out by " + paiseText(diff) +
                                                ". Nothing was posted.");
    if (diff != Paise{}) {
        JournalLine r;
        r.ledger = kRoundingLedger;
        r.group = accNormaliseGroup(kRoundingGroup);
        if (diff > Paise{}) r.cr = diff;
        else r.dr = -diff;
        e.lines.push_back(std::move(r));
    }

    // Identity: an amendment keeps its id (and server row); a new entry takes a new id. A deliberate repeat
    // keeps a mark of its own, so that the duplicate sweep leaves it alone.
    PostPlan plan;
    plan.rounding = diff;
    plan.allowDuplicate = f.allowDuplicate;
    if (f.allowDuplicate) {
        if (!e.extra.is_object()) e.extra = json::object();
        e.extra[kDuplicateAllowedMark] = true;
    }
    e.id = trim(f.forceId).empty() ? f.newId : f.forceId;
    e.seq = f.forceSeq;
    plan.entry = std::move(e);
    return plan;
}

}  // namespace kovira::books
