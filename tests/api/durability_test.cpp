// Two browsers writing the same books at once, a takeover of a busy session, and damaged store files, on the
// real server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_client.hpp"
#include "common/json.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using kovira::json;
using kovira::testing::runKovira;

namespace durability_test {

using Answer = kovira::testing::ApiAnswer;
using Browser = kovira::testing::TestBrowser;

std::string fileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs `a` and `b` on two threads released together; both finish before it returns.
void together(const std::function<void()>& a, const std::function<void()>& b) {
    std::latch go(2);
    std::thread ta([&] {
        go.arrive_and_wait();
        a();
    });
    go.arrive_and_wait();
    b();
    ta.join();
}

int64_t sqlInt(const fs::path& db, const std::string& text) {
    sqlite3* h = nullptr;
    sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* q = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(h, text.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
        v = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    sqlite3_close(h);
    return v;
}

// Garbage over one page of the file.
void scribble(const fs::path& db, int64_t page, int64_t pageSize) {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * pageSize);
    const std::string junk(static_cast<size_t>(pageSize), '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

class Durability : public ::testing::Test {
protected:
    fs::path data() const { return dir.path / "data"; }
    fs::path storeFile() const { return data() / "store.db"; }

    void start(std::map<std::string, std::string> env = {}) {
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        proc.start(data());
        for (const auto& [k, v] : env) unsetenv(k.c_str());
    }
    Browser browser() { return Browser(proc.port()); }
    // A started server and a browser signed in to a login that keeps books.
    Browser signedIn(bool addLogin = true) {
        if (addLogin) kovira::testing::addCloudLogin(data(), "owner@acme.in", "client");
        start();
        Browser a = browser();
        EXPECT_EQ(a.signIn("owner@acme.in").status, 200);
        return a;
    }

    // Two browsers of one login: the second took the books with "Force login here", and the first is not
    // told so before the test ends (the takeover check runs far apart), so both write.
    std::pair<Browser, Browser> twoBrowsersOfOneLogin() {
        kovira::testing::addCloudLogin(data(), "owner@acme.in", "client");
        start({{"KOVIRA_SESSION_POLL_MS", "600000"}});
        Browser a = browser(), b = browser();
        EXPECT_EQ(a.signIn("owner@acme.in").status, 200);
        EXPECT_EQ(b.signIn("owner@acme.in").status, 200);
        const Answer forced = b.post("session/claim", {{"force", true}});
        EXPECT_EQ(forced.body["claim"]["state"], "claimed") << forced.raw;
        return {std::move(a), std::move(b)};
    }

    // Saves the same number from both browsers at once, `pairs` times; then (with `post`) posts each saved
    // invoice from both at once. Every pair saves once and posts once.
    void raceSameBooks(Browser& a, Browser& b, int pairs, bool post) {
        std::vector<std::string> ids;
        for (int i = 0; i < pairs; ++i) {
            const std::string no = "RACE-" + std::to_string(i);
            Answer ra, rb;
            together([&] { ra = a.post("inv/save", kovira::testing::sampleInvoice(no, "Buyer A")); },
                     [&] { rb = b.post("inv/save", kovira::testing::sampleInvoice(no, "Buyer B")); });
            const int saved = (ra.status == 200) + (rb.status == 200);
            ASSERT_EQ(saved, 1) << no << "\n" << ra.raw << "\n" << rb.raw;
            const Answer& refused = ra.status == 200 ? rb : ra;
            EXPECT_EQ(refused.status, 409) << refused.raw;
            EXPECT_EQ(refused.code(), "number_clash") << refused.raw;
            ids.push_back((ra.status == 200 ? ra : rb).body["invoice"]["id"]);
        }
        const json list = a.post("inv/list", json::object()).body["invoices"];
        std::map<std::string, int> numbers;
        for (const auto& inv : list) ++numbers[inv.value("invNo", "")];
        EXPECT_EQ(numbers.size(), static_cast<size_t>(pairs)) << list;
        for (const auto& [no, n] : numbers) EXPECT_EQ(n, 1) << no;
        if (!post) return;
        for (const auto& id : ids) {
            Answer pa, pb;
            together([&] { pa = a.post("inv/post", {{"id", id}}); }, [&] { pb = b.post("inv/post", {{"id", id}}); });
            ASSERT_EQ(pa.status, 200) << pa.raw;
            ASSERT_EQ(pb.status, 200) << pb.raw;
            EXPECT_EQ(pa.body["journalId"], pb.body["journalId"]) << id;
        }
        // One posting per invoice in the books' log.
        const Answer log = a.post("acc/audit-log", json::object());
        ASSERT_EQ(log.status, 200) << log.raw;
        int posts = 0;
        for (const auto& e : log.body["events"]) posts += e.value("action", "") == "POST";
        EXPECT_EQ(posts, pairs);
    }

    kovira::testing::TempDir dir{"api-durability"};
    kovira::testing::ServerProcess proc;
};

TEST_F(Durability, SameNumberFromTwoBrowsersWithoutLoginsSavesOnce) {
    start();
    Browser a = browser(), b = browser();
    raceSameBooks(a, b, 30, false);  // without a login there are no books to post to
}

TEST_F(Durability, SameNumberFromTwoBrowsersOfOneLoginSavesOnceAndPostsOnce) {
    auto [a, b] = twoBrowsersOfOneLogin();
    raceSameBooks(a, b, 30, true);
}

// A session that keeps saving is still signed out once another browser takes its books.
TEST_F(Durability, TakeoverReachesASessionThatSavesBackToBack) {
    kovira::testing::addCloudLogin(data(), "owner@acme.in", "client");
    start({{"KOVIRA_SESSION_POLL_MS", "200"}});
    Browser first = browser();
    ASSERT_EQ(first.signIn("owner@acme.in").status, 200);

    // Two connections of the first browser keep its workspace busy without a pause.
    std::atomic<bool> stop{false}, refused{false};
    std::atomic<int> savedAfterTakeover{0};
    std::atomic<bool> takenOver{false};
    std::mutex refusalsMu;
    std::vector<json> refusals;
    auto saver = [&](int lane) {
        Browser same = browser();
        same.cookie = first.cookie;
        same.jar = first.jar;
        for (int i = 0; !stop && !refused; ++i) {
            const Answer r =
                same.post("inv/save", kovira::testing::sampleInvoice("B" + std::to_string(lane) + "-" + std::to_string(i)));
            if (r.status == 200 && takenOver) ++savedAfterTakeover;
            if (r.status == 401) {
                std::lock_guard lk(refusalsMu);
                refusals.push_back(r.body["error"]);
                refused = true;
            }
        }
    };
    std::thread s1(saver, 1), s2(saver, 2);
    Browser second = browser();
    ASSERT_EQ(second.signIn("owner@acme.in").status, 200);
    const Answer forced = second.post("session/claim", {{"force", true}});
    ASSERT_EQ(forced.body["claim"]["state"], "claimed") << forced.raw;
    takenOver = true;
    // Generous: the check is due after a fifth of a second.
    for (int i = 0; i < 600 && !refused; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    s1.join();
    s2.join();
    ASSERT_TRUE(refused) << savedAfterTakeover << " saves were accepted after the takeover";
    // The first refusal tells the page why (a later one of the other connection may find nobody signed in).
    bool told = false;
    for (const auto& e : refusals)
        told = told || (e.value("code", "") == "session_expired" &&
                        e.value("message", "").find("opened in another tab or on another device") != std::string::npos);
    EXPECT_TRUE(told) << json(refusals);
    EXPECT_TRUE(first.get("session").body["user"].is_null());
    EXPECT_EQ(second.post("inv/save", kovira::testing::sampleInvoice("AFTER-1")).status, 200);
}

// A store left with its write-ahead log (the server was killed) and then damaged is refused, and neither the
// file nor the log is touched: the newest committed data stays for a recovery.
TEST_F(Durability, DamagedStoreWithItsLogIsRefusedAndLeftByteIdentical) {
    // The first run's saves reach the file at its clean stop; the second run's stay in the log.
    for (int run = 0; run < 2; ++run) {
        start();
        Browser a = browser();
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(a.post("inv/save", kovira::testing::sampleInvoice("W" + std::to_string(run) + "-" +
                                                                         std::to_string(i))).status,
                      200);
        proc.kill(run == 0 ? SIGTERM : SIGKILL);
    }
    const fs::path wal = data() / "store.db-wal";
    ASSERT_TRUE(fs::exists(wal));
    ASSERT_GT(fs::file_size(wal), 0u);

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    const std::vector<Case> cases = {
        {"truncated to half", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
        {"truncated to a quarter", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 4); }},
    };
    // With a login the books of earlier versions are looked over before the store opens: that too must
    // leave a damaged file alone.
    kovira::testing::addCloudLogin(data(), "owner@acme.in", "client");
    const std::string db0 = fileBytes(storeFile()), wal0 = fileBytes(wal);
    for (const auto& c : cases) {
        {
            std::ofstream(storeFile(), std::ios::binary | std::ios::trunc) << db0;
            std::ofstream(wal, std::ios::binary | std::ios::trunc) << wal0;
        }
        c.damage(storeFile());
        const std::string db1 = fileBytes(storeFile());
        const auto r = runKovira({"serve", "--data", data().string(), "--port", "0"});
        EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("it is damaged"), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find("left untouched"), std::string::npos) << c.name;
        EXPECT_TRUE(fileBytes(storeFile()) == db1) << c.name << ": the store file changed";
        ASSERT_TRUE(fs::exists(wal)) << c.name << ": the log was deleted";
        EXPECT_TRUE(fileBytes(wal) == wal0) << c.name << ": the log changed";
    }
}

// Damage in the books' entries is found at start, not shown as empty books.
TEST_F(Durability, DamagedJournalTableIsRefusedAtStart) {
    Browser a = signedIn();
    for (int i = 0; i < 40; ++i) {
        const Answer s = a.post("inv/save", kovira::testing::sampleInvoice("J-" + std::to_string(i)));
        ASSERT_EQ(s.status, 200) << s.raw;
        ASSERT_EQ(a.post("inv/post", {{"id", s.body["invoice"]["id"]}}).status, 200);
    }
    proc.kill(SIGTERM);  // a clean stop: everything is in the file itself
    ASSERT_FALSE(fs::exists(data() / "store.db-wal"));

    for (const char* object : {"journal_entries", "journal_lines_ledger"}) {
        const fs::path copy = dir.path / (std::string(object) + ".db");
        fs::copy_file(storeFile(), copy, fs::copy_options::overwrite_existing);
        const int64_t root = sqlInt(copy, std::string("SELECT rootpage FROM sqlite_master WHERE name='") + object + "'");
        const int64_t pageSize = sqlInt(copy, "PRAGMA page_size");
        ASSERT_GT(root, 1) << object;
        scribble(copy, root, pageSize);
        const fs::path other = dir.path / (std::string(object) + "-data");
        fs::create_directories(other);
        fs::copy_file(copy, other / "store.db");
        const std::string before = fileBytes(other / "store.db");
        const auto r = runKovira({"serve", "--data", other.string(), "--port", "0"});
        EXPECT_EQ(r.exitCode, 1) << object << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("it is damaged"), std::string::npos) << object << "\n" << r.err;
        EXPECT_TRUE(fileBytes(other / "store.db") == before) << object;
    }
}

// A disk that takes no more is the server's, not the browser's: the answer says so, and nothing is stored.
TEST_F(Durability, FullDiskIsReportedAsTheServersDisk) {
    // No file of the server may grow past 2 MB (a signal that would end it is ignored, as on a full disk
    // the write simply fails).
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 2u << 20;
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    start();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);

    Browser a = browser();
    ASSERT_EQ(a.post("inv/save", kovira::testing::sampleInvoice("SMALL-1")).status, 200);
    json big = kovira::testing::sampleInvoice("BIG-1");
    for (int i = 0; i < 3000; ++i)
        big["rows"].push_back({{"desc", std::string(1000, 'x')}, {"hsn", "8471"}, {"qty", "1"}, {"rate", "1"}, {"gst", "18"}});
    const Answer full = a.post("inv/save", big);
    EXPECT_EQ(full.status, 507) << full.raw.substr(0, 400);
    EXPECT_EQ(full.code(), "storage_write_failed");
    EXPECT_EQ(full.message(),
              "Could not save - the server's disk is full or not writable. Your last change is NOT saved. Do not close "
              "this tab.");
    const json list = a.post("inv/list", json::object()).body["invoices"];
    ASSERT_EQ(list.size(), 1u) << list;
    EXPECT_EQ(list[0]["invNo"], "SMALL-1");
}

}  // namespace durability_test
