/*
 * Serves a fixed table of goods and services codes, each with a description, a GST rate and, for
 * six-digit service codes, a service flag, and searches it for a query. The table is built once
 * inside hsnMaster and returned by reference; hsnSearchCodes walks it in declaration order. The
 * order of entries therefore decides which matches survive when the result limit is reached.
 */
#include "stock/hsn_master.hpp"

#include "common/text.hpp"

namespace kovira::stock {

// The table is a function-local static. It is initialised on the first call, and every later call
// returns the same vector. The four-digit goods entries leave the service flag at its default of
// false, and every six-digit entry sets it to true. Every entry states its rate explicitly.
const std::vector<HsnCode>& hsnMaster() {
    static const std::vector<HsnCode> kCodes = {
        {"0401", "Milk and cream, not concentrated", 0},
        {"0402", "Milk and cream, concentrated or sweetened", 5},
        {"0713", "Dried leguminous vegetables (pulses)", 0},
        {"0902", "Tea", 5},
        {"1001", "Wheat and meslin", 0},
        {"1006", "Rice", 5},
        {"1101", "Wheat or meslin flour", 5},
        {"1507", "Soya-bean oil", 5},
        {"1701", "Cane or beet sugar", 5},
        {"1905", "Bread, pastry, cakes, biscuits", 18},
        {"2106", "Food preparations not elsewhere specified", 18},
        {"2201", "Waters, mineral and aerated, unsweetened", 18},
        {"2505", "Natural sands", 5},
        {"2517", "Pebbles, gravel, broken or crushed stone", 5},
        {"2523", "Cement", 18},
        {"2710", "Petroleum oils (other than crude), lubricants", 18},
        {"3004", "Medicaments in measured doses", 12},
        {"3208", "Paints and varnishes", 18},
        {"3401", "Soap", 18},
        {"3917", "Tubes, pipes and hoses of plastics", 18},
        {"3923", "Plastic articles for packing goods", 18},
        {"4011", "New pneumatic tyres of rubber", 28},
        {"4407", "Wood sawn or chipped lengthwise", 18},
        {"4802", "Uncoated paper and paperboard", 12},
        {"4819", "Cartons, boxes and cases of paper or paperboard", 18},
        {"4820", "Registers, account books, notebooks", 12},
        {"4901", "Printed books", 0},
        {"5208", "Woven fabrics of cotton", 5},
        {"6109", "T-shirts, singlets and vests, knitted", 5},
        {"6203", "Men's suits, jackets, trousers", 12},
        {"6403", "Footwear with leather uppers", 18},
        {"6802", "Worked monumental or building stone", 18},
        {"6810", "Articles of cement or concrete (blocks, tiles)", 18},
        {"6907", "Ceramic flags and paving, tiles", 18},
        {"7005", "Float glass", 18},
        {"7113", "Articles of jewellery of precious metal", 3},
        {"7208", "Flat-rolled products of iron or non-alloy steel", 18},
        {"7214", "Bars and rods of iron or non-alloy steel", 18},
        {"7306", "Tubes, pipes and hollow profiles of iron or steel", 18},
        {"7308", "Structures of iron or steel", 18},
        {"7318", "Screws, bolts, nuts and washers of iron or steel", 18},
        {"7408", "Copper wire", 18},
        {"7604", "Aluminium bars, rods and profiles", 18},
        {"8415", "Air conditioning machines", 28},
        {"8471", "Computers and units thereof", 18},
        {"8504", "Electrical transformers, converters, inductors", 18},
        {"8517", "Telephone sets, mobile phones", 18},
        {"8536", "Switches, plugs, sockets for electrical circuits", 18},
        {"8544", "Insulated wire and cable", 18},
        {"8703", "Motor cars", 28},
        {"9403", "Other furniture and parts thereof", 18},
        {"9405", "Lamps and lighting fittings", 18},
        {"995411", "Construction services of residential buildings", 18, true},
        {"995412", "Construction services of commercial buildings", 18, true},
        {"995415", "Construction services of other buildings", 18, true},
        {"996511", "Road transport services of goods (GTA)", 5, true},
        {"996331", "Services of restaurants and food outlets", 5, true},
        {"997212", "Rental or leasing of non-residential property", 18, true},
        {"998211", "Legal advisory and representation services", 18, true},
        {"998221", "Financial auditing services", 18, true},
        {"998222", "Accounting and bookkeeping services", 18, true},
        {"998231", "Tax consultancy services", 18, true},
        {"998311", "Management consulting services", 18, true},
        {"998314", "Information technology design and development services", 18, true},
        {"998319", "Other information technology services", 18, true},
        {"998361", "Advertising services", 18, true},
        {"998513", "Contract staffing services", 18, true},
        {"998525", "Security and investigation services", 18, true},
        {"998533", "Cleaning services", 18, true},
        {"998719", "Maintenance and repair of other goods", 18, true},
        {"999293", "Commercial training and coaching services", 18, true},
    };
    return kCodes;
}

std::vector<HsnCode> hsnSearchCodes(std::string_view query, size_t limit) {
    std::vector<HsnCode> out;
    // The query is trimmed and lowered once. An empty or all-blank query returns an empty list
    // before the table is scanned.
    const std::string q = toLower(trim(query));
    if (q.empty()) return out;
    // Queries made only of digits and spaces are matched against the start of the code; anything
    // else is matched against the description.
    const bool digits = q.find_first_not_of("0123456789 ") == std::string::npos;
    for (const auto& c : hsnMaster()) {
        // The limit is checked before each entry, so a limit of 0 always returns an empty list and
        // a full list stops the scan early.
        if (out.size() >= limit) break;
        // Code matching is a prefix test: "9982" hits 998211, 998221, 998222 and 998231, in that
        // order. A description match looks for the whole lowered query as one substring: "cement"
        // hits both "Cement" and "Articles of cement or concrete".
        const bool hit = digits ? startsWith(c.code, q) : toLower(c.desc).find(q) != std::string::npos;
        if (hit) out.push_back(c);
    }
    return out;
}

}  // namespace kovira::stock
