// Pieces every scheme's receiver builds its outcome from, and the PEP requests every scheme's
// client sends over the account's connection.
#pragma once
#include <string>
#include <string_view>
#include <vector>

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
