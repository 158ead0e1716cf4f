// The outgoing message stanzas, built with XmlWriter: every outside value is escaped, fragments
// already built go in unchanged. Pure functions, so each format can be checked byte for byte.
#pragma once
#include <string>
#include <string_view>

namespace velkin {

// Where the OMEMO fallback body sends people who cannot read the message; a build may name
// its own page with -DVELKIN_OMEMO_INFO_URL="...".
#ifdef VELKIN_OMEMO_INFO_URL
inline constexpr std::string_view omemoInfoURL = VELKIN_OMEMO_INFO_URL;
#else
inline constexpr std::string_view omemoInfoURL = "https://xmpp.org/extensions/xep-0384.html";
#endif

enum class Markdown { no, yes };
// Whether an encrypted message carries a body that tells old clients what happened.
enum class FallbackBody { no, yes };

// The marker that tells a receiver the body is Markdown, or nothing.
std::string markdownMarker(Markdown md);

// The extra XML of a one-to-one message: the caller's, then the delivery receipt and chat
// marker requests, except for a correction or a reaction update, which must not ask again.
std::string withRequests(std::string_view extra);

// Every room message, and a one-to-one message that goes out in the clear. `type` is "chat"
// or "groupchat"; `extra` is inserted as it is.
std::string plainStanza(std::string_view to, std::string_view type, std::string_view id, std::string_view body,
                        Markdown md, std::string_view extra);

// The content handed to encryption: the body in the client namespace, the marker, the extra.
std::string encContent(std::string_view body, Markdown md, std::string_view extra);

// The OMEMO fallback body element.
std::string omemoFallbackBody();

// One stanza carrying the encrypted elements of every OMEMO generation that succeeded, in
// chain order; `firstNS` names the first of them in the encryption element.
std::string omemoStanza(std::string_view to, std::string_view id, std::string_view elements,
                        std::string_view fallbackBody, std::string_view firstNS);

// Chat states a user may send.
bool isChatState(std::string_view state);

// A chat state notification: no id, and hints that ask servers not to keep it.
std::string typingStanza(std::string_view to, std::string_view type, std::string_view state);

}  // namespace velkin
