#pragma once
// Records are ordered JSON with the product's field names; numbers are written as JavaScript writes them.
#include <nlohmann/json.hpp>
#include <string>

namespace kovira {

using json = nlohmann::ordered_json;

// Serialises like JSON.stringify: JavaScript number text (1000, not 1000.0), keys in insertion order,
// non-ASCII characters kept as UTF-8. `indent` < 0 gives the compact form.
std::string jsonText(const json& j, int indent = -1);
// Parses; throws nlohmann::json::parse_error on bad text.
json parseJson(const std::string& text);
// Number read from a record field leniently: numbers as is, numeric strings parsed, anything else 0.
double numField(const json& record, const char* key);
std::string strField(const json& record, const char* key);
// Strict reads: the field's text only when it is a string; true only when it is the boolean true.
std::string textField(const json& record, const char* key);
bool trueField(const json& record, const char* key);

}  // namespace kovira
