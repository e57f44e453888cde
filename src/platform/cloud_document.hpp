#pragma once
// The whole document of a login's books (or of one of its sub-businesses): how it is assembled from the
// local copy, how a document from the cloud is brought into the local copy, the write guard of a whole
// document, and the storage modes that decide whether a login's books travel as records, as records plus the
// document, or as the document alone.
//
//  - "records" (the default): each save sends only the records it changed, so its cost follows the change.
//  - "dual": records as in "records", and after a push that sent something the whole document is written
//    too (no numbered version); at sign-in the document is checked against the records.
//  - "blob": each save writes the whole document as a numbered version (the backend keeps 50); sign-in
//    reads the document. A sub-business always travels this way, under its own document key.
// Journal entries are written through to the journal table in every mode.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace kovira::platform {
class RequestContext;
class StoreTxn;
}  // namespace kovira::platform

namespace kovira::platform::sync::document {

inline constexpr const char* kRecords = "records";
inline constexpr const char* kDual = "dual";
inline constexpr const char* kBlob = "blob";
bool isMode(std::string_view mode);

inline constexpr const char* kRestoreFailedPrefix = "⚠ Could not restore ";
inline constexpr const char* kRestoreFailedSuffix = " from the cloud — tell support before you enter anything.";
inline constexpr const char* kCouldNotVerify =
    "Could not read your saved books to compare against. Nothing was written — your data on the server is "
    "untouched. Check your connection, or sign out and back in.";

// The physical key of a logical key in an owner's partition; `biz` "" for the main business.
std::string keyOf(const std::string& owner, const std::string& biz, std::string_view logical);
// The login's storage mode as this copy knows it ("records" unless set).
std::string storageMode(const StoreTxn& txn, const std::string& owner);
std::string storageModeKey(const std::string& owner);
// The document key: the login's lower-case e-mail, plus "::b" + id for a sub-business.
std::string documentKey(const std::string& email, const std::string& biz);

// The document of one business of an owner, from the local copy. `withJournals` false sends [] in their place.
json assemble(const StoreTxn& txn, const std::string& owner, const std::string& biz, bool withJournals,
              const std::string& isoNow);

// Records of the cloud and of this copy merged by id: the later "savedAt" wins (missing counts as earliest, a
// tie keeps the local one), records without an id are dropped, the cloud's order first and then the new local
// records. `keepLocal` names ids whose local record wins whatever the times (changes not yet sent).
json mergeById(const json& cloud, const json& local, const std::set<std::string>& keepLocal = {});

// What this copy has not sent yet, read from the outbox: record ids by collection ("invoices:<id>"), whole
// collections ("invoices:*") and "meta".
struct Pending {
    std::set<std::string> ids;
    bool has(const std::string& field, const std::string& id) const;
    bool whole(const std::string& field) const;
    bool meta() const;
};

// Brings a document into the local copy of one business. Keys that could not be written are named in a toast
// each and returned.
std::vector<std::string> apply(RequestContext& ctx, const std::string& owner, const std::string& biz,
                               const json& doc, const Pending& pending);

// The guard of a whole-document write: the lines of what it would delete from the server's document.
std::vector<std::string> guardLosses(const json& serverDoc, const json& newDoc, bool journalsCut);

}  // namespace kovira::platform::sync::document

namespace kovira::platform::sync::document {

// The signed-in client login's storage mode, and a change of it: kept with the login on the backend (so every
// server it signs in on follows it) and in this copy. Leaving "blob" sends every collection again, since the
// records were not kept up to date meanwhile; entering "blob" or "dual" writes the document at once. Returns
// "" or why the mode was not changed.
std::string currentMode(RequestContext& ctx);
std::string setMode(RequestContext& ctx, const std::string& mode);

}  // namespace kovira::platform::sync::document
