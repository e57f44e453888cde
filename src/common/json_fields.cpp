/*
 * Implements the lenient field readers on top of fieldOf, which treats a missing key, a null value
 * and a non-object record all as absent. The text readers reuse strField, jsonText and
 * jsNumberText from the JSON module. boolField matches strings only after trimming them and
 * lowering their case.
 */
#include "common/json_fields.hpp"

#include <cmath>
#include <vector>

#include "common/money.hpp"
#include "common/text.hpp"

namespace kovira {

namespace {

const json* fieldOf(const json& record, const char* key) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find(key);
    // Because null counts as absent here, hasValue is false for it and boolField returns dflt.
    return it == record.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

bool hasValue(const json& record, const char* key) { return fieldOf(record, key) != nullptr; }

bool boolField(const json& record, const char* key, bool dflt) {
    const json* v = fieldOf(record, key);
    if (!v) return dflt;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) {
        const double d = v->get<double>();
        // An infinite value reads as false, 0 reads as false, and 2 reads as true.
        return std::isfinite(d) && d != 0;
    }
    if (v->is_string()) {
        // " YES " becomes "yes" and reads as true. A string that matches neither list falls
        // through to dflt.
        const std::string s = toLower(trim(v->get_ref<const std::string&>()));
        if (s == "true" || s == "1" || s == "yes" || s == "on" || s == "intra") return true;
        if (s == "false" || s == "0" || s == "no" || s == "off" || s == "inter") return false;
    }
    return dflt;
}

std::string trimmedText(const json& record, const char* key) { return trim(strField(record, key)); }

std::string textOrNumber(const json& record, const char* key) {
    const json* v = fieldOf(record, key);
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) return jsNumberText(v->get<double>());
    return {};
}

std::string textOrJson(const json& record, const char* key) {
    const json* v = fieldOf(record, key);
    if (!v) return {};
    // An object such as {"a":1} comes back as its compact text, {"a":1}.
    return v->is_string() ? v->get<std::string>() : jsonText(*v);
}

std::string linesText(const json& record, const char* key) {
    std::vector<std::string> parts;
    const json* v = fieldOf(record, key);
    if (v && v->is_array()) {
        for (const auto& e : *v)
            if (e.is_string()) parts.push_back(e.get<std::string>());
    } else {
        const std::string s = strField(record, key);
        size_t start = 0;
        // Looping while start <= size makes a trailing newline add a final empty part, which the
        // blank check below then drops.
        while (start <= s.size()) {
            const size_t nl = s.find('\n', start);
            parts.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    std::string out;
    for (auto& p : parts) {
        // "a\r\n\nb" splits into "a\r", "" and "b", and the result is "a\nb".
        if (!p.empty() && p.back() == '\r') p.pop_back();
        // Blank lines are dropped, but the lines that are kept are not trimmed.
        if (trim(p).empty()) continue;
        if (!out.empty()) out += '\n';
        out += p;
    }
    return out;
}

}  // namespace kovira
