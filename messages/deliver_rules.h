// What delivery asks of the alerts code: the bot feed a message belongs to and how its match
// rules colour it, the important person who wrote it, whether it comes from a bot, and the
// watch rules' verdict with the actions to run once the message is shown. Until the alerts
// code lands (messages/deliver_rules_seams.cpp) there are no feeds and no rules, and every
// message goes through unjudged.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "messages/msg.h"
#include "platform/result.h"

namespace velkin {

class App;

// What the watch rules, the bot feeds and the important-person matching judge of one
// received message; memory only.
struct Incoming {
    velkin::Account Account;  // a copy of the receiving account, taken under the state lock
    std::string Kind;         // "chat" or "muc"
    std::string ConvJID;
    std::string ConvName;
    std::string From;  // the display name in a chat, the nick in a room
    std::string Body;
    bool Mention = false;
    std::string RoomNotify;  // the room's notification level; empty in a chat
    bool Self = false;       // the echo of the account's own room message
    bool Surface = false;
    std::string Real;
    std::string SenderJID;  // a chat: the sender's full JID in lower case; a room: the real JID shown, or empty
    std::optional<velkin::VIP> VIP;
};

// The outcome of a feed's match rules for one line.
struct FeedMatchResult {
    std::string color;
    bool bold = false;
    bool surface = false;
    bool clear = false;
    std::string device;
    std::string matchID;
};

// Sends one automatic reply into the conversation.
using ReplyFunc = std::function<Result<void>(const std::string& text)>;

struct RuleVerdict {
    bool highlight = false;
    // Inbox items, the first sound and pop-up, the automatic replies, hooks; empty: nothing.
    std::function<void(const ReplyFunc& reply)> actions;
};

std::optional<Feed> feedOf(App& app, const Incoming& in);
FeedMatchResult applyMatches(App& app, const Feed& feed, std::string_view body);
// The first enabled important person whose match text occurs in the sender's name, directory
// name or JID; none for the user's own messages.
std::optional<VIP> vipFor(App& app, const Incoming& in);
bool fromBot(App& app, const Settings& settings, const Incoming& in);
RuleVerdict Evaluate(App& app, const Incoming& in);
void clearInboxFor(App& app, std::string_view convJID, std::string_view device);
bool isRepeat(const MsgList& kept, std::string_view feed, std::string_view body);
bool toldAlready(const MsgList& kept, std::string_view feed, std::string_view matchID,
                 std::string_view device, std::string_view body);
bool mentionsDevice(std::string_view text, std::string_view device);

}  // namespace velkin
