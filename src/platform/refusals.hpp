#pragma once
// The refusal texts more than one action answers, and the one way a handler refuses: the text travels both
// as the error and as its toast, so the page shows it once, for as long as it asks.
#include <string>

namespace kovira::platform {

class RequestContext;

// The read-only states of a session.
inline constexpr const char* kAuditReadOnlyToast = "⚠️ Audit mode is read-only — nothing was saved";
// A client login whose rights could not be read may read its books but not change them.
inline constexpr const char* kRightsUnknownToast =
    "🔒 Your access rights could not be checked, so nothing can be saved right now. Your books can still be "
    "read — try again in a minute.";
inline constexpr const char* kFrozenToast =
    "🔒 This account is frozen (read-only). Changes are not saved — ask your advisor to unfreeze.";
inline constexpr const char* kAuditorReadOnly = "🔎 The auditor role is read-only — nothing was changed.";
inline constexpr const char* kOwnBooksOnly =
    "⚠️ Cloud history, backups and restores are kept for a client login's own books — sign in as the client to use "
    "them.";
inline constexpr const char* kPleaseSignIn = "Please sign in";
inline constexpr const char* kAdminRequired = "⚠️ Admin access required";
inline constexpr const char* kAccountingNotForAccount =
    "⚠️ Accounting is not enabled for this account — ask your advisor to turn it on.";

// Failures after which nothing was written.
inline constexpr const char* kNotSaved = "Something went wrong on the server. Nothing was saved.";
inline constexpr const char* kStorageFailed = "❌ Failed to save — storage error. Try clearing old data.";

// Throws ApiError(status, code, text) after adding `text` as a toast of `ms` milliseconds.
[[noreturn]] void refuse(RequestContext& ctx, int status, const std::string& code, const std::string& text,
                         int ms = 5000, const std::string& type = "error");

}  // namespace kovira::platform
