#pragma once
// What a record row of the `rec_*` tables holds besides its payload, computed from the payload alone, so that
// the server and the desktop derive exactly the same values: the table a document collection lives in, the
// record id of a record, and the index columns used for searching and totals.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace kovira::cloud {

// A collection of the document (its field name) and its table kind; the table is "rec_" + kind.
struct RecordCollection {
    std::string_view collection;
    std::string_view kind;
};

// Every collection kept as record rows, in the document's order.
const std::vector<RecordCollection>& recordCollections();
// nullptr for a name that is not a record collection (only these names may ever select a table).
const RecordCollection* findRecordCollection(std::string_view collection);

// A record's id across devices: the first 16 bytes of SHA-256 over "<collection>:<id>" (UTF-8), as lower-case
// hex in the 8-4-4-4-12 form. No UUID version or variant bits are set.
std::string recordId(std::string_view collection, std::string_view id);

// An amount as the books write it. A number is taken as is (NaN gives 0). A text keeps only its digits, "."
// and "-", and is then read like JavaScript's parseFloat: the longest leading decimal ("1.2.3" is 1.2, "1-2"
// is 1), and 0 when there is none ("", "-", "."). Anything else is 0.
double moneyValue(const json& value);
// A record's amount: the first present (not null) of grandNum, grand, grandTotal, total, amount, invTotal, as
// money; 0 when none is.
double amountOf(const json& record);

// The index columns of one row; nullopt where the table's rules derive nothing.
struct RecordIndex {
    std::optional<std::string> docNo, docDate, party, gstin, name, ref;
    std::optional<double> total;
};

// Index columns of a payload stored in table kind `kind` (e.g. "invoices", "journals"). A field counts when
// it is present and not null; a text column takes a non-text value as its JSON text.
RecordIndex recordIndex(std::string_view kind, const json& payload);

}  // namespace kovira::cloud
