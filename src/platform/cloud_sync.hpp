#pragma once
// The cloud copy of each login's books.
//
// Every commit that changes a login's own keys records what changed in that login's outbox, in the same
// database transaction (so nothing acknowledged can be forgotten by a crash). After the commit the outbox
// is pushed to the backend: changed records only, through one atomic procedure call, never the whole book.
// Journal entries are written through at posting time (the post counts once the backend holds it) and fall
// back to the outbox only when the backend cannot be reached. At sign-in the backend's changes since the last
// pull (deletions included) are merged into the local copy; at sign-out the local copy is removed only when
// the backend holds all of it. A login may keep its books as the whole document instead ("blob"), or as both
// ("dual"); a sub-business always travels as its document (cloud_document.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace kovira::cloud {
class CloudClient;
}
namespace kovira::books {
class JournalServer;
}

namespace kovira::platform {

class RequestContext;
class AuthGateway;
class Workspace;

namespace sync {

// A list key of the books and the record collection it travels as.
struct Collection {
    std::string_view localKey;  // logical key ("inv_saved_list")
    std::string_view field;     // document field and collection name ("invoices")
};
const std::vector<Collection>& collections();
const Collection* collectionForKey(std::string_view logicalKey);
const Collection* collectionForField(std::string_view field);

// A physical key read as (owner, business, logical key) when it belongs to a login's own partition
// ("u_<id>_..." or "agent_<id>_..."); nullopt for every other key.
struct PartitionKey {
    std::string owner;
    std::string biz;  // "" for the main business
    std::string logical;
};
std::optional<PartitionKey> parsePartitionKey(std::string_view physicalKey);

// The physical key of the outbox of an owner (a list of pending changes).
std::string outboxKey(std::string_view owner);
// The number (the backend's change sequence) of the newest change the last pull brought into this copy.
std::string pulledMarkKey(std::string_view owner);

// The write guard of whole-collection replacements: the lines of what would be lost, empty when nothing.
// serverCounts/newCounts by collection name.
std::vector<std::string> guardLosses(const json& serverCounts, const json& newCounts);
std::string guardRefusalText(const std::vector<std::string>& losses);

// Records the request's changes of partitions in their outboxes (inside the same txn). Skipped while a
// pull from the backend writes.
void captureChanges(RequestContext& ctx);

// Where the signed-in login's sync stands.
struct Status {
    // "ready", "ok", "pending", "failed", "blocked", "skipped", "error" (held back), "conflict" (another copy won)
    std::string state = "ready";
    std::string detail;
    size_t pending = 0;
    std::string lastOkAt;
};
Status status(RequestContext& ctx);

// Pushes the outbox of the signed-in login (nothing for staff, audit mode or nobody). Adds the indicator
// and, on failure, the toast and the "SAVE FAILED" bar to the answer's effects. `force` passes the guard
// once. Returns the state reached.
Status push(RequestContext& ctx, bool force = false);
// The push after a request: skipped while the guard's refusal stands and nothing new was queued since (the
// user was told once; Retry and Force save ask again).
Status pushAfterRequest(RequestContext& ctx);

// Brings the backend's copy of the signed-in login into the local store (merge by id; pending local
// changes win), then pushes what is pending. False when the backend could not be read (local kept).
bool pullAtSignIn(RequestContext& ctx);

// Nothing pending and the last push went through: the backend holds all of the login's books.
bool confirmed(RequestContext& ctx);

// The sign-out purge: for a login that keeps books, only after its outbox reached the backend (a last push
// is tried); the journal book goes with the rest. Staff and the session keys are purged as before.
void signOutPurgeIfHeld(RequestContext& ctx);

// Writes the whole document and a numbered version (the history) for the signed-in login.
std::optional<int64_t> snapshot(RequestContext& ctx, std::string* error = nullptr);

// Compares this copy of the signed-in login's books with the backend's, collection by collection: the
// number of records, their money total (to the paisa) and which records are on one side only. Mismatches are
// written to the backend's verify log (a failure there only logs). Never throws for an answer of the backend.
struct VerifyRow {
    std::string collection;
    int64_t local = 0, server = 0;
    int64_t localPaise = 0, serverPaise = 0;
    int64_t onlyLocal = 0, onlyServer = 0;
    bool ok() const { return local == server && localPaise == serverPaise && onlyLocal == 0 && onlyServer == 0; }
};
struct VerifyResult {
    bool read = false;  // the backend's copy could be read
    std::string error;
    std::vector<VerifyRow> rows;
    bool faithful() const;
};
VerifyResult verify(RequestContext& ctx);

// The journal table's write-through; the server hands it to every workspace it makes.
books::JournalServer& cloudJournalServer();

}  // namespace sync
}  // namespace kovira::platform
