#pragma once
// Clearing a whole list behind a typed confirmation, with a one-time undo: the list is kept as a snapshot
// under its recovery key before it is cleared, and a restore reads it back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace kovira {

inline constexpr const char* kNothingToClear = "Nothing to clear.";
inline constexpr const char* kClearMismatch = "❌ Clear cancelled — confirmation did not match.";
inline constexpr const char* kNoRecovery = "No recovery backup found.";
inline constexpr const char* kRecoveryUnreadable = "Recovery backup is unreadable.";
inline constexpr const char* kRestored = "♻️ Restored.";

// The store key of a clear-all snapshot: "__recover_" + the recovery id.
std::string recoveryKey(std::string_view recoveryId);

// "⚠️ This permanently clears ALL {n} {label}.\n\nA one-time Undo backup …\n\nType  {n}  to confirm:"
std::string clearPrompt(size_t n, const std::string& label);
// The same with a confirmation word of its own ("Type  {word}  to confirm:").
std::string clearPrompt(size_t n, const std::string& label, const std::string& word);
bool clearConfirmationMatches(std::string_view typed, const std::string& expected);
std::string clearedMessage(size_t n, const std::string& label);
// The snapshot stored before clearing: {time (ms), label, data (the list as JSON text)}.
json recoverySnapshot(const json& list, const std::string& label, int64_t timeMs);
struct RestorePlan {
    bool ok = false;
    std::string error;  // kNoRecovery / kRecoveryUnreadable
    std::string label;
    int64_t timeMs = 0;
    json data;          // the list as it was
};
RestorePlan readRecovery(const std::optional<json>& snapshot);

}  // namespace kovira
