// Blocking: the server's block list (XEP-0191) when the server keeps one, and a list of the
// account's own in config.json for when it cannot be asked, which this device then enforces
// by itself. The Conn keeps both and answers isBlocked for every feature that receives stanzas.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace velkin {

// A decoded block, unblock or blocklist element: its name and its items' addresses.
struct BlockItems {
    std::string name;
    std::vector<std::string> jids;
};
Result<BlockItems> decodeBlockItems(std::string_view fragment);

// Whether a sender is blocked by a list of lower-case addresses: its full JID, its bare JID
// or its domain is on it.
bool blockedBy(std::string_view jid, const std::vector<std::string>& list);

// The notices Block returns when the address could only be blocked on this device.
inline constexpr std::string_view noticeNoServerBlocking =
    "Your server doesn't support blocking, so messages are being ignored on this device only.";
inline constexpr std::string_view noticeServerUnreachable =
    "Your server couldn't be reached, so messages are being ignored on this device only.";

}  // namespace velkin
