// Posting a saved sales invoice to the books, and the re-post when it is saved again, on the real server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <vector>

#include "api_client.hpp"
#include "signed_in_api.hpp"
#include "common/json.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using kovira::json;

namespace posting_api_test {


using Answer = kovira::testing::ApiAnswer;

// The worked example of the tax rules, its second line typed as 1 × 1,000 @ 5 %.
json exampleInvoice() {
    json f = kovira::testing::workedExampleInvoice();
    f["rows"][1] = {{"desc", "Gadget"}, {"hsn", "8472"}, {"qty", "1"}, {"rate", "1000"}, {"gst", "5"}};
    return f;
}

class PostingApi : public kovira::testing::SignedInApi {
protected:
    PostingApi() : SignedInApi("api-posting") {}

    // Closing balance of every ledger in the trial balance of FY 2025-26.
    std::map<std::string, std::string> trial() {
        std::map<std::string, std::string> out;
        const Answer a = post("accounts/trial", {{"fy", "2025-26"}});
        EXPECT_EQ(a.status, 200) << a.body.dump();
        for (const auto& t : a.body["report"]["tables"])
            for (const auto& r : t["rows"])
                if (r.value("kind", "") == "row") out[r["cells"][0]] = r["cells"][5];
        return out;
    }
    // "{action} {id} {amount}" of the books' audit log, oldest first.
    std::vector<std::string> audit() {
        std::vector<std::string> out;
        const Answer a = post("acc/audit-log", json::object());
        EXPECT_EQ(a.status, 200) << a.body.dump();
        if (!a.body.contains("events")) return out;
        for (const auto& e : a.body["events"])
            out.push_back(e["action"].get<std::string>() + " " + e["id"].get<std::string>() + " " +
                          e["amount"].get<std::string>());
        return out;
    }
};

TEST_F(PostingApi, PostEditResaveAndUnchangedSave) {
    startSignedIn();
    const Answer saved = post("inv/save", exampleInvoice());
    ASSERT_EQ(saved.status, 200) << saved.body.dump();
    EXPECT_EQ(saved.body["message"], "💾 Invoice INV-0001 saved successfully!");  // a draft posts nothing
    const std::string id = saved.body["invoice"]["id"];

    // Unsaved invoices cannot be posted.
    const Answer missing = post("inv/post", {{"id", "NOPE-1"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.message(), "Save the invoice first");

    const Answer posted = post("inv/post", {{"id", id}});
    ASSERT_EQ(posted.status, 200) << posted.body.dump();
    EXPECT_EQ(posted.body["posted"], true);
    EXPECT_EQ(posted.body["changed"], true);
    EXPECT_EQ(posted.body["invoice"]["posted"], true);
    EXPECT_EQ(posted.toasts(), (std::vector<std::string>{"📒 Posted to Accounts — Dr: Buyer Traders | Cr: Sales + GST",
                                                       "✅ Posted to Accounts: Dr Buyer Traders ₹2,007.00"}));
    const std::string journalId = posted.body["journalId"];
    ASSERT_FALSE(journalId.empty());
    EXPECT_EQ(trial(), (std::map<std::string, std::string>{{"Buyer Traders", "2,007.00 Dr"},
                                                           {"Sales - Goods", "1,800.00 Cr"},
                                                           {"GST Output - CGST", "103.50 Cr"},
                                                           {"GST Output - SGST", "103.50 Cr"}}));
    EXPECT_EQ(audit(), std::vector<std::string>{"POST " + journalId + " 2007.00"});

    // Posting again: nothing new.
    const Answer twice = post("inv/post", {{"invNo", "INV-0001"}});
    ASSERT_EQ(twice.status, 200);
    EXPECT_EQ(twice.body["changed"], false);
    EXPECT_EQ(twice.body["journalId"], journalId);
    EXPECT_EQ(twice.toasts(),
              std::vector<std::string>{"⚠️ Invoice INV-0001 to Buyer Traders already posted (no changes). Skipped."});

    // Saved unchanged: the books note, the same entry, nothing re-posted.
    json same = exampleInvoice();
    same["id"] = id;
    const Answer resaved = post("inv/save", same);
    ASSERT_EQ(resaved.status, 200) << resaved.body.dump();
    EXPECT_EQ(resaved.body["message"], "💾 Invoice INV-0001 saved successfully! · books updated 📒");
    EXPECT_EQ(resaved.body["invoice"]["posted"], true);  // kept across the save
    EXPECT_EQ(audit().size(), 1u);

    // Edited and saved: re-posted under the same entry id.
    json edited = exampleInvoice();
    edited["id"] = id;
    edited["discount"] = "0";
    const Answer editSave = post("inv/save", edited);
    ASSERT_EQ(editSave.status, 200) << editSave.body.dump();
    EXPECT_EQ(editSave.body["message"], "💾 Invoice INV-0001 saved successfully! · books updated 📒");
    EXPECT_EQ(audit(), (std::vector<std::string>{"POST " + journalId + " 2007.00", "REVERSE " + journalId + " 2007.00",
                                                 "REPOST " + journalId + " 2230.00"}));
    EXPECT_EQ(trial(), (std::map<std::string, std::string>{{"Buyer Traders", "2,230.00 Dr"},
                                                           {"Sales - Goods", "2,000.00 Cr"},
                                                           {"GST Output - CGST", "115.00 Cr"},
                                                           {"GST Output - SGST", "115.00 Cr"}}));
    const Answer after = post("inv/post", {{"id", id}});
    EXPECT_EQ(after.body["changed"], false);  // the save already brought the books in step
    EXPECT_EQ(after.body["journalId"], journalId);

    // Deleting the invoice takes its entry out of the books first.
    const Answer del = post("reg/delete", {{"id", id}, {"confirmed", true}});
    ASSERT_EQ(del.status, 200) << del.body.dump();
    EXPECT_EQ(del.body["message"], "✅ Invoice deleted + 1 journal entry reversed");
    EXPECT_TRUE(trial().empty());
    const auto events = audit();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "DELETE " + journalId + " 2230.00");
}

}  // namespace posting_api_test
