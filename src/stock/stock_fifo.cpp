/*
 * Values each stock item by FIFO cost layers, matches free-text sale lines to stock items, and
 * writes running balances back into JSON records. Items and movements are parsed from JSON; each
 * movement keeps its input position, which serves both as the final sort tie-break and as the
 * index back into the caller's record array. stockFifo sorts one item's movements, builds layers
 * from opening and inward rows and consumes them oldest-first for every other row, recording any
 * shortfall. stockValuation runs it per item and totals the results, while recomputeBalances
 * writes its per-movement output into the records. saleShortfallText combines matchItem with a
 * caller-supplied on-hand lookup to build a blocking message.
 */
#include "stock/stock_fifo.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "common/json_fields.hpp"
#include "common/money.hpp"
#include "common/text.hpp"

namespace kovira::stock {

namespace {

std::string lowerTrim(std::string_view s) { return toLower(trim(s)); }

// Only spaces and tabs are removed; every other character is kept, so "9983 11" becomes "998311".
std::string digitsOnly(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\t') out += c;
    return out;
}

// Bytes at or above 0x80 count as word characters, so multibyte UTF-8 letters stay inside a token.
bool isAlnum(unsigned char c) { return std::isalnum(c) != 0 || c >= 0x80; }

// Used as the same-date sort key, so a day's opening and inward stock is available before that
// day's outward movements.
int typeRank(const std::string& type) {
    if (type == "opening") return 0;
    if (type == "in") return 1;
    return 2;
}

// Any other type, including an unknown one, is treated as outward and consumes layers.
bool addsLayer(const std::string& type) { return type == "opening" || type == "in"; }

double layersQty(const std::vector<Layer>& ls) {
    double q = 0;
    for (const auto& l : ls) q += l.qty;
    return q;
}
double layersValue(const std::vector<Layer>& ls) {
    double v = 0;
    for (const auto& l : ls) v += l.qty * l.rate;
    return v;
}

}  // namespace

double roundTo(double x, int digits) {
    const double f = std::pow(10.0, digits);
    return jsRound(x * f) / f;
}

// Any text other than "startOfDay", including an empty one, gives EndOfDay.
AsOf asOfFromText(std::string_view mode) { return mode == "startOfDay" ? AsOf::StartOfDay : AsOf::EndOfDay; }

// Unit and category are set only when non-empty, so the Item defaults survive blanks. isService is
// set only for a real JSON boolean, which leaves itemIsService to fall back to the code.
Item itemFromJson(const json& j) {
    Item it;
    it.id = trimmedText(j, "id");
    it.name = strField(j, "name");
    it.hsn = trimmedText(j, "hsn");
    if (std::string u = trimmedText(j, "unit"); !u.empty()) it.unit = u;
    if (std::string c = trimmedText(j, "category"); !c.empty()) it.category = c;
    it.aliases = strField(j, "aliases");
    it.desc = strField(j, "desc");
    if (j.is_object() && j.contains("isService") && j["isService"].is_boolean()) it.isService = j["isService"].get<bool>();
    if (hasValue(j, "gstRate")) it.gstRate = numField(j, "gstRate");
    it.reorderLevel = numField(j, "reorderLevel");
    it.openingQty = numField(j, "openingQty");
    it.openingRate = numField(j, "openingRate");
    it.openingDate = trimmedText(j, "openingDate");
    return it;
}

// The date is cut to its first 10 characters so that timestamps compare as plain dates. The
// quantity is made non-negative because direction comes from the type.
Movement movementFromJson(const json& j, size_t pos) {
    Movement m;
    m.id = trimmedText(j, "id");
    m.itemId = trimmedText(j, "itemId");
    m.itemName = strField(j, "itemName");
    m.date = trimmedText(j, "date").substr(0, 10);
    m.type = trimmedText(j, "type");
    m.kind = trimmedText(j, "kind");
    m.ref = trimmedText(j, "ref");
    m.party = strField(j, "party");
    m.qty = std::fabs(numField(j, "qty"));
    m.rate = numField(j, "rate");
    m.value = numField(j, "value");
    m.pos = pos;
    return m;
}

// Leading spaces are trimmed first, so " 9954" counts as a service code.
bool codeIsService(std::string_view hsn) { return startsWith(trim(hsn), "99"); }

// An explicit flag wins over the code, even when the flag is false and the code starts with "99".
bool itemIsService(const Item& item) {
    if (item.isService) return *item.isService;
    return codeIsService(item.hsn);
}

// Services return an empty result. When asOf is set, EndOfDay keeps rows dated up to and including
// asOf. StartOfDay keeps earlier rows plus that day's opening rows. Dates compare as strings, so
// they must share one fixed-width format.
FifoResult stockFifo(const Item& item, const std::vector<Movement>& moves, std::string_view asOf, AsOf mode) {
    FifoResult r;
    if (itemIsService(item)) return r;
    // Checked over all movements before the asOf filter, so an opening movement dated after asOf
    // still suppresses the item's own opening.
    const bool hasOpeningMove = std::any_of(moves.begin(), moves.end(), [](const Movement& m) { return m.type == "opening"; });
    std::vector<const Movement*> walk;
    for (const auto& m : moves) {
        if (!asOf.empty()) {
            const bool keep = mode == AsOf::EndOfDay ? m.date <= asOf
                                                     : (m.date < asOf || (m.date == asOf && m.type == "opening"));
            if (!keep) continue;
        }
        walk.push_back(&m);
    }
    std::sort(walk.begin(), walk.end(), [](const Movement* a, const Movement* b) {
        if (a->date != b->date) return a->date < b->date;
        const int ra = typeRank(a->type), rb = typeRank(b->type);
        if (ra != rb) return ra < rb;
        return a->pos < b->pos;
    });

    std::vector<Layer> layers;
    // Older items carry their opening on the item alone; an opening movement replaces it, never adds to it.
    if (!hasOpeningMove && item.openingQty > 0 &&
        (asOf.empty() || item.openingDate.empty() || item.openingDate <= asOf))
        layers.push_back({item.openingQty, item.openingRate});
    double cogs = 0;
    for (const Movement* m : walk) {
        ValuedMovement v;
        v.pos = m->pos;
        v.id = m->id;
        if (addsLayer(m->type)) {
            if (m->qty > 0) layers.push_back({m->qty, m->rate});
            v.rate = m->rate;
            v.value = roundTo(m->qty * m->rate, 2);
        } else {
            // Example: with layers 5@10 and 3@12, an outward 6 takes 5@10 (50) and 1@12 (12). That
            // gives a cost of 62, leaves 2@12, and sets the rate to 62/6 = 10.3333.
            double need = m->qty, cost = 0;
            size_t i = 0;
            while (need > 1e-9 && i < layers.size()) {
                Layer& l = layers[i];
                const double take = std::min(need, l.qty);
                cost += take * l.rate;
                l.qty -= take;
                need -= take;
                // The 1e-9 tolerance treats floating residue as an empty layer.
                if (l.qty <= 1e-9) ++i;
            }
            // Only fully drained front layers are removed; a partly used layer stays with its
            // reduced quantity.
            layers.erase(layers.begin(), layers.begin() + static_cast<std::ptrdiff_t>(i));
            // When the layers run out, the movement is valued only on the quantity found, and the
            // missing amount is reported separately.
            if (need > 1e-9) r.shortfalls.push_back({m->id, m->ref, m->date, roundTo(need, 3)});
            cogs += cost;
            v.value = roundTo(cost, 2);
            v.rate = m->qty > 0 ? roundTo(cost / m->qty, 4) : 0;
        }
        // The balance is taken after each movement, giving a running figure per row.
        v.balQty = roundTo(layersQty(layers), 3);
        v.balVal = roundTo(layersValue(layers), 2);
        v.avgRate = v.balQty != 0 ? roundTo(v.balVal / v.balQty, 4) : 0;
        r.valued.push_back(v);
    }
    r.layers = layers;
    r.qty = roundTo(layersQty(layers), 3);
    r.value = roundTo(layersValue(layers), 2);
    r.avgRate = r.qty != 0 ? roundTo(r.value / r.qty, 4) : 0;
    r.cogs = roundTo(cogs, 2);
    return r;
}

// Splits on comma, semicolon, pipe and line breaks; blank pieces are dropped.
std::vector<std::string> splitAliases(std::string_view aliases) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        std::string t = trim(cur);
        if (!t.empty()) out.push_back(t);
        cur.clear();
    };
    for (char c : aliases) {
        if (c == ',' || c == ';' || c == '|' || c == '\n' || c == '\r')
            flush();
        else
            cur += c;
    }
    flush();
    return out;
}

// Example: "Steel Rod 10mm" and "10mm rod-steel" both give "10mm rod steel".
std::string sameWordsKey(std::string_view name) {
    std::vector<std::string> tokens;
    std::string cur;
    for (char c : toLower(name)) {
        if (isAlnum(static_cast<unsigned char>(c)))
            cur += c;
        else if (!cur.empty())
            tokens.push_back(std::move(cur)), cur.clear();
    }
    if (!cur.empty()) tokens.push_back(std::move(cur));
    std::sort(tokens.begin(), tokens.end());
    std::string key;
    for (const auto& t : tokens) key += (key.empty() ? "" : " ") + t;
    return key;
}

// Tries in order: case-insensitive exact name, then the code (only when the name is empty or
// starts with "hsn-"), then aliases, then same words. The first item in list order wins at each
// step, and -1 means no match. strict stops after the code step.
int matchItem(const std::vector<Item>& items, std::string_view name, std::string_view code, bool strict) {
    const std::string n = lowerTrim(name);
    if (!n.empty())
        for (size_t i = 0; i < items.size(); ++i)
            if (lowerTrim(items[i].name) == n) return static_cast<int>(i);
    const std::string c = digitsOnly(code);
    const bool generated = startsWith(n, "hsn-");
    if (!c.empty() && (n.empty() || generated)) {
        for (size_t i = 0; i < items.size(); ++i) {
            const std::string ic = digitsOnly(items[i].hsn);
            if (ic.empty()) continue;
            if (ic == c) return static_cast<int>(i);
            // Prefix matching needs at least 4 digits on both sides; for example, code "8471"
            // matches an item coded "84713010".
            if (ic.size() >= 4 && c.size() >= 4 && (startsWith(ic, c) || startsWith(c, ic))) return static_cast<int>(i);
        }
    }
    if (strict || n.empty()) return -1;
    for (size_t i = 0; i < items.size(); ++i)
        for (const auto& a : splitAliases(items[i].aliases)) {
            const std::string al = toLower(a);
            // Containment is checked in both directions, so "rod" matches the alias "steel rod"
            // and vice versa.
            if (al.find(n) != std::string::npos || n.find(al) != std::string::npos) return static_cast<int>(i);
        }
    size_t alnum = 0;
    for (char ch : n) alnum += isAlnum(static_cast<unsigned char>(ch)) ? 1 : 0;
    // Names with fewer than 3 word characters skip this step, so very short names cannot match by
    // word set.
    if (alnum >= 3) {
        const std::string key = sameWordsKey(n);
        for (size_t i = 0; i < items.size(); ++i)
            if (sameWordsKey(items[i].name) == key) return static_cast<int>(i);
    }
    return -1;
}

// Movements whose itemId names no item are ignored, and service items get no entry. Each entry
// keeps the item's index in items.
Valuation stockValuation(const std::vector<Item>& items, const std::vector<Movement>& moves, std::string_view asOf,
                         AsOf mode) {
    std::unordered_map<std::string, std::vector<Movement>> byItem;
    byItem.reserve(items.size() * 2);
    for (const auto& m : moves) byItem[m.itemId].push_back(m);
    Valuation v;
    // A static empty list gives items without movements something stable to reference.
    static const std::vector<Movement> kNone;
    double total = 0, cogs = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (itemIsService(items[i])) continue;
        auto it = byItem.find(items[i].id);
        ItemValuation iv{i, stockFifo(items[i], it == byItem.end() ? kNone : it->second, asOf, mode)};
        total += iv.fifo.value;
        cogs += iv.fifo.cogs;
        v.shortfalls += iv.fifo.shortfalls.size();
        v.items.push_back(std::move(iv));
    }
    v.totalValue = roundTo(total, 2);
    v.totalCogs = roundTo(cogs, 2);
    return v;
}

// Only records whose itemId equals the item's id are valued. Each record's array index becomes its
// pos, which is why the results can be written straight back by v.pos.
void recomputeBalances(json& itemRecord, json& movementRecords) {
    const Item item = itemFromJson(itemRecord);
    std::vector<Movement> moves;
    if (movementRecords.is_array())
        for (size_t i = 0; i < movementRecords.size(); ++i)
            if (trimmedText(movementRecords[i], "itemId") == item.id) moves.push_back(movementFromJson(movementRecords[i], i));
    const FifoResult r = stockFifo(item, moves);
    for (const auto& v : r.valued) {
        json& m = movementRecords[v.pos];
        m["rate"] = v.rate;
        m["value"] = v.value;
        m["balQty"] = v.balQty;
        m["balVal"] = v.balVal;
        m["avgRate"] = v.avgRate;
    }
    itemRecord["currentQty"] = r.qty;
    itemRecord["currentVal"] = r.value;
    itemRecord["avgRate"] = r.avgRate;
}

// Lines that are flagged as services, blank, zero-quantity or carry a "99" code are skipped.
// Unmatched lines fail at once. Matched quantities are summed per item across lines before being
// compared with onHand, and an empty string means the sale fits.
std::string saleShortfallText(const std::vector<Item>& items, const std::vector<SaleLine>& lines,
                              const std::function<double(size_t)>& onHand) {
    std::vector<std::string> failures;
    std::vector<std::pair<size_t, double>> selling;  // item index, quantity, in first-seen order
    for (const auto& l : lines) {
        if (l.service || trim(l.desc).empty() || l.qty == 0 || codeIsService(l.hsn)) continue;
        const int i = matchItem(items, l.desc, l.hsn, false);
        if (i < 0) {
            failures.push_back(trim(l.desc) + ": not in your stock master (no purchase, no opening stock) — selling " +
                               jsNumberText(l.qty));
            continue;
        }
        if (itemIsService(items[static_cast<size_t>(i)])) continue;
        // The linear search keeps items in first-seen order, so messages follow the order of the
        // lines.
        auto it = std::find_if(selling.begin(), selling.end(), [&](const auto& p) { return p.first == static_cast<size_t>(i); });
        if (it == selling.end())
            selling.emplace_back(static_cast<size_t>(i), std::fabs(l.qty));
        else
            it->second += std::fabs(l.qty);
    }
    for (const auto& [i, qty] : selling) {
        const double held = onHand(i);
        // The 1e-9 tolerance lets a holding of 4.9999999999 cover a sale of 5.
        if (held + 1e-9 < qty)
            failures.push_back(trim(items[i].name) + ": hold " + toFixed(held, 2) + ", selling " +
                               jsNumberText(roundTo(qty, 3)));
    }
    if (failures.empty()) return "";
    std::string text = "⛔ Cannot sell more than you hold:\n\n";
    for (const auto& f : failures) text += f + "\n";
    return text + "\nRecord the purchase (or the opening stock) first.";
}

// "off" applies when nothing comes inward, or when there are at least 10 sales and purchases are
// under a fifth of them. For example, 2 purchases and 12 sales give off (10 < 12), while 3
// purchases and 12 sales give on.
ModeSuggestion suggestInventoryMode(int purchases, int sales, int itemsWithOpening) {
    const bool noInward = purchases == 0 && itemsWithOpening == 0;
    if (noInward || (sales >= 10 && purchases * 5 < sales))
        return {"off", std::to_string(purchases) + " purchase(s) against " + std::to_string(sales) +
                           " sale(s) — this looks like a client whose books you do not keep"};
    return {"on", std::to_string(purchases) + " purchase(s), " + std::to_string(itemsWithOpening) +
                      " item(s) with opening stock — this looks like a client who does keep stock"};
}

}  // namespace kovira::stock
