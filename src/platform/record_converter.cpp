/*
 * Splits the books' JSON document into per-collection rows plus meta and extra keys, and rebuilds
 * the document from them. blobToRecords walks the backend's collection map from
 * cloud::recordCollections(), numbering each list's records by position, then files every other
 * key as meta (when metaKeys lists it) or extra, noting every key in document order. recordsToBlob
 * reverses this, sorting rows by seq and putting keys back in the noted order. toDbRows flattens
 * the collections into rows tagged with a "rec_"-prefixed table name.
 */
#include "platform/record_converter.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "cloud/rec_index.hpp"

namespace kovira::platform::records {

// A function-local static: the list is built on the first call, and every call returns the same
// reference.
const std::vector<std::string>& metaKeys() {
    static const std::vector<std::string> keys = {
        "bizProfile", "recSnapshot", "invBrandSettings", "ledgerMap", "faSettings", "postingMap",
        "itemGroupLedgers", "brsState", "wfData", "firm_compliance_filings", "firm_workflow_data",
        "firm_erp_errors", "firm_inv_color", "seq_inv", "seq_pi", "seq_po", "seq_cn", "seq_dn", "seq_dc",
        "syncedAt"};
    return keys;
}

namespace {
bool isMeta(const std::string& key) {
    const auto& m = metaKeys();
    return std::find(m.begin(), m.end(), key) != m.end();
}
}  // namespace

// Every collection of the map gets an entry whether or not the document has it, so recordsToBlob
// can tell an absent collection (present false) from an empty list.
RecordSet blobToRecords(const json& doc, const std::string& owner) {
    if (!doc.is_object()) throw std::invalid_argument("blobToRecords: blob must be an object");
    if (owner.empty()) throw std::invalid_argument("blobToRecords: owner_id is required");
    RecordSet set;
    set.owner = owner;
    for (const auto& rc : cloud::recordCollections()) {
        const std::string name(rc.collection);
        CollectionRows c;
        auto it = doc.find(name);
        if (it != doc.end()) {
            c.present = true;
            if (!it->is_array()) {
                c.notArray = *it;
            } else {
                // seq counts from 0 within each list: [a, b, c] becomes rows (0,a), (1,b), (2,c).
                int64_t seq = 0;
                for (const auto& rec : *it) c.rows.push_back({seq++, rec});
            }
        }
        set.collections.emplace_back(name, std::move(c));
    }
    // Collection keys still go into order but are skipped here, since their values already sit in
    // collections.
    for (const auto& [key, value] : doc.items()) {
        set.order.push_back(key);
        if (cloud::findRecordCollection(key)) continue;
        (isMeta(key) ? set.meta : set.extra)[key] = value;
    }
    return set;
}

json recordsToBlob(const RecordSet& set) {
    json parts = json::object();
    for (const auto& [name, c] : set.collections) {
        if (!c.present) continue;
        // A non-list value goes back as it was, and its rows are never read.
        if (c.notArray) {
            parts[name] = *c.notArray;
            continue;
        }
        std::vector<const Row*> rows;
        for (const auto& r : c.rows) rows.push_back(&r);
        // stable_sort puts rows by seq and keeps rows with equal seq in their vector order.
        std::stable_sort(rows.begin(), rows.end(), [](const Row* a, const Row* b) { return a->seq < b->seq; });
        json list = json::array();
        for (const Row* r : rows) list.push_back(r->payload);
        parts[name] = std::move(list);
    }
    // A key already written wins: collections over meta, and meta over extra.
    for (const json* src : {&set.meta, &set.extra})
        if (src->is_object())
            for (const auto& [k, v] : src->items())
                if (!parts.contains(k)) parts[k] = v;
    if (!set.order.is_array() || set.order.empty()) return parts;
    // The document's own key order first; anything it did not name follows in the order above.
    json doc = json::object();
    // An order entry that is not a string, or whose key no part holds, is skipped.
    for (const auto& k : set.order)
        if (k.is_string() && parts.contains(k.get<std::string>())) doc[k.get<std::string>()] = parts[k.get<std::string>()];
    for (const auto& [k, v] : parts.items())
        if (!doc.contains(k)) doc[k] = v;
    return doc;
}

std::vector<DbRow> toDbRows(const RecordSet& set) {
    std::vector<DbRow> out;
    for (const auto& [name, c] : set.collections) {
        const cloud::RecordCollection* rc = cloud::findRecordCollection(name);
        // Collections that are not in the backend's map produce no rows. Absent and non-list
        // collections have no rows, so they add none either.
        if (!rc) continue;
        // The table is "rec_" followed by the collection's kind, so a kind "x" gives "rec_x". The
        // row carries the collection name, its seq and its payload.
        for (const auto& r : c.rows) out.push_back({"rec_" + std::string(rc->kind), name, r.seq, r.payload});
    }
    return out;
}

}  // namespace kovira::platform::records
