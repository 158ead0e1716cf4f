// Where the one-to-one handler and delivery hand work to parts that are not in yet: carbons,
// the archive, room messages, typing, corrections and replies, the encryption receivers,
// chat avatars, automatic replies and the mention patterns. Each part replaces
// its piece here when it lands. Until then: carbons and archive results are not taken apart
// (they go on as ordinary messages), room messages and chat states are dropped, references to
// earlier messages change nothing, and an encrypted payload is read as not encrypted (the
// body the sender put beside it is shown).
#include <re2/re2.h>

#include "accounts/conn.h"
#include "messages/deliver.h"
#include "messages/incoming.h"

namespace velkin {

bool Conn::onCarbon(const xmpp::Chat&) { return false; }

bool Conn::onMAMResult(const xmpp::Chat&) { return false; }

void Conn::onTyping(std::string_view, const xmpp::Chat&) {}

void Conn::onGroupChat(const xmpp::Chat&) {}

bool Conn::handleExt(const xmpp::Chat&, const MsgExt&) { return false; }

void Conn::attachReply(const std::string&, Msg&, const MsgExt&) {}

void Conn::onPEPEvent(const xmpp::Chat&) {}

EncResult Conn::omemoReceive(const xmpp::XMLElement&, Out, const xmpp::Chat& chat) { return {.text = chat.Text}; }

EncResult Conn::omemo1Receive(const xmpp::XMLElement&, Out, const xmpp::Chat& chat) { return {.text = chat.Text}; }

EncResult Conn::pgpReceive(const xmpp::XMLElement&, Out, const xmpp::Chat& chat) { return {.text = chat.Text}; }

bool Conn::pgpKeysCached(Out, const xmpp::Chat&) { return true; }

void Conn::pgpDefer(std::function<void()> job) { job(); }

Result<void> Conn::autoReply(const std::string&, const std::string&, const std::string&) {
    return fail("sending is not available yet");
}

namespace {

// A word boundary: neither a letter, a digit nor an underscore touches the name.
std::string wordPattern(std::string_view inner) {
    return "(?i)(^|[^\\p{L}\\p{N}_])" + std::string(inner) + "($|[^\\p{L}\\p{N}_])";
}

}  // namespace

bool mentionsAny(std::string_view text, std::span<const std::string> names) {
    for (const auto& name : names) {
        if (name.empty()) continue;
        RE2::Options options;
        options.set_log_errors(false);
        RE2 re(wordPattern(RE2::QuoteMeta(name)), options);
        if (re.ok() && RE2::PartialMatch(text, re)) return true;
    }
    return false;
}

bool mentionsRoom(std::string_view text) {
    static const RE2 re(wordPattern("@(all|here|channel|everyone)"));
    return RE2::PartialMatch(text, re);
}

}  // namespace velkin
