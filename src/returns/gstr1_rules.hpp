#pragma once
// The checks run over a period's GSTR-1 tables before the return is approved: the compliance rules (a
// registry of named rules, shown with their findings and written to the workbook) backed by a knowledge
// base of decided HSN rates, and the numbered validator whose blockers stop an approval.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dates.hpp"
#include "common/json.hpp"
#include "returns/gstr1_sections.hpp"

namespace kovira::returns {

// ---- HSN rates ---------------------------------------------------------------------------------

struct KbEntry {
    const char* prefix;
    std::vector<double> rates;
    bool exempt;
    const char* note;
};
// Rates decided once for every client, by HSN prefix.
const std::vector<KbEntry>& hsnKnowledgeBase();
// When the rules were last checked against GST notifications, and how often they are due.
inline constexpr const char* kKbReviewedAsOf = "2026-06-21";
inline constexpr int kKbReviewDays = 35;

struct HsnResolution {
    std::string source;  // "KB" or "MASTER"
    std::string code;    // the matched prefix or master code
    std::vector<double> rates;
    bool exempt = false;
    std::string note;
};
// Digits of the HSN only; the longest knowledge-base prefix first, else the longest master code that
// starts it. nullopt for no digits or no match.
std::optional<HsnResolution> resolveHsn(std::string_view hsn);

// Two digits, five letters, four digits, a letter, three letters or digits, and the right check character.
bool kovaGstinCheck(std::string_view gstin);

// ---- Compliance rules --------------------------------------------------------------------------

struct RuleFinding {
    std::string sev;  // "error", "warn", "info"
    std::string inv;  // invoice number, operator GSTIN or "—"
    std::string hsn;  // HSN or an area tag ("POS", "CALC", "TCS", "LUT", "9B", "18%" ...)
    std::string msg;
    std::string rule;  // the rule's label, set by runRules
};

// What the rules read: the tables, today (for the review age) and which outside data is loaded.
struct RuleInput {
    const Sections& s;
    Date today;
    bool gstr2b = false, gstr3b = false, purchases = false;
};

struct ComplianceRule {
    std::string id, label;
    std::function<std::vector<RuleFinding>(const RuleInput&)> run;
};
// The thirteen rules, in the order they run.
const std::vector<ComplianceRule>& complianceRules();
// Every finding of every rule, tagged with its rule's label. A rule that throws is logged and skipped.
std::vector<RuleFinding> runRules(const std::vector<ComplianceRule>& rules, const RuleInput& in);
inline std::vector<RuleFinding> runRules(const RuleInput& in) { return runRules(complianceRules(), in); }

// The "Compliance" view: findings errors first, then warnings, then information, with the heading,
// the counts and the badge (errors and warnings).
json complianceJson(const std::vector<RuleFinding>& findings, size_t activeRules);
// "MUST FIX", "VERIFY", "UNVERIFIED"
std::string findingTag(const std::string& sev);
std::vector<RuleFinding> sortedFindings(std::vector<RuleFinding> findings);

// ---- Numbered validator ------------------------------------------------------------------------

struct ValidationIssue {
    std::string invoiceId, invNo, buyerName;
    std::string severity;  // "block", "warn", "info"
    std::string ruleId;    // "R001" ...
    std::string msg, fix;  // fix "" when there is none
};
struct ValidationSummary {
    int total = 0, block = 0, warn = 0, info = 0;
    bool canProceed = true;  // no blockers
};
struct Validation {
    std::vector<ValidationIssue> issues;
    ValidationSummary summary;
};
// Per invoice, per note and across invoices, over the period's tables; raw documents are read through
// the entries' records (the sections' slice must still be alive).
Validation runValidation(const Sections& s, const Date& today);
json validationJson(const Validation& v);

// Severity, Rule, Invoice, Buyer, Issue, Suggested Fix; CRLF; quoted as RFC 4180; no cell runs as a formula.
std::string validationCsv(const std::vector<ValidationIssue>& issues);
// "<legal name, each non-alphanumeric as _>_GSTR1_<period>_validation_issues.csv"
std::string validationCsvName(const std::string& legalName, const std::string& periodKey);
inline constexpr const char* kNoIssuesToExport = "No issues to export";

}  // namespace kovira::returns
