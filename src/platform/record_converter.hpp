#pragma once
// The books' document as record rows and back, exactly: a collection that is absent stays absent, an empty
// list stays an empty list, a collection that is not a list comes back as the same value, unknown keys and
// the document's key order are kept. Pure: no store, no backend.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace kovira::platform::records {

struct Row {
    int64_t seq = 0;  // the record's position in its list
    json payload;     // the record as the list holds it
};

// One collection of the document.
struct CollectionRows {
    bool present = false;
    std::optional<json> notArray;  // the value when the document holds something other than a list
    std::vector<Row> rows;
};

struct RecordSet {
    std::string owner;
    // Every record collection of the backend's map, in its order, by collection (document field) name.
    std::vector<std::pair<std::string, CollectionRows>> collections;
    json meta = json::object();   // the document's settings and counters (the meta keys present)
    json extra = json::object();  // every other key ("_extra")
    json order = json::array();   // the document's keys in their order
};

// The keys that travel as meta; every other key that is not a collection is an extra.
const std::vector<std::string>& metaKeys();

// Throws std::invalid_argument "blobToRecords: blob must be an object" / "blobToRecords: owner_id is required".
RecordSet blobToRecords(const json& doc, const std::string& owner);
json recordsToBlob(const RecordSet& set);

// The rows to write: {table ("rec_" + kind), owner_id, seq, payload}, collection by collection.
struct DbRow {
    std::string table;
    std::string collection;
    int64_t seq = 0;
    json payload;
};
std::vector<DbRow> toDbRows(const RecordSet& set);

}  // namespace kovira::platform::records
