#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "common/money.hpp"

namespace kovira {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], 0 when the bytes there are not one.
size_t utf8Length(const std::string& s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate halves
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

void writeString(std::string& out, const std::string& s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 15];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const size_t n = utf8Length(s, i);
        if (n == 0) {
            // Bytes that are not UTF-8 become U+FFFD, as decoding them would in the page, so the
            // written file always parses again.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    out += '"';
}

void writeNewline(std::string& out, int indent, int depth) {
    out += '\n';
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

// Far deeper than any record, request or document of the product; deeper values are refused so that
// nothing that walks them recursively can run out of stack.
constexpr int kMaxDepth = 256;

void write(std::string& out, const json& j, int indent, int depth) {
    if (depth > kMaxDepth) throw std::length_error("A JSON value is nested too deeply to be written.");
    switch (j.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            out += "null";
            return;
        case json::value_t::boolean:
            out += j.get<bool>() ? "true" : "false";
            return;
        case json::value_t::number_integer:
            out += std::to_string(j.get<int64_t>());
            return;
        case json::value_t::number_unsigned:
            out += std::to_string(j.get<uint64_t>());
            return;
        case json::value_t::number_float: {
            const double v = j.get<double>();
            out += std::isfinite(v) ? jsNumberText(v) : "null";  // JSON.stringify(NaN) is "null"
            return;
        }
        case json::value_t::string:
            writeString(out, j.get_ref<const std::string&>());
            return;
        case json::value_t::binary: {
            // No JavaScript counterpart: written as the array of its byte values.
            const auto& bin = j.get_binary();
            json arr = json::array();
            for (auto b : bin) arr.push_back(static_cast<int>(b));
            write(out, arr, indent, depth);
            return;
        }
        case json::value_t::array: {
            if (j.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& v : j) {
                if (!first) out += ',';
                first = false;
                if (indent > 0) writeNewline(out, indent, depth + 1);
                write(out, v, indent, depth + 1);
            }
            if (indent > 0) writeNewline(out, indent, depth);
            out += ']';
            return;
        }
        case json::value_t::object: {
            if (j.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, v] : j.items()) {
                if (!first) out += ',';
                first = false;
                if (indent > 0) writeNewline(out, indent, depth + 1);
                writeString(out, key);
                out += indent > 0 ? ": " : ":";
                write(out, v, indent, depth + 1);
            }
            if (indent > 0) writeNewline(out, indent, depth);
            out += '}';
            return;
        }
    }
}

}  // namespace

std::string jsonText(const json& j, int indent) {
    std::string out;
    // JSON.stringify uses at most ten spaces; 0 or less is the compact form.
    write(out, j, std::min(indent, 10), 0);
    return out;
}

// The one entry for outside text: the depth is checked on the raw text first, so a hostile body is
// refused before any value of it is built.
json parseJson(const std::string& text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth)
                throw json::parse_error::create(101, i + 1, "JSON nested more than " + std::to_string(kMaxDepth) +
                                                                " levels deep", nullptr);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return json::parse(text);
}

double numField(const json& record, const char* key) {
    if (!record.is_object()) return 0;
    const auto it = record.find(key);
    if (it == record.end()) return 0;
    if (it->is_number()) {
        const double v = it->get<double>();
        return std::isfinite(v) ? v : 0;
    }
    if (it->is_string()) return parseAmount(it->get_ref<const std::string&>());
    return 0;
}

// Strings as they are, numbers as JavaScript writes them, booleans as "true"/"false" (String(v));
// missing fields, null, arrays and objects give "".
std::string strField(const json& record, const char* key) {
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    if (it == record.end()) return {};
    switch (it->type()) {
        case json::value_t::string: return it->get<std::string>();
        case json::value_t::number_integer: return std::to_string(it->get<int64_t>());
        case json::value_t::number_unsigned: return std::to_string(it->get<uint64_t>());
        case json::value_t::number_float: return jsNumberText(it->get<double>());
        case json::value_t::boolean: return it->get<bool>() ? "true" : "false";
        default: return {};
    }
}

std::string textField(const json& record, const char* key) {
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool trueField(const json& record, const char* key) {
    if (!record.is_object()) return false;
    const auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace kovira
