#pragma once
#include <string>
#include <string_view>

namespace kovira {

// Escapes & < > " ' for HTML text and attribute values.
std::string htmlEscape(std::string_view s);
// The security engine's escaping of stored text put into markup: & < > " ' / as &amp; &lt; &gt; &quot; &#x27; &#x2F;.
std::string secSanitize(std::string_view s);
std::string toLower(std::string_view s);
// Two names the same but for case and the blanks around them ("ACME Ltd " and "acme ltd").
bool sameNameIgnoringCase(std::string_view a, std::string_view b);
std::string toUpper(std::string_view s);
// Trims as String.prototype.trim does: ASCII white space, line terminators and the Unicode spaces
// (no-break space, U+FEFF, U+2000..U+200A, U+3000, ...) written as UTF-8.
std::string trim(std::string_view s);
// The same trim without a copy; the view points into `s`.
std::string_view trimView(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

}  // namespace kovira
