/*
 * Turns CSV text into records and records into CSV text. CsvReader makes its own copy with uniform
 * line ends, then next() walks it one record at a time and hands fields that open with a quote to
 * quotedField. Both move the same position and keep the line number and line start in step with
 * it, since error columns are worked out from them. The writer keeps no state between calls.
 */
#include "platform/csv.h"

#include <fmt/format.h>

#include "platform/utf8.h"

namespace velkin {
namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// One form of line end everywhere, so the parser only ever looks for '\n'.
std::string normalise(std::string_view text) {
    if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Dropping the '\r' leaves the '\n' to be copied on the next pass. In "a\r\r\nb" the first
        // '\r' stays as data and the second goes.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
}

}  // namespace

// The reader owns the normalised copy, so the caller's text needn't outlive this call. Error
// columns count in that copy, after any byte-order mark.
CsvReader::CsvReader(std::string_view text, LeadingSpace leading)
    : text_(normalise(text)), leading_(leading) {}

Error CsvReader::syntaxError(std::string_view what, size_t line, size_t column) const {
    return Error(fmt::format("parse error on line {}, column {}: {}", line, column, what));
}

// Expects pos_ on the opening quote and leaves it just past the closing one; next() judges what
// follows. Text is taken in runs between quotes: for "a""b" it appends a, sees two quotes, adds
// one, then appends b and returns a"b.
Result<std::string> CsvReader::quotedField() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
        size_t quote = text_.find('"', pos_);
        size_t end = quote == std::string::npos ? text_.size() : quote;
        // Line ends inside quotes never reach endLine in next(), so they are counted here.
        for (size_t i = pos_; i < end; ++i) {
            if (text_[i] == '\n') {
                ++line_;
                lineStart_ = i + 1;
            }
        }
        out.append(text_, pos_, end - pos_);
        pos_ = end;
        if (quote == std::string::npos) {
            return std::unexpected(syntaxError("extraneous or missing \" in quoted field", line_,
                                               pos_ - lineStart_ + 1));
        }
        ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '"') {
            out.push_back('"');
            ++pos_;
            continue;
        }
        return out;
    }
}

Result<std::optional<CsvRecord>> CsvReader::next() {
    if (failed_) return std::unexpected(*failed_);
    auto failWith = [this](Error err) -> Result<std::optional<CsvRecord>> {
        failed_ = err;
        return std::unexpected(std::move(err));
    };
    auto endLine = [this] {
        ++pos_;
        ++line_;
        lineStart_ = pos_;
    };

    while (pos_ < text_.size() && text_[pos_] == '\n') endLine();
    if (pos_ >= text_.size()) return std::optional<CsvRecord>();
    // Taken after the blank lines and before the fields, as a quoted field may move line_ on.
    recordLine_ = line_;

    CsvRecord record;
    for (;;) {
        if (leading_ == LeadingSpace::trim) {
            // A line end is white space too; without the '\n' test an empty last field would pull
            // in the next line.
            while (pos_ < text_.size() && text_[pos_] != '\n') {
                Rune r = decodeRune(text_, pos_);
                if (!isSpace(r.value)) break;
                pos_ += r.size;
            }
        }
        if (pos_ < text_.size() && text_[pos_] == '"') {
            auto field = quotedField();
            if (!field) return failWith(std::move(field.error()));
            record.push_back(std::move(*field));
            if (pos_ >= text_.size()) break;
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] == '\n') {
                endLine();
                break;
            }
            return failWith(syntaxError("extraneous or missing \" in quoted field", line_,
                                        pos_ - lineStart_ + 1));
        }
        // After a comma at the end of the text the loop still comes here once more, so "a," gives
        // a second, empty field.
        size_t end = text_.find_first_of(",\n", pos_);
        if (end == std::string::npos) end = text_.size();
        std::string_view field(text_.data() + pos_, end - pos_);
        if (size_t quote = field.find('"'); quote != std::string_view::npos) {
            // For a,b"c the field starts at offset 2 and the quote is 1 into it, so the column is
            // 2 + 1 - 0 + 1 = 4.
            return failWith(syntaxError("bare \" in non-quoted field", line_,
                                        pos_ + quote - lineStart_ + 1));
        }
        record.emplace_back(field);
        pos_ = end;
        if (pos_ >= text_.size()) break;
        if (text_[pos_] == ',') {
            ++pos_;
            continue;
        }
        endLine();
        break;
    }
    return std::optional<CsvRecord>(std::move(record));
}

Result<std::vector<CsvRecord>> readCsv(std::string_view text, LeadingSpace leading) {
    CsvReader reader(text, leading);
    std::vector<CsvRecord> records;
    for (;;) {
        VELKIN_TRY(record, reader.next());
        if (!record) return records;
        records.push_back(std::move(*record));
    }
}

bool csvNeedsQuotes(std::string_view field) {
    if (field.empty()) return false;
    // Unquoted, a last field ending in '\r' would lose it to normalise when "\n" follows.
    if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
    return isSpace(decodeRune(field).value);
}

void appendCsvRecord(std::string& out, std::span<const std::string_view> fields,
                     std::string_view lineEnd) {
    bool first = true;
    for (std::string_view field : fields) {
        // A flag rather than a test of out.empty(), because out may already hold earlier records.
        if (!first) out.push_back(',');
        first = false;
        if (!csvNeedsQuotes(field)) {
            out.append(field);
            continue;
        }
        out.push_back('"');
        for (char c : field) {
            if (c == '"') out.push_back('"');
            out.push_back(c);
        }
        out.push_back('"');
    }
    out.append(lineEnd);
}

}  // namespace velkin
