// The writer every outgoing stanza is built with: attribute values and texts it is given are
// always escaped (xmlEscape), and XML that is already built goes in only through raw(), so a
// value can never end up in a stanza unescaped by forgetting a call.
//     XmlWriter w;
//     w.open("message", {{"to", to}, {"type", "chat"}, {"id", id}});
//     w.element("body", body);
//     w.raw(extraXml);
//     w.empty("origin-id", {{"xmlns", ns::sid}, {"id", id}});
//     w.close();
//     std::string stanza = w.take();   // <message to='…' type='chat' id='…'><body>…</body>…</message>
// Names (of elements and attributes) are the caller's constants and are written as they are.
#pragma once
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velkin {

// The character around attribute values. Values are escaped for both, so the choice only keeps
// the bytes a peer or a test expects.
enum class XmlQuote { single, double_ };

class XmlWriter {
public:
    // Whether an attribute with an empty value is written (to='') or left out.
    enum class Omit { never, whenEmpty };

    struct Attr {
        std::string_view name;
        std::string value;
        Omit omit = Omit::never;

        Attr(std::string_view n, std::string_view v, Omit o = Omit::never) : name(n), value(v), omit(o) {}
        Attr(std::string_view n, const char* v, Omit o = Omit::never) : name(n), value(v), omit(o) {}
        Attr(std::string_view n, const std::string& v, Omit o = Omit::never) : name(n), value(v), omit(o) {}
        template <std::integral Number>
            requires(!std::same_as<Number, bool> && !std::same_as<Number, char>)
        Attr(std::string_view n, Number v, Omit o = Omit::never) : name(n), value(std::to_string(v)), omit(o) {}
    };
    using Attrs = std::initializer_list<Attr>;

    explicit XmlWriter(XmlQuote quote = XmlQuote::single) : quote_(quote) {}

    // One element without content as a text of its own, for a payload that is only that:
    // XmlWriter::emptyElement("enable", {{"xmlns", ns::carbons}}) is <enable xmlns='…'/>.
    static std::string emptyElement(std::string_view name, Attrs attrs = {});

    // A start tag; close() writes the matching end tag.
    XmlWriter& open(std::string_view name, Attrs attrs = {});
    XmlWriter& open(std::string_view name, const std::vector<Attr>& attrs);
    // The end tag of the innermost element open.
    XmlWriter& close();
    // An element without content: <name a='v'/>.
    XmlWriter& empty(std::string_view name, Attrs attrs = {});
    XmlWriter& empty(std::string_view name, const std::vector<Attr>& attrs);
    // An element holding only text: <name a='v'>text</name> (an empty text keeps both tags).
    XmlWriter& element(std::string_view name, std::string_view text);
    XmlWriter& element(std::string_view name, Attrs attrs, std::string_view text);
    // Character data, escaped.
    XmlWriter& text(std::string_view text);
    // XML already built (by another builder or received), written unchanged.
    XmlWriter& raw(std::string_view fragment);

    // How many elements are open.
    std::size_t depth() const { return open_.size(); }
    const std::string& str() const { return out_; }
    // The text written so far; every element opened must have been closed.
    std::string take();

private:
    template <class Range>
    void startTag(std::string_view name, const Range& attrs);
    void attribute(const Attr& a);

    XmlQuote quote_;
    std::string out_;
    std::vector<std::string> open_;
};

}  // namespace velkin
