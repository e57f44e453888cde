// Store files: checking that a file is a sound store of ours before anything touches it, and creating one.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "platform/local_store_internal.hpp"

namespace kovira::platform::store_file {

namespace fs = std::filesystem;
using detail::Db;

namespace {

// Stored in the database header so that a file of another program is never taken for ours.
constexpr uint32_t kApplicationId = 0x4B4F5653;  // "KOVS"
constexpr int kSchemaVersion = 1;

const char* const kSchema =
    "CREATE TABLE kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE lists(key TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE list_rows(key TEXT NOT NULL, id TEXT NOT NULL, pos INTEGER NOT NULL, rec TEXT NOT NULL,"
    " PRIMARY KEY(key, id)) WITHOUT ROWID;";

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

}  // namespace

StoreOpenError damaged(const fs::path& p) {
    return StoreOpenError("The local store " + quoted(p) +
                          " is not a KOVIRA store database (it is damaged or is another kind of file), so it "
                          "was left untouched.");
}

StoreOpenError foreign(const fs::path& p) {
    return StoreOpenError("The local store " + quoted(p) +
                          " is a database of another program or of a newer KOVIRA version, so it was left "
                          "untouched.");
}
StoreOpenError readOnly(const fs::path& p) {
    return StoreOpenError("The local store " + quoted(p) + " is read-only, so it was left untouched.");
}
StoreOpenError inUse(const fs::path& p) {
    return StoreOpenError("The local store " + quoted(p) +
                          " is in use by another KOVIRA process, so it was left untouched.");
}
StoreOpenError cannotOpen(const fs::path& p, const std::string& why) {
    return StoreOpenError("The local store " + quoted(p) + " cannot be opened (" + why + ").");
}
StoreOpenError cannotCreate(const fs::path& p, const std::string& why) {
    return StoreOpenError("The local store " + quoted(p) + " cannot be created (" + why + ").");
}

namespace {

uint32_t bigEndian32(const unsigned char* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

// Whether SQLite finds every page, table and index of the file sound (what a quick check covers).
bool soundFile(Db& db) {
    sqlite3_stmt* q = nullptr;
    int rc = sqlite3_prepare_v2(db.h, "PRAGMA quick_check", -1, &q, nullptr);
    if (rc != SQLITE_OK) db.fail(rc);
    bool ok = true;
    int rows = 0;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
        if (++rows > 1 || !t || std::strcmp(t, "ok") != 0) ok = false;
    }
    sqlite3_finalize(q);
    if (rc != SQLITE_DONE) db.fail(rc);
    return ok && rows == 1;
}

std::unique_ptr<Db> openChecked(const fs::path& p);

std::unique_ptr<Db> openChecked(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    if (ec) throw cannotOpen(p, ec.message());
    if (fs::is_directory(st)) throw cannotOpen(p, "it is a folder");
    constexpr auto anyWrite = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    if ((st.permissions() & anyWrite) == fs::perms::none) throw readOnly(p);

    // The database header, read directly: a file that is not a SQLite database with our application id is
    // never handed to SQLite, which could otherwise recover or roll back journals beside it.
    std::array<unsigned char, 100> header{};
    {
        std::ifstream in(p, std::ios::binary);
        if (!in) throw cannotOpen(p, std::strerror(errno));
        in.read(reinterpret_cast<char*>(header.data()), header.size());
        if (in.gcount() != static_cast<std::streamsize>(header.size())) throw damaged(p);
    }
    if (std::memcmp(header.data(), "SQLite format 3", 16) != 0) throw damaged(p);
    if (bigEndian32(header.data() + 68) != kApplicationId) throw foreign(p);

    auto db = std::make_unique<Db>();
    int rc = sqlite3_open_v2(p.c_str(), &db->h, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) throw cannotOpen(p, db->h ? sqlite3_errmsg(db->h) : sqlite3_errstr(rc));
    db->checkpointOnClose(false);
    if (sqlite3_db_readonly(db->h, "main") == 1) throw readOnly(p);
    sqlite3_busy_timeout(db->h, 250);
    sqlite3_extended_result_codes(db->h, 0);
    try {
        // Held for the life of the connection: a second process on the same store would work from a stale
        // memory mirror and overwrite this one's changes.
        db->exec("PRAGMA locking_mode=EXCLUSIVE");
        std::set<std::string> tables;
        {
            sqlite3_stmt* q = nullptr;
            rc = sqlite3_prepare_v2(db->h, "SELECT name FROM sqlite_master WHERE type='table'", -1, &q, nullptr);
            if (rc != SQLITE_OK) db->fail(rc);
            while ((rc = sqlite3_step(q)) == SQLITE_ROW)
                tables.insert(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
            sqlite3_finalize(q);
            if (rc != SQLITE_DONE) db->fail(rc);
        }
        if (db->intPragma("PRAGMA user_version") > kSchemaVersion) throw foreign(p);
        if (!tables.count("kv") || !tables.count("lists") || !tables.count("list_rows")) throw damaged(p);
        // Damage in a table read later (the books' entries) or in an index is found now, not shown as empty
        // books or written over afterwards.
        if (!soundFile(*db)) throw damaged(p);
        db->exec("PRAGMA journal_mode=WAL");
        db->exec("PRAGMA synchronous=FULL");
    } catch (const DbError& e) {
        if (e.code == SQLITE_BUSY || e.code == SQLITE_LOCKED) throw inUse(p);
        if (e.code == SQLITE_NOTADB || e.code == SQLITE_CORRUPT) throw damaged(p);
        if (e.code == SQLITE_READONLY) throw readOnly(p);
        throw cannotOpen(p, e.what());
    }
    return db;
}

void syncFolder(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

fs::path logOf(const fs::path& p) { return fs::path(p.string() + "-wal"); }

void dropLogWeMade(const fs::path& p, bool hadLog) {
    std::error_code ec;
    if (!hadLog && fs::exists(logOf(p), ec) && fs::file_size(logOf(p), ec) == 0) fs::remove(logOf(p), ec);
}

std::unique_ptr<Db> openExisting(const fs::path& p) {
    std::error_code ec;
    const bool hadLog = fs::exists(logOf(p), ec);
    try {
        return openChecked(p);
    } catch (...) {
        dropLogWeMade(p, hadLog);
        throw;
    }
}

void createStore(const fs::path& p) {
    std::error_code ec;
    const fs::path dir = p.parent_path();
    if (!dir.empty()) {
        fs::create_directories(dir, ec);
        if (ec) throw cannotCreate(p, ec.message());
    }
    fs::path tmp = p;
    tmp += ".new-" + std::to_string(::getpid());
    fs::remove(tmp, ec);
    {
        Db db;
        int rc = sqlite3_open_v2(tmp.c_str(), &db.h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        try {
            if (rc != SQLITE_OK) db.fail(rc);
            db.exec("PRAGMA synchronous=FULL");
            // Written in rollback-journal mode so the header (application id) is in the file itself
            // before the switch to WAL.
            db.exec("BEGIN");
            db.exec(kSchema);
            db.exec(("PRAGMA application_id=" + std::to_string(static_cast<int32_t>(kApplicationId))).c_str());
            db.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
            db.exec("COMMIT");
            db.exec("PRAGMA journal_mode=WAL");
        } catch (const DbError& e) {
            fs::remove(tmp, ec);
            throw cannotCreate(p, e.what());
        }
    }
    fs::create_hard_link(tmp, p, ec);
    if (ec && !fs::exists(p)) {
        ec.clear();
        fs::rename(tmp, p, ec);  // file systems without hard links
        if (ec) {
            fs::remove(tmp, ec);
            throw cannotCreate(p, ec.message());
        }
    }
    fs::remove(tmp, ec);
    syncFolder(dir);
}

}  // namespace kovira::platform::store_file
