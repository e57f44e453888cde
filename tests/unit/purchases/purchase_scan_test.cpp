// The AI scan of a bill: the provider request, the failure texts and the reading of the model's answer.
#include "purchases/purchase_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"

using namespace kovira;
using namespace kovira::purchases;
using kovira::platform::AiOutcome;
using kovira::platform::AiReply;

namespace {

// A model answer that exercises the reader's coercions. It has numbers given as numbers or as
// text, an empty and a null buyer field, an all-empty line, a rate with a percent sign, a rate and
// a unit outside the choices, and braces inside a description that the object finder must not stop
// at.
const std::string kBill = R"({"supplierName":"Star Traders","supplierGstin":"29AAACR5055K1Z3","supplierAddress":"12 MG Road",
"supplierCity":"Bengaluru","supplierState":"Karnataka","billNo":"ST/991","billDate":"2026-01-20","buyerName":"",
"buyerGstin":"27AAPFU0939F1ZV","buyerAddress":null,"notes":"Net 30",
"items":[{"description":"Steel rod {12mm}","hsn":"7214","qty":100,"unit":"kgs","rate":"62.5","gstRate":18},
         {"description":"","hsn":"","qty":"","unit":"","rate":0,"gstRate":""},
         {"description":"Fitter","hsn":"9987","qty":"","unit":"hours","rate":450,"gstRate":"12%"},
         {"description":"","qty":2,"rate":99.9,"gstRate":7}]})";

TEST(PurchaseScan, AnswersReadIntoTheForm) {
    struct Case {
        const char* name;
        std::string answer;
    };
    // The same object is read bare, inside a json code fence, and surrounded by prose, so the
    // reader must locate the object within any text around it.
    for (const Case& c : {Case{"bare", kBill}, Case{"fenced", "```json\n" + kBill + "\n```"},
                          Case{"prose around", "Here is the data you asked for:\n" + kBill + "\nLet me know if you need more."}}) {
        const ScanReading r = readBillScan(c.answer);
        ASSERT_TRUE(r.ok) << c.name << " " << r.error;
        EXPECT_EQ(r.fields["supName"], "Star Traders") << c.name;
        EXPECT_EQ(r.fields["supGstin"], "29AAACR5055K1Z3");
        EXPECT_EQ(r.fields["supAddr"], "12 MG Road");
        EXPECT_EQ(r.fields["supCity"], "Bengaluru");
        EXPECT_EQ(r.fields["supState"], "Karnataka");
        EXPECT_EQ(r.fields["billNo"], "ST/991");
        EXPECT_EQ(r.fields["billDate"], "2026-01-20");
        EXPECT_EQ(r.fields["notes"], "Net 30");
        EXPECT_EQ(r.fields["buyerGstin"], "27AAPFU0939F1ZV");
        // Empty values leave the form's own.
        EXPECT_FALSE(r.fields.contains("buyerName"));
        // A null buyerAddress leaves the form's buyerAddr alone, just like an empty string; the
        // model's key and the form's key differ in name.
        EXPECT_FALSE(r.fields.contains("buyerAddr"));
        // The line without description or rate is dropped; units and GST rates only when they are choices.
        ASSERT_EQ(r.items, 3) << c.name;
        // Worked through the four lines: the all-empty one is dropped, leaving 3. Fitter's empty
        // qty becomes "1", and its "hours" unit, not a choice, falls back to "KGS". The last
        // line's 7% is not a choice and becomes "18". "12%" loses its sign. Every value becomes
        // text, and an empty subDesc is added.
        const json want = json::array(
            {json{{"desc", "Steel rod {12mm}"}, {"hsn", "7214"}, {"subDesc", ""}, {"qty", "100"}, {"rate", "62.5"}, {"gst", "18"}, {"unit", "KGS"}},
             json{{"desc", "Fitter"}, {"hsn", "9987"}, {"subDesc", ""}, {"qty", "1"}, {"rate", "450"}, {"gst", "12"}, {"unit", "KGS"}},
             json{{"desc", ""}, {"hsn", ""}, {"subDesc", ""}, {"qty", "2"}, {"rate", "99.9"}, {"gst", "18"}, {"unit", "KGS"}}});
        EXPECT_EQ(r.fields["rows"], want) << c.name;
    }
}

TEST(PurchaseScan, AnswersWithoutAnObject) {
    // At 400 characters this answer is longer than the 300 the error echoes, so the cut is
    // checked.
    const std::string prose(400, 'x');
    // The last answer opens an object but never closes it, so a truncated reply fails the same way
    // as prose.
    for (const std::string& answer : {std::string("I could not read this invoice."), prose, std::string("{\"billNo\": ")}) {
        const ScanReading r = readBillScan(answer);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "❌ AI Scan Failed\nCould not parse AI response. AI said:\n" + answer.substr(0, 300));
    }
    // An object without items fills the header and leaves the lines alone.
    const ScanReading header = readBillScan(R"({"billNo":"A-1","items":[]})");
    ASSERT_TRUE(header.ok);
    EXPECT_EQ(header.items, 0);
    EXPECT_FALSE(header.fields.contains("rows"));
    // The count chooses between "item" and "items".
    EXPECT_EQ(scanFilledMessage(1), "✅ AI filled 1 item — please verify before saving");
    EXPECT_EQ(scanFilledMessage(3), "✅ AI filled 3 items — please verify before saving");
}

TEST(PurchaseScan, RequestAndFailureTexts) {
    const auto pdf = billScanRequest("application/pdf", "JVBERi0=");
    EXPECT_EQ(pdf.system, "You are a purchase invoice extractor. Return JSON only, no explanations.");
    EXPECT_EQ(pdf.model, "claude-sonnet-4-6");
    EXPECT_EQ(pdf.maxTokens, 2000);
    // A PDF goes in as a "document" block with a base64 source; an image type gives an "image"
    // block instead.
    EXPECT_EQ(pdf.content[0]["type"], "document");
    EXPECT_EQ(pdf.content[0]["source"], (json{{"type", "base64"}, {"media_type", "application/pdf"}, {"data", "JVBERi0="}}));
    const std::string instruction = pdf.content[1]["text"];
    // The instruction must name every key readBillScan reads, plus the date format, so that what
    // is asked for and what is read agree.
    for (const char* f : {"supplierName", "supplierGstin", "supplierAddress", "supplierCity", "supplierState", "billNo",
                          "billDate", "buyerName", "buyerGstin", "buyerAddress", "items", "description", "hsn", "qty",
                          "unit", "rate", "gstRate", "notes", "YYYY-MM-DD"})
        EXPECT_NE(instruction.find(f), std::string::npos) << f;
    EXPECT_EQ(billScanRequest("image/png", "iVBO").content[0]["type"], "image");

    // The extension is matched without regard to case. A name without a known extension falls back
    // to the given type, and an unsupported type gives an empty string.
    EXPECT_EQ(scanMediaType("bill.PDF", ""), "application/pdf");
    EXPECT_EQ(scanMediaType("photo.jpeg", ""), "image/jpeg");
    EXPECT_EQ(scanMediaType("x", "image/webp"), "image/webp");
    EXPECT_EQ(scanMediaType("notes.txt", "text/plain"), "");
    // 3500 KiB is the largest size accepted; one byte more is refused. 3,584,001 bytes / 1,048,576
    // ≈ 3.42, shown as 3.4 MB.
    EXPECT_EQ(scanSizeRefusal(3500 * 1024), "");
    EXPECT_EQ(scanSizeRefusal(3500 * 1024 + 1).rfind("❌ File too large (3.4 MB). The AI function accepts at most 6 MB", 0), 0u);
    // Every 4 characters give 3 bytes, and each "=" of padding removes one, so "QUI=" gives 2.
    EXPECT_EQ(base64DecodedSize("QUJD"), 3u);
    EXPECT_EQ(base64DecodedSize("QUI="), 2u);

    struct Case {
        AiReply reply;
        std::string text;
    };
    // At 250 characters the 200-character cut in the server-error text is visible.
    const std::string longBody(250, 'e');
    // A 413 gets its own advice and ignores the body. Other HTTP statuses echo the status and the
    // first 200 characters of the body, and provider errors echo their message. An answered reply
    // gives an empty string, meaning no failure.
    const std::vector<Case> cases = {
        {{AiOutcome::NotConfigured, 0, "", "", ""},
         "❌ AI Scan Failed\nAnthropic API key not configured.\nGo to Settings → AI Config → paste your key → Save."},
        {{AiOutcome::HttpError, 413, "", "too big", ""},
         "❌ AI Scan Failed\nFile too large (413). Please use a JPG photo instead of PDF."},
        {{AiOutcome::HttpError, 500, "", longBody, ""}, "❌ AI Scan Failed\nServer error 500: " + longBody.substr(0, 200)},
        {{AiOutcome::ProviderError, 200, "", "", "overloaded"}, "❌ AI Scan Failed\nAI error: overloaded"},
        {{AiOutcome::Answered, 200, "{}", "", ""}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(scanFailureText(c.reply), c.text);
}

}  // namespace
