// The storage engines and the REST translator, run against SQLite and PostgreSQL alike.
#include <set>

#include "cloud/schema.hpp"
#include "cloud_fixture.hpp"

namespace kovira::testing {
namespace {

using cloud::DbError;

class CloudSchemaTest : public CloudFixture {};
class CloudRestTest : public CloudFixture {};

// The REST layer checks requests against its own description of the tables; it must be what the migrations
// built, on both engines, or a valid column would be refused (or a bad one reach the database).
TEST_P(CloudSchemaTest, MigrationsAreIdempotentAndMatchTheRestDescription) {
    auto lease = pool_->lease();
    // Running migrate twice must return the latest version both times; the second run applies
    // nothing new.
    EXPECT_EQ(cloud::migrate(*lease), cloud::latestSchemaVersion());
    EXPECT_EQ(cloud::migrate(*lease), cloud::latestSchemaVersion());
    auto n = lease->queryOne("SELECT count(*) AS n FROM schema_migrations");
    // One row per applied version: a second run that recorded a version again would push the count
    // above the latest version.
    EXPECT_EQ((*n)["n"].get<int64_t>(), cloud::latestSchemaVersion());

    for (const auto& t : cloud::restTables()) {
        std::vector<std::string> have;
        auto rows = GetParam() == Engine::Sqlite
                        ? lease->query("SELECT name FROM pragma_table_xinfo($1) ORDER BY cid", {t.name})
                        : lease->query("SELECT column_name AS name FROM information_schema.columns WHERE "
                                       "table_schema = 'public' AND table_name = $1 ORDER BY ordinal_position",
                                       {t.name});
        for (auto& r : rows) have.push_back(r["name"].get<std::string>());
        std::vector<std::string> described;
        for (const auto& c : t.columns) described.push_back(c.name);
        // Vector equality is order-sensitive, so a column present in both lists but at another
        // position also fails; the table name says which table differs.
        EXPECT_EQ(have, described) << t.name;
    }
    // These tables are not in the REST description, so only their existence is checked, by a query
    // that must not throw.
    for (const char* table : {"auth_users", "auth_refresh_tokens", "rec_purchase_credit_notes"})
        EXPECT_NO_THROW(lease->query(std::string("SELECT * FROM ") + table + " LIMIT 1")) << table;
}

TEST_P(CloudRestTest, DuplicateJournalKeysAnswer23505OnBothEngines) {
    const Identity a = as(kClientA);
    // journalRow's second argument is the seq; this first row takes seq 0 under client A.
    ASSERT_EQ(post(a, "rec_journals", journalRow(kClientA.id, 0, "J1", 100)).status, 201);

    // Same (owner, biz, seq), another entry: the seq clash the appender retries on.
    RestResponse clash = post(a, "rec_journals", journalRow(kClientA.id, 0, "J2", 50));
    // 409 with code 23505 is the duplicate-key answer; the constraint name in the message is what
    // tells the two clashes of this test apart.
    EXPECT_EQ(clash.status, 409);
    json err = parsed(clash);
    EXPECT_EQ(err["code"], "23505");
    EXPECT_NE(err["message"].get<std::string>().find("duplicate key"), std::string::npos);
    EXPECT_NE(err["message"].get<std::string>().find("rec_journals_owner_biz_seq_key"), std::string::npos);
    EXPECT_TRUE(err.contains("details") && err.contains("hint"));

    // Same journal id at a new seq: the "already on the server" answer, told apart by the index name.
    RestResponse again = post(a, "rec_journals", journalRow(kClientA.id, 1, "J1", 100));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(parsed(again)["code"], "23505");
    EXPECT_NE(parsed(again)["message"].get<std::string>().find("ux_rec_journals_owner_biz_jid"), std::string::npos);

    // The same through the engine interface, and another business may reuse both.
    auto lease = pool_->lease();
    // The raw INSERT repeats seq 0 with an empty biz, the key the first row holds, so it must
    // throw DbError; ADD_FAILURE is reached only if it does not.
    try {
        lease->exec("INSERT INTO rec_journals (owner_id, biz, seq, payload) VALUES ($1, '', 0, $2)",
                    {kClientA.id, json{{"id", "J9"}}});
        ADD_FAILURE() << "duplicate accepted";
    } catch (const DbError& e) {
        EXPECT_EQ(e.code(), "23505");
        EXPECT_TRUE(e.isUniqueViolation());
    }
    json other = journalRow(kClientA.id, 0, "J1", 100);
    // With another biz the row clashes neither on seq nor on journal id, so both unique keys
    // include biz.
    other["biz"] = "bX1";
    EXPECT_EQ(post(a, "rec_journals", other).status, 201);
}

TEST_P(CloudRestTest, UpsertReplacesTheDocumentAndTheDatabaseSetsItsSize) {
    const Identity a = as(kClientA);
    // merge-duplicates makes the second post with the same key replace the stored document instead
    // of failing.
    const std::map<std::string, std::string> upsert = {{"prefer", "resolution=merge-duplicates,return=minimal"}};
    json first = {{"invoices", json::array({{{"id", "1"}, {"grand", "₹1,18,000.00"}}})}};
    // second holds non-ASCII text, keys out of alphabetical order and a fractional number, all of
    // which must come back unchanged.
    json second = {{"invoices", json::array()}, {"bizProfile", {{"name", "Śrī Traders"}}}, {"z", 1}, {"a", 2.5}};
    RestResponse r1 = post(a, "practice_data", doc(kClientA, "a@client.in", first), upsert);
    EXPECT_EQ(r1.status, 201);
    EXPECT_TRUE(r1.body.empty());
    RestResponse r2 = post(a, "practice_data", doc(kClientA, "a@client.in", second), upsert);
    EXPECT_EQ(r2.status, 201);
    EXPECT_TRUE(r2.body.empty());

    json rows = parsed(get(a, "practice_data", {{"select", "user_email,data,size_bytes"}}));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["data"], second);
    // Comparing the serialized text as well checks key order and the spelling of numbers, which
    // value equality alone would not catch.
    EXPECT_EQ(jsonText(rows[0]["data"]), jsonText(second)) << "key order and number text kept";
    // size_bytes counts UTF-8 bytes of the stored text: "Śrī" is 3 characters but 5 bytes, so a
    // character count would come out smaller.
    EXPECT_EQ(rows[0]["size_bytes"].get<int64_t>(), static_cast<int64_t>(jsonText(second).size()))
        << "bytes, not characters";

    // A size sent by the caller is not the database's to take.
    json forged = doc(kClientA, "a@client.in", first);
    forged["size_bytes"] = 1;
    // The posted size_bytes of 1 is ignored; afterwards the column holds the byte length of
    // first's text.
    EXPECT_EQ(post(a, "practice_data", forged, upsert).status, 201);
    rows = parsed(get(a, "practice_data", {{"select", "size_bytes"}}));
    EXPECT_EQ(rows[0]["size_bytes"].get<int64_t>(), static_cast<int64_t>(jsonText(first).size()));
}

TEST_P(CloudRestTest, BatchInsertIsAllOrNothing) {
    const Identity a = as(kClientA);
    json batch = json::array();
    // 250 rows with seq 0 to 249 and distinct rec_id values r0 to r249.
    for (int i = 0; i < 250; ++i)
        batch.push_back({{"owner_id", kClientA.id}, {"seq", i}, {"payload", {{"id", "P" + std::to_string(i)}}},
                         {"name", "Party " + std::to_string(i)}, {"rec_id", "r" + std::to_string(i)}});
    // Row 200 now shares rec_id r3 with row 3, so the unique key fails partway through the batch.
    batch[200]["rec_id"] = "r3";  // clashes with an earlier row of the same batch
    RestResponse r = post(a, "rec_parties", batch);
    EXPECT_EQ(r.status, 409);
    // No rows remain at all, so the 200 rows inserted before the clash were rolled back with it.
    EXPECT_EQ(parsed(get(a, "rec_parties")).size(), 0u);

    batch[200]["rec_id"] = "r200";
    EXPECT_EQ(post(a, "rec_parties", batch).status, 201);
    // limit 1000 leaves room for all 250 rows in one answer.
    EXPECT_EQ(parsed(get(a, "rec_parties", {{"select", "seq"}, {"limit", "1000"}})).size(), 250u);

    // Objects with differing keys are refused, as the mirror expects.
    json uneven = json::array({{{"seq", 300}, {"payload", json::object()}},
                               {{"seq", 301}, {"payload", json::object()}, {"name", "x"}}});
    // The second object has a name key the first lacks; the batch is refused with 400 and PGRST102
    // instead of filling the gap.
    RestResponse u = post(a, "rec_parties", uneven);
    EXPECT_EQ(u.status, 400);
    EXPECT_EQ(parsed(u)["code"], "PGRST102");
}

TEST_P(CloudRestTest, FilterValuesAreDataNeverSql) {
    const Identity a = as(kClientA);
    ASSERT_EQ(post(a, "practice_data", doc(kClientA, "a@client.in", json::object())).status, 201);
    // The second key adds "::bB1"; both rows take the default synced_from, which the end of the
    // next test shows is "test".
    ASSERT_EQ(post(a, "practice_data", doc(kClientA, "a@client.in::bB1", json::object())).status, 201);

    // Each value carries quotes, comment markers or a statement that would change the query if
    // spliced into SQL text; every one must give 200 with no rows.
    const std::vector<QueryList> attempts = {
        {{"user_email", "eq.x' OR 1=1 --"}},
        {{"user_email", "eq.a@client.in' OR '1'='1"}},
        {{"user_email", "in.(\"x') OR 1=1 --\",zzz)"}},
        {{"or", "(user_email.eq.x' OR 1=1 --,synced_from.eq.\"test') --\")"}},
        {{"user_email", "like.x' OR 1=1 --*"}},
        {{"synced_from", "ilike.*'); DROP TABLE practice_data; --*"}},
    };
    for (const auto& q : attempts) {
        RestResponse r = get(a, "practice_data", q);
        EXPECT_EQ(r.status, 200) << q[0].second << " " << r.body;
        EXPECT_EQ(parsed(r).size(), 0u) << q[0].second;
    }
    // The values are compared as written, so a real key still matches, quotes and all.
    EXPECT_EQ(parsed(get(a, "practice_data", {{"user_email", "eq.a@client.in"}})).size(), 1u);
    // ilike ignores case, so "TEST" matches the "test" of both rows.
    EXPECT_EQ(parsed(get(a, "practice_data", {{"synced_from", "ilike.TEST"}})).size(), 2u);

    // A backslash makes a wildcard literal, the same on both engines.
    json sale = doc(kClientA, "a@client.in::bB2", json::object());
    sale["synced_from"] = "50%_off";
    ASSERT_EQ(post(a, "practice_data", sale).status, 201);
    // "\%" and "\_" are literal and "*" is the wildcard, so "50%_off" matches; "5\_*" needs an
    // underscore second and finds nothing, while in "5_*" the bare underscore matches any one
    // character, here "0".
    EXPECT_EQ(parsed(get(a, "practice_data", {{"synced_from", "like.50\\%\\_*"}})).size(), 1u);
    EXPECT_EQ(parsed(get(a, "practice_data", {{"synced_from", "like.5\\_*"}})).size(), 0u);
    EXPECT_EQ(parsed(get(a, "practice_data", {{"synced_from", "ilike.5_*"}})).size(), 1u);
}

TEST_P(CloudRestTest, UnknownNamesAreRefusedBeforeAnythingRuns) {
    const Identity a = as(kClientA);
    ASSERT_EQ(post(a, "practice_data", doc(kClientA, "a@client.in", json::object())).status, 201);

    struct Case {
        std::string method, table;
        QueryList query;
        json body;
        int status;
        std::string code;
    };
    // Each case names an unknown column, operator, table or a malformed value, with the code
    // PostgreSQL or PostgREST uses for it: 42703 undefined column, PGRST204 unknown body column,
    // PGRST100 unknown operator, 22P02 invalid text, 22007 invalid date, 42P01 undefined table.
    const std::vector<Case> cases = {
        {"GET", "practice_data", {{"foo", "eq.1"}}, nullptr, 400, "42703"},
        {"DELETE", "practice_data", {{"foo", "eq.1"}}, nullptr, 400, "42703"},
        {"DELETE", "practice_data", {{"or", "(foo.eq.1,user_email.eq.a@client.in)"}}, nullptr, 400, "42703"},
        {"PATCH", "practice_data", {{"user_email", "eq.a@client.in"}}, {{"foo", 1}}, 400, "PGRST204"},
        {"PATCH", "practice_data", {{"foo", "eq.1"}}, {{"synced_from", "x"}}, 400, "42703"},
        {"GET", "practice_data", {{"select", "user_email,foo"}}, nullptr, 400, "42703"},
        {"GET", "practice_data", {{"order", "foo.desc"}}, nullptr, 400, "42703"},
        {"GET", "practice_data", {{"user_email", "regex.x"}}, nullptr, 400, "PGRST100"},
        {"GET", "practice_data", {{"owner_id", "eq.not-a-uuid"}}, nullptr, 400, "22P02"},
        {"GET", "practice_data", {{"id", "gt.1; DROP TABLE x"}}, nullptr, 400, "22P02"},
        {"DELETE", "practice_data", {{"synced_at", "lt.yesterday"}}, nullptr, 400, "22007"},
        {"GET", "practice_data; DROP TABLE practice_data", {}, nullptr, 404, "42P01"},
        {"GET", "pg_user", {}, nullptr, 404, "42P01"},
        {"POST", "practice_data", {}, {{"user_email", "a@client.in"}, {"foo", 1}}, 400, "PGRST204"},
    };
    // call carries the method, so DELETE and PATCH cases go through the same path as GET and POST.
    for (const auto& c : cases) {
        RestResponse r = call(a, c.method, c.table, c.query, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.table << " " << r.body;
        EXPECT_EQ(parsed(r)["code"], c.code) << c.method << " " << c.table;
    }
    // The DELETE and PATCH cases name the real row's e-mail or a column of it, so an unchanged
    // single row proves they were refused before running.
    json rows = parsed(get(a, "practice_data"));
    ASSERT_EQ(rows.size(), 1u) << "nothing was deleted";
    EXPECT_EQ(rows[0]["synced_from"], "test") << "nothing was changed";
}

TEST_P(CloudRestTest, OperatorsOrderPagingAndExactCounts) {
    const Identity a = as(kClientA);
    json batch = json::array();
    // Four rows with party, number, total and date; the fifth row, seq 4, has a null party and
    // date and the only non-null gstin.
    const std::vector<std::tuple<std::string, std::string, double, std::string>> data = {
        // party, doc_no, total, doc_date
        {"Acme Traders", "INV-001", 118000, "2026-04-02"}, {"acme stores", "INV-002", 500.5, "2026-04-15"},
        {"Bharat & Co, Pune", "INV-003", 0, "2025-03-31"}, {"Zed", "INV-010", 99.99, "2026-04-15"},
    };
    int seq = 0;
    for (const auto& [party, no, total, date] : data)
        batch.push_back({{"owner_id", kClientA.id}, {"biz", ""}, {"seq", seq++}, {"payload", {{"invNo", no}}},
                         {"party", party}, {"doc_no", no}, {"total", total}, {"doc_date", date}, {"gstin", nullptr}});
    batch.push_back({{"owner_id", kClientA.id}, {"biz", ""}, {"seq", seq++}, {"payload", json::object()},
                     {"party", nullptr}, {"doc_no", "INV-011"}, {"total", 1}, {"doc_date", nullptr}, {"gstin", "27AAAAA0000A1Z5"}});
    ASSERT_EQ(post(a, "rec_invoices", batch).status, 201);

    struct Case {
        QueryList query;
        std::vector<int> seqs;
    };
    // Expected seqs follow from the rows: neq.Zed gives {0,1,2} because seq 4's null party matches
    // no comparison; lt.99.99 gives {2,4} with totals 0 and 1; like is case-sensitive, so "acme*"
    // finds only "acme stores", seq 1; in the nested and, only seq 0 has a total over 100 dated
    // before 2026-04-10, and Zed adds seq 3.
    const std::vector<Case> cases = {
        {{{"party", "eq.Acme Traders"}}, {0}},
        {{{"party", "neq.Zed"}}, {0, 1, 2}},
        {{{"total", "gt.500.5"}}, {0}},
        {{{"total", "gte.500.5"}}, {0, 1}},
        {{{"total", "lt.99.99"}}, {2, 4}},
        {{{"total", "lte.99.99"}}, {2, 3, 4}},
        {{{"doc_date", "gte.2026-04-01"}, {"doc_date", "lte.2026-04-30"}}, {0, 1, 3}},
        {{{"party", "like.acme*"}}, {1}},
        {{{"party", "ilike.*ACME*"}}, {0, 1}},
        {{{"doc_no", "in.(INV-001,\"INV-003\",INV-999)"}}, {0, 2}},
        {{{"party", "in.(\"Bharat & Co, Pune\")"}}, {2}},
        {{{"party", "is.null"}}, {4}},
        {{{"gstin", "not.is.null"}}, {4}},
        {{{"party", "not.ilike.acme*"}}, {2, 3}},
        {{{"or", "(party.ilike.*zed*,doc_no.eq.INV-001,total.eq.1)"}}, {0, 3, 4}},
        {{{"or", "(party.eq.Zed,and(total.gt.100,doc_date.lt.2026-04-10))"}}, {0, 3}},
        {{{"order", "total.desc"}, {"limit", "2"}}, {0, 1}},
        {{{"order", "doc_date.desc,seq.desc"}}, {4, 3, 1, 0, 2}},
        {{{"order", "doc_date.asc,seq.asc"}, {"offset", "1"}, {"limit", "2"}}, {0, 1}},
        {{{"order", "doc_date.asc.nullsfirst,seq.asc"}, {"limit", "1"}}, {4}},
    };
    for (const auto& c : cases) {
        QueryList q = c.query;
        q.emplace_back("select", "seq");
        bool ordered = false;
        for (auto& [k, v] : q) ordered = ordered || k == "order";
        // Cases without an order get seq.asc, so the returned seqs can be compared as an ordered
        // list.
        if (!ordered) q.emplace_back("order", "seq.asc");
        RestResponse r = get(a, "rec_invoices", q);
        ASSERT_EQ(r.status, 200) << q[0].first << "=" << q[0].second << " " << r.body;
        std::vector<int> got;
        for (auto& row : parsed(r)) got.push_back(row["seq"].get<int>());
        // For the order cases: descending dates put seq 4's null date first and break the
        // 2026-04-15 tie as 3 before 1; ascending dates run 2, 0, 1, 3 with the null last, so
        // offset 1 and limit 2 give {0, 1}; nullsfirst moves seq 4 to the front.
        EXPECT_EQ(got, c.seqs) << q[0].first << "=" << q[0].second;
    }

    // The count of a one-row range, as the record count helper asks it.
    RestResponse counted = get(a, "rec_invoices", {{"select", "seq"}, {"owner_id", "eq." + kClientA.id}},
                               {{"range-unit", "items"}, {"range", "0-0"}, {"prefer", "count=exact"}});
    // Range 0-0 returns one row, and count=exact puts the total of 5 after the slash.
    EXPECT_EQ(counted.header("Content-Range"), "0-0/5");
    EXPECT_EQ(parsed(counted).size(), 1u);
    RestResponse none = get(a, "rec_invoices", {{"party", "eq.nobody"}}, {{"prefer", "count=exact"}});
    EXPECT_EQ(none.header("Content-Range"), "*/0");
}

TEST_P(CloudRestTest, PatchAndDeleteChangeOnlyTheFilteredRows) {
    const Identity a = as(kClientA);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(post(a, "rec_journals", journalRow(kClientA.id, i, "J" + std::to_string(i), 10)).status, 201);
    // "biz=eq." compares with the empty string; with seq eq.1 it selects one row, and
    // return=representation sends that row back with status 200.
    RestResponse p = call(a, "PATCH", "rec_journals", {{"seq", "eq.1"}, {"biz", "eq."}}, {{"ref", "changed"}},
                          {{"prefer", "return=representation"}});
    ASSERT_EQ(p.status, 200) << p.body;
    ASSERT_EQ(parsed(p).size(), 1u);
    EXPECT_EQ(parsed(p)[0]["ref"], "changed");
    // in.(0,2) deletes the other two rows; a DELETE without a representation answers 204.
    EXPECT_EQ(call(a, "DELETE", "rec_journals", {{"seq", "in.(0,2)"}}).status, 204);
    json left = parsed(get(a, "rec_journals", {{"select", "seq,ref"}}));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["seq"], 1);
}

// Both suites run on each engine.
KOVIRA_CLOUD_ENGINES(CloudSchemaTest);
KOVIRA_CLOUD_ENGINES(CloudRestTest);

}  // namespace
}  // namespace kovira::testing
