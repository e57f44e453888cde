/*
 * Derives, from a record's payload alone, the table a collection lives in, the record's id across
 * devices, and the index columns of its row. recordCollections holds the fixed mapping from
 * collection field name to table kind, and findRecordCollection searches it. recordIndex picks its
 * columns per table kind through firstPresent and textOf, which take the first listed key that is
 * present and not null. Totals come from amountOf and moneyValue.
 */
#include "cloud/rec_index.hpp"

#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "common/hash.hpp"

namespace kovira::cloud {

const std::vector<RecordCollection>& recordCollections() {
    // The function-local static is built once, on the first call. It lives until the program ends,
    // so the returned reference and every pointer handed out by findRecordCollection stay valid.
    static const std::vector<RecordCollection> list = {
        {"invoices", "invoices"},
        {"cnotes", "credit_notes"},
        {"dnotes", "debit_notes"},
        {"pos", "purchase_orders"},
        {"pibills", "purchase_invoices"},
        {"parties", "parties"},
        {"journals", "journals"},
        {"auditLog", "audit_log"},
        {"stockItems", "stock_items"},
        {"stockMovements", "stock_movements"},
        {"dcList", "delivery_challans"},
        {"ewbList", "eway_bills"},
        {"recurringList", "recurring"},
        {"faAssets", "fixed_assets"},
        {"subscriptions", "subscriptions"},
        {"pcnotes", "purchase_credit_notes"},
        {"pdnotes", "purchase_debit_notes"},
    };
    return list;
}

// Linear search over the fixed list; the first entry whose collection name matches exactly
// (case-sensitive) is returned.
const RecordCollection* findRecordCollection(std::string_view collection) {
    for (const auto& c : recordCollections())
        if (c.collection == collection) return &c;
    return nullptr;
}

std::string recordId(std::string_view collection, std::string_view id) {
    std::string text;
    text.reserve(collection.size() + 1 + id.size());
    text.append(collection).append(":").append(id);
    // The first 16 bytes of the digest give 32 hex digits. The slices below take 8+4+4+4+12 = 32
    // of them, so every digit is used exactly once.
    const std::string hex = hexEncode(sha256Raw(text).substr(0, 16));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

double moneyValue(const json& value) {
    if (value.is_number()) {
        const double v = value.get<double>();
        // Only NaN is replaced; an infinite number passes through unchanged.
        return std::isnan(v) ? 0 : v;
    }
    if (!value.is_string()) return 0;
    std::string kept;
    // Every other character is dropped before parsing, so "Rs 1,234.50" keeps "1234.50" and reads
    // as 1234.5.
    for (char c : value.get_ref<const std::string&>())
        if ((c >= '0' && c <= '9') || c == '.' || c == '-') kept += c;
    // parseFloat: an optional sign, digits, an optional fraction; whatever follows is ignored.
    size_t i = 0, digits = 0;
    // Trace of "-.5": the sign is taken, there are no whole digits, then "." and one fraction
    // digit, so digits = 1 and i = 3, and strtod reads "-.5" as -0.5.
    if (i < kept.size() && kept[i] == '-') ++i;
    while (i < kept.size() && kept[i] >= '0' && kept[i] <= '9') ++i, ++digits;
    if (i < kept.size() && kept[i] == '.') {
        ++i;
        while (i < kept.size() && kept[i] >= '0' && kept[i] <= '9') ++i, ++digits;
    }
    // Input such as "-", "." or "-." leaves digits at 0, so it gives 0 rather than whatever strtod
    // would make of it.
    if (digits == 0) return 0;
    const double v = std::strtod(kept.substr(0, i).c_str(), nullptr);
    // "-0" or "-0.00" parse as negative zero; the comparison is true for it, and the literal 0
    // returned is positive.
    return v == 0 ? 0 : v;  // no negative zero
}

namespace {

// A payload that is not an object yields nullptr. A key holding null counts as absent, so the next
// key in the list is tried.
const json* firstPresent(const json& record, std::initializer_list<const char*> keys) {
    if (!record.is_object()) return nullptr;
    for (const char* k : keys) {
        auto it = record.find(k);
        if (it != record.end() && !it->is_null()) return &*it;
    }
    return nullptr;
}

std::optional<std::string> textOf(const json& record, std::initializer_list<const char*> keys) {
    const json* v = firstPresent(record, keys);
    if (!v) return std::nullopt;
    // A non-text value becomes its JSON text, so the number 42 gives "42" and an object gives its
    // serialised form.
    return v->is_string() ? v->get<std::string>() : jsonText(*v);
}

}  // namespace

double amountOf(const json& record) {
    // The key order sets precedence: a record carrying both "grand" and "total" is valued by
    // "grand", even when that value reads as 0.
    const json* v = firstPresent(record, {"grandNum", "grand", "grandTotal", "total", "amount", "invTotal"});
    return v ? moneyValue(*v) : 0;
}

RecordIndex recordIndex(std::string_view kind, const json& payload) {
    RecordIndex ix;
    if (kind == "parties") {
        ix.name = textOf(payload, {"name", "partyName", "party"});
        ix.gstin = textOf(payload, {"gstin", "gstNo", "gst"});
    } else if (kind == "journals") {
        ix.docDate = textOf(payload, {"date", "voucherDate", "jDate", "ts"});
        ix.ref = textOf(payload, {"ref", "narration"});
        double dr = 0;
        // The journal total is the sum of the "dr" amounts over all lines. When that sum is 0 (no
        // lines, no dr fields, or debits cancelling out), the generic amount fields are used
        // instead.
        if (payload.is_object() && payload.contains("lines") && payload["lines"].is_array())
            for (const auto& line : payload["lines"])
                if (line.is_object() && line.contains("dr")) dr += moneyValue(line["dr"]);
        ix.total = dr != 0 ? dr : amountOf(payload);
    } else if (kind == "audit_log") {
        ix.docDate = textOf(payload, {"ts", "date", "at"});
        ix.total = amountOf(payload);
    } else if (kind == "stock_items" || kind == "stock_movements") {
        ix.name = textOf(payload, {"name", "itemName", "item"});
    } else {
        ix.docNo = textOf(payload, {"invNo", "billNo", "cnNo", "dnNo", "poNo", "dcNo", "no", "docNo", "number", "piNo"});
        ix.docDate = textOf(payload, {"invDate", "billDate", "cnDate", "dnDate", "poDate", "date", "docDate", "piDate"});
        ix.party = textOf(payload, {"buyerName", "supName", "buyer", "party", "partyName", "customer", "supplier",
                                    "billTo"});
        ix.gstin = textOf(payload, {"buyerGstin", "supGstin", "gstin"});
        ix.total = amountOf(payload);
    }
    return ix;
}

}  // namespace kovira::cloud
