/*
 * Feeds stanzas through the real stream parser and compares the decoded records field by field.
 * `parseStanza` wraps the text in an open client stream, so elements get their default namespace
 * and prefixes as they would on a connection, and hands back the tree together with the stream's
 * scope. Message tests go through `chat`, the others call their decoder on the tree. Beyond plain
 * fields, the tests fix which children are taken, which are kept raw, and how namespaces survive
 * that.
 */
#include "xmpp/stanza.h"

#include <gtest/gtest.h>

#include "platform/xml_stream.h"

namespace velkin::xmpp {
namespace {

// Tree and scope travel together because `decodeChat` and `decodeIQ` need both; the other decoders
// get by with the tree.
struct Parsed {
    XmlDocument doc;
    XmlScope scope;
};

// One stanza as it arrives inside a client stream.
Parsed parseStanza(std::string_view stanza) {
    // The stream element is left open on purpose: a stanza is a direct child of a stream that is
    // still running.
    XmlStreamParser parser;
    std::string input =
        "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
    input += stanza;
    EXPECT_TRUE(parser.feed(input));
    // The first event is the stream's start tag; it has to be taken off the queue before the
    // stanza can be popped.
    auto start = parser.pop();
    auto el = parser.pop();
    // EXPECT with an early return, because ASSERT can't be used in a function that returns a
    // value. The caller then decodes an empty document and its own checks fail too.
    EXPECT_TRUE(el.has_value()) << stanza;
    if (!el) return {};
    return {std::move(el->element), parser.streamScope()};
}

// The parsed document ends with this function, so the returned record must own its strings, which
// the tests rely on when they read it afterwards.
Chat chat(std::string_view stanza) {
    auto p = parseStanza(stanza);
    return decodeChat(p.doc, p.scope);
}

TEST(Chat, EveryField) {
    const Chat c = chat(
        "<message from='bob@ex.org/phone' type='chat' id='m1' xml:lang='de'>"
        "<body>Hallo &amp; <b>tschüss</b></body><subject>Sub</subject><thread>t1</thread>"
        "<x xmlns='jabber:x:oob'><url>https://ex.org/f.png</url><desc>pic</desc></x>"
        "<origin-id xmlns='urn:xmpp:sid:0' id='o1'/>"
        "<stanza-id xmlns='urn:xmpp:sid:0' id='s1' by='alice@ex.org'>t</stanza-id>"
        "<delay xmlns='urn:xmpp:delay' stamp='2024-05-01T10:00:00.250Z'/>"
        "<markable xmlns='urn:xmpp:chat-markers:0'/>"
        "</message>");
    EXPECT_EQ(c.Remote, "bob@ex.org/phone");
    EXPECT_EQ(c.Type, "chat");
    EXPECT_EQ(c.ID, "m1");
    EXPECT_EQ(c.Lang, "de");
    // The entity is decoded and the text inside `<b>` is left out, as it belongs to a child; the
    // space before `<b>` stays.
    EXPECT_EQ(c.Text, "Hallo & ");
    EXPECT_EQ(c.Subject, "Sub");
    EXPECT_EQ(c.Thread, "t1");
    EXPECT_EQ(c.Oob.XMLName, (XmlName{"jabber:x:oob", "x"}));
    EXPECT_EQ(c.Oob.Url, "https://ex.org/f.png");
    EXPECT_EQ(c.Oob.Desc, "pic");
    EXPECT_EQ(c.OriginID, "o1");
    EXPECT_EQ(c.StanzaID.XMLName, (XmlName{"urn:xmpp:sid:0", "stanza-id"}));
    EXPECT_EQ(c.StanzaID.Text, "t");
    // The declaration stands on the element itself, so the attribute and the resolved namespace
    // agree here.
    EXPECT_EQ(c.StanzaID.Xmlns, "urn:xmpp:sid:0");
    EXPECT_EQ(c.StanzaID.ID, "s1");
    EXPECT_EQ(c.StanzaID.By, "alice@ex.org");
    // The same moment written with another offset and fraction: 12:00 at +02:00 is 10:00 UTC, and
    // .25 equals .250. The stamp is compared as a time, not as text.
    EXPECT_EQ(c.Stamp, *parseRFC3339("2024-05-01T12:00:00.25+02:00"));
    // Of the children just `markable` has no field of its own; finding exactly one entry shows
    // that the others weren't also kept raw.
    ASSERT_EQ(c.OtherElem.size(), 1u);
    EXPECT_EQ(c.OtherElem[0].XMLName, (XmlName{"urn:xmpp:chat-markers:0", "markable"}));
    // One empty string, not an empty list: the element has no text but still takes its place
    // beside `OtherElem`.
    EXPECT_EQ(c.Other, std::vector<std::string>{""});
}

TEST(Chat, UnknownChildrenStayRawAndInOrder) {
    // Four children without a field of their own: an `x` that isn't out-of-band data, an event
    // using a prefix from the message, an element with mixed content, and an `error`, which
    // messages keep raw.
    const Chat c = chat(
        "<message xmlns:e='urn:e' from='room@muc/x'>"
        "<x xmlns='jabber:x:conference' jid='room@muc' reason='join us'/>"
        "<event xmlns='http://jabber.org/protocol/pubsub#event'><items node='n'>"
        "<item id='1'><e:entry a=\"1&amp;2\">x &lt; y<![CDATA[ z ]]></e:entry></item></items></event>"
        "<custom xmlns='urn:custom'>own <skip>inner</skip>text</custom>"
        "<error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"
        "</message>");
    EXPECT_EQ(c.Oob.Url, "");
    ASSERT_EQ(c.OtherElem.size(), 4u);
    const auto& conf = c.OtherElem[0];
    EXPECT_EQ(conf.XMLName, (XmlName{"jabber:x:conference", "x"}));
    // The namespace declaration is kept as an ordinary attribute without a namespace, and in its
    // place in the order.
    const std::vector<XmlAttr> confAttrs = {
        {{"", "xmlns"}, "jabber:x:conference"}, {{"", "jid"}, "room@muc"}, {{"", "reason"}, "join us"}};
    EXPECT_EQ(conf.Attr, confAttrs);
    EXPECT_EQ(conf.InnerXML, "");

    const auto& event = c.OtherElem[1];
    EXPECT_EQ(event.XMLName.local, "event");
    // Byte for byte what was sent: the double quotes, the entities and the CDATA section are all
    // untouched.
    EXPECT_EQ(event.InnerXML,
              "<items node='n'><item id='1'><e:entry a=\"1&amp;2\">x &lt; y<![CDATA[ z ]]></e:entry></item></items>");
    // the prefix was declared on the message: parsing the kept element still resolves it
    auto tree = event.parse();
    ASSERT_TRUE(tree) << tree.error().message();
    // Goes down from the event through `items` and `item` to the entry. The pointer leads into
    // `tree`, which has to stay alive while it is used.
    const XmlNode* entry = &tree->root.children.at(0).children.at(0).children.at(0);
    EXPECT_EQ(entry->name, (XmlName{"urn:e", "entry"}));
    EXPECT_EQ(entry->attr("a"), "1&2");
    // Parsing decodes the entity and joins the CDATA text to it: "x < y" and " z " make "x < y z
    // ".
    EXPECT_EQ(entry->text, "x < y z ");

    // The text around the skipped child is joined: "own " and "text". This value is worked out
    // from the inner XML, the next one comes from the first parse, and the two must agree.
    EXPECT_EQ(c.OtherElem[2].String(), "own text");
    EXPECT_EQ(c.Other[2], "own text");
    EXPECT_EQ(c.OtherElem[3].XMLName.local, "error");
    EXPECT_EQ(c.Other.size(), c.OtherElem.size());
}

TEST(Chat, LaterChildReplacesEarlierAndOobOnlyInItsNamespace) {
    const Chat c = chat(
        "<message><body>one</body><body>two</body><delay stamp='bad'/>"
        "<x xmlns='urn:not-oob'><url>u</url></x></message>");
    EXPECT_EQ(c.Text, "two");
    // The `delay` has no namespace of its own and is still taken, since messages match it by local
    // name; its unreadable stamp gives the zero time.
    EXPECT_TRUE(c.Stamp.isZero());
    EXPECT_EQ(c.Oob.Url, "");
    // The `x` from a foreign namespace is the single raw child, so the `delay` with the bad stamp
    // was used up and not passed on.
    ASSERT_EQ(c.OtherElem.size(), 1u);
    EXPECT_EQ(c.OtherElem[0].XMLName.space, "urn:not-oob");
}

TEST(Chat, HeadlineWithPubsubEvent) {
    const Chat c = chat(
        "<message type='headline' from='pubsub.ex.org'><event xmlns='http://jabber.org/protocol/pubsub#event'>"
        "<items node='urn:xmpp:avatar:metadata'/></event></message>");
    EXPECT_EQ(c.Type, "headline");
    ASSERT_EQ(c.OtherElem.size(), 1u);
    EXPECT_EQ(c.OtherElem[0].XMLName, (XmlName{"http://jabber.org/protocol/pubsub#event", "event"}));
    // The element's declaration is written once and the inner part is copied with its own quoting.
    // `items` needs no declaration, as it inherits the default namespace from `event`.
    EXPECT_EQ(c.OtherElem[0].xml(),
              "<event xmlns='http://jabber.org/protocol/pubsub#event'><items node='urn:xmpp:avatar:metadata'/></event>");
}

TEST(Chat, DelayStamps) {
    // Builds a message holding nothing but a delay, so the rows below differ in the stamp alone.
    auto at = [](const char* stamp) {
        return chat(std::string("<message><delay xmlns='urn:xmpp:delay' stamp='") + stamp + "'/></message>").Stamp;
    };
    const Time base = at("2024-02-29T23:59:59Z");
    // Checked first, because if parsing failed throughout, the comparisons below would hold
    // between zero times.
    ASSERT_FALSE(base.isZero());
    EXPECT_EQ(at("2024-02-29T23:59:59+00:00"), base);
    // 01:59:59 on 1 March at +02:00 is 23:59:59 UTC on 29 February, so the offset has to carry
    // back over midnight and into a leap day.
    EXPECT_EQ(at("2024-03-01T01:59:59+02:00"), base);
    EXPECT_EQ(at("2024-02-29T23:59:59.5Z").since(base), std::chrono::milliseconds(500));
    // 2023 has no 29 February; the date is refused and not moved on to 1 March.
    EXPECT_TRUE(at("2023-02-29T00:00:00Z").isZero());
    EXPECT_TRUE(chat("<message/>").Stamp.isZero());
}

TEST(Presence, EveryField) {
    auto p = parseStanza(
        "<presence from='room@muc/nick' to='me@ex/r' type='unavailable' id='p1'>"
        "<show>away</show><status>brb</status><priority>5</priority>"
        "<delay xmlns='urn:xmpp:delay' stamp='2024-01-01T00:00:00Z'/>"
        "<x xmlns='vcard-temp:x:update'><photo/></x>"
        "<x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='owner' role='moderator' "
        "jid='me@ex/r'/><status code='110'/><status code='201'/></x>"
        "<error type='cancel'><text>why</text><conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"
        "</presence>");
    // The sample has two `x` children; the vcard one comes first and holds no `item`, so it must
    // leave the room fields alone.
    const Presence pr = decodePresence(p.doc.root);
    EXPECT_EQ(pr.From, "room@muc/nick");
    EXPECT_EQ(pr.To, "me@ex/r");
    EXPECT_EQ(pr.Type, "unavailable");
    EXPECT_EQ(pr.ID, "p1");
    EXPECT_EQ(pr.Show, "away");
    EXPECT_EQ(pr.Status, "brb");
    EXPECT_EQ(pr.Priority, "5");
    EXPECT_EQ(pr.DelayStamp, "2024-01-01T00:00:00Z");
    EXPECT_EQ(pr.Affiliation, "owner");
    EXPECT_EQ(pr.Role, "moderator");
    EXPECT_EQ(pr.JID, "me@ex/r");
    // `text` stands before the condition here, so taking the first child would give the wrong
    // name.
    EXPECT_EQ(pr.Error, "conflict");
    EXPECT_EQ(pr.RoomStatus, (std::vector<std::string>{"110", "201"}));

    // a delay in another namespace is not the presence's delay
    auto q = parseStanza("<presence><delay xmlns='jabber:x:delay' stamp='x'/></presence>");
    EXPECT_EQ(decodePresence(q.doc.root).DelayStamp, "");
    // a status element of any other payload is no room status
    auto r = parseStanza("<presence><x xmlns='vcard-temp:x:update'><status code='201'/></x></presence>");
    EXPECT_TRUE(decodePresence(r.doc.root).RoomStatus.empty());
}

TEST(IQ, QueryAndError) {
    struct Case {
        const char* name;
        const char* stanza;
        // The payload as it is written back, which can differ from the input in form.
        const char* wantQuery;
        IQError wantError;
    };
    // The payload's own tags are written anew while its inside is copied. So `<query/>` comes back
    // as `<query ...></query>`, yet in the last row the nested `<r/>` keeps its short form. That
    // row also shows that `xmlns=''` is dropped, as an element standing alone is in no namespace
    // anyway. The error row fills query and error together, and the bind row gives no query even
    // though the iq has a child.
    const Case cases[] = {
        {"result without child", "<iq type='result' id='1'/>", "", {}},
        {"roster push keeps the query whole",
         "<iq type='set' id='p'><query xmlns='jabber:iq:roster' ver='v1'><item jid='a@b' name='A &amp; B'>"
         "<group>G</group></item></query></iq>",
         "<query xmlns='jabber:iq:roster' ver='v1'><item jid='a@b' name='A &amp; B'><group>G</group></item></query>",
         {}},
        {"error echoing the request",
         "<iq type='error' id='2'><query xmlns='jabber:iq:version'/><error type='cancel'>"
         "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/><text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>no</text>"
         "</error></iq>",
         "<query xmlns='jabber:iq:version'></query>",
         {"service-unavailable", "cancel", "no"}},
        {"first of two children", "<iq type='get' id='3'><a xmlns='urn:a'/><b xmlns='urn:b'/></iq>",
         "<a xmlns='urn:a'></a>", {}},
        {"resource bind is not a payload",
         "<iq type='result' id='4'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>a@b/c</jid></bind></iq>", "",
         {}},
        {"child in no namespace", "<iq type='get' id='5'><q xmlns=''><r/></q></iq>", "<q><r/></q>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = parseStanza(c.stanza);
        // Needs the stream's scope, as the payload is written out as text that has to stand by
        // itself.
        const IQ iq = decodeIQ(p.doc, p.scope);
        EXPECT_EQ(iq.Query, c.wantQuery);
        EXPECT_EQ(iq.Error.Condition, c.wantError.Condition);
        EXPECT_EQ(iq.Error.Type, c.wantError.Type);
        EXPECT_EQ(iq.Error.Text, c.wantError.Text);
    }
    // The address fields are the same for each kind of payload, so one iq outside the table covers
    // them.
    auto p = parseStanza("<iq from='s' to='me' type='get' id='7'><ping xmlns='urn:xmpp:ping'/></iq>");
    const IQ iq = decodeIQ(p.doc, p.scope);
    EXPECT_EQ(iq.ID, "7");
    EXPECT_EQ(iq.From, "s");
    EXPECT_EQ(iq.To, "me");
    EXPECT_EQ(iq.Type, "get");
}

TEST(Disco, ItemsInfoAndSlot) {
    auto items = parseStanza(
        "<iq type='result' id='d1' from='ex.org'><query xmlns='http://jabber.org/protocol/disco#items'>"
        "<item jid='muc.ex.org' name='Rooms'/><item jid='ex.org' node='n1'/></query></iq>");
    const DiscoItems di = decodeDiscoItems(items.doc.root);
    EXPECT_EQ(di.ID, "d1");
    // For an items answer this is the sender of the iq, not an entry of the list.
    EXPECT_EQ(di.Jid, "ex.org");
    // The two entries each lack one optional attribute: the first has no `node`, the second no
    // `name`. Both are kept.
    ASSERT_EQ(di.Items.size(), 2u);
    EXPECT_EQ(di.Items[0].Jid, "muc.ex.org");
    EXPECT_EQ(di.Items[0].Name, "Rooms");
    EXPECT_EQ(di.Items[1].Node, "n1");

    auto info = parseStanza(
        "<iq type='result' id='d2' from='ex.org' to='me@ex.org/r'><query xmlns='http://jabber.org/protocol/disco#info'>"
        "<identity category='server' type='im' name='S'/><feature var='urn:xmpp:carbons:2'/>"
        "<feature var='urn:xmpp:mam:2'/><x xmlns='jabber:x:data' type='result'>"
        "<field var='FORM_TYPE' type='hidden'><value>urn:xmpp:dataforms:softwareinfo</value></field>"
        "<field var='admin-addresses'><value>mailto:a@ex.org</value><value>xmpp:a@ex.org</value></field>"
        "</x></query></iq>");
    const DiscoResult dr = decodeDiscoResult(info.doc.root);
    EXPECT_EQ(dr.ID, "d2");
    EXPECT_EQ(dr.From, "ex.org");
    EXPECT_EQ(dr.To, "me@ex.org/r");
    // Features keep the order in which the server sent them.
    EXPECT_EQ(dr.Features, (std::vector<std::string>{"urn:xmpp:carbons:2", "urn:xmpp:mam:2"}));
    ASSERT_EQ(dr.Identities.size(), 1u);
    EXPECT_EQ(dr.Identities[0].Category, "server");
    EXPECT_EQ(dr.Identities[0].Type, "im");
    EXPECT_EQ(dr.Identities[0].Name, "S");
    ASSERT_EQ(dr.X.size(), 1u);
    EXPECT_EQ(dr.X[0].XMLName, (XmlName{"jabber:x:data", "x"}));
    // The fields of the form are kept with their type and variable, `FORM_TYPE` among them; it
    // isn't lifted out as a name for the form.
    ASSERT_EQ(dr.X[0].Field.size(), 2u);
    EXPECT_EQ(dr.X[0].Field[0].Type, "hidden");
    EXPECT_EQ(dr.X[0].Field[0].Var, "FORM_TYPE");
    // A field may hold several values, and they stay separate and in order.
    EXPECT_EQ(dr.X[0].Field[1].Value, (std::vector<std::string>{"mailto:a@ex.org", "xmpp:a@ex.org"}));

    auto slot = parseStanza(
        "<iq type='result' id='u1'><slot xmlns='urn:xmpp:http:upload:0'>"
        "<put url='https://up.ex.org/a?x=1&amp;y=2'><header name='Authorization'>Basic a&amp;b</header>"
        "<header name='Cookie'>c=1</header></put><get url='https://dl.ex.org/a'/></slot></iq>");
    const Slot s = decodeSlot(slot.doc);
    EXPECT_EQ(s.ID, "u1");
    EXPECT_EQ(s.XMLName, (XmlName{"urn:xmpp:http:upload:0", "slot"}));
    // The entity in the attribute is decoded, so the URL can be used as it is.
    EXPECT_EQ(s.Put.Url, "https://up.ex.org/a?x=1&y=2");
    ASSERT_EQ(s.Put.Headers.size(), 2u);
    EXPECT_EQ(s.Put.Headers[0].Name, "Authorization");
    EXPECT_EQ(s.Put.Headers[0].Value, "Basic a&amp;b");  // the inner XML, as the server wrote it
    // The name is recorded from the element, so it reads "header"; "Cookie" comes from the `name`
    // attribute and is in `Name`.
    EXPECT_EQ(s.Put.Headers[1].XMLName.local, "header");
    EXPECT_EQ(s.Get.Url, "https://dl.ex.org/a");
    EXPECT_EQ(s.Get.XMLName.local, "get");
}

}  // namespace
}  // namespace velkin::xmpp
