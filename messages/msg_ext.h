// Messages that refer to earlier ones (corrections, retractions, reactions, replies) and the
// user's actions on a kept message. The free functions are the rules that need no connection,
// so each can be checked on its own; `MessageActions` applies them on an account: received
// ones in messages/msg_ext.cpp (`applyReceived`, `attachReply`, called by the one-to-one and
// room roads), the user's own in messages/msg_action.cpp (`perform`, the page's message action
// route).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/conn_conv.h"
#include "accounts/feature.h"
#include "messages/incoming.h"
#include "messages/msg.h"
#include "platform/result.h"
#include "xmpp/namespaces.h"

namespace velkin {

class Conn;

inline constexpr std::string_view retractFallbackBody =
    "This person attempted to retract a previous message, but it's unsupported by your client.";

// The id an older client's retraction names: a fastening ("apply-to") whose payload is a
// retraction carries the id on the fastening, not on the retraction. None for other payloads.
std::optional<std::string> fastenedRetraction(const xmpp::XMLElement& applyTo);

// The text without the quoted part a reply marks as fallback. The range counts characters
// (code points); a range that does not fit the text leaves it whole.
std::string stripFallback(std::string_view text, const MsgExt& x);

// A body as a one-line quotation: white space runs become one blank, the ends are trimmed,
// and more than n characters are cut to n with "…".
std::string quotation(std::string_view body, std::size_t n);

// The reactions after `reactor` set their complete set: everyone else keeps theirs, the
// reactor is added to each text of `set` (once), texts left without reactors disappear.
ReactionMap withReactions(const ReactionMap& current, std::string_view reactor, const std::vector<std::string>& set);

// The texts the reactor has on the message now.
std::vector<std::string> reactionsOf(const ReactionMap& reactions, std::string_view reactor);

// A reaction the user may send: 1 to 16 characters, no markup characters, quotes or spaces.
bool validReaction(std::string_view reaction);

enum class MsgAction { edit, react, reply, retract };
// The id by which the action names the message to the other side; empty when it has none.
std::string referenceID(MsgAction action, ConvKind kind, const Msg& m);

// Who sent a message that refers to a kept one.
struct ExtSender {
    ConvKind kind = ConvKind::chat;
    std::string who;   // a room: the nick; a chat: the conversation key (bare JID, or room/nick)
    bool own = false;  // the account itself: the room's echo of the own nick, or an own copy in a chat
};
// Whether the sender may correct or retract the kept message: only its own author may. Own
// messages only by the account itself (in a room: its echo, whatever the nick is now); others'
// only by the same nick in a room, or the same bare JID in a chat, and never by the account.
bool sameAuthor(const ExtSender& sender, const Msg& kept);

// Corrections, retractions, reactions and replies on one account. No state of its own: it
// reads and changes the kept messages under the conversation table's lock (through
// `Conversations::patchMsg` for every change the page sees).
class MessageActions final : public ConnFeature {
public:
    explicit MessageActions(Conn& conn) : conn_(conn) {}
    MessageActions(const MessageActions&) = delete;
    MessageActions& operator=(const MessageActions&) = delete;

    std::vector<std::string_view> discoFeatures() const override {
        return {xmpp::ns::correction, xmpp::ns::reactions, xmpp::ns::retraction0, xmpp::ns::retraction,
                xmpp::ns::reply};
    }

    // A received correction, retraction or reactions message applied to the kept message it
    // names, where its author may: true when the message was consumed (a correction that
    // cannot apply is shown as a new message instead). out: the account's own copy (a sent
    // carbon, an own archive copy).
    bool applyReceived(const xmpp::Chat& chat, const MsgExt& ext, Out out = Out::no);
    // Fills the reply fields of m and removes the quoted fallback from its body.
    void attachReply(const std::string& convJID, Msg& m, const MsgExt& ext);
    // The user's action on the kept message with this UID: "edit" and "reply" use the text,
    // "react" the reaction, "retract" neither. The stanza goes first, then the local copy
    // changes ("msg-update"; a one-to-one reply is echoed as a new message).
    [[nodiscard]] Result<void> perform(std::string_view convJID, std::string_view action, std::string_view uid,
                                       std::string_view text, std::string_view reaction);

private:
    // The kept message an action names, copied under the state lock with what the action needs
    // of its conversation.
    struct Target {
        Msg msg;
        std::string key;            // the conversation
        std::string type = "chat";  // the stanza type: "chat" or "groupchat"
        ConvKind kind = ConvKind::chat;
        std::string self;        // the account there: its nick in a room, its bare JID in a chat
        std::string accountJID;  // as configured
    };
    // "no such conversation", "that message is no longer available", or errNotJoined.
    [[nodiscard]] Result<Target> targetOf(std::string_view convJID, std::string_view uid);
    [[nodiscard]] Result<void> edit(const Target& target, const std::string& text);
    [[nodiscard]] Result<void> react(const Target& target, std::string_view reaction);
    [[nodiscard]] Result<void> reply(const Target& target, const std::string& text);
    [[nodiscard]] Result<void> retract(const Target& target);

    Conn& conn_;
};

}  // namespace velkin
