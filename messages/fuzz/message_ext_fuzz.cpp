// Fuzzes the reading of a received message's extensions: arbitrary bytes inside a message
// element from the account's server are parsed and decoded as the stream client does, then
// the extensions are read (parseExt), with the reply fallback stripped from the body and the
// reaction texts checked against their limits. Any crash, leak, sanitizer report or broken
// limit is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "messages/incoming.h"
#include "messages/msg_ext.h"
#include "platform/utf8.h"
#include "platform/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string stanza = "<message xmlns='jabber:client' from='bob@example.org/phone' type='chat'>" +
                               std::string(input) + "</message>";
    auto doc = velkin::parseLenient(stanza, {}, velkin::XmlLimits{.maxDepth = 64, .maxBytes = 1 << 20});
    if (!doc) return 0;
    const velkin::xmpp::Chat chat = velkin::xmpp::decodeChat(*doc, {});
    const velkin::MsgExt x = velkin::parseExt(chat);
    if (x.reactions.size() > 12) __builtin_trap();
    for (const auto& reaction : x.reactions) {
        if (reaction.empty() || velkin::runeCount(reaction) > 8) __builtin_trap();
    }
    (void)velkin::stripFallback(chat.Text, x);
    return 0;
}
