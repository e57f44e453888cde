// PostgreSQL engine of the cloud backend (libpq, text protocol).
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>

#include "cloud/db.hpp"

namespace kovira::cloud {

namespace {

// Type oids of the built-in types the engine converts (pg_type.h).
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701,
              kNumeric = 1700, kJson = 114, kJsonb = 3802, kTimestamp = 1114, kTimestamptz = 1184;

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// "2024-05-01 10:20:30.123456+00" (session time zone UTC, ISO DateStyle) -> "2024-05-01T10:20:30.123Z".
std::string isoFromPg(const std::string& text) {
    // The special values "infinity" and "-infinity" are answered as the same text and never reach
    // canonicalTimestamp.
    if (text == "infinity" || text == "-infinity") return text;
    // Text that canonicalTimestamp cannot read falls through and is answered unchanged.
    if (auto c = canonicalTimestamp(text)) return *c;
    return text;
}

class PostgresDb final : public CloudDb {
public:
    explicit PostgresDb(const std::string& conninfo) {
        conn_ = PQconnectdb(conninfo.c_str());
        // A null connection means libpq could not allocate one, so the message falls back to "out
        // of memory".
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            std::string msg = conn_ ? PQerrorMessage(conn_) : "out of memory";
            while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
            // Frees the failed connection before throwing; a constructor that throws never runs
            // the destructor.
            if (conn_) PQfinish(conn_);
            conn_ = nullptr;
            throw DbError("08006", "The cloud database cannot be reached (" + msg + ").");
        }
        // Installs a notice processor that drops every server notice, so libpq does not print
        // them.
        PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
        // Sets the session to UTC and ISO dates so that timestamp columns come back in the form
        // isoFromPg reads; check() repeats this after a reconnect.
        execScript("SET TIME ZONE 'UTC'; SET DateStyle = 'ISO, YMD'; SET client_min_messages = warning;");
    }
    ~PostgresDb() override {
        if (conn_) PQfinish(conn_);
    }

    Engine engine() const override { return Engine::Postgres; }

    int64_t exec(std::string_view sql, const Params& params) override {
        Result r = run(sql, params);
        // PQcmdTuples answers an empty string for commands that report no row count, such as SET,
        // so those answer 0.
        const char* n = PQcmdTuples(r.get());
        return (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
    }

    Rows query(std::string_view sql, const Params& params) override {
        Result r = run(sql, params);
        Rows rows;
        int nf = PQnfields(r.get());
        int nt = PQntuples(r.get());
        // Column names and type oids are read once and reused for every row; a repeated column
        // name leaves only its last value in the row object.
        std::vector<std::string> names(nf);
        std::vector<Oid> types(nf);
        for (int c = 0; c < nf; ++c) {
            names[c] = PQfname(r.get(), c);
            types[c] = PQftype(r.get(), c);
        }
        rows.reserve(nt);
        for (int t = 0; t < nt; ++t) {
            json row = json::object();
            for (int c = 0; c < nf; ++c) {
                // PQgetvalue answers "" both for NULL and for empty text, so NULL must be asked
                // separately.
                if (PQgetisnull(r.get(), t, c)) {
                    row[names[c]] = nullptr;
                    continue;
                }
                std::string v(PQgetvalue(r.get(), t, c), static_cast<size_t>(PQgetlength(r.get(), t, c)));
                row[names[c]] = convert(types[c], v);
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    void execScript(std::string_view sql) override {
        std::string text(sql);
        // PQexec without parameters accepts several statements separated by semicolons, which is
        // why scripts go through here rather than run().
        Result r(PQexec(conn_, text.c_str()));
        check(r);
    }

    void begin() override {
        if (inTx_) throw DbError("25001", "A transaction is already open on this connection.");
        execScript("BEGIN");
        inTx_ = true;
    }
    void commit() override {
        if (!inTx_) throw DbError("25P01", "No transaction is open on this connection.");
        // inTx_ is cleared before COMMIT is sent, so the connection counts as outside a
        // transaction even when COMMIT throws.
        inTx_ = false;
        // COMMIT of a transaction that failed earlier answers "ROLLBACK" instead of an error.
        Result r(PQexec(conn_, "COMMIT"));
        check(r);
        // A failed transaction's COMMIT has status COMMAND_OK and passes check(), so only its tag
        // shows that nothing was committed.
        const char* tag = PQcmdStatus(r.get());
        if (tag && std::string(tag) == "ROLLBACK")
            throw DbError("40000", "The transaction was rolled back because an earlier statement failed.");
    }
    void rollback() override {
        if (!inTx_) return;
        inTx_ = false;
        Result r(PQexec(conn_, "ROLLBACK"));
        check(r);
    }
    bool inTransaction() const override { return inTx_; }

    void setActor(const std::string& email) override {
        // With is_local false the setting lasts for the session, across transactions, until it is
        // set again.
        exec("SELECT set_config('kovira.actor', $1, false)", {email});
    }

private:
    Result run(std::string_view sql, const Params& params) {
        std::string text(sql);
        // values owns each parameter's text and ptrs points into it; values is never resized
        // afterwards, so the pointers stay valid for PQexecParams.
        std::vector<std::string> values(params.size());
        std::vector<const char*> ptrs(params.size());
        for (size_t i = 0; i < params.size(); ++i) {
            const json& v = params[i];
            if (v.is_null()) {
                // A null pointer is how libpq receives SQL NULL.
                ptrs[i] = nullptr;
                continue;
            }
            if (v.is_boolean())
                values[i] = v.get<bool>() ? "true" : "false";
            else if (v.is_string())
                values[i] = v.get_ref<const std::string&>();
            else
                values[i] = jsonText(v);  // numbers as JavaScript writes them; objects and arrays as JSON text
            ptrs[i] = values[i].c_str();
        }
        // Null type oids let the server infer each parameter's type from its context; null formats
        // and result format 0 mean text in and text out.
        Result r(PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr, ptrs.data(), nullptr,
                              nullptr, 0));
        check(r);
        return r;
    }

    void check(const Result& r) {
        // libpq answers a null result when it gets no reply at all, so this counts as a connection
        // failure.
        if (!r) throw DbError("08006", lastConnError("the database did not answer"));
        auto st = PQresultStatus(r.get());
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return;
        const char* code = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        const char* primary = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
        const char* detail = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_DETAIL);
        if (PQstatus(conn_) == CONNECTION_BAD) {
            inTx_ = false;
            // The open transaction died with the old connection, hence inTx_ is cleared; PQreset
            // blocks while it reconnects.
            PQreset(conn_);  // the next statement gets a fresh connection if the server is back
            if (PQstatus(conn_) == CONNECTION_OK)
                execScript("SET TIME ZONE 'UTC'; SET DateStyle = 'ISO, YMD'; SET client_min_messages = warning;");
            throw DbError("08006", primary ? primary : lastConnError("the connection was lost"));
        }
        throw DbError(code ? code : "XX000", primary ? primary : PQresultErrorMessage(r.get()),
                      detail ? detail : "");
    }

    std::string lastConnError(const char* fallback) {
        std::string msg = conn_ ? PQerrorMessage(conn_) : "";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
        return msg.empty() ? fallback : msg;
    }

    // With the text protocol every value arrives as text; this converts it by type oid, and types
    // without a case here (text, uuid, date, ...) stay strings.
    static json convert(Oid type, const std::string& v) {
        switch (type) {
            case kBool:
                // PostgreSQL writes booleans as "t" or "f".
                return v == "t";
            case kInt2:
            case kInt4:
            case kInt8:
            case kOid:
                return static_cast<int64_t>(std::strtoll(v.c_str(), nullptr, 10));
            case kFloat4:
            case kFloat8:
            case kNumeric:
                // JSON has no NaN, so it becomes null; numeric values beyond double precision lose
                // digits.
                if (v == "NaN") return nullptr;
                return std::strtod(v.c_str(), nullptr);
            case kJson:
            case kJsonb:
                try {
                    return json::parse(v);
                } catch (const json::parse_error&) {
                    // Text that does not parse as JSON is answered as the raw string.
                    return v;
                }
            case kTimestamp:
            case kTimestamptz:
                return isoFromPg(v);
            default:
                return v;
        }
    }

    PGconn* conn_ = nullptr;
    bool inTx_ = false;
};

}  // namespace

std::unique_ptr<CloudDb> openPostgres(const std::string& conninfo) { return std::make_unique<PostgresDb>(conninfo); }

}  // namespace kovira::cloud
