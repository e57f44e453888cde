/*
 * Builds the downloadable invoice template and turns an uploaded comma-separated invoice into the
 * JSON form the invoice page edits. importInvoiceCsv parses the text into records and takes the
 * first record as the header. It finds each column by header text through findColumn, then walks
 * the remaining records. Header fields come from the first non-blank data row, which also decides
 * whether every line is read as goods or as services. Each row with a description becomes one
 * line, its numbers read by amountCell, and a row that cannot be read is collected with its reason
 * instead of failing the import.
 */
#include "sales/invoice_csv.hpp"

#include <optional>

#include "common/csv.hpp"
#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/text.hpp"

namespace kovira::sales {

namespace {

// A header field of the invoice: the record field it fills and the text its column is found by.
struct HeaderField {
    // The key of the form that receives the value.
    const char* field;
    // Must be lower case, because findColumn compares it against lowered headers.
    const char* key;
};
// One cell per entry is copied from the first data row, so adding an entry here is enough to
// import a new form field.
const HeaderField kHeaderFields[] = {
    {"invNo", "invoice no"},         {"invDate", "invoice date"},     {"invDue", "due date"},
    {"sellerName", "seller name"},   {"sellerGstin", "seller gstin"}, {"sellerAddr", "seller address"},
    {"sellerCity", "seller city"},   {"sellerState", "seller state"}, {"sellerPin", "seller pin"},
    {"sellerPhone", "seller phone"}, {"sellerEmail", "seller email"}, {"buyerName", "buyer name"},
    {"buyerGstin", "buyer gstin"},   {"buyerAddr", "buyer address"},  {"buyerCity", "buyer city"},
    {"buyerState", "buyer state"},   {"buyerPin", "buyer pin"},       {"buyerPhone", "buyer phone"},
    {"bank", "bank name"},           {"acc", "account no"},           {"ifsc", "ifsc"},
    {"upi", "upi"},                  {"terms", "terms"},              {"notes", "notes"},
};

// The column of `key`: a header equal to it (ignoring case), else the first header containing it.
std::optional<size_t> findColumn(const std::vector<std::string>& header, std::string_view key) {
    // The exact pass runs first, so a header equal to the key wins over an earlier header that
    // merely contains it.
    for (size_t i = 0; i < header.size(); ++i)
        if (toLower(trim(header[i])) == key) return i;
    // The containment pass catches headers with a suffix: "invoice date" finds "Invoice Date
    // (YYYY-MM-DD)" and "hsn" finds "HSN/SAC".
    for (size_t i = 0; i < header.size(); ++i)
        if (toLower(header[i]).find(key) != std::string::npos) return i;
    // With no column, cell yields an empty string for every row, so the field stays blank instead
    // of failing.
    return std::nullopt;
}

std::string cell(const std::vector<std::string>& row, std::optional<size_t> col) {
    // A short row whose trailing cells were left off reads like an empty cell.
    if (!col || *col >= row.size()) return {};
    return trim(row[*col]);
}

// An amount as a spreadsheet writes it: grouping commas, a rupee sign and blanks are dropped.
// nullopt for an empty cell; throws the reason for anything that is not a number.
std::optional<double> amountCell(const std::string& raw, const char* label) {
    std::string s;
    std::string_view v = raw;
    // The rupee sign is several bytes in UTF-8, so it is matched as a substring and skipped whole;
    // i moves by its length minus one because the loop adds the last step.
    const std::string_view rupee = "₹";
    for (size_t i = 0; i < v.size(); ++i) {
        if (v.substr(i, rupee.size()) == rupee) {
            i += rupee.size() - 1;
            continue;
        }
        // Commas and blanks are dropped anywhere, so "₹1,25,000.50" becomes "125000.50".
        if (v[i] == ',' || v[i] == ' ') continue;
        s += v[i];
    }
    // A cell holding only blanks, commas or rupee signs counts as empty, so the caller's default
    // applies.
    if (s.empty()) return std::nullopt;
    size_t i = 0, digits = 0;
    // Accepts one optional sign, digits, an optional point and more digits; because digits counts
    // both runs, ".5" and "5." pass, while ".", "-" and "1e3" throw.
    if (s[i] == '+' || s[i] == '-') ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // importInvoiceCsv catches this string and skips the row with it; raw is quoted as typed,
    // before cleaning.
    if (digits == 0 || i != s.size()) throw std::string(label) + " must be a number (entered: " + raw + ")";
    return parseAmount(s);
}

}  // namespace

// Built once on first call; importInvoiceCsv finds columns by header text, not by this order.
const std::vector<std::string>& invoiceCsvColumns() {
    static const std::vector<std::string> c = {
        "Invoice No",   "Invoice Date (YYYY-MM-DD)", "Due Date (YYYY-MM-DD)", "Seller Name",    "Seller GSTIN",
        "Seller Address", "Seller City",             "Seller State",          "Seller PIN",     "Seller Phone",
        "Seller Email", "Buyer Name",                "Buyer GSTIN",           "Buyer Address",  "Buyer City",
        "Buyer State",  "Buyer PIN",                 "Buyer Phone",           "Item Type (goods/services)",
        "Description",  "HSN/SAC",                   "Qty",                   "Unit",           "Rate",
        "Service Amount", "GST%",                    "Bank Name",             "Account No",     "IFSC",
        "UPI",          "Terms",                     "Notes"};
    return c;
}

std::string invoiceCsvTemplate() {
    // Holds one value per column of invoiceCsvColumns in the same order, so both lists keep 32
    // entries. Service Amount is blank because the example is a goods line.
    const std::vector<std::string> example = {
        "INV-0001", "2026-04-01", "2026-05-01", "Your Business Pvt Ltd", "33AABCP1234R1ZC", "12 Anna Salai",
        "Chennai", "Tamil Nadu", "600002", "9876543210", "accounts@example.com", "Buyer Traders",
        "29ABCDE1234F1Z5", "45 MG Road", "Bengaluru", "Karnataka", "560001", "9123456780", "goods",
        "Steel Bolt, M8", "73181500", "100", "Nos", "12.5", "", "18", "HDFC Bank", "50200012345678",
        "HDFC0001234", "business@upi", "Goods once sold will not be taken back.", "Thank you for your business"};
    std::vector<std::string> safe;
    // Each example value passes through neutraliseFormula before writing, but the header row does
    // not.
    for (const auto& v : example) safe.push_back(neutraliseFormula(v));
    return writeCsv({invoiceCsvColumns(), safe});
}

InvoiceCsvImport importInvoiceCsv(std::string_view text) {
    InvoiceCsvImport out;
    const std::vector<CsvRecord> recs = parseCsv(text);
    if (recs.empty()) {
        out.error = kCsvFileEmpty;
        return out;
    }
    // A header the parser rejected refuses the whole import, because no column could be found
    // without it.
    if (!recs[0].error.empty()) {
        out.error = "❌ Import failed: Row " + std::to_string(recs[0].line) + ": " + recs[0].error;
        return out;
    }
    const std::vector<std::string>& header = recs[0].fields;
    // A header with no data rows gets the same message as an empty file.
    if (recs.size() == 1) {
        out.error = kCsvFileEmpty;
        return out;
    }

    const auto col = [&](std::string_view key) { return findColumn(header, key); };
    const auto cDesc = col("description"), cHsn = col("hsn"), cQty = col("qty"), cUnit = col("unit"),
               cRate = col("rate"), cSvc = col("service amount"), cType = col("item type");
    // Accepts two spellings of the GST column.
    auto cGst = col("gst%");
    if (!cGst) cGst = col("gst %");

    // Points into recs, which lives until the function returns, so it is still valid when header
    // fields are read from it.
    const std::vector<std::string>* first = nullptr;
    size_t firstLine = 0;
    json rows = json::array();
    bool services = false;
    for (size_t k = 1; k < recs.size(); ++k) {
        const CsvRecord& r = recs[k];
        // A rejected row is recorded and never becomes the first row.
        if (!r.error.empty()) {
            out.skipped.push_back({r.line, r.error});
            continue;
        }
        bool blank = true;
        // A row with no fields at all also counts as blank.
        for (const auto& f : r.fields) blank = blank && trim(f).empty();
        if (blank) continue;  // spreadsheets leave rows of bare commas behind
        // This row's Item Type governs every line; any later row's Item Type is ignored.
        if (!first) {
            first = &r.fields;
            firstLine = r.line;
            // Any Item Type containing "service", in any case, selects services; blank or anything
            // else means goods.
            services = toLower(cell(r.fields, cType)).find("service") != std::string::npos;
        }
        const std::string desc = cell(r.fields, cDesc);
        // Counted in dataRows but makes no line, so a row that carries only header fields is still
        // read.
        if (desc.empty()) {
            ++out.dataRows;
            continue;
        }
        json line = json::object();
        // Every amount is read before the line is pushed, so one bad number drops the whole row
        // rather than leaving a partial line.
        try {
            line["desc"] = desc;
            line["hsn"] = cell(r.fields, cHsn);
            const auto gst = amountCell(cell(r.fields, cGst), "GST%");
            // A services line is one lump with quantity 1 and rate equal to amt, taken from
            // Service Amount or else from Rate: a blank Service Amount with Rate "₹5,000" gives
            // 5000.
            if (services) {
                auto amt = amountCell(cell(r.fields, cSvc), "Service Amount");
                if (!amt) amt = amountCell(cell(r.fields, cRate), "Rate");
                line["qty"] = 1;
                line["unit"] = "Nos";
                line["rate"] = amt.value_or(0);
                line["amt"] = amt.value_or(0);
                line["qr"] = false;
            } else {
                // For goods, a blank Qty gives 1, a blank Rate gives 0 and a blank Unit gives
                // "Nos"; no amt is set.
                const auto qty = amountCell(cell(r.fields, cQty), "Qty");
                const auto rate = amountCell(cell(r.fields, cRate), "Rate");
                const std::string unit = cell(r.fields, cUnit);
                line["qty"] = qty.value_or(1);
                line["unit"] = unit.empty() ? "Nos" : unit;
                line["rate"] = rate.value_or(0);
            }
            // A blank GST% gives 18, so a zero rate must be typed as 0.
            line["gst"] = gst.value_or(18);
        } catch (const std::string& reason) {
            out.skipped.push_back({r.line, reason});
            continue;
        }
        ++out.dataRows;
        rows.push_back(std::move(line));
    }
    // Nothing was read and nothing was rejected, so every data row was blank.
    if (!first && out.skipped.empty()) {
        out.error = kCsvFileEmpty;
        return out;
    }
    // Every non-blank row was rejected by the parser, and the first rejection is shown as the
    // cause.
    if (!first) {
        out.error = "❌ Import failed: no row could be read (Row " + std::to_string(out.skipped.front().row) + ": " +
                    out.skipped.front().reason + ")";
        return out;
    }

    json form = json::object();
    for (const auto& h : kHeaderFields) form[h.field] = cell(*first, col(h.key));
    // Blank dates pass, but a bad one refuses the whole import instead of skipping a row, because
    // it belongs to the whole invoice.
    for (const char* d : {"invDate", "invDue"}) {
        const std::string v = form[d].get<std::string>();
        if (!v.empty() && !parseIsoDate(v)) {
            out.error = "❌ Import failed: Row " + std::to_string(firstLine) + ": " +
                        (std::string(d) == "invDate" ? "Invoice Date" : "Due Date") +
                        " is not a valid date (YYYY-MM-DD): " + v;
            return out;
        }
    }
    // Upper-cases GSTINs, so a number typed in lower case reads the same.
    form["buyerGstin"] = toUpper(form["buyerGstin"].get<std::string>());
    form["sellerGstin"] = toUpper(form["sellerGstin"].get<std::string>());
    form["itemType"] = services ? "services" : "goods";
    form["rows"] = rows;
    // Can be lower than dataRows when some rows lack a description.
    out.items = rows.size();
    out.form = std::move(form);
    out.ok = true;
    return out;
}

std::string invoiceImportedMessage(const std::string& fileName, size_t n) {
    return "✅ Invoice imported from " + fileName + " (" + std::to_string(n) + " item/s)";
}

std::string csvRowSkippedMessage(const CsvSkippedRow& s) {
    return "⚠️ Row " + std::to_string(s.row) + " skipped: " + s.reason;
}

}  // namespace kovira::sales
