/*
 * Turns the party master into CSV text and single-sheet workbooks, and reads CSV or tab-separated
 * files back into it. Every file uses the same column order, set by partyColumns: the export, the
 * template and its sample row all follow it. On import, headers are matched by name through an
 * alias table, so the column order in the file does not matter. pmImportText first reads the
 * header row, then merges each later row into the list in place. A row updates the first party of
 * the same type that has its GSTIN or its name; otherwise it becomes a new record placed at the
 * front of the list.
 */
#include "parties/party_csv.hpp"

#include <xlsxwriter.h>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "common/csv.hpp"
#include "common/xlsx_file.hpp"
#include "common/dates.hpp"
#include "common/text.hpp"
#include "parties/party.hpp"

namespace kovira::parties {

namespace {

std::string normaliseHeader(std::string_view h) {
    // Keeps only lower-case letters and digits, so "Account No." becomes "accountno" and "E-mail"
    // becomes "email".
    std::string out;
    for (char c : toLower(h))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    return out;
}

// Trimmed and stripped of surrounding double quotes; the apostrophe the export puts before a text that
// begins like a formula is taken off again, so an exported file imports unchanged.
std::string cellValue(std::string_view raw) {
    std::string v = trim(raw);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = trim(std::string_view(v).substr(1, v.size() - 2));
    // For example, a cell holding "'=SUM" loses its quotes and then the apostrophe, giving =SUM; a
    // lone apostrophe, or one followed by anything else, is kept.
    if (v.size() >= 2 && v[0] == '\'' && std::string_view("=+-@").find(v[1]) != std::string_view::npos) v.erase(0, 1);
    return v;
}

// `line` is the line number in the source file, used in the broken-row messages; a row with a
// non-empty `error` is reported and never imported.
struct Row {
    size_t line = 0;
    std::vector<std::string> fields;
    std::string error;
};

// Tab-separated text has no quoting: each line is one row, split at every tab.
std::vector<Row> splitTabbed(std::string_view text) {
    std::vector<Row> rows;
    size_t line = 0, i = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
    while (i <= text.size()) {
        size_t end = text.find_first_of("\r\n", i);
        if (end == std::string_view::npos) end = text.size();
        // The line counter also advances on empty lines, which produce no row, so the numbers
        // match the file; a CRLF pair counts as one break and a lone CR or LF as one each.
        ++line;
        const std::string_view l = text.substr(i, end - i);
        if (!l.empty()) {
            Row r;
            r.line = line;
            size_t s = 0;
            while (true) {
                const size_t t = l.find('\t', s);
                r.fields.emplace_back(l.substr(s, t == std::string_view::npos ? std::string_view::npos : t - s));
                if (t == std::string_view::npos) break;
                s = t + 1;
            }
            rows.push_back(std::move(r));
        }
        if (end >= text.size()) break;
        i = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    return rows;
}

std::vector<Row> readRows(std::string_view text) {
    // The format is decided from the first line alone: a tab anywhere in it makes every line split
    // on tabs without quoting; otherwise parseCsv reads the whole text.
    const size_t firstEnd = text.find_first_of("\r\n");
    const std::string_view header = text.substr(0, firstEnd);
    if (header.find('\t') != std::string_view::npos) return splitTabbed(text);
    std::vector<Row> rows;
    for (auto& rec : parseCsv(text)) rows.push_back(Row{rec.line, std::move(rec.fields), std::move(rec.error)});
    return rows;
}

std::string quoteAll(std::string_view v) {
    // Every value is quoted and inner quotes are doubled, so He said "hi" becomes "He said
    // ""hi""".
    std::string out = "\"";
    for (char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The values line up by position with the 24 columns of partyColumns: the credit limit is blank,
// the credit days are 30 and the pay terms net30.
const std::vector<std::string> kSample = {
    "Sample Traders Pvt Ltd", "27AAPFU0939F1ZV", "AAPFU0939F", "regular", "12, MG Road", "Mumbai", "Maharashtra",
    "400001", "India", "Ravi Kumar", "9876543210", "", "accounts@sampletraders.in", "", "Wholesale", "", "", "", "",
    "", "", "30", "net30", ""};

// One sheet of text rows, every column `width` characters wide.
std::string workbookOf(const std::string& sheet, const std::vector<std::vector<std::string>>& rows, double width) {
    XlsxFile file("party");
    lxw_workbook* wb = file.workbook();
    lxw_worksheet* ws = workbook_add_worksheet(wb, sheet.c_str());
    // The column width is set across all party columns whatever the row lengths. Blank cells are
    // not written, so an empty row stays empty. Errors from the writer propagate, and the API
    // falls back to CSV when they do.
    const lxw_col_t cols = static_cast<lxw_col_t>(partyColumns().size());
    worksheet_set_column(ws, 0, cols - 1, width, nullptr);
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < rows[r].size(); ++c)
            if (!rows[r][c].empty())
                worksheet_write_string(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c),
                                       xlsxCellText(rows[r][c]).c_str(), nullptr);
    return file.finish();
}

std::vector<std::string> headerRow() {
    std::vector<std::string> h;
    for (const auto& c : partyColumns()) h.emplace_back(c.header);
    return h;
}

std::vector<std::vector<std::string>> exportRows(const json& list, std::string_view type) {
    // The header row comes first even when the list is not an array or holds no party of the type;
    // a blank country is exported as India.
    std::vector<std::vector<std::string>> rows = {headerRow()};
    for (const auto& p : list.is_array() ? list : json::array()) {
        if (!p.is_object() || strField(p, "type") != type) continue;
        std::vector<std::string> row;
        for (const auto& c : partyColumns()) {
            std::string v = partyField(p, c.field);
            if (std::string_view(c.field) == "country" && trim(v).empty()) v = "India";
            row.push_back(std::move(v));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

const std::vector<PartyColumn>& partyColumns() {
    // This order sets the columns of the export, both templates and the sample row; import does
    // not depend on it.
    static const std::vector<PartyColumn> c = {
        {"Name", "name"},       {"GSTIN", "gstin"},     {"PAN", "pan"},
        {"RegType", "regtype"}, {"Address", "addr"},    {"City", "city"},
        {"State", "state"},     {"Pincode", "pin"},     {"Country", "country"},
        {"Contact", "contact"}, {"Phone", "phone"},     {"Phone2", "phone2"},
        {"Email", "email"},     {"Website", "website"}, {"Group", "group"},
        {"Tags", "tags"},       {"Bank", "bank"},       {"AccountNo", "acc"},
        {"IFSC", "ifsc"},       {"UPI", "upi"},         {"CreditLimit", "creditLimit"},
        {"CreditDays", "creditDays"}, {"PayTerms", "payterms"}, {"Notes", "notes"}};
    return c;
}

std::string partyFieldForHeader(std::string_view header) {
    // The lookup goes through normaliseHeader, so "Mobile No." finds "mobileno" and maps to phone;
    // an unknown header maps to an empty field, and that column is dropped on import.
    static const std::map<std::string, std::string> m = {
        {"name", "name"},         {"businessname", "name"},  {"tradename", "name"},      {"companyname", "name"},
        {"gstin", "gstin"},       {"gstno", "gstin"},        {"gstnumber", "gstin"},     {"pan", "pan"},
        {"pannumber", "pan"},     {"regtype", "regtype"},    {"registrationtype", "regtype"},
        {"address", "addr"},      {"addr", "addr"},          {"street", "addr"},         {"city", "city"},
        {"district", "city"},     {"state", "state"},        {"pincode", "pin"},         {"pin", "pin"},
        {"zip", "pin"},           {"country", "country"},    {"contact", "contact"},     {"contactperson", "contact"},
        {"contactname", "contact"}, {"phone", "phone"},      {"mobile", "phone"},        {"mobileno", "phone"},
        {"phone2", "phone2"},     {"altphone", "phone2"},    {"whatsapp", "phone2"},     {"email", "email"},
        {"emailid", "email"},     {"website", "website"},    {"group", "group"},         {"category", "group"},
        {"tags", "tags"},         {"bank", "bank"},          {"bankname", "bank"},       {"account", "acc"},
        {"accountno", "acc"},     {"accountnumber", "acc"},  {"ifsc", "ifsc"},           {"ifsccode", "ifsc"},
        {"upi", "upi"},           {"upiid", "upi"},          {"creditlimit", "creditLimit"},
        {"creditdays", "creditDays"}, {"paymentterms", "payterms"}, {"payterms", "payterms"},
        {"notes", "notes"},       {"remarks", "notes"}};
    auto it = m.find(normaliseHeader(header));
    return it == m.end() ? std::string() : it->second;
}

ImportOutcome pmImportText(json& list, std::string_view type, std::string_view text, const Clock& clock) {
    ImportOutcome out;
    if (!list.is_array()) list = json::array();
    std::vector<Row> rows = readRows(text);
    // Lines holding only blanks are blank lines too.
    std::erase_if(rows, [](const Row& r) {
        // Rows with a parse error are kept whatever their content, so they can still be reported
        // as broken.
        if (!r.error.empty()) return false;
        for (const auto& f : r.fields)
            if (!trim(f).empty()) return false;
        return true;
    });
    if (rows.empty()) {
        // A file with no non-blank rows sets `empty` and leaves the list as it was, apart from a
        // non-array being replaced by an empty array.
        out.empty = true;
        return out;
    }
    std::vector<std::string> fields;
    if (!rows.front().error.empty()) {
        // A broken header stops the import: it is reported as the only broken row and no data row
        // is read.
        out.broken.push_back({rows.front().line, rows.front().error});
        return out;
    }
    for (const auto& h : rows.front().fields) fields.push_back(partyFieldForHeader(cellValue(h)));
    // The timestamp is taken once, so every id from one import shares it and differs only by the
    // line number.
    const std::string ms = std::to_string(clock.nowMs());
    const std::string letter = type == kCustomer ? "C" : "V";
    // Matching by key instead of a scan per row. A slot is an index into `list` (>= 0) or -(k+1) for the
    // k-th party this import adds; ordered that way, the smallest slot of a key is the first party of the
    // final list holding it (added parties go first, the latest first).
    std::vector<json> added;
    std::map<std::string, std::set<long>> byGstin, byName;
    std::set<std::string> ids;
    auto partyAt = [&](long slot) -> json& { return slot >= 0 ? list[static_cast<size_t>(slot)] : added[static_cast<size_t>(-slot - 1)]; };
    // A party's keys come from its current GSTIN and name, so its slot is taken out before an
    // update and put back afterwards; otherwise a changed name would leave it findable under the
    // old key.
    auto index = [&](long slot, bool add) {
        const json& p = partyAt(slot);
        const std::string g = partyKeyText(partyField(p, "gstin"));
        const std::string n = toLower(trim(partyField(p, "name")));
        if (add) {
            if (!g.empty()) byGstin[g].insert(slot);
            byName[n].insert(slot);
        } else {
            if (!g.empty()) byGstin[g].erase(slot);
            byName[n].erase(slot);
        }
    };
    // Ids are collected from every party, whatever its type, so new ids are unique across the
    // list; only parties of this type are indexed for matching.
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_object()) continue;
        ids.insert(strField(list[i], "id"));
        if (strField(list[i], "type") == type) index(static_cast<long>(i), true);
    }
    auto first = [](const std::map<std::string, std::set<long>>& m, const std::string& key) -> std::optional<long> {
        auto it = m.find(key);
        if (it == m.end() || it->second.empty()) return std::nullopt;
        return *it->second.begin();
    };
    // Row 0 is the header.
    for (size_t r = 1; r < rows.size(); ++r) {
        const Row& row = rows[r];
        if (!row.error.empty()) {
            out.broken.push_back({row.line, row.error});
            continue;
        }
        std::vector<std::string> v;
        for (const auto& f : row.fields) v.push_back(cellValue(f));
        // A row whose first cell is blank is dropped without being counted as skipped, whichever
        // column holds the name; rows starting with "NOTE:" are dropped the same way.
        if (v.empty() || v[0].empty()) continue;
        if (startsWith(v[0], "NOTE:")) continue;
        json data = json::object();
        // A row shorter than the header yields empty strings for the missing cells, and an update
        // writes those empty values over the stored fields.
        for (size_t c = 0; c < fields.size(); ++c)
            if (!fields[c].empty()) data[fields[c]] = c < v.size() ? v[c] : std::string();
        const std::string name = data.contains("name") ? data["name"].get<std::string>() : std::string();
        // Only rows that reach this point with no name are counted as skipped.
        if (name.empty()) {
            ++out.skipped;
            continue;
        }
        // The GSTIN is stored in the same partyKeyText form used for matching.
        const std::string gstin = data.contains("gstin") ? partyKeyText(data["gstin"].get<std::string>()) : std::string();
        if (data.contains("gstin")) data["gstin"] = gstin;
        std::optional<long> at = gstin.empty() ? std::nullopt : first(byGstin, gstin);
        // The smaller slot wins. For example, if the GSTIN matches list[5] and the name, compared
        // trimmed and lower-cased, matches list[2], then list[2] is updated. Any party added
        // earlier in this import beats every stored party.
        if (auto byN = first(byName, toLower(trim(name))); byN && (!at || *byN < *at)) at = byN;
        if (at) {
            index(*at, false);
            json& p = partyAt(*at);
            for (const auto& [k, val] : data.items()) {
                p[k] = val;
                // Writing addr, pin or phone removes the alternative keys address, pincode and
                // mobile, so the old value cannot linger next to the new one.
                if (k == "addr") p.erase("address");
                if (k == "pin") p.erase("pincode");
                if (k == "phone") p.erase("mobile");
            }
            p["savedAt"] = isoTimestamp(clock.nowMs());
            index(*at, true);
            ++out.updated;
            continue;
        }
        json rec = pmNewRecord("", type, clock.nowMs());
        // Only non-empty values overwrite the defaults from pmNewRecord; a blank place of supply
        // takes the state.
        for (const auto& [k, val] : data.items())
            if (!val.get<std::string>().empty()) rec[k] = val;
        if (trim(strField(rec, "pos")).empty()) rec["pos"] = rec["state"];
        std::string id = "PM-" + letter + "-" + ms + "-" + std::to_string(row.line);
        for (int n = 2; ids.count(id); ++n) id = "PM-" + letter + "-" + ms + "-" + std::to_string(row.line) + "-" + std::to_string(n);
        ids.insert(id);
        rec["id"] = id;
        added.push_back(std::move(rec));
        // The k-th added party gets slot -k, matching partyAt, which maps -1 to added[0].
        index(-static_cast<long>(added.size()), true);
        ++out.added;
    }
    if (!added.empty()) {
        // The added parties go ahead of the existing ones in reverse order, so the last new row of
        // the file ends up first in the list.
        json merged = json::array();
        for (auto it = added.rbegin(); it != added.rend(); ++it) merged.push_back(std::move(*it));
        for (auto& p : list) merged.push_back(std::move(p));
        list = std::move(merged);
    }
    return out;
}

std::string pmImportMessage(std::string_view type, const ImportOutcome& r) {
    // The count joins added and updated, for example "✅ Imported 3 customers (1 skipped — no
    // name)"; broken rows have their own messages.
    if (r.empty) return "⚠️ Empty file";
    const int n = r.added + r.updated;
    std::string m = "✅ Imported " + std::to_string(n) + " " + std::string(type) + "s";
    if (r.skipped) m += " (" + std::to_string(r.skipped) + " skipped — no name)";
    return m;
}

std::string pmBrokenRowMessage(const BrokenRow& b) {
    return "⚠️ Row " + std::to_string(b.row) + " not imported — " + b.reason;
}

std::string pmExportCsv(const json& list, std::string_view type) {
    // Each cell passes through neutraliseFormula before quoting, and every row ends in CRLF;
    // cellValue strips the apostrophe again when the file is imported.
    std::string out;
    for (const auto& row : exportRows(list, type)) {
        for (size_t c = 0; c < row.size(); ++c) {
            if (c) out += ',';
            out += quoteAll(neutraliseFormula(row[c]));
        }
        out += "\r\n";
    }
    return out;
}

std::string pmTemplateCsv() {
    // Neither row is passed through neutraliseFormula, and no note row is added.
    std::string out;
    for (const auto& row : {headerRow(), kSample}) {
        for (size_t c = 0; c < row.size(); ++c) {
            if (c) out += ',';
            out += quoteAll(row[c]);
        }
        out += "\r\n";
    }
    return out;
}

std::string pmExportWorkbook(const json& list, std::string_view type) {
    return workbookOf(type == kCustomer ? "Customers" : "Vendors", exportRows(list, type), 18);
}

std::string pmTemplateWorkbook(std::string_view type) {
    // The empty row writes nothing to the sheet, and the import drops blank rows.
    std::vector<std::vector<std::string>> rows = {headerRow(), kSample, {}, {kTemplateNote}};
    return workbookOf(partyTypeLabel(type) + " Import Template", rows, 20);
}

std::string pmExportFileName(std::string_view type, std::string_view isoDate, bool workbook) {
    // The workbook name carries an underscore and the given date before ".xlsx", while the CSV
    // name carries no date.
    const std::string base = type == kCustomer ? "KOVIRA_Customers" : "KOVIRA_Vendors";
    return workbook ? base + "_" + std::string(isoDate) + ".xlsx" : base + ".csv";
}

std::string pmTemplateFileName(std::string_view type, bool workbook) {
    return "KOVIRA_" + partyTypeLabel(type) + "_Import_Template" + (workbook ? ".xlsx" : ".csv");
}

}  // namespace kovira::parties
