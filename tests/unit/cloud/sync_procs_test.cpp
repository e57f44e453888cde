// Record sync and document snapshots through the procedures, on both engines; the index columns and record
// ids they derive from a payload.
#include <cmath>

#include "cloud/rec_index.hpp"
#include "cloud_fixture.hpp"

namespace kovira::testing {
namespace {

// ---------------------------------------------------------------------------------------------------------
// Pure derivations

TEST(CloudRecIndex, RecordIdsAndTheCollectionMap) {
    // recordId depends only on the collection field name and the document id, so pinning exact
    // values catches any change in derivation; the INV-001 value is checked again as the rec_id a
    // push reports and is used to look rows up by rec_id.
    EXPECT_EQ(cloud::recordId("invoices", "INV-001"), "afbf3a97-9b48-8306-455a-1f1c1590f3d7");
    EXPECT_EQ(cloud::recordId("journals", "J-1"), "9b6683d2-ea9d-4a6e-7c7c-9abd051e60ed");
    // The collection takes part in the id, so one document id in two collections yields two
    // different record ids.
    EXPECT_NE(cloud::recordId("cnotes", "INV-001"), cloud::recordId("invoices", "INV-001"));

    // The same count of 17 is expected from sync_counts further down, so a collection added here
    // must show up there too.
    ASSERT_EQ(cloud::recordCollections().size(), 17u);
    // The lookup takes the name the client document uses for a list (pibills, auditLog, pdnotes)
    // and gives the table kind; the tables queried later are named rec_ plus that kind.
    EXPECT_EQ(cloud::findRecordCollection("pibills")->kind, "purchase_invoices");
    EXPECT_EQ(cloud::findRecordCollection("auditLog")->kind, "audit_log");
    EXPECT_EQ(cloud::findRecordCollection("pdnotes")->kind, "purchase_debit_notes");
    // Only document field names select a table; table kinds and near-misses do not.
    for (const char* name : {"credit_notes", "rec_invoices", "Invoices", "invoices;", ""})
        EXPECT_EQ(cloud::findRecordCollection(name), nullptr) << name;
}

// Numbers pass through unchanged, and anything that is neither a number nor text reads as 0. Text
// first loses every character other than digits, dots and minus signs, then is read up to the
// first character that breaks a number. For example, "₹1,18,000.00" becomes 118000, "1.2.3" stops
// at the second dot to give 1.2, and "--5" gives 0.
TEST(CloudRecIndex, MoneyReadsTextLikeParseFloat) {
    // "Rs. 5" shows that stripping happens before reading: dropping the letters and the space
    // leaves ".5", which reads as 0.5 rather than 5.
    const std::vector<std::pair<json, double>> cases = {
        {1000, 1000},           {12.5, 12.5},       {"₹1,18,000.00", 118000}, {"₹70,800.00", 70800},
        {"", 0},                {"-", 0},           {".", 0},                 {"-.", 0},
        {"1.2.3", 1.2},         {"1-2", 1},         {"-45.50", -45.5},        {".5", 0.5},
        {"Rs. 5", 0.5},         {"--5", 0},         {"abc", 0},               {true, 0},
        {nullptr, 0},           {json::array({5}), 0},
    };
    // The dumped input in the message names the case that failed.
    for (const auto& [in, want] : cases) EXPECT_DOUBLE_EQ(cloud::moneyValue(in), want) << in.dump();
}

// Each table kind maps its own payload fields onto the shared columns docNo, docDate, party,
// gstin, name, ref and total; a column the kind does not use stays unset and tests false.
TEST(CloudRecIndex, IndexColumnsFollowEachTablesRules) {
    // For invoices the columns come from invNo, invDate, buyerName and buyerGstin, and total comes
    // from grand read through moneyValue, so "₹1,18,000.00" gives 118000.
    auto ix = cloud::recordIndex("invoices", {{"id", "1"}, {"invNo", "INV-1"}, {"invDate", "2026-04-01"},
                                              {"buyerName", "Acme"}, {"buyerGstin", "29ABCDE1234F1Z5"},
                                              {"grand", "₹1,18,000.00"}});
    EXPECT_EQ(ix.docNo, "INV-1");
    EXPECT_EQ(ix.docDate, "2026-04-01");
    EXPECT_EQ(ix.party, "Acme");
    EXPECT_EQ(ix.gstin, "29ABCDE1234F1Z5");
    EXPECT_EQ(ix.total, 118000);
    // Invoices never fill name or ref, even though the payload has an id.
    EXPECT_FALSE(ix.name || ix.ref);

    // Present wins even when zero; null is absent; a non-text value is kept as its JSON text.
    EXPECT_EQ(cloud::recordIndex("invoices", {{"grandNum", 0}, {"grand", "₹5.00"}}).total, 0);
    // A null grandNum counts as missing, so the total falls back to grand "₹5.00", which gives 5.
    EXPECT_EQ(cloud::recordIndex("invoices", {{"grandNum", nullptr}, {"grand", "₹5.00"}}).total, 5);
    // cnNo is null and so counts as missing, which leaves no to fill docNo; the number 12 is kept
    // as the JSON text "12".
    EXPECT_EQ(cloud::recordIndex("credit_notes", {{"no", 12}, {"cnNo", nullptr}}).docNo, "12");
    // An invoice with no amount field still gets a total of 0, whereas a parties row has no total
    // at all.
    EXPECT_EQ(cloud::recordIndex("invoices", json::object()).total, 0);

    // For journals, date gives docDate and narration gives ref. The expected 150.5 equals the
    // debit sum (100 plus the text "50.5" read as money) and also the credit sum, since the lines
    // balance.
    auto j = cloud::recordIndex("journals", {{"date", "2026-04-02"}, {"narration", "Sale"},
                                             {"lines", {{{"ledger", "Cash"}, {"dr", 100}}, {{"ledger", "Bank"}, {"dr", "50.5"}},
                                                        {{"ledger", "Sales"}, {"cr", 150.5}}}}});
    EXPECT_EQ(j.total, 150.5);
    EXPECT_EQ(j.docDate, "2026-04-02");
    EXPECT_EQ(j.ref, "Sale");
    // Journals leave docNo and party unset.
    EXPECT_FALSE(j.docNo || j.party);
    // With an empty lines array, the total falls back to the amount field, so "70" gives 70.
    EXPECT_EQ(cloud::recordIndex("journals", {{"lines", json::array()}, {"amount", "70"}}).total, 70);

    // For parties, partyName gives name and gstNo gives gstin. grand is ignored, so there is
    // neither a total nor a docNo.
    auto p = cloud::recordIndex("parties", {{"partyName", "Acme"}, {"gstNo", "29ABCDE1234F1Z5"}, {"grand", 5}});
    EXPECT_EQ(p.name, "Acme");
    EXPECT_EQ(p.gstin, "29ABCDE1234F1Z5");
    EXPECT_FALSE(p.total || p.docNo);

    // stock_movements take their name from itemName.
    EXPECT_EQ(cloud::recordIndex("stock_movements", {{"itemName", "Bolt"}}).name, "Bolt");
    // For audit_log, ts fills docDate ahead of date, and the numeric ts is kept as its JSON text.
    // The amount "₹9" gives a total of 9.
    auto a = cloud::recordIndex("audit_log", {{"ts", 1777593600000}, {"date", "x"}, {"amount", "₹9"}});
    EXPECT_EQ(a.docDate, "1777593600000");
    EXPECT_EQ(a.total, 9);
}

// ---------------------------------------------------------------------------------------------------------
// Procedures

class CloudSyncTest : public CloudFixture {
protected:
    // Every procedure is reached as a POST to rpc/<name>, with the caller's identity deciding
    // access.
    RestResponse rpc(const Identity& who, const std::string& name, const json& args) {
        return call(who, "POST", "rpc/" + name, {}, args);
    }
    // A push that must succeed; its answer. (A vector, since a braced single change would not make an array.)
    json push(const Identity& who, const std::string& owner, const std::vector<json>& changes,
              const json& extra = json::object()) {
        // Keys in extra overwrite these defaults, which is how p_counts, p_biz and p_replace are
        // added.
        json args = {{"p_owner", owner}, {"p_changes", changes}};
        for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
        RestResponse r = rpc(who, "sync_push", args);
        // EXPECT rather than ASSERT, so the body is still parsed and returned even when the status
        // is wrong.
        EXPECT_EQ(r.status, 200) << r.body;
        return parsed(r);
    }
    static json upsert(const std::string& coll, const std::string& id, json payload, json seq = nullptr,
                       json base = nullptr) {
        // The payload id is forced to match the change id; a payload whose id differs from the
        // change id is rejected as invalid input in APushIsAllOrNothing.
        payload["id"] = id;
        json c = {{"collection", coll}, {"id", id}, {"payload", std::move(payload)}, {"deleted", false}};
        // seq and base_version are sent only when given. Without base_version the server skips the
        // version check, as the push that yields version 3 shows.
        if (!seq.is_null()) c["seq"] = seq;
        if (!base.is_null()) c["base_version"] = base;
        return c;
    }
    // A delete carries no payload, only the collection, the id and the deleted flag.
    static json remove(const std::string& coll, const std::string& id, json base = nullptr) {
        json c = {{"collection", coll}, {"id", id}, {"deleted", true}};
        if (!base.is_null()) c["base_version"] = base;
        return c;
    }
    // Debit equals credit, so the index total of this entry is the amount.
    static json journal(const std::string& id, double amount) {
        return {{"date", "2026-04-01"}, {"narration", "Entry " + id},
                {"lines", {{{"ledger", "Cash"}, {"dr", amount}}, {{"ledger", "Sales"}, {"cr", amount}}}}};
    }
    // Counts one owner's rows across every business. The table name is spliced into the SQL text,
    // while the owner id is passed as a parameter.
    int64_t count(const std::string& table, const std::string& owner) {
        return sql("SELECT count(*) AS n FROM " + table + " WHERE owner_id = $1", {owner})[0]["n"].get<int64_t>();
    }
    // The chain status is always read as client A and the first returned row is taken; the result
    // is compared whole before and after a failed push.
    json chain(const std::string& owner) {
        return parsed(rpc(as(kClientA), "audit_chain_status", {{"p_owner", owner}}))[0];
    }
};

// A save of one record need not count the owner's rows (counting reads them all).
TEST_P(CloudSyncTest, CountsAreLeftOutWhenNotAskedFor) {
    const Identity a = as(kClientA);
    // With p_counts false the result per change is still reported, while counts comes back as an
    // empty object.
    json r = push(a, kClientA.id, {upsert("invoices", "INV-001", {{"invNo", "INV-001"}}, 0)}, {{"p_counts", false}});
    EXPECT_EQ(r["results"][0]["status"], "applied");
    EXPECT_EQ(r["counts"], json::object());
    // The row is written all the same.
    EXPECT_EQ(count("rec_invoices", kClientA.id), 1);
}

TEST_P(CloudSyncTest, PushAppliesVersionsAndAnswersConflicts) {
    const Identity a = as(kClientA);
    // All three changes send seq 0; seq is the list position and may repeat.
    json r = push(a, kClientA.id,
                  {upsert("invoices", "INV-001", {{"invNo", "INV-001"}, {"grand", "₹1,18,000.00"}}, 0),
                   upsert("invoices", "INV-002", {{"invNo", "INV-002"}, {"grandNum", 50}}, 0),  // same place: allowed
                   upsert("cnotes", "CN-1", {{"cnNo", "CN-1"}}, 0)});
    ASSERT_EQ(r["results"].size(), 3u);
    EXPECT_EQ(r["results"][0]["status"], "applied");
    // A new record starts at version 1, and its seq echoes the 0 that was sent.
    EXPECT_EQ(r["results"][0]["version"], 1);
    EXPECT_EQ(r["results"][0]["seq"], 0);
    // The rec_id reported is the pinned recordId of invoices/INV-001.
    EXPECT_EQ(r["results"][0]["rec_id"], "afbf3a97-9b48-8306-455a-1f1c1590f3d7");
    // counts covers only the collections this push touched, each counted in full for the owner.
    EXPECT_EQ(r["counts"], json({{"invoices", 2}, {"cnotes", 1}}));

    // The row as the readers and the REST filters see it.
    RestResponse row = get(a, "rec_invoices",
                           {{"rec_id", "eq.afbf3a97-9b48-8306-455a-1f1c1590f3d7"}, {"version", "eq.1"},
                            {"select", "biz,seq,doc_no,total,payload,version"}});
    ASSERT_EQ(parsed(row).size(), 1u) << row.body;
    EXPECT_EQ(parsed(row)[0], json({{"biz", ""}, {"seq", 0}, {"doc_no", "INV-001"}, {"total", 118000},
                                    {"payload", {{"invNo", "INV-001"}, {"grand", "₹1,18,000.00"}, {"id", "INV-001"}}},
                                    {"version", 1}}));

    // Seen version 1: applied as version 2, moved to the list place sent.
    r = push(a, kClientA.id, {upsert("invoices", "INV-001", {{"invNo", "INV-001"}, {"grandNum", 200}}, 4, 1)});
    EXPECT_EQ(r["results"][0], json({{"status", "applied"}, {"rec_id", "afbf3a97-9b48-8306-455a-1f1c1590f3d7"},
                                     {"version", 2}, {"seq", 4}}));
    // A second device still at version 1 is told the server's state and changes nothing.
    r = push(a, kClientA.id, {upsert("invoices", "INV-001", {{"grandNum", 999}}, 4, 1)});
    EXPECT_EQ(r["results"][0]["status"], "conflict");
    EXPECT_EQ(r["results"][0]["server"]["version"], 2);
    EXPECT_EQ(r["results"][0]["server"]["payload"]["grandNum"], 200);
    // The stored total is still 200 from the applied grandNum; the conflicting 999 never lands.
    auto stored = sql("SELECT total, version FROM rec_invoices WHERE rec_id = $1", {cloud::recordId("invoices", "INV-001")});
    EXPECT_EQ(stored[0]["total"], 200);
    EXPECT_EQ(stored[0]["version"], 2);
    // Without a base the change applies; a stale base on a delete is a conflict too.
    EXPECT_EQ(push(a, kClientA.id, {upsert("invoices", "INV-001", {{"grandNum", 300}})})["results"][0]["version"], 3);
    // A delete with base 2 while the server is at 3 is refused as a conflict.
    EXPECT_EQ(push(a, kClientA.id, {remove("invoices", "INV-001", 2)})["results"][0]["status"], "conflict");

    // Deletes run before the upserts of the same push, results stay in input order.
    r = push(a, kClientA.id,
             {upsert("invoices", "INV-003", {{"grandNum", 1}}, 1), remove("invoices", "INV-001", 3),
              remove("invoices", "INV-404")});
    // INV-003 is new and applies.
    EXPECT_EQ(r["results"][0]["status"], "applied");
    // The base 3 of this delete matches the server, so INV-001 is deleted.
    EXPECT_EQ(r["results"][1]["status"], "deleted");
    // Deleting an id that was never stored reports absent rather than an error.
    EXPECT_EQ(r["results"][2]["status"], "absent");
    // The two invoices left are INV-002 and INV-003.
    EXPECT_EQ(r["counts"], json({{"invoices", 2}}));

    // A business keeps its own rows under the same record ids; tables kept per owner refuse a business.
    r = push(a, kClientA.id, {upsert("invoices", "INV-002", {{"grandNum", 7}}, 0)}, {{"p_biz", "bShop_2"}});
    EXPECT_EQ(r["results"][0]["version"], 1);
    EXPECT_EQ(r["counts"]["invoices"], 1);
    // Built with rpc directly, because push would fail the test on the expected 400.
    RestResponse perOwner = rpc(a, "sync_push", {{"p_owner", kClientA.id}, {"p_biz", "bShop_2"},
                                                 {"p_changes", json::array({upsert("cnotes", "CN-2", json::object())})}});
    EXPECT_EQ(perOwner.status, 400) << perOwner.body;

    // sync_counts lists all 17 collections, zeros included, for the default business when p_biz is
    // missing.
    json counts = parsed(rpc(a, "sync_counts", {{"p_owner", kClientA.id}}));
    EXPECT_EQ(counts.size(), 17u);
    EXPECT_EQ(counts["invoices"], 2);
    EXPECT_EQ(counts["cnotes"], 1);
    EXPECT_EQ(counts["journals"], 0);
    // Under bShop_2, cnotes still counts the one default-business row, because credit notes are
    // not split by business.
    counts = parsed(rpc(a, "sync_counts", {{"p_owner", kClientA.id}, {"p_biz", "bShop_2"}}));
    EXPECT_EQ(counts["invoices"], 1);
    EXPECT_EQ(counts["cnotes"], 1) << "kept per owner: the same rows in every business";
}

TEST_P(CloudSyncTest, JournalsTakeTheNextNumberAndStayInTheAuditTrail) {
    const Identity a = as(kClientA);
    // An entry posted before record ids existed, by the appender, at seq 5.
    ASSERT_EQ(post(a, "rec_journals", journalRow(kClientA.id, 5, "J-old", 40)).status, 201);

    json r = push(a, kClientA.id, {upsert("journals", "J-1", journal("J-1", 100), 0),
                                   upsert("journals", "J-2", journal("J-2", 50.5), 0)});
    // Journal numbers are assigned as the highest held seq plus one, giving 6 and then 7 whatever
    // seq was sent.
    EXPECT_EQ(r["results"][0]["seq"], 6) << "the sent seq is ignored";
    EXPECT_EQ(r["results"][1]["seq"], 7);
    // The count includes the row posted directly.
    EXPECT_EQ(r["counts"]["journals"], 3);

    // The old entry is taken over in place by its id; updates keep every entry's number.
    r = push(a, kClientA.id, {upsert("journals", "J-old", journal("J-old", 45), 99, 1),
                              upsert("journals", "J-1", journal("J-1", 110), 0, 1)});
    EXPECT_EQ(r["results"][0], json({{"status", "applied"}, {"rec_id", cloud::recordId("journals", "J-old")},
                                     {"version", 2}, {"seq", 5}}));
    EXPECT_EQ(r["results"][1]["seq"], 6);
    // Updates replace rows in place, so there are still three.
    EXPECT_EQ(count("rec_journals", kClientA.id), 3);
    auto old = sql("SELECT rec_id, total FROM rec_journals WHERE seq = 5");
    EXPECT_EQ(old[0]["rec_id"], cloud::recordId("journals", "J-old"));
    EXPECT_EQ(old[0]["total"], 45);

    // J-2 held seq 7, the highest number.
    EXPECT_EQ(push(a, kClientA.id, {remove("journals", "J-2")})["results"][0]["status"], "deleted");
    // A new entry takes the number after the highest one still held.
    EXPECT_EQ(push(a, kClientA.id, {upsert("journals", "J-3", journal("J-3", 1))})["results"][0]["seq"], 7);

    // The trail in id order gives the order in which the entries were written.
    json trail = parsed(get(a, "audit_trail", {{"order", "id.asc"}, {"select", "action,entity_seq,actor_email"}}));
    std::vector<std::string> actions;
    // Each entry becomes action@seq, using the JSON text of the number.
    for (const auto& t : trail) actions.push_back(t["action"].get<std::string>() + "@" + t["entity_seq"].dump());
    // The direct REST insert shows up as CREATE@5. The 7 reused by J-3 appears as both DELETE@7
    // and a later CREATE@7.
    EXPECT_EQ(actions, (std::vector<std::string>{"CREATE@5", "CREATE@6", "CREATE@7", "UPDATE@5", "UPDATE@6",
                                                 "DELETE@7", "CREATE@7"}));
    // The actor is the caller's email for every entry, including the one posted directly.
    for (const auto& t : trail) EXPECT_EQ(t["actor_email"], "a@client.in");
    json status = chain(kClientA.id);
    // The chain is intact, with one row per trail entry, seven in all.
    EXPECT_EQ(status["status"], "INTACT");
    EXPECT_EQ(status["total_rows"], 7);
}

TEST_P(CloudSyncTest, APushIsAllOrNothing) {
    const Identity a = as(kClientA);
    // The starting state is parties P1 and P2 plus one journal; the checks below expect exactly
    // this state after the failed push.
    push(a, kClientA.id, {upsert("parties", "P1", {{"name", "Old 1"}}, 0), upsert("parties", "P2", {{"name", "Old 2"}}, 1),
                          upsert("journals", "J-1", journal("J-1", 10))});
    const json trailBefore = chain(kClientA.id);

    // Invalid input anywhere: refused before anything runs.
    for (const json& bad : {json{{"collection", "credit_notes"}, {"id", "X"}, {"payload", json::object()}},
                            json{{"collection", "parties"}, {"id", "X"}, {"payload", "not an object"}},
                            json{{"collection", "parties"}, {"id", "X"}, {"payload", {{"id", "Y"}}}},
                            json{{"collection", "parties"}, {"id", ""}, {"payload", json::object()}},
                            json{{"collection", "parties"}, {"id", "X"}, {"payload", json::object()}, {"base_version", "v2"}}}) {
        // The valid changes come first, so any partial run would leave a trace.
        RestResponse r = rpc(a, "sync_push", {{"p_owner", kClientA.id},
                                              {"p_replace", json::array({"parties"})},
                                              {"p_changes", {upsert("journals", "J-2", journal("J-2", 5)),
                                                             remove("parties", "P1"), bad}}});
        EXPECT_EQ(r.status, 400) << bad.dump() << " " << r.body;
        // 22023 is the SQLSTATE for an invalid parameter value.
        EXPECT_EQ(parsed(r)["code"], "22023") << r.body;
    }

    // A failure while writing, after the replace emptied the table: everything rolls back.
    auto lease = pool_->lease();
    if (GetParam() == Engine::Sqlite) {
        lease->execScript("CREATE TRIGGER boom BEFORE INSERT ON rec_parties WHEN json_extract(NEW.payload, '$.boom') "
                          "IS NOT NULL BEGIN SELECT RAISE(ABORT, 'P0001:boom'); END;");
    } else {
        lease->execScript("CREATE FUNCTION boom() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
                          "IF NEW.payload ->> 'boom' IS NOT NULL THEN RAISE EXCEPTION 'boom' USING ERRCODE = 'P0001'; "
                          "END IF; RETURN NEW; END $f$; CREATE TRIGGER boom BEFORE INSERT ON rec_parties "
                          "FOR EACH ROW EXECUTE FUNCTION boom();");
    }
    // The replace empties parties, then J-2 and P3 are written before P4 fires the trigger.
    RestResponse r = rpc(a, "sync_push", {{"p_owner", kClientA.id},
                                          {"p_replace", json::array({"parties"})},
                                          {"p_changes", {upsert("journals", "J-2", journal("J-2", 5)),
                                                         upsert("parties", "P3", {{"name", "New"}}, 0),
                                                         upsert("parties", "P4", {{"boom", 1}}, 1)}}});
    // The whole push comes back as 400.
    EXPECT_EQ(r.status, 400) << r.body;
    // Both old parties are back, and J-2 is gone because the journal count is still 1. The audit
    // chain equals the state captured before, so no trail entries survived either.
    auto names = sql("SELECT name FROM rec_parties ORDER BY seq");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0]["name"], "Old 1");
    EXPECT_EQ(count("rec_journals", kClientA.id), 1);
    EXPECT_EQ(chain(kClientA.id), trailBefore);

    // Without the failing record the same replace goes through.
    json ok = push(a, kClientA.id, {upsert("parties", "P3", {{"name", "New"}}, 0)}, {{"p_replace", json::array({"parties"})}});
    EXPECT_EQ(ok["counts"], json({{"parties", 1}}));
    EXPECT_EQ(sql("SELECT name FROM rec_parties")[0]["name"], "New");
    // The posted journals are never replaced wholesale.
    RestResponse journals = rpc(a, "sync_push", {{"p_owner", kClientA.id}, {"p_replace", json::array({"journals"})}});
    EXPECT_EQ(journals.status, 400);
    EXPECT_EQ(count("rec_journals", kClientA.id), 1);
}

TEST_P(CloudSyncTest, ReplaceEmptiesOnlyTheOwnersBusiness) {
    const Identity a = as(kClientA);
    // This sets up three I1 rows: A's default business, A's b2, and client B.
    push(a, kClientA.id, {upsert("invoices", "I1", json::object(), 0)});
    push(a, kClientA.id, {upsert("invoices", "I1", json::object(), 0)}, {{"p_biz", "b2"}});
    push(as(kClientB), kClientB.id, {upsert("invoices", "I1", json::object(), 0)});
    // A push with an empty change list still runs the replace for b2.
    json r = push(a, kClientA.id, {}, {{"p_biz", "b2"}, {"p_replace", json::array({"invoices"})}});
    EXPECT_EQ(r["counts"], json({{"invoices", 0}}));
    // Only A's b2 row is removed; A's default row and B's row survive.
    EXPECT_EQ(count("rec_invoices", kClientA.id), 1);
    EXPECT_EQ(count("rec_invoices", kClientB.id), 1);
}

TEST_P(CloudSyncTest, OnlyTheBooksWritersMayPush) {
    // The agent's appointment runs one day past kMay2026, the fixture's clock, which is also the
    // synced_at value seen later.
    sql("INSERT INTO client_agent_assignments (agent_id, client_id, agent_email, expires_at) VALUES ($1, $2, $3, $4)",
        {kAgent.id, kClientB.id, kAgent.email, timestampFromMs(kMay2026 + 86400000)});
    // The preparer's appointment ended one second before the fixture's clock.
    sql("INSERT INTO client_agent_assignments (agent_id, client_id, agent_email, expires_at) VALUES ($1, $2, $3, $4)",
        {kPreparer.id, kClientB.id, kPreparer.email, timestampFromMs(kMay2026 - 1000)});  // expired
    // Client A is frozen in the roster.
    sql("INSERT INTO client_roster (owner_id, display_name, frozen) VALUES ($1, 'A', $2)", {kClientA.id, true});
    // Both the administrator and the auditor get an audit grant on B, so reading is allowed for
    // them while writing is not.
    sql("INSERT INTO auditor_client_access (auditor_id, client_id) VALUES ($1, $2)", {kAdmin.id, kClientB.id});
    sql("INSERT INTO auditor_client_access (auditor_id, client_id) VALUES ($1, $2)", {kAuditor.id, kClientB.id});
    Identity auditing = as(kAdmin);
    // The administrator's token is marked as being in audit mode for B.
    auditing.appMetadata = {{"is_auditing", true}, {"audit_client_id", kClientB.id}};

    struct Case {
        const char* what;
        Identity who;
        std::string owner;
        int status;
    };
    // Only the owner and an appointed agent whose appointment is still current may write; every
    // other case, including frozen accounts and audit access, gets 403.
    const std::vector<Case> cases = {
        {"own books", as(kClientB), kClientB.id, 200},
        {"appointed agent", as(kAgent), kClientB.id, 200},
        {"another client's books", as(kClientA), kClientB.id, 403},
        {"agent whose appointment expired", as(kPreparer), kClientB.id, 403},
        {"agent for a client it is not appointed to", as(kAgent), kClientA.id, 403},
        {"frozen account, its own login", as(kClientA), kClientA.id, 403},
        {"audit-mode token", auditing, kClientB.id, 403},
        {"auditor with a grant", as(kAuditor), kClientB.id, 403},
        {"administrator outside agent mode", as(kAdmin), kClientB.id, 403},
    };
    for (const auto& c : cases) {
        // The journal id comes from the case text, so each successful push adds a distinct row.
        RestResponse r = rpc(c.who, "sync_push", {{"p_owner", c.owner},
                                                  {"p_changes", json::array({upsert("journals", std::string("J-") + c.what,
                                                                                    journal("x", 1))})}});
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (c.status == 403) {
            // 42501 is the SQLSTATE for insufficient privilege.
            EXPECT_EQ(parsed(r)["code"], "42501") << c.what;
        }
        // Saving the document follows the same rule.
        std::string key = c.owner == kClientA.id ? "a@client.in" : "b@client.in";
        RestResponse d = rpc(c.who, "save_document", {{"p_user_email", key}, {"p_owner", c.owner}, {"p_data", json::object()}});
        EXPECT_EQ(d.status, c.status) << c.what << ": " << d.body;
    }
    // B's two rows come from the two cases that returned 200.
    EXPECT_EQ(count("rec_journals", kClientB.id), 2);
    EXPECT_EQ(count("rec_journals", kClientA.id), 0);
    // Even an empty push from the frozen account is refused, and the message says why.
    RestResponse frozen = rpc(as(kClientA), "sync_push", {{"p_owner", kClientA.id}, {"p_changes", json::array()}});
    EXPECT_NE(parsed(frozen)["message"].get<std::string>().find("frozen"), std::string::npos) << frozen.body;

    // Reading counts and snapshots: whoever may read the books, audit mode included.
    for (const auto& [who, status] : std::vector<std::pair<Identity, int>>{
             {as(kClientA), 403}, {as(kPreparer), 403}, {auditing, 200}, {as(kAuditor), 200}, {as(kAdmin), 200}}) {
        EXPECT_EQ(rpc(who, "sync_counts", {{"p_owner", kClientB.id}}).status, status) << who.email;
        EXPECT_EQ(rpc(who, "list_versions", {{"p_owner", kClientB.id}, {"p_user_email", "b@client.in"}}).status, status)
            << who.email;
    }
    // An owner that is not a UUID is rejected as bad input before any access check answers.
    EXPECT_EQ(rpc(as(kClientB), "sync_push", {{"p_owner", "not-a-uuid"}}).status, 400);
    // A call with no identity gets 401.
    EXPECT_EQ(rpc(Identity(), "sync_counts", {{"p_owner", kClientB.id}}).status, 401);
}

TEST_P(CloudSyncTest, SaveDocumentNumbersAndTrimsSnapshots) {
    const Identity a = as(kClientA);
    // Every save keeps only 3 snapshots and records desk-1 as its source.
    auto save = [&](const json& data, json extra = json::object()) {
        json args = {{"p_user_email", "a@client.in"}, {"p_owner", kClientA.id}, {"p_data", data},
                     {"p_synced_from", "desk-1"}, {"p_keep", 3}};
        for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
        RestResponse r = rpc(a, "save_document", args);
        EXPECT_EQ(r.status, 200) << r.body;
        return parsed(r);
    };
    // Five saves, the i-th holding i invoices, number the snapshots 1 to 5.
    for (int i = 1; i <= 5; ++i) {
        json data = {{"invoices", json::array()}, {"n", i}};
        for (int k = 0; k < i; ++k) data["invoices"].push_back({{"id", k}});
        json r = save(data);
        EXPECT_EQ(r["version_no"], i);
        // size_bytes equals the length of the fixture's jsonText serialisation of the data.
        EXPECT_EQ(r["size_bytes"], static_cast<int64_t>(jsonText(data).size()));
    }
    // With p_version false the document itself is updated but no snapshot is taken, so version_no
    // is null.
    json r = save({{"n", 6}}, {{"p_version", false}});
    EXPECT_TRUE(r["version_no"].is_null());
    auto doc = sql("SELECT data, synced_from, synced_at FROM practice_data WHERE user_email = 'a@client.in'");
    EXPECT_EQ(doc[0]["data"], json({{"n", 6}}));
    EXPECT_EQ(doc[0]["synced_from"], "desk-1");
    // synced_at is the fixture's fixed clock.
    EXPECT_EQ(doc[0]["synced_at"], timestampFromMs(kMay2026));

    auto kept = sql("SELECT version_no, synced_by FROM practice_data_versions ORDER BY version_no");
    // With p_keep 3 only the three newest snapshots, 3 to 5, remain.
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0]["version_no"], 3);
    EXPECT_EQ(kept[2]["version_no"], 5);
    EXPECT_EQ(kept[0]["synced_by"], "a@client.in");
    // The save made without a snapshot did not take a number, so the next snapshot is 6.
    EXPECT_EQ(save({{"n", 7}})["version_no"], 6) << "numbers continue above the trimmed ones";

    // A key that belongs to another account stays theirs, even one under the caller's login.
    sql("INSERT INTO practice_data (user_email, owner_id, data) VALUES ('a@client.in::bX', $1, '{}')", {kClientB.id});
    for (const char* key : {"a@client.in::bX", "b@client.in"}) {
        RestResponse other = rpc(a, "save_document", {{"p_user_email", key}, {"p_owner", kClientA.id}, {"p_data", json::object()}});
        // A key is judged by the owner of the stored row, not by its text, so both keys are
        // refused.
        EXPECT_EQ(other.status, 403) << key << " " << other.body;
    }
    // "[]" is sent as a JSON string, not an object, and is rejected as bad input.
    EXPECT_EQ(rpc(a, "save_document", {{"p_user_email", "a@client.in"}, {"p_owner", kClientA.id}, {"p_data", "[]"}}).status,
              400);
    // A p_keep of 0 is rejected as bad input.
    EXPECT_EQ(rpc(a, "save_document", {{"p_user_email", "a@client.in"}, {"p_owner", kClientA.id},
                                       {"p_data", json::object()}, {"p_keep", 0}}).status,
              400);
}

TEST_P(CloudSyncTest, VersionListsCountTheMainListsWithoutTheData) {
    const Identity a = as(kClientA);
    // Here parties is not an array and counts as 0.
    json first = {{"invoices", {{{"id", 1}}, {{"id", 2}}}}, {"journals", {{{"id", "J"}}}}, {"parties", "not a list"}};
    json second = {{"pibills", {{{"id", 1}}}}, {"cnotes", json::array()}, {"dnotes", {{{"id", 1}}, {{"id", 2}}}},
                   {"stockItems", {{{"id", 1}}}}};
    // Two saves make versions 1 and 2.
    for (const json& d : {first, second})
        ASSERT_EQ(rpc(a, "save_document", {{"p_user_email", "a@client.in"}, {"p_owner", kClientA.id}, {"p_data", d}}).status,
                  200);
    // A stray snapshot under the same key but another owner is not A's to list.
    sql("INSERT INTO practice_data_versions (user_email, owner_id, version_no, data) VALUES ('a@client.in', $1, 9, '{}')",
        {kClientB.id});

    RestResponse r = rpc(a, "list_versions", {{"p_user_email", "a@client.in"}, {"p_owner", kClientA.id}});
    ASSERT_EQ(r.status, 200) << r.body;
    json list = parsed(r);
    ASSERT_EQ(list.size(), 2u);
    // The list is newest first.
    EXPECT_EQ(list[0]["version_no"], 2);
    // Exactly seven lists are counted, each reported even when missing or empty.
    EXPECT_EQ(list[0]["counts"], json({{"invoices", 0}, {"pibills", 1}, {"cnotes", 0}, {"dnotes", 2}, {"parties", 0},
                                       {"journals", 0}, {"stockItems", 1}}));
    EXPECT_EQ(list[1]["counts"], json({{"invoices", 2}, {"pibills", 0}, {"cnotes", 0}, {"dnotes", 0}, {"parties", 0},
                                       {"journals", 1}, {"stockItems", 0}}));
    EXPECT_EQ(list[1]["synced_by"], "a@client.in");
    EXPECT_EQ(list[1]["synced_at"], timestampFromMs(kMay2026));
    // size_bytes for version 1 is the length of the first document.
    EXPECT_EQ(list[1]["size_bytes"], static_cast<int64_t>(jsonText(first).size()));
    // The listing leaves out the snapshot data itself.
    EXPECT_FALSE(list[0].contains("data"));
    // p_limit caps the number of entries listed.
    EXPECT_EQ(parsed(rpc(a, "list_versions", {{"p_user_email", "a@client.in"}, {"p_owner", kClientA.id}, {"p_limit", 1}}))
                  .size(),
              1u);

    // get_version answers with an array holding one row, and that row carries the data.
    json one = parsed(rpc(a, "get_version", {{"p_user_email", "a@client.in"}, {"p_owner", kClientA.id}, {"p_version_no", 1}}));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["data"], first);
    EXPECT_EQ(one[0]["version_no"], 1);
    // Version 9 is B's, so asking for it under A's owner finds nothing, without raising an error.
    EXPECT_EQ(parsed(rpc(a, "get_version", {{"p_user_email", "a@client.in"}, {"p_owner", kClientA.id}, {"p_version_no", 9}})),
              json::array());
    // B cannot read A's snapshots.
    EXPECT_EQ(rpc(as(kClientB), "get_version", {{"p_user_email", "a@client.in"}, {"p_owner", kClientA.id}, {"p_version_no", 1}})
                  .status,
              403);
}

// Every TEST_P above runs once per engine, and the trigger setup in APushIsAllOrNothing branches
// on this parameter.
KOVIRA_CLOUD_ENGINES(CloudSyncTest);

}  // namespace
}  // namespace kovira::testing
