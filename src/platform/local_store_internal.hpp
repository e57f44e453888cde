#pragma once
// Shared by the files of the local store: the SQLite connection and the opening and creation of a store file.
#include <sqlite3.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/local_store.hpp"

namespace kovira::platform {

namespace store_file {

struct DbError : std::runtime_error {
    int code;
    DbError(int c, const std::string& m) : std::runtime_error(m), code(c) {}
};

// The refusals of a store file, each one sentence naming it.
StoreOpenError damaged(const std::filesystem::path& p);
StoreOpenError foreign(const std::filesystem::path& p);
StoreOpenError readOnly(const std::filesystem::path& p);
StoreOpenError inUse(const std::filesystem::path& p);
StoreOpenError cannotOpen(const std::filesystem::path& p, const std::string& why);
StoreOpenError cannotCreate(const std::filesystem::path& p, const std::string& why);

}  // namespace store_file

namespace detail {

struct Db {
    sqlite3* h = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> stmts;

    ~Db() {
        for (auto& [sql, st] : stmts) sqlite3_finalize(st);
        if (h) sqlite3_close_v2(h);
    }
    [[noreturn]] void fail(int rc) const {
        throw store_file::DbError(rc, h ? sqlite3_errmsg(h) : sqlite3_errstr(rc));
    }
    void exec(const char* sql) {
        const int rc = sqlite3_exec(h, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) fail(rc);
    }
    sqlite3_stmt* stmt(const char* sql) {
        auto it = stmts.find(sql);
        if (it != stmts.end()) return it->second;
        sqlite3_stmt* st = nullptr;
        const int rc = sqlite3_prepare_v2(h, sql, -1, &st, nullptr);
        if (rc != SQLITE_OK) fail(rc);
        stmts.emplace(sql, st);
        return st;
    }
    // Runs a cached statement that returns no rows, with text (and one optional integer) parameters.
    void run(const char* sql, std::initializer_list<std::string_view> texts, std::optional<int64_t> num = {},
             int numIndex = 0) {
        sqlite3_stmt* st = stmt(sql);
        int i = 1;
        for (auto t : texts) {
            if (i == numIndex) ++i;
            sqlite3_bind_text(st, i++, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        }
        if (num) sqlite3_bind_int64(st, numIndex, *num);
        const int rc = sqlite3_step(st);
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        if (rc != SQLITE_DONE) fail(rc);
    }
    // While a file is being checked it must not be written, and closing a connection in WAL mode would
    // otherwise checkpoint the log into the file (and delete the log) even when the file was refused.
    void checkpointOnClose(bool on) {
        if (h) sqlite3_db_config(h, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, nullptr);
    }
    int64_t intPragma(const char* sql) {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(h, sql, -1, &st, nullptr);
        if (rc != SQLITE_OK) fail(rc);
        rc = sqlite3_step(st);
        int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
        sqlite3_finalize(st);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(rc);
        return v;
    }
};

}  // namespace detail

namespace store_file {

// The write-ahead log beside a store file.
std::filesystem::path logOf(const std::filesystem::path& p);
// Opening a database in WAL mode creates its log when there is none; a refused file gets no such leftover.
void dropLogWeMade(const std::filesystem::path& p, bool hadLog);
// Opens an existing store file after checking, without writing anything, that it is ours and sound. The
// connection comes back unable to checkpoint on close: the caller allows it once it has read the file
// (checkpointOnClose), so a file refused on the way is left exactly as it was, its write-ahead log included.
std::unique_ptr<detail::Db> openExisting(const std::filesystem::path& p);
// Builds a new store beside the target and links it into place, so the target name never holds a
// half-made database and an existing file is never replaced.
void createStore(const std::filesystem::path& p);

}  // namespace store_file

}  // namespace kovira::platform
