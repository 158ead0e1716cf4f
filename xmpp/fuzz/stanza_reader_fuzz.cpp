// Fuzzes the stanza reader: arbitrary bytes after a client stream header go through the
// streaming parser in pieces, and every element through the record decoders and the raw
// element helpers, as Recv does. Any crash, leak or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/xml.h"
#include "platform/xml_stream.h"
#include "xmpp/stanza.h"

namespace {

constexpr std::string_view kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='f' version='1.0'>";

void decode(const velkin::XmlDocument& doc, const velkin::XmlScope& scope) {
    using namespace velkin::xmpp;
    const auto& name = doc.root.name;
    if (name.local == "message") {
        Chat chat = decodeChat(doc, scope);
        for (const auto& e : chat.OtherElem) {
            (void)e.String();
            (void)e.xml();
            (void)e.parse();
        }
    } else if (name.local == "presence") {
        (void)decodePresence(doc.root);
    } else if (name.local == "iq") {
        IQ iq = decodeIQ(doc, scope);
        (void)velkin::parseLenient(iq.Query);
        (void)decodeDiscoItems(doc.root);
        (void)decodeDiscoResult(doc.root);
        (void)decodeSlot(doc);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first byte picks where the socket "cuts" the input, so chunk borders get fuzzed too.
    const std::size_t step = size == 0 ? 1 : 1 + static_cast<std::size_t>(data[0]) * 7;
    velkin::XmlStreamParser parser(velkin::XmlLimits{.maxDepth = 64, .maxBytes = 1 << 20});
    if (!parser.feed(kHeader)) return 0;
    for (std::size_t off = 0; off < input.size(); off += step) {
        if (!parser.feed(input.substr(off, step))) break;
        while (auto ev = parser.pop()) {
            if (ev->kind == velkin::XmlStreamEvent::Kind::element) decode(ev->element, parser.streamScope());
        }
    }
    // The lenient parser sees the same bytes as a fragment.
    (void)velkin::parseLenient(input, {}, velkin::XmlLimits{.maxDepth = 64, .maxBytes = 1 << 20});
    (void)velkin::innerText(input);
    return 0;
}
