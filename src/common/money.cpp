#include "common/money.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "common/text.hpp"

namespace kovira {

namespace {

// Shortest round-trip decimal digits of a finite non-zero |x|: |x| = 0.d1d2...dk × 10^point.
struct Decimal {
    char digits[24];
    int count = 0;
    int point = 0;
};

Decimal shortestDecimal(double a) {
    char buf[40];
    const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    // The scientific form is "d[.ddd]e[+-]XX".
    Decimal dec;
    const char* p = buf;
    while (p < res.ptr && *p != 'e') {
        if (*p != '.') dec.digits[dec.count++] = *p;
        ++p;
    }
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp10);
    dec.point = exp10 + 1;
    return dec;
}

// Adds one to a string of decimal digits, growing it on a carry out of the first digit.
void incrementDigits(std::string& s) {
    for (size_t i = s.size(); i-- > 0;) {
        if (s[i] != '9') {
            ++s[i];
            return;
        }
        s[i] = '0';
    }
    s.insert(s.begin(), '1');
}

const char* const kOnes[20] = {"",        "One",     "Two",       "Three",    "Four",
                               "Five",    "Six",     "Seven",     "Eight",    "Nine",
                               "Ten",     "Eleven",  "Twelve",    "Thirteen", "Fourteen",
                               "Fifteen", "Sixteen", "Seventeen", "Eighteen", "Nineteen"};
const char* const kTens[10] = {"", "", "Twenty", "Thirty", "Forty", "Fifty", "Sixty", "Seventy", "Eighty", "Ninety"};

std::string_view stripZeros(std::string_view s) {
    while (!s.empty() && s.front() == '0') s.remove_prefix(1);
    return s;
}

// Words of a whole number given as decimal digits, by the below-a-thousand rule: names under twenty,
// tens, then "<count> Hundred <rest>". A count of hundreds of twenty or more (only reachable through
// the crore count, from two thousand crore up) is itself read by this rule: 2500 -> "Twenty Five Hundred".
std::string belowThousandWords(std::string_view digits) {
    digits = stripZeros(digits);
    if (digits.empty()) return {};
    if (digits.size() <= 2) {
        int v = 0;
        for (char c : digits) v = v * 10 + (c - '0');
        if (v < 20) return kOnes[v];
        std::string out = kTens[v / 10];
        if (v % 10) {
            out += ' ';
            out += kOnes[v % 10];
        }
        return out;
    }
    std::string out = belowThousandWords(digits.substr(0, digits.size() - 2));
    out += " Hundred";
    const std::string rest = belowThousandWords(digits.substr(digits.size() - 2));
    if (!rest.empty()) {
        out += ' ';
        out += rest;
    }
    return out;
}

}  // namespace

double jsRound(double x) {
    // Half toward +infinity. floor(x + 0.5) would be wrong for 0.49999999999999994 (the sum rounds
    // to 1) and for odd integers above 2^52, so compare the exact fractional part instead.
    if (!std::isfinite(x) || std::fabs(x) >= 4503599627370496.0) return x;
    double r = std::floor(x);
    if (x - r >= 0.5) r += 1.0;
    if (r == 0.0 && std::signbit(x)) return -0.0;  // Math.round(-0.4) is -0
    return r;
}

double round2(double x) { return jsRound(x * 100.0) / 100.0; }

std::string toFixed(double x, int digits) {
    digits = std::clamp(digits, 0, 100);  // the range JavaScript accepts (it throws outside it)
    if (std::isnan(x)) return "NaN";
    if (std::fabs(x) >= 1e21) return jsNumberText(x);
    const bool negative = x < 0;  // -0 is not negative here, as in JavaScript
    const double a = std::fabs(x);
    // a = M × 2^(e-53) for an integer M, so 53-e fractional digits print it exactly; then round the
    // exact value with ties away from zero.
    int e = 0;
    std::frexp(a, &e);
    const int exact = a == 0 ? 0 : std::max(0, 53 - e);
    const int precision = std::max(digits + 1, exact);
    std::string buf(static_cast<size_t>(precision) + 32, '\0');
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, precision);
    buf.resize(static_cast<size_t>(res.ptr - buf.data()));
    const size_t dot = buf.find('.');
    std::string scaled = buf.substr(0, dot) + buf.substr(dot + 1, static_cast<size_t>(digits));
    const bool up = buf[dot + 1 + static_cast<size_t>(digits)] >= '5';
    if (up) incrementDigits(scaled);
    std::string out = negative ? "-" : "";
    const size_t intLen = scaled.size() - static_cast<size_t>(digits);
    out.append(scaled, 0, intLen);
    if (digits > 0) {
        out += '.';
        out.append(scaled, intLen, std::string::npos);
    }
    return out;
}

std::string jsNumberText(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    if (x == 0) return "0";  // also -0
    const Decimal dec = shortestDecimal(std::fabs(x));
    const int k = dec.count, n = dec.point;
    const std::string_view d(dec.digits, static_cast<size_t>(k));
    std::string out = x < 0 ? "-" : "";
    if (k <= n && n <= 21) {
        out.append(d);
        out.append(static_cast<size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(d.substr(0, static_cast<size_t>(n)));
        out += '.';
        out.append(d.substr(static_cast<size_t>(n)));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-n), '0');
        out.append(d);
    } else {
        out += d[0];
        if (k > 1) {
            out += '.';
            out.append(d.substr(1));
        }
        out += 'e';
        out += n - 1 >= 0 ? '+' : '-';
        out += std::to_string(std::abs(n - 1));
    }
    return out;
}

std::string groupIndianDigits(const std::string& digits) {
    if (digits.size() <= 3) return digits;
    const size_t head = digits.size() - 3;  // digits before the last three, grouped in pairs
    std::string out;
    out.reserve(digits.size() + digits.size() / 2);
    for (size_t i = 0; i < head; ++i) {
        if (i > 0 && (head - i) % 2 == 0) out += ',';
        out += digits[i];
    }
    out += ',';
    out.append(digits, head, 3);
    return out;
}

std::string formatIndian(double x, int digits) {
    digits = std::clamp(digits, 0, 100);
    const size_t frac = static_cast<size_t>(digits);
    // Digits of round(|x| × 10^digits), rounded on the shortest decimal text (1.005 -> 1.01).
    std::string scaled;
    if (std::isfinite(x) && x != 0) {
        const Decimal dec = shortestDecimal(std::fabs(x));
        const int keep = dec.point + digits;  // how many of the shortest digits survive
        if (keep < 0) {
            scaled = "0";
        } else if (keep == 0) {
            scaled = dec.digits[0] >= '5' ? "1" : "0";
        } else if (keep >= dec.count) {
            scaled.assign(dec.digits, static_cast<size_t>(dec.count));
            scaled.append(static_cast<size_t>(keep - dec.count), '0');
        } else {
            scaled.assign(dec.digits, static_cast<size_t>(keep));
            if (dec.digits[keep] >= '5') incrementDigits(scaled);
        }
    }
    const bool zero = scaled.find_first_not_of('0') == std::string::npos;
    if (scaled.size() <= frac) scaled.insert(0, frac + 1 - scaled.size(), '0');
    const size_t intLen = scaled.size() - frac;
    std::string out = (!zero && x < 0) ? "-" : "";
    out += groupIndianDigits(scaled.substr(0, intLen));
    if (frac > 0) {
        out += '.';
        out.append(scaled, intLen, std::string::npos);
    }
    return out;
}

std::string fmt(double x) {
    std::string body = formatIndian(x, 2);
    if (!body.empty() && body[0] == '-') return "-\u20B9" + body.substr(1);
    return "\u20B9" + body;
}

// Negative amounts are read by their absolute value: the words are printed beside a signed figure,
// and "Minus" appears nowhere in the documents. Fractions are rounded as Math.round does.
std::string numToWords(double n) {
    n = std::fabs(jsRound(n));
    if (!std::isfinite(n) || n == 0) return "Zero";
    // The exact integer digits make the crore/lakh/thousand split plain slicing, for any size.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, n, std::chars_format::fixed, 0);
    const std::string_view all(buf, static_cast<size_t>(res.ptr - buf));
    const auto slice = [&](size_t fromEnd, size_t len) -> std::string_view {
        // digits [size-fromEnd, size-fromEnd+len), clipped to the number
        if (fromEnd > all.size()) {
            const size_t missing = fromEnd - all.size();
            if (missing >= len) return {};
            return all.substr(0, len - missing);
        }
        return all.substr(all.size() - fromEnd, len);
    };
    std::string out;
    const auto add = [&](std::string_view digits, const char* unit) {
        std::string words = belowThousandWords(digits);
        if (words.empty()) return;
        if (!out.empty()) out += ' ';
        out += words;
        out += unit;
    };
    add(all.size() > 7 ? all.substr(0, all.size() - 7) : std::string_view{}, " Crore");
    add(slice(7, 2), " Lakh");
    add(slice(5, 2), " Thousand");
    add(slice(3, 3), "");
    return out;
}

double parseAmount(const std::string& text) {
    // parseFloat(text) || 0: the longest numeric prefix after leading white space; NaN, -0 and (by
    // choice) the infinities read as 0.
    const std::string_view s = trimView(text);
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const size_t start = i;
    const auto isDigit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    size_t intDigits = 0, fracDigits = 0;
    while (isDigit(i)) ++i, ++intDigits;
    if (i < s.size() && s[i] == '.') {
        size_t j = i + 1;
        while (isDigit(j)) ++j, ++fracDigits;
        if (intDigits > 0 || fracDigits > 0) i = j;
    }
    if (intDigits == 0 && fracDigits == 0) return 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (isDigit(j)) {
            while (isDigit(j)) ++j;
            i = j;
        }
    }
    double v = 0;
    const auto res = std::from_chars(s.data() + start, s.data() + i, v, std::chars_format::general);
    // Out of range is either an overflow (Infinity) or an underflow (0): both read as 0.
    if (res.ec != std::errc() || !std::isfinite(v) || v == 0) return 0;
    return negative ? -v : v;
}

std::string paiseText(Paise p) {
    const bool neg = p.v < 0;
    const uint64_t a = neg ? uint64_t(-(p.v + 1)) + 1 : uint64_t(p.v);
    std::string frac = std::to_string(a % 100);
    if (frac.size() < 2) frac.insert(0, "0");
    return (neg ? "-" : "") + std::to_string(a / 100) + "." + frac;
}

}  // namespace kovira
