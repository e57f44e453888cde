// SQLite engine of the cloud backend.
#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <system_error>

#include "cloud/db.hpp"
#include "common/hash.hpp"

namespace kovira::cloud {

namespace {

// Lowercases only ASCII letters, so declared types such as "JSON_TEXT" and "BOOLEAN" compare as
// "json_text" and "boolean".
std::string lowerAscii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "$1" placeholders become SQLite's numbered "?1"; quoted text and identifiers are left alone.
std::string numberedPlaceholders(std::string_view sql) {
    std::string out;
    out.reserve(sql.size());
    for (size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        // A quoted literal or identifier is copied whole, and a doubled quote inside it does not
        // end it; e.g. 'it''s $1' stays as written, $1 included.
        if (c == '\'' || c == '"') {
            size_t j = i + 1;
            while (j < sql.size()) {
                if (sql[j] == c) {
                    if (j + 1 < sql.size() && sql[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // With no closing quote, j reaches the end of the text and the rest is copied
            // unchanged.
            out.append(sql.substr(i, j + 1 - i));
            i = j;
        } else if (c == '$' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
            // Only the '$' is replaced and the digits are copied after it, so "$12" becomes "?12"
            // and keeps the same index.
            out.push_back('?');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

class SqliteDb final : public CloudDb {
public:
    explicit SqliteDb(const std::filesystem::path& file) : file_(file) {
        std::error_code ec;
        // Errors from create_directories are swallowed through ec; a folder that is still missing
        // then makes the open fail.
        if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
        // SQLITE_OPEN_NOMUTEX drops SQLite's per-connection locking, relying on each connection
        // being used by one thread at a time.
        int rc = sqlite3_open_v2(file.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
            // sqlite3_open_v2 can hand back a handle even when it fails, and that handle must
            // still be closed.
            sqlite3_close(db_);
            db_ = nullptr;
            throw DbError("08006", "The cloud database \"" + file.string() + "\" cannot be opened (" + msg + ").");
        }
        // Extended codes let mapError tell unique, primary-key, not-null, foreign-key and check
        // violations apart.
        sqlite3_extended_result_codes(db_, 1);
        // A locked database is retried for up to 5 s before SQLITE_BUSY, which mapError turns into
        // "55P03".
        sqlite3_busy_timeout(db_, 5000);
        // The functions are registered before any statement runs, so triggers that call them work
        // from the first statement on.
        registerFunctions();
        try {
            execScript(
                "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
                // LIKE is case-sensitive as in PostgreSQL; ILIKE is written with lower() on both sides.
                "PRAGMA case_sensitive_like=ON; PRAGMA trusted_schema=ON;");
        } catch (...) {
            // The destructor does not run when the constructor throws, so the handle is closed
            // here.
            sqlite3_close(db_);
            db_ = nullptr;
            throw;
        }
    }

    ~SqliteDb() override {
        // sqlite3_close_v2 defers the close while statements are still unfinalized instead of
        // failing.
        if (db_) sqlite3_close_v2(db_);
    }

    Engine engine() const override { return Engine::Sqlite; }

    int64_t exec(std::string_view sql, const Params& params) override {
        Stmt st = prepare(sql, params);
        int rc;
        // Rows are stepped through and discarded, so a statement with RETURNING still runs to the
        // end.
        while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) fail(rc, st.s);
        // sqlite3_changes64 counts rows changed by the last INSERT, UPDATE or DELETE; rows that
        // triggers change are not included.
        return sqlite3_changes64(db_);
    }

    Rows query(std::string_view sql, const Params& params) override {
        Stmt st = prepare(sql, params);
        Rows rows;
        int n = sqlite3_column_count(st.s);
        std::vector<std::string> names(n);
        std::vector<std::string> types(n);
        for (int c = 0; c < n; ++c) {
            names[c] = sqlite3_column_name(st.s, c);
            // The declared type is null for expressions; it decides later whether a value is read
            // as a boolean or as JSON.
            const char* t = sqlite3_column_decltype(st.s, c);
            types[c] = t ? lowerAscii(t) : "";
        }
        int rc;
        while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
            json row = json::object();
            for (int c = 0; c < n; ++c) row[names[c]] = columnValue(st.s, c, types[c]);
            rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) fail(rc, st.s);
        return rows;
    }

    void execScript(std::string_view sql) override {
        std::string text(sql);
        char* err = nullptr;
        // sqlite3_exec runs each statement in turn and allocates its error message, which must be
        // freed with sqlite3_free.
        int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            throw mapError(sqlite3_extended_errcode(db_), msg);
        }
    }

    void begin() override {
        if (inTx_) throw DbError("25001", "A transaction is already open on this connection.");
        // IMMEDIATE takes the write lock up front, so a transaction never fails half-way on lock upgrade.
        execScript("BEGIN IMMEDIATE");
        // inTx_ is set only after BEGIN succeeded, so a refused BEGIN leaves the flag false.
        inTx_ = true;
    }
    void commit() override {
        if (!inTx_) throw DbError("25P01", "No transaction is open on this connection.");
        try {
            execScript("COMMIT");
        } catch (...) {
            // A COMMIT that fails on a busy database leaves the transaction open (autocommit still
            // off), so inTx_ stays true and rollback() can end it.
            if (sqlite3_get_autocommit(db_)) inTx_ = false;
            throw;
        }
        inTx_ = false;
    }
    void rollback() override {
        if (!inTx_) return;
        inTx_ = false;
        // After some errors SQLite has already rolled back by itself, and a ROLLBACK then would
        // fail because no transaction is active.
        if (!sqlite3_get_autocommit(db_)) execScript("ROLLBACK");
    }
    bool inTransaction() const override { return inTx_; }

    // The actor is kept in memory and is read only by kovira_actor() in statements on this
    // connection.
    void setActor(const std::string& email) override { actor_ = email; }

private:
    // Move-only owner of a prepared statement; every path out of exec() and query() finalizes it.
    struct Stmt {
        sqlite3_stmt* s = nullptr;
        Stmt() = default;
        Stmt(const Stmt&) = delete;
        Stmt(Stmt&& o) noexcept : s(o.s) { o.s = nullptr; }
        ~Stmt() {
            if (s) sqlite3_finalize(s);
        }
    };

    Stmt prepare(std::string_view sql, const Params& params) {
        std::string text = numberedPlaceholders(sql);
        Stmt st;
        const char* tail = nullptr;
        // Only the first statement of the text is prepared; whatever follows it in tail is not
        // run.
        int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &st.s, &tail);
        if (rc != SQLITE_OK) throw mapError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
        // Text holding only whitespace or comments prepares to a null statement.
        if (!st.s) throw DbError("42601", "The statement is empty.");
        // The count is the highest index used, e.g. "?1 ... ?3" gives 3; parameters beyond it are
        // not bound.
        int expected = sqlite3_bind_parameter_count(st.s);
        if (expected > static_cast<int>(params.size()))
            throw DbError("08P01", "The statement expects " + std::to_string(expected) + " parameters, " +
                                       std::to_string(params.size()) + " given.");
        for (int i = 0; i < expected; ++i) bindValue(st.s, i + 1, params[static_cast<size_t>(i)]);
        return st;
    }

    void bindValue(sqlite3_stmt* s, int idx, const json& v) {
        int rc;
        if (v.is_null()) {
            rc = sqlite3_bind_null(s, idx);
        } else if (v.is_boolean()) {
            rc = sqlite3_bind_int(s, idx, v.get<bool>() ? 1 : 0);
        } else if (v.is_number_integer()) {
            // A uint64 above INT64_MAX does not fit SQLite's 64-bit integer, so it is rounded to a
            // double.
            rc = v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                     ? sqlite3_bind_double(s, idx, v.get<double>())
                     : sqlite3_bind_int64(s, idx, v.get<int64_t>());
        } else if (v.is_number()) {
            rc = sqlite3_bind_double(s, idx, v.get<double>());
        } else if (v.is_string()) {
            const auto& str = v.get_ref<const std::string&>();
            // SQLITE_TRANSIENT makes SQLite copy the bytes, which is required below where text is
            // destroyed before the statement runs.
            rc = sqlite3_bind_text64(s, idx, str.data(), str.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            std::string text = jsonText(v);
            rc = sqlite3_bind_text64(s, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) throw mapError(rc, sqlite3_errmsg(db_));
    }

    static json columnValue(sqlite3_stmt* s, int c, const std::string& decl) {
        // Dispatches on the type stored in this row's value rather than on the declaration, since
        // a SQLite column can hold any type.
        switch (sqlite3_column_type(s, c)) {
            case SQLITE_NULL:
                return nullptr;
            case SQLITE_INTEGER: {
                int64_t v = sqlite3_column_int64(s, c);
                // BOOLEAN columns store 0 and 1; only those come back as booleans.
                if (decl == "boolean") return v != 0;
                return v;
            }
            case SQLITE_FLOAT:
                return sqlite3_column_double(s, c);
            case SQLITE_BLOB: {
                auto* p = static_cast<const char*>(sqlite3_column_blob(s, c));
                // A blob is answered as the text hexEncode makes of its bytes; a zero-length blob
                // gives a null pointer, read here as empty.
                return hexEncode(std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, c))));
            }
            default: {
                std::string text(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                                 static_cast<size_t>(sqlite3_column_bytes(s, c)));
                // A declared type starting with "json" (e.g. "json_text") is parsed; text that is
                // not JSON comes back as plain text.
                if (startsWith(decl, "json")) {
                    try {
                        return json::parse(text);
                    } catch (const json::parse_error&) {
                        return text;
                    }
                }
                return text;
            }
        }
    }

    [[noreturn]] void fail(int rc, sqlite3_stmt* s) {
        (void)s;
        // The message comes from the connection, so the statement itself is not needed.
        throw mapError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
    }

    // Gives SQLite's constraint messages the shape PostgreSQL uses, naming the unique index, so that callers
    // and clients see the same error from both engines.
    DbError uniqueError(const std::string& msg, bool primary) {
        static const std::string kPrefix = "UNIQUE constraint failed: ";
        // For "UNIQUE constraint failed: users.email", rest is "users.email", giving table "users"
        // and columns ["email"].
        std::string rest = startsWith(msg, kPrefix) ? msg.substr(kPrefix.size()) : msg;
        std::string index;
        std::vector<std::string> cols;
        std::string table;
        if (startsWith(rest, "index '")) {
            // For "index 'name'" the name between the quotes is taken and no columns are known, so
            // detail stays empty.
            index = rest.substr(7, rest.find('\'', 7) - 7);
        } else {
            size_t pos = 0;
            while (pos < rest.size()) {
                size_t comma = rest.find(", ", pos);
                std::string item = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                size_t dot = item.find('.');
                if (dot != std::string::npos) {
                    table = item.substr(0, dot);
                    cols.push_back(item.substr(dot + 1));
                }
                if (comma == std::string::npos) break;
                pos = comma + 2;
            }
            // A primary key is named "TABLE_pkey" as in PostgreSQL; otherwise the unique index
            // with exactly these columns, in order, is looked up.
            index = primary ? table + "_pkey" : findUniqueIndex(table, cols);
            // With no index found, "users.email" is named "users_email_key".
            if (index.empty()) index = table + "_" + (cols.empty() ? std::string("key") : cols.front()) + "_key";
        }
        std::string detail;
        if (!cols.empty()) {
            detail = "Key (";
            for (size_t i = 0; i < cols.size(); ++i) detail += (i ? ", " : "") + cols[i];
            detail += ") already exists.";
        }
        return DbError("23505", "duplicate key value violates unique constraint \"" + index + "\"", detail);
    }

    std::string findUniqueIndex(const std::string& table, const std::vector<std::string>& cols) {
        try {
            // Runs while another statement's error is being built; any failure of this lookup is
            // swallowed so the original violation is still the one reported.
            for (auto& idx : query("SELECT name FROM pragma_index_list($1) WHERE \"unique\" = 1", {table})) {
                std::string name = idx["name"].get<std::string>();
                std::vector<std::string> have;
                for (auto& c : query("SELECT name FROM pragma_index_info($1) ORDER BY seqno", {name}))
                    have.push_back(c["name"].is_string() ? c["name"].get<std::string>() : "");
                if (have == cols) return name;
            }
        } catch (...) {
        }
        return {};
    }

    DbError mapError(int ext, const std::string& msg) {
        // Triggers and functions of the schema raise "CODE:message".
        if (msg.size() > 6 && msg[5] == ':') {
            // E.g. "42501:the audit trail is read-only" becomes code "42501" with the text after
            // the colon as its message.
            bool code = true;
            for (int i = 0; i < 5; ++i) code = code && (std::isalnum(static_cast<unsigned char>(msg[i])) != 0);
            if (code) return DbError(msg.substr(0, 5), msg.substr(6));
        }
        // The full extended code is needed here; the switch below sees only the primary code.
        switch (ext) {
            case SQLITE_CONSTRAINT_UNIQUE:
                return uniqueError(msg, false);
            case SQLITE_CONSTRAINT_PRIMARYKEY:
                return uniqueError(msg, true);
            case SQLITE_CONSTRAINT_NOTNULL:
                return DbError("23502", "null value violates not-null constraint (" + msg + ")");
            case SQLITE_CONSTRAINT_FOREIGNKEY:
                return DbError("23503", "insert or update violates foreign key constraint (" + msg + ")");
            case SQLITE_CONSTRAINT_CHECK:
                return DbError("23514", "new row violates check constraint (" + msg + ")");
            default:
                break;
        }
        // The low byte is the primary result code; a constraint failure of any other kind, such as
        // a RAISE without a code, becomes "P0001".
        switch (ext & 0xff) {
            case SQLITE_BUSY:
            case SQLITE_LOCKED:
                return DbError("55P03", msg);
            case SQLITE_CONSTRAINT:
                return DbError("P0001", msg);
            case SQLITE_CANTOPEN:
            case SQLITE_NOTADB:
            case SQLITE_CORRUPT:
            case SQLITE_IOERR:
            case SQLITE_FULL:
            case SQLITE_READONLY:
                return DbError("08006", msg);
            case SQLITE_RANGE:
            case SQLITE_MISMATCH:
                return DbError("22P02", msg);
            default:
                break;
        }
        // The rest share generic error codes, so they are told apart by the text of the message.
        if (startsWith(msg, "no such table")) return DbError("42P01", msg);
        if (startsWith(msg, "no such column")) return DbError("42703", msg);
        if (msg.find("syntax error") != std::string::npos) return DbError("42601", msg);
        if (startsWith(msg, "malformed JSON")) return DbError("22P02", msg);
        if (msg.find("ON CONFLICT clause does not match") != std::string::npos)
            return DbError("42P10", "there is no unique or exclusion constraint matching the ON CONFLICT specification");
        return DbError("XX000", msg);
    }

    // SQL functions the schema's triggers rely on; they live on every connection this engine opens.
    void registerFunctions() {
        // SQLITE_INNOCUOUS lets triggers and views call these functions; only sha256 is
        // deterministic, since the others read per-connection state.
        const int flags = SQLITE_UTF8 | SQLITE_INNOCUOUS;
        sqlite3_create_function_v2(
            db_, "sha256", 1, flags | SQLITE_DETERMINISTIC, nullptr,
            [](sqlite3_context* ctx, int, sqlite3_value** argv) {
                // NULL in gives NULL out.
                if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
                    sqlite3_result_null(ctx);
                    return;
                }
                auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
                // The length is read after sqlite3_value_text, which converts a non-text value to
                // text first.
                std::string hex = sha256Hex(std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
                sqlite3_result_text(ctx, hex.c_str(), static_cast<int>(hex.size()), SQLITE_TRANSIENT);
            },
            nullptr, nullptr, nullptr);
        // this is the function's user data, so each connection's triggers see that connection's
        // own actor and gate.
        sqlite3_create_function_v2(
            db_, "kovira_actor", 0, flags, this,
            [](sqlite3_context* ctx, int, sqlite3_value**) {
                auto* self = static_cast<SqliteDb*>(sqlite3_user_data(ctx));
                // An empty actor is answered as SQL NULL.
                if (self->actor_.empty())
                    sqlite3_result_null(ctx);
                else
                    sqlite3_result_text(ctx, self->actor_.c_str(), static_cast<int>(self->actor_.size()),
                                        SQLITE_TRANSIENT);
            },
            nullptr, nullptr, nullptr);
        // The journal trigger opens the gate right before it writes its trail row, and the trail's insert
        // guard takes it: a trail row inserted any other way is refused.
        sqlite3_create_function_v2(
            db_, "kovira_trail_open", 0, flags, this,
            [](sqlite3_context* ctx, int, sqlite3_value**) {
                static_cast<SqliteDb*>(sqlite3_user_data(ctx))->trailGate_ = true;
                sqlite3_result_int(ctx, 1);
            },
            nullptr, nullptr, nullptr);
        sqlite3_create_function_v2(
            db_, "kovira_trail_take", 0, flags, this,
            [](sqlite3_context* ctx, int, sqlite3_value**) {
                auto* self = static_cast<SqliteDb*>(sqlite3_user_data(ctx));
                // The gate answers 1 once and is then closed, so each kovira_trail_open admits a
                // single trail insert.
                sqlite3_result_int(ctx, self->trailGate_ ? 1 : 0);
                self->trailGate_ = false;
            },
            nullptr, nullptr, nullptr);
    }

    std::filesystem::path file_;
    sqlite3* db_ = nullptr;
    bool inTx_ = false;
    // Set by kovira_trail_open and cleared by kovira_trail_take; it lives on this connection only.
    bool trailGate_ = false;
    std::string actor_;
};

}  // namespace

std::unique_ptr<CloudDb> openSqlite(const std::filesystem::path& file) { return std::make_unique<SqliteDb>(file); }

}  // namespace kovira::cloud
