/*
 * Builds each outgoing stanza as a string through a local XmlWriter, without touching a connection
 * or shared state. Text and attribute values pass through the writer's escaping, while fragments
 * go in raw, so a caller must hand over `extra` and encrypted elements as finished XML. One chat
 * message takes two forms from the same parts: plainStanza for the clear and encContent for
 * encryption, whose result ends up in omemoStanza.
 */
#include "messages/send_stanza.h"

#include <array>

#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin {

std::string markdownMarker(Markdown md) {
    if (md == Markdown::no) return {};
    XmlWriter w;
    w.empty("markdown", {{"xmlns", xmpp::ns::markdown}});
    return w.take();
}

std::string withRequests(std::string_view extra) {
    XmlWriter w;
    w.raw(extra);
    // A prefix search on the raw XML; escaped text cannot match, since its "<" has become "&lt;".
    if (extra.find("<replace") != std::string_view::npos || extra.find("<reactions") != std::string_view::npos) {
        return w.take();
    }
    w.empty("request", {{"xmlns", xmpp::ns::receipts}});
    w.empty("markable", {{"xmlns", xmpp::ns::markers}});
    return w.take();
}

std::string plainStanza(std::string_view to, std::string_view type, std::string_view id, std::string_view body,
                        Markdown md, std::string_view extra) {
    XmlWriter w;
    w.open("message", {{"to", to}, {"type", type}, {"id", id}});
    w.element("body", body);
    w.raw(markdownMarker(md));
    w.raw(extra);
    // Repeats the stanza id, which is why the local echo can use one value for both.
    w.empty("origin-id", {{"xmlns", xmpp::ns::stanzaID}, {"id", id}});
    w.close();
    return w.take();
}

std::string encContent(std::string_view body, Markdown md, std::string_view extra) {
    XmlWriter w;
    // Names the client namespace itself, because this fragment has no message element around it to
    // inherit one from.
    w.element("body", {{"xmlns", xmpp::ns::client}}, body);
    w.raw(markdownMarker(md));
    w.raw(extra);
    return w.take();
}

std::string omemoFallbackBody() {
    XmlWriter w;
    w.open("body");
    // The fixed words go as they always went: their apostrophe stays a plain character.
    w.raw("I sent you an OMEMO encrypted message but your client doesn't seem to support that. Find more "
          "information on ");
    w.text(omemoInfoURL);
    w.close();
    return w.take();
}

std::string omemoStanza(std::string_view to, std::string_view id, std::string_view elements,
                        std::string_view fallbackBody, std::string_view firstNS) {
    XmlWriter w;
    w.open("message", {{"to", to}, {"type", "chat"}, {"id", id}});
    w.raw(elements);
    w.raw(fallbackBody);
    w.empty("store", {{"xmlns", xmpp::ns::hints}});
    // Names one scheme only, even when `elements` holds two.
    w.empty("encryption", {{"xmlns", xmpp::ns::eme}, {"namespace", firstNS}, {"name", "OMEMO"}});
    w.empty("origin-id", {{"xmlns", xmpp::ns::stanzaID}, {"id", id}});
    w.close();
    return w.take();
}

bool isChatState(std::string_view state) {
    static constexpr std::array<std::string_view, 5> states = {"active", "composing", "paused", "inactive", "gone"};
    for (auto s : states) {
        if (s == state) return true;
    }
    return false;
}

std::string typingStanza(std::string_view to, std::string_view type, std::string_view state) {
    XmlWriter w;
    w.open("message", {{"to", to}, {"type", type}});
    // `state` becomes the element name, not a value, so it should be one that isChatState accepts.
    w.empty(state, {{"xmlns", xmpp::ns::chatStates}});
    w.empty("no-store", {{"xmlns", xmpp::ns::hints}});
    w.empty("no-permanent-store", {{"xmlns", xmpp::ns::hints}});
    w.close();
    return w.take();
}

}  // namespace velkin
