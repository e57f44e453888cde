/*
 * Checks the GSTR-1 pre-filing checks: GSTIN check characters, HSN lookup, a registry of
 * compliance rules, the coded validator and the CSV and JSON views of their results. Each test
 * builds a period slice of saved invoices and notes through the shared returns fixture, then turns
 * it into Sections for one month with buildSections. It then runs either a single rule by id or
 * the whole validator against a fixed today. Rules return findings with a severity, document, HSN
 * and message. The validator returns coded issues and a summary, and the tests expect canProceed
 * false with a block issue and true with only an info one.
 */
#include "returns/gstr1_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "returns/gst_periods.hpp"
#include "returns/gstr1_sections.hpp"
#include "returns_fixture.hpp"

using namespace kovira;
using namespace kovira::returns;

namespace {

using kovira::testing::returns_fixture::kSeller;
constexpr const char* kBuyer = "27AAPFU0939F1ZV";  // a registration with a right check character

// A saved invoice of the seller in Tamil Nadu: one goods line.
json invoice(const std::string& no, const std::string& date, double amount, double gst = 18,
             const std::string& hsn = "8471", const std::string& buyerGstin = "", const std::string& pos = "Tamil Nadu",
             const std::string& buyer = "Buyer") {
    // Note the argument order: callers give the HSN before the buyer's GSTIN, and this reorders
    // them for saleInvoice. The defaults make an 18% line to an unregistered buyer with an
    // in-state (Tamil Nadu) place of supply.
    return kovira::testing::returns_fixture::saleInvoice(no, date, amount, gst, buyerGstin, pos, hsn, buyer);
}

// noKey and dateKey choose between the credit-note keys ("cnNo", "cnDate") and the debit-note
// keys. The note has one return line and an unregistered buyer, and no againstInv reference unless
// the caller adds one, which the R062 test relies on.
json note(const char* noKey, const char* dateKey, const std::string& no, const std::string& date, double amount,
          const std::string& pos, double gst = 18) {
    return json{{"id", no},         {noKey, no},      {dateKey, date}, {"sellerGstin", kSeller},
                {"buyerGstin", ""}, {"posDisplay", pos},
                {"rows", json::array({{{"desc", "Return"}, {"hsn", "8471"}, {"qty", 1}, {"gst", gst}, {"amt", amount}}})}};
}

// Note lists default to empty, so most tests pass only invoices.
Slice slice(json invoices, json cnotes = json::array(), json dnotes = json::array()) {
    return kovira::testing::returns_fixture::periodSlice(std::move(invoices), std::move(cnotes), std::move(dnotes));
}

// A fixed today keeps the date-dependent checks (future-dated invoices, age of the rules review)
// stable.
const Date kToday{2026, 7, 20};

// Runs only the registered rule with this id. An unknown id throws, so a renamed rule fails the
// test instead of returning an empty list that would pass the "no findings" checks.
std::vector<RuleFinding> ruleRun(const Sections& s, const std::string& id, Date today = kToday) {
    for (const auto& r : complianceRules())
        if (r.id == id) return r.run(RuleInput{s, today});
    throw std::logic_error("no rule " + id);
}

std::vector<ValidationIssue> issuesOf(const Validation& v, const std::string& rule) {
    std::vector<ValidationIssue> out;
    std::copy_if(v.issues.begin(), v.issues.end(), std::back_inserter(out),
                 [&](const ValidationIssue& i) { return i.ruleId == rule; });
    return out;
}

}  // namespace

// Lowercase and surrounding blanks are accepted. A wrong last character, a non-digit in the state
// code, 14 characters and the empty string are all refused.
TEST(Gstr1Rules, GstinCheckCharacterAndHsnResolution) {
    const std::pair<const char*, bool> cases[] = {
        {"27AAPFU0939F1ZV", true},   {"27AAPFU0939F1ZA", false}, {"33AAAAA0000A1Z5", false},
        {"29AAGCB7383J1Z4", true},   {" 27aapfu0939f1zv ", true}, {"", false},
        {"2XAAPFU0939F1ZV", false},  {"27AAPFU0939F1Z", false},
    };
    for (const auto& [g, ok] : cases) EXPECT_EQ(kovaGstinCheck(g), ok) << g;

    // The dots are dropped before lookup, and among the knowledge-base entries the longest
    // matching prefix is taken.
    const auto kb = resolveHsn("1404.90.70");
    ASSERT_TRUE(kb);
    EXPECT_EQ(kb->source, "KB");
    EXPECT_EQ(kb->code, "14049070");  // the longest prefix wins
    EXPECT_TRUE(kb->exempt);
    // With no knowledge-base entry, the lookup falls back to the rate master at the 4-digit level,
    // with that code's list of rates.
    const auto master = resolveHsn("84713010");
    ASSERT_TRUE(master);
    EXPECT_EQ(master->source, "MASTER");
    EXPECT_EQ(master->code, "8471");
    EXPECT_EQ(master->rates, std::vector<double>{18});
    // A code with letters and a code found in neither table both give an empty result.
    EXPECT_FALSE(resolveHsn("ABC"));
    EXPECT_FALSE(resolveHsn("12345678"));
}

TEST(Gstr1Rules, TheRegistryRunsThirteenRulesInOrderAndSkipsOneThatThrows) {
    ASSERT_EQ(complianceRules().size(), 13u);
    EXPECT_EQ(complianceRules().front().label, "HSN ↔ rate cross-check");
    EXPECT_EQ(complianceRules().back().id, "export-sez");

    const Slice sl = slice(json::array());
    const Sections s = buildSections(sl, *periodOf("jul-2026"));
    // The first rule throws; runRules skips it and still runs the second. The finding's rule field
    // is filled with the label "Fine rule", not the id.
    const std::vector<ComplianceRule> rules = {
        {"broken", "Broken", [](const RuleInput&) -> std::vector<RuleFinding> { throw std::runtime_error("bad data"); }},
        {"ok", "Fine rule", [](const RuleInput&) { return std::vector<RuleFinding>{{"warn", "—", "DOC", "Look", ""}}; }}};
    const auto found = runRules(rules, RuleInput{s, kToday});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rule, "Fine rule");
    EXPECT_EQ(found[0].msg, "Look");
}

TEST(Gstr1Rules, RateCrossCheckAgainstTheKnowledgeBaseAndTheMaster) {
    // Worked: A1 reports 5% on an exempt code (warn), and A2 reports 0% on it (no finding). A3
    // reports 12% against a master 18% (error), and A4's code is unknown (info). A5 reports 0%
    // against 18% (error), and A6 matches (no finding). That gives four findings, in invoice
    // order.
    const Slice sl = slice(json::array({invoice("A1", "2026-07-02", 1000, 5, "14049070"),
                                        invoice("A2", "2026-07-03", 1000, 0, "14049070"),
                                        invoice("A3", "2026-07-04", 1000, 12, "7326"),
                                        invoice("A4", "2026-07-05", 1000, 18, "12345678"),
                                        invoice("A5", "2026-07-06", 1000, 0, "8471"),
                                        invoice("A6", "2026-07-07", 1000, 18, "8471")}));
    const Sections s = buildSections(sl, *periodOf("jul-2026"));
    const auto f = ruleRun(s, "rate-xcheck");
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].sev, "warn");
    EXPECT_EQ(f[0].inv, "A1");
    EXPECT_EQ(f[0].msg, "Reported 5%, but 14049070 is exempt (Rudraksha seeds — exempt puja samagri, Notif "
                        "2/2017-CT(R) (overrides 5% tariff)) — verify.");
    EXPECT_EQ(f[1].sev, "error");
    EXPECT_EQ(f[1].msg, "Reported 12%, expected 18% for 7326 — verify.");
    EXPECT_EQ(f[2].sev, "info");
    EXPECT_EQ(f[2].hsn, "12345678");
    EXPECT_EQ(f[2].msg, "HSN not in rate master — reported 18% is unverified. Add to knowledge base once confirmed.");
    EXPECT_EQ(f[3].sev, "error");
    EXPECT_EQ(f[3].msg, "Reported 0%/exempt, but tariff rate for 8471 is 18% — confirm the exemption basis before filing.");
}

TEST(Gstr1Rules, AmendmentWatchCountsWholeDaysSinceTheReview) {
    const Slice sl = slice(json::array());
    const Sections s = buildSections(sl, *periodOf("jul-2026"));
    // 36 whole days after the review gives a warning, while 35 days (the next line) still gives
    // the info notice with the due date. The switch therefore falls between those two counts.
    const auto late = ruleRun(s, "amendment-watch", Date{2026, 7, 27});
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].sev, "warn");
    EXPECT_EQ(late[0].msg, "Rules base last reviewed 2026-06-21 (36 days ago). Review CBIC notifications, circulars and "
                           "council changes since then and update the knowledge base before relying on these checks.");
    const auto due = ruleRun(s, "amendment-watch", Date{2026, 7, 26});
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].sev, "info");
    EXPECT_EQ(due[0].msg, "Knowledge base current as of 2026-06-21. Next amendment review due ~2026-07-26. (Server-side "
                          "CBIC monitor is a separate scheduled job.)");
}

TEST(Gstr1Rules, ACreditNoteLargerThanTheSalesOfItsGroupIsReportedNegative) {
    // The 1,000 sale and the 1,500 credit note share the Kerala place of supply, though the note
    // writes it with a code prefix. They land in one group, and netting gives 1,000 − 1,500 =
    // −500.
    const Slice sl = slice(json::array({invoice("K1", "2026-07-02", 1000, 18, "8471", "", "Kerala")}),
                           json::array({note("cnNo", "cnDate", "CN1", "2026-07-10", 1500, "32-Kerala")}));
    const Sections s = buildSections(sl, *periodOf("jul-2026"));
    ASSERT_EQ(s.b2cs.size(), 2u);  // the note is netted
    const auto f = ruleRun(s, "cn-routing");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].sev, "error");
    // For this rule the finding's hsn field carries the group's rate, not an HSN code.
    EXPECT_EQ(f[0].hsn, "18%");
    EXPECT_EQ(f[0].msg, "Table 7 group Kerala @ 18% is NEGATIVE (-₹500.00) after netting a return — a credit note "
                        "exceeds the period’s sales there. Carry the excess forward or verify.");
}

TEST(Gstr1Rules, RecordedTaxHeadsAndZeroRatedSupplies) {
    // A Tamil Nadu seller selling into Tamil Nadu is intra-state, so the IGST recorded here is the
    // wrong tax head.
    json intra = invoice("T1", "2026-07-02", 1000);
    intra["igst"] = 180;  // an intra-state sale recorded with IGST
    // This buyer is registered and in another state, and the supply is marked SEZ without payment
    // while IGST is charged.
    json sez = invoice("S1", "2026-07-03", 1000, 18, "8471", kBuyer, "Maharashtra");
    sez["supplyType"] = "sez_wopay";
    sez["igst"] = 180;  // tax charged on a supply under LUT
    const Slice sl = slice(json::array({intra, sez}));
    const Sections s = buildSections(sl, *periodOf("jul-2026"));

    const auto pos = ruleRun(s, "pos-taxtype");
    // Only T1 is flagged: the SEZ supply is inter-state, where IGST is the right head.
    ASSERT_EQ(pos.size(), 1u);
    EXPECT_EQ(pos[0].msg, "Intra-state supply (Tamil Nadu) but IGST charged — should be CGST + SGST.");
    EXPECT_TRUE(ruleRun(s, "arithmetic").empty());  // 180 recorded, 180 computed
    const auto exp = ruleRun(s, "export-sez");
    ASSERT_EQ(exp.size(), 1u);
    EXPECT_EQ(exp[0].inv, "S1");
    EXPECT_EQ(exp[0].msg, "SEZ supply marked WITHOUT payment but tax is charged — SEZ under LUT is zero-rated. Remove "
                          "tax, or mark WITH payment.");
    // Zero-rated is neither a wrong rate nor an exempt supply.
    EXPECT_TRUE(ruleRun(s, "rate-xcheck").empty());
    EXPECT_TRUE(ruleRun(s, "exempt-nil").empty());
}

TEST(Gstr1Validator, DuplicateNumbersAcrossBuyersBlockWhileTheHygieneRuleIsSilent) {
    // The two numbers differ only in case and go to different buyers.
    const Slice sl = slice(json::array({invoice("INV/1", "2026-07-05", 1000, 18, "8471", "", "Tamil Nadu", "Asha"),
                                        invoice("inv/1", "2026-07-09", 500, 18, "8471", "", "Tamil Nadu", "Bala")}));
    const Sections s = buildSections(sl, *periodOf("jul-2026"));
    // The hygiene rule raises nothing here; the duplicate is caught only by the validator's R070.
    EXPECT_TRUE(ruleRun(s, "invoice-hygiene").empty());
    const Validation v = runValidation(s, kToday);
    const auto dup = issuesOf(v, "R070");
    ASSERT_EQ(dup.size(), 1u);
    EXPECT_EQ(dup[0].severity, "block");
    // The later invoice carries the issue, as written, while the message quotes the earlier number
    // and its date.
    EXPECT_EQ(dup[0].invNo, "inv/1");
    EXPECT_EQ(dup[0].buyerName, "Bala");
    EXPECT_EQ(dup[0].msg, "Duplicate invoice number \"INV/1\" -- already used on 2026-07-05");
    EXPECT_EQ(dup[0].fix, "Renumber one of them");
    EXPECT_FALSE(v.summary.canProceed);
    EXPECT_EQ(v.summary.block, 1);
    // The summary's total must equal the number of listed issues.
    EXPECT_EQ(v.summary.total, static_cast<int>(v.issues.size()));
}

TEST(Gstr1Validator, HsnLengthFollowsTheYearlyTurnover) {
    struct Case {
        double taxable;
        const char* rule;  // expected on the B2B line with HSN "73", "" for none
        const char* msg;
    };
    // Each taxable value is the month's only sale. The expected results are consistent with twelve
    // months at that amount: 48L is under ₹50L, 50.4L is over it, and 5.04Cr is over ₹5Cr.
    const Case cases[] = {
        {400000, "", ""},
        {420000, "R043", "Row 1 HSN \"73\" should be 4+ digits for B2B (turnover > ₹50L)"},
        {4200000, "R042", "Row 1 HSN \"73\" should be 6+ digits (turnover > ₹5Cr)"},
    };
    for (const auto& c : cases) {
        // The registered buyer and a coded place of supply put the line in B2B.
        const Slice sl = slice(json::array({invoice("B1", "2026-07-02", c.taxable, 18, "73", kBuyer, "27-Maharashtra")}));
        const Sections s = buildSections(sl, *periodOf("jul-2026"));
        ASSERT_EQ(s.b2b.size(), 1u);
        const Validation v = runValidation(s, kToday);
        std::vector<ValidationIssue> hsn;
        // All three HSN-length codes are gathered, so each case must raise at most the one
        // expected code.
        for (const char* r : {"R042", "R043", "R044"})
            for (const auto& i : issuesOf(v, r)) hsn.push_back(i);
        if (std::string(c.rule).empty()) {
            EXPECT_TRUE(hsn.empty()) << c.taxable;
        } else {
            ASSERT_EQ(hsn.size(), 1u) << c.taxable;
            EXPECT_EQ(hsn[0].ruleId, c.rule);
            EXPECT_EQ(hsn[0].msg, c.msg);
            EXPECT_EQ(hsn[0].severity, "warn");
        }
        EXPECT_TRUE(issuesOf(v, "R011").empty());
    }
}

TEST(Gstr1Validator, NilReturnOnlyForAnEmptyPeriod) {
    // A debit note alone makes the period non-empty, so the NIL-return notice must not appear.
    const Slice onlyDebit =
        slice(json::array(), json::array(), json::array({note("dnNo", "dnDate", "DN1", "2026-07-10", 100, "Tamil Nadu")}));
    const Sections withNote = buildSections(onlyDebit, *periodOf("jul-2026"));
    EXPECT_TRUE(issuesOf(runValidation(withNote, kToday), "R080").empty());

    const Slice none = slice(json::array());
    const Validation v = runValidation(buildSections(none, *periodOf("jul-2026")), kToday);
    // An empty period yields exactly one issue, an info one that does not block filing.
    ASSERT_EQ(v.issues.size(), 1u);
    EXPECT_EQ(v.issues[0].ruleId, "R080");
    EXPECT_EQ(v.issues[0].severity, "info");
    EXPECT_EQ(v.issues[0].invNo, "—");
    EXPECT_EQ(v.issues[0].msg, "No invoices in this period -- you can still file a NIL return");
    EXPECT_TRUE(v.summary.canProceed);
    EXPECT_EQ(v.summary.info, 1);
}

TEST(Gstr1Validator, NotesWithoutAReferenceAndFutureDates) {
    json cn = note("cnNo", "cnDate", "CN9", "2026-07-10", 300000, "Kerala");  // large, inter-state: CDNUR
    json dn = note("dnNo", "dnDate", "DN9", "2026-07-11", 300000, "Kerala");
    // Only the debit note gets a reference, so R062 must name the credit note alone.
    dn["againstInv"] = "INV-7";
    // F1 is dated after kToday, which triggers the future-date issue.
    const Slice sl = slice(json::array({invoice("F1", "2026-07-25", 1000)}), json::array({cn}), json::array({dn}));
    const Sections s = buildSections(sl, *periodOf("jul-2026"));
    ASSERT_EQ(s.cdnur.size(), 2u);
    const Validation v = runValidation(s, kToday);
    const auto ref = issuesOf(v, "R062");
    ASSERT_EQ(ref.size(), 1u);
    EXPECT_EQ(ref[0].invNo, "CN9");
    EXPECT_EQ(ref[0].msg, "Credit note has no original invoice reference -- required by GSTR-1 schema");
    const auto future = issuesOf(v, "R004");
    ASSERT_EQ(future.size(), 1u);
    EXPECT_EQ(future[0].msg, "Invoice is future-dated (2026-07-25 is after today)");
}

TEST(Gstr1Validator, CsvQuotesCellsEndsLinesWithCrLfAndRunsNoFormula) {
    // Field order: id, invoice number, buyer, severity, rule, message, fix.
    const std::vector<ValidationIssue> issues = {
        {"1", "INV/1", "Acme, \"Ltd\"", "warn", "R013", "Buyer name is empty on B2B invoice", "Add buyer legal name"},
        {"2", "INV/2", "=HYPERLINK(\"x\")", "block", "R001", "Invoice has no invoice number", ""}};
    const std::string csv = validationCsv(issues);
    // Severity is uppercased. Cells with commas or quotes are quoted, with inner quotes doubled. A
    // leading "=" gets an apostrophe, an empty fix leaves a trailing comma, and every line ends in
    // CRLF.
    EXPECT_EQ(csv,
              "Severity,Rule,Invoice,Buyer,Issue,Suggested Fix\r\n"
              "WARN,R013,INV/1,\"Acme, \"\"Ltd\"\"\",Buyer name is empty on B2B invoice,Add buyer legal name\r\n"
              "BLOCK,R001,INV/2,\"'=HYPERLINK(\"\"x\"\")\",Invoice has no invoice number,\r\n");
    // In the business name, each character other than a letter or digit becomes one underscore, so
    // " & " gives three. The period is appended as given.
    EXPECT_EQ(validationCsvName("Seller & Sons Pvt. Ltd.", "jul-2026"),
              "Seller___Sons_Pvt__Ltd__GSTR1_jul-2026_validation_issues.csv");
}

TEST(Gstr1Rules, TheComplianceViewSortsCountsAndBadges) {
    // The findings are given in the order info, warn, error; the view is expected to sort them
    // error first. The badge counts the error and the warn (2), leaving out the info.
    const std::vector<RuleFinding> f = {{"info", "—", "DATA", "i", "R7"}, {"warn", "A", "DOC", "w", "R10"},
                                        {"error", "B", "GSTIN", "e", "R9"}};
    const json j = complianceJson(f, 13);
    EXPECT_EQ(j["heading"], "Strict pre-file checks — every line is validated before the return is built. 13 rule(s) active.");
    EXPECT_EQ(j["findings"][0]["tag"], "MUST FIX");
    EXPECT_EQ(j["findings"][1]["tag"], "VERIFY");
    EXPECT_EQ(j["findings"][2]["tag"], "UNVERIFIED");
    EXPECT_EQ(j["badge"], 2);
    EXPECT_EQ(j["counts"]["texts"][0], "1 must-fix");
    // The "clears" line is absent when a must-fix exists; with only an info finding it appears and
    // the badge is 0.
    EXPECT_FALSE(j["counts"].contains("clears"));
    const json clean = complianceJson({{"info", "—", "DATA", "i", "R7"}}, 13);
    EXPECT_EQ(clean["badge"], 0);
    EXPECT_EQ(clean["counts"]["clears"], "— clears the active checks ✅");
    // With no findings at all, the view carries the "empty" text instead.
    EXPECT_EQ(complianceJson({}, 13)["empty"], "All lines pass the active compliance checks.");
}
