#pragma once
// Lenient readers of record and form fields, one definition each, so that every part of the product
// reads a field the same way. None of them throws; a value that is not an object reads as empty.
#include <string>

#include "common/json.hpp"

namespace kovira {

// True when the field is there and is not null.
bool hasValue(const json& record, const char* key);

// A yes/no field as a form may send it: booleans, numbers (non-zero is yes) and the words
// true/false, 1/0, yes/no, on/off and intra/inter in any case; anything else, a missing field or
// null gives `dflt`.
bool boolField(const json& record, const char* key, bool dflt);

// strField without the blanks around it.
std::string trimmedText(const json& record, const char* key);

// Strings as they are and numbers as JavaScript writes them; booleans, lists, objects and null give "".
std::string textOrNumber(const json& record, const char* key);

// Strings as they are, any other value as its JSON text; a missing field or null gives "".
std::string textOrJson(const json& record, const char* key);

// A multi-line field held either as a list of strings or as one text with line breaks: its non-blank
// lines (a trailing carriage return dropped) joined by "\n". Entries of a list that are not strings
// are skipped.
std::string linesText(const json& record, const char* key);

}  // namespace kovira
