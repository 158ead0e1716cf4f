// The open conversations of an account as far as its connection needs them: which rooms are
// joined under which nick, their occupants, and the names of one-to-one chats. The message
// side of a conversation (its messages, unread counting, history) is the messages code's and
// grows this record; until then a conversation carries no messages.
#pragma once
#include <cstdint>
#include <map>
#include <string>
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

// One open chat or room; kept by the Conn under its JID.
struct Conv {
    std::string JID;
    std::string Kind;  // "chat" or "muc"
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
    std::vector<Msg> Msgs;                      // oldest first; history copies placed by time
};

enum class WithMessages { no, yes };

// The conversation view: its fields, then "occupants" sorted by nick in lower case. Without
// messages "msgs" is null; the account view carries the messages in memory.
void writeConvView(JsonWriter& w, const Conv& conv, WithMessages messages);

}  // namespace velkin
