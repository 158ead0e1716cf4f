// The chat message record, as kept in a conversation's memory, written into the history
// files, answered by the API and sent in the live events; and the patch of one message.
#pragma once
#include <map>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/time.h"

namespace velkin {

// Each reaction (an emoji or a short text) with who reacted, the latest reactor last.
using ReactionMap = std::map<std::string, std::vector<std::string>>;

struct Msg {
    std::string EncProto;  // "omemo", "omemo1", "openpgp"; empty when not end-to-end encrypted
    bool Enc = false;
    std::string EncWarn;
    std::string ID;       // the server's or room's id (stanza-id or archive id)
    std::string From;     // the sender's name as shown; "Me" for own messages
    std::string FromJID;  // the sender's full JID as received
    std::string Body;
    Time TS;
    bool Out = false;
    bool History = false;  // a delayed room message (join history or room archive)
    bool Highlight = false;
    bool Mention = false;
    bool System = false;  // an engine notice; never stored
    std::string Feed;
    bool Surface = false;
    std::string UID;  // the local id; names the message to the page and in patches
    std::string Color;
    bool Bold = false;
    bool Cleared = false;
    std::string Device;
    std::string MID;  // the stanza's id attribute
    std::string OID;  // the origin id
    std::string ReplyTo;
    std::string ReplyFrom;
    std::string ReplyText;
    bool Edited = false;
    bool NoSave = false;  // forgotten by the user: kept in memory only, changes not stored
    std::string Status;   // "", "delivered", "seen"
    bool Markable = false;  // memory only: the sender asked for chat markers
    bool Marked = false;    // memory only: a displayed marker was sent
    bool Deleted = false;
    ReactionMap Reactions;
    std::string MatchID;
    std::string VIP;
    bool MD = false;  // the text is Markdown
    std::string Real;

    bool operator==(const Msg&) const = default;
};

// The complete new values of the fields a later change may touch.
struct MsgPatch {
    std::string UID;
    std::string Body;
    bool Edited = false;
    bool Deleted = false;
    ReactionMap Reactions;  // written as null when there are none
    std::string Status;

    bool operator==(const MsgPatch&) const = default;
};

// A conversation's messages in memory, oldest first. A deque, because every delivery to a full
// conversation drops the oldest: a vector would move all the others each time.
using MsgList = std::deque<Msg>;
inline MsgList msgList(std::vector<Msg>&& msgs) {
    return MsgList(std::make_move_iterator(msgs.begin()), std::make_move_iterator(msgs.end()));
}
inline std::vector<Msg> msgVector(const MsgList& msgs) { return {msgs.begin(), msgs.end()}; }

// The index of the newest message whose ID, MID or OID is ref; -1 when none is (an empty ref
// names nothing). The caller holds the connection's state lock.
int findMsg(const MsgList& msgs, std::string_view ref);
// The index of the message with this UID, or -1.
int findUID(const MsgList& msgs, std::string_view uid);

// The JSON form (keys in declared order; Markable and Marked are never written).
void toJson(JsonWriter& w, const Msg& m);
void toJson(JsonWriter& w, const MsgPatch& p);
// Unknown keys are skipped and missing ones keep their values, so a message read into a
// fresh Msg has Markable and Marked false.
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Msg& m);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, MsgPatch& p);

}  // namespace velkin
