// What a copy reads back through sync_pull, on both engines: every write and removal in the order of the
// server's change counter, a page at a time, removals as tombstones whatever path wrote them.
#include "cloud/rec_index.hpp"
#include "cloud_fixture.hpp"

namespace kovira::testing {
namespace {

class CloudPullTest : public CloudFixture {
protected:
    RestResponse rpc(const Identity& who, const std::string& name, const json& args) {
        return call(who, "POST", "rpc/" + name, {}, args);
    }
    json push(const std::string& owner, const std::vector<json>& changes, const json& extra = json::object()) {
        json args = {{"p_owner", owner}, {"p_changes", changes}};
        for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
        RestResponse r = rpc(owner == kClientA.id ? as(kClientA) : as(kClientB), "sync_push", args);
        EXPECT_EQ(r.status, 200) << r.body;
        return parsed(r);
    }
    static json upsert(const std::string& coll, const std::string& id, json payload = json::object()) {
        payload["id"] = id;
        return {{"collection", coll}, {"id", id}, {"payload", std::move(payload)}};
    }
    static json remove(const std::string& coll, const std::string& id) {
        return {{"collection", coll}, {"id", id}, {"deleted", true}};
    }
    json pull(const std::string& owner, int64_t after, int64_t limit = 500, const Identity* who = nullptr) {
        RestResponse r = rpc(who ? *who : as(kClientA), "sync_pull",
                             {{"p_owner", owner}, {"p_after", after}, {"p_limit", limit}});
        EXPECT_EQ(r.status, 200) << r.body;
        return parsed(r);
    }
    // Every page from `after` on, as "<collection>:<record id>:<deleted>" in order; the highest mark seen.
    std::vector<std::string> pullAll(const std::string& owner, int64_t& mark, int64_t limit) {
        std::vector<std::string> out;
        for (;;) {
            json page = pull(owner, mark, limit);
            for (const auto& r : page) {
                const int64_t seq = r["server_seq"].get<int64_t>();
                EXPECT_GT(seq, mark);
                mark = seq;
                out.push_back(r["collection"].get<std::string>() + ":" + r["id"].get<std::string>() + ":" +
                              (r["deleted"].get<bool>() ? "deleted" : r["payload"].value("n", std::string("-"))));
            }
            if (page.size() < static_cast<size_t>(limit)) return out;
        }
    }
    static std::string rid(const std::string& coll, const std::string& id) { return cloud::recordId(coll, id); }
};

TEST_P(CloudPullTest, PagesFollowTheChangeCounterAndRemovalsLeaveTombstones) {
    push(kClientA.id, {upsert("invoices", "I1", {{"n", "one"}}), upsert("invoices", "I2", {{"n", "two"}}),
                       upsert("cnotes", "C1", {{"n", "c"}}), upsert("journals", "J1", {{"n", "j"}})});
    push(kClientB.id, {upsert("invoices", "B1", {{"n", "theirs"}})});
    int64_t mark = 0;
    EXPECT_EQ(pullAll(kClientA.id, mark, 3),
              (std::vector<std::string>{"invoices:" + rid("invoices", "I1") + ":one",
                                        "invoices:" + rid("invoices", "I2") + ":two",
                                        "cnotes:" + rid("cnotes", "C1") + ":c",
                                        "journals:" + rid("journals", "J1") + ":j"}));
    const int64_t seen = mark;

    // An edit and a removal after the mark: only they come back, the edit once, at its new place.
    push(kClientA.id, {upsert("invoices", "I1", {{"n", "one again"}}), remove("invoices", "I2"),
                       remove("journals", "J1")});
    EXPECT_EQ(pullAll(kClientA.id, mark, 2),
              (std::vector<std::string>{"invoices:" + rid("invoices", "I2") + ":deleted",
                                        "journals:" + rid("journals", "J1") + ":deleted",
                                        "invoices:" + rid("invoices", "I1") + ":one again"}));
    // A tombstone carries no payload; a live row its version and the list place.
    json page = pull(kClientA.id, seen);
    EXPECT_TRUE(page[0]["payload"].is_null());
    EXPECT_EQ(page[2]["version"], 2);
    EXPECT_TRUE(page[2]["seq"].is_number_integer());
    EXPECT_TRUE(pull(kClientA.id, mark).empty());

    // The journal's removal is still a plain DELETE: the audit trail holds create and delete.
    EXPECT_EQ(sql("SELECT count(*) AS n FROM audit_trail WHERE owner_id = $1", {kClientA.id})[0]["n"], 2);

    // A record removed and written again (a wholesale replace) comes back alive after its tombstone.
    push(kClientA.id, {upsert("invoices", "I1", {{"n", "replaced"}})}, {{"p_replace", json::array({"invoices"})}});
    EXPECT_EQ(pullAll(kClientA.id, mark, 500),
              (std::vector<std::string>{"invoices:" + rid("invoices", "I1") + ":replaced"}));
}

TEST_P(CloudPullTest, WritesByOtherPathsAreLoggedToo) {
    // A journal row written through REST without a record id, then removed through REST.
    const json row = {{"owner_id", kClientA.id}, {"biz", ""}, {"seq", 0},
                      {"payload", {{"id", "J-OLD"}, {"n", "rest"}}}, {"ref", "R"}};
    RestResponse w = post(as(kClientA), "rec_journals", row);
    ASSERT_LT(w.status, 300) << w.body;
    int64_t mark = 0;
    EXPECT_EQ(pullAll(kClientA.id, mark, 500),
              (std::vector<std::string>{"journals:" + rid("journals", "J-OLD") + ":rest"}));
    RestResponse d = call(as(kClientA), "DELETE", "rec_journals", {{"owner_id", "eq." + kClientA.id}});
    ASSERT_LT(d.status, 300) << d.body;
    EXPECT_EQ(pullAll(kClientA.id, mark, 500),
              (std::vector<std::string>{"journals:" + rid("journals", "J-OLD") + ":deleted"}));
}

TEST_P(CloudPullTest, OnlyTheBooksReadersMayPull) {
    push(kClientB.id, {upsert("invoices", "B1")});
    sql("INSERT INTO client_agent_assignments (agent_id, client_id, agent_email, expires_at) VALUES ($1, $2, $3, $4)",
        {kAgent.id, kClientB.id, kAgent.email, timestampFromMs(kMay2026 + 86400000)});
    sql("INSERT INTO auditor_client_access (auditor_id, client_id) VALUES ($1, $2)", {kAdmin.id, kClientB.id});
    Identity auditing = as(kAdmin);
    auditing.appMetadata = {{"is_auditing", true}, {"audit_client_id", kClientB.id}};
    for (const auto& [who, status] : std::vector<std::pair<Identity, int>>{
             {as(kClientB), 200}, {as(kAgent), 200}, {auditing, 200}, {as(kClientA), 403}, {as(kPreparer), 403}}) {
        RestResponse r = rpc(who, "sync_pull", {{"p_owner", kClientB.id}, {"p_after", 0}, {"p_limit", 10}});
        EXPECT_EQ(r.status, status) << who.email << ": " << r.body;
        if (status == 200) EXPECT_EQ(parsed(r).size(), 1u) << who.email;
    }
    EXPECT_EQ(rpc(as(kClientB), "sync_pull", {{"p_owner", kClientB.id}, {"p_limit", 0}}).status, 400);
}

KOVIRA_CLOUD_ENGINES(CloudPullTest);

}  // namespace
}  // namespace kovira::testing
