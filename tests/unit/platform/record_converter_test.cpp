// The document as record rows and back: exact in every way a document can be shaped. And the pure rules of
// the whole document: the merge of the cloud's records with this copy's, and the write guard of a document.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/cloud_document.hpp"
#include "platform/cloud_sync.hpp"
#include "platform/record_converter.hpp"

using kovira::json;
namespace records = kovira::platform::records;

namespace {

// A fixed owner id; blobToRecords refuses an empty one.
const std::string kOwner = "0b6f1c9e-3d4a-4c2b-9e1f-7a8b9c0d1e2f";

json parse(const char* text) { return kovira::json::parse(text); }

TEST(RecordConverter, RoundTripIsExact) {
    // Each document must come back from blobToRecords then recordsToBlob unchanged.
    const json docs[] = {
        // Absent, empty and not-a-list collections, and a key nobody knows.
        parse(R"({"ewbList": [], "faAssets": "x", "foo": {"a": 1}, "invoices": [{"id": "1", "grand": 10}]})"),
        // Meta keys and extras between collections, in an order of their own.
        parse(R"({"syncedAt": "2026-04-01T00:00:00.000Z", "seq_inv": "7", "parties": [{"id": "p", "name": "A"}],
                  "multiGstin": "1", "bizProfile": null, "journals": [{"id": "j1"}, {"id": "j2"}], "x": {"k": "v"}})"),
        // Records that are not objects, and a list holding a list.
        parse(R"({"cnotes": [1, "two", null, [3]], "auditLog": {}})"),
        json::object(),
    };
    for (const json& doc : docs) {
        const records::RecordSet set = records::blobToRecords(doc, kOwner);
        const json back = records::recordsToBlob(set);
        // Comparing dump() text also checks key order and the form of every value.
        EXPECT_EQ(back.dump(), doc.dump());
    }
}

TEST(RecordConverter, CollectionsMetaAndExtrasAreTold) {
    const json doc = parse(R"({"ewbList": [], "faAssets": "x", "foo": 1, "seq_inv": "3",
                               "invoices": [{"id": "a"}, {"id": "b"}]})");
    const auto set = records::blobToRecords(doc, kOwner);
    // Finds a collection by name and throws when it is absent, which fails the test.
    auto coll = [&](const std::string& name) -> const records::CollectionRows& {
        for (const auto& [n, c] : set.collections)
            if (n == name) return c;
        throw std::logic_error("no collection " + name);
    };
    // dcList is not in the document, yet it has an entry marked not present.
    EXPECT_FALSE(coll("dcList").present);
    EXPECT_TRUE(coll("ewbList").present);
    EXPECT_TRUE(coll("ewbList").rows.empty());
    EXPECT_FALSE(coll("ewbList").notArray);
    // notArray holds the non-array value, so it can be written back as it was.
    EXPECT_EQ(coll("faAssets").notArray, json("x"));
    ASSERT_EQ(coll("invoices").rows.size(), 2u);
    // seq is the record's position from 0, so the second row has 1.
    EXPECT_EQ(coll("invoices").rows[1].seq, 1);
    // seq_inv goes to meta and the unknown foo to extra.
    EXPECT_EQ(set.meta, parse(R"({"seq_inv": "3"})"));
    EXPECT_EQ(set.extra, parse(R"({"foo": 1})"));

    // Only the two invoices become rows, in tables named "rec_" plus the collection; the empty and
    // non-array collections give none.
    const auto rows = records::toDbRows(set);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].table, "rec_invoices");
    EXPECT_EQ(rows[1].payload, parse(R"({"id": "b"})"));
}

TEST(RecordConverter, RowsComeBackInSeqOrder) {
    auto set = records::blobToRecords(parse(R"({"pos": [{"id": "1"}, {"id": "2"}, {"id": "3"}]})"), kOwner);
    for (auto& [name, c] : set.collections)
        if (name == "pos") std::swap(c.rows[0], c.rows[2]);
    EXPECT_EQ(records::recordsToBlob(set), parse(R"({"pos": [{"id": "1"}, {"id": "2"}, {"id": "3"}]})"));
}

TEST(RecordConverter, RefusesWhatIsNotADocument) {
    auto message = [](const json& doc, const std::string& owner) -> std::string {
        try {
            records::blobToRecords(doc, owner);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(message(json::array(), kOwner), "blobToRecords: blob must be an object");
    EXPECT_EQ(message("text", kOwner), "blobToRecords: blob must be an object");
    // An empty owner is refused even for a valid document.
    EXPECT_EQ(message(json::object(), ""), "blobToRecords: owner_id is required");
}

namespace document = kovira::platform::sync::document;

json rec(const char* id, const char* savedAt, const char* tag) {
    json r = {{"id", id}, {"tag", tag}};
    // A null savedAt leaves the field out entirely.
    if (savedAt) r["savedAt"] = savedAt;
    return r;
}

TEST(DocumentMerge, LaterSavedAtWinsATieKeepsLocal) {
    struct Case {
        const char* cloudAt;
        const char* localAt;
        const char* winner;
    } cases[] = {
        {"2026-05-01T10:00:00Z", "2026-05-01T10:05:00Z", "local"},
        {"2026-05-01T10:05:00Z", "2026-05-01T10:00:00Z", "cloud"},
        {"2026-05-01T10:00:00Z", "2026-05-01T10:00:00Z", "local"},
        {nullptr, "2026-05-01T10:00:00Z", "local"},
        {"2026-05-01T10:00:00Z", nullptr, "cloud"},
        {nullptr, nullptr, "local"},
    };
    // The later savedAt wins. A tie keeps local, a time beats no time, and no time on either side
    // keeps local.
    for (const auto& c : cases) {
        const json out = document::mergeById(json::array({rec("A", c.cloudAt, "cloud")}),
                                             json::array({rec("A", c.localAt, "local")}));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["tag"], c.winner) << (c.cloudAt ? c.cloudAt : "-") << " / " << (c.localAt ? c.localAt : "-");
    }
    // A change not sent yet keeps the local record whatever the times say.
    const json pending = document::mergeById(json::array({rec("A", "2026-06-01", "cloud")}),
                                             json::array({rec("A", "2026-05-01", "local")}), {"A"});
    EXPECT_EQ(pending[0]["tag"], "local");
}

TEST(DocumentMerge, CloudOrderThenNewLocalAndNoRecordWithoutId) {
    const json cloud = json::parse(R"([{"id": "C"}, {"tag": "no id"}, {"id": "A"}, {"id": 7}])");
    const json local = json::parse(R"([{"id": "L1"}, {"id": "A"}, {"tag": "local no id"}, {"id": "L2"}, {"id": ""}])");
    // Cloud order comes first, then local records the cloud lacks. Records without an id, or with
    // an empty id, are dropped, while the numeric 7 is kept.
    const json out = document::mergeById(cloud, local);
    std::vector<std::string> ids;
    for (const auto& r : out) ids.push_back(r["id"].is_string() ? r["id"].get<std::string>() : r["id"].dump());
    EXPECT_EQ(ids, (std::vector<std::string>{"C", "A", "7", "L1", "L2"}));
}

TEST(DocumentGuard, RefusesWhatWouldDeleteData) {
    auto docWith = [](const char* field, int n) {
        json list = json::array();
        for (int i = 0; i < n; ++i) list.push_back({{"id", std::to_string(i)}});
        return json{{field, list}};
    };
    struct Case {
        int server, now;
        bool refused;
    } cases[] = {{3, 0, true}, {19, 9, false}, {20, 9, true}, {20, 10, false}, {0, 0, false}, {5, 5, false}};
    for (const auto& c : cases) {
        const auto lines = document::guardLosses(docWith("invoices", c.server), docWith("invoices", c.now), false);
        EXPECT_EQ(!lines.empty(), c.refused) << c.server << " → " << c.now;
    }
    // A loss line is two spaces, the collection, then the counts with an arrow.
    EXPECT_EQ(document::guardLosses(docWith("invoices", 3), docWith("invoices", 0), false),
              std::vector<std::string>{"  invoices: 3 → 0"});
    // No document on the server yet: a first write.
    EXPECT_TRUE(document::guardLosses(json(), docWith("invoices", 0), false).empty());
    // The collections a guard looks at include the cost centres and registrations; the journal cut leaves
    // journals out.
    EXPECT_EQ(document::guardLosses(docWith("gstRegs", 2), json::object(), false),
              std::vector<std::string>{"  gstRegs: 2 → 0"});
    // The last argument true is the journal cut, which takes journals out of the guard.
    EXPECT_TRUE(document::guardLosses(docWith("journals", 30), docWith("journals", 0), true).empty());

    // Switching multiGstin off (to null) counts as a loss; switching it on does not.
    const json on = {{"multiGstin", "1"}}, off = {{"multiGstin", nullptr}};
    const auto multi = document::guardLosses(on, off, false);
    EXPECT_EQ(multi, std::vector<std::string>{"  multi-GSTIN: ON → OFF"});
    EXPECT_TRUE(document::guardLosses(off, on, false).empty());
    // guardRefusalText wraps the loss lines in a fixed message.
    EXPECT_EQ(kovira::platform::sync::guardRefusalText(multi),
              "This save would have deleted data that is on the server:\n\n  multi-GSTIN: ON → OFF\n\nNothing was "
              "written. Your books on the server are untouched. If this deletion is deliberate, use Force save.");
}

}  // namespace
