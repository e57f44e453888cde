#pragma once
// The journal entry and its lines: the one shape every figure of the books comes from.
//
// Amounts are held in paise (exact integers) and shown to the outside as rupee numbers; every comparison
// of the books is a comparison of paise.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/money.hpp"

namespace kovira::books {

// A journal entry that cannot be read as one (malformed date, amount or line). The message is the user's.
class JournalInputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct JournalLine {
    std::string ledger;
    std::string group;      // normalised group it was posted under
    Paise dr;
    Paise cr;
    json extra;  // gstin, gstinAuto, project, branch, division, bills, ... carried unchanged (null: none)
};

struct JournalEntry {
    std::string id;
    std::optional<int64_t> seq;  // "__seq": stamped once the cloud table holds the entry
    std::string date;            // "YYYY-MM-DD"; "" belongs to every year
    std::string narration;
    std::string ref;
    std::string source = "manual";
    json srcId = nullptr;    // string or null
    json docType = nullptr;  // "invoice", "bill" or null
    json docId = nullptr;    // the owning document's number or null
    std::vector<JournalLine> lines;
    json extra;  // editedAt, cnNo, dnNo, ... carried unchanged (null: none)

    Paise totalDr() const;
    Paise totalCr() const;
};

// Reads a stored or posted entry. Throws JournalInputError for a malformed one. `strict` false keeps a
// date that is not a calendar date as it is (entries written by older versions are never lost).
JournalEntry entryFromJson(const json& j, bool strict = true);
// The stored form: fields in their documented order, amounts as rupee numbers.
json entryToJson(const JournalEntry& e);

// The largest amount, in rupees, a line of the books may carry.
inline constexpr double kMaxLineRupees = 9e13;

// Rupees (a JSON number or numeric text) to paise through toPaise. Throws JournalInputError for text that is
// not a number or a value that is not finite.
Paise paiseOf(const json& v);

// The duplicate fingerprint of posting: source, ref, date and the sorted "ledger|dr|cr" line strings.
std::string entryFingerprint(const JournalEntry& e);

// An immutable view of one book's entries in posting order, cheap to share between readers.
struct JournalSnapshot {
    std::vector<std::shared_ptr<const JournalEntry>> entries;
};
using JournalView = std::shared_ptr<const JournalSnapshot>;

}  // namespace kovira::books
