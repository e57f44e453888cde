/*
 * Reads state information from GSTINs and state names and decides whether a supply stays within
 * one state. validateGstin checks length, state code and layout in that order and stops at the
 * first failure; validateGstinField cleans form input, runs that check and proposes a PAN, a state
 * and a place of supply. One table of state rows feeds four name views, each built on first use
 * and searched by code, while gstCode maps typed names to codes through whole-name aliases. The
 * state comparisons prefer a GSTIN's first two characters to a state name.
 */
#include "gst/gst_state.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "common/text.hpp"

namespace kovira::sales {
namespace {

// A character's position here is its value for the check character: '0' to '9' are 0 to 9 and 'A'
// to 'Z' are 10 to 35.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// These are ASCII-only tests, so lower-case letters and the bytes of non-ASCII characters fail
// isUpperAlnum.
bool isUpperAlnum(char c) { return isDigit(c) || (c >= 'A' && c <= 'Z'); }

// Any character outside the alphabet, lower case included, gives -1.
int alphabetIndex(char c) {
    const auto pos = kAlphabet.find(c);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Length as the browser counts it (UTF-16 code units), so the message shows what the user sees.
size_t utf16Length(std::string_view s) {
    // Only lead bytes are counted: "GSTIN" with one four-byte character appended counts 5 + 2 = 7.
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte
        n += (b >= 0xF0) ? 2 : 1;           // four-byte sequences are surrogate pairs
    }
    return n;
}

// First n UTF-8 characters (the message quotes the two characters the user typed).
std::string firstChars(std::string_view s, size_t n) {
    size_t i = 0, seen = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) {
            // The loop stops at the lead byte of character n+1, so the n-th character keeps its
            // continuation bytes; with fewer than n characters the whole string comes back.
            if (seen == n) break;
            ++seen;
        }
        ++i;
    }
    return std::string(s.substr(0, i));
}

bool matchesGstinFormat(std::string_view g) {
    // Only the layout is checked here: two digits, eleven upper-case letters or digits, then Z, D
    // or C, then one more letter or digit. The check character's value is left to the checksum.
    if (g.size() != 15) return false;
    for (size_t i = 0; i < 2; ++i)
        if (!isDigit(g[i])) return false;
    for (size_t i = 2; i < 13; ++i)
        if (!isUpperAlnum(g[i])) return false;
    if (g[13] != 'Z' && g[13] != 'D' && g[13] != 'C') return false;
    return isUpperAlnum(g[14]);
}

// Linear search; an unknown code gives an empty name.
std::string lookup(const std::vector<StateEntry>& table, std::string_view code) {
    for (const auto& e : table)
        if (code == e.code) return e.name;
    return {};
}

}  // namespace

// ---- GSTIN ----------------------------------------------------------------------------------

char gstinCheckChar(std::string_view first14) {
    // A short input or any character outside 0-9 and A-Z gives 0, which is not in the alphabet, so
    // no GSTIN can match it.
    if (first14.size() < 14) return 0;
    int sum = 0;
    for (size_t i = 0; i < 14; ++i) {
        // cpVerifyGSTINChecksum upper-cases its input first, but a direct call with lower-case
        // letters returns 0 here.
        const int idx = alphabetIndex(first14[i]);
        if (idx < 0) return 0;
        const int product = idx * ((i % 2 == 0) ? 1 : 2);  // positions counted from 1: odd x1, even x2
        // Each product is folded to base 36 by adding its quotient and remainder: 'Z' (35) in an
        // even position gives 70, which adds 1 + 34 = 35.
        sum += product / 36 + product % 36;
    }
    // The check character brings the total to a multiple of 36: a sum of 100 leaves 28, giving
    // index 8, that is '8'; a sum already divisible by 36 gives '0' through the outer % 36.
    return kAlphabet[static_cast<size_t>((36 - sum % 36) % 36)];
}

bool cpVerifyGSTINChecksum(std::string_view gstin) {
    // The input is trimmed and upper-cased first, so spacing and letter case never affect the
    // result.
    const std::string g = toUpper(trim(gstin));
    if (g.size() != 15) return false;
    const char expected = gstinCheckChar(std::string_view(g).substr(0, 14));
    return expected != 0 && g[14] == expected;
}

GstinCheck validateGstin(std::string_view text) {
    GstinCheck r;
    r.gstin = toUpper(trim(text));
    const std::string& g = r.gstin;
    // r.valid is set to false only after this test, so empty input keeps the defaults of
    // GstinCheck and gets no message.
    if (g.empty()) return r;
    r.valid = false;
    // Length counts UTF-16 units, so the message gives the count the page would show, for example
    // 14 when one character is missing.
    const size_t n = utf16Length(g);
    if (n != 15) {
        r.message = "GSTIN must be 15 characters (entered: " + std::to_string(n) + ")";
        return r;
    }
    // The state code is read as a number only when both characters are digits.
    const std::string code = firstChars(g, 2);
    const bool numeric = code.size() == 2 && isDigit(code[0]) && isDigit(code[1]);
    const int num = numeric ? (code[0] - '0') * 10 + (code[1] - '0') : 0;
    // Only 01 to 37 pass; 38, 97 and 99 are refused here even though some of the state views list
    // them.
    if (!numeric || num < 1 || num > 37) {
        r.message = "Invalid state code \u201C" + code + "\u201D (valid: 01\u201337)";
        return r;
    }
    // The format is checked after the state code, so a 15-character entry starting "40" gets the
    // state-code message and not the format message.
    if (!matchesGstinFormat(g)) {
        r.message = "Invalid GSTIN format (e.g. 33AABCP1234R1Z5)";
        return r;
    }
    // From here the layout is known to be good, so fixed positions can be read: the 14th character
    // is the kind and characters 3 to 12 are the PAN or TAN.
    r.valid = true;
    r.kind = g[13];
    r.stateCode = g.substr(0, 2);
    r.stateName = validatorStateName(r.stateCode);
    r.pan = g.substr(2, 10);
    // A wrong check character does not make the result invalid; it is only recorded in checksumOk,
    // and the message does not mention it.
    r.checksumOk = cpVerifyGSTINChecksum(g);
    // After the format check the kind is Z, D or C, so anything other than Z or D is the collector
    // case.
    const char* kindText = r.kind == 'Z' ? "Regular" : r.kind == 'D' ? "TDS Deductor (Sec 51)" : "TCS Collector (Sec 52)";
    const char* idLabel = r.kind == 'Z' ? "PAN" : "TAN";
    r.message = std::string("Valid GSTIN \u2013 ") + kindText + " \u00B7 State: " + r.stateName + " | " + idLabel +
                ": " + r.pan;
    return r;
}

GstinFieldResult validateGstinField(std::string_view raw, std::string_view currentState,
                                    std::string_view currentPos) {
    GstinFieldResult out;
    // Only ASCII letters and digits survive the upper-casing, so spaces, hyphens and dots
    // disappear and multi-byte characters are dropped byte by byte.
    for (char c : toUpper(raw))
        if (isUpperAlnum(c)) out.cleaned.push_back(c);
    // Nothing left means no mark and no suggestions: the field counts as blank.
    if (out.cleaned.empty()) return out;
    const GstinCheck check = validateGstin(out.cleaned);
    out.valid = check.valid;
    out.mark = (check.valid ? "✅ " : "⚠️ ") + check.message;
    if (!check.valid) return out;
    // The PAN is proposed only for a regular registration; for D and C the same ten characters are
    // a TAN.
    if (check.kind == 'Z') out.pan = check.pan;
    const std::string st = trim(currentState);
    // A state already entered is replaced only when it is blank or one or two digits, such as a
    // bare "33"; a state name already entered stays.
    const bool stateReplaceable =
        st.empty() || (st.size() <= 2 && std::all_of(st.begin(), st.end(), [](char c) { return isDigit(c); }));
    if (stateReplaceable) out.state = check.stateName;
    // The place of supply is filled only when it is empty.
    if (trim(currentPos).empty()) out.pos = check.stateName;
    return out;
}

// ---- State tables ---------------------------------------------------------------------------

namespace {

// One row per state code with the name each table gives it, side by side; "" where a table does not
// know the code. The tables differ on purpose: each keeps the names its own screen or document shows.
struct StateRow {
    const char* code;
    const char* master;     // the published list used by the returns and validation
    const char* validator;  // the GSTIN validator's message and a state field filled from a GSTIN
    const char* autofill;   // the invoice's buyer state written when the buyer GSTIN changes
    const char* party;      // the state of a party saved from a document
};

// clang-format off
constexpr StateRow kStates[] = {
    {"01", "Jammu & Kashmir",        "Jammu & Kashmir",        "Jammu & Kashmir",   "Jammu & Kashmir"},
    {"02", "Himachal Pradesh",       "Himachal Pradesh",       "Himachal Pradesh",  "Himachal Pradesh"},
    {"03", "Punjab",                 "Punjab",                 "Punjab",            "Punjab"},
    {"04", "Chandigarh",             "Chandigarh",             "Chandigarh",        "Chandigarh"},
    {"05", "Uttarakhand",            "Uttarakhand",            "Uttarakhand",       "Uttarakhand"},
    {"06", "Haryana",                "Haryana",                "Haryana",           "Haryana"},
    {"07", "Delhi",                  "Delhi",                  "Delhi",             "Delhi"},
    {"08", "Rajasthan",              "Rajasthan",              "Rajasthan",         "Rajasthan"},
    {"09", "Uttar Pradesh",          "Uttar Pradesh",          "Uttar Pradesh",     "Uttar Pradesh"},
    {"10", "Bihar",                  "Bihar",                  "Bihar",             "Bihar"},
    {"11", "Sikkim",                 "Sikkim",                 "Sikkim",            "Sikkim"},
    {"12", "Arunachal Pradesh",      "Arunachal Pradesh",      "Arunachal Pradesh", "Arunachal Pradesh"},
    {"13", "Nagaland",               "Nagaland",               "Nagaland",          "Nagaland"},
    {"14", "Manipur",                "Manipur",                "Manipur",           "Manipur"},
    {"15", "Mizoram",                "Mizoram",                "Mizoram",           "Mizoram"},
    {"16", "Tripura",                "Tripura",                "Tripura",           "Tripura"},
    {"17", "Meghalaya",              "Meghalaya",              "Meghalaya",         "Meghalaya"},
    {"18", "Assam",                  "Assam",                  "Assam",             "Assam"},
    {"19", "West Bengal",            "West Bengal",            "West Bengal",       "West Bengal"},
    {"20", "Jharkhand",              "Jharkhand",              "Jharkhand",         "Jharkhand"},
    {"21", "Odisha",                 "Odisha",                 "Odisha",            "Odisha"},
    {"22", "Chhattisgarh",           "Chhattisgarh",           "Chhattisgarh",      "Chhattisgarh"},
    {"23", "Madhya Pradesh",         "Madhya Pradesh",         "Madhya Pradesh",    "Madhya Pradesh"},
    {"24", "Gujarat",                "Gujarat",                "Gujarat",           "Gujarat"},
    {"25", "Daman & Diu",            "Daman & Diu",            "",                  ""},
    {"26", "Dadra & Nagar Haveli",   "Dadra & NH",             "Dadra & NH",        "Dadra & NH"},
    {"27", "Maharashtra",            "Maharashtra",            "Maharashtra",       "Maharashtra"},
    {"28", "Andhra Pradesh",         "Andhra Pradesh (old)",   "",                  "Andhra Pradesh"},
    {"29", "Karnataka",              "Karnataka",              "Karnataka",         "Karnataka"},
    {"30", "Goa",                    "Goa",                    "Goa",               "Goa"},
    {"31", "Lakshadweep",            "Lakshadweep",            "Lakshadweep",       "Lakshadweep"},
    {"32", "Kerala",                 "Kerala",                 "Kerala",            "Kerala"},
    {"33", "Tamil Nadu",             "Tamil Nadu",             "Tamil Nadu",        "Tamil Nadu"},
    {"34", "Puducherry",             "Puducherry",             "Puducherry",        "Puducherry"},
    {"35", "Andaman & Nicobar",      "Andaman & Nicobar",      "A&N Islands",       "A&N Islands"},
    {"36", "Telangana",              "Telangana",              "Telangana",         "Telangana"},
    {"37", "Andhra Pradesh (New)",   "Andhra Pradesh",         "Andhra Pradesh",    "Andhra Pradesh (New)"},
    {"38", "Ladakh",                 "",                       "",                  "Ladakh"},
    {"97", "Other Territory",        "",                       "",                  "Other Territory"},
    {"99", "Centre",                 "",                       "",                  "Centre Jurisdiction"},
};
// clang-format on

std::vector<StateEntry> viewOf(const char* StateRow::*name) {
    // A row enters a view only when its column is non-empty, so the views differ in length: code
    // 38 is in the master and party views but not in the validator view.
    std::vector<StateEntry> t;
    for (const auto& r : kStates)
        if (*(r.*name)) t.push_back({r.code, r.*name});
    return t;
}

}  // namespace

// Each view is built once, in code order, from the rows that name the state.
const std::vector<StateEntry>& masterStates() { static const auto t = viewOf(&StateRow::master); return t; }
// Function-local statics are initialised on first call, once even across threads, and then shared
// by reference.
const std::vector<StateEntry>& validatorStates() { static const auto t = viewOf(&StateRow::validator); return t; }
const std::vector<StateEntry>& buyerAutoFillStates() { static const auto t = viewOf(&StateRow::autofill); return t; }
const std::vector<StateEntry>& partyStates() { static const auto t = viewOf(&StateRow::party); return t; }

// An unknown code, or one whose column is blank, gives an empty name: masterStateName("99") is
// "Centre" while validatorStateName("99") is "".
std::string masterStateName(std::string_view code) { return lookup(masterStates(), code); }
std::string validatorStateName(std::string_view code) { return lookup(validatorStates(), code); }
std::string buyerAutoFillStateName(std::string_view code) { return lookup(buyerAutoFillStates(), code); }

std::string pmStateFromGstin(std::string_view gstin) {
    const std::string g = trim(gstin);
    // The first two characters are used as they are, with no case change or digit check; fewer
    // than two characters give no state.
    if (g.size() < 2) return {};
    return lookup(partyStates(), std::string_view(g).substr(0, 2));
}

// Keeps only ASCII letters, lower-cased, so "Jammu & Kashmir" and "jammu-kashmir" both become
// "jammukashmir".
std::string normaliseStateName(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c >= 'a' && c <= 'z') out.push_back(c);
    }
    return out;
}

// The name is normalised before the lookup, so case, spaces and punctuation do not matter; a name
// with no alias, such as "Centre", gives an empty code.
std::string gstCode(std::string_view stateName) {
    // Whole-name aliases only: a partial match would read "Daman" as Andaman (35) instead of 25.
    static const std::unordered_map<std::string, std::string> aliases = [] {
        // No row names 28, so every spelling of Andhra Pradesh maps to 37; the 37 rows fill the
        // array exactly.
        const std::array<std::pair<const char*, std::vector<const char*>>, 37> rows = {{
            {"01", {"jammukashmir", "jammuandkashmir"}},
            {"02", {"himachalpradesh"}},
            {"03", {"punjab"}},
            {"04", {"chandigarh"}},
            {"05", {"uttarakhand", "uttaranchal"}},
            {"06", {"haryana"}},
            {"07", {"delhi"}},
            {"08", {"rajasthan"}},
            {"09", {"uttarpradesh"}},
            {"10", {"bihar"}},
            {"11", {"sikkim"}},
            {"12", {"arunachalpradesh"}},
            {"13", {"nagaland"}},
            {"14", {"manipur"}},
            {"15", {"mizoram"}},
            {"16", {"tripura"}},
            {"17", {"meghalaya"}},
            {"18", {"assam"}},
            {"19", {"westbengal"}},
            {"20", {"jharkhand"}},
            {"21", {"odisha", "orissa"}},
            {"22", {"chhattisgarh", "chattisgarh"}},
            {"23", {"madhyapradesh"}},
            {"24", {"gujarat"}},
            {"25", {"daman", "damandiu", "damananddiu"}},
            {"26", {"dadranagarhaveli", "dadraandnagarhaveli", "dadraandnagarhavelianddamananddiu"}},
            {"27", {"maharashtra"}},
            {"29", {"karnataka"}},
            {"30", {"goa"}},
            {"31", {"lakshadweep"}},
            {"32", {"kerala"}},
            {"33", {"tamilnadu"}},
            {"34", {"puducherry", "pondicherry"}},
            {"35", {"andaman", "andamannicobar", "andamanandnicobarislands"}},
            {"36", {"telangana"}},
            {"37", {"andhrapradesh"}},
            {"38", {"ladakh"}},
        }};
        std::unordered_map<std::string, std::string> m;
        for (const auto& [code, names] : rows)
            for (const char* n : names) m.emplace(n, code);
        return m;
    }();
    const auto it = aliases.find(normaliseStateName(stateName));
    return it == aliases.end() ? std::string() : it->second;
}

// ---- Intra-state or inter-state -------------------------------------------------------------

std::string gstSideCode(std::string_view gstin, std::string_view state) {
    const std::string g = trim(gstin);
    // A GSTIN of two characters or more wins over the state name, and its first two characters are
    // taken unchecked; only a shorter GSTIN falls back to the name.
    if (g.size() >= 2) return g.substr(0, 2);
    return gstCode(state);
}

bool gstStateMatch(std::string_view gstinA, std::string_view stateA, std::string_view gstinB,
                   std::string_view stateB) {
    const std::string a = gstSideCode(gstinA, stateA);
    const std::string b = gstSideCode(gstinB, stateB);
    if (a.empty() || b.empty()) return true;  // an unknown side never makes a supply inter-state
    return a == b;
}

bool gstSameState(std::string_view sellerGstin, std::string_view buyerGstin, std::string_view sellerState,
                  std::string_view buyerState, std::string_view profileGstin, std::string_view profileState) {
    // GSTIN and state fall back to the profile separately, so a blank seller GSTIN takes the
    // profile's, which then outranks a state entered on the form.
    const std::string sg = trim(sellerGstin).empty() ? trim(profileGstin) : trim(sellerGstin);
    const std::string ss = trim(sellerState).empty() ? trim(profileState) : trim(sellerState);
    return gstStateMatch(sg, ss, buyerGstin, buyerState);
}

// Only a consumer sale returns the user's intra-state choice; any other sale gets nullopt.
std::optional<bool> b2cSameStateOverride(bool b2c, bool intraChoice) {
    if (!b2c) return std::nullopt;
    return intraChoice;
}

// ---- Consumer sale place of supply ----------------------------------------------------------

const std::vector<std::string>& b2cPlaceOfSupplyList() {
    // Every name here resolves through the gstCode aliases: "Dadra and Nagar Haveli and Daman and
    // Diu" normalises to an alias of 26.
    static const std::vector<std::string> list = {
        "Andaman and Nicobar Islands", "Andhra Pradesh", "Arunachal Pradesh", "Assam", "Bihar", "Chandigarh",
        "Chhattisgarh", "Dadra and Nagar Haveli and Daman and Diu", "Delhi", "Goa", "Gujarat", "Haryana",
        "Himachal Pradesh", "Jammu and Kashmir", "Jharkhand", "Karnataka", "Kerala", "Ladakh", "Lakshadweep",
        "Madhya Pradesh", "Maharashtra", "Manipur", "Meghalaya", "Mizoram", "Nagaland", "Odisha", "Puducherry",
        "Punjab", "Rajasthan", "Sikkim", "Tamil Nadu", "Telangana", "Tripura", "Uttar Pradesh", "Uttarakhand",
        "West Bengal",
    };
    return list;
}

bool b2cIntraForPos(std::string_view pos, std::string_view formSellerState, std::string_view profileState,
                    std::string_view profileGstin, bool current) {
    // The home state comes from the form's seller state, then the profile's state, then the first
    // two characters of the profile GSTIN taken as they are.
    std::string home = gstCode(formSellerState);
    if (home.empty()) home = gstCode(profileState);
    if (home.empty()) {
        const std::string g = trim(profileGstin);
        if (g.size() >= 2) home = g.substr(0, 2);
    }
    const std::string chosen = gstCode(pos);
    // When either side cannot be resolved, the current choice comes back unchanged.
    if (home.empty() || chosen.empty()) return current;
    return home == chosen;
}

std::optional<std::string> autoBuyerState(std::string_view buyerGstin, bool b2c) {
    const std::string g = toUpper(trim(buyerGstin));
    // The result has three meanings: a name to write, an empty string to clear the state on a
    // non-consumer sale with fewer than two GSTIN characters, and nullopt to leave the field
    // alone.
    if (g.size() < 2) {
        if (b2c) return std::nullopt;  // the state belongs to the place-of-supply choice
        return std::string();
    }
    std::string name = buyerAutoFillStateName(std::string_view(g).substr(0, 2));
    // Codes 25 and 28, and any code the autofill column lacks, leave the state alone rather than
    // writing a blank.
    if (name.empty()) return std::nullopt;
    return name;
}

// ---- Exports and currencies -----------------------------------------------------------------

std::string currencySymbol(std::string_view code) {
    if (code == "INR") return "₹";
    if (code == "USD") return "$";
    if (code == "EUR") return "€";
    if (code == "GBP") return "£";
    if (code == "AED") return "AED ";
    if (code == "SGD") return "S$";
    // Any other code prints as itself followed by a space, as AED does above.
    return std::string(code) + " ";
}

const std::vector<std::string>& billingCurrencies() {
    static const std::vector<std::string> list = {"INR", "USD", "EUR", "GBP", "AED", "SGD"};
    return list;
}

std::string exportPosOn(std::string_view pos) {
    // A place of supply that already contains "96" is kept as entered; anything else becomes
    // kExportPos.
    if (pos.find("96") != std::string_view::npos) return std::string(pos);
    return kExportPos;
}

std::string exportPosOff(std::string_view pos) {
    const std::string p = trim(pos);
    std::string_view rest = p;
    // Only "96", an optional hyphen, any spaces and then exactly "Foreign Country" is cleared:
    // "96-Foreign Country" and "96 Foreign Country" both give ""; anything else comes back exactly
    // as passed, untrimmed.
    if (rest.starts_with("96")) {
        rest.remove_prefix(2);
        if (rest.starts_with("-")) rest.remove_prefix(1);
        while (rest.starts_with(" ")) rest.remove_prefix(1);
        if (rest == "Foreign Country") return {};
    }
    return std::string(pos);
}

// Only the choice between IGST and LUT changes the wording; the place of supply and the table are
// fixed text.
std::string exportStatusText(bool withIgst) {
    return std::string("✓ ") + (withIgst ? "Export with IGST" : "Zero-rated under LUT") +
           " · Place of supply → Foreign Country · reports under GSTR-1 Table 6A";
}

// ---- HSN / SAC ------------------------------------------------------------------------------

bool hsnIsService(std::string_view hsn) { return trim(hsn).starts_with("99"); }

std::string hsnMark(std::string_view hsn) {
    const std::string h = trim(hsn);
    if (h.empty()) return {};
    // A blank HSN gives no message, non-digits are reported before the length, and only 4, 6 or 8
    // digits pass: "12345" gets the length message.
    if (!std::all_of(h.begin(), h.end(), [](char c) { return isDigit(c); })) return "HSN must be numeric";
    if (h.size() != 4 && h.size() != 6 && h.size() != 8) return "HSN should be 4,6,or 8 digits";
    return {};
}

bool lineIsService(std::string_view docItemType, std::string_view lineItemType, std::string_view hsn,
                   bool stockItemIsService) {
    const std::string doc = toLower(trim(docItemType));
    const std::string line = toLower(trim(lineItemType));
    // Any one signal makes a line a service: the document type "services", a line type "service"
    // or "services" (case and blanks ignored), an HSN whose trimmed text starts with "99", or a
    // stock item flagged as a service.
    return doc == "services" || line == "service" || line == "services" || hsnIsService(hsn) ||
           stockItemIsService;
}

}  // namespace kovira::sales
