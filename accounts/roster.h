// The roster as the server keeps it: decoding roster data, the group elements of an edit, and
// the lenient decoding every part uses for fragments servers send. The Conn applies results
// and pushes (only from the own server) and makes the edits (roster.cpp).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/xml.h"

namespace velkin {

// Decodes the first element of a received fragment leniently (missing end tags supplied,
// unknown entities left as text); fails only when there is no element.
Result<XmlDocument> lenientDecode(std::string_view fragment);

struct RosterItem {
    std::string JID;
    std::string Name;
    std::string Sub;  // "both", "to", "from", "none" or "remove"
    std::vector<std::string> Groups;
};

// The `item` children of a jabber:iq:roster query.
Result<std::vector<RosterItem>> decodeRoster(std::string_view fragment);

// The group elements of a roster edit: names trimmed; empty ones, repeats, names over 80 bytes
// and any past the 20th dropped.
std::string groupXML(const std::vector<std::string>& names);

}  // namespace velkin
