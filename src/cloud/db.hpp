#pragma once
// Storage engines of the cloud backend: SQLite (embedded default, `DATA/cloud.db`) and PostgreSQL (libpq).
//
// One `CloudDb` is one connection and is used by one thread at a time; `CloudDbPool` hands connections
// to concurrent request handlers. Statements are written once for both engines:
//  - placeholders are `$1`, `$2`, ... (PostgreSQL style); the SQLite engine binds them by number;
//  - every value is bound as a parameter, never spliced into the text;
//  - the dialect differences that remain (e.g. `ILIKE`) are asked of `engine()`.
//
// Values in and out are JSON:
//  - parameters: null, boolean, integer, floating number, string; an object or array is bound as its JSON
//    text (PostgreSQL casts it to json/jsonb by context, SQLite stores the text). A JSON column whose value may itself be a JSON string is bound as jsonText(value), so that it stays
//    JSON ("\"text\"") rather than plain text;
//  - rows: one JSON object per row, keys in column order. Integers and floats come back as numbers,
//    booleans as booleans, json/jsonb columns (declared `JSON_TEXT`/`BOOLEAN` in SQLite) as parsed JSON,
//    timestamps as ISO-8601 text in UTC ("2024-05-01T10:20:30.123Z", milliseconds), everything else as
//    text. SQLite keeps timestamps as that text, so a statement writing one binds canonicalTimestamp() or
//    timestampFromMs() of it (or leaves it to the column's default); text order is then time order.
//
// Failures throw `DbError` with a SQLSTATE-like code, the same on both engines for what callers act on:
//   "23505" unique violation, "23502" not null, "23503" foreign key, "23514" check,
//   "42501" refused by a rule of the database (e.g. the audit trail is read-only),
//   "40001" serialization failure / "55P03" database busy (both worth a retry),
//   "42P01" no such table, "42703" no such column, "42601" syntax error, "22P02" bad value text,
//   "08006" connection failure, "XX000" anything else.
// A trigger or function raises its own code on both engines (SQLite: RAISE(ABORT, 'CODE:message')).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.hpp"

namespace kovira::cloud {

class DbError : public std::runtime_error {
public:
    DbError(std::string code, const std::string& message, std::string detail = {})
        : std::runtime_error(message), code_(std::move(code)), detail_(std::move(detail)) {}
    const std::string& code() const { return code_; }      // SQLSTATE-like, five characters
    const std::string& detail() const { return detail_; }  // e.g. the key that clashed; may be empty
    bool isUniqueViolation() const { return code_ == "23505"; }
    bool isRetryable() const { return code_ == "40001" || code_ == "55P03" || code_ == "40P01"; }

private:
    std::string code_;
    std::string detail_;
};

enum class Engine { Sqlite, Postgres };

using Params = std::vector<json>;
using Rows = std::vector<json>;

// Binds `value` as the next parameter of a statement being built and answers its placeholder ("$3").
inline std::string bindParam(Params& params, json value) {
    params.push_back(std::move(value));
    return "$" + std::to_string(params.size());
}

class CloudDb {
public:
    virtual ~CloudDb() = default;
    CloudDb() = default;
    CloudDb(const CloudDb&) = delete;
    CloudDb& operator=(const CloudDb&) = delete;

    virtual Engine engine() const = 0;

    // One statement; returns the number of rows it changed.
    virtual int64_t exec(std::string_view sql, const Params& params = {}) = 0;
    // One statement that answers rows (SELECT, or INSERT/UPDATE/DELETE ... RETURNING).
    virtual Rows query(std::string_view sql, const Params& params = {}) = 0;
    // Several statements without parameters (schema scripts).
    virtual void execScript(std::string_view sql) = 0;

    // First row, if any.
    std::optional<json> queryOne(std::string_view sql, const Params& params = {}) {
        Rows r = query(sql, params);
        if (r.empty()) return std::nullopt;
        return std::move(r.front());
    }

    // Explicit transactions. Nesting is not supported: begin() inside a transaction throws.
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;  // no-op when no transaction is open
    virtual bool inTransaction() const = 0;

    // Who is making the changes on this connection: the e-mail the audit trail records as `actor_email`
    // for the journal changes that follow (until changed; the pool clears it when a lease ends).
    virtual void setActor(const std::string& email) = 0;

    // Runs `fn` in a transaction: commits when it returns, rolls back and rethrows when it throws.
    template <class Fn>
    auto transaction(Fn&& fn) -> decltype(fn()) {
        begin();
        try {
            if constexpr (std::is_void_v<decltype(fn())>) {
                fn();
                commit();
            } else {
                auto result = fn();
                commit();
                return result;
            }
        } catch (...) {
            rollback();
            throw;
        }
    }
};

// Canonical timestamp text of the cloud tables: "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC). Both engines store and
// answer this form, so that text comparison orders time on SQLite as it does on PostgreSQL.
// Accepts ISO-8601 dates and date-times with "T" or a space, optional fraction, and "Z" or a +HH:MM / +HHMM /
// +HH offset (a date alone is midnight UTC); nullopt when the text is not one.
std::optional<std::string> canonicalTimestamp(std::string_view text);
std::string timestampFromMs(int64_t unixMs);

// "sqlite:PATH" (or a plain file path) opens SQLite; "postgresql://..." / "postgres://..." opens PostgreSQL
// (libpq connection URL). Neither creates the schema: see `migrate()` in cloud/schema.hpp.
std::unique_ptr<CloudDb> openCloudDb(const std::string& url);
// SQLite file in WAL mode, created if missing (its folder too), foreign keys on, busy timeout 5 s.
std::unique_ptr<CloudDb> openSqlite(const std::filesystem::path& file);
// PostgreSQL connection (URL or key=value conninfo); session time zone UTC.
std::unique_ptr<CloudDb> openPostgres(const std::string& conninfo);

// A small pool of connections to one database. `lease()` blocks while all `maxSize` connections are out.
// The first connection runs the migrations (cloud/schema.hpp) when `migrate` is true.
class CloudDbPool {
public:
    explicit CloudDbPool(std::string url, size_t maxSize = 8, bool migrate = true);
    ~CloudDbPool();
    CloudDbPool(const CloudDbPool&) = delete;
    CloudDbPool& operator=(const CloudDbPool&) = delete;

    class Lease {
    public:
        Lease(CloudDbPool* pool, std::unique_ptr<CloudDb> db) : pool_(pool), db_(std::move(db)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        CloudDb& operator*() const { return *db_; }
        CloudDb* operator->() const { return db_.get(); }
        CloudDb& db() const { return *db_; }

    private:
        CloudDbPool* pool_;
        std::unique_ptr<CloudDb> db_;
    };

    Lease lease();
    const std::string& url() const { return url_; }
    Engine engine() const { return engine_; }

private:
    void giveBack(std::unique_ptr<CloudDb> db);

    std::string url_;
    size_t maxSize_;
    Engine engine_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<CloudDb>> idle_;
    size_t open_ = 0;
};

}  // namespace kovira::cloud
