/*
 * Runs the CSV reader and writer over tables of small texts and compares whole results. The reader
 * tables give exact records or the exact error text, so line and column numbers are checked too.
 * Two further tests call CsvReader::next directly, because readCsv shows neither what follows an
 * error nor the line a record began on. The last test joins both halves: what the writer produces
 * must read back as the same fields.
 */
#include "platform/csv.h"

#include <gtest/gtest.h>

namespace velkin {
namespace {

using Records = std::vector<CsvRecord>;

TEST(CsvReader, ReadsWellFormedText) {
    struct Case {
        const char* name;
        std::string text;
        LeadingSpace leading;
        Records want;
    };
    // Escapes are split from a following a, b or e, which would otherwise be read as more hex
    // digits. The last row isn't a blank line to the reader, since its first byte is a space;
    // trimming then stops at the line end and leaves one empty field.
    const Case cases[] = {
        {"empty text", "", LeadingSpace::keep, {}},
        {"only blank lines", "\n\r\n\n", LeadingSpace::keep, {}},
        {"plain rows", "a,b\nc,d\n", LeadingSpace::keep, {{"a", "b"}, {"c", "d"}}},
        {"no final line end", "a,b", LeadingSpace::keep, {{"a", "b"}}},
        {"crlf line ends", "a,b\r\nc,d\r\n", LeadingSpace::keep, {{"a", "b"}, {"c", "d"}}},
        {"final cr dropped", "a,b\r", LeadingSpace::keep, {{"a", "b"}}},
        {"lone cr is data", "a\rb,c\n", LeadingSpace::keep, {{"a\rb", "c"}}},
        {"rows of different lengths", "a\nb,c,d\ne,f\n", LeadingSpace::keep,
         {{"a"}, {"b", "c", "d"}, {"e", "f"}}},
        {"empty fields", ",\na,,\n", LeadingSpace::keep, {{"", ""}, {"a", "", ""}}},
        {"blank lines between rows skipped", "a\n\n\nb\n", LeadingSpace::keep, {{"a"}, {"b"}}},
        {"quoted comma and quote", "\"x, \"\"y\"\"\",z\n", LeadingSpace::keep,
         {{"x, \"y\"", "z"}}},
        {"quoted field spans lines", "\"one\ntwo\",b\nc\n", LeadingSpace::keep,
         {{"one\ntwo", "b"}, {"c"}}},
        {"crlf inside quotes becomes lf", "\"one\r\ntwo\"\r\n", LeadingSpace::keep,
         {{"one\ntwo"}}},
        {"blank line inside quotes kept", "\"a\n\nb\"\n", LeadingSpace::keep, {{"a\n\nb"}}},
        {"empty quoted field", "\"\",x\n", LeadingSpace::keep, {{"", "x"}}},
        {"quoted field at end of text", "a,\"b\"", LeadingSpace::keep, {{"a", "b"}}},
        {"byte-order mark dropped", "\xEF\xBB\xBF" "email,name\n", LeadingSpace::keep,
         {{"email", "name"}}},
        {"byte-order mark only at start", "a\n\xEF\xBB\xBF" "b\n", LeadingSpace::keep,
         {{"a"}, {"\xEF\xBB\xBF" "b"}}},
        {"spaces kept without trim", " a , b \n", LeadingSpace::keep, {{" a ", " b "}}},
        {"leading spaces trimmed", "  a ,\t b \n", LeadingSpace::trim, {{"a ", "b "}}},
        {"unicode space trimmed", "\xC2\xA0" "a,\xE3\x80\x80" "b\n", LeadingSpace::trim,
         {{"a", "b"}}},
        {"trim reaches a quoted field", "a,  \"b, c\"\n", LeadingSpace::trim, {{"a", "b, c"}}},
        {"spaces inside quotes kept", "\"  a\"\n", LeadingSpace::trim, {{"  a"}}},
        {"trim does not swallow the line end", "a, \nb\n", LeadingSpace::trim,
         {{"a", ""}, {"b"}}},
        {"space-only line is one empty field", "  \n", LeadingSpace::trim, {{""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = readCsv(c.text, c.leading);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

TEST(CsvReader, RefusesMalformedQuoting) {
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"bare quote in field", "a,b\"c\n",
         "parse error on line 1, column 4: bare \" in non-quoted field"},
        {"quote at end of unquoted field", "ab\"\n",
         "parse error on line 1, column 3: bare \" in non-quoted field"},
        {"bare quote after blank without trim", "a, \"b\"\n",
         "parse error on line 1, column 4: bare \" in non-quoted field"},
        {"text after closing quote", "\"a\"b,c\n",
         "parse error on line 1, column 4: extraneous or missing \" in quoted field"},
        {"space after closing quote", "x\n\"a\" ,c\n",
         "parse error on line 2, column 4: extraneous or missing \" in quoted field"},
        {"never closed", "a,b\n\"c,d\ne,f\n",
         "parse error on line 4, column 1: extraneous or missing \" in quoted field"},
        {"never closed without line end", "\"abc",
         "parse error on line 1, column 5: extraneous or missing \" in quoted field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The default mode keeps blanks, so the space in a, "b" makes the quote a stray one; with
        // trimming that would be a quoted field.
        auto got = readCsv(c.text);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.message);
    }
}

TEST(CsvReader, StopsAtTheFirstErrorAndStaysThere) {
    CsvReader reader("a,b\nc\"d\ne,f\n");
    auto first = reader.next();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(reader.recordLine(), 1u);
    // The third line is well formed, so a reader that went on after the error would return it on
    // the second pass.
    for (int i = 0; i < 2; ++i) {
        auto bad = reader.next();
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().message(),
                  "parse error on line 2, column 2: bare \" in non-quoted field");
    }
}

TEST(CsvReader, RecordLineCountsLinesInsideQuotes) {
    CsvReader reader("\"a\nb\"\n\nc\n");
    ASSERT_TRUE(reader.next().has_value());
    EXPECT_EQ(reader.recordLine(), 1u);
    auto second = reader.next();
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ(**second, CsvRecord{"c"});
    EXPECT_EQ(reader.recordLine(), 4u);
}

TEST(CsvWriter, QuotesOnlyWhereNeeded) {
    struct Case {
        std::string field;
        std::string written;
    };
    // White space calls for quotes only in front, so "trailing " stays bare. The no-break space
    // takes two bytes, so a test of the first byte alone would miss it.
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"Zoë Ünal", "Zoë Ünal"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {" leading", "\" leading\""},
        {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
        {"trailing ", "trailing "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        std::string out;
        std::string_view fields[] = {c.field};
        appendCsvRecord(out, fields);
        EXPECT_EQ(out, c.written + "\n");
    }
}

TEST(CsvWriter, WhatIsWrittenReadsBackUnchanged) {
    // The fields cover an empty one, a plain one and each reason for quoting except '\r'. None
    // holds "\r\n", which the reader would turn into "\n" and so not give back unchanged.
    const std::vector<std::string> row = {"", "a,b", "\"", "x\ny", " pad", "\xC2\xA0z", "end"};
    std::vector<std::string_view> views(row.begin(), row.end());
    std::string text;
    appendCsvRecord(text, views);
    appendCsvRecord(text, views, "\r\n");
    // Both modes must agree: the padded fields were written in quotes, and trimming stops at a
    // quote.
    for (LeadingSpace leading : {LeadingSpace::keep, LeadingSpace::trim}) {
        auto got = readCsv(text, leading);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, (Records{row, row}));
    }
}

}  // namespace
}  // namespace velkin
