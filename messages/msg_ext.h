// Messages that refer to earlier ones (corrections, retractions, reactions, replies) and the
// user's actions on a kept message: the rules that need no connection, so each can be checked
// on its own. The Conn applies them in messages/msg_ext.cpp and messages/msg_action.cpp.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages/incoming.h"
#include "messages/msg.h"
#include "xmpp/namespaces.h"

namespace velkin {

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
enum class ConvKind { chat, room };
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

}  // namespace velkin
