#pragma once
// Money and number text with the exact rounding rules of the product.
// Every module rounds, formats and spells amounts through these functions only.
#include <compare>
#include <cstdint>
#include <string>

namespace kovira {

// Math.round(x*100)/100: half toward +infinity on the binary product, as the books expect.
double round2(double x);
// Math.round semantics for a whole-number rounding (half toward +infinity).
double jsRound(double x);
// Number.prototype.toFixed: rounds the exact binary value, ties away from zero.
std::string toFixed(double x, int digits);
// JavaScript Number-to-String: shortest round-trip text, no ".0", exponent only where JS uses it.
std::string jsNumberText(double x);
// Indian digit grouping of a non-negative whole-number digit string: "12345678" -> "1,23,45,678".
std::string groupIndianDigits(const std::string& digits);
// Shortest decimal text of x rounded half up (away from zero) to `digits` decimals, grouped the
// Indian way, without a currency sign: 100000 -> "1,00,000.00", -1000 -> "-1,000.00".
std::string formatIndian(double x, int digits = 2);
// "₹" + formatIndian(x): fmt(100000) == "₹1,00,000.00"; negatives "-₹1,000.00".
std::string fmt(double x);
// Amount in words, Indian system, of the whole number n (rounded): 0 -> "Zero".
std::string numToWords(double n);
// Lenient number reading as the forms do: empty, bad or non-finite text reads as 0.
double parseAmount(const std::string& text);

// An amount of the books: a whole number of paise, so that every sum and comparison of the books is exact.
// Sales works in rupee doubles and comes in through toPaise only.
struct Paise {
    int64_t v = 0;
    auto operator<=>(const Paise&) const = default;
    constexpr Paise operator-() const { return Paise{-v}; }
    constexpr Paise& operator+=(Paise o) {
        v += o.v;
        return *this;
    }
    constexpr Paise& operator-=(Paise o) {
        v -= o.v;
        return *this;
    }
    friend constexpr Paise operator+(Paise a, Paise b) { return Paise{a.v + b.v}; }
    friend constexpr Paise operator-(Paise a, Paise b) { return Paise{a.v - b.v}; }
};
constexpr Paise abs(Paise p) { return p.v < 0 ? -p : p; }

// Rupees to paise, rounded as the rupee figures are (half toward +infinity: -0.125 -> -12 paise). The only
// conversion from rupees; |rupees| must stay below 9e13 (the books refuse larger amounts before this).
inline Paise toPaise(double rupees) { return Paise{static_cast<int64_t>(jsRound(rupees * 100.0))}; }
// Paise as a rupee number (what the stored entries carry).
inline double rupees(Paise p) { return static_cast<double>(p.v) / 100.0; }
// "1000.00", "-0.05"
std::string paiseText(Paise p);

// Debits and credits of an entry may differ by up to ₹1.00; the difference goes to the rounding ledger.
inline constexpr Paise kBalanceTolerance{100};

}  // namespace kovira
