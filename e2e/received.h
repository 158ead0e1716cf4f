// Pieces every scheme's receiver builds its outcome from, and the PEP requests every scheme's
// client sends over the account's connection.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "e2e/omemo_state.h"
#include "e2e/pep.h"
#include "messages/incoming.h"
#include "platform/result.h"
#include "platform/xml.h"
#include "xmpp/stanza.h"

namespace velkin {
class Conn;
}

namespace velkin::e2e {

// A message this device could not read: failed, with the reason bracketed in place of the body.
EncResult unreadable(std::string_view proto, std::string_view reason);

// The content of a decrypted envelope (its root `envelope`, XEP-0420) for the message road:
// the body's text without the blanks around it, every other content element kept whole.
void readEnvelopeContent(const XmlDocument& envelope, EncResult& r);

// What is kept of a message this device sends, from the content it goes out with (a body
// element and any others, as an envelope carries them): the body's text and the other
// elements' XML.
SentText sentTextOf(std::string_view content);

// Shown for the archive's copy of a message this device sent when its text isn't kept: a
// device never encrypts to itself, so that is no failure to read.
inline constexpr std::string_view ownTextNotKept =
    "Sent from this device while saved history was off; its text isn't kept here";
// The archive's copy of a message this device sent: the text kept when it was sent, with its
// other content elements, or the neutral line above when nothing was kept.
EncResult ownCopy(std::string_view proto, const SeenMsg* kept);
// A received message read before, as the replay cache kept it: its text and warning, or
// nothing to show for one that carried no text (an empty or key-transport message).
EncResult readAgain(std::string_view proto, const SeenMsg& kept);
// A content element of a decrypted payload, kept whole for the message road.
xmpp::XMLElement contentElement(const XmlDocument& doc, const XmlNode& node, const XmlScope& scope);
// The text without the blanks around it.
std::string trimBlanks(std::string_view text);

// A node's items at `to` (empty: the own account), at most 15 s.
[[nodiscard]] Result<std::vector<PepItem>> pepItems(Conn& conn, std::string_view to, std::string_view node,
                                                    std::string_view itemID);
// Publishes an item on the own account's node with the options of pep.h.
[[nodiscard]] Result<void> pepPublish(Conn& conn, std::string_view node, std::string_view itemID,
                                      std::string_view payload, std::string_view maxItems);

}  // namespace velkin::e2e
