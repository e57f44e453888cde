/*
 * Exercises the GSTIN and state helpers behind the sales forms: validation with user-facing
 * messages, the mod-36 check character, four deliberately different state-name tables,
 * name-to-code aliases, the intra-state decision, B2C place of supply, GSTIN field cleaning,
 * export defaults and HSN checks. A Luhn mod-36 routine written separately in the anonymous
 * namespace checks the product's checksum over 500 seeded random GSTINs, so one mistake shared by
 * both is unlikely. The state-table tests compare every code from 00 to 99, plus malformed codes,
 * against a single expected table, so a change to any one view shows up as a mismatch in its
 * column.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gst/gst_state.hpp"

using namespace kovira::sales;

namespace {

// Luhn mod-N written independently of the product code: walk the payload from the right, doubling
// every second character starting with the rightmost one.
char luhnMod36CheckChar(const std::string& payload) {
    // A character's value is its index here: digits 0 to 9, then letters 10 to 35.
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const int n = 36;
    // Starts at 2 so the rightmost payload character is doubled, then alternates with 1 at each
    // step.
    int factor = 2;
    int sum = 0;
    for (int i = static_cast<int>(payload.size()) - 1; i >= 0; --i) {
        int addend = factor * static_cast<int>(alphabet.find(payload[static_cast<size_t>(i)]));
        factor = (factor == 2) ? 1 : 2;
        // Adds the two base-36 digits of the product; a value is at most 35 and the factor at most
        // 2, so the product stays below 72 and one fold is enough. Example: Z is 35, doubled 70,
        // folded 1 + 34 = 35.
        addend = (addend / n) + (addend % n);
        sum += addend;
    }
    // Picks the value that brings the sum up to a multiple of 36; the outer % 36 turns an already
    // divisible sum into 0 instead of 36.
    return alphabet[static_cast<size_t>((n - (sum % n)) % n)];
}

// Appends the computed fifteenth character to a 14-character payload.
std::string withCheckChar(const std::string& first14) { return first14 + luhnMod36CheckChar(first14); }

}  // namespace

// validateGstin trims and upper-cases its input, treats empty or blank text as valid with no
// message, and checks length first, then the state code against 01 to 37, then format; the
// fourteenth character selects Z regular, D TDS or C TCS, and for the last two the middle ten
// characters are reported as a TAN.
TEST(GstValidator, Messages) {
    struct Case {
        const char* in;
        bool valid;
        const char* message;
    };
    const Case cases[] = {
        {"", true, ""},
        {"   ", true, ""},
        {" 33aabcp1234r1z5 ", true, "Valid GSTIN – Regular · State: Tamil Nadu | PAN: AABCP1234R"},
        {"07DELA12345B1DE", true, "Valid GSTIN – TDS Deductor (Sec 51) · State: Delhi | TAN: DELA12345B"},
        {"29ABCDE1234F1CX", true, "Valid GSTIN – TCS Collector (Sec 52) · State: Karnataka | TAN: ABCDE1234F"},
        {"26ABCDE1234F1Z5", true, "Valid GSTIN – Regular · State: Dadra & NH | PAN: ABCDE1234F"},
        {"28ABCDE1234F1Z5", true, "Valid GSTIN – Regular · State: Andhra Pradesh (old) | PAN: ABCDE1234F"},
        {"37ABCDE1234F1Z5", true, "Valid GSTIN – Regular · State: Andhra Pradesh | PAN: ABCDE1234F"},
        {"33ABC", false, "GSTIN must be 15 characters (entered: 5)"},
        {"33AABCP1234R1Z55", false, "GSTIN must be 15 characters (entered: 16)"},
        {"38ABCDE1234F1Z5", false, "Invalid state code “38” (valid: 01–37)"},
        {"97ABCDE1234F1Z5", false, "Invalid state code “97” (valid: 01–37)"},
        {"00ABCDE1234F1Z5", false, "Invalid state code “00” (valid: 01–37)"},
        {"ABABCDE1234F1Z5", false, "Invalid state code “AB” (valid: 01–37)"},
        {"33AABCP1234R1X5", false, "Invalid GSTIN format (e.g. 33AABCP1234R1Z5)"},
        {"33AABCP1234R-Z5", false, "Invalid GSTIN format (e.g. 33AABCP1234R1Z5)"},
    };
    for (const auto& c : cases) {
        const GstinCheck r = validateGstin(c.in);
        EXPECT_EQ(r.valid, c.valid) << c.in;
        EXPECT_EQ(r.message, c.message) << c.in;
    }
    // Length is counted in characters the user sees, not bytes.
    EXPECT_EQ(validateGstin("33ÄABCP1234R1Z").message, "GSTIN must be 15 characters (entered: 14)");
}

// A valid result carries the upper-cased GSTIN, the PAN taken from characters three to twelve, the
// two-digit state code and its name from the validator table.
TEST(GstValidator, ValidResultCarriesParts) {
    const GstinCheck r = validateGstin("27aapfu0939f1zv");
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.gstin, "27AAPFU0939F1ZV");
    EXPECT_EQ(r.pan, "AAPFU0939F");
    EXPECT_EQ(r.stateCode, "27");
    EXPECT_EQ(r.stateName, "Maharashtra");
    EXPECT_TRUE(r.checksumOk);
    // The format test does not enforce the check character.
    const GstinCheck wrong = validateGstin("33AABCP1234R1Z5");
    EXPECT_TRUE(wrong.valid);
    EXPECT_FALSE(wrong.checksumOk);
}

TEST(GstChecksum, PublicExamples) {
    // The same GSTIN must pass both the product check and the routine above.
    EXPECT_TRUE(cpVerifyGSTINChecksum("27AAPFU0939F1ZV"));
    EXPECT_EQ(luhnMod36CheckChar("27AAPFU0939F1Z"), 'V');
    // The format example of the validator message is not a real GSTIN: its check character is C.
    EXPECT_FALSE(cpVerifyGSTINChecksum("33AABCP1234R1Z5"));
    // gstinCheckChar takes the first fourteen characters and returns the expected fifteenth.
    EXPECT_EQ(gstinCheckChar("33AABCP1234R1Z"), 'C');
    // Verification trims and upper-cases, so the padded lower-case form still passes.
    EXPECT_TRUE(cpVerifyGSTINChecksum(" 33aabcp1234r1zc "));
}

// Builds 500 payloads in GSTIN shape (a state from 01 to 37, eleven random alphanumerics, then Z,
// D or C) and requires the product's check character to agree with the routine above; the fixed
// seed repeats the same inputs on every run.
TEST(GstChecksum, AgreesWithIndependentLuhnMod36) {
    const std::string alnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::mt19937 gen(20260120);
    std::uniform_int_distribution<int> any(0, 35), digit(0, 9), state(1, 37), kind(0, 2);
    for (int i = 0; i < 500; ++i) {
        const int st = state(gen);
        // Zero-pads states below 10 to two digits.
        std::string p = (st < 10 ? "0" : "") + std::to_string(st);
        for (int k = 0; k < 11; ++k) p += alnum[static_cast<size_t>(any(gen))];
        p += "ZDC"[kind(gen)];
        const std::string g = withCheckChar(p);
        ASSERT_EQ(gstinCheckChar(p), g[14]) << p;
        ASSERT_TRUE(cpVerifyGSTINChecksum(g)) << g;
        // The eleven random characters seldom form a PAN, so checksumOk is expected even where the
        // format check fails.
        ASSERT_TRUE(validateGstin(g).checksumOk) << g;
        std::string bad = g;
        // Moves the check character one step along the alphabet, wrapping Z to 0; every such
        // change must fail.
        bad[14] = alnum[(alnum.find(g[14]) + 1) % 36];
        ASSERT_FALSE(cpVerifyGSTINChecksum(bad)) << bad;
    }
}

TEST(GstChecksum, RejectsMalformedText) {
    // Wrong length or a character outside the alphabet fails verification, and gstinCheckChar
    // returns 0 for a payload shorter than fourteen.
    EXPECT_FALSE(cpVerifyGSTINChecksum(""));
    EXPECT_FALSE(cpVerifyGSTINChecksum("27AAPFU0939F1Z"));
    EXPECT_FALSE(cpVerifyGSTINChecksum("27AAPFU0939F1ZVX"));
    EXPECT_FALSE(cpVerifyGSTINChecksum("27AAPFU0939F-ZV"));
    EXPECT_EQ(gstinCheckChar("27AAP"), 0);
}

TEST(GstStateTables, DifferOnPurpose) {
    // The master table holds 40 codes, the validator 37, buyer auto-fill 35 and the party table
    // 39.
    EXPECT_EQ(masterStates().size(), 40u);
    EXPECT_EQ(validatorStates().size(), 37u);
    EXPECT_EQ(buyerAutoFillStates().size(), 35u);
    EXPECT_EQ(partyStates().size(), 39u);

    struct Row {
        const char* code;
        const char* master;
        const char* validator;
        const char* autofill;
        const char* party;
    };
    // Rows where the views diverge; an empty string means that view does not know the code, and 40
    // is known to none.
    const Row rows[] = {
        {"01", "Jammu & Kashmir", "Jammu & Kashmir", "Jammu & Kashmir", "Jammu & Kashmir"},
        {"25", "Daman & Diu", "Daman & Diu", "", ""},
        {"26", "Dadra & Nagar Haveli", "Dadra & NH", "Dadra & NH", "Dadra & NH"},
        {"28", "Andhra Pradesh", "Andhra Pradesh (old)", "", "Andhra Pradesh"},
        {"33", "Tamil Nadu", "Tamil Nadu", "Tamil Nadu", "Tamil Nadu"},
        {"35", "Andaman & Nicobar", "Andaman & Nicobar", "A&N Islands", "A&N Islands"},
        {"37", "Andhra Pradesh (New)", "Andhra Pradesh", "Andhra Pradesh", "Andhra Pradesh (New)"},
        {"38", "Ladakh", "", "", "Ladakh"},
        {"97", "Other Territory", "", "", "Other Territory"},
        {"99", "Centre", "", "", "Centre Jurisdiction"},
        {"40", "", "", "", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(masterStateName(r.code), r.master) << r.code;
        EXPECT_EQ(validatorStateName(r.code), r.validator) << r.code;
        EXPECT_EQ(buyerAutoFillStateName(r.code), r.autofill) << r.code;
        // pmStateFromGstin reads the code from a whole GSTIN, so the code is embedded in one.
        EXPECT_EQ(pmStateFromGstin(std::string(r.code) + "ABCDE1234F1Z5"), r.party) << r.code;
    }
}

// Every code in every view: the four tables side by side, with the codes none of them knows.
TEST(GstStateTables, EveryCodeInEveryView) {
    struct Row {
        const char* code;
        const char* master;
        const char* validator;
        const char* autofill;
        const char* party;
    };
    // Every known code in all four views; codes missing here (00, 39 to 96 and 98) must map to
    // empty everywhere.
    const Row known[] = {
        {"01", "Jammu & Kashmir", "Jammu & Kashmir", "Jammu & Kashmir", "Jammu & Kashmir"},
        {"02", "Himachal Pradesh", "Himachal Pradesh", "Himachal Pradesh", "Himachal Pradesh"},
        {"03", "Punjab", "Punjab", "Punjab", "Punjab"},
        {"04", "Chandigarh", "Chandigarh", "Chandigarh", "Chandigarh"},
        {"05", "Uttarakhand", "Uttarakhand", "Uttarakhand", "Uttarakhand"},
        {"06", "Haryana", "Haryana", "Haryana", "Haryana"},
        {"07", "Delhi", "Delhi", "Delhi", "Delhi"},
        {"08", "Rajasthan", "Rajasthan", "Rajasthan", "Rajasthan"},
        {"09", "Uttar Pradesh", "Uttar Pradesh", "Uttar Pradesh", "Uttar Pradesh"},
        {"10", "Bihar", "Bihar", "Bihar", "Bihar"},
        {"11", "Sikkim", "Sikkim", "Sikkim", "Sikkim"},
        {"12", "Arunachal Pradesh", "Arunachal Pradesh", "Arunachal Pradesh", "Arunachal Pradesh"},
        {"13", "Nagaland", "Nagaland", "Nagaland", "Nagaland"},
        {"14", "Manipur", "Manipur", "Manipur", "Manipur"},
        {"15", "Mizoram", "Mizoram", "Mizoram", "Mizoram"},
        {"16", "Tripura", "Tripura", "Tripura", "Tripura"},
        {"17", "Meghalaya", "Meghalaya", "Meghalaya", "Meghalaya"},
        {"18", "Assam", "Assam", "Assam", "Assam"},
        {"19", "West Bengal", "West Bengal", "West Bengal", "West Bengal"},
        {"20", "Jharkhand", "Jharkhand", "Jharkhand", "Jharkhand"},
        {"21", "Odisha", "Odisha", "Odisha", "Odisha"},
        {"22", "Chhattisgarh", "Chhattisgarh", "Chhattisgarh", "Chhattisgarh"},
        {"23", "Madhya Pradesh", "Madhya Pradesh", "Madhya Pradesh", "Madhya Pradesh"},
        {"24", "Gujarat", "Gujarat", "Gujarat", "Gujarat"},
        {"25", "Daman & Diu", "Daman & Diu", "", ""},
        {"26", "Dadra & Nagar Haveli", "Dadra & NH", "Dadra & NH", "Dadra & NH"},
        {"27", "Maharashtra", "Maharashtra", "Maharashtra", "Maharashtra"},
        {"28", "Andhra Pradesh", "Andhra Pradesh (old)", "", "Andhra Pradesh"},
        {"29", "Karnataka", "Karnataka", "Karnataka", "Karnataka"},
        {"30", "Goa", "Goa", "Goa", "Goa"},
        {"31", "Lakshadweep", "Lakshadweep", "Lakshadweep", "Lakshadweep"},
        {"32", "Kerala", "Kerala", "Kerala", "Kerala"},
        {"33", "Tamil Nadu", "Tamil Nadu", "Tamil Nadu", "Tamil Nadu"},
        {"34", "Puducherry", "Puducherry", "Puducherry", "Puducherry"},
        {"35", "Andaman & Nicobar", "Andaman & Nicobar", "A&N Islands", "A&N Islands"},
        {"36", "Telangana", "Telangana", "Telangana", "Telangana"},
        {"37", "Andhra Pradesh (New)", "Andhra Pradesh", "Andhra Pradesh", "Andhra Pradesh (New)"},
        {"38", "Ladakh", "", "", "Ladakh"},
        {"97", "Other Territory", "", "", "Other Territory"},
        {"99", "Centre", "", "", "Centre Jurisdiction"},
    };
    // Linear lookup giving the expected row, or null for a code no view knows.
    const auto expected = [&](const std::string& code) -> const Row* {
        for (const auto& r : known)
            if (code == r.code) return &r;
        return nullptr;
    };
    // Malformed codes (empty, one digit, a trailing space, letters, three digits) match no row, so
    // no view may trim or pad them into a known code.
    std::vector<std::string> codes = {"", "1", "3 ", "ab", "333", "01 "};
    for (int i = 0; i < 100; ++i) codes.push_back((i < 10 ? "0" : "") + std::to_string(i));
    for (const auto& code : codes) {
        const Row* r = expected(code);
        // The pointer to member picks this view's column; an unknown code expects an empty name.
        const auto want = [&](const char* Row::*view) { return std::string(r ? r->*view : ""); };
        EXPECT_EQ(masterStateName(code), want(&Row::master)) << code;
        EXPECT_EQ(validatorStateName(code), want(&Row::validator)) << code;
        EXPECT_EQ(buyerAutoFillStateName(code), want(&Row::autofill)) << code;
        // Only two-character codes make a valid GSTIN prefix; the spaces around it require
        // pmStateFromGstin to trim.
        if (code.size() == 2) {
            EXPECT_EQ(pmStateFromGstin(" " + code + "ABCDE1234F1Z5 "), want(&Row::party)) << code;
        }
    }

    // Each view lists its states in code order, without the codes it does not name.
    const auto listed = [](const std::vector<StateEntry>& t) {
        std::vector<std::pair<std::string, std::string>> v;
        for (const auto& e : t) v.emplace_back(e.code, e.name);
        return v;
    };
    const auto wanted = [&](const char* Row::*view) {
        std::vector<std::pair<std::string, std::string>> v;
        for (const auto& r : known)
            if (*(r.*view)) v.emplace_back(r.code, r.*view);
        return v;
    };
    EXPECT_EQ(listed(masterStates()), wanted(&Row::master));
    EXPECT_EQ(listed(validatorStates()), wanted(&Row::validator));
    EXPECT_EQ(listed(buyerAutoFillStates()), wanted(&Row::autofill));
    EXPECT_EQ(listed(partyStates()), wanted(&Row::party));
}

// gstCode matches whole names ignoring case and spacing (TAMILNADU and tamil  nadu both give 33),
// accepts older spellings and treats & and "and" alike; display abbreviations, partial names, bare
// codes and the two non-state entries give empty, and Andhra Pradesh maps to 37.
TEST(GstCode, AliasesWholeNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"TAMILNADU", "33"},     {"Tamil Nadu", "33"},       {"tamil  nadu", "33"},
        {"maharashtra ", "27"},  {"Orissa", "21"},           {"Odisha", "21"},
        {"Uttaranchal", "05"},   {"Chattisgarh", "22"},      {"Pondicherry", "34"},
        {"Andhra Pradesh", "37"}, {"Jammu and Kashmir", "01"}, {"Jammu & Kashmir", "01"},
        {"Andaman", "35"},       {"Andaman & Nicobar", "35"}, {"Andaman and Nicobar Islands", "35"},
        {"Daman", "25"},         {"Daman & Diu", "25"},      {"Daman and Diu", "25"},
        {"Dadra and Nagar Haveli and Daman and Diu", "26"},  {"Ladakh", "38"},
        {"Dadra & NH", ""},      {"A&N Islands", ""},        {"Nadu", ""},
        {"Tamil Nadu State", ""}, {"", ""},                  {"33", ""},
        {"Centre", ""},          {"Other Territory", ""},
    };
    for (const auto& [name, code] : cases) EXPECT_EQ(gstCode(name), code) << name;
}

TEST(GstDecision, StateMatch) {
    struct Case {
        const char *gA, *sA, *gB, *sB;
        bool intra;
    };
    // Each side takes its code from its trimmed GSTIN when that has at least two characters,
    // otherwise from its state name through gstCode; if either side has no code the sale counts as
    // intra-state.
    const Case cases[] = {
        {"33AABCP1234R1Z5", "Karnataka", "29ABCDE1234F1Z5", "Tamil Nadu", false},  // GSTINs win over names
        {"33AABCP1234R1Z5", "", "33ABCDE1234F1Z5", "", true},
        {"", "Tamil Nadu", "", "Kerala", false},
        {"", "Tamil Nadu", "", " tamil nadu ", true},
        {"33AABCP1234R1Z5", "", "", "", true},           // buyer unknown
        {"33AABCP1234R1Z5", "", "", "Dadra & NH", true}, // no code for that name
        {"", "", "", "", true},
        {"3", "Kerala", "", "Kerala", true},             // one character is not a code
        {" 33", "", "", "Kerala", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gstStateMatch(c.gA, c.sA, c.gB, c.sB), c.intra) << c.gA << "|" << c.sA << "|" << c.gB << "|" << c.sB;
}

// Seller values from the form come first; only when the form has neither a seller GSTIN nor a
// seller state does the profile's GSTIN, then its state, stand in.
TEST(GstDecision, SameStateFillsSellerFromProfile) {
    // Seller GSTIN blank, profile 27..., buyer typed "maharashtra " without GSTIN: intra.
    EXPECT_TRUE(gstSameState("", "", "", "maharashtra ", "27AAPFU0939F1ZV", ""));
    // Profile state used when the form has neither seller GSTIN nor seller state.
    EXPECT_FALSE(gstSameState("", "", "", "Kerala", "", "Tamil Nadu"));
    // The form's own seller values win over the profile.
    EXPECT_FALSE(gstSameState("33AABCP1234R1Z5", "27AAPFU0939F1ZV", "", "", "27AAPFU0939F1ZV", ""));
    EXPECT_TRUE(gstSameState("", "", "Kerala", "Kerala", "", "Tamil Nadu"));
}

TEST(GstDecision, B2cOverride) {
    // No override unless the first flag is set; then the second flag is the answer.
    EXPECT_EQ(b2cSameStateOverride(false, false), std::nullopt);
    EXPECT_EQ(b2cSameStateOverride(true, true), true);
    EXPECT_EQ(b2cSameStateOverride(true, false), false);
}

TEST(GstB2c, PlaceOfSupplyList) {
    const auto& list = b2cPlaceOfSupplyList();
    // The list holds 36 full names, each of which gstCode must resolve, so the list and the
    // aliases stay in step.
    ASSERT_EQ(list.size(), 36u);
    EXPECT_EQ(list.front(), "Andaman and Nicobar Islands");
    EXPECT_EQ(list.back(), "West Bengal");
    for (const auto& n : list) EXPECT_FALSE(gstCode(n).empty()) << n;
    EXPECT_EQ(gstCode("Andhra Pradesh"), "37");
    EXPECT_EQ(gstCode("Dadra and Nagar Haveli and Daman and Diu"), "26");
}

TEST(GstB2c, ChoiceFollowsPlaceOfSupply) {
    // The place of supply's code is compared with a home code taken from the second argument, else
    // the profile state, else the profile GSTIN; if either code is missing, the last argument
    // comes back unchanged.
    EXPECT_FALSE(b2cIntraForPos("Kerala", "Tamil Nadu", "", "", true));
    EXPECT_TRUE(b2cIntraForPos("Tamil Nadu", "Tamil Nadu", "", "", false));
    // Home code from the profile's state, then from the profile's GSTIN.
    EXPECT_FALSE(b2cIntraForPos("Kerala", "", "Karnataka", "", true));
    EXPECT_TRUE(b2cIntraForPos("Maharashtra", "", "", "27AAPFU0939F1ZV", false));
    // Unknown on either side leaves the choice alone.
    EXPECT_TRUE(b2cIntraForPos("Kerala", "", "", "", true));
    EXPECT_FALSE(b2cIntraForPos("Atlantis", "Tamil Nadu", "", "", false));
}

TEST(GstB2c, BuyerStateFromGstin) {
    // Under two characters the result is an empty name, or nullopt when the flag is set; with a
    // code it is the auto-fill table's name, and a code that table lacks gives nullopt.
    EXPECT_EQ(autoBuyerState("", false), std::string());
    EXPECT_EQ(autoBuyerState("3", false), std::string());
    EXPECT_EQ(autoBuyerState("3", true), std::nullopt);
    EXPECT_EQ(autoBuyerState("26ABC", false), std::string("Dadra & NH"));
    EXPECT_EQ(autoBuyerState("35", true), std::string("A&N Islands"));
    EXPECT_EQ(autoBuyerState("37AAA", false), std::string("Andhra Pradesh"));
    EXPECT_EQ(autoBuyerState("25AAA", false), std::nullopt);  // not in the auto-fill table
    EXPECT_EQ(autoBuyerState("38AAA", false), std::nullopt);
}

TEST(GstField, CleansMarksAndFillsSiblings) {
    // Spaces and hyphens are removed and letters upper-cased before validation; the mark prefixes
    // the validator message with a tick or a warning sign.
    const GstinFieldResult r = validateGstinField(" 33-aabcp 1234r1z5 ", "", "");
    EXPECT_EQ(r.cleaned, "33AABCP1234R1Z5");
    EXPECT_EQ(r.mark, "✅ Valid GSTIN – Regular · State: Tamil Nadu | PAN: AABCP1234R");
    EXPECT_EQ(r.pan, std::string("AABCP1234R"));
    EXPECT_EQ(r.state, std::string("Tamil Nadu"));
    EXPECT_EQ(r.pos, std::string("Tamil Nadu"));

    const GstinFieldResult tds = validateGstinField("07DELA12345B1DE", "07", "Delhi");
    // Only a regular GSTIN fills the PAN, and the state field is overwritten only when it is empty
    // or holds digits alone.
    EXPECT_EQ(tds.pan, std::nullopt);                 // a TAN is not a PAN
    EXPECT_EQ(tds.state, std::string("Delhi"));       // one or two digits are replaced
    EXPECT_EQ(tds.pos, std::nullopt);                 // a filled place of supply stays

    // A state field holding a name stays, even when it disagrees with the GSTIN.
    EXPECT_EQ(validateGstinField("26ABCDE1234F1Z5", "Gujarat", "").state, std::nullopt);
    EXPECT_EQ(validateGstinField("33ABC").mark, "⚠️ GSTIN must be 15 characters (entered: 5)");
    // Text that cleans to nothing gets no mark.
    EXPECT_EQ(validateGstinField(" -- ").mark, "");
}

TEST(GstExport, PlaceOfSupplyAndCurrency) {
    // exportPosOn keeps a value already starting with 96 and replaces anything else with the
    // foreign-country entry; exportPosOff clears a 96 entry whether a hyphen, a space or nothing
    // follows the code.
    EXPECT_EQ(exportPosOn(""), "96-Foreign Country");
    EXPECT_EQ(exportPosOn("33-Tamil Nadu"), "96-Foreign Country");
    EXPECT_EQ(exportPosOn("96 - Overseas"), "96 - Overseas");
    EXPECT_EQ(exportPosOff("96-Foreign Country"), "");
    EXPECT_EQ(exportPosOff("96Foreign Country"), "");
    EXPECT_EQ(exportPosOff("96 Foreign Country"), "");
    EXPECT_EQ(exportPosOff("33-Tamil Nadu"), "33-Tamil Nadu");
    EXPECT_EQ(exportStatusText(false),
              "✓ Zero-rated under LUT · Place of supply → Foreign Country · reports under GSTR-1 Table 6A");
    EXPECT_EQ(exportStatusText(true),
              "✓ Export with IGST · Place of supply → Foreign Country · reports under GSTR-1 Table 6A");

    // Codes without a symbol of their own come back as the code followed by a space.
    const std::pair<const char*, const char*> symbols[] = {
        {"INR", "₹"}, {"USD", "$"}, {"EUR", "€"}, {"GBP", "£"}, {"AED", "AED "}, {"SGD", "S$"}, {"JPY", "JPY "}};
    for (const auto& [code, sym] : symbols) EXPECT_EQ(currencySymbol(code), sym);
}

TEST(GstHsn, ServiceSwitchAndMarks) {
    // A trimmed HSN starting with 99 is a service code; a lone 9 is not.
    EXPECT_TRUE(hsnIsService("998314"));
    EXPECT_TRUE(hsnIsService(" 9954"));
    EXPECT_FALSE(hsnIsService("8471"));
    EXPECT_FALSE(hsnIsService("9"));
    // hsnMark is empty for blank input or for 4, 6 or 8 digits; a non-digit is reported before a
    // wrong length.
    EXPECT_EQ(hsnMark(""), "");
    EXPECT_EQ(hsnMark("8471"), "");
    EXPECT_EQ(hsnMark("998314"), "");
    EXPECT_EQ(hsnMark("84713010"), "");
    EXPECT_EQ(hsnMark("84A1"), "HSN must be numeric");
    EXPECT_EQ(hsnMark("84713"), "HSN should be 4,6,or 8 digits");
    // A line is a service when either type field says service in any case, including the plural,
    // when its HSN is a service code, or when the last flag is set.
    EXPECT_TRUE(lineIsService("Services", "", "8471", false));
    EXPECT_TRUE(lineIsService("goods", "service", "8471", false));
    EXPECT_TRUE(lineIsService("goods", "", "998314", false));
    EXPECT_TRUE(lineIsService("goods", "", "8471", true));
    EXPECT_FALSE(lineIsService("goods", "goods", "8471", false));
}
