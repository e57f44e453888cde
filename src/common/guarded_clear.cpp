/*
 * Builds the pieces of a confirm-before-clear flow: a prompt that asks the user to type a word (by
 * default the item count), the check of what was typed, and the message shown afterwards. It also
 * builds a recovery snapshot of the cleared list and the key it is kept under. readRecovery turns
 * such a snapshot back into a RestorePlan.
 */
#include "common/guarded_clear.hpp"

#include <stdexcept>

#include "common/text.hpp"

namespace kovira {

std::string recoveryKey(std::string_view recoveryId) { return "__recover_" + std::string(recoveryId); }

std::string clearPrompt(size_t n, const std::string& label) { return clearPrompt(n, label, std::to_string(n)); }

std::string clearPrompt(size_t n, const std::string& label, const std::string& word) {
    return "⚠️ This permanently clears ALL " + std::to_string(n) + " " + label +
           ".\n\nA one-time Undo backup is saved in THIS browser, but for real safety Export first.\n\nType  " + word +
           "  to confirm:";
}

// Surrounding blanks are trimmed; otherwise the text must equal the expected word exactly.
bool clearConfirmationMatches(std::string_view typed, const std::string& expected) { return trim(typed) == expected; }

std::string clearedMessage(size_t n, const std::string& label) {
    return "🗑️ Cleared " + std::to_string(n) + " " + label + ". ♻️ Undo is available.";
}

json recoverySnapshot(const json& list, const std::string& label, int64_t timeMs) {
    return json{{"time", timeMs}, {"label", label}, {"data", jsonText(list)}};
}

RestorePlan readRecovery(const std::optional<json>& snap) {
    RestorePlan p;
    if (!snap || snap->is_null()) {
        p.error = kNoRecovery;
        return p;
    }
    try {
        // A wrong shape, unreadable data text or data that is not a list all end in the catch
        // below, which resets the plan so that only the error is set. A non-numeric time reads as
        // 0.
        if (!snap->is_object() || !(*snap)["data"].is_string()) throw std::runtime_error("shape");
        p.data = parseJson((*snap)["data"].get<std::string>());
        if (!p.data.is_array()) throw std::runtime_error("not a list");
        p.label = strField(*snap, "label");
        p.timeMs = (*snap)["time"].is_number() ? (*snap)["time"].get<int64_t>() : 0;
    } catch (const std::exception&) {
        p = RestorePlan{};
        p.error = kRecoveryUnreadable;
        return p;
    }
    p.ok = true;
    return p;
}

}  // namespace kovira
