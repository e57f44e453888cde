/*
 * Exercises the purchase-order functions through plain JSON forms. computePo turns rows into line
 * amounts, per-line GST tax lines, totals and amount in words. poSaveDecide accepts or refuses a
 * form against the saved list, and poNewForm proposes a fresh order. poConvertToBill drafts a
 * purchase bill from an order, poListRows filters the register, and poPrintHtml and poPrintTitle
 * render an order. The row and order helpers build forms in the stored shape, with strings or
 * numbers in any field, so a case can change one field of an otherwise complete order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/money.hpp"
#include "purchases/purchase_order.hpp"
#include "purchases/purchase_save.hpp"

using namespace kovira;
using namespace kovira::purchases;

namespace {

// Fixed date used as today for conversions, so the drafted billDate comes out as 2026-05-10.
const Date kToday{2026, 5, 10};

// Builds one order line. qty, rate and gst are json so a case can pass numbers, numeric strings or
// blanks. unit defaults to Nos and hsn to empty.
json row(json desc, json qty, json rate, json gst, const char* unit = "Nos", const char* hsn = "") {
    return json{{"desc", desc}, {"hsn", hsn}, {"qty", qty}, {"unit", unit}, {"rate", rate}, {"gst", gst}};
}

// A complete order with every header field filled. The supplier GSTIN is in lower case, and
// conversion is expected to return it upper-cased.
json order(const char* number, json rows) {
    return json{{"poNo", number},
                {"poDate", "2026-05-10"},
                {"delivery", "2026-05-17"},
                {"buyer", "Kaveri Textiles"},
                {"buyerGstin", "33AABCT1332L1ZL"},
                {"buyerAddr", "12 Mill Road, Erode, Tamil Nadu"},
                {"supplier", "Shree Yarns"},
                {"supplierGstin", "27aapfu0939f1zv"},
                {"supplierAddr", "Bhiwandi"},
                {"supplierPhone", "9800000000"},
                {"supplierEmail", "sales@shreeyarns.in"},
                {"terms", "Payment in 30 days"},
                {"rows", std::move(rows)}};
}

}  // namespace

// One "GST @R%" line per taxed line (two lines at the same rate give two lines), no intra/inter split;
// blank lines count as nothing; typed text reads as numbers.
TEST(PurchaseOrderTotals, TableOfOrders) {
    // Each case gives the formatted subtotal and grand total, the tax lines in order, and one
    // formatted amount per input line, with blank lines included.
    struct Case {
        const char* name;
        json rows;
        std::string subtotal, grand;
        std::vector<std::string> taxLines;  // "label=text"
        std::vector<std::string> lineAmounts;
    };
    // Second case: 2 × 50.5 = 101 at 5% gives 5.05, and 1 × 100 gives 5.00, so the subtotal is
    // 201.00 and the grand total 211.05. Third case: 3 × 200 at 0% and the blank line add no tax,
    // and 100 × 2.5 = 250 at 28% gives 70, so 850 + 70 = 920. The blank line's gst of 18 yields no
    // tax line because its amount is zero.
    const std::vector<Case> cases = {
        {"one line at 18%", json::array({row("Cotton yarn", 10, 100, 18)}), "₹1,000.00", "₹1,180.00",
         {"GST @18%=₹180.00"}, {"₹1,180.00"}},
        {"same rate twice stays two lines",
         json::array({row("A", "2", "50.5", "5"), row("B", 1, 100, 5)}), "₹201.00", "₹211.05",
         {"GST @5%=₹5.05", "GST @5%=₹5.00"}, {"₹106.05", "₹105.00"}},
        {"nil-rated line has no tax line; blank line adds nothing",
         json::array({row("Service", 3, 200, 0), row("", "", "", "18"), row("Bolts", 100, "2.5", 28)}), "₹850.00",
         "₹920.00", {"GST @28%=₹70.00"}, {"₹600.00", "₹0.00", "₹320.00"}},
        {"blank GST reads as 18", json::array({row("Dye", 1, 1000, "")}), "₹1,000.00", "₹1,180.00",
         {"GST @18%=₹180.00"}, {"₹1,180.00"}},
    };
    for (const auto& c : cases) {
        // Totals are computed here from the rows key alone, with no header fields present.
        const PoTotals t = computePo(json{{"rows", c.rows}});
        EXPECT_TRUE(t.problems.empty()) << c.name;
        EXPECT_EQ(t.subtotalText, c.subtotal) << c.name;
        EXPECT_EQ(t.grandText, c.grand) << c.name;
        std::vector<std::string> taxes, amounts;
        // Tax-line amounts and line amounts are both passed through fmt, so they compare as the
        // same ₹ text used in the cases.
        for (const auto& l : t.taxLines) taxes.push_back(l.label + "=" + fmt(l.amount));
        for (const auto& l : t.lines) amounts.push_back(fmt(l.amt));
        EXPECT_EQ(taxes, c.taxLines) << c.name;
        EXPECT_EQ(amounts, c.lineAmounts) << c.name;
    }
    // The grand total of 1,180 is spelled out in words with Rupees Only appended.
    EXPECT_EQ(computePo(json{{"rows", json::array({row("Yarn", 10, 100, 18)})}}).words,
              "One Thousand One Hundred Eighty Rupees Only");
}

// The save refuses with the first reason and stores nothing; otherwise it gives the record in the list's
// field order with every line kept.
TEST(PurchaseOrderSave, RefusalsInOrder) {
    // One saved order whose id and poNo are the same. Its supplier, grand and savedAt feed the
    // duplicate message, where savedAt is shown as 01-05-2026.
    const json saved = json::array({json{{"id", "PO-2026-0001"},
                                         {"poNo", "PO-2026-0001"},
                                         {"supplier", "Shree Yarns"},
                                         {"grand", "₹1,180.00"},
                                         {"savedAt", "2026-05-01T10:00:00.000Z"}}});
    const json ok = json::array({row("Yarn", 10, 100, 18)});
    struct Case {
        const char* name;
        json form;
        std::string editingId;
        std::string field, message;
    };
    // 2026-02-30 has the right pattern but is not a real day, so the date check must test the
    // calendar and not only the format.
    json badDate = order("PO-2026-0002", ok);
    badDate["poDate"] = "2026-02-30";
    json badDelivery = order("PO-2026-0002", ok);
    badDelivery["delivery"] = "next week";
    // "  " trims to an empty number, and PO-2026-000000001 is 17 characters, which is too long.
    // The duplicate case matches "po-2026-0001 " against PO-2026-0001, so the comparison trims and
    // ignores case while the message echoes the trimmed text as entered. Line faults name the
    // field as rows[i].field and give a 1-based line number in the message. "12,0" is refused, not
    // read as a number.
    const std::vector<Case> cases = {
        {"no number", order("  ", ok), "", "poNo", kEnterPoNumber},
        {"17 characters", order("PO-2026-000000001", ok), "", "poNo", kPoNumberTooLong},
        {"unreadable date", badDate, "", "poDate", "❌ PO Date is not a valid date (YYYY-MM-DD): 2026-02-30"},
        {"unreadable delivery", badDelivery, "", "delivery",
         "❌ Delivery Date is not a valid date (YYYY-MM-DD): next week"},
        {"negative quantity", order("PO-2026-0002", json::array({row("Yarn", -2, 100, 18)})), "", "rows[0].qty",
         "❌ Line 1: Qty cannot be negative (entered: -2)"},
        {"rate not a number", order("PO-2026-0002", json::array({row("Yarn", 1, "12,0", 18)})), "", "rows[0].rate",
         "❌ Line 1: Rate must be a number (entered: 12,0)"},
        {"number of another order (any case)", order("po-2026-0001 ", ok), "", "poNo",
         "Purchase Order po-2026-0001 ALREADY EXISTS.\n\nShree Yarns ₹1,180.00 saved 01-05-2026"},
        {"renaming onto another order", order("PO-2026-0001", ok), "PO-2026-0009", "poNo",
         "Purchase Order PO-2026-0001 ALREADY EXISTS.\n\nShree Yarns ₹1,180.00 saved 01-05-2026"},
    };
    for (const auto& c : cases) {
        // An empty editingId means a new order. A non-empty one names the order being edited, and
        // renaming onto another order's number still clashes.
        const PoSaveDecision d = poSaveDecide(saved, c.form, c.editingId, "2026-05-10T09:00:00.000Z");
        EXPECT_FALSE(d.ok) << c.name;
        EXPECT_EQ(d.field, c.field) << c.name;
        EXPECT_EQ(d.message, c.message) << c.name;
        // A refusal carries a null record, so nothing can be stored from it.
        EXPECT_TRUE(d.record.is_null()) << c.name;
    }
}

TEST(PurchaseOrderSave, RecordKeepsEveryLineAndEditingReplaces) {
    const json saved = json::array({json{{"id", "PO-2026-0001"}, {"poNo", "PO-2026-0001"}}});
    json form = order("PO-2026-0002", json::array({row("Yarn", "10", "100", "18"), row("", "", "", "18")}));
    form["status"] = "Approved";  // not a state an order can take
    // No saved order holds PO-2026-0002, so the form saves as new and replacesId stays empty.
    const PoSaveDecision d = poSaveDecide(saved, form, "", "2026-05-10T09:00:00.000Z");
    ASSERT_TRUE(d.ok) << d.message;
    EXPECT_EQ(d.message, "✅ PO PO-2026-0002 saved ☁️");
    EXPECT_EQ(d.replacesId, "");
    std::vector<std::string> keys;
    for (auto it = d.record.begin(); it != d.record.end(); ++it) keys.push_back(it.key());
    // The record keeps insertion order: id, type and savedAt come first, then the form fields,
    // then grand before rows, and status last.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "savedAt", "poNo", "poDate", "delivery", "buyer",
                                              "buyerGstin", "buyerAddr", "supplier", "supplierGstin", "supplierAddr",
                                              "supplierPhone", "supplierEmail", "terms", "grand", "rows", "status"}));
    EXPECT_EQ(d.record["id"], "PO-2026-0002");
    EXPECT_EQ(d.record["type"], "po");
    // grand is recomputed from the rows: 10 × 100 plus 18% GST is 1,180, and the blank second line
    // adds nothing.
    EXPECT_EQ(d.record["grand"], "₹1,180.00");
    // The unknown status Approved is replaced by Draft.
    EXPECT_EQ(d.record["status"], "Draft");
    ASSERT_EQ(d.record["rows"].size(), 2u);
    // The blank line is kept field for field, with its strings unchanged, instead of being
    // dropped.
    EXPECT_EQ(d.record["rows"][1], (json{{"desc", ""}, {"hsn", ""}, {"qty", ""}, {"unit", "Nos"}, {"rate", ""}, {"gst", "18"}}));

    // Editing under its own number saves; a changed number takes the edited order's place.
    EXPECT_TRUE(poSaveDecide(saved, order("PO-2026-0001", json::array()), "PO-2026-0001", "t").ok);
    // Editing PO-2026-0001 and saving it as PO-2026-0005 is allowed because no other order holds
    // 0005. replacesId tells the caller which stored record to overwrite. Both calls pass an empty
    // rows array, and the save still accepts them.
    const PoSaveDecision renamed = poSaveDecide(saved, order("PO-2026-0005", json::array()), "PO-2026-0001", "t");
    ASSERT_TRUE(renamed.ok);
    EXPECT_EQ(renamed.replacesId, "PO-2026-0001");
}

TEST(PurchaseOrderNew, NumberDatesAndBusinessBlock) {
    // The 2025 number is not counted for 2026: the highest 2026 number is 0007, so the proposal is
    // 0008.
    const json saved = json::array({json{{"poNo", "PO-2026-0007"}}, json{{"poNo", "PO-2025-0040"}}});
    const json f = poNewForm(saved, json{{"name", "Kaveri Textiles"}, {"gstin", "33AABCT1332L1ZL"}, {"addr", "Erode"}},
                             Date{2026, 12, 28});
    EXPECT_EQ(f["poNo"], "PO-2026-0008");
    EXPECT_EQ(f["poDate"], "2026-12-28");
    // Delivery is seven days after the order date: 2026-12-28 plus 7 crosses into 2027-01-04.
    EXPECT_EQ(f["delivery"], "2027-01-04");
    // The business block's name, gstin and addr fill the buyer fields.
    EXPECT_EQ(f["buyer"], "Kaveri Textiles");
    EXPECT_EQ(f["buyerAddr"], "Erode");
    EXPECT_EQ(f["status"], "Draft");
    EXPECT_EQ(f["rows"][0]["gst"], "18");
}

// Only lines with a description become bill lines, blanks take the defaults; the draft carries the next
// bill number, so converting again after the first bill was saved proposes the one after it; the order
// itself is never changed.
TEST(PurchaseOrderConvert, DraftFieldsAndConvertingTwice) {
    // Three lines are given. The first is complete, with numeric qty and gst. The second has no
    // description and is dropped even though it has qty and rate. The third has only a description
    // and takes qty 1, rate 0 and gst 18.
    const json po = order("PO-2026-0003", json::array({row("Cotton yarn", 10, "100", 12, "Kgs", "5205"),
                                                       row("", 5, 10, 18), row("Packing", "", "", "")}));
    // A copy kept to prove the conversion does not modify the order passed in.
    const json poBefore = po;
    const PoConversion c = poConvertToBill(po, json::array(), kToday);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.message, "✅ PO PO-2026-0003 converted to Purchase Invoice PI-2026-0001 — review and save");
    // In the expected draft, numbers become strings, and units and the supplier GSTIN are
    // upper-cased. supCity is empty, and supState is filled although the order has no state field.
    // poRef links the bill back to the order.
    json want = {
        {"billNo", "PI-2026-0001"},
        {"billDate", "2026-05-10"},
        {"supName", "Shree Yarns"},
        {"supGstin", "27AAPFU0939F1ZV"},
        {"supAddr", "Bhiwandi"},
        {"supCity", ""},
        {"supState", "Maharashtra"},
        {"buyerName", "Kaveri Textiles"},
        {"buyerGstin", "33AABCT1332L1ZL"},
        {"poRef", "PO-2026-0003"},
        {"rows",
         json::array({json{{"desc", "Cotton yarn"}, {"hsn", "5205"}, {"qty", "10"}, {"unit", "KGS"}, {"rate", "100"}, {"gst", "12"}},
                      json{{"desc", "Packing"}, {"hsn", ""}, {"qty", "1"}, {"unit", "NOS"}, {"rate", "0"}, {"gst", "18"}}})},
        {"notes", ""},
        {"itemType", "goods"},
    };
    EXPECT_EQ(c.draft, want);

    // Once bill PI-2026-0001 exists, converting the same order again proposes PI-2026-0002 even
    // though that bill already references this order.
    const json bills = json::array({json{{"id", "PI-2026-0001"}, {"billNo", "PI-2026-0001"}, {"poRef", "PO-2026-0003"}}});
    const PoConversion again = poConvertToBill(po, bills, kToday);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.message, "✅ PO PO-2026-0003 converted to Purchase Invoice PI-2026-0002 — review and save");
    want["billNo"] = "PI-2026-0002";
    EXPECT_EQ(again.draft, want);
    EXPECT_EQ(po, poBefore);

    // A description of a single space counts as blank, so no line remains and the conversion is
    // refused with a null draft.
    const PoConversion none = poConvertToBill(order("PO-2026-0004", json::array({row(" ", 1, 1, 18)})), json::array(), kToday);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.message, kPoNothingToConvert);
    EXPECT_TRUE(none.draft.is_null());
}

// The order's time units have no match among the bill's units: the bill line keeps them (in capitals), and
// saving the bill keeps them too, so the hours ordered are never billed as kilograms.
TEST(PurchaseOrderConvert, TimeUnitsReachTheBillAsTheyAre) {
    const json po = order("PO-2026-0005", json::array({row("Fitter", 8, 500, 18, "Hrs"), row("Crane hire", 2, 9000, 18, "Days"),
                                                       row("Bolts", 100, 2, 18, "Box")}));
    const PoConversion c = poConvertToBill(po, json::array(), kToday);
    ASSERT_TRUE(c.ok);
    std::vector<std::string> units;
    for (const auto& r : c.draft["rows"]) units.push_back(r["unit"]);
    EXPECT_EQ(units, (std::vector<std::string>{"HRS", "DAYS", "BOX"}));

    // Saves the converted draft as a new bill against a Tamil Nadu profile, so the units are
    // checked after the bill's own save rules.
    const BillSaveDecision d = billSaveDecide(json::array(), c.draft, json{{"state", "Tamil Nadu"}}, "", 1);
    ASSERT_TRUE(d.ok) << d.message;
    units.clear();
    for (const auto& r : d.record["rows"]) units.push_back(r["unit"]);
    EXPECT_EQ(units, (std::vector<std::string>{"HRS", "DAYS", "BOX"}));
}

TEST(PurchaseOrderList, SearchStatusAndDeleteQuestion) {
    // The first order has no status and the second is Draft. The second has no poDate.
    const json saved = json::array({json{{"id", "PO-2026-0002"}, {"poNo", "PO-2026-0002"}, {"poDate", "2026-05-10"},
                                         {"supplier", "Shree Yarns"}, {"supplierGstin", "27AAPFU0939F1ZV"}, {"grand", "₹1,180.00"}},
                                    json{{"id", "PO-2026-0001"}, {"poNo", "PO-2026-0001"}, {"supplier", "Aqua Dyes"},
                                         {"status", "Draft"}}});
    auto numbers = [&](const char* q, const char* st) {
        std::vector<std::string> out;
        for (const auto& r : poListRows(saved, q, st)) out.push_back(r["poNo"]);
        return out;
    };
    // With no query and no status filter, rows come back in stored order.
    EXPECT_EQ(numbers("", ""), (std::vector<std::string>{"PO-2026-0002", "PO-2026-0001"}));
    EXPECT_EQ(numbers("aqua", ""), (std::vector<std::string>{"PO-2026-0001"}));
    // The query matches the supplier GSTIN regardless of case. The status filter "draft" matches
    // the order with no stored status, which is listed as Draft.
    EXPECT_EQ(numbers("27aapfu", "draft"), (std::vector<std::string>{"PO-2026-0002"}));
    EXPECT_TRUE(numbers("", "Closed").empty());
    const json first = poListRows(saved, "", "")[0];
    // Row dates are shown as DD-MM-YYYY.
    EXPECT_EQ(first["date"], "10-05-2026");
    EXPECT_EQ(first["status"], "Draft");
    EXPECT_EQ(first["deleteQuestion"],
              "⚠️ Delete PO \"PO-2026-0002 (Shree Yarns)\" permanently?\n\nThis cannot be undone.");
}

TEST(PurchaseOrderPrint, BlocksAndEscaping) {
    // The description carries HTML and the buyer is blank, to check escaping and the fallback
    // buyer name Your Company.
    json po = order("PO-2026-0003", json::array({row("<b>Yarn</b>", 10, 100, 18), row("", "", "", "18")}));
    po["buyer"] = "";
    const std::string h = poPrintHtml(po, computePo(po), "");
    EXPECT_NE(h.find("Your Company"), std::string::npos);
    EXPECT_NE(h.find("Date: 10-05-2026"), std::string::npos);
    EXPECT_NE(h.find("17-05-2026"), std::string::npos);
    EXPECT_NE(h.find("&lt;b&gt;Yarn&lt;/b&gt;"), std::string::npos);
    // The raw tag must not survive anywhere in the page, not just appear escaped somewhere.
    EXPECT_EQ(h.find("<b>Yarn"), std::string::npos);
    EXPECT_NE(h.find("GST @18%"), std::string::npos);
    EXPECT_NE(h.find("₹1,180.00"), std::string::npos);
    EXPECT_NE(h.find("Payment in 30 days"), std::string::npos);
    // The print title puts PO- in front of the order number, giving PO-PO-2026-0003 here.
    EXPECT_EQ(poPrintTitle(po), "PO-PO-2026-0003");
}
