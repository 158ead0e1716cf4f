/*
 * Checks the stream parser, the lenient parser and the XML writing helpers, largely through tables
 * of cases run in a loop. The stream tests feed a shared root start tag plus a body, whole or in
 * pieces, and compare the events popped. Byte exactness is the central promise: offsets in a tree
 * must cut out the same bytes that went in. The rest covers decoding, limits and refusals,
 * recovery from broken markup, escaping, and output that parses again without its surroundings.
 */
#include "platform/xml.h"
#include "platform/xml_stream.h"

#include <gtest/gtest.h>

namespace velkin {
namespace {

// Leaves the root open, so a test that wants a streamEnd event appends the end tag itself. The XML
// declaration produces no event.
constexpr std::string_view kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='s1' version='1.0'>";

// Feeds the stream in pieces of `step` bytes (0: all at once) and collects the events.
std::vector<XmlStreamEvent> parseAll(std::string_view bytes, std::size_t step, Result<void>* status = nullptr,
                                     XmlLimits limits = {}) {
    XmlStreamParser parser(limits);
    std::vector<XmlStreamEvent> events;
    Result<void> last;
    // 0 becomes the full length. An empty input leaves step at 0, but then the loop below does not
    // run, so it cannot spin.
    if (step == 0) step = bytes.size();
    // Stops after the first failing feed, yet still drains the events queued before the fault.
    for (std::size_t off = 0; off < bytes.size() && last; off += step) {
        last = parser.feed(bytes.substr(off, step));
        while (auto ev = parser.pop()) events.push_back(std::move(*ev));
    }
    if (status) *status = last;
    return events;
}

TEST(XmlStream, RootAttributesKeepDeclarationsInOrder) {
    auto events = parseAll(std::string(kHeader), 0);
    ASSERT_EQ(events.size(), 1u);
    const auto& ev = events[0];
    EXPECT_EQ(ev.kind, XmlStreamEvent::Kind::streamStart);
    EXPECT_EQ(ev.name, (XmlName{"http://etherx.jabber.org/streams", "stream"}));
    // Expat itself reports just id and version; the two declarations come back through the
    // parser's merge. Comparing whole vectors checks the order as well.
    const std::vector<XmlAttr> want = {
        {{"", "xmlns"}, "jabber:client"},
        {{"xmlns", "stream"}, "http://etherx.jabber.org/streams"},
        {{"", "id"}, "s1"},
        {{"", "version"}, "1.0"},
    };
    EXPECT_EQ(ev.attrs, want);
}

// Every stanza must come out with exactly the bytes it arrived in, however the socket cut it.
TEST(XmlStream, ElementsAndInnerBytesAreExactAtEveryCut) {
    // The wanted strings are raw source: &lt; stays &lt;, and comments and CDATA markers stay in
    // place, unlike the decoded XmlNode::text.
    struct Case {
        const char* name;
        std::string stanza;
        std::string wantInnerOfFirstChild;
        std::string wantOuterOfFirstChild;
    };
    const Case cases[] = {
        {"entities and char refs stay encoded",
         "<message to='a@b' id=\"x&amp;y\"><body>1 &lt; 2 &#x263A; &amp;amp;</body></message>",
         "1 &lt; 2 &#x263A; &amp;amp;", "<body>1 &lt; 2 &#x263A; &amp;amp;</body>"},
        {"nested with foreign namespace and prefixes",
         "<message><x xmlns='urn:x' xmlns:p='urn:p'><p:a p:k='v'>t<b/></p:a><!-- c --></x></message>",
         "<p:a p:k='v'>t<b/></p:a><!-- c -->", "<x xmlns='urn:x' xmlns:p='urn:p'><p:a p:k='v'>t<b/></p:a><!-- c --></x>"},
        {"cdata and multibyte text",
         "<message><body><![CDATA[<not a tag> & ]]>Grüße 😀</body></message>",
         "<![CDATA[<not a tag> & ]]>Grüße 😀", "<body><![CDATA[<not a tag> & ]]>Grüße 😀</body>"},
        {"self-closing child has empty inner", "<iq type='result' id='1'><query xmlns='q'/></iq>", "",
         "<query xmlns='q'/>"},
        {"whitespace inside tags", "<presence\n  from = 'a' ><show >away</show ></presence >", "away",
         "<show >away</show >"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The blanks exercise text directly under the root. The stanza appears twice so that the
        // second starts at a later stream offset while its node offsets must again begin at 0.
        const std::string input = std::string(kHeader) + " \n" + c.stanza + "\n" + c.stanza + "</stream:stream>";
        // Step 1 splits tags, references and multibyte characters, such as the four bytes of the
        // emoji; 3 and 7 cut at shifting places.
        for (std::size_t step : {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(7)}) {
            SCOPED_TRACE(step);
            Result<void> status;
            auto events = parseAll(input, step, &status);
            ASSERT_TRUE(status) << status.error().message();
            // The root's start, two stanzas and the root's end; the blanks between them add
            // nothing.
            ASSERT_EQ(events.size(), 4u);
            for (int k : {1, 2}) {
                const auto& doc = events[k].element;
                EXPECT_EQ(doc.bytes, c.stanza);
                // Has to be an ASSERT, as children[0] is read right after it.
                ASSERT_FALSE(doc.root.children.empty());
                EXPECT_EQ(doc.inner(doc.root.children[0]), c.wantInnerOfFirstChild);
                const XmlNode& first = doc.root.children[0];
                EXPECT_EQ(doc.bytes.substr(first.outerBegin, first.outerEnd - first.outerBegin), c.wantOuterOfFirstChild);
                EXPECT_EQ(doc.root.outerBegin, 0u);
                EXPECT_EQ(doc.root.outerEnd, c.stanza.size());
                // the root's inner text is everything between its tags
                const std::size_t open = c.stanza.find('>') + 1;
                // Both searches depend on the table: no stanza has a > inside its root tag's
                // attributes, and the last </ is the root's end tag. A new case must keep to that.
                const std::size_t close = c.stanza.rfind("</");
                EXPECT_EQ(doc.inner(doc.root), c.stanza.substr(open, close - open));
            }
            EXPECT_EQ(events[3].kind, XmlStreamEvent::Kind::streamEnd);
        }
    }
}

TEST(XmlStream, NamesTextAndAttributesAreDecoded) {
    // The root is not closed here. A stanza's event is queued at its own end tag, so two events
    // are expected.
    const std::string input = std::string(kHeader) +
                              "<message xml:lang='en' xmlns:e='urn:e' e:flag='1&amp;2'>"
                              "<body>a &lt;b&gt; <i>skip</i>c</body><e:thing/></message>";
    auto events = parseAll(input, 0);
    ASSERT_EQ(events.size(), 2u);
    const XmlNode& m = events[1].element.root;
    EXPECT_EQ(m.name, (XmlName{"jabber:client", "message"}));
    // xml:lang resolves to the fixed xml namespace without a declaration, and xmlns:e returns to
    // its written place between the two attributes Expat reports.
    const std::vector<XmlAttr> wantAttrs = {
        {{std::string(kXmlNamespace), "lang"}, "en"},
        {{"xmlns", "e"}, "urn:e"},
        {{"urn:e", "flag"}, "1&2"},
    };
    EXPECT_EQ(m.attrs, wantAttrs);
    ASSERT_EQ(m.children.size(), 2u);
    // Text on both sides of the child is joined, "a <b> " and "c", while "skip" belongs to the i
    // element alone.
    EXPECT_EQ(m.children[0].text, "a <b> c");
    EXPECT_EQ(m.children[0].children[0].text, "skip");
    EXPECT_EQ(m.children[1].name, (XmlName{"urn:e", "thing"}));
}

TEST(XmlStream, HostileInputEndsTheStream) {
    // The DOCTYPE already ends the stream, so the reference to lol2 in the root is never reached.
    const std::string laughs =
        "<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lol'>"
        "<!ENTITY lol2 '&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;'>]>"
        "<stream:stream xmlns:stream='http://etherx.jabber.org/streams'>&lol2;";
    std::string deep = std::string(kHeader);
    // With maxDepth 64 below, the 65th <a> is refused; 300 leaves plenty beyond it.
    for (int k = 0; k < 300; ++k) deep += "<a>";
    std::string huge = std::string(kHeader) + "<message><body>";
    // Neither this text nor the start tag below ever finishes, so the limit has to act on bytes
    // still held. Sixteen feeds of 64 KiB make exactly 1 MiB with the header included, which still
    // passes; the 17th goes over.
    huge.append(10u << 20, 'x');
    std::string hugeTag = std::string(kHeader) + "<message a='";
    hugeTag.append(5u << 20, 'x');
    struct Case {
        const char* name;
        std::string input;
        XmlStreamFault fault;
    };
    const Case cases[] = {
        {"billion laughs", laughs, XmlStreamFault::restrictedXml},
        {"doctype after xml decl", "<?xml version='1.0'?><!DOCTYPE x><x/>", XmlStreamFault::restrictedXml},
        {"processing instruction in stream", std::string(kHeader) + "<?evil x?>", XmlStreamFault::restrictedXml},
        {"processing instruction in stanza", std::string(kHeader) + "<message><?pi?></message>",
         XmlStreamFault::restrictedXml},
        {"undefined entity", std::string(kHeader) + "<message>&nbsp;</message>", XmlStreamFault::notWellFormed},
        {"mismatched tag", std::string(kHeader) + "<message></presence>", XmlStreamFault::notWellFormed},
        {"unbound prefix", std::string(kHeader) + "<q:message/>", XmlStreamFault::notWellFormed},
        {"deep nesting", deep, XmlStreamFault::policyViolation},
        {"10 MiB stanza", huge, XmlStreamFault::policyViolation},
        {"start tag that never ends", hugeTag, XmlStreamFault::policyViolation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XmlStreamParser parser(XmlLimits{.maxDepth = 64, .maxBytes = 1u << 20});
        Result<void> r;
        // Feeding ends at the first failure. Input consumed to the end without a fault leaves r
        // successful and fails the assertion below.
        for (std::size_t off = 0; off < c.input.size() && r; off += 65536) r = parser.feed(std::string_view(c.input).substr(off, 65536));
        ASSERT_FALSE(r);
        // The table pins the fault kind, which the stream's owner acts on, and prints the message
        // just to help with a mismatch.
        EXPECT_EQ(parser.fault(), c.fault) << r.error().message();
        // a dead parser stays dead
        EXPECT_FALSE(parser.feed("<x/>"));
    }
}

TEST(XmlStream, LimitsAllowWhatFits) {
    // The counterpart to the refusals. The stanza is 15 + 1000 + 17 = 1032 bytes against a limit
    // of 1100, and body sits at depth 3 counting the root, where maxDepth 3 allows 4.
    std::string input = std::string(kHeader) + "<message><body>";
    input.append(1000, 'x');
    input += "</body></message>";
    Result<void> status;
    // Feeding 100 bytes at a time makes the size check run repeatedly while the stanza is still
    // incomplete.
    auto events = parseAll(input, 100, &status, XmlLimits{.maxDepth = 3, .maxBytes = 1100});
    ASSERT_TRUE(status) << status.error().message();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].element.root.children[0].text.size(), 1000u);
}

TEST(XmlLenient, RecoversWhatStrictParsingRefuses) {
    struct Case {
        const char* name;
        const char* input;
        const char* wantRootLocal;
        const char* wantRootSpace;
        std::vector<std::string> childLocals;
        const char* wantFirstChildText;
    };
    // In <a><b><c>x</b><d/></a> the </b> closes c and then b, so d becomes a child of a, and b has
    // no text because x belongs to c. In the vCard case FN is never ended, so NICKNAME nests
    // inside it and FN is the single child.
    const Case cases[] = {
        {"well-formed", "<query xmlns='jabber:iq:roster'><item jid='a'/></query>", "query", "jabber:iq:roster",
         {"item"}, ""},
        {"missing end tags at the end", "<vCard xmlns='vcard-temp'><FN>Bob<NICKNAME>b", "vCard", "vcard-temp",
         {"FN"}, "Bob"},
        {"unknown entity kept as text", "<a><b>caf&eacute; &amp; tea</b></a>", "a", "", {"b"}, "caf&eacute; & tea"},
        {"stray end tag closes inner elements", "<a><b><c>x</b><d/></a>", "a", "", {"b", "d"}, ""},
        {"doctype and comments skipped, nothing expanded",
         "<!DOCTYPE a [<!ENTITY e 'boom'>]><!-- hi --><a><b>&e;</b></a>", "a", "", {"b"}, "&e;"},
        {"leading text and second element ignored", "junk <a><b>1</b></a><z/>", "a", "", {"b"}, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = parseLenient(c.input);
        ASSERT_TRUE(doc) << doc.error().message();
        EXPECT_EQ(doc->root.name.local, c.wantRootLocal);
        EXPECT_EQ(doc->root.name.space, c.wantRootSpace);
        std::vector<std::string> locals;
        for (const auto& ch : doc->root.children) locals.push_back(ch.name.local);
        EXPECT_EQ(locals, c.childLocals);
        // A root without children would skip the text check, but the comparison of child names
        // above has already covered that case.
        if (!doc->root.children.empty()) {
            EXPECT_EQ(doc->root.children[0].text, c.wantFirstChildText);
        }
    }
    // Input without an element is what the lenient parser cannot recover from, whether it holds
    // text or nothing.
    EXPECT_FALSE(parseLenient("just text"));
    EXPECT_FALSE(parseLenient(""));
}

TEST(XmlLenient, ScopeAttributesAndInnerBytes) {
    // Stands for declarations made on ancestors outside the fragment: f is not declared in the
    // text below and resolves only through this scope.
    const XmlScope scope = {{"", "jabber:client"}, {"f", "urn:forward"}};
    auto doc = parseLenient("  <f:forwarded k=v flag><delay xmlns='urn:xmpp:delay' stamp=\"1&lt;2\"/>"
                            "<message><body>hi</body></message></f:forwarded>",
                            scope);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->root.name, (XmlName{"urn:forward", "forwarded"}));
    EXPECT_EQ(doc->root.attr("k"), "v");
    // An attribute written without a value takes its own name as the value.
    EXPECT_EQ(doc->root.attr("flag"), "flag");
    ASSERT_EQ(doc->root.children.size(), 2u);
    EXPECT_EQ(doc->root.children[0].name.space, "urn:xmpp:delay");
    EXPECT_EQ(doc->root.children[0].attr("stamp"), "1<2");
    // The default namespace set on delay ends with that element, so its sibling message falls back
    // to jabber:client from the scope.
    EXPECT_EQ(doc->root.children[1].name.space, "jabber:client");
    EXPECT_EQ(doc->inner(doc->root.children[1]), "<body>hi</body>");
    // The first 13 bytes start at the tag itself, so the two leading blanks are not part of the
    // document's bytes.
    EXPECT_EQ(doc->bytes.substr(0, 13), "<f:forwarded ");
    EXPECT_TRUE(doc->bytes.ends_with("</f:forwarded>"));

    std::string deep;
    // Missing end tags alone would be supplied; it is the nesting of 100 against a limit of 50
    // that makes this fail.
    for (int k = 0; k < 100; ++k) deep += "<a>";
    EXPECT_FALSE(parseLenient(deep, {}, XmlLimits{.maxDepth = 50}));
}

TEST(XmlLenient, OuterBytesOfEveryElement) {
    // The bytes from an element's start tag to the end of its end tag; an end tag the parser
    // supplies takes none, so the element ends where whatever closed it begins.
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> children;  // the root's children's outer bytes, in order
    };
    // In <r><a>t<b>u</r> both b and a end where </r> begins, which gives <a>t<b>u. Names are
    // case-sensitive, so </A> names no open element and its bytes stay inside a.
    const Case cases[] = {
        {"closed and self-closing", "<r><a x='1'>t<b/></a><c/><d >u</d ></r>", {"<a x='1'>t<b/></a>", "<c/>", "<d >u</d >"}},
        {"closed by the parent's end tag", "<r><a>t<b>u</r>", {"<a>t<b>u"}},
        {"closed at the end of the input", "<r>x<a>t", {"<a>t"}},
        {"a stray end tag is no end", "<r><a>t</A>u</a></r>", {"<a>t</A>u</a>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = parseLenient(c.input);
        ASSERT_TRUE(doc) << doc.error().message();
        std::vector<std::string> outer;
        for (const auto& child : doc->root.children)
            outer.push_back(doc->bytes.substr(child.outerBegin, child.outerEnd - child.outerBegin));
        EXPECT_EQ(outer, c.children);
        // The stored bytes are exactly the root's own, so its outer range covers all of them even
        // when its end tag was supplied.
        EXPECT_EQ(doc->root.outerBegin, 0u);
        EXPECT_EQ(doc->root.outerEnd, doc->bytes.size());
    }
}

TEST(Xml, EscapeTable) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Invalid UTF-8 is replaced byte by byte: the cut sequence E2 82 gives two U+FFFD and the
    // encoded surrogate three. EF BF BE is valid UTF-8 for a character XML forbids, so it gives
    // one. Tab, LF and CR become references because a parser would otherwise normalize them in
    // attribute values. The explicit length 5 keeps the NUL inside the string.
    const Case cases[] = {
        {"plain", "plain"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
        {"\t\n\r", "&#x9;&#xA;&#xD;"},
        {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
        {"\x01\x1f", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xEF\xBF\xBE noncharacter", "\xEF\xBF\xBD noncharacter"},
        {"€ 😀", "€ 😀"},
    };
    for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.in), c.out) << c.in;
}

TEST(Xml, WriteElementStandsOnItsOwn) {
    // Of these bindings the expected output repeats only x, which the flag attribute and the inner
    // item use. The default is replaced by the element's own namespace, and stream is not needed.
    const XmlScope scope = {{"", "jabber:client"}, {"stream", "http://etherx.jabber.org/streams"},
                            {"x", "urn:x"}};
    const std::vector<XmlAttr> attrs = {{{"", "xmlns"}, "jabber:iq:roster"},
                                        {{"", "ver"}, "v'1"},
                                        {{"urn:x", "flag"}, "1"},
                                        {{"urn:other", "k"}, "2"}};
    const std::string out = writeElement({"jabber:iq:roster", "query"}, attrs, "<x:item jid='a'/>", scope);
    // urn:other has no prefix in the scope, so one is made up, ns1. The xmlns attribute passed in
    // appears once, not twice.
    EXPECT_EQ(out,
              "<query xmlns='jabber:iq:roster' xmlns:x='urn:x' xmlns:ns1='urn:other' ver='v&#39;1' x:flag='1' "
              "ns1:k='2'><x:item jid='a'/></query>");
    // Parsed without a scope on purpose: x must resolve from the written declarations alone.
    auto back = parseLenient(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->root.children[0].name, (XmlName{"urn:x", "item"}));
}

TEST(Xml, InnerText) {
    // Two blanks remain, one from each side of the skipped element.
    EXPECT_EQ(innerText("hello <b>bold</b> world"), "hello  world");
    EXPECT_EQ(innerText("a &amp; b"), "a & b");
    // The </c> does not match the open b, so reading stops there; "kept " was collected before the
    // error and " lost" is never reached.
    EXPECT_EQ(innerText("kept <b>then broken</c> lost"), "kept ");
    EXPECT_EQ(innerText(""), "");
}

}  // namespace
}  // namespace velkin
