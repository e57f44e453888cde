/*
 * Checks one owner's hash chain of audit_trail rows, in id order, letting the database recompute
 * each hash with the engine's own expression. A row fails when its prev_hash is not the previous
 * row's stored row_hash ("" for the first) or its stored and recomputed hashes differ. No rows
 * reads as INTACT.
 */
#include "cloud/audit.hpp"

namespace kovira::cloud {

json auditChainStatus(CloudDb& db, const std::string& ownerId) {
    const std::string calc =
        db.engine() == Engine::Postgres ? auditHashPostgres("t") : auditHashSqlite("t");
    Rows rows = db.query("SELECT t.id, t.prev_hash, t.row_hash, " + calc +
                             " AS calc FROM audit_trail t WHERE t.owner_id = $1 ORDER BY t.id",
                         {ownerId});
    std::string expectedPrev;
    json firstBroken = nullptr;
    int64_t broken = 0;
    for (const auto& r : rows) {
        const json& stored = r["row_hash"];
        bool ok = r["prev_hash"].is_string() && r["prev_hash"].get<std::string>() == expectedPrev &&
                  stored.is_string() && r["calc"].is_string() && stored == r["calc"];
        if (!ok) {
            ++broken;
            if (firstBroken.is_null()) firstBroken = r["id"];
        }
        // Linking to the stored hash, not the recomputed one, means a row with edited content
        // alone counts once.
        expectedPrev = stored.is_string() ? stored.get<std::string>() : std::string();
    }
    json out = json::object();
    out["total_rows"] = static_cast<int64_t>(rows.size());
    out["status"] = broken == 0 ? "INTACT" : "BROKEN";
    out["first_broken"] = firstBroken;
    out["broken_rows"] = broken;
    return out;
}

}  // namespace kovira::cloud
