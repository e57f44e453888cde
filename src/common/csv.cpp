/*
 * Reads and writes comma-separated text. parseCsv walks the text one record at a time through
 * readRecord, which splits the fields and moves a shared position past the record's line end.
 * skipLineEnd and countLineEnds keep that position and the 1-based line number in step, including
 * records whose quoted fields span lines. On output, csvField quotes each value, csvLine joins a
 * row and writeCsv ends every row.
 */
#include "common/csv.hpp"

namespace kovira {

namespace {

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// Index just past the line end at `i` (CRLF counts as one), or `i` when there is none there.
size_t skipLineEnd(std::string_view s, size_t i) {
    // A CR takes a following LF with it, so CRLF advances by two; a lone LF returns here, and any
    // other character leaves `i` where it is.
    if (i < s.size() && s[i] == '\r') ++i;
    else if (i < s.size() && s[i] == '\n') return i + 1;
    else return i;
    if (i < s.size() && s[i] == '\n') ++i;
    return i;
}

// Counts line ends in [from, to) the way skipLineEnd consumes them: each LF, and each CR not
// followed by an LF inside the range, so "a\r\nb" holds one.
size_t countLineEnds(std::string_view s, size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to; ++i) {
        if (s[i] == '\n') ++n;
        else if (s[i] == '\r' && !(i + 1 < to && s[i + 1] == '\n')) ++n;
    }
    return n;
}

// Reads one record starting at `pos`; on success `pos` moves past it and its line end.
// On a quoting error `err` says why and `pos` is left where the record started.
bool readRecord(std::string_view s, size_t& pos, std::vector<std::string>& fields, std::string& err) {
    // Works on a copy of the position, so a failed record leaves `pos` at its start for the
    // caller's recovery; `fields` may still hold the fields read before the failure.
    size_t i = pos;
    fields.clear();
    std::string cur;
    while (true) {
        cur.clear();
        if (i < s.size() && s[i] == '"') {
            ++i;
            bool closed = false;
            while (i < s.size()) {
                if (s[i] == '"') {
                    if (i + 1 < s.size() && s[i + 1] == '"') {
                        cur += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                cur += s[i++];
            }
            if (!closed) {
                err = "a quoted field is not closed";
                return false;
            }
            if (i < s.size() && s[i] != ',' && !isLineEnd(s[i])) {
                err = "text follows a closing quote (a quote inside a field must be doubled)";
                return false;
            }
        } else {
            while (i < s.size() && s[i] != ',' && !isLineEnd(s[i])) {
                if (s[i] == '"') {
                    err = "a quote inside an unquoted field (quote the whole field and double the quote)";
                    return false;
                }
                cur += s[i++];
            }
        }
        fields.push_back(cur);
        // A comma always starts another field, even at the end of the text: "a," yields the two
        // fields "a" and "".
        if (i < s.size() && s[i] == ',') {
            ++i;
            continue;
        }
        break;
    }
    pos = skipLineEnd(s, i);
    return true;
}

}  // namespace

std::vector<CsvRecord> parseCsv(std::string_view text) {
    std::vector<CsvRecord> out;
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        text.remove_prefix(3);
    size_t pos = 0;
    size_t line = 1;
    std::vector<std::string> fields;
    std::string err;
    while (pos < text.size()) {
        if (isLineEnd(text[pos])) {  // a blank line
            const size_t next = skipLineEnd(text, pos);
            line += 1;
            pos = next;
            continue;
        }
        CsvRecord rec;
        rec.line = line;
        const size_t start = pos;
        if (readRecord(text, pos, fields, err)) {
            rec.fields = std::move(fields);
            fields = {};
            // A record may span lines inside quotes, so the line count moves by the line ends it
            // consumed, not by one.
            line += countLineEnds(text, start, pos);
        } else {
            // Give up on this record at the end of its first line and read on from there.
            rec.error = err;
            // Only the first physical line is skipped, so the remaining lines of an unclosed
            // quoted field are read as records of their own, and the line number moves by one.
            size_t e = start;
            while (e < text.size() && !isLineEnd(text[e])) ++e;
            pos = skipLineEnd(text, e);
            line += 1;
        }
        out.push_back(std::move(rec));
    }
    return out;
}

std::string csvField(std::string_view v) {
    // For example, `a"b` holds a quote, so it is written as `"a""b"`; a leading or trailing space
    // or tab also forces quotes, so a reader keeps the blank.
    bool quote = v.find_first_of(",\"\r\n") != std::string_view::npos;
    if (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')) quote = true;
    if (!quote) return std::string(v);
    std::string out = "\"";
    for (char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string csvLine(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        out += csvField(fields[i]);
    }
    return out;
}

std::string writeCsv(const std::vector<std::vector<std::string>>& rows, std::string_view eol) {
    std::string out;
    for (const auto& r : rows) {
        out += csvLine(r);
        out += eol;
    }
    return out;
}

// Only the first character is tested: "-5" becomes "'-5", while "5-" is returned unchanged.
std::string neutraliseFormula(std::string_view text) {
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@'))
        return "'" + std::string(text);
    return std::string(text);
}

}  // namespace kovira
