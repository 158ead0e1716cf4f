// Where the one-to-one handler and delivery hand work to parts that are not in yet: carbons,
// the archive, room messages, typing, corrections and replies, the encryption receivers,
// chat avatars, automatic replies and the mention patterns. Each part replaces
// its piece here when it lands. Until then: carbons and archive results are not taken apart
// (they go on as ordinary messages), room messages and chat states are dropped, references to
// earlier messages change nothing, and an encrypted payload is read as not encrypted (the
// body the sender put beside it is shown).
#include <re2/re2.h>
#include <utf8proc.h>

#include "accounts/conn.h"
#include "messages/deliver.h"
#include "messages/incoming.h"
#include "platform/utf8.h"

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

// Letters, digits and the underscore join a word; anything else ends it.
bool wordRune(char32_t c) {
    if (c == '_') return true;
    switch (utf8proc_category(utf8proc_int32_t(c))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

// The character that ends just before byte pos.
char32_t runeBefore(std::string_view text, std::size_t pos) {
    std::size_t start = pos;
    while (start > 0 && pos - start < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    return decodeRune(text, start).value;
}

// A word boundary: neither a letter, a digit nor an underscore touches the name.
std::string wordPattern(std::string_view inner) {
    return "(?i)(^|[^\\p{L}\\p{N}_])" + std::string(inner) + "($|[^\\p{L}\\p{N}_])";
}

}  // namespace

// Scanned by hand: delivery asks for every message, and compiling a Unicode pattern per name
// and message costs far more than the message itself.
bool mentionsAny(std::string_view text, std::span<const std::string> names) {
    const std::string lower = toLower(text);
    for (const auto& name : names) {
        if (name.empty()) continue;
        const std::string n = toLower(name);
        for (std::size_t at = lower.find(n); at != std::string::npos; at = lower.find(n, at + 1)) {
            const bool startOk = at == 0 || !wordRune(runeBefore(lower, at));
            const std::size_t end = at + n.size();
            const bool endOk = end == lower.size() || !wordRune(decodeRune(lower, end).value);
            if (startOk && endOk) return true;
        }
    }
    return false;
}

bool mentionsRoom(std::string_view text) {
    static const RE2 re(wordPattern("@(all|here|channel|everyone)"));
    return RE2::PartialMatch(text, re);
}

}  // namespace velkin
