/*
 * Pins the stanza builders to exact strings, so a change in element order, quoting or escaping
 * fails here even if the XML would mean the same. The builders are pure, so no connection or
 * account is needed. Two helpers of the send road are checked as well: the legacy OMEMO test, fed
 * with content from the real builders, and the trust error. Most tests walk a table, with
 * SCOPED_TRACE naming the case that failed and EXPECT letting the rest run on.
 */
#include "messages/send_stanza.h"

#include <gtest/gtest.h>

#include "messages/send.h"
#include "platform/xml.h"
#include "xmpp/namespaces.h"

namespace velkin {
namespace {

// The caller's extra must come first and unchanged, with the receipt request before the markable
// element. A retraction still asks; just the correction and the reaction update come back as they
// went in.
TEST(SendStanza, RequestsGoWithEveryOneToOneMessageButCorrectionsAndReactions) {
    const std::string requests = "<request xmlns='urn:xmpp:receipts'/><markable xmlns='urn:xmpp:chat-markers:0'/>";
    struct Case {
        const char* name;
        std::string extra;
        bool asks;
    };
    const Case cases[] = {
        {"plain message", "", true},
        {"attachment link", "<x xmlns='jabber:x:oob'><url>https://h/f</url></x>", true},
        {"reply", "<reply xmlns='urn:xmpp:reply:0' id='m1'/>", true},
        {"retraction", "<retract xmlns='urn:xmpp:message-retract:1' id='m1'/>", true},
        {"correction", "<replace xmlns='urn:xmpp:message-correct:0' id='m1'/>", false},
        {"reaction update", "<reactions xmlns='urn:xmpp:reactions:0' id='m1'/>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withRequests(c.extra), c.asks ? c.extra + requests : c.extra);
    }
}

// The fixed order is body, marker, extra, origin-id. The id "abc" must show up twice, on the
// message and in origin-id.
TEST(SendStanza, PlainStanzaByteForByte) {
    struct Case {
        const char* name;
        std::string to, type, body;
        Markdown md;
        std::string extra, want;
    };
    // The last case puts the same apostrophe on both sides of the rule: in the address and body it
    // becomes &#39;, while in the extra it stays as written.
    const Case cases[] = {
        {"room message: no requests, nothing after the body", "room@muc.example.org", "groupchat", "hi all",
         Markdown::no, "",
         "<message to='room@muc.example.org' type='groupchat' id='abc'><body>hi all</body><origin-id "
         "xmlns='urn:xmpp:sid:0' id='abc'/></message>"},
        {"markdown marker right after the body, before the extra", "bob@example.org", "chat", "*b*", Markdown::yes,
         "<x/>",
         "<message to='bob@example.org' type='chat' id='abc'><body>*b*</body><markdown "
         "xmlns='urn:skellion:markdown:0'/><x/><origin-id xmlns='urn:xmpp:sid:0' id='abc'/></message>"},
        {"outside values are escaped, the extra is not", "o'neil@example.org", "chat", "a<b & 'c' \"d\"",
         Markdown::no, "<e a='1'/>",
         "<message to='o&#39;neil@example.org' type='chat' id='abc'><body>a&lt;b &amp; &#39;c&#39; "
         "&#34;d&#34;</body><e a='1'/><origin-id xmlns='urn:xmpp:sid:0' id='abc'/></message>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plainStanza(c.to, c.type, "abc", c.body, c.md, c.extra), c.want);
    }
}

// Both forms keep their fragments raw and in order. The stanza carries two encrypted elements, yet
// its encryption element names just the namespace passed as the first.
TEST(SendStanza, EncryptionContentAndOmemoStanza) {
    EXPECT_EQ(encContent("x<y", Markdown::yes, "<request/>"),
              "<body xmlns='jabber:client'>x&lt;y</body><markdown xmlns='urn:skellion:markdown:0'/><request/>");
    EXPECT_EQ(omemoStanza("bob@example.org", "i1", "<encrypted xmlns='urn:xmpp:omemo:2'/><encrypted "
                                                   "xmlns='eu.siacs.conversations.axolotl'/>",
                          "<body>fb</body>", xmpp::ns::omemo2),
              "<message to='bob@example.org' type='chat' id='i1'><encrypted xmlns='urn:xmpp:omemo:2'/><encrypted "
              "xmlns='eu.siacs.conversations.axolotl'/><body>fb</body><store xmlns='urn:xmpp:hints'/><encryption "
              "xmlns='urn:xmpp:eme:0' namespace='urn:xmpp:omemo:2' name='OMEMO'/><origin-id xmlns='urn:xmpp:sid:0' "
              "id='i1'/></message>");
    // Only the fixed words are compared, because the page address after them can be changed at
    // build time.
    EXPECT_TRUE(omemoFallbackBody().starts_with(
        "<body>I sent you an OMEMO encrypted message but your client doesn't seem to support that. Find more "
        "information on "));
}

// Sends one string with all five special characters through every place that takes an outside
// value, and checks that ready-made fragments beside it stay untouched.
TEST(SendStanza, EveryOutsideValueIsEscapedByteForByte) {
    const std::string hostile = "a'b\"c<d>e&f";
    // Quotes become numeric references, &#39; and &#34;, not the named forms; the expected strings
    // below depend on that.
    const std::string escaped = "a&#39;b&#34;c&lt;d&gt;e&amp;f";
    struct Case {
        const char* name;
        std::string got, want;
    };
    // The builders run while this table is filled, before the loop, so SCOPED_TRACE covers the
    // comparison and not the call. The fallback case escapes omemoInfoURL itself, so it holds for
    // a build with its own page.
    const Case cases[] = {
        {"plain stanza: address, id and body", plainStanza(hostile, "chat", hostile, hostile, Markdown::no, ""),
         "<message to='" + escaped + "' type='chat' id='" + escaped + "'><body>" + escaped +
             "</body><origin-id xmlns='urn:xmpp:sid:0' id='" + escaped + "'/></message>"},
        {"encryption content", encContent(hostile, Markdown::no, "<e/>"),
         "<body xmlns='jabber:client'>" + escaped + "</body><e/>"},
        {"omemo stanza: address, id and namespace; elements and fallback unchanged",
         omemoStanza(hostile, hostile, "<a x=\"'\"/>", "<b>'</b>", hostile),
         "<message to='" + escaped + "' type='chat' id='" + escaped +
             "'><a x=\"'\"/><b>'</b><store xmlns='urn:xmpp:hints'/><encryption xmlns='urn:xmpp:eme:0' namespace='" +
             escaped + "' name='OMEMO'/><origin-id xmlns='urn:xmpp:sid:0' id='" + escaped + "'/></message>"},
        {"chat state", typingStanza(hostile, "chat", "paused"),
         "<message to='" + escaped +
             "' type='chat'><paused xmlns='http://jabber.org/protocol/chatstates'/><no-store xmlns='urn:xmpp:hints'/>"
             "<no-permanent-store xmlns='urn:xmpp:hints'/></message>"},
        {"fallback body: the fixed words as they are, the page escaped", omemoFallbackBody(),
         "<body>I sent you an OMEMO encrypted message but your client doesn't seem to support that. Find more "
         "information on " +
             xmlEscape(omemoInfoURL) + "</body>"},
        {"markdown marker", markdownMarker(Markdown::yes), "<markdown xmlns='urn:skellion:markdown:0'/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

// Receipt and marker requests beside the body do not rule out the original OMEMO, but each of the
// four listed elements does, even though a body is present. Content without a body fails too.
TEST(SendStanza, LegacyOmemoCarriesPlainTextOnly) {
    struct Case {
        const char* name;
        std::string content;
        bool capable;
    };
    const Case cases[] = {
        {"body with requests", encContent("hi", Markdown::no, withRequests("")), true},
        {"no body", "<request xmlns='urn:xmpp:receipts'/>", false},
        {"correction", encContent("hi", Markdown::no, "<replace id='1'/>"), false},
        {"reactions", encContent("hi", Markdown::no, "<reactions id='1'/>"), false},
        {"retraction", encContent("hi", Markdown::no, "<retract id='1'/>"), false},
        {"fastening", encContent("hi", Markdown::no, "<apply-to id='1'/>"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(legacyCapable(c.content), c.capable);
    }
}

TEST(SendStanza, ChatStates) {
    for (const char* s : {"active", "composing", "paused", "inactive", "gone"}) EXPECT_TRUE(isChatState(s)) << s;
    // The match is exact: a capital letter, a trailing space or an empty string is refused, since
    // nothing is trimmed or lowered first.
    for (const char* s : {"typing", "", "Composing", "composing "}) EXPECT_FALSE(isChatState(s)) << s;
    // There is no id and no origin-id here, unlike in the message stanzas, and both storage hints
    // are expected.
    EXPECT_EQ(typingStanza("bob@example.org", "chat", "composing"),
              "<message to='bob@example.org' type='chat'><composing "
              "xmlns='http://jabber.org/protocol/chatstates'/><no-store xmlns='urn:xmpp:hints'/><no-permanent-store "
              "xmlns='urn:xmpp:hints'/></message>");
}

// The error is known by its code: it must survive two layers of wrapping, because sendOMEMO and
// sendContent use it to decide whether a message may go out in the clear.
TEST(SendStanza, KeysNotTrustedIsFoundInsideAWrappedError) {
    EXPECT_TRUE(isKeysNotTrusted(errKeysNotTrusted()));
    EXPECT_TRUE(isKeysNotTrusted(wrap(wrap(errKeysNotTrusted(), "bob"), "omemo")));
    EXPECT_FALSE(isKeysNotTrusted(Error("their keys are not trusted")));  // the same words are not the value
}

}  // namespace
}  // namespace velkin
