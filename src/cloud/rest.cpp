/*
 * Turns REST requests on tables and procedures into parameterised SQL run on a pooled database
 * connection. handle sends paths under "rpc/" to a registered procedure and everything else to
 * table. table resolves the table, parses the query string and Prefer header, compiles the filters
 * into SQL with $n placeholders, and dispatches by method to selectRows, insertRows, updateRows or
 * deleteRows. Each verb leases a connection, builds an AccessContext that checks the verb and adds
 * its row filter, and runs writes in a transaction with the actor set. Any RestError, DbError or
 * JSON error thrown on the way becomes a JSON body with code, message, details and hint.
 */
#include "cloud/rest.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "cloud/audit.hpp"
#include "cloud/sync_procs.hpp"
#include "cloud/uuid_text.hpp"

namespace kovira::cloud {

namespace {

// ---------------------------------------------------------------------------------------------------------
// Errors

[[noreturn]] void bad(const std::string& code, const std::string& message, const std::string& details = {},
                      const std::string& hint = {}) {
    // The status is chosen with anonymous = false, so a 42501 raised through bad always maps to
    // 403, never 401.
    throw RestError{httpStatusForCode(code, false), code, message, details, hint};
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Wraps the name in double quotes without escaping. Every caller in this file passes a name taken
// from, or first checked against, the table's schema.
std::string quoteIdent(const std::string& name) { return "\"" + name + "\""; }

// Appends the value and returns its 1-based placeholder: with two values already bound, the third
// call returns "$3". Placeholders are numbered rather than positional, so each number must match
// the value's index in this same Params.
std::string ph(Params& params, json value) {
    params.push_back(std::move(value));
    return "$" + std::to_string(params.size());
}

// ---------------------------------------------------------------------------------------------------------
// Values: text from the query string or JSON from a body, checked and converted by the column's type.

using detail::isUuid;

// These are the type names used in the error messages, so the text reads like the database's own
// errors.
const char* typeName(ColType t) {
    switch (t) {
        case ColType::Integer: return "bigint";
        case ColType::Number: return "double precision";
        case ColType::Boolean: return "boolean";
        case ColType::Json: return "json";
        case ColType::Timestamp: return "timestamp with time zone";
        case ColType::Uuid: return "uuid";
        default: return "text";
    }
}

// 22007 is the SQLSTATE for a bad datetime and 22P02 for any other bad text representation; both
// map to HTTP 400.
[[noreturn]] void badValue(ColType t, const std::string& text) {
    bad(t == ColType::Timestamp ? "22007" : "22P02",
        std::string("invalid input syntax for type ") + typeName(t) + ": \"" + text + "\"");
}

// strtoll skips leading whitespace and stops at the first bad character, so both cases are
// rejected here. " 5", "5x" and an out-of-range "99999999999999999999" (ERANGE) all give nullopt.
std::optional<int64_t> parseInt(const std::string& s) {
    if (s.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno || *end || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
    return static_cast<int64_t>(v);
}

// strtod also accepts "inf" and "nan"; the isfinite test turns those into failures. Trailing text
// fails through *end.
std::optional<double> parseNumber(const std::string& s) {
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (*end || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Converts a query-string value to the value bound for the column's type. Each failing case ends
// in badValue, which never returns, so no case falls through into the next. A JSON column leaves
// the switch and always ends in the 42883 error.
json textValue(const ColumnInfo& c, const std::string& s) {
    switch (c.type) {
        case ColType::Text:
            return s;
        case ColType::Integer:
            if (auto v = parseInt(s)) return *v;
            badValue(c.type, s);
        case ColType::Number:
            if (auto v = parseNumber(s)) return *v;
            badValue(c.type, s);
        case ColType::Boolean: {
            std::string l = lower(s);
            if (l == "true" || l == "t" || l == "1") return true;
            if (l == "false" || l == "f" || l == "0") return false;
            badValue(c.type, s);
        }
        case ColType::Uuid:
            // A UUID is bound in lower case, so an upper-case filter value matches stored
            // lower-case ids.
            if (isUuid(s)) return lower(s);
            badValue(c.type, s);
        case ColType::Timestamp:
            if (auto v = canonicalTimestamp(s)) return *v;
            badValue(c.type, s);
        case ColType::Json:
            break;
    }
    bad("42883", "operator does not exist: json compared with a value", {},
        "Only is.null and not.is.null apply to a JSON column.");
}

// Converts a JSON body value for binding. Null is bound as SQL NULL for every column type, before
// any type check.
json bodyValue(const ColumnInfo& c, const json& v) {
    if (v.is_null()) return nullptr;
    switch (c.type) {
        case ColType::Json:
            // The JSON string "x" is bound as the five-character text "\"x\"" and parsed back into
            // a string by normaliseRow.
            return jsonText(v);  // bound as JSON text on both engines (a JSON string keeps its quotes)
        case ColType::Text:
            return v.is_string() ? v : json(jsonText(v));
        case ColType::Integer:
            if (v.is_number_integer()) return v;
            // A whole-number float such as 3.0 is accepted as 3, while 3.5 is refused. The 9e15
            // bound stays below 2^53 (about 9.007e15), where every integer is still exact as a
            // double.
            if (v.is_number_float() && std::isfinite(v.get<double>()) && std::floor(v.get<double>()) == v.get<double>() &&
                std::fabs(v.get<double>()) < 9.0e15)
                return static_cast<int64_t>(v.get<double>());
            // A string such as "42" goes through the query-string rules, so it is accepted as 42.
            if (v.is_string()) return textValue(c, v.get<std::string>());
            badValue(c.type, jsonText(v));
        case ColType::Number:
            if (v.is_number()) return v;
            if (v.is_string()) return textValue(c, v.get<std::string>());
            badValue(c.type, jsonText(v));
        case ColType::Boolean:
            if (v.is_boolean()) return v;
            if (v.is_string()) return textValue(c, v.get<std::string>());
            badValue(c.type, jsonText(v));
        case ColType::Uuid:
        case ColType::Timestamp:
            if (v.is_string()) return textValue(c, v.get<std::string>());
            badValue(c.type, jsonText(v));
    }
    // Only reached for a type value outside the cases above; the body value is then bound
    // unchanged.
    return v;
}

// Rows as answered by the engine, with each column given its JSON form by the schema.
void normaliseRow(const TableInfo& t, json& row) {
    // Keys that are not schema columns are left as they are. JSON text that fails to parse stays a
    // string, and a numeric boolean (SQLite stores 0/1) becomes false for 0 and true otherwise.
    for (auto it = row.begin(); it != row.end(); ++it) {
        const ColumnInfo* c = t.column(it.key());
        if (!c) continue;
        json& v = it.value();
        if (c->type == ColType::Json && v.is_string()) {
            try {
                v = parseJson(v.get<std::string>());
            } catch (const json::parse_error&) {
            }
        } else if (c->type == ColType::Boolean && v.is_number()) {
            v = v.get<double>() != 0;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// The filter grammar

// Splits at `sep` outside double quotes and parentheses.
std::vector<std::string> splitTop(std::string_view s, char sep) {
    // For "a.eq.1,or(b.eq.2,c.eq.3)" and ',' the result is "a.eq.1" and "or(b.eq.2,c.eq.3)".
    // Quotes and backslashes stay in the pieces for unquote to strip, and an empty input gives one
    // empty piece.
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            cur += c;
            if (c == '\\' && i + 1 < s.size()) {
                cur += s[++i];
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // A ')' with no open '(' fails at once instead of letting the depth go negative.
            if (--depth < 0) bad("PGRST100", "failed to parse filter: unbalanced parentheses");
        } else if (c == sep && depth == 0) {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (quoted || depth != 0) bad("PGRST100", "failed to parse filter: unbalanced quotes or parentheses");
    // The last piece is always pushed, so "a," splits into "a" and an empty string, which callers
    // may reject.
    out.push_back(cur);
    return out;
}

// A value of a list or group may be double-quoted, with \" and \\ inside.
std::string unquote(const std::string& s) {
    // Only a value quoted at both ends is unescaped: "\"a\\\"b\"" gives a"b. The i + 2 bound keeps
    // a backslash just before the closing quote from consuming it.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return s;
    std::string out;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        if (s[i] == '\\' && i + 2 < s.size()) ++i;
        out += s[i];
    }
    return out;
}

// A Leaf uses column, op, value and list (list only for "in"); And and Or use children only.
// negate wraps either kind in NOT.
struct Filter {
    enum Kind { Leaf, And, Or } kind = Leaf;
    bool negate = false;
    std::vector<Filter> children;
    std::string column, op, value;
    std::vector<std::string> list;
};

// The closed set of operators; any other name before the first dot of a condition is refused.
const std::set<std::string> kOps = {"eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike", "in", "is"};

Filter parseGroup(const std::string& kind, bool negate, const std::string& inner);

// "<op>.<value>" with an optional leading "not."
Filter parseCondition(const std::string& column, const std::string& expr) {
    Filter f;
    f.column = column;
    std::string rest = expr;
    // "not.eq.5" gives negate = true, op "eq" and value "5". The value is everything after the
    // first dot, so "eq.1.5" keeps "1.5" whole.
    if (rest.rfind("not.", 0) == 0) {
        f.negate = true;
        rest = rest.substr(4);
    }
    size_t dot = rest.find('.');
    if (dot == std::string::npos) bad("PGRST100", "failed to parse filter (" + expr + ")", {}, "Write col=op.value.");
    f.op = rest.substr(0, dot);
    f.value = rest.substr(dot + 1);
    if (!kOps.count(f.op)) bad("PGRST100", "unknown operator \"" + f.op + "\" in filter (" + expr + ")");
    if (f.op == "in") {
        if (f.value.size() < 2 || f.value.front() != '(' || f.value.back() != ')')
            bad("PGRST100", "failed to parse filter (" + expr + ")", {}, "Write in.(a,b,c).");
        std::string inner = f.value.substr(1, f.value.size() - 2);
        // "in.()" leaves the list empty, which leaf compiles to a condition that matches no row.
        if (!inner.empty())
            for (auto& item : splitTop(inner, ',')) f.list.push_back(unquote(item));
    } else if (f.op == "is") {
        // The is-value is matched case-insensitively and stored in lower case, so leaf compares it
        // with "null", "true" and "false" only.
        std::string v = lower(f.value);
        if (v != "null" && v != "true" && v != "false")
            bad("PGRST100", "failed to parse filter (" + expr + ")", {}, "is. takes null, true or false.");
        f.value = v;
    }
    return f;
}

// One element of a group: "col.op.value", "or(...)", "and(...)", "not.or(...)", "not.and(...)".
Filter parseElement(const std::string& text) {
    std::string s = text;
    bool negate = false;
    // A leading "not." is consumed here only in front of a group. A negated condition inside a
    // group is written col.not.op.value and is handled by parseCondition.
    if (s.rfind("not.", 0) == 0 && (s.rfind("not.or(", 0) == 0 || s.rfind("not.and(", 0) == 0)) {
        negate = true;
        s = s.substr(4);
    }
    for (const char* g : {"or", "and"}) {
        std::string open = std::string(g) + "(";
        // A group also needs the closing ')': "or(a.eq.1,b.eq.2)" yields the inner text
        // "a.eq.1,b.eq.2".
        if (s.rfind(open, 0) == 0 && s.back() == ')')
            return parseGroup(g, negate, s.substr(open.size(), s.size() - open.size() - 1));
    }
    size_t dot = s.find('.');
    if (dot == std::string::npos) bad("PGRST100", "failed to parse logic tree (" + text + ")");
    // The column is the text before the first dot, and the rest goes to parseCondition as
    // "op.value".
    return parseCondition(s.substr(0, dot), s.substr(dot + 1));
}

// Recurses with parseElement for nested groups. "or()" and "or(a.eq.1,)" both produce an empty
// element and are refused.
Filter parseGroup(const std::string& kind, bool negate, const std::string& inner) {
    Filter f;
    f.kind = kind == "or" ? Filter::Or : Filter::And;
    f.negate = negate;
    for (auto& item : splitTop(inner, ',')) {
        if (item.empty()) bad("PGRST100", "failed to parse logic tree: empty element");
        f.children.push_back(parseElement(item));
    }
    return f;
}

// Binds every value into the Params it holds. Compiling the same Filter into another Params gives
// other placeholder numbers, which updateRows relies on.
struct Compiler {
    const TableInfo& table;
    Engine engine;
    Params& params;

    const ColumnInfo& col(const std::string& name) const {
        const ColumnInfo* c = table.column(name);
        if (!c) bad("42703", "column " + table.name + "." + name + " does not exist");
        return *c;
    }

    // For not.or(a.eq.1,b.eq.2) with empty Params the result is NOT ((\"a\" = $1) OR (\"b\" =
    // $2)). Children are compiled left to right, so their placeholders follow textual order.
    std::string compile(const Filter& f) const {
        std::string sql;
        if (f.kind != Filter::Leaf) {
            std::vector<std::string> parts;
            for (const auto& c : f.children) parts.push_back(compile(c));
            const char* glue = f.kind == Filter::Or ? " OR " : " AND ";
            sql = "(";
            for (size_t i = 0; i < parts.size(); ++i) sql += (i ? glue : "") + parts[i];
            sql += ")";
        } else {
            sql = leaf(f);
        }
        return f.negate ? "NOT " + sql : sql;
    }

    std::string leaf(const Filter& f) const {
        const ColumnInfo& c = col(f.column);
        const std::string id = quoteIdent(c.name);
        if (f.op == "is") {
            // is.null applies to any column. is.true and is.false apply to boolean columns only
            // and bind the boolean as a parameter.
            if (f.value == "null") return "(" + id + " IS NULL)";
            if (c.type != ColType::Boolean) bad("42883", "is." + f.value + " applies to boolean columns only");
            return "(" + id + " = " + ph(params, f.value == "true") + ")";
        }
        // textValue always throws for a JSON column, so only the is. operator above ever reaches
        // one.
        if (c.type == ColType::Json) textValue(c, f.value);  // refuses
        if (f.op == "in") {
            // An empty list compiles to an always-false condition instead of the invalid "IN ()".
            if (f.list.empty()) return "(1 = 0)";
            std::string s = "(" + id + " IN (";
            for (size_t i = 0; i < f.list.size(); ++i) s += (i ? ", " : "") + ph(params, textValue(c, f.list[i]));
            return s + "))";
        }
        if (f.op == "like" || f.op == "ilike") {
            if (c.type != ColType::Text) bad("42883", "operator does not exist: " + std::string(typeName(c.type)) + " ~~ unknown");
            std::string pattern = f.value;
            // The asterisk stands in for SQL's percent sign in the URL: like.*abc* becomes the
            // pattern %abc%.
            std::replace(pattern.begin(), pattern.end(), '*', '%');
            // Backslash escapes a wildcard on both engines (PostgreSQL's default, spelled out for SQLite).
            if (f.op == "like") return "(" + id + " LIKE " + ph(params, pattern) + " ESCAPE '\\')";
            if (engine == Engine::Postgres) return "(" + id + " ILIKE " + ph(params, pattern) + " ESCAPE '\\')";
            // Without ILIKE, case is ignored by lowering both the column and the pattern.
            return "(lower(" + id + ") LIKE lower(" + ph(params, pattern) + ") ESCAPE '\\')";
        }
        // cmp.at cannot throw here: every operator in kOps that is not a comparison has returned
        // above.
        static const std::map<std::string, std::string> cmp = {{"eq", "="}, {"neq", "<>"}, {"gt", ">"},
                                                                {"gte", ">="}, {"lt", "<"},  {"lte", "<="}};
        // The value is converted by the column's type first, so gt.abc on an integer column fails
        // with 22P02 instead of comparing text.
        return "(" + id + " " + cmp.at(f.op) + " " + ph(params, textValue(c, f.value)) + ")";
    }
};

// ---------------------------------------------------------------------------------------------------------
// The rest of the query string and the headers

struct Prefer {
    // Defaults to minimal: writes answer with a status and no body.
    std::string ret = "minimal";  // minimal | representation | headers-only
    // Empty means a plain insert with no ON CONFLICT clause.
    std::string resolution;       // "" | merge-duplicates | ignore-duplicates
    // Set by any of the three count= forms; each is answered with an exact count(*).
    bool count = false;
};

// Tokens are trimmed of blanks and tabs, unknown tokens are ignored, and a later token of the same
// kind overrides an earlier one. The header is looked up under the lower-case key "prefer".
Prefer parsePrefer(const std::map<std::string, std::string>& headers) {
    Prefer p;
    auto it = headers.find("prefer");
    if (it == headers.end()) return p;
    for (auto& raw : splitTop(it->second, ',')) {
        std::string tok = raw;
        tok.erase(0, tok.find_first_not_of(" \t"));
        tok.erase(tok.find_last_not_of(" \t") + 1);
        if (tok == "return=minimal" || tok == "return=representation" || tok == "return=headers-only")
            p.ret = tok.substr(7);
        else if (tok == "resolution=merge-duplicates" || tok == "resolution=ignore-duplicates")
            p.resolution = tok.substr(11);
        else if (tok == "count=exact" || tok == "count=planned" || tok == "count=estimated")
            p.count = true;
    }
    return p;
}

// "*" adds every schema column in schema order, and a named column is added once, so "name,
// id,name" gives name, id. Renames, casts, embedding and JSON paths are refused by the character
// checks.
std::vector<std::string> parseSelect(const TableInfo& t, const std::string& text) {
    std::vector<std::string> out;
    for (auto& raw : splitTop(text, ',')) {
        std::string c = raw;
        c.erase(0, c.find_first_not_of(" "));
        c.erase(c.find_last_not_of(" ") + 1);
        if (c == "*") {
            for (const auto& col : t.columns) out.push_back(col.name);
            continue;
        }
        if (c.find('(') != std::string::npos || c.find(':') != std::string::npos || c.find("->") != std::string::npos)
            bad("PGRST100", "failed to parse select parameter (" + text + ")", {},
                "Only plain column names and * are supported.");
        if (!t.column(c)) bad("42703", "column " + t.name + "." + c + " does not exist");
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
    return out;
}

// "date.desc,no" gives ORDER BY "date" DESC NULLS FIRST, "no" ASC NULLS LAST. Unknown columns,
// JSON columns and unknown modifiers are refused.
std::string parseOrder(const TableInfo& t, const std::string& text) {
    std::string sql;
    for (auto& item : splitTop(text, ',')) {
        std::vector<std::string> parts;
        size_t pos = 0;
        while (true) {
            size_t dot = item.find('.', pos);
            parts.push_back(item.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
            if (dot == std::string::npos) break;
            pos = dot + 1;
        }
        const ColumnInfo* c = t.column(parts[0]);
        if (!c) bad("42703", "column " + t.name + "." + parts[0] + " does not exist");
        if (c->type == ColType::Json) bad("42883", "cannot order by the JSON column " + parts[0]);
        bool desc = false;
        std::optional<bool> nullsFirst;
        for (size_t i = 1; i < parts.size(); ++i) {
            if (parts[i] == "asc") desc = false;
            else if (parts[i] == "desc") desc = true;
            else if (parts[i] == "nullsfirst") nullsFirst = true;
            else if (parts[i] == "nullslast") nullsFirst = false;
            else bad("PGRST100", "failed to parse order (" + text + ")");
        }
        // Null placement is written out: the two engines' defaults differ.
        bool nf = nullsFirst.value_or(desc);
        // Without an explicit modifier, nulls sort as if larger than any value: last when
        // ascending, first when descending.
        sql += (sql.empty() ? "" : ", ") + quoteIdent(c->name) + (desc ? " DESC" : " ASC") +
               (nf ? " NULLS FIRST" : " NULLS LAST");
    }
    return sql.empty() ? "" : " ORDER BY " + sql;
}

// Limit and offset must be plain non-negative integers; "-1", "1.5" and "" are refused with
// PGRST100.
int64_t parseCount(const std::string& name, const std::string& v) {
    auto n = parseInt(v);
    if (!n || *n < 0) bad("PGRST100", "\"" + v + "\" is not a valid " + name);
    return *n;
}

// limit stays nullopt when the query sets none; selectRows then uses kMaxRows.
struct Parsed {
    std::vector<Filter> filters;
    std::optional<std::string> select, order, onConflict;
    std::optional<int64_t> limit;
    int64_t offset = 0;
};

// Any key that is not a reserved word is taken as a column filter, as in amount=gt.100. "columns"
// is skipped. Column names are checked only when the filters are compiled.
Parsed parseQuery(const RestRequest& req) {
    Parsed p;
    for (const auto& [key, value] : req.query) {
        if (key == "select") p.select = value;
        else if (key == "order") p.order = value;
        else if (key == "limit") p.limit = parseCount("limit", value);
        else if (key == "offset") p.offset = parseCount("offset", value);
        else if (key == "on_conflict") p.onConflict = value;
        else if (key == "columns") continue;
        else if (key == "or" || key == "and" || key == "not.or" || key == "not.and") {
            bool neg = key.rfind("not.", 0) == 0;
            std::string kind = neg ? key.substr(4) : key;
            if (value.size() < 2 || value.front() != '(' || value.back() != ')')
                bad("PGRST100", "failed to parse logic tree (" + value + ")", {}, "Write " + kind + "=(a.eq.1,b.eq.2).");
            p.filters.push_back(parseGroup(kind, neg, value.substr(1, value.size() - 2)));
        } else {
            p.filters.push_back(parseCondition(key, value));
        }
    }
    return p;
}

// "Range: 0-24" narrows the rows like offset/limit.
void applyRange(const RestRequest& req, Parsed& p) {
    // An "items=" prefix is optional. A missing dash or a bad start is ignored, and "5-" only adds
    // to the offset. With offset=10 and Range 0-24, the offset stays 10 and the limit becomes at
    // most 25.
    auto it = req.headers.find("range");
    if (it == req.headers.end()) return;
    std::string r = it->second;
    if (r.rfind("items=", 0) == 0) r = r.substr(6);
    size_t dash = r.find('-');
    if (dash == std::string::npos) return;
    auto from = parseInt(r.substr(0, dash));
    if (!from || *from < 0) return;
    std::string toText = r.substr(dash + 1);
    p.offset += *from;
    if (!toText.empty()) {
        auto to = parseInt(toText);
        // An end below the start, or an unreadable end, is answered 416.
        if (!to || *to < *from) bad("PGRST103", "Requested range not satisfiable");
        int64_t n = *to - *from + 1;
        p.limit = p.limit ? std::min(*p.limit, n) : n;
    }
}

// An empty condition, such as a row filter with nothing to restrict, adds nothing, so no dangling
// AND or WHERE is written.
std::string whereClause(const std::vector<std::string>& conds) {
    std::string s;
    for (const auto& c : conds) {
        if (c.empty()) continue;
        s += (s.empty() ? " WHERE " : " AND ") + c;
    }
    return s;
}

std::string columnList(const std::vector<std::string>& cols) {
    std::string s;
    for (size_t i = 0; i < cols.size(); ++i) s += (i ? ", " : "") + quoteIdent(cols[i]);
    return s;
}

RestResponse jsonResponse(int status, const json& body) {
    RestResponse r;
    r.status = status;
    r.body = jsonText(body);
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    return r;
}

// Empty details and hint are sent as JSON null, not as empty strings.
RestResponse errorResponse(const RestError& e) {
    json body = json::object();
    body["code"] = e.code;
    body["message"] = e.message;
    body["details"] = e.details.empty() ? json(nullptr) : json(e.details);
    body["hint"] = e.hint.empty() ? json(nullptr) : json(e.hint);
    return jsonResponse(e.status, body);
}

}  // namespace

// Header names compare case-insensitively; the first match wins, and an absent header gives an
// empty string.
std::string RestResponse::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return {};
}

// The order of the tests matters: 23505 and 23503 are matched before the generic "23" prefix (409,
// not 400), and 42501 and 42P01 before the "42" prefix. Codes that match nothing give 500.
int httpStatusForCode(const std::string& code, bool anonymous) {
    if (code == "42501") return anonymous ? 401 : 403;
    if (code == "23505" || code == "23503" || code == "40000") return 409;
    if (code == "42P01" || code == "PGRST202" || code == "PGRST205") return 404;
    if (code == "PGRST103") return 416;
    if (code == "08006" || code == "55P03" || code == "40001" || code == "40P01") return 503;
    if (code.rfind("22", 0) == 0 || code.rfind("23", 0) == 0 || code.rfind("42", 0) == 0 ||
        code.rfind("PGRST", 0) == 0 || code == "P0001" || code == "21000")
        return 400;
    return 500;
}

RestService::RestService(CloudDbPool& pool, const Clock& clock) : pool_(pool), clock_(clock) {
    // The owner defaults to the caller's own user id; p_owner, when a string, overrides it in
    // lower case. Non-service callers must also be allowed to read that owner's books. The status
    // is wrapped in a one-element array.
    addProcedure("audit_chain_status", [](CloudDb& db, const AccessContext& access, const json& args) {
        std::string owner = access.who().userId;
        if (args.is_object() && args.contains("p_owner") && args["p_owner"].is_string())
            owner = lower(args["p_owner"].get<std::string>());
        if (!isUuid(owner)) bad("22P02", "invalid input syntax for type uuid: \"" + owner + "\"");
        if (!access.who().service && !access.mayReadBooksOf(owner))
            throw DbError("42501", "permission denied: the audit trail of this owner is not yours to read");
        return json::array({auditChainStatus(db, owner)});
    });
    // The sync procedures are registered after audit_chain_status, so one of them with the same
    // name would replace it.
    addSyncProcedures(*this);
}

// Registering an existing name replaces the earlier procedure.
void RestService::addProcedure(const std::string& name, Procedure fn) { procedures_[name] = std::move(fn); }

// who.anonymous() only affects how a DbError's 42501 maps: 401 for an anonymous caller, 403
// otherwise.
RestResponse RestService::handle(const RestRequest& req, const Identity& who) {
    try {
        if (req.path.rfind("rpc/", 0) == 0) return rpc(req.path.substr(4), req, who);
        return table(req, who);
    } catch (const RestError& e) {
        return errorResponse(e);
    } catch (const DbError& e) {
        return errorResponse({httpStatusForCode(e.code(), who.anonymous()), e.code(), e.what(), e.detail(), {}});
    } catch (const json::exception& e) {
        return errorResponse({400, "PGRST102", "Empty or invalid json", e.what(), {}});
    } catch (const std::exception& e) {
        return errorResponse({500, "XX000", e.what(), {}, {}});
    }
}

// The tests run in this order: unknown name (404), method, argument parsing, then sign-in.
// Malformed arguments are thus reported before an anonymous caller is refused. A GET passes every
// query value as a JSON string, and an empty POST body gives {}.
RestResponse RestService::rpc(const std::string& name, const RestRequest& req, const Identity& who) {
    auto it = procedures_.find(name);
    if (it == procedures_.end())
        bad("PGRST202", "Could not find the function public." + name + " in the schema cache");
    json args = json::object();
    if (req.method == "POST") {
        if (!req.body.empty()) args = parseJson(req.body);
    } else if (req.method == "GET") {
        for (const auto& [k, v] : req.query) args[k] = v;
    } else {
        bad("PGRST101", "Only GET and POST reach a procedure");
    }
    if (!args.is_object()) bad("PGRST102", "The arguments of a procedure are one JSON object");
    if (who.anonymous()) throw DbError("42501", "permission denied for function " + name + ": sign in first");
    auto lease = pool_.lease();
    CloudDb& db = *lease;
    AccessContext access(db, who, timestampFromMs(clock_.nowMs()));
    // The actor is set before the procedure runs, so anything it writes is attributed to the
    // caller's e-mail.
    db.setActor(who.email);
    json result = it->second(db, access, args);
    return jsonResponse(200, result);
}

// What every verb on a table shares: the table, the parsed query and the conditions already compiled from it.
struct RestService::TableCall {
    // Built once in table() and handed to the verb. The aggregate initialiser there must list its
    // values in this field order.
    const TableInfo& t;
    std::string tq;  // quoted table name
    Engine engine;
    Parsed parsed;
    Prefer prefer;
    Params params;                   // the placeholders of `conds`
    std::vector<std::string> conds;  // the request's filters, compiled
    std::vector<std::string> selected;
    std::string orderBy;

    // Without representation, RETURNING "1 AS n" still gives one row per affected row, so the row
    // count is known without sending columns.
    std::string returningColumns() const {
        return prefer.ret == "representation" ? columnList(selected) : "1 AS n";
    }
};

namespace {

// The answer of a write: the rows themselves when asked for, otherwise the status and how many rows changed.
RestResponse writeAnswer(const TableInfo& t, const Prefer& prefer, int minimalStatus, Rows& rows, int64_t affected) {
    // With representation, a 204 becomes 200 because a body is sent, while 201 stays. An affected
    // count of -1 leaves out Content-Range.
    if (prefer.ret == "representation") {
        json out = json::array();
        for (auto& r : rows) {
            normaliseRow(t, r);
            out.push_back(std::move(r));
        }
        RestResponse resp = jsonResponse(minimalStatus == 204 ? 200 : minimalStatus, out);
        return resp;
    }
    RestResponse resp;
    resp.status = minimalStatus;
    if (affected >= 0) resp.headers.emplace_back("Content-Range", "*/" + std::to_string(affected));
    return resp;
}

// updated_at is stamped by the server only when the schema lists it as database-set and the table
// has such a column.
bool stampsUpdatedAt(const TableInfo& t) {
    const bool dbSet = std::find(t.dbSetColumns.begin(), t.dbSetColumns.end(), "updated_at") != t.dbSetColumns.end();
    return dbSet && t.column("updated_at");
}

// The objects of an insert body: one object, or a batch of them.
std::vector<json> insertBodyRows(const RestRequest& req) {
    // An empty body becomes {}: one row without keys, which insertRows later refuses. An empty
    // array yields no rows.
    json body = req.body.empty() ? json::object() : parseJson(req.body);
    const bool batch = body.is_array();
    if (!batch && !body.is_object()) bad("PGRST102", "The body must be a JSON object or an array of objects");
    std::vector<json> rows;
    if (batch) {
        for (auto& r : body) rows.push_back(r);
    } else {
        rows.push_back(body);
    }
    return rows;
}

// Keys: the same in every object of a batch; known columns.
void checkInsertKeys(const TableInfo& t, const std::vector<json>& rows) {
    // Keys are compared as sorted lists, so {"a":1,"b":2} and {"b":3,"a":4} match, while {"a":1}
    // and {"a":1,"c":2} do not.
    std::vector<std::string> keys;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].is_object()) bad("PGRST102", "Every element of the batch must be a JSON object");
        std::vector<std::string> k;
        for (auto it = rows[i].begin(); it != rows[i].end(); ++it) k.push_back(it.key());
        std::sort(k.begin(), k.end());
        if (i == 0)
            keys = k;
        else if (k != keys)
            bad("PGRST102", "All object keys must match");
    }
    for (const auto& k : keys)
        if (!t.column(k)) bad("PGRST204", "Could not find the '" + k + "' column of '" + t.name + "' in the schema cache");
}

// The columns an upsert matches on: the table's key unless `on_conflict` names others.
std::vector<std::string> conflictColumns(const TableInfo& t, const Parsed& parsed) {
    // on_conflict replaces the table's key entirely. Each comma-separated name must be a column
    // and is used exactly as written, untrimmed.
    std::vector<std::string> conflict = t.upsertKey;
    if (parsed.onConflict) {
        conflict.clear();
        for (auto& c : splitTop(*parsed.onConflict, ',')) {
            if (!t.column(c)) bad("42703", "column " + t.name + "." + c + " does not exist");
            conflict.push_back(c);
        }
    }
    return conflict;
}

}  // namespace

// A trailing slash is dropped, so "invoices/" names the same table as "invoices". An unknown name
// gives 42P01, which maps to 404.
RestResponse RestService::table(const RestRequest& req, const Identity& who) {
    std::string name = req.path;
    if (!name.empty() && name.back() == '/') name.pop_back();
    const TableInfo* tp = findRestTable(name);
    if (!tp) bad("42P01", "relation \"public." + name + "\" does not exist");
    const TableInfo& t = *tp;
    TableCall call{t, quoteIdent(t.name), pool_.engine(), parseQuery(req), parsePrefer(req.headers), {}, {}, {}, {}};
    Compiler compiler{t, call.engine, call.params};

    // Everything the request names is checked here, before a connection is taken.
    for (const auto& f : call.parsed.filters) call.conds.push_back(compiler.compile(f));
    call.selected = parseSelect(t, call.parsed.select.value_or("*"));
    call.orderBy = call.parsed.order ? parseOrder(t, *call.parsed.order) : "";

    const std::string& m = req.method;
    // HEAD goes through the same select and only has its body emptied afterwards.
    if (m == "GET" || m == "HEAD") return selectRows(call, req, who);
    if (m == "POST") return insertRows(call, req, who);
    if (m == "PATCH") return updateRows(call, req, who);
    if (m == "DELETE") return deleteRows(call, who);
    bad("PGRST101", "Method " + m + " is not supported on tables");
}

RestResponse RestService::selectRows(TableCall& call, const RestRequest& req, const Identity& who) {
    const TableInfo& t = call.t;
    Parsed& parsed = call.parsed;
    Params& params = call.params;
    applyRange(req, parsed);
    // A limit above kMaxRows, or none at all, is clamped to kMaxRows.
    int64_t limit = std::min(parsed.limit.value_or(kMaxRows), kMaxRows);
    auto lease = pool_.lease();
    CloudDb& db = *lease;
    AccessContext access(db, who, timestampFromMs(clock_.nowMs()));
    access.checkVerb(t, Verb::Read);
    // The row filter is compiled into the same Params as the request's filters, so its
    // placeholders continue their numbering.
    call.conds.push_back(access.rowFilter(t, Verb::Read, "", params));
    std::string where = whereClause(call.conds);
    std::optional<int64_t> total;
    if (call.prefer.count) {
        auto r = db.queryOne("SELECT count(*) AS n FROM " + call.tq + where, params);
        // A count query that returns no row counts as 0.
        total = r ? (*r)["n"].get<int64_t>() : 0;
    }
    // LIMIT and OFFSET are bound in a copy, so the count above and the row query each get exactly
    // the placeholders they use.
    Params rowParams = params;
    std::string sql = "SELECT " + columnList(call.selected) + " FROM " + call.tq + where + call.orderBy + " LIMIT " +
                      ph(rowParams, limit) + " OFFSET " + ph(rowParams, parsed.offset);
    Rows rows = db.query(sql, rowParams);
    json out = json::array();
    for (auto& r : rows) {
        normaliseRow(t, r);
        out.push_back(std::move(r));
    }
    RestResponse resp = jsonResponse(200, out);
    if (req.method == "HEAD") resp.body.clear();
    std::string range = rows.empty() ? "*" : std::to_string(parsed.offset) + "-" +
                                                 std::to_string(parsed.offset + static_cast<int64_t>(rows.size()) - 1);
    resp.headers.emplace_back("Content-Range", range + "/" + (total ? std::to_string(*total) : "*"));
    return resp;
}

// An empty batch answers 201 before any connection is taken. merge-duplicates also needs the
// Update verb, because an existing row may be overwritten.
RestResponse RestService::insertRows(TableCall& call, const RestRequest& req, const Identity& who) {
    const TableInfo& t = call.t;
    const std::string& tq = call.tq;
    const Prefer& prefer = call.prefer;
    const bool stampUpdated = stampsUpdatedAt(t);
    std::vector<json> rows = insertBodyRows(req);
    if (rows.empty()) {
        RestResponse resp = prefer.ret == "representation" ? jsonResponse(201, json::array()) : RestResponse{};
        resp.status = 201;
        return resp;
    }
    checkInsertKeys(t, rows);
    const std::vector<std::string> conflict = conflictColumns(t, call.parsed);

    auto lease = pool_.lease();
    CloudDb& db = *lease;
    AccessContext access(db, who, timestampFromMs(clock_.nowMs()));
    access.checkVerb(t, Verb::Insert);
    if (prefer.resolution == "merge-duplicates") access.checkVerb(t, Verb::Update);
    // Values the database sets are dropped.
    for (auto& r : rows) {
        // Database-set columns are removed from every row before prepareNewRow sees it.
        for (const auto& c : t.dbSetColumns) r.erase(c);
        access.prepareNewRow(t, r);
    }
    std::vector<std::string> cols;
    // The column list comes from the first row after preparation, in schema order. A later row
    // lacking one of these columns reads it through operator[] as null and binds NULL.
    for (const auto& c : t.columns)
        if (rows.front().contains(c.name)) cols.push_back(c.name);
    for (const auto& r : rows)
        for (auto it = r.begin(); it != r.end(); ++it)
            if (std::find(cols.begin(), cols.end(), it.key()) == cols.end())
                bad("PGRST102", "All object keys must match");
    // Refused, for example, for {} or for a body holding only database-set columns.
    if (cols.empty()) bad("PGRST102", "A row needs at least one column");

    // ON CONFLICT clause of one statement; its placeholders follow the statement's values in `p`.
    auto conflictClause = [&](Params& p) -> std::string {
        if (prefer.resolution.empty()) return {};
        if (prefer.resolution == "ignore-duplicates") return " ON CONFLICT (" + columnList(conflict) + ") DO NOTHING";
        std::string set;
        for (const auto& c : cols)
            if (std::find(conflict.begin(), conflict.end(), c) == conflict.end())
                set += (set.empty() ? "" : ", ") + quoteIdent(c) + " = excluded." + quoteIdent(c);
        // When every inserted column is a conflict column, a no-op assignment keeps DO UPDATE
        // valid so the existing row is still returned.
        if (set.empty()) set = quoteIdent(conflict.front()) + " = excluded." + quoteIdent(conflict.front());
        if (stampUpdated) set += ", \"updated_at\" = " + ph(p, timestampFromMs(clock_.nowMs()));
        // The row being replaced must itself be the caller's to change, and keeps its owner.
        std::vector<std::string> guard;
        // The table-name prefix makes the row filter test the stored row, not the incoming
        // "excluded" values.
        guard.push_back(access.rowFilter(t, Verb::Update, tq + ".", p));
        if (t.kind == TableKind::Books)
            guard.push_back(tq + "." + quoteIdent(t.ownerColumn) + " = excluded." + quoteIdent(t.ownerColumn));
        return " ON CONFLICT (" + columnList(conflict) + ") DO UPDATE SET " + set + whereClause(guard);
    };
    const std::string retCols = call.returningColumns();
    // Rows go into each INSERT in chunks of 8000 / column count, at least one. With 12 columns
    // that is 666 rows, so a 1000-row batch takes two statements.
    const size_t perStatement = std::max<size_t>(1, 8000 / cols.size());
    Rows returned;
    // All chunks run inside one db.transaction call under the caller's actor.
    db.transaction([&] {
        db.setActor(who.email);
        for (size_t start = 0; start < rows.size(); start += perStatement) {
            size_t end = std::min(rows.size(), start + perStatement);
            Params p;
            std::string values;
            for (size_t i = start; i < end; ++i) {
                values += i == start ? "(" : ", (";
                for (size_t c = 0; c < cols.size(); ++c)
                    values += (c ? ", " : "") + ph(p, bodyValue(*t.column(cols[c]), rows[i][cols[c]]));
                values += ")";
            }
            std::string tail = conflictClause(p);
            Rows r = db.query("INSERT INTO " + tq + " (" + columnList(cols) + ") VALUES " + values + tail +
                                  " RETURNING " + retCols,
                              p);
            // With merge-duplicates every input row comes back, inserted or updated. A shorter
            // answer means the guard skipped an existing row, which is reported as a row-level
            // security error.
            if (prefer.resolution == "merge-duplicates" && r.size() != end - start)
                throw DbError("42501", "new row violates row-level security policy for table \"" + t.name + "\"",
                              "A row with this key exists and is not yours to change.");
            for (auto& row : r) returned.push_back(std::move(row));
        }
    });
    // Drops the "1 AS n" rows when only a status is wanted.
    if (prefer.ret != "representation") returned.clear();
    // -1 keeps Content-Range off an insert answer.
    return writeAnswer(t, prefer, 201, returned, -1);
}

// Unknown keys are refused before database-set columns are dropped, so a body naming such a column
// passes the check and then loses that value.
RestResponse RestService::updateRows(TableCall& call, const RestRequest& req, const Identity& who) {
    const TableInfo& t = call.t;
    const bool stampUpdated = stampsUpdatedAt(t);
    json body = req.body.empty() ? json::object() : parseJson(req.body);
    if (!body.is_object()) bad("PGRST102", "The body of an update is one JSON object");
    for (auto it = body.begin(); it != body.end(); ++it)
        if (!t.column(it.key()))
            bad("PGRST204", "Could not find the '" + it.key() + "' column of '" + t.name + "' in the schema cache");
    for (const auto& c : t.dbSetColumns) body.erase(c);
    auto lease = pool_.lease();
    CloudDb& db = *lease;
    AccessContext access(db, who, timestampFromMs(clock_.nowMs()));
    access.checkVerb(t, Verb::Update);
    access.checkUpdateValues(t, body);
    if (body.empty() && !stampUpdated) {
        Rows none;
        return writeAnswer(t, call.prefer, 204, none, 0);
    }
    Params p;
    std::string set;
    for (auto it = body.begin(); it != body.end(); ++it)
        set += (set.empty() ? "" : ", ") + quoteIdent(it.key()) + " = " + ph(p, bodyValue(*t.column(it.key()), it.value()));
    if (stampUpdated) set += (set.empty() ? "" : ", ") + std::string("\"updated_at\" = ") + ph(p, timestampFromMs(clock_.nowMs()));
    // Filters were compiled against the call's own parameters; rebuild them after the SET values.
    Compiler c2{t, call.engine, p};
    std::vector<std::string> conds2;
    for (const auto& f : call.parsed.filters) conds2.push_back(c2.compile(f));
    // The row filter is appended last, in the same Params, so only rows the caller may update are
    // changed.
    conds2.push_back(access.rowFilter(t, Verb::Update, "", p));
    const std::string retCols = call.returningColumns();
    Rows rows = db.transaction([&] {
        db.setActor(who.email);
        return db.query("UPDATE " + call.tq + " SET " + set + whereClause(conds2) + " RETURNING " + retCols, p);
    });
    int64_t n = static_cast<int64_t>(rows.size());
    return writeAnswer(t, call.prefer, 204, rows, n);
}

// Uses the conditions and Params compiled in table(), with the row filter appended so its
// placeholders follow them. Without filters, the row filter is the only condition.
RestResponse RestService::deleteRows(TableCall& call, const Identity& who) {
    const TableInfo& t = call.t;
    auto lease = pool_.lease();
    CloudDb& db = *lease;
    AccessContext access(db, who, timestampFromMs(clock_.nowMs()));
    access.checkVerb(t, Verb::Delete);
    call.conds.push_back(access.rowFilter(t, Verb::Delete, "", call.params));
    const std::string retCols = call.returningColumns();
    Rows rows = db.transaction([&] {
        db.setActor(who.email);
        return db.query("DELETE FROM " + call.tq + whereClause(call.conds) + " RETURNING " + retCols, call.params);
    });
    int64_t n = static_cast<int64_t>(rows.size());
    return writeAnswer(t, call.prefer, 204, rows, n);
}

}  // namespace kovira::cloud
