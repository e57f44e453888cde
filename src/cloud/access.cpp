/*
 * Decides which rows one signed-in caller may read or write, and turns that into SQL conditions
 * and value checks for the REST layer and the procedures. Book access rests on two owner-id lists.
 * bookReadOwners holds the caller's own id, its active agent clients, the clients assigned to
 * staff and the audit grants, or means every owner for admins and the service. bookWriteOwners
 * holds the own id and the active agent clients, minus frozen ones. Both lists, and the agent list
 * they share, are queried once and cached in mutable members for the context's life. checkVerb
 * refuses whole verbs, rowFilter narrows the rest row by row, and prepareNewRow and
 * checkUpdateValues check the values a write would store. Ids and e-mails are lower-cased on entry
 * and on every read from the database, so comparisons ignore case.
 */
#include "cloud/access.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace kovira::cloud {

namespace {

// 42501 is the SQLSTATE code for insufficient privilege, so every refusal here surfaces as a
// permission error.
DbError refused(const std::string& message) { return DbError("42501", message); }

std::string lower(std::string_view s) { return toLower(s); }

// Appends the value to params and returns the placeholder text that refers to it.
std::string ph(Params& params, json value) { return bindParam(params, std::move(value)); }

// "col IN ($a, $b ...)", or a false condition for an empty set.
std::string inList(const std::string& col, const std::vector<std::string>& values, Params& params) {
    // An empty set would give "IN ()", which is not valid SQL; "1 = 0" matches no row instead, so
    // an empty owner list reaches nothing.
    if (values.empty()) return "1 = 0";
    std::string s = col + " IN (";
    // Each value is bound as its own parameter and never spliced into the SQL text.
    for (size_t i = 0; i < values.size(); ++i) s += (i ? ", " : "") + ph(params, values[i]);
    return s + ")";
}

// Prefixes the qualifier and quotes the column, e.g. qual t. and owner_id give t."owner_id".
std::string q(const std::string& qual, const char* col) { return qual + "\"" + col + "\""; }

void addUnique(std::vector<std::string>& v, const std::string& s) {
    // Drops empty strings and keeps values in the order they first appear.
    if (!s.empty() && std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

// A key holding JSON null counts as missing.
bool hasValue(const json& row, const std::string& col) { return row.contains(col) && !row[col].is_null(); }

}  // namespace

// Has no user id, so anonymous() is false only because service is set.
Identity Identity::serviceRole() {
    Identity id;
    id.service = true;
    id.role = "service_role";
    return id;
}

bool Identity::auditing() const {
    // Needs the flag to be exactly JSON true (not "true" or 1) and also a non-empty client id.
    return appMetadata.is_object() && appMetadata.value("is_auditing", json(false)) == json(true) &&
           !auditClientId().empty();
}

std::string Identity::auditClientId() const {
    if (!appMetadata.is_object()) return {};
    auto it = appMetadata.find("audit_client_id");
    // Lower-cased so it compares equal to the lower-cased ids that column() returns.
    return it != appMetadata.end() && it->is_string() ? lower(it->get<std::string>()) : std::string();
}

bool isBookOwningRole(const std::string& r) { return r == "client" || r == "client_a" || r == "client_b"; }
bool isClientRole(const std::string& r) { return isBookOwningRole(r) || r == "client_agent"; }
bool isAdminRole(const std::string& r) { return r == "super_admin" || r == "admin"; }
// True for every non-empty role outside the client families, so admins, auditors and any
// unrecognised role all count as staff.
bool isFirmRole(const std::string& r) { return !r.empty() && !isClientRole(r); }

AccessContext::AccessContext(CloudDb& db, Identity who, std::string nowIso)
    : db_(db), who_(std::move(who)), now_(std::move(nowIso)) {
    // Lower-cased once here, so every later comparison with lower-cased database values matches.
    who_.userId = lower(who_.userId);
    who_.email = lower(who_.email);
}

// Reads only the first column of each row; non-string values are skipped, and strings are
// lower-cased and deduplicated.
std::vector<std::string> AccessContext::column(const std::string& sql, const Params& params) const {
    std::vector<std::string> out;
    for (auto& r : db_.query(sql, params)) {
        const json& v = r.begin().value();
        if (v.is_string()) addUnique(out, lower(v.get<std::string>()));
    }
    return out;
}

// Queried once per context. expires_at is compared with the time fixed at construction, so an
// appointment that lapses mid-request still counts. Anonymous callers get an empty list without a
// query.
const std::vector<std::string>& AccessContext::agentClients() const {
    if (!agentClients_) {
        agentClients_ = who_.userId.empty()
                            ? std::vector<std::string>{}
                            : column("SELECT client_id FROM client_agent_assignments WHERE agent_id = $1 AND "
                                     "revoked_at IS NULL AND (expires_at IS NULL OR expires_at > $2)",
                                     {who_.userId, now_});
    }
    return *agentClients_;
}

// nullopt means no restriction and an empty list means no books at all. The result is cached in
// readOwners_, whose outer optional marks whether it was computed yet.
std::optional<std::vector<std::string>> AccessContext::bookReadOwners() const {
    if (readOwners_) return *readOwners_;
    std::optional<std::vector<std::string>> result = std::vector<std::string>{};
    // The branch order matters: audit mode is tested before the admin role, so an administrator in
    // audit mode reads only the audited client.
    if (who_.service) {
        result = std::nullopt;
    } else if (who_.anonymous()) {
        // nothing
    } else if (who_.auditing()) {
        // The token says audit mode; the grant behind it must still be in force.
        auto ok = column("SELECT client_id FROM auditor_client_access WHERE auditor_id = $1 AND client_id = $2 "
                         "AND revoked_at IS NULL",
                         {who_.userId, who_.auditClientId()});
        // Without an active grant the list stays empty, and the caller reads no books, not even
        // its own.
        if (!ok.empty()) result->push_back(who_.auditClientId());
    } else if (isAdminRole(who_.role)) {
        result = std::nullopt;
    } else {
        // Outside audit mode, every signed-in caller reads its own books whatever its role.
        addUnique(*result, who_.userId);
        for (const auto& c : agentClients()) addUnique(*result, c);
        if (isFirmRole(who_.role)) {
            for (const auto& c : column("SELECT client_id FROM preparer_assignments WHERE preparer_id = $1 AND "
                                        "revoked_at IS NULL",
                                        {who_.userId}))
                addUnique(*result, c);
        }
        // Outside audit mode, an auditor reads every client it holds an unrevoked grant for.
        if (who_.role == "auditor") {
            for (const auto& c : column("SELECT client_id FROM auditor_client_access WHERE auditor_id = $1 AND "
                                        "revoked_at IS NULL",
                                        {who_.userId}))
                addUnique(*result, c);
        }
    }
    readOwners_ = result;
    return result;
}

std::vector<std::string> AccessContext::bookWriteOwners() const {
    if (writeOwners_) return *writeOwners_;
    std::vector<std::string> owners;
    // Empty for anonymous callers, the service, audit mode and auditors. Admins get nothing wider
    // here, so staff write another owner's books only through an agent appointment.
    if (!who_.anonymous() && !who_.service && !who_.auditing() && who_.role != "auditor") {
        addUnique(owners, who_.userId);
        for (const auto& c : agentClients()) addUnique(owners, c);
        // $1 is the frozen flag, and inList appends the owner placeholders after it. owners is
        // never empty here because the caller's own id was just added.
        Params p{true};
        std::string sql = "SELECT owner_id FROM client_roster WHERE frozen = $1 AND " + inList("owner_id", owners, p);
        auto frozen = column(sql, p);
        // A frozen owner is removed even when it is the caller itself.
        std::erase_if(owners, [&](const std::string& o) {
            return std::find(frozen.begin(), frozen.end(), o) != frozen.end();
        });
    }
    writeOwners_ = owners;
    return owners;
}

bool AccessContext::mayReadBooksOf(const std::string& ownerId) const {
    auto owners = bookReadOwners();
    if (!owners) return true;
    // The requested id is lower-cased, so an id that differs only in case still matches.
    return std::find(owners->begin(), owners->end(), lower(ownerId)) != owners->end();
}

void AccessContext::checkVerb(const TableInfo& t, Verb v) const {
    // Tested before the service shortcut, so even the service credentials cannot change the audit
    // trail.
    if (t.kind == TableKind::AuditTrail && v != Verb::Read)
        throw refused("The audit trail is read-only: nobody may change, remove or add its rows.");
    if (who_.service) return;
    if (who_.anonymous()) throw refused("permission denied for table " + t.name + ": sign in first");
    // Any signed-in caller passes for reads; rowFilter then decides which rows it sees.
    if (v == Verb::Read) return;
    if (who_.auditing()) throw refused("Audit mode is read-only: " + t.name + " cannot be changed.");
    const std::string& role = who_.role;
    bool allowed = false;
    switch (t.kind) {
        case TableKind::Books:
            allowed = role != "auditor";
            break;
        case TableKind::UserSessions:
            allowed = true;
            break;
        case TableKind::AccessLog:
            // Written by claim-session alone, with the address the server saw: a row a caller could add would
            // read to the practice as a real sign-in.
            allowed = false;
            break;
        case TableKind::AgentAssignments:
            // Only super_admin may update appointments, and inserts and deletes are refused to
            // every caller.
            allowed = v == Verb::Update && role == "super_admin";
            break;
        case TableKind::AuditorAccess:
        case TableKind::FirmClients:
        case TableKind::PreparerAssignments:
        case TableKind::AppSettings:
            allowed = isAdminRole(role);
            break;
        case TableKind::ComplianceFilings:
            // An auditor counts as a firm role but is excluded explicitly.
            allowed = isFirmRole(role) && role != "auditor";
            break;
        default:  // profiles, roster, consents, logs of the server functions: written with the service credentials
            allowed = false;
    }
    if (!allowed) throw refused("permission denied: " + role + " may not change " + t.name);
}

// An empty result means no restriction, and "1 = 0" means no rows.
std::string AccessContext::rowFilter(const TableInfo& t, Verb v, const std::string& qual, Params& params) const {
    if (who_.service) return {};
    if (who_.anonymous()) return "1 = 0";
    const std::string& role = who_.role;
    const bool admin = isAdminRole(role), firm = isFirmRole(role);
    const std::string me = who_.userId;
    switch (t.kind) {
        case TableKind::Books:
        case TableKind::AuditTrail: {
            if (v == Verb::Read) {
                auto owners = bookReadOwners();
                // A nullopt owner list (admins) means no condition, so every owner's books are
                // read.
                return owners ? inList(q(qual, "owner_id"), *owners, params) : std::string();
            }
            // Updates and deletes use the write owners, so frozen accounts and audited clients
            // match no row.
            return inList(q(qual, "owner_id"), bookWriteOwners(), params);
        }
        case TableKind::UserProfiles:
            // Staff read every profile; clients read, and everyone writes, only the row with their
            // own id.
            if (v == Verb::Read && firm) return {};
            return q(qual, "id") + " = " + ph(params, me);
        case TableKind::ClientRoster:
            if (v == Verb::Read && firm) return {};
            return q(qual, "owner_id") + " = " + ph(params, me);
        case TableKind::UserSessions:
            return q(qual, "user_id") + " = " + ph(params, me);
        case TableKind::AccessLog:
        case TableKind::GstinLookupLog:
            // Admins read every log row; everyone else reads, and any write is held to, their own
            // rows.
            if (v == Verb::Read && admin) return {};
            return q(qual, "user_id") + " = " + ph(params, me);
        case TableKind::AdminOnly:
            return admin ? std::string() : "1 = 0";
        case TableKind::AgentAssignments:
            if (admin) return {};
            return "(" + q(qual, "agent_id") + " = " + ph(params, me) + " OR " + q(qual, "client_id") + " = " +
                   ph(params, me) + ")";
        case TableKind::AgentConsent:
            if (admin) return {};
            return "(" + q(qual, "client_id") + " = " + ph(params, me) + " OR " + q(qual, "agent_id") + " = " +
                   ph(params, me) + ")";
        case TableKind::ConsentRecords:
            if (admin) return {};
            return q(qual, "uid") + " = " + ph(params, me);
        case TableKind::AuditorAccess:
            if (admin) return {};
            return q(qual, "auditor_id") + " = " + ph(params, me);
        case TableKind::PreparerAssignments:
            if (admin) return {};
            return "(" + q(qual, "preparer_id") + " = " + ph(params, me) + " OR " + q(qual, "client_id") + " = " +
                   ph(params, me) + ")";
        case TableKind::FirmClients:
            if (firm) return {};
            // A client reaches the master records whose e-mail matches its login
            // case-insensitively or that are linked to its user id.
            return "(lower(" + q(qual, "email") + ") = " + ph(params, who_.email) + " OR " + q(qual, "owner_uid") +
                   " = " + ph(params, me) + ")";
        case TableKind::ComplianceFilings: {
            if (firm) return {};
            // A client sees the filings filed under one of its own identifiers: its id, its e-mail, or the id
            // or code of its client master record.
            std::vector<std::string> ids{me, who_.email};
            Params p{who_.email, me};
            // This lookup runs directly on db_ with its own parameters; only its results are bound
            // into params for the returned condition.
            for (auto& r : db_.query("SELECT id, kova_code FROM firm_clients WHERE lower(email) = $1 OR owner_uid = $2",
                                     p)) {
                if (r["id"].is_string()) addUnique(ids, r["id"].get<std::string>());
                if (r["kova_code"].is_string()) addUnique(ids, r["kova_code"].get<std::string>());
            }
            return inList(q(qual, "client_id"), ids, params);
        }
        case TableKind::AppSettings:
            if (admin) return {};
            // Non-admins see only the settings rows not marked sensitive.
            return q(qual, "is_sensitive") + " = " + ph(params, false);
    }
    // Any table kind without a case here reaches no rows.
    return "1 = 0";
}

std::string AccessContext::ownerEmail(const std::string& ownerId) const {
    // The caller's own e-mail is taken from the identity; other owners are looked up in auth_users
    // first, then user_profiles, lower-cased. An empty string means none was found.
    if (ownerId == who_.userId && !who_.email.empty()) return who_.email;
    for (const char* sql : {"SELECT email FROM auth_users WHERE id = $1", "SELECT email FROM user_profiles WHERE id = $1"}) {
        auto r = db_.queryOne(sql, {ownerId});
        if (r && (*r)["email"].is_string() && !(*r)["email"].get<std::string>().empty())
            return lower((*r)["email"].get<std::string>());
    }
    return {};
}

void AccessContext::prepareNewRow(const TableInfo& t, json& row) const {
    if (who_.service) return;
    const std::string& oc = t.ownerColumn;
    switch (t.kind) {
        case TableKind::Books: {
            // A missing or null owner defaults to the caller; an explicit owner is stored
            // lower-cased.
            if (!hasValue(row, oc)) row[oc] = who_.userId;
            if (!row[oc].is_string()) throw refused("owner_id must be a user id");
            std::string owner = lower(row[oc].get<std::string>());
            row[oc] = owner;
            auto writers = bookWriteOwners();
            // An owner that is the caller or one of its agent clients can be missing from the
            // writers only because it is frozen, so it gets the frozen message; any other owner is
            // simply not allowed.
            if (std::find(writers.begin(), writers.end(), owner) == writers.end()) {
                if (owner == who_.userId || std::find(agentClients().begin(), agentClients().end(), owner) !=
                                                agentClients().end())
                    throw refused("This account is frozen (read-only): nothing can be saved to it.");
                throw refused("owner_id may only be your own account or a client you are the active agent of");
            }
            if (t.column("user_email")) {
                std::string key = hasValue(row, "user_email") && row["user_email"].is_string()
                                      ? row["user_email"].get<std::string>()
                                      : std::string();
                std::string email = ownerEmail(owner);
                bool ok = !email.empty() &&
                          (key == email || (key.size() > email.size() + 3 && key.compare(0, email.size(), email) == 0 &&
                                            key.compare(email.size(), 3, "::b") == 0 &&
                                            key.find("::", email.size() + 3) == std::string::npos));
                if (!ok)
                    throw refused("user_email must be the owner's login e-mail (optionally followed by \"::b\" and a "
                                  "business id)");
            }
            return;
        }
        case TableKind::UserSessions:
        case TableKind::AccessLog:
        case TableKind::GstinLookupLog:
        case TableKind::ConsentRecords: {
            // The owner column of personal log and session rows is always the caller; a
            // differently cased own id is normalised.
            if (!hasValue(row, oc)) row[oc] = who_.userId;
            if (!row[oc].is_string() || lower(row[oc].get<std::string>()) != who_.userId)
                throw refused(oc + " must be your own user id");
            row[oc] = who_.userId;
            return;
        }
        default:
            return;
    }
}

void AccessContext::checkUpdateValues(const TableInfo& t, const json& values) const {
    if (who_.service) return;
    const std::string& oc = t.ownerColumn;
    if (t.kind == TableKind::Books) {
        // With a document key column, neither the key nor the owner may appear in an update at
        // all, even unchanged. Without one, the owner may move only to another write owner.
        if (t.column("user_email") && (values.contains("user_email") || values.contains(oc)))
            throw refused("A document's key and owner cannot be changed.");
        if (values.contains(oc)) {
            auto writers = bookWriteOwners();
            if (!values[oc].is_string() ||
                std::find(writers.begin(), writers.end(), lower(values[oc].get<std::string>())) == writers.end())
                throw refused("owner_id may only be your own account or a client you are the active agent of");
        }
    } else if (t.kind == TableKind::UserSessions || t.kind == TableKind::AccessLog) {
        // The owner of a session or access-log row may be sent only as the caller's own id.
        if (values.contains(oc) && (!values[oc].is_string() || lower(values[oc].get<std::string>()) != who_.userId))
            throw refused(oc + " must be your own user id");
    }
}

}  // namespace kovira::cloud
