#pragma once
// Where a post to the books is confirmed. The local store commits with the request; the cloud modes
// also write each entry through to the backend's journal table, and a refusal there takes the post back.
// Each workspace holds the server in force (Workspace::journalServer()).
//
// The names stay in kovira::books: the journal engine and its tests use them unqualified.
#include <string>

#include "ledger/journal.hpp"

namespace kovira::platform {
class RequestContext;
}

namespace kovira::books {

using platform::RequestContext;

struct ServerCommit {
    bool ok = true;
    std::string error;  // why the server refused (the revert's reason)
};

class JournalServer {
public:
    virtual ~JournalServer() = default;
    // Makes the entry exist on the server (append, or amend the row of its `__seq`).
    virtual ServerCommit commit(RequestContext& ctx, const JournalEntry& e) = 0;
    // Deletes the server row of the entry; false when the server refused.
    virtual bool remove(RequestContext& ctx, const JournalEntry& e) = 0;
};

// The books live in this store only: every commit and delete is confirmed at once.
class LocalJournalServer final : public JournalServer {
public:
    ServerCommit commit(RequestContext&, const JournalEntry&) override { return {}; }
    bool remove(RequestContext&, const JournalEntry&) override { return true; }
};

// The physical key that names the book of the identity and business in force.
std::string accBookKey(const RequestContext& ctx);

}  // namespace kovira::books
