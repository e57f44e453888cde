#pragma once
// Money and number text with the exact rounding rules of the product.
// Every module rounds, formats and spells amounts through these functions only.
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

}  // namespace kovira
