/*
 * Reads XML fragments into a tree of nodes, searches that tree, and writes elements and escaped
 * text back out. parseLenient runs a hand-written parser that closes or skips malformed markup
 * where it can, and fails on size, depth or a missing element. Namespace bindings live in an
 * XmlScope used as a stack: declarations are pushed at the end, looked up from the end and dropped
 * by shrinking it when an element closes. Nodes carry byte offsets into the document's own copy of
 * the source. innerText goes another way and uses Expat, keeping what was read before an error.
 */
#include "platform/xml.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <expat.h>

#include "platform/utf8.h"

namespace velkin {

// Matches attributes without a namespace. A missing attribute and an empty one both give an empty
// view; findAttr tells them apart.
std::string_view XmlNode::attr(std::string_view local) const {
    for (const auto& a : attrs) {
        if (a.name.space.empty() && a.name.local == local) return a.value;
    }
    return {};
}

// The pointer refers into attrs and stays good only while that list is unchanged.
const XmlAttr* XmlNode::findAttr(std::string_view space, std::string_view local) const {
    for (const auto& a : attrs) {
        if (a.name.space == space && a.name.local == local) return &a;
    }
    return nullptr;
}

// Looks at direct children in document order and ignores the namespace; the overload with space
// checks it as well.
const XmlNode* XmlNode::child(std::string_view local) const {
    for (const auto& c : children) {
        if (c.name.local == local) return &c;
    }
    return nullptr;
}

const XmlNode* XmlNode::child(std::string_view space, std::string_view local) const {
    for (const auto& c : children) {
        if (c.name.local == local && c.name.space == space) return &c;
    }
    return nullptr;
}

// A missing child and a child without text look the same to the caller. The view points into the
// child's text.
std::string_view XmlNode::childText(std::string_view local) const {
    const XmlNode* c = child(local);
    return c ? std::string_view(c->text) : std::string_view();
}

// Adds the node's declarations on top of the scope, the default namespace under an empty prefix.
// The caller must note the scope's size beforehand and shrink back to it when leaving the node.
void pushDeclarations(XmlScope& scope, const XmlNode& node) {
    for (const auto& a : node.attrs) {
        if (a.name.space.empty() && a.name.local == "xmlns") {
            scope.push_back({"", a.value});
        } else if (a.name.space == "xmlns") {
            scope.push_back({a.name.local, a.value});
        }
    }
}

// Searches from the end so that an inner declaration hides an outer one of the same prefix. The
// result points into scope and can dangle once that grows. Null means undeclared, which differs
// from a default namespace set to empty text.
const std::string* lookupPrefix(const XmlScope& scope, std::string_view prefix) {
    for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
        if (it->prefix == prefix) return &it->uri;
    }
    return nullptr;
}

namespace {

// The characters XML 1.0 allows: tab, line feed and carriage return are the only ones below 0x20,
// and surrogates, U+FFFE and U+FFFF are out. A negative value fails every range.
bool isXmlChar(int32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

namespace {

// Printable ASCII that stands for itself in text and attribute values.
constexpr auto plainBytes = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
    // These have references of their own, so they must leave the fast path in appendXmlEscaped.
    for (char c : {'&', '<', '>', '"', '\''}) t[static_cast<unsigned char>(c)] = false;
    return t;
}();

}  // namespace

// Both kinds of quote are escaped, so the result fits text and either style of attribute. Tab and
// line breaks become references because a parser would otherwise normalize them, turning them into
// blanks in attributes.
void appendXmlEscaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // Runs of plain ASCII (all of Base64, most of any text) go over in one piece.
        std::size_t plain = i;
        while (plain < text.size() && plainBytes[static_cast<unsigned char>(text[plain])]) ++plain;
        if (plain > i) {
            out.append(text.substr(i, plain - i));
            i = plain;
            if (i == text.size()) break;
        }
        const char c = text[i];
        const char* ref = nullptr;
        switch (c) {
            case '&': ref = "&amp;"; break;
            case '<': ref = "&lt;"; break;
            case '>': ref = "&gt;"; break;
            case '"': ref = "&#34;"; break;
            case '\'': ref = "&#39;"; break;
            case '\t': ref = "&#x9;"; break;
            case '\n': ref = "&#xA;"; break;
            case '\r': ref = "&#xD;"; break;
            default: break;
        }
        if (ref) {
            out += ref;
            ++i;
            continue;
        }
        // What arrives here is a control byte without a reference, 0x7F or a byte from 0x80 up.
        const Rune r = decodeRune(text, i);
        // Bad bytes also decode to U+FFFD, so the source bytes are compared to recognize a genuine
        // one. Either way EF BF BD is written.
        const bool invalid = r.value == replacementChar && text.compare(i, 3, kReplacement) != 0;
        // A character can be valid UTF-8 and still be barred from XML: 0x01 is replaced here,
        // while 0x7F is allowed and copied.
        if (invalid || !isXmlChar(static_cast<int32_t>(r.value))) {
            out += kReplacement;
        } else {
            out.append(text.substr(i, r.size));
        }
        i += r.size;
    }
}

std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    appendXmlEscaped(out, text);
    return out;
}

namespace {

// Picks the prefix for an attribute's namespace: one in scope, else one made earlier for this
// element, else a new one recorded in added for the caller to declare. With added empty the new
// prefix is ns1, then ns2.
std::string prefixFor(const std::string& uri, const XmlScope& scope, XmlScope& added) {
    if (uri == kXmlNamespace) return "xml";
    for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
        // The default namespace is passed over because it does not apply to attributes, which need
        // a real prefix.
        if (!it->prefix.empty() && it->uri == uri) return it->prefix;
    }
    for (const auto& b : added) {
        if (b.uri == uri) return b.prefix;
    }
    std::string p = "ns" + std::to_string(added.size() + 1);
    added.push_back({p, uri});
    return p;
}

}  // namespace

// Writes the element name without a prefix and binds its namespace as the default. innerXml is
// inserted unchanged, so it must already be escaped markup; names are written unescaped too.
std::string writeElement(const XmlName& name, const std::vector<XmlAttr>& attrs,
                         std::string_view innerXml, const XmlScope& scope) {
    std::string out;
    out.reserve(name.local.size() * 2 + innerXml.size() + 64);
    out += '<';
    out += name.local;
    if (!name.space.empty()) {
        out += " xmlns='";
        appendXmlEscaped(out, name.space);
        out += '\'';
    }
    // Prefixes the inner text uses but that were declared on an ancestor: declare them here so
    // the text stands on its own.
    XmlScope own;
    // Collects what the element declares itself, so that the next loop does not declare the same
    // prefix twice.
    for (const auto& a : attrs) {
        if (a.name.space == "xmlns") own.push_back({a.name.local, a.value});
    }
    XmlScope inherited;
    // Runs from innermost to outermost; a prefix already in inherited hides the older bindings of
    // that name.
    for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
        if (it->prefix.empty() || lookupPrefix(own, it->prefix) || lookupPrefix(inherited, it->prefix))
            continue;
        // A plain text search: "a:" is also found inside "ba:" or in character data, and the cost
        // is just an extra declaration.
        const std::string needle = it->prefix + ":";
        if (innerXml.find(needle) == std::string_view::npos) continue;
        inherited.push_back(*it);
    }
    for (const auto& b : inherited) {
        out += " xmlns:" + b.prefix + "='";
        appendXmlEscaped(out, b.uri);
        out += '\'';
    }
    XmlScope known = scope;
    // Placed after the inherited scope, so prefixFor, which searches from the end, prefers the
    // element's own prefixes.
    known.insert(known.end(), own.begin(), own.end());
    XmlScope added;
    // Attributes are built apart because prefixFor may invent prefixes along the way, and their
    // declarations are written ahead of this text.
    std::string attrText;
    for (const auto& a : attrs) {
        if (a.name.space.empty() && a.name.local == "xmlns") continue;  // written above
        attrText += ' ';
        if (a.name.space == "xmlns") {
            attrText += "xmlns:";
        } else if (!a.name.space.empty()) {
            attrText += prefixFor(a.name.space, known, added) + ":";
        }
        attrText += a.name.local;
        attrText += "='";
        appendXmlEscaped(attrText, a.value);
        attrText += '\'';
    }
    for (const auto& b : added) {
        out += " xmlns:" + b.prefix + "='";
        appendXmlEscaped(out, b.uri);
        out += '\'';
    }
    out += attrText;
    out += '>';
    out.append(innerXml);
    out += "</";
    out += name.local;
    out += '>';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Lenient parser

namespace {

// Works on single bytes and knows just XML's four white-space characters, not the Unicode set of
// utf8.h.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends text with the five predefined entities and character references decoded; anything
// else that starts with '&' stays as written.
void appendDecoded(std::string& out, std::string_view raw) {
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '&') {
            const std::size_t amp = raw.find('&', i);
            const std::size_t end = amp == std::string_view::npos ? raw.size() : amp;
            out.append(raw.substr(i, end - i));
            i = end;
            continue;
        }
        const std::size_t semi = raw.find(';', i + 1);
        // Limits a reference to eleven characters between '&' and ';', so a stray ampersand does
        // not pair with a distant semicolon.
        if (semi == std::string_view::npos || semi - i > 12) {
            out += '&';
            ++i;
            continue;
        }
        const std::string_view name = raw.substr(i + 1, semi - i - 1);
        bool done = true;
        if (name == "amp") out += '&';
        else if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            uint32_t cp = 0;
            // The x selects base 16: "&#x41;" and "&#65;" both give A.
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // The number must use up all its digits, so "&#12z;" stays as written, as does "&#0;",
            // which names no XML character. Overflow is reported through ec, and values above
            // 0x7FFFFFFF turn negative in the cast and fail isXmlChar.
            if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty() &&
                isXmlChar(static_cast<int32_t>(cp)) && cp <= 0x10FFFF) {
                appendRune(out, cp);
            } else {
                done = false;
            }
        } else {
            done = false;
        }
        if (done) {
            i = semi + 1;
        } else {
            // Just the ampersand is consumed, so a reference right behind it is still found: in
            // "&&amp;" the first try sees the name "&amp", keeps one '&', and the second decodes
            // to another.
            out += '&';
            ++i;
        }
    }
}

struct OpenElement {
    std::string rawName;  // as written, with its prefix
    // Points into the parent's children or at the document root. It holds because new nodes are
    // added only to the innermost open element, so the list containing an open node does not grow
    // until that node is closed.
    XmlNode* node;
    // Length of the scope before this element's own declarations; closing the element shrinks it
    // back to this.
    std::size_t scopeSize;
};

// Single-pass parser whose state is the stack of open elements plus the namespace scope. run moves
// the document out at the end, so an object serves for one parse.
class LenientParser {
public:
    LenientParser(std::string_view input, const XmlScope& scope, XmlLimits limits)
        : in_(input), scope_(scope), limits_(limits) {}

    Result<XmlDocument> run() {
        // Checked before anything is read, so an oversized input costs no parsing.
        if (in_.size() > limits_.maxBytes) return fail("xml: fragment too large");
        std::size_t i = 0;
        while (i < in_.size()) {
            if (in_[i] != '<') {
                const std::size_t lt = in_.find('<', i);
                const std::size_t end = lt == std::string_view::npos ? in_.size() : lt;
                // Text before the root has no element to belong to and is dropped. Inside, pieces
                // interrupted by children or comments are joined in the same text.
                if (!stack_.empty()) appendDecoded(stack_.back().node->text, in_.substr(i, end - i));
                i = end;
                continue;
            }
            // Comments and CDATA also begin with "<!", so both must be tested before the general
            // declaration case.
            if (in_.compare(i, 4, "<!--") == 0) {
                i = skipPast(i + 4, "-->");
            } else if (in_.compare(i, 9, "<![CDATA[") == 0) {
                const std::size_t end = in_.find("]]>", i + 9);
                const std::size_t stop = end == std::string_view::npos ? in_.size() : end;
                // CDATA content is taken literally, without decoding references. If its end is
                // missing, the rest of the input is content.
                if (!stack_.empty()) stack_.back().node->text.append(in_.substr(i + 9, stop - i - 9));
                i = end == std::string_view::npos ? in_.size() : end + 3;
            } else if (in_.compare(i, 2, "<!") == 0) {
                i = skipDeclaration(i + 2);
            } else if (in_.compare(i, 2, "<?") == 0) {
                i = skipPast(i + 2, "?>");
            } else if (in_.compare(i, 2, "</") == 0) {
                VELKIN_TRY(next, endTag(i));
                i = next;
                // The root has closed, so whatever follows it is left unread.
                if (finished_) break;
            } else {
                VELKIN_TRY(next, startTag(i));
                i = next;
                if (finished_) break;
            }
        }
        if (!started_) return fail("xml: no element found");
        // The input ended with elements still open: each is closed at the end of the input,
        // innermost first.
        if (!finished_) {
            while (!stack_.empty()) closeTop(in_.size(), in_.size());
            end_ = in_.size();
        }
        // Keeps just the root's bytes. Offsets were counted from the start of the input, so they
        // are then moved by begin_: a root found at 10 ends up with outerBegin 0.
        doc_.bytes.assign(in_.substr(begin_, end_ - begin_));
        shift(doc_.root, begin_);
        return std::move(doc_);
    }

private:
    // Recursion goes no deeper than the tree, which startTag holds to maxDepth. No offset
    // underflows, since all nodes lie at or after the root's start.
    static void shift(XmlNode& node, std::size_t by) {
        node.innerBegin -= by;
        node.innerEnd -= by;
        node.outerBegin -= by;
        node.outerEnd -= by;
        for (auto& c : node.children) shift(c, by);
    }

    // Without the terminator the rest of the input is skipped, so an unfinished comment swallows
    // what follows.
    std::size_t skipPast(std::size_t from, std::string_view terminator) const {
        const std::size_t end = in_.find(terminator, from);
        return end == std::string_view::npos ? in_.size() : end + terminator.size();
    }

    // "<!DOCTYPE ... [ ... ]>" and other declarations: skipped, brackets nested, never expanded.
    std::size_t skipDeclaration(std::size_t i) const {
        int brackets = 0;
        char quote = 0;
        for (; i < in_.size(); ++i) {
            const char c = in_[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']') {
                // An unmatched ']' can take the count below zero, which is why the closing test
                // accepts zero or less.
                --brackets;
            } else if (c == '>' && brackets <= 0) {
                return i + 1;
            }
        }
        return in_.size();
    }

    // Returns i itself when no name starts there, which callers use as their test. Characters are
    // not checked against XML's naming rules.
    std::size_t readName(std::size_t i) const {
        while (i < in_.size() && !isSpace(in_[i]) && in_[i] != '>' && in_[i] != '/' && in_[i] != '=' &&
               in_[i] != '<')
            ++i;
        return i;
    }

    // Splits at the first colon. Without a prefix, an element takes the default namespace and an
    // attribute takes none. An undeclared prefix is no error and serves as its own namespace: p:q
    // becomes space "p", local "q".
    XmlName resolve(std::string_view raw, bool isAttribute) const {
        const std::size_t colon = raw.find(':');
        if (colon == std::string_view::npos) {
            if (isAttribute) return {"", std::string(raw)};
            const std::string* def = lookupPrefix(scope_, "");
            return {def ? *def : std::string(), std::string(raw)};
        }
        const std::string_view prefix = raw.substr(0, colon);
        const std::string local(raw.substr(colon + 1));
        if (prefix == "xmlns") return {"xmlns", local};
        if (prefix == "xml") return {std::string(kXmlNamespace), local};
        const std::string* uri = lookupPrefix(scope_, prefix);
        return {uri ? *uri : std::string(prefix), local};
    }

    // Reads one start tag and returns the position behind it. Attributes are gathered raw first,
    // because a declaration may stand after the names that use its prefix in the same tag.
    Result<std::size_t> startTag(std::size_t lt) {
        const std::size_t nameEnd = readName(lt + 1);
        if (nameEnd == lt + 1) {  // a lone '<' is text
            if (!stack_.empty()) stack_.back().node->text += '<';
            return lt + 1;
        }
        const std::string_view rawName = in_.substr(lt + 1, nameEnd - lt - 1);
        std::vector<std::pair<std::string_view, std::string>> rawAttrs;
        std::size_t i = nameEnd;
        bool selfClosing = false;
        while (i < in_.size()) {
            while (i < in_.size() && isSpace(in_[i])) ++i;
            if (i >= in_.size()) break;
            if (in_[i] == '>') {
                ++i;
                break;
            }
            // A slash that does not end the tag is skipped.
            if (in_[i] == '/') {
                if (i + 1 < in_.size() && in_[i + 1] == '>') {
                    selfClosing = true;
                    i += 2;
                    break;
                }
                ++i;
                continue;
            }
            if (in_[i] == '<') break;  // a start tag cut short: the next tag begins
            const std::size_t an = readName(i);
            if (an == i) {  // a stray '=' or similar
                ++i;
                continue;
            }
            const std::string_view attrName = in_.substr(i, an - i);
            i = an;
            while (i < in_.size() && isSpace(in_[i])) ++i;
            std::string value;
            if (i < in_.size() && in_[i] == '=') {
                ++i;
                while (i < in_.size() && isSpace(in_[i])) ++i;
                if (i < in_.size() && (in_[i] == '"' || in_[i] == '\'')) {
                    const char q = in_[i];
                    const std::size_t close = in_.find(q, i + 1);
                    // A value with no closing quote runs to the end of the input.
                    const std::size_t stop = close == std::string_view::npos ? in_.size() : close;
                    appendDecoded(value, in_.substr(i + 1, stop - i - 1));
                    i = close == std::string_view::npos ? in_.size() : close + 1;
                } else {
                    // An unquoted value ends at white space or '>', so a slash directly before '>'
                    // becomes part of the value and the element is not self-closing.
                    std::size_t v = i;
                    while (v < in_.size() && !isSpace(in_[v]) && in_[v] != '>') ++v;
                    appendDecoded(value, in_.substr(i, v - i));
                    i = v;
                }
            } else {
                // An attribute without '=' gets its own name as value: a bare checked reads as
                // "checked".
                value = std::string(attrName);
            }
            rawAttrs.emplace_back(attrName, std::move(value));
        }
        if (i > in_.size()) i = in_.size();

        // The new element counts too, self-closing or not: with maxDepth 1 the root is accepted
        // and its first child fails.
        if (stack_.size() + 1 > limits_.maxDepth) return fail("xml: elements nested too deeply");
        const std::size_t scopeSize = scope_.size();
        // All declarations enter the scope before any name is resolved, so they cover the element
        // itself and its attributes in whatever order they stand.
        for (const auto& [n, v] : rawAttrs) {
            if (n == "xmlns") scope_.push_back({"", v});
            else if (n.starts_with("xmlns:")) scope_.push_back({std::string(n.substr(6)), v});
        }
        XmlNode node;
        node.name = resolve(rawName, false);
        node.attrs.reserve(rawAttrs.size());
        for (auto& [n, v] : rawAttrs) node.attrs.push_back({resolve(n, true), std::move(v)});
        node.innerBegin = i;
        // For a self-closing element these ends are final and the content is empty; otherwise
        // closeTop overwrites them.
        node.innerEnd = i;
        node.outerBegin = lt;
        node.outerEnd = i;

        XmlNode* placed;
        if (stack_.empty()) {
            if (started_) return i;  // only the first element counts
            started_ = true;
            begin_ = lt;
            doc_.root = std::move(node);
            placed = &doc_.root;
        } else {
            auto& siblings = stack_.back().node->children;
            siblings.push_back(std::move(node));
            // Taken after push_back, which may move the earlier siblings. Those are closed, so the
            // stack holds no pointer to them.
            placed = &siblings.back();
        }
        // Never goes on the stack, so its declarations are removed here instead of in closeTop. A
        // self-closing root also ends the parse.
        if (selfClosing) {
            scope_.resize(scopeSize);
            if (stack_.empty()) {
                finished_ = true;
                end_ = i;
            }
            return i;
        }
        stack_.push_back({std::string(rawName), placed, scopeSize});
        return i;
    }

    // Closes the innermost open element: its content ends at innerEnd, its end tag at outerEnd
    // (the same place for an end tag the parser supplies).
    void closeTop(std::size_t innerEnd, std::size_t outerEnd) {
        stack_.back().node->innerEnd = innerEnd;
        stack_.back().node->outerEnd = outerEnd;
        scope_.resize(stack_.back().scopeSize);
        stack_.pop_back();
    }

    // Matches on the name as written, prefix included, without comparing namespaces. With a, b and
    // c open, an end tag for a closes c and b where that tag starts, then a itself.
    Result<std::size_t> endTag(std::size_t lt) {
        const std::size_t nameEnd = readName(lt + 2);
        const std::string_view rawName = in_.substr(lt + 2, nameEnd - lt - 2);
        // Whatever stands between the name and '>' is ignored; without a '>' the tag reaches to
        // the end of the input.
        const std::size_t gt = in_.find('>', nameEnd);
        const std::size_t after = gt == std::string_view::npos ? in_.size() : gt + 1;
        // Close up to the innermost open element of that name; an end tag naming nothing open
        // is ignored.
        std::size_t match = stack_.size();
        // Counts down from the innermost element; the test before the decrement lets the unsigned
        // index stop after 0. If nothing matches, match keeps the stack size as its "not found"
        // value.
        for (std::size_t k = stack_.size(); k-- > 0;) {
            if (stack_[k].rawName == rawName) {
                match = k;
                break;
            }
        }
        if (match == stack_.size()) return after;
        while (stack_.size() > match + 1) closeTop(lt, lt);
        closeTop(lt, after);
        if (stack_.empty()) {
            finished_ = true;
            end_ = after;
        }
        return after;
    }

    // A view, so the input must stay alive until run returns.
    std::string_view in_;
    XmlScope scope_;
    XmlLimits limits_;
    XmlDocument doc_;
    std::vector<OpenElement> stack_;
    // Set when the root's start tag is read; finished_ follows when the root is closed by its own
    // tag or is self-closing.
    bool started_ = false;
    bool finished_ = false;
    // Start and end of the root in in_, the range that run copies into the document.
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace

Result<XmlDocument> parseLenient(std::string_view fragment, const XmlScope& scope, XmlLimits limits) {
    return LenientParser(fragment, scope, limits).run();
}

// ---------------------------------------------------------------------------------------------

namespace {

// State shared by the Expat callbacks. Depth 1 is the content of the wrapper element; anything
// deeper lies in a child.
struct TextCollector {
    int depth = 0;
    std::string text;
};

}  // namespace

// Returns the text that stands directly in the content and leaves out text of nested elements. An
// error yields the text up to that point, with no sign to the caller.
std::string innerText(std::string_view innerXml) {
    // Created without namespace handling, so a prefix declared only on an ancestor does not stop
    // the parse.
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) return {};
    TextCollector collector;
    XML_SetUserData(parser, &collector);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char*, const XML_Char**) { ++static_cast<TextCollector*>(data)->depth; },
        [](void* data, const XML_Char*) { --static_cast<TextCollector*>(data)->depth; });
    // Expat passes a length and no terminating zero, and may deliver one stretch of text in
    // several calls, hence the append.
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int len) {
        auto* c = static_cast<TextCollector*>(data);
        if (c->depth == 1) c->text.append(s, static_cast<std::size_t>(len));
    });
    // The wrapper makes the inner text the content of an element, where a DOCTYPE or an entity
    // declaration is not well-formed: the parse stops there, and nothing is expanded.
    const std::string_view open = "<x>", close = "</x>";
    bool ok = XML_Parse(parser, open.data(), static_cast<int>(open.size()), XML_FALSE) == XML_STATUS_OK;
    // Expat reports text in pieces as it goes, so what came before an error is already kept.
    for (std::size_t off = 0; ok && off < innerXml.size();) {
        // Pieces of at most 1 MiB keep the length within int: 2.5 MiB takes three calls. A piece
        // may end inside a character, since Expat carries the partial bytes over to the next call.
        const std::size_t n = std::min<std::size_t>(innerXml.size() - off, 1 << 20);
        ok = XML_Parse(parser, innerXml.data() + off, static_cast<int>(n), XML_FALSE) == XML_STATUS_OK;
        off += n;
    }
    // Closing the wrapper finishes the document and flushes text Expat still holds. The status is
    // ignored because the text collected so far is returned either way.
    if (ok) XML_Parse(parser, close.data(), static_cast<int>(close.size()), XML_TRUE);
    std::string out = std::move(collector.text);
    XML_ParserFree(parser);
    return out;
}

}  // namespace velkin
