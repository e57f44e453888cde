#pragma once
// Row rules of the cloud backend: one policy used by the REST layer and the procedures alike.
//
// A caller reads and writes only the rows of the owner ids allowed to it:
//  - its own;
//  - a client it is the appointed agent of, while the appointment is active (not revoked, not expired);
//  - staff by role: administrators read every client's books, other practice staff read the books of the
//    clients assigned to them (preparer assignments), an auditor reads the clients it holds an audit grant
//    for; staff write a client's books only as its agent;
//  - in audit mode (token metadata `is_auditing` with `audit_client_id`, backed by an active audit grant)
//    only the audited client's books, and nothing is written anywhere.
// A frozen client's books (client_roster.frozen) are written by nobody. The audit trail is read-only to
// everyone, the service credentials included. The owner id of a new row comes from the caller; an explicit
// owner id is accepted only for the caller itself or an actively appointed agent's client. A document key
// (`user_email` of practice_data and its versions) must be its owner's login e-mail, optionally followed by
// "::b" and a business id, so nobody can overwrite or claim another login's document.
#include <optional>
#include <string>
#include <vector>

#include "cloud/db.hpp"
#include "cloud/schema.hpp"
#include "common/ids.hpp"

namespace kovira::cloud {

struct Identity {
    std::string userId;  // authentication user id (UUID); empty when nobody is signed in
    std::string email;   // login e-mail, lower case
    std::string role;    // role from the user's profile
    json appMetadata = json::object();
    bool service = false;  // the service credentials of the server functions: row rules do not apply

    static Identity serviceRole();
    bool anonymous() const { return !service && userId.empty(); }
    // Audit mode: `is_auditing` true with an `audit_client_id` in the token's application metadata.
    bool auditing() const;
    std::string auditClientId() const;
};

// Role families.
bool isBookOwningRole(const std::string& role);  // client, client_a, client_b
bool isClientRole(const std::string& role);      // the book-owning roles and client_agent
bool isAdminRole(const std::string& role);       // super_admin, admin
bool isFirmRole(const std::string& role);        // any other known role: the practice's staff

enum class Verb { Read, Insert, Update, Delete };

// What one caller may reach, resolved against the database for one request.
class AccessContext {
public:
    AccessContext(CloudDb& db, Identity who, std::string nowIso);

    const Identity& who() const { return who_; }
    const std::string& now() const { return now_; }

    // Refuses a verb on a table outright (DbError "42501"): anonymous callers, writes in audit mode, any
    // write to the audit trail, tables whose writes belong to the server functions.
    void checkVerb(const TableInfo& t, Verb v) const;

    // SQL condition limiting `v` on `t` to the caller's rows, column names prefixed with `qual`
    // (e.g. "\"practice_data\"."). Values are appended to `params` and referenced as $n.
    // Empty when no restriction applies.
    std::string rowFilter(const TableInfo& t, Verb v, const std::string& qual, Params& params) const;

    // Completes and checks a row about to be inserted or upserted: the owner column from the caller, an
    // explicit owner checked, the document key bound to its owner. Throws DbError "42501".
    void prepareNewRow(const TableInfo& t, json& row) const;
    // Checks the values an update would set (owner and document key cannot be moved).
    void checkUpdateValues(const TableInfo& t, const json& values) const;

    // Owners whose books the caller may read (nullopt: every owner) and write.
    std::optional<std::vector<std::string>> bookReadOwners() const;
    std::vector<std::string> bookWriteOwners() const;
    bool mayReadBooksOf(const std::string& ownerId) const;

private:
    std::vector<std::string> column(const std::string& sql, const Params& params) const;
    const std::vector<std::string>& agentClients() const;
    std::string ownerEmail(const std::string& ownerId) const;

    CloudDb& db_;
    Identity who_;
    std::string now_;
    mutable std::optional<std::vector<std::string>> agentClients_;
    mutable std::optional<std::optional<std::vector<std::string>>> readOwners_;
    mutable std::optional<std::vector<std::string>> writeOwners_;
};

}  // namespace kovira::cloud
