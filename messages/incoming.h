// The one-to-one road of a received message (ChatReceiver): routing by type, chat states, the
// encryption hand-off, blocked senders, invitations, receipts and markers, the conversation,
// the message record, delivery, and the receipt and read marker sent back. Beside it its
// records: which way a message travelled, the outcome of an encryption receiver, and the
// extension elements (receipts, markers, corrections, retractions, reactions, replies) read
// off a message.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xmpp/namespaces.h"
#include "xmpp/stanza.h"

namespace velkin {

// The account itself sent the message: a sent carbon, or an archive copy from its own
// address; the stanza's Remote then names the peer.
enum class Out { no, yes };
// The second run of an OpenPGP message whose sender keys had to be fetched first.
enum class Retried { no, yes };
// An older message fetched because the user scrolled back: it is shown where its time puts it,
// and it counts as nothing new (no unread, no rules, no receipt, no invitation, no typing).
// `restored`: one of the newest page that fills a chat brought back by a restart with nothing
// saved: taken as scrolled back, except that what came after the chat's read position is
// unread again, as it was before the restart.
enum class Backlog { no, yes, restored };

// What an encryption receiver made of a payload. failed with an empty text is a
// key-exchange message that carries nothing to show.
struct EncResult {
    bool enc = false;
    std::string text;
    std::string warn;
    std::vector<xmpp::XMLElement> other;  // elements that were inside the encrypted content
    bool failed = false;
    std::string proto;  // "omemo", "omemo1", "openpgp"
};

// The extension elements of one message; empty or false unless the message carries them.
struct MsgExt {
    std::string replace;
    std::string retract;
    std::string reactID;
    std::vector<std::string> reactions;
    bool hasReactions = false;
    std::string replyTo;
    long long fbStart = 0, fbEnd = 0;
    bool hasFallback = false;
    bool receipt = false;
    bool markable = false;
    std::string received;   // a delivery receipt, or a received/acknowledged marker
    std::string displayed;  // a displayed marker
};

// A room invitation addressed to the account.
struct Invitation {
    std::string room;
    std::string from;  // the inviter as the invitation names them
    std::string reason;
    std::string password;
};
// The invitation a received message carries, as parseInvite reads it (messages/rooms.cpp).
std::optional<Invitation> invitationIn(const xmpp::Chat& chat);

class App;
class Conn;

// One per account, made by its Conn and reached as conn.chatReceiver(). A message that no
// feature took comes here; so do sent carbons and one-to-one archive copies (out), the second
// run of an OpenPGP message whose keys were fetched first (retried), and archive copies
// loaded for scrolling back (backlog).
class ChatReceiver {
public:
    explicit ChatReceiver(Conn& conn);
    ChatReceiver(const ChatReceiver&) = delete;
    ChatReceiver& operator=(const ChatReceiver&) = delete;

    void receive(Out out, Retried retried, const xmpp::Chat& chat, Backlog backlog = Backlog::no);

private:
    // The inviter as the page names them: a room that hides real addresses names the sender by
    // their place in it (the room's address and their nickname), and then the nickname is the
    // name; anyone else goes by the display name of their bare address.
    std::string inviterName(const Invitation& invite);

    Conn& conn_;
    App& app_;
    const std::string& id_;
};

// Reads the extension elements in document order; a later element of a kind replaces an
// earlier one's id.
MsgExt parseExt(const xmpp::Chat& chat);

// The first element in the namespace (with the local name, when one is given), or null.
const xmpp::XMLElement* findElem(const std::vector<xmpp::XMLElement>& elems, std::string_view ns,
                                 std::string_view local = {});

}  // namespace velkin
