// The send road: one text becomes one message stanza on the account's stream, handed to the
// encryption chain first when it goes to one chat partner and echoed into its conversation
// when it does (a room sends its messages back, so they take the incoming road instead).
// Beside it what the encryption hand-off and the callers share: the one "keys not trusted"
// error, the legacy OMEMO capability test, and the refusal texts.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "messages/msg.h"
#include "messages/send_stanza.h"
#include "platform/result.h"

namespace velkin {

class App;
class Conn;

// One per account, made by its Conn and reached as conn.sender().
class Sender {
public:
    explicit Sender(Conn& conn);
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Sends a text to a chat partner or a joined room (kind "chat" or "muc"); a one-to-one
    // message is echoed into its conversation, history and the event stream, a room message
    // comes back from the room. A blank body sends nothing.
    [[nodiscard]] Result<void> sendWith(std::string_view peer, std::string_view kind, std::string_view body,
                                        Markdown md, std::string_view extra);
    // Sends a link to an uploaded file, with its out-of-band element.
    [[nodiscard]] Result<void> sendAttachmentLink(std::string_view peer, std::string_view kind, std::string_view url);

    struct Sent {
        std::string id;      // the stanza id, also its origin id
        std::string scheme;  // the end-to-end scheme that carried it, or empty
    };
    // Builds and writes one message stanza; type is "chat" or "groupchat".
    [[nodiscard]] Result<Sent> sendCoreEnc(std::string_view peer, std::string_view type, std::string_view body,
                                           Markdown md, std::string_view extra);
    // Hands one-to-one content to encryption: the scheme that carried it, or empty when the
    // caller must send it in the clear.
    [[nodiscard]] Result<std::string> sendContent(std::string_view peer, std::string_view id, std::string_view content,
                                                  FallbackBody fallback);
    [[nodiscard]] Result<std::string> sendOMEMO(std::string_view peer, std::string_view id, std::string_view content,
                                                FallbackBody fallback, const std::vector<std::string>& schemes);
    // The local echo of a sent one-to-one message.
    void appendLocal(const std::string& convJID, Msg m);
    // That echo as it is kept: the user's own line with the stanza's ids and scheme, stamped now.
    Msg ownEcho(std::string fromJID, std::string_view body, const Sent& sent) const;

private:
    Conn& conn_;
    App& app_;
    const std::string& id_;
};

inline constexpr std::string_view errNoSuchRoom = "not in that room";
inline constexpr std::string_view errNotJoined = "you have not joined this room";
// A message needs an address: without one the server would take it as meant for the account
// itself, and the engine would open a chat with nobody.
inline constexpr std::string_view errNoRecipient = "no recipient given";
inline constexpr std::string_view errBadState = "bad state";

// The error of a scheme that left devices or keys out for lack of trust. It is known by its
// code, which wrapping keeps, so the refusal rule can find it inside a longer error.
Error errKeysNotTrusted();
bool isKeysNotTrusted(const Error& err);

// Whether legacy OMEMO can carry the content: a body, and no correction, reaction, retraction
// or fastening.
bool legacyCapable(std::string_view content);

}  // namespace velkin
