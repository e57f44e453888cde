#pragma once
// What the invoice document's parts share: small text and amount pieces and the two layouts
// (Classic Pro and the five other themes), each in its own file.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "sales/invoice_render.hpp"

namespace kovira::sales::render {

std::string e(std::string_view s);
std::string es(const json& j, const char* k);
// The object under `k`, or an empty object.
const json& sub(const json& j, const char* k);
bool flag(const json& j, const char* k);
std::string t(const json& j, const char* k);

std::string joinNonEmpty(const std::vector<std::string>& parts, const std::string& sep);
std::vector<std::string> lines(std::string_view text);
// Amounts of the five shared themes: the currency's symbol and Indian grouping.
std::string money(const json& d, double x);
// Classic Pro writes "₹ 1,000.00"; the gap is drawn by the style sheet so the amount reads as one word.
std::string proMoney(const json& d, double x);
std::string numText(double x);
bool realPhone(const std::string& p);
std::string payTermsText(const std::string& v);
// Terms split into lines, any numbering they had removed ("1)", "2.", "3 -").
std::vector<std::string> numberedTerms(const std::string& terms);
// The line's base: quantity x rate when priced per quantity, its amount otherwise.
double lineBase(const json& row);
bool perQty(const json& row);
std::string subLinesHtml(const json& row, const char* cls);
std::string logoHtml(const std::string& url, const char* cls);
std::string rootOpen(const InvTheme& th, const InvRenderOptions& opt);

std::string renderClassicPro(const json& d, const InvRenderOptions& opt);
std::string renderShared(const InvTheme& th, const json& d, const InvRenderOptions& opt);

}  // namespace kovira::sales::render
