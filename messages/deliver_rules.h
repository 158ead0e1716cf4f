// What delivery asks of the alerts rules: the bot feed a message belongs to and how its match
// rules colour it, the important person who wrote it, whether it comes from a bot, and the
// watch rules' verdict with the actions to run once the message is shown.
//
// The App holds the rules (`App::deliveryRules`); it starts with `NoRules`. Start here to plug
// rules in: derive from DeliveryRules and give the object to the App before its accounts start.
// Delivery (messages/deliver.cpp, `Delivery::deliver`) is the one caller.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "core/store.h"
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

// The first enabled important person whose match text (trimmed, any case) occurs in one of
// the names: the shown name, the directory name or the JID.
std::optional<VIP> importantPerson(const Settings& settings, std::string_view name, std::string_view real,
                                   std::string_view jid);

// Called by delivery on the account's task with no lock held, except the three that look at
// the kept messages, which run under the Conn's lock and take none.
class DeliveryRules {
public:
    virtual ~DeliveryRules() = default;

    // The bot feed the message belongs to, if any, and how its match rules mark the line.
    virtual std::optional<Feed> feedOf(const Incoming& in) = 0;
    virtual FeedMatchResult applyMatches(const Feed& feed, std::string_view body) = 0;
    // The important person who wrote the message; none for the user's own messages.
    virtual std::optional<VIP> vipFor(const Settings& settings, const Incoming& in) = 0;
    virtual bool fromBot(const Settings& settings, const Incoming& in) = 0;
    // The watch rules' verdict on a live message from someone else.
    virtual RuleVerdict evaluate(const Incoming& in) = 0;
    // A feed line cleared the device's alert: its inbox items go too.
    virtual void clearInboxFor(std::string_view convJID, std::string_view device) = 0;
    // Over the conversation's kept messages: the same feed line shown already, the same match
    // told already, a line about the device.
    virtual bool isRepeat(const MsgList& kept, std::string_view feed, std::string_view body) = 0;
    virtual bool toldAlready(const MsgList& kept, std::string_view feed, std::string_view matchID,
                             std::string_view device, std::string_view body) = 0;
    virtual bool mentionsDevice(std::string_view text, std::string_view device) = 0;
};

// No feeds, no watch rules, no bots, no inbox: every message goes through unjudged. Important
// persons are matched (importantPerson over the sender's name, directory name and JID), since
// the unread counters show them.
class NoRules final : public DeliveryRules {
public:
    std::optional<Feed> feedOf(const Incoming&) override { return std::nullopt; }
    FeedMatchResult applyMatches(const Feed&, std::string_view) override { return {}; }
    std::optional<VIP> vipFor(const Settings& settings, const Incoming& in) override;
    bool fromBot(const Settings&, const Incoming&) override { return false; }
    RuleVerdict evaluate(const Incoming&) override { return {}; }
    void clearInboxFor(std::string_view, std::string_view) override {}
    bool isRepeat(const MsgList&, std::string_view, std::string_view) override { return false; }
    bool toldAlready(const MsgList&, std::string_view, std::string_view, std::string_view, std::string_view) override {
        return false;
    }
    bool mentionsDevice(std::string_view, std::string_view) override { return false; }
};

}  // namespace velkin
