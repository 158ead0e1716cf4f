/*
 * Builds XML by appending to one string, out_, while the stack open_ remembers which end tags are
 * still owed. Every start tag goes through startTag and attribute, where values are quoted and
 * escaped; open pushes a name and close pops it. Written text is not revised later, so calls must
 * come in document order, and take hands the text over once the stack is empty.
 */
#include "platform/xml_writer.h"

#include <cassert>
#include <utility>

#include "platform/xml.h"

namespace velkin {

void XmlWriter::attribute(const Attr& a) {
    // Leaves before the leading space is written, so a skipped attribute leaves no gap in the tag.
    if (a.omit == Omit::whenEmpty && a.value.empty()) return;
    const char q = quote_ == XmlQuote::single ? '\'' : '"';
    out_ += ' ';
    out_.append(a.name);
    out_ += '=';
    out_ += q;
    appendXmlEscaped(out_, a.value);
    out_ += q;
}

// Stops short of the closing bracket, so the caller chooses between a tag with content and a
// self-closing one.
template <class Range>
void XmlWriter::startTag(std::string_view name, const Range& attrs) {
    out_ += '<';
    out_.append(name);
    for (const Attr& a : attrs) attribute(a);
}

XmlWriter& XmlWriter::open(std::string_view name, Attrs attrs) {
    startTag(name, attrs);
    out_ += '>';
    // Keeps a copy, because the view passed in need not live until close().
    open_.emplace_back(name);
    return *this;
}

XmlWriter& XmlWriter::open(std::string_view name, const std::vector<Attr>& attrs) {
    startTag(name, attrs);
    out_ += '>';
    open_.emplace_back(name);
    return *this;
}

XmlWriter& XmlWriter::close() {
    assert(!open_.empty());
    // With NDEBUG the assert is gone, and a surplus close() then writes nothing.
    if (open_.empty()) return *this;
    out_ += "</";
    out_ += open_.back();
    out_ += '>';
    open_.pop_back();
    return *this;
}

XmlWriter& XmlWriter::empty(std::string_view name, Attrs attrs) {
    startTag(name, attrs);
    out_ += "/>";
    return *this;
}

XmlWriter& XmlWriter::empty(std::string_view name, const std::vector<Attr>& attrs) {
    startTag(name, attrs);
    out_ += "/>";
    return *this;
}

std::string XmlWriter::emptyElement(std::string_view name, Attrs attrs) {
    XmlWriter w;
    w.empty(name, attrs);
    return w.take();
}

XmlWriter& XmlWriter::element(std::string_view name, std::string_view text) { return element(name, {}, text); }

XmlWriter& XmlWriter::element(std::string_view name, Attrs attrs, std::string_view text) {
    startTag(name, attrs);
    out_ += '>';
    appendXmlEscaped(out_, text);
    out_ += "</";
    out_.append(name);
    out_ += '>';
    return *this;
}

XmlWriter& XmlWriter::text(std::string_view text) {
    appendXmlEscaped(out_, text);
    return *this;
}

XmlWriter& XmlWriter::raw(std::string_view fragment) {
    out_.append(fragment);
    return *this;
}

std::string XmlWriter::take() {
    assert(open_.empty());
    // exchange leaves out_ definitely empty, which a plain move does not promise, so the writer
    // can be used again.
    return std::exchange(out_, {});
}

}  // namespace velkin
