// The records the stream client hands to the engine: one per stanza read from the server
// (`Chat`, `Presence`, `IQ` and the discovery and upload answers), and `XMLElement`, through
// which every part of the engine reads stanza extensions that the client does not interpret.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "platform/time.h"
#include "platform/xml.h"
#include "xmpp/namespaces.h"

namespace velkin::xmpp {

// A child element kept raw: its name, its attributes as received (namespace declarations
// included, in document order) and the exact bytes between its start and end tag.
//
// Engine parts read extensions through this record. `InnerXML` may use prefixes declared on an
// ancestor (on the stanza or the stream); `Scope` keeps those bindings, so `parse()` and `xml()`
// give the same names the server meant.
struct XMLElement {
    XmlName XMLName;
    std::vector<XmlAttr> Attr;
    std::string InnerXML;
    XmlScope Scope;  // bindings in force around the element, not counting its own declarations

    // The element's own character data: top-level text of the inner XML, child elements
    // skipped; stops at the first error keeping what was collected.
    std::string String() const;
    // Value of the attribute with this local name and no namespace, or "".
    std::string_view attr(std::string_view local) const;
    // The whole element as self-contained XML text (see writeElement).
    std::string xml() const;
    // The element parsed (leniently) into a tree with names resolved as on the wire.
    [[nodiscard]] Result<XmlDocument> parse() const;
};

struct Oob {
    XmlName XMLName;
    std::string Url;
    std::string Desc;
};

struct StanzaID {
    XmlName XMLName;
    std::string Text;
    std::string Xmlns;
    std::string ID;
    std::string By;
};

struct Chat {
    std::string Remote;
    std::string Type;
    std::string Text;
    std::string Subject;
    bool HasSubject = false;  // a subject element, also an empty one (which clears a room's topic)
    std::string Thread;
    xmpp::Oob Oob;
    std::string Lang;
    std::string ID;
    std::string OriginID;
    xmpp::StanzaID StanzaID;
    std::vector<std::string> Other;      // String() of each OtherElem entry
    std::vector<XMLElement> OtherElem;   // every child not taken by a field above, in order
    Time Stamp;                          // the delay stamp; the zero time when absent or unreadable
};

struct Presence {
    std::string DelayStamp;
    std::string From;
    std::string To;
    std::string Type;
    std::string ID;
    std::string Show;
    std::string Status;
    std::string Priority;
    std::string Affiliation;
    std::string Role;
    std::string JID;
    std::string Error;
    // The status codes of a room's presence (muc#user), in order: "110" for the own
    // occupant, "201" for a room that this join has just made, and so on.
    std::vector<std::string> RoomStatus;
};

struct IQError {
    std::string Condition;
    std::string Type;
    std::string Text;
};

struct IQ {
    std::string ID;
    std::string From;
    std::string To;
    std::string Type;
    // The payload element written back as XML text (see writeElement); "" when there is none.
    // With several candidates the first counts: a request carries exactly one payload, and an
    // error reply echoes the request's payload before its `error`.
    std::string Query;
    // The payload element's name, namespace resolved, which the engine routes the iq by;
    // empty when there is no payload.
    XmlName Payload;
    IQError Error;
};

struct DiscoItem {
    std::string Jid;
    std::string Name;
    std::string Node;
};

struct DiscoItems {
    std::string ID;
    std::string Jid;
    std::vector<DiscoItem> Items;
};

struct DiscoIdentity {
    std::string Category;
    std::string Type;
    std::string Name;
};

struct DiscoXField {
    std::string Type;
    std::string Var;
    std::vector<std::string> Value;
};

struct DiscoX {
    XmlName XMLName;
    std::vector<DiscoXField> Field;
};

struct DiscoResult {
    std::string ID;
    std::string From;
    std::string To;
    std::vector<std::string> Features;
    std::vector<DiscoIdentity> Identities;
    std::vector<DiscoX> X;
};

struct Header {
    XmlName XMLName;
    std::string Name;
    std::string Value;  // inner XML of the header element
};

struct SlotPut {
    XmlName XMLName;
    std::string Url;
    std::vector<Header> Headers;
};

struct SlotGet {
    XmlName XMLName;
    std::string Url;
};

struct Slot {
    std::string ID;
    std::string From;  // who answered: a reply is only taken from the service asked
    XmlName XMLName;
    SlotPut Put;
    SlotGet Get;
};

using Stanza = std::variant<Chat, Presence, IQ, DiscoItems, DiscoResult, Slot>;

// Decoders from a top-level element (the stanza) read off the stream; `scope` is the stream's.
Chat decodeChat(const XmlDocument& doc, const XmlScope& scope);
Presence decodePresence(const XmlNode& presence);
IQ decodeIQ(const XmlDocument& doc, const XmlScope& scope);
DiscoItems decodeDiscoItems(const XmlNode& iq);
DiscoResult decodeDiscoResult(const XmlNode& iq);
Slot decodeSlot(const XmlDocument& doc);

// The iq's payload: its first child other than `error` and a resource-binding `bind`.
const XmlNode* iqPayload(const XmlNode& iq);
// The condition of an `error` element: the local name of its last child other than `text`.
std::string errorCondition(const XmlNode& error);

}  // namespace velkin::xmpp
