// Cloud history and backups, the pure parts: file names, the history rows, backup validation and preview,
// restore plans of snapshots and backup files, the dump's scope and the inspection of the local store.
#include <gtest/gtest.h>

#include "platform/history.hpp"

namespace kovira::testing {
namespace {

using platform::history::KeyWrite;
namespace history = platform::history;

// "key:kind:size" of each write, in order (size: list length, else 0).
std::vector<std::string> writesOf(const history::RestorePlan& p) {
    std::vector<std::string> out;
    for (const auto& w : p.writes) {
        // Any kind other than List, Profile or Text is shown as "value". Only list writes report a
        // size, which is the length of the JSON array.
        const char* kind = w.kind == KeyWrite::Kind::List      ? "list"
                           : w.kind == KeyWrite::Kind::Profile ? "profile"
                           : w.kind == KeyWrite::Kind::Text    ? "text"
                                                               : "value";
        out.push_back(w.key + ":" + kind + ":" + std::to_string(w.kind == KeyWrite::Kind::List ? w.value.size() : 0));
    }
    return out;
}

// Builds n rows with ids "R1" to "Rn"; n of 0 gives an empty array.
json items(int n) {
    json a = json::array();
    for (int i = 1; i <= n; ++i) a.push_back({{"id", "R" + std::to_string(i)}});
    return a;
}

TEST(HistoryFileNames, AsTheUserSavesThem) {
    EXPECT_EQ(history::backupFileName("ravi.k+test@shop.in", "2026-04-05"),
              "kovira_backup_ravi_k_test_shop_in_2026-04-05.json");
    // One "_" per UTF-16 unit: "ë" is one, an emoji beyond the BMP two.
    EXPECT_EQ(history::backupFileName("zoë😀@x.in", "2026-01-02"), "kovira_backup_zo____x_in_2026-01-02.json");
    // In the safety backup name, the timestamp's ":" and "." become "-". The dump name keeps only
    // the date, hour and minute, joined by "-".
    EXPECT_EQ(history::safetyBackupFileName(7, "2026-04-05T10:20:30.123Z"),
              "kovira_pre_restore_v7_2026-04-05T10-20-30-123Z.json");
    EXPECT_EQ(history::dumpFileName("2026-04-05T10:20:30.123Z"), "kovira_localstorage_dump_2026-04-05-10-20.json");
}

TEST(HistoryRows, NewestFirstWithSizeAndSummedNotes) {
    const json versions = json::parse(R"([
        {"version_no": 3, "synced_at": "2026-04-01T10:00:00Z", "synced_by": "a@b.in", "size_bytes": 2048,
         "counts": {"invoices": 4, "pibills": 1, "cnotes": 2, "dnotes": 3, "parties": 5, "journals": 6, "stockItems": 7}},
        {"version_no": 9, "synced_at": "2026-04-02T10:00:00Z", "synced_by": "a@b.in", "size_bytes": 1500, "counts": {}},
        {"version_no": null}
    ])");
    const json rows = history::historyRows(versions);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["label"], "v9");
    EXPECT_EQ(rows[0]["latest"], true);
    EXPECT_EQ(rows[0]["size"], "1.5 KB");
    EXPECT_EQ(rows[1]["label"], "v3");
    EXPECT_EQ(rows[1]["latest"], false);
    EXPECT_EQ(rows[1]["size"], "2.0 KB");
    EXPECT_EQ(rows[1]["counts"], json::parse(R"({"invoices":4,"pibills":1,"notes":5,"parties":5,"journals":6,"stockItems":7})"));
    EXPECT_EQ(history::sizeKb(0), "0.0 KB");
}

// A text is accepted only as a JSON object holding exportedAt or invoices. Parse errors carry line
// and column, and an empty text is refused with the same prefix.
TEST(HistoryBackupFile, RefusedWithItsReason) {
    struct Case {
        std::string text;
        std::string contains;  // "" when accepted
    };
    for (const Case& c : std::vector<Case>{
             {R"({"invoices":[{"id":"A"}]})", ""},
             {R"({"exportedAt":"2026-04-05T10:00:00.000Z"})", ""},
             {R"({"foo":1})", "❌ Invalid backup file: no exportedAt or invoices"},
             {R"([1,2])", "❌ Invalid backup file: the file does not hold a JSON object"},
             {"{bad", "❌ Invalid backup file: parse error at line 1, column 2"},
             {"", "❌ Invalid backup file: "},
         }) {
        auto parsed = history::parseBackup(c.text);
        if (c.contains.empty()) {
            EXPECT_TRUE(parsed.doc.has_value()) << c.text << ": " << parsed.error;
        } else {
            EXPECT_FALSE(parsed.doc.has_value()) << c.text;
            // rfind(prefix, 0) == 0 checks that the error begins with the expected text; any
            // parser wording after it is not compared.
            EXPECT_EQ(parsed.error.rfind(c.contains, 0), 0u) << parsed.error;
        }
    }
}

// snapshotPlan maps snapshot sections to store keys, for example parties to party_master and
// stockItems to stk_items. A section given as JSON text is parsed first, so stockItems yields one
// row. The entries under "x" become a profile, a value and a text write, while recurringList and
// inv_seq produce no write here.
TEST(HistoryRestorePlan, SnapshotWritesOnlyListsThatAreLists) {
    const json doc = {{"invoices", {{"id", "INV-1"}}},  // an object: the local invoices stay
                      {"parties", items(3)},
                      {"stockItems", "[{\"id\":\"S1\"}]"},
                      {"journals", items(2)},
                      {"auditLog", items(1)},
                      {"recurringList", items(4)},
                      {"x",
                       {{"biz_profile", {{"name", "Acme"}}},
                        {"rec_snapshot", {{"m", 1}}},
                        {"brs_state", "kept as text"},
                        {"inv_seq", 12}}}};
    auto r = history::snapshotPlan(doc);
    ASSERT_TRUE(r.plan) << r.error;
    EXPECT_EQ(writesOf(*r.plan), (std::vector<std::string>{"party_master:list:3", "stk_items:list:1",
                                                           "biz_profile:profile:0", "rec_snapshot:value:0",
                                                           "brs_state:text:0"}));
    // A section that is present but not an array is reported as skipped rather than written.
    EXPECT_EQ(r.plan->skipped, std::vector<std::string>{"invoices (not a list)"});
    EXPECT_EQ(r.plan->kept, (std::vector<std::string>{"journals", "auditLog"}));
    // planSummary follows the order of the writes: list writes by row count and label, the others
    // by a fixed label.
    EXPECT_EQ(history::planSummary(*r.plan),
              "3 parties, 1 stock items, business profile, reconciliation snapshot, bank reconciliation");

    // Nothing to write: the plan fails, so nothing is written at all.
    EXPECT_EQ(history::snapshotPlan({{"invoices", {{"id", "x"}}}}).error, "nothing in it can be restored");
    // A document that is not an object yields no plan at all.
    EXPECT_FALSE(history::snapshotPlan(json::array()).plan.has_value());
}

TEST(HistoryRestorePlan, BackupWritesEverySectionPresent) {
    // Only invoices: every other key is left alone.
    auto only = history::backupPlan(json{{"invoices", items(2)}});
    ASSERT_TRUE(only.plan);
    EXPECT_EQ(writesOf(*only.plan), std::vector<std::string>{"inv_saved_list:list:2"});
    EXPECT_EQ(history::planSummary(*only.plan), "2 invoices");

    // A backup file as downloaded: an empty profile is no profile, journals stay.
    const json books = {{"inv_saved_list", items(1)}, {"party_master", items(2)}, {"recurring_list", items(1)},
                        {"acc_journals", items(5)},   {"acc_ledger_map", {{"Sales", "4000"}}}};
    // backupDocument turns store-keyed books into a file with a fixed section order, headed by
    // exportedAt, exportedBy and appVersion. Sections with no books behind them are still present,
    // and the toast counts them as 0.
    const json file = history::backupDocument(books, "2026-04-05T10:20:30.123Z", "a@b.in", "KOVIRA 1.0.0");
    std::vector<std::string> order;
    for (const auto& [k, _] : file.items()) order.push_back(k);
    EXPECT_EQ(order, (std::vector<std::string>{"exportedAt", "exportedBy", "appVersion", "invoices", "pibills", "cnotes",
                                               "dnotes", "pos", "parties", "recurring", "journals", "ledgerMap",
                                               "auditLog", "stockItems", "stockMovements", "bizProfile",
                                               "recSnapshot", "invBrandSettings"}));
    // The toast's counts come from the file's invoices, pibills, parties, journals and stockItems
    // sections.
    EXPECT_EQ(history::backupDownloadedToast(file),
              "✅ Backup downloaded (1 invoices, 0 purchase bills, 2 parties, 5 journals, 0 stock items)");
    // In the round trip, every list section is written, empty ones at size 0, and ledgerMap as a
    // value. bizProfile, recSnapshot and invBrandSettings give no write, and journals and auditLog
    // are only reported as kept.
    auto back = history::backupPlan(file);
    ASSERT_TRUE(back.plan);
    EXPECT_EQ(writesOf(*back.plan),
              (std::vector<std::string>{"inv_saved_list:list:1", "pi_saved_list:list:0", "cn_saved_list:list:0",
                                        "dn_saved_list:list:0", "po_saved_list:list:0", "party_master:list:2",
                                        "recurring_list:list:1", "stk_items:list:0", "stk_movements:list:0",
                                        "acc_ledger_map:value:0"}));
    EXPECT_EQ(back.plan->kept, (std::vector<std::string>{"journals", "auditLog"}));
}

// A safety backup can hold sections as JSON text, which backupPlan parses before writing. "not a
// list" is skipped as not a list, and "null" for invBrandSettings writes nothing.
TEST(HistoryRestorePlan, SafetyBackupStoredTextsAreParsed) {
    const json safety = {{"invoices", items(2)},
                         {"parties", "not a list"},
                         {"stockItems", "[{\"id\":\"S1\"},{\"id\":\"S2\"}]"},
                         {"bizProfile", "{\"name\":\"Acme\"}"},
                         {"ledgerMap", "{\"Sales\":\"4000\"}"},
                         {"invBrandSettings", "null"},
                         {"journals", "[{\"id\":\"J1\"}]"},
                         {"backedUpAt", "2026-04-05T10:20:30.123Z"},
                         {"backedUpBy", "a@b.in"}};
    // Accepted for its invoices section, although it has no exportedAt.
    ASSERT_TRUE(history::parseBackup(safety.dump()).doc);  // has invoices: accepted
    auto r = history::backupPlan(safety);
    ASSERT_TRUE(r.plan);
    EXPECT_EQ(writesOf(*r.plan), (std::vector<std::string>{"inv_saved_list:list:2", "stk_items:list:2",
                                                           "biz_profile:profile:0", "acc_ledger_map:value:0"}));
    EXPECT_EQ(r.plan->writes[2].value, json({{"name", "Acme"}}));  // an object, not its text again
    EXPECT_EQ(r.plan->writes[3].value, json({{"Sales", "4000"}}));
    EXPECT_EQ(r.plan->skipped, std::vector<std::string>{"parties (not a list)"});

    // backupPreview falls back to backedUpAt and backedUpBy for the export time and author. Its
    // counts come from the parsed texts too, so the unparsable parties count 0.
    const json preview = history::backupPreview(safety);
    EXPECT_EQ(preview["exportedAt"], "2026-04-05T10:20:30.123Z");  // the safety backup's own time
    EXPECT_EQ(preview["exportedBy"], "a@b.in");
    EXPECT_EQ(preview["counts"]["stockItems"], 2);
    EXPECT_EQ(preview["counts"]["journals"], 1);
    EXPECT_EQ(preview["counts"]["parties"], 0);
    EXPECT_EQ(preview["lines"][0], "📅 Exported: 2026-04-05T10:20:30.123Z");
}

// partitionEntries returns the entries under the prefix with the prefix stripped. With the flag
// set, it also leaves out the keys of a longer login segment while keeping the "b<biz>_"
// sub-business keys. The credential key under the prefix is dropped, and so are keys outside the
// prefix.
TEST(HistoryDump, OnlyTheLoginsOwnKeysAndNoCredentials) {
    const std::vector<std::pair<std::string, std::string>> store = {
        {"u_ann_inv_saved_list", "[]"},
        {"u_ann_bA1_party_master", "[]"},         // a sub-business of ann
        {"u_ann_b_inv_saved_list", "[]"},         // the login "ann_b", not ann
        {"u_annie_inv_saved_list", "[]"},
        {"u_ann_kovira-supabase-auth", "{}"},
        {"kovira-supabase-auth", "{\"access_token\":\"x\"}"},
        {"tarvi_api_key", "k"},
        {"firm_client_list", "[]"},
    };
    std::vector<std::string> got;
    for (const auto& [k, _] : history::partitionEntries(store, "u_ann_", true)) got.push_back(k);
    EXPECT_EQ(got, (std::vector<std::string>{"inv_saved_list", "bA1_party_master"}));

    // With an id for a segment everything under the prefix is the login's own, credentials excepted.
    got.clear();
    // With the flag clear, every key under the prefix is returned except credentials, and a name
    // containing "token" counts as one.
    for (const auto& [k, _] : history::partitionEntries(
             {{"u_0f1e_inv_saved_list", "[]"}, {"u_0f1e_acc_locked_months", "[]"}, {"u_0f1e_my_token", "t"}},
             "u_0f1e_", false))
        got.push_back(k);
    EXPECT_EQ(got, (std::vector<std::string>{"inv_saved_list", "acc_locked_months"}));

    // These cover the auth key, both API key forms, a token, a password and "SECRET" in upper
    // case.
    for (const char* k : {"kovira-supabase-auth", "tarvi_api_key", "tarvi_api_key_b64", "refresh_token", "smtp_password",
                          "client_SECRET"})
        EXPECT_TRUE(history::isCredentialKey(k)) << k;
    for (const char* k : {"inv_saved_list", "kova_theme", "acc_ledger_map"}) EXPECT_FALSE(history::isCredentialKey(k)) << k;

    // localDump keeps the raw text of each non-credential entry.
    const json dump = history::localDump({{"inv_saved_list", "[1]"}, {"kovira-supabase-auth", "{}"}});
    EXPECT_EQ(dump, json({{"inv_saved_list", "[1]"}}));
}

// inspectReport lists each row with a marker. A JSON array shows "[n items]" and the first six
// field names of its first row, so cgst, the seventh, is left out. An object shows "{n keys}". A
// short value that is not business data is left out, and so is a credential key even when long.
// "found" is set once any row is listed.
TEST(HistoryInspect, BusinessKeysLargestFirst) {
    const json invoices = json::parse(R"([
        {"id":"1","invNo":"INV-1","invDate":"2026-04-01","buyerName":"A","rows":[],"taxable":1,"cgst":0},
        {"id":"2"},{"id":"3"}])");
    // Long enough to be listed as an ordinary key, while "dark" is not; as a credential value it
    // still stays out.
    const std::string longText(110, 'x');
    const json report = history::inspectReport({{"u_a_b_inv_saved_list", invoices.dump()},
                                                {"kova_theme", "dark"},        // short, not business: left out
                                                {"notes_blob", longText},      // long: listed
                                                {"biz_profile", "{\"a\":1,\"b\":2}"},
                                                {"kovira-supabase-auth", longText}});
    ASSERT_EQ(report["rows"].size(), 3u);
    EXPECT_EQ(report["rows"][0]["key"], "u_a_b_inv_saved_list");
    EXPECT_EQ(report["rows"][0]["marker"], "[3 items]");
    EXPECT_EQ(report["rows"][0]["fields"], "id, invNo, invDate, buyerName, rows, taxable");
    EXPECT_EQ(report["rows"][1]["key"], "notes_blob");
    EXPECT_EQ(report["rows"][1]["length"], 110);
    EXPECT_EQ(report["rows"][2]["marker"], "{2 keys}");
    EXPECT_EQ(report["found"], true);

    // With no rows, the footer says no business data was found.
    const json none = history::inspectReport({{"kova_theme", "dark"}});
    EXPECT_EQ(none["rows"].size(), 0u);
    EXPECT_EQ(none["footer"], "⚠️ No business data found in localStorage on this browser.");
}

// backupLine grades the time since the last backup. A missing or unparsable time reads as never
// backed up and is amber. 30 minutes is "just now" and 3 hours is counted in hours. 2 and 7 days
// are counted in days without amber, while 9 days and 1 hour gives the amber warning, so the amber
// threshold lies between 7 and 9 days.
TEST(HistoryBackupLine, ByAgeOfTheLastBackup) {
    // The reference time as an int64 from parseIsoMs, dereferenced because the literal is valid; a
    // time without milliseconds also parses, as one case shows.
    const int64_t now = *history::parseIsoMs("2026-04-10T12:00:00.000Z");
    struct Case {
        std::optional<std::string> at;
        const char* text;
        bool amber;
    };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "⚠️ Never backed up — click ↓ Download Backup Now", true},
             {"garbage", "⚠️ Never backed up — click ↓ Download Backup Now", true},
             {"2026-04-10T11:30:00.000Z", "✓ Backed up just now", false},
             {"2026-04-10T09:00:00Z", "✓ Last backed up 3 hour(s) ago", false},
             {"2026-04-08T12:00:00.000Z", "✓ Last backed up 2 day(s) ago", false},
             {"2026-04-03T12:00:00.000Z", "✓ Last backed up 7 day(s) ago", false},
             {"2026-04-01T11:00:00.000Z", "⚠️ Last backup was 9 days ago — download a fresh one", true},
         }) {
        const json line = history::backupLine(c.at, now);
        EXPECT_EQ(line["text"], c.text) << c.at.value_or("none");
        EXPECT_EQ(line["amber"], c.amber) << c.at.value_or("none");
    }
}

}  // namespace
}  // namespace kovira::testing
