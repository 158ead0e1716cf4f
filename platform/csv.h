// CSV as in RFC 4180 with "," between fields: a reader that lets rows differ in length and
// refuses malformed quoting, and a writer that quotes a field only where the reader needs it.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace velkin {

using CsvRecord = std::vector<std::string>;

enum class LeadingSpace { keep, trim };

// Reads records from text held in memory.
// - Lines end in "\n" or "\r\n"; "\r\n" counts as "\n" inside quoted fields too, and a final
//   "\r" before the end of the text is dropped. Blank lines are skipped.
// - A UTF-8 byte-order mark at the very start is dropped: spreadsheets write one, and it would
//   otherwise stick to the first field.
// - A field that begins with '"' is quoted: it runs to the next lone '"', may span lines, and
//   '""' inside stands for one '"'. After the closing quote only ",", the end of the line or
//   the end of the text may follow.
// - Errors, which end reading: a '"' inside an unquoted field, anything else after a closing
//   quote, and a quoted field that is never closed. The message names the line and column
//   (1-based, in bytes): `parse error on line 3, column 5: bare " in non-quoted field`.
// - With LeadingSpace::trim, white space (Unicode White_Space) at the start of every field is
//   dropped before it is read, so ` "quoted"` is still a quoted field.
class CsvReader {
public:
    explicit CsvReader(std::string_view text, LeadingSpace leading = LeadingSpace::keep);

    // The next record, std::nullopt after the last one, or the syntax error. After an error
    // every further call gives the same error.
    [[nodiscard]] Result<std::optional<CsvRecord>> next();

    // The line on which the record last returned began (1-based).
    size_t recordLine() const { return recordLine_; }

private:
    [[nodiscard]] Result<std::string> quotedField();
    Error syntaxError(std::string_view what, size_t line, size_t column) const;

    std::string text_;  // line ends already normalised
    size_t pos_ = 0;
    size_t line_ = 1;
    size_t lineStart_ = 0;
    size_t recordLine_ = 0;
    LeadingSpace leading_;
    std::optional<Error> failed_;
};

// Every record of the text, or the first syntax error.
[[nodiscard]] Result<std::vector<CsvRecord>> readCsv(std::string_view text,
                                       LeadingSpace leading = LeadingSpace::keep);

// Whether a field must be quoted: it holds ',', '"', '\r' or '\n', or begins with white space
// (which a trimming reader would otherwise drop). The empty field is written bare.
bool csvNeedsQuotes(std::string_view field);

// Appends one record and the line end: fields joined by ",", each quoted (with '"' doubled)
// only where csvNeedsQuotes says so.
void appendCsvRecord(std::string& out, std::span<const std::string_view> fields,
                     std::string_view lineEnd = "\n");

}  // namespace velkin
