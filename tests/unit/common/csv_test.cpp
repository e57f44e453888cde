/*
 * Checks the CSV writer and reader against each other and apart: text from writeCsv must parse
 * back through parseCsv to the same fields, csvField and csvLine quote a field only when it needs
 * quotes, and parseCsv reports each record with its starting line and an error text. A malformed
 * record stays in the result as an entry with empty fields and an error, so the records after it
 * are still read. neutraliseFormula is tested on its own, because the round trip leaves
 * formula-like text unchanged.
 */
#include "common/csv.hpp"

#include <gtest/gtest.h>

using namespace kovira;

namespace {

// Drops line and error so that a whole parse can be compared to the input rows with one equality.
std::vector<std::vector<std::string>> fieldsOf(const std::vector<CsvRecord>& recs) {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : recs) out.push_back(r.fields);
    return out;
}

}  // namespace

TEST(CsvRoundTrip, AwkwardFieldsComeBackUnchanged) {
    const std::vector<std::vector<std::string>> rows = {
        {"Name", "Address", "Note"},
        {"Acme, Ltd", "12 \"Main\" Road", "line one\nline two"},
        {"", "  padded  ", "crlf\r\ninside"},
        {"=SUM(A1)", "₹1,18,000.00", "\"\""},
        {"single"},
    };
    // Both line ends must parse back the same way, even though one field holds its own CRLF that
    // has to stay inside the field and not end the record.
    for (const char* eol : {"\r\n", "\n"}) {
        const std::string text = writeCsv(rows, eol);
        const auto recs = parseCsv(text);
        ASSERT_EQ(recs.size(), rows.size()) << text;
        for (const auto& r : recs) EXPECT_EQ(r.error, "");
        EXPECT_EQ(fieldsOf(recs), rows);
    }
}

TEST(CsvWrite, QuotesOnlyWhereNeeded) {
    EXPECT_EQ(csvField("plain"), "plain");
    EXPECT_EQ(csvField(""), "");
    EXPECT_EQ(csvField("a,b"), "\"a,b\"");
    EXPECT_EQ(csvField("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(csvField("two\nlines"), "\"two\nlines\"");
    // A leading space forces quotes, so a reader that trims unquoted fields cannot lose it.
    EXPECT_EQ(csvField(" lead"), "\" lead\"");
    EXPECT_EQ(csvLine({"a", "b,c", ""}), "a,\"b,c\",");
}

TEST(CsvRead, LineEndsBlankLinesAndByteOrderMark) {
    const auto recs = parseCsv("\xEF\xBB\xBFh1,h2\r\n\r\na,b\rc,d\n\ne,\"multi\nline\"\nf,g");
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[0].fields, (std::vector<std::string>{"h1", "h2"}));
    EXPECT_EQ(recs[0].line, 1u);
    EXPECT_EQ(recs[1].line, 3u);  // a blank line between is no record
    EXPECT_EQ(recs[2].fields, (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(recs[2].line, 4u);
    EXPECT_EQ(recs[3].fields, (std::vector<std::string>{"e", "multi\nline"}));
    EXPECT_EQ(recs[3].line, 6u);
    EXPECT_EQ(recs[4].line, 8u);  // the quoted line break counted
    EXPECT_EQ(recs[4].fields, (std::vector<std::string>{"f", "g"}));
    EXPECT_TRUE(parseCsv("").empty());
    EXPECT_EQ(parseCsv("a,").at(0).fields, (std::vector<std::string>{"a", ""}));
}

TEST(CsvRead, BrokenRecordIsReportedAndTheRestKept) {
    struct Case {
        const char* text;
        size_t brokenLine;
    };
    const Case cases[] = {
        {"h\n\"ab\"c,d\nok,1\n", 2},   // text after the closing quote
        {"h\nab\"c,d\nok,1\n", 2},     // a bare quote inside a field
        {"h\nx,\"never closed\nok,1\n", 2},  // the open quote would swallow the rest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto recs = parseCsv(c.text);
        ASSERT_EQ(recs.size(), 3u);
        EXPECT_EQ(recs[1].line, c.brokenLine);
        EXPECT_FALSE(recs[1].error.empty());
        EXPECT_TRUE(recs[1].fields.empty());
        EXPECT_EQ(recs[2].error, "");
        EXPECT_EQ(recs[2].fields, (std::vector<std::string>{"ok", "1"}));
        EXPECT_EQ(recs[2].line, 3u);
    }
}

TEST(CsvFormula, TextCellsThatLookLikeFormulasAreNeutralised) {
    // Only a leading =, +, - or @ gets an apostrophe in front; the same characters later in the
    // text, or after a leading space, are left alone.
    EXPECT_EQ(neutraliseFormula("=HYPERLINK(\"x\")"), "'=HYPERLINK(\"x\")");
    EXPECT_EQ(neutraliseFormula("+91 98765"), "'+91 98765");
    EXPECT_EQ(neutraliseFormula("-cmd"), "'-cmd");
    EXPECT_EQ(neutraliseFormula("@SUM(1)"), "'@SUM(1)");
    EXPECT_EQ(neutraliseFormula("a=b"), "a=b");
    EXPECT_EQ(neutraliseFormula(""), "");
    EXPECT_EQ(neutraliseFormula(" =x"), " =x");
}
