// The party master's rules over plain lists: matching, merging, import and export, the delete guard.
#include <gtest/gtest.h>

#include <regex>

#include "common/csv.hpp"
#include "parties/party.hpp"
#include "parties/party_csv.hpp"

using kovira::FixedClock;
using kovira::json;
using kovira::SeededRandom;
using namespace kovira::parties;

namespace {

// Every test customer is created at the same fixed millisecond, and then the given fields are laid
// over the new record.
json customer(const std::string& id, json fields) {
    json p = pmNewRecord(id, kCustomer, 1'700'000'000'000);
    for (auto& [k, v] : fields.items()) p[k] = v;
    return p;
}

// `clock` gives the millisecond value seen in generated ids. The seeded `rnd` makes the random id
// suffixes the same on every run.
struct PartyRules : ::testing::Test {
    FixedClock clock{1'767'225'600'000};
    SeededRandom rnd{7};
};

TEST_F(PartyRules, SilentMergeFillsBlanksOnlyAndNewPartiesTakeTheirDefaults) {
    json list = json::array({customer("A", {{"name", "Acme Traders"}, {"addr", "12 Main Rd"}})});
    // The name matches after trimming and ignoring case. Only the blank `city` is filled, and the
    // existing `addr` is kept even though the input differs.
    SilentResult r = pmAddOrUpdateSilent(list, kCustomer, {{"name", " acme traders"}, {"addr", "99 Other St"}, {"city", "Chennai"}},
                                         clock, rnd);
    EXPECT_FALSE(r.added);
    EXPECT_TRUE(r.changed);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["addr"], "12 Main Rd");
    EXPECT_EQ(list[0]["city"], "Chennai");
    // Nothing left to fill: nothing changes, and a vendor of that name is another party.
    EXPECT_FALSE(pmAddOrUpdateSilent(list, kCustomer, {{"name", "ACME TRADERS"}, {"city", "Madurai"}}, clock, rnd).changed);
    // A name of only spaces matches nothing and adds nothing.
    EXPECT_FALSE(pmAddOrUpdateSilent(list, kCustomer, {{"name", "  "}}, clock, rnd).changed);

    // A new party takes defaults and derived fields: the GSTIN is upper-cased, the PAN comes from
    // it, `pos` is copied from `state` and `phone` from `mobile`. The party is put at the front of
    // the list.
    r = pmAddOrUpdateSilent(list, kCustomer,
                            {{"name", "Umbrella Corp"}, {"gstin", "27aapfu0939f1zv"}, {"state", "Maharashtra"}, {"mobile", "98400"}},
                            clock, rnd);
    ASSERT_TRUE(r.added);
    EXPECT_EQ(list[0]["id"], r.party["id"]);
    EXPECT_TRUE(std::regex_match(r.party["id"].get<std::string>(), std::regex("^PM-C-1767225600000-[0-9a-z]{3}$")));
    EXPECT_EQ(r.party["gstin"], "27AAPFU0939F1ZV");
    EXPECT_EQ(r.party["pan"], "AAPFU0939F");
    EXPECT_EQ(r.party["country"], "India");
    EXPECT_EQ(r.party["pos"], "Maharashtra");
    EXPECT_EQ(r.party["phone"], "98400");
    EXPECT_EQ(r.party["bank"], "");
    EXPECT_EQ(r.party["active"], true);
}

// The returned value is empty when a matching party already exists. The match is by GSTIN, trimmed
// and case-folded, before the name is tried, and only within the same party type.
TEST_F(PartyRules, AddWithUndoMatchesByGstinBeforeNameAndUndoIsShortLived) {
    json list = json::array();
    auto first = pmAutoAddIfMissing(list, kCustomer, {{"name", "Acme Traders"}, {"gstin", "33AAACA1234A1Z5"}}, clock, rnd);
    ASSERT_TRUE(first);
    // Same GSTIN, other spelling: nothing is added.
    EXPECT_FALSE(pmAutoAddIfMissing(list, kCustomer, {{"name", "ACME TRADERS PVT"}, {"gstin", "33aaaca1234a1z5 "}}, clock, rnd));
    EXPECT_EQ(list.size(), 1u);
    // A vendor of the same name is not a customer.
    EXPECT_TRUE(pmAutoAddIfMissing(list, kVendor, {{"name", "Acme Traders"}}, clock, rnd));

    // Undo is allowed 7 s after the add and refused after 60 s. It is also refused once the record
    // has a `savedAt`, and for an id without a random suffix.
    EXPECT_TRUE(pmUndoAllowed(*first, clock.nowMs() + 7000));
    EXPECT_FALSE(pmUndoAllowed(*first, clock.nowMs() + 60000));
    json edited = *first;
    edited["savedAt"] = "2026-01-01T00:00:05.000Z";
    EXPECT_FALSE(pmUndoAllowed(edited, clock.nowMs() + 1000));
    EXPECT_FALSE(pmUndoAllowed(customer("PM-C-1767225600000", {}), clock.nowMs()));  // a form's party
}

TEST_F(PartyRules, DedupeKeepsTheFullerRecordAndFillsItsBlanks) {
    const json a = customer("A", {{"name", "Acme"}, {"gstin", "33AAACA1234A1Z5"}, {"phone", "1"}, {"email", "a@x"}});
    const json b = customer("B", {{"name", "Acme Traders"}, {"gstin", "33aaaca1234a1z5"}, {"addr", "X"}});
    json v = pmNewRecord("V", kVendor, 0);
    v["name"] = "Acme";
    const json c = customer("C", {{"name", "Beta"}});
    const json richer = customer("D", {{"name", "beta"}, {"phone", "9"}, {"email", "b@x"}, {"notes", "late payer"}});
    // A and B share a GSTIN and C and D share a name, so there are 2 duplicates and 2 unique
    // customers. The vendor with a matching name is left apart and placed first.
    const DedupeOutcome d = pmDedupe(json::array({a, v, b, c, richer}), kCustomer);
    EXPECT_EQ(d.duplicates, 2);
    EXPECT_EQ(d.unique, 2);
    ASSERT_EQ(d.list.size(), 3u);
    EXPECT_EQ(d.list[0]["id"], "V");  // the other type first
    EXPECT_EQ(d.list[1]["id"], "A");
    // A has four fields filled against B's three, so A is the base. It keeps its own name and
    // phone and takes `addr` from B.
    EXPECT_EQ(d.list[1]["phone"], "1");
    EXPECT_EQ(d.list[1]["addr"], "X");
    EXPECT_EQ(d.list[1]["name"], "Acme");
    EXPECT_EQ(d.list[2]["id"], "D");  // more fields filled: the later record is the base
    EXPECT_EQ(d.list[2]["notes"], "late payer");

    // The count is singular when it is one, as in "1 duplicate customer", and plural otherwise.
    EXPECT_EQ(pmDedupeDoneMessage(kCustomer, 1, 1), "🧹 Merged 1 duplicate customer — 1 unique customer remain");
    EXPECT_EQ(pmDedupeDoneMessage(kVendor, 2, 5), "🧹 Merged 2 duplicate vendors — 5 unique vendors remain");
    EXPECT_EQ(pmDedupeQuestion(kCustomer, 2),
              "2 duplicate customers found (matched by GSTIN, or by name where GSTIN is blank).\n\n"
              "Merge each set into one record (blank fields filled from the duplicates) and remove the extras?");
    EXPECT_EQ(pmDedupe(json::array({a, c}), kCustomer).duplicates, 0);
}

TEST_F(PartyRules, SearchLimitsAndFieldRules) {
    json list = json::array();
    for (int i = 0; i < 60; ++i) list.push_back(customer("C" + std::to_string(i), {{"name", i < 40 ? "Match " + std::to_string(i) : "Other"}}));
    list.push_back(customer("P", {{"name", "Phone Co"}, {"phone", "98400 11111"}, {"email", "Info@Acme.in"}}));
    // An empty query gives the first 50 parties. A query match stops at 30 in list order.
    EXPECT_EQ(pmSearch(list, "", kCustomer).size(), 50u);
    const json m = pmSearch(list, "match", kCustomer);
    ASSERT_EQ(m.size(), 30u);
    EXPECT_EQ(m[0]["id"], "C0");
    EXPECT_EQ(m[29]["id"], "C29");
    // Queries match inside phone numbers with their spaces, and match email without regard to
    // case. The type `"all"` searches every type, while `kVendor` here finds nothing.
    EXPECT_EQ(pmSearch(list, "400 1", kCustomer)[0]["id"], "P");
    EXPECT_EQ(pmSearch(list, "info@acme", "all")[0]["id"], "P");
    EXPECT_TRUE(pmSearch(list, "info@acme", kVendor).empty());
}

TEST_F(PartyRules, DeleteGuardLooksAtJournalsBillsAndInvoicesByName) {
    const json invoices = json::array({{{"buyerName", " acme traders"}}});
    const json bills = json::array({{{"supplierName", "Steel Mart "}}});
    // Names are compared trimmed and without regard to case, across invoice buyers, bill suppliers
    // and ledger names. "Acme" does not match "Acme Traders", so a shared prefix is not enough.
    EXPECT_TRUE(pmHasPostings("Acme Traders", {}, invoices, json::array()));
    EXPECT_TRUE(pmHasPostings("steel mart", {}, json::array(), bills));
    EXPECT_TRUE(pmHasPostings("Ledger Party", {"Sales", "LEDGER PARTY "}, json::array(), json::array()));
    EXPECT_FALSE(pmHasPostings("Acme", {"Acme Traders"}, invoices, bills));
    // A credit note's buyer and a purchase order's supplier hold the party as well.
    const std::vector<json> others{json::array({{{"cnNo", "CN-1"}, {"buyerName", "Note Buyer"}}}),
                                   json::array({{{"poNo", "PO-1"}, {"supName", "Order Supplier"}}})};
    EXPECT_TRUE(pmHasPostings("note buyer", {}, json::array(), json::array(), others));
    EXPECT_TRUE(pmHasPostings("Order Supplier ", {}, json::array(), json::array(), others));
    EXPECT_FALSE(pmHasPostings("Acme", {}, json::array(), json::array(), others));
    EXPECT_EQ(pmDeleteBlockedMessage("Acme Traders"),
              "⛔ Cannot delete \"Acme Traders\".\n\nThis party has journal entries or saved bills/invoices in their name. "
              "Delete or reassign those first.\n\nDeleting a party that has postings would orphan the ledger.");
}

TEST_F(PartyRules, SyncFromInvoicesAddsAndCompletesParties) {
    json list = json::array({customer("K", {{"name", "Known"}})});
    const json invoices = json::array({{{"buyerName", "Known"}, {"buyerGstin", "29ABCDE1234F1Z5"}},
                                       {{"buyerName", "Walk-in"}},
                                       {{"buyerName", "Walk-in"}},
                                       {{"buyerName", ""}}});
    const json bills = json::array({{{"supplierName", "Steel Mart"}, {"supplierGstin", "33AAACA1234A1Z5"}}});
    // "Known" gains its GSTIN, the state that goes with the 29 prefix, and regtype regular.
    // "Walk-in" is added once despite appearing on two invoices, as unregistered, and the blank
    // buyer is ignored. The supplier is added as a vendor with net30 and a `VEND_` id, giving 2
    // added and 1 updated.
    const SyncOutcome s = pmAutoSyncFromInvoices(list, invoices, bills, true, true, clock, rnd);
    EXPECT_EQ(s.added, 2);
    EXPECT_EQ(s.updated, 1);
    EXPECT_EQ(pmSyncMessage(s), "✅ Party Master updated: 2 added, 1 updated from invoices");
    const json& known = list[2];
    EXPECT_EQ(known["gstin"], "29ABCDE1234F1Z5");
    EXPECT_EQ(known["state"], "Karnataka");
    EXPECT_EQ(known["regtype"], "regular");
    EXPECT_EQ(list[0]["type"], kVendor);
    EXPECT_EQ(list[0]["payterms"], "net30");
    EXPECT_TRUE(std::regex_match(list[0]["id"].get<std::string>(), std::regex("^VEND_\\d+_[0-9a-z]{5}$")));
    EXPECT_EQ(list[1]["regtype"], "unregistered");
    // A second run over the same documents changes nothing and gets the "already up to date"
    // message.
    EXPECT_EQ(pmSyncMessage(pmAutoSyncFromInvoices(list, invoices, bills, true, true, clock, rnd)),
              "Party Master is already up to date — no new customers/vendors found");

    // Steel Mart filed as a customer by mistake goes back to the vendors.
    list[0]["type"] = kCustomer;
    // A party typed as a customer but found among the bill suppliers is switched back to vendor.
    // The return value is the number switched.
    EXPECT_EQ(pmFixWrongTypes(list, invoices, bills), 1);
    EXPECT_EQ(list[0]["type"], kVendor);
}

// ---- import and export ------------------------------------------------------------------------------

TEST_F(PartyRules, ImportMapsHeadersAndReplacesAMatchsColumnsBlanksIncluded) {
    // Headers are trimmed before mapping, and a header with no mapping gives an empty field name.
    EXPECT_EQ(partyFieldForHeader("Phone 2"), "phone2");
    EXPECT_EQ(partyFieldForHeader(" E-mail ID"), "email");
    EXPECT_EQ(partyFieldForHeader("Account No."), "acc");
    EXPECT_EQ(partyFieldForHeader("Fax"), "");

    json list = json::array({customer("A", {{"name", "Acme Traders"}, {"gstin", "33AAACA1234A1Z5"}, {"city", "Chennai"}})});
    // The row matches the existing party by name without regard to case, and the id is kept. Every
    // mapped column is overwritten, blanks included. Fields with no column in the file, such as
    // `city`, keep their values.
    const ImportOutcome r = pmImportText(list, kCustomer, "Name,GSTIN,Phone 2\nacme traders,,98400 11111\n", clock);
    EXPECT_EQ(r.updated, 1);
    EXPECT_EQ(r.added, 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "A");
    EXPECT_EQ(list[0]["gstin"], "");  // the blank cell is taken too
    EXPECT_EQ(list[0]["phone2"], "98400 11111");
    // "Phone 2" maps to `phone2`, so the new party's `phone` stays blank.
    EXPECT_EQ(list[0]["phone"], "");
    EXPECT_EQ(list[0]["city"], "Chennai");  // not a column of the file
    EXPECT_EQ(pmImportMessage(kCustomer, r), "✅ Imported 1 customers");
}

TEST_F(PartyRules, ImportSkipsTheNoteRowAndReportsABrokenRowKeepingTheOthers) {
    json list = json::array();
    const std::string text =
        "Name,City,State\r\n"
        "First Co,Pune,Maharashtra\r\n"
        ",Nowhere,\r\n"                        // no first value: passed over
        "\"Broken \"\"quote,Delhi,Delhi\r\n"  // an unterminated quote
        "Third Co,\"Kochi\",Kerala\r\n"
        "\t, Only City ,\r\n"
        "\r\n"
        "\"NOTE: RegType = regular/composition/unregistered/overseas | Fill as per GST registration\",,\r\n";
    // Counting the header as row 1, the unterminated quote is row 4 and is reported while the rows
    // around it import. The row with an empty first cell, the one whose first cell is only a tab,
    // the blank line and the NOTE row add nothing, leaving 2 added.
    const ImportOutcome r = pmImportText(list, kVendor, text, clock);
    EXPECT_EQ(r.added, 2);
    ASSERT_EQ(r.broken.size(), 1u);
    EXPECT_EQ(r.broken[0].row, 4u);
    EXPECT_EQ(pmBrokenRowMessage(r.broken[0]).rfind("⚠️ Row 4 not imported — ", 0), 0u);
    ASSERT_EQ(list.size(), 2u);
    // The later row is expected at index 0. The id suffix 5 equals that row's number.
    EXPECT_EQ(list[0]["name"], "Third Co");
    EXPECT_EQ(list[0]["city"], "Kochi");
    EXPECT_EQ(list[0]["type"], kVendor);
    EXPECT_EQ(list[0]["country"], "India");
    EXPECT_EQ(list[0]["pos"], "Kerala");
    EXPECT_TRUE(std::regex_match(list[0]["id"].get<std::string>(), std::regex("^PM-V-1767225600000-5$")));
    EXPECT_EQ(list[1]["name"], "First Co");

    // A row whose name cell is empty but whose first column holds something counts as skipped.
    json l2 = json::array();
    const ImportOutcome s = pmImportText(l2, kCustomer, "City,Name\nPune,\nGoa,Goa Co\n", clock);
    EXPECT_EQ(s.skipped, 1);
    EXPECT_EQ(pmImportMessage(kCustomer, s), "✅ Imported 1 customers (1 skipped — no name)");
    // Text made only of blank lines sets `empty` instead of importing anything.
    EXPECT_TRUE(pmImportText(l2, kCustomer, "\r\n \r\n", clock).empty);
    // Tab-separated text, as pasted from a spreadsheet.
    const ImportOutcome t = pmImportText(l2, kCustomer, "Name\tAddress\nTab Co\t1, Lane\n", clock);
    EXPECT_EQ(t.added, 1);
    EXPECT_EQ(l2[0]["addr"], "1, Lane");
}

TEST_F(PartyRules, ExportThenImportGivesTheSameFields) {
    json original = pmNewRecord("V1", kVendor, 0);
    original["name"] = "=Shady \"Quoted\" Co";
    original["addr"] = "12, MG Road, \"Near Park\"\nBlock B";
    original["phone"] = "+91 98400 11111";
    original["gstin"] = "27AAPFU0939F1ZV";
    original["notes"] = "-";
    original["creditDays"] = 45;
    const json list = json::array({original, customer("C1", {{"name", "Not exported"}})});
    // Only vendors are exported, so the customer's name must not appear in the file.
    const std::string csv = pmExportCsv(list, kVendor);
    // Every value quoted; a text beginning like a formula is neutralised in the file.
    EXPECT_EQ(csv.rfind("\"Name\",\"GSTIN\",\"PAN\",\"RegType\",\"Address\"", 0), 0u);
    // Every value is quoted with inner quotes doubled. A value starting with `=` or `+` gets a
    // leading apostrophe.
    EXPECT_NE(csv.find("\"'=Shady \"\"Quoted\"\" Co\""), std::string::npos);
    EXPECT_NE(csv.find("\"'+91 98400 11111\""), std::string::npos);
    EXPECT_EQ(csv.find("Not exported"), std::string::npos);
    const auto records = kovira::parseCsv(csv);
    ASSERT_EQ(records.size(), 2u);
    // The file parses back as a header and one record, with one field per party column.
    EXPECT_EQ(records[1].fields.size(), partyColumns().size());

    json back = json::array();
    const ImportOutcome r = pmImportText(back, kVendor, csv, clock);
    ASSERT_EQ(r.added, 1);
    ASSERT_TRUE(r.broken.empty());
    // Re-importing the export must give equal values for every column. So the import removes the
    // added apostrophe and the quoted line break survives.
    for (const auto& c : partyColumns())
        EXPECT_EQ(partyField(back[0], c.field), partyField(original, c.field)) << c.header;

    EXPECT_EQ(pmExportFileName(kCustomer, "2026-04-01", true), "KOVIRA_Customers_2026-04-01.xlsx");
    EXPECT_EQ(pmTemplateFileName(kVendor, false), "KOVIRA_Vendor_Import_Template.csv");
    // The template's own rows import as the one sample party, never the note.
    json fromTemplate = json::array();
    // The template's sample row imports as one party, and the appended note row adds nothing.
    EXPECT_EQ(pmImportText(fromTemplate, kCustomer, pmTemplateCsv() + "\"" + std::string(kTemplateNote) + "\"\r\n", clock).added, 1);
    EXPECT_EQ(fromTemplate.size(), 1u);
}

TEST_F(PartyRules, TheFormRequiresNameAndStateAndKeepsIdentityOnEdit) {
    json list = json::array();
    // A name of only spaces fails first; with a name but no state the state error follows.
    EXPECT_EQ(pmSaveParty(list, kCustomer, {{"name", " "}, {"state", "Goa"}}, clock).error, "⚠️ Party name is required");
    EXPECT_EQ(pmSaveParty(list, kCustomer, {{"name", "X"}}, clock).error, "State is required for this party");
    SaveOutcome s = pmSaveParty(list, kCustomer, {{"name", "X"}, {"state", "Goa"}, {"custom", "kept"}}, clock);
    ASSERT_TRUE(s.ok);
    // A party saved from the form gets an id with no random suffix. `pos` is taken from `state`
    // and the country defaults to India.
    EXPECT_EQ(s.party["id"], "PM-C-1767225600000");
    EXPECT_EQ(s.party["pos"], "Goa");
    EXPECT_EQ(s.party["country"], "India");
    list[0]["extra"] = "from elsewhere";
    clock.advance(1000);
    // Saving with an existing id edits that record in place. The name changes, and a field the
    // form does not carry (`extra`) is kept.
    s = pmSaveParty(list, kCustomer, {{"id", "PM-C-1767225600000"}, {"name", "X Ltd"}, {"state", "Goa"}}, clock);
    EXPECT_FALSE(s.isNew);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "X Ltd");
    EXPECT_EQ(list[0]["extra"], "from elsewhere");
    EXPECT_EQ(pmSavedMessage(kVendor, "X Ltd", true), "✅ Vendor \"X Ltd\" added to master & loaded into form");
}

}  // namespace
