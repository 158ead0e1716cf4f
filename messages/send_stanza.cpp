#include "messages/send_stanza.h"

#include <array>

#include <fmt/format.h>

#include "accounts/iq.h"
#include "xmpp/namespaces.h"

namespace velkin {

std::string markdownMarker(Markdown md) {
    if (md == Markdown::no) return {};
    return fmt::format("<markdown xmlns='{}'/>", xmpp::ns::markdown);
}

std::string withRequests(std::string_view extra) {
    std::string out(extra);
    if (extra.find("<replace") != std::string_view::npos || extra.find("<reactions") != std::string_view::npos) {
        return out;
    }
    out += fmt::format("<request xmlns='{}'/><markable xmlns='{}'/>", xmpp::ns::receipts, xmpp::ns::markers);
    return out;
}

std::string plainStanza(std::string_view to, std::string_view type, std::string_view id, std::string_view body,
                        Markdown md, std::string_view extra) {
    return fmt::format(
        "<message to='{}' type='{}' id='{}'><body>{}</body>{}{}<origin-id xmlns='urn:xmpp:sid:0' id='{}'/></message>",
        esc(to), type, esc(id), esc(body), markdownMarker(md), extra, esc(id));
}

std::string encContent(std::string_view body, Markdown md, std::string_view extra) {
    return fmt::format("<body xmlns='jabber:client'>{}</body>{}{}", esc(body), markdownMarker(md), extra);
}

std::string omemoFallbackBody() {
    return fmt::format(
        "<body>I sent you an OMEMO encrypted message but your client doesn't seem to support that. Find more "
        "information on {}</body>",
        esc(omemoInfoURL));
}

std::string omemoStanza(std::string_view to, std::string_view id, std::string_view elements,
                        std::string_view fallbackBody, std::string_view firstNS) {
    return fmt::format(
        "<message to='{}' type='chat' id='{}'>{}{}<store xmlns='urn:xmpp:hints'/><encryption xmlns='urn:xmpp:eme:0' "
        "namespace='{}' name='OMEMO'/><origin-id xmlns='urn:xmpp:sid:0' id='{}'/></message>",
        esc(to), esc(id), elements, fallbackBody, esc(firstNS), esc(id));
}

bool isChatState(std::string_view state) {
    static constexpr std::array<std::string_view, 5> states = {"active", "composing", "paused", "inactive", "gone"};
    for (auto s : states) {
        if (s == state) return true;
    }
    return false;
}

std::string typingStanza(std::string_view to, std::string_view type, std::string_view state) {
    return fmt::format(
        "<message to='{}' type='{}'><{} xmlns='{}'/><no-store xmlns='urn:xmpp:hints'/><no-permanent-store "
        "xmlns='urn:xmpp:hints'/></message>",
        esc(to), type, state, xmpp::ns::chatStates);
}

}  // namespace velkin
