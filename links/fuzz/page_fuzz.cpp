// Fuzzes the page reader of link cards: arbitrary bytes, under an arbitrary Content-Type, are
// decoded to UTF-8 and read as a page. The card must come out cleaned (valid UTF-8 within its
// limits, at most 6 facts); any crash, leak or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "links/page_meta.h"
#include "platform/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // the first line, when short, is the Content-Type
    std::string_view type;
    if (auto nl = input.find('\n'); nl != std::string_view::npos && nl < 64) {
        type = input.substr(0, nl);
        input.remove_prefix(nl + 1);
    }
    const std::string page = velkin::decodePage(input, type);
    if (!velkin::isValidUtf8(page)) __builtin_trap();
    const velkin::LinkPreview card = velkin::parsePage(page, "https://www.example.com/a/b?c=d");
    if (card.Title.size() > 203 || card.Description.size() > 403 || card.Facts.size() > 6) __builtin_trap();
    if (!velkin::isValidUtf8(card.Title) || !velkin::isValidUtf8(card.Description)) __builtin_trap();
    return 0;
}
