// The party master actions on the real server, over loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "common/dates.hpp"
#include "common/json.hpp"
#include "platform/local_store.hpp"
#include "platform/store_keys.hpp"
#include "api_client.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using kovira::json;

namespace party_api_test {

using Answer = kovira::testing::ApiAnswer;

// This is the key under which seed() writes the party and invoice lists, built from a default
// Scope and a lookup that returns no value for any name.
std::string practiceKey(std::string_view key) {
    return kovira::platform::storeKey(kovira::platform::Scope{}, key,
                                      [](std::string_view) { return std::optional<std::string>(); });
}

// Returns wall-clock milliseconds since the epoch, used for the fresh party's id, its savedAt and
// today's date in the export file name.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Builds a stored party record with fixed defaults; each key in extra is added, overwriting any
// default of the same name.
json party(const std::string& id, const std::string& type, const std::string& name, json extra = json::object()) {
    json p = {{"id", id}, {"type", type}, {"savedAt", "2026-01-01T00:00:00.000Z"}, {"name", name}, {"gstin", ""},
              {"state", "Tamil Nadu"}, {"active", true}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
}

// Collects the texts of the toast effects in order; other kinds such as confirm are skipped, and
// an answer without effects yields an empty array.
json toasts(const json& answer) {
    json t = json::array();
    for (const auto& e : answer.value("effects", json::array()))
        if (e["kind"] == "toast") t.push_back(e["text"]);
    return t;
}

class PartyApi : public ::testing::Test {
protected:
    kovira::testing::TempDir tmp{"api-party"};
    const fs::path dir = tmp.path;
    kovira::testing::ServerProcess proc;
    std::unique_ptr<kovira::testing::TestBrowser> browser;

    // Both variables are cleared so the server starts without them; the fetch test expects the
    // lookup to find no directory.
    void SetUp() override {
        ::unsetenv("KOVIRA_GSTIN_URL");
        ::unsetenv("KOVIRA_GSTIN_KEY");
    }
    void TearDown() override { proc.kill(SIGKILL); }

    // Writes straight into store.db, so it must run before start(); the data directory is created
    // here because the store file lives in it.
    void seed(const json& parties, const json& invoices = json::array()) {
        fs::create_directories(dir / "data");
        auto store = kovira::platform::LocalStore::open(dir / "data" / "store.db");
        auto txn = store->begin();
        txn.setList(practiceKey(kovira::platform::keys::kPartyMaster), parties);
        txn.setList(practiceKey(kovira::platform::keys::kInvSavedList), invoices);
        ASSERT_TRUE(txn.commit().ok);
    }

    // Launches the server on the seeded data directory and points a new browser at that process's
    // port.
    void start() {
        proc.start(dir / "data");
        browser = std::make_unique<kovira::testing::TestBrowser>(proc.port());
    }

    // Every call goes to party/{action}; a status of 0 fails the test and names the action, but
    // the answer is still returned.
    Answer post(const std::string& action, const json& body) {
        Answer a = browser->post("party/" + action, body);
        EXPECT_NE(a.status, 0) << action;
        return a;
    }

    // Overwrites any type already in filters and returns only the list rows.
    json rows(const std::string& type, json filters = json::object()) {
        filters["type"] = type;
        return post("list", filters).body["rows"];
    }
};

TEST_F(PartyApi, FormSaveListFiltersAndRefusals) {
    seed(json::array({party("V1", "vendor", "Steel Mart")}));
    start();
    // The name holds a comma and quotes, and the toast repeats it unescaped inside its own quotes.
    Answer a = post("save", {{"type", "customer"}, {"party", {{"name", "Acme, \"Traders\""}, {"state", "Tamil Nadu"}, {"city", "Chennai"}}}});
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(toasts(a.body), json::array({"✅ Customer \"Acme, \"Traders\"\" saved"}));
    const std::string id = a.body["party"]["id"];
    // New customers get an id beginning with PM-C-.
    EXPECT_EQ(id.rfind("PM-C-", 0), 0u);
    post("save", {{"type", "customer"}, {"party", {{"name", "Zen Pvt"}, {"state", "Karnataka"}}}, {"quickAdd", true}});

    Answer l = post("list", {{"type", "customer"}});
    EXPECT_EQ(l.body["counter"], "2 of 2 customers");
    EXPECT_EQ(l.body["rows"][0]["name"], "Zen Pvt");  // newest first
    EXPECT_EQ(l.body["rows"][1]["balance"]["text"], "—");
    EXPECT_EQ(l.body["states"], json::array({"Karnataka", "Tamil Nadu"}));
    // The state filter matches the lower-case fragment tamil against Tamil Nadu, leaving one of
    // the two customers.
    EXPECT_EQ(post("list", {{"type", "customer"}, {"state", "tamil"}}).body["counter"], "1 of 2 customers");
    // Search with type all reaches the seeded vendor, and the match ignores case.
    EXPECT_EQ(post("search", {{"type", "all"}, {"q", "mart"}}).body["results"][0]["id"], "V1");

    // Editing keeps the identity.
    a = post("save", {{"type", "customer"}, {"party", {{"id", id}, {"name", "Acme Traders"}, {"state", "Tamil Nadu"}}}});
    // Saving with an existing id updates that party, so the customer count stays at two.
    EXPECT_EQ(a.body["party"]["id"], id);
    EXPECT_EQ(rows("customer").size(), 2u);

    // A party without a state is refused.
    a = post("save", {{"type", "customer"}, {"party", {{"name", "No State"}}}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["error"]["message"], "State is required for this party");
    // An unknown party type is also refused.
    EXPECT_EQ(post("save", {{"type", "friend"}, {"party", {{"name", "X"}}}}).status, 400);

    // Opening for edit fills a blank PAN and state from the GSTIN.
    a = post("save", {{"type", "customer"}, {"party", {{"name", "Karna Co"}, {"state", "KA"}, {"gstin", "29ABCDE1234F1Z5"}}}});
    json stored = a.body["party"];
    // The save itself leaves PAN blank; get then derives ABCDE1234F, which is characters 3 to 12
    // of the GSTIN.
    EXPECT_EQ(stored["pan"], "");
    Answer g = post("get", {{"id", stored["id"]}});
    EXPECT_EQ(g.body["party"]["pan"], "ABCDE1234F");
}

TEST_F(PartyApi, DeleteIsRefusedForAPartyWithInvoicesAndConfirmedOtherwise) {
    // The invoice's buyer name has a leading space and is in lower case, yet it still counts as
    // Acme Traders' invoice, so deleting A is refused with 409.
    seed(json::array({party("A", "customer", "Acme Traders"), party("B", "customer", "Beta Co")}),
         json::array({{{"id", "i1"}, {"invNo", "INV-1"}, {"buyerName", " acme traders"}}}));
    start();
    Answer a = post("delete", {{"id", "A"}});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body["error"]["message"],
              "⛔ Cannot delete \"Acme Traders\".\n\nThis party has journal entries or saved bills/invoices in their "
              "name. Delete or reassign those first.\n\nDeleting a party that has postings would orphan the ledger.");
    // B has no invoices: the first call deletes nothing and answers with a confirm effect, whose
    // repeat body is sent back with confirmed set.
    a = post("delete", {{"id", "B"}});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["deleted"], false);
    const json& confirm = a.body["effects"][0];
    EXPECT_EQ(confirm["kind"], "confirm");
    EXPECT_EQ(confirm["text"], "Delete \"Beta Co\"? This cannot be undone.");
    EXPECT_EQ(rows("customer").size(), 2u);
    json repeat = confirm["repeat"]["body"];
    repeat["confirmed"] = true;
    a = post("delete", repeat);
    EXPECT_EQ(a.body["deleted"], true);
    EXPECT_EQ(toasts(a.body), json::array({"🗑️ Deleted: Beta Co"}));
    EXPECT_EQ(rows("customer").size(), 1u);
    // An unknown id is not an error; the answer is only deleted false.
    EXPECT_EQ(post("delete", {{"id", "nobody"}}).body["deleted"], false);
}

TEST_F(PartyApi, ExportedCsvImportsBackAndBrokenRowsAreReported) {
    seed(json::array({party("V1", "vendor", "Steel Mart",
                            {{"addr", "12, MG Road \"Annexe\""}, {"city", "Pune"}, {"phone", "+91 98400"}})}));
    start();
    Answer csv = post("export-csv", {{"type", "vendor"}});
    ASSERT_EQ(csv.status, 200);
    // The address comes back wrapped in quotes with its inner quotes doubled, so its comma stays
    // inside one field.
    EXPECT_NE(csv.raw.find("\"12, MG Road \"\"Annexe\"\"\""), std::string::npos);
    auto header = [](const Answer& a, const char* name) {
        auto it = a.headers.find(name);
        return it == a.headers.end() ? std::string() : it->second;
    };
    EXPECT_NE(header(csv, "Content-Disposition").find("KOVIRA_Vendors.csv"), std::string::npos);
    EXPECT_NE(header(csv, "X-Kovira-Effects").find("Exported"), std::string::npos) << header(csv, "X-Kovira-Effects");
    // Into the customer master: a new party with the same fields.
    Answer imp = post("import", {{"type", "customer"}, {"csv", csv.raw}});
    ASSERT_EQ(imp.status, 200) << imp.raw;
    EXPECT_EQ(imp.body["added"], 1);
    const json c = rows("customer")[0];
    EXPECT_EQ(c["addr"], "12, MG Road \"Annexe\"");
    EXPECT_EQ(c["city"], "Pune");
    EXPECT_EQ(c["phone"], "+91 98400");

    // Row 3 opens a quote it never closes. Only that row is reported, counting the header as row
    // 1, and the two good rows are still added.
    imp = post("import", {{"type", "customer"}, {"csv", "Name,City\nGood One,Goa\n\"Bad,Goa\nGood Two,Agra\n"}});
    EXPECT_EQ(imp.body["added"], 2);
    EXPECT_EQ(imp.body["broken"][0]["row"], 3);
    const json t = toasts(imp.body);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].get<std::string>().rfind("⚠️ Row 3 not imported — ", 0), 0u);
    EXPECT_EQ(t[1], "✅ Imported 2 customers");
    // A file made only of blank lines is refused as empty.
    EXPECT_EQ(post("import", {{"type", "customer"}, {"csv", "\n\n"}}).body["error"]["message"], "⚠️ Empty file");

    const Answer xlsx = post("export", {{"type", "customer"}});
    EXPECT_EQ(xlsx.status, 200);
    // An .xlsx file is a zip archive, so it starts with PK.
    EXPECT_EQ(xlsx.raw.substr(0, 2), "PK");
    const std::string today = kovira::isoDate(kovira::localDateFromMs(nowMs()));
    auto disposition = xlsx.headers.find("Content-Disposition");
    ASSERT_NE(disposition, xlsx.headers.end());
    EXPECT_NE(disposition->second.find("KOVIRA_Customers_" + today + ".xlsx"), std::string::npos);
    EXPECT_EQ(post("export-csv", {{"type", "vendor"}}).status, 200);
}

TEST_F(PartyApi, DedupeAsksThenMergesAndUndoRemovesOnlyAFreshAutomaticAdd) {
    const int64_t ms = nowMs();
    // fresh has the current time in both its id and savedAt, while PM-C-1000-xyz carries an old
    // time; only fresh can be undone below.
    const std::string fresh = "PM-C-" + std::to_string(ms) + "-abc";
    json auto1 = party(fresh, "customer", "Fresh Buyer");
    auto1["savedAt"] = kovira::isoTimestamp(ms);
    seed(json::array({auto1, party("A", "customer", "Dup", {{"phone", "1"}}), party("B", "customer", "DUP", {{"email", "e@x"}}),
                      party("PM-C-1000-xyz", "customer", "Old Auto")}));
    start();
    // Without confirmed, dedupe only asks, and all four customers stay.
    Answer d = post("dedupe", {{"type", "customer"}});
    EXPECT_EQ(d.body["effects"][0]["kind"], "confirm");
    EXPECT_EQ(rows("customer").size(), 4u);
    d = post("dedupe", {{"type", "customer"}, {"confirmed", true}});
    // Dup and DUP differ only in case and are merged into one, leaving 3 of the 4.
    EXPECT_EQ(toasts(d.body), json::array({"🧹 Merged 1 duplicate customer — 3 unique customers remain"}));
    const json merged = rows("customer", {{"q", "dup"}});
    ASSERT_EQ(merged.size(), 1u);
    // The merged party keeps B's email.
    EXPECT_EQ(merged[0]["email"], "e@x");

    Answer u = post("undo-add", {{"id", "PM-C-1000-xyz"}});
    // undo-add leaves the old automatic add in place, then removes the fresh one, which brings the
    // count from three to two.
    EXPECT_EQ(u.body["removed"], false);
    u = post("undo-add", {{"id", fresh}});
    EXPECT_EQ(u.body["removed"], true);
    EXPECT_EQ(toasts(u.body), json::array({"↩️ Customer removed from your master"}));
    EXPECT_EQ(rows("customer").size(), 2u);
}

TEST_F(PartyApi, FetchWithoutADirectoryFillsThePanOnly) {
    seed(json::array());
    start();
    // With no directory configured the lookup finds nothing, and the patch carries only the PAN
    // (characters 3 to 12 of the GSTIN); the typed name is left alone.
    Answer a = post("fetch-gst", {{"gstin", "27AAPFU0939F1ZV"}, {"form", {{"name", "Typed"}}}});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["found"], false);
    EXPECT_EQ(a.body["patch"], (json{{"pan", "AAPFU0939F"}}));
    EXPECT_EQ(toasts(a.body), json::array({"⚠️ GSTIN not found in directory — fill manually"}));
    // A GSTIN shorter than 15 characters is refused.
    EXPECT_EQ(post("fetch-gst", {{"gstin", "27AAP"}}).body["error"]["message"], "Enter 15-digit GSTIN");
}

}  // namespace party_api_test
