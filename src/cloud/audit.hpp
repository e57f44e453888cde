#pragma once
// The audit trail of the books: rows written by the database's trigger on rec_journals, hash-chained per
// owner (each row's `prev_hash` is the previous row's `row_hash`, the first row's is "").
#include <string>

#include "cloud/db.hpp"

namespace kovira::cloud {

// SQL expression recomputing a trail row's hash from its stored columns, `alias` naming the row.
std::string auditHashSqlite(const std::string& alias);
std::string auditHashPostgres(const std::string& alias);

// Walks one owner's chain: {"total_rows", "status": "INTACT" | "BROKEN", "first_broken": id or null,
// "broken_rows"}. A row is broken when its hash does not match its content or its `prev_hash` does not
// match the row before it.
json auditChainStatus(CloudDb& db, const std::string& ownerId);

}  // namespace kovira::cloud
