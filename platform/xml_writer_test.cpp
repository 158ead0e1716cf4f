/*
 * Checks the writer by comparing its exact output, byte for byte, with literal expected texts. One
 * test sends hostile characters through attributes, elements and text in both quote styles and
 * parses the result back; a table then runs small writing functions on fresh writers; the last
 * follows depth() and str() through nested calls. The table also requires depth zero before
 * take(), which asserts that no element is left open.
 */
#include "platform/xml_writer.h"

#include <gtest/gtest.h>

#include "platform/xml.h"

namespace velkin {
namespace {

// Every character with a meaning in XML, the three whitespace characters that attribute value
// normalisation would change, a control character XML forbids and a byte that is not UTF-8.
constexpr std::string_view kHostile = "a'b\"c<d>e&f\tg\nh\ri\x01j\xffk";
// The control character and the invalid byte each become U+FFFD, the three bytes EF BF BD. The
// letters j and k matter: a hex escape in a C++ literal swallows each hex digit that follows, so a
// letter from a to f in their place would change the byte before it.
constexpr std::string_view kHostileEscaped = "a&#39;b&#34;c&lt;d&gt;e&amp;f&#x9;g&#xA;h&#xD;i\xEF\xBF\xBDj\xEF\xBF\xBDk";

TEST(XmlWriter, EscapesEveryValueAndTextInBothQuoteStyles) {
    struct Case {
        const char* name;
        XmlQuote quote;
        std::string want;
    };
    // One expected text serves both quote styles and character data, because both kinds of quote
    // are escaped everywhere, not only where they would end a value.
    const std::string v(kHostileEscaped);
    const Case cases[] = {
        {"single quotes", XmlQuote::single,
         "<m to='" + v + "'><body a='" + v + "'>" + v + "</body>" + v + "<e id='" + v + "'/></m>"},
        {"double quotes", XmlQuote::double_,
         "<m to=\"" + v + "\"><body a=\"" + v + "\">" + v + "</body>" + v + "<e id=\"" + v + "\"/></m>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XmlWriter w(c.quote);
        w.open("m", {{"to", kHostile}});
        w.element("body", {{"a", kHostile}}, kHostile);
        w.text(kHostile);
        w.empty("e", {{"id", kHostile}});
        w.close();
        const std::string out = w.take();
        EXPECT_EQ(out, c.want);
        // What a parser reads back is the value given (with the replacements for what XML can't hold).
        auto doc = parseLenient(out);
        // Stops this test here on a failed parse, since the next lines dereference doc.
        ASSERT_TRUE(doc);
        // Tab, line feed and carriage return come back intact because they were written as
        // character references; only the two replaced characters differ from kHostile.
        EXPECT_EQ(doc->root.attr("to"), "a'b\"c<d>e&f\tg\nh\ri\xEF\xBF\xBDj\xEF\xBF\xBDk");
        EXPECT_EQ(doc->root.childText("body"), doc->root.attr("to"));
    }
}

TEST(XmlWriter, ShapesOfElements) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything and must
        // build all they need inside.
        void (*write)(XmlWriter&);
        const char* want;
    };
    const Case cases[] = {
        {"empty element with a namespace", [](XmlWriter& w) { w.empty("enable", {{"xmlns", "urn:xmpp:carbons:2"}}); },
         "<enable xmlns='urn:xmpp:carbons:2'/>"},
        {"empty element without attributes", [](XmlWriter& w) { w.empty("before"); }, "<before/>"},
        {"empty element as a text of its own",
         [](XmlWriter& w) { w.raw(XmlWriter::emptyElement("vCard", {{"xmlns", "vcard-temp"}, {"x", "<"}})); },
         "<vCard xmlns='vcard-temp' x='&lt;'/>"},
        {"opened and closed with nothing inside keeps both tags",
         [](XmlWriter& w) { w.open("bind", {{"xmlns", "urn:ietf:params:xml:ns:xmpp-bind"}}).close(); },
         "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'></bind>"},
        {"text element with an empty text keeps both tags", [](XmlWriter& w) { w.element("photo", ""); },
         "<photo></photo>"},
        {"attributes in the order given, numbers written in decimal",
         [](XmlWriter& w) { w.empty("request", {{"filename", "f.txt"}, {"size", 1234}, {"content-type", "text/plain"}}); },
         "<request filename='f.txt' size='1234' content-type='text/plain'/>"},
        {"an empty value is written unless it may be left out",
         [](XmlWriter& w) {
             // "to" is empty and marked whenEmpty, so it disappears; "id" is just as empty but has
             // the default Omit::never, so it stays as an empty value.
             w.empty("iq", {{"type", "result"}, {"to", "", XmlWriter::Omit::whenEmpty}, {"id", ""}});
         },
         "<iq type='result' id=''/>"},
        {"a value given is written even when it may be left out",
         [](XmlWriter& w) { w.empty("iq", {{"to", "a@b", XmlWriter::Omit::whenEmpty}}); }, "<iq to='a@b'/>"},
        {"nesting closes innermost first",
         [](XmlWriter& w) {
             w.open("a").open("b", {{"x", "1"}}).open("c");
             w.text("t");
             // Depth is 3 before this line. The two calls end c and then b, leaving 1, so d lands
             // inside a, and the last close() ends a.
             w.close().close();
             w.empty("d");
             w.close();
         },
         "<a><b x='1'><c>t</c></b><d/></a>"},
        {"raw fragments go in unchanged, between escaped parts",
         [](XmlWriter& w) {
             w.open("message");
             w.raw("<x a=\"1\">&amp;<y/></x>");
             w.text("&");
             w.raw("");
             // raw() neither parses nor counts what it is given: depth stays 1 after this start
             // tag, and the single close() below ends message.
             w.raw("<unclosed>");
             w.close();
         },
         "<message><x a=\"1\">&amp;<y/></x>&amp;<unclosed></message>"},
        {"attributes from a list built at run time",
         [](XmlWriter& w) {
             // Attr copies its value but only views its name, so names in a stored list must
             // outlive the list, as these literals do.
             std::vector<XmlWriter::Attr> attrs{{"var", "a<b"}};
             attrs.emplace_back("type", "hidden");
             w.open("field", attrs).close();
             w.empty("field", attrs);
         },
         "<field var='a&lt;b' type='hidden'></field><field var='a&lt;b' type='hidden'/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XmlWriter w;
        c.write(w);
        EXPECT_EQ(w.depth(), 0u);
        EXPECT_EQ(w.take(), c.want);
    }
}

TEST(XmlWriter, DepthFollowsOpenAndClose) {
    XmlWriter w;
    w.open("a");
    w.open("b");
    EXPECT_EQ(w.depth(), 2u);
    // str() may be read while elements are open, unlike take().
    EXPECT_EQ(w.str(), "<a><b>");
    w.close();
    EXPECT_EQ(w.depth(), 1u);
    w.close();
    EXPECT_EQ(w.depth(), 0u);
    EXPECT_EQ(w.take(), "<a><b></b></a>");
    EXPECT_EQ(w.str(), "");  // taking empties the writer
}

}  // namespace
}  // namespace velkin
