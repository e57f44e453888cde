#pragma once
// The cloud schema: versioned migrations per engine, and a description of the tables the REST layer
// may reach (columns, types, keys), which is what the REST layer checks requests against.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/db.hpp"

namespace kovira::cloud {

// Applies every migration not yet recorded in `schema_migrations`, each in its own transaction, in order.
// Safe to call on every start and from several processes at once. Returns the schema version reached.
int migrate(CloudDb& db);
// Highest migration version this build knows.
int latestSchemaVersion();

enum class ColType { Text, Integer, Number, Boolean, Json, Timestamp, Uuid };

// Which access rule governs a table (cloud/access.hpp).
enum class TableKind {
    Books,                // a user's books: the document, its versions, the record tables
    AuditTrail,           // the hash-chained trail of journal changes and its view: read-only
    UserProfiles,
    ClientRoster,
    UserSessions,
    AccessLog,
    AdminOnly,            // admin_access_log
    AgentAssignments,
    AgentConsent,
    ConsentRecords,
    AuditorAccess,
    FirmClients,
    PreparerAssignments,
    ComplianceFilings,
    AppSettings,
    GstinLookupLog,
};

struct ColumnInfo {
    std::string name;
    ColType type = ColType::Text;
};

struct TableInfo {
    std::string name;
    std::vector<ColumnInfo> columns;
    // Columns of the conflict target for upserts (the table's natural unique key, else its primary key).
    std::vector<std::string> upsertKey;
    // The column that holds the owning user's id, if the table's rows belong to a user.
    std::string ownerColumn;
    // Columns the database sets; a caller's value for them is ignored on insert and update.
    std::vector<std::string> dbSetColumns;
    TableKind kind = TableKind::Books;

    const ColumnInfo* column(std::string_view col) const;
};

// Tables reachable through REST (a table missing here does not exist for REST callers).
const std::vector<TableInfo>& restTables();
const TableInfo* findRestTable(std::string_view name);
// The record tables ("rec_" + kind) in the order of the document's collections.
std::vector<std::string> recordTableNames();

}  // namespace kovira::cloud
