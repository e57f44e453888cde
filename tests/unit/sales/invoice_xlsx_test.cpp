#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>

#include "common/json.hpp"
#include "sales/invoice_xlsx.hpp"

using namespace kovira;
using namespace kovira::sales;

namespace {

uint32_t le(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
    return v;
}

// The members of a zip file by name, read through its central directory.
std::map<std::string, std::string> unzip(const std::string& zip) {
    std::map<std::string, std::string> out;
    size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos) return out;
    const uint32_t count = le(zip, eocd + 10, 2);
    size_t p = le(zip, eocd + 16, 4);
    for (uint32_t n = 0; n < count; ++n) {
        const uint32_t method = le(zip, p + 10, 2);
        const uint32_t csize = le(zip, p + 20, 4), usize = le(zip, p + 24, 4);
        const uint32_t nameLen = le(zip, p + 28, 2), extraLen = le(zip, p + 30, 2), commentLen = le(zip, p + 32, 2);
        const uint32_t local = le(zip, p + 42, 4);
        const std::string name = zip.substr(p + 46, nameLen);
        const size_t data = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
        std::string content;
        if (method == 0) {
            content = zip.substr(data, csize);
        } else {
            content.resize(usize);
            z_stream zs{};
            inflateInit2(&zs, -15);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + data));
            zs.avail_in = csize;
            zs.next_out = reinterpret_cast<Bytef*>(content.data());
            zs.avail_out = usize;
            inflate(&zs, Z_FINISH);
            inflateEnd(&zs);
        }
        out[name] = content;
        p += 46 + nameLen + extraLen + commentLen;
    }
    return out;
}

json invoice() {
    return json{{"invNo", "INV/25-26/001"},
                {"invDate", "2026-04-01"},
                {"sellerName", "Seller & Sons"},
                {"sellerGstin", "33AABCP1234R1ZC"},
                {"buyerName", "=HYPERLINK(\"http://x\",\"click\")"},
                {"buyerGstin", "29ABCDE1234F1Z5"},
                {"grand", "₹1,18,000.00"},
                {"rows",
                 {{{"desc", "Bolt"}, {"subDesc", "M8\n\nzinc"}, {"hsn", "7318"}, {"qty", 10}, {"unit", "Pcs"},
                   {"rate", 100}, {"gst", 18}, {"amt", 1000}},
                  {{"desc", "@cmd"}, {"hsn", ""}, {"qty", 1}, {"unit", ""}, {"rate", 5}, {"gst", 5}, {"amt", 5}}}}};
}

}  // namespace

TEST(InvoiceXlsx, FileNameNeverNamesAFolder) {
    EXPECT_EQ(invoiceWorkbookFileName(invoice()), "INV_25-26_001_2026-04-01.xlsx");
    EXPECT_EQ(invoiceWorkbookFileName(json{{"invNo", "a\\b:c*?\"<>|\x01"}, {"invDate", ""}}), "a_b_c________.xlsx");
    EXPECT_EQ(invoiceWorkbookFileName(json{{"invNo", "A-1"}, {"invDate", "2026-01-01"}}), "A-1_2026-01-01.xlsx");
}

TEST(InvoiceXlsx, OneSheetWithParticularsLinesAndWidths) {
    const std::string bytes = invoiceWorkbook(invoice());
    ASSERT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    const auto files = unzip(bytes);
    ASSERT_TRUE(files.count("xl/workbook.xml"));
    EXPECT_NE(files.at("xl/workbook.xml").find("name=\"Invoice\""), std::string::npos);
    const std::string& strings = files.at("xl/sharedStrings.xml");
    for (const char* s : {"Invoice No", "Grand Total", "₹1,18,000.00", "Rate (₹)", "Amount (₹)", "Bolt - M8 - zinc",
                          "NOS", "Seller &amp; Sons"})
        EXPECT_NE(strings.find(s), std::string::npos) << s;
    // Text that looks like a formula is text, with the apostrophe in front; no cell holds a formula.
    EXPECT_NE(strings.find("'=HYPERLINK("), std::string::npos);
    EXPECT_NE(strings.find("'@cmd"), std::string::npos);
    const std::string& sheet = files.at("xl/worksheets/sheet1.xml");
    EXPECT_EQ(sheet.find("<f>"), std::string::npos);
    for (const char* w : {"width=\"6.7", "width=\"30.7", "width=\"14.7"})
        EXPECT_NE(sheet.find(w), std::string::npos) << w;
    EXPECT_NE(sheet.find("<v>1000</v>"), std::string::npos);  // amounts are numbers
}
