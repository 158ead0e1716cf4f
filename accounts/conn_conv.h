// The open conversations of an account: which rooms are joined under which nick, their
// occupants, the names of one-to-one chats, the unread counters and the messages in memory
// (at most keptMsgs after each delivery), with the helpers that place a message in them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "messages/msg.h"
#include "platform/json.h"

namespace velkin {

// One room participant.
struct Occupant {
    std::string Nick;
    std::string Role;
    std::string Affil;
    std::string Show;
    std::string Status;
    std::string JID;   // the real bare JID when the room shows it
    std::string Real;  // the user's alias or the directory's name for them; left out when empty
    std::string Avatar;
};
void toJson(JsonWriter& w, const Occupant& o);

// A one-to-one chat (with a contact, or privately with a room occupant) or a room; the page,
// the tabs and the history name them "chat" and "muc".
enum class ConvKind { chat, room };
std::string_view kindName(ConvKind kind);

// One open chat or room; kept by the account's conversation table (accounts/conversations.h)
// under its key.
struct Conv {
    std::string JID;
    ConvKind Kind = ConvKind::chat;
    std::string Name;
    std::string Subject;
    bool Joined = false;
    std::string Nick;
    std::string Notify = "mentions";
    std::int64_t Unread = 0;
    std::int64_t Mentions = 0;
    std::int64_t VIPUnread = 0;
    std::string VIPColor;
    std::string Avatar;
    std::map<std::string, Occupant> Occupants;  // by nick
    std::string PrevNick;                       // the nick before a pending change
    MsgList Msgs;                               // oldest first; history copies placed by time
};

// Messages a conversation keeps in memory (and loads from history when it opens).
inline constexpr std::size_t keptMsgs = 2000;

// The one key of a conversation: the bare part lower-cased, then "/" and the resource as it
// was written when there is one (a private chat with a room occupant). Messages and the user
// open the same chat under the same key, so receipts and counters find it.
std::string convKey(std::string_view jid);

enum class Placement {
    byTime,  // a history copy: before the first kept message that is later (equal times stay before it)
    atEnd,
};
// Puts a delivered message into the conversation and drops the oldest beyond keptMsgs.
void insertMsg(Conv& conv, Msg m, Placement placement);
// Appends without trimming (system lines, the local echo); the next delivery trims.
void appendMsg(Conv& conv, Msg m);

enum class WithMessages { no, newest };

// How many of a conversation's newest messages the account view (the snapshot and
// "account-sync") carries; the page asks for the others (POST /api/conv/messages) when it
// shows more of the chat.
inline constexpr std::size_t viewMsgs = 100;

// The conversation view: its fields, then "occupants" sorted by nick in lower case. Without
// messages "msgs" is null; the account view carries the newest viewMsgs messages in memory,
// followed by "msgCount" (how many the conversation holds) and "moreMsgs" (whether it holds
// more than it carries).
void writeConvView(JsonWriter& w, const Conv& conv, WithMessages messages);

}  // namespace velkin
