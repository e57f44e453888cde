/*
 * Implements the small pieces the invoice themes share: escaping and trimmed field readers, line
 * splitting, terms cleanup, amount formatting, a line's base value, the image tag and the root
 * element. The themes build their markup from these, so the escaping of record text, the amount
 * format and the checks on images and colours live in one place. sub hands back an empty object
 * for a missing or non-object key, so nested reads need no checks.
 */
#include <cmath>

#include "common/money.hpp"
#include "common/text.hpp"
#include "sales/invoice_render_internal.hpp"

namespace kovira::sales::render {

std::string e(std::string_view s) { return htmlEscape(s); }
std::string es(const json& j, const char* k) { return htmlEscape(strField(j, k)); }
const json& sub(const json& j, const char* k) {
    // A static empty object gives a reference that outlives the call, so callers can read fields
    // under a missing or non-object key without testing first.
    static const json empty = json::object();
    auto it = j.find(k);
    return it != j.end() && it->is_object() ? *it : empty;
}
bool flag(const json& j, const char* k) { return trueField(j, k); }
// t is the trimmed, unescaped counterpart of es. Emptiness tests use it, so a field holding only
// spaces counts as absent.
std::string t(const json& j, const char* k) { return trim(strField(j, k)); }

std::string joinNonEmpty(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (const auto& p : parts) {
        const std::string v = trim(p);
        if (v.empty()) continue;
        if (!out.empty()) out += sep;
        out += v;
    }
    return out;
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    // Using <= lets the segment after the last newline be read. Blank and whitespace-only lines
    // are dropped, so "a\n\n b\n" gives "a" and "b".
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string l = trim(text.substr(start, nl - start));
        if (!l.empty()) out.push_back(std::move(l));
        start = nl + 1;
    }
    return out;
}

std::string money(const json& d, double x) {
    const std::string sym = strField(d, "symbol");
    const std::string digits = formatIndian(x, 2);
    // A leading minus is moved in front of the symbol, so digits "-1,500.00" with symbol ₹ print
    // as "-₹1,500.00".
    if (!digits.empty() && digits.front() == '-') return "-" + sym + digits.substr(1);
    return sym + digits;
}

std::string proMoney(const json& d, double x) {
    // Amounts smaller than 0.005 in size are forced to 0.0 before formatting, so a tiny negative
    // remainder is not shown as negative.
    const std::string digits = formatIndian(std::fabs(x) < 0.005 ? 0.0 : x, 2);
    const bool neg = !digits.empty() && digits.front() == '-';
    return std::string(neg ? "-" : "") + "<span class=\"rs\">" + e(strField(d, "symbol")) + "</span>" +
           (neg ? digits.substr(1) : digits);
}

std::string numText(double x) { return jsNumberText(round2(x)); }

bool realPhone(const std::string& p) {
    const std::string l = toLower(trim(p));
    // A phone counts only when it is longer than three characters after trimming and is not a
    // placeholder such as "NA", "n/a", "-" or "India", compared without regard to case.
    return l.size() > 3 && l != "india" && l != "na" && l != "n/a" && l != "-";
}

std::string payTermsText(const std::string& v) {
    if (v.empty()) return "";
    // The stored value is either a day count or a keyword: "0" reads as due on receipt, and "30"
    // reads as "Net 30".
    if (v == "0") return "Due on receipt";
    if (v == "custom") return "Custom";
    return "Net " + v;
}

std::vector<std::string> numberedTerms(const std::string& terms) {
    std::vector<std::string> out;
    for (std::string l : lines(terms)) {
        size_t i = 0;
        while (i < l.size() && l[i] >= '0' && l[i] <= '9') ++i;
        // Only leading digits followed by '.', ')', '-' or ':' are stripped. So "2) Pay in 7 days"
        // becomes "Pay in 7 days", while "10 days credit" stays whole because a space follows the
        // digits.
        if (i > 0 && i < l.size() && (l[i] == '.' || l[i] == ')' || l[i] == '-' || l[i] == ':')) {
            l = trim(l.substr(i + 1));
        }
        if (!l.empty()) out.push_back(std::move(l));
    }
    return out;
}

double lineBase(const json& row) {
    // Goods lines and lines flagged qr are priced as quantity times rate. perQty tests the same
    // two flags, so the tables' quantity columns agree with this base.
    if (flag(row, "isGoods") || flag(row, "qr")) return numField(row, "qty") * numField(row, "rate");
    return numField(row, "amt");
}

bool perQty(const json& row) { return flag(row, "isGoods") || flag(row, "qr"); }

std::string subLinesHtml(const json& row, const char* cls) {
    std::string h;
    if (row.contains("sub") && row["sub"].is_array())
        for (const auto& s : row["sub"]) h += "<div class=\"" + std::string(cls) + "\">" + e(s.get<std::string>()) + "</div>";
    return h;
}

std::string logoHtml(const std::string& url, const char* cls) {
    // A URL that fails the data-URL check yields an empty string, which the themes take as the cue
    // to draw their fallback. An accepted URL is still escaped into the attribute.
    if (!invImageDataUrlValid(url)) return "";
    return "<img class=\"" + std::string(cls) + "\" src=\"" + e(url) + "\" alt=\"\">";
}

std::string rootOpen(const InvTheme& th, const InvRenderOptions& opt) {
    std::string h = "<div class=\"inv-doc inv-t-" + std::string(th.id) + "\" data-theme=\"" + th.id + "\"";
    // Only the gst theme carries accent attributes. The colour is checked again here, so a bad
    // stored accent falls back to the default.
    if (std::string_view(th.id) == "gst") {
        const std::string c = invColorOrDefault(opt.color);
        h += " data-acc=\"" + c + "\" data-acc-tx=\"" + invAccentTX(c) + "\" data-acc-soft=\"" + invAccentSoft(c) + "\"";
    }
    return h + ">";
}

}  // namespace kovira::sales::render
